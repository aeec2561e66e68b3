// Register handlers: images, fix-ups and dirty bits.

#include "StateFixture.h"

#include <bit>

namespace
{
	// Calls the live PACKED table cell directly, without a GIF tag. The cell is looked up at each
	// call, so it is whichever handler the table holds at that moment.
	void WritePacked(GSState& s, u8 desc, u64 lo, u64 hi)
	{
		GIFPackedReg r;
		r.U64[0] = lo;
		r.U64[1] = hi;
		const GSState::GSPackedRegHandler h = s.PackedRegHandlers[static_cast<u32>(desc)];
		(s.*h)(&r, desc);
	}
	// Lets the tests compare bit patterns, since -0.0 == 0.0 is true and a NaN never equals
	// itself.
	u32 Bits(float f) { return std::bit_cast<u32>(f); }
} // namespace

TEST(RegisterHandlers, ImagesAndDirtyBits)
{
	struct Case
	{
		u8 reg;
		u64 value;
		// Reads the stored register back from the state; a lambda without captures converts to
		// this plain function pointer.
		u64 (*image)(const GSState&);
		u64 expected;
		u32 dirty; // bit set by the write (0: none)
	};
	// Most rows store the value as written. The fix-ups are: ALPHA selectors of 3 become 2 (0xFF
	// to 0xAA) while the upper half stays; FRAME's width 40 is limited to 32, and PSMT8H becomes
	// format 0 with the low 24 bits masked, as its texels live in the top byte; XYOFFSET keeps 16
	// bits for each axis; ZBUF gains 0x30 from bit 24 up; PRMODECONT keeps only bit 0.
	const Case cases[] = {
		{GIF_A_D_REG_ALPHA_1, 0xFFull << 32 | 0xFF, [](const GSState& s) { return s.env.CTXT[0].ALPHA.U64; }, 0xFFull << 32 | 0xAA, DIRTY_ALPHA},
		{GIF_A_D_REG_CLAMP_1, 0x5, [](const GSState& s) { return s.env.CTXT[0].CLAMP.U64; }, 0x5, DIRTY_CLAMP},
		{GIF_A_D_REG_COLCLAMP, 1, [](const GSState& s) { return s.env.COLCLAMP.U64; }, 1, DIRTY_COLCLAMP},
		{GIF_A_D_REG_DIMX, 0x7, [](const GSState& s) { return s.env.DIMX.U64; }, 0x7, DIRTY_DIMX},
		{GIF_A_D_REG_DTHE, 1, [](const GSState& s) { return s.env.DTHE.U64; }, 1, DIRTY_DTHE},
		{GIF_A_D_REG_FBA_1, 1, [](const GSState& s) { return s.env.CTXT[0].FBA.U64; }, 1, DIRTY_FBA},
		{GIF_A_D_REG_FOGCOL, 0x123456, [](const GSState& s) { return s.env.FOGCOL.U64; }, 0x123456, DIRTY_FOGCOL},
		{GIF_A_D_REG_FRAME_1, Frame(3, 40, PSMT8H), [](const GSState& s) { return s.env.CTXT[0].FRAME.U64; }, Frame(3, 32, 0, 0x00FFFFFF), DIRTY_FRAME},
		{GIF_A_D_REG_MIPTBP1_1, 0x10, [](const GSState& s) { return s.env.CTXT[0].MIPTBP1.U64; }, 0x10, DIRTY_MIPTBP1},
		{GIF_A_D_REG_MIPTBP2_1, 0x10, [](const GSState& s) { return s.env.CTXT[0].MIPTBP2.U64; }, 0x10, DIRTY_MIPTBP2},
		{GIF_A_D_REG_PABE, 1, [](const GSState& s) { return s.env.PABE.U64; }, 1, DIRTY_PABE},
		{GIF_A_D_REG_SCANMSK, 2, [](const GSState& s) { return s.env.SCANMSK.U64; }, 2, DIRTY_SCANMSK},
		{GIF_A_D_REG_SCISSOR_1, Scissor(1, 2, 3, 4), [](const GSState& s) { return s.env.CTXT[0].SCISSOR.U64; }, Scissor(1, 2, 3, 4), DIRTY_SCISSOR},
		{GIF_A_D_REG_TEST_1, 0x30000, [](const GSState& s) { return s.env.CTXT[0].TEST.U64; }, 0x30000, DIRTY_TEST},
		{GIF_A_D_REG_TEX1_1, 0x20, [](const GSState& s) { return s.env.CTXT[0].TEX1.U64; }, 0x20, DIRTY_TEX1},
		{GIF_A_D_REG_TEXA, 0x80, [](const GSState& s) { return s.env.TEXA.U64; }, 0x80, DIRTY_TEXA},
		{GIF_A_D_REG_XYOFFSET_1, 0xFFFFFFFFFFFFFFFFull, [](const GSState& s) { return s.env.CTXT[0].XYOFFSET.U64; }, 0xFFFF0000FFFFull, DIRTY_XYOFFSET},
		{GIF_A_D_REG_ZBUF_1, 5, [](const GSState& s) { return s.env.CTXT[0].ZBUF.U64; }, 5 | (0x30ull << 24), DIRTY_ZBUF},
		{GIF_A_D_REG_PRIM, 3, [](const GSState& s) { return s.env.PRIM.U64; }, 3, DIRTY_PRIM},
		{GIF_A_D_REG_TEXCLUT, 0x3FFFFF, [](const GSState& s) { return s.env.TEXCLUT.U64; }, 0x3FFFFF, 0},
		{GIF_A_D_REG_PRMODECONT, 3, [](const GSState& s) { return s.env.PRMODECONT.U64; }, 1, 0},
	};
	for (const Case& c : cases)
	{
		// A new state for each row, so a dirty bit left by an earlier register cannot hide or fake
		// a result.
		RecordingRenderer s;
		WriteAD(s, c.reg, c.value);
		EXPECT_EQ(c.image(s), c.expected) << "register 0x" << std::hex << int(c.reg);
		// Compares the whole mask: the write must set its own bit and no other.
		EXPECT_EQ(s.dirtyRegs, c.dirty) << "register 0x" << std::hex << int(c.reg);
		// Writing back what the queued draw has clears the bit again.
		if (c.dirty)
		{
			// Makes the queued draw's environment equal to the live one, so the repeated write
			// finds no difference.
			s.drawEnv = s.env;
			WriteAD(s, c.reg, c.value);
			EXPECT_EQ(s.dirtyRegs & c.dirty, 0u) << "register 0x" << std::hex << int(c.reg);
		}
	}
}

TEST(RegisterHandlers, ContextRegistersCompareOnlyForTheDrawContext)
{
	RecordingRenderer s;
	// The queued draw uses context 0: a context-1 write leaves the mask.
	WriteAD(s, GIF_A_D_REG_TEST_2, 0x30000);
	WriteAD(s, GIF_A_D_REG_FRAME_2, Frame(9, 10, 0));
	EXPECT_EQ(s.dirtyRegs, 0u);
	// The context is taken from the queued draw's PRIM, not the live one: env.PRIM still selects
	// context 0 here, yet the next context-1 write is compared and marks TEST.
	s.drawEnv.PRIM.CTXT = 1;
	WriteAD(s, GIF_A_D_REG_TEST_2, 0x10000);
	EXPECT_EQ(s.dirtyRegs, u32(DIRTY_TEST));
}

TEST(RegisterHandlers, VertexRegisters)
{
	RecordingRenderer s;
	// RGBAQ: a zero Q becomes 1.0, -0.0 is kept, NaN becomes the largest float.
	WriteAD(s, GIF_A_D_REG_RGBAQ, 0x44332211);
	// The low 32 bits are the colour and the high 32 bits are Q, which is zero in this write.
	EXPECT_EQ(s.pendingVertex.RGBA_U32, 0x44332211u);
	EXPECT_EQ(s.pendingVertex.Q, 1.0f);
	// Address 0x11 shares the RGBAQ handler, as HandlerTableCells checks, so it applies the same Q
	// rules.
	WriteAD(s, 0x11, u64(0x80000000) << 32);
	EXPECT_EQ(Bits(s.pendingVertex.Q), 0x80000000u);
	WriteAD(s, GIF_A_D_REG_RGBAQ, u64(0x7FC00001) << 32);
	EXPECT_EQ(Bits(s.pendingVertex.Q), 0x7F7FFFFFu);
	WriteAD(s, GIF_A_D_REG_RGBAQ, u64(0x7F800000) << 32); // infinity is not NaN
	EXPECT_EQ(Bits(s.pendingVertex.Q), 0x7F800000u);

	// PACKED STQ: zero Q becomes the smallest normal float, kept for RGBA.
	const float q0 = s.pendingVertex.Q;
	// S and T are the two halves of the low quadword and Q starts the high one. Q goes to currentQ
	// only; the pending vertex still holds the infinity written above until an RGBA descriptor
	// arrives.
	WritePacked(s, GIF_REG_STQ, u64(Bits(2.0f)) << 32 | Bits(1.0f), 0);
	EXPECT_EQ(Bits(s.currentQ), 0x00800000u);
	EXPECT_EQ(s.pendingVertex.Q, q0);
	EXPECT_EQ(s.pendingVertex.ST[0], 1.0f);
	EXPECT_EQ(s.pendingVertex.ST[1], 2.0f);
	WritePacked(s, GIF_REG_STQ, 0, 0x80000000);
	EXPECT_EQ(Bits(s.currentQ), 0x80000000u);
	// Each channel is the low byte of its own 32-bit word: 0xFFFFFF01, 0x102, 0x203 and 0x304 give
	// 01, 02, 03 and 04, packed as 0x04030201. The same handler moves currentQ into the vertex.
	WritePacked(s, GIF_REG_RGBA, 0xFFFFFF01 | (u64(0x102) << 32), 0x203 | (u64(0x304) << 32));
	EXPECT_EQ(s.pendingVertex.RGBA_U32, 0x04030201u);
	EXPECT_EQ(Bits(s.pendingVertex.Q), 0x80000000u);

	// Each 16-bit half is cut to 14 bits, 0xFFFF to 0x3FFF.
	WriteAD(s, GIF_A_D_REG_UV, 0xFFFFFFFF);
	EXPECT_EQ(s.pendingVertex.U, 0x3FFF);
	EXPECT_EQ(s.pendingVertex.V, 0x3FFF);
	// The PACKED form puts V in the second 32-bit word instead of at bit 16.
	WritePacked(s, GIF_REG_UV, 0x1234 | (u64(0x2345) << 32), 0);
	EXPECT_EQ(s.pendingVertex.U, 0x1234);
	EXPECT_EQ(s.pendingVertex.V, 0x2345);
	// The A+D form holds fog in the top byte, bits 56 to 63; the PACKED form below holds it from
	// bit 36 of the high quadword.
	WriteAD(s, GIF_A_D_REG_FOG, 0xAB00000000000000ull);
	EXPECT_EQ(s.pendingVertex.FOG, 0xABu);
	WritePacked(s, GIF_REG_FOG, 0, u64(0xCD) << 36);
	EXPECT_EQ(s.pendingVertex.FOG, 0xCDu);
}

TEST(RegisterHandlers, PrmodeDependsOnAC)
{
	RecordingRenderer s;
	WriteAD(s, GIF_A_D_REG_PRMODECONT, 1);
	WriteAD(s, GIF_A_D_REG_PRIM, 3);
	// With AC set, PRIM supplies the attributes too, so this PRMODE write leaves env.PRIM at 3.
	WriteAD(s, GIF_A_D_REG_PRMODE, 0x7F8);
	EXPECT_EQ(s.env.PRIM.U64, 3u);
	WriteAD(s, GIF_A_D_REG_PRMODECONT, 0);
	// With AC clear, PRMODE supplies the bits from 3 up and the primitive type stays that of PRIM:
	// 0x7F8 | 3 = 0x7FB, and bit 2 of the written value is dropped. The context bit is among those
	// taken, so currentContext moves to context 1.
	WriteAD(s, GIF_A_D_REG_PRMODE, 0x7FC);
	EXPECT_EQ(s.env.PRIM.U64, 0x7FBu);
	EXPECT_EQ(s.currentContext, &s.env.CTXT[1]);
}

TEST(RegisterHandlers, ScissorWithTheStoredValueOnlyRefreshesTheDirtyBit)
{
	RecordingRenderer s;
	WriteAD(s, GIF_A_D_REG_SCISSOR_1, Scissor(0, 99, 0, 49));
	// Register bounds are inclusive and the rectangle's right and bottom are exclusive, hence 99
	// to 100 and 49 to 50. The fixed-point right edge lies half a pixel past the last column: 99 *
	// 16 + 8 = 1592.
	EXPECT_EQ(s.env.CTXT[0].scissorRect, (GSRect{0, 0, 100, 50}));
	EXPECT_EQ(s.env.CTXT[0].scissorFixed[2], 99 * 16 + 8);
	// A marker no scissor write here would produce. If the second write derived the rectangle
	// again, the marker would be lost.
	s.env.CTXT[0].scissorRect = GSRect{1, 1, 1, 1};
	s.dirtyRegs = 0;
	WriteAD(s, GIF_A_D_REG_SCISSOR_1, Scissor(0, 99, 0, 49));
	EXPECT_EQ(s.dirtyRegs, u32(DIRTY_SCISSOR));
	EXPECT_EQ(s.env.CTXT[0].scissorRect, (GSRect{1, 1, 1, 1}));
}

TEST(RegisterHandlers, Tex0AutomaticMipmapAddresses)
{
	RecordingRenderer s;
	WriteAD(s, GIF_A_D_REG_TEX1_1, 1u << 9); // MTBA
	// TW = 4 is below the automatic range.
	WriteAD(s, GIF_A_D_REG_TEX0_1, (u64(4) << 26) | (u64(4) << 30));
	EXPECT_EQ(s.env.CTXT[0].MIPTBP1.U64, 0u);
	// A 256 x 256 texture of 32-bit texels at block 0 fills 262144 bytes, or 1024 blocks of 256
	// bytes, so level 1 starts at 1024. Level 1 (128 x 128) takes 256 blocks, giving 1280, and
	// level 2 (64 x 64) takes 64, giving 1344. Widths count 64 texels: 128 / 64 = 2, then 1, and
	// the 32-texel level still gets 1.
	WriteAD(s, GIF_A_D_REG_TEX0_1, (u64(8) << 26) | (u64(8) << 30));
	const GIFRegMIPTBP1& m = s.env.CTXT[0].MIPTBP1;
	EXPECT_EQ(m.TBP1, 1024u);
	EXPECT_EQ(m.TBP2, 1280u);
	EXPECT_EQ(m.TBP3, 1344u);
	EXPECT_EQ(m.TBW1, 2u);
	EXPECT_EQ(m.TBW2, 1u);
	EXPECT_EQ(m.TBW3, 1u);
	EXPECT_TRUE(s.dirtyRegs & DIRTY_MIPTBP1);
	EXPECT_TRUE(s.dirtyRegs & DIRTY_TEX0);
}

TEST(RegisterHandlers, TexflushAndTex2)
{
	RecordingRenderer s;
	WriteAD(s, GIF_A_D_REG_TEXFLUSH, 0);
	EXPECT_TRUE(s.texFlushSeen);
	WriteAD(s, GIF_A_D_REG_TEX0_1, 0x100); // TBP0 changes against the draw: flag cleared
	EXPECT_FALSE(s.texFlushSeen);
	// TEX2 keeps TBP0 .. TFX of the stored TEX0 and takes the rest.
	WriteAD(s, GIF_A_D_REG_TEX2_1, 0xFFFFFFFFFFFFFFFFull & ~(u64(7) << 61));
	const GIFRegTEX0& t = s.env.CTXT[0].TEX0;
	EXPECT_EQ(t.TBP0, 0x100u);
	EXPECT_EQ(t.TW, 0u);
	EXPECT_EQ(t.PSM, 0x3Fu);
	// CPSM bits 0 and 2 are cleared.
	EXPECT_EQ(t.CPSM, 0xAu);
}

TEST(RegisterHandlers, HandlerTableCells)
{
	RecordingRenderer s;
	// Addresses without a register of their own must reach the null handler, so stray writes still
	// have a valid cell to call.
	for (u8 reg : {0x0B, 0x0E, 0x0F, 0x10, 0x20, 0x60, 0x61, 0x62, 0x7F, 0xFF})
		EXPECT_TRUE(s.RegHandlers[reg] == &GSState::GIFRegHandlerNull) << int(reg);
	EXPECT_TRUE(s.RegHandlers[0x11] == &GSState::GIFRegHandlerRGBAQ);
	for (u8 d : {11, 15})
		EXPECT_TRUE(s.PackedRegHandlers[d] == &GSState::GIFPackedRegHandlerNull) << int(d);
	// A fresh state's live vertex cells are the rows of PRIM 0 (point).
	const u8 xyzCells[4] = {GIF_REG_XYZF2, GIF_REG_XYZF3, GIF_REG_XYZ2, GIF_REG_XYZ3};
	// The order of xyzCells is the column order of the handler rows: XYZF2, XYZF3, XYZ2, XYZ3. The
	// indices 2 and 1 used further down therefore mean XYZ2 and XYZF3.
	for (int k = 0; k < 4; k++)
		EXPECT_TRUE(s.PackedRegHandlers[xyzCells[k]] == s.PackedXYZHandlers[GS_POINTLIST][k]) << k;
	EXPECT_TRUE(s.CurrentTripleHandlers[0] == s.PackedTripleHandlers[0][GS_POINTLIST]);
	EXPECT_TRUE(s.CurrentTripleHandlers[1] == s.PackedTripleHandlers[1][GS_POINTLIST]);
	// A PRIM write switches the live vertex cells to its row.
	WriteAD(s, GIF_A_D_REG_PRIM, GS_TRIANGLEFAN);
	EXPECT_TRUE(s.RegHandlers[GIF_A_D_REG_XYZ2] == s.RegXYZHandlers[GS_TRIANGLEFAN][2]);
	EXPECT_TRUE(s.PackedRegHandlers[GIF_REG_XYZF3] == s.PackedXYZHandlers[GS_TRIANGLEFAN][1]);
	EXPECT_TRUE(s.CurrentTripleHandlers[1] == s.PackedTripleHandlers[1][GS_TRIANGLEFAN]);
	// Rebuilding the tables keeps the live cells on the row of PRIM's type.
	GSOptions old = GSConfig;
	// UpdateSettings receives the earlier configuration, so one flipped option is the difference
	// it sees.
	GSConfig.UserHacks_TrackPackedUV = !old.UserHacks_TrackPackedUV;
	s.UpdateSettings(old);
	EXPECT_TRUE(s.RegHandlers[GIF_A_D_REG_XYZ2] == s.RegXYZHandlers[GS_TRIANGLEFAN][2]);
	EXPECT_TRUE(s.PackedRegHandlers[GIF_REG_XYZF3] == s.PackedXYZHandlers[GS_TRIANGLEFAN][1]);
	EXPECT_TRUE(s.CurrentTripleHandlers[1] == s.PackedTripleHandlers[1][GS_TRIANGLEFAN]);
	GSConfig = old;
}

TEST(RegisterHandlers, VerticesAfterASettingsChangeUseTheNewHandlers)
{
	// Switching the automatic flush test on and off swaps the handler rows;
	// vertices sent right after the change, before any PRIM, still draw, and
	// the fast path runs the new row's triple handler.
	const GSOptions saved = GSConfig;
	const GSRendererType savedType = GSGetRendererType();
	for (bool autoFlush : {true, false})
	{
		GSSetRendererType(GSRendererType::SW);
		// Set to the opposite value before the state is constructed, so its tables start on the
		// other rows and the later update has something to swap.
		GSConfig.SoftwareAutoFlush = !autoFlush;
		RecordingRenderer s;
		GifPacket setup;
		SetupContext(setup);
		setup.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE));
		TransferAD(s, setup);
		// Kept to prove that the pointer really changes; matching the table alone would also pass
		// if both settings gave the same handler.
		const GSState::GSBulkVertexHandler before = s.CurrentTripleHandlers[1];

		GSOptions old = GSConfig;
		GSConfig.SoftwareAutoFlush = autoFlush;
		s.UpdateSettings(old);
		EXPECT_TRUE(s.CurrentTripleHandlers[1] == s.PackedTripleHandlers[1][GS_SPRITE]) << autoFlush;
		EXPECT_FALSE(s.CurrentTripleHandlers[1] == before) << autoFlush;

		GifPacket ad;
		ad.AD(GIF_A_D_REG_XYZ2, XYZ(0, 0));
		ad.AD(GIF_A_D_REG_XYZ2, XYZ(64, 64));
		TransferAD(s, ad);
		GifPacket p;
		// Two loops of STQ, RGBA, XYZ2, each one triple that kicks one vertex.
		p.Tag(2, true, GIF_FLG_PACKED, {GIF_REG_STQ, GIF_REG_RGBA, GIF_REG_XYZ2});
		p.STQ(0, 0, 1).RGBA(1, 2, 3, 4).XYZ2(128, 0, 0);
		p.STQ(0, 0, 1).RGBA(1, 2, 3, 4).XYZ2(192, 64, 0);
		s.Transfer<1>(p.Data(), p.Qwords());
		s.Flush(GSTRANSFER);
		// Two A+D vertices and two from the triples make two sprites, four vertices in one draw,
		// so neither route lost a vertex or split the batch.
		ASSERT_EQ(s.draws.size(), 1u) << autoFlush;
		EXPECT_EQ(s.draws[0].vertices.size(), 4u) << autoFlush;
	}
	GSConfig = saved;
	GSSetRendererType(savedType);
}

TEST(RegisterHandlers, ClutLoadReportsItsSourceMemory)
{
	RecordingRenderer s;
	// CSM 1: the row at (COU x 16, COV) of a CBW x 64 buffer, 256 entries for an 8-bit texture.
	WriteAD(s, GIF_A_D_REG_TEXCLUT, 2 | (3 << 6) | (u64(7) << 12));
	GIFRegTEX0 t = {};
	t.PSM = PSMT8;
	t.CBP = 0x300;
	t.CPSM = PSMCT32;
	t.CSM = 1;
	// Requests the palette load; the write at the end of this test uses 0 to store the register
	// without loading.
	t.CLD = 1;
	WriteAD(s, GIF_A_D_REG_TEX0_1, t.U64);
	ASSERT_EQ(s.localInvalidations.size(), 1u);
	EXPECT_EQ(s.localInvalidations[0].blit.SBP, 0x300u);
	EXPECT_EQ(s.localInvalidations[0].blit.SBW, 2u);
	// COU 3 gives a left edge of 3 * 16 = 48 and COV 7 the row; the bottom edge is exclusive, so
	// the rectangle is one line high.
	EXPECT_EQ(s.localInvalidations[0].rect, (GSRect{48, 7, 48 + 256, 8}));
	EXPECT_TRUE(s.clutChanged);
	EXPECT_EQ(s.mem.clut->GetInvalidState(), 0);

	// CSM 0, 16-bit palette of a 4-bit texture: one block.
	s.localInvalidations.clear();
	// The list was emptied first, so the count of one below belongs to this load alone.
	t.PSM = PSMT4;
	t.CSM = 0;
	t.CPSM = PSMCT16;
	t.CBP = 0x400;
	WriteAD(s, GIF_A_D_REG_TEX0_1, t.U64);
	ASSERT_EQ(s.localInvalidations.size(), 1u);
	EXPECT_EQ(s.localInvalidations[0].blit.SBP, 0x400u);
	// CPSM 24 is stored as 32.
	t.CPSM = PSMCT24;
	t.CLD = 0;
	WriteAD(s, GIF_A_D_REG_TEX0_1, t.U64);
	EXPECT_EQ(s.env.CTXT[0].TEX0.CPSM, 0u);
}

TEST(RegisterHandlers, ResetLeavesTheFixedScissorByKind)
{
	RecordingRenderer s;
	// A non-zero scissor first, so a fixed-point edge left over from it, such as 1592 on the
	// right, would show after Reset.
	WriteAD(s, GIF_A_D_REG_SCISSOR_1, Scissor(0, 99, 0, 49));
	GSSetRendererType(GSRendererType::Null);
	s.Reset(false);
	EXPECT_EQ(s.env.CTXT[0].scissorFixed[0], -1);
	EXPECT_EQ(s.env.CTXT[0].scissorFixed[3], -1);
	s.Reset(true);
	// These are the edges of an all-zero scissor, half a pixel either side of pixel 0: 0 * 16 - 8
	// and 0 * 16 + 8.
	EXPECT_EQ(s.env.CTXT[0].scissorFixed[0], -8);
	EXPECT_EQ(s.env.CTXT[0].scissorFixed[2], 8);
}

TEST(RegisterHandlers, SizeAdjustedTex0)
{
	GSDrawingContext ctx = {};
	ctx.TEX0.TW = 10;
	ctx.TEX0.TH = 10;
	const float uv[4] = {0, 0, 100, 100};
	GIFRegTEX0 t = ctx.GetSizeAdjustedTEX0(uv, false, false);
	// The smallest power of two that holds coordinate 100 is 128, so the exponent drops from 10 to
	// 7.
	EXPECT_EQ(t.TW, 7u);
	EXPECT_EQ(t.TH, 7u);
	EXPECT_EQ(ctx.GetSizeAdjustedTEX0(uv, false, true).TW, 10u); // mipmapped: unchanged
	// A region repeat grows the size to hold the region.
	ctx.TEX0.TW = 3;
	ctx.TEX0.TH = 3;
	ctx.CLAMP.WMS = CLAMP_REGION_CLAMP;
	ctx.CLAMP.MINU = 0;
	ctx.CLAMP.MAXU = 200;
	t = ctx.GetSizeAdjustedTEX0(uv, true, false);
	// Width grows from 8 texels to 128, enough for coordinate 100 though the region reaches 200.
	// Height has no region mode and stays at 8, so coordinates alone never enlarge a texture here.
	EXPECT_EQ(t.TW, 7u);
	EXPECT_EQ(t.TH, 3u);
	// Coordinates far outside int reach the whole texture, as the largest in int would.
	GSDrawingContext far = {};
	far.TEX0.TW = 10;
	far.TEX0.TH = 10;
	// Both values exceed the largest int, 2147483647; 3e9 would still fit an unsigned 32-bit
	// integer, 1.9e17 would not.
	for (const float big : {1.9e17f, 3e9f})
	{
		const float huge[4] = {0, 0, big, big};
		t = far.GetSizeAdjustedTEX0(huge, false, false);
		EXPECT_EQ(t.TW, 10u) << big;
		EXPECT_EQ(t.TH, 10u) << big;
	}
}
