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

	// The primitives a shuffle is drawn with.
	enum class Form
	{
		Sprites,
		Quads,
		StSprites,
	};
	const char* FormName(Form f) { return f == Form::Sprites ? "_sprites" : f == Form::Quads ? "_quads" : "_st_sprites"; }

	// The pictures of the view streams, with black drawn over the wide one's top left when asked,
	// then the frame at page 0 seen as 16-bit drawn from the 16-bit view at page tpage (the frame's
	// own at 0, the wide picture's from 2), filtered with texa.
	Stream FilteredViewShuffle(u32 tpage, const std::vector<Piece>& pieces, u64 clamp, Form form, u64 texa = kTexa, bool black = false,
		u64 tex1 = kLinear, u32 fbmsk = 0)
	{
		Stream s = PicturesUnderAView();
		if (black)
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 2, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, false, false, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(0, 0, 0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(40, 20)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
		const bool quads = form == Form::Quads, st = form == Form::StSprites;
		const u64 prim = PrimReg(quads ? 3 : 6, false, true, false, false, false, !st);
		s.AD({{GIF_A_D_REG_TEXA, texa}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(tpage * 32, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, tex1}, {GIF_A_D_REG_CLAMP_1, clamp},
			{GIF_A_D_REG_PRIM, prim}});
		DrawPieces(s, pieces, quads, st);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	// The shuffle through both renderers: detected as kind 2 and filtered in the shader (or not,
	// unfiltered), and local memory equal byte for byte.
	void ExpectFilteredShuffleEqual(HWOnLavapipe& t, const std::string& name, const Stream& s, float scale, bool filter = true, u32 want_kind = 2)
	{
		SCOPED_TRACE(name);
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		GSConfig.TextureInsideTargetLevel = 1;
		t.upscale = scale;
		u32 kind = 0;
		bool filtered = false;
		const std::vector<u8> hw = t.RunHW(s, false, [&](GSRendererHW& r) {
			kind = r.shuffle_info.kind;
			filtered = r.draw_config.ps.shuffle && r.draw_config.ps.ltf && r.cb_ps.ChannelShuffle[3] != 0;
		});
		t.upscale = 1.0f;
		GSConfig.TextureInsideTargetLevel = 0;
		EXPECT_EQ(kind, want_kind);
		EXPECT_EQ(filtered, filter);
		ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
	}

	u64 Wrap(u32 wms, u32 wmt) { return u64(wms) | (u64(wmt) << 2); }
	u64 RegionRepeat(u32 mask, u32 fix) { return Wrap(3, 1) | (u64(mask) << 4) | (u64(fix) << 14); }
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
				for (Form form : {Form::Sprites, Form::Quads, Form::StSprites})
					for (float scale : {1.0f, 2.0f})
					{
						const std::string name = std::string("kind2_") + c.name + "_page" + std::to_string(tpage) + FormName(form) + "_x" +
												 std::to_string(int(scale));
						ExpectFilteredShuffleEqual(*this, name, FilteredViewShuffle(2 + tpage, c.pieces, c.clamp, form, c.texa, c.black), scale);
					}
	}

	// Over its own pixels the shuffle reads texels it has drawn by then in the texel rows above
	// and the columns to the left: it reads a copy, not the frame in place.
	TEST_F(FilteredShuffleOnLavapipe, AShuffleOverItsOwnPixelsFiltersThePixelsAsTheyWereBeforeTheDraw)
	{
		for (const u64 clamp : {Wrap(0, 0), Wrap(1, 1)})
			for (Form form : {Form::Sprites, Form::Quads, Form::StSprites})
				for (float scale : {1.0f, 2.0f})
				{
					const std::string name = std::string("kind2_own_") + (clamp == Wrap(0, 0) ? "repeat" : "clamp") + FormName(form) + "_x" +
											 std::to_string(int(scale));
					ExpectFilteredShuffleEqual(*this, name, FilteredViewShuffle(0, Strips(8), clamp, form), scale);
				}
	}

	// Upscaled, ST coordinates of the rewritten copy need the same nudge off the texel before as UV,
	// point-sampled or filtered.
	TEST_F(FilteredShuffleOnLavapipe, StStripsReadTheTexelsUvStripsReadAtEveryScale)
	{
		for (bool filter : {false, true})
			for (u32 tpage : {0u, 2u, 3u, 4u})
				for (float scale : {1.0f, 2.0f})
				{
					const std::string name = std::string("kind2_st_") + (filter ? "filtered" : "point") + "_tpage" + std::to_string(tpage) + "_x" +
											 std::to_string(int(scale));
					ExpectFilteredShuffleEqual(*this, name, FilteredViewShuffle(tpage, Strips(8), Wrap(1, 1), Form::StSprites, kTexa, false, filter ? kLinear : 0),
						scale, filter);
				}
	}

	// Shuffles whose pieces read the texels under their own pixels, moved by a region repeat or
	// kept to the low halves by the frame mask: each half of a target pixel is filtered about the
	// texel its own 16-bit pixel reads, and the repeat wraps every tap on its own.
	TEST_F(FilteredShuffleOnLavapipe, ShufflesOfTheirOwnTexelsFilterEachSixteenBitPixelAboutTheTexelItReads)
	{
		const std::vector<Form> every = {Form::Sprites, Form::Quads, Form::StSprites};
		struct Case
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			u64 clamp;
			std::vector<Piece> pieces;
			// The texture's pages (0 the frame's own pixels) and the primitives drawn.
			std::vector<u32> pages;
			std::vector<Form> forms;
		};
		const Case cases[] = {
			{"kind3_high_halves", 3, 0, RegionRepeat(0x37, 8), {{0, 0, 64, 64, 0, 0, 64, 64}}, {0, 2}, every},
			{"kind3_strips", 3, 0x3FFF, RegionRepeat(0x37, 8), Strips(0), {0, 2}, every},
			{"kind3_fixed_high_half_strips", 3, 0, RegionRepeat(0x3F, 8), Strips(0), {0, 2}, every},
			{"kind4_column", 4, 0, RegionRepeat(15, 16), {{16, 0, 32, 64, 16, 0, 32, 64}}, {2}, {Form::Sprites}},
		};
		for (const Case& c : cases)
			for (u32 tpage : c.pages)
				for (Form form : c.forms)
					for (float scale : {1.0f, 2.0f})
					{
						const std::string name = std::string(c.name) + "_page" + std::to_string(tpage) + FormName(form) + "_x" + std::to_string(int(scale));
						ExpectFilteredShuffleEqual(*this, name, FilteredViewShuffle(tpage, c.pieces, c.clamp, form, kTexa, false, kLinear, c.fbmsk), scale, true,
							c.kind);
					}
	}
} // namespace
