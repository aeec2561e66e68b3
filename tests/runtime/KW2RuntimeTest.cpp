/*
 * Checks KW2Runtime as the owner of the subsystems: exit handlers, syscall overrides, path roots,
 * the IOP thread and batch switches, and headless start-up. Settings are taken from environment
 * switches, so tests whose result depends on a first read run in a child process and report
 * through its exit code. Initialization binds memory, the GIF arbiter, the GS front end and the
 * IOP core together. After that, a packet given to memory reaches the GS registers.
 */
#include "runtime/HeadlessConfig.h"
#include "runtime/KW2Runtime.h"
#include "support/CardFolderScope.h"

#include "common/EnvironmentSwitches.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace
{
	// Copies the bytes instead of casting the pointer, so the offset needs no alignment.
	uint32_t word(const uint8_t* ram, uint32_t offset)
	{
		uint32_t v;
		std::memcpy(&v, ram + offset, 4);
		return v;
	}
} // namespace

TEST(KW2Runtime, ExitHandlers)
{
	KW2Runtime rt;
	EXPECT_TRUE(rt.takeExitHandlers(5).empty());
	rt.addExitHandler(5, 0x100, 1);
	rt.addExitHandler(5, 0x200, 2);
	rt.addExitHandler(6, 0x300, 3);
	// Taking the handlers returns them in the order they were added and empties the list for that
	// key; key 6 is not touched.
	const auto list = rt.takeExitHandlers(5);
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0], KW2Runtime::ExitHandler(0x100, 1));
	EXPECT_EQ(list[1], KW2Runtime::ExitHandler(0x200, 2));
	EXPECT_TRUE(rt.takeExitHandlers(5).empty());
	rt.clearExitHandlers(6);
	EXPECT_TRUE(rt.takeExitHandlers(6).empty());
}

TEST(KW2Runtime, SyscallOverridesAndTheirMirror)
{
	KW2Runtime rt;
	ASSERT_TRUE(rt.memory.initialize(0x2000000));
	uint8_t* ram = rt.memory.rdram();
	// The mirror is a table of words based at 0x11f80, so number 0x3c lands at 0x11f80 + 4 * 0x3c
	// = 0x12070.
	rt.setSyscallOverride(ram, 0x3c, 0x123450);
	EXPECT_EQ(word(ram, 0x12070), 0x123450u);
	uint32_t h = 0;
	ASSERT_TRUE(rt.findSyscallOverride(0x3c, h));
	EXPECT_EQ(h, 0x123450u);
	// A negative number indexes below the base: 4 * -18400 is -0x11f80, which gives offset 0.
	rt.setSyscallOverride(ram, -18400, 0xAAA0);
	EXPECT_EQ(word(ram, 0), 0xAAA0u);
	// This number would fall at 0x11f80 + 4 * 112672 = 0x80000, so the override is found by lookup
	// but has no word in the mirror.
	rt.setSyscallOverride(ram, 112672, 0xBBB0); // only the map
	EXPECT_TRUE(rt.findSyscallOverride(112672, h));
	EXPECT_EQ(h, 0xBBB0u);

	rt.publishSyscallTable(ram);
	// The two words hold the halves of 0x80011f80, the table's base seen through kseg0.
	EXPECT_EQ(word(ram, 0x2f0), 0x8001u);
	EXPECT_EQ(word(ram, 0x2f8), 0x1f80u);
	EXPECT_EQ(word(ram, 0x12070), 0x123450u);

	// A handler of 0 removes the override and clears its mirrored word.
	rt.setSyscallOverride(ram, 0x3c, 0);
	EXPECT_EQ(word(ram, 0x12070), 0u);
	EXPECT_FALSE(rt.findSyscallOverride(0x3c, h));
	// A second publish first clears every word the first wrote.
	std::memcpy(ram + 0x12070, "\x11\x11\x11\x11", 4); // forgotten offset stays
	// The removal must come before the bytes are patched, because it zeroes the word and makes the
	// mirror forget the offset. The pattern written next then survives the publish.
	rt.setSyscallOverride(ram, -18400, 0);
	std::memcpy(ram, "\x22\x22\x22\x22", 4);
	rt.publishSyscallTable(ram);
	EXPECT_EQ(word(ram, 0x12070), 0x11111111u);
	EXPECT_EQ(word(ram, 0), 0x22222222u);
	// A null memory pointer must be accepted; the test passes here by not crashing.
	rt.publishSyscallTable(nullptr);
}

TEST(KW2Runtime, PathsFromElfAndDefaults)
{
	const std::filesystem::path cwd = std::filesystem::current_path();
	{
		KW2Runtime rt;
		RuntimePaths p;
		// The ".." is resolved in the text of the path, so neither the folder nor the file has to
		// exist. The unset roots are then derived from the ELF's folder.
		p.elfPath = "/tmp/folder/sub/../game.elf";
		rt.applyPaths(p);
		const RuntimePaths& r = runtimePaths();
		EXPECT_EQ(r.elfPath, std::filesystem::path("/tmp/folder/game.elf"));
		EXPECT_EQ(r.elfDirectory, std::filesystem::path("/tmp/folder"));
		EXPECT_EQ(r.hostRoot, std::filesystem::path("/tmp/folder"));
		EXPECT_EQ(r.cdRoot, std::filesystem::path("/tmp/folder"));
		EXPECT_EQ(r.memoryCardRoot, std::filesystem::path("/tmp/folder/mc0"));
		EXPECT_TRUE(r.cdImage.empty());

		p = runtimePaths();
		p.cdImage = "disc.iso";
		p.memoryCardRoot = "/cards";
		rt.applyPaths(p);
		rt.setPathsFromElf("/data/other/boot.elf"); // loading resets the roots
		EXPECT_EQ(runtimePaths().elfDirectory, std::filesystem::path("/data/other"));
		EXPECT_EQ(runtimePaths().memoryCardRoot, std::filesystem::path("/data/other/mc0"));
		// The disc image is the one setting that survives loading another ELF. Its relative path
		// was made absolute against the working directory.
		EXPECT_EQ(runtimePaths().cdImage, cwd / "disc.iso");
		EXPECT_EQ(rt.iopHostAdapter->hostRootForDevice(2), cwd / "disc.iso");
		EXPECT_EQ(rt.iopHostAdapter->hostRootForDevice(4), std::filesystem::path("/data/other/mc0"));
		// A device number without a root of its own falls back to the ELF's folder.
		EXPECT_EQ(rt.iopHostAdapter->hostRootForDevice(9), std::filesystem::path("/data/other"));

		RuntimePaths d;
		d.elfDirectory = cwd;
		rt.applyPaths(d);
		EXPECT_EQ(runtimePaths().memoryCardRoot, cwd / "mc0");
	}
}

TEST(KW2Runtime, IopThreadSwitch)
{
	struct Case
	{
		const char* value; // null: unset
		bool threaded;
	};
	GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process reads the switch
	// "0", "no" and "F" turn the thread off. An unset or empty switch leaves it on, and so does
	// "off", which is not one of the false words.
	const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"off", true}, {"0", false}, {"no", false}, {"F", false}};
	for (const Case& c : cases)
	{
		// The child exits with 3 only if the global switch, the core and the adapter all say
		// threaded, and with 4 if even one disagrees. Neither code can be confused with a normal
		// exit of 0.
		EXPECT_EXIT(
			{
				if (c.value)
					envsw::set("KW2X_IOP_THREAD", c.value);
				else
					envsw::unset("KW2X_IOP_THREAD");
				KW2Runtime rt;
				std::exit(iopThreaded() && rt.iopCore->threaded() && rt.iopHostAdapter->threaded() ? 3 : 4);
			},
			::testing::ExitedWithCode(c.threaded ? 3 : 4), "")
			<< (c.value ? c.value : "(unset)");
	}
}

TEST(KW2Runtime, IopCyclesInBatchesWithoutThread)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// 600 cycles stay below the batch of 1000 and are held back. The next 500 bring the sum to
	// 1100, and the whole sum is passed on, not just one batch of 1000.
	EXPECT_EXIT(
		{
			envsw::set("KW2X_IOP_THREAD", "0");
			envsw::set("KW2X_IOP_BATCH", "1000");
			KW2Runtime rt;
			rt.accountIopCycles(600);
			const bool before = rt.iopCore->advancedCycles() == 0;
			rt.accountIopCycles(500);
			std::exit(before && rt.iopCore->advancedCycles() == 1100 ? 3 : 4);
		},
		::testing::ExitedWithCode(3), "");
}

TEST(KW2Runtime, InitializeHeadlessAndBindOnce)
{
	envsw::set("KW2X_HEADLESS", "1");
	KW2Runtime rt;
	const testsupport::CardFolderScope cards(rt);
	const testsupport::LogSink logSink;
	ASSERT_TRUE(rt.initialize("test"));
	EXPECT_NE(logSink.warnings().find("[headless] no window/audio device"), std::string::npos);
	EXPECT_FALSE(rt.hostAudio.deviceReady);
	EXPECT_EQ(rt.memory.gifArbiter, &rt.gifArbiter);
	EXPECT_EQ(rt.gsFrontEnd.boundMemory(), rt.memory.gsLocalMemory());
	// Rebinding would reset the IOP core, so an unchanged count shows that the second sync left
	// the bindings alone.
	const uint64_t resets = rt.iopCore->resetCount();
	EXPECT_TRUE(rt.syncCoreSubsystems());
	EXPECT_EQ(rt.iopCore->resetCount(), resets); // unchanged memory: nothing rebound
	// The arbiter's sink feeds the front end: a SIGNAL through A+D sets CSR bit 0.
	uint64_t packet[4] = {1ull | (1ull << 15) | (1ull << 60), 0xE, 0x12345678ull | (0xFFFFFFFFull << 32), 0x60};
	// The 32 bytes are one GIF tag and one A+D entry that writes the SIGNAL register, 0x60. Its
	// mask is all ones, so the whole id 0x12345678 replaces the low word of register 19.
	rt.memory.submitGifPacket(2, reinterpret_cast<const uint8_t*>(packet), 32, true, 0);
	EXPECT_EQ(rt.memory.gsPrivRegisters()[15] & 1, 1u);
	EXPECT_EQ(rt.memory.gsPrivRegisters()[19] & 0xFFFFFFFFu, 0x12345678u);
}

// KW2X_HEADLESS opens no device and says so; a host that owns the window owns
// the sound device too, so the runtime says nothing of either there.
TEST(KW2Runtime, SaysItHasNoDevicesOnlyWhenToldToOpenNone)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process reads the switches
	struct Case
	{
		const char* headless;
		bool hostOwnsWindow;
		bool says;
	};
	// The switch makes the runtime speak up even when the host owns the window. In the last case
	// only the host's ownership makes the configuration headless, and that happens silently.
	const Case cases[] = {{"1", false, true}, {"1", true, true}, {nullptr, true, false}};
	// The runtime opens the cards in a folder of the test's own, gone before the child exits.
	const bool cardsWereHere = std::filesystem::exists("mc0") || std::filesystem::exists("mc1");
	for (const Case& c : cases)
	{
		// The runtime, card scope and log sink sit in an inner block because std::exit does not
		// destroy local objects. Leaving the block first lets the card folders be removed before
		// the child ends.
		EXPECT_EXIT(
			{
				int code = 4;
				{
					c.headless ? envsw::set("KW2X_HEADLESS", c.headless) : envsw::unset("KW2X_HEADLESS");
					setHostOwnsWindow(c.hostOwnsWindow);
					KW2Runtime rt;
					const testsupport::CardFolderScope cards(rt);
					const testsupport::LogSink logSink;
					const bool ready = rt.initialize("test");
					const bool said = logSink.warnings().find("[headless] no window/audio device") != std::string::npos;
					code = ready && said == c.says && headlessConfig().headless ? 3 : 4;
				}
				std::exit(code);
			},
			::testing::ExitedWithCode(3), "")
			<< (c.headless ? c.headless : "(unset)") << " host window " << c.hostOwnsWindow;
	}
	// Checked only if no card folder existed beforehand, since a folder that was already there
	// says nothing about this test.
	if (!cardsWereHere)
	{
		EXPECT_FALSE(std::filesystem::exists("mc0") || std::filesystem::exists("mc1")) << "no card folders left behind";
	}
}

TEST(KW2Runtime, HeadlessConfigTable)
{
	struct Case
	{
		const char* headless;
		const char* interval;
		const char* seconds;
		bool isHeadless;
		int32_t expectInterval;
		int32_t expectSeconds;
	};
	// The headless switch is read as a number: "10" turns it on and "true" does not. An interval
	// of 0 or one that cannot be read becomes 1, and a negative time limit becomes 0. With
	// headless on and no interval given, the interval is 5.
	const Case cases[] = {
		{"1", nullptr, "3", true, 5, 3},
		{"true", "0", "0", false, 1, 0},
		{"10", "7", "-4", true, 7, 0},
		{nullptr, "abc", nullptr, false, 1, 0},
	};
	for (const Case& c : cases)
	{
		auto set = [](const char* name, const char* v) { v ? envsw::set(name, v) : envsw::unset(name); };
		set("KW2X_HEADLESS", c.headless);
		set("KW2X_HEADLESS_INTERVAL", c.interval);
		set("KW2X_HEADLESS_SECONDS", c.seconds);
		const HeadlessConfig h = readHeadlessConfig();
		EXPECT_EQ(h.headless, c.isHeadless);
		EXPECT_EQ(h.intervalSeconds, c.expectInterval);
		EXPECT_EQ(h.timeLimitSeconds, c.expectSeconds);
	}
	// KW2X_HEADLESS needs no clean-up, because the last case has already unset it.
	envsw::unset("KW2X_HEADLESS_INTERVAL");
	envsw::unset("KW2X_HEADLESS_SECONDS");
}
