// Texture cache paths against baselines measured in the same run: texture
// hashing against raw XXH3 (block path) and against unswizzling plus XXH3
// (row path); source refresh and target read-back against a memcpy of the
// same bytes; the target and source lookups among hundreds of targets and
// thousands of sources against the same lookups in an empty cache.
// Everything runs on the CPU fake device.
#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
	constexpr u32 kTW = 10, kTH = 9; // 1024 x 512
	// The exponent adds 2 for the four bytes of a pixel: 2^(10 + 9 + 2) = 2,097,152 bytes.
	constexpr size_t kBytes = size_t(1) << (kTW + kTH + 2);

	// Installs the global device and renderer, creates the cache and fills local memory with a
	// fixed pattern. The renderer must exist before the fill, which writes through its memory.
	struct World
	{
		std::unique_ptr<GSTextureCache> cache;
		World()
		{
			g_gs_device = std::make_unique<fakegs::FakeDevice>();
			g_gs_renderer = std::make_unique<GSRendererNull>();
			cache = std::make_unique<GSTextureCache>(GSTextureCache::Settings::FromOptions(GSConfig));
			u32* words = g_gs_renderer->mem.vm32();
			// The multiplier is odd, so with 32-bit wraparound no two words of the memory are
			// equal, and each run sees the same contents.
			for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
				words[i] = i * 2654435761u;
		}
	};
	// Builds the world on the first call and shares it from then on. Benchmarks that use only the
	// globals still call this for that effect, and cache settings changed by one row stay changed
	// for the next.
	World& Get()
	{
		static World w;
		return w;
	}

	GIFRegTEX0 Tex0()
	{
		GIFRegTEX0 t = {};
		// The width counts units of 64 pixels: 16 * 64 = 1024, equal to 2^kTW. TBP0 stays zero, so
		// the texture starts where the baselines begin reading memory.
		t.TBW = 16;
		t.PSM = PSMCT32;
		t.TW = kTW;
		t.TH = kTH;
		return t;
	}

	std::vector<u8>& Scratch()
	{
		static std::vector<u8> v(kBytes);
		return v;
	}

	void HashBlocksBaseline(benchmark::State& state)
	{
		Get();
		const u8* mem = g_gs_renderer->mem.memory;
		// Hashes the bytes in memory order without unswizzling, which is the least work the block
		// path could do for the same amount of data.
		for (auto _ : state)
			benchmark::DoNotOptimize(XXH3_64bits(mem, kBytes));
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
	}
	void HashBlocks(benchmark::State& state)
	{
		Get();
		for (auto _ : state)
		{
			XXH3_state_t s;
			// The hash state is reset on each pass, since it would otherwise carry on from the
			// previous texture.
			XXH3_64bits_reset(&s);
			GSTextureCache::HashTextureData(Tex0(), {}, {}, &s, GSTextureCache::GetUnswizzleBuffer());
			benchmark::DoNotOptimize(XXH3_64bits_digest(&s));
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
	}

	GSTextureCache::SourceRegion RowRegion()
	{
		GSTextureCache::SourceRegion r;
		// 1000 of the 1024 columns, the same width that HashRowsBaseline reads.
		r.SetX(0, 1000); // a region makes the row path
		return r;
	}
	void HashRowsBaseline(benchmark::State& state)
	{
		Get();
		const GSOffset off(0, 16, PSMCT32);
		for (auto _ : state)
		{
			// The pitch of 4000 bytes equals 1000 pixels of four bytes, so the rows lie without
			// gaps and one hash call can cover all 2,048,000 bytes.
			g_gs_renderer->mem.ReadTexture(off, GSRect{0, 0, 1000, 512}, Scratch().data(), 4000, {});
			benchmark::DoNotOptimize(XXH3_64bits(Scratch().data(), 1000 * 4 * 512));
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * 1000 * 4 * 512);
	}
	void HashRows(benchmark::State& state)
	{
		Get();
		for (auto _ : state)
		{
			XXH3_state_t s;
			XXH3_64bits_reset(&s);
			GSTextureCache::HashTextureData(Tex0(), {}, RowRegion(), &s, GSTextureCache::GetUnswizzleBuffer());
			benchmark::DoNotOptimize(XXH3_64bits_digest(&s));
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * 1000 * 4 * 512);
	}

	// Serves as baseline for both SourceUpdate and ReadTarget, which report the same number of
	// bytes per pass.
	void CopyBaseline(benchmark::State& state)
	{
		Get();
		std::vector<u8> dst(kBytes);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), g_gs_renderer->mem.memory, kBytes);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
	}

	void SourceUpdate(benchmark::State& state)
	{
		World& w = Get();
		// This changes the shared cache and is not restored here; LookupWorld sets its own preload
		// level for the rows that need another.
		w.cache->settings.TexturePreloadLevel = 0;
		auto* s = new GSTextureCache::Source(Tex0(), {});
		s->texture = g_gs_device->CreateTexture(1 << kTW, 1 << kTH, 1, GSTexture::Format::Color);
		// The source is put together by hand and not through a lookup, so its texture has to be
		// added to the memory total by hand too.
		w.cache->source_memory_usage += GSTextureCache::TextureBytes(s->texture);
		s->SetPages();
		w.cache->source_map.Add(s);
		for (auto _ : state)
		{
			// The bitmap may not be allocated, hence the test. Clearing it and the complete flag
			// makes the source look stale, so that each Update has the full rectangle to refresh.
			if (s->valid_bits)
				std::memset(s->valid_bits.get(), 0, 2048);
			s->complete = 0;
			s->Update(GSRect{0, 0, 1 << kTW, 1 << kTH});
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
		w.cache->source_map.RemoveAt(s);
	}

	void ReadTarget(benchmark::State& state)
	{
		World& w = Get();
		GSTextureCache::Target* t = GSTextureCache::Target::Create(Tex0(), 1 << kTW, 1 << kTH, 1.0f, GSTextureCache::RenderTarget, false);
		// Nothing was drawn into this target, so its area and its colour and alpha parts are
		// declared valid by hand before it is read back.
		t->valid_rect = {0, 0, 1 << kTW, 1 << kTH};
		t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
		for (auto _ : state)
			w.cache->ReadTarget(t, t->valid_rect);
		state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
		w.cache->RemoveTarget(t);
	}

	// Lookups: the same calls with an empty cache (baseline) and a crowded one.
	constexpr int kTargets = 300, kSources = 3000;
	// It lies above everything Crowd creates: targets start at block 9568 at most and sources at
	// 15334, while this is 16128.
	constexpr u32 kFreeBase = 0x3F00; // nothing lives here

	// Fills the cache directly, without lookups, so the rows can choose exactly how many entries a
	// search has to pass.
	void Crowd(GSTextureCache& c)
	{
		for (int i = 0; i < kTargets; i++)
		{
			GIFRegTEX0 t = {};
			// A 32-bit target of 64 by 32 pixels fills one page of 32 blocks, so steps of 32 keep
			// the targets from overlapping.
			t.TBP0 = static_cast<u32>(i) * 32;
			t.TBW = 1;
			// Odd entries are depth targets and even ones colour, so each kind gets 150. The type
			// passed to Create follows the same test.
			t.PSM = (i & 1) ? PSMZ32 : PSMCT32;
			GSTextureCache::Target* tg = GSTextureCache::Target::Create(t, 64, 32, 1.0f, (i & 1) ? 1 : 0, false);
			tg->valid_rect = {0, 0, 64, 32};
			// Must follow the assignment of valid_rect, so that the end block is worked out from
			// the new area.
			tg->RecomputeEndBlock();
			tg->used = true;
		}
		for (int i = 0; i < kSources; i++)
		{
			GIFRegTEX0 t = {};
			// Spreads the sources over 480 pages and moves one block further on each round: source
			// 1000 lands on 40 * 32 + 2 = 1282. The offset reaches 6 at most, so no two share a
			// base.
			t.TBP0 = static_cast<u32>(i % 480) * 32 + static_cast<u32>(i / 480);
			t.TBW = 1;
			t.PSM = PSMCT32;
			t.TW = 5;
			t.TH = 5;
			auto* s = new GSTextureCache::Source(t, {});
			s->texture = g_gs_device->CreateTexture(32, 32, 1, GSTexture::Format::Color);
			c.source_memory_usage += GSTextureCache::TextureBytes(s->texture);
			s->SetPages();
			c.source_map.Add(s);
		}
	}

	// The shared cache, emptied before and after.
	struct LookupWorld
	{
		GSTextureCache* cache;
		explicit LookupWorld(bool crowded) : cache(Get().cache.get())
		{
			// The settings are fixed before the cache is emptied and filled, so the empty and the
			// crowded rows run under the same ones whatever ran earlier.
			cache->settings.TextureInsideTargetLevel = 0;
			cache->settings.TexturePreloadLevel = 2;
			cache->RemoveAll(true, true, true);
			if (crowded)
				Crowd(*cache);
		}
		// Drops the crowd again, so that it does not weigh on a later benchmark using the shared
		// cache.
		~LookupWorld() { cache->RemoveAll(true, true, true); }
	};

	GIFRegTEX0 FreeTex0(u32 psm)
	{
		GIFRegTEX0 t = {};
		t.TBP0 = kFreeBase;
		t.TBW = 1;
		t.PSM = psm;
		// 2^6 by 2^5 gives 64 by 32 texels, the same size as the rectangles passed to the lookups.
		t.TW = 6;
		t.TH = 5;
		return t;
	}

	// A miss: both lists are scanned and nothing is made.
	void LookupTargetMiss(benchmark::State& state, bool crowded)
	{
		// The crowd is built before the timed loop, so only the search itself is measured.
		LookupWorld w(crowded);
		const GIFRegTEX0 t = FreeTex0(PSMCT32);
		for (auto _ : state)
			benchmark::DoNotOptimize(w.cache->LookupTarget({.TEX0 = t, .size = {64, 32}, .scale = 1.0f, .type = 0, .draw_rect = {0, 0, 64, 32}}));
	}

	GIFRegCLAMP ClampClamp()
	{
		GIFRegCLAMP c = {};
		c.WMS = c.WMT = 1;
		return c;
	}

	// A hit on a cached local-memory source.
	void LookupSourceHit(benchmark::State& state, bool crowded)
	{
		LookupWorld w(crowded);
		const GIFRegTEX0 t = FreeTex0(PSMCT32);
		const GIFRegFRAME frame = {};
		// The first lookup, outside the loop, creates the source. The timed ones must return that
		// same pointer, or the row would be measuring creation and is marked as failed.
		GSTextureCache::Source* first =
			w.cache->LookupSource(true, {.TEX0 = t, .CLAMP = ClampClamp(), .r = {0, 0, 64, 32}, .frame = frame});
		for (auto _ : state)
		{
			GSTextureCache::Source* s = w.cache->LookupSource(true, {.TEX0 = t, .CLAMP = ClampClamp(), .r = {0, 0, 64, 32}, .frame = frame});
			if (s != first)
				state.SkipWithError("the cached source was not found");
		}
	}

	// A miss through the target search: a new source from the hash cache each time, dropped again.
	void LookupSourceMiss(benchmark::State& state, bool crowded)
	{
		LookupWorld w(crowded);
		const GIFRegTEX0 t = FreeTex0(PSMCT32);
		const GIFRegFRAME frame = {};
		for (auto _ : state)
		{
			GSTextureCache::Source* s = w.cache->LookupSource(true, {.TEX0 = t, .CLAMP = ClampClamp(), .r = {0, 0, 64, 32}, .frame = frame});
			// A null result fails the row. Otherwise the source is removed within the timed pass,
			// so that the next lookup cannot find it and misses again.
			if (!s)
				state.SkipWithError("no source");
			else
				w.cache->source_map.RemoveAt(s);
		}
	}
} // namespace

// Rows are registered at run time here, which lets one function serve two rows: the trailing false
// or true is passed on as its crowded argument. Registration has to come before the run call.
int main(int argc, char** argv)
{
	benchmark::RegisterBenchmark("HashTextureDataBlocks/baseline", HashBlocksBaseline)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("HashTextureDataBlocks/cache", HashBlocks)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("HashTextureDataRows/baseline", HashRowsBaseline)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("HashTextureDataRows/cache", HashRows)->Unit(benchmark::kMillisecond);
	// The copy is registered twice so that both groups can be read against a baseline under their
	// own name.
	benchmark::RegisterBenchmark("SourceUpdate/baseline", CopyBaseline)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("SourceUpdate/cache", SourceUpdate)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("ReadTarget/baseline", CopyBaseline)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("ReadTarget/cache", ReadTarget)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("LookupTargetMiss/baseline", LookupTargetMiss, false);
	benchmark::RegisterBenchmark("LookupTargetMiss/crowded", LookupTargetMiss, true);
	benchmark::RegisterBenchmark("LookupSourceHit/baseline", LookupSourceHit, false);
	benchmark::RegisterBenchmark("LookupSourceHit/crowded", LookupSourceHit, true);
	benchmark::RegisterBenchmark("LookupSourceMiss/baseline", LookupSourceMiss, false);
	benchmark::RegisterBenchmark("LookupSourceMiss/crowded", LookupSourceMiss, true);
	// Takes the library's own flags, such as a filter, out of the arguments before the run, which
	// then applies them to the rows registered above.
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
