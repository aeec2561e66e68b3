// Shuffles and 16-bit draws over targets holding 32-bit pixels: the frame of
// a shuffle reading 32-bit pixels is looked up and made as 32-bit, a 32-bit
// target seen as 16-bit keeps the pixels a draw leaves, the depth target of a
// draw is as large as its colour target, shuffles into corrected alpha, and
// the channels a shuffle marks valid. A 16-bit texture view twice as wide as
// the 32-bit target it reads: its texels lie where the 16-bit page layout puts
// them, not at the target's own pixel coordinates, so a plain copy drawn from
// it comes through local memory; a texture shuffle through such a view stays
// on the GPU.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

using namespace swr;

namespace
{
	using hwtest::HwRendererTest;

	constexpr u32 kSrcPage = 2;
	constexpr u32 kDstPage = 8;

	// A 32-bit picture of w x 32 drawn at page fbp, depth written.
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

	// Through 16-bit views of both (textures 1 << tw wide): strips 8 wide reading the 8
	// columns after them (blue and alpha into red and green), or a one-to-one copy from (u0, v0).
	void SixteenBitDraw(Stream& s, bool shuffle, u32 bw, int w16, int h16, u32 tw = 7, int u0 = 0, int v0 = 0)
	{
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(kDstPage, bw, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kSrcPage * 32, bw, PSMCT16, tw, 7, 1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}});
		if (!shuffle)
		{
			s.AD({{GIF_A_D_REG_UV, Uv(float(u0), float(v0))}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
				{GIF_A_D_REG_UV, Uv(float(u0 + w16), float(v0 + h16))}, {GIF_A_D_REG_XYZ2, Xyz(float(w16), float(h16))}});
			return;
		}
		for (int x = 0; x < w16; x += 16)
			s.AD({{GIF_A_D_REG_UV, Uv(float(x + 8), 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(x), 0)}, {GIF_A_D_REG_UV, Uv(float(x + 16), float(h16))},
				{GIF_A_D_REG_XYZ2, Xyz(float(x + 8), float(h16))}});
	}

	struct Case
	{
		const char* name;
		bool shuffle;
		bool dst_target; // a 32-bit target already holds the destination
		u32 bw;
		int w16, h16;
		u32 view = 1; // the 16-bit views are this many times as wide as the 32-bit buffers
	};

	Stream Make(const Case& c)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, c.bw);
		s = DrawPicture(s, kSrcPage, 11, c.bw);
		if (c.dst_target)
			s = DrawPicture(s, kDstPage, 12, c.bw);
		SixteenBitDraw(s, c.shuffle, c.bw * c.view, c.w16, c.h16);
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

	// The format of the colour target at bp (0 with none).
	u32 FramePsmAt(u32 bp)
	{
		const GSTextureCache::Target* t = TargetAt(bp);
		return t ? static_cast<u32>(t->TEX0.PSM) : 0;
	}

	class ShuffleTargetsOnLavapipe : public hwlava::LavapipeOnlyTest
	{
	};

	TEST_F(ShuffleTargetsOnLavapipe, AShuffleOutOfThirtyTwoBitPixelsLeavesTheMemoryOfTheSoftwareRenderer)
	{
		const Case cases[] = {
			{"into_a_target", true, true, 1, 64, 64},
			{"into_memory_no_target_holds", true, false, 1, 64, 64},
			{"into_a_target_two_pages_wide", true, true, 2, 128, 64},
			{"into_memory_two_pages_wide", true, false, 2, 128, 64},
			{"into_a_target_half_a_page", true, true, 1, 64, 32},
			{"into_memory_half_a_page", true, false, 1, 64, 32},
			{"into_a_target_a_quarter_page", true, true, 1, 64, 16},
			{"into_memory_a_quarter_page", true, false, 1, 64, 16},
			{"into_a_target_three_quarters_of_a_page", true, true, 1, 64, 48},
			{"into_a_target_half_of_two_pages", true, true, 2, 128, 32},
			{"into_memory_half_of_two_pages", true, false, 2, 128, 32},
			{"into_a_target_a_quarter_of_two_pages", true, true, 2, 128, 16},
			{"into_a_target_through_a_view_twice_as_wide", true, true, 1, 128, 64, 2},
			{"into_memory_through_a_view_twice_as_wide", true, false, 1, 128, 64, 2},
			{"copy_into_a_target", false, true, 1, 64, 64},
			{"copy_into_memory", false, false, 1, 64, 64},
			{"copy_into_memory_half_a_page", false, false, 1, 64, 32},
			{"copy_into_a_target_half_a_page", false, true, 1, 64, 32},
			{"copy_into_a_target_two_pages_wide_half", false, true, 2, 128, 32},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = Make(c);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			u32 psm = 0;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) { psm = FramePsmAt(kDstPage * 32); });
			if (c.shuffle)
			{
				EXPECT_EQ(GSLocalMemory::PsmTable[psm].bitsPerPixel, 32u) << "the shuffled frame is a target of 32-bit pixels";
			}
			hwlava::ExpectMemoryEqual(std::string("shuffle32_") + c.name, sw, hw, {PSMCT32, kDstPage * 32, c.bw, 64 * static_cast<int>(c.bw), 32, "destination"});
		}
	}

	// Half a 16-bit page drawn over a 32-bit target with depth written: the
	// target seen as 16-bit is twice as tall as the depth target that was
	// made with it.
	const Case kHalfPage[] = {
		{"copy", false, true, 1, 64, 32},
		{"copy_wider_than_its_buffer", false, true, 1, 128, 32},
		{"shuffle", true, true, 1, 64, 32},
	};

	TEST_F(HwRendererTest, TheDepthTargetOfADrawIsAsLargeAsItsColourTarget)
	{
		std::vector<Case> rows(std::begin(kHalfPage), std::end(kHalfPage));
		rows.push_back({"copy_through_a_view_twice_as_wide", false, true, 1, 64, 32, 2});
		for (const Case& c : rows)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			int paired = 0;
			dev->onRender = [&](const GSDrawConfig& d) {
				if (!d.rt || !d.ds)
					return;
				paired++;
				EXPECT_EQ(d.rt->GetSize(), d.ds->GetSize());
			};
			const Stream s = Make(c);
			Play(s.bytes);
			EXPECT_EQ(paired, 3);
		}
	}

	// On the device the two are attachments of one framebuffer, which the
	// validation layer checks; the half the copy leaves keeps its 32-bit pixels.
	TEST_F(ShuffleTargetsOnLavapipe, HalfASixteenBitPageOverAThirtyTwoBitTargetWithDepthIsOneFramebuffer)
	{
		for (const Case& c : kHalfPage)
		{
			if (c.shuffle)
				continue;
			SCOPED_TRACE(c.name);
			const Stream s = Make(c);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s);
			hwlava::ExpectMemoryEqual(std::string("half_page_") + c.name, sw, hw, {PSMCT32, kDstPage * 32, c.bw, 64 * static_cast<int>(c.bw), 32, "destination"});
		}
	}

	GSVertex GreyVertex(u16 x, u16 y)
	{
		GSVertex p = {};
		p.X = x, p.Y = y, p.RGBA_U32 = 0x80808080u, p.Q = 1.0f;
		return p;
	}

	// A shaded 64 x height quad into the one-page-wide frame at fbp: shaded, so
	// no clear that could go straight into local memory.
	void DrawShaded(GSRendererHW& r, u32 fbp, u32 psm, int height)
	{
		r.env.CTXT[0].FRAME.U64 = Frame(fbp, 1, psm);
		const u16 h = static_cast<u16>(height * 16);
		std::vector<GSVertex> q = {GreyVertex(0, 0), GreyVertex(64 * 16, 0), GreyVertex(0, h), GreyVertex(64 * 16, h)};
		for (size_t i = 0; i < q.size(); i++)
			q[i].RGBA_U32 = 0x40102030u + static_cast<u32>(i) * 0x10;
		PrepareDraw(r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), q, {0, 1, 2, 1, 2, 3});
		r.Draw();
	}

	// Page 4's pixels shuffled through 16-bit views into page 0 in strips 8
	// wide: blue and alpha into red and green, or red and green into blue and alpha.
	void DrawPageShuffle(GSRendererHW& r, bool ba_to_rg, u32 fbmsk)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		GSDrawingContext& ctx = r.env.CTXT[0];
		ctx.FRAME.U64 = Frame(0, 1, PSMCT16, fbmsk);
		ctx.TEX0.U64 = u64(4 * 32) | (u64(1) << 14) | (u64(PSMCT16) << 20) | (u64(7) << 26) | (u64(7) << 30) | (u64(1) << 34);
		ctx.CLAMP.U64 = 0;
		std::vector<GSVertex> v;
		std::vector<u16> idx;
		for (u16 x = 0; x < 64; x += 16)
		{
			const u16 dx = ba_to_rg ? x : static_cast<u16>(x + 8), ux = ba_to_rg ? static_cast<u16>(x + 8) : x;
			GSVertex a = GreyVertex(static_cast<u16>(dx * 16), 0), b = GreyVertex(static_cast<u16>((dx + 8) * 16), 64 * 16);
			a.U = static_cast<u16>(ux * 16), b.U = static_cast<u16>((ux + 8) * 16), a.V = 0, b.V = 64 * 16;
			idx.push_back(static_cast<u16>(v.size()));
			v.push_back(a);
			idx.push_back(static_cast<u16>(v.size()));
			v.push_back(b);
		}
		PrepareDraw(r, Prim(GS_SPRITE) | TME | FST, v, idx);
		r.Draw();
	}

	// A shuffle into a target holding its alpha in the corrected form: moving
	// the stored alpha bits needs the plain form first; alpha written whole
	// over all the target holds needs none, the mark goes; else the old alpha
	// left beside the draw must be plain too.
	TEST_F(HwRendererTest, AShuffleIntoACorrectedTargetTakesItsAlphaPlainOrDropsTheMark)
	{
		struct AlphaCase
		{
			const char* what;
			bool ba_to_rg; // else red and green into blue and alpha
			u32 fbmsk;
			int target_h; // of the 32-bit target; the shuffle covers its first page
			bool converted, marked;
		};
		const AlphaCase cases[] = {
			{"blue and alpha moved", true, 0, 32, true, false},
			{"alpha written over the whole target", false, 0, 32, false, false},
			{"... under a mask from bit 18 up", false, 0x00040000, 32, true, false},
			{"... over part of the target", false, 0, 64, true, false},
			{"alpha not written", false, 0x80F8C000, 32, false, true},
		};
		for (const AlphaCase& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			PlainFrame();
			DrawShaded(*r, 4, PSMCT32, 32);
			DrawShaded(*r, 0, PSMCT32, c.target_h);
			const FastList<GSTextureCache::Target*>& targets = g_texture_cache->targets[GSTextureCache::RenderTarget];
			ASSERT_NE(targets.Begin(), targets.End());
			GSTextureCache::Target* const t = targets[targets.Begin()];
			ASSERT_EQ(static_cast<u32>(t->TEX0.TBP0), 0u);
			t->alpha_corrected = true;
			auto conversions = [&] {
				return std::count_if(dev->stretchSelectors.begin(), dev->stretchSelectors.end(),
					[](const ShaderConvertSelector& sel) { return sel.Shader() == ShaderConvert::RTA_DECORRECTION; });
			};
			const auto before = conversions();

			const size_t n = dev->draws.size();
			DrawPageShuffle(*r, c.ba_to_rg, c.fbmsk);
			ASSERT_EQ(dev->draws.size(), n + 1);
			ASSERT_NE(r->shuffle_info.kind, 0u);
			const GSDrawConfig& d = dev->draws.back();
			EXPECT_EQ(d.ps.shuffle, 1u);
			EXPECT_EQ(conversions() != before, c.converted);
			EXPECT_EQ(d.rt, t->texture);
			EXPECT_EQ(t->alpha_corrected, c.marked);
			EXPECT_EQ(d.ps.rta_correction != 0, c.marked);
		}
	}

	// What a shuffle marks valid in its target: the channels its routes write
	// under the 16-bit mask, a 24-bit target's alpha among them.
	TEST_F(HwRendererTest, AShuffleMarksValidTheBytesItWrites)
	{
		struct ValidCase
		{
			const char* what;
			u32 target_psm;
			bool ba_to_rg; // else red and green into blue and alpha
			u32 fbmsk;
			bool rgb, alpha;
		};
		const ValidCase cases[] = {
			{"red and green written", PSMCT32, true, 0, true, false},
			{"blue and alpha written", PSMCT32, false, 0, true, true},
			{"blue written, alpha masked", PSMCT32, false, 0x80F8C000, true, false},
			{"alpha of a 24-bit target written", PSMCT24, false, 0, true, true},
			{"nothing written", PSMCT32, false, 0xFFFFFFFFu, false, false},
		};
		for (const ValidCase& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			PlainFrame();
			DrawShaded(*r, 4, PSMCT32, 32);
			DrawShaded(*r, 0, c.target_psm, 32);
			const FastList<GSTextureCache::Target*>& targets = g_texture_cache->targets[GSTextureCache::RenderTarget];
			ASSERT_NE(targets.Begin(), targets.End());
			GSTextureCache::Target* const t = targets[targets.Begin()];
			ASSERT_EQ(static_cast<u32>(t->TEX0.TBP0), 0u);
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = false;

			DrawPageShuffle(*r, c.ba_to_rg, c.fbmsk);
			ASSERT_NE(r->shuffle_info.kind, 0u);
			ASSERT_EQ(targets[targets.Begin()], t);
			EXPECT_EQ(static_cast<u32>(t->TEX0.PSM), c.target_psm);
			EXPECT_EQ(t->valid_rgb, c.rgb);
			EXPECT_EQ(t->valid_alpha_low, c.alpha);
			EXPECT_EQ(t->valid_alpha_high, c.alpha);
		}
	}

	// The frame lookup of a shuffle reading a 32-bit target: the 32-bit
	// format the game has set now, for its frame or else its texture, else
	// the target's own; the rectangle in 32-bit pixels.
	TEST_F(HwRendererTest, AShufflesFrameIsLookedUpInThirtyTwoBitPixels)
	{
		struct Case
		{
			const char* what;
			u32 kind;
			u32 fpsm;		   // the draw's frame
			u32 live_f, live_t; // the formats set now
			u32 tpsm;		   // of the target read
			GSRect rect;
			u32 want_psm;
			GSRect want_rect;
		};
		const GSRect page16{0, 0, 64, 64}, half16{0, 0, 64, 32};
		const Case cases[] = {
			{"the frame set now", 2, PSMCT16, PSMCT24, PSMCT16, PSMCT32, page16, PSMCT24, {0, 0, 64, 32}},
			{"the texture set now", 2, PSMCT16, PSMCT16, PSMCT32, PSMCT24, page16, PSMCT32, {0, 0, 64, 32}},
			{"the target's own", 2, PSMCT16, PSMCT16, PSMCT16, PSMCT24, page16, PSMCT24, {0, 0, 64, 32}},
			{"a depth format set now is none", 2, PSMCT16, PSMZ32, PSMCT16, PSMCT32, page16, PSMCT32, {0, 0, 64, 32}},
			{"half a 16-bit page is half a 32-bit one across", 2, PSMCT16, PSMCT16, PSMCT16, PSMCT32, half16, PSMCT32, {0, 0, 32, 32}},
			{"no shuffle", 0, PSMCT16, PSMCT32, PSMCT32, PSMCT32, page16, PSMCT16, page16},
			{"a 32-bit frame", 2, PSMCT32, PSMCT32, PSMCT32, PSMCT32, page16, PSMCT32, page16},
			{"a 16-bit target read", 2, PSMCT16, PSMCT32, PSMCT32, PSMCT16, page16, PSMCT16, page16},
		};
		GIFRegTEX0 T = {};
		T.TBP0 = 0x40, T.TBW = 1;
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			T.PSM = c.tpsm;
			// The cache owns it.
			GSTextureCache::Target* const ts = GSTextureCache::Target::Create(T, 64, 32, 1.0f, GSTextureCache::RenderTarget, false);
			ASSERT_TRUE(ts);
			ts->valid_rect = {0, 0, 64, 32};
			GSTextureCache::Source src(T, GIFRegTEXA{});
			src.from_target = ts;
			Ctx().FRAME.U64 = Frame(0, 1, c.live_f);
			Ctx().TEX0.U64 = u64(0x40) | (u64(1) << 14) | (u64(c.live_t) << 20);
			r->env.PRIM.CTXT = 0;
			r->cached_ctx.FRAME.U64 = Frame(0, 1, c.fpsm);
			r->shuffle_info = {c.kind, 0x00A, false};
			r->drawRect = c.rect;
			GIFRegTEX0 F = {};
			F.TBW = 1, F.PSM = c.fpsm;
			const GSRect got = r->AdjustShuffleFrameLookup(F, &src);
			EXPECT_EQ(static_cast<u32>(F.PSM), c.want_psm);
			EXPECT_EQ(got, c.want_rect);
			src.from_target = nullptr;
		}
	}

	// The 32-bit pictures of the wide-view cases, and the 16-bit draw through views twice as wide.
	struct WideCase
	{
		const char* name;
		bool shuffle;	   // strips 8 wide reading the 8 columns after them, else a one-to-one copy
		bool dst_target;   // a 32-bit target already holds the destination
		u32 bw;			   // of the 32-bit buffers; the 16-bit views are twice as wide
		int w16, h16;	   // the 16-bit area drawn
		int u0 = 0, v0 = 0; // first texel read by the copy
	};

	Stream Make(const WideCase& c)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, c.bw);
		s = DrawPicture(s, kSrcPage, 21, c.bw);
		if (c.dst_target)
			s = DrawPicture(s, kDstPage, 22, c.bw);
		SixteenBitDraw(s, c.shuffle, 2 * c.bw, c.w16, c.h16, 8, c.u0, c.v0);
		return s;
	}

	class WideViewOnLavapipe : public ShuffleTargetsOnLavapipe
	{
	};

	TEST_F(WideViewOnLavapipe, ACopyThroughAViewTwiceAsWideLeavesTheMemoryOfTheSoftwareRenderer)
	{
		const WideCase cases[] = {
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
		for (const WideCase& c : cases)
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
