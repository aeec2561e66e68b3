// The recompiled VU1 against the interpreters on the transform-and-kick
// program, compiling against interpreting once, the micro-memory hashes
// against a compare of the same bytes, and XGKICK in place against staged.
// The transform's output is checked once against the runtime's own VU
// interpreter, a second implementation of the unit.

#include "VuTransformProgram.h"
#include "runtime/KW2Memory.h"
#include "runtime/VuMicroInterpreter.h"
#include "shim/QvvuShim.h"
#include "vu/InterpVU.h"
#include "vu/MicroVU.h"
#include "vu/Qvvu.h"
#include "vu/VuRegisterFile.h"
#include "vu/VuStateMemo.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vubench;

namespace
{
	void setUp() { vubench::setUpBackends(); }

	constexpr int kRunsPerRound = 8;
	// Enough for the recompiler to compile the blocks it meets: smaller
	// budgets run on the interpreter's step.
	constexpr uint32_t kFirstCycles = 64;

	// The transformed vertices of one whole run on the runtime's interpreter.
	const std::vector<uint8_t>& referenceOutput()
	{
		// Computed on first use and kept, so later checks only compare.
		static const std::vector<uint8_t> out = [] {
			VuMicroInterpreter vu(1);
			std::vector<uint8_t> micro(16384), data(16384);
			const std::vector<uint32_t> code = program();
			std::memcpy(micro.data(), code.data(), code.size() * 4);
			KW2Memory memory;
			memory.gifPacketSink = [](const uint8_t*, uint32_t) {};
			fillData(data.data());
			vu.reset();
			// The matrix rows go into vf1 to vf4, because vf0 is a constant register on this unit.
			// They are loaded after the reset so that it cannot clear them.
			for (int r = 0; r < 4; r++)
				std::memcpy(vu.state.vf[1 + r], kMatrix[r], 16);
			vu.runMicroProgram(micro.data(), 16384, data.data(), 16384, nullptr, &memory, 0, 0, 0, 0x10000);
			// Keeps only the kVertices quadwords that follow the tag quadword; the rest of data
			// memory takes no part in the check.
			return std::vector<uint8_t>(data.begin() + (kTag + 1) * 16, data.begin() + (kTag + 1 + kVertices) * 16);
		}();
		return out;
	}

	// Shared body for both VU1 back ends. With invalidateEachRun a round is one short run on a
	// freshly reset recompiler; without it, a round is eight runs with a budget of 0x10000 cycles,
	// and the output is checked afterwards.
	void transformOn(benchmark::State& state, BaseVUmicroCPU& cpu, bool invalidateEachRun)
	{
		setUp();
		qvvuResetRegisters();
		const std::vector<uint32_t> code = program();
		// Clears all of micro memory first, so nothing from an earlier benchmark remains behind
		// the program.
		std::memset(vuMemories.vu1Micro, 0, sizeof(vuMemories.vu1Micro));
		std::memcpy(vuMemories.vu1Micro, code.data(), code.size() * 4);
		// Micro memory was just rewritten directly, so blocks compiled from its earlier contents
		// must be dropped.
		microVU1.Reset();
		uint64_t packets = 0;
		// The sink keeps a pointer to the local counter, so it has to be removed before this
		// function returns.
		QvvuShim::SetXgkickSink([](void* user, const uint8_t*, uint32_t) { ++*static_cast<uint64_t*>(user); }, &packets);
		uint64_t cycles = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			fillData(vuMemories.vu1Data);
			for (int r = 0; r < 4; r++)
				std::memcpy(vu1Regs->vf[1 + r].f, kMatrix[r], 16);
			// Reset while the timer is paused, so the figure includes compiling but not the cost
			// of the reset itself.
			if (invalidateEachRun)
				microVU1.Reset();
			const uint64_t before = vu1Regs->cycle;
			state.ResumeTiming();
			// The program reads its input and writes elsewhere, so it runs
			// again on the same data; a few runs a round keep the timer's
			// own cost out of the figure.
			for (int run = 0; run < (invalidateEachRun ? 1 : kRunsPerRound); run++)
			{
				// A finished program leaves its counter elsewhere, so each run starts again from
				// address 0.
				vu1Regs->vi[kVuTpc].u[0] = 0;
				// The busy bit for VU1 lives in VU0's status register. It is set before each run,
				// since a program that ends clears it.
				vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
				cpu.Run(invalidateEachRun ? kFirstCycles : 0x10000);
			}
			// Adds the difference, not the counter itself, because the counter keeps rising
			// between rounds.
			cycles += vu1Regs->cycle - before;
		}
		QvvuShim::SetXgkickSink(nullptr, nullptr);
		benchmark::DoNotOptimize(packets);
		// Items are emulated cycles, so items per second reads as the clock rate the back end
		// reaches.
		state.SetItemsProcessed(static_cast<int64_t>(cycles));
		// Whole runs leave the transformed vertices and kick one packet each.
		const std::vector<uint8_t>& want = referenceOutput();
		// Short runs are exempt because 64 cycles may stop before the output is complete. The last
		// test rejects an all-zero reference, since two units that both wrote nothing would
		// otherwise compare as equal.
		if (!invalidateEachRun &&
			(packets == 0 || std::memcmp(vuMemories.vu1Data + (kTag + 1) * 16, want.data(), want.size()) != 0 ||
				want == std::vector<uint8_t>(want.size(), 0)))
			state.SkipWithError("the transformed vertices differ from the runtime interpreter's");
	}

	void interpreter(benchmark::State& state) { transformOn(state, interpVU1, false); }
	void recompiled(benchmark::State& state) { transformOn(state, microVU1, false); }
	// The first cycles of a freshly reset unit: mostly compiling.
	void compileAndRun(benchmark::State& state) { transformOn(state, microVU1, true); }
	// Uses the same 64-cycle budget as compileAndRun, so the pair shows what compiling costs
	// against simply interpreting those cycles.
	void interpretOnce(benchmark::State& state) { transformOn(state, interpVU1, true); }

	void runtimeInterpreter(benchmark::State& state)
	{
		// Static, so repeated calls by the library reuse one unit and its memories; each round
		// resets the unit and refills the data.
		static VuMicroInterpreter vu(1);
		static std::vector<uint8_t> micro(16384), data(16384);
		const std::vector<uint32_t> code = program();
		std::memcpy(micro.data(), code.data(), code.size() * 4);
		KW2Memory memory;
		memory.gifPacketSink = [](const uint8_t*, uint32_t) {};
		uint64_t cycles = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			fillData(data.data());
			vu.reset();
			for (int r = 0; r < 4; r++)
				std::memcpy(vu.state.vf[1 + r], kMatrix[r], 16);
			// Read after the reset, so a counter changed by the reset cannot distort the
			// difference.
			const uint64_t before = vu.cycle();
			state.ResumeTiming();
			for (int run = 0; run < kRunsPerRound; run++)
				vu.runMicroProgram(micro.data(), 16384, data.data(), 16384, nullptr, &memory, 0, 0, 0, 0x10000);
			cycles += vu.cycle() - before;
		}
		state.SetItemsProcessed(static_cast<int64_t>(cycles));
	}

	std::vector<uint8_t> memoryImage()
	{
		std::vector<uint8_t> m(0x4000);
		// The pattern starts 7, 138, 13 and repeats every 256 bytes. It is the same on each call,
		// so the hashes and the compare work on equal contents.
		for (size_t i = 0; i < m.size(); i++)
			m[i] = static_cast<uint8_t>(i * 131 + 7);
		return m;
	}

	void hashAes(benchmark::State& state)
	{
		const std::vector<uint8_t> m = memoryImage();
		for (auto _ : state)
			benchmark::DoNotOptimize(hashMicroMemoryAes(m.data()));
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x4000);
	}
	void hashScalar(benchmark::State& state)
	{
		const std::vector<uint8_t> m = memoryImage();
		for (auto _ : state)
			benchmark::DoNotOptimize(hashMicroMemoryScalar(m.data()));
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x4000);
	}
	void compare16k(benchmark::State& state)
	{
		// Two equal buffers make memcmp go through all 16 KiB; a difference would let it stop
		// early.
		const std::vector<uint8_t> a = memoryImage(), b = memoryImage();
		for (auto _ : state)
			benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), 0x4000));
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x4000);
	}

	void xgkick(benchmark::State& state, bool inPlace)
	{
		std::vector<uint8_t> stream;
		// Sixteen packets of 16 + 640 = 656 bytes, one tag and 40 quadwords each, make a stream of
		// 10496 bytes.
		for (int p = 0; p < 16; p++)
		{
			std::vector<uint8_t> packet(16 + 16 * 40, 0x5a);
			// A GIF tag with a loop count of 40, the end-of-packet bit at 15 and image mode at bit
			// 58. In image mode the count is in quadwords, so it must match the 40 that follow.
			// The upper eight bytes, the register list, keep their filler because image mode does
			// not use them.
			const uint64_t tag = 40 | (1ull << 15) | (2ull << 58);
			std::memcpy(packet.data(), &tag, 8);
			stream.insert(stream.end(), packet.begin(), packet.end());
		}
		uint64_t packets = 0;
		QvvuShim::SetXgkickSink([](void* user, const uint8_t*, uint32_t) { ++*static_cast<uint64_t*>(user); }, &packets);
		QvvuShim::setXgkickInPlace(inPlace);
		for (auto _ : state)
			QvvuShim::XgkickTransfer(vuGifUnit, 0, stream.data(), static_cast<uint32_t>(stream.size()), 0);
		// Leaves the in-place path switched on whichever path was measured, so the staged setting
		// does not carry over into later benchmarks.
		QvvuShim::setXgkickInPlace(true);
		QvvuShim::SetXgkickSink(nullptr, nullptr);
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
	}
	void xgkickInPlace(benchmark::State& state) { xgkick(state, true); }
	void xgkickStaged(benchmark::State& state) { xgkick(state, false); }
} // namespace

BENCHMARK(interpreter)->Name("VuRecompiledVsInterpVU1/baseline");
BENCHMARK(recompiled)->Name("VuRecompiledVsInterpVU1/recompiled");
BENCHMARK(runtimeInterpreter)->Name("VuRecompiledVsRuntime/baseline");
// The same function as in the first group, registered again so that it has a partner next to the
// runtime interpreter's baseline.
BENCHMARK(recompiled)->Name("VuRecompiledVsRuntime/recompiled");
BENCHMARK(interpretOnce)->Name("VuCompileVsInterpretOnce/baseline");
BENCHMARK(compileAndRun)->Name("VuCompileVsInterpretOnce/compile");
BENCHMARK(compare16k)->Name("VuMicroMemoryHash/baseline");
BENCHMARK(hashAes)->Name("VuMicroMemoryHash/aes");
BENCHMARK(hashScalar)->Name("VuMicroMemoryHash/scalar");
BENCHMARK(xgkickStaged)->Name("VuXgkickInPlace/baseline");
BENCHMARK(xgkickInPlace)->Name("VuXgkickInPlace/inPlace");

BENCHMARK_MAIN();
