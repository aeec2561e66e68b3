// Image transfers: staged and direct uploads, the transfer list, local moves
// and the flushes they force.

#include "StateFixture.h"

namespace
{
	u64 Blit(u32 sbp, u32 sbw, u32 spsm, u32 dbp, u32 dbw, u32 dpsm)
	{
		return sbp | (u64(sbw) << 16) | (u64(spsm) << 24) | (u64(dbp) << 32) | (u64(dbw) << 48) | (u64(dpsm) << 56);
	}
	u64 Pos(u32 sx, u32 sy, u32 dx, u32 dy, u32 dir = 0) { return sx | (u64(sy) << 16) | (u64(dx) << 32) | (u64(dy) << 48) | (u64(dir) << 59); }
	u64 Size(u32 w, u32 h) { return w | (u64(h) << 32); }

	u32 Pixel32(const GSState& s, int x, int y, u32 bp, u32 bw)
	{
		return (s.mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(x, y, bp, bw);
	}

	// Opens an upload of a w x h PSMCT32 rectangle at (dx, dy) of buffer dbp.
	void OpenUpload(GSState& s, u32 dbp, int dx, int dy, int w, int h, u32 dpsm = PSMCT32)
	{
		WriteAD(s, GIF_A_D_REG_BITBLTBUF, Blit(0, 0, 0, dbp, 1, dpsm));
		WriteAD(s, GIF_A_D_REG_TRXPOS, Pos(0, 0, static_cast<u32>(dx), static_cast<u32>(dy)));
		WriteAD(s, GIF_A_D_REG_TRXREG, Size(static_cast<u32>(w), static_cast<u32>(h)));
		WriteAD(s, GIF_A_D_REG_TRXDIR, 0);
	}

	std::vector<u8> Pixels(int count, u32 seed)
	{
		std::vector<u8> v(static_cast<size_t>(count) * 4);
		for (int i = 0; i < count; i++)
		{
			const u32 c = seed + static_cast<u32>(i) * 0x01010101u;
			std::memcpy(v.data() + i * 4, &c, 4);
		}
		return v;
	}
} // namespace

TEST(ImageTransfer, SplitUploadIsWrittenWhenCompleteOrForced)
{
	RecordingRenderer s;
	GSConfig.Renderer = GSRendererType::Null;
	OpenUpload(s, 0x40, 0, 0, 8, 8);
	const std::vector<u8> px = Pixels(64, 0x10);
	s.Write(px.data(), 128);
	EXPECT_EQ(Pixel32(s, 0, 0, 0x40, 1), 0u); // staged only
	s.Write(px.data() + 128, 64);
	// A register change forces the staged rows out: only the rows received so
	// far, at least one block row, are reported to the renderer.
	WriteAD(s, GIF_A_D_REG_TRXPOS, Pos(0, 0, 1, 1));
	EXPECT_EQ(Pixel32(s, 0, 0, 0x40, 1), 0x10u);
	ASSERT_EQ(s.videoInvalidations.size(), 1u);
	EXPECT_EQ(s.videoInvalidations[0].rect, (GSRect{0, 0, 8, 8}));
	s.Write(px.data() + 192, 64);
	EXPECT_EQ(Pixel32(s, 7, 7, 0x40, 1), 0x10u + 63 * 0x01010101u);
	EXPECT_EQ(s.env.TRXDIR.XDIR, 3u);
	ASSERT_EQ(s.transfers.size(), 1u);
	EXPECT_EQ(s.transfers[0].type, 0);
	EXPECT_EQ(s.transfers[0].rect, (GSRect{0, 0, 8, 8}));
	// Data after the end is ignored.
	s.Write(px.data(), 64);
	EXPECT_EQ(Pixel32(s, 0, 0, 0x40, 1), 0x10u);
}

TEST(ImageTransfer, PartialFlushReportsTheRowsReceived)
{
	RecordingRenderer s;
	OpenUpload(s, 0x80, 0, 100, 64, 64);
	const std::vector<u8> px = Pixels(64 * 20, 1);
	s.Write(px.data(), 64 * 2 * 4); // 2 of 64 rows
	s.FlushWrite();
	ASSERT_EQ(s.videoInvalidations.size(), 1u);
	// One block row from the rectangle's top.
	EXPECT_EQ(s.videoInvalidations[0].rect, (GSRect{0, 100, 64, 108}));
	s.Write(px.data(), 64 * 18 * 4); // 20 rows in all
	s.FlushWrite();
	ASSERT_EQ(s.videoInvalidations.size(), 2u);
	EXPECT_EQ(s.videoInvalidations[1].rect, (GSRect{0, 100, 64, 120}));
}

TEST(ImageTransfer, UploadsToOneBufferMergeInTheList)
{
	RecordingRenderer s;
	const std::vector<u8> px = Pixels(64, 5);
	OpenUpload(s, 0x40, 0, 0, 8, 8);
	s.Write(px.data(), 256);
	OpenUpload(s, 0x40, 16, 16, 8, 8);
	s.Write(px.data(), 256);
	ASSERT_EQ(s.transfers.size(), 1u);
	EXPECT_EQ(s.transfers[0].rect, (GSRect{0, 0, 24, 24}));
	OpenUpload(s, 0x80, 0, 0, 8, 8);
	s.Write(px.data(), 256);
	EXPECT_EQ(s.transfers.size(), 2u);
}

TEST(ImageTransfer, TransferListStaysBounded)
{
	RecordingRenderer s;
	const std::vector<u8> px = Pixels(4, 1);
	for (u32 i = 0; i < 10000; i++)
	{
		OpenUpload(s, 0x40 + (i & 1) * 0x40, 0, 0, 2, 2);
		s.Write(px.data(), 16);
	}
	EXPECT_LE(s.transfers.size(), 4096u);
	EXPECT_GE(s.transfers.size(), 2u);
}

TEST(ImageTransfer, HwregOutsideAnUploadIsIgnored)
{
	RecordingRenderer s;
	WriteAD(s, GIF_A_D_REG_BITBLTBUF, Blit(0, 1, 0, 0, 1, 0));
	WriteAD(s, GIF_A_D_REG_TRXREG, Size(2, 1));
	WriteAD(s, GIF_A_D_REG_TRXDIR, 1);
	WriteAD(s, GIF_A_D_REG_HWREG, 0x1122334455667788ull);
	EXPECT_EQ(Pixel32(s, 0, 0, 0, 1), 0u);
	EXPECT_TRUE(s.transfers.empty());
	WriteAD(s, GIF_A_D_REG_TRXDIR, 0);
	WriteAD(s, GIF_A_D_REG_HWREG, 0x1122334455667788ull);
	EXPECT_EQ(Pixel32(s, 0, 0, 0, 1), 0x55667788u);
	EXPECT_EQ(Pixel32(s, 1, 0, 0, 1), 0x11223344u);
}

TEST(ImageTransfer, MovesCopyWithTheirFormatRules)
{
	RecordingRenderer s;
	const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
	const GSPsmInfo& c24 = GSLocalMemory::PsmTable[PSMCT24];
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++)
			(s.mem.*c32.writePixel)(x, y, 0xAA000000u | u32(y * 8 + x), 0x100, 1);
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++)
			(s.mem.*c32.writePixel)(x, y, 0xBB000000u, 0x200, 1);

	// 24-bit to 24-bit keeps the destination's top byte.
	WriteAD(s, GIF_A_D_REG_BITBLTBUF, Blit(0x100, 1, PSMCT24, 0x200, 1, PSMCT24));
	WriteAD(s, GIF_A_D_REG_TRXPOS, Pos(0, 0, 0, 0));
	WriteAD(s, GIF_A_D_REG_TRXREG, Size(8, 8));
	WriteAD(s, GIF_A_D_REG_TRXDIR, 2);
	EXPECT_EQ(Pixel32(s, 3, 2, 0x200, 1), 0xBB000000u | 19u);
	EXPECT_EQ((s.mem.*c24.readPixel)(3, 2, 0x200, 1), 19u);
	ASSERT_EQ(s.transfers.size(), 1u);
	EXPECT_EQ(s.transfers[0].type, 1);
	EXPECT_EQ(s.env.TRXDIR.XDIR, 3u);

	// Overlapping move one row down in the same page copies bottom-up, so
	// every row ends up with the row above it.
	WriteAD(s, GIF_A_D_REG_BITBLTBUF, Blit(0x100, 1, PSMCT32, 0x100, 1, PSMCT32));
	WriteAD(s, GIF_A_D_REG_TRXPOS, Pos(0, 0, 0, 1));
	WriteAD(s, GIF_A_D_REG_TRXREG, Size(8, 7));
	WriteAD(s, GIF_A_D_REG_TRXDIR, 2);
	for (int y = 1; y < 8; y++)
		EXPECT_EQ(Pixel32(s, 5, y, 0x100, 1), 0xAA000000u | u32((y - 1) * 8 + 5)) << y;
}

TEST(ImageTransfer, LocalMoveFlushesADrawReadingItsSource)
{
	RecordingRenderer s;
	GifPacket p;
	SetupContext(p, 0);
	p.AD(GIF_A_D_REG_PRIM, GS_SPRITE);
	p.AD(GIF_A_D_REG_XYZ2, XYZ(0, 0));
	p.AD(GIF_A_D_REG_XYZ2, XYZ(64 * 16, 64 * 16));
	TransferAD(s, p);
	ASSERT_TRUE(s.draws.empty());

	// The frame buffer (block 0) is the move's source.
	WriteAD(s, GIF_A_D_REG_BITBLTBUF, Blit(0, 10, PSMCT32, 0x2000, 10, PSMCT32));
	WriteAD(s, GIF_A_D_REG_TRXPOS, Pos(0, 0, 0, 0));
	WriteAD(s, GIF_A_D_REG_TRXREG, Size(16, 16));
	WriteAD(s, GIF_A_D_REG_TRXDIR, 2);
	ASSERT_EQ(s.draws.size(), 1u);
	EXPECT_EQ(s.draws[0].reason, u32(LOCALTOLOCALMOVE));
}

TEST(ImageTransfer, UploadsFlushDrawsThatUseTheirTarget)
{
	struct Case
	{
		u32 dbp;
		u32 reason; // 0: no flush
	};
	const Case cases[] = {{0x1000, UPLOADDIRTYTEX}, {0, UPLOADDIRTYFRAME}, {0x3000, 0}};
	for (const Case& c : cases)
	{
		RecordingRenderer s;
		GifPacket p;
		SetupContext(p, 0);
		p.AD(GIF_A_D_REG_TEX0_1, 0x1000 | (u64(1) << 14) | (u64(6) << 26) | (u64(6) << 30));
		p.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE, 0, true));
		p.AD(GIF_A_D_REG_XYZ2, XYZ(0, 0));
		p.AD(GIF_A_D_REG_XYZ2, XYZ(64 * 16, 64 * 16));
		TransferAD(s, p);
		OpenUpload(s, c.dbp, 0, 0, 8, 8);
		const std::vector<u8> px = Pixels(64, 1);
		s.Write(px.data(), 256);
		if (c.reason)
		{
			ASSERT_EQ(s.draws.size(), 1u) << c.dbp;
			EXPECT_EQ(s.draws[0].reason, c.reason) << c.dbp;
		}
		else
		{
			EXPECT_TRUE(s.draws.empty()) << c.dbp;
		}
	}
}

TEST(ImageTransfer, AnUnfinishedPixelNeverShiftsALaterUpload)
{
	// A first transfer leaves a pixel unfinished (or, for PS24, a pixel count
	// that no 4-byte writer would finish); a second upload must still land
	// byte for byte.
	struct Case
	{
		const char* name;
		u32 firstPsm, firstW, firstH, firstBytes;
		u32 secondDbp, secondPsm;
	};
	const Case cases[] = {
		{"PS24 with an odd pixel count", PSGPU24, 3, 1, 6, 0x200, PSMCT32},
		{"C_24 cut short inside a pixel by a new TRXDIR", PSMCT24, 8, 8, 4, 0x200, PSMCT32},
		{"C_24 cut short inside its first pixel, same registers again", PSMCT24, 8, 8, 2, 0x100, PSMCT24},
	};
	for (const Case& c : cases)
	{
		RecordingRenderer s;
		const std::vector<u8> first = Pixels(64, 0x11);
		OpenUpload(s, 0x100, 0, 0, static_cast<int>(c.firstW), static_cast<int>(c.firstH), c.firstPsm);
		s.Write(first.data(), static_cast<int>(c.firstBytes));

		const int bytes = c.secondPsm == PSMCT24 ? 3 : 4;
		const std::vector<u8> second = Pixels(64, 0x40);
		OpenUpload(s, c.secondDbp, 0, 0, 8, 8, c.secondPsm);
		s.Write(second.data(), 64 * bytes);
		const GSPsmInfo& info = GSLocalMemory::PsmTable[c.secondPsm];
		int wrong = 0;
		for (int i = 0; i < 64; i++)
		{
			u32 v = 0;
			std::memcpy(&v, &second[static_cast<size_t>(i) * bytes], bytes);
			wrong += (s.mem.*info.readPixel)(i % 8, i / 8, c.secondDbp, 1) != v;
		}
		EXPECT_EQ(wrong, 0) << c.name;
	}
}

TEST(ImageTransfer, PS24UploadsFillTheirRectangleAsSixteenBitData)
{
	// Sized and written at 16 bits a pixel in the 16-bit layout, where its
	// texture reader finds the packed 24-bit picture.
	RecordingRenderer s;
	const std::vector<u8> px = Pixels(64, 0x21);
	OpenUpload(s, 0x100, 16, 8, 16, 8, PSGPU24);
	s.Write(px.data(), 16 * 8 * 2);
	EXPECT_EQ(s.env.TRXDIR.XDIR, 3u);
	const GSPsmInfo& c16 = GSLocalMemory::PsmTable[PSMCT16];
	for (int i = 0; i < 128; i++)
	{
		u16 v;
		std::memcpy(&v, &px[static_cast<size_t>(i) * 2], 2);
		ASSERT_EQ((s.mem.*c16.readPixel)(16 + i % 16, 8 + i / 16, 0x100, 1), v) << i;
	}
}
