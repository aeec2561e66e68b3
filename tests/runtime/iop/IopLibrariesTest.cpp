// Export libraries, interrupt handlers, device drivers and import dispatch.

#include "IopMachine.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;

namespace
{
	// An export table with count entries, all pointing at function.
	void exportTable(IopMemory& mem, uint32_t at, const char* name, uint16_t version, uint32_t count, uint32_t function)
	{
		// The marker word that opens an export table. The header takes 20 bytes: marker, a zero
		// word, version at 8, mode at 10 and an 8-byte name at 12.
		mem.write32(at, 0x41C00000);
		mem.write32(at + 4, 0);
		mem.write16(at + 8, version);
		mem.write16(at + 10, 0);
		// The name field is cleared first, so a table written over an older one keeps none of its
		// letters. A name of eight characters would have no terminator.
		for (uint32_t i = 0; i < 8; ++i)
			mem.write8(at + 12 + i, 0);
		for (uint32_t i = 0; name[i] && i < 8; ++i)
			mem.write8(at + 12 + i, static_cast<uint8_t>(name[i]));
		for (uint32_t i = 0; i < count; ++i)
			mem.write32(at + 20 + i * 4, function);
		// A zero word ends the list. With four exports it sits at offset 36.
		mem.write32(at + 20 + count * 4, 0);
	}
} // namespace

TEST(IopLibraryTable, RegistrationAndLookup)
{
	IopMemory mem;
	IopLibraryTable lib(mem);
	exportTable(mem, 0x10000, "sysmem", 0x0101, 4, 0x1000);
	exportTable(mem, 0x11000, "sysmem", 0x0102, 4, 0x2000);
	EXPECT_TRUE(lib.registerLibrary(0x10000));
	// The address has the 0x80000000 segment bit set and refers to the same RAM as 0x11000.
	EXPECT_TRUE(lib.registerLibrary(0x80011000));
	// Version 0 accepts any table, and the highest version wins. Names compare without regard to
	// case.
	EXPECT_EQ(lib.findLibrary("SYSMEM", 0)->version, 0x0102);
	EXPECT_EQ(lib.findLibrary("sysmem", 0x00FF0101)->version, 0x0102); // same major, highest minor
	// The major byte has to match: a request for major 2 finds nothing among tables of major 1.
	EXPECT_FALSE(lib.findLibrary("sysmem", 0x00FF0201));
	// A prefix of the name is not a match.
	EXPECT_FALSE(lib.findLibrary("sysme", 0));
	EXPECT_EQ(lib.exportAddress("sysmem", 3, 0), 0x2000u);
	// Four exports have indices 0 to 3, so index 4 yields address 0 rather than the terminator or
	// the word after it.
	EXPECT_EQ(lib.exportAddress("sysmem", 4, 0), 0u);

	exportTable(mem, 0x10000, "sysmem", 0x0103, 2, 0x3000); // same address again: replaced
	EXPECT_TRUE(lib.registerLibrary(0x10000));
	EXPECT_EQ(lib.libraries().size(), 2u);
	EXPECT_EQ(lib.findLibrary("sysmem", 0)->exports.size(), 2u);

	// 1024 exports is the largest table accepted; one more is refused.
	exportTable(mem, 0x20000, "big", 0x0101, 1024, 0x1000);
	EXPECT_TRUE(lib.registerLibrary(0x20000));
	exportTable(mem, 0x30000, "bigger", 0x0101, 1025, 0x1000);
	EXPECT_FALSE(lib.registerLibrary(0x30000));
	// The 20-byte header would end at 0x200004, four bytes past the end of the 2 MiB of RAM.
	EXPECT_FALSE(lib.registerLibrary(0x1FFFF0)); // header past RAM

	// A null address and an address holding no table get different error codes, -214 and -213.
	EXPECT_EQ(lib.setLibraryMode(0, 6), -214);
	EXPECT_EQ(lib.setLibraryMode(0x40000, 6), -213);
	// Bits 1 and 2 of the mode are what is stored: 0xFF becomes 6 in the halfword at offset 10 of
	// the table.
	EXPECT_EQ(lib.setLibraryMode(0x10000, 0xFF), 0);
	EXPECT_EQ(mem.read16(0x1000A), 6);

	// Query by header (version 0x0102): the best of major 1 is now the
	// replaced 0x0103 table, and the answer is its first export slot.
	auto s = Machine::args(0x11000, 0, 0, 0);
	lib.loadcoreImport(11, s);
	EXPECT_EQ(s.gpr[v0], 0x10000u + 20);
	// The range covers 0x10000 up to 0x12000 and takes both sysmem tables with it; the one at
	// 0x20000 stays.
	lib.releaseLibrariesInRange(0x10000, 0x2000);
	EXPECT_EQ(lib.libraries().size(), 1u);
}

TEST(IopInterruptManager, LinesMaskAndHandlers)
{
	Machine x;
	// Calls an interrupt-manager export with gp set to 0x55, so a handler registered through it
	// should later run with that gp.
	auto intr = [&](uint16_t index, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
		auto s = Machine::args(a0, a1, a2, a3);
		s.gpr[gp] = 0x55;
		x.m.interrupts.intrmanImport(index, s, x.m);
		return s.gpr[v0];
	};
	// The handler stores its argument and its gp, which shows what the dispatcher passed to it.
	put(x.mem, 0x1000, {sw(a0, 0x3000, zero), sw(gp, 0x3004, zero), jr(ra), nop()});
	// Export 4 registers a handler: line in a0, function in a2, argument for the handler in a3.
	intr(4, 5, 0, 0x1000, 0x99);
	EXPECT_FALSE(x.m.interrupts.dispatchInterrupt(5, x.m)); // not enabled yet
	intr(6, 5);
	EXPECT_EQ(x.mem.iMask(), 1u << 5);
	EXPECT_TRUE(x.m.interrupts.dispatchInterrupt(5, x.m));
	EXPECT_EQ(x.mem.read32(0x3000), 0x99u);
	EXPECT_EQ(x.mem.read32(0x3004), 0x55u);

	intr(6, 40);
	EXPECT_TRUE(x.m.interrupts.isEnabled(40));
	EXPECT_EQ(x.mem.iMask(), 1u << 5);
	// Export 7 disables the line and stores the line number at the address in a1.
	intr(7, 40, 0x3100);
	EXPECT_EQ(x.mem.read32(0x3100), 40u);
	EXPECT_FALSE(x.m.interrupts.isEnabled(40));

	// Export 17 saves the control flag at the given address and clears it; export 18 puts a saved
	// value back.
	x.mem.writeRegister(kIopICtrl, 1);
	intr(17, 0x3200);
	EXPECT_EQ(x.mem.read32(0x3200), 1u);
	EXPECT_EQ(x.mem.iCtrl(), 0u);
	intr(18, 1);
	EXPECT_EQ(x.mem.iCtrl(), 1u);

	// Calls a guest function within a budget and returns its v0.
	put(x.mem, 0x1100, {addu(v0, a0, a1), jr(ra), nop()});
	// The first argument is the function and the others move down one place, so 30 and 12 arrive
	// as a0 and a1. A null function returns 0 without a call.
	EXPECT_EQ(intr(14, 0x1100, 30, 12), 42u);
	EXPECT_EQ(intr(14, 0), 0u);
}

TEST(IopDeviceTable, AddAndRemoveDrivers)
{
	Machine x;
	auto ioman = [&](uint16_t index, uint32_t a0) {
		auto s = Machine::args(a0, 0, 0, 0);
		x.m.devices.iomanImport(index, s, x.m);
		return static_cast<int32_t>(s.gpr[v0]);
	};
	// init counts calls at 0x3000; deinit stores its argument at 0x3004.
	put(x.mem, 0x1000, {lw(t0, 0x3000, zero), nop(), addiu(t0, t0, 1), sw(t0, 0x3000, zero), jr(ra), addiu(v0, zero, 0)});
	put(x.mem, 0x1100, {sw(a0, 0x3004, zero), jr(ra), nop()});
	put(x.mem, 0x1200, {jr(ra), addiu(v0, zero, -1)});
	// The first entry of an operations table is init and the second is deinit.
	put(x.mem, 0x2000, {0x1000, 0x1100}); // operations
	put(x.mem, 0x2010, {0x1200});          // operations whose init fails
	// Each device record points to its name at offset 0 and to its operations at offset 16. The
	// names run from "a" to "q", one letter each.
	for (uint32_t i = 0; i < 17; ++i)
	{
		const uint32_t dev = 0x4000 + i * 0x40;
		x.mem.write32(dev, dev + 0x20);
		x.mem.write32(dev + 16, 0x2000);
		x.mem.write8(dev + 0x20, static_cast<uint8_t>('a' + i));
		x.mem.write8(dev + 0x21, 0);
	}
	for (uint32_t i = 0; i < 16; ++i)
		EXPECT_EQ(ioman(20, 0x4000 + i * 0x40), 0);
	EXPECT_EQ(ioman(20, 0x4000 + 16 * 0x40), -1); // a 17th: refused before its init runs
	// Had the refused device been initialised, the count would be 17.
	EXPECT_EQ(x.mem.read32(0x3000), 16u);

	x.mem.writeBlock(0x5000, "c", 2);
	EXPECT_EQ(ioman(21, 0x5000), 0);
	// Device "c" is the third, at 0x4000 + 2 * 0x40. Removal looks it up by name and hands its
	// record address to deinit.
	EXPECT_EQ(x.mem.read32(0x3004), 0x4080u);
	EXPECT_EQ(x.m.devices.devices().size(), 15u);
	EXPECT_EQ(ioman(21, 0x5000), -1);

	// Only 15 devices are registered now, so the table has room and the refusal below comes from
	// the init that returns -1. The device is not kept.
	x.mem.write32(0x4000 + 16 * 0x40 + 16, 0x2010);
	EXPECT_EQ(ioman(20, 0x4000 + 16 * 0x40), -1);
	EXPECT_EQ(x.m.devices.devices().size(), 15u);
	EXPECT_EQ(ioman(20, 0), -1);
}

TEST(IopImportDispatch, StubRecognition)
{
	Machine x;
	const uint32_t stub = importTable(x.mem, 0x20000, "SYSMEM", {6});
	auto ref = x.m.resolveImportStub(stub);
	ASSERT_TRUE(ref);
	EXPECT_EQ(ref->library, "SYSMEM");
	EXPECT_EQ(ref->index, 6);
	EXPECT_EQ(ref->version, 0x0101);
	put(x.mem, 0x1000, {jal(stub), nop()});
	// The jal above overwrote ra, so the guest code loads the host return address 0x1FFFFF04
	// itself and jumps there.
	put(x.mem, 0x1008, {lui(t0, 0x1fff), ori(t0, t0, 0xff04), jr(t0), nop()});
	EXPECT_EQ(x.m.call(0x1000, 0, 0, 0, 0, 0), 0x200000u); // "sysmem" matched case-insensitively

	// Rewritten second word: decoded afresh.
	x.mem.write32(stub + 4, stubIndex(7));
	// The index is read from guest RAM again, so a stub patched after its first use resolves to
	// the new function.
	EXPECT_EQ(x.m.resolveImportStub(stub)->index, 7);

	// Not 8-aligned from the first stub.
	x.mem.write32(stub + 12, stubJr());
	x.mem.write32(stub + 16, stubIndex(1));
	EXPECT_FALSE(x.m.resolveImportStub(stub + 12));

	// The header more than 64 KiB below the stub.
	importTable(x.mem, 0x40000, "sysmem", {});
	// Fills the space above the header with valid stubs, so a search downwards for the header
	// meets nothing that would stop it early.
	for (uint32_t a = 0x40014; a < 0x50010; a += 8)
	{
		x.mem.write32(a, 0x03e00008);
		x.mem.write32(a + 4, 0x24000001);
	}
	EXPECT_TRUE(x.m.resolveImportStub(0x40014 + 8 * 100));
	// This stub lies 0x10004 bytes above the header, four more than 64 KiB. The one accepted above
	// is 820 bytes away.
	EXPECT_FALSE(x.m.resolveImportStub(0x50004));
}

TEST(IopImportDispatch, HandlersExportsAndUnhandled)
{
	Machine x;
	// The preset v0 shows whether a handler wrote a result, and the preset pc is the one expected
	// in the log line.
	auto dispatch = [&](const char* lib, uint16_t index, uint32_t a0 = 0) {
		IopCpuState s = Machine::args(a0, 0, 0, 0);
		s.gpr[v0] = 0x1234;
		s.pc = 0x7000;
		const int r = x.m.dispatchImport({lib, index, 0x0101}, s);
		return std::pair<int, IopCpuState>(r, s);
	};
	// A result of 0 means the host handled the call: v0 is cleared and nothing is logged.
	auto [r1, s1] = dispatch("dmacman", 99);
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(s1.gpr[v0], 0u);
	EXPECT_TRUE(x.host.logs.empty());

	auto [r2, s2] = dispatch("thsemap", 40); // declined: silent, v0 kept
	EXPECT_EQ(r2, 2);
	EXPECT_EQ(s2.gpr[v0], 0x1234u);

	// Result 2 with v0 cleared and a log line: no handler took this one, unlike the declined call
	// above.
	auto [r3, s3] = dispatch("heaplib", 9);
	EXPECT_EQ(r3, 2);
	EXPECT_EQ(s3.gpr[v0], 0u);
	EXPECT_TRUE(x.host.logged(2, "[IOP] unhandled import heaplib:9 version=0x101 pc=0x7000"));

	// An unknown library bound to a registered guest export.
	IopMemory& mem = x.mem;
	mem.write32(0x10000, 0x41C00000);
	mem.write16(0x10008, 0x0105);
	mem.writeBlock(0x1000C, "mine\0\0\0\0", 8);
	mem.write32(0x10014, 0x1100);
	mem.write32(0x10018, 0);
	ASSERT_TRUE(x.m.libraries.registerLibrary(0x10000));
	auto [r4, s4] = dispatch("mine", 0);
	// Result 1 means that the call continues in guest code: pc now holds the export's address.
	EXPECT_EQ(r4, 1);
	EXPECT_EQ(s4.pc, 0x1100u);
	auto [r5, s5] = dispatch("mine", 0); // major 1 matches the request 0x0101
	EXPECT_EQ(r5, 1);
}

TEST(IopImportDispatch, WaitSemaDuringModuleStartWaitsForTheSemaphore)
{
	Machine x;
	// The semaphore record's third word is the initial count, 0, and the fourth the maximum, 1.
	put(x.mem, 0x3000, {0, 0, 0, 1});
	const int32_t sema = static_cast<int32_t>(x.thsemap(4, 0x3000));
	// A thread signals after a delay; code outside any thread waits.
	const uint32_t tb = importTable(x.mem, 0x20000, "thbase", {33});
	const uint32_t ts = importTable(x.mem, 0x20100, "thsemap", {6, 8});
	// ra is kept in register 17, because each jal overwrites it. The thread delays for 1000
	// microseconds, signals the semaphore and returns.
	put(x.mem, 0x1000,
		{addu(17, ra, zero), lui(a0, 0), ori(a0, a0, 1000), jal(tb), nop(), addiu(a0, zero, sema), jal(ts), nop(), jr(17), nop()});
	const int32_t t = x.createThread(0x3100, 0x1000, 10);
	x.thbase(6, t, 0);
	// A stub is 8 bytes long, so ts + 8 is the second import, the wait.
	put(x.mem, 0x1100, {addu(17, ra, zero), addiu(a0, zero, sema), jal(ts + 8), nop(), jr(17), nop()});
	EXPECT_EQ(x.m.call(0x1100, 0, 0, 0, 0, 0), 0u);
	// The waiter consumed the signal, so the count is back at 0.
	EXPECT_EQ(x.m.threads.semaphoreCount(sema), 0);
	// The clock runs at 36.864 MHz, so 1000 microseconds are 36,864 cycles. The upper bound is one
	// second, after which a wait outside a thread gives up.
	EXPECT_GE(x.m.cycle, 36'864u); // at least the thread's millisecond
	EXPECT_LT(x.m.cycle, 36'864'000u);
}
