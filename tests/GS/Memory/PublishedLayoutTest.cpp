// Uploads and downloads, byte for byte, against the addresses that the
// documented block, column and page arrangement gives every pixel.

#include "MemTestUtil.h"
#include "PublishedLayout.h"

#include <gtest/gtest.h>

#include <random>

using memtest::Transfer;

namespace
{
	// Checks the uploadImage and downloadImage entries of PsmTable against byte addresses from
	// published::ByteAddress, for a fixed list of rectangles at every supported ISA level. An
	// upload starts with memory and the expectation holding the same random pattern, so comparing
	// the whole memory finds misplaced bytes and stray writes alike. Downloads read that pattern
	// and are compared pixel by pixel. A last test pins the published tables to fixed points. A
	// level's populate() runs before its table entries are called, and TearDown selects the first
	// level again.
	struct Shape
	{
		// bp is a block number and bw counts units of 64 pixels; the rectangle is in pixels.
		uint32_t psm, bp, bw, x, y, w, h;
		// A position may cut a pixel: 7 in a 4-byte format ends the first call 3 bytes into the
		// second pixel. The end of the stream is not listed, since the test appends it.
		std::vector<int> splits; // ascending byte positions where a call ends
	};

	// Whole pages, edges, odd starts, split pixels, wrapping past the last block.
	const Shape kShapes[] = {
		{PSMCT32, 0, 1, 0, 0, 64, 32, {}},
		{PSMCT32, 0x123, 2, 3, 5, 30, 20, {7, 301}},
		{PSMCT32, 16383, 1, 0, 0, 16, 8, {}},
		{PSMZ32, 0x40, 1, 8, 0, 24, 16, {}},
		{PSMCT24, 0x80, 1, 8, 8, 16, 16, {}},
		{PSMCT24, 0x81, 3, 13, 2, 13, 7, {5, 100}},
		{PSMZ24, 0x100, 2, 0, 0, 72, 8, {}},
		{PSMCT16, 0x200, 1, 8, 3, 40, 12, {3}},
		{PSMCT16S, 0x40, 2, 0, 0, 64, 64, {}},
		{PSMT8, 0x300, 2, 16, 4, 48, 20, {}},
		{PSMT8, 0x301, 4, 5, 3, 21, 9, {10, 11}},
	};

	// Holds because each modelled format takes whole bytes per pixel: 13 by 7 pixels of PSMCT24
	// give 273 bytes.
	int StreamLength(const Shape& s) { return static_cast<int>(s.w * s.h) * published::StreamBytes(s.psm); }

	class PublishedLayout : public ::testing::Test
	{
	protected:
		GSLocalMemory mem;
		std::vector<uint8_t> pattern = std::vector<uint8_t>(GSLocalMemory::Size);
		std::vector<uint8_t> expect = std::vector<uint8_t>(GSLocalMemory::Size);

		void SetUp() override
		{
			std::mt19937 rng(5);
			for (auto& b : pattern)
				b = static_cast<uint8_t>(rng());
		}
		// PsmTable is static, so the level a test picked would otherwise stay in force for later
		// tests.
		void TearDown() override { memtest::SupportedLevels()[0].populate(); }

		// Index of the first byte where memory and the expectation differ, or -1.
		long FirstDifference() const
		{
			// The index locates the fault: 8190 is byte 254 of block 31, as a block has 256 bytes.
			for (uint32_t i = 0; i < GSLocalMemory::Size; i++)
				if (mem.memory[i] != expect[i])
					return static_cast<long>(i);
			return -1;
		}
	};
} // namespace

TEST_F(PublishedLayout, UploadsPlaceEveryByteAndTouchNothingElse)
{
	std::mt19937 rng(11);
	// 16384 bytes cover the longest stream in kShapes, 8192 bytes; a larger shape needs a larger
	// source.
	std::vector<uint8_t> src(64 * 64 * 4);
	for (auto& b : src)
		b = static_cast<uint8_t>(rng());
	for (const memtest::IsaLevel& level : memtest::SupportedLevels())
	{
		level.populate();
		for (const Shape& s : kShapes)
		{
			SCOPED_TRACE(::testing::Message() << level.name << " psm " << s.psm << " at " << s.x << "," << s.y << " " << s.w << "x" << s.h);
			std::memcpy(mem.memory, pattern.data(), pattern.size());
			std::memcpy(expect.data(), pattern.data(), pattern.size());
			const int n = published::StreamBytes(s.psm);
			for (uint32_t j = 0; j < s.h; j++)
				for (uint32_t i = 0; i < s.w; i++)
				{
					uint32_t v = 0;
					// Rows follow each other without padding. Write stores the same n bytes, so
					// the top byte of a 24-bit pixel's word keeps the pattern.
					std::memcpy(&v, &src[(j * s.w + i) * n], n);
					published::Write(expect.data(), s.psm, s.bp, s.bw, static_cast<int>(s.x + i), static_cast<int>(s.y + j), v);
				}

			const Transfer t = Transfer::Upload(s.bp, s.bw, s.psm, s.x, s.y, s.w, s.h);
			// Reset once per shape and not between pieces, because a piece may end inside a pixel
			// that the next one completes.
			mem.ResetTransferCarry();
			int tx = static_cast<int>(s.x), ty = static_cast<int>(s.y), at = 0;
			std::vector<int> cuts = s.splits;
			cuts.push_back(StreamLength(s));
			for (int cut : cuts)
			{
				GSLocalMemory::PsmTable[s.psm].uploadImage(mem, tx, ty, src.data() + at, cut - at, t.B(), t.P(), t.R());
				at = cut;
			}
			// After the last byte the cursor stands at the left column, one row below the
			// rectangle.
			EXPECT_EQ(tx, static_cast<int>(s.x));
			EXPECT_EQ(ty, static_cast<int>(s.y + s.h));
			EXPECT_EQ(FirstDifference(), -1);
		}
	}
}

TEST_F(PublishedLayout, DownloadsReadEveryByteFromItsPlace)
{
	for (const memtest::IsaLevel& level : memtest::SupportedLevels())
	{
		level.populate();
		std::memcpy(mem.memory, pattern.data(), pattern.size());
		for (const Shape& s : kShapes)
		{
			SCOPED_TRACE(::testing::Message() << level.name << " psm " << s.psm << " at " << s.x << "," << s.y << " " << s.w << "x" << s.h);
			const int n = published::StreamBytes(s.psm);
			// For 273 bytes of PSMCT24, half is 136 rounded down to 135, and the second call gets
			// the other 138.
			const int bytes = StreamLength(s);
			// Two calls, split at a whole pixel.
			const int half = bytes / 2 / n * n;
			// A byte the download skips keeps 0xCD and fails the comparison unless the pattern
			// holds that value there.
			std::vector<uint8_t> got(static_cast<size_t>(bytes), 0xCD);
			const Transfer t = Transfer::Download(s.bp, s.bw, s.psm, s.x, s.y, s.w, s.h);
			int tx = static_cast<int>(s.x), ty = static_cast<int>(s.y);
			GSLocalMemory::PsmTable[s.psm].downloadImage(mem, tx, ty, got.data(), half, t.B(), t.P(), t.R());
			GSLocalMemory::PsmTable[s.psm].downloadImage(mem, tx, ty, got.data() + half, bytes - half, t.B(), t.P(), t.R());
			EXPECT_EQ(tx, static_cast<int>(s.x));
			EXPECT_EQ(ty, static_cast<int>(s.y + s.h));
			for (uint32_t j = 0; j < s.h; j++)
				for (uint32_t i = 0; i < s.w; i++)
				{
					uint32_t v = 0;
					std::memcpy(&v, &got[(j * s.w + i) * n], n);
					ASSERT_EQ(v, published::Read(pattern.data(), s.psm, s.bp, s.bw, static_cast<int>(s.x + i), static_cast<int>(s.y + j)))
						<< "pixel " << i << "," << j;
				}
		}
	}
}

TEST_F(PublishedLayout, TheTablesGiveTheDocumentedAddresses)
{
	struct Point
	{
		uint32_t psm;
		int x, y;
		uint32_t byte;
	};
	// Buffer at block 0, one unit of 64 pixels wide.
	const Point points[] = {
		{PSMCT16, 0, 0, 0}, {PSMCT16, 8, 0, 2}, {PSMCT16, 1, 0, 4}, {PSMCT16, 0, 1, 8}, {PSMCT16, 0, 2, 64},
		{PSMCT16, 0, 8, 256}, {PSMCT16, 16, 0, 512}, {PSMCT16, 32, 0, 2048}, {PSMCT16, 0, 16, 1024}, {PSMCT16, 63, 63, 8190},
		{PSMCT16S, 32, 0, 4096}, {PSMCT16S, 0, 16, 2048}, {PSMCT16S, 63, 63, 8190},
		{PSMCT32, 1, 0, 4}, {PSMCT32, 2, 0, 16}, {PSMCT32, 0, 1, 8}, {PSMCT32, 0, 2, 64}, {PSMCT32, 8, 0, 256},
		{PSMZ32, 0, 0, 24 * 256},
		{PSMT8, 1, 0, 4}, {PSMT8, 8, 0, 2}, {PSMT8, 0, 1, 8}, {PSMT8, 0, 2, 33}, {PSMT8, 0, 4, 64 + 32},
	};
	// For example PSMCT16 at (63,63) lies in block 31, column 3, halfword 31: 31 * 256 + 3 * 64 +
	// 62 = 8190.
	for (const Point& p : points)
		EXPECT_EQ(published::ByteAddress(p.psm, 0, p.psm == PSMT8 ? 2 : 1, p.x, p.y), p.byte) << p.psm << " " << p.x << "," << p.y;
}
