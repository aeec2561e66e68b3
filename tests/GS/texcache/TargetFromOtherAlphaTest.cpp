// A colour target made from a depth target at the same base that cannot be
// copied block by block loads from local memory: as 24-bit colour it loads no
// alpha, and so claims none to write back.

#include "LookupFixture.h"

namespace texcache
{
	namespace
	{
		using TargetFromOtherAlpha = LookupTest;

		TEST_F(TargetFromOtherAlpha, ALoadedTwentyFourBitTargetClaimsNoAlpha)
		{
			struct Case
			{
				const char* name;
				u32 psm;
				bool alpha;
			};
			const Case cases[] = {
				{"ct24", PSMCT24, false},
				{"ct32", PSMCT32, true},
			};
			for (const Case& c : cases)
			{
				SCOPED_TRACE(c.name);
				tc().RemoveAll(true, true, true);
				TC::Target* m = AddTarget(TC::DepthStencil, 0x200, 2, PSMZ32, 128, 64);
				// Not whole blocks: no block-by-block copy.
				m->valid_rect = {0, 0, 124, 64};
				m->RecomputeEndBlock();
				Fake(m->texture)->Commit();
				TC::Target* t = tc().LookupTarget(Tex0(0x200, 2, c.psm), GSIntPair{128, 64}, 1.0f, TC::RenderTarget, false, 0, false, false, true, true,
					GSRect{0, 0, 128, 64});
				ASSERT_NE(t, nullptr);
				ASSERT_NE(t, m);
				EXPECT_EQ(t->TEX0.PSM, c.psm);
				EXPECT_EQ(t->valid_alpha_low, c.alpha);
				EXPECT_EQ(t->valid_alpha_high, c.alpha);
			}
		}
	} // namespace
} // namespace texcache
