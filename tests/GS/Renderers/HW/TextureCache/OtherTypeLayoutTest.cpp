// A target made from one of the other type at the same base and width: each
// pixel comes from the old target's pixel at the same address of local
// memory. A depth format's page holds the blocks of its colour format's page
// with the halves swapped both ways: 32 pixels across, and 16 rows down for
// 32-bit and 16S formats, 32 rows for 16-bit ones.

#include "LookupFixture.h"

namespace texcache
{
	namespace
	{
		using OtherTypeLayout = LookupTest;

		TEST_F(OtherTypeLayout, EachPixelComesFromTheOldTargetsPixelAtItsAddress)
		{
			struct Case
			{
				const char* name;
				int from_type;
				u32 from_psm, to_psm;
				int swap_y, page_h;
			};
			const Case cases[] = {
				{"z32_to_ct32", TC::DepthStencil, PSMZ32, PSMCT32, 16, 32},
				{"ct32_to_z32", TC::RenderTarget, PSMCT32, PSMZ32, 16, 32},
				{"z24_to_ct32", TC::DepthStencil, PSMZ24, PSMCT32, 16, 32},
				{"z16_to_ct16", TC::DepthStencil, PSMZ16, PSMCT16, 32, 64},
				{"ct16_to_z16", TC::RenderTarget, PSMCT16, PSMZ16, 32, 64},
				{"z16s_to_ct16s", TC::DepthStencil, PSMZ16S, PSMCT16S, 16, 64},
				{"ct16s_to_z16s", TC::RenderTarget, PSMCT16S, PSMZ16S, 16, 64},
			};
			for (const Case& c : cases)
			{
				SCOPED_TRACE(c.name);
				tc().RemoveAll(true, true, true);
				// Two pages across and two page rows down, every pixel its own value.
				const int w = 128, h = 2 * c.page_h;
				TC::Target* m = AddTarget(c.from_type, 0x200, 2, c.from_psm, w, h);
				fakegs::FakeTexture* mt = Fake(m->texture);
				mt->Commit();
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
						*mt->Pixel(x, y) = 0x5A000000u | static_cast<u32>(y << 8) | static_cast<u32>(x);
				TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(0x200, 2, c.to_psm), .size = {w, h}, .scale = 1.0f, .type = 1 - c.from_type,
					.used = false, .draw_rect = {0, 0, w, h}});
				ASSERT_NE(t, nullptr);
				ASSERT_NE(t, m);
				fakegs::FakeTexture* nt = Fake(t->texture);
				nt->Commit();
				int wrong = 0;
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
					{
						const int sx = x ^ 32, sy = (y - y % c.page_h) + ((y % c.page_h) ^ c.swap_y);
						const u32 want = 0x5A000000u | static_cast<u32>(sy << 8) | static_cast<u32>(sx);
						if (*nt->Pixel(x, y) != want && wrong++ == 0)
							ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << *nt->Pixel(x, y) << ", not " << want;
					}
				EXPECT_EQ(wrong, 0);
			}
		}

		// What the old target drew goes to local memory first; when that fails it keeps its drawn
		// area, the only copy, for a later read-back.
		TEST_F(OtherTypeLayout, FailedReadBackKeepsTheOldTargetsDrawnArea)
		{
			TC::Target* m = AddTarget(TC::DepthStencil, 0x200, 2, PSMZ32, 128, 64);
			m->drawn_rect = {0, 0, 128, 64};
			Fake(m->texture)->Commit();
			dev->failDownloadMap = true;
			TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(0x200, 2, PSMCT32), .size = {128, 64}, .scale = 1.0f, .type = TC::RenderTarget,
				.used = false, .draw_rect = {0, 0, 128, 64}});
			dev->failDownloadMap = false;
			ASSERT_NE(t, nullptr);
			ASSERT_NE(t, m);
			EXPECT_EQ(m->drawn_rect, (GSRect{0, 0, 128, 64}));
		}
	} // namespace
} // namespace texcache
