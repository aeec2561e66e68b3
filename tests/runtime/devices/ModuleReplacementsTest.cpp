/*
 * Calls the runtime's handlers straight from the host, with zeroed 32 MiB arrays as guest RAM. A
 * handler takes its arguments from the A registers and leaves its result in V0, so a check loads
 * registers, calls, then looks at registers, memory or captured log text. The message log and the
 * module table outlive a single test, so the tests that use them clear them first. The module test
 * is one sequence whose later searches depend on what was registered or released before.
 */
#include "runtime/QvModuleReplacements.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sif/QvLoadedModules.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

TEST(RuntimeMessageLog, NumbersBoundAndKeepsTextAsPassed)
{
	QvRuntimeMessageLog::clear();
	// The first number is read back, not assumed, so the test holds whether or not clear()
	// restarts the count.
	const uint64_t first = [] {
		qvLogRuntimeMessage("probe");
		return QvRuntimeMessageLog::snapshot().back().sequence;
	}();
	qvLogRuntimeMessage("");
	qvLogRuntimeMessage("line\n");
	auto s = QvRuntimeMessageLog::snapshot();
	ASSERT_EQ(s.size(), 2u) << "an empty message takes no number";
	EXPECT_EQ(s[1].sequence, first + 1);
	EXPECT_EQ(s[1].text, "line\n");
	// The two kept messages hold first and first + 1, so these take first + 2 to first + 4097.
	// With room for 4096 entries, both older ones drop out.
	for (int i = 0; i < 4096; ++i)
		qvLogRuntimeMessage("m");
	s = QvRuntimeMessageLog::snapshot();
	ASSERT_EQ(s.size(), 4096u);
	EXPECT_EQ(s.front().sequence, first + 2);
	EXPECT_EQ(s.back().sequence, first + 4097);
}

TEST(RuntimeMessageLog, ThreadsGetUniqueRisingNumbers)
{
	QvRuntimeMessageLog::clear();
	std::vector<std::thread> threads;
	// 3 x 1000 messages stay below the 4096 entries the log holds, so none may be missing
	// afterwards.
	for (int t = 0; t < 3; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < 1000; ++i)
				qvLogRuntimeMessage(std::to_string(t));
		});
	for (auto& t : threads)
		t.join();
	const auto s = QvRuntimeMessageLog::snapshot();
	ASSERT_EQ(s.size(), 3000u);
	for (size_t i = 1; i < s.size(); ++i)
		ASSERT_EQ(s[i].sequence, s[i - 1].sequence + 1);
}

// One rule for every guest string: a null pointer is no string, a string ends
// at its zero byte, at the end of the region it started in (never on through
// a mirror) or after the bound, whichever comes first.
TEST(GuestStrings, OneRuleAtTheEdges)
{
	std::unique_ptr<uint8_t[]> ram(new uint8_t[0x2000000]());
	std::memcpy(ram.get(), "zero", 4);
	std::memset(ram.get() + 0x1000, 'x', 300);
	// These are the last two bytes of RAM, with no zero after them. A read that wrapped to offset
	// 0 would give "abzero".
	ram[0x1FFFFFE] = 'a';
	ram[0x1FFFFFF] = 'b';
	struct Row
	{
		uint32_t address;
		uint32_t maxLength;
		std::string expected;
	};
	const Row rows[] = {
		{0, 260, ""},                          // null guest pointer
		{0x80000000, 260, "zero"},             // the same byte through kseg0 is no null pointer
		{0x1000, 260, std::string(260, 'x')},  // the bound
		{0x1000, 0, ""},
		{0x1FFFFFF, 260, "b"},                 // the region's last byte
		{0x81FFFFFE, 260, "ab"},               // unterminated at the region's end
		{0x03FFFFFE, 260, "ab"},               // the mirror's end does not wrap either
		{0x1000F010, 260, ""},                 // an I/O register is no string
	};
	for (const Row& row : rows)
	{
		const std::string got = kw2_stubs::readGuestString(ram.get(), nullptr, row.address, row.maxLength);
		EXPECT_EQ(got, row.expected) << std::hex << row.address;
	}
	EXPECT_EQ(kw2_stubs::readGuestString(nullptr, nullptr, 0x1000, 260), "");
}

TEST(ModuleReplacements, NamesSearchUnloadAndUsbInput)
{
	kw2x::sif::clearSifModules();
	EXPECT_EQ(qvNormalizeModuleName("\\\\MODULES\\SIO2MAN.IRX;1"), "MODULES/SIO2MAN.IRX");
	// Only a semicolon followed by digits alone is cut off as a version; an empty or mixed suffix
	// stays part of the name.
	EXPECT_EQ(qvNormalizeModuleName("a.irx;"), "a.irx;");
	EXPECT_EQ(qvNormalizeModuleName("a.irx;1x"), "a.irx;1x");
	EXPECT_EQ(qvModuleBaseName("cdrom0:\\MODULES\\PADMAN.IRX;1"), "padman");
	kw2x::sif::registerSifModuleName("cdrom0:\\MODULES\\PADMAN.IRX;1", 7);
	std::unique_ptr<uint8_t[]> ram(new uint8_t[0x2000000]());
	R5900Context ctx{};
	auto search = [&](const char* name) {
		std::strcpy(reinterpret_cast<char*>(ram.get() + 0x1000), name);
		ctx.r[GPR_A0].u64[0] = 0x1000;
		ctx.r[GPR_RA].u64[0] = 0x150000;
		const testsupport::LogSink logSink;
		qvHleSifSearchModuleByName(ram.get(), &ctx, nullptr);
		const std::string out = logSink.info();
		EXPECT_EQ(ctx.pc, 0x150000u);
		return std::make_pair(ctx.r[GPR_V0].s64[0], out);
	};
	EXPECT_EQ(search("padman").first, 7) << "found by base name";
	// The device is in capitals here but was registered in lower case: the match ignores case,
	// while the log line keeps the caller's spelling.
	const auto [id, line] = search("CDROM0:\\MODULES\\PADMAN.IRX;1");
	EXPECT_EQ(id, 7);
	EXPECT_EQ(line, "[qv] hvkSifSearchModuleByName(\"CDROM0:\\MODULES\\PADMAN.IRX;1\") = 7\n");
	kw2x::sif::QvModuleRecord after;
	kw2x::sif::releaseSifModule(7, after);
	EXPECT_EQ(search("padman").first, kQvNoSuchModule) << "a module that is not loaded is never found";
	kw2x::sif::registerSifModuleName("mc0:X.IRX", 8);
	ctx.r[GPR_A0].u64[0] = 8;
	qvHleSifUnloadModule(ram.get(), &ctx, nullptr);
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], 0);
	// A0 is not loaded again, so this names module 8 a second time, after it has gone.
	qvHleSifUnloadModule(ram.get(), &ctx, nullptr);
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], kQvNoSuchModule);

	qvSetLgkbmStateAddress(0x80300000);
	// The 0xcd fill makes the values checked below provable as the handler's own writes. The state
	// address is given through kseg0, so 0x80300000 must land at offset 0x300000.
	std::memset(ram.get() + 0x300000, 0xcd, 0x800);
	ctx.r[GPR_A0].s64[0] = 9;
	ctx.r[GPR_A1].s64[0] = -1;
	const testsupport::LogSink logSink2;
	qvHleLgkbmInit(ram.get(), &ctx, nullptr);
	EXPECT_EQ(logSink2.info(), "[qv] lgkbm init HLE: maxKbd=4 maxMouse=-1 (no USB devices)\n");
	uint32_t w;
	std::memcpy(&w, ram.get() + 0x300040, 4);
	EXPECT_EQ(w, 4u);
	std::memcpy(&w, ram.get() + 0x300034, 4);
	EXPECT_EQ(w, 1u);
	// Entry 3 is the last of four, matching the request for 9 cut to 4. Four entries of 272 bytes
	// end at 0x30008C + 1088 = 0x3004CC, where the 104-byte entries begin.
	EXPECT_EQ(ram[0x30008C + 3 * 272], 0xFF);
	EXPECT_EQ(ram[0x3004CC + 3 * 104 + 1], 0xFF);
	EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);
	kw2x::sif::clearSifModules();
}
