// Interpreted R3000 instructions against the IOP's real-time rate (a loop of
// the usual mix, and one calling a leaf function): each
// iteration runs one millisecond of IOP time (36,864 instructions) through the
// run loop; the baseline spends exactly that millisecond. A time ratio below 1
// (items/s ratio above 1) means the interpreter keeps up with the real IOP.
// Both sides are timed by the thread's CPU time, so that time the thread
// spends descheduled on a loaded machine counts for neither.

#include "runtime/iop/IopEmulatorImpl.h"
#include "tests/runtime/iop/NullHost.h"

#include <benchmark/benchmark.h>

#include <time.h>

namespace
{
	using namespace kw2x::iop::detail;
	constexpr uint32_t kInstructionsPerMs = 36'864;

	double threadSeconds()
	{
		timespec t{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
		return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
	}

	// A loop of the usual IOP mix: loads and stores, ALU, shifts, a branch.
	constexpr uint32_t kLoop[] = {
		0x8c880000, // lw   t0, 0(a0)
		0x00000000, // nop
		0x01284821, // addu t1, t1, t0
		0x000950c0, // sll  t2, t1, 3
		0x01495826, // xor  t3, t2, t1
		0xac8b0004, // sw   t3, 4(a0)
		0x258cffff, // addiu t4, t4, -1
		0x0110682a, // slt  t5, t0, s0
		0x1580fff7, // bne  t4, zero, loop
		0x24a50001, // addiu a1, a1, 1
		0x08000400, // j    0x1000
		0x00000000, // nop
	};

	// Calls of a small leaf function, whose return is not an import stub.
	constexpr uint32_t kCalls[] = {
		0x0c000410, // jal  0x1040
		0x8c880000, // lw   t0, 0(a0)
		0x258cffff, // addiu t4, t4, -1
		0x1580fffc, // bne  t4, zero, 0x1000
		0xac820004, // sw   v0, 4(a0)
		0x08000400, // j    0x1000
		0x00000000, // nop
		0, 0, 0, 0, 0, 0, 0, 0, 0,
		0x00021840, // 0x1040: sll v1, v0, 1
		0x00481021, // addu v0, v0, t0
		0x03e00008, // jr   ra
		0x00621826, // xor  v1, v1, v0
	};

	template <size_t N>
	void interpreter(benchmark::State& state, const uint32_t (&code)[N])
	{
		iop_test::NullHost host;
		IopEmulator emu(host);
		auto& m = emu.impl();
		for (uint32_t i = 0; i < N; ++i)
			m.memory.write32(0x1000 + i * 4, code[i]);
		IopCpuState s;
		s.pc = 0x1000;
		s.gpr[4] = 0x8000;
		s.gpr[12] = 1000;
		for (auto _ : state)
		{
			const double start = threadSeconds();
			m.runUntilReturn(s, kInstructionsPerMs);
			benchmark::DoNotOptimize(s.gpr[5]);
			state.SetIterationTime(threadSeconds() - start);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInstructionsPerMs);
		// Seconds of IOP time run per second: the multiple of real time.
		state.counters["x_realtime"] =
			benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3, benchmark::Counter::kIsRate);
	}

	void baseline(benchmark::State& state)
	{
		for (auto _ : state)
		{
			const double start = threadSeconds();
			double now = start;
			while (now - start < 1e-3)
				now = threadSeconds();
			state.SetIterationTime(now - start);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kInstructionsPerMs);
	}
} // namespace

BENCHMARK_CAPTURE(interpreter, loop, kLoop)->Name("Iop/interpreter")->UseManualTime();
BENCHMARK_CAPTURE(interpreter, calls, kCalls)->Name("Iop/interpreter_calls")->UseManualTime();
BENCHMARK(baseline)->Name("Iop/baseline")->UseManualTime();
BENCHMARK_MAIN();
