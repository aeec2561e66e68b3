// Tall clears drawn one page wide in parts: which part starts the split,
// what a finished split keeps, and when a part is held back.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include <cstdlib>
#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, OnlyATallOnePageWideClearStartsASplit)
	{
		struct Case
		{
			const char* what;
			u32 fbw;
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
			part.SCISSOR.U64 = Scissor(0, 127, 0, 2047);
			part.XYOFFSET.U64 = 0;
			part.UpdateScissor();
			Ctx() = part;
			const int height = std::abs(c.height);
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
			r->cached_ctx.FRAME = part.FRAME;
			r->cached_ctx.ZBUF = part.ZBUF;
			r->drawRect = r->ComputeDrawRect();
			r->flushReason = c.reason;
			EXPECT_EQ(r->StartSplitClear(), c.starts) << c.what;
			EXPECT_EQ(r->split_clear_pages, c.starts ? pages : 0u) << c.what;
			r->currentContext = &Ctx();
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
			r->split_clear_frame = Frame(0x40, 1, PSMCT32);
			r->split_clear_zbuf = 0x100 | (u64(1) << 32);
			r->split_clear_pages = c.pages;
			r->split_clear_color = r->split_clear_written = 0x80402010;
			r->FinishSplitClear();
			EXPECT_EQ(r->drawRect, c.rect) << c.pages;
			EXPECT_EQ(r->cached_ctx.FRAME.FBW, c.fbw) << c.pages;
			EXPECT_EQ(r->currentContext->frameOffset.bwPages, static_cast<int>(c.fbw)) << c.pages;
			EXPECT_EQ(r->split_clear_pages, 0u);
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
			s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 1, PSMCT32));
			feed(s);
			if (c.target >= 0)
			{
				ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			}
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
			r->ReadbackTextureCache();
			EXPECT_EQ(r->split_clear_pages, 0u) << c.what;
			for (const GSDrawConfig& d : dev->draws)
				EXPECT_LE(d.drawarea.bottom, 64) << c.what;
			for (const u32 fbp : {0u, 32u})
				for (const int y : {0, 1023})
					EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(5, y, fbp * 32, 1), colour) << c.what << " page " << fbp << " row " << y;
		}
	}
} // namespace
