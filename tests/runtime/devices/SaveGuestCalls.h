#pragma once
// Calls a save makes through the SDK's stdio, the file calls and the
// memory-card library, from the host, as a guest would make them, and the
// runtime they are made on.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace savetest
{
	enum class Road
	{
		Stdio,
		Fio,
		Card,
	};

	constexpr uint32_t kPath = 0x10000, kMode = 0x10400, kBytes = 0x20000, kSync = 0x1000;

	// A runtime with guest memory whose host, disc and card folders lie in a
	// temporary folder of its own, the card library's state reset.
	struct SaveMachine
	{
		testsupport::TempDir dir;
		KW2Runtime rt;

		// `cards` is the card folder below dir.
		void start(const std::filesystem::path& cards)
		{
			ASSERT_TRUE(rt.memory.initialize(0x2000000));
			RuntimePaths paths = runtimePaths();
			paths.elfDirectory = dir.path();
			paths.hostRoot = dir / "host";
			paths.cdRoot = dir / "disc";
			paths.memoryCardRoot = dir.path() / cards;
			rt.applyPaths(paths);
			std::filesystem::create_directories(dir / "host");
			std::filesystem::create_directories(dir / "disc");
			resetMcStateForTesting();
		}
	};

	struct GuestCalls
	{
		KW2Runtime& rt;
		uint8_t* ram;
		R5900Context ctx{};

		int64_t call(RecompiledFunction f, std::initializer_list<uint32_t> values)
		{
			ctx.reset();
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
			f(ram, &ctx, &rt);
			return ctx.r[GPR_V0].s64[0];
		}
		// A card call and the sync that gives its result.
		int32_t card(RecompiledFunction f, std::initializer_list<uint32_t> values)
		{
			call(f, values);
			call(kw2_stubs::hvkMcSync, {0, kSync, kSync + 4});
			int32_t r;
			std::memcpy(&r, ram + kSync + 4, 4);
			return r;
		}
		uint32_t string(uint32_t at, const std::string& s)
		{
			std::memcpy(ram + at, s.c_str(), s.size() + 1);
			return at;
		}
	};
} // namespace savetest
