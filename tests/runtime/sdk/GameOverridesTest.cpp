/*
 * Checks which registered overrides run for an executable, judged by file name, entry point and
 * CRC, and how a function-table entry is patched by handler name. Descriptors stay registered
 * after the test that adds them, and the callbacks record their runs in g_applied, which
 * applyAndCapture clears before applying. Order therefore matters: the wildcard descriptor matches
 * any executable once registered, so the exact log checks of the first test have to run before it.
 */
#include "runtime/sdk/GameOverrides.h"

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/sdk/SdkHandlers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>
#include "support/ToolSkip.h"
#include "support/LogSink.h"

namespace
{
std::vector<std::string> g_applied;

void applyWeapons(KW2Runtime&) { g_applied.push_back("weapons"); }
void applyGeneral(KW2Runtime&) { g_applied.push_back("general"); }
void applyAny(KW2Runtime&) { g_applied.push_back("any"); }

constexpr uint32_t kCrc = 0x1badb002;

// One list per process: every test below registers its descriptors once
// through this and then only applies.
void registerOnce()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	// The first and third descriptors share file name, entry and CRC, so both apply to one
	// executable, in the order registered here.
	registerGameOverride({"Brontal TQRA-20517 weapons", "TQRA_205.17", 0x146f30, kCrc, &applyWeapons});
	registerGameOverride({"Brontal TQRE-31640", "TQRE_316.40", 0x146f10, 0x2badb002, &applyGeneral});
	registerGameOverride({"Brontal TQRA-20517", "TQRA_205.17", 0x146f30, kCrc, &applyGeneral});
}

std::string applyAndCapture(KW2Runtime& rt, const std::string& path, uint32_t entry, uint32_t crc, bool crcValid)
{
	g_applied.clear();
	// The sink has to exist before the call, or the messages would not land in it.
	const testsupport::LogSink logSink;
	applyGameOverrides(rt, path, entry, crc, crcValid);
	return logSink.info();
}
} // namespace

TEST(GameOverrides, MatchingByNameEntryAndCrc)
{
	registerOnce();
	KW2Runtime rt;
	EXPECT_EQ(applyAndCapture(rt, "/games/disc/tqra_205.17", 0x146f30, kCrc, true),
		"[game_overrides] applying 'Brontal TQRA-20517 weapons'\n"
		"[game_overrides] applying 'Brontal TQRA-20517'\n"
		"[game_overrides] applied 2 matching override(s).\n");
	EXPECT_EQ(g_applied, (std::vector<std::string>{"weapons", "general"}));

	struct Miss
	{
		const char* path;
		uint32_t entry;
		uint32_t crc;
		bool crcValid;
	};
	// Each row spoils one condition of a call that would otherwise match, which shows that name,
	// entry and CRC are all required.
	const Miss misses[] = {
		{"/games/disc/TQRA_205.17", 0x146f30, kCrc, false}, // CRC not computed
		{"/games/disc/TQRA_205.17", 0x146f34, kCrc, true},  // other entry
		{"/games/disc/TQRA_205.17", 0x146f30, kCrc + 1, true},
		{"/games/TQRA_205.17/", 0x146f30, kCrc, true},      // whole path compared
		{"/games/disc/TQRA_205.171", 0x146f30, kCrc, true},
	};
	for (const Miss& m : misses)
	{
		EXPECT_EQ(applyAndCapture(rt, m.path, m.entry, m.crc, m.crcValid), "") << m.path;
		EXPECT_TRUE(g_applied.empty());
	}
	// Windows separators count as separators.
	applyAndCapture(rt, "C:\\games\\TQRE_316.40", 0x146f10, 0x2badb002, true);
	EXPECT_EQ(g_applied, (std::vector<std::string>{"general"}));
}

TEST(GameOverrides, WildcardsUnnamedAndRefusal)
{
	registerOnce();
	const testsupport::LogSink logSink2;
	registerGameOverride({"no callback", nullptr, 0, 0, nullptr});
	EXPECT_EQ(logSink2.warnings(), "[game_overrides] ignoring descriptor with null apply callback.\n");

	// An empty name is logged as 'unnamed'; the null file name and the zeros are wildcards, so
	// even an unknown file without a valid CRC matches. The refused descriptor above must not add
	// to the count of 1.
	static GameOverrideRegistration any({"", nullptr, 0, 0, &applyAny});
	KW2Runtime rt;
	const std::string out = applyAndCapture(rt, "anything.elf", 0x1000, 0, false);
	EXPECT_EQ(out, "[game_overrides] applying 'unnamed'\n[game_overrides] applied 1 matching override(s).\n");
	EXPECT_EQ(g_applied, (std::vector<std::string>{"any"}));
}

TEST(GameOverrides, PatchFunctionByHandlerName)
{
	KW2Runtime rt;
	constexpr uint32_t kAddress = 0x200000;
	// The table has one entry per four bytes of code from 0x140000, so 0x200000 is entry 0x30000.
	// The table is global, so the old entry is kept here and put back at the end for other tests.
	const RecompiledFunction before = recompiledFunctionTable[(kAddress - 0x140000) >> 2];
	EXPECT_TRUE(patchFunctionByHandlerName(rt, kAddress, "_ret0"));
	EXPECT_EQ(recompiledFunctionTable[(kAddress - 0x140000) >> 2], &kw2_stubs::ret0);

	const testsupport::LogSink logSink3;
	EXPECT_FALSE(patchFunctionByHandlerName(rt, kAddress, "noSuchHandler"));
	EXPECT_EQ(logSink3.warnings(), "[game_overrides] unresolved handler 'noSuchHandler' for address 0x200000\n");
	EXPECT_EQ(recompiledFunctionTable[(kAddress - 0x140000) >> 2], &kw2_stubs::ret0);

	const testsupport::LogSink logSink4;
	// This address is one word below the table's first, where an unsigned index would wrap, so the
	// patch must be refused.
	EXPECT_FALSE(patchFunctionByHandlerName(rt, 0x13fffc, "ret1"));
	EXPECT_NE(logSink4.warnings(), "");
	replaceRecompiledFunction(&rt, kAddress, before);
}

TEST(GameOverrides, LoadingAnExecutableAppliesItsOverride)
{
	// A real executable from the cross compiler, under the US release's
	// file name written in lower case.
	namespace fs = std::filesystem;
	const fs::path dir = fs::temp_directory_path() / ("brontal_override_" + std::to_string(::getpid()));
	fs::create_directories(dir);
	const fs::path src = dir / "prog.c";
	// The temporary stream closes at the end of this statement, so the source is written out
	// before the compiler reads it.
	std::ofstream(src) << "void __start(void) { for (;;) {} }\n";
	const fs::path elf = dir / "tqra_205.17";
	const std::string cc = "mipsel-linux-gnu-gcc -march=r5900 -mabi=32 -msingle-float -O1 -static -nostdlib -fno-pic "
						   "-mno-abicalls -Wl,-Ttext=0x200000 -o '" + elf.string() + "' '" + src.string() + "' 2>&1";
	if (std::system(cc.c_str()) != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("mipsel-linux-gnu-gcc not usable");
	std::ifstream in(elf, std::ios::binary);
	const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	// The CRC covers the whole linked file, so it varies with the compiler and has to be computed
	// here.
	const auto crc = static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
	uint32_t entry = 0;
	// Offset 24 of a 32-bit ELF header holds the entry point.
	std::memcpy(&entry, bytes.data() + 24, 4);

	// Registration must come before loadELF, which applies the matching overrides itself.
	registerGameOverride({"loaded release", "TQRA_205.17", entry, crc, [](KW2Runtime&) { g_applied.push_back("loaded"); }});
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	g_applied.clear();
	const testsupport::LogSink logSink5;
	ASSERT_TRUE(rt.loadELF(elf.string()));
	const std::string out = logSink5.info();
	EXPECT_NE(out.find("[game_overrides] applying 'loaded release'\n"), std::string::npos) << out;
	// Other tests' descriptors may match too when they share the process.
	EXPECT_NE(std::find(g_applied.begin(), g_applied.end(), "loaded"), g_applied.end());
	fs::remove_all(dir);
}
