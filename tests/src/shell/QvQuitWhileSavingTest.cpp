// The program quit while the game writes a save, through the SDK's stdio, the
// file calls or the memory-card library: the real start-up, runtime and
// shutdown run a guest program that saves one step at a time as the test
// allows, and the quit (the one a window close makes) or an exception out of
// the run loop lands after a chosen step. Every file is then the old save or
// the new one, whole, and no staging copy is left.

#include "common/Log.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/SaveStaging.h"
#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/support/QvTestSupport.h"
#include "ShellMainRun.h"
#include "support/SaveStagingCopies.h"
#include "tools/kw2gen/ElfImage.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

class KW2Runtime;
// The translated guest program of programs/paced_save.ee.c.
void registerGuestProgram_paced_save(KW2Runtime* runtime);

namespace
{
	namespace fs = std::filesystem;

	// The program's save and its steps.
	constexpr uint32_t kPieces = 48, kPiece = 512;
	constexpr uint32_t kOpen = 1, kClose = 2 + kPieces;

	std::string newSave()
	{
		std::string s(kPieces * kPiece, '\0');
		for (uint32_t i = 0; i < s.size(); ++i)
			s[i] = static_cast<char>(static_cast<uint8_t>(i * 31u + 7u));
		return s;
	}

	enum class After
	{
		GameFinishes, // the game goes on writing once the quit is taken
		GameStalls,   // it never gets further: the wait for it runs out
		LoopThrows,   // an exception leaves the run loop while the game waits
		GameThrows,   // the game's own thread fails with an exception
	};

	struct Plan
	{
		uint32_t road = 1;
		uint32_t stopAfter = 0; // steps done when the quit comes
		After after = After::GameFinishes;
		bool timeLimit = false; // the headless time limit quits, not the player
	};
	Plan g_plan;
	std::atomic<bool> g_graceStarted{false};
	std::atomic<bool> g_throwAtHeartbeat{false};

	void watchLog(LogLevel, ConsoleColour, std::string_view line)
	{
		if (line.find("[run] the game is writing") != std::string_view::npos)
			g_graceStarted = true;
		if (g_throwAtHeartbeat && line.find("[headless] t=") != std::string_view::npos)
		{
			g_throwAtHeartbeat = false;
			throw std::runtime_error("the heartbeat broke down");
		}
	}

	// The program's paced_step: step 0 asks for the road; step s is allowed
	// once the test allows it, and asking for it tells that s - 1 are done.
	struct Pace
	{
		std::mutex mutex;
		std::condition_variable changed;
		uint32_t allowed = 0;
		uint32_t done = 0;
		bool over = false;
	};
	Pace g_pace;

	void pacedStep(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t step = ctx->gprWord(GPR_A0);
		std::unique_lock lock(g_pace.mutex);
		if (step == 0)
			return ctx->setResult(static_cast<int32_t>(g_plan.road));
		if (g_plan.after == After::GameThrows && step > g_plan.stopAfter)
			throw std::runtime_error("the game broke down");
		g_pace.done = std::max(g_pace.done, step - 1);
		g_pace.changed.notify_all();
		// A short wait, then the game asks again: it stays stoppable.
		const bool allowed =
			g_pace.changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return g_pace.allowed >= step; });
		ctx->setResult(allowed ? 1 : 0);
	}

	void allow(uint32_t step)
	{
		std::lock_guard lock(g_pace.mutex);
		g_pace.allowed = step;
		g_pace.changed.notify_all();
	}

	// The real runtime, with the test as the player who quits.
	class QuitWhileSaving final : public shelltest::RealRuntimeAround
	{
	public:
		using RealRuntimeAround::RealRuntimeAround;
		void run() override
		{
			KW2Runtime* rt = kw2Runtime();
			const auto step = kw2gen::ElfImage::load(PACED_SAVE_ELF).symbols;
			const auto it = std::find_if(step.begin(), step.end(), [](const auto& sym) { return sym.name == "paced_step"; });
			if (it == step.end() || !replaceRecompiledFunction(rt, it->address, pacedStep))
				throw std::runtime_error("paced_step cannot be bound");
			if (g_plan.after == After::GameStalls)
				rt->setSaveCloseGrace(std::chrono::milliseconds(50));
			allow(g_plan.stopAfter);
			std::thread player([&] {
				{
					std::unique_lock lock(g_pace.mutex);
					g_pace.changed.wait(lock, [] { return g_pace.done >= g_plan.stopAfter || g_pace.over; });
				}
				if (g_plan.after == After::GameThrows)
					return;
				if (g_plan.after == After::LoopThrows)
				{
					g_throwAtHeartbeat = true;
					return;
				}
				if (!g_plan.timeLimit)
					requestStop();
				if (g_plan.after != After::GameFinishes)
					return;
				while (!g_graceStarted && !overNow())
					std::this_thread::yield();
				allow(kClose);
			});
			struct Join
			{
				std::thread& player;
				~Join()
				{
					{
						std::lock_guard lock(g_pace.mutex);
						g_pace.over = true;
						g_pace.changed.notify_all();
					}
					player.join();
				}
			} join{player};
			real().run();
		}
		static bool overNow()
		{
			std::lock_guard lock(g_pace.mutex);
			return g_pace.over;
		}
	};

	class QvQuitWhileSaving : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A death test run in a fresh process works in its parent's folder.
			if (const auto inherited = envsw::value("QV_QUIT_TEST_FOLDER"))
				dir = *inherited;
			else
			{
				m_made.emplace();
				dir = m_made->path();
				envsw::set("QV_QUIT_TEST_FOLDER", dir.c_str());
			}
			cards = dir / "cards";
			qvSetSettingsPathForTesting(dir / "brontal.ini");
			qvSetRuntimeFactoryForTesting(&shelltest::makeAroundRealRuntime<QuitWhileSaving>);
			qvSetAddrRecordsForTesting(shelltest::filledAddrs(), shelltest::filledAddrs());
			envsw::set("KW2X_HEADLESS", "1");
			envsw::set("QV_GS", "cpu");
			envsw::set("QV_MC_ROOT", cards.c_str());
			fs::create_directories(cards);
		}
		void TearDown() override
		{
			if (m_made)
				envsw::unset("QV_QUIT_TEST_FOLDER");
			envsw::unset("KW2X_HEADLESS");
			envsw::unset("QV_GS");
			envsw::unset("QV_MC_ROOT");
			qvSetSettingsPathForTesting({});
			qvSetRuntimeFactoryForTesting(nullptr);
			qvSetAddrRecordsForTesting(QvAddrs{}, QvAddrs{});
		}

		// One run of the program under the plan, ended as `exitCode` and
		// `message` say; what the save then holds.
		std::string runAndRead(const Plan& plan, int exitCode, const char* message)
		{
			const std::string old = "the old save, " + std::to_string(plan.stopAfter);
			qvtest::writeFile(cards / "SAVE.BIN", old);
			EXPECT_EXIT(
				{
					g_plan = plan;
					Log::SetHostCallback(LOGLEVEL_INFO, watchLog);
					registerGuestProgram_paced_save(nullptr);
					shelltest::runMain({"--elf", PACED_SAVE_ELF});
				},
				::testing::ExitedWithCode(exitCode), message);
			EXPECT_EQ(testsupport::saveStagingCopies(cards), std::vector<fs::path>{});
			const std::string got = qvtest::readFile(cards / "SAVE.BIN");
			EXPECT_TRUE(got == old || got == newSave()) << got.size() << " bytes";
			return got == old ? "old" : got == newSave() ? "new" : "cut";
		}

		fs::path dir;
		fs::path cards;

	private:
		std::optional<qvtest::TempDir> m_made;
	};
} // namespace

// Quits after a chosen number of steps: before the open, after the open, after
// some of the pieces, after all of them, after the close. The game that goes
// on finishes its save within the wait; the one that stalls keeps the old.
TEST_F(QvQuitWhileSaving, AQuitAtAnyStepLeavesTheOldSaveOrTheNewWhole)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	struct Row
	{
		uint32_t stopAfter;
		After after;
		const char* expected;
	};
	const Row rows[] = {
		{0, After::GameFinishes, "old"},
		{kOpen, After::GameFinishes, "old"},
		{kOpen + 1, After::GameFinishes, "new"},
		{kOpen + 1, After::GameStalls, "old"},
		{kOpen + 24, After::GameFinishes, "new"},
		{kOpen + 24, After::GameStalls, "old"},
		{kClose - 1, After::GameFinishes, "new"},
		{kClose - 1, After::GameStalls, "old"},
		{kClose, After::GameStalls, "new"},
	};
	const char* roads[] = {"", "stdio", "file calls", "card", "stdio flushing each piece", "card flushing each piece"};
	int outcomes[2] = {0, 0};
	for (uint32_t road = 1; road <= 5; ++road)
		for (const Row& row : rows)
		{
			SCOPED_TRACE(testing::Message() << roads[road] << ", quit after " << row.stopAfter << " steps, "
											<< (row.after == After::GameFinishes ? "the game goes on" : "the game stalls"));
			const std::string got = runAndRead({road, row.stopAfter, row.after}, 0, "");
			EXPECT_EQ(got, row.expected);
			outcomes[got == "new"] += 1;
		}
	EXPECT_GT(outcomes[0], 0);
	EXPECT_GT(outcomes[1], 0);
}

// An exception out of the run loop while the game has its save half written:
// the game is stopped and joined, the program ends by the fatal exception's
// way out with code 1, and the half-written save keeps the old file.
TEST_F(QvQuitWhileSaving, AnExceptionOutOfTheRunLoopMidSaveKeepsTheOldSave)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	// A heartbeat each second (when this process has not read the setting yet).
	envsw::set("KW2X_HEADLESS_INTERVAL", "1");
	for (uint32_t road = 1; road <= 3; ++road)
	{
		SCOPED_TRACE(road);
		EXPECT_EQ(runAndRead({road, kOpen + 24, After::LoopThrows}, 1, "\\[qv\\] fatal exception: the heartbeat broke down"),
			"old");
	}
	envsw::unset("KW2X_HEADLESS_INTERVAL");
}

// An exception on the game's thread half way through a save ends the program
// with a failing status, and the half-written save keeps the old file.
TEST_F(QvQuitWhileSaving, AnExceptionOnTheGameThreadEndsWithAFailingStatus)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	for (uint32_t road = 1; road <= 3; ++road)
	{
		SCOPED_TRACE(road);
		EXPECT_EQ(runAndRead({road, kOpen + 24, After::GameThrows}, 1, "Error during program execution: the game broke down"),
			"old");
	}
}

// The headless time limit ends the run while the game is half way through
// its save: the same shutdown as a window close.
class QvQuitAtTheTimeLimit : public QvQuitWhileSaving, public ::testing::WithParamInterface<After>
{
};

TEST_P(QvQuitAtTheTimeLimit, HalfWayThroughASave)
{
	// The time limit is read once per process: a fresh one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	envsw::set("KW2X_HEADLESS_SECONDS", "1");
	// The card, without and with a flush after each piece.
	for (uint32_t road : {3u, 5u})
	{
		SCOPED_TRACE(road);
		Plan plan{road, kOpen + 24, GetParam(), true};
		EXPECT_EQ(runAndRead(plan, 0, "time limit reached"), GetParam() == After::GameFinishes ? "new" : "old");
	}
	envsw::unset("KW2X_HEADLESS_SECONDS");
}

INSTANTIATE_TEST_SUITE_P(GameGoesOnOrStalls, QvQuitAtTheTimeLimit, ::testing::Values(After::GameFinishes, After::GameStalls),
	[](const auto& info) { return info.param == After::GameFinishes ? std::string("GameGoesOn") : std::string("GameStalls"); });
