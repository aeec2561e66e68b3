// Hardware draws: the TFX pixel-shader macro order, pipelines built from
// their keys, and RenderHW's recorded stream with the cached draw state.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/GS/Renderers/Common/ThreeTriangleDraw.h"

#include <algorithm>

namespace
{
	using d3d12test::DeviceTest;
	using Lines = std::vector<std::string>;

	TEST(TFXPixelShaderMacros, KeepTheirOrder)
	{
		// The whole list is compared, so a macro that is added, dropped, renamed or moved fails
		// the test.
		const std::vector<std::string> golden = {"DX12", "PIXEL_SHADER", "PS_HAS_CONSERVATIVE_DEPTH", "PS_DEPTH_FEEDBACK_SUPPORT", "PS_FST",
			"PS_WMS", "PS_WMT", "PS_ADJS", "PS_ADJT", "PS_AEM_FMT", "PS_AEM", "PS_TFX", "PS_TCC", "PS_DATE", "PS_ATST", "PS_AFAIL", "PS_FOG",
			"PS_IIP", "PS_BLEND_HW", "PS_A_MASKED", "PS_FBA", "PS_FBMASK", "PS_LTF", "PS_TCOFFSETHACK", "PS_POINT_SAMPLER", "PS_REGION_RECT",
			"PS_SHUFFLE", "PS_SHUFFLE_SAME", "PS_PROCESS_BA", "PS_PROCESS_RG", "PS_SHUFFLE_ACROSS", "PS_READ16_SRC", "PS_WRITE_RG",
			"PS_CHANNEL_FETCH", "PS_DEPTH_PALETTE_HIGH", "PS_DEPTH_PALETTE_LOW", "PS_DST_FMT", "PS_DEPTH_FMT", "PS_PAL_FMT", "PS_COLCLIP_HW",
			"PS_RTA_CORRECTION", "PS_RTA_SRC_CORRECTION", "PS_COLCLIP", "PS_BLEND_A", "PS_BLEND_B", "PS_BLEND_C", "PS_BLEND_D",
			"PS_BLEND_MIX", "PS_ROUND_INV", "PS_FIXED_ONE_A", "PS_PABE", "PS_DITHER", "PS_DITHER_ADJUST", "PS_ZCLAMP", "PS_ZFLOOR",
			"PS_SCANMSK", "PS_AUTOMATIC_LOD", "PS_MANUAL_LOD", "PS_TEX_IS_FB", "PS_NO_COLOR", "PS_NO_COLOR1", "PS_ZTST", "PS_AA1", "PS_ABE",
			"PS_ANISOTROPIC_FILTERING", "PS_ROV_COLOR", "PS_ROV_DEPTH"};
		GSDrawConfig::PSSelector sel;
		sel.tfx = 4;
		const ShaderMacroList m = GSDevice12::TFXPixelShaderMacros(sel);
		std::vector<std::string> names;
		for (const auto& [name, value] : m.GetMacros())
			names.push_back(name);
		EXPECT_EQ(names, golden);
		// Position 3 is PS_DEPTH_FEEDBACK_SUPPORT and position 11 is PS_TFX, which carries the 4
		// set in the selector above.
		EXPECT_EQ(m.GetMacros()[3].second, "2");
		EXPECT_EQ(m.GetMacros()[11].second, "4");
	}

	class HardwareDrawTest : public DeviceTest
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			OpenFull();
		}
		using PS = GSDevice12::PipelineSelector;
		// Builds the base key the tests vary. The caller's flags say which targets the pipeline
		// has; everything else not set here keeps its default.
		static PS Key(u32 flags)
		{
			PS p;
			p.ps.tfx = 4;
			p.flags = 2 | flags;
			return p;
		}
		D3D12_GRAPHICS_PIPELINE_STATE_DESC Desc(const PS& p)
		{
			EXPECT_TRUE(m_dev->BindDrawPipeline(p));
			return D3D12StandIn::PipelineDesc(m_dev->GetTFXPipeline(p));
		}
	};

	TEST_F(HardwareDrawTest, PipelinesFollowTheirKeys)
	{
		struct Depth
		{
			u8 ztst, zwe;
			bool enable;
			D3D12_COMPARISON_FUNC func;
		};
		// An always-passing test without writes has no effect, so depth is off for {1, 0}. With
		// writes, {1, 1}, it must stay on, because D3D12 writes no depth while the depth test is
		// disabled. {3, 0} needs it for the comparison itself.
		for (const Depth d : {Depth{1, 0, false, D3D12_COMPARISON_FUNC_ALWAYS}, Depth{1, 1, true, D3D12_COMPARISON_FUNC_ALWAYS},
				 Depth{3, 0, true, D3D12_COMPARISON_FUNC_GREATER}})
		{
			PS p = Key(PS::kRenderTarget | PS::kDepthStencil);
			p.dss.ztst = d.ztst;
			p.dss.zwe = d.zwe;
			const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = Desc(p);
			EXPECT_EQ(desc.DepthStencilState.DepthEnable != 0, d.enable) << int(d.ztst) << int(d.zwe);
			EXPECT_EQ(desc.DepthStencilState.DepthFunc, d.func);
			EXPECT_EQ(desc.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
			EXPECT_EQ(desc.InputLayout.NumElements, 7u);
		}

		// The primitive-ID pass writes red alone with MIN, whatever mask and blend say.
		PS date = Key(PS::kRenderTarget);
		date.ps.date = 1;
		// Asks for all four channels, so the mask of 1 (red) found below can only come from the
		// primitive-ID case overriding it.
		date.cms.wrgba = 0xF;
		const D3D12_GRAPHICS_PIPELINE_STATE_DESC primid = Desc(date);
		EXPECT_EQ(primid.RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
		EXPECT_EQ(primid.BlendState.RenderTarget[0].BlendOp, D3D12_BLEND_OP_MIN);
		EXPECT_EQ(primid.BlendState.RenderTarget[0].RenderTargetWriteMask, 1);

		// Expanding vertex shaders read the vertices themselves.
		PS sprite = Key(PS::kRenderTarget);
		sprite.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
		EXPECT_EQ(Desc(sprite).InputLayout.NumElements, 0u);

		// Blends that change nothing share their shaders but keep their own keys.
		PS off1 = Key(PS::kRenderTarget), off2 = off1;
		// The blend factor differs, but neither key turns blending on, so the two describe the
		// same output under different keys.
		off2.bs.src_factor = 3;
		const size_t before = m_dev->GetTFXPipelineCount();
		const D3D12_GRAPHICS_PIPELINE_STATE_DESC a = Desc(off1), b = Desc(off2);
		// Both keys are new to this device, so two more pipelines show that neither was folded
		// into the other.
		EXPECT_EQ(m_dev->GetTFXPipelineCount(), before + 2);
		// Equal bytecode pointers, not just equal contents, show that both pipelines use one
		// compiled shader.
		EXPECT_EQ(a.PS.pShaderBytecode, b.PS.pShaderBytecode);
		EXPECT_FALSE(b.BlendState.RenderTarget[0].BlendEnable);
	}

	// One ungrouped draw.
	struct Draw : rendertest::ThreeTriangleDraw
	{
		Draw(GSTexture* rt, GSTexture* ds)
			: ThreeTriangleDraw(rt, ds, false)
		{
		}
	};

	TEST_F(HardwareDrawTest, IdenticalDrawsRecordOnlyTheDraw)
	{
		std::unique_ptr<GSTexture> rt(m_dev->CreateSurface(GSTexture::Type::RenderTarget, 64, 64, 1, GSTexture::Format::Color));
		std::unique_ptr<GSTexture> ds(m_dev->CreateSurface(GSTexture::Type::DepthStencil, 64, 64, 1, GSTexture::Format::DepthStencil));
		std::unique_ptr<GSTexture> tex(m_dev->CreateSurface(GSTexture::Type::Texture, 64, 64, 1, GSTexture::Format::Color));
		// Marks the target as cleared, which is why the pass below begins with CLEAR. The depth
		// surface gets no such mark and begins with PRESERVE.
		rt->SetClearColor(0);
		Draw d(rt.get(), ds.get());
		d.config.tex = tex.get();
		d.config.depth.ztst = 1;
		m_dev->RenderHW(d.config);
		// The first draw has set all the cached state, so a repeat with the same config has
		// nothing left to record but its draw.
		EXPECT_EQ(m_dev->GetDirtyFlags() & GSDevice12::DIRTY_FLAG_ALL, 0u);
		EXPECT_EQ(m_dev->GetBoundRootSignature(), GSDevice12::RootSignatureKind::TFX);
		EXPECT_EQ(m_dev->GetBoundTexture(0), static_cast<GSTexture12*>(tex.get())->GetSRVDescriptor());
		// TakeExecuted returns submitted commands only. Nothing has been submitted yet, so this
		// list must be empty, and the later one holds all three draws.
		const Lines first = D3D12StandIn::TakeExecuted();
		m_dev->RenderHW(d.config);
		m_dev->RenderHW(d.config);
		// The pass is ended before submission so that its end follows the last draw in the stream.
		m_dev->EndRenderPass();
		m_dev->ExecuteCommandList(true);
		const Lines l = D3D12StandIn::TakeExecuted();
		EXPECT_TRUE(first.empty());
		const auto begin = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("BeginRenderPass", 0) == 0; });
		ASSERT_NE(begin, l.end());
		EXPECT_EQ(*begin, "BeginRenderPass rt=CLEAR depth=PRESERVE");
		// Each repeat adds its upload's draw and nothing else.
		const auto draw = std::find(l.begin(), l.end(), "DrawIndexedInstanced");
		ASSERT_NE(draw, l.end());
		// Three entries after the first draw are read below, so the list must reach that far.
		ASSERT_LT(draw + 3, l.end());
		// The three draws stand next to each other, so no state command was recorded between them.
		// A repeat that set anything again would push a draw out of its place.
		EXPECT_EQ(*(draw + 1), "DrawIndexedInstanced");
		EXPECT_EQ(*(draw + 2), "DrawIndexedInstanced");
		EXPECT_EQ(*(draw + 3), "EndRenderPass");

		// A utility draw in between switches the root signature and back.
		std::unique_ptr<GSTexture> other(m_dev->CreateSurface(GSTexture::Type::RenderTarget, 64, 64, 1, GSTexture::Format::Color));
		m_dev->StretchRect(tex.get(), {0, 0, 1, 1}, other.get(), {0, 0, 64, 64}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		m_dev->RenderHW(d.config);
		EXPECT_EQ(m_dev->GetBoundRootSignature(), GSDevice12::RootSignatureKind::TFX);
		m_dev->ExecuteCommandList(true);
		const Lines mixed = D3D12StandIn::TakeExecuted();
		// The stretch sets its own root signature in the new list and RenderHW sets the TFX one
		// again, which makes two. A third would mean a redundant switch; only one would mean a
		// draw ran with the wrong signature.
		EXPECT_EQ(std::count(mixed.begin(), mixed.end(), "SetGraphicsRootSignature"), 2);
	}
} // namespace
