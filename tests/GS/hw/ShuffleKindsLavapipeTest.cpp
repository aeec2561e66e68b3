// The texture-shuffle forms games draw, each through the hardware renderer on
// lavapipe at the target's own base: once the texture cache is read back,
// local memory equals the software renderer's byte for byte.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "ViewShuffleStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ShuffleKindsOnLavapipe : public LavapipeOnlyTest
	{
	protected:
		// A masked 16-bit texture's shuffle at 1x and 2x: kept as kind, drawn as the 16-bit pieces,
		// and memory in area equal to the software renderer's.
		void ExpectReal16PiecesEqual(const std::string& base, const Stream& s, u32 want_kind, const Area& area)
		{
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			for (const float scale : {1.0f, 2.0f})
			{
				const std::string name = base + (scale > 1.0f ? "_2x" : "");
				SCOPED_TRACE(name);
				u32 kind = 0;
				bool pieces = false;
				upscale = scale;
				const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
					kind = r.shuffle_info.kind;
					pieces = r.shuffle_info.real16src && !r.shuffle_passes.empty();
				});
				EXPECT_EQ(kind, want_kind);
				EXPECT_TRUE(pieces);
				ExpectMemoryEqual(name, sw, hw, area);
			}
		}
	};

	u64 RegionRepeat(u32 minu, u32 maxu) { return 3 | (u64(1) << 2) | (u64(minu) << 4) | (u64(maxu) << 14); }

	constexpr u32 kWritten16Page = 0x180;

	// How the shuffle's rectangles are sent: sprites or triangle pairs, with UV or ST (Q 1).
	enum Form : u32
	{
		SpriteUV,
		SpriteST,
		TrianglesUV,
		TrianglesST,
	};

	// A 64 x 32 picture drawn 32-bit at page 0 (the frame's target) and, when tpage is not 0, a
	// second one at that page; then the frame at page 0 seen as 16-bit drawn with fbmsk from the
	// 16-bit (or 32-bit) view at tpage, a target's own base. Past the pictures, at
	// kWritten16Page, lies a texture written 16-bit.
	Stream KindShuffle(u32 fbmsk, u64 clamp, u32 tpsm, u32 tpage, const std::vector<Piece>& pieces, Form form = SpriteUV)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		const bool written16 = tpage >= kWritten16Page;
		if (written16)
			UploadTexture(s, tpage * 32, 1, PSMCT16, 64, 64, 59);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		for (u32 page : {0u, written16 ? 0u : tpage})
		{
			const float v0 = page ? 32.0f : 0.0f;
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(page, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, v0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(64, v0 + 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
			if (page == tpage || written16)
				break;
		}
		const bool st = form == SpriteST || form == TrianglesST, triangles = form == TrianglesUV || form == TrianglesST;
		const u64 prim = triangles ? PrimReg(3, false, true, false, false, false, !st) : PrimReg(6, false, true, false, false, false, !st);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(tpage * 32, 1, tpsm, 6, 6, 1, 1)}, {GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, prim}});
		DrawPieces(s, pieces, triangles, st);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, EachShuffleFormOfATargetAtItsBaseEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			u64 clamp;
			u32 tpsm;
			// The texture's page: 0 reads the frame's own pixels.
			u32 tpage;
			std::vector<Piece> pieces;
			Form form = SpriteUV;
			// Drawn as pieces of a genuine 16-bit texture.
			bool real16_pieces = false;
		};
		const u64 plain = 1 | (1 << 2);
		const Case cases[] = {
			{"kind2_strips", 2, 0, plain, PSMCT16, 0, Strips(8)},
			{"kind3_high_halves", 3, 0, RegionRepeat(0x37, 8), PSMCT16, 0, {{0, 0, 64, 64, 0, 0, 64, 64}}},
			{"kind3_strips", 3, 0x3FFF, RegionRepeat(0x37, 8), PSMCT16, 0, Strips(0)},
			{"kind3_fixed_high_half_strips", 3, 0, RegionRepeat(0x3F, 8), PSMCT16, 0, Strips(0)},
			{"kind8_one_texel", 8, 0, plain, PSMCT16, 2, {{4, 4, 6, 6, 3, 3, 4, 4}}},
			{"kind8_low_into_high", 8, 0, plain, PSMCT16, 2, {{44, 18, 46, 20, 5, 40, 6, 41}}},
			{"kind8_high_into_low", 8, 0, plain, PSMCT16, 2, {{20, 50, 22, 52, 61, 9, 62, 10}}},
			{"kind8_high_into_high", 8, 0x3FFF, plain, PSMCT16, 2, {{10, 2, 12, 4, 27, 33, 28, 34}}},
			{"kind4_column", 4, 0, RegionRepeat(15, 16), PSMCT16, 0, {{16, 0, 32, 64, 16, 0, 32, 64}}},
			// A texture written 16-bit, drawn unmasked in a shuffle's shape: no shuffle, a 16-bit
			// copy into the 16-bit view of the 32-bit target.
			{"real16_kind8", 0, 0, plain, PSMCT16, kWritten16Page, {{4, 4, 6, 6, 3, 3, 4, 4}}},
			{"real16_kind2_strips", 0, 0, plain, PSMCT16, kWritten16Page, Strips(8)},
			// The same texture under frame masks that keep whole low bits: a shuffle of a genuine
			// 16-bit texture, each 8 x 8 cell drawn where its 16-bit pixels lie in the target.
			{"real16_kind2_strips_3fff", 2, 0x3FFF, plain, PSMCT16, kWritten16Page, Strips(8), SpriteUV, true},
			{"real16_kind2_strips_ffff", 2, 0xFFFF, plain, PSMCT16, kWritten16Page, Strips(8), SpriteUV, true},
			{"real16_kind2_strips_7ff", 2, 0x7FF, plain, PSMCT16, kWritten16Page, Strips(8), SpriteUV, true},
			{"real16_kind2_strips_ffffff", 2, 0xFFFFFF, plain, PSMCT16, kWritten16Page, Strips(8), SpriteUV, true},
			{"real16_kind2_strips_1f", 2, 0x1F, plain, PSMCT16, kWritten16Page, Strips(8), SpriteUV, true},
			{"real16_kind2_strips_left_3fff", 2, 0x3FFF, plain, PSMCT16, kWritten16Page, {{8, 0, 16, 64, 0, 0, 8, 64}, {24, 0, 32, 64, 16, 0, 24, 64}}, SpriteUV, true},
			{"real16_kind8_3fff", 8, 0x3FFF, plain, PSMCT16, kWritten16Page, {{4, 4, 6, 6, 3, 3, 4, 4}}, SpriteUV, true},
			{"real16_kind8_ffff", 8, 0xFFFF, plain, PSMCT16, kWritten16Page, {{44, 18, 46, 20, 5, 40, 6, 41}}, SpriteUV, true},
			{"real16_kind1_page_3fff", 1, 0x3FFF, plain, PSMCT16, kWritten16Page, {{0, 0, 64, 64, 0, 0, 64, 64}}, SpriteUV, true},
			{"real16_kind1_page_ffff", 1, 0xFFFF, plain, PSMCT16, kWritten16Page, {{0, 0, 64, 64, 0, 0, 64, 64}}, SpriteUV, true},
			{"real16_kind1_inner_3fff", 1, 0x3FFF, plain, PSMCT16, kWritten16Page, {{8, 8, 40, 28, 8, 8, 40, 28}}, SpriteUV, true},
			{"real16_kind2_quads_3fff", 2, 0x3FFF, plain, PSMCT16, kWritten16Page, Strips(8), TrianglesUV, true},
			{"real16_kind2_quads_ffff", 2, 0xFFFF, plain, PSMCT16, kWritten16Page, Strips(8), TrianglesUV, true},
			{"real16_kind1_page_quads_3fff", 1, 0x3FFF, plain, PSMCT16, kWritten16Page, {{0, 0, 64, 64, 0, 0, 64, 64}}, TrianglesUV, true},
			{"real16_kind1_inner_quads_7ff", 1, 0x7FF, plain, PSMCT16, kWritten16Page, {{8, 8, 40, 28, 8, 8, 40, 28}}, TrianglesUV, true},
			{"real16_kind1_st_quads_ffff", 1, 0xFFFF, plain, PSMCT16, kWritten16Page, {{8, 8, 40, 28, 8, 8, 40, 28}}, TrianglesST, true},
			{"real16_kind2_st_strips_3fff", 2, 0x3FFF, plain, PSMCT16, kWritten16Page, Strips(8), SpriteST, true},
			{"real16_kind1_st_page_ffff", 1, 0xFFFF, plain, PSMCT16, kWritten16Page, {{0, 0, 64, 64, 0, 0, 64, 64}}, SpriteST, true},
			{"real16_kind1_st_inner_7ff", 1, 0x7FF, plain, PSMCT16, kWritten16Page, {{8, 8, 40, 28, 8, 8, 40, 28}}, SpriteST, true},
			// Masks of another form refuse the shuffle: a masked 16-bit copy.
			{"real16_kind2_strips_ffff0000", 0, 0xFFFF0000, plain, PSMCT16, kWritten16Page, Strips(8)},
			{"real16_kind2_strips_ff00ff", 0, 0x00FF00FF, plain, PSMCT16, kWritten16Page, Strips(8)},
			// Strips read right to left: mirrored within each 32-bit block, halves swapped.
			{"kind5_mirrored", 5, 0, plain, PSMCT16, 2, {{0, 0, 16, 64, 15.9375f, 0, 0, 64}}},
			{"kind5_two_mirrored_strips", 5, 0, plain, PSMCT16, 2, {{0, 0, 16, 64, 15.9375f, 0, 0, 64}, {32, 0, 48, 64, 47.9375f, 0, 32, 64}}},
			{"kind5_mirrored_rows", 5, 0, plain, PSMCT16, 2, {{16, 4, 32, 52, 31.9375f, 12, 16, 60}}},
			// 8 x 8 blocks stepping across in the frame and down in the texture: each 32-bit pixel
			// takes its halves from two texels 8 apart.
			{"kind6_block_steps", 6, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			{"kind6_block_steps_high_halves", 6, 0, plain, PSMCT16, 2, {{8, 8, 16, 16, 8, 8, 16, 16}, {16, 8, 24, 16, 8, 16, 16, 24}}},
			{"kind6_block_steps_masked", 6, 0x3FFF, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			// A 32-bit texture's colours packed into the high bits of the 16-bit pixels.
			{"kind7_block_steps", 7, 0xFFFF, plain, PSMCT32, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			// Over their own pixels, each piece reading what the pixels held before the draw, even
			// where an earlier piece writes them.
			{"kind6_block_steps_in_place", 6, 0, plain, PSMCT16, 0, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			{"kind6_in_place_swap", 6, 0, plain, PSMCT16, 0, {{0, 8, 8, 16, 8, 0, 16, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			{"kind6_in_place_chain", 6, 0, plain, PSMCT16, 0, {{8, 0, 16, 8, 0, 8, 8, 16}, {16, 0, 24, 8, 0, 16, 8, 24}, {0, 8, 8, 16, 8, 0, 16, 8}}},
			{"kind9_block_steps_in_place", 9, 0, plain, PSMCT16, 0, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}}},
			{"kind5_mirrored_in_place", 5, 0, plain, PSMCT16, 0, {{0, 0, 16, 64, 15.9375f, 0, 0, 64}}},
			{"kind5_two_mirrored_strips_in_place", 5, 0, plain, PSMCT16, 0, {{0, 0, 16, 64, 15.9375f, 0, 0, 64}, {32, 0, 48, 64, 47.9375f, 0, 32, 64}}},
			{"kind9_block_steps", 9, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}}},
			// The same blocks as ST sprites and as triangle pairs.
			{"kind6_block_steps_st", 6, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, SpriteST},
			{"kind6_block_steps_triangles", 6, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, TrianglesUV},
			{"kind6_block_steps_triangles_st", 6, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, TrianglesST},
			{"kind7_block_steps_st", 7, 0xFFFF, plain, PSMCT32, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, SpriteST},
			{"kind7_block_steps_triangles", 7, 0xFFFF, plain, PSMCT32, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, TrianglesUV},
			{"kind7_block_steps_triangles_st", 7, 0xFFFF, plain, PSMCT32, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, TrianglesST},
			{"kind9_block_steps_st", 9, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}}, SpriteST},
			{"kind9_block_steps_triangles", 9, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}}, TrianglesUV},
			{"kind9_block_steps_triangles_st", 9, 0, plain, PSMCT16, 2, {{0, 0, 8, 8, 0, 0, 8, 8}, {8, 0, 16, 8, 0, 8, 8, 16}, {0, 24, 8, 32, 24, 0, 32, 8}}, TrianglesST},
			{"kind6_in_place_triangles", 6, 0, plain, PSMCT16, 0, {{0, 8, 8, 16, 8, 0, 16, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}, TrianglesUV},
		};
		// At the default blend accuracy, and at 0: the frame is fetched; with neither fetch nor
		// barriers it is read from a copy the device takes; with barriers alone a frame mask cutting
		// into a byte takes one barrier.
		const struct
		{
			const char* suffix;
			u8 level;
			bool fetch;
			bool barriers;
		} settings[] = {{"", GSConfig.BlendAccuracyLevel, true, true}, {"_accuracy0", 0, true, true}, {"_accuracy0_copy", 0, false, false},
			{"_accuracy0_barriers", 0, false, true}};
		for (const auto& [suffix, level, fetch, barriers] : settings)
		{
			Reopen([&](GSOptions& o) {
				o.BlendAccuracyLevel = level;
				o.DisableFramebufferFetch = !fetch;
				o.OverrideTextureBarriers = barriers ? 1 : 0;
			});
			ASSERT_EQ(dev->Features().framebuffer_fetch, fetch);
			ASSERT_EQ(dev->Features().texture_barrier, barriers);
			for (const Case& c : cases)
				for (const float scale : {1.0f, 2.0f})
				{
					const std::string name = std::string(c.name) + (scale > 1.0f ? "_2x" : "") + suffix;
					SCOPED_TRACE(name);
					const Stream s = KindShuffle(c.fbmsk, c.clamp, c.tpsm, c.tpage, c.pieces, c.form);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					u32 kind = 0;
					bool own_copy = false, real16_pieces = false, frame_in_shader = false;
					size_t passes = 0;
					upscale = scale;
					const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
						kind = r.shuffle_info.kind;
						frame_in_shader = r.draw_config.ps.tex_is_fb != 0;
						own_copy = r.shuffle_own_copy;
						passes = r.shuffle_passes.size();
						real16_pieces = r.shuffle_info.real16src && passes != 0;
					});
					EXPECT_EQ(kind, c.kind);
					EXPECT_EQ(real16_pieces, c.real16_pieces);
					// Level 0 reads a copy of the target, never the frame in the shader.
					if (level == 0)
					{
						EXPECT_FALSE(frame_in_shader);
					}
					// Block steps are drawn one pass per pair of halves.
					if (c.kind == 6 || c.kind == 7 || c.kind == 9)
					{
						EXPECT_GE(passes, 2u);
					}
					// Mirrored strips and block steps over their own pixels read a copy taken before the draw.
					EXPECT_EQ(own_copy, c.tpage == 0 && (c.kind == 5 || c.kind == 6 || c.kind == 9));
					ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
				}
		}
	}

	TEST_F(ShuffleKindsOnLavapipe, AShuffleOverItsOwnPixelsUpscaledEqualsTheSoftwareRenderer)
	{
		// The copy read is taken of the whole upscaled target.
		const u64 plain = 1 | (1 << 2);
		const struct
		{
			const char* name;
			u32 kind;
			std::vector<Piece> pieces;
		} cases[] = {
			{"kind6_in_place_swap_2x", 6, {{0, 8, 8, 16, 8, 0, 16, 8}, {8, 0, 16, 8, 0, 8, 8, 16}}},
			{"kind5_mirrored_in_place_2x", 5, {{0, 0, 16, 64, 15.9375f, 0, 0, 64}, {32, 0, 48, 64, 47.9375f, 0, 32, 64}}},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = KindShuffle(0, plain, PSMCT16, 0, c.pieces);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			u32 kind = 0;
			bool own_copy = false;
			upscale = 2.0f;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
				kind = r.shuffle_info.kind;
				own_copy = r.shuffle_own_copy;
			});
			EXPECT_EQ(kind, c.kind);
			EXPECT_TRUE(own_copy);
			ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
		}
	}

	// A 128 x 64 picture drawn 32-bit at page 0 with width 2, then its 16-bit view (128 x 128,
	// four pages) drawn under fbmsk from a 16-bit texture written at kWritten16Page, width 2.
	Stream WideReal16Shuffle(u32 fbmsk, const std::vector<Piece>& pieces, u64 scissor)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 2);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 127, 0, 127));
		UploadTexture(s, 0x2000, 2, PSMCT32, 128, 64, 53);
		UploadTexture(s, kWritten16Page * 32, 2, PSMCT16, 128, 128, 59);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_TEX0_1, Tex0(0x2000, 2, PSMCT32, 7, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(128, 64)}, {GIF_A_D_REG_XYZ2, Xyz(128, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 2, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kWritten16Page * 32, 2, PSMCT16, 7, 7, 1, 1)}, {GIF_A_D_REG_SCISSOR_1, scissor}, {GIF_A_D_REG_PRIM, sprite}});
		DrawPieces(s, pieces);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, AMaskedSixteenBitTextureAcrossPagesEqualsTheSoftwareRenderer)
	{
		std::vector<Piece> strips;
		for (float x = 0; x < 128; x += 16)
			strips.push_back({x, 0, x + 8, 128, x + 8, 0, x + 16, 128});
		struct Case
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			std::vector<Piece> pieces;
			u64 scissor = Scissor(0, 127, 0, 127);
		};
		const Case cases[] = {
			{"wide_real16_strips_3fff", 2, 0x3FFF, strips},
			{"wide_real16_strips_7ff", 2, 0x7FF, strips},
			// Across page edges on both sides, the texels a page and a half away.
			{"wide_real16_rect_3fff", 1, 0x3FFF, {{40, 50, 104, 90, 56, 74, 120, 114}}},
			{"wide_real16_rect_ffffff", 1, 0xFFFFFF, {{40, 50, 104, 90, 56, 74, 120, 114}}},
			// The scissor cuts into cells on every side.
			{"wide_real16_rect_scissored_3fff", 1, 0x3FFF, {{8, 8, 72, 96, 24, 16, 88, 104}}, Scissor(20, 90, 11, 69)},
		};
		for (const Case& c : cases)
			ExpectReal16PiecesEqual(c.name, WideReal16Shuffle(c.fbmsk, c.pieces, c.scissor), c.kind, {PSMCT32, 0, 2, 128, 64, "shuffled"});
	}

	// KindShuffle's picture at page 0, shuffled under fbmsk from a 16-bit texture written at
	// kWritten16Page of which about a fifth of the texels are black (with and without the alpha
	// bit), read with texa.
	Stream TexaReal16Shuffle(u32 fbmsk, u64 texa, const std::vector<Piece>& pieces)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		std::vector<u8> t = Noise(64 * 64 * 2, 59);
		for (size_t i = 0; i < 64 * 64; i++)
			if ((i * 7) % 5 == 0)
				t[2 * i] = 0, t[2 * i + 1] &= 0x80;
		s.Upload(kWritten16Page * 32, 1, PSMCT16, 0, 0, 64, 64, t);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		s.AD({{GIF_A_D_REG_TEXA, texa}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kWritten16Page * 32, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_PRIM, sprite}});
		DrawPieces(s, pieces);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, AMaskedSixteenBitTextureReadWithTexaEqualsTheSoftwareRenderer)
	{
		// TA0 in the low byte, AEM at bit 15, TA1 at bit 32: the alpha bit written is each alpha's top bit.
		constexpr u64 kAem = u64(1) << 15;
		auto texa = [](u64 ta0, u64 ta1) { return ta0 | (ta1 << 32); };
		const std::vector<Piece> page = {{0, 0, 64, 64, 0, 0, 64, 64}};
		const struct
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			u64 texa;
			std::vector<Piece> pieces;
		} cases[] = {
			{"aem_strips_3fff", 2, 0x3FFF, texa(0x80, 0x80) | kAem, Strips(8)},
			{"aem_strips_ffff", 2, 0xFFFF, texa(0x80, 0x80) | kAem, Strips(8)},
			{"aem_page_3fff", 1, 0x3FFF, texa(0xFF, 0x00) | kAem, page},
			{"aem_page_ffff", 1, 0xFFFF, texa(0xFF, 0x00) | kAem, page},
			{"ta_swapped_strips_3fff", 2, 0x3FFF, texa(0xC0, 0x40), Strips(8)},
			{"ta_swapped_strips_ffff", 2, 0xFFFF, texa(0xC0, 0x40), Strips(8)},
			{"ta_swapped_page_3fff", 1, 0x3FFF, texa(0x80, 0x7F), page},
			{"ta_swapped_page_ffff", 1, 0xFFFF, texa(0x80, 0x7F), page},
		};
		for (const auto& c : cases)
			ExpectReal16PiecesEqual(c.name, TexaReal16Shuffle(c.fbmsk, c.texa, c.pieces), c.kind, {PSMCT32, 0, 1, 64, 32, "shuffled"});
	}

	// A 32-bit picture with black halves (some with the alpha bit) at page 0, then its own pixels
	// shuffled under fbmsk, read 16-bit with texa.
	Stream OwnPixelsTexaShuffle(u32 fbmsk, u64 texa, u64 clamp, const std::vector<Piece>& pieces)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 63));
		std::vector<u8> t = Noise(64 * 64 * 4, 53);
		for (size_t i = 0; i < 64 * 64 * 2; i++)
			if ((i * 7) % 5 == 0)
				t[2 * i] = 0, t[2 * i + 1] &= 0x80;
		s.Upload(0x2000, 1, PSMCT32, 0, 0, 64, 64, t);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		s.AD({{GIF_A_D_REG_TEXA, texa}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(0, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, sprite}});
		DrawPieces(s, pieces);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, AShuffleOfItsOwnPixelsReadWithTexaEqualsTheSoftwareRenderer)
	{
		// Halves moved as they are still pass through TEXA: the alpha bit written is the top bit
		// of TA0 or TA1 (0 for a black half without the bit under AEM).
		constexpr u64 kAem = u64(1) << 15;
		auto texa = [](u64 ta0, u64 ta1) { return ta0 | (ta1 << 32); };
		const u64 plain = 1 | (1 << 2);
		const struct
		{
			const char* name;
			u32 kind;
			u32 fbmsk;
			u64 texa;
			u64 clamp;
			std::vector<Piece> pieces;
		} cases[] = {
			{"aem_strips", 2, 0, texa(0x80, 0x80) | kAem, plain, Strips(8)},
			{"aem_strips_3fff", 2, 0x3FFF, texa(0xFF, 0x00) | kAem, plain, Strips(8)},
			{"aem_strips_ffff", 2, 0xFFFF, texa(0x80, 0x80) | kAem, plain, Strips(8)},
			{"ta_swapped_strips", 2, 0, texa(0xC0, 0x40), plain, Strips(8)},
			{"ta_swapped_strips_3fff", 2, 0x3FFF, texa(0x80, 0x7F), plain, Strips(8)},
			{"ta0_high_strips", 2, 0, texa(0x80, 0x80), plain, Strips(8)},
			{"ta1_low_strips_ffff", 2, 0xFFFF, texa(0x00, 0x7F), plain, Strips(8)},
			{"ta_swapped_kind3_strips_3fff", 3, 0x3FFF, texa(0xC0, 0x40), RegionRepeat(0x37, 8), Strips(0)},
		};
		for (const auto& c : cases)
			for (const float scale : {1.0f, 2.0f})
			{
				const std::string name = std::string(c.name) + (scale > 1.0f ? "_2x" : "");
				SCOPED_TRACE(name);
				const Stream s = OwnPixelsTexaShuffle(c.fbmsk, c.texa, c.clamp, c.pieces);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				u32 kind = 0;
				bool real16 = true;
				upscale = scale;
				const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
					kind = r.shuffle_info.kind;
					real16 = r.shuffle_info.real16src;
				});
				EXPECT_EQ(kind, c.kind);
				EXPECT_FALSE(real16);
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 32, "shuffled"});
			}
	}

	// A 16-bit frame only local memory holds, read into a frame by a sprite 8 pixels to its
	// right: the shape of a shuffle, but a copy of 16-bit pixels.
	// A 16-bit frame only local memory holds, read into a frame by a sprite 8 pixels to its
	// right: the shape of a shuffle, but a copy of 16-bit pixels.
	Stream ShiftedSixteenBitFrame(int w, int h, u32 tbp)
	{
		Stream s = BaseSetup(PSMCT16, 0x30, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 255, 0, 255));
		UploadTexture(s, tbp, 4, PSMCT16, 256, 256, 61);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, 4, PSMCT16, 8, 8, 1, 1)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(8, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(float(w + 8), float(h))}, {GIF_A_D_REG_XYZ2, Xyz(float(w), float(h))}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0x40, 4, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, ASixteenBitFrameReadEightPixelsOverEqualsTheSoftwareRenderer)
	{
		// Over itself, and from another buffer into a frame not drawn before.
		for (const u32 tbp : {0u, 0x2000u})
			for (const GSIntPair size : {GSIntPair{216, 205}, GSIntPair{224, 200}, GSIntPair{64, 64}})
			{
				const std::string name = "shifted16_" + std::to_string(size.x) + "x" + std::to_string(size.y) + "_" + std::to_string(tbp);
				SCOPED_TRACE(name);
				const Stream s = ShiftedSixteenBitFrame(size.x, size.y, tbp);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				const std::vector<u8> hw = RunHW(s);
				ExpectMemoryEqual(name, sw, hw, {PSMCT16, 0, 4, 256, 256, "frame"});
			}
	}

	// A 64 x 64 picture drawn 32-bit over two pages at page 0, then its 16-bit view (64 x 128,
	// two pages) shuffled over itself by 8 x 8 blocks. Before sprite split the scissor is narrowed
	// by a row no sprite reaches, which ends the draw there.
	Stream TwoPageShuffle(const std::vector<Piece>& pieces, size_t split = SIZE_MAX)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 127));
		UploadTexture(s, 0x2000, 1, PSMCT32, 64, 64, 53);
		const u64 sprite = PrimReg(6, false, true, false, false, false, true);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(0x2000, 1, PSMCT32, 6, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, sprite},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(64, 64)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(0, 1, PSMCT16, 6, 7, 1, 1)}, {GIF_A_D_REG_CLAMP_1, 1 | (1 << 2)}, {GIF_A_D_REG_PRIM, sprite}});
		for (size_t i = 0; i < pieces.size(); i++)
		{
			const Piece& q = pieces[i];
			if (i == split)
				s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 126));
			s.AD({{GIF_A_D_REG_UV, Uv(q.u0, q.v0)}, {GIF_A_D_REG_XYZ2, Xyz(q.x0, q.y0)}, {GIF_A_D_REG_UV, Uv(q.u1, q.v1)},
				{GIF_A_D_REG_XYZ2, Xyz(q.x1, q.y1)}});
		}
		s.Write(GIF_A_D_REG_FRAME_1, Frame(8, 1, PSMCT32));
		return s;
	}

	TEST_F(ShuffleKindsOnLavapipe, BlockStepsOverTheirOwnPagesReadWhatThePagesHeldBeforeTheDraw)
	{
		// The third block reads, in the other page than the first two, what the first or second wrote.
		const struct
		{
			const char* name;
			std::vector<Piece> pieces;
			// The sprite automatic flush ends the draw before, if any.
			size_t flushed_at = SIZE_MAX;
		} cases[] = {
			{"reads_first_across_pages", {{8, 0, 16, 8, 0, 72, 8, 80}, {16, 0, 24, 8, 0, 80, 8, 88}, {0, 8, 8, 16, 8, 0, 16, 8}}},
			{"writes_second_page_from_first", {{8, 0, 16, 8, 0, 72, 8, 80}, {16, 0, 24, 8, 0, 80, 8, 88}, {0, 72, 8, 80, 8, 0, 16, 8}}},
			{"reads_second_across_pages", {{8, 0, 16, 8, 0, 72, 8, 80}, {16, 0, 24, 8, 0, 80, 8, 88}, {0, 72, 8, 80, 16, 0, 24, 8}}, 2},
		};
		// Automatic flush may end the draw before the third block, which is then drawn on its own.
		for (const u8 level : {u8(0), u8(1)})
			for (const auto& c : cases)
			{
				const std::string name = std::string(c.name) + "_autoflush" + std::to_string(level);
				SCOPED_TRACE(name);
				const Stream s = TwoPageShuffle(c.pieces);
				// The software renderer is given the same split by hand.
				const bool split = level != 0 && c.flushed_at != SIZE_MAX;
				const std::vector<u8> sw = RunSW(split ? TwoPageShuffle(c.pieces, c.flushed_at) : s, Isa::sse4, 0);
				u32 kind = 0;
				bool own_copy = false;
				size_t passes = 0;
				GSConfig.AutoFlushLevel = level;
				const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
					kind = r.shuffle_info.kind;
					own_copy = r.shuffle_own_copy;
					passes = r.shuffle_passes.size();
				});
				GSConfig.AutoFlushLevel = 0;
				EXPECT_EQ(kind, 6u);
				EXPECT_TRUE(own_copy);
				// A lone last block is drawn in one pass.
				if (split)
					EXPECT_EQ(passes, 1u);
				else
					EXPECT_GE(passes, 2u);
				ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 1, 64, 64, "shuffled"});
			}
	}

	TEST_F(ShuffleKindsOnLavapipe, ALoneBlockStepOverItsOwnPagesEqualsTheSoftwareRenderer)
	{
		// The last block on its own, after a draw of the first two or as the only draw.
		const std::vector<Piece> three = {{8, 0, 16, 8, 0, 72, 8, 80}, {16, 0, 24, 8, 0, 80, 8, 88}, {0, 72, 8, 80, 16, 0, 24, 8}};
		const struct
		{
			const char* name;
			std::vector<Piece> pieces;
			size_t split;
		} cases[] = {
			{"after_two_low_from_low", three, 2},
			{"alone_low_from_low_across_pages", {{0, 72, 8, 80, 16, 0, 24, 8}}, SIZE_MAX},
			{"alone_high_from_low", {{40, 16, 48, 24, 16, 96, 24, 104}}, SIZE_MAX},
			{"alone_low_from_high", {{16, 64, 24, 72, 56, 8, 64, 16}}, SIZE_MAX},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = TwoPageShuffle(c.pieces, c.split);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			u32 kind = 0;
			bool own_copy = false;
			size_t passes = 0;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
				kind = r.shuffle_info.kind;
				own_copy = r.shuffle_own_copy;
				passes = r.shuffle_passes.size();
			});
			EXPECT_EQ(kind, 6u);
			EXPECT_TRUE(own_copy);
			EXPECT_EQ(passes, 1u);
			ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 0, 1, 64, 64, "shuffled"});
		}
	}
} // namespace
