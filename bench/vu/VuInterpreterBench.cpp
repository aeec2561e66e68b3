// One VU1 transform-and-kick program (a matrix transform, perspective divide
// and fixed-point conversion per vertex, then XGKICK of the packet) on the
// runtime's VU interpreter and on InterpVU1, in VU cycles per second. Each
// group compares one interpreter with the other as its baseline.

#include "runtime/KW2Memory.h"
#include "runtime/VuMicroInterpreter.h"
#include "shim/QvvuShim.h"
#include "tests/vu/VuEncoder.h"
#include "vu/InterpVU.h"
#include "vu/VuRegisterFile.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
	constexpr uint32_t kVertices = 100;
	constexpr uint32_t kInput = 16, kTag = 128;

	std::vector<uint32_t> program()
	{
		std::vector<uint32_t> w;
		auto pair = [&](uint32_t upper, uint32_t lower) {
			w.push_back(lower);
			w.push_back(upper);
		};
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, kInput));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, kTag + 1));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, kVertices));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 4, 0, kTag));
		const uint32_t loop = static_cast<uint32_t>(w.size() / 2);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 5, 1));
		pair(vuUpperSpecial(VU_S_MULAbc + 0, VU_DEST_XYZW, 5, 1), VU_LOWER_NOP);
		pair(vuUpperSpecial(VU_S_MADDAbc + 1, VU_DEST_XYZW, 5, 2), VU_LOWER_NOP);
		pair(vuUpperSpecial(VU_S_MADDAbc + 2, VU_DEST_XYZW, 5, 3), VU_LOWER_NOP);
		pair(vuUpper(VU_MADDbc + 3, VU_DEST_XYZW, 5, 4, 6), VU_LOWER_NOP);
		pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 0, 3, 6, 3));
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
		pair(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 6, 7), vuLowerImm15(VU_ISUBIU, 3, 3, 1));
		pair(vuUpperSpecial(VU_S_FTOI0 + 1, VU_DEST_XYZW, 8, 7), VU_LOWER_NOP);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 8));
		const int back = static_cast<int>(loop) - static_cast<int>(w.size() / 2) - 1;
		pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 3, back));
		pair(VU_UPPER_NOP, VU_LOWER_NOP);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 4));
		pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
		pair(VU_UPPER_NOP, VU_LOWER_NOP);
		return w;
	}

	void fillData(uint8_t* data)
	{
		std::memset(data, 0, 16384);
		for (uint32_t v = 0; v < kVertices; v++)
		{
			const float p[4] = {float(v), float(v) * 0.5f + 1.0f, 10.0f + float(v % 7), 1.0f};
			std::memcpy(data + (kInput + v) * 16, p, 16);
		}
		const uint64_t tag = kVertices | (1ull << 15) | (1ull << 60); // PACKED, one register, end of packet
		std::memcpy(data + kTag * 16, &tag, 8);
	}

	const float kMatrix[4][4] = {{1.0f, 0.1f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.2f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.5f},
		{3.0f, 4.0f, 5.0f, 2.0f}};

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
