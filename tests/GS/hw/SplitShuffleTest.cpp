// Texture shuffles that games split page by page: the steps of a split are
// recognised, an isolated draw and a draw off the pattern are not.

#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;

	class SplitShuffleTest : public HwRendererTest
	{
	protected:
		void TearDown() override
		{
			r->currentEnv = &r->env;
			r->currentPrim = &r->env.PRIM;
			r->UpdateContext();
			HwRendererTest::TearDown();
		}
		// Page k of the split is drawn while the live registers already hold page `next`.
		bool PageDraw(u32 k, u32 next, int x = 0, int y = 0)
		{
			auto set = [](GSDrawingContext& c, u32 page) {
				c.FRAME.U64 = Frame(page, 1, PSMCT16);
				c.TEX0.U64 = 0;
				c.TEX0.TBP0 = 0x1000 + 32 * page;
				c.TEX0.PSM = PSMCT16;
				c.TEX0.TBW = 4;
			};
			set(r->drawEnv.CTXT[0], k);
			r->drawEnv.PRIM.U64 = Prim(GS_SPRITE, 0, true);
			set(r->env.CTXT[0], next);
			r->env.PRIM.U64 = Prim(GS_SPRITE, 0, true);
			r->currentEnv = &r->drawEnv;
			r->currentPrim = &r->drawEnv.PRIM;
			r->UpdateContext();
			TakeContext();
			r->drawRect = {x, y, x + 64, y + 64};
			r->shuffle_info.kind = 2;
			return r->ContinueSplitShuffle();
		}
	};

	TEST_F(SplitShuffleTest, PageStepsAreRecognised)
	{
		for (u32 k = 0; k < 8; k++)
			EXPECT_TRUE(PageDraw(k, k + 1)) << "page " << k;
		EXPECT_EQ(r->split_shuffle_pages, 8u);
		EXPECT_EQ(r->split_shuffle_start_fbp, 0u);
		EXPECT_EQ(r->split_shuffle_start_tbp, 0x1000u);
		EXPECT_EQ(r->split_shuffle_fbw, 4u);
		EXPECT_EQ(r->split_shuffle_pages_high, 2u);
	}

	TEST_F(SplitShuffleTest, IsolatedAndStrayDrawsAreNot)
	{
		// Nothing follows on the next page: no split begins.
		EXPECT_FALSE(PageDraw(0, 5));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// A continuing page drawn further off than the slack ends the split.
		EXPECT_TRUE(PageDraw(0, 1));
		EXPECT_TRUE(PageDraw(1, 2, GSRendererHW::SplitLimits.position_slack_px));
		EXPECT_FALSE(PageDraw(2, 3, 2 * GSRendererHW::SplitLimits.position_slack_px + 1));
		EXPECT_EQ(r->split_shuffle_pages, 0u);

		// A page out of order does not continue.
		EXPECT_TRUE(PageDraw(0, 1));
		EXPECT_FALSE(PageDraw(3, 4));
	}
} // namespace
