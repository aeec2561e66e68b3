// The hardware renderer's draw road: CPU time of the fixture streams played
// through it over the CPU fake device, against the same streams through the
// GS state machine alone (a renderer that draws nothing) and through the
// software renderer on the calling thread. Items are draws.
#include "GS/GSConfig.h"
#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "tests/GS/renderers/FakeDevice.h"
#include "tests/GS/swrenderer/SWStreams.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace swr;

namespace
{
	// One frame of fixture work: untextured primitives, blends, fog, and textures of several formats.
	const Stream& Frame()
	{
		static const Stream s = [] {
			Stream f;
			f.Append(Primitives()).Append(FogAndBlend()).Append(ScanMask(2));
			for (const u32 psm : {PSMCT32, PSMCT16, PSMT8, PSMT4})
				f.Append(Textured(psm));
			f.Append(RegionRepeat());
			return f;
		}();
		return s;
	}

	void Play(GSRenderer& r, benchmark::State& state)
	{
		GSPrivRegSet regs{};
		r.privRegs = &regs;
		const Stream& s = Frame();
		u64 draws = 0;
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

BENCHMARK(StateMachineAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(DrawRoadOnTheFake)->Unit(benchmark::kMicrosecond);
BENCHMARK(SoftwareRenderer)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
