// The shutdown's close of the files a game left open, through the SDK's
// stdio, the file calls and the memory-card library: after the game's own end
// a copy takes its file's place; after a stop from outside every copy left
// open keeps the old file, flushed or not.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/devices/SaveStaging.h"
#include "runtime/sdk/GuestStdio.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"
#include "tests/runtime/devices/SaveGuestCalls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <string>

namespace fs = std::filesystem;

namespace
{
	using savetest::Road;
	using savetest::kPath, savetest::kMode, savetest::kBytes;


	struct Guest : savetest::GuestCalls
	{
		uint32_t bytes(const std::string& s)
		{
			std::memcpy(ram + kBytes, s.data(), s.size());
			return static_cast<uint32_t>(s.size());
		}

		int64_t open(Road road)
		{
			switch (road)
			{
			case Road::Stdio: return call(kw2_stubs::fopen, {string(kPath, "mc0:SAVE.BIN"), string(kMode, "wb")});
			case Road::Fio: return call(kw2_syscalls::fioOpen, {string(kPath, "mc0:SAVE.BIN"), 0x602});
			case Road::Card: return card(kw2_stubs::hvkMcOpen, {0, 0, string(kPath, "/SAVE.BIN"), 0x602});
			}
			return -1;
		}
		void write(Road road, int64_t h, const std::string& s)
		{
			const uint32_t n = bytes(s), handle = static_cast<uint32_t>(h);
			switch (road)
			{
			case Road::Stdio: call(kw2_stubs::fwrite, {kBytes, 1, n, handle}); break;
			case Road::Fio: call(kw2_syscalls::fioWrite, {handle, kBytes, n}); break;
			case Road::Card: card(kw2_stubs::hvkMcWrite, {handle, kBytes, n}); break;
			}
		}
		void flush(Road road, int64_t h)
		{
			if (road == Road::Stdio)
				call(kw2_stubs::fflush, {static_cast<uint32_t>(h)});
			else if (road == Road::Card)
				card(kw2_stubs::hvkMcFlush, {static_cast<uint32_t>(h)});
		}
	};
} // namespace

TEST(SaveShutdown, OpenCopiesEndByHowTheGameStopped)
{
	savetest::SaveMachine machine;
	ASSERT_NO_FATAL_FAILURE(machine.start("mc0"));
	KW2Runtime& rt = machine.rt;
	const testsupport::TempDir& dir = machine.dir;
	Guest guest{{rt, rt.memory.rdram()}};
	testing::internal::CaptureStdout();
	guest.call(kw2_stubs::hvkMcInit, {});

	// What the game does before the stop: a list of writes ("" flushes).
	struct Row
	{
		std::vector<std::string> steps;
		OpenSaveEnd end;
		const char* expected; // null: the old save
		const char* fio;      // the file calls have no flush of their own
	};
	const Row rows[] = {
		{{}, OpenSaveEnd::KeepUnfinished, nullptr, nullptr},
		{{"half"}, OpenSaveEnd::KeepUnfinished, nullptr, nullptr},
		{{"whole", ""}, OpenSaveEnd::KeepUnfinished, nullptr, nullptr},
		{{"whole", "", "more"}, OpenSaveEnd::KeepUnfinished, nullptr, nullptr},
		{{}, OpenSaveEnd::Commit, "", ""},
		{{"half"}, OpenSaveEnd::Commit, "half", "half"},
		{{"whole", "", "more"}, OpenSaveEnd::Commit, "wholemore", "wholemore"},
	};
	const fs::path save = dir / "mc0" / "SAVE.BIN";
	for (Road road : {Road::Stdio, Road::Fio, Road::Card})
		for (const Row& row : rows)
		{
			SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(road) << ", " << row.steps.size()
											<< " steps, " << (row.end == OpenSaveEnd::Commit ? "own end" : "stopped"));
			testsupport::writeFile(save, "the old save");
			const int64_t h = guest.open(road);
			ASSERT_GT(h, 0);
			for (const std::string& s : row.steps)
				s.empty() ? guest.flush(road, h) : guest.write(road, h, s);
			testing::internal::CaptureStderr();
			kw2_stubs::closeAllGuestFiles(row.end);
			closeAllCardHandles(row.end);
			rt.fioFiles.clear(row.end);
			testing::internal::GetCapturedStderr();
			const char* expected = road == Road::Fio ? row.fio : row.expected;
			EXPECT_EQ(testsupport::readFile(save), expected ? expected : "the old save");
			for (const auto& e : fs::directory_iterator(dir / "mc0"))
				EXPECT_FALSE(isSaveStagingName(e.path().filename().string())) << e.path();
		}
	testing::internal::GetCapturedStdout();
	resetMcStateForTesting();
}
