// RenderHW on the Direct3D 12 stand-in with the state unchanged between
// draws, against the same number of bare indexed draws recorded straight
// into the command list: what the state cache and the uploads cost per draw.
#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX12/GSDevice12.h"
#include "platform/d3d12/D3D12StandIn.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

namespace
{
	constexpr u32 kDrawsPerSubmit = 256;

	// The config keeps raw pointers to the vertices, indices, constant buffer and target held
	// here, so the fixture must stay where it was built and the vectors must not grow.
	struct Fixture
	{
		// The process id gives each running process its own directory, so the removal in the
		// destructor does not take another run's cache.
		std::string cache = (std::filesystem::temp_directory_path() / ("brontal_d3d12bench_" + std::to_string(getpid()))).string();
		std::unique_ptr<GSDevice12> dev;
		std::unique_ptr<GSTexture> rt;
		std::vector<GSVertex> verts = std::vector<GSVertex>(9);
		std::vector<u16> indices = {0, 1, 2, 3, 4, 5, 6, 7, 8};
		GSDrawConfig::PSConstantBuffer cb_ps;
		GSDrawConfig config;
		bool ok = false;

		Fixture()
		{
			std::filesystem::create_directories(cache);
			EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
			EmuHost::SetCacheFolder(cache);
			dev = std::make_unique<GSDevice12>();
			ok = dev->Create(GSVSyncMode::FIFO, false);
			// Leaves ok false, which both benchmarks test before they touch the target or draw.
			if (!ok)
				return;
			rt.reset(dev->CreateSurface(GSTexture::Type::RenderTarget, 64, 64, 1, GSTexture::Format::Color));
			config.rt = rt.get();
			config.verts = verts.data();
			config.nverts = static_cast<u32>(verts.size());
			config.indices = indices.data();
			config.nindices = static_cast<u32>(indices.size());
			config.indices_per_prim = 3;
			config.topology = GSDrawConfig::Topology::Triangle;
			config.scissor = config.drawarea = {0, 0, 64, 64};
			config.ps.tfx = 4;
			config.cb_ps = &cb_ps;
			// The first draw compiles and binds everything.
			dev->RenderHW(config);
			ok = rt != nullptr;
		}
		~Fixture()
		{
			// The target is released before the device that created it is destroyed.
			rt.reset();
			if (dev)
				dev->Destroy();
			dev.reset();
			std::filesystem::remove_all(cache);
		}
	};

	// Built by whichever benchmark runs first and shared by the other, so set-up stays outside
	// both timed loops. It is destroyed at process exit.
	Fixture& TheFixture()
	{
		static Fixture f;
		return f;
	}

	void Submit(Fixture& f)
	{
		// A render pass cannot stay open when its command list is closed, so it ends before the
		// list is executed.
		f.dev->EndRenderPass();
		f.dev->ExecuteCommandList(true);
		D3D12StandIn::TakeExecuted();
	}

	void BareDraws(benchmark::State& state)
	{
		Fixture& f = TheFixture();
		if (!f.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		for (auto _ : state)
		{
			// A Direct3D 12 command list inherits no bindings from the one before, so this draw
			// sets up what the bare draws rely on. UnchangedRenderHW starts with the same extra
			// call. Neither counts it: an iteration makes 257 draws and reports 256.
			f.dev->RenderHW(f.config);
			// Nine indices are the three triangles of the config, so both benchmarks record draws
			// of the same size.
			for (u32 i = 0; i < kDrawsPerSubmit; i++)
				f.dev->GetCommandList()->DrawIndexedInstanced(9, 1, 0, 0, 0);
			Submit(f);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDrawsPerSubmit);
	}

	void UnchangedRenderHW(benchmark::State& state)
	{
		Fixture& f = TheFixture();
		if (!f.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		for (auto _ : state)
		{
			f.dev->RenderHW(f.config);
			for (u32 i = 0; i < kDrawsPerSubmit; i++)
				f.dev->RenderHW(f.config);
			Submit(f);
		}
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDrawsPerSubmit);
	}

	BENCHMARK(BareDraws)->Name("D3D12RenderHW/baseline");
	BENCHMARK(UnchangedRenderHW)->Name("D3D12RenderHW/unchanged_state");
} // namespace

BENCHMARK_MAIN();
