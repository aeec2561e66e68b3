// What the button prompts cost: the text-draw hook once its atlas texture is
// settled against a hook that only forwards, and the atlas checksum against
// zlib's crc32 over the same 16 KiB.

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "src/QvGameIdentity.h"
#include "src/patches/QvPatchHooks.h"
#include "src/patches/QvPrompts.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>

namespace
{
	// Equals 0x203D00, the value the Guest constructor stores as address word 61. The two formulas
	// must agree, or the pc check in forwardOnly would not match.
	constexpr uint32_t kTextDraw = 0x200000u + 0x100u * 61u;
	constexpr uint32_t kFont = 0x400000, kTexture = 0x410000, kList = 0x410100, kRes = 0x410200, kData = 0x420000;
	constexpr uint32_t kTextRef = 0x430100, kString = 0x430200;

	// Stands in for the game's text draw: it does no work and returns by moving the return address
	// into pc.
	void game(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->pc = ctx->r[GPR_RA].u32[0]; }
	RecompiledFunction g_saved = game;
	// The least a hook can do: check the entry address, read one argument and forward through a
	// pointer.
	void forwardOnly(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt)
	{
		if (ctx->pc != qvWord(61))
			return g_saved(ram, ctx, rt);
		benchmark::DoNotOptimize(qvLow(ctx, GPR_A2));
		g_saved(ram, ctx, rt);
	}

	struct Guest
	{
		// 32 MiB of guest memory, zeroed by the trailing parentheses. The k constants above are
		// offsets into it.
		std::unique_ptr<uint8_t[]> ram{new uint8_t[0x2000000]()};
		R5900Context ctx{};
		void put32(uint32_t a, uint32_t v) { std::memcpy(ram.get() + a, &v, 4); }

		Guest()
		{
			QvAddrs addrs{};
			// Gives each word its own address, 0x100 apart, and the same table is then passed for
			// both records.
			for (int i = 0; i <= 68; ++i)
				addrs.words[static_cast<size_t>(i)] = 0x200000u + 0x100u * static_cast<uint32_t>(i);
			qvSetAddrRecordsForTesting(addrs, addrs);
			qvChooseGameRegion(0);
			// A fixed seed gives the same atlas bytes in each process.
			std::mt19937 rng(1);
			for (uint32_t i = 0; i < kQvAtlasDataBytes; ++i)
				ram[kData + i] = static_cast<uint8_t>(rng());
			for (uint32_t i = 0; i < kQvAtlasPaletteBytes; ++i)
				ram[kRes + 16 + i] = static_cast<uint8_t>(rng());
			// The expected checksums are taken from the random bytes just written, so the fills
			// must come first. This is what lets the hook accept made-up data as the atlas.
			qvSetButtonAtlasChecksumsForTesting(true, qvCrc32(ram.get() + kData, kQvAtlasDataBytes),
				qvCrc32(ram.get() + kRes + 16, kQvAtlasPaletteBytes));
			// Builds the pointer chain font, texture, then resource and list, with the list
			// pointing at the pixel data. The palette filled above sits 16 bytes into the
			// resource.
			put32(kFont + 68, kTexture);
			put32(kTexture + 16, kRes);
			put32(kTexture + 32, 1);
			put32(kTexture + 40, kList);
			put32(kTexture + 48, 0x20080);
			put32(kList, kData);
			put32(kList + 4, 1024);
			ram[kRes + 4] = 0x40;
			put32(kTextRef, kString);
			// 17 characters and the terminating zero, placed 16 bytes into the string object.
			std::memcpy(ram.get() + kString + 16, "Press to continue", 18);
			ctx.r[GPR_A1].u64[0] = kTextRef;
			ctx.r[GPR_A2].u64[0] = kFont;
		}
		void call(RecompiledFunction f)
		{
			// The callee leaves pc at the return address, so pc must be set again for each call.
			// Otherwise the second call would enter at 0x150000 and forwardOnly would take its
			// early exit.
			ctx.pc = kTextDraw;
			ctx.r[GPR_RA].u64[0] = 0x150000;
			f(ram.get(), &ctx, nullptr);
		}
	};

	Guest& guest()
	{
		// Made once and shared by both hook benchmarks. The stub and the mode switch are in place
		// before the hooks are installed.
		static Guest* g = [] {
			auto* made = new Guest;
			replaceRecompiledFunction(nullptr, kTextDraw, game);
			envsw::set("QV_PROMPT_MODE", "pad");
			qvInstallPromptHooks(nullptr);
			made->call(qvPromptGlyphHook); // recognises the atlas; later calls find it settled
			return made;
		}();
		return *g;
	}

	void PromptHook_baseline(benchmark::State& state)
	{
		Guest& g = guest();
		for (auto _ : state)
			g.call(forwardOnly);
	}
	void PromptHook_settled(benchmark::State& state)
	{
		Guest& g = guest();
		for (auto _ : state)
			g.call(qvPromptGlyphHook);
	}

	std::vector<uint8_t> block16k()
	{
		std::vector<uint8_t> b(16384);
		// The fixed seed gives both checksum benchmarks identical bytes.
		std::mt19937 rng(2);
		for (uint8_t& v : b)
			v = static_cast<uint8_t>(rng());
		return b;
	}
	void Crc32_baseline(benchmark::State& state)
	{
		const std::vector<uint8_t> b = block16k();
		for (auto _ : state)
			benchmark::DoNotOptimize(crc32(0L, b.data(), static_cast<uInt>(b.size())));
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
	}
	void Crc32_qv(benchmark::State& state)
	{
		const std::vector<uint8_t> b = block16k();
		for (auto _ : state)
			benchmark::DoNotOptimize(qvCrc32(b.data(), b.size()));
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
	}
} // namespace

BENCHMARK(PromptHook_baseline)->Name("PromptHook/baseline");
BENCHMARK(PromptHook_settled)->Name("PromptHook/settled");
BENCHMARK(Crc32_baseline)->Name("Crc32/baseline");
BENCHMARK(Crc32_qv)->Name("Crc32/qvCrc32");
BENCHMARK_MAIN();
