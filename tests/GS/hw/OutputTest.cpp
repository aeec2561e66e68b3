// The textures the display circuits show come from the targets draws made.

#include "HwTestSupport.h"

namespace
{
	class OutputTest : public hwtest::HwRendererTest
	{
	protected:
		GSPrivRegSet regs = {};

		void SetUp() override
		{
			HwRendererTest::SetUp();
			r->privRegs = &regs;
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().ZBUF.U64 = u64(1) << 32;
			Ctx().TEST.U64 = 0;
			WholeFrameScissor();
			// Not ending on a page row, so the GPU draws it rather than local memory taking it as a clear.
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80204060, 0, 0, 0, 640, 440), {0, 1});
			r->Draw();
			Show(0, 10, 256);
		}
		// Circuit 0 shows a 640-wide area of `height` lines from page fbp.
		void Show(u32 fbp, u32 fbw, int height)
		{
			GSDisplayCircuit& c = r->displayCircuits.circuits[0];
			r->displayCircuits.videoMode = 1;
			c.enabled = true;
			c.fbp = fbp;
			c.fbw = fbw;
			c.psm = PSMCT32;
			c.displayRect = {0, 0, 640, height};
			c.framebufferRect = {0, 0, 640, height};
			c.magnification[0] = c.magnification[1] = 1;
		}
	};

	TEST_F(OutputTest, CircuitShowsTheDrawnTarget)
	{
		ASSERT_EQ(dev->draws.size(), 1u);
		float scale = 0.0f;
		int y = -1;
		GSTexture* out = r->GetOutput(0, scale, y);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out, dev->draws[0].rt);
		EXPECT_EQ(scale, 1.0f);
		EXPECT_EQ(y, -1); // a display at the target's base leaves the offset alone

		// Twenty pages on, at 10 pages a row, is two page rows of 32 lines down.
		Show(20, 10, 256);
		out = r->GetOutput(0, scale, y);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(y, 64);
	}

	TEST_F(OutputTest, EmptyOrWidthlessCircuitShowsNothing)
	{
		float scale = 0.0f;
		int y = 0;
		r->displayCircuits.circuits[0].displayRect = {0, 0, 0, 256};
		EXPECT_EQ(r->GetOutput(0, scale, y), nullptr);
		Show(0, 0, 256);
		EXPECT_EQ(r->GetOutput(0, scale, y), nullptr);
	}

	TEST_F(OutputTest, WriteBackCircuitReadsTheTargetAtItsBase)
	{
		regs.EXTBUF.U64 = 0 | (u64(10) << 14); // EXBP 0, EXBW 10, FBIN 0
		float scale = 0.0f;
		GSTexture* out = r->GetFeedbackOutput(scale);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out, dev->draws[0].rt);
		EXPECT_EQ(scale, 1.0f);
	}
} // namespace
