// Draws recognised and treated apart: frame and depth cleared in one pass,
// split clears, native-scale verdicts, and the hazard and ordered-access
// helpers around the device draw.

#include "HwStreams.h"
#include "HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <cstdlib>
#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	// Bit positions in the PRIM register. FST is OR-ed onto the value Prim() returns so that
	// texture coordinates come from the vertices' U and V, in sixteenths of a texel, rather than
	// from S, T and Q.
	constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;

	// Fixture for a single sprite whose colour and depth writes fill two neighbouring buffers with
	// the same value. Buffers() lays the registers out by hand, then Merge() queues the sprite and
	// asks whether one buffer can write both halves.
	class ClearPairTest : public HwRendererTest
	{
	protected:
		// Frame at page 0 and depth at page `zbp`, both of width fbw, depth written and always passing.
		void Buffers(u32 fbw, u32 zbp, u32 fpsm = PSMCT32, u32 zpsm = PSMZ32)
		{
			Ctx().FRAME.U64 = Frame(0, fbw, fpsm);
			// ZBUF stores just the low four bits of the depth format, hence the mask. Bit 32, the
			// depth write mask, stays zero, so the sprite does write depth.
			Ctx().ZBUF.U64 = zbp | (u64(zpsm & 0xF) << 24);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			Ctx().ALPHA.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 1023, 0, 1023);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			// The registers are assigned directly, so the addressing that goes with them is
			// rebuilt here as well. GSOffset takes a base in 256-byte blocks while zbp counts
			// pages of 32 blocks: page 4 becomes block 128.
			Ctx().frameOffset = GSOffset(0, fbw, fpsm);
			Ctx().zOffset = GSOffset(zbp * 32, fbw, zpsm);
		}
		bool Merge(const std::vector<GSVertex>& v, bool& no_colour, bool& no_depth)
		{
			Batch(Prim(GS_SPRITE), v, {0, 1});
			// The rectangle has to be computed from the queued sprite before the merge is tried,
			// because the merge starts from drawRect and enlarges it.
			r->drawRect = r->ComputeDrawRect();
			// Both flags are cleared first, so whatever the caller sees in them was set by the
			// merge itself.
			no_colour = no_depth = false;
			return r->MergeDoubleHalfClear(no_colour, no_depth);
		}
	};

	// The frame's cleared pages must end exactly where the depth begins, and both must take one
	// and the same value. Colour and depth arrange pixels differently inside a page, so writing
	// one through the other gives the same memory only for whole pages of a constant.
	TEST_F(ClearPairTest, FrameAndDepthOneAfterTheOtherMergeOnlyOverWholePagesOfOneLayout)
	{
		struct Case
		{
			const char* what;
			u32 fbw, zbp, fpsm, zpsm, colour, z;
			int w, h;
			u32 fbmsk;
			bool merged;
		};
		// A 32-bit page is 64 x 32 pixels and a 16-bit page 64 x 64. In the first row 256 x 32 at
		// width 4 fills pages 0 to 3 and the depth starts at page 4. With 192 pixels the depth
		// does follow at page 3, but the frame's next page row starts at page 4, so no rectangle
		// of that frame covers both halves.
		const Case cases[] = {
			{"one page row of each, 32-bit", 4, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 256, 32, 0, true},
			{"two page rows of each", 2, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 128, 64, 0, true},
			{"zero into 16-bit colour and 16-bit depth", 4, 4, PSMCT16, PSMZ16, 0, 0, 256, 64, 0, true},
			// A clear narrower than a page leaves the page's other columns unwritten.
			{"48 wide", 1, 1, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 48, 32, 0, false},
			{"narrower than the frame", 4, 3, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 192, 32, 0, false},
			{"the depth lies past the frame's end", 4, 8, PSMCT32, PSMZ32, 0x11223344u, 0x11223344u, 256, 32, 0, false},
			{"colour and depth differ", 4, 4, PSMCT32, PSMZ32, 0x11223344u, 0x11223345u, 256, 32, 0, false},
			// A 16-bit colour packs its channels where the depth keeps its low bits.
			{"non-zero 16-bit", 4, 4, PSMCT16, PSMZ16, 0x00001234u, 0x00001234u, 256, 64, 0, false},
			{"pixels of different widths", 4, 4, PSMCT32, PSMZ16, 0, 0, 256, 32, 0, false},
			{"masked frame", 4, 4, PSMCT32, PSMZ32, 0x00223344u, 0x00223344u, 256, 32, 0xFF000000u, false},
		};
		for (const Case& c : cases)
		{
			Buffers(c.fbw, c.zbp, c.fpsm, c.zpsm);
			// Set after Buffers(), which rewrites the whole FRAME register and would wipe the
			// mask.
			Ctx().FRAME.FBMSK = c.fbmsk;
			bool nc = false, nd = false;
			EXPECT_EQ(Merge(Sprite(c.colour, c.z, 0, 0, c.w, c.h), nc, nd), c.merged) << c.what;
			if (!c.merged)
			{
				// A refusal must leave the draw as it was: the rectangle is still the sprite's own
				// and neither half is marked as dropped.
				EXPECT_EQ(r->drawRect, (GSRect{0, 0, c.w, c.h})) << c.what;
				EXPECT_FALSE(nc || nd) << c.what;
				continue;
			}
			// One buffer now writes both halves from the lower base.
			EXPECT_TRUE(nc != nd) << c.what;
			// Just the area is checked, since the second half may lie beside the first or below
			// it. For 256 x 32 either shape holds 16384 pixels; the next test settles the
			// direction.
			EXPECT_EQ(r->drawRect.width() * r->drawRect.height(), 2 * c.w * c.h) << c.what;
			EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0u) << c.what;
		}
	}

	// The memory to fill is the same 8 pages either way, and the width of the frame set for the
	// following draw picks the shape: 512 x 32 at width 8, or 256 x 64 at width 4.
	TEST_F(ClearPairTest, TheMergeRunsAcrossWhenTheNextFrameIsTwiceAsWide)
	{
		for (const u32 next_fbw : {8u, 4u})
		{
			Buffers(4, 4);
			// This draw has its own context; the game has set the next one already.
			GSDrawingContext part = Ctx();
			Ctx().FRAME.FBW = next_fbw;
			Ctx().TEST.ZTST = ZTST_GEQUAL; // the next draw tests depth on its own buffers
			// Together with the depth test above, this gives the live context values that would
			// spoil the merge if they were used for this draw: its depth would no longer follow
			// the frame at page 4.
			Ctx().ZBUF.ZBP = 0x100;
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), {0, 1});
			// PrepareDraw ran with the live context, so the draw is pointed at its own copy and
			// the context taken again before the rectangle is computed.
			r->currentContext = &part;
			TakeContext();
			r->drawRect = r->ComputeDrawRect();
			bool nc = false, nd = false;
			ASSERT_TRUE(r->MergeDoubleHalfClear(nc, nd)) << next_fbw;
			const bool across = next_fbw == 8;
			EXPECT_EQ(r->drawRect, across ? (GSRect{0, 0, 512, 32}) : (GSRect{0, 0, 256, 64})) << next_fbw;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, across ? 8u : 4u) << next_fbw;
			// The page stride used for addressing has to change along with FBW, or the wider
			// rectangle would be written with the old stride of 4 pages.
			EXPECT_EQ(r->currentContext->frameOffset.bwPages, across ? 8 : 4) << next_fbw;
			// `part` dies at the end of this pass, so the pointer must go back to a context that
			// outlives it.
			r->currentContext = &Ctx();
		}
	}

	TEST_F(ClearPairTest, AMergedClearNoTargetHoldsLandsInBothBuffersInLocalMemory)
	{
		Buffers(4, 4);
		// A known pattern that differs from the clear value, so that pixels the clear wrote can be
		// told from those it left alone.
		std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), {0, 1});
		r->Draw();
		// With no target over these pages the clear is written straight to local memory and the
		// device gets no draw.
		EXPECT_TRUE(dev->draws.empty());
		const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
		const GSPsmInfo& z32 = GSLocalMemory::PsmTable[PSMZ32];
		for (int y : {0, 31})
			for (int x : {0, 255})
			{
				EXPECT_EQ((r->mem.*c32.readPixel)(x, y, 0, 4), 0x11223344u) << x << "," << y;
				// Depth is read back through its own format at block 128, which shows that the
				// value written through one buffer also reads correctly with the depth format's
				// pixel arrangement.
				EXPECT_EQ((r->mem.*z32.readPixel)(x, y, 4 * 32, 4), 0x11223344u) << x << "," << y;
			}
		// Nothing past the two buffers.
		EXPECT_EQ((r->mem.*c32.readPixel)(0, 0, 8 * 32, 4), 0x55555555u);
	}

	// The layout is the one that merges in the tests above; the sole difference is a depth target
	// over pages 4 to 7. Its contents would go stale if the clear went round it through the frame.
	TEST_F(ClearPairTest, AMergeIsRefusedWhereATargetHoldsEitherHalf)
	{
		Buffers(4, 4);
		GIFRegTEX0 Z = {};
		Z.TBP0 = 4 * 32;
		Z.TBW = 4;
		Z.PSM = PSMZ32;
		GSTextureCache::Target* t = GSTextureCache::Target::Create(Z, 256, 32, 1.0f, GSTextureCache::DepthStencil, true);
		ASSERT_NE(t, nullptr);
		t->valid_rect = GSRect{0, 0, 256, 32};
		// Follows the assignment of valid_rect, since the end of the target's memory has to match
		// the rectangle it is now said to hold.
		t->RecomputeEndBlock();
		bool nc = false, nd = false;
		EXPECT_FALSE(Merge(Sprite(0x11223344u, 0x11223344u, 0, 0, 256, 32), nc, nd));
	}

	// A game may clear a wide buffer as a column one page wide. FixClearFrameWidth looks for the
	// real width in the last context's frame, in its depth buffer and in the display, and reports
	// whether it found a wider one.
	TEST_F(HwRendererTest, AClearOnePageWideTakesTheWidthOfItsBuffer)
	{
		struct Case
		{
			const char* what;
			void (*setup)(GSRendererHW& r);
			u32 fbw;
			bool found;
		};
		const Case cases[] = {
			{"the last context draws the same buffer", [](GSRendererHW& r) { r.env.CTXT[1].FRAME.U64 = Frame(0x20, 10, PSMCT32); }, 10, true},
			{"the last context's depth is the buffer",
				[](GSRendererHW& r) {
					r.env.CTXT[1].FRAME.U64 = Frame(0x100, 8, PSMCT32);
					// Page 0x20 is the clear's own base. ZBUF has no width field, so the expected
					// 8 comes from the FRAME beside it, although that frame lies elsewhere at page
					// 0x100.
					r.env.CTXT[1].ZBUF.U64 = 0x20;
				},
				8, true},
			{"the display shows it",
				[](GSRendererHW& r) {
					r.displayCircuits.circuits[0].enabled = true;
					r.displayCircuits.circuits[0].fbw = 6;
					r.displayCircuits.circuits[0].psm = PSMCT32;
				},
				6, true},
			{"a 16-bit display of a 32-bit buffer",
				[](GSRendererHW& r) {
					r.displayCircuits.circuits[0].enabled = true;
					// A width of 5 in 16-bit pixels counts as 10 for the 32-bit buffer, because a
					// 32-bit pixel takes twice the memory.
					r.displayCircuits.circuits[0].fbw = 5;
					r.displayCircuits.circuits[0].psm = PSMCT16;
				},
				10, true},
			{"nothing wider is known", [](GSRendererHW&) {}, 1, false},
		};
		for (const Case& c : cases)
		{
			// The fixture is rebuilt for each case so that contexts and display circuits set by an
			// earlier one can't supply a width to the next.
			TearDown();
			SetUp();
			// A default that matches nothing: another page and no wider than the clear. It has to
			// precede c.setup, which overwrites it in the cases that need a match.
			r->env.CTXT[1].FRAME.U64 = Frame(0x1F0, 1, PSMCT32);
			r->drawContextIndex = 1;
			c.setup(*r);
			Ctx().FRAME.U64 = Frame(0x20, 1, PSMCT32);
			Batch(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 64, 64), {0, 1});
			r->drawRect = GSRect{0, 0, 64, 64};
			GIFRegFRAME F = r->cached_ctx.FRAME;
			// With true the call answers without touching F; with false, below, it also writes the
			// width it found. Where nothing is found F keeps its width of 1 in both.
			EXPECT_EQ(r->FixClearFrameWidth(F, true), c.found) << c.what;
			EXPECT_EQ(F.FBW, 1u) << c.what << ": only checked";
			EXPECT_EQ(r->FixClearFrameWidth(F, false), c.found) << c.what;
			EXPECT_EQ(F.FBW, c.fbw) << c.what;
		}
	}

	TEST_F(HwRendererTest, AFinishedSplitClearKeepsEveryPageItCollected)
	{
		// 20 pages split a 10-page-wide buffer into whole rows; 25 do not, and stay one page wide.
		struct Case
		{
			u32 pages;
			GSRect rect;
			u32 fbw;
		};
		// 20 pages at 10 per row make 2 rows of 32 lines, so 640 x 64. 25 pages are two and a half
		// rows and stay a column of 25 * 32 = 800 lines. 10 pages would fill exactly one row, yet
		// a single row is left as a column of 320 lines too.
		const Case cases[] = {{20, {0, 0, 640, 64}, 10}, {25, {0, 0, 64, 800}, 1}, {10, {0, 0, 64, 320}, 1}};
		for (const Case& c : cases)
		{
			r->displayCircuits.circuits[0].enabled = true;
			r->displayCircuits.circuits[0].fbw = 10;
			r->displayCircuits.circuits[0].psm = PSMCT32;
			r->env.CTXT[1].FRAME.U64 = Frame(0x1F0, 1, PSMCT32);
			r->drawContextIndex = 1;
			Ctx().FRAME.U64 = Frame(0x40, 1, PSMCT32);
			Batch(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 64, 32), {0, 1});
			r->drawRect = GSRect{0, 0, 64, 32};
			// The state of a split in progress is filled in by hand, as if earlier parts had been
			// collected. Bit 32 in the depth value is the write mask: the parts write colour
			// alone.
			r->split_clear_frame = Frame(0x40, 1, PSMCT32);
			r->split_clear_zbuf = 0x100 | (u64(1) << 32);
			r->split_clear_pages = c.pages;
			r->split_clear_color = r->split_clear_written = 0x80402010;
			r->FinishSplitClear();
			// drawRect held just the last part, 64 x 32, before the call. Afterwards it must span
			// all the collected pages, or the earlier parts, which were held back and not drawn,
			// would be lost.
			EXPECT_EQ(r->drawRect, c.rect) << c.pages;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, c.fbw) << c.pages;
			EXPECT_EQ(r->currentContext->frameOffset.bwPages, static_cast<int>(c.fbw)) << c.pages;
			// A count of zero means that no split is held, so finishing must reset it or the same
			// pages would be cleared again.
			EXPECT_EQ(r->split_clear_pages, 0u);
		}
	}

	// A clear is held back only if it is one page wide, at least 1024 lines tall, without gaps,
	// and followed directly by the next part's frame, with the context change itself as the cause
	// of the flush.
	TEST_F(HwRendererTest, OnlyATallOnePageWideClearStartsASplit)
	{
		struct Case
		{
			const char* what;
			u32 fbw;
			// In pixels. A negative value asks for two sprites with a gap, and its magnitude is
			// the full height.
			int height;
			bool next_follows;
			u32 reason; // why the part was flushed
			bool starts;
		};
		const Case cases[] = {
			{"tall, one page wide, continued", 1, 1024, true, CONTEXTCHANGE, true},
			{"not continued", 1, 1024, false, CONTEXTCHANGE, false},
			{"1023 lines", 1, 1023, true, CONTEXTCHANGE, false},
			{"two pages wide", 2, 1024, true, CONTEXTCHANGE, false},
			// The live frame already follows, but nothing says the next draw is drawn with it.
			{"flushed by a transfer", 1, 1024, true, GSTRANSFER, false},
			{"drawn outside a flush", 1, 1024, true, FLUSH_NONE, false},
			// Its pages would be written whole.
			{"two sprites with a gap between", 1, -1024, true, CONTEXTCHANGE, false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The part is drawn with its own context while the next part's context is set.
			GSDrawingContext part = Ctx();
			part.FRAME.U64 = Frame(0, c.fbw, PSMCT32);
			part.ZBUF.U64 = 0x100 | (u64(1) << 32);
			part.TEST.U64 = 0;
			// Two pages wide and 2048 lines high, so that neither the two-page case nor the
			// 1024-line ones are clipped into a different shape.
			part.SCISSOR.U64 = Scissor(0, 127, 0, 2047);
			part.XYOFFSET.U64 = 0;
			part.UpdateScissor();
			Ctx() = part;
			const int height = std::abs(c.height);
			// Rounded up to whole pages: 1024 lines give 32 pages, and so do 1023, so the
			// 1023-line case is refused for its height and not for a next frame that fails to
			// follow.
			const u32 pages = c.fbw * static_cast<u32>((height + 31) / 32);
			Ctx().FRAME.FBP = c.next_follows ? pages : 0x180;
			std::vector<GSVertex> v = Sprite(0x80402010, 0, 0, 0, static_cast<int>(c.fbw) * 64, height);
			if (c.height < 0)
			{
				// A negative height: the upper half and the lower quarter.
				const std::vector<GSVertex> lower = Sprite(0x80402010, 0, 0, height * 3 / 4, static_cast<int>(c.fbw) * 64, height);
				v[1].Y = static_cast<u16>(height / 2 * 16);
				v.insert(v.end(), lower.begin(), lower.end());
				PrepareDraw(*r, Prim(GS_SPRITE), v, {0, 1, 2, 3});
			}
			else
				PrepareDraw(*r, Prim(GS_SPRITE), v, {0, 1});
			r->ComputeGapCoverage();
			r->currentContext = &part;
			// PrepareDraw saw the live context, whose frame is already the next part's. The part's
			// own frame and depth are put back, or the clear would seem to start at the next
			// part's page.
			r->cached_ctx.FRAME = part.FRAME;
			r->cached_ctx.ZBUF = part.ZBUF;
			r->drawRect = r->ComputeDrawRect();
			r->flushReason = c.reason;
			EXPECT_EQ(r->StartSplitClear(), c.starts) << c.what;
			EXPECT_EQ(r->split_clear_pages, c.starts ? pages : 0u) << c.what;
			r->currentContext = &Ctx();
		}
	}

	// Parts of a tall clear fed as GIF traffic: the state machine's flush says whether the registers of
	// the next part are the live ones.
	TEST_F(HwRendererTest, ATallClearIsHeldOnlyWhileTheNextPartForcedItsFlush)
	{
		using namespace hwstreams;
		struct Case
		{
			const char* what;
			bool other_reason; // the first part is flushed by something else, the next part's frame already set
			int target;        // the page where a colour target holds one part's pages, -1 for none
			// The second part is still queued at that point, so a held clear counts the first
			// part's 1024 / 32 = 32 pages and not 64.
			u32 held;          // pages held once the second part is kicked
		};
		const Case cases[] = {
			{"flushed by the next part", false, -1, 32},
			{"flushed by a transfer", true, -1, 0},
			// Taken before any target is looked up; the targets under the parts go.
			{"over a target, flushed by the next part", false, 0, 32},
			{"the second part over a target", false, 32, 32},
		};
		constexpr u32 colour = 0x80402010u;
		// Transfer counts in quadwords of 16 bytes, so the stream's byte length is divided by 16.
		auto feed = [this](const Stream& st) { r->Transfer<1>(st.bytes.data(), static_cast<u32>(st.bytes.size() / 16)); };
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSPrivRegSet regs{};
			r->privRegs = &regs;
			std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
			Stream s;
			s.AD({{GIF_A_D_REG_PRMODECONT, 1}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)},
				{GIF_A_D_REG_SCISSOR_1, Scissor(0, 63, 0, 2047)}, {GIF_A_D_REG_XYOFFSET_1, 0},
				{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}, {GIF_A_D_REG_ALPHA_1, 0},
				{GIF_A_D_REG_FBA_1, 0}, {GIF_A_D_REG_SCANMSK, 0}, {GIF_A_D_REG_DTHE, 0}, {GIF_A_D_REG_COLCLAMP, 1}});
			if (c.target >= 0)
			{
				// Blended, so that it is drawn into a target rather than written into local memory.
				s.Write(GIF_A_D_REG_FRAME_1, Frame(static_cast<u32>(c.target), 1, PSMCT32));
				s.Write(GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 0, 1));
				s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 0x40)},
					{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(64, 64)}});
				s.AD({{GIF_A_D_REG_ALPHA_1, 0}, {GIF_A_D_REG_FRAME_1, Frame(0, 1, PSMCT32)}});
			}
			hwstreams::Sprite(s, 0, 0, 64, 1024, colour);
			// Written after the first sprite, which is still queued. Page 32 follows directly on
			// the 1024 lines at page 0, so this register value is what makes the second sprite a
			// continuation.
			s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 1, PSMCT32));
			feed(s);
			if (c.target >= 0)
			{
				// The one draw is the blended square that made the target; the first part of the
				// clear is still waiting.
				ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			}
			// This flushes the first part while the live frame already names page 32. The
			// registers look the same as in a continued clear, and the flush reason alone tells
			// them apart.
			if (c.other_reason)
				r->Flush(GSTRANSFER);
			Stream t;
			hwstreams::Sprite(t, 0, 0, 64, 1024, colour);
			feed(t);
			EXPECT_EQ(r->split_clear_pages, c.held) << c.what;
			// Something else after it ends the clear; every page holds its colour, no part is drawn on the device.
			Stream u;
			u.Write(GIF_A_D_REG_FRAME_1, Frame(0x100, 1, PSMCT32));
			hwstreams::Sprite(u, 0, 0, 8, 8, 0x11223344u);
			feed(u);
			r->Flush(GSTRANSFER);
			// The second part may have ended up in a target, so targets are written back before
			// the pixels are read from local memory.
			r->ReadbackTextureCache();
			EXPECT_EQ(r->split_clear_pages, 0u) << c.what;
			for (const GSDrawConfig& d : dev->draws)
				EXPECT_LE(d.drawarea.bottom, 64) << c.what;
			for (const u32 fbp : {0u, 32u})
				for (const int y : {0, 1023})
					EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(5, y, fbp * 32, 1), colour) << c.what << " page " << fbp << " row " << y;
		}
	}

	// GetScaleMode compares the area drawn with the texels read. 64 of 256 on a side, a quarter,
	// gives 2; 160 of 256, about 0.63, gives 1; 250 of 256 is too close to full size and gives 0.
	// One sprite copying the whole source gives -1.
	TEST_F(HwRendererTest, ScaleModeOfDrawsReadingTextures)
	{
		GIFRegTEX0 T = {};
		T.TBP0 = 0x2000;
		T.TBW = 4;
		T.PSM = PSMCT32;
		T.TW = T.TH = 8;
		GSTextureCache::Source src(T, GIFRegTEXA{});
		src.unscaled_size = GSIntPair{256, 256};
		struct Case
		{
			const char* what;
			u8 setting;
			int w, h;
			int tw, th; // texels read
			bool one_sprite;
			bool with_source;
			int mode;
		};
		const Case cases[] = {
			{"the setting off", 0, 64, 64, 256, 256, false, true, 0},
			{"a whole texture copied", 1, 256, 256, 256, 256, true, true, -1},
			{"a quarter-size reduction", 1, 64, 64, 256, 256, false, false, 2},
			{"a slight reduction", 1, 160, 160, 256, 256, false, false, 1},
			{"no reduction", 1, 250, 250, 256, 256, false, false, 0},
		};
		for (const Case& c : cases)
		{
			GSConfig.NativeScalingMode = c.setting;
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().TEX0 = T;
			Ctx().XYOFFSET.U64 = 0;
			// Several sprites unless one is wanted: the draw is no single copy.
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, c.w, c.h);
			v[1].U = static_cast<u16>(c.tw * 16);
			v[1].V = static_cast<u16>(c.th * 16);
			std::vector<u16> idx{0, 1};
			if (!c.one_sprite)
			{
				// The same sprite is added again, which keeps the reduction ratio while the draw
				// no longer counts as one copy.
				v.push_back(v[0]);
				v.push_back(v[1]);
				idx = {0, 1, 2, 3};
			}
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, idx);
			EXPECT_EQ(r->GetScaleMode(c.with_source ? &src : nullptr, false), c.mode) << c.what;
		}
		GSConfig.NativeScalingMode = 1;
		EXPECT_EQ(r->GetScaleMode(nullptr, true), 0) << "lines that leave gaps";
	}

	// Sampling a bound target needs a full barrier when primitives overlap and barriers exist, and
	// otherwise one barrier. Depth that is readable while bound and not written needs neither.
	// When depth can't be sampled at all the call returns false and leaves hazard and barriers
	// unset.
	TEST_F(HwRendererTest, TextureHazardsOfTheBoundTargets)
	{
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> rt(dev->CreateRenderTarget(64, 64, GSTexture::Format::Color));
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> ds(dev->CreateDepthStencil(64, 64));
		using TH = GSDrawConfig::TextureHazard;
		struct Case
		{
			const char* what;
			bool rt_bound; // else the depth target is sampled
			bool overlap, no_full, barrier, sample_depth, writes_depth;
			bool ok;
			TH hazard;
			bool one, full;
		};
		const Case cases[] = {
			{"frame, overlapping, barriers", true, true, false, true, false, false, true, TH::RT, false, true},
			{"frame, the caller wants no full barrier", true, true, true, true, false, false, true, TH::RT, true, false},
			{"frame, no barrier features", true, true, false, false, false, false, true, TH::RT, true, false},
			{"depth readable while bound, not written", false, true, false, true, true, false, true, TH::None, false, false},
			{"depth written", false, true, false, true, true, true, false, TH::None, false, false},
			{"depth without barrier features", false, false, false, false, false, false, false, TH::None, false, false},
			{"depth, no overlap", false, false, false, true, false, false, true, TH::Depth, true, false},
			{"depth, overlapping", false, true, false, true, false, false, true, TH::Depth, false, true},
		};
		for (const Case& c : cases)
		{
			Features().texture_barrier = c.barrier;
			Features().multidraw_fb_copy = false;
			Features().test_and_sample_depth = c.sample_depth;
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			// The mask bit is the inverse of the case's flag: set, it stops depth writes.
			Ctx().ZBUF.U64 = 0x100 | (u64(!c.writes_depth) << 32);
			Batch(Prim(GS_SPRITE), Sprite(0x80808080u), {0, 1});
			// The barrier flags and the hazard are results stored in the config, so it starts
			// fresh and nothing from the previous case is mistaken for an answer.
			r->draw_config = GSDrawConfig();
			r->draw_config.rt = rt.get();
			r->draw_config.ds = ds.get();
			r->draw_config.tex = c.rt_bound ? rt.get() : ds.get();
			// A single sprite can't overlap itself, so the flag is forced after Batch to the value
			// the case wants.
			r->prims_overlap = c.overlap;
			r->channel_shuffle = false;
			EXPECT_EQ(r->TestTextureHazard(c.rt_bound, !c.rt_bound, c.no_full), c.ok) << c.what;
			EXPECT_EQ(r->draw_config.tex_hazard, c.hazard) << c.what;
			EXPECT_EQ(r->draw_config.require_one_barrier, c.one) << c.what;
			EXPECT_EQ(r->draw_config.require_full_barrier, c.full) << c.what;
		}
	}

	// Two kinds of contents must survive the swap: real pixels, which have to be copied, and a
	// pending clear, which exists only as a state and a colour and has to be carried over as such.
	// The second pass starts from the texture the first one put in place.
	TEST_F(HwRendererTest, OrderedAccessSwapsATargetsTextureAndKeepsItsContents)
	{
		GIFRegTEX0 T = {};
		T.TBW = 1;
		T.PSM = PSMCT32;
		GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 64, 32, 1.0f, GSTextureCache::RenderTarget, false);
		ASSERT_NE(t, nullptr);
		for (const bool pending : {false, true})
		{
			GSTexture* old = t->texture;
			if (pending)
				dev->ClearRenderTarget(old, 0x11223344u);
			else
			{
				old->SetState(GSTexture::State::Valid);
				const std::vector<u32> px(64 * 32, 0xAABBCCDDu);
				old->Update(old->GetRect(), px.data(), 64 * 4);
			}
			r->draw_config = GSDrawConfig();
			r->draw_config.rt = old;
			ASSERT_TRUE(r->SwapTargetTextureForOrderedAccess(t, true)) << pending;
			GSTexture* fresh = t->texture;
			EXPECT_NE(fresh, old);
			EXPECT_TRUE(fresh->IsStorageState());
			EXPECT_EQ(fresh->GetSize(), old->GetSize());
			// The draw config holds its own pointer to the texture. It must follow the swap, or
			// the draw would go to the texture the target has given up.
			EXPECT_EQ(r->draw_config.rt, fresh);
			if (pending)
			{
				EXPECT_EQ(fresh->GetState(), GSTexture::State::ClearPending);
				EXPECT_EQ(fresh->GetClearColor(), 0x11223344u);
			}
			else
			{
				EXPECT_EQ(*static_cast<fakegs::FakeTexture*>(fresh)->Pixel(7, 5), 0xAABBCCDDu);
			}
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 kTME = u64(1) << 4, kFST = u64(1) << 8;

	// Sprites of w x h pixels at (x, y), sampling texels (u, v) onwards one to one.
	void AddPixelSprite(std::vector<GSVertex>& v, std::vector<u16>& idx, int x, int y, int w, int h, int u, int t)
	{
		// Positions and texel coordinates both have four fraction bits, so 32 pixels become 512.
		hwtest::AddSprite(v, idx, x * 16, y * 16, w * 16, h * 16, u * 16, t * 16);
	}

	TEST_F(HwRendererTest, AGridOfHalfPageSpritesBecomesOne)
	{
		HalfPageGridContext();
		// Half a PSMCT32 page is 32 x 16; the cells of a 2 x 2 grid, by column and row.
		struct Case
		{
			const char* what;
			std::vector<std::pair<int, int>> cells;
			int short_cell; // this cell is 8 lines high instead of 16 (-1: none)
			bool merged;
		};
		// The doubled piece is the subtle case: four pieces of 32 x 16 add up to 2048 pixels,
		// exactly the area of the 64 x 32 bounding box, though one cell is empty. Neither the
		// count nor the total area is enough to accept a grid.
		const Case cases[] = {
			{"the whole grid", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, -1, true},
			{"one piece shorter", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 3, false},
			// One sprite over the bounding box would fill the hole.
			{"a piece missing", {{0, 0}, {1, 0}, {0, 1}}, -1, false},
			{"a piece twice", {{0, 0}, {1, 0}, {0, 1}, {0, 1}}, -1, false},
		};
		for (const Case& c : cases)
		{
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (size_t k = 0; k < c.cells.size(); k++)
			{
				const auto [x, y] = c.cells[k];
				AddPixelSprite(v, idx, x * 32, y * 16, 32, static_cast<int>(k) == c.short_cell ? 8 : 16, x * 32, y * 16);
			}
			Batch(Prim(GS_SPRITE, 0, true) | kFST, v, idx);
			EXPECT_EQ(r->MergeHalfPageSprites(), c.merged) << c.what;
			// One sprite is two indices. A refused grid must keep its full index list, 8 for four
			// pieces.
			EXPECT_EQ(r->index->count, c.merged ? 2u : static_cast<u32>(idx.size())) << c.what;
			if (c.merged)
			{
				const GSVertex& a = r->vertex->buffer[0];
				const GSVertex& b = r->vertex->buffer[1];
				EXPECT_EQ(a.X, 0);
				EXPECT_EQ(b.X, 64 * 16);
				EXPECT_EQ(b.Y, 32 * 16);
				EXPECT_EQ(b.U, 64 * 16);
				EXPECT_EQ(b.V, 32 * 16);
			}
		}
	}

	TEST_F(HwRendererTest, TheRoadDrawsAGridOfHalfPagesReadFromASourceRegionAsOneSprite)
	{
		struct Case
		{
			const char* what;
			bool region;
			u32 nindices;
		};
		// A sprite reaches the device as two triangles, 6 indices, so four unmerged pieces make
		// 24.
		const Case cases[] = {{"a source region", true, 6}, {"no region", false, 24}};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			PlainFrame();
			Ctx().FRAME.U64 = Frame(0, 2, PSMCT32);
			Ctx().TEX0.U64 = u64(0x2000) | (u64(2) << 14) | (u64(PSMCT32) << 20) | (u64(7) << 26) | (u64(7) << 30);
			Ctx().CLAMP.U64 = 0;
			if (c.region)
			{
				Ctx().CLAMP.WMS = Ctx().CLAMP.WMT = CLAMP_REGION_CLAMP;
				// The region covers texels 0 to 63 by 0 to 31, exactly what the 2 x 2 grid of 32 x
				// 16 pieces reads.
				Ctx().CLAMP.MAXU = 63;
				Ctx().CLAMP.MAXV = 31;
			}
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			for (int k = 0; k < 4; k++)
				AddPixelSprite(v, idx, (k & 1) * 32, (k >> 1) * 16, 32, 16, (k & 1) * 32, (k >> 1) * 16);
			PrepareDraw(*r, Prim(GS_SPRITE, 0, true) | kFST, v, idx);
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].nindices, c.nindices) << c.what;
		}
	}

	// Strips join when each begins where the one before ended, in position and texels alike; equal
	// widths aren't required. The setting, an upscale above native and a source made from targets
	// are all needed.
	TEST_F(HwRendererTest, PostProcessingStripsMergeOnlyWithTheSettingAndATargetSource)
	{
		GIFRegTEX0 T = {};
		T.PSM = PSMT8;
		T.TW = T.TH = 8;
		GSTextureCache::Source src(T, GIFRegTEXA{});
		src.from_targets = true;
		Ctx().TEX0 = T;
		Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
		Ctx().XYOFFSET.U64 = 0;
		struct Case
		{
			const char* what;
			bool setting;
			float upscale;
			bool from_targets;
			int widths[4];
			u32 sprites; // after the merge
		};
		const Case cases[] = {
			{"strips of one width", true, 2.0f, true, {16, 16, 16, 16}, 1},
			{"strips of two widths join where they meet", true, 2.0f, true, {16, 8, 16, 24}, 1},
			{"the setting off", false, 2.0f, true, {16, 16, 16, 16}, 4},
			{"native scale", true, 1.0f, true, {16, 16, 16, 16}, 4},
			{"a source from local memory", true, 2.0f, false, {16, 16, 16, 16}, 4},
		};
		for (const Case& c : cases)
		{
			GSConfig.UserHacks_MergePPSprite = c.setting;
			GSConfig.UpscaleMultiplier = c.upscale;
			src.from_targets = c.from_targets;
			std::vector<GSVertex> v;
			std::vector<u16> idx;
			int x = 0;
			for (const int w : c.widths)
			{
				AddPixelSprite(v, idx, x, 0, w, 32, x, 0);
				x += w;
			}
			Batch(Prim(GS_SPRITE, 0, true) | kFST, v, idx);
			EXPECT_EQ(r->MergeSprite(&src), c.sprites != 4) << c.what;
			ASSERT_EQ(r->index->count, 2 * c.sprites) << c.what;
			// Looked up through the index buffer, because a merge may change which vertices are in
			// use. The far edge must be the sum of the widths, 64 pixels or 1024 in fixed point,
			// whether or not the strips were joined.
			const GSVertex& last = r->vertex->buffer[r->index->buffer[r->index->count - 1]];
			EXPECT_EQ(last.X, x * 16) << c.what;
			EXPECT_EQ(last.U, x * 16) << c.what;
			EXPECT_EQ(r->vertex->buffer[r->index->buffer[0]].X, 0) << c.what;
		}
	}

	TEST_F(HwRendererTest, NewFrameAndDepthBuffersTakeTheirAddressing)
	{
		Batch(Prim(GS_SPRITE), Sprite(0), {0, 1});
		// The setters take a base in blocks while the registers store pages: block 0x40 * 32 is
		// stored as FBP 0x40. The frame goes first because the depth setter has no width argument
		// and uses the frame's.
		r->SetNewFRAME(0x40 * 32, 4, PSMCT16);
		EXPECT_EQ(r->cached_ctx.FRAME.FBP, 0x40u);
		EXPECT_EQ(r->cached_ctx.FRAME.FBW, 4u);
		EXPECT_EQ(r->cached_ctx.FRAME.PSM, u32(PSMCT16));
		EXPECT_EQ(r->currentContext->frameOffset.bp, 0x40 * 32);
		EXPECT_EQ(r->currentContext->frameOffset.psm, PSMCT16);
		r->SetNewZBUF(0x80 * 32, PSMZ24);
		EXPECT_EQ(r->cached_ctx.ZBUF.ZBP, 0x80u);
		EXPECT_EQ(r->currentContext->zOffset.bp, 0x80 * 32);
		EXPECT_EQ(r->currentContext->zOffset.bwPages, 4) << "depth takes the frame's width";
	}

	// A flat sprite may become a device clear when it covers all the target's valid area and the
	// colour need not be kept. Otherwise the call declines and the texture's state must stay as it
	// was.
	TEST_F(HwRendererTest, FlatClearsOverWholeTargetsBecomeDeviceClears)
	{
		struct Case
		{
			const char* what;
			u32 psm;
			u32 colour;
			bool corrected;
			GSRect valid;
			bool keep;
			bool done;
			u32 cleared; // the device clear colour
		};
		const Case cases[] = {
			{"32-bit", PSMCT32, 0x40302010u, false, {0, 0, 64, 32}, false, true, 0x40302010u},
			{"24-bit holds no alpha", PSMCT24, 0x40302010u, false, {0, 0, 64, 32}, false, true, 0x00302010u},
			// The clear replaces all the target holds: its alpha is plain from here, above 128 too.
			{"alpha above 128 on a corrected target", PSMCT32, 0x90302010u, true, {0, 0, 64, 32}, false, true, 0x90302010u},
			{"alpha within 128 on a corrected target", PSMCT32, 0x40302010u, true, {0, 0, 64, 32}, false, true, 0x40302010u},
			{"the target holds more than the draw", PSMCT32, 0x40302010u, false, {0, 0, 64, 64}, false, false, 0},
			{"the colour is kept", PSMCT32, 0x40302010u, false, {0, 0, 64, 32}, true, false, 0},
		};
		for (const Case& c : cases)
		{
			GIFRegTEX0 T = {};
			T.TBW = 1;
			T.PSM = c.psm;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 64, 64, 1.0f, GSTextureCache::RenderTarget, false);
			ASSERT_NE(t, nullptr);
			// Starting from Valid makes sure that a pending clear seen afterwards came from the
			// call under test.
			t->texture->SetState(GSTexture::State::Valid);
			t->valid_rect = c.valid;
			t->alpha_corrected = c.corrected;
			Ctx().FRAME.U64 = Frame(0, 1, c.psm);
			Batch(Prim(GS_SPRITE), Sprite(c.colour, 0, 0, 0, 64, 32), {0, 1});
			r->drawRect = GSRect{0, 0, 64, 32};
			EXPECT_EQ(r->ClearTargetsOnDevice(t, nullptr, c.keep, false), c.done) << c.what;
			EXPECT_EQ(t->texture->GetState() == GSTexture::State::ClearPending, c.done) << c.what;
			if (c.done)
			{
				EXPECT_EQ(t->texture->GetClearColor(), c.cleared) << c.what;
				EXPECT_FALSE(t->alpha_corrected) << c.what;
			}
		}
		// Depth: Z / 2^32, held to what the format stores.
		GIFRegTEX0 Z = {};
		Z.TBW = 1;
		Z.PSM = PSMZ16;
		GSTextureCache::Target* ds = GSTextureCache::Target::Create(Z, 64, 32, 1.0f, GSTextureCache::DepthStencil, false);
		ASSERT_NE(ds, nullptr);
		ds->valid_rect = GSRect{0, 0, 64, 32};
		Batch(Prim(GS_SPRITE), Sprite(0, 0x123456, 0, 0, 64, 32), {0, 1});
		r->drawRect = GSRect{0, 0, 64, 32};
		EXPECT_TRUE(r->ClearTargetsOnDevice(nullptr, ds, false, false));
		// 0x123456 doesn't fit in 16 bits and is held to the maximum 0xFFFF, not cut to its low
		// bits 0x3456. The result is then scaled by 2^32, not by the format's own range.
		EXPECT_FLOAT_EQ(ds->texture->GetClearDepth(), static_cast<float>(0xFFFF / 4294967296.0));
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, ACopyBelowLine1024FromTheTargetsOwnMemoryGrowsTheTargetAndIsDrawn)
	{
		struct Case
		{
			const char* what;
			bool abe;
			bool from_targets;
			int bottom;
			int height; // of the target afterwards
		};
		// The texture starts 40 page rows into the target, 32 rows high.
		const Case cases[] = {
			{"a plain copy", false, false, 1100, 40 * 32 + 32},
			{"blended", true, false, 1100, 512},
			{"from a target already", false, true, 1100, 512},
			{"above line 1024", false, false, 1000, 512},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GIFRegTEX0 F = {};
			F.TBW = 1;
			F.PSM = PSMCT32;
			GSTextureCache::Target* rt = GSTextureCache::Target::Create(F, 64, 512, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(rt, nullptr);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 40 * 32;
			Ctx().TEX0.TBW = 1;
			Ctx().TEX0.PSM = PSMCT32;
			Ctx().TEX0.TW = 6;
			Ctx().TEX0.TH = 5;
			GSTextureCache::Source src(Ctx().TEX0, GIFRegTEXA{});
			src.from_targets = c.from_targets;
			src.unscaled_size = GSIntPair{64, 32};
			Batch(Prim(GS_SPRITE, 0, true, c.abe), Sprite(0x80808080u, 0, 0, c.bottom - 32, 64, c.bottom), {0, 1});
			r->draw_uses_texture = true;
			// The draw is accepted in all four cases, so the target's height is what tells whether
			// it was grown.
			EXPECT_TRUE(r->AcceptDraw(rt, &src, GSRect{0, c.bottom - 32, 64, c.bottom})) << c.what;
			EXPECT_EQ(rt->unscaled_size.y, c.height) << c.what;
		}
	}

	TEST_F(HwRendererTest, OrderedAccessReplacesBarriersOnTheDrawRoad)
	{
		// A destination-alpha test over overlapping triangles that barriers alone would draw one by one:
		// the frame's alpha starts clear and the first triangle sets it, so the later ones fail where it lands.
		Features().texture_barrier = true;
		// Switching these features off removes the other ways to run the destination-alpha test,
		// so that ordered access has to carry it.
		Features().multidraw_fb_copy = false;
		Features().stencil_buffer = false;
		Features().primitive_id = false;
		Features().framebuffer_fetch = false;
		Features().rov = true;
		GSConfig.UseRasterizerOrderedViews = true;
		PlainFrame();
		Ctx().TEST.DATE = 1;
		// With DATM 0 a pixel passes where the top bit of the frame's alpha is clear. The first
		// triangle stores 0x80, which sets that bit, so the result depends on the triangles being
		// handled in order.
		Ctx().TEST.DATM = 0;
		std::vector<GSVertex> v;
		std::vector<u16> idx;
		for (int k = 0; k < 12; k++)
		{
			v.push_back(Vtx(0, 0, 0x80));
			v.push_back(Vtx(64 * 16, 0, 0x80));
			v.push_back(Vtx(0, 64 * 16, 0x80));
			for (int j = 0; j < 3; j++)
				idx.push_back(static_cast<u16>(3 * k + j));
		}
		PrepareDraw(*r, Prim(GS_TRIANGLELIST), v, idx);
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		const GSDrawConfig& d = dev->draws[0];
		EXPECT_TRUE(d.ps.rov_color);
		EXPECT_FALSE(d.require_full_barrier || d.require_one_barrier);
		ASSERT_NE(d.rt, nullptr);
		EXPECT_TRUE(d.rt->IsStorageState()) << "the target's texture was swapped for one with storage usage";
		const auto& list = g_texture_cache->targets[GSTextureCache::RenderTarget];
		// The cache's own entry must hold the swapped texture as well, or later uses of the target
		// would read the old one.
		EXPECT_EQ(list[list.Begin()]->texture, d.rt);
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	// The whole route through Draw() for a column drawn in one piece. 40 pages at 10 per row give
	// 4 rows, so 64 x 1280 becomes 640 x 128 over the same memory.
	TEST_F(HwRendererTest, ATallOnePageWideClearIsClearedAtItsBuffersWidth)
	{
		struct Case
		{
			int height; // of the one-page-wide clear
			GSRect drawn;
		};
		// 40 pages are 4 rows of a 10-page-wide buffer; 41 are not whole rows and stay one page wide.
		const Case cases[] = {{40 * 32, {0, 0, 640, 128}}, {41 * 32, {0, 0, 64, 41 * 32}}};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			r->displayCircuits.circuits[0].enabled = true;
			r->displayCircuits.circuits[0].fbw = 10;
			r->displayCircuits.circuits[0].psm = PSMCT32;
			r->env.CTXT[1].FRAME.U64 = Frame(0x1F0, 1, PSMCT32);
			r->env.CTXT[1].ZBUF.U64 = 0x1E0;
			r->drawContextIndex = 1;
			// A target holds the memory, so the clear is drawn, in the shape it was given.
			GIFRegTEX0 T = {};
			T.TBW = 10;
			T.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 640, 128, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = GSRect{0, 0, 640, 128};
			// The end block has to match the valid rectangle just assigned, so that the lookup
			// sees the target as covering the clear's pages.
			t->RecomputeEndBlock();
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 2047);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, 1, PSMCT32);
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010u, 0, 0, 0, 64, c.height), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.height;
			EXPECT_EQ(dev->draws[0].drawarea, c.drawn) << c.height;
		}
	}

	// The width comes from the frame register set now, and it counts only with the same base, the
	// same format and a larger width. 256 x 64 at width 4 is 8 pages, one row of 512 x 32 at width
	// 8; 256 x 96 is 12 pages, a row and a half, and is left alone.
	TEST_F(HwRendererTest, AClearNarrowerThanTheFrameSetNowIsDrawnAtItsWidthOverTheSamePages)
	{
		struct Case
		{
			const char* what;
			u64 frame_now; // the frame the game has set now
			int height; // of the clear, 256 wide at FBW 4
			GSRect drawn;
		};
		// 8 pages are one row at FBW 8; 12 are not whole rows there and stay as drawn.
		const Case cases[] = {
			{"raised to the frame set now", Frame(0, 8, PSMCT32), 64, {0, 0, 512, 32}},
			{"its pages are no whole rows there", Frame(0, 8, PSMCT32), 96, {0, 0, 256, 96}},
			{"the frame set now is another buffer", Frame(0x40, 8, PSMCT32), 64, {0, 0, 256, 64}},
			{"the frame set now has another format", Frame(0, 8, PSMCT16), 64, {0, 0, 256, 64}},
			{"the frame set now is not wider", Frame(0, 4, PSMCT32), 64, {0, 0, 256, 64}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The wider frame goes into the other context, selected below as the current one,
			// while the clear itself keeps width 4 in the context it is drawn with.
			r->env.CTXT[1].FRAME.U64 = c.frame_now;
			r->drawContextIndex = 1;
			// A target holds the memory, so the clear is drawn, in the shape the road gave it.
			GIFRegTEX0 T = {};
			T.TBW = 8;
			T.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 512, 128, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = GSRect{0, 0, 512, 128};
			t->RecomputeEndBlock();
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 639, 0, 447);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, 4, PSMCT32);
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010u, 0, 0, 0, 256, c.height), {0, 1});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			EXPECT_EQ(dev->draws[0].drawarea, c.drawn) << c.what;
		}
	}
} // namespace
