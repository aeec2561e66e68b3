// The hardware renderer's draw road: CPU time of a frame of fixture streams
// played through it over the CPU fake device, against the same frame through
// the GS state machine alone (the baseline: a renderer that draws nothing) and
// through the software renderer on the calling thread. Items are draws;
// frame_pct_of_60Hz is a frame's time in percent of a 60 Hz frame (16.7 ms),
// which the draw road must keep under 10.
#include "GS/Util/GSConfig.h"
#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/Common/FakeDevice.h"
#include "tests/GS/Renderers/SW/SWStreams.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace swr;

namespace
{
	// One frame of fixture work: untextured primitives, blends, fog, textures
	// of several formats, alpha and destination alpha tests, a clear drawn
	// page row by page row and moves inside a target.
	const Stream& Frame()
	{
		static const Stream s = [] {
			Stream f;
			f.Append(Primitives()).Append(FogAndBlend()).Append(ScanMask(2));
			for (const u32 psm : {PSMCT32, PSMCT16, PSMT8, PSMT4})
				f.Append(Textured(psm));
			f.Append(RegionRepeat());
			f.Append(hwstreams::AlphaTest(hwstreams::AlphaFrame::ct32, AFAIL_FB_ONLY));
			f.Append(hwstreams::DestinationAlphaTest(hwstreams::DateDraw::triangles, 1));
			f.Append(hwstreams::PageRowClear(PSMCT32, hwstreams::SplitClear::over_target));
			f.Append(hwstreams::Moves(hwstreams::MoveKind::inside));
			return f;
		}();
		return s;
	}

	constexpr double kFrameSeconds = 1.0 / 60.0;

	void Play(GSRenderer& r, benchmark::State& state)
	{
		GSPrivRegSet regs{};
		r.privRegs = &regs;
		const Stream& s = Frame();
		u64 draws = 0;
		const auto start = std::chrono::steady_clock::now();
		for (auto _ : state)
		{
			const u64 before = GSState::gsDrawNumber;
			r.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
			r.Flush(CONTEXTCHANGE);
			if (auto* sw = dynamic_cast<isa_sse4::GSRendererSW*>(&r))
				sw->Sync(0);
			draws += GSState::gsDrawNumber - before;
		}
		state.SetItemsProcessed(static_cast<int64_t>(draws));
		// Time per iteration (one frame) over a 60 Hz frame's time.
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		state.counters["frame_pct_of_60Hz"] = 100.0 * seconds / static_cast<double>(state.iterations()) / kFrameSeconds;
		state.counters["draws_per_frame"] = static_cast<double>(draws) / static_cast<double>(state.iterations());
		r.Destroy();
	}

	void StateMachineAlone(benchmark::State& state)
	{
		GSRendererNull r;
		Play(r, state);
	}

	void DrawRoadOnTheFake(benchmark::State& state)
	{
		g_gs_device = std::make_unique<fakegs::FakeDevice>();
		GSConfig = GSOptions();
		GSConfig.UpscaleMultiplier = 1.0f;
		g_gs_renderer = std::make_unique<GSRendererHW>();
		Play(*g_gs_renderer, state);
		g_gs_renderer.reset();
		g_gs_device->Destroy();
		g_gs_device.reset();
	}

	void SoftwareRenderer(benchmark::State& state)
	{
		GetGSProcessorFeatures().vectorIsa = 0;
		std::unique_ptr<GSRenderer> r = GSCreateRendererSW(0, 0);
		Play(*r, state);
	}
} // namespace

BENCHMARK(StateMachineAlone)->Name("HwDrawRoad/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(DrawRoadOnTheFake)->Name("HwDrawRoad/draw_road_on_the_fake")->Unit(benchmark::kMicrosecond);
BENCHMARK(SoftwareRenderer)->Name("HwDrawRoad/software_renderer")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
