// Shuffles whose texture lies inside a target away from its base, through the
// hardware renderer on lavapipe: once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "ViewShuffleStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ShuffleRegionOnLavapipe : public LavapipeOnlyTest
	{
	};

	TEST_F(ShuffleRegionOnLavapipe, StripsOfAWideTargetReadFromMemoryEqualTheSoftwareRenderer)
	{
		const Stream s = StripShuffle(2);
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		GSConfig.TextureInsideTargetLevel = 0;
		const std::vector<u8> hw = RunHW(s);
		ExpectMemoryEqual("strips_inside_rt_0", sw, hw, {PSMCT16, 0, 8, 512, 64});
	}

	// A 128 x 64 picture drawn 32-bit at page 2 (two pages wide, two page rows), a 64 x 32 one at
	// page 0, then the frame at page 0 seen as 16-bit drawn with fbmsk from a 16-bit view based
	// tpage pages into the wide picture.
	// With quads each piece is two triangles of a list instead of a sprite; psm is the frame's
	// and the view's 16-bit format.
	Stream ViewShuffle(u32 tpage, u32 fbmsk, const std::vector<Piece>& pieces, u64 clamp = 0, bool quads = false, u32 psm = PSMCT16)
	{
		Stream s = PicturesUnderAView();
		const u64 prim = PrimReg(quads ? 3 : 6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, psm, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0((2 + tpage) * 32, 1, psm, 6, 6, 1, 1)}, {GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, prim}});
		DrawPieces(s, pieces, quads);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleRegionOnLavapipe, ShufflesOfAViewInsideATargetEqualTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 fbmsk;
			std::vector<Piece> pieces;
		};
		// The view starts at the target's base, a page to the right of it, or a page row below it.
		const Case cases[] = {
			{"kind2_strips", 0, Strips(8)},
			{"kind1_strips", 0xFF, Strips(0)},
			{"kind1_strips_green_masked_in_part", 0x3FFF, Strips(0)},
		};
		for (const Case& c : cases)
			for (u32 tpage : {0u, 1u, 2u})
			{
				const std::string name = std::string(c.name) + "_page" + std::to_string(tpage);
				SCOPED_TRACE(name);
				const Stream s = ViewShuffle(tpage, c.fbmsk, c.pieces);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				GSConfig.TextureInsideTargetLevel = 1;
				const std::vector<u8> hw = RunHW(s);
				GSConfig.TextureInsideTargetLevel = 0;
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
			}
	}
	// Region clamp on both axes (a full range on an axis leaves it alone).
	u64 RegionClamp(u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return 2 | (2 << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	// A 64 x 32 picture drawn 32-bit at page 2 (one page, the view's target at its base) and one
	// at page 0; then the frame at page 0 seen as 16-bit drawn from the 16-bit view at page 2.
	// With quads each piece is two triangles of a list; with st its texels are given as ST, Q 1.
	Stream PageShuffle(u32 fbmsk, const std::vector<Piece>& pieces, u64 clamp, u32 tpsm = PSMCT16, bool quads = false, bool st = false)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		for (u32 page : {2u, 0u})
		{
			const float v0 = page ? 0.0f : 32.0f;
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(page, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, v0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(64, v0 + 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		}
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(2 * 32, 1, tpsm, 6, 6, 1, 1)}, {GIF_A_D_REG_CLAMP_1, clamp},
			{GIF_A_D_REG_PRIM, PrimReg(quads ? 3 : 6, false, true, false, false, false, !st)}});
		DrawPieces(s, pieces, quads, st);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	// Wrap modes and region fields of both axes.
	u64 RegionModes(u32 wms, u32 wmt, u32 minu, u32 maxu, u32 minv, u32 maxv)
	{
		return wms | (wmt << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	struct RegionCase
	{
		const char* name;
		u32 kind;
		u32 fbmsk;
		std::vector<Piece> pieces;
		u64 clamp;
		bool quads = false;
		u32 tpsm = PSMCT16;
	};

	// Each case with the view at page 0, 1 and 2 of the wide picture (or at the base of the
	// one-page one), at 1x and 2x: detected as its kind, its region modes kept for the shader,
	// memory equal to the software renderer's.
	void ExpectRegionCasesEqual(ShuffleRegionOnLavapipe& t, const std::vector<RegionCase>& cases, bool one_page = false)
	{
		for (const RegionCase& c : cases)
			for (u32 tpage : {0u, 1u, 2u})
				for (float scale : {1.0f, 2.0f})
				{
					if (one_page && tpage != 0)
						continue;
					const std::string name = std::string(c.name) + "_page" + std::to_string(tpage) + "_x" + std::to_string(int(scale));
					SCOPED_TRACE(name);
					const Stream s = one_page ? PageShuffle(c.fbmsk, c.pieces, c.clamp, c.tpsm) : ViewShuffle(tpage, c.fbmsk, c.pieces, c.clamp, c.quads, c.tpsm);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					GSConfig.TextureInsideTargetLevel = 1;
					t.upscale = scale;
					u32 kind = 0, wms = 0, wmt = 0;
					const std::vector<u8> hw = t.RunHW(s, false, [&](GSRendererHW& r) {
						kind = r.shuffle_info.kind;
						wms = r.draw_config.ps.wms;
						wmt = r.draw_config.ps.wmt;
					});
					t.upscale = 1.0f;
					GSConfig.TextureInsideTargetLevel = 0;
					EXPECT_EQ(kind, c.kind);
					const u32 cs = u32(c.clamp & 3), ct = u32((c.clamp >> 2) & 3);
					EXPECT_EQ(wms, cs >= 2 ? cs : 1u);
					EXPECT_EQ(wmt, ct >= 2 ? ct : 1u);
					ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
				}
	}

	// Region repeat masks each half's own 16-bit texel; the fixed bits may pick the other half
	// and the mask fold columns or rows onto others.
	TEST_F(ShuffleRegionOnLavapipe, RegionRepeatsInsideShufflesOfAViewEqualTheSoftwareRenderer)
	{
		ExpectRegionCasesEqual(*this, {
			{"kind3_columns_fixed_high", 3, 0, Strips(0), RegionModes(3, 1, 0x1F, 8, 0, 0)},
			{"kind3_columns_mask_without_8", 3, 0, Strips(0), RegionModes(3, 1, 0x17, 8, 0, 0)},
			{"kind3_both_repeat", 3, 0, Strips(0), RegionModes(3, 3, 0x1F, 8, 0x0F, 0x20)},
			{"kind3_rows_clamp", 3, 0, Strips(0), RegionModes(3, 2, 0x1F, 8, 5, 44)},
			{"kind3_quads_both_repeat", 3, 0, Strips(0), RegionModes(3, 3, 0x1F, 8, 0x0F, 0x20), true},
			{"kind1_columns_repeat", 1, 0xFF, Strips(0), RegionModes(3, 1, 0x1B, 0x24, 0, 0)},
			{"kind1_both_repeat", 1, 0xFF, Strips(0), RegionModes(3, 3, 0x1B, 0x24, 0x17, 0x08)},
			{"kind2_rows_repeat", 2, 0, Strips(8), RegionModes(1, 3, 0, 0, 0x0F, 0x10)},
			{"kind2_columns_clamp_rows_repeat", 2, 0, Strips(8), RegionModes(2, 3, 20, 43, 0x27, 0x18)},
			{"kind8_both_repeat", 8, 0, {{44, 18, 46, 20, 5, 40, 6, 41}}, RegionModes(3, 3, 0x13, 0x08, 0x07, 0x18)},
		});
	}

	// The clamped texel of a 16-bit view lies elsewhere in the 32-bit target, and in the
	// other half for a column clamp: blocks are transposed between the two layouts.
	TEST_F(ShuffleRegionOnLavapipe, RegionClampsInsideShufflesOfAViewEqualTheSoftwareRenderer)
	{
		ExpectRegionCasesEqual(*this, {
			{"kind2_around_all", 2, 0, Strips(8), RegionClamp(0, 63, 0, 63)},
			{"kind2_rows_cut", 2, 0, Strips(8), RegionClamp(0, 63, 8, 39)},
			{"kind2_columns_cut", 2, 0, Strips(8), RegionClamp(20, 43, 0, 63)},
			{"kind2_both_cut", 2, 0, Strips(8), RegionClamp(12, 50, 5, 44)},
			// Only the columns clamped, the rows repeating.
			{"kind2_columns_cut_rows_repeat", 2, 0, Strips(8), RegionClamp(20, 43, 0, 63) & ~u64(0xC)},
			{"kind1_around_all", 1, 0xFF, Strips(0), RegionClamp(0, 63, 0, 63)},
			{"kind1_rows_cut", 1, 0xFF, Strips(0), RegionClamp(0, 63, 8, 39)},
			{"kind1_columns_cut", 1, 0xFF, Strips(0), RegionClamp(20, 43, 0, 63)},
			{"kind1_both_cut", 1, 0xFF, Strips(0), RegionClamp(3, 36, 17, 58)},
			{"kind2_quads_around_all", 2, 0, Strips(8), RegionClamp(0, 63, 0, 63), true},
			{"kind2_quads_both_cut", 2, 0, Strips(8), RegionClamp(12, 50, 5, 44), true},
			{"kind1_quads_both_cut", 1, 0xFF, Strips(0), RegionClamp(3, 36, 17, 58), true},
			// MIN above MAX: every texel of the axis is MAX's.
			{"kind2_min_above_max", 2, 0, Strips(8), RegionClamp(49, 40, 30, 12)},
			{"kind1_min_above_max", 1, 0xFF, Strips(0), RegionClamp(27, 20, 0, 63)},
			// One texel read into a 2 x 2 spot.
			{"kind8_both_cut", 8, 0, {{44, 18, 46, 20, 5, 40, 6, 41}}, RegionClamp(2, 5, 3, 12)},
		});
	}

	// A PSMCT16S view (and frame) places its blocks in the 32-bit page by block number, not
	// transposed: the region's texel is found through that order.
	TEST_F(ShuffleRegionOnLavapipe, RegionModesInsideShufflesOfAPSMCT16SViewEqualTheSoftwareRenderer)
	{
		ExpectRegionCasesEqual(*this, {
			{"kind2_rows_cut", 2, 0, Strips(8), RegionClamp(0, 63, 8, 39), false, PSMCT16S},
			{"kind2_columns_cut", 2, 0, Strips(8), RegionClamp(20, 43, 0, 63), false, PSMCT16S},
			{"kind2_both_cut", 2, 0, Strips(8), RegionClamp(12, 50, 5, 44), false, PSMCT16S},
			{"kind2_quads_both_cut", 2, 0, Strips(8), RegionClamp(12, 50, 5, 44), true, PSMCT16S},
			{"kind1_both_cut", 1, 0xFF, Strips(0), RegionClamp(3, 36, 17, 58), false, PSMCT16S},
			{"kind2_rows_repeat", 2, 0, Strips(8), RegionModes(1, 3, 0, 0, 0x0F, 0x10), false, PSMCT16S},
			{"kind3_both_repeat", 3, 0, Strips(0), RegionModes(3, 3, 0x1F, 8, 0x0F, 0x20), false, PSMCT16S},
		});
	}

	// The forms read from a target's own base, drawn piece by piece (mirrored strips, 8 x 8 block
	// steps) or as one texel: each piece's texels are clamped or repeated in the view.
	TEST_F(ShuffleRegionOnLavapipe, RegionModesInsidePiecewiseShufflesEqualTheSoftwareRenderer)
	{
		const std::vector<Piece> mirrored = {{0, 0, 16, 64, 15.9375f, 0, 0, 64}};
		const std::vector<Piece> steps = {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}};
		const std::vector<Piece> steps9 = {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}};
		const std::vector<Piece> one = {{44, 18, 46, 20, 5, 40, 6, 41}};
		ExpectRegionCasesEqual(*this, {
			{"kind5_around_all", 5, 0, mirrored, RegionClamp(0, 63, 0, 63)},
			{"kind5_columns_cut", 5, 0, mirrored, RegionClamp(3, 11, 0, 63)},
			{"kind5_rows_cut", 5, 0, mirrored, RegionClamp(0, 63, 8, 39)},
			{"kind5_rows_repeat", 5, 0, mirrored, RegionModes(1, 3, 0, 0, 0x1B, 0x04)},
			// Regions starting further in the view than their own extent.
			{"kind5_rows_repeat_from_row_48", 5, 0, mirrored, RegionModes(1, 3, 0, 0, 0x0F, 0x30)},
			{"kind5_rows_repeat_from_row_32", 5, 0, mirrored, RegionModes(1, 3, 0, 0, 0x0F, 0x20)},
			{"kind5_columns_repeat_from_column_48", 5, 0, mirrored, RegionModes(3, 1, 0x0F, 0x30, 0, 0)},
			{"kind6_both_cut", 6, 0, steps, RegionClamp(2, 5, 3, 12)},
			{"kind6_both_repeat", 6, 0, steps, RegionModes(3, 3, 0x05, 0x02, 0x0B, 0x04)},
			{"kind9_both_cut", 9, 0, steps9, RegionClamp(2, 25, 3, 12)},
			{"kind8_both_cut", 8, 0, one, RegionClamp(2, 5, 3, 12)},
			{"kind8_both_repeat", 8, 0, one, RegionModes(3, 3, 0x13, 0x08, 0x07, 0x18)},
			// One column group whose columns region repeat fixes, read from another target.
			{"kind4_column", 4, 0, {{16, 0, 32, 64, 16, 0, 32, 64}}, RegionModes(3, 1, 15, 16, 0, 0)},
			{"kind4_rows_repeat", 4, 0, {{16, 0, 32, 64, 16, 0, 32, 64}}, RegionModes(3, 3, 15, 16, 0x1B, 0x04)},
			{"kind4_rows_cut", 4, 0, {{16, 8, 32, 40, 16, 8, 32, 40}}, RegionModes(3, 2, 15, 16, 12, 30)},
			{"kind4_column_masked", 4, 0xFF00FF00, {{16, 0, 32, 64, 16, 0, 32, 64}}, RegionModes(3, 1, 15, 16, 0, 0)},
			{"kind4_column_32_read_from_columns_0_15", 4, 0, {{32, 0, 48, 64, 0, 0, 16, 64}}, RegionModes(3, 1, 15, 32, 0, 0)},
			{"kind4_column_32", 4, 0, {{32, 0, 48, 64, 32, 0, 48, 64}}, RegionModes(3, 1, 15, 32, 0, 0)},
			// 32-bit texels packed into the 16-bit pixels: the mode is the texture's own.
			{"kind7_both_cut", 7, 0xFFFF, steps, RegionClamp(2, 5, 3, 12), false, PSMCT32},
			{"kind7_both_repeat", 7, 0xFFFF, steps, RegionModes(3, 3, 0x05, 0x02, 0x0B, 0x04), false, PSMCT32},
		}, true);
	}

	// One 16-column group whose columns region repeat fixes, in the other forms a draw gives it: two
	// triangles, ST coordinates, rows off the 8-row bands, a view on any page of a wider target.
	// Each 8-row band is read a half at a time: two passes reading halves.
	TEST_F(ShuffleRegionOnLavapipe, ColumnGroupShufflesInEveryFormEqualTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			bool view, quads, st;
			Piece piece;
			u64 clamp;
		};
		const u64 column = RegionModes(3, 1, 15, 16, 0, 0);
		const Case cases[] = {
			{"quads", false, true, false, {16, 0, 32, 64, 16, 0, 32, 64}, column},
			{"st", false, false, true, {16, 0, 32, 64, 16, 0, 32, 64}, column},
			{"st_quads", false, true, true, {16, 0, 32, 64, 16, 0, 32, 64}, column},
			{"rows_3_to_45", false, false, false, {16, 3, 32, 45, 16, 3, 32, 45}, column},
			{"rows_4_to_52_read_from_row_9", false, false, false, {16, 4, 32, 52, 16, 9, 32, 57}, column},
			{"quads_rows_5_to_31_rows_cut", false, true, false, {16, 5, 32, 31, 16, 5, 32, 31}, RegionModes(3, 2, 15, 16, 12, 30)},
			{"view", true, false, false, {16, 0, 32, 32, 16, 0, 32, 32}, column},
			{"view_quads", true, true, false, {16, 0, 32, 32, 16, 0, 32, 32}, column},
			{"view_rows_2_to_27", true, false, false, {16, 2, 32, 27, 16, 2, 32, 27}, column},
		};
		for (const Case& c : cases)
			for (u32 tpage : {0u, 1u, 2u})
				for (float scale : {1.0f, 2.0f})
				{
					if (!c.view && tpage != 0)
						continue;
					const std::string name = std::string("kind4_") + c.name + "_page" + std::to_string(tpage) + "_x" + std::to_string(int(scale));
					SCOPED_TRACE(name);
					const Stream s = c.view ? ViewShuffle(tpage, 0, {c.piece}, c.clamp, c.quads) : PageShuffle(0, {c.piece}, c.clamp, PSMCT16, c.quads, c.st);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					GSConfig.TextureInsideTargetLevel = 1;
					upscale = scale;
					u32 kind = 0, halves = 0;
					const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
						kind = r.shuffle_info.kind;
						for (const auto& p : r.shuffle_passes)
							halves += (p.routes & GSRendererHW::kReadHalf) != 0;
					});
					upscale = 1.0f;
					GSConfig.TextureInsideTargetLevel = 0;
					EXPECT_EQ(kind, 4u);
					EXPECT_EQ(halves, 2u);
					ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
				}
	}

	// The pictures under a view, then the frame at page 0 (fpsm, fbmsk) drawn in sprites from the
	// 16-bit view (tpsm) at block tbp, which need not start on one of the wide picture's pages.
	Stream ViewAtBlockShuffle(u32 tbp, u32 fpsm, u32 tpsm, u32 fbmsk, const std::vector<Piece>& pieces)
	{
		Stream s = PicturesUnderAView();
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, fpsm, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, 1, tpsm, 6, 6, 1, 1)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		DrawPieces(s, pieces);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	// A view off the target's pages is no page of it: its texels are read from local memory, where
	// the target's pixels must be first. A view in the other 16-bit block order than the frame's is
	// no shuffle: drawn as a 16-bit copy. At 1x and 2x, the kind the draw kept checked.
	TEST_F(ShuffleRegionOnLavapipe, ShufflesOfAViewOffItsTargetsPagesOrBlockOrderEqualTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 tbp, fpsm, tpsm, fbmsk;
			std::vector<Piece> pieces;
			u32 kind;
			bool real16;
		};
		const Case cases[] = {
			{"kind2_view_8_blocks_in", 2 * 32 + 8, PSMCT16, PSMCT16, 0, Strips(8), 0, false},
			{"kind2_view_16_blocks_in", 2 * 32 + 16, PSMCT16, PSMCT16, 0, Strips(8), 0, false},
			{"kind2_view_a_page_and_8_blocks_in", 3 * 32 + 8, PSMCT16, PSMCT16, 0, Strips(8), 0, false},
			{"kind1_view_8_blocks_in", 2 * 32 + 8, PSMCT16, PSMCT16, 0xFF, Strips(0), 1, true},
			{"kind2_16s_view_into_16_frame", 2 * 32, PSMCT16, PSMCT16S, 0, Strips(8), 0, false},
			{"kind2_16_view_into_16s_frame", 2 * 32, PSMCT16S, PSMCT16, 0, Strips(8), 0, false},
			{"kind2_16s_view_a_page_in", 3 * 32, PSMCT16, PSMCT16S, 0, Strips(8), 0, false},
			{"kind1_16s_view_into_16_frame", 2 * 32, PSMCT16, PSMCT16S, 0xFF, Strips(0), 0, false},
			{"kind1_16_view_into_16s_frame", 2 * 32, PSMCT16S, PSMCT16, 0xFF, Strips(0), 0, false},
		};
		for (const Case& c : cases)
			for (float scale : {1.0f, 2.0f})
			{
				const std::string name = std::string(c.name) + "_x" + std::to_string(int(scale));
				SCOPED_TRACE(name);
				const Stream s = ViewAtBlockShuffle(c.tbp, c.fpsm, c.tpsm, c.fbmsk, c.pieces);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				GSConfig.TextureInsideTargetLevel = 1;
				upscale = scale;
				u32 kind = 0;
				bool real16 = false;
				const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
					kind = r.shuffle_info.kind;
					real16 = r.shuffle_info.real16src && !r.shuffle_passes.empty();
				});
				upscale = 1.0f;
				GSConfig.TextureInsideTargetLevel = 0;
				EXPECT_EQ(kind, c.kind);
				EXPECT_EQ(real16, c.real16);
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
			}
	}

	// A 128 x 32 picture drawn 32-bit at page 2 (two pages wide), a 64 x 32 one at page 0, then
	// the frame's alpha at page 0 drawn in 8 x 2 sprites through the palette from the 8-bit view
	// of the wide picture's second page.
	Stream ChannelShuffle()
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 127, 0, 63));
		UploadTexture(s, 0x2000, 2, PSMCT32, 128, 32, 49);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(2, 2, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 2, PSMCT32, 7, 5, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(128, 32)}, {GIF_A_D_REG_XYZ2, Xyz(128, 32)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_UV, Uv(64, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(128, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		// The palette gives each index as itself in every channel, as the shuffles' palettes do.
		std::vector<u8> clut(256 * 4);
		for (u32 p = 0; p < 256; p++)
		{
			const u32 i = (p & ~0x18u) | ((p & 8) << 1) | ((p & 0x10) >> 1);
			for (int c = 0; c < 4; c++)
				clut[4 * p + c] = static_cast<u8>(i);
		}
		s.Upload(kClutBlock, 1, PSMCT32, 0, 0, 16, 16, clut);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32, 0x00FFFFFF)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(3 * 32, 2, PSMT8, 7, 6, 1, 1, kClutBlock, 0, 1)}, {GIF_A_D_REG_PRIM, sprite}});
		for (int y = 0; y < 32; y += 2)
			for (int x = 0; x < 64; x += 8)
				s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), float(2 * y))}, {GIF_A_D_REG_XYZ2, Xyz(float(x), float(y))},
					{GIF_A_D_REG_UV, Uv(float(x + 16), float(2 * y + 2))}, {GIF_A_D_REG_XYZ2, Xyz(float(x + 8), float(y + 2))}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	// The 8-bit view is not the target's: its texels come from local memory, where the wide
	// picture's pixels must be first.
	TEST_F(ShuffleRegionOnLavapipe, AChannelShuffleOfAPageInsideATargetEqualsTheSoftwareRenderer)
	{
		const Stream s = ChannelShuffle();
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		GSConfig.TextureInsideTargetLevel = 1;
		const std::vector<u8> hw = RunHW(s);
		GSConfig.TextureInsideTargetLevel = 0;
		ExpectMemoryEqual("channel_page_inside", sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
	}
} // namespace
