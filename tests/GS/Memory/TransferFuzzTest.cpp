// Seeded random transfers: every block-wise upload equals the pixel-by-pixel
// upload, reads back unchanged, does not depend on how the data is split or
// aligned, and is byte-identical at every vector-ISA level.

#include "MemTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

using memtest::Transfer;

namespace
{
#ifdef __SANITIZE_ADDRESS__
	// Runs seeded random and hand-picked transfers through PsmTable and compares them with the
	// pixelwise routines of the first level. A Case describes one rectangle and builds both its
	// upload and its download. DestinationUnits finds the storage the rectangle covers and returns
	// nothing when it overlaps itself; such cases are compared between levels but not with the
	// reference. Restore must come before each upload that is compared, as it resets both the
	// memory and the transfer carry.
	constexpr int kIterations = 30;
#else
	// The seeds are fixed, so the shorter run under the address sanitizer covers the first 30 of
	// these same cases.
	constexpr int kIterations = 150;
#endif

	// The format whose transfer rules a code follows.
	uint32_t TransferPsm(uint32_t psm)
	{
		switch (psm)
		{
			case PSMCT24: case PSMCT16: case PSMCT16S: case PSMT8: case PSMT4: case PSMT8H: case PSMT4HL:
			case PSMT4HH: case PSMZ32: case PSMZ24: case PSMZ16: case PSMZ16S:
				return psm;
			// Moves as 16-bit units, although its texture reader sees 3-byte texels.
			case PSGPU24:
				return PSMCT16;
			default:
				return PSMCT32;
		}
	}

	// Bits per pixel in the stream, not in storage: PSMT8H sends 8 bits for a pixel held in a
	// 32-bit word.
	int TransferBits(uint32_t psm)
	{
		switch (TransferPsm(psm))
		{
			case PSMCT24: case PSMZ24: return 24;
			case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 16;
			case PSMT8: case PSMT8H: return 8;
			case PSMT4: case PSMT4HL: case PSMT4HH: return 4;
			default: return 32;
		}
	}

	struct Case
	{
		// Named after the upload; a download uses the same fields as its source rectangle.
		uint32_t psm, dbp, dbw, dsax, dsay, rrw, rrh;
		// Shifts the start of the source, so that loads from unaligned addresses are covered.
		int srcOffset;
		std::vector<int> splits; // ascending byte positions

		// Rounds up to a whole byte: 3 by 3 pixels of PSMT4 are 36 bits, so 5 bytes. The product
		// is formed in 64 bits.
		int Bytes() const { return static_cast<int>((uint64_t(rrw) * rrh * TransferBits(psm) + 7) / 8); }
		Transfer Up() const { return Transfer::Upload(dbp, dbw, psm, dsax, dsay, rrw, rrh); }
		Transfer Down() const { return Transfer::Download(dbp, dbw, psm, dsax, dsay, rrw, rrh); }
	};

	Case RandomCase(std::mt19937& rng)
	{
		auto pick = [&](std::initializer_list<uint32_t> v) { return *(v.begin() + rng() % v.size()); };
		Case c;
		c.psm = memtest::kFormats[rng() % std::size(memtest::kFormats)];
		const uint32_t align = pick({1, 2, 8, 16, 32});
		// One case in eight is narrower than a block. The others draw 1 to 96 and round up to
		// align: 33 with align 16 gives 48, so the width stays at 96 or less.
		c.rrw = rng() % 8 == 0 ? pick({1, 2, 3, 7}) : (1 + rng() % 96 + align - 1) / align * align;
		c.rrh = 1 + rng() % 40;
		// Half of the cases get a height in multiples of 8, which makes rows of whole blocks more
		// frequent.
		if (rng() % 2)
			c.rrh = (c.rrh + 7) / 8 * 8;
		switch (rng() % 6)
		{
			case 0: c.dsax = 2016 + rng() % 32; break;             // across x = 2048
			case 1: c.dsax = 4096 - c.rrw + rng() % 64; break;     // past 4096 columns
			default: c.dsax = (rng() % 256) / align * align; break;
		}
		// Keeps 11 bits, so a start of 4060 becomes 2012.
		c.dsax &= 0x7FF;
		c.dsay = rng() % 2 ? (rng() % 64) / 8 * 8 : rng() % 128;
		// A quarter of the cases start in the last 64 blocks, where a transfer is likely to wrap
		// to block 0.
		c.dbp = rng() % 4 == 0 ? 16383 - rng() % 64 : rng() % 16384;
		// A quarter use a width of 0, 1 or 3, where rows of pages often share storage or an odd
		// unit is left over.
		c.dbw = rng() % 4 == 0 ? pick({0, 1, 3}) : 1 + rng() % 12;
		c.srcOffset = static_cast<int>(rng() % 32);
		const int bytes = c.Bytes();
		// A single byte cannot be split, and the modulo below would be by zero.
		const int n = bytes > 1 ? static_cast<int>(rng() % 3) : 0;
		for (int i = 0; i < n; i++)
			c.splits.push_back(1 + static_cast<int>(rng() % (bytes - 1)));
		// Upload walks the positions in order. Equal ones may occur, and it skips the empty piece
		// between them.
		std::sort(c.splits.begin(), c.splits.end());
		return c;
	}

	// Units of the storage each pixel of the rectangle occupies; empty when
	// two pixels share one (the rectangle wraps onto itself).
	std::vector<uint32_t> DestinationUnits(const Case& c)
	{
		// Uses the format whose transfer rules apply, so PSGPU24 is addressed as 16-bit units.
		const GSOffset off(c.dbp, c.dbw, TransferPsm(c.psm));
		const int bits = GSLocalMemory::PsmTable[TransferPsm(c.psm)].bitsPerPixel;
		const uint32_t units = (GSLocalMemory::Size * 8) / bits;
		std::vector<uint32_t> v;
		std::unordered_set<uint32_t> seen;
		for (uint32_t y = 0; y < c.rrh; y++)
			for (uint32_t x = 0; x < c.rrw; x++)
			{
				const uint32_t u = off.PixelIndex(static_cast<int>(c.dsax + x), static_cast<int>(c.dsay + y)) % units;
				// With shared storage the last write wins, and a block-wise upload need not write
				// in stream order, so there is no single expected result.
				if (!seen.insert(u).second)
					return {};
				v.push_back(u);
			}
		return v;
	}

	class TransferFuzz : public ::testing::Test
	{
	protected:
		GSLocalMemory mem;
		std::vector<uint8_t> pattern = std::vector<uint8_t>(GSLocalMemory::Size);
		std::vector<memtest::IsaLevel> levels = memtest::SupportedLevels();

		void SetUp() override
		{
			std::mt19937 rng(77);
			for (auto& b : pattern)
				b = static_cast<uint8_t>(rng());
		}
		void TearDown() override { memtest::SupportedLevels()[0].populate(); }

		// Also drops the carry, so that an unfinished pixel of one upload cannot enter the next.
		void Restore()
		{
			std::memcpy(mem.memory, pattern.data(), pattern.size());
			mem.ResetTransferCarry();
		}

		// Runs the table's upload in the pieces of the case; returns the cursors.
		std::pair<int, int> Upload(const Case& c, const uint8_t* src, const std::vector<int>& splits)
		{
			// The carry is not reset here, as the pieces form one transfer; the caller resets it
			// beforehand.
			const Transfer t = c.Up();
			int tx = static_cast<int>(c.dsax), ty = static_cast<int>(c.dsay), at = 0;
			std::vector<int> cuts = splits;
			cuts.push_back(c.Bytes());
			for (int cut : cuts)
			{
				if (cut > at)
					GSLocalMemory::PsmTable[c.psm].uploadImage(mem, tx, ty, src + at, cut - at, t.B(), t.P(), t.R());
				// Keeps the position from moving back should a cut lie before it.
				at = std::max(at, cut);
			}
			return {tx, ty};
		}
	};
} // namespace

TEST_F(TransferFuzz, UploadsMatchPixelwiseRoundTripAndAgreeAcrossLevels)
{
	std::mt19937 rng(20261231);
	std::vector<uint8_t> reference(GSLocalMemory::Size), first(GSLocalMemory::Size);
	// The largest case is 96 by 40 pixels of 4 bytes, 15360 bytes, and srcOffset is at most 31, so
	// both buffers have room to spare.
	std::vector<uint8_t> buffer(64 * 1024 + 64), back(64 * 1024);
	for (int it = 0; it < kIterations; it++)
	{
		const Case c = RandomCase(rng);
		const int bytes = c.Bytes();
		uint8_t* src = buffer.data() + c.srcOffset;
		for (int i = 0; i < bytes; i++)
			src[i] = static_cast<uint8_t>(rng());
		const std::vector<uint32_t> units = DestinationUnits(c);
		SCOPED_TRACE(::testing::Message() << "iteration " << it << " psm " << c.psm << " dbp " << c.dbp << " dbw " << c.dbw << " dsax "
											  << c.dsax << " dsay " << c.dsay << " rrw " << c.rrw << " rrh " << c.rrh << " offset "
											  << c.srcOffset << " splits " << c.splits.size());

		// The pixel-by-pixel reference, in one call.
		Restore();
		const Transfer t = c.Up();
		int rtx = static_cast<int>(c.dsax), rty = static_cast<int>(c.dsay);
		// Called directly rather than through PsmTable, so the reference does not depend on the
		// populated level.
		levels[0].pixelwise(mem, rtx, rty, src, bytes, t.B(), t.P(), t.R());
		EXPECT_EQ(rtx, static_cast<int>(c.dsax));
		EXPECT_EQ(rty, static_cast<int>(c.dsay + c.rrh));
		std::memcpy(reference.data(), mem.memory, reference.size());

		for (size_t li = 0; li < levels.size(); li++)
		{
			SCOPED_TRACE(levels[li].name);
			levels[li].populate();
			Restore();
			const auto [tx, ty] = Upload(c, src, c.splits);
			EXPECT_EQ(tx, rtx);
			EXPECT_EQ(ty, rty);
			// The first level's memory is kept so that levels can be compared even for rectangles
			// that overlap themselves.
			if (li == 0)
			{
				std::memcpy(first.data(), mem.memory, first.size());
			}
			else
			{
				ASSERT_EQ(std::memcmp(first.data(), mem.memory, first.size()), 0);
			}
			// Compares the whole memory, so writes outside the rectangle fail too.
			if (!units.empty())
			{
				ASSERT_EQ(std::memcmp(reference.data(), mem.memory, reference.size()), 0);
			}
		}

		// A pixel overwritten by a later one cannot be read back.
		if (units.empty())
			continue;
		// Read the rectangle back through the download, in two pieces.
		const Transfer d = c.Down();
		// Memory still holds the last level's upload, and that level's table is still in place, so
		// the round trip runs there.
		int dtx = static_cast<int>(c.dsax), dty = static_cast<int>(c.dsay);
		// 12 is a multiple of 1, 2, 3 and 4 bytes, so no format has a pixel cut: 100 bytes split
		// into 48 and 52. Below 24 bytes the first call gets length 0.
		const int half = bytes / 2 / 12 * 12; // whole pixels in each piece
		std::fill(back.begin(), back.end(), 0);
		GSLocalMemory::PsmTable[c.psm].downloadImage(mem, dtx, dty, back.data(), half, d.B(), d.P(), d.R());
		GSLocalMemory::PsmTable[c.psm].downloadImage(mem, dtx, dty, back.data() + half, bytes - half, d.B(), d.P(), d.R());
		// With an odd count of 4-bit pixels the high nibble of the last byte belongs to no pixel,
		// so just its low nibble is compared.
		const bool oddNibble = TransferBits(c.psm) == 4 && (uint64_t(c.rrw) * c.rrh) % 2 == 1;
		ASSERT_EQ(std::memcmp(back.data(), src, bytes - (oddNibble ? 1 : 0)), 0);
		if (oddNibble)
		{
			ASSERT_EQ(back[bytes - 1] & 0xF, src[bytes - 1] & 0xF);
		}
	}
}

TEST_F(TransferFuzz, ASplitAtEveryByteEqualsOneCall)
{
	struct Shape
	{
		uint32_t psm, dsax, rrw, rrh;
	};
	const Shape shapes[] = {
		{PSMCT32, 3, 26, 10}, {PSMCT24, 8, 16, 9}, {PSMCT24, 0, 8, 8}, {PSMCT16S, 5, 40, 10}, {PSMT8, 6, 42, 18},
		{PSMT4, 1, 64, 17}, {PSMT4, 0, 3, 3}, {PSMT4HH, 0, 16, 8}, {PSMZ16, 16, 32, 9},
	};
	std::mt19937 rng(99);
	std::vector<uint8_t> src(4096);
	for (auto& b : src)
		b = static_cast<uint8_t>(rng());
	for (const Shape& s : shapes)
	{
		// Block 100, width 4 and first row 3 are common to the shapes; the odd row puts partial
		// rows above the first whole block.
		Case c{s.psm, 100, 4, s.dsax, 3, s.rrw, s.rrh, 0, {}};
		const std::vector<uint32_t> units = DestinationUnits(c);
		// An empty list would let the loops below pass without checking anything.
		ASSERT_FALSE(units.empty());
		const GSOffset off(c.dbp, c.dbw, TransferPsm(c.psm));
		const int bits = GSLocalMemory::PsmTable[TransferPsm(c.psm)].bitsPerPixel;
		// Reads one stored unit. For 4 bits, unit 5 is the high nibble of byte 2.
		auto unitValue = [&](uint32_t u) -> uint32_t {
			switch (bits)
			{
				case 32: return mem.vm32()[u];
				case 16: return mem.vm16()[u];
				case 8: return mem.memory[u];
				default: return (mem.memory[u >> 1] >> ((u & 1) * 4)) & 0xF;
			}
		};
		Restore();
		// The result of a single call is the reference for every split.
		Upload(c, src.data(), {});
		std::vector<uint32_t> whole;
		for (uint32_t u : units)
			whole.push_back(unitValue(u));
		// Covers each inner position, so pixels of several bytes are cut at every place.
		for (int k = 1; k < c.Bytes(); k++)
		{
			// Put the touched storage back instead of the whole memory.
			for (uint32_t u : units)
			{
				const uint32_t byte = bits == 4 ? u >> 1 : u * (bits / 8);
				std::memcpy(mem.memory + byte, pattern.data() + byte, bits == 4 ? 1 : bits / 8);
			}
			mem.ResetTransferCarry();
			Upload(c, src.data(), {k});
			// Looks at the rectangle's own units alone; stray writes are caught by the
			// whole-memory comparison of the test above.
			for (size_t i = 0; i < units.size(); i++)
				ASSERT_EQ(unitValue(units[i]), whole[i]) << "psm " << s.psm << " split at " << k << " pixel " << i;
		}
	}
}

// Block-wise downloads, in pieces, equal the pixel-by-pixel download in one
// call, cursors included, at every level: shapes of whole blocks, with edge
// columns, with rows outside whole bands, and the random cases.
TEST_F(TransferFuzz, DownloadsMatchPixelwise)
{
	struct Shape
	{
		uint32_t psm, sbp, sbw, ssax, ssay, rrw, rrh;
	};
	const Shape shapes[] = {
		{PSMCT32, 0, 16, 0, 0, 256, 64}, {PSMCT24, 32, 4, 8, 8, 64, 24}, {PSMCT16, 0, 8, 16, 8, 128, 32},
		{PSMCT16S, 64, 2, 0, 0, 96, 40}, {PSGPU24, 0, 4, 0, 0, 64, 16}, {PSMT8, 0, 4, 16, 16, 64, 48},
		{PSMT4, 0, 4, 32, 16, 128, 64}, {PSMT8H, 0, 2, 8, 0, 64, 16}, {PSMT4HL, 0, 2, 0, 8, 32, 16},
		{PSMT4HH, 0, 2, 8, 0, 48, 8}, {PSMZ32, 100, 3, 0, 0, 64, 32}, {PSMZ24, 0, 2, 0, 0, 40, 16},
		{PSMZ16, 0, 2, 0, 0, 64, 16}, {PSMZ16S, 0, 2, 16, 0, 48, 16},
		// Edge columns left and right, rows before and after whole bands.
		{PSMCT32, 5, 4, 3, 5, 61, 27}, {PSMCT16, 0, 4, 6, 3, 70, 21}, {PSMT8, 7, 4, 10, 9, 90, 40},
		{PSMT4, 0, 6, 6, 5, 150, 40}, {PSMT4, 0, 4, 3, 0, 64, 16}, {PSMCT24, 0, 4, 7, 1, 33, 17},
		{PSMT4HH, 0, 3, 2, 2, 60, 20}, {PSMCT32, 0, 1, 2016, 0, 64, 16}, {PSMT8, 16383 - 31, 2, 0, 0, 128, 32},
		// 24-bit blocks write past their rows up to the band's last block:
		// a right edge column after it, and none.
		{PSMZ24, 0, 2, 0, 0, 44, 16}, {PSMCT24, 0, 2, 3, 0, 61, 8},
	};
	std::vector<Case> cases;
	// The source fields land in dbp, dbw, dsax and dsay, which Down passes on.
	for (const Shape& s : shapes)
		cases.push_back({s.psm, s.sbp, s.sbw, s.ssax, s.ssay, s.rrw, s.rrh, 0, {}});
	std::mt19937 rng(4242);
	for (int it = 0; it < kIterations; it++)
		cases.push_back(RandomCase(rng));
	std::vector<uint8_t> expected(256 * 1024), got(256 * 1024);
	// Once is enough, because the downloads that follow just read memory.
	Restore();
	for (const Case& c : cases)
	{
		const int bytes = c.Bytes();
		// 4-bit formats give 4 / 8 = 0, raised to 1, since a byte holds two whole pixels.
		const int pixelBytes = std::max(1, TransferBits(c.psm) / 8);
		SCOPED_TRACE(::testing::Message() << "psm " << c.psm << " sbp " << c.dbp << " sbw " << c.dbw << " ssax " << c.dsax
										  << " ssay " << c.dsay << " rrw " << c.rrw << " rrh " << c.rrh);
		ASSERT_LE(bytes, static_cast<int>(expected.size()));
		const Transfer d = c.Down();
		// Both buffers get the same fill and are compared in full, so bytes written past the end
		// of the transfer show.
		std::fill(expected.begin(), expected.end(), 0xAA);
		int etx = static_cast<int>(c.dsax), ety = static_cast<int>(c.dsay);
		levels[0].downloadPixelwise(mem, etx, ety, expected.data(), bytes, d.B(), d.P(), d.R());
		for (const memtest::IsaLevel& level : levels)
		{
			SCOPED_TRACE(level.name);
			level.populate();
			std::fill(got.begin(), got.end(), 0xAA);
			int tx = static_cast<int>(c.dsax), ty = static_cast<int>(c.dsay), at = 0;
			// Pieces of whole pixels, as a transfer hands them over.
			std::vector<int> cuts;
			// Rounds down to a whole pixel: position 100 becomes 99 at 3 bytes a pixel. The result
			// can be 0 or equal to the one before, and such pieces are skipped.
			for (int s : c.splits)
				cuts.push_back(s / pixelBytes * pixelBytes);
			cuts.push_back(bytes);
			for (int cut : cuts)
			{
				if (cut > at)
					GSLocalMemory::PsmTable[c.psm].downloadImage(mem, tx, ty, got.data() + at, cut - at, d.B(), d.P(), d.R());
				at = std::max(at, cut);
			}
			ASSERT_EQ(std::memcmp(expected.data(), got.data(), expected.size()), 0);
			// The cursors must agree as well, since a following piece would continue from them.
			EXPECT_EQ(tx, etx);
			EXPECT_EQ(ty, ety);
		}
	}
}
