#include "runtime/sdk/GameOverrides.h"

#include "runtime/KW2Runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
	registerGameOverride({"Brontal TQRA-20517 weapons", "TQRA_205.17", 0x146f30, kCrc, &applyWeapons});
	registerGameOverride({"Brontal TQRE-31640", "TQRE_316.40", 0x146f10, 0x2badb002, &applyGeneral});
	registerGameOverride({"Brontal TQRA-20517", "TQRA_205.17", 0x146f30, kCrc, &applyGeneral});
}

std::string applyAndCapture(KW2Runtime& rt, const std::string& path, uint32_t entry, uint32_t crc, bool crcValid)
{
	g_applied.clear();
	testing::internal::CaptureStdout();
	applyGameOverrides(rt, path, entry, crc, crcValid);
	return testing::internal::GetCapturedStdout();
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
	testing::internal::CaptureStderr();
	registerGameOverride({"no callback", nullptr, 0, 0, nullptr});
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "[game_overrides] ignoring descriptor with null apply callback.\n");

	static GameOverrideRegistration any({"", nullptr, 0, 0, &applyAny});
	KW2Runtime rt;
	const std::string out = applyAndCapture(rt, "anything.elf", 0x1000, 0, false);
	EXPECT_EQ(out, "[game_overrides] applying 'unnamed'\n[game_overrides] applied 1 matching override(s).\n");
	EXPECT_EQ(g_applied, (std::vector<std::string>{"any"}));
}
