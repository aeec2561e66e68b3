// GIF parsing and queueing of A+D and STQ/RGBA/XYZF2 streams into a renderer
// that draws nothing, with the draw queue on and off, against a memcpy of the
// same bytes.
#include "GS/Renderers/Common/GSRenderer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
	class NullRenderer final : public GSRenderer
	{
	public:
		void Draw() override { indices += indexQueue->count; }
		size_t indices = 0;
	};

	NullRenderer& Renderer()
	{
		static std::unique_ptr<NullRenderer> r = std::make_unique<NullRenderer>();
		return *r;
	}

	void Q(std::vector<u8>& b, u64 lo, u64 hi)
	{
		const size_t at = b.size();
		b.resize(at + 16);
		std::memcpy(b.data() + at, &lo, 8);
		std::memcpy(b.data() + at + 8, &hi, 8);
	}

	constexpr u32 kTriangles = 4000;

	u64 Tag(u32 nloop, u32 nreg, bool pre = false, u32 prim = 0) { return nloop | (u64(pre) << 46) | (u64(prim) << 47) | (u64(nreg) << 60); }

	// Set-up, then triangles drawn through A+D writes.
	std::vector<u8> ADStream()
	{
		std::vector<u8> b;
		constexpr u32 tris = kTriangles;
		Q(b, Tag(6 + tris * 6, 1), 0xE);
		Q(b, 0 | (u64(10) << 16), GIF_A_D_REG_FRAME_1);
		Q(b, (u64(639) << 16) | (u64(447) << 48), GIF_A_D_REG_SCISSOR_1);
		Q(b, 0, GIF_A_D_REG_XYOFFSET_1);
		Q(b, 0, GIF_A_D_REG_TEST_1);
		Q(b, 1, GIF_A_D_REG_PRMODECONT);
		Q(b, GS_TRIANGLELIST, GIF_A_D_REG_PRIM);
		for (u32 i = 0; i < tris; i++)
		{
			const u32 x = (i % 40) * 256, y = (i / 40 % 28) * 256;
			Q(b, 0x80808080 | (0x3F800000ull << 32), GIF_A_D_REG_RGBAQ);
			Q(b, 0x3F0000003F000000ull, GIF_A_D_REG_ST);
			Q(b, x | (u64(y) << 16) | (u64(i) << 32), GIF_A_D_REG_XYZ2);
			Q(b, (x + 200) | (u64(y) << 16) | (u64(i) << 32), GIF_A_D_REG_XYZ2);
			Q(b, x | (u64(y + 200) << 16) | (u64(i) << 32), GIF_A_D_REG_XYZ2);
			Q(b, i & 0xFF, GIF_A_D_REG_FOG);
		}
		return b;
	}

	// The same triangles as PACKED STQ, RGBA, XYZF2 triples.
	std::vector<u8> TripleStream()
	{
		std::vector<u8> b = ADStream();
		b.resize(16 * 7);
		const u64 t0 = Tag(6, 1);
		std::memcpy(b.data(), &t0, 8);
		constexpr u32 tris = kTriangles;
		Q(b, Tag(tris * 3, 3, true, GS_TRIANGLELIST), 0x412);
		for (u32 i = 0; i < tris; i++)
		{
			const u32 x = (i % 40) * 256, y = (i / 40 % 28) * 256;
			const u32 xs[3] = {x, x + 200, x}, ys[3] = {y, y, y + 200};
			for (int k = 0; k < 3; k++)
			{
				Q(b, 0x3F0000003F000000ull, 0x3F800000);
				Q(b, 0x80 | (u64(0x80) << 32), 0x80 | (u64(0x80) << 32));
				Q(b, xs[k] | (u64(ys[k]) << 32), (u64(i) << 4) | (u64(i & 0xFF) << 36));
			}
		}
		return b;
	}

	void Parse(benchmark::State& state, const std::vector<u8>& stream, bool queue)
	{
		NullRenderer& r = Renderer();
		GSConfig.UserHacks_DrawBuffering = queue;
		const u32 qwords = static_cast<u32>(stream.size() / 16);
		// Every triangle of the stream reaches a draw.
		r.indices = 0;
		r.Transfer<2>(stream.data(), qwords);
		r.Flush(GSTRANSFER);
		if (r.indices != 3 * kTriangles)
		{
			GSConfig.UserHacks_DrawBuffering = false;
			state.SkipWithError("the stream's triangles did not all reach a draw");
			return;
		}
		for (auto _ : state)
		{
			r.Transfer<2>(stream.data(), qwords);
			r.Flush(GSTRANSFER);
		}
		GSConfig.UserHacks_DrawBuffering = false;
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
	}

	// As many bytes as the stream, copied 64 KiB at a time from its start:
	// source and copy stay in the second-level cache whatever the stream's
	// size, where a whole-stream copy sits at that cache's edge and swings
	// between two levels.
	void Copy(benchmark::State& state, const std::vector<u8>& stream)
	{
		constexpr size_t kPiece = 64 * 1024;
		std::vector<u8> dst(kPiece);
		for (auto _ : state)
		{
			for (size_t at = 0; at < stream.size(); at += kPiece)
				std::memcpy(dst.data(), stream.data(), std::min(kPiece, stream.size() - at));
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
	}

	const std::vector<u8>& AD()
	{
		static const std::vector<u8> s = ADStream();
		return s;
	}
	const std::vector<u8>& Triples()
	{
		static const std::vector<u8> s = TripleStream();
		return s;
	}
} // namespace

static void GifAD_baseline(benchmark::State& s) { Copy(s, AD()); }
static void GifAD_queueOff(benchmark::State& s) { Parse(s, AD(), false); }
static void GifAD_queueOn(benchmark::State& s) { Parse(s, AD(), true); }
static void GifTriples_baseline(benchmark::State& s) { Copy(s, Triples()); }
static void GifTriples_queueOff(benchmark::State& s) { Parse(s, Triples(), false); }
static void GifTriples_queueOn(benchmark::State& s) { Parse(s, Triples(), true); }

BENCHMARK(GifAD_baseline)->Name("GifAD/baseline");
BENCHMARK(GifAD_queueOff)->Name("GifAD/queue_off");
BENCHMARK(GifAD_queueOn)->Name("GifAD/queue_on");
BENCHMARK(GifTriples_baseline)->Name("GifTriples/baseline");
BENCHMARK(GifTriples_queueOff)->Name("GifTriples/queue_off");
BENCHMARK(GifTriples_queueOn)->Name("GifTriples/queue_on");

BENCHMARK_MAIN();
