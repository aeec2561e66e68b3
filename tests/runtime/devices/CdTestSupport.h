/*
 * Gives each CD test its own runtime with 32 MB of guest RAM and direct access to handlers,
 * registers and memory. A test puts files under root, loads registers with args() and runs a
 * handler with call(), which returns V0. Paths, disc and stream records are shared beyond the
 * fixture, so SetUp resets them after choosing the paths.
 */
#pragma once
// A runtime with guest memory, a loose-file tree in a temporary folder and
// a fresh disc for the CD/DVD tests.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/CdDisc.h"
#include "runtime/devices/CdStream.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace kw2_stubs
{
	void resetCdHandlersForTesting();
}

struct CdTest : ::testing::Test
{
	std::unique_ptr<KW2Runtime> rt;
	uint8_t* ram = nullptr;
	R5900Context ctx{};
	testsupport::TempDir dir;
	// Has to stay below dir, whose value its initializer reads.
	std::filesystem::path root = dir / "disc";

	void SetUp() override
	{
		rt = std::make_unique<KW2Runtime>();
		ASSERT_TRUE(rt->memory.initialize(0x2000000));
		ram = rt->memory.rdram();
		std::filesystem::create_directories(root);
		usePaths(root, {});
		resetCdDiscForTesting();
		resetCdStreamState();
		kw2_stubs::resetCdHandlersForTesting();
		ctx.reset();
	}
	void TearDown() override
	{
		usePaths({}, {});
		resetCdDiscForTesting();
	}

	void usePaths(const std::filesystem::path& cdRoot, const std::filesystem::path& image)
	{
		RuntimePaths p = runtimePaths();
		p.cdRoot = cdRoot;
		p.cdImage = image;
		rt->applyPaths(p);
	}

	void file(const std::string& relative, const std::string& bytes)
	{
		testsupport::writeFile(root / relative, bytes);
	}

	void args(std::initializer_list<uint32_t> values)
	{
		// Registers not listed keep what the last call left, as ctx is reset only in SetUp.
		int reg = GPR_A0;
		for (uint32_t v : values)
			ctx.r[reg++].u64[0] = v;
	}
	int64_t call(RecompiledFunction f)
	{
		f(ram, &ctx, rt.get());
		return ctx.r[GPR_V0].s64[0];
	}
	void putString(uint32_t at, const std::string& s) { std::memcpy(ram + at, s.c_str(), s.size() + 1); }
	uint32_t word(uint32_t at) const
	{
		uint32_t v;
		std::memcpy(&v, ram + at, 4);
		return v;
	}

	// A pattern whose every byte names its place in the file.
	static std::string pattern(size_t n, uint8_t seed)
	{
		std::string s(n, '\0');
		// 7 * 2048 is a multiple of 256, so without i / 2048 every sector would be the same. With
		// seed 2, byte 0 is 2 and byte 2048 is 3.
		for (size_t i = 0; i < n; ++i)
			s[i] = static_cast<char>((i * 7 + seed + i / 2048) & 0xff);
		return s;
	}
};
