// One VU1 transform-and-kick program (a matrix transform, perspective divide
// and fixed-point conversion per vertex, then XGKICK of the packet) on the
// runtime's VU interpreter and on InterpVU1, in VU cycles per second. Each
// group compares one interpreter with the other as its baseline.

#include "runtime/KW2Memory.h"
#include "runtime/VuMicroInterpreter.h"
#include "shim/QvvuShim.h"
#include "VuTransformProgram.h"
#include "vu/InterpVU.h"
#include "vu/VuRegisterFile.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace vubench;

namespace
{
	void runtimeInterpreter(benchmark::State& state)
	{
		static VuMicroInterpreter vu(1);
		static std::vector<uint8_t> micro(16384), data(16384);
		const std::vector<uint32_t> code = program();
		std::memcpy(micro.data(), code.data(), code.size() * 4);
		KW2Memory memory;
		uint64_t packets = 0;
		memory.gifPacketSink = [&](const uint8_t*, uint32_t) { packets++; };
		uint64_t cycles = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			fillData(data.data());
			vu.reset();
			for (int r = 0; r < 4; r++)
				std::memcpy(vu.state.vf[1 + r], kMatrix[r], 16);
			const uint64_t before = vu.cycle();
			state.ResumeTiming();
			vu.runMicroProgram(micro.data(), 16384, data.data(), 16384, nullptr, &memory, 0, 0, 0, 0x10000);
			cycles += vu.cycle() - before;
		}
		benchmark::DoNotOptimize(packets);
		state.SetItemsProcessed(static_cast<int64_t>(cycles));
	}

	void alternativeInterpreter(benchmark::State& state)
	{
		qvvuResetRegisters();
		const std::vector<uint32_t> code = program();
		std::memcpy(vuMemories.vu1Micro, code.data(), code.size() * 4);
		uint64_t packets = 0;
		QvvuShim::SetXgkickSink([](void* user, const uint8_t*, uint32_t) { ++*static_cast<uint64_t*>(user); }, &packets);
		uint64_t cycles = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			fillData(vuMemories.vu1Data);
			for (int r = 0; r < 4; r++)
				std::memcpy(vu1Regs->vf[1 + r].f, kMatrix[r], 16);
			vu1Regs->vi[kVuTpc].u[0] = 0;
			vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
			const uint64_t before = vu1Regs->cycle;
			state.ResumeTiming();
			interpVU1.Run(0x10000);
			cycles += vu1Regs->cycle - before;
		}
		QvvuShim::SetXgkickSink(nullptr, nullptr);
		benchmark::DoNotOptimize(packets);
		state.SetItemsProcessed(static_cast<int64_t>(cycles));
	}
} // namespace

// InterpVU1 measured against the runtime's interpreter, and the reverse.
BENCHMARK(runtimeInterpreter)->Name("VuTransformRuntimeBase/baseline");
BENCHMARK(alternativeInterpreter)->Name("VuTransformRuntimeBase/interpVU1");
BENCHMARK(alternativeInterpreter)->Name("VuTransformInterpVU1Base/baseline");
BENCHMARK(runtimeInterpreter)->Name("VuTransformInterpVU1Base/runtime");

BENCHMARK_MAIN();
