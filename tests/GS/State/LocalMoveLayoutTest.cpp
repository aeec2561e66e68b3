// Local-to-local moves, byte for byte, against the addresses that the
// documented block, column and page arrangement gives every pixel.

#include "tests/GS/Memory/PublishedLayout.h"
#include "StateFixture.h"

#include <random>

TEST(LocalMoveLayout, MovesBetweenFormatsPlaceEveryByteAndTouchNothingElse)
{
	struct Case
	{
		u32 spsm, sbp, sbw, dpsm, dbp, dbw;
		u32 sx, sy, dx, dy, w, h;
	};
	// Same-format copies and the per-pixel reader and writer between formats.
	const Case cases[] = {
		{PSMCT24, 0x400, 2, PSMCT32, 0x2000, 3, 5, 3, 17, 9, 37, 21},
		{PSMT8, 0x400, 2, PSMCT32, 0x2000, 2, 3, 7, 60, 2, 70, 30},
		{PSMCT32, 0x400, 3, PSMT8, 0x2000, 4, 11, 1, 2, 19, 45, 17},
		{PSMCT32, 0x400, 1, PSMCT24, 0x2000, 1, 0, 0, 8, 8, 40, 24},
		{PSMCT32, 0x400, 2, PSMCT32, 0x2000, 2, 1, 2, 3, 4, 70, 33},
		{PSMT8, 0x400, 4, PSMT8, 0x2000, 2, 9, 13, 0, 0, 130, 20},
		{PSMCT16, 0x400, 2, PSMCT16S, 0x2000, 2, 5, 60, 70, 3, 50, 10},
	};
	std::mt19937 rng(17);
	std::vector<u8> pattern(GSLocalMemory::Size), expect(GSLocalMemory::Size);
	for (auto& b : pattern)
		b = static_cast<u8>(rng());
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "psm " << c.spsm << " to " << c.dpsm);
		RecordingRenderer s;
		std::memcpy(s.mem.memory, pattern.data(), pattern.size());
		std::memcpy(expect.data(), pattern.data(), pattern.size());
		// The value a format stores, zero-extended, goes into the bytes the
		// other format owns.
		for (u32 j = 0; j < c.h; j++)
			for (u32 i = 0; i < c.w; i++)
			{
				const u32 v = published::Read(pattern.data(), c.spsm, c.sbp, c.sbw, static_cast<int>(c.sx + i), static_cast<int>(c.sy + j));
				published::Write(expect.data(), c.dpsm, c.dbp, c.dbw, static_cast<int>(c.dx + i), static_cast<int>(c.dy + j), v);
			}

		WriteAD(s, GIF_A_D_REG_BITBLTBUF,
			c.sbp | (u64(c.sbw) << 16) | (u64(c.spsm) << 24) | (u64(c.dbp) << 32) | (u64(c.dbw) << 48) | (u64(c.dpsm) << 56));
		WriteAD(s, GIF_A_D_REG_TRXPOS, c.sx | (u64(c.sy) << 16) | (u64(c.dx) << 32) | (u64(c.dy) << 48));
		WriteAD(s, GIF_A_D_REG_TRXREG, c.w | (u64(c.h) << 32));
		WriteAD(s, GIF_A_D_REG_TRXDIR, 2);

		long first = -1;
		for (u32 i = 0; i < GSLocalMemory::Size && first < 0; i++)
			if (s.mem.memory[i] != expect[i])
				first = static_cast<long>(i);
		EXPECT_EQ(first, -1);
	}
}
