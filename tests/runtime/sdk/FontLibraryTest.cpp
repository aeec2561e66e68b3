/*
 * Drives the hvkeFont handlers as guest code would, with arguments in registers and on the stack,
 * and checks what they leave in guest memory, in v0 and in the GIF packets they send. The
 * fixture's sink gathers those packets; after initAndLoad the CLUT comes first and the texture
 * second. That helper has to run before generate, because string packets draw on the CLUT address,
 * texture and glyph tables set up by init and load. Glyph positions and advances are in sixteenths
 * of a pixel.
 */
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
constexpr uint32_t kGp = 0x180000;
constexpr uint32_t kFile = 0x400000;
constexpr uint32_t kSlotTable = 0x176148;
constexpr uint32_t kBuffer = 0x300000;
constexpr uint32_t kString = 0x310000;
constexpr uint32_t kTbp = 0x1000;

// One 128-bit quadword, low half first. Its 16 bytes are copied straight from guest memory and
// packets, so it must not gain another member.
struct Qword
{
	uint64_t lo, hi;
	bool operator==(const Qword& o) const { return lo == o.lo && hi == o.hi; }
};

std::ostream& operator<<(std::ostream& os, const Qword& q)
{
	return os << std::hex << "{0x" << q.lo << ", 0x" << q.hi << "}" << std::dec;
}

// Field positions of a GIF tag and of the GS registers in these packets.
constexpr uint64_t tag(uint64_t nloop, bool eop, uint64_t flg, uint64_t nreg)
{
	// NLOOP starts at bit 0, EOP is bit 15, FLG starts at bit 58 and NREG at bit 60, so tag(4,
	// true, 0, 1) gives 0x1000000000008004. FLG 0 is PACKED, 1 REGLIST and 2 IMAGE.
	return nloop | (eop ? 0x8000ull : 0) | (flg << 58) | (nreg << 60);
}
} // namespace

class FontLibrary : public SdkTest
{
protected:
	void SetUp() override
	{
		SdkTest::SetUp();
		ctx.setGprWord(GPR_GP, kGp);
		rt->memory.gifPacketSink = [this](const uint8_t* bytes, uint32_t length) {
			packets.emplace_back(bytes, bytes + length);
		};
	}

	Qword qwordAt(uint32_t at) const
	{
		Qword q;
		std::memcpy(&q, ram + at, 16);
		return q;
	}
	uint32_t slotWord(uint32_t slot, uint32_t index) const { return wordAt(kSlotTable + 36 * slot + 4 * index); }
	uint32_t variable(uint32_t offset) const { return wordAt(kGp - offset); }

	// Writes one 32-byte glyph record, indexed by the raw character code, so 'A' (65) lies 2080
	// bytes into the table. Fields 0 to 3 are the texture corners and 4 to 7 the sprite corners
	// relative to the pen.
	void glyph(uint32_t glyphTable, uint8_t c, std::initializer_list<int16_t> fields, int16_t advance)
	{
		std::vector<int16_t> record(16, 0);
		std::copy(fields.begin(), fields.end(), record.begin());
		record[12] = advance;
		putBytes(glyphTable + c * 32u, record.data(), 32);
	}

	// A 128 x 128 font file with glyphs for A and B and one kerning pair.
	void writeFontFile(bool kerning)
	{
		// The last word is the pixel size, 128 * 128 / 2 at four bits a pixel. Bit 30 beside the
		// baseline of 20 marks a font without kerning.
		const int32_t header[4] = {128, 128, 20 | (kerning ? 0 : 0x40000000), 0x2000};
		putBytes(kFile, header, 16);
		for (uint32_t i = 0; i < 0x2000; i++)
			ram[kFile + 16 + i] = static_cast<uint8_t>(i * 7);
		// 256 records of 32 bytes fill 0x2000 bytes, and the kerning matrix starts 16 bytes after
		// them. Its rows stand for the first character and its 224 columns for the second, both
		// counted from 32. The pair A, B is entry 33 * 224 + 34, and its -16 pulls B left by one
		// pixel.
		const uint32_t glyphs = kFile + 16 + 0x2000;
		glyph(glyphs, 'A', {0, 0, 16, 16, 0, -160, 160, 0}, 176);
		glyph(glyphs, 'B', {16, 0, 32, 16, 16, -160, 176, 0}, 192);
		if (kerning)
			ram[glyphs + 0x2010 + (('A' - 32) * 224 + ('B' - 32))] = static_cast<uint8_t>(-16);
	}

	void initAndLoad(bool kerning)
	{
		args({0x100, 640, 448, 0});
		call(&kw2_stubs::hvkeFontInit);
		writeFontFile(kerning);
		args({kFile, 1, 64, kTbp});
		call(&kw2_stubs::hvkeFontLoadFont);
	}

	// Eight arguments go in registers; the string pointer and the emit flag follow on the stack at
	// sp and sp + 24. The result is the packet's length in quadwords.
	uint32_t generate(const char* text, char align, uint32_t emit = 1)
	{
		putString(kString, text);
		const uint32_t sp = ctx.gprWord(GPR_SP);
		putWord(sp, kString);
		putWord(sp + 24, emit);
		args({kBuffer, 10, 20, 200, 50, 0x80402010, static_cast<uint32_t>(align), 1});
		ctx.f[12] = ctx.f[13] = 1.0f;
		call(&kw2_stubs::hvkeFontGenerateString);
		return static_cast<uint32_t>(v0());
	}

	std::vector<std::vector<uint8_t>> packets;
};

TEST_F(FontLibrary, InitUploadsTheClut)
{
	args({0x100, 640, 448, 1});
	call(&kw2_stubs::hvkeFontInit);
	EXPECT_EQ(v0(), 0x104);
	EXPECT_EQ(variable(0x7b60), 640u);
	EXPECT_EQ(variable(0x7b5c), 448u);
	EXPECT_EQ(variable(0x7b64), 0x100u);
	EXPECT_EQ(variable(0x7c98), 1u);
	EXPECT_EQ(variable(0x7b4c), 0x7f7f7f7fu);
	EXPECT_EQ(variable(0x7b54), 0x3f800000u);
	EXPECT_EQ(variable(0x7b58), 0u);
	ASSERT_EQ(packets.size(), 1u);
	ASSERT_EQ(packets[0].size(), 160u);
	std::vector<Qword> q(10);
	std::memcpy(q.data(), packets[0].data(), 160);
	const std::vector<Qword> head = {
		{tag(4, true, 0, 1), 0xe},
		{0x0001010000000000ull, 0x50}, // BITBLTBUF: DBP 0x100, DBW 1, PSMCT32
		{0, 0x51},
		{0x0000000100000010ull, 0x52}, // TRXREG 16 x 1
		{0, 0x53},
		{tag(4, true, 2, 0), 0},
	};
	EXPECT_EQ(std::vector<Qword>(q.begin(), q.begin() + 6), head);
	uint32_t colours[16];
	std::memcpy(colours, packets[0].data() + 96, 64);
	const uint8_t alphas[16] = {0, 0x08, 0x11, 0x19, 0x22, 0x2a, 0x33, 0x3b, 0x44, 0x4c, 0x55, 0x5d, 0x66, 0x6e, 0x77, 0x80};
	EXPECT_EQ(colours[0], 0u);
	for (int i = 1; i < 16; i++)
		EXPECT_EQ(colours[i], 0x808080u | (static_cast<uint32_t>(alphas[i]) << 24)) << i;

	// No CLUT for block 0 or for one that would not fit in GS memory.
	for (uint32_t clut : {0u, 0x4000u, 0x01000000u})
	{
		packets.clear();
		args({clut, 640, 448, 0});
		call(&kw2_stubs::hvkeFontInit);
		EXPECT_TRUE(packets.empty()) << clut;
		EXPECT_EQ(v0(), static_cast<int32_t>(clut + 4));
	}
	// GS memory is 4 MB, or 16384 blocks of 256 bytes, so 0x3fff is the last block and 0x4000 the
	// first one outside.
	args({0x3fff, 640, 448, 0});
	call(&kw2_stubs::hvkeFontInit);
	EXPECT_EQ(packets.size(), 1u);
}

TEST_F(FontLibrary, LoadFontFillsTheSlotAndUploadsTheTexture)
{
	initAndLoad(true);
	EXPECT_EQ(v0(), static_cast<int32_t>(kTbp + 64));
	const uint32_t glyphs = slotWord(1, 0);
	ASSERT_NE(glyphs, 0u);
	EXPECT_EQ(glyphs % 64, 0u);
	EXPECT_EQ(slotWord(1, 2), kTbp);
	EXPECT_EQ(slotWord(1, 3), 2u);
	EXPECT_EQ(slotWord(1, 4), 7u);
	EXPECT_EQ(slotWord(1, 5), 7u);
	EXPECT_EQ(slotWord(1, 6), 20u);
	EXPECT_EQ(slotWord(1, 7), 64u);
	EXPECT_EQ(slotWord(1, 8), 0u);
	const uint32_t kerning = wordAt(glyphs + 0x2000);
	EXPECT_NE(kerning, 0u);
	EXPECT_EQ(static_cast<int8_t>(ram[kerning + 33 * 224 + 34]), -16);

	size_t used = 0;
	for (const auto& block : rt->guestHeapBlocks())
		used += block.free ? 0 : block.size;
	EXPECT_GE(used, 0x2010u + 0xc400u + 0x20c0u);

	// The texture goes out when the DMA controller runs the GIF channel:
	// six quadwords of header and 512 of pixels.
	ASSERT_EQ(packets.size(), 2u);
	ASSERT_EQ(packets[1].size(), (6u + 512u) * 16u);
	Qword bitblt;
	std::memcpy(&bitblt, packets[1].data() + 16, 16);
	EXPECT_EQ(bitblt, (Qword{(1ull << 16) | (0x14ull << 24) | (0x1000ull << 32) | (2ull << 48) | (0x14ull << 56), 0x50}));
	Qword image;
	std::memcpy(&image, packets[1].data() + 80, 16);
	EXPECT_EQ(image, (Qword{tag(512, true, 2, 0), 0}));
	// Pixels start at byte 96, and writeFontFile made byte i equal to i * 7, so byte 5 is 35.
	EXPECT_EQ(packets[1][96 + 5], 35);

	args({1});
	call(&kw2_stubs::hvkeFontClose);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(slotWord(1, 0), 0u);
	args({1});
	call(&kw2_stubs::hvkeFontClose);
	EXPECT_EQ(v0(), -1);
}

TEST_F(FontLibrary, FontWithoutKerning)
{
	initAndLoad(false);
	EXPECT_EQ(slotWord(1, 8), 1u);
	EXPECT_EQ(slotWord(1, 6), 20u) << "bit 30 is not part of the baseline";
	// The word at 0x2000 is the file's own data; closing must not free
	// whatever it happens to name.
	const uint32_t glyphs = slotWord(1, 0);
	const uint32_t other = rt->guestMalloc(64, 16);
	// Plants a live block's address where a font with kerning keeps its table pointer, so a close
	// that ignored the flag in slot word 8 would free it.
	putWord(glyphs + 0x2000, other);
	args({1});
	call(&kw2_stubs::hvkeFontClose);
	bool otherAllocated = false;
	for (const auto& block : rt->guestHeapBlocks())
		otherAllocated |= block.address == other && !block.free;
	EXPECT_TRUE(otherAllocated);
}

TEST_F(FontLibrary, FailedAllocationsLeaveTheSlotEmpty)
{
	args({0, 640, 448, 0});
	call(&kw2_stubs::hvkeFontInit);
	writeFontFile(true);
	for (uint32_t heapEnd : {0x100800u, 0x106000u})
	{
		// The first heap has 2048 bytes, too few for the 0x2010-byte glyph copy. The second has
		// 24576, enough for that but not for the 0xc400-byte kerning table, so whatever was
		// allocated before the failure must be given back.
		rt->setupGuestHeap(0x100000, heapEnd);
		std::memset(ram, 0, 0x100);
		putWord(kSlotTable + 36, 0x1234);
		args({kFile, 1, 64, kTbp});
		call(&kw2_stubs::hvkeFontLoadFont);
		EXPECT_EQ(v0(), -1) << std::hex << heapEnd;
		EXPECT_EQ(slotWord(1, 0), 0u);
		for (int i = 0; i < 0x100; i++)
			ASSERT_EQ(ram[i], 0) << "nothing is written at guest address 0";
		for (const auto& block : rt->guestHeapBlocks())
			EXPECT_TRUE(block.free);
	}
}

TEST_F(FontLibrary, GenerateStringPacket)
{
	initAndLoad(true);
	EXPECT_EQ(generate("AB", 'L'), 17u);
	const uint64_t ox = 160 + 0x6c00, oy = 20 * 16 + 0x7000 + (20 * 16 + 96);
	const uint64_t tex0 = kTbp | (2ull << 14) | (0x14ull << 20) | (7ull << 26) | (7ull << 30) | (1ull << 34)
		| (0x100ull << 37) | (1ull << 61);
	const auto xyz = [](uint64_t x, uint64_t y) { return (x & 0xffff) | ((y & 0xffff) << 16) | (1ull << 32); };
	// In the REGLIST part each glyph takes two quadwords, a UV and an XYZ2 for each of its two
	// corners. The closing scissor write widens the clip from the text box to 0..639 by 0..511 for
	// whatever is drawn next.
	const std::vector<Qword> expected = {
		{tag(5, false, 0, 1), 0xe},
		{10 | (210ull << 16) | (20ull << 32) | (70ull << 48), 0x40},
		{0x20000, 0x47},
		{0x44, 0x42},
		{0x160, 0x14},
		{0x156, 0x00},
		{tag(1, false, 0, 1), 0xe},
		{tex0, 0x06},
		{tag(1, false, 0, 1), 0xe},
		{0x80402010, 0x01},
		{tag(2, false, 1, 4), 0x5353},
		{0 | (0ull << 16), xyz(ox + 0, oy - 160)},
		{16 | (16ull << 16), xyz(ox + 160, oy)},
		// B: the pen moved by A's advance and the (A, B) kerning byte.
		{16 | (0ull << 16), xyz(ox + 16 + 160, oy - 160)},
		{32 | (16ull << 16), xyz(ox + 176 + 160, oy)},
		{tag(1, true, 0, 1), 0xe},
		{0x01ff0000027f0000ull, 0x40},
	};
	for (size_t i = 0; i < expected.size(); i++)
		EXPECT_EQ(qwordAt(kBuffer + 16 * static_cast<uint32_t>(i)), expected[i]) << "quadword " << i;
	EXPECT_EQ(ctx.pc, 0x150000u);
}

TEST_F(FontLibrary, AlignmentEmptyStringsAndNoEmit)
{
	initAndLoad(true);
	// Sprites start at quadword 11, byte 176, and take 32 bytes each; X is the low 16 bits of the
	// high half.
	const auto firstX = [&](uint32_t sprite) { return static_cast<uint16_t>(qwordAt(kBuffer + 176 + 32 * sprite).hi); };
	const uint16_t ox = 160 + 0x6c00;
	// A, space, B: the pen runs 0, 176, 240, 432; 'J' shifts by one step per
	// byte, so B moves by two steps.
	EXPECT_EQ(generate("A B", 'J'), 17u);
	// The text is 432 wide in a box of 3200, so step is 1384. Dividing by two suits all three
	// modes here: three bytes have two gaps for 'J', 'C' takes half the slack, and 'R' takes both
	// halves.
	const int step = (200 * 16 - 432) / 2;
	EXPECT_EQ(firstX(0), ox);
	EXPECT_EQ(firstX(1), static_cast<uint16_t>(ox + 16 + 240 + 2 * step));
	generate("A B", 'R');
	EXPECT_EQ(firstX(0), static_cast<uint16_t>(ox + 2 * step));
	generate("A B", 'C');
	EXPECT_EQ(firstX(0), static_cast<uint16_t>(ox + step));

	std::memset(ram + kBuffer, 0xee, 0x400);
	// Without the two sprites, 17 quadwords drop to 13; the vertex tag is still written, with a
	// loop count of 0.
	EXPECT_EQ(generate("", 'L'), 13u);
	EXPECT_EQ(qwordAt(kBuffer + 160), (Qword{tag(0, false, 1, 4), 0x5353}));
	EXPECT_EQ(qwordAt(kBuffer + 176), (Qword{tag(1, true, 0, 1), 0xe}));
	std::memset(ram + kBuffer, 0xee, 0x400);
	EXPECT_EQ(generate("AB", 'L', 0), 0u);
	EXPECT_EQ(ram[kBuffer], 0xee);
	args({0});
	call(&kw2_stubs::hvkeFontGenerateString);
	EXPECT_EQ(v0(), 0);
}

TEST_F(FontLibrary, PrintfAtFormatsBelowTheStack)
{
	initAndLoad(true);
	const uint32_t sp = ctx.gprWord(GPR_SP);
	putString(0x320000, "%d%c");
	putWord(sp + 16, 7); // the caller's variable arguments
	putWord(sp + 20, 'A');
	args({kBuffer, 10, 20, 0x320000});
	call(&kw2_stubs::hvkeFontPrintfAt);
	EXPECT_EQ(stringAt(sp - 2272), "7A");
	// The font has an all-zero record for '7', yet it still counts as a sprite, unlike a space,
	// giving 13 + 2 * 2.
	EXPECT_EQ(v0(), 17);
	EXPECT_EQ(ctx.gprWord(GPR_SP), sp);
	EXPECT_EQ(ctx.pc, 0x150000u);
	// Box width and height were the screen's: the scissor ends at 639 and
	// 447 at most.
	EXPECT_EQ((qwordAt(kBuffer + 16).lo >> 16) & 0xffff, 639u);

	// PrintfAt2 takes t3 as the first variable argument.
	putString(0x320000, "%lld|%d");
	putWord(sp, 9);
	args({kBuffer, 10, 20, 100, 30, 'R', 0x320000, 5});
	call(&kw2_stubs::hvkeFontPrintfAt2);
	EXPECT_EQ(stringAt(sp - 2272), "5|9");
	EXPECT_EQ((qwordAt(kBuffer + 16).lo >> 16) & 0xffff, 110u);

	// The text stops before the argument words at sp - 8.
	putString(0x320000, "%2300d");
	args({kBuffer, 10, 20, 0x320000});
	call(&kw2_stubs::hvkeFontPrintfAt);
	// From sp - 2272 to sp - 8 there are 2264 bytes: 2263 characters and the terminator.
	EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(ram + sp - 2272)), 2263u);
}
