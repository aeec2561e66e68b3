// The cost of the guest kernel's thread switch: unwinding translated frames
// by EeDispatcherTransfer against plain returns, and a semaphore round trip
// between two guest threads against the same calls without a switch.

#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelSyscalls.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace
{
	// Measures two things: a C++ exception crossing a stack of host frames, and two guest threads
	// taking turns through the scheduler. The guest threads are host functions installed at guest
	// addresses; a switch can unwind them in the middle of a call, so where they continue is held
	// in ctx->pc and the counters in globals. Machine supplies the runtime and a simulated clock,
	// and main registers each case beside its baseline.
	volatile int g_sink = 0;

	// One translated frame: a real host frame that does work after its call.
	__attribute__((noinline)) int frame(int depth, bool transfer)
	{
		if (depth == 0)
		{
			if (transfer)
				throw EeDispatcherTransfer{};
			return g_sink;
		}
		const int r = frame(depth - 1, transfer);
		// Work after the call rules out a tail call, and the volatile store keeps it from being
		// removed, so each level stays a real frame to unwind.
		g_sink = r + depth;
		return r + 1;
	}

	void unwindThroughFrames(benchmark::State& state, int depth, bool transfer)
	{
		for (auto _ : state)
		{
			try
			{
				benchmark::DoNotOptimize(frame(depth, transfer));
			}
			catch (const EeDispatcherTransfer&)
			{
				benchmark::ClobberMemory();
			}
		}
	}

	// Two guest threads hand a semaphore pair back and forth.
	constexpr int RoundTrips = 2000;
	int g_trips = 0;
	int32_t g_ping = 0;
	int32_t g_pong = 0;

	// Sign-extends the 32-bit value to 64 bits and clears the upper half: 0x80000000 is stored as
	// 0xFFFFFFFF80000000.
	void setReg(R5900Context* ctx, uint32_t reg, uint32_t v)
	{
		ctx->r[reg].s64[0] = static_cast<int32_t>(v);
		ctx->r[reg].u64[1] = 0;
	}

	// Makes a system call as translated code would, with the return address in RA. If the call
	// switches threads by unwinding, the last assignment never runs and the thread is entered
	// again at the resume address, so each one needs an installed function.
	void sys(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt, int32_t number, uint32_t resume, uint32_t a0)
	{
		setReg(ctx, GPR_A0, a0);
		setReg(ctx, GPR_RA, resume);
		ctx->pc = resume - 8;
		kw2_syscalls::dispatchSyscall(static_cast<uint32_t>(number), ram, ctx, rt);
		ctx->pc = resume;
	}

	void pinger(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt)
	{
		for (;;)
		{
			// Entry at 0x150010 means the signal (66) was already made, so it is not repeated. The
			// wait (68) resumes at 0x150000, which starts the next trip.
			if (ctx->pc == 0x150000)
				sys(ram, ctx, rt, 66, 0x150010, static_cast<uint32_t>(g_ping));
			if (++g_trips >= RoundTrips)
			{
				rt->scheduler()->wake();
				ctx->pc = 0;
				return;
			}
			ctx->pc = 0x150000;
			sys(ram, ctx, rt, 68, 0x150000, static_cast<uint32_t>(g_pong));
			ctx->pc = 0x150000;
		}
	}

	// Relies on pinger's higher priority: ping is already signalled whenever this thread runs, so
	// its wait does not block. Signalling pong lets pinger take over, and the resume address
	// 0x160000 is the top of the loop.
	void ponger(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt)
	{
		for (;;)
		{
			sys(ram, ctx, rt, 68, 0x160010, static_cast<uint32_t>(g_ping));
			sys(ram, ctx, rt, 66, 0x160000, static_cast<uint32_t>(g_pong));
		}
	}

	// Both calls on one thread with the semaphore never empty.
	void alone(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt)
	{
		// Each wait follows its own signal, so it finds the semaphore raised and no switch is
		// needed.
		for (; g_trips < RoundTrips; ++g_trips)
		{
			sys(ram, ctx, rt, 66, 0x150010, static_cast<uint32_t>(g_ping));
			sys(ram, ctx, rt, 68, 0x150020, static_cast<uint32_t>(g_ping));
		}
		rt->scheduler()->wake();
		ctx->pc = 0;
	}

	struct Machine
	{
		KW2Runtime rt;
		uint8_t* ram = nullptr;
		int64_t clock = 0;

		Machine()
		{
			rt.memory.initialize(0x2000000);
			ram = rt.memory.rdram();
			// Time moves only when the scheduler waits for a later moment, so idle waits cost no
			// real time, and max keeps the clock from running backwards. The lambdas hold this, so
			// a Machine must stay where it was built.
			rt.scheduler()->setClockSource(
				{[this] { return clock; }, [this](int64_t until) { clock = std::max(clock, until); }});
		}

		// The main thread waits at the lowest priority while one or two
		// threads of priority 10 and 11 run.
		void run(bool pingPong)
		{
			EeScheduler* s = rt.scheduler();
			R5900Context c = rt.initialContext;
			c.pc = 0x140000;
			s->start(ram, c);
			int32_t old = 0;
			// Thread 1 has to drop to 127 before the others start, so that both outrank it.
			s->changePriority(1, 127, false, old);
			g_ping = s->createSema(0, 1, 0, 0);
			g_pong = s->createSema(0, 1, 0, 0);
			g_trips = 0;
			EeThreadParams p;
			p.stack = 0x800000;
			p.stackSize = 0x1000;
			p.entry = 0x150000;
			p.initialPriority = 10;
			s->startThread(s->createThread(p), 0, c, false);
			if (pingPong)
			{
				p.entry = 0x160000;
				p.stack = 0x900000;
				p.initialPriority = 11;
				s->startThread(s->createThread(p), 0, c, false);
			}
			s->runLoop();
		}
	};

	void semaphoreRoundTrip(benchmark::State& state, bool pingPong)
	{
		// Both variants use the same guest addresses, so the functions of the previous one have to
		// go first.
		eeRuntime::clearFunctions();
		for (uint32_t pc : {0x150000u, 0x150010u, 0x150020u})
			eeRuntime::installFunction(pc, pingPong ? pinger : alone);
		for (uint32_t pc : {0x160000u, 0x160010u})
			eeRuntime::installFunction(pc, ponger);
		Machine m;
		for (auto _ : state)
		{
			m.run(pingPong);
			if (g_trips < RoundTrips)
				state.SkipWithError("the guest threads stopped early");
		}
		// Counting trips as items spreads the set-up in run over 2000 of them.
		state.SetItemsProcessed(state.iterations() * RoundTrips);
	}
} // namespace

// Registration has to come before the run. Depths 8 and 32 show how the cost of a transfer grows
// with the number of frames it unwinds.
int main(int argc, char** argv)
{
	for (int depth : {8, 32})
	{
		const std::string group = depth == 8 ? "Switch" : "SwitchDeep";
		benchmark::RegisterBenchmark((group + "/transfer").c_str(),
			[depth](benchmark::State& s) { unwindThroughFrames(s, depth, true); });
		benchmark::RegisterBenchmark((group + "/baseline").c_str(),
			[depth](benchmark::State& s) { unwindThroughFrames(s, depth, false); });
	}
	benchmark::RegisterBenchmark("Semaphore/roundtrip", [](benchmark::State& s) { semaphoreRoundTrip(s, true); });
	benchmark::RegisterBenchmark("Semaphore/baseline", [](benchmark::State& s) { semaphoreRoundTrip(s, false); });
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
