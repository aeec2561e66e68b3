// Which lookups count as a use of the depth target: only draws that write
// depth bring it to the front of the cache's list.

#include "tests/GS/Renderers/SW/SWStreams.h"
#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, OnlyADrawWritingDepthBringsItsDepthTargetToTheFront)
	{
		struct Case
		{
			const char* name;
			u32 ztst;
			bool zmsk;
			bool want_front;
		};
		const Case cases[] = {
			{"written", 1, false, true},
			{"tested, masked", 2, true, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			swr::Stream s = swr::BaseSetup(PSMCT32, PSMZ32, 4);
			s.Write(GIF_A_D_REG_TEST_1, swr::TestReg(false, 1, 0, 0, false, false, true, 1));
			// Depth written at 0x100 and then at 0x180: the second is at the front.
			for (const u32 zbp : {0x100u, 0x180u})
			{
				s.Write(GIF_A_D_REG_ZBUF_1, hwstreams::Zbuf(zbp, PSMZ32));
				hwstreams::Sprite(s, 0, 0, 128, 64, 0x80402010u, 5);
				hwstreams::Sprite(s, 128, 0, 256, 64, 0x80102040u, 6);
			}
			s.Write(GIF_A_D_REG_ZBUF_1, hwstreams::Zbuf(0x100, PSMZ32, c.zmsk));
			s.Write(GIF_A_D_REG_TEST_1, swr::TestReg(false, 1, 0, 0, false, false, true, c.ztst));
			hwstreams::Sprite(s, 0, 0, 64, 32, 0x80204080u, 9);
			Play(s.bytes);
			const FastList<GSTextureCache::Target*>& list = g_texture_cache->targets[GSTextureCache::DepthStencil];
			ASSERT_NE(list.Begin(), list.End());
			EXPECT_EQ(static_cast<u32>(list[list.Begin()]->TEX0.TBP0) == 0x100u * 32, c.want_front);
		}
	}
} // namespace
