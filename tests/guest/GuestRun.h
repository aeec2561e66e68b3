#pragma once
// The guest programs' table and a run of one program on a fresh runtime on
// the guest kernel until it finishes, shared by the guest suites.

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/kernel/EeScheduler.h"
#include "tools/kw2gen/ElfImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define GUEST_PROGRAM(name, ee, ref) void registerGuestProgram_##name(KW2Runtime* runtime);
#include "GuestPrograms.inc"
#undef GUEST_PROGRAM

namespace guestrun
{
	struct GuestProgram
	{
		const char* name;
		const char* eeElf;
		const char* refElf; // empty: no reference run
		void (*registerFunctions)(KW2Runtime*);
	};

	inline const GuestProgram kPrograms[] = {
#define GUEST_PROGRAM(name, ee, ref) {#name, ee, ref, &registerGuestProgram_##name},
#include "GuestPrograms.inc"
#undef GUEST_PROGRAM
	};

	inline const GuestProgram& program(const std::string& name)
	{
		for (const GuestProgram& p : kPrograms)
			if (name == p.name)
				return p;
		throw std::runtime_error("no guest program " + name);
	}

	inline std::optional<uint32_t> symbolAddress(const kw2gen::ElfImage& elf, const std::string& name)
	{
		for (const kw2gen::ElfSymbol& s : elf.symbols)
			if (s.name == name)
				return s.address;
		return std::nullopt;
	}

	inline std::atomic<bool> g_finished{false};

	// Put in guest_done's slot: the program has returned from guest_main.
	inline void guestDone(uint8_t*, R5900Context*, KW2Runtime* runtime)
	{
		g_finished = true;
		runtime->scheduler()->wake();
	}

	struct RunResult
	{
		bool finished = false;
		std::vector<uint32_t> results;
	};

	// Loads and runs one program on a fresh runtime; `prepare` runs after the
	// load, before the program starts, and `inspect` after it has ended.
	inline RunResult runOnRuntime(const GuestProgram& p, const std::function<void(KW2Runtime&)>& prepare = {},
		const std::function<void(KW2Runtime&)>& inspect = {})
	{
		RunResult out;
		const kw2gen::ElfImage elf = kw2gen::ElfImage::load(p.eeElf);
		const auto results = symbolAddress(elf, "g_results");
		const auto count = symbolAddress(elf, "g_result_count");
		const auto done = symbolAddress(elf, "guest_done");
		EXPECT_TRUE(results && count && done);
		if (!results || !count || !done)
			return out;

		KW2Runtime runtime;
		EXPECT_TRUE(runtime.memory.initialize(0x2000000));
		EXPECT_TRUE(runtime.loadELF(p.eeElf)) << p.eeElf;
		p.registerFunctions(&runtime);
		EXPECT_TRUE(replaceRecompiledFunction(&runtime, *done, guestDone));
		if (prepare)
			prepare(runtime);

		g_finished = false;
		EeScheduler* scheduler = runtime.scheduler();
		R5900Context initial = runtime.initialContext;
		initial.r[GPR_SP].u64[0] = 0x1ff0000;
		scheduler->start(runtime.memory.rdram(), initial);

		// A program that never finishes fails instead of hanging the suite.
		std::atomic<bool> stopWatchdog{false};
		std::thread watchdog([&] {
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
			while (!stopWatchdog && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			if (!stopWatchdog)
			{
				if (R5900Context* c = scheduler->currentGuestContext())
					std::fprintf(stderr, "[guest-test] %s timed out at pc=0x%x ra=0x%x\n", p.name, c->pc, c->r[GPR_RA].u32[0]);
				scheduler->wake();
			}
		});
		try
		{
			scheduler->runLoop();
		}
		catch (const std::exception& e)
		{
			ADD_FAILURE() << p.name << ": " << e.what();
		}
		stopWatchdog = true;
		watchdog.join();

		out.finished = g_finished;
		if (inspect)
			inspect(runtime);
		const uint8_t* ram = runtime.memory.rdram();
		uint32_t n;
		std::memcpy(&n, ram + *count, 4);
		n = std::min<uint32_t>(n, 1024);
		out.results.resize(n);
		std::memcpy(out.results.data(), ram + *results, n * 4);
		return out;
	}
} // namespace guestrun
