// State save and restore: the blob round trip, old versions and refusal of
// broken blobs.

#include "StateFixture.h"

#include "common/Log.h"

#include <random>
#include <string>

namespace
{
	constexpr s32 V9Size = 4194813;
	constexpr s32 V8Size = 4194752;

	// Registers, vertex, an open transfer, memory and a path inside a tag.
	void Populate(GSState& s)
	{
		WriteAD(s, GIF_A_D_REG_PRMODECONT, 1);
		WriteAD(s, GIF_A_D_REG_PRIM, Prim(GS_SPRITE, 1, true));
		WriteAD(s, GIF_A_D_REG_FOGCOL, 0xABCDEF);
		WriteAD(s, GIF_A_D_REG_FRAME_2, Frame(7, 10, PSMCT16));
		WriteAD(s, GIF_A_D_REG_SCISSOR_2, Scissor(1, 300, 2, 200));
		WriteAD(s, GIF_A_D_REG_XYOFFSET_2, 0x100 | (u64(0x200) << 32));
		WriteAD(s, GIF_A_D_REG_RGBAQ, 0x3F80000011223344ull);
		WriteAD(s, GIF_A_D_REG_UV, 0x00050007);
		for (u32 i = 0; i < GSLocalMemory::Size; i += 4099)
			s.mem.memory[i] = static_cast<u8>(i * 7);
		WriteAD(s, GIF_A_D_REG_BITBLTBUF, (u64(0x100) << 32) | (u64(1) << 48));
		WriteAD(s, GIF_A_D_REG_TRXREG, 8 | (u64(8) << 32));
		WriteAD(s, GIF_A_D_REG_TRXDIR, 0);
		const u8 data[64] = {1, 2, 3};
		s.Write(data, 64); // half of the 8x8 upload, written out by Freeze
		GifPacket p;
		p.Tag(4, false, GIF_FLG_PACKED, {GIF_REG_A_D, GIF_REG_NOP});
		p.AD(GIF_A_D_REG_TEXCLUT, 5);
		s.Transfer<1>(p.Data(), 2);
		s.currentQ = 2.5f;
	}

	std::vector<u8> Freeze(GSState& s)
	{
		GSFreezeData fd;
		EXPECT_EQ(s.Freeze(fd, true), 0);
		EXPECT_EQ(fd.size, V9Size);
		std::vector<u8> blob(static_cast<size_t>(fd.size));
		fd.data = blob.data();
		EXPECT_EQ(s.Freeze(fd, false), 0);
		return blob;
	}

	int Defrost(GSState& s, std::vector<u8>& blob, size_t size)
	{
		GSFreezeData fd;
		fd.size = static_cast<s32>(size);
		fd.data = blob.data();
		return s.Defrost(&fd);
	}

	// A version 8 blob: the version 9 fields up to transfer y, then the rest.
	std::vector<u8> ToVersion8(const std::vector<u8>& v9)
	{
		std::vector<u8> v8(v9.begin(), v9.begin() + 0x16C);
		v8.insert(v8.end(), v9.begin() + 0x1A9, v9.end());
		const u32 version = 8;
		std::memcpy(v8.data(), &version, 4);
		return v8;
	}
} // namespace

TEST(Freeze, RoundTripIsBitForBit)
{
	std::vector<u8> blob;
	{
		RecordingRenderer s;
		Populate(s);
		blob = Freeze(s);
		// Freezing twice gives the same bytes.
		EXPECT_EQ(Freeze(s), blob);
	}
	RecordingRenderer t;
	ASSERT_EQ(Defrost(t, blob, blob.size()), 0);
	EXPECT_EQ(t.env.FOGCOL.U64, 0xABCDEFu);
	EXPECT_EQ(t.currentContext, &t.env.CTXT[1]);
	EXPECT_EQ(t.contextOffset[0], 0x100u);
	EXPECT_EQ(t.env.CTXT[1].scissorRect, (GSRect{1, 2, 301, 201}));
	EXPECT_EQ(t.pendingVertex.RGBA_U32, 0x11223344u);
	EXPECT_EQ(t.pendingVertex.V, 5);
	EXPECT_EQ(t.paths[1].nloop, 4u);
	EXPECT_EQ(t.paths[1].nreg, 2u);
	EXPECT_EQ(t.paths[1].reg, 0u);
	EXPECT_EQ(t.currentQ, 2.5f);
	EXPECT_TRUE(t.transfer.write);
	EXPECT_EQ(t.transfer.start, 64);
	EXPECT_EQ(t.transfer.total, 256);
	EXPECT_TRUE(t.RegHandlers[GIF_A_D_REG_XYZ2] == t.RegXYZHandlers[GS_SPRITE][2]);
	// Only the descriptor position of the path inside its tag starts over.
	const u32 zero = 0;
	std::memcpy(blob.data() + 0x4001A9 + 20 + 16, &zero, 4);
	EXPECT_EQ(Freeze(t), blob);
}

TEST(Freeze, OldVersionsOfExactSizeLoadAndShorterAreRefused)
{
	std::vector<u8> v9;
	{
		RecordingRenderer s;
		Populate(s);
		v9 = Freeze(s);
	}
	std::vector<u8> v8 = ToVersion8(v9);
	ASSERT_EQ(v8.size(), size_t(V8Size));
	RecordingRenderer t;
	EXPECT_EQ(Defrost(t, v8, v8.size() - 1), -1);
	EXPECT_EQ(Defrost(t, v9, v9.size() - 1), -1);
	ASSERT_EQ(Defrost(t, v8, v8.size()), 0);
	EXPECT_EQ(t.env.FOGCOL.U64, 0xABCDEFu);
	// Before version 9 the transfer comes from the registers and is empty.
	EXPECT_EQ(t.transfer.total, 0);
	EXPECT_EQ(t.transfer.rect, (GSRect{0, 0, 8, 8}));
	EXPECT_EQ(Defrost(t, v9, v9.size()), 0);
}

TEST(Freeze, NewerOrBrokenBlobsAreRefusedWithoutChange)
{
	std::vector<u8> blob;
	{
		RecordingRenderer s;
		Populate(s);
		blob = Freeze(s);
	}
	RecordingRenderer t;
	WriteAD(t, GIF_A_D_REG_FOGCOL, 0x777);
	LogCapture log;
	for (u32 version : {10u, 0xFFFFFFFFu})
	{
		std::vector<u8> b = blob;
		std::memcpy(b.data(), &version, 4);
		EXPECT_EQ(Defrost(t, b, b.size()), -1);
	}
	ASSERT_GE(log.lines.size(), 2u);
	EXPECT_NE(log.lines[0].find("GS: Savestate version is incompatible.  Load aborted."), std::string::npos);

	// Transfer fields out of bounds.
	struct Field
	{
		size_t offset;
		s32 value;
	};
	for (const Field f : {Field{0x19C, 0x7FFFFFFF}, Field{0x1A0, -1}, Field{0x1A4, 300}, Field{0x1A0, 200}})
	{
		std::vector<u8> b = blob;
		std::memcpy(b.data() + f.offset, &f.value, 4);
		EXPECT_EQ(Defrost(t, b, b.size()), -1) << f.offset;
	}
	GSFreezeData none;
	EXPECT_EQ(t.Defrost(nullptr), -1);
	EXPECT_EQ(t.Defrost(&none), -1);
	std::vector<u8> tiny(3, 0);
	EXPECT_EQ(Defrost(t, tiny, tiny.size()), -1);
	EXPECT_EQ(t.env.FOGCOL.U64, 0x777u);
}

TEST(Freeze, DefrostReloadsTheClutFromRestoredMemory)
{
	std::vector<u8> blob;
	{
		RecordingRenderer s;
		// A 16-entry 32-bit palette at block 0x200; a 4-bit texture loading it.
		for (int i = 0; i < 16; i++)
			(s.mem.*GSLocalMemory::PsmTable[PSMCT32].writePixel)(i & 7, i >> 3, 0xFF000000u | u32(i * 0x10101), 0x200, 1);
		blob = Freeze(s);
		GIFRegTEX0 tex0 = {};
		tex0.PSM = PSMT4;
		tex0.CBP = 0x200;
		tex0.CLD = 1;
		const u64 v = tex0.U64;
		std::memcpy(blob.data() + 0x7C + 8, &v, 8);
	}
	RecordingRenderer t;
	ASSERT_EQ(Defrost(t, blob, blob.size()), 0);
	EXPECT_EQ(t.mem.clut->GetInvalidState(), 0);
	GIFRegTEXA texa = {};
	t.mem.clut->Read32(t.env.CTXT[0].TEX0, texa);
	EXPECT_EQ(t.mem.clut->GetBuffer32()[5], 0xFF050505u);
}

TEST(Freeze, FuzzedBlobsNeverReadPastTheirEnd)
{
	std::vector<u8> blob;
	{
		RecordingRenderer s;
		Populate(s);
		blob = Freeze(s);
	}
	RecordingRenderer t;
	LogCapture log;
	std::mt19937 rng(1234);
	for (int iter = 0; iter < 60; iter++)
	{
		// Exactly sized copies, so that a read past the end is caught.
		const u32 version = rng() % 12;
		size_t size = blob.size();
		if (iter % 3 == 0)
			size = rng() % (blob.size() + 1);
		std::vector<u8> b(blob.begin(), blob.begin() + std::min(size, blob.size()));
		if (b.size() >= 4)
			std::memcpy(b.data(), &version, 4);
		for (int k = 0; k < 16 && !b.empty(); k++)
		{
			const size_t at = rng() % std::min<size_t>(b.size(), 0x200);
			b[at] = static_cast<u8>(rng());
		}
		GSFreezeData fd;
		fd.size = static_cast<s32>(b.size());
		fd.data = b.data();
		const int r = t.Defrost(&fd);
		EXPECT_TRUE(r == 0 || r == -1);
		// Whatever loaded must keep working.
		GifPacket p;
		p.Tag(1, false, GIF_FLG_PACKED, {GIF_REG_A_D});
		p.AD(GIF_A_D_REG_HWREG, 0x1234);
		t.Transfer<2>(p.Data(), p.Qwords());
		t.Flush(GSTRANSFER);
	}
}

TEST(Freeze, RestoredTransferWithOddCoordinatesUploadsSafely)
{
	std::vector<u8> blob;
	{
		RecordingRenderer s;
		Populate(s);
		blob = Freeze(s);
	}
	RecordingRenderer t;
	struct Field
	{
		size_t offset;
		s32 value;
	};
	auto patch = [&](s32 xy) {
		std::vector<u8> b = blob;
		for (const Field f : {Field{0x164, xy}, Field{0x168, xy}, Field{0x16C, 3}, Field{0x170, 3}, Field{0x1A0, 0}, Field{0x1A4, 256}})
			std::memcpy(b.data() + f.offset, &f.value, 4);
		return b;
	};
	// Coordinates no transfer can reach are refused.
	for (s32 xy : {-1, 6143, 0x7FFFFFFF})
	{
		std::vector<u8> b = patch(xy);
		EXPECT_EQ(Defrost(t, b, b.size()), -1) << xy;
	}
	// Odd but reachable ones take the rest of the transfer without harm. The
	// 256 bytes the blob counts as received were never in it: nothing of the
	// staging buffer is uploaded for them.
	for (s32 xy : {0, 6000, 6142})
	{
		std::vector<u8> b = patch(xy);
		ASSERT_EQ(Defrost(t, b, b.size()), 0) << xy;
		EXPECT_EQ(t.transfer.end, t.transfer.start) << xy;
		const std::vector<u8> before(t.mem.memory, t.mem.memory + GSLocalMemory::Size);
		t.FlushWrite();
		EXPECT_EQ(t.transfer.start, 0) << xy;
		EXPECT_EQ(std::memcmp(before.data(), t.mem.memory, before.size()), 0) << xy;
		const std::vector<u8> data(256, 0x5A);
		t.Write(data.data(), static_cast<int>(data.size()));
		EXPECT_EQ(t.transfer.start, 256) << xy;
	}
}
