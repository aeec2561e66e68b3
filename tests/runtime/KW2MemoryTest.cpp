/*
 * Checks how KW2Memory turns an EE address into a place to read or write. An access is tested for
 * alignment, translated through the fixed segments or the TLB, and then sent to RDRAM, scratchpad,
 * VU0 memory or a register. Register writes can have side effects, and 32-bit and wider stores
 * also mark registered code as modified. The VU0 and register hooks are shared by the whole
 * process and must be set before a memory is initialized and cleared afterwards.
 */
#include "runtime/KW2Memory.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{
	// The ASSERT in SetUp makes a failed initialization skip the test body, so no test touches
	// memory that was never set up.
	struct MemoryFixture : ::testing::Test
	{
		void SetUp() override { ASSERT_TRUE(mem.initialize(0x2000000)); }
		KW2Memory mem;
	};

	// Returns the fault's message, or an empty string when nothing was thrown. Only
	// std::runtime_error is caught; another exception escapes and fails the test.
	std::string faultOf(const std::function<void()>& f)
	{
		try
		{
			f();
		}
		catch (const std::runtime_error& e)
		{
			return e.what();
		}
		return "";
	}
} // namespace

TEST_F(MemoryFixture, TranslationTable)
{
	struct Case
	{
		uint32_t address;
		uint32_t expected;
	};
	// RDRAM mirrors keep the low 25 bits, so 0x3FFFFFF0 becomes 0x1FFFFF0. Other kseg0 and kseg1
	// addresses lose their top three bits, so 0xBFC00000 becomes 0x1FC00000.
	const Case cases[] = {
		{0x70000010, 0x10},       // scratchpad offset
		{0xF0000010, 0x10},       // scratchpad with bit 31
		{0xA0100000, 0x100000},   // kseg1
		{0x80001000, 0x1000},     // kseg0
		{0x22000040, 0x40},       // uncached mirror
		{0x3FFFFFF0, 0x1FFFFF0},
		{0x10003020, 0x10003020}, // unchanged
		{0xBFC00000, 0x1FC00000},
	};
	for (const Case& c : cases)
		EXPECT_EQ(mem.translateAddress(c.address), c.expected) << std::hex << c.address;
}

TEST_F(MemoryFixture, TlbLookupAndMiss)
{
	EXPECT_EQ(faultOf([&] { mem.translateAddress(0xC0001234); }), "TLB miss for address: 0xc0001234");
	// The valid indices end at 47, and a larger one is refused.
	EXPECT_FALSE(mem.setTlbEntry(48, 0xC0000000, 0x100, 0, true));
	// An invalid entry never matches; the first valid match wins.
	ASSERT_TRUE(mem.setTlbEntry(0, 0xC0000000, 0x200, 0, false));
	ASSERT_TRUE(mem.setTlbEntry(1, 0xC0000000, 0x100, 0, true));
	ASSERT_TRUE(mem.setTlbEntry(2, 0xC0000000, 0x300, 0, true));
	// Entry 1 supplies page 0x100, giving 0x100000 + 0xABC. Entry 2 matches as well and would have
	// given 0x300ABC.
	EXPECT_EQ(mem.translateAddress(0xC0000ABC), 0x100ABCu);
	// A page mask widens the match by its bits (here 13 and 14).
	ASSERT_TRUE(mem.setTlbEntry(3, 0xD0000000, 0x400, 0x6000, true));
	// With bits 13 and 14 masked, the offset within the page is the low 15 bits: 0x400000 +
	// 0x2FF0. Without the mask, bit 13 would make the match fail.
	EXPECT_EQ(mem.translateAddress(0xD0002FF0), 0x402FF0u);
	mem.write32(0xC0000ABC, 0xDEADBEEF);
	EXPECT_EQ(mem.read32(0x100ABC), 0xDEADBEEFu);
}

TEST_F(MemoryFixture, AlignmentFaultsComeFirst)
{
	struct Case
	{
		std::function<void(KW2Memory&)> access;
		const char* message;
	};
	// Some addresses would fail in another way too: 0xC0000004 has no TLB entry, yet the fault
	// names its alignment. Each width needs its own alignment, so 0x108 is good for 64 bits but
	// not for 128.
	const Case cases[] = {
		{[](KW2Memory& m) { m.read16(0x101); }, "Unaligned 16-bit read at address: 0x101"},
		{[](KW2Memory& m) { m.read32(0x11000FFE); }, "Unaligned 32-bit read at address: 0x11000ffe"},
		{[](KW2Memory& m) { m.read64(0xC0000004); }, "Unaligned 64-bit read at address: 0xc0000004"},
		{[](KW2Memory& m) { uint8_t b[16]; m.read128(b, 0x108); }, "Unaligned 128-bit read at address: 0x108"},
		{[](KW2Memory& m) { m.write16(0x70000001, 1); }, "Unaligned 16-bit write at address: 0x70000001"},
		{[](KW2Memory& m) { m.write32(0x2, 1); }, "Unaligned 32-bit write at address: 0x2"},
		{[](KW2Memory& m) { m.write64(0x4, 1); }, "Unaligned 64-bit write at address: 0x4"},
		{[](KW2Memory& m) { uint8_t b[16] = {}; m.write128(0x70000008, b); }, "Unaligned 128-bit write at address: 0x70000008"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(faultOf([&] { c.access(mem); }), c.message);
}

TEST(KW2Memory, BoundsFaultOnSmallRdram)
{
	KW2Memory small;
	ASSERT_TRUE(small.initialize(0x1000));
	EXPECT_EQ(faultOf([&] { small.read32(0x1000); }), "read32 rdram out-of-bounds at address: 0x1000");
	// The message carries the address the caller used, not the translated 0x2000.
	EXPECT_EQ(faultOf([&] { small.write64(0x80002000, 1); }), "write64 rdram out-of-bounds at address: 0x80002000");
	EXPECT_EQ(small.read8(0x5000), 0); // byte accesses have no bounds message
	// 0xFFC is the last whole word of a 0x1000-byte RDRAM, so the bound itself is not off by one.
	small.write32(0xFFC, 7);
	EXPECT_EQ(small.read32(0xFFC), 7u);
}

TEST_F(MemoryFixture, WidthsAndRegions)
{
	// Stored low byte first as 44 33 22 11, so byte 1 is 0x33 and the halfword at 2 is 0x1122. The
	// aliases at 0x80000000 and 0xA0000000 see the same bytes.
	mem.write32(0x1000, 0x11223344);
	EXPECT_EQ(mem.read8(0xA0001001), 0x33);
	EXPECT_EQ(mem.read16(0x80001002), 0x1122);
	mem.write64(0x70000020, 0x0102030405060708ull);
	EXPECT_EQ(mem.read32(0xF0000024), 0x01020304u);
	EXPECT_EQ(kw2ScratchpadBase[0x20], 0x08);

	uint8_t q[16];
	for (int i = 0; i < 16; i++)
		q[i] = static_cast<uint8_t>(i);
	mem.write128(0x11004010, q); // VU0 data memory
	uint8_t back[16];
	mem.read128(back, 0x11004010);
	EXPECT_EQ(std::memcmp(q, back, 16), 0);
	// The 16 bytes start at data offset 0x10, so the last of them, 15, is at 0x1F.
	EXPECT_EQ(mem.vu0DataMemory()[0x1F], 15);

	// The last halfword of VU0 micro memory is mapped; a range crossing a
	// VU memory's end is not.
	const uint64_t gen = mem.vu0CodeGeneration.load();
	mem.write16(0x11000FFE, 0xBEEF);
	EXPECT_EQ(mem.read16(0x11000FFE), 0xBEEF);
	EXPECT_EQ(mem.vu0CodeGeneration.load(), gen + 1);
	// Eight bytes from 0xFFC would end at 0x1004, past the 0x1000-byte memory. From 0xFF8 they end
	// exactly at its end, which is allowed.
	EXPECT_EQ(mem.findVuMemory(0x11000FFC, 8), nullptr);
	EXPECT_NE(mem.findVuMemory(0x11000FF8, 8), nullptr);

	// Unmapped reads are zero, writes vanish.
	EXPECT_EQ(mem.read8(0x05000000), 0);
	mem.write32(0x05000000, 1);
	EXPECT_EQ(mem.read32(0x05000000), 0u);
	// 128-bit reads of registers other than the IPU output FIFO are zero.
	mem.write32(0x10003000, 0xFFFFFFFF);
	uint8_t reg[16];
	// Filled with 0xCC so that the zeros below must have been written by read128.
	std::memset(reg, 0xCC, 16);
	mem.read128(reg, 0x10003000);
	for (uint8_t b : reg)
		EXPECT_EQ(b, 0);
}

TEST_F(MemoryFixture, SubWordRegisterWritesMergeIntoStoredWord)
{
	mem.write32(0x10003010, 0x11223344); // GIF_MODE, plain stored register
	// A narrow write replaces only its own bytes of the stored word: byte 1 gives 0x1122AA44, then
	// the upper halfword gives 0xBBCCAA44.
	mem.write8(0x10003011, 0xAA);
	EXPECT_EQ(mem.storedRegister(0x10003010), 0x1122AA44u);
	mem.write16(0x10003012, 0xBBCC);
	EXPECT_EQ(mem.storedRegister(0x10003010), 0xBBCCAA44u);
	EXPECT_EQ(mem.read16(0x10003012), 0xBBCC);
	EXPECT_EQ(mem.read8(0x10003013), 0xBB);
}

TEST_F(MemoryFixture, GsPrivilegedRegistersAndCsr)
{
	EXPECT_EQ(mem.read64(0x12000070), 0x1400u); // DISPFB1 after initialize
	EXPECT_EQ(mem.read32(0x12000084), 0x001BF27Fu);
	mem.write64(0x120000E0, 0x00FF8040ull); // BGCOLOR
	EXPECT_EQ(mem.gsPrivRegisters()[14], 0x00FF8040ull);
	// A 32-bit write at offset 4 replaces only the upper half, so the register becomes 0x5
	// followed by the old 0x00FF8040.
	mem.write32(0x120000E4, 0x5);
	EXPECT_EQ(mem.gsPrivRegisters()[14], 0x500FF8040ull);
	EXPECT_EQ(mem.read32(0x12000008), 0u); // names no register
	mem.write32(0x12000008, 9);
	EXPECT_EQ(mem.findGsPrivRegister(0x12001100), nullptr);

	// A reference to the stored value itself, so assigning to it skips the write rules and sets up
	// a state directly.
	uint64_t& csr = mem.gsPrivRegisters()[15];
	csr = 0x3;
	mem.write32(0x12001000, 0);
	EXPECT_EQ(csr & 3, 3u); // writing 0 keeps SIGNAL and FINISH
	mem.write32(0x12001000, 3);
	EXPECT_EQ(csr & 3, 0u); // writing 1 clears them
	csr = 0x1;
	// Bit 0 is written as 0, so SIGNAL stays set, while the other bits are stored as given: 0xF0
	// with the kept 1 makes 0xF1.
	mem.write32(0x12001000, 0xF0);
	EXPECT_EQ(csr, 0xF1u);
	mem.write32(0x12001004, 0xAB);
	EXPECT_EQ(csr, 0xAB000000F1ull);
	// The low word's 1 clears SIGNAL and its zeros replace the stored 0xF0, while the high word is
	// simply stored. Only 0x12 in the upper half remains.
	mem.write64(0x12001000, 0x1200000001ull);
	EXPECT_EQ(csr, 0x1200000000ull);
	EXPECT_EQ(mem.read32(0x12001004), 0x12u);
}

TEST_F(MemoryFixture, GsPrivilegedRegistersThroughKseg1AndKseg0)
{
	// The uncached and cached aliases reach the same registers as every
	// other physical region does.
	mem.gsPrivRegisters()[15] = 0x3;
	EXPECT_EQ(mem.read32(0xB2001000), 3u);
	// Clears SIGNAL alone; FINISH was written as 0 and stays, leaving 2.
	mem.write32(0xB2001000, 1);
	EXPECT_EQ(mem.gsPrivRegisters()[15], 0x2u);
	mem.write64(0x920000E0, 0x77);
	EXPECT_EQ(mem.read64(0x120000E0), 0x77u);
}

TEST_F(MemoryFixture, CodeRegions)
{
	const testsupport::LogSink logSink;
	mem.registerCodeRegion(0x100000, 0x100000);
	// Four bytes more than 32 MiB, the smallest word-sized step beyond the limit.
	mem.registerCodeRegion(0x100000, 0x100000 + 0x2000004);
	const std::string err = logSink.warnings();
	EXPECT_NE(err.find("Ignoring invalid code region: start=0x100000 end=0x100000"), std::string::npos);
	EXPECT_NE(err.find("Ignoring oversized code region: start=0x100000 end=0x2100004"), std::string::npos);

	const testsupport::LogSink logSink2;
	mem.registerCodeRegion(0x100000, 0x100010);
	// Registering the same range again adds no second region.
	mem.registerCodeRegion(0x100000, 0x100010);
	const size_t regions = mem.codeRegions().size();
	mem.write16(0x100000, 1); // 8- and 16-bit stores do not mark
	// Covers words 2 and 3 of the region, since (0x100008 - 0x100000) / 4 is 2. The 32-bit store
	// that follows marks word 3 again, which is why its message is counted twice below.
	mem.write64(0x100008, 1);
	mem.write32(0x10000C, 1); // logs again
	const std::string out = logSink2.info();
	ASSERT_EQ(regions, 1u);
	EXPECT_TRUE(mem.isInCodeRegion(0x10000C));
	// The end address is exclusive.
	EXPECT_FALSE(mem.isInCodeRegion(0x100010));
	EXPECT_NE(out.find("Registered code region: 100000 - 100010"), std::string::npos);
	const CodeRegion& r = mem.codeRegions()[0];
	EXPECT_FALSE(r.modified[0]);
	EXPECT_TRUE(r.modified[2]);
	EXPECT_TRUE(r.modified[3]);
	size_t marks = 0;
	for (size_t p = out.find("Marked code at 10000c as modified"); p != std::string::npos;
		 p = out.find("Marked code at 10000c as modified", p + 1))
		marks++;
	EXPECT_EQ(marks, 2u);
}

TEST(KW2Memory, HooksSupplyVuMemoriesAndClaimRegisters)
{
	// Static so that the capture-free hook functions can reach claimedWrite, and so that the
	// buffers outlive the memory that borrows them.
	static uint8_t micro[0x1000];
	static uint8_t data[0x1000];
	static uint32_t claimedWrite = 0;
	Vu0ProgramHook hook;
	hook.microMemory = micro;
	hook.dataMemory = data;
	setVu0ProgramHook(hook);
	IoRegisterHooks io;
	io.claim = [](uint32_t a) { return a >= 0x10002000u && a < 0x10003000u; };
	io.read32 = [](uint32_t a) { return a ^ 0xFFFFFFFFu; };
	io.write32 = [](uint32_t, uint32_t v) { claimedWrite = v; };
	setIoRegisterHooks(io);
	{
		// The memory lives in an inner block so that it is gone before the hooks are cleared.
		KW2Memory m;
		ASSERT_TRUE(m.initialize(0x10000));
		EXPECT_EQ(m.vu0MicroMemory(), micro);
		EXPECT_EQ(m.vu0DataMemory(), data);
		m.write32(0x11004000, 0x1234);
		EXPECT_EQ(data[0], 0x34);
		EXPECT_EQ(m.read32(0x10002010), ~0x10002010u);
		m.write32(0x10002010, 55);
		EXPECT_EQ(claimedWrite, 55u);
		// A claimed register belongs wholly to the hook: the write reaches it and leaves no stored
		// copy.
		EXPECT_FALSE(m.hasStoredRegister(0x10002010));
	}
	// Later tests in the same process would otherwise get these buffers and the claimed register
	// range.
	setVu0ProgramHook(Vu0ProgramHook{});
	setIoRegisterHooks(IoRegisterHooks{});
}
