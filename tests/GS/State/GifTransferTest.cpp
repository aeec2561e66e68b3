// GIF transfer parsing: tags, modes, split packets, fast paths and the dump.

#include "StateFixture.h"
#include "support/DisabledGifTags.h"

namespace
{
	// A packet setting up context 0 and drawing two sprites with A+D writes.
	GifPacket SpritePacket()
	{
		GifPacket body;
		SetupContext(body);
		body.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE));
		body.AD(GIF_A_D_REG_RGBAQ, 0x80402010);
		body.AD(GIF_A_D_REG_XYZ2, XYZ(0, 0, 5));
		body.AD(GIF_A_D_REG_XYZ2, XYZ(160, 160, 5));
		body.AD(GIF_A_D_REG_RGBAQ, 0x11223344);
		body.AD(GIF_A_D_REG_XYZ2, XYZ(320, 0, 6));
		body.AD(GIF_A_D_REG_XYZ2, XYZ(480, 160, 6));
		GifPacket p;
		p.Tag(body.Qwords(), true, GIF_FLG_PACKED, {GIF_REG_A_D});
		p.bytes.insert(p.bytes.end(), body.bytes.begin(), body.bytes.end());
		return p;
	}

	// The same draw written as PACKED RGBA, STQ and XYZ2 descriptors (generic path).
	GifPacket PackedPacket()
	{
		GifPacket p;
		GifPacket setup;
		SetupContext(setup);
		p.Tag(setup.Qwords(), false, GIF_FLG_PACKED, {GIF_REG_A_D});
		p.bytes.insert(p.bytes.end(), setup.bytes.begin(), setup.bytes.end());
		p.Tag(2, true, GIF_FLG_PACKED, {GIF_REG_RGBA, GIF_REG_UV, GIF_REG_XYZ2}, true, GS_SPRITE);
		p.RGBA(1, 2, 3, 4).Q(0, 0).XYZ2(16, 16, 9);
		p.RGBA(5, 6, 7, 8).Q(0, 0).XYZ2(64, 64, 9);
		return p;
	}

	template <int path>
	void Send(GSState& s, const GifPacket& p, u32 from, u32 count)
	{
		s.Transfer<path>(p.Data(from), count);
	}
} // namespace

// Local memory exists once per process, so the runs happen one after another.
template <int path>
std::vector<RecordedDraw> RunPacket(const GifPacket& packet, u32 cut, u64* frame = nullptr)
{
	RecordingRenderer s;
	if (cut == 0 || cut >= packet.Qwords())
	{
		Send<path>(s, packet, 0, packet.Qwords());
	}
	else
	{
		Send<path>(s, packet, 0, cut);
		Send<path>(s, packet, cut, packet.Qwords() - cut);
	}
	s.Flush(GSTRANSFER);
	if (frame)
		*frame = s.env.CTXT[0].FRAME.U64;
	return s.draws;
}

TEST(GifTransfer, SplitPacketMatchesWholeOnPaths1And2)
{
	for (const GifPacket& packet : {SpritePacket(), PackedPacket()})
	{
		u64 wholeFrame = 0;
		const std::vector<RecordedDraw> whole = RunPacket<1>(packet, 0, &wholeFrame);
		ASSERT_FALSE(whole.empty());
		for (u32 cut = 1; cut < packet.Qwords(); cut++)
		{
			u64 frame = 0;
			EXPECT_EQ(RunPacket<1>(packet, cut, &frame), whole) << "cut " << cut;
			EXPECT_EQ(frame, wholeFrame);
			EXPECT_EQ(RunPacket<2>(packet, cut), whole) << "cut " << cut;
		}
	}
}

TEST(GifTransfer, Path0DropsTheRemainderOfASplitTag)
{
	const GifPacket packet = SpritePacket();
	RecordingRenderer s;
	// The first call ends inside the tag: the rest is abandoned.
	Send<0>(s, packet, 0, 3);
	EXPECT_EQ(s.paths[0].nloop, 0u);
	// The next call reads its first qword as a tag (an A+D qword with NLOOP 0 here).
	Send<0>(s, packet, 3, packet.Qwords() - 3);
	s.Flush(GSTRANSFER);
	EXPECT_TRUE(s.draws.empty());
}

TEST(GifTransfer, EmptyTagAndEndOfPacket)
{
	RecordingRenderer s;
	RecordingDump* dump = new RecordingDump;
	s.dump.reset(dump);

	GifPacket p;
	p.Tag(0, false, GIF_FLG_PACKED, {}); // empty tag: one qword, nothing else
	p.Tag(1, true, GIF_FLG_PACKED, {GIF_REG_A_D});
	p.AD(GIF_A_D_REG_FOGCOL, 0x123456);
	p.Tag(1, false, GIF_FLG_PACKED, {GIF_REG_A_D}); // after EOP: not consumed on path 0
	p.AD(GIF_A_D_REG_FOGCOL, 0x654321);
	s.Transfer<0>(p.Data(), p.Qwords());
	EXPECT_EQ(s.env.FOGCOL.U64, 0x123456u);
	// The dump got exactly the three consumed qwords.
	ASSERT_EQ(dump->data.size(), 6u + 48u);
	EXPECT_EQ(dump->data[0], 0);
	EXPECT_EQ(dump->data[1], 0);
	EXPECT_EQ(std::memcmp(dump->data.data() + 6, p.Data(), 48), 0);

	// Path 1 ignores EOP and goes on.
	s.Transfer<1>(p.Data(), p.Qwords());
	EXPECT_EQ(s.env.FOGCOL.U64, 0x654321u);

	// Nothing consumed, nothing dumped.
	dump->data.clear();
	s.Transfer<1>(p.Data(), 0);
	EXPECT_TRUE(dump->data.empty());
}

TEST(GifTransfer, NregZeroMeansSixteenDescriptors)
{
	RecordingRenderer s;
	GifPacket p;
	p.Tag(1, false, GIF_FLG_PACKED, {}); // NREG field 0
	// Overwrite REGS with sixteen A+D descriptors.
	u64 regs = 0xEEEEEEEEEEEEEEEEull;
	std::memcpy(p.bytes.data() + 8, &regs, 8);
	for (u32 i = 0; i < 16; i++)
		p.AD(GIF_A_D_REG_FOGCOL, i);
	s.Transfer<1>(p.Data(), 1);
	EXPECT_EQ(s.paths[1].nreg, 16u);
	EXPECT_EQ(s.paths[1].type, u32(GSGifPath::TYPE_ADONLY));
	s.Transfer<1>(p.Data(1), 16);
	EXPECT_EQ(s.env.FOGCOL.U64, 15u);
	EXPECT_EQ(s.paths[1].nloop, 0u);
}

TEST(GifTransfer, ReglistOddCountConsumesLastQwordWhole)
{
	RecordingRenderer s;
	GifPacket p;
	// Three registers in REGLIST mode: two qwords, the last half skipped.
	p.Tag(1, false, GIF_FLG_REGLIST, {GIF_A_D_REG_FOG, GIF_A_D_REG_RGBAQ, GIF_A_D_REG_FOG}, true, GS_TRIANGLELIST);
	p.Q(0x11ull << 56, 0x80808080);
	p.Q(0x77ull << 56, 0xDEAD);
	p.Tag(1, false, GIF_FLG_PACKED, {GIF_REG_A_D});
	p.AD(GIF_A_D_REG_FOGCOL, 0x42);
	s.Transfer<1>(p.Data(), p.Qwords());
	EXPECT_EQ(s.pendingVertex.FOG, 0x77u);
	EXPECT_EQ(s.pendingVertex.RGBA_U32, 0x80808080u);
	EXPECT_EQ(s.pendingVertex.Q, 1.0f);
	EXPECT_EQ(s.env.FOGCOL.U64, 0x42u);
	// PRE with REGLIST leaves PRIM alone.
	EXPECT_EQ(s.env.PRIM.U64, 0u);
}

TEST(GifTransfer, PreOnPackedTagSetsPrimAndEveryTagResetsQ)
{
	RecordingRenderer s;
	s.currentQ = 3.0f;
	GifPacket p;
	p.Tag(1, false, GIF_FLG_PACKED, {GIF_REG_NOP});
	p.Q(0, 0);
	s.Transfer<1>(p.Data(), 1);
	EXPECT_EQ(s.currentQ, 1.0f);
	s.Transfer<1>(p.Data(1), 1);

	// With PRMODECONT.AC = 0 only the primitive type is taken (reset leaves
	// it 1).
	EXPECT_EQ(s.env.PRMODECONT.AC, 1u);
	s.env.PRMODECONT.AC = 0;
	GifPacket q;
	q.Tag(1, false, GIF_FLG_PACKED, {GIF_REG_NOP}, true, 0x7FF);
	q.Q(0, 0);
	s.Transfer<1>(q.Data(), 2);
	EXPECT_EQ(s.env.PRIM.U64, 7u);
	s.env.PRMODECONT.AC = 1;
	s.Transfer<1>(q.Data(), 2);
	EXPECT_EQ(s.env.PRIM.U64, 0x7FFu);
	EXPECT_EQ(s.currentContext, &s.env.CTXT[1]);
	EXPECT_TRUE(s.dirtyRegs & DIRTY_PRIM);
}

TEST(GifTransfer, NineDescriptorTriplesBecomeOneBulkCall)
{
	RecordingRenderer s;
	GifPacket p;
	p.Tag(5, false, GIF_FLG_PACKED, {2, 1, 4, 2, 1, 4, 2, 1, 4});
	s.Transfer<1>(p.Data(), 1);
	EXPECT_EQ(s.paths[1].nreg, 3u);
	EXPECT_EQ(s.paths[1].nloop, 15u);
	EXPECT_EQ(s.paths[1].type, u32(GSGifPath::TYPE_STQRGBAXYZF2));

	GifPacket q;
	q.Tag(2, false, GIF_FLG_PACKED, {2, 1, 5, 2, 1, 5, 2, 1, 5});
	s.paths[1].Reset();
	s.Transfer<1>(q.Data(), 1);
	EXPECT_EQ(s.paths[1].nreg, 9u); // no rewrite for XYZ2 groups
	EXPECT_EQ(s.paths[1].type, u32(GSGifPath::TYPE_UNKNOWN));
}

TEST(GifTransfer, FreshStateKicksPointsBeforeAnyPrim)
{
	// PRIM reads 0 (point) after construction, and every vertex path kicks
	// with that row: A+D XYZ2, the generic PACKED path and the triple fast path.
	struct Case
	{
		const char* name;
		void (*send)(GSState&);
	};
	const Case cases[] = {
		{"A+D XYZ2",
			[](GSState& s) {
				GifPacket p;
				SetupContext(p);
				p.AD(GIF_A_D_REG_XYZ2, XYZ(16, 16));
				p.AD(GIF_A_D_REG_XYZ2, XYZ(32, 32));
				TransferAD(s, p);
			}},
		{"STQ RGBA XYZ2 triples",
			[](GSState& s) {
				GifPacket setup;
				SetupContext(setup);
				TransferAD(s, setup);
				GifPacket p;
				p.Tag(2, true, GIF_FLG_PACKED, {GIF_REG_STQ, GIF_REG_RGBA, GIF_REG_XYZ2});
				p.STQ(0, 0, 1).RGBA(1, 2, 3, 4).XYZ2(16, 16, 0);
				p.STQ(0, 0, 1).RGBA(5, 6, 7, 8).XYZ2(32, 32, 0);
				s.Transfer<1>(p.Data(), p.Qwords());
				EXPECT_EQ(s.paths[1].type, u32(GSGifPath::TYPE_STQRGBAXYZ2));
			}},
		{"STQ RGBA XYZF2 triples",
			[](GSState& s) {
				GifPacket setup;
				SetupContext(setup);
				TransferAD(s, setup);
				GifPacket p;
				p.Tag(2, true, GIF_FLG_PACKED, {GIF_REG_STQ, GIF_REG_RGBA, GIF_REG_XYZF2});
				p.STQ(0, 0, 1).RGBA(1, 2, 3, 4).XYZ2(16, 16, 0);
				p.STQ(0, 0, 1).RGBA(5, 6, 7, 8).XYZ2(32, 32, 0);
				s.Transfer<1>(p.Data(), p.Qwords());
			}},
	};
	for (const Case& c : cases)
	{
		RecordingRenderer s;
		c.send(s);
		s.Flush(GSTRANSFER);
		ASSERT_EQ(s.draws.size(), 1u) << c.name;
		EXPECT_EQ(s.draws[0].prim & 7, u32(GS_POINTLIST)) << c.name;
		ASSERT_EQ(s.draws[0].vertices.size(), 2u) << c.name;
		EXPECT_EQ(s.draws[0].vertices[1].X, 32) << c.name;
	}
}

TEST(GifTransfer, SoftResetClearsSelectedPaths)
{
	RecordingRenderer s;
	for (GSGifPath& p : s.paths)
		p.nloop = 7;
	s.env.TRXDIR.XDIR = 0;
	s.SoftReset(1);
	EXPECT_EQ(s.paths[0].nloop, 0u);
	EXPECT_EQ(s.paths[3].nloop, 0u);
	EXPECT_EQ(s.paths[1].nloop, 7u);
	EXPECT_EQ(s.paths[2].nloop, 7u);
	EXPECT_EQ(s.env.TRXDIR.XDIR, 3u);
}

// A disabled tag works as IMAGE: its NLOOP quadwords are transfer data even
// where they read as a tag and an A+D write, on every path and cut anywhere.
TEST(GifTransfer, DisabledTagCarriesImageData)
{
	for (const giftest::DisabledTagCase& c : giftest::disabledTagCases())
	{
		GifPacket p;
		p.bytes = c.bytes;
		auto run = [&](auto path, u32 cut) {
			RecordingRenderer s;
			constexpr int kPath = decltype(path)::value;
			const u64 frame2 = s.env.CTXT[1].FRAME.U64;
			const u32 fbp1 = c.frame1Fbp ? c.frame1Fbp : s.env.CTXT[0].FRAME.FBP;
			if (cut)
				Send<kPath>(s, p, 0, cut);
			Send<kPath>(s, p, cut, p.Qwords() - cut);
			EXPECT_EQ(s.env.CTXT[1].FRAME.U64, frame2) << c.name << ", path " << kPath << ", cut " << cut;
			EXPECT_EQ(s.env.CTXT[0].FRAME.FBP, fbp1) << c.name << ", path " << kPath << ", cut " << cut;
			EXPECT_EQ(s.paths[kPath].nloop, 0u) << c.name << ", path " << kPath << ", cut " << cut;
		};
		run(std::integral_constant<int, 0>{}, 0);
		for (u32 cut = 0; cut < p.Qwords(); cut++)
		{
			run(std::integral_constant<int, 1>{}, cut);
			run(std::integral_constant<int, 2>{}, cut);
		}
	}
}
