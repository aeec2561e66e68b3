// The Direct3D 11 device over its stand-in: creation, the StretchRect
// shader choice and the passes a hardware draw records.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"
#include "tests/GS/Renderers/Common/ThreeTriangleDraw.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "tests/support/WindowInfoFor.h"

#include <imgui.h>

#include <cstring>
#include <filesystem>
#include <functional>

using namespace fakegs;
using Format = GSTexture::Format;
using DAM = GSDrawConfig::DestinationAlphaMode;
using ColClip = GSDrawConfig::ColClipMode;

namespace
{
	// One cache folder in the build tree for every run: the first device
	// compiles, later ones (in this process or the next) read the blobs back.
	const std::string& CacheDir()
	{
		// The lambda runs once per process, on first use, so the directory exists before any
		// caller gets its path.
		static const std::string dir = [] {
			const std::string d = std::string(BRONTAL_BINARY_DIR) + "/tests/gsdevice11_shader_cache";
			std::filesystem::create_directories(d);
			return d;
		}();
		return dir;
	}

	class Device11 : public DeviceTest
	{
	protected:
		// Does not own the device: g_gs_device does. It is null until Open and changes with every
		// further Open.
		GSDevice11* d3d = nullptr;

		// The folders must be in place before Open, because creating the device loads shader
		// sources and reads or fills the cache.
		void SetUp() override
		{
			DeviceTest::SetUp();
			EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
			EmuHost::SetCacheFolder(CacheDir());
		}
		// The feature level and both folders are global, so they are put back for tests that use
		// other fixtures.
		void TearDown() override
		{
			D3D11StandIn::SetFeatureLevel(D3D_FEATURE_LEVEL_11_1);
			DeviceTest::TearDown();
			EmuHost::SetResourcesFolder("resources");
			EmuHost::SetCacheFolder("cache");
		}

		// The old device is destroyed before the new one is constructed, so the two never exist
		// together. dev is cleared so that no test reaches the replaced device through it. d3d is
		// set even when Create fails, and the result must be checked before it is used.
		bool Open()
		{
			g_gs_device.reset();
			g_gs_device = std::make_unique<GSDevice11>();
			d3d = static_cast<GSDevice11*>(g_gs_device.get());
			dev = nullptr;
			return d3d->Create(GSVSyncMode::FIFO, false);
		}

		std::vector<D3D11StandIn::Call> Calls()
		{
			UINT n = 0;
			const D3D11StandIn::Call* c = D3D11StandIn::TakeCalls(d3d->GetD3DContext(), &n);
			return std::vector<D3D11StandIn::Call>(c, c + n);
		}

		// The draws, copies and stencil clears of the calls, in order.
		static std::vector<D3D11StandIn::Call> Work(const std::vector<D3D11StandIn::Call>& calls)
		{
			std::vector<D3D11StandIn::Call> out;
			for (const auto& c : calls)
			{
				const std::string n = c.name;
				// A depth-stencil clear counts only when stencil is its sole flag. Depth clears
				// and colour clears are left out, so tests that care about those walk through
				// Calls() themselves.
				if (n == "Draw" || n == "DrawIndexed" || n == "CopySubresourceRegion" || n == "CopyResource" ||
					(n == "ClearDepthStencilView" && c.args[0] == D3D11_CLEAR_STENCIL))
					out.push_back(c);
			}
			return out;
		}
		// Joins the names with spaces, giving an empty string for no calls, so one comparison
		// checks the number, kind and order of the calls.
		static std::string Names(const std::vector<D3D11StandIn::Call>& calls)
		{
			std::string s;
			for (const auto& c : calls)
				s += std::string(s.empty() ? "" : " ") + c.name;
			return s;
		}
		// Goes from the bound view to its resource, because the resource is what can be compared
		// with Res(). The pipeline is the state captured with that call.
		static ID3D11Resource* Target(const D3D11StandIn::Call& c, int i = 0)
		{
			return D3D11StandIn::ViewResource(c.pipeline.rtv[i]);
		}
		// The cast is unchecked: it holds only for textures created by the Direct3D 11 device.
		static ID3D11Resource* Res(GSTexture* t) { return static_cast<GSTexture11*>(t)->GetD3DTexture(); }
	};

	TEST_F(Device11, CreatesAtEachFeatureLevel)
	{
		ASSERT_TRUE(Open());
		EXPECT_EQ(d3d->GetRenderAPI(), GSRenderAPI::D3D11);
		EXPECT_TRUE(d3d->Features().vs_expand);
		EXPECT_TRUE(d3d->Features().primitive_id);
		EXPECT_TRUE(d3d->Features().dxt_textures);
		EXPECT_FALSE(d3d->Features().rov) << "a software adapter has no ROVs";
		EXPECT_EQ(d3d->GetMaxTextureSize(), 16384);
		// rfind with position 0 can match only at the start, so this is a prefix test; the rest of
		// the driver text is not fixed.
		EXPECT_EQ(d3d->GetDriverInfo().rfind("Unknown Feature Level\n", 0), 0u);
		EXPECT_EQ(d3d->GetName(), "Brontal Software Adapter");
		// Must be checked before the second Open, which is expected to log this warning.
		EXPECT_FALSE(Logged("feature_level_warning"));

		// The level is read when a device is created, so it is set first and a new device opened.
		// Level 10.0 loses vertex-shader expansion and halves the largest texture size from 16384
		// to 8192.
		D3D11StandIn::SetFeatureLevel(D3D_FEATURE_LEVEL_10_0);
		ASSERT_TRUE(Open());
		EXPECT_EQ(d3d->GetFeatureLevel(), static_cast<u32>(D3D_FEATURE_LEVEL_10_0));
		EXPECT_FALSE(d3d->Features().vs_expand);
		EXPECT_EQ(d3d->GetMaxTextureSize(), 8192);
		EXPECT_EQ(d3d->GetDriverInfo().rfind("D3D_FEATURE_LEVEL_10_0\n", 0), 0u);
		EXPECT_TRUE(Logged("OSD [d3d11_feature_level_warning]"));
	}

	TEST_F(Device11, FailedDeviceIsReported)
	{
		// 0x887A0005 in the expected message is the value of DXGI_ERROR_DEVICE_REMOVED, so the log
		// carries the error of the failed call.
		D3D11StandIn::FailNextDevice(DXGI_ERROR_DEVICE_REMOVED);
		EXPECT_FALSE(Open());
		EXPECT_TRUE(Logged("Failed to create D3D11 device: 0x887A0005. A GPU which supports Direct3D Feature Level 10.0 is required."));
	}

	TEST_F(Device11, StretchRectPicksShaderBlendAndSampler)
	{
		ASSERT_TRUE(Open());
		GSTexture* src = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		GSTexture* dst = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		GSTexture* depth = d3d->CreateDepthStencil(16, 16, false);
		ASSERT_TRUE(src && dst && depth);
		const struct
		{
			ShaderConvertSelector sel;
			bool linear;
			// Index into the conversion shader table. COPY and RTA_CORRECTION always take their
			// full-mask entry here, 41 + 15 and 57 + 15; the selector's own mask is applied by the
			// blend state instead. COPY with mask 3 thus uses shader 56 and blend state 3.
			u32 shader;
			u8 blend_mask;
			// The sampler expected, which is not simply the opposite of linear: both
			// RGBA8_TO_DEPTH rows ask for linear and still get point sampling, with or without the
			// bilinear shader.
			bool point;
			bool to_depth;
		} cases[] = {
			{ShaderConvertSelector(ShaderConvert::COPY, 3), true, 41 + 15, 3, false, false},
			{ShaderConvertSelector(ShaderConvert::RTA_CORRECTION, 15), false, 57 + 15, 15, true, false},
			{ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH24, 15), true, 20, 15, true, true},
			{ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH16, 15, true, true), true, 27, 15, true, true},
			{ShaderConvertSelector(ShaderConvert::DEPTH32_TO_RGB8, 15), false, 14, 15, true, false},
			{ShaderConvertSelector(ShaderConvert::DEPTH_COPY, 15, true), false, 1, 15, true, true},
			{ShaderConvertSelector(ShaderConvert::YUV, 8), true, 40, 8, false, false},
		};
		for (const auto& c : cases)
		{
			Calls();
			d3d->StretchRect(src, GSVector4{0, 0, 1, 1}, c.to_depth ? depth : dst, GSVector4{0, 0, 16, 16}, c.sel, c.linear);
			const auto work = Work(Calls());
			// Exactly one draw is required before work[0] is read. The four vertices checked below
			// form the quad as a triangle strip.
			ASSERT_EQ(Names(work), "Draw") << c.sel.key;
			const D3D11StandIn::Pipeline& p = work[0].pipeline;
			EXPECT_EQ(p.ps, d3d->GetConvertShader(c.shader)) << c.sel.key;
			EXPECT_EQ(p.blend, d3d->GetConvertBlendState(c.blend_mask)) << c.sel.key;
			EXPECT_EQ(p.sampler, c.point ? d3d->GetPointSampler() : d3d->GetLinearSampler()) << c.sel.key;
			EXPECT_EQ(p.topology, static_cast<UINT>(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP));
			EXPECT_EQ(work[0].args[0], 4u);
			// A depth destination is bound through the depth-stencil view, a colour one through
			// render target slot 0.
			EXPECT_EQ(c.to_depth ? D3D11StandIn::ViewResource(p.dsv) : Target(work[0]), Res(c.to_depth ? depth : dst));
		}
		// Both depth-to-16/32-bit conversions are one shader text and macro set.
		const u32 a = GSDevice11::ConvertShaderIndex(ShaderConvertSelector(ShaderConvert::DEPTH32_TO_16_BITS, 15));
		const u32 b = GSDevice11::ConvertShaderIndex(ShaderConvertSelector(ShaderConvert::DEPTH32_TO_32_BITS, 15));
		// The two selectors may have different table indices, so the test compares what a shader
		// is built from: its macros and its entry point.
		EXPECT_EQ(ConvertShaderTable::Macros(a).GetMacros(), ConvertShaderTable::Macros(b).GetMacros());
		EXPECT_STREQ(ShaderConvertEntryName(ShaderConvert::DEPTH32_TO_16_BITS), ShaderConvertEntryName(ShaderConvert::DEPTH32_TO_32_BITS));
		// Textures return to the pool of the device that made them, so this has to happen while
		// that device still exists.
		d3d->Recycle(src);
		d3d->Recycle(dst);
		d3d->Recycle(depth);
	}

	using Draw = rendertest::ThreeTriangleDraw;

	TEST_F(Device11, RenderHWRecordsTheDocumentedPasses)
	{
		// Set before Open, because barrier support is settled while the device is created.
		GSConfig.OverrideTextureBarriers = 1; // full barriers by copying
		ASSERT_TRUE(Open());
		GSTexture* rt = d3d->CreateRenderTarget(64, 64, Format::Color, false);
		GSTexture* ds = d3d->CreateDepthStencil(64, 64, false);
		ASSERT_TRUE(rt && ds);

		// The stencil is cleared, a quad with the DATM shader marks it, and the main draw then
		// tests against reference 1. That is three calls, the first two without a colour target.
		const auto datm_stencil = [&](Draw& d) {
			d.config.destination_alpha = DAM::Stencil;
			d.config.datm = 1;
			d.config.depth.date = 1;
		};
		// A quad initialises an image, the draw's triangles then write primitive IDs into it, and
		// the main draw reads it while writing the real target.
		const auto primid = [&](Draw& d) {
			d.config.destination_alpha = DAM::PrimIDTracking;
			d.config.datm = 2;
		};
		// The areas drawn and sampled lie far apart: two copies take 2 * 64 texels, while one box
		// around both would take 40 * 40 = 1600. Separate copies are expected.
		const auto split_copies = [&](Draw& d) {
			d.config.require_one_barrier = true;
			d.config.tex_hazard = GSDrawConfig::TextureHazard::RT;
			d.config.tex = rt;
			d.config.drawarea = {0, 0, 8, 8};
			d.config.samplearea = {32, 32, 40, 40};
		};
		// The sampled 8x4 area lies inside the 8x8 draw area, so one copy covers both. The sample
		// area must be set after split_copies, which would overwrite it.
		const auto union_copy = [&](Draw& d) {
			split_copies(d);
			d.config.samplearea = {0, 0, 8, 4};
		};
		// Each of the three groups may read what the one before it wrote, so the target is copied
		// again before each group's draw, giving three pairs.
		const auto full = [&](Draw& d) {
			d.config.require_full_barrier = true;
			d.config.ps.tex_is_fb = 1;
		};
		const auto multi = [&](Draw& d) {
			d.config.blend_multi_pass.enable = true;
			d.config.blend_multi_pass.blend_hw = 2;
		};
		// The second pass starts as a copy of the main selector and changes only atst. Anything a
		// case sets in config.ps must come before this copy to reach both passes.
		const auto second = [&](Draw& d) {
			d.config.alpha_second_pass.enable = true;
			d.config.alpha_second_pass.ps = d.config.ps;
			d.config.alpha_second_pass.ps.atst = 1;
			d.config.alpha_second_pass.ps_aref = 64.0f;
		};
		const struct
		{
			const char* name;
			// std::function is needed because each lambda has its own type and some of them
			// capture.
			std::function<void(Draw&)> setup;
			const char* work;
		} cases[] = {
			{"plain", [](Draw&) {}, "DrawIndexed"},
			{"DATE stencil", datm_stencil, "ClearDepthStencilView Draw DrawIndexed"},
			{"DATE prim-ID", primid, "Draw DrawIndexed DrawIndexed"},
			{"split barrier copies", split_copies, "CopySubresourceRegion CopySubresourceRegion DrawIndexed"},
			{"union barrier copy", union_copy, "CopySubresourceRegion DrawIndexed"},
			{"full barrier", full,
				"CopySubresourceRegion DrawIndexed CopySubresourceRegion DrawIndexed CopySubresourceRegion DrawIndexed"},
			{"multi-pass", multi, "DrawIndexed DrawIndexed"},
			{"second alpha pass", second, "DrawIndexed DrawIndexed"},
		};
		for (const auto& c : cases)
		{
			// A fresh draw for each case keeps one setup from leaking into the next. config points
			// into the vectors of d, so d must live until RenderHW returns.
			Draw d(rt, ds);
			c.setup(d);
			Calls();
			d3d->RenderHW(d.config);
			const auto work = Work(Calls());
			EXPECT_EQ(Names(work), c.work) << c.name;
			// The comparison above does not stop the test, so an empty list must be skipped before
			// back() is called.
			if (work.empty())
				continue;
			const D3D11StandIn::Call& main = work.back();
			if (std::string(c.name) == "DATE stencil")
			{
				// Shader 3 matches datm 1. With no render target bound, this pass can change only
				// the stencil of ds.
				EXPECT_EQ(work[1].pipeline.ps, d3d->GetConvertShader(3)) << "DATM_1";
				EXPECT_EQ(work[1].pipeline.depth_stencil, d3d->GetDATEStencilState());
				EXPECT_EQ(work[1].pipeline.rtv[0], nullptr);
				EXPECT_EQ(D3D11StandIn::ViewResource(work[1].pipeline.dsv), Res(ds));
				EXPECT_EQ(main.pipeline.stencil_ref, 1u);
			}
			if (std::string(c.name) == "DATE prim-ID")
			{
				// The init shader is chosen by datm, here 2.
				EXPECT_EQ(work[0].pipeline.ps, d3d->GetPrimIDInitShader(2));
				ID3D11Resource* image = Target(work[0]);
				EXPECT_EQ(Target(work[1]), image) << "the prim-ID pass draws into the image";
				EXPECT_EQ(Target(work[2]), Res(rt));
				EXPECT_NE(main.pipeline.srv[3], nullptr) << "the main pass reads the image";
				EXPECT_NE(work[1].pipeline.ps, main.pipeline.ps) << "the main pass is re-selected with PS_DATE 3";
			}
			if (std::string(c.name) == "split barrier copies")
			{
				// The draw area is copied first, at left edge 0, then the sampled area at 32.
				EXPECT_EQ(work[0].box.left, 0u);
				EXPECT_EQ(work[1].box.left, 32u);
				EXPECT_NE(main.pipeline.srv[2], nullptr);
				// Slot 0 is the draw's texture and slot 2 the copy of the target. Direct3D 11
				// cannot read a texture while it is bound as output, so a draw that samples its
				// own target must get the copy in both.
				EXPECT_EQ(main.pipeline.srv[0], main.pipeline.srv[2]) << "the hazard reads the copy";
			}
			if (std::string(c.name) == "full barrier")
			{
				// The second copy uses the second bounding box, which starts at x = 8.
				EXPECT_EQ(work[2].box.left, 8u);
				// The difference between the start indices is checked, not their values, because
				// the draw's indices may begin anywhere in the stream buffer. One primitive of 3
				// indices per group moves the start by 3.
				EXPECT_EQ(work[3].args[1] - work[1].args[1], 3u) << "each entry draws its own indices";
				EXPECT_EQ(work[3].args[0], 3u);
			}
			if (std::string(c.name) == "multi-pass" || std::string(c.name) == "second alpha pass")
			{
				// The passes must use different pixel shaders; an equal one would mean the second
				// selector was not applied.
				EXPECT_NE(work[0].pipeline.ps, work[1].pipeline.ps) << c.name;
			}
		}
		d3d->Recycle(rt);
		d3d->Recycle(ds);
	}

	TEST_F(Device11, ColourClipModes)
	{
		ASSERT_TRUE(Open());
		GSTexture* rt = d3d->CreateRenderTarget(64, 64, Format::Color, false);
		ASSERT_NE(rt, nullptr);
		const u32 init = GSDevice11::ConvertShaderIndex(ShaderConvertSelector(ShaderConvert::COLCLIP_INIT, 15));
		const u32 resolve = GSDevice11::ConvertShaderIndex(ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15));
		// The steps share one device and run in order, since the colour-clip target held by one is
		// the starting point of the next. The first two leave it held, the third resolves it, and
		// the last two begin without one.
		const struct
		{
			ColClip mode;
			// What the draw itself asks for. Step two asks for no clipping, yet the held target
			// stays in use and no conversion pass is added.
			bool colclip_hw;
			const char* work;
			bool held_after;
		} steps[] = {
			{ColClip::ConvertOnly, true, "Draw DrawIndexed", true}, // init over the whole target, kept
			{ColClip::NoModify, false, "DrawIndexed", true},         // a held target keeps clipping on
			{ColClip::EarlyResolve, false, "Draw DrawIndexed", false}, // resolved before, no new one
			{ColClip::ConvertAndResolve, true, "Draw DrawIndexed Draw", false},
			{ColClip::ResolveOnly, true, "Draw DrawIndexed Draw", false},
		};
		for (const auto& s : steps)
		{
			Draw d(rt, nullptr);
			d.config.colclip_mode = s.mode;
			d.config.ps.colclip_hw = s.colclip_hw;
			d.config.drawarea = {8, 8, 24, 24};
			// Read before RenderHW, which may create or release the target; it decides which
			// conversion the first pass should be.
			const bool held_before = d3d->GetColorClipTarget() != nullptr;
			Calls();
			d3d->RenderHW(d.config);
			const auto work = Work(Calls());
			EXPECT_EQ(Names(work), s.work) << static_cast<int>(s.mode);
			EXPECT_EQ(d3d->GetColorClipTarget() != nullptr, s.held_after) << static_cast<int>(s.mode);
			// A lone draw has no conversion pass to inspect.
			if (work.size() < 2)
				continue;
			// A target already held can only be resolved here, as in EarlyResolve; without one,
			// the first pass fills a new target by the init shader.
			EXPECT_EQ(work[0].pipeline.ps, d3d->GetConvertShader(held_before ? resolve : init)) << static_cast<int>(s.mode);
			if (!held_before)
			{
				EXPECT_NE(Target(work[1]), Res(rt)) << "the main pass draws into the colour-clip target";
			}
			// Three calls are init, main draw and resolve, and the resolve must write back to the
			// real target.
			if (work.size() == 3)
			{
				EXPECT_EQ(work[2].pipeline.ps, d3d->GetConvertShader(resolve));
				EXPECT_EQ(Target(work[2]), Res(rt));
			}
		}
		d3d->Recycle(rt);
	}

	TEST_F(Device11, StreamBufferBounds)
	{
		ASSERT_TRUE(Open());
		// The spare 32 bytes keep the source large enough for the oversized request too, so the
		// refusal depends only on the stream buffer's size.
		std::vector<u8> big(GSDevice11::VERTEX_BUFFER_SIZE + 32);
		EXPECT_TRUE(d3d->IASetVertexBuffer(big.data(), 32, GSDevice11::VERTEX_BUFFER_SIZE / 32)) << "exactly 32 MiB fits";
		// One vertex more than fits is refused outright; the upload is not shortened or split.
		EXPECT_FALSE(d3d->IASetVertexBuffer(big.data(), 32, GSDevice11::VERTEX_BUFFER_SIZE / 32 + 1));
		std::vector<u16> idx(GSDevice11::MAX_INDICES + 1);
		// Filling the buffer exactly leaves no room behind the write position, which sets up the
		// wrap tested below.
		EXPECT_TRUE(d3d->IAUploadIndices(idx.data(), GSDevice11::MAX_INDICES));
		EXPECT_FALSE(d3d->IAUploadIndices(idx.data(), GSDevice11::MAX_INDICES + 1));
		// A second upload that does not fit after the first wraps with a discard.
		Calls();
		EXPECT_TRUE(d3d->IAUploadIndices(idx.data(), 6));
		bool discard = false;
		// The last Map decides the result. Discard gives the driver fresh memory, so data still
		// read by earlier draws is not overwritten.
		for (const auto& c : Calls())
			if (std::string(c.name) == "Map")
				discard = c.args[0] == D3D11_MAP_WRITE_DISCARD;
		EXPECT_TRUE(discard);
	}

	TEST_F(Device11, PixelSelectorWithoutTextureHasNoSampler)
	{
		ASSERT_TRUE(Open());
		GSDrawConfig::PSSelector ps;
		// tfx 4 is the untextured setting, also used by ThreeTriangleDraw. It leaves the sampler
		// null but still needs a pixel shader, while tfx 0 selects a sampler.
		ps.tfx = 4;
		d3d->SetupPS(ps, nullptr, GSDrawConfig::SamplerSelector());
		EXPECT_EQ(d3d->GetPendingSampler(), nullptr);
		EXPECT_NE(d3d->GetBoundPixelShader(), nullptr);
		ps.tfx = 0;
		d3d->SetupPS(ps, nullptr, GSDrawConfig::SamplerSelector());
		EXPECT_NE(d3d->GetPendingSampler(), nullptr);
	}

	TEST_F(Device11, MergeWithBackgroundFeedbackClearsTwice)
	{
		ASSERT_TRUE(Open());
		GSTexture* c2 = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		GSTexture* fb = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		GSTexture* dst = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		// Circuit 1 has no source, circuit 2 reads c2, and the third entry is the target for the
		// feedback.
		GSTexture* src[3] = {nullptr, c2, fb};
		GSVector4 sr[2] = {{0, 0, 1, 1}, {0, 0, 1, 1}};
		GSVector4 dr[3] = {{0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 16, 16}};
		GSRegPMODE pmode = {};
		pmode.EN2 = 1;
		pmode.SLBG = 1;
		GSRegGeneric extbuf = {};
		extbuf.DATA = 1u << 20; // FBIN 1: circuit 2 feeds back
		Calls();
		d3d->DoMerge(src, sr, dst, dr, pmode, extbuf, 0x80402010u, false);
		// Only clears that reached the context are counted. The second one exists just as state on
		// dst, which is why the next checks ask for ClearPending and its colour.
		int clears = 0;
		for (const auto& c : Calls())
			clears += std::string(c.name) == "ClearRenderTargetView";
		// The first clear lands before circuit 2 is drawn; the second waits
		// for the next use of the destination.
		EXPECT_EQ(clears, 1);
		EXPECT_EQ(dst->GetState(), GSTexture::State::ClearPending);
		EXPECT_EQ(dst->GetClearColor(), 0x80402010u);
		d3d->Recycle(c2);
		d3d->Recycle(fb);
		d3d->Recycle(dst);
	}

	TEST_F(Device11, OutputsAreUnboundAsInputsAndKeptWhenTheySuit)
	{
		ASSERT_TRUE(Open());
		GSTexture* a = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		GSTexture* b = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		GSTexture* ds = d3d->CreateDepthStencil(32, 32, false);
		const GSVector4 all{0, 0, 32, 32};
		// Leaves a bound in the input slot, the condition the next stretch has to resolve.
		d3d->StretchRect(a, GSVector4{0, 0, 1, 1}, b, all, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		Calls();
		// a was the input of the last pass; drawing into it unbinds it first.
		d3d->StretchRect(b, GSVector4{0, 0, 1, 1}, a, all, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		const auto calls = Calls();
		// calls.size() means not found. If no unbind is recorded, its index cannot be below that
		// of the bind and the check fails.
		size_t unbind = calls.size(), bind = calls.size();
		for (size_t i = 0; i < calls.size(); i++)
		{
			const std::string n = calls[i].name;
			// Only the first null binding counts; later ones say nothing about the order before
			// the target was bound.
			if (n == "PSSetShaderResources" && calls[i].object == nullptr && unbind == calls.size())
				unbind = i;
			if (n == "OMSetRenderTargets" && bind == calls.size())
				bind = i;
		}
		EXPECT_LT(unbind, bind) << "the input slot is emptied before the target is bound";
		const auto work = Work(calls);
		ASSERT_FALSE(work.empty());
		EXPECT_NE(D3D11StandIn::ViewResource(work.back().pipeline.srv[0]), Res(a));

		// A depth-only draw keeps the bound colour target of its size: no new pass.
		Draw colour(a, ds);
		d3d->RenderHW(colour.config);
		// The counter is compared before and after, because the earlier passes have already raised
		// it.
		const double passes = g_perfmon.counters[GSPerfMon::RenderPasses];
		Draw depth_only(nullptr, ds);
		Calls();
		d3d->RenderHW(depth_only.config);
		EXPECT_EQ(g_perfmon.counters[GSPerfMon::RenderPasses], passes);
		// The draw has no colour target of its own, yet a is still bound, since replacing it would
		// have started a new render pass.
		EXPECT_EQ(Target(Work(Calls()).back()), Res(a));
		d3d->Recycle(a);
		d3d->Recycle(b);
		d3d->Recycle(ds);
	}

	TEST_F(Device11, MultiStretchRectsGroupAndSplitBatches)
	{
		ASSERT_TRUE(Open());
		GSTexture* s1 = d3d->CreateRenderTarget(8, 8, Format::Color, false);
		GSTexture* s2 = d3d->CreateRenderTarget(8, 8, Format::Color, false);
		GSTexture* dst = d3d->CreateRenderTarget(64, 64, Format::Color, false);
		// 16384 quads fill the 16-bit index range; one more starts a new batch.
		std::vector<MultiStretchRect> rects(16385 + 2);
		for (size_t i = 0; i < rects.size(); i++)
			rects[i] = {GSVector4{0, 0, 1, 1}, GSVector4{0, 0, 1, 1}, i < 16385 ? s1 : s2, 0, 15};
		// A different write mask ends a batch even when the source stays the same, so the last two
		// rectangles are drawn separately.
		rects.back().wmask = 3;
		Calls();
		d3d->DrawMultiStretchRects(rects.data(), static_cast<u32>(rects.size()), dst, ShaderConvert::COPY);
		std::vector<UINT> counts;
		for (const auto& c : Work(Calls()))
			counts.push_back(c.args[0]);
		// Quads of a batch are stitched: 5 indices for the first, 6 for each other.
		EXPECT_EQ(counts, (std::vector<UINT>{16384 * 6 - 1, 5, 5, 5}));
		d3d->Recycle(s1);
		d3d->Recycle(s2);
		d3d->Recycle(dst);
	}

	TEST_F(Device11, CopyRectKeepsClearsOutsideTheCopy)
	{
		ASSERT_TRUE(Open());
		GSTexture* small = d3d->CreateRenderTarget(16, 16, Format::Color, false);
		GSTexture* big = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		GSTexture* ds1 = d3d->CreateDepthStencil(16, 16, false);
		GSTexture* ds2 = d3d->CreateDepthStencil(32, 32, false);
		// A whole depth texture into one of another size does nothing.
		Calls();
		d3d->CopyRect(ds1, ds2, ds1->GetRect(), 0, 0);
		EXPECT_EQ(Names(Work(Calls())), "");

		// Both pending clears differ: the destination's lands before the
		// copy, so the part the copy does not cover keeps it.
		d3d->ClearRenderTarget(small, 0xFF0000FFu);
		d3d->ClearRenderTarget(big, 0xFF00FF00u);
		Calls();
		d3d->CopyRect(small, big, small->GetRect(), 0, 0);
		std::string seq;
		// Matching by prefix takes in colour clears, which Work() leaves out.
		for (const auto& c : Calls())
			if (std::string(c.name).rfind("Clear", 0) == 0 || std::string(c.name).rfind("Copy", 0) == 0)
				seq += std::string(seq.empty() ? "" : " ") + c.name;
		EXPECT_EQ(seq, "ClearRenderTargetView ClearRenderTargetView CopySubresourceRegion");
		UINT pitch;
		const u32* px = reinterpret_cast<const u32*>(D3D11StandIn::Bytes(Res(big), 0, &pitch));
		// Both texels are in row 0, so the pitch is not needed. x = 0 lies inside the 16-wide copy
		// and has the source colour; x = 31 lies outside and keeps the clear colour of big.
		EXPECT_EQ(px[0], 0xFF0000FFu);
		EXPECT_EQ(px[31], 0xFF00FF00u);
		// Valid means no clear is still waiting, as one carried out later would wipe the copied
		// part.
		EXPECT_EQ(big->GetState(), GSTexture::State::Valid);
		for (GSTexture* t : {small, big, ds1, ds2})
			d3d->Recycle(t);
	}

	// Adds a window, so that Open also creates a swap chain and frames can be presented.
	class Device11Window : public Device11
	{
	protected:
		int window = 0;
		void SetUp() override
		{
			Device11::SetUp();
			EmuHost::SetRenderWindowInfo(testsupport::windowInfoFor(&window, 640, 480));
			// Presents and swap chains are recorded globally, so leftovers from earlier tests are
			// dropped before this one counts its own.
			DXGIStandIn::TakePresents();
			DXGIStandIn::TakeSwapChains();
		}
		void TearDown() override
		{
			// Failures that were requested but not used up would otherwise hit the next test's
			// swap chain.
			DXGIStandIn::FailNextSwapChains(0);
			DXGIStandIn::SetAllowTearing(true);
			EmuHost::SetRenderWindowInfo(WindowInfo{});
			Device11::TearDown();
		}
		// EndPresent may follow only a BeginPresent that returned OK. A skipped frame therefore
		// yields an empty list, which tests must check before reading presents[0].
		std::vector<DXGIStandIn::Present> PresentFrame()
		{
			if (d3d->BeginPresent(false) == GSDevice::PresentResult::OK)
				d3d->EndPresent();
			return DXGIStandIn::TakePresents();
		}
	};

	TEST_F(Device11Window, VSyncModesPresentAndRebuildOnlyForMailbox)
	{
		ASSERT_TRUE(Open());
		ASSERT_TRUE(d3d->HasSurface());
		auto chains = DXGIStandIn::TakeSwapChains();
		ASSERT_EQ(chains.size(), 1u);
		EXPECT_EQ(chains[0].SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
		EXPECT_EQ(chains[0].BufferCount, 2u);
		EXPECT_EQ(chains[0].Flags, DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
		DXGIStandIn::TakePresents(); // the first, blank one

		// FIFO and Disabled share two buffers and differ only in the present arguments, so
		// switching between them keeps the chain. Mailbox needs a third buffer, so entering and
		// leaving it both rebuild. Disabled appears twice to show both ways in, and the order of
		// the steps matters.
		const struct
		{
			GSVSyncMode mode;
			bool rebuilt;
			UINT buffers;
			UINT sync;
			// DXGI accepts the tearing flag only with sync interval 0, so FIFO must not pass it.
			UINT flags;
		} steps[] = {
			{GSVSyncMode::FIFO, false, 2, 1, 0},
			{GSVSyncMode::Disabled, false, 2, 0, DXGI_PRESENT_ALLOW_TEARING},
			{GSVSyncMode::Mailbox, true, 3, 0, 0},
			{GSVSyncMode::Disabled, true, 2, 0, DXGI_PRESENT_ALLOW_TEARING},
		};
		for (const auto& s : steps)
		{
			d3d->SetVSyncMode(s.mode, false);
			EXPECT_EQ(DXGIStandIn::TakeSwapChains().size(), s.rebuilt ? 1u : 0u) << static_cast<int>(s.mode);
			// Drops whatever the mode change itself presented, so that exactly one present is
			// counted.
			DXGIStandIn::TakePresents();
			const auto presents = PresentFrame();
			ASSERT_EQ(presents.size(), 1u);
			EXPECT_EQ(presents[0].buffer_count, s.buffers);
			EXPECT_EQ(presents[0].sync_interval, s.sync);
			EXPECT_EQ(presents[0].flags, s.flags);
		}
		// Asking to skip the frame is enough for FrameSkipped, although the surface is usable.
		EXPECT_EQ(d3d->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
	}

	TEST_F(Device11Window, SwapChainFallsBackToDiscardThenFails)
	{
		// One failure hits the flip-model attempt and the second attempt succeeds. Only successful
		// chains are recorded, hence a single entry.
		DXGIStandIn::FailNextSwapChains(1);
		ASSERT_TRUE(Open());
		EXPECT_TRUE(Logged("D3D11: Failed to create a flip-discard swap chain, trying discard."));
		const auto chains = DXGIStandIn::TakeSwapChains();
		ASSERT_EQ(chains.size(), 1u);
		EXPECT_EQ(chains[0].SwapEffect, DXGI_SWAP_EFFECT_DISCARD);
		EXPECT_EQ(chains[0].Flags, 0u);
		// Disabled would normally present with tearing, so this shows the flag being held back for
		// a chain created without it.
		d3d->SetVSyncMode(GSVSyncMode::Disabled, false);
		DXGIStandIn::TakePresents();
		const auto presents = PresentFrame();
		ASSERT_EQ(presents.size(), 1u);
		EXPECT_EQ(presents[0].flags, 0u) << "no tearing without the flip model";

		// With both attempts failing there is no surface, and opening the device fails as a whole.
		DXGIStandIn::FailNextSwapChains(2);
		EXPECT_FALSE(Open());
		EXPECT_TRUE(Logged("D3D11: CreateSwapChainForHwnd failed: 0x887A0005"));
	}

	TEST_F(Device11Window, ResizeOnlyOnAChange)
	{
		ASSERT_TRUE(Open());
		DXGIStandIn::TakePresents();
		Calls();
		// Same size as the window: only the scale is stored, and no call may reach the context.
		d3d->ResizeWindow(640, 480, 2.0f);
		EXPECT_TRUE(Calls().empty());
		EXPECT_EQ(d3d->GetWindowInfo().surface_scale, 2.0f);
		d3d->ResizeWindow(800, 600, 1.0f);
		EXPECT_EQ(d3d->GetWindowWidth(), 800);
		EXPECT_EQ(d3d->GetWindowHeight(), 600);
		const auto presents = PresentFrame();
		ASSERT_EQ(presents.size(), 1u);
		EXPECT_EQ(presents[0].width, 800u);
		// The same assertion is expected further down, so its absence has to be checked before the
		// failing resize.
		EXPECT_FALSE(Asserted("Failed to recreate swap chain RTV"));

		// A rebuild that fails drops the surface; presents are skipped.
		D3D11StandIn::FailNextCreations(d3d->GetD3DDevice(), 1);
		d3d->ResizeWindow(1024, 768, 1.0f);
		EXPECT_TRUE(Logged("D3D11: ResizeBuffers() failed: 0x8007000E"));
		EXPECT_TRUE(Asserted("Failed to recreate swap chain RTV after resize"));
		EXPECT_FALSE(d3d->HasSurface());
		EXPECT_EQ(d3d->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
	}

	TEST_F(Device11Window, GpuTimingAndStatisticsFollowThePresents)
	{
		ASSERT_TRUE(Open());
		// Timing and statistics are switched on before the first frame, so that this frame already
		// carries queries.
		ASSERT_TRUE(d3d->SetGPUTimingEnabled(true));
		ASSERT_TRUE(d3d->SetGPUStatisticsEnabled(true));
		// The stand-in's clock runs at 1 GHz and moves 1 ms per timestamp:
		// the first frame's queries are read back at the second present.
		PresentFrame();
		PresentFrame();
		// Only the first frame has been read back after two presents: its two timestamps are 1 ms
		// apart. Reading also resets the sum, as the next line shows.
		EXPECT_FLOAT_EQ(d3d->GetAndResetAccumulatedGPUTime(), 1.0f);
		EXPECT_EQ(d3d->GetAndResetAccumulatedGPUTime(), 0.0f);
		u64 vs = 0, ps = 0;
		d3d->GetAndResetGPUStatistics(vs, ps);
		// One statistics query per frame, four invocations of each stage.
		EXPECT_EQ(vs, 8u);
		EXPECT_EQ(ps, 8u);
		EXPECT_TRUE(d3d->SetGPUTimingEnabled(false));
		EXPECT_TRUE(d3d->SetGPUStatisticsEnabled(false));
		PresentFrame();
		EXPECT_EQ(d3d->GetAndResetAccumulatedGPUTime(), 0.0f);
	}

	TEST_F(Device11Window, OverlayIsDrawnIntoThePresentedFrame)
	{
		ASSERT_TRUE(Open());
		ImGui::CreateContext();
		ImGuiIO& io = ImGui::GetIO();
		// Stops ImGui from reading or writing a settings file in the working directory.
		io.IniFilename = nullptr;
		io.DisplaySize = ImVec2(640, 480);
		io.DeltaTime = 1.0f / 60.0f;
		// The font texture must exist before NewFrame, and DisplaySize must be set by then as
		// well, because ImGui asserts on both.
		d3d->UpdateImGuiTextures();
		ImGui::NewFrame();
		ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(50, 40), 0xFF00FF00u);
		Calls();
		DXGIStandIn::TakePresents();
		const auto presents = PresentFrame();
		std::vector<D3D11StandIn::Call> draws;
		for (const auto& c : Calls())
			if (std::string(c.name) == "DrawIndexed")
				draws.push_back(c);
		ASSERT_EQ(draws.size(), 1u);
		EXPECT_EQ(presents.size(), 1u);
		const D3D11StandIn::Pipeline& p = draws[0].pipeline;
		EXPECT_EQ(p.ps, d3d->GetImGuiShader());
		EXPECT_EQ(p.srv[0], io.Fonts->TexID);
		// The size of an ImDrawVert: position and texture coordinate at 8 bytes each and a 4-byte
		// colour.
		EXPECT_EQ(p.vertex_stride, 20u);
		EXPECT_EQ(p.topology, static_cast<UINT>(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST));
		EXPECT_EQ(draws[0].args[0], 6u) << "one filled rectangle";
		// Without a frame begun there is nothing to draw, and nothing breaks.
		Calls();
		PresentFrame();
		for (const auto& c : Calls())
			EXPECT_STRNE(c.name, "DrawIndexed");
		// Done while the context exists, because the font texture's id is kept in its IO data.
		d3d->DestroyImGuiTextures();
		ImGui::DestroyContext();
	}

	TEST_F(Device11, ExpandedDrawsReadTheStructuredVertices)
	{
		// The vertex-shader index buffer of mode 5: the device option with full barriers by copying.
		GSConfig.DeviceOptionBit = true;
		GSConfig.OverrideTextureBarriers = 1;
		ASSERT_TRUE(Open());
		EXPECT_TRUE(d3d->Features().coverage_alpha);
		GSTexture* rt = d3d->CreateRenderTarget(64, 64, Format::Color, false);
		const struct
		{
			// Only mode 5 turns into a plain Draw; the others still use an index buffer.
			u8 expand;
			const char* work;
		} cases[] = {{0, "DrawIndexed"}, {3, "DrawIndexed"}, {4, "DrawIndexed"}, {5, "Draw"}};
		for (const auto& c : cases)
		{
			Draw d(rt, nullptr);
			d.config.vs.expand = c.expand;
			// A second upload starts after the first: the base is not 0.
			d3d->IASetVertexBuffer(d.verts.data(), sizeof(GSVertex), 4);
			Calls();
			d3d->RenderHW(d.config);
			const auto work = Work(Calls());
			EXPECT_EQ(Names(work), c.work) << int(c.expand);
			if (work.empty())
				continue;
			// Expanded draws index from 0 and find their vertices by the push constants.
			EXPECT_EQ(work[0].args[2] == 0, c.expand != 0) << int(c.expand);
			// Mode 5 draws 13 vertices an index, the indices read by the vertex shader.
			if (c.expand == 5)
			{
				// For the nine indices of the draw this makes 9 * 13 = 117 vertices.
				EXPECT_EQ(work[0].args[0], d.config.nindices * 13);
			}
		}
		EXPECT_FALSE(Logged("D3D11: Failed to upload indices"));
		d3d->Recycle(rt);
	}

	// The vertex-shader index buffer exists with the device option, vs_expand
	// and full barriers by copying: 16 MiB at vertex resource slot 5, holding
	// what VSUploadIndices wrote.
	TEST_F(Device11, TheVertexShaderIndexBufferFollowsItsSettings)
	{
		// The first row meets all three conditions; each other row breaks exactly one, so every
		// condition is shown to be needed by itself.
		const struct
		{
			bool option, disableExpand;
			u8 barriers;
			bool made;
		} cases[] = {{true, false, 1, true}, {false, false, 1, false}, {true, true, 1, false}, {true, false, 0, false}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "option " << c.option << " no expand " << c.disableExpand << " barriers " << int(c.barriers));
			GSConfig.DeviceOptionBit = c.option;
			GSConfig.DisableVertexShaderExpand = c.disableExpand;
			GSConfig.OverrideTextureBarriers = c.barriers;
			ASSERT_TRUE(Open());
			// The buffer is found through its binding during Open, so the calls must be read
			// before anything else empties the record. It stays null when no such view was bound.
			ID3D11Resource* buffer = nullptr;
			for (const auto& call : Calls())
				if (std::string(call.name) == "VSSetShaderResources" && call.subresource == 5 && call.object)
					buffer = D3D11StandIn::ViewResource(call.object);
			EXPECT_EQ(buffer != nullptr, c.made);
			EXPECT_EQ(d3d->Features().coverage_alpha, c.made);
			const std::vector<u16> idx = {7, 8, 9, 10, 11, 12};
			// Without the buffer the upload reports false, so a caller learns that it has to draw
			// another way.
			EXPECT_EQ(d3d->VSUploadIndices(idx.data(), static_cast<u32>(idx.size())), c.made);
			if (!buffer)
				continue;
			UINT pitch = 0;
			const u8* bytes = D3D11StandIn::Bytes(buffer, 0, &pitch);
			ASSERT_NE(bytes, nullptr);
			// This is the first upload to a new buffer, so the indices lie at its start.
			EXPECT_EQ(std::memcmp(bytes, idx.data(), idx.size() * sizeof(u16)), 0);
			EXPECT_FALSE(d3d->VSUploadIndices(idx.data(), GSDevice11::MAX_INDICES + 1));
		}
	}

	// The downsample pass's constants: factor squared, then the weight, 2.0
	// when the downsample setting is above 2.
	TEST_F(Device11, DownsampleWeightFollowsTheSetting)
	{
		ASSERT_TRUE(Open());
		GSTexture* src = d3d->CreateRenderTarget(64, 64, Format::Color, false);
		GSTexture* dst = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		// Kept outside the loop, so a pass that does not bind the constant buffer again can still
		// be checked through the one found earlier.
		ID3D11Resource* cb = nullptr;
		// The order makes the weight alternate between 1 and 2, so contents left from the previous
		// pass would fail at every step.
		for (const auto& [mode, weight] : {std::pair{0, 1.0f}, std::pair{3, 2.0f}, std::pair{2, 1.0f}, std::pair{4, 2.0f}, std::pair{1, 1.0f}})
		{
			GSConfig.DownsampleMode = static_cast<u8>(mode);
			Calls();
			d3d->FilteredDownsampleTexture(src, dst, 2, GSVector4{0, 0, 0, 0}, GSVector4{0, 0, 32, 32});
			for (const auto& call : Calls())
				if (std::string(call.name) == "PSSetConstantBuffers" && call.subresource == 0 && call.object)
					cb = const_cast<ID3D11Resource*>(static_cast<const ID3D11Resource*>(call.object));
			ASSERT_NE(cb, nullptr);
			UINT pitch = 0;
			float f[2] = {};
			std::memcpy(f, D3D11StandIn::Bytes(cb, 0, &pitch), sizeof(f));
			// The factor passed above is 2, so the first constant is 2 * 2 = 4 for each mode.
			EXPECT_EQ(f[0], 4.0f) << mode;
			EXPECT_EQ(f[1], weight) << mode;
		}
		d3d->Recycle(src);
		d3d->Recycle(dst);
	}

	TEST_F(Device11, DestroyedTexturesLeaveTheStateCache)
	{
		ASSERT_TRUE(Open());
		GSTexture* a = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		GSTexture* b = d3d->CreateRenderTarget(32, 32, Format::Color, false);
		GSTexture* ds = d3d->CreateDepthStencil(32, 32, false);
		// b is drawn into and read by a; both stay in the cache after the draw.
		Draw first(b, ds);
		first.config.tex = a;
		first.config.ps.tfx = 0;
		d3d->RenderHW(first.config);
		// The address is taken while a exists and is only compared later, never followed.
		const void* a_view = static_cast<GSTexture11*>(a)->GetShaderResourceView();
		d3d->Recycle(a);
		d3d->Recycle(b);
		d3d->PurgePool(); // deletes a and b; ds is still held here
		// A draw without a colour target keeps a bound one of matching size, and b had the size of
		// ds. A stale cache entry for b would therefore be picked up by exactly this draw.
		Draw depth_only(nullptr, ds);
		Calls();
		d3d->RenderHW(depth_only.config);
		const auto work = Work(Calls());
		ASSERT_EQ(Names(work), "DrawIndexed");
		EXPECT_EQ(work[0].pipeline.rtv[0], nullptr) << "a destroyed target is not kept bound";
		// Every input slot is checked, since the view could have been left in any of them.
		for (const void* v : work[0].pipeline.srv)
			EXPECT_NE(v, a_view);
		d3d->Recycle(ds);
	}
} // namespace
