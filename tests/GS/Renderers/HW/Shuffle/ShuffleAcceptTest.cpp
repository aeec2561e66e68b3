// Whether a detected texture shuffle stands once the targets are known, the
// 16-bit copy between two targets holding 32-bit data that no detector
// shapes, and half-page sprite grids merged with their fractions kept.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/HwTestSupport.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>
#include <memory>

using namespace swr;

namespace
{
	using hwtest::HwRendererTest;

	// PRIM bit 8 makes a batch take its texture coordinates from U and V, in sixteenths of a
	// texel, and not from S and T.
	constexpr u64 FST = u64(1) << 8;

	// Holds a colour target and a source target that the cases of a test share. A case must
	// therefore set again every field of them it depends on.
	class ShuffleAcceptTest : public HwRendererTest
	{
	protected:
		GSTextureCache::Target* rt = nullptr;
		GSTextureCache::Target* ts = nullptr; // the target the source was made from
		std::unique_ptr<GSTextureCache::Source> src;

		// Both targets are 64 x 64 and one page wide. TBP0 counts blocks, 32 to a 32-bit page, so
		// 0x40 puts the source target at page 2, clear of the colour target at page 0.
		void SetUp() override
		{
			HwRendererTest::SetUp();
			WholeFrameScissor();
			GIFRegTEX0 T = {};
			T.TBW = 1;
			T.PSM = PSMCT32;
			rt = GSTextureCache::Target::Create(T, 64, 64, 1.0f, GSTextureCache::RenderTarget, false);
			T.TBP0 = 0x40;
			ts = GSTextureCache::Target::Create(T, 64, 64, 1.0f, GSTextureCache::RenderTarget, false);
			ASSERT_TRUE(rt && ts);
		}
		// The source points at a target through from_target, so it goes before the base class
		// tears down the rest.
		void TearDown() override
		{
			src.reset();
			HwRendererTest::TearDown();
		}
	};

	// Each case sets the registers, the batch and the source by hand and calls
	// AcceptTextureShuffle directly. No detector runs: the case's kind stands in shuffle_info as
	// if one had found it.
	TEST_F(ShuffleAcceptTest, AShuffleStandsOnlyWhereItsSourceAndTargetCanHoldIt)
	{
		enum Source
		{
			None,
			From32, // made from a target holding 32-bit data
			From16, // made from a target holding 16-bit data
			Memory, // read from local memory
		};
		struct Case
		{
			const char* what;
			u32 kind;	   // detected
			u32 fpsm, tpsm;
			Source source;
			bool rt32;	   // the colour target holds 32-bit data
			u32 fbmsk;
			u32 tbp;	   // 0 is the frame's base
			// rects matters only with triangles, as a sprite is a rectangle anyway.
			bool blend, triangles, rects, const_tc;
			// 0 means the draw ends up as no shuffle; 10 is the copy that starts with no detected
			// kind.
			u32 want_kind;
			bool want16;
		};
		// A detected kind 2 from 32-bit data stands whatever the colour target holds and with
		// blending on. From genuine 16-bit texels it needs everything the first such row has: a
		// low-bit mask, a base other than the frame's, a 32-bit colour target, no blending and
		// coordinates that vary. The rows after it break those conditions one at a time, and the
		// kind 10 rows work the same way.
		const Case cases[] = {
			{"halves of a 32-bit texture", 2, PSMCT16, PSMCT16, From32, true, 0, 0x40, false, false, true, false, 2, false},
			{"... even into a target that holds 16-bit data", 2, PSMCT16, PSMCT16, From32, false, 0, 0x40, false, false, true, false, 2, false},
			{"... blended too", 2, PSMCT16, PSMCT16, From32, true, 0, 0x40, true, false, true, false, 2, false},
			{"a 32-bit frame is never a shuffle", 2, PSMCT32, PSMCT16, From32, true, 0, 0x40, false, false, true, false, 0, false},
			{"no source", 2, PSMCT16, PSMCT16, None, true, 0, 0x40, false, false, true, false, 0, false},
			{"a genuine 16-bit texture under a low-bit mask", 2, PSMCT16, PSMCT16, Memory, true, 0x3FFF, 0x40, false, false, true, false, 2, true},
			{"... from a target of 16-bit data", 2, PSMCT16, PSMCT16, From16, true, 0x3FFF, 0x40, false, false, true, false, 2, true},
			{"... read from its own frame", 2, PSMCT16, PSMCT16, Memory, true, 0x3FFF, 0, false, false, true, false, 0, false},
			{"... into 16-bit data", 2, PSMCT16, PSMCT16, Memory, false, 0x3FFF, 0x40, false, false, true, false, 0, false},
			{"... blended", 2, PSMCT16, PSMCT16, Memory, true, 0x3FFF, 0x40, true, false, true, false, 0, false},
			{"... at one texel", 2, PSMCT16, PSMCT16, Memory, true, 0x3FFF, 0x40, false, false, true, true, 0, false},
			{"... unmasked", 2, PSMCT16, PSMCT16, Memory, true, 0, 0x40, false, false, true, false, 0, false},
			{"... with a mask of high bits", 2, PSMCT16, PSMCT16, Memory, true, 0xFF00, 0x40, false, false, true, false, 0, false},
			{"a 16-bit copy of 32-bit data", 0, PSMCT16, PSMCT16, From32, true, 0, 0x40, false, false, true, false, 10, false},
			{"... blended", 0, PSMCT16, PSMCT16, From32, true, 0, 0x40, true, false, true, false, 10, false},
			{"... in triangles forming rectangles", 0, PSMCT16, PSMCT16, From32, true, 0, 0x40, false, true, true, false, 10, false},
			{"... in triangles that do not", 0, PSMCT16, PSMCT16, From32, true, 0, 0x40, false, true, false, false, 0, false},
			{"... into 16-bit data", 0, PSMCT16, PSMCT16, From32, false, 0, 0x40, false, false, true, false, 0, false},
			{"... of 16-bit data", 0, PSMCT16, PSMCT16, From16, true, 0, 0x40, false, false, true, false, 0, false},
			{"... from local memory", 0, PSMCT16, PSMCT16, Memory, true, 0, 0x40, false, false, true, false, 0, false},
			{"... through a 32-bit texture", 0, PSMCT16, PSMCT32, From32, true, 0, 0x40, false, false, true, false, 0, false},
			{"... into a 32-bit frame", 0, PSMCT32, PSMCT16, From32, true, 0, 0x40, false, false, true, false, 0, false},
		};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(0, 1, c.fpsm, c.fbmsk);
			// The fields are the base block, a width of one page, the format, and both sizes as
			// powers of two: 6 gives 64 texels.
			Ctx().TEX0.U64 = u64(c.tbp) | (u64(1) << 14) | (u64(c.tpsm) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
			Ctx().ALPHA.U64 = 0;
			// This is (source - destination) * FIX / 128 + destination. A FIX of 0x40 is one half,
			// so the blended cases really mix in the destination and do not reduce to a plain
			// copy.
			Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 1, Ctx().ALPHA.C = 2, Ctx().ALPHA.D = 1, Ctx().ALPHA.FIX = 0x40;
			const u64 prim = Prim(c.triangles ? GS_TRIANGLELIST : GS_SPRITE, 0, true, c.blend) | FST;
			if (c.triangles)
			{
				// A quad of two triangles; or two triangles apart.
				std::vector<GSVertex> q = {Vtx(0, 0), Vtx(64 * 16, 0), Vtx(0, 64 * 16), Vtx(64 * 16, 64 * 16)};
				std::vector<u16> idx = {0, 1, 2, 1, 2, 3};
				if (!c.rects)
				{
					// The three new vertices are numbers 4 to 6, and vertex 3 stays in the buffer
					// unused. The triangles now span x 0 to 64 and 128 to 192, share no edge and
					// form no rectangle.
					q.insert(q.end(), {Vtx(128 * 16, 0), Vtx(192 * 16, 0), Vtx(128 * 16, 64 * 16)});
					idx = {0, 1, 2, 4, 5, 6};
				}
				// Positions and UV are both in sixteenths, so copying X and Y gives one texel to a
				// pixel.
				for (GSVertex& v : q)
					v.U = v.X, v.V = v.Y, v.RGBA_U32 = 0x80808080u;
				Batch(prim, q, idx);
			}
			else
			{
				std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 64);
				v[1].U = 16 * 16, v[1].V = 64 * 16;
				Batch(prim, v, {0, 1});
			}
			// The two bits alone say that U and V are constant; the vertices still span 16 x 64
			// texels. Assigning the whole field also clears what the case before left.
			r->vertexTrace.eq = c.const_tc ? (3u << 20) : 0u;
			rt->has_32bit_data = c.rt32;
			rt->TEX0.PSM = c.rt32 ? PSMCT32 : PSMCT16;
			// From32 and From16 differ in this flag alone, since the target's TEX0 still says
			// PSMCT32.
			ts->has_32bit_data = c.source == From32;
			src.reset();
			if (c.source != None)
			{
				src = std::make_unique<GSTextureCache::Source>(Ctx().TEX0, GIFRegTEXA{});
				if (c.source == From32 || c.source == From16)
					src->from_target = ts;
			}
			r->draw_uses_texture = c.source != None;
			// real16src starts false, so a case that wants it true proves that the call below set
			// it.
			r->shuffle_info = {c.kind, c.kind ? 0x00Au : 0u, false};
			r->AcceptTextureShuffle(rt, src.get());
			EXPECT_EQ(r->shuffle_info.kind, c.want_kind) << c.what;
			EXPECT_EQ(r->shuffle_info.real16src, c.want16) << c.what;
			// Routes are compared only where a detected kind survives; a refused shuffle or a kind
			// 10 has no detector's routes to keep.
			if (c.want_kind == c.kind && c.kind != 0)
			{
				EXPECT_EQ(r->shuffle_info.routes, 0x00Au) << c.what << ": the detector's routes stand";
			}
		}
	}

	// Two 32-bit pages at 2 and 4 and a 16-bit copy of page 2 onto page 0 that
	// leaves page 0's target holding 16-bit pixels; then page 0 is copied the
	// same way onto page 4, a copy between two targets holding 32-bit data
	// (optionally under a region clamp that covers the page).
	Stream CopiedTwice(bool region)
	{
		// from and to are page numbers. FRAME takes the page as it is, while TEX0 wants blocks,
		// hence the factor of 32.
		auto copy16 = [](Stream s, u32 from, u32 to, u64 clamp) {
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(to, 1, PSMCT16)}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_CLAMP_1, clamp},
				{GIF_A_D_REG_TEX0_1, Tex0(from * 32, 1, PSMCT16, 6, 6, 1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
				{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 64)}, {GIF_A_D_REG_XYZ2, Xyz(64, 64)}});
			return s;
		};
		Stream s = BaseSetup(PSMCT32, 0x30, 1);
		s = hwstreams::CopyInto(s, 2, 11);
		s = hwstreams::CopyInto(s, 0, 12);
		s = copy16(s, 2, 0, 1 | (1 << 2));
		s = hwstreams::CopyInto(s, 4, 13);
		// Region clamp over the whole 64 x 64 of the 16-bit view.
		const u64 rc = 2 | (2 << 2) | (u64(63) << 14) | (u64(63) << 34);
		// Region bounds are inclusive, so 63 is the last texel, and the minimums stay 0. Both
		// modes thus read the same texels, and only the CLAMP state differs.
		return copy16(s, 0, 4, region ? rc : (1 | (1 << 2)));
	}

	TEST_F(HwRendererTest, ASixteenBitCopyOfThirtyTwoBitDataIsDrawnAsTheCopyItIs)
	{
		for (const bool region : {false, true})
		{
			SCOPED_TRACE(region ? "region clamp" : "clamp");
			// Starting the fixture again gives the second mode a fresh one, so no targets of the
			// first run carry over.
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 1.0f;
			dev->draws.clear();
			std::vector<GSVertex> verts;
			// assign replaces the list on every draw, so after the stream it holds the vertices of
			// the last one, the same draw that draws.back() gives.
			dev->onRender = [&](const GSDrawConfig& d) { verts.assign(d.verts, d.verts + d.nverts); };
			const Stream s = CopiedTwice(region);
			Play(s.bytes);
			ASSERT_EQ(r->shuffle_info.kind, 10u);
			ASSERT_FALSE(dev->draws.empty());
			const GSDrawConfig& d = dev->draws.back();
			// Every channel of the 16-bit frame, from the texels at the draw's own coordinates.
			EXPECT_EQ(d.colormask.wrgba, 0xF);
			// Kind 10 is only the classification; the pixel shader's shuffle paths must all stay
			// off.
			EXPECT_EQ(d.ps.shuffle, 0u);
			EXPECT_EQ(d.ps.real16src, 0u);
			EXPECT_EQ(d.ps.shuffle_same, 0u);
			EXPECT_EQ(d.ps.dst_fmt, 2u);
			if (region)
			{
				EXPECT_EQ(d.ps.wms, 2u) << "the region stays the copy's";
			}
			EXPECT_EQ(d.drawarea, (GSRect{0, 0, 64, 64}));
			// One sprite, as two triangles, over the 16-bit pixels it reads one to one.
			EXPECT_EQ(d.nindices, 6u);
			GSVertex hi = {};
			for (const GSVertex& v : verts)
				hi.X = std::max(hi.X, v.X), hi.Y = std::max(hi.Y, v.Y), hi.U = std::max(hi.U, v.U), hi.V = std::max(hi.V, v.V);
			// 64 pixels are 1024 sixteenths. Equal limits for position and texture show that the
			// rectangle was not resized to 32-bit pixels, which would halve its height.
			EXPECT_EQ(hi.X, 64 * 16);
			EXPECT_EQ(hi.Y, 64 * 16);
			EXPECT_EQ(hi.U, 64 * 16);
			EXPECT_EQ(hi.V, 64 * 16);
		}
	}

	class RewritesOnLavapipe : public hwlava::HWOnLavapipe
	{
	protected:
		// The skip returns before the base SetUp, so no device is set up under a sanitizer.
		void SetUp() override
		{
			if (hwlava::SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}
	};

	TEST_F(RewritesOnLavapipe, ASixteenBitCopyOfThirtyTwoBitDataLeavesTheMemoryOfTheSoftwareRenderer)
	{
		for (const bool region : {false, true})
		{
			SCOPED_TRACE(region ? "region clamp" : "clamp");
			const Stream s = CopiedTwice(region);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			u32 kind = 0;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) { kind = r.shuffle_info.kind; });
			// Equal memory alone could come from some other path, so the kind is checked too.
			EXPECT_EQ(kind, 10u);
			// Page 4 is block 128. The copy's 64 x 64 pixels of 2 bytes fill 8192 bytes, exactly
			// the 64 x 32 pixels of 4 bytes compared here.
			hwlava::ExpectMemoryEqual(region ? "copy16_region" : "copy16", sw, hw, {PSMCT32, 4 * 32, 1, 64, 32, "page 4"});
		}
	}

	using hwtest::AddSprite;

	TEST_F(HwRendererTest, HalfPageSpritesMergeWithTheirFractionsKept)
	{
		HalfPageGridContext();
		struct Case
		{
			const char* what;
			int dx, dy, du, dv; // sixteenths added to every piece
			bool st;
			u32 other_rgba; // the last piece's colour
			bool mirror;	// the last piece reads its texels right to left
			bool merged;
		};
		const Case cases[] = {
			{"whole pixels", 0, 0, 0, 0, false, 0x80808080u, false, true},
			{"half a pixel in", 8, 8, 0, 0, false, 0x80808080u, false, true},
			{"half a texel in", 0, 0, 8, 8, false, 0x80808080u, false, true},
			{"both, in S and T", 8, 8, 8, 8, true, 0x80808080u, false, true},
			// One sprite has one colour and runs one way.
			{"a piece of another colour", 0, 0, 0, 0, false, 0x40404040u, false, false},
			{"a piece mirrored", 0, 0, 0, 0, false, 0x80808080u, true, false},
		};
		for (const Case& c : cases)
		{
			// A 2 x 2 grid of 32 x 16 pieces (half a 32-bit page).
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (int k = 0; k < 4; k++)
			{
				// Bit 0 of k picks the column and bit 1 the row: piece 3 starts at x 512, y 256 in
				// sixteenths, which is pixel (32, 16).
				const int x = (k & 1) * 32 * 16, y = (k >> 1) * 16 * 16;
				AddSprite(v, idx, x + c.dx, y + c.dy, 32 * 16, 16 * 16, x + c.du, y + c.dv, k == 3 ? c.other_rgba : 0x80808080u);
			}
			// With two vertices to a sprite, 6 and 7 are the corners of the last piece. Swapping U
			// alone turns it round without moving it.
			if (c.mirror)
				std::swap(v[6].U, v[7].U);
			if (c.st)
				for (GSVertex& p : v)
					p.ST[0] = p.U / 16.0f / 128.0f, p.ST[1] = p.V / 16.0f / 128.0f;
			Batch(Prim(GS_SPRITE, 0, true) | (c.st ? 0 : FST), v, idx);
			ASSERT_EQ(r->MergeHalfPageSprites(), c.merged) << c.what;
			if (!c.merged)
			{
				// A refused batch keeps its four sprites of two indices each.
				EXPECT_EQ(r->index->count, 8u) << c.what;
				continue;
			}
			ASSERT_EQ(r->index->count, 2u) << c.what;
			const GSVertex& a = r->vertex->buffer[0];
			const GSVertex& b = r->vertex->buffer[1];
			// The merged sprite runs from the first piece's corner to the last one's. With dx 8, X
			// goes from 8 to 1032, still half a pixel in at both ends.
			EXPECT_EQ(a.X, c.dx) << c.what;
			EXPECT_EQ(a.Y, c.dy) << c.what;
			EXPECT_EQ(b.X, 64 * 16 + c.dx) << c.what;
			EXPECT_EQ(b.Y, 32 * 16 + c.dy) << c.what;
			if (c.st)
			{
				// Undoes the scaling above, 128 texels of 16 steps each, to compare in sixteenths
				// again.
				EXPECT_FLOAT_EQ(a.ST[0] * 128.0f * 16.0f, static_cast<float>(c.du)) << c.what;
				EXPECT_FLOAT_EQ(b.ST[1] * 128.0f * 16.0f, static_cast<float>(32 * 16 + c.dv)) << c.what;
			}
			else
			{
				EXPECT_EQ(a.U, c.du) << c.what;
				EXPECT_EQ(b.V, 32 * 16 + c.dv) << c.what;
			}
		}
	}

	// A 2 x 2 grid of half-page sprites at a pixel offset of off sixteenths,
	// reading a 64 x 32 texture one to one through a region clamp, over a
	// background.
	Stream HalfPageGrid(int off)
	{
		Stream s = Background(BaseSetup(PSMCT32, 0x30, 4));
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 32, 21);
		// TEX0 declares 128 x 128 texels, but the clamp holds reads to columns 0 to 63 and rows 0
		// to 31, the part uploaded.
		const u64 region = 2 | (2 << 2) | (u64(63) << 14) | (u64(31) << 34);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 7, 7, 1, 1)}, {GIF_A_D_REG_CLAMP_1, region},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
		for (int k = 0; k < 4; k++)
		{
			// Only positions take the offset. For k 3 and off 12 the piece covers (48.75, 32.75)
			// to (80.75, 48.75) and reads texels (32, 16) to (64, 32).
			const float x = (k & 1) * 32.0f, y = (k >> 1) * 16.0f, o = off / 16.0f;
			s.AD({{GIF_A_D_REG_UV, Uv(x, y)}, {GIF_A_D_REG_XYZ2, Xyz(16 + x + o, 16 + y + o)}, {GIF_A_D_REG_UV, Uv(x + 32, y + 16)},
				{GIF_A_D_REG_XYZ2, Xyz(16 + x + 32 + o, 16 + y + 16 + o)}});
		}
		return s;
	}

	TEST_F(RewritesOnLavapipe, AMergedHalfPageGridCoversThePixelsItsPiecesDid)
	{
		for (const int off : {0, 8, 12})
		{
			SCOPED_TRACE(off);
			const Stream s = HalfPageGrid(off);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s);
			// The grid ends at most at (80.75, 48.75), so the 128 x 64 picture holds all of it and
			// the background around it, where a sprite merged too large would show.
			hwlava::ExpectPicturesMatch("half_page_grid_" + std::to_string(off), sw, hw, {PSMCT32, 0, 4, 128, 64});
		}
	}
} // namespace
