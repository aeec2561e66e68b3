// A build that carries the European release's code: this test program gives
// the runtime a table of European entry points of its own.

#include "src/QvDiscCheck.h"
#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/support/QvTestSupport.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/vif/Vif1Worker.h"

#include <gtest/gtest.h>

namespace
{
	// Does nothing when called; the tests compare its address with what the function table holds.
	void palEntry(uint8_t*, R5900Context*, KW2Runtime*) {}
	// With a table base of 0x140000 and one slot for 4 bytes, these addresses fall in slots 7108
	// and 1003509, inside the 1003520 slots that the log line reports.
	const FunctionTableEntry kPalEntries[] = {{0x146F10, &palEntry}, {0x513FD4, &palEntry}};

	QvAddrs filled(uint32_t base)
	{
		// Word 0 equals the base, so reading that one word tells which of two records was
		// selected.
		QvAddrs a;
		for (size_t i = 0; i < a.words.size(); ++i)
			a.words[i] = base + static_cast<uint32_t>(i) * 4;
		return a;
	}

	// Global because the factory builds FakeRuntime without arguments. It has to be set before the
	// death test starts its child, which inherits the value.
	std::filesystem::path g_seen;

	// Stands in for the emulator: initialize and loadElf succeed at once, so the shell carries on
	// to run, the one method here that records something.
	class FakeRuntime : public QvRuntimeLink
	{
	public:
		bool initialize(const char*) override { return true; }
		void applyPaths(const QvRuntimePaths&) override {}
		void setGuestMemoryLayout(uint32_t, uint32_t, uint32_t, uint32_t) override {}
		bool loadElf(const std::string&) override { return true; }
		void run() override
		{
			// An empty choice is written as "(unset)", so a shell that decided nothing can be told
			// apart from one that turned the worker off.
			const std::optional<bool> vif1 = vif1ThreadChoice();
			qvtest::writeFile(g_seen, vif1 ? (*vif1 ? "1" : "0") : "(unset)");
		}
		void requestStop() override {}
		const uint8_t* guestRam() const override { return nullptr; }
		std::optional<uint64_t> vblankCount() const override { return std::nullopt; }
		void setVblankRate(int) override {}
		void closeGuestFiles() override {}
	};
} // namespace

// Defined outside the unnamed namespace so that it has external linkage and code in other source
// files can link to it.
const FunctionTableEntry* palFunctionTableEntries(size_t& count)
{
	count = std::size(kPalEntries);
	return kPalEntries;
}

TEST(QvPalRegion, ChoosingPalInstallsItsCodeAndSelectsItsAddresses)
{
	qvResetRegionChoiceForTesting();
	qvSetAddrRecordsForTesting(filled(0x200000), filled(0x300000));
	testing::internal::CaptureStdout();
	std::string error;
	ASSERT_TRUE(qvChooseGameRegion(1, &error)) << error;
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		"[qv] function table: PAL code installed (1003509 of 1003520 slots)\n"
		"[qv] game: Brontal (Europe) - TQRE-31640 (TQRE_316.40)\n");
	EXPECT_TRUE(qvIsPal());
	ASSERT_NE(qvAddrs(), nullptr);
	EXPECT_EQ(qvAddrs()->words[0], 0x300000u);
	EXPECT_EQ(recompiledFunctionTable[(0x146F10 - 0x140000) / 4], &palEntry);
	EXPECT_EQ(recompiledFunctionTable[(0x513FD4 - 0x140000) / 4], &palEntry);
	// Once a region is chosen, asking for the other one is refused. The reset after it frees the
	// choice for the next test.
	EXPECT_FALSE(qvChooseGameRegion(0, &error));
	qvResetRegionChoiceForTesting();
}

TEST(QvPalRegion, APalDiscWithAutoThreadingRunsWithoutTheVif1Worker)
{
	// The fast style forks without running the test again from its start, so the child keeps the
	// settings, identity values and factory installed below.
	GTEST_FLAG_SET(death_test_style, "fast");
	qvtest::TempDir dir;
	// The literal is split because E is a hex digit and would otherwise be read as part of the
	// escape.
	const std::string elf = "\x7f" "ELF european boot executable";
	qvtest::writeFile(dir / "TQRE_316.40", elf);
	qvSetSettingsPathForTesting(dir / "brontal.ini");
	qvSetIdentityValuesForTesting(0x1234, qvElfChecksum(std::vector<uint8_t>(elf.begin(), elf.end())));
	qvSetAddrRecordsForTesting(filled(0x200000), filled(0x300000));
	qvSetRuntimeFactoryForTesting([](std::string*) -> std::unique_ptr<QvRuntimeLink> {
		return std::make_unique<FakeRuntime>();
	});
	qvResetRegionChoiceForTesting();
	g_seen = dir / "seen.txt";
	envsw::set("KW2X_HEADLESS", "1");
	// With the switch unset, the choice is left to the shell's automatic rule.
	envsw::unset("KW2X_VIF1_THREAD");
	std::string path = (dir / "TQRE_316.40").string();
	// Named strings supply the writable characters that argv's char* entries need, and they
	// outlive the call.
	std::string arg0 = "brontal", arg1 = "--elf";
	char* argv[] = {arg0.data(), arg1.data(), path.data(), nullptr};
	// The shell runs in a child process and must exit by itself; returning from qvShellMain would
	// fail the test.
	EXPECT_EXIT(qvShellMain(3, argv), ::testing::ExitedWithCode(0), "");
	envsw::unset("KW2X_HEADLESS");
	// The child's memory is gone by now, so its answer comes back through the file.
	EXPECT_EQ(qvtest::readFile(g_seen), "0");
	qvSetRuntimeFactoryForTesting(nullptr);
	qvSetSettingsPathForTesting({});
}
