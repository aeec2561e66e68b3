// RenderHW's auxiliary passes: the draw-config table run through this device
// and through the Direct3D 11 device on its stand-in, the recorded passes of
// both reduced to the same words and compared; then what only this device
// does: colour clip carrying a pending clear, stencil one, ordered views and
// the primitive-ID image.

#include "GS/Util/GSPerfMon.h"
#include "common/HashCombine.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "tests/GS/Renderers/Vulkan/VulkanDeviceTestSupport.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/GS/Renderers/Common/ThreeTriangleDraw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

namespace
{
	using d3d12test::DeviceTest;
	using Lines = std::vector<std::string>;
	using DAM = GSDrawConfig::DestinationAlphaMode;
	using ColClip = GSDrawConfig::ColClipMode;
	using Format = GSTexture::Format;
	using Type = GSTexture::Type;

	using Draw = rendertest::ThreeTriangleDraw;

	// The words both devices' work is reduced to: quad (a utility draw),
	// draw (a hardware draw), copy, stencil (a stencil clear, by call or by
	// a pass's load) and barrier (a texture barrier).
	std::string Words11(const D3D11StandIn::Call* calls, UINT n)
	{
		std::string s;
		for (UINT i = 0; i < n; i++)
		{
			const std::string_view name = calls[i].name;
			const char* w = name == "Draw"        ? "quad" :
							name == "DrawIndexed" ? "draw" :
							(name == "CopySubresourceRegion" || name == "CopyResource") ? "copy" :
							(name == "ClearDepthStencilView" && calls[i].args[0] == D3D11_CLEAR_STENCIL) ? "stencil" :
																						   nullptr;
			if (w)
				s += std::string(s.empty() ? "" : " ") + w;
		}
		return s;
	}

	std::string Words12(const Lines& lines)
	{
		std::string s;
		for (const std::string& l : lines)
		{
			const char* w = l == "DrawInstanced"        ? "quad" :
							l == "DrawIndexedInstanced" ? "draw" :
							(l == "CopyTextureRegion" || l == "CopyResource") ? "copy" :
							(l.rfind("ClearDepthStencilView stencil=", 0) == 0 ||
								(l.rfind("BeginRenderPass", 0) == 0 && l.find("stencil=CLEAR") != std::string::npos)) ? "stencil" :
							(l == "ResourceBarrier aliasing" || l == "Barrier access") ? "barrier" :
																						  nullptr;
			if (w)
				s += std::string(s.empty() ? "" : " ") + w;
		}
		return s;
	}

	struct Targets
	{
		GSTexture* rt;
		GSTexture* ds;
	};

	struct PassCase
	{
		const char* name;
		std::function<void(Draw&, const Targets&)> setup;
		// This device's words where they differ from Direct3D 11's, with and without texture barriers.
		const char* copies;
		const char* barriers;
		// Copies the Vulkan device makes beyond this device's: it counts its
		// destination-alpha stencil pass twice (the pass and its quad).
		double vulkan_extra_copies = 0;
		// With texture barriers it still copies what a draw samples of its own target.
		double vulkan_barrier_copies = 0;
	};

	const std::vector<PassCase>& PassCases()
	{
		static const std::vector<PassCase> cases = {
			{"plain", [](Draw&, const Targets&) {}, nullptr, nullptr},
			{"DATE stencil",
				[](Draw& d, const Targets&) {
					d.config.destination_alpha = DAM::Stencil;
					d.config.datm = 1;
					d.config.depth.date = 1;
				},
				nullptr, nullptr, 1},
			{"DATE stencil one, no feedback",
				[](Draw& d, const Targets&) {
					d.config.destination_alpha = DAM::StencilOne;
					d.config.depth.date = 1;
					d.config.depth.date_one = 1;
				},
				nullptr, nullptr, 1},
			{"DATE prim-ID",
				[](Draw& d, const Targets&) {
					d.config.destination_alpha = DAM::PrimIDTracking;
					d.config.datm = 2;
				},
				nullptr, nullptr},
			// With texture barriers the target is read in place: one barrier, no copy.
			// Vulkan copies only the area sampled, in one copy either way, where
			// this device copies the draw and sample areas apart.
			{"split barrier copies",
				[](Draw& d, const Targets& t) {
					d.config.require_one_barrier = true;
					d.config.tex_hazard = GSDrawConfig::TextureHazard::RT;
					d.config.tex = t.rt;
					d.config.drawarea = {0, 0, 8, 8};
					d.config.samplearea = {32, 32, 40, 40};
				},
				nullptr, "barrier draw", -1, 2},
			{"union barrier copy",
				[](Draw& d, const Targets& t) {
					d.config.require_one_barrier = true;
					d.config.tex_hazard = GSDrawConfig::TextureHazard::RT;
					d.config.tex = t.rt;
					d.config.drawarea = {0, 0, 8, 8};
					d.config.samplearea = {0, 0, 8, 4};
				},
				nullptr, "barrier draw", 0, 1},
			{"one barrier for a shader blend",
				[](Draw& d, const Targets&) {
					d.config.require_one_barrier = true;
					d.config.ps.blend_a = 0;
					d.config.ps.blend_b = 1;
					d.config.ps.blend_d = 1;
				},
				nullptr, "barrier draw"},
			// Direct3D 11 copies each group's box; here a full barrier needs texture barriers.
			{"full barrier",
				[](Draw& d, const Targets&) {
					d.config.require_full_barrier = true;
					d.config.ps.tex_is_fb = 1;
				},
				"draw", "barrier draw barrier draw barrier draw"},
			{"multi-pass",
				[](Draw& d, const Targets&) {
					d.config.blend_multi_pass.enable = true;
					d.config.blend_multi_pass.blend_hw = 2;
				},
				nullptr, nullptr},
			{"second alpha pass",
				[](Draw& d, const Targets&) {
					d.config.alpha_second_pass.enable = true;
					d.config.alpha_second_pass.ps = d.config.ps;
					d.config.alpha_second_pass.ps.atst = 1;
					d.config.alpha_second_pass.ps_aref = 64.0f;
				},
				nullptr, nullptr},
		};
		return cases;
	}

	// The colour-clip steps in their order: the texture lives across draws.
	struct ClipStep
	{
		ColClip mode;
		bool colclip_hw;
		bool held_after;
		const char* differs; // this device's words where they differ
	};
	constexpr ClipStep kClipSteps[] = {
		{ColClip::ConvertOnly, true, true, nullptr},
		{ColClip::NoModify, false, true, nullptr},
		{ColClip::EarlyResolve, false, false, nullptr},
		{ColClip::ConvertAndResolve, true, false, nullptr},
		// Only the converting modes fill a new colour-clip texture from the target first.
		{ColClip::ResolveOnly, true, false, "draw quad"},
	};

	struct Expected
	{
		std::vector<std::string> passes;
		std::vector<std::string> clip;
	};

	// The table through the Direct3D 11 device, once per process.
	const Expected& Direct3D11()
	{
		static const Expected e = [] {
			Expected out;
			GSConfig.OverrideTextureBarriers = 1;
			// A cache folder that outlives the process: only the first run compiles.
			const std::string resources = EmuHost::GetResourcesFolder(), cache = EmuHost::GetCacheFolder();
			const std::string dir = std::string(BRONTAL_BINARY_DIR) + "/tests/gsdevice11_shader_cache";
			std::filesystem::create_directories(dir);
			EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
			EmuHost::SetCacheFolder(dir);
			auto d3d = std::make_unique<GSDevice11>();
			EXPECT_TRUE(d3d->Create(GSVSyncMode::FIFO, false));
			UINT n = 0;
			const auto take = [&] {
				const D3D11StandIn::Call* c = D3D11StandIn::TakeCalls(d3d->GetD3DContext(), &n);
				return Words11(c, n);
			};
			GSTexture* rt = d3d->CreateRenderTarget(64, 64, Format::Color, false);
			GSTexture* ds = d3d->CreateDepthStencil(64, 64, false);
			for (const PassCase& c : PassCases())
			{
				rt->SetState(GSTexture::State::Valid);
				Draw d(rt, ds);
				c.setup(d, {rt, ds});
				take();
				d3d->RenderHW(d.config);
				out.passes.push_back(take());
			}
			for (const ClipStep& s : kClipSteps)
			{
				rt->SetState(GSTexture::State::Valid);
				Draw d(rt, nullptr);
				d.config.colclip_mode = s.mode;
				d.config.ps.colclip_hw = s.colclip_hw;
				d.config.drawarea = {8, 8, 24, 24};
				take();
				d3d->RenderHW(d.config);
				out.clip.push_back(take());
			}
			d3d->Recycle(rt);
			d3d->Recycle(ds);
			d3d->Destroy();
			EmuHost::SetResourcesFolder(resources);
			EmuHost::SetCacheFolder(cache);
			GSConfig = GSOptions();
			return out;
		}();
		return e;
	}

	// What a device's passes count: draw calls, and quads and copies.
	struct Counts
	{
		double draws, copies;
		bool operator==(const Counts&) const = default;
	};
	std::ostream& operator<<(std::ostream& o, const Counts& c)
	{
		return o << c.draws << " draws, " << c.copies << " copies";
	}
	template <typename F>
	Counts Count(F run)
	{
		const GSPerfMon before = g_perfmon;
		run();
		return {g_perfmon.counters[GSPerfMon::DrawCalls] - before.counters[GSPerfMon::DrawCalls],
			g_perfmon.counters[GSPerfMon::TextureCopies] - before.counters[GSPerfMon::TextureCopies]};
	}

	std::vector<Counts> RunPassTable(GSDevice* dev)
	{
		std::vector<Counts> out;
		GSTexture* rt = dev->CreateRenderTarget(64, 64, Format::Color, false);
		GSTexture* ds = dev->CreateDepthStencil(64, 64, false);
		for (const PassCase& c : PassCases())
		{
			rt->SetState(GSTexture::State::Valid);
			Draw d(rt, ds);
			c.setup(d, {rt, ds});
			out.push_back(Count([&] { dev->RenderHW(d.config); }));
		}
		dev->Recycle(rt);
		dev->Recycle(ds);
		return out;
	}

	// The display merge, de-interlacing and the filters, through the device interface alone.
	struct PostCase
	{
		const char* name;
		void (*run)(GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture* feedback, GSTexture* dst);
		// Quads this device draws beyond the Vulkan device's.
		double extra_quads = 0;
	};
	void Merge(GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture* feedback, GSTexture* dst, u32 fbin, bool en2)
	{
		GSTexture* src[3] = {c1, en2 ? c2 : nullptr, feedback};
		GSVector4 s[3] = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
		GSVector4 d[3] = {{0, 0, 64, 64}, {0, 0, 64, 64}, {0, 0, 32, 32}};
		GSRegPMODE pmode{};
		pmode.EN1 = 1;
		pmode.EN2 = en2;
		pmode.MMOD = 1;
		GSRegGeneric extbuf{};
		extbuf.DATA = static_cast<u64>(fbin) << 20;
		dev->DoMerge(src, s, dst, d, pmode, extbuf, 0xff000000u, true);
	}
	const PostCase kPostCases[] = {
		{"merge of both circuits", [](GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture*, GSTexture* dst) { Merge(dev, c1, c2, nullptr, dst, 0, true); }},
		{"merge with circuit 1 invalidated to zero",
			[](GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture*, GSTexture* dst) {
				c1->SetClearColor(0);
				c1->SetState(GSTexture::State::Invalidated);
				Merge(dev, c1, c2, nullptr, dst, 0, true);
			}},
		{"merge with circuit 1 invalidated to a colour",
			[](GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture*, GSTexture* dst) {
				c1->SetClearColor(0x10203040u);
				c1->SetState(GSTexture::State::Invalidated);
				Merge(dev, c1, c2, nullptr, dst, 0, true);
			},
			// The Vulkan device drops every invalidated source; this one draws one that clears to a colour.
			1},
		{"merge written back from circuit 1",
			[](GSDevice* dev, GSTexture* c1, GSTexture*, GSTexture* fb, GSTexture* dst) { Merge(dev, c1, nullptr, fb, dst, 0, false); }},
		{"merge written back from circuit 2",
			[](GSDevice* dev, GSTexture* c1, GSTexture* c2, GSTexture* fb, GSTexture* dst) { Merge(dev, c1, c2, fb, dst, 1, true); }},
		{"weave",
			[](GSDevice* dev, GSTexture* c1, GSTexture*, GSTexture*, GSTexture* dst) {
				dev->DoInterlace(c1, {0, 0, 1, 1}, dst, {0, 0, 64, 64}, 0, false, {0, 0, 0, 0});
			}},
		{"FXAA", [](GSDevice* dev, GSTexture* c1, GSTexture*, GSTexture*, GSTexture* dst) { dev->DoFXAA(c1, dst); }},
		{"shade boost",
			[](GSDevice* dev, GSTexture* c1, GSTexture*, GSTexture*, GSTexture* dst) {
				const float params[4] = {1, 1, 1, 0};
				dev->DoShadeBoost(c1, dst, params);
			}},
	};

	std::vector<Counts> RunPostTable(GSDevice* dev)
	{
		std::vector<Counts> out;
		for (const PostCase& c : kPostCases)
		{
			GSTexture* c1 = dev->CreateRenderTarget(64, 64, Format::Color, false);
			GSTexture* c2 = dev->CreateRenderTarget(64, 64, Format::Color, false);
			GSTexture* fb = dev->CreateRenderTarget(32, 32, Format::Color, false);
			GSTexture* dst = dev->CreateRenderTarget(64, 64, Format::Color, false);
			for (GSTexture* t : {c1, c2, fb, dst})
				t->SetState(GSTexture::State::Valid);
			out.push_back(Count([&] { c.run(dev, c1, c2, fb, dst); }));
			for (GSTexture* t : {c1, c2, fb, dst})
				dev->Recycle(t);
		}
		return out;
	}

	struct Tables
	{
		std::vector<Counts> passes, post;
	};

	// Runs f on the Vulkan device on lavapipe; false when it did not open.
	template <typename F>
	bool WithVulkan(bool texture_barriers, F f)
	{
		vktest::PinLavapipe();
		const GSOptions saved = GSConfig;
		GSConfig.OverrideTextureBarriers = texture_barriers ? 1 : 0;
		// Framebuffer fetch would read the target without a barrier; this device has none.
		GSConfig.DisableFramebufferFetch = true;
		const std::string resources = EmuHost::GetResourcesFolder(), cache = EmuHost::GetCacheFolder();
		EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
		EmuHost::SetCacheFolder(vktest::DeviceCacheDir());
		// Its textures find their device through the global one.
		g_gs_device = std::make_unique<GSDeviceVK>();
		GSDeviceVK* const vk = static_cast<GSDeviceVK*>(g_gs_device.get());
		const bool opened = vk->Create(GSVSyncMode::FIFO, false);
		if (opened)
		{
			f(vk);
			vk->Destroy();
		}
		else
			ADD_FAILURE() << "the Vulkan device did not open: " << EmuHost::TakeReportedErrors();
		g_gs_device.reset();
		EmuHost::SetResourcesFolder(resources);
		EmuHost::SetCacheFolder(cache);
		GSConfig = saved;
		return opened;
	}

	// The tables through the Vulkan device on lavapipe.
	Tables Vulkan(bool texture_barriers)
	{
		Tables out;
		WithVulkan(texture_barriers, [&](GSDevice* vk) {
			out.passes = RunPassTable(vk);
			out.post = RunPostTable(vk);
		});
		return out;
	}

	struct Model
	{
		bool enhanced;
		bool texture_barriers;
	};

	class RenderHWTest : public DeviceTest, public ::testing::WithParamInterface<Model>
	{
	protected:
		void OpenModel(bool texture_barriers)
		{
			GSConfig.OverrideTextureBarriers = texture_barriers ? 1 : 0;
			D3D12StandIn::Config c;
			c.enhanced_barriers = GetParam().enhanced;
			OpenFull(c);
			GSConfig = GSOptions();
		}
		void SetUp() override
		{
			DeviceTest::SetUp();
			OpenModel(GetParam().texture_barriers);
		}
		void TearDown() override
		{
			GSConfig = GSOptions();
			DeviceTest::TearDown();
		}
		// What the draw recorded, once its list has run.
		Lines Run(GSDrawConfig& config)
		{
			D3D12StandIn::TakeExecuted();
			m_dev->RenderHW(config);
			m_dev->EndRenderPass();
			EXPECT_TRUE(m_dev->ExecuteCommandList(true));
			return D3D12StandIn::TakeExecuted();
		}
		std::unique_ptr<GSTexture12> Make(Type type, Format format, int w = 64, int h = 64)
		{
			return std::unique_ptr<GSTexture12>(static_cast<GSTexture12*>(m_dev->CreateSurface(type, w, h, 1, format)));
		}
		static bool Has(const Lines& l, std::string_view what) { return std::find(l.begin(), l.end(), what) != l.end(); }
		// Every retry of the device and of the pool fails too.
		static void FailCreations() { D3D12StandIn::FailNext(D3D12StandIn::Fail::CreateResource, 100); }
	};

	TEST_P(RenderHWTest, DrawConfigTableRecordsDirect3D11sPasses)
	{
		const Expected& d3d11 = Direct3D11();
		ASSERT_EQ(d3d11.passes.size(), PassCases().size());
		GSTexture* rt = m_dev->CreateRenderTarget(64, 64, Format::Color, false);
		GSTexture* ds = m_dev->CreateDepthStencil(64, 64, false);
		ASSERT_TRUE(rt && ds);
		for (size_t i = 0; i < PassCases().size(); i++)
		{
			const PassCase& c = PassCases()[i];
			rt->SetState(GSTexture::State::Valid);
			Draw d(rt, ds);
			c.setup(d, {rt, ds});
			const char* differs = GetParam().texture_barriers ? c.barriers : c.copies;
			const std::string want = differs ? differs : d3d11.passes[i];
			EXPECT_EQ(Words12(Run(d.config)), want) << c.name << " (Direct3D 11: " << d3d11.passes[i] << ")";
			EXPECT_EQ(D3D12StandIn::TakeErrors(), Lines{}) << c.name;
		}

		for (size_t i = 0; i < std::size(kClipSteps); i++)
		{
			const ClipStep& s = kClipSteps[i];
			rt->SetState(GSTexture::State::Valid);
			Draw d(rt, nullptr);
			d.config.colclip_mode = s.mode;
			d.config.ps.colclip_hw = s.colclip_hw;
			d.config.drawarea = {8, 8, 24, 24};
			const std::string want = s.differs ? s.differs : d3d11.clip[i];
			EXPECT_EQ(Words12(Run(d.config)), want) << "colour clip step " << i << " (Direct3D 11: " << d3d11.clip[i] << ")";
			EXPECT_EQ(m_dev->GetColorClipTexture() != nullptr, s.held_after) << i;
			EXPECT_EQ(D3D12StandIn::TakeErrors(), Lines{}) << "colour clip step " << i;
		}
		m_dev->Recycle(rt);
		m_dev->Recycle(ds);
	}

	// Pass-level details behind the words: which pipeline each pass binds and
	// what the render passes load.
	TEST_P(RenderHWTest, AuxiliaryPassesBindTheirPipelinesAndTargets)
	{
		GSTexture* rt = m_dev->CreateRenderTarget(64, 64, Format::Color, false);
		GSTexture* ds = m_dev->CreateDepthStencil(64, 64, false);
		ASSERT_TRUE(rt && ds);
		rt->SetState(GSTexture::State::Valid);
		ds->SetState(GSTexture::State::Valid);

		// Stencil one without feedback: a DATE pass clearing the stencil, then a plain stencil test.
		{
			Draw d(rt, ds);
			d.config.destination_alpha = DAM::StencilOne;
			d.config.depth.date = 1;
			const Lines l = Run(d.config);
			EXPECT_EQ(d.config.destination_alpha, DAM::Stencil);
			EXPECT_TRUE(Has(l, "BeginRenderPass depth=PRESERVE stencil=CLEAR"));
			EXPECT_TRUE(Has(l, "BeginRenderPass rt=PRESERVE depth=PRESERVE stencil=PRESERVE"));
		}
		// With feedback the stencil is set to one over the draw area instead, and kept after the pass.
		{
			Draw d(rt, ds);
			d.config.destination_alpha = DAM::StencilOne;
			d.config.require_one_barrier = true;
			d.config.drawarea = {4, 4, 20, 20};
			const Lines l = Run(d.config);
			EXPECT_EQ(d.config.destination_alpha, DAM::StencilOne);
			EXPECT_TRUE(Has(l, "ClearDepthStencilView stencil=1"));
			EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("stencil=CLEAR") != std::string::npos; }), 0);
			EXPECT_EQ(Words12(l), "stencil draw");
		}
		// The primitive-ID pass: the setup quad and the geometry into an R32F image, the main pass re-keyed to read it.
		{
			Draw d(rt, ds);
			d.config.destination_alpha = DAM::PrimIDTracking;
			d.config.datm = 1;
			d.config.ps.date = 1;
			d.config.alpha_second_pass.enable = true;
			d.config.alpha_second_pass.ps.date = 1;
			m_dev->RenderHW(d.config);
			EXPECT_EQ(d.config.rt, rt);
			EXPECT_EQ(d.config.alpha_second_pass.ps.date, 3u);
			EXPECT_NE(m_dev->GetBoundTexture(3), m_dev->GetNullTexture()->GetSRVDescriptor());
			const auto desc = D3D12StandIn::PipelineDesc(m_dev->GetBoundPipeline());
			EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM) << "the second pass draws into the target";
			Run(d.config);
		}
		// An early resolve draws the held colour-clip texture back through the resolve pipeline first.
		{
			Draw first(rt, nullptr);
			first.config.colclip_mode = ColClip::ConvertOnly;
			first.config.ps.colclip_hw = 1;
			first.config.drawarea = {8, 8, 24, 24};
			Run(first.config);
			ASSERT_NE(m_dev->GetColorClipTexture(), nullptr);
			Draw next(rt, nullptr);
			next.config.colclip_mode = ColClip::EarlyResolve;
			D3D12StandIn::TakeExecuted();
			m_dev->RenderHW(next.config);
			EXPECT_EQ(m_dev->GetColorClipTexture(), nullptr);
			EXPECT_EQ(D3D12StandIn::PipelineDesc(m_dev->GetBoundPipeline()).RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
			EXPECT_EQ(next.config.ps.colclip_hw, 0u);
			m_dev->EndRenderPass();
			m_dev->ExecuteCommandList(true);
			EXPECT_EQ(Words12(D3D12StandIn::TakeExecuted()), "quad draw");
		}
		m_dev->Recycle(rt);
		m_dev->Recycle(ds);
	}

	// A pending clear of the target moves to a new colour-clip texture, its
	// colour scaled so that the 16-bit channels hold the 8-bit values.
	TEST_P(RenderHWTest, ColourClipTakesOverAPendingClear)
	{
		GSTexture* rt = m_dev->CreateRenderTarget(64, 64, Format::Color, false);
		ASSERT_TRUE(rt);
		m_dev->ClearRenderTarget(rt, 0x80402010u);
		Draw d(rt, nullptr);
		d.config.colclip_mode = ColClip::ConvertOnly;
		d.config.ps.colclip_hw = 1;
		d.config.colormask.wrgba = 0;
		const Lines l = Run(d.config);
		EXPECT_EQ(Words12(l), "draw") << "nothing to convert from a target not yet cleared";
		EXPECT_TRUE(Has(l, "BeginRenderPass rt=CLEAR"));
		GSTexture12* cc = static_cast<GSTexture12*>(m_dev->GetColorClipTexture());
		ASSERT_NE(cc, nullptr);
		EXPECT_EQ(cc->GetFormat(), Format::RGBA16);
		EXPECT_EQ(rt->GetState(), GSTexture::State::ClearPending);

		auto dl = GSDownloadTexture12::Create(64, 64, Format::RGBA16);
		ASSERT_TRUE(dl);
		dl->CopyFromTexture(GSRect{0, 0, 1, 1}, cc, GSRect{0, 0, 1, 1}, 0, true);
		dl->Flush();
		ASSERT_TRUE(dl->Map(GSRect{0, 0, 1, 1}));
		u16 texel[4];
		std::memcpy(texel, dl->GetMapPointer(), sizeof(texel));
		dl->Unmap();
		EXPECT_EQ(texel[0], 0x10);
		EXPECT_EQ(texel[1], 0x20);
		EXPECT_EQ(texel[2], 0x40);
		EXPECT_EQ(texel[3], 0x8080) << "alpha keeps its 8-bit scale";

		// The resolve clears the target as it begins.
		Draw resolve(rt, nullptr);
		resolve.config.colclip_mode = ColClip::EarlyResolve;
		const Lines r = Run(resolve.config);
		EXPECT_TRUE(Has(r, "BeginRenderPass rt=CLEAR"));
		EXPECT_EQ(rt->GetState(), GSTexture::State::Valid);
		m_dev->Recycle(rt);
	}

	// Ordered colour and depth views: no target is bound, the key draws
	// everything (mask 15, no blend, depth always), and the views sit in
	// their storage slots.
	TEST_P(RenderHWTest, OrderedViewsBindNoTargets)
	{
		auto rt = Make(Type::RenderTarget | Type::Storage, Format::Color);
		auto ds = Make(Type::RenderTarget | Type::Storage, Format::Float32);
		ASSERT_TRUE(rt && ds);
		Draw d(rt.get(), ds.get());
		d.config.ps.rov_color = 1;
		d.config.ps.rov_depth = 1;
		d.config.colormask.wrgba = 3;
		d.config.blend.enable = 1;
		d.config.blend.src_factor = 6;
		d.config.depth.ztst = 3;
		d.config.depth.zwe = 1;
		const double ordered = g_perfmon.counters[11];
		const Lines l = Run(d.config);
		EXPECT_EQ(Words12(l), "draw");
		EXPECT_TRUE(Has(l, "BeginRenderPass"));
		EXPECT_EQ(m_dev->GetBoundStorage(0), rt->GetUAVDescriptor());
		EXPECT_EQ(m_dev->GetBoundStorage(1), ds->GetUAVDescriptor());
		EXPECT_EQ(rt->GetResourceState(), GSTexture12::ResourceState::PSUnorderedAccess);
		EXPECT_EQ(ds->GetResourceState(), GSTexture12::ResourceState::PSUnorderedAccess);
		const auto desc = D3D12StandIn::PipelineDesc(m_dev->GetBoundPipeline());
		EXPECT_EQ(desc.NumRenderTargets, 0u);
		EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_UNKNOWN);
		EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
		EXPECT_FALSE(desc.BlendState.RenderTarget[0].BlendEnable);
		EXPECT_EQ(g_perfmon.counters[11] - ordered, GetParam().texture_barriers ? 1.0 : 0.0);

		// Primitive tracking with an ordered colour view takes the image's size from rt.
		Draw p(rt.get(), nullptr);
		p.config.ps.rov_color = 1;
		p.config.destination_alpha = DAM::PrimIDTracking;
		p.config.ps.date = 1;
		EXPECT_EQ(Words12(Run(p.config)), "quad draw draw");
		EXPECT_EQ(p.config.rt, rt.get());
	}

	// Failed allocations abort the draw they belong to and leave the record as it was.
	TEST_P(RenderHWTest, FailedAllocationsAbortTheDraw)
	{
		GSTexture* rt = m_dev->CreateRenderTarget(64, 64, Format::Color, false);
		ASSERT_TRUE(rt);
		rt->SetState(GSTexture::State::Valid);
		{
			Draw d(rt, nullptr);
			d.config.destination_alpha = DAM::PrimIDTracking;
			d.config.ps.date = 1;
			FailCreations();
			EXPECT_EQ(Words12(Run(d.config)), "");
			D3D12StandIn::FailNext(D3D12StandIn::Fail::CreateResource, 0);
			EXPECT_EQ(d.config.rt, rt);
			EXPECT_EQ(d.config.ps.date, 1u);
		}
		{
			Draw d(rt, nullptr);
			d.config.colclip_mode = ColClip::ConvertAndResolve;
			d.config.ps.colclip_hw = 1;
			FailCreations();
			EXPECT_EQ(Words12(Run(d.config)), "");
			D3D12StandIn::FailNext(D3D12StandIn::Fail::CreateResource, 0);
			EXPECT_EQ(m_dev->GetColorClipTexture(), nullptr);
		}
		// Without its copy the draw still goes ahead.
		if (!GetParam().texture_barriers)
		{
			Draw d(rt, nullptr);
			d.config.require_one_barrier = true;
			d.config.ps.tex_is_fb = 1;
			FailCreations();
			EXPECT_EQ(Words12(Run(d.config)), "draw");
			D3D12StandIn::FailNext(D3D12StandIn::Fail::CreateResource, 0);
		}
		m_dev->Recycle(rt);
	}

	// The same tables through the Vulkan device: the same draws, quads and
	// copies, case by case, with texture barriers and without, and the same
	// for the display passes. (On lavapipe it reads targets without counting
	// barriers, so those are compared with Direct3D 11's passes only.)
	class RenderHWVulkanTest : public DeviceTest
	{
	};

	TEST_F(RenderHWVulkanTest, TablesCountTheVulkanDevicesPasses)
	{
#if defined(__SANITIZE_THREAD__)
		// Nothing of ours runs on another thread here, and the race detector cannot follow lavapipe's compiler.
		GTEST_SKIP() << "lavapipe under the race detector";
#endif
		if (!std::filesystem::exists(vktest::LavapipeIcd))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");
		for (const bool texture_barriers : {false, true})
		{
			SCOPED_TRACE(texture_barriers ? "texture barriers" : "copies");
			const Tables vk = Vulkan(texture_barriers);
			ASSERT_EQ(vk.passes.size(), PassCases().size());
			ASSERT_EQ(vk.post.size(), std::size(kPostCases));
			if (m_dev)
				m_dev->Destroy();
			GSConfig.OverrideTextureBarriers = texture_barriers ? 1 : 0;
			OpenFull();
			GSConfig = GSOptions();
			const std::vector<Counts> passes = RunPassTable(m_dev.get());
			for (size_t i = 0; i < passes.size(); i++)
			{
				Counts want = vk.passes[i];
				want.copies -= PassCases()[i].vulkan_extra_copies + (texture_barriers ? PassCases()[i].vulkan_barrier_copies : 0);
				EXPECT_EQ(passes[i], want) << PassCases()[i].name;
			}
			const std::vector<Counts> post = RunPostTable(m_dev.get());
			for (size_t i = 0; i < post.size(); i++)
			{
				const double extra = kPostCases[i].extra_quads;
				EXPECT_EQ(post[i], (Counts{vk.post[i].draws + extra, vk.post[i].copies + extra})) << kPostCases[i].name;
			}
			EXPECT_EQ(D3D12StandIn::TakeErrors(), Lines{});
		}
	}

	// What every draw call binds, for the draw-config table and more cases
	// that sample textures, through both devices: pipeline selectors, the
	// resources the shader reads, the sampler, both constant buffers, the
	// blend constant, viewport and scissor, in words both devices share.
	struct Bound
	{
		GSTexture *rt, *ds, *tex, *pal;
	};
	// A device's name for a view, as one of the textures above, "other" (a
	// copy, the colour-clip or primitive-ID image) or "none".
	using Namer = std::function<std::string(u64 id, const Bound&)>;

	struct BindCase
	{
		const char* name;
		std::function<void(Draw&, const Bound&)> setup;
		// With texture barriers the Vulkan device still samples a copy of its
		// own target where this device reads the target in place: this
		// device's target then reads as the copy.
		bool vulkan_samples_copy = false;
	};

	const std::vector<BindCase>& BindCases()
	{
		static const std::vector<BindCase> cases = [] {
			std::vector<BindCase> c;
			for (const PassCase& p : PassCases())
				c.push_back({p.name, [setup = p.setup](Draw& d, const Bound& b) { setup(d, {b.rt, b.ds}); }});
			const auto textured = [](Draw& d, GSTexture* tex, u8 tfx) {
				d.config.tex = tex;
				d.config.ps.tfx = tfx;
				d.config.ps.tcc = 1;
			};
			c.push_back({"bilinear texture", [=](Draw& d, const Bound& b) {
							 textured(d, b.tex, 0);
							 d.config.sampler.biln = 1;
							 d.config.sampler.tau = 1;
							 d.config.ps.ltf = 1;
						 }});
			c.push_back({"texture sampled from its own target",
				[=](Draw& d, const Bound& b) {
					textured(d, b.rt, 0);
					d.config.require_one_barrier = true;
					d.config.tex_hazard = GSDrawConfig::TextureHazard::RT;
					d.config.drawarea = {0, 0, 8, 8};
					d.config.samplearea = {16, 16, 32, 32};
					d.config.sampler.biln = 1;
				},
				true});
			c.push_back({"point-sampled texture", [=](Draw& d, const Bound& b) { textured(d, b.tex, 1); }});
			c.push_back({"palette texture", [=](Draw& d, const Bound& b) {
							 textured(d, b.tex, 1);
							 d.config.pal = b.pal;
							 d.config.ps.pal_fmt = 1;
							 d.config.sampler.tav = 1;
						 }});
			c.push_back({"depth sampled while bound", [=](Draw& d, const Bound& b) {
							 textured(d, b.ds, 1);
							 d.config.ps.depth_fmt = 1;
							 d.config.sampler.tau = 1;
							 d.config.depth.ztst = 1;
							 d.config.depth.zwe = 0;
						 }});
			c.push_back({"points", [](Draw& d, const Bound&) {
							 d.config.topology = GSDrawConfig::Topology::Point;
							 d.config.indices_per_prim = 1;
							 d.config.drawlist = nullptr;
							 d.config.drawlist_bbox = nullptr;
						 }});
			c.push_back({"lines", [](Draw& d, const Bound&) {
							 d.config.topology = GSDrawConfig::Topology::Line;
							 d.config.indices_per_prim = 2;
							 d.config.nindices = 8;
							 d.config.drawlist = nullptr;
							 d.config.drawlist_bbox = nullptr;
						 }});
			c.push_back({"blend constant", [](Draw& d, const Bound&) {
							 d.config.blend.enable = 1;
							 d.config.blend.constant_enable = 1;
							 d.config.blend.constant = 0x40;
							 d.config.blend.src_factor = 12;
							 d.config.blend.dst_factor = 13;
							 d.config.blend.src_factor_alpha = 14;
							 d.config.blend.dst_factor_alpha = 15;
						 }});
			// Primitives the vertex shader expands from the vertex buffer: points
			// and sprites through the fixed quad indices, lines through indices
			// of four corners a vertex. (Fringed triangles read their indices
			// from a resource buffer neither device makes here.)
			const auto expanded = [](Draw& d, GSDrawConfig::VSExpand e, u32 nverts, std::vector<u16> indices) {
				d.config.vs.expand = static_cast<u8>(e);
				d.config.topology = GSDrawConfig::Topology::Triangle;
				d.config.nverts = nverts;
				d.indices = std::move(indices);
				d.config.indices = d.indices.data();
				d.config.nindices = static_cast<u32>(d.indices.size());
				d.config.drawlist = nullptr;
				d.config.drawlist_bbox = nullptr;
			};
			const auto quads = [](u32 n) {
				std::vector<u16> q;
				for (u16 i = 0; i < n; i++)
					for (const u16 k : {0, 1, 2, 1, 2, 3})
						q.push_back(static_cast<u16>(4 * i + k));
				return q;
			};
			c.push_back({"expanded points", [=](Draw& d, const Bound&) { expanded(d, GSDrawConfig::VSExpand::Point, 5, quads(5)); }});
			c.push_back({"expanded sprites", [=](Draw& d, const Bound&) { expanded(d, GSDrawConfig::VSExpand::Sprite, 8, quads(4)); }});
			c.push_back({"expanded lines", [=](Draw& d, const Bound&) { expanded(d, GSDrawConfig::VSExpand::Line, 6, quads(6)); }});
			c.push_back({"narrow scissor", [](Draw& d, const Bound&) { d.config.scissor = {4, 4, 40, 36}; }});
			c.push_back({"depth test and write", [](Draw& d, const Bound&) {
							 d.config.depth.ztst = 3;
							 d.config.depth.zwe = 1;
							 d.config.colormask.wrgba = 7;
						 }});
			return c;
		}();
		return cases;
	}

	// The colour-clip steps with a second alpha pass inside the held texture.
	struct BindClipStep
	{
		ColClip mode;
		bool colclip_hw;
		bool second_pass;
	};
	constexpr BindClipStep kBindClipSteps[] = {
		{ColClip::ConvertOnly, true, false},
		{ColClip::NoModify, false, true},
		{ColClip::ResolveOnly, true, true},
	};

	bool ReadsFrame(const GSDrawConfig::PSSelector& ps)
	{
		const bool blend_reads = ((ps.blend_a || ps.blend_b || ps.blend_d) &&
									 (ps.blend_a == 1 || ps.blend_b == 1 || ps.blend_c == 1 || ps.blend_d == 1)) ||
								 (ps.a_masked && ps.blend_c == 1);
		return ps.tex_is_fb || ps.fbmask || ps.date >= 5 || ps.afail == 2 || ps.afail == 3 || ps.afail == 5 || blend_reads;
	}

	template <typename T>
	u64 Hash(const T& v)
	{
		return HashCombine::Fnv1a(&v, sizeof(v));
	}

	// What a sampler does: address modes, filters, and whether it reads past the base level.
	struct SamplerWords
	{
		bool wrap_u, wrap_v, mag_linear, min_linear, mip_linear, base_only;
	};

	// The GS meaning of the selector's bits (triln is MMIN; 0 and 1 filter as the magnifier).
	SamplerWords FromKey(u8 key)
	{
		GSDrawConfig::SamplerSelector s;
		s.key = key;
		const u32 mmin = s.triln;
		return {s.tau != 0, s.tav != 0, s.biln != 0, mmin <= 1 ? s.biln != 0 : (mmin == 4 || mmin == 5), mmin == 3 || mmin == 5,
			s.lodclamp || mmin <= 1};
	}

	SamplerWords FromDesc(const D3D12_SAMPLER_DESC& d)
	{
		return {d.AddressU == D3D12_TEXTURE_ADDRESS_MODE_WRAP, d.AddressV == D3D12_TEXTURE_ADDRESS_MODE_WRAP, (d.Filter & 0x04) != 0,
			(d.Filter & 0x10) != 0, (d.Filter & 0x01) != 0, d.MaxLOD < 1.0f};
	}

	std::string Describe(const GSDrawBindings& b, const Namer& name, const Bound& t, bool copy_for_target, const SamplerWords& sampler)
	{
		GSDrawConfig::VSSelector vs;
		vs.key = b.vs;
		// The Vulkan device's point shaders write their size; no other state differs with it.
		vs.point_size = 0;
		const GSDrawConfig::PSSelector& ps = b.ps;
		std::string s = fmt::format("ps {:08x} {:08x} {:08x} {:08x} vs {:02x} dss {:02x} cms {:x} topology {} blend {:08x} rt {} ds {}",
			ps.key[0], ps.key[1], ps.key[2], ps.key[3], vs.key, b.dss, b.cms, b.topology, b.blend, b.colour, b.depth);
		const bool reads[7] = {ps.tfx != 4, ps.tfx != 4 && ps.pal_fmt != 0, ReadsFrame(ps), ps.date == 3,
			ps.afail == 1 || ps.afail == 5 || (ps.ztst & 2) || ps.aa1 == 3, ps.rov_color != 0, ps.rov_depth != 0};
		for (u32 i = 0; i < 7; i++)
		{
			if (!reads[i])
				continue;
			std::string n = name(b.textures[i], t);
			if (i == 0 && copy_for_target && n == "rt")
				n = "other";
			s += fmt::format(" slot{} {}", i, n);
		}
		if (reads[0])
			s += fmt::format(" sampler u {} v {} mag {} min {} mip {} base {}", sampler.wrap_u ? "wrap" : "clamp", sampler.wrap_v ? "wrap" : "clamp",
				sampler.mag_linear, sampler.min_linear, sampler.mip_linear, sampler.base_only);
		GSDrawConfig::BlendState bs;
		bs.key = b.blend;
		const auto constant = [](u32 f) { return f == 12 || f == 13; };
		if (bs.enable && (constant(bs.src_factor) || constant(bs.dst_factor)))
			s += fmt::format(" constant {:02x}", b.blend_constant);
		s += fmt::format(" cb_vs {:016x} cb_ps {:016x} viewport {} {} {} {} {} {} scissor {} {} {} {} count {}", Hash(b.cb_vs), Hash(b.cb_ps),
			b.viewport[0], b.viewport[1], b.viewport[2], b.viewport[3], b.viewport[4], b.viewport[5], b.scissor.left, b.scissor.top,
			b.scissor.right, b.scissor.bottom, b.count);
		return s;
	}

	struct BindingTable
	{
		std::vector<Lines> cases, clip;
	};

	template <typename T>
	std::vector<T> Read(D3D12_GPU_VIRTUAL_ADDRESS at, size_t n)
	{
		const std::vector<uint8_t> bytes = D3D12StandIn::ReadBuffer(at, n * sizeof(T));
		std::vector<T> out(bytes.size() / sizeof(T));
		std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
		return out;
	}

	// The vertices and indices a hardware draw reads, found from what the
	// command list received (input views and draw arguments, or the root
	// views and constants the expanding vertex shader reads), against the
	// config's own. Each pass's draws read the index list in turn.
	void ExpectReadsTheConfig(const D3D12StandIn::DrawRecord& d, const GSDrawConfig& config, u32& at)
	{
		const auto expand = static_cast<GSDrawConfig::VSExpand>(config.vs.expand);
		const bool aa1 = expand == GSDrawConfig::VSExpand::TriangleAA1;
		const u32 count = aa1 ? d.count / 13 : d.count;
		std::vector<GSVertex> verts;
		std::vector<u16> indices;
		if (expand == GSDrawConfig::VSExpand::None)
		{
			ASSERT_EQ(d.vertex_buffer.StrideInBytes, sizeof(GSVertex));
			verts = Read<GSVertex>(d.vertex_buffer.BufferLocation + static_cast<UINT64>(d.base_vertex) * sizeof(GSVertex), config.nverts);
		}
		else
		{
			ASSERT_TRUE(d.root_constants.count(7) && d.root_views.count(2)) << "expanded draw without its root constants or vertex view";
			const std::vector<UINT>& rc = d.root_constants.at(7);
			ASSERT_GE(rc.size(), 2u);
			verts = Read<GSVertex>(d.root_views.at(2) + UINT64{rc[0]} * sizeof(GSVertex), config.nverts);
			if (aa1)
			{
				ASSERT_TRUE(d.root_views.count(3));
				indices = Read<u16>(d.root_views.at(3) + UINT64{rc[1]} * sizeof(u16), count);
			}
		}
		if (!aa1)
		{
			ASSERT_EQ(d.index_buffer.Format, DXGI_FORMAT_R16_UINT);
			indices = Read<u16>(d.index_buffer.BufferLocation + UINT64{d.first} * sizeof(u16), count);
		}
		ASSERT_EQ(verts.size(), config.nverts);
		EXPECT_EQ(std::memcmp(verts.data(), config.verts, config.nverts * sizeof(GSVertex)), 0) << "the draw's vertices";
		ASSERT_LE(at + count, config.nindices);
		EXPECT_EQ(indices, std::vector<u16>(config.indices + at, config.indices + at + count)) << "the draw's indices from " << at;
		at = (at + count) % config.nindices;
	}

	// Each hardware draw as the stand-in's command list received it, in place
	// of the device's caches: the views its two texture tables held (texture
	// and palette; frame, primitive IDs, depth and the two storage views),
	// its sampler, the bytes its two constant-buffer views pointed at, the
	// blend factor, viewport, scissor, topology and count, the pipeline's
	// write mask, targets and depth state, and what it reads.
	void FromCommandList(GSDevice12* dev, const GSDrawConfig& config, std::vector<GSDrawBindings>& rec, std::vector<SamplerWords>& samplers)
	{
		std::vector<D3D12StandIn::DrawRecord> draws;
		for (D3D12StandIn::DrawRecord& d : D3D12StandIn::TakeDraws())
			if (d.root_signature == dev->GetTFXRootSignature())
				draws.push_back(std::move(d));
		ASSERT_EQ(draws.size(), rec.size());
		samplers.clear();
		const ID3D12Resource* none = dev->GetNullTexture()->GetResource();
		u32 at = 0;
		for (size_t i = 0; i < rec.size(); i++)
		{
			GSDrawBindings& b = rec[i];
			D3D12StandIn::DrawRecord& d = draws[i];
			const std::vector<ID3D12Resource*>& pixel = d.views[4];
			const std::vector<ID3D12Resource*>& target = d.views[6];
			ASSERT_EQ(pixel.size(), 2u);
			ASSERT_EQ(target.size(), 5u);
			const ID3D12Resource* views[7] = {pixel[0], pixel[1], target[0], target[1], target[2], target[3], target[4]};
			for (size_t k = 0; k < b.textures.size(); k++)
				b.textures[k] = (!views[k] || views[k] == none) ? 0 : reinterpret_cast<uintptr_t>(views[k]);
			ASSERT_EQ(d.samplers[5].size(), 1u);
			samplers.push_back(FromDesc(d.samplers[5][0]));
			ASSERT_GE(d.constants[0].size(), sizeof(b.cb_vs));
			ASSERT_GE(d.constants[1].size(), sizeof(b.cb_ps));
			std::memcpy(&b.cb_vs, d.constants[0].data(), sizeof(b.cb_vs));
			std::memcpy(&b.cb_ps, d.constants[1].data(), sizeof(b.cb_ps));
			// The blend unit's constant is FIX over 0x80, the same in every channel.
			for (const float f : d.blend_factor)
				EXPECT_EQ(f, d.blend_factor[0]);
			b.blend_constant = static_cast<u8>(std::lround(d.blend_factor[0] * 128.0f));
			ASSERT_EQ(d.viewports.size(), 1u);
			const D3D12_VIEWPORT& v = d.viewports[0];
			const float vp[6] = {v.TopLeftX, v.TopLeftY, v.Width, v.Height, v.MinDepth, v.MaxDepth};
			std::copy(std::begin(vp), std::end(vp), b.viewport);
			ASSERT_EQ(d.scissors.size(), 1u);
			b.scissor = GSRect{d.scissors[0].left, d.scissors[0].top, d.scissors[0].right, d.scissors[0].bottom};
			b.topology = d.topology == D3D_PRIMITIVE_TOPOLOGY_POINTLIST ? 0 : d.topology == D3D_PRIMITIVE_TOPOLOGY_LINELIST ? 1 :
						 d.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST ? 2 : 0xff;
			// The pipeline: write mask, targets, and the depth state where there is a depth target.
			ASSERT_NE(d.pipeline, nullptr);
			const D3D12_GRAPHICS_PIPELINE_STATE_DESC pd = D3D12StandIn::PipelineDesc(d.pipeline);
			b.cms = pd.BlendState.RenderTarget[0].RenderTargetWriteMask;
			b.colour = pd.NumRenderTargets > 0 && pd.RTVFormats[0] != DXGI_FORMAT_UNKNOWN;
			b.depth = pd.DSVFormat != DXGI_FORMAT_UNKNOWN;
			if (b.depth)
			{
				constexpr D3D12_COMPARISON_FUNC funcs[4] = {D3D12_COMPARISON_FUNC_NEVER, D3D12_COMPARISON_FUNC_ALWAYS,
					D3D12_COMPARISON_FUNC_GREATER_EQUAL, D3D12_COMPARISON_FUNC_GREATER};
				GSDrawConfig::DepthStencilSelector dss;
				dss.ztst = static_cast<u8>(std::find(std::begin(funcs), std::end(funcs), pd.DepthStencilState.DepthFunc) - std::begin(funcs));
				dss.zwe = pd.DepthStencilState.DepthWriteMask == D3D12_DEPTH_WRITE_MASK_ALL;
				dss.date = pd.DepthStencilState.StencilEnable != 0;
				dss.date_one = dss.date && pd.DepthStencilState.FrontFace.StencilPassOp == D3D12_STENCIL_OP_ZERO;
				b.dss = dss.key;
			}
			const D3D12_PRIMITIVE_TOPOLOGY_TYPE types[3] = {D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE,
				D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE};
			EXPECT_TRUE(b.topology < 3 && pd.PrimitiveTopologyType == types[b.topology]) << "pipeline made for another topology";
			EXPECT_EQ(d.instances, 1u);
			b.count = config.vs.expand == static_cast<u8>(GSDrawConfig::VSExpand::TriangleAA1) ? d.count / 13 : d.count;
			ExpectReadsTheConfig(d, config, at);
		}
	}

	BindingTable RunBindingTable(GSDevice* dev, const Namer& name, bool vulkan, bool texture_barriers)
	{
		BindingTable out;
		Bound t{dev->CreateRenderTarget(64, 64, Format::Color, false), dev->CreateDepthStencil(64, 64, false),
			dev->CreateTexture(32, 32, 1, Format::Color), dev->CreateTexture(256, 1, 1, Format::Color)};
		if (!t.rt || !t.ds || !t.tex || !t.pal)
		{
			ADD_FAILURE() << "textures not made";
			return out;
		}
		std::vector<GSDrawBindings> rec;
		dev->RecordDrawBindings(&rec);
		if (!vulkan)
		{
			// The fixed quad indices are copied into place by the first submission.
			static_cast<GSDevice12*>(dev)->ExecuteCommandList(true);
			D3D12StandIn::KeepDraws(true);
		}
		const auto run = [&](Draw& d, bool copy_for_target) {
			rec.clear();
			if (!vulkan)
				D3D12StandIn::TakeDraws();
			dev->RenderHW(d.config);
			std::vector<SamplerWords> samplers;
			if (!vulkan)
				FromCommandList(static_cast<GSDevice12*>(dev), d.config, rec, samplers);
			else
				for (const GSDrawBindings& b : rec)
					samplers.push_back(FromKey(b.sampler));
			Lines l;
			for (size_t i = 0; i < rec.size() && i < samplers.size(); i++)
				l.push_back(Describe(rec[i], name, t, copy_for_target, samplers[i]));
			return l;
		};
		// Constants that differ from case to case, so that a stale buffer shows.
		const auto constants = [](Draw& d, size_t i) {
			const float f = static_cast<float>(i + 1);
			d.config.cb_vs.vertex_scale[0] = f;
			d.config.cb_vs.vertex_offset[1] = -f;
			d.cb_ps.FogColor_AREF[0] = f / 64.0f;
			d.cb_ps.FogColor_AREF[3] = 16.0f * f;
			d.cb_ps.WH[0] = 64.0f;
			// Vertices that differ from each other, so that a draw reading from the wrong one shows.
			for (size_t k = 0; k < d.verts.size(); k++)
			{
				d.verts[k].RGBA_U32 = static_cast<u32>(0x01020304u * (k + 1) + i);
				d.verts[k].Z = static_cast<u32>(k);
			}
		};
		for (size_t i = 0; i < BindCases().size(); i++)
		{
			const BindCase& c = BindCases()[i];
			t.rt->SetState(GSTexture::State::Valid);
			Draw d(t.rt, t.ds);
			constants(d, i);
			c.setup(d, t);
			out.cases.push_back(run(d, !vulkan && texture_barriers && c.vulkan_samples_copy));
		}
		for (size_t i = 0; i < std::size(kBindClipSteps); i++)
		{
			const BindClipStep& s = kBindClipSteps[i];
			t.rt->SetState(GSTexture::State::Valid);
			Draw d(t.rt, nullptr);
			constants(d, 100 + i);
			d.config.colclip_mode = s.mode;
			d.config.ps.colclip_hw = s.colclip_hw;
			d.config.drawarea = {8, 8, 24, 24};
			if (s.second_pass)
			{
				d.config.alpha_second_pass.enable = true;
				d.config.alpha_second_pass.ps = d.config.ps;
				d.config.alpha_second_pass.ps.colclip_hw = 0;
				d.config.alpha_second_pass.ps.atst = 2;
				d.config.alpha_second_pass.ps_aref = 96.0f;
				d.config.alpha_second_pass.colormask.wrgba = 7;
			}
			out.clip.push_back(run(d, false));
		}
		dev->RecordDrawBindings(nullptr);
		D3D12StandIn::KeepDraws(false);
		for (GSTexture* x : {t.rt, t.ds, t.tex, t.pal})
			dev->Recycle(x);
		return out;
	}

	TEST_F(RenderHWVulkanTest, DrawsBindWhatTheVulkanDeviceBinds)
	{
#if defined(__SANITIZE_THREAD__)
		GTEST_SKIP() << "lavapipe under the race detector";
#endif
		if (!std::filesystem::exists(vktest::LavapipeIcd))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");
		for (const bool texture_barriers : {false, true})
		{
			SCOPED_TRACE(texture_barriers ? "texture barriers" : "copies");
			BindingTable vk;
			bool depth_in_place = false;
			ASSERT_TRUE(WithVulkan(texture_barriers, [&](GSDeviceVK* dev) {
				depth_in_place = dev->SamplesBoundDepthInPlace();
				const Namer name = [dev](u64 id, const Bound& t) -> std::string {
					if (id == 0)
						return "none";
					const std::pair<GSTexture*, const char*> known[] = {{t.rt, "rt"}, {t.ds, "ds"}, {t.tex, "tex"}, {t.pal, "pal"}};
					for (const auto& [tex, n] : known)
						if (id == reinterpret_cast<uintptr_t>(static_cast<GSTextureVK*>(tex)))
							return n;
					return "other";
				};
				vk = RunBindingTable(dev, name, true, texture_barriers);
			}));
			ASSERT_EQ(vk.cases.size(), BindCases().size());

			if (m_dev)
				m_dev->Destroy();
			GSConfig.OverrideTextureBarriers = texture_barriers ? 1 : 0;
			OpenFull();
			GSConfig = GSOptions();
			const Namer name = [](u64 id, const Bound& t) -> std::string {
				if (id == 0)
					return "none";
				const std::pair<GSTexture*, const char*> known[] = {{t.rt, "rt"}, {t.ds, "ds"}, {t.tex, "tex"}, {t.pal, "pal"}};
				// A target read while bound is read through its feedback resource.
				for (const auto& [tex, n] : known)
					for (const ID3D12Resource* r : {static_cast<GSTexture12*>(tex)->GetResource(), static_cast<GSTexture12*>(tex)->GetFeedbackResource()})
						if (r && id == reinterpret_cast<uintptr_t>(r))
							return n;
				return "other";
			};
			const BindingTable d12 = RunBindingTable(m_dev.get(), name, false, texture_barriers);
			ASSERT_EQ(d12.cases.size(), vk.cases.size());
			for (size_t i = 0; i < d12.cases.size(); i++)
			{
				Lines want = d12.cases[i];
				// Outside the feedback-loop layout Vulkan samples a copy of the depth it tests.
				if (!depth_in_place && std::string(BindCases()[i].name) == "depth sampled while bound")
					for (std::string& line : want)
						if (const size_t at = line.find("slot0 ds "); at != std::string::npos)
							line.replace(at, 9, "slot0 other ");
				EXPECT_EQ(want, vk.cases[i]) << BindCases()[i].name;
			}
			ASSERT_EQ(d12.clip.size(), vk.clip.size());
			for (size_t i = 0; i < d12.clip.size(); i++)
				EXPECT_EQ(d12.clip[i], vk.clip[i]) << "colour clip step " << i;
			EXPECT_EQ(D3D12StandIn::TakeErrors(), Lines{});
		}
	}

	INSTANTIATE_TEST_SUITE_P(Models, RenderHWTest,
		::testing::Values(Model{false, false}, Model{false, true}, Model{true, false}, Model{true, true}),
		[](const ::testing::TestParamInfo<Model>& i) {
			return std::string(i.param.enhanced ? "Enhanced" : "Legacy") + (i.param.texture_barriers ? "TextureBarriers" : "Copies");
		});
} // namespace
