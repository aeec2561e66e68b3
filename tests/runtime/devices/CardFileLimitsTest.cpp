// A card holds regular files no larger than the card, through the SDK's
// stdio, the file calls and the memory-card library alike: a FIFO or a file
// larger than the card does not open (and a FIFO never holds the game up),
// and no write grows a file past the card's capacity.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/devices/SaveStaging.h"
#include "runtime/sdk/GuestStdio.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"
#include "tests/runtime/devices/SaveGuestCalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	using savetest::Road;
	using savetest::kPath, savetest::kMode, savetest::kBytes;

	// Puts the three file interfaces behind one set of operations, so a test can loop over them
	// and expect the same behaviour from each.
	struct Guest : savetest::GuestCalls
	{
		// A handle or descriptor above 0, or 0 when the open is refused.
		int64_t open(Road road, bool write)
		{
			int64_t h = -1;
			switch (road)
			{
			case Road::Stdio:
				// Mode r+b opens an existing file for writing without truncating it, so the size
				// checks see what the open itself did.
				h = call(kw2_stubs::fopen, {string(kPath, "mc0:SAVE.BIN"), string(kMode, write ? "r+b" : "rb")});
				break;
			case Road::Fio: h = call(kw2_syscalls::fioOpen, {string(kPath, "mc0:SAVE.BIN"), write ? 0x2u : 1u}); break;
			// The card call takes a path without the device prefix; it names the same file as
			// mc0:SAVE.BIN.
			case Road::Card: h = card(kw2_stubs::hvkMcOpen, {0, 0, string(kPath, "/SAVE.BIN"), write ? 0x2u : 1u}); break;
			}
			return h > 0 ? h : 0;
		}
		void close(Road road, int64_t h)
		{
			const auto handle = static_cast<uint32_t>(h);
			switch (road)
			{
			case Road::Stdio: call(kw2_stubs::fclose, {handle}); break;
			case Road::Fio: call(kw2_syscalls::fioClose, {handle}); break;
			case Road::Card: card(kw2_stubs::hvkMcClose, {handle}); break;
			}
		}
		void seek(Road road, int64_t h, uint32_t at)
		{
			const auto handle = static_cast<uint32_t>(h);
			switch (road)
			{
			// The final 0 in each of the three calls means that the offset counts from the start
			// of the file.
			case Road::Stdio: call(kw2_stubs::fseek, {handle, at, 0}); break;
			case Road::Fio: call(kw2_syscalls::fioLseek, {handle, at, 0}); break;
			case Road::Card: card(kw2_stubs::hvkMcSeek, {handle, at, 0}); break;
			}
		}
		// Bytes written, or the road's refusal (stdio 0, the file calls -1, the card -5).
		int64_t write(Road road, int64_t h, uint32_t n)
		{
			const auto handle = static_cast<uint32_t>(h);
			switch (road)
			{
			// With an element size of 1 the returned element count is also the byte count.
			case Road::Stdio: return call(kw2_stubs::fwrite, {kBytes, 1, n, handle});
			case Road::Fio: return call(kw2_syscalls::fioWrite, {handle, kBytes, n});
			case Road::Card: return card(kw2_stubs::hvkMcWrite, {handle, kBytes, n});
			}
			return 0;
		}
	};

	constexpr Road kRoads[] = {Road::Stdio, Road::Fio, Road::Card};
	// Indexed by the Road value, so the order has to follow the enum; the table of refusals in the
	// last test depends on it too.
	const char* const kRoadNames[] = {"stdio", "file calls", "card"};

	struct CardFileLimits : ::testing::Test
	{
		void SetUp() override
		{
			ASSERT_NO_FATAL_FAILURE(machine.start("mc0"));
			guest.call(kw2_stubs::hvkMcInit, {});
		}
		void TearDown() override
		{
			// The open files and card state are not all owned by the fixture, so whatever a failed
			// test leaves open has to be closed here before the next one starts.
			kw2_stubs::closeAllGuestFiles();
			closeAllCardHandles();
			machine.rt.fioFiles.clear();
			resetMcStateForTesting();
		}
		fs::path save() const { return machine.dir / "mc0" / "SAVE.BIN"; }

		savetest::SaveMachine machine;
		// Declared after machine because it is built from machine.rt. RAM exists only once SetUp
		// has started the machine, so the pointer starts null and each test fills it in first.
		Guest guest{{machine.rt, nullptr}};
	};
} // namespace

TEST_F(CardFileLimits, OnlyRegularFilesTheCardHoldsOpen)
{
	guest.ram = machine.rt.memory.rdram();
	enum class Kind
	{
		Fifo,
		LargerThanTheCard,
		AsLargeAsTheCard,
	};
	struct Row
	{
		Kind kind;
		bool opens;
	};
	// The limit is inclusive: a file of exactly the capacity opens, and one byte more is refused.
	const Row rows[] = {{Kind::Fifo, false}, {Kind::LargerThanTheCard, false}, {Kind::AsLargeAsTheCard, true}};
	for (const Row& row : rows)
		for (Road road : kRoads)
			for (bool write : {false, true})
			{
				SCOPED_TRACE(testing::Message() << kRoadNames[static_cast<int>(road)] << ", kind "
												<< static_cast<int>(row.kind) << (write ? ", write" : ", read"));
				std::error_code ec;
				// Clears away the previous round's file, since mkfifo fails on a name that exists.
				// The error code keeps a failed removal from throwing.
				fs::remove(save(), ec);
				int holder = -1;
				if (row.kind == Kind::Fifo)
				{
					ASSERT_EQ(::mkfifo(save().c_str(), 0600), 0);
					// Its other end held open: an open that waits for a writer would not show.
					holder = ::open(save().c_str(), O_RDWR | O_NONBLOCK);
					ASSERT_GE(holder, 0);
				}
				else
				{
					testsupport::writeFile(save(), "");
					// Sets the length without writing the contents.
					fs::resize_file(save(), kMcCardCapacity + (row.kind == Kind::LargerThanTheCard ? 1 : 0));
				}
				const int64_t h = guest.open(road, write);
				EXPECT_EQ(h > 0, row.opens);
				if (h > 0)
					guest.close(road, h);
				if (holder >= 0)
					::close(holder);
				// Looks at the directory entry without opening it or following a link, so a FIFO
				// replaced by a regular file would be noticed.
				const fs::file_status status = fs::symlink_status(save());
				EXPECT_EQ(fs::is_fifo(status), row.kind == Kind::Fifo) << "the file stays what it was";
				if (row.kind != Kind::Fifo)
				{
					// Opening for writing may neither truncate the file nor cut an oversized one
					// down to the limit.
					EXPECT_EQ(fs::file_size(save()), kMcCardCapacity + (row.kind == Kind::LargerThanTheCard ? 1 : 0));
				}
			}
	// No round, refused or not, may leave a staging file behind on the card.
	for (const auto& e : fs::directory_iterator(machine.dir / "mc0"))
		EXPECT_FALSE(isSaveStagingName(e.path().filename().string())) << e.path();
}

TEST_F(CardFileLimits, NoWriteGrowsAFilePastTheCard)
{
	guest.ram = machine.rt.memory.rdram();
	// One refusal value for each road, in the order of the enum.
	const int64_t refused[] = {0, -1, -5};
	for (Road road : kRoads)
	{
		SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
		testsupport::writeFile(save(), "old");
		const int64_t h = guest.open(road, true);
		ASSERT_GT(h, 0);
		// The file is 3 bytes long, so this seek goes far past its end. Of the next 16 bytes only
		// 4 fit below the capacity; the write after that starts exactly at the limit and is
		// refused.
		guest.seek(road, h, kMcCardCapacity - 4);
		EXPECT_EQ(guest.write(road, h, 16), 4) << "what fits goes in";
		EXPECT_EQ(guest.write(road, h, 16), refused[static_cast<int>(road)]) << "a full card takes nothing";
		guest.seek(road, h, 0);
		EXPECT_EQ(guest.write(road, h, 16), 16) << "within the card a write goes on";
		guest.close(road, h);
		// Measured after the close, when buffered data has reached the file. The 4 bytes at the
		// end bring it to exactly the capacity, and the later write at the start adds nothing.
		EXPECT_EQ(fs::file_size(save()), kMcCardCapacity);
	}
}
