// The software renderer: solid and textured fill rate by worker count against
// a memset of the same bytes (with the CPU time of every thread per pixel and
// the context switches per draw, which a loaded machine moves less than the wall), the GS-thread cost of a tiny draw against a ring
// allocation, texture decoding against memcpy, vertex conversion against a
// plain loop.
#include "GS/Util/GSConfig.h"
#include "GS/Util/GSRingHeap.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Renderers/SW/GSTextureCacheSW.h"
#include "tests/GS/Renderers/SW/SWStreams.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace swr;

namespace
{
	// A fill covers 512 * 448 = 229376 pixels, or 917504 bytes at 32 bits each, which is what the
	// memset baseline writes.
	constexpr int kW = 512, kH = 448;

	// Sets up the frame, scissor, depth and texture registers and then draws one full-size sprite.
	// Fill plays this once and afterwards sends only the sprite.
	Stream FillStream(bool textured)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		// Scissor bounds are inclusive, hence the minus one. Bit 32 of ZBUF masks depth writes, so
		// only colour is filled. The two sixes in TEX0 are powers of two, giving a texture of 64
		// by 64 texels.
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, kW - 1, 0, kH - 1)}, {GIF_A_D_REG_ZBUF_1, 0x100 | (1ull << 32)},
			{GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6)}});
		// Primitive 6 is a sprite, given by two opposite corners. The UVs run from 0 to 64 and so
		// span the texture once across the target.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, textured, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(kW, kH)}});
		return s;
	}

	// Owns a renderer together with the privileged registers it points at. The unique_ptr and the
	// declared destructor leave the struct neither copyable nor movable, so that pointer keeps its
	// target.
	struct Renderer
	{
		std::unique_ptr<GSRenderer> r;
		GSPrivRegSet regs{};
		explicit Renderer(int threads)
		{
			// The features must be initialised first, because the next line reads the instruction
			// set level from them.
			InitFeatures();
			r = MakeRenderer(Isa(GetGSProcessorFeatures().vectorIsa), threads);
			r->privRegs = &regs;
		}
		// The destructor body runs before the members are destroyed, so the renderer and its
		// registers still exist during Destroy.
		~Renderer() { r->Destroy(); }
		void Play(const Stream& s)
		{
			// The transfer length is counted in 16-byte units, so a stream must be a whole number
			// of them; a remainder would be dropped by the division.
			r->Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			// Flushing ends the batch after each stream, so that a draw is submitted now and not
			// merged with the next one. Waiting for the pixels is left to Sync.
			r->Flush(CONTEXTCHANGE);
		}
	};

	void MemsetBaseline(benchmark::State& state)
	{
		std::vector<u8> mem(GSLocalMemory::Size);
		for (auto _ : state)
		{
			std::memset(mem.data(), int(state.iterations() & 0xFF), size_t(kW) * kH * 4);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * kW * kH);
	}

	// CPU time of every thread of the process, in nanoseconds.
	double ProcessCpuNs()
	{
		timespec t{};
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
		return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
	}

	// Voluntary and involuntary context switches of every thread of the process.
	double ProcessSwitches()
	{
		rusage u{};
		getrusage(RUSAGE_SELF, &u);
		return double(u.ru_nvcsw + u.ru_nivcsw);
	}

	void Fill(benchmark::State& state, bool textured)
	{
		Renderer r(static_cast<int>(state.range(0)));
		const Stream setup = FillStream(textured);
		r.Play(setup);
		// Only the primitive, UVs and positions are sent again. Colour, scissor, depth and texture
		// state carry over from the setup stream, so the setup has to be played first.
		Stream draw;
		draw.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, textured, false, false, false, true)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(kW, kH)}});
		const double cpu0 = ProcessCpuNs(), switches0 = ProcessSwitches();
		for (auto _ : state)
		{
			r.Play(draw);
			// Waiting inside the timed loop makes a pass last until the workers have finished the
			// draw, so the row measures filling and not just queueing.
			Sync(*r.r);
		}
		const double draws = double(state.iterations());
		// The CPU time is divided by draws times pixels, so ten draws are spread over 2,293,760
		// pixels. With more workers it shows the added total cost that a shorter wall time would
		// hide.
		state.counters["cpu_ns_per_px"] = (ProcessCpuNs() - cpu0) / (draws * kW * kH);
		state.counters["switches_per_draw"] = (ProcessSwitches() - switches0) / draws;
		state.SetItemsProcessed(state.iterations() * kW * kH);
	}

	void RingBaseline(benchmark::State& state)
	{
		GSRingHeap heap;
		for (auto _ : state)
		{
			void* p = heap.Allocate(1024, 31, 8);
			benchmark::DoNotOptimize(p);
			// The size handed back is the 1024 bytes plus the 8 given as the last argument of
			// Allocate. Freeing in the same pass keeps the ring from filling up.
			GSRingHeap::Free(p, 1024 + 8);
		}
	}

	void TinyDraw(benchmark::State& state)
	{
		Renderer r(2);
		r.Play(BaseSetup());
		Stream point;
		point.AD({{GIF_A_D_REG_PRIM, PrimReg(0)}, {GIF_A_D_REG_XYZ2, Xyz(5, 5)}});
		int n = 0;
		for (auto _ : state)
		{
			r.Play(point);
			// The counter is raised before the test, so the first wait follows draw 1024 and not
			// draw 1. It bounds the queued work, and the paused timer keeps the wait out of the
			// cost per draw.
			if (++n % 1024 == 0)
			{
				state.PauseTiming();
				Sync(*r.r);
				state.ResumeTiming();
			}
		}
	}

	void MemcpyBaseline(benchmark::State& state)
	{
		std::vector<u8> a(256 * 256 * 4), b(a.size());
		for (auto _ : state)
		{
			std::memcpy(b.data(), a.data(), a.size());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * int64_t(a.size()));
	}

	void TextureUpdate(benchmark::State& state, u32 psm)
	{
		GSLocalMemory mem;
		GSTextureCacheSW cache(mem);
		GIFRegTEX0 t0{};
		t0.TBP0 = kTexBlock;
		// The buffer width counts units of 64 pixels, so 4 means 256 and matches the 2^8 texels
		// set by TW.
		t0.TBW = 4;
		t0.PSM = psm;
		t0.TW = 8;
		t0.TH = 8;
		GSTextureCacheSW::Texture* t = cache.Lookup(t0, GIFRegTEXA{});
		const GSOffset off(kTexBlock, 4, psm);
		for (auto _ : state)
		{
			// The pages are invalidated before each Update so that the whole rectangle has to be
			// decoded again. The cost of invalidating is part of the row.
			cache.InvalidatePages(off.GetPageWalker({0, 0, 256, 256}), psm);
			t->Update({0, 0, 256, 256});
			benchmark::ClobberMemory();
		}
		// An 8-bit source counts one byte per texel, 65536 per pass, against 262144 for the 32-bit
		// format.
		state.SetBytesProcessed(state.iterations() * 256 * 256 * (psm == PSMT8 ? 1 : 4));
	}

	void TextureReader(benchmark::State& state)
	{
		GSLocalMemory mem;
		std::vector<u8> dst(256 * 256 * 4);
		const GSOffset off(kTexBlock, 4, PSMCT32);
		for (auto _ : state)
		{
			// Calls the format's reader straight from the table, without the cache, to show how
			// much of C_32 is decoding. The pitch of 1024 is 256 texels of four bytes.
			GSLocalMemory::PsmTable[PSMCT32].readTexture(mem, off, {0, 0, 256, 256}, dst.data(), 1024, GIFRegTEXA{});
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
	}

	std::vector<GSVertex> Vertices()
	{
		std::vector<GSVertex> v(4096);
		for (size_t i = 0; i < v.size(); i++)
		{
			v[i] = {};
			// The last index, 4095, gives X = 28665 and Y = 53235, so both stay within 16 bits. A
			// larger array could wrap Y.
			v[i].X = static_cast<u16>(i * 7);
			v[i].Y = static_cast<u16>(i * 13);
			v[i].Z = static_cast<u32>(i * 1000);
			v[i].ST[0] = float(i) / 4096;
			v[i].ST[1] = float(i) / 2048;
			// Q runs from 1 to 8 and is never zero, which the divisions in ConvertBaseline depend
			// on.
			v[i].Q = 1.0f + float(i & 7);
			v[i].RGBA_U32 = static_cast<u32>(i * 0x01020304u);
		}
		return v;
	}

	void ConvertBaseline(benchmark::State& state)
	{
		const std::vector<GSVertex> src = Vertices();
		std::vector<GSVertexSW> dst(src.size());
		for (auto _ : state)
		{
			for (size_t i = 0; i < src.size(); i++)
			{
				const GSVertex& s = src[i];
				GSVertexSW& d = dst[i];
				// Positions have four fraction bits, so they are scaled by 1/16: vertex 16 has X =
				// 112, which becomes 7.0.
				d.x = float(s.X) * 0.0625f;
				d.y = float(s.Y) * 0.0625f;
				d.z = double(s.Z);
				d.stqf[0] = s.ST[0] / s.Q;
				d.stqf[1] = s.ST[1] / s.Q;
				// Each channel gains seven fraction bits, so 255 becomes 32640.
				for (int c = 0; c < 4; c++)
					d.colour[c] = float(s.RGBA[c] << 7);
			}
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(src.size()));
	}

	void Convert(benchmark::State& state, const GSConvertVertexFn* table)
	{
		const std::vector<GSVertex> src = Vertices();
		std::vector<GSVertexSW> dst(src.size());
		GSDrawingContext ctx{};
		ctx.TEX0.TW = 8;
		ctx.TEX0.TH = 8;
		for (auto _ : state)
		{
			// The index works out to 21, and both registered tables are read at that same entry,
			// so the sse4 and avx2 rows convert in the same mode.
			table[2 * 8 + 5](ctx, dst.data(), src.data(), static_cast<int>(src.size()));
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * int64_t(src.size()));
	}
} // namespace

// The worker counts are held to each other within a few per cent: each row
// runs three times, read as the median, so that one disturbed run does not
// decide a comparison.
BENCHMARK(MemsetBaseline)->Name("FillSolid/baseline")->Repetitions(3);
BENCHMARK(MemsetBaseline)->Name("FillTextured/baseline")->Repetitions(3);
// The argument is the thread count passed to the renderer. Real time is needed because the
// workers' share would not appear in the CPU time of the benchmark thread.
BENCHMARK_CAPTURE(Fill, solid, false)->Name("FillSolid/workers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime()->Repetitions(3);
BENCHMARK_CAPTURE(Fill, textured, true)->Name("FillTextured/workers")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime()->Repetitions(3);
BENCHMARK(RingBaseline)->Name("TinyDraw/baseline");
BENCHMARK(TinyDraw)->Name("TinyDraw/gs_thread");
BENCHMARK(MemcpyBaseline)->Name("TextureUpdate/baseline");
BENCHMARK_CAPTURE(TextureUpdate, c32, PSMCT32)->Name("TextureUpdate/C_32");
BENCHMARK_CAPTURE(TextureUpdate, p8, PSMT8)->Name("TextureUpdate/P_8");
BENCHMARK(TextureReader)->Name("TextureUpdate/reader_C_32");
BENCHMARK(ConvertBaseline)->Name("ConvertVertex/baseline");
BENCHMARK_CAPTURE(Convert, sse4, isa_sse4::GSRendererSW::s_converters)->Name("ConvertVertex/sse4");
BENCHMARK_CAPTURE(Convert, avx2, isa_avx2::GSRendererSW::s_converters)->Name("ConvertVertex/avx2");

BENCHMARK_MAIN();
