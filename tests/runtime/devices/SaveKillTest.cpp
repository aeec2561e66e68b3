// A game killed while it saves, through the SDK's stdio, the file calls or
// the memory-card library: a child process saves and is killed at a chosen
// or a free moment; the next start reads back the old save or the new one,
// whole, and finds no staging copy left.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/devices/SaveStaging.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/SaveStagingCopies.h"
#include "support/TestSupport.h"
#include "tests/runtime/devices/SaveGuestCalls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	using savetest::Road;
	using savetest::kPath, savetest::kMode, savetest::kBytes;

	struct Save
	{
		Road road;
		const char* guestPath; // stdio and fio; the card road names the file in its own folder
		const char* folder;    // below the test's folder: where the file lands
	};

	constexpr uint32_t kChunk = 16;
	constexpr const char* kName = "DEMO.SAV";

	struct Guest : savetest::GuestCalls
	{

		// The steps of one save: open with truncation, the bytes in chunks,
		// close. Step i runs when `step(i)` is called; false when it fails.
		int64_t handle = 0;
		bool step(const Save& s, size_t i, size_t steps, uint32_t length)
		{
			const uint32_t chunk = static_cast<uint32_t>(i - 1) * kChunk;
			const uint32_t n = std::min(kChunk, length - std::min(length, chunk));
			switch (s.road)
			{
			case Road::Stdio:
				if (i == 0)
					return (handle = call(kw2_stubs::fopen, {string(kPath, s.guestPath), string(kMode, "wb")})) != 0;
				if (i + 1 == steps)
					return call(kw2_stubs::fclose, {static_cast<uint32_t>(handle)}) == 0;
				return call(kw2_stubs::fwrite, {kBytes + chunk, 1, n, static_cast<uint32_t>(handle)}) == n;
			case Road::Fio:
				if (i == 0)
					return (handle = call(kw2_syscalls::fioOpen, {string(kPath, s.guestPath), 0x602})) >= 3;
				if (i + 1 == steps)
					return call(kw2_syscalls::fioClose, {static_cast<uint32_t>(handle)}) == 0;
				return call(kw2_syscalls::fioWrite, {static_cast<uint32_t>(handle), kBytes + chunk, n}) == n;
			case Road::Card:
				if (i == 0)
					return (handle = card(kw2_stubs::hvkMcOpen, {0, 0, string(kPath, std::string("/") + kName), 0x602})) >= 1;
				if (i + 1 == steps)
					return card(kw2_stubs::hvkMcClose, {static_cast<uint32_t>(handle)}) == 0;
				return card(kw2_stubs::hvkMcWrite, {static_cast<uint32_t>(handle), kBytes + chunk, n}) == static_cast<int32_t>(n);
			}
			return false;
		}

		// What the next start reads back through the same road; `ok` false
		// when the save cannot be opened or read.
		std::string readBack(const Save& s, bool& ok)
		{
			std::memset(ram + kBytes, 0, 0x1000);
			int64_t got = -1;
			ok = false;
			switch (s.road)
			{
			case Road::Stdio:
				if (const int64_t f = call(kw2_stubs::fopen, {string(kPath, s.guestPath), string(kMode, "rb")}))
				{
					got = call(kw2_stubs::fread, {kBytes, 1, 0x1000, static_cast<uint32_t>(f)});
					ok = call(kw2_stubs::fclose, {static_cast<uint32_t>(f)}) == 0;
				}
				break;
			case Road::Fio:
				if (const int64_t fd = call(kw2_syscalls::fioOpen, {string(kPath, s.guestPath), 1}); fd >= 3)
				{
					got = call(kw2_syscalls::fioRead, {static_cast<uint32_t>(fd), kBytes, 0x1000});
					ok = call(kw2_syscalls::fioClose, {static_cast<uint32_t>(fd)}) == 0;
				}
				break;
			case Road::Card:
				if (const int32_t h = card(kw2_stubs::hvkMcOpen, {0, 0, string(kPath, std::string("/") + kName), 1}); h >= 1)
				{
					got = card(kw2_stubs::hvkMcRead, {static_cast<uint32_t>(h), kBytes, 0x1000});
					ok = card(kw2_stubs::hvkMcClose, {static_cast<uint32_t>(h)}) == 0;
				}
				break;
			}
			ok = ok && got >= 0;
			return ok ? std::string(reinterpret_cast<const char*>(ram + kBytes), static_cast<size_t>(got)) : std::string();
		}
	};

	std::string content(size_t length, uint32_t seed)
	{
		std::mt19937 rng(seed);
		std::string s(length, '\0');
		for (char& c : s)
			c = static_cast<char>('A' + rng() % 26);
		return s;
	}

	void writeByte(int fd)
	{
		const char b = 1;
		while (::write(fd, &b, 1) < 0 && errno == EINTR)
		{
		}
	}
	bool readByte(int fd)
	{
		char b;
		ssize_t n;
		while ((n = ::read(fd, &b, 1)) < 0 && errno == EINTR)
		{
		}
		return n == 1;
	}
} // namespace

TEST(SaveKill, AKilledSaveLeavesTheOldOrTheNewSaveAndTheNextStartNoCopy)
{
	savetest::SaveMachine machine;
	ASSERT_NO_FATAL_FAILURE(machine.start(fs::path("cards") / "mc0"));
	KW2Runtime& rt = machine.rt;
	const testsupport::TempDir& dir = machine.dir;
	Guest guest{{rt, rt.memory.rdram()}};
	// The handlers' own lines stay out of the test's output.
	auto quietly = [](auto&& f) {
		testing::internal::CaptureStdout();
		f();
		testing::internal::GetCapturedStdout();
	};
	quietly([&] { guest.call(kw2_stubs::hvkMcInit, {}); });

	const Save saves[] = {
		{Road::Stdio, "mc0:DEMO.SAV", "cards/mc0"},
		{Road::Fio, "mc0:DEMO.SAV", "cards/mc0"},
		{Road::Card, nullptr, "cards/mc0"},
		{Road::Stdio, "host0:DEMO.SAV", "host"},
		{Road::Fio, "host0:DEMO.SAV", "host"},
	};
	constexpr int kTrials = 16;
	std::mt19937 rng(44);
	int leftACopy = 0, keptTheOld = 0, tookTheNew = 0;
	for (const Save& save : saves)
	{
		const fs::path file = dir / save.folder / kName;
		std::string before = content(47, 1);
		testsupport::writeFile(file, before);
		for (int trial = 0; trial < kTrials; ++trial)
		{
			SCOPED_TRACE(testing::Message() << save.folder << " road " << static_cast<int>(save.road) << " trial " << trial);
			const std::string after = content(256, 100 + static_cast<uint32_t>(trial));
			const size_t steps = 2 + (after.size() + kChunk - 1) / kChunk;
			// Even trials: the child waits for each step and is killed between two
			// of them. Odd trials: it runs free and the kill lands where it lands.
			const bool stepped = trial % 2 == 0;
			const size_t allowed = rng() % (steps + 1);
			int go[2], done[2];
			ASSERT_EQ(::pipe(go), 0);
			ASSERT_EQ(::pipe(done), 0);
			std::fflush(nullptr);
			const pid_t child = ::fork();
			ASSERT_GE(child, 0);
			if (child == 0)
			{
				// The child never returns into the test: it ends here, or is killed.
				::close(go[1]);
				::close(done[0]);
				if (!std::freopen("/dev/null", "w", stdout))
					::_exit(5);
				try
				{
					std::memcpy(guest.ram + kBytes, after.data(), after.size());
					for (size_t i = 0; i < steps; ++i)
					{
						if (stepped && !readByte(go[0]))
							::_exit(3);
						if (!guest.step(save, i, steps, static_cast<uint32_t>(after.size())))
							::_exit(2);
						writeByte(done[1]);
					}
				}
				catch (...)
				{
					::_exit(4);
				}
				::_exit(0);
			}
			::close(go[0]);
			::close(done[1]);
			size_t finished = 0;
			for (; finished < allowed; ++finished)
			{
				if (stepped)
					writeByte(go[1]);
				if (!readByte(done[0]))
					break;
			}
			::kill(child, SIGKILL);
			int status = 0;
			ASSERT_EQ(::waitpid(child, &status, 0), child);
			::close(go[1]);
			::close(done[0]);
			ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "a step failed: " << WEXITSTATUS(status);
			if (!testsupport::saveStagingCopies(dir.path()).empty())
				++leftACopy;

			// The next start: the card is opened, then the save read back.
			bool ok = false;
			std::string got;
			quietly([&] {
				resetMcStateForTesting();
				guest.call(kw2_stubs::hvkMcInit, {});
				got = guest.readBack(save, ok);
			});
			ASSERT_TRUE(ok) << "the save cannot be read back";
			ASSERT_TRUE(got == before || got == after) << got.size() << " bytes: " << got;
			if (stepped)
			{
				EXPECT_EQ(got, finished == steps ? after : before) << "killed after " << finished << " of " << steps << " steps";
			}
			(got == after ? tookTheNew : keptTheOld) += 1;
			EXPECT_EQ(testsupport::saveStagingCopies(dir.path()), std::vector<fs::path>{});
			before = got;
		}
	}
	resetMcStateForTesting();
	// The seeded moments reach both outcomes, and kills that left a copy.
	EXPECT_GT(keptTheOld, 0);
	EXPECT_GT(tookTheNew, 0);
	EXPECT_GT(leftACopy, 0);
}
