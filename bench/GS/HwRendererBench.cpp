// Hardware-renderer CPU work as ratios against baselines of the same run:
// a local-memory clear against memset of the same bytes, and sprite and line
// expansion against a plain copying loop over the same vertices.
#include "GS/Renderers/HW/GSRendererHW.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
	struct Setup
	{
		std::unique_ptr<GSRendererHW> r;
		Setup()
		{
			g_gs_device = std::make_unique<fakegs::FakeDevice>();
			r = std::make_unique<GSRendererHW>();
			r->env.PRIM.U64 = GS_SPRITE;
			r->UpdateContext();
		}
	};
	Setup& S()
	{
		static Setup s;
		return s;
	}

	constexpr int kW = 640, kH = 448;

	void Memset(benchmark::State& state)
	{
		GSLocalMemory& m = S().r->mem;
		const size_t bytes = static_cast<size_t>(kW) * kH * 4;
		for (auto _ : state)
		{
			std::memset(m.memory, 0x5A, bytes);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * static_cast<s64>(bytes));
	}

	void ClearRect(benchmark::State& state)
	{
		GSRendererHW& r = *S().r;
		r.cached_ctx.FRAME.FBMSK = static_cast<u32>(state.range(0));
		const GSOffset off(0, kW / 64, PSMCT32);
		for (auto _ : state)
		{
			r.ClearLocalMemoryRect(off, GSRect{0, 0, kW, kH}, 0x80402010u);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * static_cast<s64>(kW) * kH * 4);
	}

	constexpr u32 kSprites = 2000;

	void FillSprites(GSRendererHW& r)
	{
		for (u32 i = 0; i < 2 * kSprites; i++)
		{
			GSVertex& v = r.vertex->buffer[i];
			v = {};
			v.X = static_cast<u16>((i * 37) & 0x3FFF);
			v.Y = static_cast<u16>((i * 91) & 0x3FFF);
			r.index->buffer[i] = static_cast<u16>(i);
		}
		r.vertex->head = r.vertex->tail = r.vertex->next = 2 * kSprites;
		r.index->count = 2 * kSprites;
	}

	// The baseline: four corner copies per sprite, no index work. The copies
	// are written out and the function aligned: a small inner loop ran at
	// 3.4 or 5.9 us by where the linker happened to place it.
	[[gnu::aligned(64), gnu::noinline]] void ScalarCornerCopy(benchmark::State& state)
	{
		GSRendererHW& r = *S().r;
		FillSprites(r);
		// The vertices and the corners in one block, so that how far apart
		// they lie (which loads alias earlier stores) is the same each run.
		std::vector<GSVertex> block(6 * kSprites);
		std::copy_n(r.vertex->buffer, 2 * kSprites, block.data());
		for (auto _ : state)
		{
			const GSVertex* v = block.data();
			GSVertex* o = block.data() + 2 * kSprites;
			for (u32 k = 0; k < kSprites; k++, v += 2, o += 4)
			{
				o[0] = v[0];
				o[1] = v[1];
				o[2] = v[0];
				o[3] = v[1];
			}
			benchmark::DoNotOptimize(block.data());
		}
		state.SetItemsProcessed(state.iterations() * kSprites);
	}

	void SpriteExpansion(benchmark::State& state)
	{
		GSRendererHW& r = *S().r;
		for (auto _ : state)
		{
			state.PauseTiming();
			FillSprites(r);
			state.ResumeTiming();
			r.ExpandSpritesToTriangles();
			benchmark::DoNotOptimize(r.vertex->buffer);
		}
		state.SetItemsProcessed(state.iterations() * kSprites);
	}

	void LineExpansion(benchmark::State& state)
	{
		GSRendererHW& r = *S().r;
		static_cast<fakegs::FakeDevice*>(g_gs_device.get())->MutableFeatures().vs_expand = true;
		r.env.PRIM.U64 = GS_LINELIST;
		r.UpdateContext();
		for (auto _ : state)
		{
			state.PauseTiming();
			FillSprites(r);
			r.vertexTrace.primClass = GS_LINE_CLASS;
			r.draw_config = GSDrawConfig();
			state.ResumeTiming();
			r.SetupVertexConstants(2.0f, 0.5f, 0.5f, false, false);
			benchmark::DoNotOptimize(r.index->buffer);
		}
		r.env.PRIM.U64 = GS_SPRITE;
		r.UpdateContext();
		state.SetItemsProcessed(state.iterations() * kSprites);
	}
} // namespace

// Named Group/x against Group/baseline, as scripts/bench pairs them.
BENCHMARK(Memset)->Name("Clear/baseline");
BENCHMARK(ClearRect)->Name("Clear/rect")->Arg(0)->Arg(0xFF000000);
BENCHMARK(ScalarCornerCopy)->Name("Expansion/baseline");
BENCHMARK(SpriteExpansion)->Name("Expansion/sprite");
BENCHMARK(LineExpansion)->Name("Expansion/line");
BENCHMARK_MAIN();
