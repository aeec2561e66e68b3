// Bilinear shuffles of a 16-bit view of a 32-bit target, through the hardware
// renderer on lavapipe: the GS filters the 16-bit texels, not the 32-bit
// pixels the rewritten copy reads, so each half of a pixel is filtered from
// its own four 16-bit texels. Once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "ViewShuffleStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class FilteredShuffleOnLavapipe : public LavapipeOnlyTest
	{
	};

	// Magnified and minified bilinear.
	constexpr u64 kLinear = (u64(1) << 5) | (u64(1) << 6);

	constexpr u64 kTexa = u64(0x80) << 32;

	// The pictures of the view streams, with black drawn over the wide one's top left when asked,
	// then the frame at page 0 seen as 16-bit drawn from a 16-bit view tpage pages into the wide
	// picture, filtered with texa, as sprites or triangle quads.
	Stream FilteredViewShuffle(u32 tpage, const std::vector<Piece>& pieces, u64 clamp, bool quads, u64 texa = kTexa, bool black = false)
	{
		Stream s = PicturesUnderAView();
		if (black)
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 2, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, false, false, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(40, 20)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
		const u64 prim = PrimReg(quads ? 3 : 6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_TEXA, texa}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0((2 + tpage) * 32, 1, PSMCT16, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, kLinear}, {GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, prim}});
		for (const Piece& q : pieces)
			if (quads)
			{
				const float c[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 1}};
				for (const auto& k : c)
					s.AD({{GIF_A_D_REG_UV, Uv(k[0] != 0 ? q.u1 : q.u0, k[1] != 0 ? q.v1 : q.v0)},
						{GIF_A_D_REG_XYZ2, Xyz(k[0] != 0 ? q.x1 : q.x0, k[1] != 0 ? q.y1 : q.y0)}});
			}
			else
				s.AD({{GIF_A_D_REG_UV, Uv(q.u0, q.v0)}, {GIF_A_D_REG_XYZ2, Xyz(q.x0, q.y0)}, {GIF_A_D_REG_UV, Uv(q.u1, q.v1)},
					{GIF_A_D_REG_XYZ2, Xyz(q.x1, q.y1)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	u64 Wrap(u32 wms, u32 wmt) { return u64(wms) | (u64(wmt) << 2); }
	u64 RegionClamp(u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return Wrap(2, 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	// Whole texels under the pixels put every tap half a texel off: the GS mixes each 16-bit
	// texel with its neighbours to the left and above, the left one in the other half of the
	// 32-bit pixel; at the view's first row the wrap mode picks the one above.
	TEST_F(FilteredShuffleOnLavapipe, EachHalfOfAPixelIsFilteredFromItsOwnSixteenBitTexelsAsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			std::vector<Piece> pieces;
			u64 clamp;
			u64 texa = kTexa;
			bool black = false;
		};
		const Case cases[] = {
			{"repeat", Strips(8), Wrap(0, 0)},
			{"clamp", Strips(8), Wrap(1, 1)},
			{"columns_repeat_rows_clamp", Strips(8), Wrap(0, 1)},
			{"region_clamp_around_all", Strips(8), RegionClamp(0, 63, 0, 63)},
			{"region_clamp_both_cut", Strips(8), RegionClamp(12, 50, 5, 44)},
			// A quarter texel on: other weights, the taps at the texel under the pixel and after it.
			{"quarter_on", Strips(8.25f), Wrap(1, 1)},
			// Alphas that mix to either side of 0x80; black texels made transparent by AEM.
			{"texa_40_c0", Strips(8), Wrap(1, 1), 0x40 | (u64(0xC0) << 32)},
			{"aem_over_black", Strips(8), Wrap(1, 1), 0x80 | (1 << 15) | (u64(0xC0) << 32), true},
		};
		for (const Case& c : cases)
			for (u32 tpage : {0u, 1u, 2u})
				for (bool quads : {false, true})
					for (float scale : {1.0f, 2.0f})
					{
						const std::string name = std::string("kind2_") + c.name + "_page" + std::to_string(tpage) + (quads ? "_quads" : "_sprites") +
												 "_x" + std::to_string(int(scale));
						SCOPED_TRACE(name);
						const Stream s = FilteredViewShuffle(tpage, c.pieces, c.clamp, quads, c.texa, c.black);
						const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
						GSConfig.UserHacks_TextureInsideRt = 1;
						upscale = scale;
						u32 kind = 0;
						bool filtered = false;
						const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
							kind = r.shuffle_info.kind;
							filtered = r.draw_config.ps.shuffle && r.draw_config.ps.ltf && r.cb_ps.ChannelShuffle[3] != 0;
						});
						upscale = 1.0f;
						GSConfig.UserHacks_TextureInsideRt = 0;
						EXPECT_EQ(kind, 2u);
						EXPECT_TRUE(filtered);
						ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
					}
	}
} // namespace
