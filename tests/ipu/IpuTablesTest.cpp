// The decoding tables: every VLC family is complete and prefix-free, and the
// lookups give the values the standard's tables give.
#include "ipu/IpuTables.h"

#include <gtest/gtest.h>

#include <cmath>

#include <set>

namespace
{
	// The decoding tables are built at compile time and checked from two sides. The code lists are
	// tested as sets: for prefix freedom, for the share of the code space they fill and for
	// repeated values. The finished lookup arrays are then probed at chosen indexes, and the scan,
	// quantiser and clip tables are compared with fixed values. The tests share no changing state,
	// so their order does not matter.
	constexpr IpuVlcTables kVlc = ipu_tables::Build();

	// Kraft sum of a code list (1 for a complete code) and its prefix freedom.
	template <size_t N>
	void ExpectPrefixFree(const ipu_tables::Code (&codes)[N], double kraft, const char* name)
	{
		// A code of n bits fills 2^-n of the code space, so a complete prefix-free list sums to 1.
		// The terms are powers of two and add without rounding.
		double sum = 0;
		for (size_t i = 0; i < N; i++)
		{
			const auto a = ipu_tables::Parse(codes[i].bits);
			sum += std::ldexp(1.0, -a.length);
			for (size_t j = 0; j < N; j++)
			{
				if (i == j)
					continue;
				const auto b = ipu_tables::Parse(codes[j].bits);
				// Shifting the longer code down leaves its leading bits: 011 shifted by 1 is 01,
				// which a code 01 would match. Equal lengths are compared with a shift of 0, so
				// duplicates are caught too.
				if (a.length <= b.length)
				{
					EXPECT_NE(a.bits, b.bits >> (b.length - a.length)) << name << " " << codes[i].bits << " prefixes " << codes[j].bits;
				}
			}
		}
		EXPECT_DOUBLE_EQ(sum, kraft) << name;
	}
} // namespace

TEST(IpuTables, CodeListsArePrefixFreeAndAsCompleteAsTheStandard)
{
	using namespace ipu_tables;
	// Table B-1's increments leave the 11-bit codes below 0000 0011 000 out
	// (escape and stuffing among them).
	ExpectPrefixFree(kAddressIncrement, 1.0 - 24 * std::ldexp(1.0, -11), "B-1");
	ExpectPrefixFree(kMacroblockTypeP, 1.0 - std::ldexp(1.0, -6), "B-3");
	ExpectPrefixFree(kMacroblockTypeB, 1.0 - std::ldexp(1.0, -6), "B-4");
	// The gap of 1/512 is one 9-bit code, all zeros, which the lookup test expects to give length
	// 0.
	ExpectPrefixFree(kCodedBlockPattern, 1.0 - std::ldexp(1.0, -9), "B-9");
	ExpectPrefixFree(kDcSizeLuminance, 1.0, "B-12");
	ExpectPrefixFree(kDcSizeChrominance, 1.0, "B-13");
	std::set<int> patterns;
	for (const Code& c : kCodedBlockPattern)
		patterns.insert(c.a);
	EXPECT_EQ(patterns.size(), 64u);
	// Each DCT table with the shared long codes: the standard leaves only
	// codes of twelve or more leading zeros out (and B-15 a few 12/13-bit ones).
	std::vector<Code> b14(std::begin(kDctB14), std::end(kDctB14));
	b14.insert(b14.end(), std::begin(kDctLong), std::end(kDctLong));
	double sum = 0;
	for (const Code& c : b14)
		sum += std::ldexp(1.0, -Parse(c.bits).length); // both signs follow a code
	EXPECT_DOUBLE_EQ(sum, 1.0 - std::ldexp(1.0, -12));
	std::set<std::pair<int, int>> seen;
	for (const Code& c : b14)
	{
		// Runs in a block of 64 coefficients stay below 64, so larger values are special entries,
		// not run and level pairs.
		if (c.a < 64)
		{
			EXPECT_TRUE(seen.insert({c.a, c.b}).second) << "run " << int(c.a) << " level " << int(c.b);
		}
	}
	EXPECT_EQ(seen.size(), 111u);
}

TEST(IpuTables, LookupsGiveTheStandardsValues)
{
	// (table entry, value, length)
	struct Case
	{
		IpuVlcEntry entry;
		int value, length;
		const char* what;
	};
	// A computed index is the code left-aligned in 32 bits, shifted down to the table's width,
	// less the index where the table starts. For the code 1, 0x80000000 >> 27 is 16, and less 2
	// gives entry 14. Increments are stored one lower than they count, hence 32 for 33.
	const Case cases[] = {
		{kVlc.macroblock_address_increment_5[(0x80000000u >> 27) - 2], 0, 1, "increment 1"},
		{kVlc.macroblock_address_increment_11[(0x03000000u >> 21) - 24], 32, 11, "increment 33"},
		{kVlc.macroblock_type_p[0x04000000u >> 27], 0x11, 6, "P 000001"},
		{kVlc.macroblock_type_p[31], 0x0A, 1, "P 1"},
		{kVlc.macroblock_type_b[0x08000000u >> 26], 0x16, 6, "B 000010"},
		{kVlc.macroblock_type_b[0x0C000000u >> 26], 0x1A, 6, "B 000011"},
		{kVlc.macroblock_type_i[1], 0x01, 1, "I 1"},
		{kVlc.macroblock_type_i[0], 0x11, 2, "I 01"},
		{kVlc.coded_block_pattern_7[(0xE0000000u >> 25) - 16], 60, 3, "cbp 111"},
		{kVlc.coded_block_pattern_9[0x00800000u >> 23], 0, 9, "cbp 000000001"},
		{kVlc.coded_block_pattern_9[0], 0, 0, "cbp 000000000"},
		{kVlc.motion_code_4[0x0C000000u >> 28], 3, 6, "motion 000011"},
		{kVlc.motion_code_10[0x03000000u >> 22], 15, 10, "motion 0000001100"},
		{kVlc.motion_code_10[0], 0, 10, "motion 0000000000"},
		{kVlc.dc_size_luminance_5[0x80000000u >> 27], 0, 3, "luma 100"},
		{kVlc.dc_size_luminance_9[(0xFF800000u >> 23) - 496], 11, 9, "luma 111111111"},
		{kVlc.dc_size_chrominance_5[0], 0, 2, "chroma 00"},
		{kVlc.dc_size_chrominance_10[(0xFFC00000u >> 22) - 992], 11, 10, "chroma 1111111111"},
		{kVlc.dmvector[3], 0xFF, 2, "dmvector 11"},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.entry.value, c.value) << c.what;
		EXPECT_EQ(c.entry.length, c.length) << c.what;
	}
	struct DctCase
	{
		IpuDctEntry entry;
		int run, level, length;
		const char* what;
	};
	// These codes are left-aligned in 16 bits, and the lengths leave out the sign bit. A block's
	// first coefficient needs its own table: there 1 alone is run 0, level 1, while later on that
	// takes 11, and 10 ends the block.
	const DctCase dct[] = {
		{kVlc.dct_b14_first_4[(0x8000 >> 12) - 4], 0, 1, 1, "first 1"},
		{kVlc.dct_b14_4[(0xC000 >> 12) - 4], 0, 1, 2, "B-14 11"},
		{kVlc.dct_b14_4[(0x8000 >> 12) - 4], kIpuDctEndOfBlock, 0, 2, "B-14 10"},
		{kVlc.dct_b15_8[(0x6000 >> 8) - 4], kIpuDctEndOfBlock, 0, 4, "B-15 0110"},
		{kVlc.dct_b15_8[(0x8000 >> 8) - 4], 0, 1, 2, "B-15 10"},
		{kVlc.dct_b14_8[(0x0400 >> 8) - 4], kIpuDctEscape, 0, 6, "B-14 escape"},
		{kVlc.dct_b15_8[(0x0400 >> 8) - 4], kIpuDctEscape, 0, 6, "B-15 escape"},
		{kVlc.dct_16[0], 1, 18, 16, "0x0010"},
		{kVlc.dct_12[(0x01D0 >> 4) - 16], 0, 8, 12, "B-15 leaves 0000 0001 1101 to B-14"},
		{kVlc.dct_b15_10[(0x0340 >> 6) - 8], 16, 1, 10, "B-15 0000 0011 01"},
		{kVlc.dct_b15_10[(0x0200 >> 6) - 8], 5, 2, 9, "B-15 0000 0010 0"},
	};
	for (const DctCase& c : dct)
	{
		EXPECT_EQ(c.entry.run, c.run) << c.what;
		EXPECT_EQ(c.entry.level, c.level) << c.what;
		EXPECT_EQ(c.entry.length, c.length) << c.what;
	}
}

TEST(IpuTables, ScanQuantiserAndClipTables)
{
	// The entries are not raster positions: even columns come first and odd ones after them, and
	// rows likewise. Column x goes to x/2, plus 4 if odd, so the zigzag's second place (row 0,
	// column 1) is 4 and its third (row 1, column 0) is 4 * 8 = 32.
	const uint8_t zigzag[16] = {0, 4, 32, 8, 36, 1, 5, 33, 12, 40, 16, 44, 9, 37, 2, 6};
	const uint8_t alternate[16] = {0, 32, 8, 40, 4, 36, 1, 33, 12, 44, 16, 48, 24, 56, 60, 28};
	for (int i = 0; i < 16; i++)
	{
		EXPECT_EQ(kIpuZigzagScan[i], zigzag[i]);
		EXPECT_EQ(kIpuAlternateScan[i], alternate[i]);
	}
	EXPECT_EQ(kIpuZigzagScan[63], 63);
	EXPECT_EQ(kIpuAlternateScan[63], 63);
	EXPECT_EQ(std::set<uint8_t>(kIpuZigzagScan.begin(), kIpuZigzagScan.end()).size(), 64u);
	EXPECT_EQ(std::set<uint8_t>(kIpuAlternateScan.begin(), kIpuAlternateScan.end()).size(), 64u);
	EXPECT_EQ(kIpuNonLinearQuantiserScale[9], 10);
	EXPECT_EQ(kIpuNonLinearQuantiserScale[31], 112);
	// The table is biased by 384 so that negative samples can index it; -384 is entry 0 and 639 is
	// entry 1023.
	for (const auto& [x, want] : {std::pair{-384, 0}, {-1, 0}, {0, 0}, {255, 255}, {256, 255}, {639, 255}})
		EXPECT_EQ(kIpuSampleClip[x + 384], want) << x;
}
