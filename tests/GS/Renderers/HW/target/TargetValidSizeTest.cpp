// The frame-target size a draw needs.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	class ValidSizeTest : public HwRendererTest
	{
	protected:
		void TearDown() override
		{
			BackToOwnEnvironment();
			HwRendererTest::TearDown();
		}
		// The draw from its own environment, the live registers holding the next draw's FBP.
		void Draw(u32 fbp, u32 fbw, u32 nextFbp, const GSRect& d, const GSRect& scissor)
		{
			for (GSDrawingEnvironment* e : {&r->drawEnv, &r->env})
			{
				e->PRIM.U64 = Prim(GS_SPRITE);
				e->CTXT[0].FRAME.U64 = Frame(e == &r->env ? nextFbp : fbp, fbw, PSMCT32);
				e->CTXT[0].TEX0.U64 = 0;
				e->CTXT[0].TEST.U64 = 0;
			}
			r->currentEnv = &r->drawEnv;
			r->currentPrim = &r->drawEnv.PRIM;
			r->UpdateContext();
			TakeContext();
			r->drawRect = d;
			r->currentContext->scissorRect = scissor;
		}
	};

	TEST_F(ValidSizeTest, RoundedToPagesAndGrownByPageRowEffects)
	{
		Draw(0, 10, 0, {0, 0, 100, 50}, {0, 0, 640, 448});
		EXPECT_EQ(r->GetValidSize(nullptr, false), (GSIntPair{640, 64}));

		// One page row followed by the next row's registers: sized to the scissor.
		Draw(0, 10, 10, {0, 0, 640, 32}, {0, 0, 640, 448});
		EXPECT_EQ(r->GetValidSize(nullptr, false), (GSIntPair{640, 448}));
		// Not followed by the next row: one row.
		Draw(0, 10, 3, {0, 0, 640, 32}, {0, 0, 640, 448});
		EXPECT_EQ(r->GetValidSize(nullptr, false), (GSIntPair{640, 32}));
	}

	TEST_F(ValidSizeTest, OversizeRequestsAreClampedWithOneWarning)
	{
		Draw(0, 63, 0, {0, 0, 4096, 4096}, {0, 0, 4096, 4096});
		EXPECT_EQ(r->GetValidSize(nullptr, false), (GSIntPair{2047, 2047}));
		int warnings = 0;
		{
			std::lock_guard lock(fakegs::LogMutex());
			for (const std::string& l : fakegs::LogLines())
				warnings += l.find("Warning: GetValidSize out of bounds, X:4032 Y:4096") != std::string::npos;
		}
		EXPECT_EQ(warnings, 1);
	}
} // namespace

#include "tests/GS/Renderers/SW/SWStreams.h"
#include "tests/GS/Renderers/HW/support/HwStreams.h"

namespace
{
	using hwtest::HwRendererTest;

	// The size remembered for a frame grows with its draws, except with one that blends
	// into the frame without writing depth.
	TEST_F(HwRendererTest, ABlendIntoTheFrameWithoutDepthLeavesTheRememberedSize)
	{
		struct Case
		{
			const char* name;
			bool abe;
			bool zmsk;
			int want_height;
		};
		const Case cases[] = {
			{"opaque", false, true, 128},
			{"blended, depth written", true, false, 128},
			{"blended, depth masked", true, true, 64},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			swr::Stream s = swr::BaseSetup(PSMCT32, PSMZ32, 4);
			s.Write(GIF_A_D_REG_ZBUF_1, hwstreams::Zbuf(0x100, PSMZ32, true));
			hwstreams::Sprite(s, 0, 0, 128, 64, 0x80402010u);
			hwstreams::Sprite(s, 128, 0, 256, 64, 0x80102040u);
			s.Write(GIF_A_D_REG_ZBUF_1, hwstreams::Zbuf(0x100, PSMZ32, c.zmsk));
			s.Write(GIF_A_D_REG_TEST_1, swr::TestReg(false, 1, 0, 0, false, false, true, 1));
			s.Write(GIF_A_D_REG_ALPHA_1, hwstreams::AlphaBlend(0, 1, 0, 1));
			s.AD({{GIF_A_D_REG_PRIM, swr::PrimReg(6, false, false, false, c.abe)}, {GIF_A_D_REG_RGBAQ, swr::Rgbaq(200, 100, 50, 64)},
				{GIF_A_D_REG_XYZ2, swr::Xyz(0, 0, 5)}, {GIF_A_D_REG_XYZ2, swr::Xyz(256, 128, 5)}});
			Play(s.bytes);
			EXPECT_EQ(g_texture_cache->GetTargetSize(0, 4, PSMCT32, 0, 0, false).y, c.want_height);
		}
	}
} // namespace
