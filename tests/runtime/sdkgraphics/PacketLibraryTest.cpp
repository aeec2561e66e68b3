/*
 * These tests drive packet-building handlers on emulated guest memory and read back the words they
 * write. A packet record at kRecord holds the write pointer in word 0 and the buffer start in word
 * 1, while later words remember the tags still open. Each test runs init, opens a tag, appends
 * data, then closes or terminates, because the count in a tag is only known once its data is in
 * place. Arguments travel in guest registers, and a call made without new arguments relies on the
 * record address still in $a0.
 */
#include "runtime/sdk/SdkTestSupport.h"

#include "runtime/sdk/GuestMemoryAccess.h"

#include <algorithm>

namespace
{
	constexpr uint32_t kRecord = 0x1000, kBuffer = 0x2000;

	class PacketLibrary : public SdkTest
	{
	protected:
		uint32_t current() { return wordAt(kRecord); }
		void setCurrent(uint32_t v) { putWord(kRecord, v); }
		// The value fills the whole 64-bit $a2, which setGprWord could not do since it takes a
		// 32-bit word.
		void ad(RecompiledFunction f, uint32_t reg, uint64_t value)
		{
			ctx.setGprWord(GPR_A0, kRecord);
			ctx.setGprWord(GPR_A1, static_cast<int32_t>(reg));
			ctx.r[GPR_A2].u64[0] = value;
			call(f);
		}
		// A GIF tag is one quadword, passed in the two halves of the single 128-bit register $a1.
		void openTag(RecompiledFunction f, uint64_t lo, uint64_t hi)
		{
			ctx.setGprWord(GPR_A0, kRecord);
			ctx.r[GPR_A1].u64[0] = lo;
			ctx.r[GPR_A1].u64[1] = hi;
			call(f);
		}
		uint64_t dwordAt(uint32_t offset)
		{
			uint64_t v;
			std::memcpy(&v, ram + offset, 8);
			return v;
		}
	};
} // namespace

TEST_F(PacketLibrary, GifPacketCountsItsQuadwords)
{
	args({kRecord, kBuffer});
	call(kw2_stubs::hvkGifPkInit);
	EXPECT_EQ(wordAt(kRecord + 4), kBuffer);
	// Moving the pointer 8 bytes off a quadword boundary makes the next tag pad first; the
	// 0xFFFFFFFF words show that the padding is really written.
	setCurrent(kBuffer + 8);
	putWord(kBuffer + 8, 0xFFFFFFFF);
	putWord(kBuffer + 12, 0xFFFFFFFF);
	args({kRecord, 0xA1, 0xA2, 0x80000000});
	call(kw2_stubs::hvkGifPkCnt);
	EXPECT_EQ(wordAt(kBuffer + 8), 0u); // padded with two zero words
	EXPECT_EQ(wordAt(kBuffer + 12), 0u);
	EXPECT_EQ(wordAt(kBuffer + 16), 0x90000000u);
	EXPECT_EQ(wordAt(kBuffer + 24), 0xA1u);
	// NREG is 1 and the register descriptor 0xE is A+D, so each quadword holds a value and then
	// the register it goes to.
	openTag(kw2_stubs::hvkGifPkOpenGifTag, 1ull << 60, 0xE);
	for (uint32_t i = 0; i < 3; i++)
		ad(kw2_stubs::hvkGifPkAddGsAD, 0x40 + i, 0x1111 * i);
	// The GIF tag sits at +32 and the pairs at +48, +64 and +80, so the last pair (i = 2) has its
	// value at +80 and its register at +88.
	EXPECT_EQ(dwordAt(kBuffer + 80), 0x2222u);
	EXPECT_EQ(dwordAt(kBuffer + 88), 0x42u);
	args({kRecord});
	call(kw2_stubs::hvkGifPkCloseGifTag);
	EXPECT_EQ(dwordAt(kBuffer + 32) & 0x7FFF, 3u);
	EXPECT_EQ(wordAt(kRecord + 12), 0u);
	call(kw2_stubs::hvkGifPkTerminate);
	EXPECT_EQ(wordAt(kBuffer + 16) & 0xFFFF, 4u); // the GIF tag and three pairs
	// The DMA tag at +16 counts from +32 to +96: 64 bytes, or 4 quadwords.
	EXPECT_EQ(v0(), static_cast<int64_t>(kBuffer + 96));
	EXPECT_EQ(wordAt(kRecord + 8), 0u);
	// Terminate on an aligned packet writes nothing but the record.
	const std::vector<uint8_t> before(ram + kBuffer, ram + kBuffer + 256);
	call(kw2_stubs::hvkGifPkTerminate);
	EXPECT_EQ(std::vector<uint8_t>(ram + kBuffer, ram + kBuffer + 256), before);
	call(kw2_stubs::hvkGifPkReset);
	EXPECT_EQ(v0(), static_cast<int64_t>(kBuffer));
	EXPECT_EQ(current(), kBuffer);
}

TEST_F(PacketLibrary, CloseGifTagCountsLoopsByMode)
{
	struct Case
	{
		// FLG in bits 58-59 selects the mode and NREG is in bits 60-63; NLOOP, the low 15 bits,
		// starts at 0 and is filled in by the close.
		uint64_t tag;
		uint32_t dwords;
		uint32_t nloop;
	};
	const Case cases[] = {
		{1ull << 60, 6, 3},              // PACKED, one register, three quadwords
		{2ull << 60, 6, 2},              // PACKED, two registers: ceil(3 / 2)
		{1ull << 58 | 3ull << 60, 6, 2}, // REGLIST, three registers: six words
		{2ull << 58, 6, 3},              // IMAGE: quadwords
		{0, 32, 1},                      // NREG 0 is 16
	};
	for (const Case& c : cases)
	{
		args({kRecord, kBuffer});
		call(kw2_stubs::hvkGifPkInit);
		openTag(kw2_stubs::hvkGifPkOpenGifTag, c.tag, 0);
		for (uint32_t i = 0; i < c.dwords; i++)
		{
			ctx.setGprWord(GPR_A0, kRecord);
			ctx.r[GPR_A1].u64[0] = i;
			call(kw2_stubs::hvkGifPkAddGsData);
		}
		args({kRecord});
		call(kw2_stubs::hvkGifPkCloseGifTag);
		EXPECT_EQ(dwordAt(kBuffer) & 0x7FFF, c.nloop) << std::hex << c.tag;
	}
}

TEST_F(PacketLibrary, GifRefAndReserve)
{
	args({kRecord, kBuffer});
	call(kw2_stubs::hvkGifPkInit);
	// The address loses its upper bits on the way into the tag: 0x60004000 is stored as 0x4000.
	args({kRecord, 0x60004000, 0x20, 0x11, 0x22, 0x80000000});
	call(kw2_stubs::hvkGifPkRef);
	EXPECT_EQ(wordAt(kBuffer), 0xB0000020u);
	EXPECT_EQ(wordAt(kBuffer + 4), 0x4000u);
	EXPECT_EQ(wordAt(kBuffer + 8), 0x11u);
	EXPECT_EQ(wordAt(kBuffer + 12), 0x22u);
	args({kRecord, 5});
	call(kw2_stubs::hvkGifPkReserve);
	EXPECT_EQ(v0(), static_cast<int64_t>(kBuffer + 16));
	// Reserve returns the old pointer and moves on by words: 16 + 5 * 4 = 36.
	EXPECT_EQ(current(), kBuffer + 36);
}

TEST_F(PacketLibrary, Vif1DirectPacket)
{
	args({kRecord, kBuffer});
	call(kw2_stubs::hvkVif1PkInit);
	args({kRecord, 0});
	call(kw2_stubs::hvkVif1PkCnt);
	// Only half a quadword is used by the tag, which leaves its upper 8 bytes for VIF codes.
	EXPECT_EQ(current(), kBuffer + 8);
	args({kRecord, 1});
	call(kw2_stubs::hvkVif1PkOpenDirectCode);
	EXPECT_EQ(wordAt(kBuffer + 8), 0u);
	// The code goes in the last word before a quadword boundary, so that its data starts aligned
	// at +16; the word at +8 is padding.
	EXPECT_EQ(wordAt(kBuffer + 12), 0xD0000000u);
	// Bit 15 is EOP, just above NLOOP, hence the 0x7FFF mask when the count is read.
	openTag(kw2_stubs::hvkVif1PkOpenGifTag, 1ull << 60 | 1ull << 15, 0xE);
	EXPECT_EQ(wordAt(kRecord + 20), kBuffer + 16);
	ad(kw2_stubs::hvkVif1PkAddGsAD, 0x4C, 0x1234);
	ad(kw2_stubs::hvkVif1PkAddGsAD, 0x4E, 0x5678);
	args({kRecord});
	call(kw2_stubs::hvkVif1PkCloseGifTag);
	EXPECT_EQ(dwordAt(kBuffer + 16) & 0x7FFF, 2u);
	call(kw2_stubs::hvkVif1PkCloseDirectCode);
	// One GIF tag and two pairs, +16 to +64, make 3 quadwords.
	EXPECT_EQ(wordAt(kBuffer + 12), 0xD0000003u);
	EXPECT_EQ(wordAt(kRecord + 12), 0u);
	args({kRecord, 0});
	call(kw2_stubs::hvkVif1PkEnd);
	EXPECT_EQ(wordAt(kBuffer) & 0xFFFF, 3u); // the Cnt tag counts what followed it
	EXPECT_EQ(wordAt(kBuffer + 64), 0x70000000u);
	call(kw2_stubs::hvkGifPkTerminate); // hvkVif1PkTerminate is bound to it
	EXPECT_EQ(wordAt(kBuffer + 64) & 0xFFFF, 0u);
	args({kRecord, 0x10000, 0});
	call(kw2_stubs::hvkVif1PkCall);
	EXPECT_EQ(wordAt(kBuffer + 80), 0x50000000u);
	EXPECT_EQ(wordAt(kBuffer + 84), 0x10000u);
	args({kRecord, 2, 3});
	call(kw2_stubs::hvkVif1PkAlign);
	// From +88 the pointer moves to the next place three words past a four-word boundary: 80 + 12
	// = 92.
	EXPECT_EQ(current(), kBuffer + 92);
	call(kw2_stubs::hvkVif1PkReset);
	EXPECT_EQ(v0(), static_cast<int64_t>(kBuffer));
	EXPECT_EQ(wordAt(kRecord + 20), 0u);
}

// A record the guest cannot read yields no write pointer: a call that went on
// with the zero it read would write its tag at guest address 0. Without the
// runtime, only RDRAM and the scratchpad are readable.
TEST_F(PacketLibrary, UnreadableRecordWritesNothing)
{
	constexpr uint32_t kUnmapped = 0x50000000; // nothing lives there
	uint32_t probe = 0;
	// The cases below mean something only if this address really is unreadable without a runtime.
	ASSERT_FALSE(kw2_stubs::readGuestU32(ram, nullptr, kUnmapped, probe));
	const NamedHandler handlers[] = {KW2_NAMED_HANDLER(hvkGifPkCnt) KW2_NAMED_HANDLER(hvkGifPkEnd)
			KW2_NAMED_HANDLER(hvkGifPkOpenGifTag) KW2_NAMED_HANDLER(hvkVif1PkOpenDirectCode) KW2_NAMED_HANDLER(hvkVif1PkCall)};
	// The copy starts at guest address 0, where a tag written through a zero pointer would land.
	const std::vector<uint8_t> before(ram, ram + 0x10000);
	for (const NamedHandler& h : handlers)
	{
		args({kUnmapped, 1, 2, 3});
		h.f(ram, &ctx, nullptr);
		EXPECT_TRUE(std::equal(before.begin(), before.end(), ram)) << h.name;
	}
}
