// The SDK's bitmap-font library. Its state lives in guest memory where the
// game's own copy keeps it: eight gp-relative words and a slot table.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/RecompiledCode.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/GuestPrintf.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace kw2_stubs;

namespace
{
// gp-relative variables.
constexpr uint32_t kClutVar = 0x7b64;
constexpr uint32_t kWidthVar = 0x7b60;
constexpr uint32_t kHeightVar = 0x7b5c;
constexpr uint32_t kShiftVar = 0x7c98;
constexpr uint32_t kColourVar = 0x7b4c;
constexpr uint32_t kHScaleVar = 0x7b54;
constexpr uint32_t kVScaleVar = 0x7b50;
constexpr uint32_t kFontVar = 0x7b58;

constexpr uint32_t kSlotTable = 0x176148;
// Nine words: 0 glyph table (0 when the slot is empty), 1 written as zero, 2 texture base, 3 width
// in units of 64 pixels, 4 and 5 log2 of width and height, 6 baseline, 7 advance of a space, 8
// non-zero when the font has no kerning.
constexpr uint32_t kSlotSize = 36;
// 256 glyph records of 32 bytes make 0x2000; the 16 bytes behind them start with the word that
// holds the kerning table's address.
constexpr uint32_t kGlyphTableSize = 0x2010;
// 224 x 224 signed bytes: a row for each previous character and a column for the current one, both
// counted from 32.
constexpr uint32_t kKerningSize = 0xc400;
constexpr uint32_t kKerningPointer = 0x2000;

constexpr uint32_t GIF_MADR = 0x1000a010;
constexpr uint32_t GIF_QWC = 0x1000a020;
constexpr uint32_t GIF_CHCR = 0x1000a000;

// GS register addresses of A+D writes.
constexpr uint64_t REG_PRIM = 0x00, REG_RGBAQ = 0x01, REG_TEX0_1 = 0x06, REG_TEX1_1 = 0x14, REG_SCISSOR_1 = 0x40,
				   REG_ALPHA_1 = 0x42, REG_TEST_1 = 0x47, REG_BITBLTBUF = 0x50, REG_TRXPOS = 0x51, REG_TRXREG = 0x52,
				   REG_TRXDIR = 0x53;
constexpr uint64_t kAddressData = 0x0e;
constexpr uint64_t PSMCT32 = 0x00;
constexpr uint64_t PSMT4 = 0x14;

// One 16-byte unit of a GIF packet, copied to guest memory as it lies here, so the order of the
// two halves matters.
struct Qword
{
	uint64_t lo = 0;
	uint64_t hi = 0;
};

enum GifFlag : uint64_t
{
	PACKED = 0,
	REGLIST = 1,
	IMAGE = 2
};

// The loop count has 15 bits and is masked so that a larger one can't set the end-of-packet bit
// next to it.
Qword gifTag(uint64_t nloop, bool eop, GifFlag flag, uint64_t nreg, uint64_t regs)
{
	return {(nloop & 0x7fff) | (eop ? 1ull << 15 : 0) | (static_cast<uint64_t>(flag) << 58) | (nreg << 60), regs};
}

Qword addressData(uint64_t reg, uint64_t data)
{
	return {data, reg};
}

// Fields are not masked here: a base pointer wider than 14 bits would run into its neighbours, so
// the callers cut it with 0x3fff.
uint64_t bitbltbuf(uint64_t sbp, uint64_t sbw, uint64_t spsm, uint64_t dbp, uint64_t dbw, uint64_t dpsm)
{
	return sbp | (sbw << 16) | (spsm << 24) | (dbp << 32) | (dbw << 48) | (dpsm << 56);
}

uint32_t word(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

// The library's coordinate arithmetic wraps as the guest's does.
int32_t add(int32_t a, int32_t b)
{
	return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Whole pixels to the GS's 1/16 pixel units. The shift is done unsigned so that large or negative
// values wrap.
int32_t sixteenTimes(int32_t a)
{
	return static_cast<int32_t>(static_cast<uint32_t>(a) << 4);
}

// Truncation toward zero; NaN and values outside int32 give 0x80000000.
int32_t truncate(float f)
{
	// Written as a negated range test so that NaN, for which both comparisons are false, is caught
	// too. Casting such values directly would be undefined in C++.
	if (!(f >= -2147483648.0f && f < 2147483648.0f))
		return INT32_MIN;
	return static_cast<int32_t>(f);
}

// The offsets are distances below gp, so they are subtracted.
uint32_t variable(R5900Context* ctx, uint32_t offset)
{
	return ctx->gprWord(GPR_GP) - offset;
}

// Word 6 of slot 1 is at 0x176148 + 36 + 24 = 0x176184.
uint32_t slotAddress(uint32_t slot, uint32_t wordIndex)
{
	return kSlotTable + kSlotSize * slot + 4 * wordIndex;
}

// The base-2 logarithm rounded down: 256 gives 8, 300 also 8, and both 0 and 1 give 0.
uint32_t log2Halvings(uint32_t value)
{
	uint32_t count = 0;
	while (value > 1)
	{
		value >>= 1;
		count++;
	}
	return count;
}

// RDRAM reached directly, modulo 32 MB, wrapping at its end.
struct DirectRdram
{
	uint8_t* rdram;

	void read(uint32_t address, void* out, uint32_t length) const
	{
		auto* dst = static_cast<uint8_t*>(out);
		for (uint32_t done = 0; done < length;)
		{
			// The mask needs a power-of-two RDRAM size. A 4-byte read at 0x01FFFFFE takes two
			// bytes from the end and, in a second round, two from address 0.
			const uint32_t offset = (address + done) & (kGuestRdramSize - 1);
			const uint32_t chunk = std::min(length - done, kGuestRdramSize - offset);
			std::memcpy(dst + done, rdram + offset, chunk);
			done += chunk;
		}
	}
	void write(uint32_t address, const void* data, uint32_t length) const
	{
		const auto* src = static_cast<const uint8_t*>(data);
		for (uint32_t done = 0; done < length;)
		{
			const uint32_t offset = (address + done) & (kGuestRdramSize - 1);
			const uint32_t chunk = std::min(length - done, kGuestRdramSize - offset);
			std::memcpy(rdram + offset, src + done, chunk);
			done += chunk;
		}
	}
	uint32_t word(uint32_t address) const
	{
		uint32_t value = 0;
		read(address, &value, 4);
		return value;
	}
	void setWord(uint32_t address, uint32_t value) const { write(address, &value, 4); }
};

// The control register comes last because writing it starts the transfer, which then uses the
// address and count already set.
void startGifDma(KW2Runtime* runtime, uint32_t block, uint32_t qwc)
{
	runtime->memory.write32(GIF_MADR, block);
	runtime->memory.write32(GIF_QWC, qwc);
	runtime->memory.write32(GIF_CHCR, 0x101);
}

// Back to the caller with a result: these handlers set the pc themselves.
void returnToCaller(R5900Context* ctx, int32_t result)
{
	ctx->setResult(result);
	ctx->pc = ctx->gprWord(GPR_RA);
}

// A+D register address of a GIF tag's fourth REGLIST register and so on:
// UV, XYZ2, UV, XYZ2.
constexpr uint64_t kSpriteRegs = 0x5353;

// Builds the GIF packet for one string and returns its length in quadwords, or 0 without writing
// when there is no buffer or the flag at sp + 24 is clear. Quadwords 0 to 9 set up the GS state,
// 10 is the sprite tag, 11 onwards hold two per visible character, and two more close the packet.
// Sprites are written before their horizontal positions are known, since alignment needs the width
// of the whole string.
uint32_t generateString(uint8_t* rdram, R5900Context* ctx)
{
	const DirectRdram mem{rdram};
	const uint32_t buffer = word(ctx, GPR_A0);
	if (buffer == 0)
		return 0;
	const uint32_t sp = word(ctx, GPR_SP);
	const uint32_t stringAddress = mem.word(sp);
	const bool emit = mem.word(sp + 24) != 0;
	if (!emit)
		return 0;
	const auto x = static_cast<int32_t>(word(ctx, GPR_A1));
	const auto y = static_cast<int32_t>(word(ctx, GPR_A2));
	const auto boxWidth = static_cast<int32_t>(word(ctx, GPR_A3));
	const auto boxHeight = static_cast<int32_t>(word(ctx, GPR_T0));
	const uint32_t colour = word(ctx, GPR_T1);
	const auto align = static_cast<char>(word(ctx, GPR_T2) & 0xff);
	const uint32_t slot = word(ctx, GPR_T3);
	const float hscale = ctx->f[12];
	const float vscale = ctx->f[13];

	// Limits the shift to 0 to 31; shifting an int32 by more is undefined in C++.
	const uint32_t shift = mem.word(variable(ctx, kShiftVar)) & 31;
	const auto screenWidth = static_cast<int32_t>(mem.word(variable(ctx, kWidthVar)));
	const auto screenHeight = static_cast<int32_t>(mem.word(variable(ctx, kHeightVar)));
	const uint64_t clut = mem.word(variable(ctx, kClutVar));
	uint32_t slotWords[9];
	mem.read(slotAddress(slot, 0), slotWords, sizeof(slotWords));
	const uint32_t glyphs = slotWords[0];
	const bool kerning = slotWords[8] == 0;
	const uint32_t kerningTable = mem.word(glyphs + kKerningPointer);

	// The string's length is taken through the translation, and so are its
	// bytes: a string is never read past the end of its region.
	uint32_t room = 0;
	const uint8_t* text = guestHostPtr(rdram, stringAddress, &room);
	const std::string str = text ? std::string(reinterpret_cast<const char*>(text),
									  strnlen(reinterpret_cast<const char*>(text), room))
								 : std::string();

	std::vector<Qword> header;
	header.push_back(gifTag(5, false, PACKED, 1, kAddressData));
	// Cuts a value to its 16-bit field, so that a negative one doesn't spread its sign bits over
	// the fields above.
	const auto u16 = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint16_t>(v)); };
	// The text box clipped to the screen, as left, right, top, bottom. On a 640-wide screen a box
	// at x = 100 with width 200 gives 100 to 300; with width 640 the right edge stops at 639.
	header.push_back(addressData(REG_SCISSOR_1, u16(std::max(x, 0))
			| (u16(std::min(add(screenWidth, -1), add(x, boxWidth))) << 16) | (u16(std::max(y, 0)) << 32)
			| (u16(std::min(add(screenHeight, -1), add(y, boxHeight))) << 48)));
	header.push_back(addressData(REG_TEST_1, 0x20000));
	header.push_back(addressData(REG_ALPHA_1, 0x44));
	header.push_back(addressData(REG_TEX1_1, 0x160));
	header.push_back(addressData(REG_PRIM, 0x156));
	header.push_back(gifTag(1, false, PACKED, 1, kAddressData));
	// Joins the slot's texture base, buffer width and log2 sizes with the palette address. The
	// sizes have to be logarithms because the register stores them that way, which is why
	// hvkeFontLoadFont prepares them.
	const uint64_t tex0 = static_cast<uint64_t>(slotWords[2]) | (static_cast<uint64_t>(slotWords[3]) << 14)
		| (PSMT4 << 20) | (static_cast<uint64_t>(slotWords[4]) << 26) | (static_cast<uint64_t>(slotWords[5]) << 30)
		| (1ull << 34) | (clut << 37) | (1ull << 61);
	header.push_back(addressData(REG_TEX0_1, tex0));
	header.push_back(gifTag(1, false, PACKED, 1, kAddressData));
	header.push_back(addressData(REG_RGBAQ, colour));
	mem.write(buffer, header.data(), static_cast<uint32_t>(header.size() * sizeof(Qword)));

	// With baseline 12, vertical scale 1 and shift 1 this is (192 + 96) >> 1 = 144, or 9 pixels.
	// Scale and shift are applied exactly as to the glyph heights below, so both stay in step.
	const auto baseline = static_cast<int16_t>(
		truncate(static_cast<float>(add(sixteenTimes(static_cast<int32_t>(slotWords[6])), 96)) * vscale) >> shift);
	// The bias of 0x7000 is 1792 pixels, and 0x6c00 below is 1728. Sums may pass the int16 range,
	// but only the low 16 bits reach the packet: y = 448 gives 0x7000 + 0x1C00 = 0x8C00 before the
	// baseline, the right bits even though the int16 is negative.
	const auto originY = static_cast<int16_t>(add(add(sixteenTimes(y), 0x7000), baseline));
	const auto originX = static_cast<int16_t>(add(sixteenTimes(x), 0x6c00));

	// What the alignment pass needs: the unaligned horizontal edges, and which byte of the string
	// the sprite came from, since spaces and control bytes have none.
	struct Sprite
	{
		size_t byteIndex;
		int16_t x0, x1;
	};
	std::vector<Sprite> sprites;
	const uint32_t spriteBase = buffer + 11 * 16;
	int32_t pen = 0;
	uint32_t prev = 0;
	for (size_t i = 0; i < str.size(); i++)
	{
		const auto c = static_cast<uint8_t>(str[i]);
		// Kerning applies only between two neighbouring bytes of 0x21 or above. A space resets the
		// pair, and the first character has no predecessor because prev starts at 0.
		if (prev >= 0x21 && c >= 0x21 && kerning)
		{
			int8_t adjust = 0;
			// For "AV" the offset is (65 - 32) * 224 + (86 - 32) = 7446. The highest byte, 255,
			// gives column 223, still inside the row.
			mem.read(kerningTable + (prev - 32) * 224 + (c - 32u), &adjust, 1);
			pen = add(pen, truncate(static_cast<float>(adjust) * hscale));
		}
		// Spaces and control bytes move the pen by the slot's space advance and draw nothing; a
		// visible glyph replaces this with its own advance.
		int32_t advance = static_cast<int32_t>(slotWords[7]);
		if (c >= 0x21)
		{
			int16_t record[16];
			mem.read(glyphs + c * 32u, record, sizeof(record));
			// The pen is added after scaling, as it already counts scaled units.
			const auto px = [&](int16_t v) {
				return static_cast<int16_t>(add(add(truncate(static_cast<float>(v) * hscale), originX), pen));
			};
			const auto py = [&](int16_t v) {
				return static_cast<int16_t>(add(truncate(static_cast<float>(v) * vscale) >> shift, originY));
			};
			Sprite s{i, px(record[4]), px(record[6])};
			// In REGLIST form each register takes 8 bytes, so a sprite is texture corner,
			// position, texture corner, position at +0, +8, +16 and +24. The horizontal halfwords
			// at +8 and +24 are left for the alignment pass.
			const uint32_t at = spriteBase + static_cast<uint32_t>(sprites.size()) * 32;
			mem.write(at + 0, &record[0], 2);
			mem.write(at + 2, &record[1], 2);
			const int16_t y0 = py(record[5]);
			const int16_t y1 = py(record[7]);
			// The depth word in the upper half of both positions.
			const uint32_t one = 1;
			mem.write(at + 10, &y0, 2);
			mem.write(at + 12, &one, 4);
			mem.write(at + 16, &record[2], 2);
			mem.write(at + 18, &record[3], 2);
			mem.write(at + 26, &y1, 2);
			mem.write(at + 28, &one, 4);
			sprites.push_back(s);
			advance = record[12];
		}
		// Every advance is scaled and truncated on its own, so the string's width is the sum of
		// the rounded steps and not the rounded sum.
		pen = add(pen, truncate(static_cast<float>(advance) * hscale));
		prev = c;
	}

	// Free space in 1/16 pixels: a box of 200 pixels and a pen at 2400 leave 3200 - 2400 = 800, so
	// 'C' shifts by 400 and 'R' by 800. Text wider than its box gives a negative value and moves
	// left.
	const int32_t slack = static_cast<int32_t>(static_cast<uint32_t>(sixteenTimes(boxWidth)) - static_cast<uint32_t>(pen));
	std::vector<int32_t> shifts(sprites.size(), 0);
	if (align == 'C' || align == 'R')
	{
		std::fill(shifts.begin(), shifts.end(), align == 'C' ? slack >> 1 : slack);
	}
	else if (align == 'J' && str.size() >= 2)
	{
		// Justified text spreads the slack over the gaps between all bytes, spaces included. Five
		// bytes and a slack of 800 give a step of 200 and shifts of 0, 200, 400, 600 and 800. The
		// length test above keeps the divisor from being zero; a remainder of the division stays
		// unused at the right.
		const int32_t step = slack / static_cast<int32_t>(str.size() - 1);
		int32_t offset = 0;
		size_t next = 0;
		// Walks the bytes rather than the sprites, so that the offset also grows across characters
		// that draw nothing.
		for (size_t i = 0; i < str.size(); i++)
		{
			if (next < sprites.size() && sprites[next].byteIndex == i)
				shifts[next++] = offset;
			offset = add(offset, step);
		}
	}
	// Second pass: fills in the halfwords the first one left open. For any other alignment letter
	// the shifts are zero, but the pass must still run.
	for (size_t i = 0; i < sprites.size(); i++)
	{
		const auto x0 = static_cast<int16_t>(add(sprites[i].x0, shifts[i]));
		const auto x1 = static_cast<int16_t>(add(sprites[i].x1, shifts[i]));
		const uint32_t at = spriteBase + static_cast<uint32_t>(i) * 32;
		mem.write(at + 8, &x0, 2);
		mem.write(at + 24, &x1, 2);
	}

	// The tag's place was kept free because its loop count is the number of sprites, known only
	// now. Four registers per loop are the two quadwords of one sprite.
	const auto count = static_cast<uint32_t>(sprites.size());
	const Qword spriteTag = gifTag(count, false, REGLIST, 4, kSpriteRegs);
	mem.write(buffer + 10 * 16, &spriteTag, 16);
	// Ends the packet and opens the scissor again to 0 to 639 by 0 to 511, so that later drawing
	// isn't clipped to this text box. This is the one tag with the end-of-packet bit.
	const Qword closing[] = {gifTag(1, true, PACKED, 1, kAddressData),
		addressData(REG_SCISSOR_1, 0x01ff0000027f0000ull)};
	mem.write(spriteBase + count * 32, closing, sizeof(closing));
	// Ten of set-up, the sprite tag and two closing ones: "A B" has two sprites and returns 17.
	return 13 + 2 * count;
}

// The formatted text of the two printf forms must end before the argument
// words at sp - 8.
constexpr uint32_t kFontTextOffset = 2272;
// At most 2263 characters; with the terminator the text fills sp - 2272 up to sp - 9, just below
// the arguments.
constexpr uint32_t kFontTextMax = kFontTextOffset - 8 - 1;

// Shared end of both printf forms. The caller must have put the variable arguments at sp - 8. It
// formats the text into the guest stack, lays out the frame generateString expects and calls it;
// the buffer and position are still in a0 to a2 from the guest's own call.
void printAt(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t format, uint32_t boxWidth,
	uint32_t boxHeight, uint32_t align)
{
	const DirectRdram mem{rdram};
	const uint32_t sp = word(ctx, GPR_SP);
	const uint32_t textAddress = sp - kFontTextOffset;
	GuestVaListReader args{rdram, runtime, sp - 8};
	std::string text = formatGuestPrintfV(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	if (text.size() > kFontTextMax)
		text.resize(kFontTextMax);
	text.push_back('\0');
	mem.write(textAddress, text.data(), static_cast<uint32_t>(text.size()));

	// The printf forms take scale, colour and font from the library's variables, while
	// hvkeFontGenerateString gets them from its caller.
	ctx->f[12] = floatFromBits(mem.word(variable(ctx, kHScaleVar)));
	ctx->f[13] = floatFromBits(mem.word(variable(ctx, kVScaleVar)));
	// The frame for generateString, whose sp will be sp - 2304: the string's address goes at its
	// offset 0 and the emit flag at sp - 2280, its offset 24.
	mem.setWord(sp - 2304, textAddress);
	mem.setWord(sp - 2296, sp - 224);
	mem.setWord(sp - 2288, sp - 220);
	mem.setWord(sp - 2280, 1);
	ctx->setGprWord(GPR_A3, static_cast<int32_t>(boxWidth));
	ctx->setGprWord(GPR_T0, static_cast<int32_t>(boxHeight));
	ctx->setGprWord(GPR_T1, static_cast<int32_t>(mem.word(variable(ctx, kColourVar))));
	ctx->setGprWord(GPR_T2, static_cast<int32_t>(align));
	ctx->setGprWord(GPR_T3, static_cast<int32_t>(mem.word(variable(ctx, kFontVar))));
	// Kept as the full 128-bit register, so the guest gets back its sp with the upper bits intact.
	const GuestReg128 savedSp = ctx->r[GPR_SP];
	ctx->setGprWord(GPR_SP, static_cast<int32_t>(sp - 2304));
	const uint32_t quadwords = generateString(rdram, ctx);
	ctx->r[GPR_SP] = savedSp;
	returnToCaller(ctx, static_cast<int32_t>(quadwords));
}
} // namespace

// Stores the screen size, palette address and vertical shift, sets the other variables to their
// defaults and uploads the font palette. The result and variables are set first, so they hold even
// when the upload is skipped.
void kw2_stubs::hvkeFontInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t clut = word(ctx, GPR_A0);
	ctx->setResult(static_cast<int32_t>(clut + 4));
	writeGuestWord(rdram, variable(ctx, kWidthVar), word(ctx, GPR_A1));
	writeGuestWord(rdram, variable(ctx, kHeightVar), word(ctx, GPR_A2));
	writeGuestWord(rdram, variable(ctx, kClutVar), clut);
	writeGuestWord(rdram, variable(ctx, kShiftVar), word(ctx, GPR_A3));
	writeGuestWord(rdram, variable(ctx, kColourVar), 0x7f7f7f7f);
	writeGuestWord(rdram, variable(ctx, kHScaleVar), floatBitsOf(1.0f));
	writeGuestWord(rdram, variable(ctx, kVScaleVar), floatBitsOf(1.0f));
	writeGuestWord(rdram, variable(ctx, kFontVar), 0);
	// The 16-colour CLUT must fit in the 4 MB of GS memory.
	if (!runtime || clut == 0 || ((static_cast<uint64_t>(clut) << 8) | 0x40) > 0x400000)
		return;
	const uint32_t block = runtime->guestMalloc(160, 16);
	if (block == 0)
		return;
	// Six quadwords of set-up and four left empty for the 16 colours, 64 bytes, which are copied
	// in below. The image tag's count of 4 must match them.
	Qword packet[10] = {
		gifTag(4, true, PACKED, 1, kAddressData),
		addressData(REG_BITBLTBUF, bitbltbuf(0, 0, 0, clut & 0x3fff, 1, PSMCT32)),
		addressData(REG_TRXPOS, 0),
		addressData(REG_TRXREG, 16 | (1ull << 32)),
		addressData(REG_TRXDIR, 0),
		gifTag(4, true, IMAGE, 0, 0),
	};
	uint32_t colours[16] = {};
	// Colour 0 stays fully transparent. The others share one grey and differ in alpha, i * 128 /
	// 15: 8 for the first, 68 for the eighth and 128, the GS's full opacity, for the last.
	for (uint32_t i = 1; i < 16; i++)
		colours[i] = 0x808080u | ((i * 128 / 15) << 24);
	std::memcpy(&packet[6], colours, sizeof(colours));
	writeGuestBytes(rdram, runtime, block, packet, sizeof(packet));
	startGifDma(runtime, block, 10);
	runtime->memory.processPendingGifTransfers();
}

// Reads a font file made of a 16-byte header, the texture, the glyph table and, unless flagged
// otherwise, the kerning table. The tables are copied to guest allocations that hvkeFontClose
// frees; the texture is sent to GS memory at the given base.
void kw2_stubs::hvkeFontLoadFont(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t file = word(ctx, GPR_A0);
	const uint32_t slot = word(ctx, GPR_A1);
	const uint32_t spaceAdvance = word(ctx, GPR_A2);
	const uint32_t tbp = word(ctx, GPR_A3);
	// The result for an unreadable file: the unchanged texture base. Later exits overwrite it.
	ctx->setResult(static_cast<int32_t>(tbp));
	int32_t header[4];
	if (file == 0 || !runtime || !guestHostPtr(rdram, file) || !readGuestBytes(rdram, file, header, sizeof(header)))
		return;
	const int32_t width = header[0];
	const int32_t height = header[1];
	// Bit 30 of the baseline word is the no-kerning flag and is removed from the baseline itself.
	const bool noKerning = (header[2] & 0x40000000) != 0;
	const uint32_t baseline = static_cast<uint32_t>(header[2]) & ~0x40000000u;
	const int32_t textureSize = header[3];
	const uint32_t glyphSource = file + 16 + static_cast<uint32_t>(textureSize);

	writeGuestWord(rdram, slotAddress(slot, 8), noKerning ? 1 : 0);
	// A failed allocation leaves the slot empty and writes nothing else.
	const uint32_t glyphs = runtime->guestMalloc(kGlyphTableSize, 64);
	writeGuestWord(rdram, slotAddress(slot, 0), 0);
	if (glyphs == 0)
	{
		ctx->setResult(-1);
		return;
	}
	std::vector<uint8_t> table(kGlyphTableSize);
	readGuestBytes(rdram, glyphSource, table.data(), kGlyphTableSize);
	writeGuestBytes(rdram, runtime, glyphs, table.data(), kGlyphTableSize);
	if (!noKerning)
	{
		const uint32_t kerning = runtime->guestMalloc(kKerningSize, 64);
		if (kerning == 0)
		{
			// The slot's first word is still zero here, so freeing the table leaves no reference
			// to it.
			runtime->guestFree(glyphs);
			ctx->setResult(-1);
			return;
		}
		// Replaces the file's word at 0x2000 in the guest copy; generateString and hvkeFontClose
		// find the kerning table through it.
		writeGuestWord(rdram, glyphs + kKerningPointer, kerning);
		table.assign(kKerningSize, 0);
		readGuestBytes(rdram, glyphSource + kGlyphTableSize, table.data(), kKerningSize);
		writeGuestBytes(rdram, runtime, kerning, table.data(), kKerningSize);
	}
	// Entered only after both allocations succeeded: a non-zero first word is what hvkeFontClose
	// takes as a loaded font.
	writeGuestWord(rdram, slotAddress(slot, 0), glyphs);
	writeGuestWord(rdram, slotAddress(slot, 6), baseline);
	writeGuestWord(rdram, slotAddress(slot, 2), tbp);
	// A 256 x 128 texture is stored as 4, 8 and 7 in words 3 to 5.
	writeGuestWord(rdram, slotAddress(slot, 3), static_cast<uint32_t>(width / 64));
	writeGuestWord(rdram, slotAddress(slot, 4), log2Halvings(static_cast<uint32_t>(width)));
	writeGuestWord(rdram, slotAddress(slot, 5), log2Halvings(static_cast<uint32_t>(height)));
	writeGuestWord(rdram, slotAddress(slot, 1), 0);
	writeGuestWord(rdram, slotAddress(slot, 7), spaceAdvance);

	// Only whole quadwords are sent; up to 15 trailing bytes are left out.
	const int32_t quadwords = textureSize / 16;
	if (quadwords > 0)
	{
		const uint32_t bytes = static_cast<uint32_t>(quadwords) * 16;
		const uint32_t block = runtime->guestMalloc(bytes + 192, 16);
		if (block != 0)
		{
			// A texture narrower than 64 pixels still needs a buffer width of 1.
			const uint64_t dbw = width < 64 ? 1 : static_cast<uint64_t>(width / 64) & 0x3f;
			const uint64_t rrw = width < 1 ? 64 : static_cast<uint64_t>(width);
			const uint64_t rrh = height < 1 ? 1 : static_cast<uint64_t>(height);
			const Qword head[6] = {
				gifTag(4, true, PACKED, 1, kAddressData),
				addressData(REG_BITBLTBUF, bitbltbuf(0, 1, PSMT4, tbp & 0x3fff, dbw, PSMT4)),
				addressData(REG_TRXPOS, 0),
				addressData(REG_TRXREG, rrw | (rrh << 32)),
				addressData(REG_TRXDIR, 0),
				gifTag(static_cast<uint64_t>(quadwords), true, IMAGE, 0, 0),
			};
			writeGuestBytes(rdram, runtime, block, head, sizeof(head));
			std::vector<uint8_t> texture(bytes);
			readGuestBytes(rdram, file + 16, texture.data(), bytes);
			writeGuestBytes(rdram, runtime, block + sizeof(head), texture.data(), bytes);
			// The count covers the six set-up quadwords and the texture behind them.
			startGifDma(runtime, block, 6 + static_cast<uint32_t>(quadwords));
		}
	}
	// The given base advanced by textureSize / 128: 32768 bytes at base 0x2800 return 0x2900. This
	// is returned even if no block could be had for the upload.
	ctx->setResult(static_cast<int32_t>(tbp + static_cast<uint32_t>(textureSize / 128)));
}

// Frees what hvkeFontLoadFont allocated and empties the slot. An empty slot returns -1, so closing
// twice frees nothing twice.
void kw2_stubs::hvkeFontClose(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t slot = word(ctx, GPR_A0);
	const uint32_t glyphs = readGuestWord(rdram, slotAddress(slot, 0));
	if (glyphs == 0)
	{
		ctx->setResult(-1);
		return;
	}
	// Only a font with kerning owns the block named at 0x2000; without one
	// that word is still the font file's own data.
	const bool hasKerning = readGuestWord(rdram, slotAddress(slot, 8)) == 0;
	// Read before anything is freed, because the address lives inside the glyph table.
	const uint32_t kerning = hasKerning ? readGuestWord(rdram, glyphs + kKerningPointer) : 0;
	if (runtime)
	{
		if (kerning != 0)
			runtime->guestFree(kerning);
		runtime->guestFree(glyphs);
	}
	writeGuestWord(rdram, slotAddress(slot, 0), 0);
	ctx->setResult(0);
}

// Affects the printf forms only; hvkeFontGenerateString gets its colour as an argument.
void kw2_stubs::hvkeFontSetColour(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	writeGuestWord(rdram, variable(ctx, kColourVar), word(ctx, GPR_A0));
}

void kw2_stubs::hvkeFontSetFont(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	writeGuestWord(rdram, variable(ctx, kFontVar), word(ctx, GPR_A0));
}

void kw2_stubs::hvkeFontSetMode(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// The value is a right shift on vertical measures: 1 halves glyph heights and the baseline,
	// while widths stay as they are.
	writeGuestWord(rdram, variable(ctx, kShiftVar), word(ctx, GPR_A0));
	ctx->setResult(0);
}

void kw2_stubs::hvkeFontSetScale(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// Stored as raw float bits, which printAt turns back into floats.
	writeGuestWord(rdram, variable(ctx, kHScaleVar), floatBitsOf(ctx->f[12]));
	writeGuestWord(rdram, variable(ctx, kVScaleVar), floatBitsOf(ctx->f[13]));
}

void kw2_stubs::hvkeFontGenerateString(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	returnToCaller(ctx, rdram ? static_cast<int32_t>(generateString(rdram, ctx)) : 0);
}

void kw2_stubs::hvkeFontPrintfAt(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!rdram)
		return returnToCaller(ctx, 0);
	const DirectRdram mem{rdram};
	const uint32_t sp = word(ctx, GPR_SP);
	uint8_t spill[64];
	// The variable arguments are moved down 24 bytes to where printAt reads them. Source and
	// destination overlap by 40 bytes, hence the copy through a host buffer.
	mem.read(sp + 16, spill, sizeof(spill));
	mem.write(sp - 8, spill, sizeof(spill));
	// The box has the size of the screen, and 'L' matches none of the alignment cases, so the text
	// starts exactly at the given position.
	printAt(rdram, ctx, runtime, word(ctx, GPR_A3), mem.word(variable(ctx, kWidthVar)),
		mem.word(variable(ctx, kHeightVar)), 'L');
}

void kw2_stubs::hvkeFontPrintfAt2(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!rdram)
		return returnToCaller(ctx, 0);
	const DirectRdram mem{rdram};
	const uint32_t sp = word(ctx, GPR_SP);
	// Here only the first variable argument is in a register; stored at sp - 8, it lies directly
	// below the caller's stack.
	mem.write(sp - 8, &ctx->r[GPR_T3].u64[0], 8);
	printAt(rdram, ctx, runtime, word(ctx, GPR_T2), word(ctx, GPR_A3), word(ctx, GPR_T0), word(ctx, GPR_T1) & 0xff);
}
