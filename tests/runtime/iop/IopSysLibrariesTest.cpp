// stdio, sysclib, sysmem, vblank and the root counters.

#include "IopMachine.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;

namespace
{
	struct Sys : Machine
	{
		// The first result tells whether the library knows the index, the second is v0. An unknown
		// index is therefore seen in the bool and not in a return value.
		std::pair<bool, uint32_t> call(bool (IopSysLibraries::*fn)(uint16_t, IopCpuState&), uint16_t index, uint32_t a0 = 0,
			uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
		{
			auto s = args(a0, a1, a2, a3);
			const bool taken = (m.sys.*fn)(index, s);
			return {taken, s.gpr[v0]};
		}
		uint32_t clib(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
		{
			return call(&IopSysLibraries::sysclibImport, index, a0, a1, a2).second;
		}
		void str(uint32_t at, const char* s) { mem.writeBlock(at, s, std::char_traits<char>::length(s) + 1); }
		// The handler gets m.cycle as the present time, so a test moves the clock by setting that
		// field or by calling advance.
		uint32_t timr(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
		{
			auto s = args(a0, a1, a2, a3);
			m.rootCounters.timrmanImport(index, s, m.cycle);
			return s.gpr[v0];
		}
	};
} // namespace

TEST(IopSysLibraries, StdioLogsFormatsUnconverted)
{
	Sys x;
	x.str(0x1000, "n=%d\n");
	// The count is that of the raw format: n, =, %, d and the newline make 5.
	EXPECT_EQ(x.call(&IopSysLibraries::stdioImport, 4, 0x1000).second, 5u);
	EXPECT_TRUE(x.host.logged(1, "[IOP printf] n=%d\n"));
	EXPECT_EQ(x.call(&IopSysLibraries::stdioImport, 7, 0x1000).second, 6u);
	EXPECT_EQ(x.call(&IopSysLibraries::stdioImport, 5).second, 0xFFFFFFFFu);
	EXPECT_FALSE(x.call(&IopSysLibraries::stdioImport, 15).first);
}

TEST(IopSysLibraries, SysclibStringsAndMemory)
{
	Sys x;
	x.str(0x1000, "a%sb");
	EXPECT_EQ(x.clib(19, 0x2000, 0x1000), 4u);
	EXPECT_EQ(x.mem.readString(0x2000, 16), "a%sb");
	EXPECT_EQ(x.mem.read8(0x2004), 0);

	x.str(0x1100, "hello world");
	x.str(0x1200, "");
	x.str(0x1300, "wor");
	x.str(0x1400, "ol");
	EXPECT_EQ(x.clib(34, 0x1100, 0x1200), 0x1100u); // empty needle
	EXPECT_EQ(x.clib(34, 0x1100, 0x1300), 0x1106u);
	EXPECT_EQ(x.clib(33, 0x1100, 0x1200), 0u);      // empty set
	EXPECT_EQ(x.clib(24, 0x1100, 0x1200), 11u);     // empty set: whole length
	// The scan stops at the first character found in the set: the l at index 2 of "hello world",
	// although o comes first in the set.
	EXPECT_EQ(x.clib(24, 0x1100, 0x1400), 2u);
	EXPECT_EQ(x.clib(31, 0x1100, 0x1400), 0x1102u);
	EXPECT_EQ(x.clib(26, 0x1100, 'o'), 0x1107u);
	EXPECT_EQ(x.clib(21, 0x1100, 0), 0x110Bu);      // the terminator matches 0
	EXPECT_EQ(x.clib(27, 0x1100), 11u);
	// The answer is the difference of the first unequal bytes, 15 here, and not just a sign.
	EXPECT_EQ(static_cast<int32_t>(x.clib(22, 0x1300, 0x1100)), 'w' - 'h');
	EXPECT_EQ(x.clib(29, 0x1300, 0x1100, 0), 0u);
	EXPECT_FALSE(x.call(&IopSysLibraries::sysclibImport, 39).first);

	x.str(0x1500, "0x1fz");
	// Base 16 skips the 0x prefix and stops at z, so the end pointer stored at 0x1600 is 0x1500 +
	// 4.
	EXPECT_EQ(x.clib(38, 0x1500, 0x1600, 16), 0x1fu);
	EXPECT_EQ(x.mem.read32(0x1600), 0x1504u);

	x.clib(14, 0x3000, 0xAB, 8);
	EXPECT_EQ(x.mem.read32(0x3004), 0xABABABABu);
	// Three letters copied with a limit of 6 leave three bytes to fill with zeros. They replace
	// the 0xAB bytes set above, and the first word reads 0x00726F77 in little endian.
	x.clib(30, 0x3000, 0x1300, 6);
	EXPECT_EQ(x.mem.read32(0x3000), 0x00726F77u);
	EXPECT_EQ(x.mem.read16(0x3004), 0u);
	// A length of nearly 4 GiB neither wraps nor sizes a host buffer.
	EXPECT_EQ(x.clib(13, 0x3000, 0x1100, 0xFFFFFFF0u), 0x3000u);
}

TEST(IopSysLibraries, SysmemAndHeaplib)
{
	Sys x;
	// Mode 2 places the block at the given address. Mode 1 does not use 0x150000 and answers
	// 0x120000.
	EXPECT_EQ(x.call(&IopSysLibraries::sysmemImport, 4, 2, 0x100, 0x140000).second, 0x140000u);
	EXPECT_EQ(x.call(&IopSysLibraries::sysmemImport, 4, 1, 0x100, 0x150000).second, 0x120000u);
	// Freeing needs the exact start of a block, while the size query below accepts an address
	// inside one: 0x140080 lies in the block at 0x140000.
	EXPECT_EQ(x.call(&IopSysLibraries::sysmemImport, 5, 0x120004).second, 0xFFFFFFFFu);
	EXPECT_EQ(x.call(&IopSysLibraries::sysmemImport, 10, 0x140080).second, 0x100u);
	EXPECT_EQ(x.call(&IopSysLibraries::sysmemImport, 6).second, 0x200000u);
	EXPECT_FALSE(x.call(&IopSysLibraries::sysmemImport, 12).first);
	// heaplib works on the same heap as sysmem: it finds and frees the block that sysmem placed at
	// 0x120000. The address to free is its second argument.
	EXPECT_EQ(x.call(&IopSysLibraries::heaplibImport, 15, 0x120010).second, 0x100u);
	EXPECT_EQ(x.call(&IopSysLibraries::heaplibImport, 7, 0, 0x120000).second, 0u);
	EXPECT_FALSE(x.call(&IopSysLibraries::heaplibImport, 9).first);
}

TEST(IopSysLibraries, VblankWaits)
{
	struct Row
	{
		uint16_t index;
		uint64_t now, until;
	};
	// A frame lasts 615,014 cycles. A wait that starts exactly on its event takes the next one: at
	// 38,438 index 5 sleeps until 38,438 + 615,014 = 653,452.
	for (const Row& row : {Row{4, 615'014, 1'230'028}, Row{5, 0, 38'438}, Row{5, 38'438, 653'452}, Row{6, 10, 615'014}})
	{
		Sys x;
		const int32_t id = x.createThread(0x3000, 0x1000, 10);
		x.thbase(6, id, 0);
		IopThread* t = x.m.threads.pickNextThread(0);
		ASSERT_TRUE(t);
		x.m.sys.vblankImport(row.index, t->context, row.now);
		EXPECT_EQ(t->status, IopThreadStatus::Delay);
		EXPECT_EQ(t->wakeTime, row.until) << row.index << " at " << row.now;
		EXPECT_TRUE(t->context.yield);
	}
}

TEST(IopRootCounters, AllocationAndSetUp)
{
	Sys x;
	const uint32_t id = x.timr(4, 1, 16, 8);
	EXPECT_EQ(id, IopRootCounters::timerId(2));
	// The first call took counter 2, and nothing else fits the same request, so the second answers
	// -150.
	EXPECT_EQ(static_cast<int32_t>(x.timr(4, 1, 16, 8)), -150);
	EXPECT_EQ(static_cast<int32_t>(x.timr(22, id, 1, 2, 1)), -405);
	EXPECT_EQ(static_cast<int32_t>(x.timr(22, id, 2, 0, 1)), -152);
	EXPECT_EQ(static_cast<int32_t>(x.timr(22, id, 1, 0, 9)), -153);
	// Starting needs a set-up first, and the three refused set-ups above do not count as one. A
	// second start answers -154.
	EXPECT_EQ(static_cast<int32_t>(x.timr(23, id)), -155);
	EXPECT_EQ(x.timr(22, id, 1, 0, 1), 0u);
	EXPECT_EQ(x.timr(23, id), 0u);
	EXPECT_EQ(static_cast<int32_t>(x.timr(23, id)), -154);
	EXPECT_EQ(static_cast<int32_t>(x.timr(10, id ^ 1)), -151);
	EXPECT_EQ(x.timr(16, id), 6u);
	x.timr(13, 3, 0x1F);
	EXPECT_EQ(x.timr(14, 3), 0xFu);
	EXPECT_EQ(x.timr(6, id), 0u);
	EXPECT_EQ(static_cast<int32_t>(x.timr(10, id)), -151); // released
}

TEST(IopRootCounters, CompareHandlerRearmsOrStops)
{
	Sys x;
	// Handler: counts calls at 0x3000, answers the word at 0x3004.
	put(x.mem, 0x1000,
		{lw(t0, 0x3000, zero), nop(), addiu(t0, t0, 1), sw(t0, 0x3000, zero), lw(v0, 0x3004, zero), jr(ra), nop()});
	x.mem.write32(0x3004, 50);
	const uint32_t id = x.timr(4, 1, 16, 1);
	ASSERT_EQ(id, IopRootCounters::timerId(2));
	EXPECT_EQ(x.timr(20, id, 100, 0x1000, 7), 0u);
	x.timr(22, id, 1, 0, 1);
	// At one count per cycle, a start at 1000 with a compare value of 100 is due at 1100.
	x.m.cycle = 1000;
	x.timr(23, id);
	EXPECT_EQ(x.m.rootCounters.nextEventTime(~uint64_t{0}), 1100u);
	EXPECT_EQ(static_cast<int32_t>(x.timr(20, id, 1, 0x1000, 0)), -156); // running
	x.m.advance(99);
	EXPECT_EQ(x.mem.read32(0x3000), 0u);
	EXPECT_EQ(x.timr(10, id), 99u);
	x.m.advance(2);
	EXPECT_EQ(x.mem.read32(0x3000), 1u);
	EXPECT_EQ(x.m.rootCounters.counter(2).compare, 50u);
	// The next event counts from the compare point and not from the present cycle 1101: 1100 + 50
	// = 1150.
	EXPECT_EQ(x.m.rootCounters.nextEventTime(~uint64_t{0}), 1150u);
	// An answer of 0 from the handler stops the counter. The 60 cycles below pass 1150, so the
	// handler runs once more, and nextEventTime then hands back its limit.
	x.mem.write32(0x3004, 0);
	x.m.advance(60);
	EXPECT_EQ(x.mem.read32(0x3000), 2u);
	EXPECT_FALSE(x.m.rootCounters.counter(2).running);
	EXPECT_EQ(x.m.rootCounters.nextEventTime(~uint64_t{0}), ~uint64_t{0});
}
