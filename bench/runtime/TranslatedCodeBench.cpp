// Costs of the translated-code form: a call through a table slot with its
// tail-jump follow-up, the load helpers off the inline path, and one budget
// checkpoint, each against the plain host operation.
#include "runtime/RecompiledCode.h"

#include <benchmark/benchmark.h>

namespace
{
	constexpr uint32_t kCallee = 0x150000;
	constexpr uint32_t kTarget = 0x150100;
	constexpr uint32_t kReturn = 0x140008;

	KW2Runtime& runtime()
	{
		static KW2Runtime* rt = [] {
			auto* r = new KW2Runtime;
			r->memory.initialize(0x2000000);
			return r;
		}();
		return *rt;
	}

	void returns(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = ctx->r[GPR_RA].u32[0]; }
	// This leaves pc at 0x150101 rather than kReturn, so the caller's check fails and the
	// tail-jump path runs.
	void tailJumps(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = kTarget | 1; }

	__attribute__((noinline)) void plainCallee(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = ctx->r[GPR_RA].u32[0]; }

	void Call_subject(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		// Both slots are filled before the loop: the first function leaves through a tail jump,
		// the second returns to RA.
		replaceRecompiledFunction(&rt, kCallee, tailJumps);
		replaceRecompiledFunction(&rt, kTarget, returns);
		R5900Context ctx;
		ctx.reset();
		// Translated code has RDRAM as a parameter, not behind the runtime.
		uint8_t* const rdram = rt.memory.rdram();
		for (auto _ : state)
		{
			ctx.r[GPR_RA].u64[0] = kReturn;
			ctx.pc = kCallee;
			// The table has one slot per four bytes of guest code, counted from its base; an empty
			// slot skips the call.
			if (RecompiledFunction f = recompiledFunctionTable[(kCallee - kFunctionTableBounds.base) >> 2])
			{
				f(rdram, &ctx, &rt);
				// A plain return has pc equal to kReturn and no unwind flag, and skips the helper.
				// Here pc holds the tail-jump target, so the helper runs on every pass.
				if ((guestUnwindFlag || ctx.pc != kReturn) && !followTailJumpsInline(rdram, &ctx, &rt, kCallee, kReturn))
					guestUnwindFlag = 0; // a scheduler yield; measure on
			}
			benchmark::DoNotOptimize(ctx.pc);
		}
	}
	BENCHMARK(Call_subject)->Name("Call/subject");

	void Call_baseline(benchmark::State& state)
	{
		R5900Context ctx;
		ctx.reset();
		RecompiledFunction f = plainCallee;
		// Hiding the pointer's value keeps the call indirect, as a call through the table is.
		benchmark::DoNotOptimize(f);
		for (auto _ : state)
		{
			ctx.r[GPR_RA].u64[0] = kReturn;
			f(nullptr, &ctx, nullptr);
			benchmark::DoNotOptimize(ctx.pc);
		}
	}
	BENCHMARK(Call_baseline)->Name("Call/baseline");

	void Memory_mirror(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		R5900Context ctx;
		ctx.reset();
		// The address lies outside the 32 MiB of RDRAM and mirrors 0x1000, the word that
		// Memory_baseline reads directly.
		uint32_t a = 0x80001000;
		// The compiler must treat the address as unknown, or it could settle the helper's range
		// checks in advance.
		benchmark::DoNotOptimize(a);
		for (auto _ : state)
			benchmark::DoNotOptimize(loadGuestU32(rt.memory.rdram(), &ctx, &rt, a));
	}
	BENCHMARK(Memory_mirror)->Name("Memory/mirror");

	void Memory_wrap(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		R5900Context ctx;
		ctx.reset();
		// A four-byte load here takes two bytes below the 0x2000000 end of RDRAM and two past it.
		uint32_t a = 0x1fffffe;
		benchmark::DoNotOptimize(a);
		for (auto _ : state)
			benchmark::DoNotOptimize(loadGuestU32(rt.memory.rdram(), &ctx, &rt, a));
	}
	BENCHMARK(Memory_wrap)->Name("Memory/wrap");

	void Memory_baseline(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		const uint8_t* ram = rt.memory.rdram();
		uint32_t a = 0x1000;
		benchmark::DoNotOptimize(a);
		for (auto _ : state)
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			benchmark::DoNotOptimize(v);
		}
	}
	BENCHMARK(Memory_baseline)->Name("Memory/baseline");

	// The body needs a side effect as well as noinline, or the compiler could drop the call
	// altogether.
	__attribute__((noinline)) void emptyCall(KW2Runtime* rt) { benchmark::DoNotOptimize(rt); }

	void Budget_subject(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		for (auto _ : state)
		{
			// The exhausted call is reached only once the counter is negative: from 800, a hundred
			// passes end at 0 without it and the next makes it. Clearing the flag lets the loop go
			// on after a requested unwind.
			if ((eeCycleBudgetCounter -= 8) < 0 && eeBudgetExhausted(&rt))
				guestUnwindFlag = 0;
			benchmark::ClobberMemory();
		}
	}
	BENCHMARK(Budget_subject)->Name("Budget/subject");

	void Budget_baseline(benchmark::State& state)
	{
		KW2Runtime& rt = runtime();
		for (auto _ : state)
		{
			emptyCall(&rt);
			benchmark::ClobberMemory();
		}
	}
	BENCHMARK(Budget_baseline)->Name("Budget/baseline");
} // namespace

BENCHMARK_MAIN();
