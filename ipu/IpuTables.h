/*
 * Turns code lists written as bit strings into direct lookup tables, so that a reader peeks a
 * fixed number of bits, subtracts an offset and gets a value and its code length in one step.
 * Build calls Fill for a list once per table width, and Fill uses Parse to get the number and
 * length of a code. Short codes take up every index that begins with them, while codes too long
 * for a width are left to a wider table or set by hand. A reader therefore has to choose the table
 * by the range of the peeked bits before indexing it.
 */
#pragma once
// The IPU's decoding tables. The VLC block is built at compile time from the
// MPEG-2 code lists; each worker build keeps its own copy. The quantiser
// scale, scan and clip tables exist once.

#include "ipu/IpuState.h"

#include <array>
#include <cstdint>

// Indexed by a 5-bit code. IDEC uses this table when q_scale_type is set and code * 2 otherwise,
// so code 10 means 12 here and 20 there.
extern const std::array<int32_t, 32> kIpuNonLinearQuantiserScale;
// Entry k is the block slot for the k-th coefficient of the stream, already in the transform's
// storage order: entry 1 is 4, not raster position 1.
extern const std::array<uint8_t, 64> kIpuZigzagScan;
extern const std::array<uint8_t, 64> kIpuAlternateScan;
// Indexed by sample + 384, samples -384..639.
extern const std::array<uint8_t, 1024> kIpuSampleClip;

// A number ending a name is how many stream bits index that table. Where an array is shorter than
// that width allows, it covers a slice of the indexes, and the reader has to subtract the offset
// that Build passed to Fill.
struct IpuVlcTables
{
	IpuVlcEntry macroblock_type_i[2];
	IpuVlcEntry macroblock_type_p[32];
	IpuVlcEntry macroblock_type_b[64];
	IpuVlcEntry motion_code_4[8];
	IpuVlcEntry motion_code_10[48];
	IpuVlcEntry dmvector[4];
	IpuVlcEntry coded_block_pattern_7[112];
	// Covers the 9-bit indexes 0 to 63, the codes with three leading zeros; coded_block_pattern_7
	// takes the rest.
	IpuVlcEntry coded_block_pattern_9[64];
	IpuVlcEntry macroblock_address_increment_5[30];
	IpuVlcEntry macroblock_address_increment_11[104];
	// Index 31 is absent: five ones do not settle the size yet, and the reader then turns to the
	// wider table.
	IpuVlcEntry dc_size_luminance_5[31];
	IpuVlcEntry dc_size_luminance_9[16];
	IpuVlcEntry dc_size_chrominance_5[31];
	IpuVlcEntry dc_size_chrominance_10[32];
	IpuDctEntry dct_b14_first_4[12];
	IpuDctEntry dct_b14_4[12];
	// Covers indexes 4 to 63. From 64 on dct_b14_4 answers, and below 4 the code is longer than
	// eight bits.
	IpuDctEntry dct_b14_8[60];
	IpuDctEntry dct_b15_8[252];
	IpuDctEntry dct_b14_10[8];
	IpuDctEntry dct_b15_10[8];
	// In the five tables from here on the covered indexes run from 16 to 31, a leading one
	// followed by four free bits, so sixteen entries are enough for each length.
	IpuDctEntry dct_12[16];
	IpuDctEntry dct_13[16];
	IpuDctEntry dct_14[16];
	IpuDctEntry dct_15[16];
	IpuDctEntry dct_16[16];
};

enum : uint8_t
{
	// This value and the next are stored in the run field. Runs in the code lists end at 31, so
	// neither can be mistaken for a run, and one test for 64 or more catches both.
	kIpuDctEndOfBlock = 64,
	kIpuDctEscape = 65,
};

namespace ipu_tables
{
	struct Code
	{
		const char* bits; // '0' and '1'; spaces are ignored
		uint8_t a;        // value, or run
		uint8_t b = 0;    // level (DCT tables only)
	};

	struct ParsedCode
	{
		uint32_t bits;
		// Leading zeros vanish in the number, so the length has to be kept beside it: 011 and 0011
		// both have the value 3.
		int length;
	};

	// Shifts the digits in from the right and steps over anything else; the string 0010 1 gives
	// bits 5 and length 5.
	constexpr ParsedCode Parse(const char* s)
	{
		ParsedCode p{0, 0};
		for (; *s; ++s)
		{
			if (*s == '0' || *s == '1')
			{
				p.bits = (p.bits << 1) | static_cast<uint32_t>(*s - '0');
				p.length++;
			}
		}
		return p;
	}

	// Puts every code of at most indexBits bits whose index falls inside the
	// table, repeated over the bits beyond the code.
	template <size_t N, size_t M>
	constexpr void Fill(IpuVlcEntry (&table)[N], int indexBits, int offset, const Code (&codes)[M])
	{
		for (const Code& c : codes)
		{
			const ParsedCode p = Parse(c.bits);
			// A longer code cannot be told from its neighbours at this width, so it is passed over
			// here.
			if (p.length > indexBits)
				continue;
			const int spread = 1 << (indexBits - p.length);
			// With indexBits 5 and offset 2, code 011 has spread 4 and base 12, so slots 10 to 13
			// get its value and length 3. A five-bit peek then finds it whatever the two bits
			// after the code are.
			const int base = static_cast<int>(p.bits) << (indexBits - p.length);
			for (int k = 0; k < spread; k++)
			{
				// Indexes outside the covered slice drop out below, which lets one code list serve
				// several tables.
				const int i = base + k - offset;
				if (i >= 0 && i < static_cast<int>(N))
					table[i] = IpuVlcEntry{c.a, static_cast<uint8_t>(p.length)};
			}
		}
	}

	// The same placement for run and level pairs. The B-14 code 0010 1 in an 8-bit table with
	// offset 4 has spread 8 and base 40, so slots 36 to 43 hold run 0, level 3, length 5.
	template <size_t N, size_t M>
	constexpr void Fill(IpuDctEntry (&table)[N], int indexBits, int offset, const Code (&codes)[M])
	{
		for (const Code& c : codes)
		{
			const ParsedCode p = Parse(c.bits);
			if (p.length > indexBits)
				continue;
			const int spread = 1 << (indexBits - p.length);
			const int base = static_cast<int>(p.bits) << (indexBits - p.length);
			for (int k = 0; k < spread; k++)
			{
				const int i = base + k - offset;
				if (i >= 0 && i < static_cast<int>(N))
					table[i] = IpuDctEntry{c.a, c.b, static_cast<uint8_t>(p.length)};
			}
		}
	}

	// Table B-1: increment minus 1.
	inline constexpr Code kAddressIncrement[] = {
		{"1", 0}, {"011", 1}, {"010", 2}, {"0011", 3}, {"0010", 4}, {"00011", 5}, {"00010", 6},
		{"0000111", 7}, {"0000110", 8}, {"00001011", 9}, {"00001010", 10}, {"00001001", 11},
		{"00001000", 12}, {"00000111", 13}, {"00000110", 14}, {"0000010111", 15}, {"0000010110", 16},
		{"0000010101", 17}, {"0000010100", 18}, {"0000010011", 19}, {"0000010010", 20},
		{"00000100011", 21}, {"00000100010", 22}, {"00000100001", 23}, {"00000100000", 24},
		{"00000011111", 25}, {"00000011110", 26}, {"00000011101", 27}, {"00000011100", 28},
		{"00000011011", 29}, {"00000011010", 30}, {"00000011001", 31}, {"00000011000", 32},
	};
	// Tables B-2 to B-4: quant 0x10, forward 0x08, backward 0x04, pattern 0x02, intra 0x01.
	inline constexpr Code kMacroblockTypeI[] = {{"1", 0x01}, {"01", 0x11}};
	// The last code has six bits and does not fit the five-bit table, so Build enters it by hand.
	inline constexpr Code kMacroblockTypeP[] = {
		{"1", 0x0A}, {"01", 0x02}, {"001", 0x08}, {"00011", 0x01}, {"00010", 0x1A}, {"00001", 0x12}, {"000001", 0x11},
	};
	// No code here is longer than the table's six index bits, so Fill places the whole list; index
	// 0 alone keeps length 0.
	inline constexpr Code kMacroblockTypeB[] = {
		{"10", 0x0C}, {"11", 0x0E}, {"010", 0x04}, {"011", 0x06}, {"0010", 0x08}, {"0011", 0x0A},
		{"00011", 0x01}, {"00010", 0x1E}, {"000011", 0x1A}, {"000010", 0x16}, {"000001", 0x11},
	};
	// Table B-10 without the sign bit: magnitude minus 1.
	inline constexpr Code kMotionCode[] = {
		{"01", 0}, {"001", 1}, {"0001", 2}, {"000011", 3}, {"0000101", 4}, {"0000100", 5}, {"0000011", 6},
		{"000001011", 7}, {"000001010", 8}, {"000001001", 9}, {"0000010001", 10}, {"0000010000", 11},
		{"0000001111", 12}, {"0000001110", 13}, {"0000001101", 14}, {"0000001100", 15},
	};
	// Table B-9.
	inline constexpr Code kCodedBlockPattern[] = {
		{"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16}, {"1010", 32}, {"10011", 12}, {"10010", 48},
		{"10001", 20}, {"10000", 40}, {"01111", 28}, {"01110", 44}, {"01101", 52}, {"01100", 56},
		{"01011", 1}, {"01010", 61}, {"01001", 2}, {"01000", 62}, {"001111", 24}, {"001110", 36},
		{"001101", 3}, {"001100", 63}, {"0010111", 5}, {"0010110", 9}, {"0010101", 17}, {"0010100", 33},
		{"0010011", 6}, {"0010010", 10}, {"0010001", 18}, {"0010000", 34}, {"00011111", 7}, {"00011110", 11},
		{"00011101", 19}, {"00011100", 35}, {"00011011", 13}, {"00011010", 49}, {"00011001", 21},
		{"00011000", 41}, {"00010111", 14}, {"00010110", 50}, {"00010101", 22}, {"00010100", 42},
		{"00010011", 15}, {"00010010", 51}, {"00010001", 23}, {"00010000", 43}, {"00001111", 25},
		{"00001110", 37}, {"00001101", 26}, {"00001100", 38}, {"00001011", 29}, {"00001010", 45},
		{"00001001", 53}, {"00001000", 57}, {"00000111", 30}, {"00000110", 46}, {"00000101", 54},
		{"00000100", 58}, {"000000111", 31}, {"000000110", 47}, {"000000101", 55}, {"000000100", 59},
		{"000000011", 27}, {"000000010", 39}, {"000000001", 0},
	};
	// Tables B-12 and B-13: dct_dc_size.
	inline constexpr Code kDcSizeLuminance[] = {
		{"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5}, {"11110", 6},
		{"111110", 7}, {"1111110", 8}, {"11111110", 9}, {"111111110", 10}, {"111111111", 11},
	};
	// These codes run to ten bits against nine for luminance, so the second lookup needs a wider
	// index.
	inline constexpr Code kDcSizeChrominance[] = {
		{"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"11110", 5}, {"111110", 6},
		{"1111110", 7}, {"11111110", 8}, {"111111110", 9}, {"1111111110", 10}, {"1111111111", 11},
	};
	// Codes of 12 to 16 bits, which Tables B-14 and B-15 share (with the B-14 meanings).
	inline constexpr Code kDctLong[] = {
		{"0000 0001 1101", 0, 8}, {"0000 0001 1000", 0, 9}, {"0000 0001 0011", 0, 10}, {"0000 0001 0000", 0, 11},
		{"0000 0001 1011", 1, 5}, {"0000 0001 0100", 2, 4}, {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3},
		{"0000 0001 1110", 6, 2}, {"0000 0001 0101", 7, 2}, {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1},
		{"0000 0001 1010", 18, 1}, {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1}, {"0000 0001 0110", 21, 1},
		{"0000 0000 1101 0", 0, 12}, {"0000 0000 1100 1", 0, 13}, {"0000 0000 1100 0", 0, 14},
		{"0000 0000 1011 1", 0, 15}, {"0000 0000 1011 0", 1, 6}, {"0000 0000 1010 1", 1, 7},
		{"0000 0000 1010 0", 2, 5}, {"0000 0000 1001 1", 3, 4}, {"0000 0000 1001 0", 5, 3},
		{"0000 0000 1000 1", 9, 2}, {"0000 0000 1000 0", 10, 2}, {"0000 0000 1111 1", 22, 1},
		{"0000 0000 1111 0", 23, 1}, {"0000 0000 1110 1", 24, 1}, {"0000 0000 1110 0", 25, 1},
		{"0000 0000 1101 1", 26, 1},
		{"0000 0000 0111 11", 0, 16}, {"0000 0000 0111 10", 0, 17}, {"0000 0000 0111 01", 0, 18},
		{"0000 0000 0111 00", 0, 19}, {"0000 0000 0110 11", 0, 20}, {"0000 0000 0110 10", 0, 21},
		{"0000 0000 0110 01", 0, 22}, {"0000 0000 0110 00", 0, 23}, {"0000 0000 0101 11", 0, 24},
		{"0000 0000 0101 10", 0, 25}, {"0000 0000 0101 01", 0, 26}, {"0000 0000 0101 00", 0, 27},
		{"0000 0000 0100 11", 0, 28}, {"0000 0000 0100 10", 0, 29}, {"0000 0000 0100 01", 0, 30},
		{"0000 0000 0100 00", 0, 31},
		{"0000 0000 0011 000", 0, 32}, {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34},
		{"0000 0000 0010 101", 0, 35}, {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37},
		{"0000 0000 0010 010", 0, 38}, {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40},
		{"0000 0000 0011 111", 1, 8}, {"0000 0000 0011 110", 1, 9}, {"0000 0000 0011 101", 1, 10},
		{"0000 0000 0011 100", 1, 11}, {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13},
		{"0000 0000 0011 001", 1, 14},
		{"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17},
		{"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3}, {"0000 0000 0001 1010", 11, 2},
		{"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2},
		{"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1},
		{"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1},
		{"0000 0000 0001 1011", 31, 1},
	};
	// Table B-14, codes up to 10 bits (the first coefficient's "1" apart).
	inline constexpr Code kDctB14[] = {
		{"10", kIpuDctEndOfBlock, 0}, {"11", 0, 1}, {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1},
		{"0010 1", 0, 3}, {"0011 1", 3, 1}, {"0011 0", 4, 1}, {"0001 10", 1, 2}, {"0001 11", 5, 1},
		{"0001 01", 6, 1}, {"0001 00", 7, 1}, {"0000 110", 0, 4}, {"0000 100", 2, 2}, {"0000 111", 8, 1},
		{"0000 101", 9, 1}, {"0000 01", kIpuDctEscape, 0}, {"0010 0110", 0, 5}, {"0010 0001", 0, 6},
		{"0010 0101", 1, 3}, {"0010 0100", 3, 2}, {"0010 0111", 10, 1}, {"0010 0011", 11, 1},
		{"0010 0010", 12, 1}, {"0010 0000", 13, 1}, {"0000 0010 10", 0, 7}, {"0000 0011 00", 1, 4},
		{"0000 0010 11", 2, 3}, {"0000 0011 11", 4, 2}, {"0000 0010 01", 5, 2}, {"0000 0011 10", 14, 1},
		{"0000 0011 01", 15, 1}, {"0000 0010 00", 16, 1},
	};
	// For the first coefficient of a non-intra block, where a leading 1 is already run 0, level 1
	// and cannot start an end of block. Codes below 0100 mean the same as in kDctB14, so a 4-bit
	// table is the only one needed in this form.
	inline constexpr Code kDctB14First[] = {{"1", 0, 1}, {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1}};
	// Table B-15, codes up to 10 bits.
	inline constexpr Code kDctB15[] = {
		{"0110", kIpuDctEndOfBlock, 0}, {"10", 0, 1}, {"010", 1, 1}, {"110", 0, 2}, {"0010 1", 2, 1},
		{"0111", 0, 3}, {"0011 1", 3, 1}, {"0001 10", 4, 1}, {"0011 0", 1, 2}, {"0001 11", 5, 1},
		{"0000 110", 6, 1}, {"0000 100", 7, 1}, {"1110 0", 0, 4}, {"0000 111", 2, 2}, {"0000 101", 8, 1},
		{"1111 000", 9, 1}, {"0000 01", kIpuDctEscape, 0}, {"1110 1", 0, 5}, {"0001 01", 0, 6},
		{"1111 001", 1, 3}, {"0010 0110", 3, 2}, {"1111 010", 10, 1}, {"0010 0001", 11, 1},
		{"0010 0101", 12, 1}, {"0010 0100", 13, 1}, {"0001 00", 0, 7}, {"0010 0111", 1, 4},
		{"1111 1100", 2, 3}, {"1111 1101", 4, 2}, {"0000 0010 0", 5, 2}, {"0000 0010 1", 14, 1},
		{"0000 0011 1", 15, 1}, {"0000 0011 01", 16, 1}, {"1111 011", 0, 8}, {"1111 100", 0, 9},
		{"0010 0011", 0, 10}, {"0010 0010", 0, 11}, {"0010 0000", 1, 5}, {"0000 0011 00", 2, 4},
		{"1111 1010", 0, 12}, {"1111 1011", 0, 13}, {"1111 1110", 0, 14}, {"1111 1111", 0, 15},
	};

	// Starts from zeroed tables, so a slot that no code reaches keeps length 0. The offsets here
	// have to match those the readers subtract, and the array sizes the ranges the readers let
	// through; a change to one needs the other.
	constexpr IpuVlcTables Build()
	{
		IpuVlcTables t{};
		Fill(t.macroblock_type_i, 1, 0, kMacroblockTypeI);
		// Code 01 is one bit too long for this index. A reader that has ruled out 00 knows that a
		// leading 0 means it, and consumes two bits.
		t.macroblock_type_i[0] = {0x11, 2};
		Fill(t.macroblock_type_p, 5, 0, kMacroblockTypeP);
		// Five zeros: once the reader has ruled out 000000, this can only be 000001, six bits
		// long.
		t.macroblock_type_p[0] = {0x11, 6};
		Fill(t.macroblock_type_b, 6, 0, kMacroblockTypeB);
		Fill(t.motion_code_4, 4, 0, kMotionCode);
		// Slot 0 stands for 000011, and the reader comes here with a zero index only after
		// checking six bits.
		t.motion_code_4[0] = {3, 6};
		Fill(t.motion_code_10, 10, 0, kMotionCode);
		// Not codes of the standard: magnitude 1 over 10 bits.
		for (int i = 0; i < 12; i++)
			t.motion_code_10[i] = {0, 10};
		t.dmvector[0] = {0, 1};
		t.dmvector[1] = {0, 1};
		t.dmvector[2] = {1, 2};
		// Becomes -1 when the reader takes the value as a signed byte.
		t.dmvector[3] = {0xFF, 2};
		Fill(t.coded_block_pattern_7, 7, 16, kCodedBlockPattern);
		Fill(t.coded_block_pattern_9, 9, 0, kCodedBlockPattern);
		Fill(t.macroblock_address_increment_5, 5, 2, kAddressIncrement);
		Fill(t.macroblock_address_increment_11, 11, 24, kAddressIncrement);
		Fill(t.dc_size_luminance_5, 5, 0, kDcSizeLuminance);
		// 496 is five ones followed by four zeros, the lowest 9-bit index that the five-bit table
		// leaves open. For chrominance the same prefix in ten bits gives 992.
		Fill(t.dc_size_luminance_9, 9, 496, kDcSizeLuminance);
		Fill(t.dc_size_chrominance_5, 5, 0, kDcSizeChrominance);
		Fill(t.dc_size_chrominance_10, 10, 992, kDcSizeChrominance);
		Fill(t.dct_b14_first_4, 4, 4, kDctB14First);
		Fill(t.dct_b14_4, 4, 4, kDctB14);
		Fill(t.dct_b14_8, 8, 4, kDctB14);
		Fill(t.dct_b15_8, 8, 4, kDctB15);
		Fill(t.dct_b14_10, 10, 8, kDctB14);
		Fill(t.dct_b15_10, 10, 8, kDctB15);
		Fill(t.dct_12, 12, 16, kDctLong);
		Fill(t.dct_13, 13, 16, kDctLong);
		Fill(t.dct_14, 14, 16, kDctLong);
		Fill(t.dct_15, 15, 16, kDctLong);
		Fill(t.dct_16, 16, 16, kDctLong);
		return t;
	}
} // namespace ipu_tables
