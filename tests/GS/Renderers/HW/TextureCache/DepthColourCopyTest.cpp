// A depth target's colour bits copied into the colour target at its base:
// each pixel takes the colour bits of the depth pixel at the same address of
// local memory (the depth format's page holds the colour format's blocks with
// the halves swapped both ways), moved on the GPU where whole blocks allow,
// else through local memory.

#include "LookupFixture.h"

namespace texcache
{
	namespace
	{
		using DepthColourCopy = LookupTest;

		TEST_F(DepthColourCopy, EachPixelTakesTheColourBitsOfTheDepthPixelAtItsAddress)
		{
			struct Case
			{
				const char* name;
				u32 zpsm;
				GSRect valid; // of the depth target
			};
			const Case cases[] = {
				{"z32_whole_pages", PSMZ32, {0, 0, 128, 64}},
				{"z24_whole_pages", PSMZ24, {0, 0, 128, 64}},
				// Not whole blocks: through local memory.
				{"z32_part_of_a_block", PSMZ32, {0, 0, 124, 61}},
			};
			const int w = 128, h = 64;
			for (const Case& c : cases)
			{
				SCOPED_TRACE(c.name);
				tc().RemoveAll(true, true, true);
				TC::Target* z = AddTarget(TC::DepthStencil, 0x200, 2, c.zpsm, w, h);
				z->valid_rect = c.valid;
				z->drawn_rect = c.valid;
				fakegs::FakeTexture* zt = Fake(z->texture);
				zt->Commit();
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
						*zt->Pixel(x, y) = static_cast<u32>(y << 8) | static_cast<u32>(x) | 0x5A0000u;
				TC::Target* t = AddTarget(TC::RenderTarget, 0x200, 2, PSMCT32, w, h);
				t->valid_rgb = false;
				Fill(t->texture, 0x11223344u);
				ASSERT_TRUE(tc().CopyRGBFromDepthToColor(t, z));
				EXPECT_TRUE(t->valid_rgb);
				fakegs::FakeTexture* ct = Fake(t->texture);
				ct->Commit();
				int wrong = 0, checked = 0;
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
					{
						const int sx = x ^ 32, sy = (y - y % 32) + ((y % 32) ^ 16);
						if (sx >= c.valid.right || sy >= c.valid.bottom)
							continue;
						checked++;
						const u32 want = static_cast<u32>(sy << 8) | static_cast<u32>(sx) | 0x5A0000u;
						if ((*ct->Pixel(x, y) & 0xFFFFFFu) != want && wrong++ == 0)
							ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << *ct->Pixel(x, y) << ", not " << want;
					}
				EXPECT_GT(checked, w * h / 2);
				EXPECT_EQ(wrong, 0);
			}
		}

		// A depth clear still pending: it becomes the colour target's colour, the
		// target keeping its own alpha.
		TEST_F(DepthColourCopy, APendingDepthClearKeepsTheColourTargetsAlpha)
		{
			dev->convertStretches = true;
			TC::Target* z = AddTarget(TC::DepthStencil, 0x200, 2, PSMZ24, 128, 64);
			g_gs_device->ClearDepth(z->texture, static_cast<float>(0x123456 * 0x1p-32));
			TC::Target* t = AddTarget(TC::RenderTarget, 0x200, 2, PSMCT32, 128, 64);
			t->valid_rgb = false;
			Fill(t->texture, 0x11223344u);
			ASSERT_TRUE(tc().CopyRGBFromDepthToColor(t, z));
			fakegs::FakeTexture* ct = Fake(t->texture);
			ct->Commit();
			// The colour bits of the cleared depth texel as the device holds it.
			Fake(z->texture)->Commit();
			const u32 want = 0x11000000u | (*Fake(z->texture)->Pixel(0, 0) & 0xFFFFFFu);
			int wrong = 0;
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 128; x++)
					if (*ct->Pixel(x, y) != want && wrong++ == 0)
						ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << *ct->Pixel(x, y);
			EXPECT_EQ(wrong, 0);
		}
	} // namespace
} // namespace texcache
