// A 16-bit texture view twice as wide as the 32-bit target it reads: the
// 16-bit texels lie where the 16-bit page layout puts them, not at the
// target's own pixel coordinates, so a plain copy drawn from it comes through
// local memory; a texture shuffle through such a view stays on the GPU.

#include "LavapipeStreamSupport.h"

#include <string>
#include <vector>

using namespace swr;

namespace
{
	constexpr u32 kSrcPage = 2;
	constexpr u32 kDstPage = 8;

	// A 32-bit picture of 64 bw x 32 at page fbp.
	Stream DrawPicture(Stream s, u32 fbp, u32 seed, u32 bw)
	{
		const u32 w = 64 * bw;
		UploadTexture(s, kTexBlock, bw, PSMCT32, static_cast<int>(w), 32, seed);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(fbp, bw, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, bw, PSMCT32, 7, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(float(w), 32)}, {GIF_A_D_REG_XYZ2, Xyz(float(w), 32)}});
		return s;
	}

	struct Case
	{
		const char* name;
		bool shuffle;	   // strips 8 wide reading the 8 columns after them, else a one-to-one copy
		bool dst_target;   // a 32-bit target already holds the destination
		u32 bw;			   // of the 32-bit buffers; the 16-bit views are twice as wide
		int w16, h16;	   // the 16-bit area drawn
		int u0 = 0, v0 = 0; // first texel read by the copy
	};

	Stream Make(const Case& c)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, c.bw);
		s = DrawPicture(s, kSrcPage, 21, c.bw);
		if (c.dst_target)
			s = DrawPicture(s, kDstPage, 22, c.bw);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(kDstPage, 2 * c.bw, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kSrcPage * 32, 2 * c.bw, PSMCT16, 8, 7, 1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		if (!c.shuffle)
		{
			s.AD({{GIF_A_D_REG_UV, Uv(float(c.u0), float(c.v0))}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(float(c.u0 + c.w16), float(c.v0 + c.h16))}, {GIF_A_D_REG_XYZ2, Xyz(float(c.w16), float(c.h16))}});
			return s;
		}
		for (int x = 0; x < c.w16; x += 16)
			s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(x + 16), float(c.h16))},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), float(c.h16))}});
		return s;
	}

	// The colour target at bp, or null.
	const GSTextureCache::Target* TargetAt(u32 bp)
	{
		const FastList<GSTextureCache::Target*>& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			if (static_cast<u32>(list[i]->TEX0.TBP0) == bp)
				return list[i];
		return nullptr;
	}

	class WideViewOnLavapipe : public hwlava::HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			if (hwlava::SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}
	};

	TEST_F(WideViewOnLavapipe, ACopyThroughAViewTwiceAsWideLeavesTheMemoryOfTheSoftwareRenderer)
	{
		const Case cases[] = {
			{"copy_into_memory_one_page", false, false, 1, 64, 64},
			{"copy_into_a_target_one_page", false, true, 1, 64, 64},
			{"copy_into_memory_half_a_page", false, false, 1, 64, 32},
			{"copy_into_memory_two_pages", false, false, 2, 128, 64},
			{"copy_into_a_target_two_pages", false, true, 2, 128, 64},
			{"copy_into_memory_from_an_offset", false, false, 2, 64, 32, 48, 16},
			{"copy_into_memory_from_an_offset_in_one_page", false, false, 1, 48, 48, 16, 8},
			{"copy_into_a_target_half_a_page", false, true, 1, 64, 32},
			{"copy_into_a_target_from_an_offset", false, true, 2, 64, 32, 48, 16},
			{"copy_into_a_target_from_an_offset_in_one_page", false, true, 1, 48, 48, 16, 8},
			{"shuffle_into_memory", true, false, 1, 128, 64},
			{"shuffle_into_a_target", true, true, 1, 128, 64},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = Make(c);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			bool src_drawn = false;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) {
				const GSTextureCache::Target* t = TargetAt(kSrcPage * 32);
				src_drawn = t && !t->drawn_rect.empty();
			});
			// A copy reads the target's pixels back to local memory; a shuffle samples them where they are.
			EXPECT_EQ(src_drawn, c.shuffle);
			hwlava::ExpectMemoryEqual(std::string("wide_view_") + c.name, sw, hw,
				{PSMCT32, kDstPage * 32, c.bw, 64 * static_cast<int>(c.bw), 32, "destination"});
		}
	}
} // namespace
