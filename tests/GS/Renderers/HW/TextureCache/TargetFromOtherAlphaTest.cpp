// A target made from one of the other type at the same base that cannot be
// copied block by block, or whose pending clear is no one value in its bit
// depth, loads from local memory; as 24-bit colour it loads no alpha, and so
// claims none to write back.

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
				TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(0x200, 2, c.psm), .size = {128, 64}, .scale = 1.0f, .type = TC::RenderTarget,
					.used = false, .draw_rect = {0, 0, 128, 64}});
				ASSERT_NE(t, nullptr);
				ASSERT_NE(t, m);
				EXPECT_EQ(t->TEX0.PSM, c.psm);
				EXPECT_EQ(t->valid_alpha_low, c.alpha);
				EXPECT_EQ(t->valid_alpha_high, c.alpha);
			}
		}

		// A 32-bit colour clear seen as 16-bit depth holds its low and high halves by address.
		TEST_F(TargetFromOtherAlpha, APendingClearOfTheOtherBitDepthComesFromLocalMemory)
		{
			constexpr u32 kClear = 0x12345678u;
			TC::Target* m = AddTarget(TC::RenderTarget, 0x200, 2, PSMCT32, 128, 64);
			// Nothing drawn: local memory holds what the target holds.
			const GSOffset off(0x200, 2, PSMCT32);
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 128; x++)
					g_gs_renderer->mem.vm32()[off.PixelIndex(x, y)] = kClear;
			g_gs_device->ClearRenderTarget(m->texture, kClear);
			TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(0x200, 2, PSMZ16), .size = {128, 128}, .scale = 1.0f, .type = TC::DepthStencil,
				.used = false, .draw_rect = {0, 0, 128, 128}});
			ASSERT_NE(t, nullptr);
			ASSERT_NE(t, m);
			EXPECT_EQ(t->TEX0.PSM, PSMZ16);
			EXPECT_NE(t->texture->GetState(), GSTexture::State::ClearPending);
			EXPECT_TRUE(t->dirty.empty());
		}
	} // namespace
} // namespace texcache
