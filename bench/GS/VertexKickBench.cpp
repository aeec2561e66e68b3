// PACKED STQ/RGBA/XYZ2 runs through the vertex kick, against a loop that only
// copies the same triples.
#include "GS/State/GSState.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
	// Divisible by 2 and by 3, so a run ends on a whole primitive: 1500 sprites or 1000 triangles,
	// with no half-finished one left for the next iteration.
	constexpr u32 kTriples = 3000;

	// Draw() is empty, so a flush that reaches it renders nothing.
	class BenchState final : public GSState
	{
	public:
		void Draw() override {}
		bool IsCoverageAlphaSupported() override { return false; }
		// Sends the value through the state's own handler table, so the register's side effects
		// apply. addr indexes the table unchecked.
		void Reg(u8 addr, u64 v)
		{
			GIFReg r;
			r.U64 = v;
			(this->*RegHandlers[addr])(&r);
		}
	};

	std::vector<GIFPackedReg> Triples(bool sprites)
	{
		std::vector<GIFPackedReg> q(3 * kTriples);
		for (u32 i = 0; i < kTriples; i++)
		{
			GIFPackedReg* t = &q[3 * i];
			const float s = 0.25f, tt = 0.5f, qq = 1.0f;
			std::memcpy(&t[0].U32[0], &s, 4);
			std::memcpy(&t[0].U32[1], &tt, 4);
			std::memcpy(&t[0].U32[2], &qq, 4);
			t[1].U32[0] = t[1].U32[1] = t[1].U32[2] = t[1].U32[3] = 0x80;
			// Small primitives scattered over a 640 x 448 frame.
			const u32 corner = sprites ? (i & 1) : (i % 3);
			// Positions are in sixteenths of a pixel. Sprite vertex i = 1 has corner 1: x = 16 *
			// (37 + 20) = 912 and y = 16 * (53 + 20) = 1168. The largest results, 619 and 419
			// pixels, stay inside the scissor set in Kick.
			const u32 x = 16 * ((i * 37) % 600 + (corner == 1 ? 20 : 0));
			const u32 y = 16 * ((i * 53) % 400 + (corner == 2 || (sprites && corner == 1) ? 20 : 0));
			t[2].U64[0] = u64(x) | u64(y) << 32;
			t[2].U64[1] = 0x1000;
		}
		return q;
	}

	void Kick(benchmark::State& state, bool sprites)
	{
		BenchState gs;
		gs.Reg(GIF_A_D_REG_PRMODECONT, 1);
		gs.Reg(GIF_A_D_REG_SCISSOR_1, u64(0) | u64(639) << 16 | u64(0) << 32 | u64(447) << 48);
		gs.Reg(GIF_A_D_REG_PRIM, sprites ? GS_SPRITE : GS_TRIANGLELIST);
		const std::vector<GIFPackedReg> q = Triples(sprites);
		// The handler gets the number of registers, 9000, not of triples.
		for (auto _ : state)
		{
			(gs.*gs.CurrentTripleHandlers[1])(q.data(), static_cast<u32>(q.size()));
			// Ends the batch in each iteration, so vertices do not pile up from one to the next;
			// its cost is part of the timing.
			gs.Flush(GSTRANSFER);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTriples);
	}

	void Baseline(benchmark::State& state)
	{
		const std::vector<GIFPackedReg> q = Triples(false);
		std::vector<GSVertex> out(kTriples);
		for (auto _ : state)
		{
			for (u32 i = 0; i < kTriples; i++)
			{
				std::memcpy(&out[i], &q[3 * i], 16);
				// The third register fills the second half of the vertex; the colour register
				// between them is skipped.
				std::memcpy(reinterpret_cast<u8*>(&out[i]) + 16, &q[3 * i + 2], 16);
			}
			benchmark::DoNotOptimize(out.data());
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTriples);
	}
} // namespace

BENCHMARK_CAPTURE(Kick, triangles, false)->Name("Kick/triangles");
BENCHMARK_CAPTURE(Kick, sprites, true)->Name("Kick/sprites");
BENCHMARK(Baseline)->Name("Kick/baseline");

BENCHMARK_MAIN();
