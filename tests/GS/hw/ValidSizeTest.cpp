// The frame-target size a draw needs.

#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	class ValidSizeTest : public HwRendererTest
	{
	protected:
		void TearDown() override
		{
			r->currentEnv = &r->env;
			r->currentPrim = &r->env.PRIM;
			r->UpdateContext();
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
