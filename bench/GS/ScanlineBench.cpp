// The software pixel pipeline: the reference span routine per key family and
// ISA copy, and the rectangle fill, each against a memset of the frame bytes
// they cover; generating a SetupPrim routine against looking one up; the
// generated span routines against the reference, and the 8-lane generated
// code against the 4-lane legacy code.
#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "tests/GS/Renderers/SW/scanline/ScanlineHarness.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace swtest;

namespace
{
	// The rows here cover a square of 64 by 64 pixels, which makes 4096 items per pass and 16384
	// bytes of 32-bit frame.
	constexpr int kSide = 64;

	// Builds the draw for a family name by switching features on in steps. "blended" passes
	// through the textured step and then its own, while "flat" matches none of them and keeps the
	// starting key.
	Draw Family(const char* name)
	{
		// The cast comes before the shift because 2 << 47 does not fit an int. The shift binds
		// tighter than the or, so the start bits are merged in afterwards.
		GSScanlineKey k(uint64_t(2) << 47 | kGSScanlineKeyStartLo);
		k.fwrite = 1;
		k.fpsm = 0;
		k.atst = 1;
		Draw d;
		d.frame = {0, false};
		d.depth = {8192, false};
		const std::string n = name;
		if (n != "flat")
			k.iip = 1;
		if (n == "gouraud_depth")
		{
			// This is the one family that sets zw, which also decides the depth mask at the end.
			k.zw = 1, k.ztest = 1, k.ztst = 2, k.zpsm = 0;
			d.grad.z = 1;
		}
		if (n == "bilinear" || n == "trilinear" || n == "blended")
		{
			k.tfx = 0, k.tcc = 1, k.ltf = 1, k.tw = 3;
			// Four levels of 64 by 64 texels in a single colour. The coordinate limits of 63 below
			// are that size less one, so the two must change together.
			d.levels.assign(4, std::vector<uint32_t>(64 * 64, 0x80808080u));
			d.uvMin[0] = d.uvMin[1] = 63;
			d.uvWrap[0] = d.uvWrap[1] = true;
			d.uvMinMax[0] = d.uvMinMax[1] = 63;
			d.grad.s = 30000;
			d.grad.q = 1.0f / 4096;
		}
		if (n == "trilinear")
		{
			k.mmin = 2;
			d.lodScale = -65536.0f;
			// This is 196607, one less than 3 * 65536, while the four levels assigned above are
			// numbered 0 to 3.
			d.maxLod = 3 * 65536.0f - 1;
		}
		if (n == "blended")
		{
			k.abe = 1, k.rfb = 1;
			k.blendA = 0, k.blendB = 1, k.blendC = 0, k.blendD = 1;
		}
		// The key is copied into the draw only here, so a change made to k after this line would
		// not reach it.
		d.key = k;
		d.frameMask = 0;
		// A draw that writes depth gets a clear mask, like the frame; the others get a mask of all
		// ones.
		d.depthMask = k.zw ? 0 : 0xFFFFFFFF;
		return d;
	}

	// One full-width span per row of the square, all starting from the same vertex values, so the
	// spans differ only in their top coordinate.
	std::vector<Span> Spans()
	{
		std::vector<Span> spans;
		for (int y = 0; y < kSide; y++)
		{
			GSVertexSW v = Vertex();
			v.z = 1000;
			v.stqf[2] = 1.0f;
			for (auto& c : v.colour)
				c = 16000;
			spans.push_back({kSide, 0, y, v});
		}
		return spans;
	}

	void Baseline(benchmark::State& state)
	{
		std::vector<uint8_t> mem(kLocalMemorySize);
		for (auto _ : state)
		{
			std::memset(mem.data(), int(state.iterations() & 0xFF), size_t(kSide) * kSide * 4);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * kSide * kSide);
	}

	void SpanFamily(benchmark::State& state, const char* family, Isa isa)
	{
		// Checked before anything else, so that a host without these instructions reports an error
		// for the row instead of executing them.
		if (!HostHas(isa))
		{
			state.SkipWithError("host lacks the level");
			return;
		}
		// The feature level is shared by the whole process and an earlier row may have left
		// another value, so each row sets its own: 0 for sse4, 1 for avx, 2 for avx2.
		GetGSProcessorFeatures().vectorIsa = isa == Isa::sse4 ? 0 : isa == Isa::avx ? 1 : 2;
		const Draw d = Family(family);
		const std::vector<Span> spans = Spans();
		std::vector<uint8_t> mem(kLocalMemorySize);
		Runner runner;
		for (auto _ : state)
		{
			runner.Run(isa, d, mem.data(), spans);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * kSide * kSide);
	}

	// The generated span routine of a family's key in one copy, or the
	// reference routine on the same records.
	template <class DS, class Rec>
	void RunGenerated(benchmark::State& state, const Draw& d, bool reference)
	{
		const std::vector<Span> spans = Spans();
		std::vector<uint8_t> mem(kLocalMemorySize);
		auto ds = std::make_unique<DS>();
		auto rec = std::make_unique<Rec>();
		// The records must be built first, since they hold the parameters that the selection reads
		// and the local data that each span call receives.
		rec->Build(d, mem.data());
		// Selection fills in the routine pointer used below, so a failure has to end the row
		// before that pointer is read.
		if (!ds->SelectDrawFunctions(rec->params))
		{
			state.SkipWithError("no routine");
			return;
		}
		DS::PrepareLocalData(rec->params, rec->local);
		// Both choices become a pointer of the same type, so the loop makes the same indirect call
		// either way. The cast requires the generated routine to keep the exact signature of
		// CDrawScanline.
		const auto draw = reference ? &DS::CDrawScanline : reinterpret_cast<decltype(&DS::CDrawScanline)>(rec->params.drawScanline);
		for (auto _ : state)
		{
			for (const Span& s : spans)
				draw(s.pixels, s.left, s.top, s.v, rec->local);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * kSide * kSide);
	}

	void GeneratedFamily(benchmark::State& state, const char* family, Isa isa, bool reference)
	{
		if (!HostHas(isa))
		{
			state.SkipWithError("host lacks the level");
			return;
		}
		GetGSProcessorFeatures().vectorIsa = isa == Isa::sse4 ? 0 : isa == Isa::avx ? 1 : 2;
		// Set on each row as well, so that an sse4 or avx row running after an avx2 one does not
		// inherit the flag.
		GetGSProcessorFeatures().hasFMA = isa == Isa::avx2;
		const Draw d = Family(family);
		// The record type must match the lane count of the copy: avx2 takes the 8-lane records,
		// while avx and sse4 share the 4-lane ones.
		if (isa == Isa::avx2)
			RunGenerated<isa_avx2::GSDrawScanline, Records8>(state, d, reference);
		else if (isa == Isa::avx)
			RunGenerated<isa_avx::GSDrawScanline, Records4>(state, d, reference);
		else
			RunGenerated<isa_sse4::GSDrawScanline, Records4>(state, d, reference);
	}

	void Fill(benchmark::State& state, Isa isa)
	{
		if (!HostHas(isa))
		{
			state.SkipWithError("host lacks the level");
			return;
		}
		Draw d = Family("flat");
		d.key.prim = 3;
		std::vector<uint8_t> mem(kLocalMemorySize);
		Runner runner;
		GSVertexSW v = Vertex();
		// Colours carry seven fraction bits, so 100 * 128 = 12800 stands for the level 100.
		v.colour[0] = 100 * 128;
		for (auto _ : state)
		{
			runner.Fill(isa, d, mem.data(), 0, 0, kSide, kSide, v);
			benchmark::ClobberMemory();
		}
		state.SetItemsProcessed(state.iterations() * kSide * kSide);
	}

	void Lookup(benchmark::State& state)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		auto ds = std::make_unique<isa_sse4::GSDrawScanline>();
		isa_sse4::GSScanlineParams p{};
		p.key = Family("gouraud_depth").key.key;
		// The first selection happens outside the loop, so the timed calls ask for a key that has
		// already been requested once.
		ds->SelectDrawFunctions(p);
		for (auto _ : state)
			benchmark::DoNotOptimize(ds->SelectDrawFunctions(p));
	}

	void Generate(benchmark::State& state)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		GSScanlineCodeArea::Reset();
		// The key is narrowed to the part that SetupPrim depends on, taken from the same family
		// that Lookup selects.
		const uint64_t key = GSScanlineKey(Family("gouraud_depth").key.key).SetupPrimKey();
		for (auto _ : state)
		{
			// Constructing the generator is part of the timed work. The emitted code is only sized
			// here and is not called.
			isa_sse4::GSSetupPrimCodeGenerator g(key, GSScanlineCodeArea::Current(), GSScanlineCodeArea::kReservation);
			g.Generate();
			benchmark::DoNotOptimize(g.getSize());
		}
	}

	void GenerateSpan(benchmark::State& state)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		GSScanlineCodeArea::Reset();
		// The span generator takes the whole key, unlike the SetupPrim one, and the blended family
		// gives it texturing as well as blending to emit.
		const uint64_t key = Family("blended").key.key;
		for (auto _ : state)
		{
			isa_sse4::GSDrawScanlineCodeGenerator g(key, GSScanlineCodeArea::Current(), GSScanlineCodeArea::kReservation);
			g.Generate();
			benchmark::DoNotOptimize(g.getSize());
		}
	}
} // namespace

// The same memset is registered under two names, so that both the Span and the FillRect group have
// a baseline row of their own.
BENCHMARK(Baseline)->Name("Span/baseline");
BENCHMARK(Baseline)->Name("FillRect/baseline");
BENCHMARK(Lookup)->Name("Generate/baseline");
BENCHMARK(Generate)->Name("Generate/setupprim");
BENCHMARK(GenerateSpan)->Name("Generate/span");
BENCHMARK_CAPTURE(Fill, sse4, Isa::sse4)->Name("FillRect/sse4");
BENCHMARK_CAPTURE(Fill, avx, Isa::avx)->Name("FillRect/avx");
BENCHMARK_CAPTURE(Fill, avx2, Isa::avx2)->Name("FillRect/avx2");
// The argument serves as row name and, through #f, as the string given to Family: SW_FAMILY(flat)
// registers Span/flat_sse4 and Span/flat_avx2.
#define SW_FAMILY(f) \
	BENCHMARK_CAPTURE(SpanFamily, f##_sse4, #f, Isa::sse4)->Name("Span/" #f "_sse4"); \
	BENCHMARK_CAPTURE(SpanFamily, f##_avx2, #f, Isa::avx2)->Name("Span/" #f "_avx2");
// Generated_<f>: the generated sse4 routine against the sse4 reference;
// Avx2_<f>: the generated avx2 routine against the generated sse4 routine.
#define SW_GENERATED(f) \
	BENCHMARK_CAPTURE(GeneratedFamily, f##_ref, #f, Isa::sse4, true)->Name("Generated_" #f "/baseline"); \
	BENCHMARK_CAPTURE(GeneratedFamily, f##_sse4, #f, Isa::sse4, false)->Name("Generated_" #f "/sse4"); \
	BENCHMARK_CAPTURE(GeneratedFamily, f##_sse4b, #f, Isa::sse4, false)->Name("Avx2_" #f "/baseline"); \
	BENCHMARK_CAPTURE(GeneratedFamily, f##_avx2, #f, Isa::avx2, false)->Name("Avx2_" #f "/avx2");
// These names must match the strings tested in Family. A name it does not know raises no error and
// runs with only iip added to the flat key.
SW_FAMILY(flat)
SW_FAMILY(gouraud_depth)
SW_FAMILY(bilinear)
SW_FAMILY(trilinear)
SW_FAMILY(blended)
SW_GENERATED(flat)
SW_GENERATED(gouraud_depth)
SW_GENERATED(bilinear)
SW_GENERATED(trilinear)
SW_GENERATED(blended)

BENCHMARK_MAIN();
