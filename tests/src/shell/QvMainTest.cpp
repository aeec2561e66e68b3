#include "common/Log.h"
#include "runtime/HeadlessConfig.h"
#include "runtime/devices/SaveStaging.h"
#include "runtime/vif/Vif1Worker.h"
#include "src/QvDiscCheck.h"
#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/support/QvTestSupport.h"
#include "ShellMainRun.h"
#include "support/SaveStagingCopies.h"
#include "src/support/ScopedEnv.h"

#include "common/EnvironmentSwitches.h"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include "support/ToolSkip.h"
#include "support/Xvfb.h"

class KW2Runtime;
// The translated guest program of programs/unclosed_save.ee.c.
void registerGuestProgram_unclosed_save(KW2Runtime* runtime);

namespace
{
	struct ProgramCopy
	{
		qvtest::TempDir dir;
		std::filesystem::path exe = dir / "brontal";
		ProgramCopy() { std::filesystem::copy_file(BRONTAL_EXE, exe); }
		std::string command(const std::string& env, const std::string& args) const
		{
			return "cd " + qvtest::shellQuote(dir.path().string()) + " && env " + env + " " +
				   qvtest::shellQuote(exe.string()) + " " + args;
		}
		qvtest::RunResult run(const std::string& env, const std::string& args) const
		{
			return qvtest::run(command(env, args) + " 2>&1");
		}
	};

	bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

	// A runtime that ends its run loop by itself, or waits for a stop request.
	std::filesystem::path g_marker;
	std::filesystem::path g_seen;
	bool g_waitForStop = false;
	// The run is ended by SIGTERM, as a service manager ends it.
	bool g_stopBySignal = false;
	std::vector<uint8_t> g_ram(kQvGuestRamSize, 0x5A);

	class FakeRuntime : public QvRuntimeLink
	{
	public:
		bool initialize(const char*) override { return true; }
		void applyPaths(const QvRuntimePaths&) override {}
		void setGuestMemoryLayout(uint32_t, uint32_t, uint32_t, uint32_t) override {}
		bool loadElf(const std::string&) override { return true; }
		void run() override
		{
			// What the runtime sees of the start-up: its switches and the game window.
			const std::optional<bool> vif1 = vif1ThreadChoice();
			std::string seen = std::string("vif1=") + (vif1 ? (*vif1 ? "1" : "0") : "(unset)") +
							   " headless=" + (readHeadlessConfig().headless ? "1" : "(unset)");
			for (Uint32 id = 1; id < 16; ++id)
			{
				if (SDL_Window* w = SDL_GetWindowFromID(id))
				{
					int width = 0, height = 0;
					SDL_GetWindowSize(w, &width, &height);
					seen += " window=" + std::to_string(width) + "x" + std::to_string(height);
				}
			}
			qvtest::writeFile(g_seen, seen);
			if (g_stopBySignal)
			{
				::kill(::getpid(), SIGTERM);
				// Long past a prompt answer, so that a signal nobody handles
				// shows as a run that ended by itself.
				std::unique_lock lock(m_lock);
				const bool stopped = m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_stop; });
				qvtest::writeFile(g_seen, stopped ? "stopped by the signal" : "not stopped");
				return;
			}
			if (!g_waitForStop)
				return;
			// The user closes the window while the game runs.
			SDL_Event close{};
			close.type = SDL_WINDOWEVENT;
			close.window.event = SDL_WINDOWEVENT_CLOSE;
			SDL_PushEvent(&close);
			std::unique_lock lock(m_lock);
			m_cv.wait(lock, [&] { return m_stop; });
		}
		void requestStop() override
		{
			std::lock_guard lock(m_lock);
			m_stop = true;
			m_cv.notify_all();
		}
		const uint8_t* guestRam() const override { return g_ram.data(); }
		std::optional<uint64_t> vblankCount() const override { return std::nullopt; }
		void setVblankRate(int) override {}
		void closeGuestFiles() override { qvtest::writeFile(g_marker, "closed"); }

	private:
		std::mutex m_lock;
		std::condition_variable m_cv;
		bool m_stop = false;
	};

	std::unique_ptr<QvRuntimeLink> makeFake(std::string*)
	{
		return std::make_unique<FakeRuntime>();
	}

	class QvMainInProcess : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			GTEST_FLAG_SET(death_test_style, "fast");
			qvSetSettingsPathForTesting(dir / "brontal.ini");
			qvSetRuntimeFactoryForTesting(&makeFake);
			const std::string elf = "\x7f" "ELF a test boot executable";
			qvtest::writeFile(dir / "TQRA_205.17", elf);
			qvSetIdentityValuesForTesting(qvElfChecksum(std::vector<uint8_t>(elf.begin(), elf.end())), 0x1234);
			qvSetAddrRecordsForTesting(shelltest::filledAddrs(), shelltest::filledAddrs());
			g_marker = dir / "closed.txt";
			g_seen = dir / "seen.txt";
		}
		void TearDown() override
		{
			qvSetSettingsPathForTesting({});
			qvSetRuntimeFactoryForTesting(nullptr);
			qvSetIdentityValuesForTesting(0, 0);
			qvSetAddrRecordsForTesting(QvAddrs{}, QvAddrs{});
		}
		// A guest that spins forever, built by the MIPS cross compiler, for the
		// real runtime to run headless for a second in a death test's child.
		void prepareSpinningGuest(std::filesystem::path& elf)
		{
			if (qvtest::run("command -v mipsel-linux-gnu-gcc").exitCode != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("no MIPS cross compiler");
			qvtest::writeFile(dir / "s.S", ".set noreorder\n.globl __start\n__start:\n1: b 1b\n nop\n");
			elf = dir / "game.elf";
			const auto cc = qvtest::run("mipsel-linux-gnu-gcc -march=mips2 -mabi=32 -static -nostdlib -Wl,-Ttext=0x140000 -o " +
										qvtest::shellQuote(elf.string()) + " " + qvtest::shellQuote((dir / "s.S").string()) + " 2>&1");
			ASSERT_EQ(cc.exitCode, 0) << cc.output;
			qvSetRuntimeFactoryForTesting(nullptr);
			m_env.emplace_back("KW2X_HEADLESS", "1");
			m_env.emplace_back("KW2X_HEADLESS_SECONDS", "1");
			// The runtime reads its headless settings once per process: a fresh one
			// sees the time limit even after other tests of this program ran a runtime.
			GTEST_FLAG_SET(death_test_style, "threadsafe");
			// That child builds the fixture again: its folder and the cards go in this one.
			m_env.emplace_back("TMPDIR", dir.path().c_str());
			m_env.emplace_back("QV_MC_ROOT", (dir / "cards").c_str());
		}

		// The guest program that writes its saves and never closes them, its
		// cards in `cards`; the program ends as `exitCode` and `message` say.
		void runUnclosedSave(const std::filesystem::path& cards, int exitCode, const char* message)
		{
			envsw::set("KW2X_HEADLESS", "1");
			envsw::set("QV_MC_ROOT", cards.c_str());
			EXPECT_EXIT(
				{
					registerGuestProgram_unclosed_save(nullptr);
					shelltest::runMain({"--elf", UNCLOSED_SAVE_ELF});
				},
				::testing::ExitedWithCode(exitCode), message);
			envsw::unset("KW2X_HEADLESS");
			envsw::unset("QV_MC_ROOT");
		}

		qvtest::TempDir dir;

	private:
		std::list<qvtest::ScopedEnv> m_env; // a list: they neither copy nor move
	};
} // namespace

TEST(QvMainProgram, SelfTestPassesOnAFreshMachineAndIgnoresOtherOptions)
{
	ProgramCopy program;
	// As the tests run it, and as a fresh machine without a display or a
	// session's runtime folder does, where SDL would ask Wayland too. The video
	// libraries SDL loads while it looks keep allocations until exit, which the
	// leak checker of sanitizer builds would count against the program.
	for (const char* env : {"", "-u SDL_VIDEODRIVER -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR ASAN_OPTIONS=detect_leaks=0"})
	{
		const auto r = program.run(env, "--launcher --iso x.iso --selftest --bogus");
		EXPECT_EQ(r.exitCode, 0) << r.output;
		EXPECT_TRUE(contains(r.output, "[selftest] passed (0 failures)")) << r.output;
		EXPECT_TRUE(contains(r.output, "[selftest] launcher render -> " + (program.dir / "work" / "launcher.png").string() + ": ok"))
			<< r.output;
		EXPECT_FALSE(contains(r.output, "[selftest] disc: "));
		EXPECT_FALSE(contains(r.output, "error")) << env << "\n" << r.output;
		EXPECT_FALSE(std::filesystem::exists(program.dir / "brontal.log")) << "the self test opens no log";
		EXPECT_FALSE(std::filesystem::exists(program.dir / "brontal.ini"));
	}
	const auto help = program.run("", "--help");
	EXPECT_EQ(help.exitCode, 0) << help.output;
	EXPECT_FALSE(std::filesystem::exists(program.dir / "brontal.log")) << "--help opens no log";

	// With a disc configured, the check's answer is shown for information.
	qvtest::writeFile(program.dir / "brontal.ini", "[Paths]\nISO=/no/such.iso\n");
	const auto withDisc = program.run("", "--selftest");
	EXPECT_EQ(withDisc.exitCode, 0);
	EXPECT_TRUE(contains(withDisc.output, "[selftest] disc: Can't use this file: cannot read the file.")) << withDisc.output;
}

// The X libraries keep a few allocations until exit, which the leak checker
// of sanitizer builds would count against the program.
TEST(QvMainProgram, SelfTestUnderARealXServer)
{
	if (qvtest::run("command -v Xvfb").exitCode != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb is not installed");
	ProgramCopy program;
	const auto x = qvtest::run("cd " + qvtest::shellQuote(program.dir.path().string()) +
							   " && env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 " + testsupport::xvfbRun() + qvtest::shellQuote(program.exe.string()) +
							   " --selftest 2>&1");
	EXPECT_EQ(x.exitCode, 0) << x.output;
	EXPECT_TRUE(contains(x.output, "launcher.png: ok")) << x.output;
	EXPECT_TRUE(contains(x.output, "[selftest] passed (0 failures)")) << x.output;
}

TEST(QvMainProgram, LogFileOnlyWhenOutputIsATerminal)
{
	ProgramCopy program;
	const std::string env = "KW2X_HEADLESS=1";
	// A pipe: no log, nothing rotated.
	qvtest::writeFile(program.dir / "brontal.log", "old\n");
	auto r = program.run(env, "--elf missing.elf");
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_TRUE(contains(r.output, "[qv] ELF not found: " + (program.dir / "missing.elf").string())) << r.output;
	EXPECT_EQ(qvtest::readFile(program.dir / "brontal.log"), "old\n");
	EXPECT_FALSE(std::filesystem::exists(program.dir / "brontal.prev.log"));
	// A file.
	r = qvtest::run(program.command(env, "--elf missing.elf") + " > " +
					qvtest::shellQuote((program.dir / "out.txt").string()) + " 2>&1");
	EXPECT_EQ(qvtest::readFile(program.dir / "brontal.log"), "old\n");

	// A terminal: both streams go into the log, and the old log moves aside.
	// The terminal is told where the log is and still shows the errors.
	const std::string inPty = "script -q -e -c " + qvtest::shellQuote(program.command(env, "--elf missing.elf")) + " /dev/null";
	r = qvtest::run(inPty + " 2>&1");
	EXPECT_EQ(r.exitCode, 1) << r.output;
	EXPECT_EQ(qvtest::readFile(program.dir / "brontal.prev.log"), "old\n");
	const std::string first = qvtest::readFile(program.dir / "brontal.log");
	EXPECT_TRUE(contains(first, "[qv] log file opened (brontal.log)")) << first;
	EXPECT_TRUE(contains(first, "[qv] ELF not found: " + (program.dir / "missing.elf").string())) << first;
	EXPECT_TRUE(contains(r.output, "[qv] log file: " + (program.dir / "brontal.log").string())) << r.output;
	EXPECT_TRUE(contains(r.output, "[qv] ELF not found: " + (program.dir / "missing.elf").string())) << r.output;
	EXPECT_FALSE(contains(r.output, "[qv] log file opened")) << "ordinary lines stay in the log";
	qvtest::run(inPty);
	EXPECT_EQ(qvtest::readFile(program.dir / "brontal.prev.log"), first) << "the first run's log is kept";
}

TEST(QvMainProgram, WithoutADisplayTheLauncherIsNotShown)
{
	ProgramCopy program;
	struct Case
	{
		std::string env;
		std::string args;
		int exitCode;
		std::vector<std::string> expected;
	};
	const std::vector<Case> cases = {
		{"SDL_VIDEODRIVER=dummy", "", 1, {"[qv] Can't show the launcher: SDL's \"dummy\" video driver shows no window."}},
		{"SDL_VIDEODRIVER=offscreen", "--launcher", 1, {"[qv] Can't show the launcher: "}},
		// With a disc image given the game is started without it (this one is not usable).
		{"SDL_VIDEODRIVER=dummy", "--iso nothing.iso",
			1, {"[qv] the launcher is not shown: SDL's \"dummy\" video driver shows no window; starting the game without it",
				   "[qv] Can't use the game disc image: Can't use this file: cannot read the file."}},
	};
	for (const Case& c : cases)
	{
		// Bounded: a launcher waiting for a click nobody can give would never end.
		std::string command = program.command(c.env, c.args);
		command.replace(command.find("&& env "), 7, "&& timeout 60 env ");
		const auto r = qvtest::run(command + " 2>&1");
		EXPECT_EQ(r.exitCode, c.exitCode) << c.env << " " << c.args << ": " << r.output;
		for (const std::string& line : c.expected)
			EXPECT_TRUE(contains(r.output, line)) << c.env << " " << c.args << ": " << r.output;
	}
}

TEST(QvMainProgram, HelpListsTheOptionsAndStartsNothing)
{
	ProgramCopy program;
	const auto r = program.run("KW2X_HEADLESS=1", "--help");
	EXPECT_EQ(r.exitCode, 0) << r.output;
	// The usage text is all it prints.
	EXPECT_TRUE(r.output.starts_with("Usage: brontal [options]\n")) << r.output;
	for (const char* option : {"--iso PATH", "--elf PATH", "--launcher", "--no-launcher", "--sample N", "--selftest", "--help"})
		EXPECT_TRUE(contains(r.output, option)) << option << "\n" << r.output;
	EXPECT_FALSE(contains(r.output, "Can't use the game disc image")) << r.output;
	EXPECT_FALSE(std::filesystem::exists(program.dir / "brontal.ini"));
}

TEST(QvMainProgram, StartUpFailuresEndWithExitCodeOne)
{
	ProgramCopy program;
	struct Case
	{
		std::string env;
		std::string args;
		std::string expected;
	};
	const std::vector<Case> cases = {
		{"KW2X_HEADLESS=1", "", "[qv] Can't use the game disc image: No disc image selected."},
		{"KW2X_HEADLESS=1", "--iso nothing.iso",
			"[qv] Can't use the game disc image: Can't use this file: cannot read the file."},
		{"", "--no-launcher --launcher --iso nothing.iso", "[qv] Can't use the game disc image: "},
		{"KW2X_HEADLESS=1", "--elf ./sub/../missing.elf", "[qv] ELF not found: " + (program.dir / "missing.elf").string()},
	};
	for (const Case& c : cases)
	{
		const auto r = program.run(c.env, c.args);
		EXPECT_EQ(r.exitCode, 1) << c.args << ": " << r.output;
		EXPECT_TRUE(contains(r.output, c.expected)) << c.args << ": " << r.output;
	}
	// This build carries no release address tables (they come with the game
	// patches), so the region choice refuses to go on rather than patching blind.
	qvtest::writeFile(program.dir / "game.elf", "\x7f" "ELF");
	const auto r = program.run("KW2X_HEADLESS=1", "--elf game.elf");
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_TRUE(contains(r.output, "[qv] --elf: game.elf is neither boot ELF")) << r.output;
	EXPECT_TRUE(contains(r.output, "[qv] internal error: the guest address table for TQRA-20517 is incomplete")) << r.output;
}

TEST_F(QvMainInProcess, RunLoopEndingByItselfEndsTheProgramNormally)
{
	envsw::set("KW2X_HEADLESS", "1");
	envsw::set("QV_DUMP_RAM", (dir / "ram.bin").c_str());
	const std::string elf = (dir / "TQRA_205.17").string();
	EXPECT_EXIT(shelltest::runMain({"--elf", elf}), ::testing::ExitedWithCode(0), "");
	envsw::unset("KW2X_HEADLESS");
	envsw::unset("QV_DUMP_RAM");
	EXPECT_EQ(qvtest::readFile(g_marker), "closed") << "guest files are closed before the end";
	EXPECT_EQ(std::filesystem::file_size(dir / "ram.bin"), kQvGuestRamSize);
}

TEST_F(QvMainInProcess, ClosingTheGameWindowExitsWithZero)
{
	g_waitForStop = true;
	envsw::set("QV_DUMP_RAM", (dir / "missing-folder" / "ram.bin").c_str());
	const std::string elf = (dir / "TQRA_205.17").string();
	EXPECT_EXIT(shelltest::runMain({"--no-launcher", "--elf", elf}), ::testing::ExitedWithCode(0), "");
	envsw::unset("QV_DUMP_RAM");
	g_waitForStop = false;
	EXPECT_EQ(qvtest::readFile(g_marker), "closed");
}

// SIGTERM ends a headless run in an orderly way, also when the size asked
// for is one no window can have and the run goes on without one.
TEST_F(QvMainInProcess, SigtermEndsAHeadlessRunWithOrWithoutAWindow)
{
	for (const char* size : {"1280x896", "100000x100000"})
	{
		SCOPED_TRACE(size);
		g_stopBySignal = true;
		envsw::set("KW2X_HEADLESS", "1");
		envsw::set("QV_WINDOW_SIZE", size);
		const std::string elf = (dir / "TQRA_205.17").string();
		EXPECT_EXIT(shelltest::runMain({"--elf", elf}), ::testing::ExitedWithCode(0), "");
		envsw::unset("KW2X_HEADLESS");
		envsw::unset("QV_WINDOW_SIZE");
		g_stopBySignal = false;
		EXPECT_EQ(qvtest::readFile(g_seen), "stopped by the signal");
		EXPECT_EQ(qvtest::readFile(g_marker), "closed");
		std::filesystem::remove(g_marker);
	}
}

TEST_F(QvMainInProcess, AFileSystemErrorDuringStartUpIsAFatalException)
{
	// A name longer than the file system allows fails the "exists" test with an
	// error other than "not found".
	envsw::set("KW2X_HEADLESS", "1");
	EXPECT_EXIT(shelltest::runMain({"--elf", (dir / std::string(300, 'x')).string()}), ::testing::ExitedWithCode(1),
		"\\[qv\\] fatal exception: .*exists");
	envsw::unset("KW2X_HEADLESS");
}

TEST(QvMainProgram, ClosingTheGameWindowUnderARealXServer)
{
	if (qvtest::run("command -v Xvfb").exitCode != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb is not installed");
	char self[4096];
	const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';
	const auto r = qvtest::run("env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 " + testsupport::xvfbRun() +
							   qvtest::shellQuote(self) +
							   " --gtest_filter=QvMainInProcess.ClosingTheGameWindowExitsWithZero 2>&1");
	EXPECT_EQ(r.exitCode, 0) << r.output;
	EXPECT_TRUE(contains(r.output, "[  PASSED  ] 1 test")) << r.output;
}

// The whole start-up on the real runtime with a guest program built by the
// MIPS cross compiler; the run loop ends by itself (at the latest at its
// headless time limit) and the program ends normally.
TEST_F(QvMainInProcess, TheRealRuntimeRunsAGuestProgramUntilItsRunLoopEnds)
{
	std::filesystem::path elf;
	ASSERT_NO_FATAL_FAILURE(prepareSpinningGuest(elf));
	if (IsSkipped())
		return;
	EXPECT_EXIT(shelltest::runMain({"--elf", elf.string()}), ::testing::ExitedWithCode(0), "");
}

// The runtime reports through the log; the shell shows those lines where its
// own go, as the runtime once printed them itself.
TEST_F(QvMainInProcess, TheRuntimesReportsReachStandardError)
{
	std::filesystem::path elf;
	ASSERT_NO_FATAL_FAILURE(prepareSpinningGuest(elf));
	if (IsSkipped())
		return;
	// The suite itself shows the log's lines: off here, the shell must turn them on.
	EXPECT_EXIT(
		{
			Log::SetStandardStreamsLevel(LOGLEVEL_NONE);
			shelltest::runMain({"--elf", elf.string()});
		},
		::testing::ExitedWithCode(0), "\\[headless\\] time limit reached \\(1s\\)");
}

// The real runtime runs a guest program that writes its saves through the
// SDK's stdio and its memory-card library, never closes the files and exits;
// the program then ends through its shutdown, which runs no destructors.
TEST_F(QvMainInProcess, AGuestFileLeftOpenIsOnDiskAfterTheShutdown)
{
	const auto cards = dir / "cards";
	std::filesystem::create_directories(cards);
	qvSetRuntimeFactoryForTesting(nullptr);
	runUnclosedSave(cards, 0, "");
	EXPECT_EQ(qvtest::readFile(cards / "SAVE.BIN"), "brontal save 0001");
	EXPECT_EQ(qvtest::readFile(cards / "CARD.SAV"), "brontal card 0002");
}

namespace
{
	// The real runtime, whose run loop throws once the guest has run: the
	// files the guest left open are still open when the exception leaves it.
	class RunLoopThatThrows final : public shelltest::RealRuntimeAround
	{
	public:
		using RealRuntimeAround::RealRuntimeAround;
		void run() override
		{
			real().run();
			throw std::runtime_error("the run loop broke down");
		}
	};
} // namespace

// The same program over shorter older saves, but the run loop throws on the
// game thread after it: the program ends with code 1 by the fatal
// exception's way out, which closes what the guest left open as the shutdown
// does. Both saves hold their new bytes, and no staging copy is left.
TEST_F(QvMainInProcess, AGuestFileLeftOpenIsOnDiskAfterAFatalException)
{
	const auto cards = dir / "cards";
	qvtest::writeFile(cards / "SAVE.BIN", "old stdio save");
	qvtest::writeFile(cards / "CARD.SAV", "old card");
	qvSetRuntimeFactoryForTesting(&shelltest::makeAroundRealRuntime<RunLoopThatThrows>);
	runUnclosedSave(cards, 1, "\\[qv\\] fatal exception: the run loop broke down");
	EXPECT_EQ(qvtest::readFile(cards / "SAVE.BIN"), "brontal save 0001");
	EXPECT_EQ(qvtest::readFile(cards / "CARD.SAV"), "brontal card 0002");
	EXPECT_EQ(testsupport::saveStagingCopies(cards), std::vector<std::filesystem::path>{});
}

TEST_F(QvMainInProcess, TheRuntimeSeesTheDecidedEnvironmentAndWindow)
{
	struct Case
	{
		const char* vif1; // null: unset
		std::string ini;
		std::string seen;
	};
	const std::vector<Case> cases = {
		{nullptr, "", "vif1=1 headless=1"},
		{"", "[Display]\nThreadedGraphics=0\n", "vif1=0 headless=1"},
		{"0", "[Display]\nThreadedGraphics=1\n", "vif1=0 headless=1"},
		// Windowed with Width 0: three quarters of the (dummy driver's 1024x768) desktop.
		{nullptr, "[Display]\nWindowMode=windowed\nWidth=0\nHeight=720\n", "vif1=1 headless=1 window=768x576"},
	};
	const std::string elf = (dir / "TQRA_205.17").string();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.ini);
		qvtest::writeFile(dir / "brontal.ini", c.ini);
		if (c.vif1)
			envsw::set("KW2X_VIF1_THREAD", c.vif1);
		else
			envsw::unset("KW2X_VIF1_THREAD");
		const bool windowed = c.seen.find("window=") != std::string::npos;
		if (!windowed)
			envsw::set("KW2X_HEADLESS", "1");
		EXPECT_EXIT(shelltest::runMain({"--no-launcher", "--elf", elf}), ::testing::ExitedWithCode(0), "");
		envsw::unset("KW2X_HEADLESS");
		envsw::unset("KW2X_VIF1_THREAD");
		const std::string seen = qvtest::readFile(g_seen);
		if (windowed)
		{
			EXPECT_EQ(seen, c.seen);
		}
		else
		{
			EXPECT_EQ(seen.substr(0, c.seen.size()), c.seen) << seen;
		}
	}
}

// Without any display an interactive start fails and says why: SDL's
// fallback to a driver that shows nothing is taken only when
// SDL_VIDEODRIVER asks for it.
TEST_F(QvMainInProcess, WithoutADisplayAnInteractiveStartFails)
{
	// A fresh process each: SDL starts its video anew there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const std::string elf = (dir / "TQRA_205.17").string();
	const std::string refused = "no display could be opened \\(neither DISPLAY nor WAYLAND_DISPLAY is set\\): SDL fell back "
								"to its \"offscreen\" video driver, which shows no window";
	struct Case
	{
		const char* driver; // null: unset
		std::vector<std::string> args;
		int exitCode;
		std::string says;
	};
	const std::vector<Case> cases = {
		{nullptr, {"--no-launcher", "--elf", elf}, 1, "\\[qv\\] SDL video init failed: " + refused},
		{nullptr, {"--elf", elf}, 1,
			"\\[qv\\] the launcher is not shown: " + refused + ".*\\[qv\\] SDL video init failed: " + refused},
		{"offscreen", {"--no-launcher", "--elf", elf}, 0, ""},
		{"dummy", {"--elf", elf}, 0, "the launcher is not shown: SDL's \"dummy\" video driver shows no window"},
	};
	qvtest::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr), session("XDG_RUNTIME_DIR", nullptr);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.driver ? c.driver : "(unset)");
		qvtest::ScopedEnv driver("SDL_VIDEODRIVER", c.driver);
		// A start-up failure returns its code from main.
		EXPECT_EXIT(std::exit(shelltest::runMain(c.args)), ::testing::ExitedWithCode(c.exitCode), c.says);
	}
}

// The stack samples go into the working folder's work folder; without one
// the run says that none are written.
TEST_F(QvMainInProcess, SamplingWithoutAWorkFolderSaysSo)
{
	const std::string elf = (dir / "TQRA_205.17").string();
	envsw::set("KW2X_HEADLESS", "1");
	for (const bool workFolder : {false, true})
	{
		SCOPED_TRACE(workFolder ? "with a work folder" : "without one");
		const std::filesystem::path run = dir / (workFolder ? "with" : "without");
		std::filesystem::create_directories(workFolder ? run / "work" : run);
		EXPECT_EXIT(
			{
				std::filesystem::current_path(run);
				shelltest::runMain({"--sample", "1000", "--elf", elf});
			},
			::testing::ExitedWithCode(0),
			workFolder ? ::testing::Matcher<const std::string&>(::testing::Not(::testing::HasSubstr("--sample")))
					   : ::testing::HasSubstr("[qv] --sample: the stack samples go into work/stacks.txt, but " + run.string() +
											  " has no folder named work; none are written until it is made"));
	}
	envsw::unset("KW2X_HEADLESS");
}
