// The pending-draw queue and flushes: slots, context-change decisions,
// flush reasons and what a flush keeps.

#include "StateFixture.h"

#include "common/Assertions.h"

#include <algorithm>
#include <utility>

namespace
{
	using Writes = std::vector<std::pair<u8, u64>>;

	// Packs the writes under a single tag with one A+D descriptor, so NLOOP equals the number of
	// writes. Registers persist in the state, so successive calls build on each other.
	void AD(GSState& s, const Writes& writes)
	{
		GifPacket p;
		p.Tag(static_cast<u32>(writes.size()), false, GIF_FLG_PACKED, {GIF_REG_A_D});
		for (const auto& w : writes)
			p.AD(w.first, w.second);
		s.Transfer<1>(p.Data(), p.Qwords());
	}

	// A triangle in pixels (12.4 positions).
	Writes Tri(int x, int y, int size = 16, u32 z = 100)
	{
		// The right angle is at (x, y) and each vertex is a kicking XYZ2 write. Tri(4, 4, 8) spans
		// 64 to 192 in register units on both axes.
		return {{GIF_A_D_REG_XYZ2, XYZ(x * 16, y * 16, z)}, {GIF_A_D_REG_XYZ2, XYZ((x + size) * 16, y * 16, z)},
			{GIF_A_D_REG_XYZ2, XYZ(x * 16, (y + size) * 16, z)}};
	}

	// Bit 16 enables the depth test and the 2 in bits 17-18 selects GEQUAL.
	constexpr u64 TestGequal = (1u << 16) | (2u << 17);
	// Cs, Cd, As, Cd: blends by source alpha.
	constexpr u64 AlphaBlend = 0 | (1 << 2) | (0 << 4) | (1 << 6);

	// Buffer width 1, a 64x64 texture (both size exponents are 6) and TCC set, so the texture
	// supplies alpha.
	u64 Tex0(u32 tbp) { return tbp | (u64(1) << 14) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34); }

	// A register set that may share the queue with others: textured,
	// blended triangles under a GEQUAL depth test.
	Writes Set(u32 tbp)
	{
		// Only the texture base differs between two sets, so TEX0 alone decides whether a new set
		// needs its own slot.
		return {{GIF_A_D_REG_TEX0_1, Tex0(tbp)}, {GIF_A_D_REG_TEST_1, TestGequal}, {GIF_A_D_REG_ALPHA_1, AlphaBlend},
			{GIF_A_D_REG_PRIM, Prim(GS_TRIANGLELIST, 0, true, true)}, {GIF_A_D_REG_RGBAQ, 0x40808080}};
	}

	// Unpacks the fixture's A+D qwords into pairs, so that the two extra registers go out under
	// the same tag and are counted in its NLOOP.
	void Prepare(GSState& s)
	{
		GifPacket p;
		SetupContext(p);
		Writes w;
		for (u32 q = 0; q < p.Qwords(); q++)
		{
			u64 lo, hi;
			std::memcpy(&lo, p.Data(q), 8);
			std::memcpy(&hi, p.Data(q) + 8, 8);
			// An A+D qword holds the data in its low half and the register address in the lowest
			// byte of the high half.
			w.push_back({static_cast<u8>(hi), lo});
		}
		// With AC = 1 the drawing attributes come from PRIM, which is where Set and the tests
		// below put them.
		w.push_back({GIF_A_D_REG_PRMODECONT, 1});
		w.push_back({GIF_A_D_REG_ZBUF_1, 0x40});
		AD(s, w);
	}

	// Every drawn triangle with its texture, order-free.
	std::vector<std::pair<u64, std::vector<u32>>> Triangles(const std::vector<RecordedDraw>& draws)
	{
		// First X and Y, second X and third Y fully describe a triangle made by Tri. Sorting
		// removes the submission order, which the queue changes by grouping triangles per register
		// set.
		std::vector<std::pair<u64, std::vector<u32>>> out;
		for (const RecordedDraw& d : draws)
			for (size_t i = 0; i + 2 < d.vertices.size(); i += 3)
				out.push_back({d.tex0 & 0x3FFF, {d.vertices[i].X, d.vertices[i].Y, d.vertices[i + 1].X, d.vertices[i + 2].Y}});
		std::sort(out.begin(), out.end());
		return out;
	}

	struct QueueRun
	{
		std::vector<RecordedDraw> draws;
		int maxSlots = 0;
	};

	// Draws the sets in turn, twice over. For two sets the order is A B A B: four draws when each
	// switch ends a draw, two when both sets can wait in slots. The setting is global, so it is
	// switched off again before returning.
	QueueRun Alternate(bool queue, int sets)
	{
		GSConfig.UserHacks_DrawBuffering = queue;
		RecordingRenderer s;
		Prepare(s);
		QueueRun run;
		for (int round = 0; round < 2; round++)
		{
			for (int k = 0; k < sets; k++)
			{
				AD(s, Set(0x1000 * (k + 1)));
				// Column by set and row by round: 16-pixel triangles on a 64-pixel grid never
				// overlap, so reordering them cannot change the picture.
				AD(s, Tri(k * 64, round * 64));
				// Sampled after each triangle, because the final flush empties the queue.
				run.maxSlots = std::max(run.maxSlots, s.slotCount);
			}
		}
		s.Flush(GSTRANSFER);
		GSConfig.UserHacks_DrawBuffering = false;
		run.draws = s.draws;
		return run;
	}
} // namespace

TEST(DrawQueue, QueueOnAndOffDrawTheSamePrimitives)
{
	const QueueRun off = Alternate(false, 2);
	const QueueRun on = Alternate(true, 2);
	EXPECT_EQ(off.maxSlots, 1);
	EXPECT_EQ(on.maxSlots, 2);
	EXPECT_EQ(off.draws.size(), 4u);
	// With the queue both register sets stay queued until the final flush.
	ASSERT_EQ(on.draws.size(), 2u);
	EXPECT_EQ(Triangles(on.draws), Triangles(off.draws));
	// The last draw is left out: it is ended by the explicit flush, not by a register change.
	for (size_t i = 0; i + 1 < off.draws.size(); i++)
		EXPECT_EQ(off.draws[i].reason, u32(CONTEXTCHANGE));
	EXPECT_EQ(on.draws[0].reason, u32(CONTEXTCHANGE));
	EXPECT_EQ(on.draws[1].reason, u32(GSTRANSFER));
}

// A flush for a context change names a draw after which the live registers are
// the next draw's, whether a kick forced it or a queued slot follows.
TEST(DrawQueue, AContextChangeFlushShowsTheNextDrawsRegisters)
{
	for (const bool queue : {false, true})
	{
		GSConfig.UserHacks_DrawBuffering = queue;
		{
			RecordingRenderer s;
			Prepare(s);
			for (int k = 0; k < 3; k++)
			{
				AD(s, Set(0x1000 * (k + 1)));
				AD(s, Tri(k * 64, 0));
			}
			// An upload elsewhere leaves the last set queued; the flush for it names no next draw.
			s.Flush(GSTRANSFER);
			// The count is the same either way. Without the queue two draws leave during the loop
			// and one at the flush; with it all three leave at the flush.
			ASSERT_EQ(s.draws.size(), 3u) << queue;
			for (int k = 0; k < 3; k++)
			{
				EXPECT_EQ(s.draws[k].nextLive, k < 2) << queue << " draw " << k;
				if (k < 2)
				{
					// Draw k used base 0x1000 * (k + 1), so the live value is one step ahead: draw
					// 0 must see 0x2000.
					EXPECT_EQ(s.draws[k].liveTex0 & 0x3FFF, 0x1000u * (k + 2)) << queue << " draw " << k;
				}
			}
		}
		GSConfig.UserHacks_DrawBuffering = false;
	}
}

TEST(DrawQueue, FourthRegisterSetFlushesEverything)
{
	GSConfig.UserHacks_DrawBuffering = true;
	{
		RecordingRenderer s;
		Prepare(s);
		for (int k = 0; k < 3; k++)
		{
			AD(s, Set(0x1000 * (k + 1)));
			AD(s, Tri(k * 64, 0));
		}
		EXPECT_EQ(s.slotCount, 3);
		EXPECT_TRUE(s.draws.empty());
		AD(s, Set(0x4000));
		AD(s, Tri(200, 200));
		// The three waiting sets leave oldest first, and the new triangle stays behind alone,
		// which is why one slot remains in use.
		ASSERT_EQ(s.draws.size(), 3u);
		for (int k = 0; k < 3; k++)
		{
			EXPECT_EQ(s.draws[k].tex0 & 0x3FFF, 0x1000u * (k + 1));
			EXPECT_EQ(s.draws[k].reason, u32(CONTEXTCHANGE));
		}
		EXPECT_EQ(s.slotCount, 1);
	}
	GSConfig.UserHacks_DrawBuffering = false;
}

TEST(DrawQueue, ChangesThatDoNotAffectTheDrawDoNotFlush)
{
	struct Case
	{
		const char* name;
		Writes before; // set before the first primitive
		Writes change; // written between primitives
		bool flushes;
	};
	// Most cases come in pairs: the same kind of write once where the pending draw ignores the
	// register and once where it uses it. In "FRAME never written" TEST_1 = 1 enables an alpha
	// test that never passes and keeps the frame, so the frame address has no effect.
	const Case cases[] = {
		{"strip to list", {{GIF_A_D_REG_PRIM, GS_TRIANGLESTRIP}}, {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, false},
		{"triangle to sprite", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_PRIM, GS_SPRITE}}, true},
		{"TEX0 untextured", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_TEX0_1, 0x123}}, false},
		{"TEX0 textured", {{GIF_A_D_REG_PRIM, Prim(GS_TRIANGLELIST, 0, true)}}, {{GIF_A_D_REG_TEX0_1, 0x123}}, true},
		{"FOGCOL without FGE", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_FOGCOL, 0x55}}, false},
		{"ALPHA without ABE", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_ALPHA_1, 0x44}}, false},
		{"ALPHA with ABE", {{GIF_A_D_REG_PRIM, Prim(GS_TRIANGLELIST, 0, false, true)}}, {{GIF_A_D_REG_ALPHA_1, 0x44}}, true},
		{"FRAME never written", {{GIF_A_D_REG_TEST_1, 1}, {GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_FRAME_1, Frame(50, 10, 0)}}, false},
		{"FRAME written", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_FRAME_1, Frame(50, 10, 0)}}, true},
		{"DIMX without DTHE", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_DIMX, 0x1234}}, false},
		{"DIMX with DTHE", {{GIF_A_D_REG_DTHE, 1}, {GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_DIMX, 0x1234}}, true},
		{"context-1 TEST", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_TEST_2, 0x30000}}, false},
		{"SCISSOR", {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}}, {{GIF_A_D_REG_SCISSOR_1, Scissor(0, 100, 0, 100)}}, true},
	};
	for (const Case& c : cases)
	{
		// A new renderer for each case, since registers written by one case would otherwise carry
		// over into the next.
		RecordingRenderer s;
		Prepare(s);
		AD(s, c.before);
		AD(s, Tri(0, 0));
		AD(s, c.change);
		AD(s, Tri(100, 100));
		// There is no final flush, so a recorded draw can only come from the change. The count is
		// 1 and not 2 because the second triangle is still queued.
		EXPECT_EQ(s.draws.size(), c.flushes ? 1u : 0u) << c.name;
		if (c.flushes && !s.draws.empty())
		{
			EXPECT_EQ(s.draws[0].reason, u32(CONTEXTCHANGE)) << c.name;
		}
		if (!c.flushes)
		{
			// A harmless PRIM write must also leave no pending change behind, or a later primitive
			// would have to settle it.
			EXPECT_EQ(s.dirtyRegs & DIRTY_PRIM, 0u) << c.name;
		}
	}
}

TEST(DrawQueue, VsyncFlushKeepsDrawsOfUndisplayedBuffers)
{
	RecordingRenderer s;
	Prepare(s);
	AD(s, {{GIF_A_D_REG_PRIM, GS_TRIANGLELIST}});
	AD(s, Tri(0, 0));
	// No display circuit is enabled yet, so the triangle stays queued with its three indices, and
	// the flush reason is cleared although nothing was drawn.
	s.Flush(VSYNC);
	EXPECT_TRUE(s.draws.empty());
	EXPECT_EQ(s.index->count, 3u);
	EXPECT_EQ(s.flushReason, u32(FLUSH_NONE));

	// Displaying frame buffer 0 lets the vsync flush draw it.
	s.regs.PMODE.EN1 = 1;
	s.regs.DISP[0].DISPFB.FBW = 10;
	// DW and DH hold the size less one: 640 by 448 here.
	s.regs.DISP[0].DISPLAY.DW = 639;
	s.regs.DISP[0].DISPLAY.DH = 447;
	s.regs.SMODE1.CMOD = 2;
	// The registers above were assigned directly, so the state derived from them has to be
	// refreshed by hand.
	s.ReloadDisplayState();
	s.Flush(VSYNC);
	ASSERT_EQ(s.draws.size(), 1u);
	EXPECT_EQ(s.draws[0].reason, u32(VSYNC));
	EXPECT_EQ(GSState::gsDisplayedFrameDraws, 1u);
	// The counter is static and outlives the renderer; clearing it keeps this draw out of later
	// tests.
	GSState::gsDisplayedFrameDraws = 0;
}

TEST(DrawQueue, DepthTestNeverSkipsTheRendererButCounts)
{
	RecordingRenderer s;
	Prepare(s);
	// Depth test enabled with ZTST 0, which is NEVER: no pixel can pass.
	AD(s, {{GIF_A_D_REG_TEST_1, 1u << 16}, {GIF_A_D_REG_PRIM, GS_TRIANGLELIST}});
	AD(s, Tri(0, 0));
	// The draw number is shared by all states in the process, so only its increase can be checked.
	const u64 before = GSState::gsDrawNumber;
	s.Flush(GSTRANSFER);
	EXPECT_TRUE(s.draws.empty());
	EXPECT_EQ(GSState::gsDrawNumber, before + 1);
	EXPECT_EQ(s.index->count, 0u);
}

TEST(DrawQueue, FlushKeepsTheUnfinishedPrimitive)
{
	struct Case
	{
		u32 prim;
		int vertices;
		u32 kept;
	};
	// Strips and fans need two earlier vertices to go on, a line list only an unpaired one: 3
	// vertices leave 1 and 4 leave 0.
	const Case cases[] = {
		{GS_TRIANGLESTRIP, 5, 2},
		{GS_TRIANGLEFAN, 5, 2},
		{GS_LINELIST, 3, 1},
		{GS_LINELIST, 4, 0},
		{GS_POINTLIST, 3, 0},
	};
	for (const Case& c : cases)
	{
		RecordingRenderer s;
		Prepare(s);
		AD(s, {{GIF_A_D_REG_PRIM, c.prim}});
		Writes w;
		// X advances 8 pixels per vertex while Y alternates between 8 and 64, so strip and fan
		// triangles have area.
		for (int i = 0; i < c.vertices; i++)
			w.push_back({GIF_A_D_REG_XYZ2, XYZ(16 * (i + 1) * 8, 16 * ((i & 1) ? 64 : 8), 1)});
		AD(s, w);
		s.Flush(GSTRANSFER);
		ASSERT_EQ(s.draws.size(), 1u) << c.prim;
		EXPECT_EQ(s.vertex->tail, c.kept) << c.prim;
		if (c.prim == GS_TRIANGLEFAN)
		{
			// The centre and the last vertex, with the position ring rebuilt.
			EXPECT_EQ(s.vertex->buffer[0].X, 16 * 8);
			// The fifth vertex is at pixel 40, or 640 in 12.4 units; the ring must hold the same
			// position.
			EXPECT_EQ(s.vertex->buffer[1].X, 16 * 5 * 8);
			EXPECT_EQ(s.vertex->xyCount, 2u);
			EXPECT_EQ(s.vertex->xyRing[1][0], 16 * 5 * 8);
		}
	}
}

TEST(DrawQueue, SpriteFirstVertexTakesTheSecondQ)
{
	RecordingRenderer s;
	Prepare(s);
	// The vertices are given Q = 2.0 and then Q = 4.0. A sprite has one Q, that of its second
	// vertex, so the 2.0 must be replaced.
	AD(s, {{GIF_A_D_REG_TEX0_1, Tex0(0)}, {GIF_A_D_REG_PRIM, Prim(GS_SPRITE, 0, true)},
			  {GIF_A_D_REG_ST, 0x3F8000003F800000ull}, {GIF_A_D_REG_RGBAQ, u64(0x40000000) << 32}, {GIF_A_D_REG_XYZ2, XYZ(0, 0)},
			  {GIF_A_D_REG_RGBAQ, u64(0x40800000) << 32}, {GIF_A_D_REG_XYZ2, XYZ(256, 256)}});
	s.Flush(GSTRANSFER);
	ASSERT_EQ(s.draws.size(), 1u);
	ASSERT_EQ(s.draws[0].vertices.size(), 2u);
	EXPECT_EQ(s.draws[0].vertices[0].Q, 4.0f);
	EXPECT_EQ(s.draws[0].vertices[1].Q, 4.0f);
}

TEST(DrawQueue, VertexStoreGrowth)
{
	RecordingRenderer s;
	EXPECT_EQ(s.vertexCapacity, 9997u);
	s.GrowVertexBuffer();
	EXPECT_EQ(s.vertexCapacity, 14992u);
	// Capacity is checked only after two resets in a row; the scratch store must still be
	// allocated then.
	s.ResetDrawSlots();
	s.ResetDrawSlots();
	EXPECT_EQ(s.vertexCapacity, 9997u);
	EXPECT_NE(s.scratchVertex.buffer, nullptr);
}

namespace
{
	// The prompt hook is a plain function pointer that cannot capture, so its counter and its
	// answer live at namespace scope.
	int s_prompts = 0;
	AssertionChoice s_answer = AssertionChoice::Ignore;
	AssertionChoice CountPrompt(const char*)
	{
		s_prompts++;
		return s_answer;
	}
} // namespace

// A store that cannot grow is reported; answered with Ignore or Retry, the
// queued sprites are dropped and the ones after them still draw.
TEST(DrawQueue, AStoreThatCannotGrowDropsTheQueuedDrawAndGoesOn)
{
	for (const AssertionChoice answer : {AssertionChoice::Ignore, AssertionChoice::Retry})
	{
		RecordingRenderer s;
		Prepare(s);
		const u32 capacity = s.vertexCapacity;
		s_prompts = 0;
		s_answer = answer;
		const AssertionPromptFunction previous = SetAssertionPrompt(CountPrompt);
		// Replaced only after construction and Prepare, so the first store exists and just its
		// growth fails.
		s.s_allocateStore = [](size_t, size_t) -> void* { return nullptr; };
		AD(s, {{GIF_A_D_REG_PRIM, Prim(GS_SPRITE, 0, false)}});
		// Two vertices per sprite, and ten sprites more than fit: a capacity of 9997 gives 5008
		// sprites and 10016 vertices.
		const int sprites = static_cast<int>(capacity) / 2 + 10;
		for (int i = 0; i < sprites; i++)
			AD(s, {{GIF_A_D_REG_XYZ2, XYZ((i % 64) * 16, 0, 1)}, {GIF_A_D_REG_XYZ2, XYZ((i % 64 + 1) * 16, 16, 1)}});
		// Both hooks are put back before the checks, because a failing ASSERT returns from the
		// test at once.
		s.s_allocateStore = ::aligned_alloc;
		SetAssertionPrompt(previous);
		s.Flush(GSTRANSFER);
		EXPECT_GE(s_prompts, 1);
		EXPECT_EQ(s.vertexCapacity, capacity);
		size_t drawn = 0;
		for (const RecordedDraw& d : s.draws)
			drawn += d.vertices.size();
		EXPECT_GT(drawn, 0u);
		// Some vertices are drawn, but fewer than were sent: the full store was dropped once and
		// then filled again.
		EXPECT_LT(drawn, size_t(sprites) * 2);
		ASSERT_FALSE(s.draws.empty());
		// The last sprite is drawn as it was given.
		const std::vector<GSVertex>& last = s.draws.back().vertices;
		ASSERT_GE(last.size(), 2u);
		// For 5008 sprites the last index is 5007, column 15, so the right edge is at 16 * 16 =
		// 256.
		EXPECT_EQ(last[last.size() - 1].X, ((sprites - 1) % 64 + 1) * 16);
	}
}

TEST(DrawQueue, QueueOffNeverSelectsASlot)
{
	RecordingRenderer s;
	EXPECT_FALSE(s.SelectDrawSlot());
	// Opening a slot by hand works even with the queue off; only the selection obeys the setting.
	// Compacting then returns to one slot.
	EXPECT_EQ(s.OpenDrawSlot(), 2);
	s.CompactDrawSlots();
	EXPECT_EQ(s.slotCount, 1);
}

TEST(DrawQueue, TransferFlushOfThreeSlotsKeepsTheReasonForTheCurrentOne)
{
	GSConfig.UserHacks_DrawBuffering = true;
	{
		RecordingRenderer s;
		Prepare(s);
		for (int k = 0; k < 3; k++)
		{
			AD(s, Set(0x1000 * (k + 1)));
			AD(s, Tri(k * 64, 0));
		}
		ASSERT_EQ(s.currentSlot, 2);
		s.Flush(GSTRANSFER);
		ASSERT_EQ(s.draws.size(), 3u);
		// Another queued draw follows each of the first two, so they count as context changes; the
		// caller's reason belongs to the last.
		EXPECT_EQ(s.draws[0].reason, u32(CONTEXTCHANGE));
		EXPECT_EQ(s.draws[1].reason, u32(CONTEXTCHANGE));
		EXPECT_EQ(s.draws[2].reason, u32(GSTRANSFER));
		for (int k = 0; k < 3; k++)
			EXPECT_EQ(s.draws[k].tex0 & 0x3FFF, 0x1000u * (k + 1));
		// The live registers are those of the last set again.
		EXPECT_EQ(s.env.CTXT[0].TEX0.TBP0, 0x3000u);
		EXPECT_EQ(s.slotCount, 1);
	}
	GSConfig.UserHacks_DrawBuffering = false;
}

TEST(DrawQueue, OverlapTestAnswersOncePerEnteredSlot)
{
	GSConfig.UserHacks_DrawBuffering = true;
	{
		RecordingRenderer s;
		Prepare(s);
		AD(s, Set(0x1000));
		AD(s, Tri(0, 0, 64));
		AD(s, Set(0x2000));
		// Slot 1 covers X 200 to 216 and Y 0 to 16, clear of the 64-pixel triangle in slot 0.
		AD(s, Tri(200, 0));
		// Back in slot 0, away from everything queued: no flush, and the
		// slot is no longer fresh, so a later triangle inside its own area
		// is not tested.
		AD(s, Set(0x1000));
		AD(s, Tri(100, 100, 8));
		EXPECT_FALSE(s.slotFresh);
		// Lies inside the 64-pixel triangle of its own slot, so it would overlap if the test were
		// repeated.
		AD(s, Tri(4, 4, 8));
		EXPECT_TRUE(s.draws.empty());
		EXPECT_EQ(s.slotCount, 2);
		// Entering slot 1 with a triangle inside what it covers flushes all.
		AD(s, Set(0x2000));
		// Spans 202 to 206 by 2 to 6, within slot 1's first triangle. Both slots are drawn and
		// this triangle stays queued.
		AD(s, Tri(202, 2, 4));
		EXPECT_EQ(s.draws.size(), 2u);
	}
	GSConfig.UserHacks_DrawBuffering = false;
}
