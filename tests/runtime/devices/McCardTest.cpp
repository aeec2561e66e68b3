/*
 * Runs the memory card handlers on a real host folder inside a temporary directory and checks
 * result codes, guest memory and host files together. A test places names and data in guest RAM,
 * and cmd() calls a handler and then hvkMcSync, which hands over that command's result; card()
 * shows what reached the host. The handle table and the configured root live outside the fixture,
 * so SetUp chooses the root, resets the state and only then calls hvkMcInit. Some tests go below
 * the handlers, to the path, staging and IOP request functions.
 */
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/stat.h>

namespace fs = std::filesystem;

// Declared by hand, so the parameter types must stay those of the definition or the test no longer
// links.
bool matchCardPattern(const std::string& pattern, const std::string& name);

namespace
{
	struct McTest : ::testing::Test
	{
		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
		uint8_t* spr = nullptr;
		R5900Context ctx{};
		testsupport::TempDir dir;

		void SetUp() override
		{
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			spr = rt->memory.scratchpad();
			useRoot(dir / "cards" / "mc0");
			resetMcStateForTesting();
			// Started before hvkMcInit so that its output is captured too. One capture of stdout
			// can exist at a time, which is why TearDown must end it.
			testing::internal::CaptureStdout();
			call(kw2_stubs::hvkMcInit, {});
		}
		void TearDown() override
		{
			testing::internal::GetCapturedStdout();
			resetMcStateForTesting();
			useRoot({});
		}
		// Changes the path only. Handles and the current folder stay as they were until the state
		// is reset or hvkMcInit runs.
		void useRoot(const fs::path& root)
		{
			RuntimePaths p = runtimePaths();
			p.memoryCardRoot = root;
			rt->applyPaths(p);
		}
		void call(RecompiledFunction f, std::initializer_list<uint32_t> args)
		{
			ctx.reset();
			// The fifth and sixth arguments go in T0 and T1. The table has six places, so a longer
			// list would index past its end. The handler gets a null runtime and has to work from
			// ram and ctx alone.
			const int regs[] = {GPR_A0, GPR_A1, GPR_A2, GPR_A3, GPR_T0, GPR_T1};
			int i = 0;
			for (uint32_t a : args)
				ctx.r[regs[i++]].u64[0] = a;
			f(ram, &ctx, nullptr);
		}
		// Runs a command and answers what hvkMcSync reports for it.
		int32_t cmd(RecompiledFunction f, std::initializer_list<uint32_t> args)
		{
			call(f, args);
			// Overwrites the result word at 0x1004, so tests keep their own data elsewhere. V0 is
			// 1 when a result was waiting; a further sync would give -1.
			call(kw2_stubs::hvkMcSync, {0, 0x1000, 0x1004});
			EXPECT_EQ(ctx.r[GPR_V0].s64[0], 1);
			int32_t r;
			std::memcpy(&r, ram + 0x1004, 4);
			return r;
		}
		uint32_t name(const std::string& s)
		{
			// Names rotate through 0x400-byte slots starting at 0x10000, the last at 0x20000, so
			// an address keeps its text for the next 64 calls. That lets one command take two
			// names, as a rename does. A name and its NUL must fit in 0x400 bytes.
			static uint32_t next = 0x10000;
			const uint32_t at = next;
			next = next + 0x400 > 0x20000 ? 0x10000 : next + 0x400;
			std::memcpy(ram + at, s.c_str(), s.size() + 1);
			return at;
		}
		// Follows the root in force now, so after useRoot() it names another folder.
		fs::path card(int port = 0) const { return mcPortFolder(port); }
	};

	TEST(McPaths, PortFoldersFromTheRoot)
	{
		KW2Runtime rt;
		struct Case
		{
			const char* root;
			const char* port0;
			// Port 1 is derived from the root: a last part of mc0, in either case, becomes mc1,
			// and another name gets _slot1 appended. With a trailing slash the last part is empty,
			// so mc1 goes inside the folder.
			const char* port1;
		} cases[] = {{"/x/mc0", "/x/mc0", "/x/mc1"}, {"/x/MC0", "/x/MC0", "/x/mc1"}, {"/x/./y/../mc0", "/x/mc0", "/x/mc1"},
			{"/x/cards", "/x/cards", "/x/cards_slot1"}, {"/x/cards/", "/x/cards/", "/x/cards/mc1"}};
		for (const Case& c : cases)
		{
			RuntimePaths p = runtimePaths();
			p.memoryCardRoot = c.root;
			rt.applyPaths(p);
			// applyPaths makes the root absolute and normal; compare by the same rule.
			EXPECT_EQ(mcPortFolder(0), fs::path(c.port0).lexically_normal()) << c.root;
			EXPECT_EQ(mcPortFolder(1), fs::path(c.port1).lexically_normal()) << c.root;
		}
		// No fixture cleans up after this test, so it clears the root itself; later tests would
		// otherwise inherit the last row's.
		RuntimePaths p = runtimePaths();
		p.memoryCardRoot.clear();
		rt.applyPaths(p);
	}

	TEST_F(McTest, PathsResolveAgainstTheCurrentFolder)
	{
		// Held across the calls below, since the test sets the current folder and resolveMcPath
		// then reads it. Both path functions therefore run with the mutex already owned by their
		// caller.
		std::lock_guard lock(mcHandleTable().mutex);
		mcHandleTable().ports[0].currentDir = "/SAVE";
		struct Case
		{
			const char* in;
			// With /SAVE current, one .. reaches the root and a second stays there. A device
			// prefix is dropped in either case and does not change the port: MC1:c still resolves
			// on port 0. A backslash separates like a slash.
			const char* out;
		} cases[] = {{"data.bin", "/SAVE/data.bin"}, {"../x", "/x"}, {"../../x", "/x"}, {"./a//b/", "/SAVE/a/b"},
			{"", "/SAVE"}, {"mc0:/a\\b", "/a/b"}, {"MC1:c", "/SAVE/c"}};
		for (const Case& c : cases)
			EXPECT_EQ(resolveMcPath(0, c.in), c.out) << c.in;
		EXPECT_EQ(cardHostPath(0, resolveMcPath(0, "/../../etc/passwd")), card() / "etc" / "passwd");
	}

	TEST_F(McTest, SyncReportsTheLastCommandOnce)
	{
		call(kw2_stubs::hvkMcSync, {0, 0x1000, 0x1004});
		EXPECT_EQ(ctx.r[GPR_V0].s64[0], -1);
		// The three words report the card: 2, 8192 and 1 here, but 2, 0 and 0 once it has been
		// unformatted. Port 2 does not exist and gives -4.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetInfo, {0, 0, 0x2000, 0x2004, 0x2008}), 0);
		int32_t v[3];
		std::memcpy(v, ram + 0x2000, 12);
		EXPECT_EQ(v[0], 2);
		EXPECT_EQ(v[1], 8192);
		EXPECT_EQ(v[2], 1);
		call(kw2_stubs::hvkMcSync, {0, 0x1000, 0x1004});
		EXPECT_EQ(ctx.r[GPR_V0].s64[0], -1);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetInfo, {2, 0, 0, 0, 0}), -4);
	}

	TEST_F(McTest, OpenModesReadWriteSeek)
	{
		// In the mode, 0x200 creates a missing file and 2 opens for writing; mode 1 alone reads,
		// so a missing file gives -4 further down. Folders, the root included, give -5 on open.
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("/save.bin"), 0x202});
		ASSERT_GE(h, 1);
		std::memcpy(ram + 0x3000, "hello card", 10);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(h), 0x3000, 10}), 10);
		// Whence 2 counts from the end, so offset 0 answers the file's length.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcSeek, {uint32_t(h), 0, 2}), 10);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0);
		EXPECT_EQ(testsupport::readFile(card() / "save.bin"), "hello card");
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), -4);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcWrite, {999, 0x3000, 0}), 0) << "nothing to move, even for no handle";
		EXPECT_EQ(cmd(kw2_stubs::hvkMcOpen, {0, 0, name("missing.bin"), 1}), -4);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcOpen, {0, 0, name("/"), 1}), -5);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("DIR")}), 0);
		// Making a folder that exists succeeds again, but a missing parent gives -4.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("DIR")}), 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("NO/SUB")}), -4);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcOpen, {0, 0, name("DIR"), 1}), -5);
		const int32_t r = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("save.bin"), 1});
		ASSERT_GE(r, 1);
		// A read at the scratchpad's end moves only what fits there.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcRead, {uint32_t(r), 0x70003FFC, 10}), 4);
		EXPECT_EQ(std::memcmp(spr + 0x3FFC, "hell", 4), 0);
		// The cut read moved the position by the 4 bytes it delivered, not the 10 requested, so 6
		// of the 10 bytes remain.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcRead, {uint32_t(r), 0x3100, 10}), 6);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcRead, {uint32_t(r), 0x3100, 10}), 0) << "end of file";
	}

	// A save's every command is synced: one sync line a second reaches the
	// output, with the count of those in between.
	TEST_F(McTest, SyncLinesOfASaveGoOutOnceASecond)
	{
		// Ends the capture from SetUp and begins another, so the text examined holds only this
		// test's commands.
		testing::internal::GetCapturedStdout();
		testing::internal::CaptureStdout();
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("/many.bin"), 0x202});
		ASSERT_GE(h, 1);
		for (int i = 0; i < 2000; ++i)
			ASSERT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(h), 0x3000, 4}), 4);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0);
		const std::string out = testing::internal::GetCapturedStdout();
		// Restarted at once because TearDown ends a capture and needs one running.
		testing::internal::CaptureStdout();
		size_t lines = 0;
		for (size_t at = out.find("[MC] Sync"); at != std::string::npos; at = out.find("[MC] Sync", at + 1))
			++lines;
		EXPECT_GE(lines, 1u);
		EXPECT_LE(lines, 3u) << out.substr(0, 400);
		// A search backwards from position 0 can match only at the start, so this asks whether the
		// output begins with the sync line of the open, the first command synced.
		EXPECT_EQ(out.rfind("[MC] Sync cmd=2 result=" + std::to_string(h), 0), 0u) << out.substr(0, 200);
	}

	// Names a card's directory entry cannot hold are refused as missing, and
	// nothing reaches the host folder; the longest name that fits does.
	TEST_F(McTest, NamesNoCardEntryHoldsAreRefused)
	{
		const std::string longest(kMcNameMax, 'L');
		struct Row
		{
			std::string name;
			bool fits;
		};
		const Row rows[] = {
			{"\x02", false},
			{"SAVE\x1f.BIN", false},
			{"SAVE\x7f", false},
			{"\tTAB", false},
			{longest + "X", false},
			{"BESLES-12345/" + longest + "X", false},
			{longest, true},
			{"BESLES-12345 SAVE~!#.BIN", true},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(testing::Message() << row.name.size() << " bytes: " << row.name);
			// For a name with a folder the parent is made first, so a refusal comes from the last
			// part and not from a missing parent.
			const std::string folder = row.name.find('/') != std::string::npos ? row.name.substr(0, row.name.find('/')) : "";
			if (!folder.empty())
			{
				ASSERT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name(folder)}), 0);
			}
			const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name(row.name), 0x202});
			EXPECT_EQ(h >= 1, row.fits) << h;
			if (h >= 1)
			{
				EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0);
			}
			else
			{
				EXPECT_EQ(h, -4);
			}
			// The added D makes the name one byte longer, so the longest name that opens is
			// refused here.
			EXPECT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name(row.name + "D")}), row.fits && row.name.size() < kMcNameMax ? 0 : -4);
			testsupport::writeFile(card() / "plain.bin", "a save");
			// In the rows that fit, the open above has already created the target, so the rename
			// also has to replace an existing file.
			EXPECT_EQ(cmd(kw2_stubs::hvkMcRename, {0, 0, name("/plain.bin"), name(row.name)}), row.fits ? 0 : -4);
			std::error_code ec;
			EXPECT_EQ(fs::exists(card() / row.name, ec), row.fits);
			// Each row needs an empty card: the state is dropped, the folder deleted, and
			// hvkMcInit run again as in SetUp.
			resetMcStateForTesting();
			fs::remove_all(card());
			call(kw2_stubs::hvkMcInit, {});
		}
	}

	// A file being written keeps its old bytes until it is closed, so a
	// program that dies while it saves leaves the old save or the new one.
	TEST_F(McTest, ASaveReplacesTheFileWholeWhenClosed)
	{
		struct Case
		{
			uint32_t mode;
			const char* after;
		};
		// All three write NEW over "old save one". Mode 2 replaces the first three bytes and keeps
		// the rest, 0x400 empties the file first, and 0x100 puts the bytes at the end.
		const Case cases[] = {{0x2, "NEW save one"}, {0x602, "NEW"}, {0x103, "old save oneNEW"}};
		std::memcpy(ram + 0x3000, "NEW", 3);
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.mode);
			testsupport::writeFile(card() / "s.bin", "old save one");
			const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("s.bin"), c.mode});
			ASSERT_GE(h, 1);
			EXPECT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(h), 0x3000, 3}), 3);
			EXPECT_EQ(testsupport::readFile(card() / "s.bin"), "old save one");
			// The three entries are ., .. and s.bin.
			EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0x4000}), 3) << "the copy is not listed";
			EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0);
			EXPECT_EQ(testsupport::readFile(card() / "s.bin"), c.after);
		}
		// Init closes what is open, and the bytes written reach the file.
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("fresh.bin"), 0x202});
		ASSERT_GE(h, 1);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(h), 0x3000, 3}), 3);
		call(kw2_stubs::hvkMcInit, {});
		EXPECT_EQ(testsupport::readFile(card() / "fresh.bin"), "NEW");
		size_t entries = 0;
		for ([[maybe_unused]] const auto& e : fs::directory_iterator(card()))
			++entries;
		EXPECT_EQ(entries, 3u) << "the marker and two saves, no copies left";
	}

	// A handle kept open while the same file is saved again and again keeps
	// its own copy: no later copy takes its name.
	TEST_F(McTest, ALongOpenSaveKeepsItsCopyWhileOthersComeAndGo)
	{
		testsupport::writeFile(card() / "s.bin", "old");
		const int32_t longOpen = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("s.bin"), 0x602});
		ASSERT_GE(longOpen, 1);
		std::memcpy(ram + 0x3000, "LONG", 4);
		ASSERT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(longOpen), 0x3000, 4}), 4);
		std::memcpy(ram + 0x3000, "short", 5);
		// Runs for more than twice the number of handles, so a copy name built from a slot or a
		// counter that wraps at the limit would come round again and collide with the long-open
		// one.
		for (int i = 0; i < 2 * kMcMaxOpenFiles + 3; ++i)
		{
			const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("s.bin"), 0x602});
			ASSERT_GE(h, 1) << i;
			ASSERT_EQ(cmd(kw2_stubs::hvkMcWrite, {uint32_t(h), 0x3000, 5}), 5) << i;
			ASSERT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0) << i;
			ASSERT_EQ(testsupport::readFile(card() / "s.bin"), "short") << i;
		}
		// The last close wins: this older handle's copy replaces the short save made after it was
		// opened.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(longOpen)}), 0);
		EXPECT_EQ(testsupport::readFile(card() / "s.bin"), "LONG");
	}

	// Copies a killed run left (in the old numbered form and the new one, in
	// sub-folders too) go when the card is opened; a copy an open file
	// writes stays.
	TEST_F(McTest, OpeningTheCardRemovesTheCopiesAKilledRunLeft)
	{
		const fs::path stale[] = {card() / "DEMO.SAV.brontal-save17", card() / "SAVE" / "icon.sys.brontal-save-4242-9",
			card() / "SAVE" / "deep" / "x.brontal-save-1-1"};
		for (const fs::path& p : stale)
			testsupport::writeFile(p, "half a save");
		testsupport::writeFile(card() / "SAVE" / "DEMO.SAV", "kept");
		fs::path live;
		// Opened directly and not through hvkMcOpen, so no card handle refers to this copy. The
		// call puts the copy's path in live.
		std::FILE* open = openStagedFile(card() / "OPEN.SAV", "wb", live);
		ASSERT_NE(open, nullptr);
		EXPECT_NE(live.filename().string().find(kSaveStagingMark), std::string::npos);
		call(kw2_stubs::hvkMcInit, {});
		for (const fs::path& p : stale)
			EXPECT_FALSE(fs::exists(p)) << p;
		EXPECT_TRUE(fs::exists(live));
		EXPECT_EQ(testsupport::readFile(card() / "SAVE" / "DEMO.SAV"), "kept");
		std::fputs("written", open);
		// Takes over the stream, so the test does not close it, and moves the copy to its final
		// name.
		ASSERT_TRUE(commitStagedFile(open, live, card() / "OPEN.SAV"));
		EXPECT_EQ(testsupport::readFile(card() / "OPEN.SAV"), "written");
		EXPECT_FALSE(fs::exists(live));
	}

	// Links in a card folder: one that leads out of it, one that leads
	// nowhere and one that stays inside. Only the last is followed.
	TEST_F(McTest, NoLinkLeadsACardCommandOutOfTheCardFolder)
	{
		const fs::path outside = dir / "outside";
		testsupport::writeFile(outside / "secret", "s");
		ASSERT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("SAVE")}), 0);
		fs::create_directory_symlink(outside, card() / "out");
		// Read from the link's own folder, two levels up is the temporary directory, so the target
		// would be outside/planted.txt. It does not exist, and a create that followed the link
		// would make it there.
		fs::create_symlink("../../outside/planted.txt", card() / "dangling");
		fs::create_symlink("SAVE/missing", card() / "nowhere");
		fs::create_directory_symlink(card() / "SAVE", card() / "inner");
		std::memcpy(ram + 0x3000, "evil", 4);
		struct Case
		{
			RecompiledFunction f;
			const char* path;
			uint32_t mode;
		} cases[] = {
			{kw2_stubs::hvkMcOpen, "dangling", 0x202},
			{kw2_stubs::hvkMcOpen, "dangling", 0x602},
			{kw2_stubs::hvkMcOpen, "nowhere", 0x202},
			{kw2_stubs::hvkMcOpen, "out/secret", 1},
			{kw2_stubs::hvkMcOpen, "out/secret", 0x2},
			{kw2_stubs::hvkMcOpen, "out/new", 0x202},
			{kw2_stubs::hvkMcMkdir, "out/NEW", 0},
			{kw2_stubs::hvkMcDelete, "out/secret", 0},
			{kw2_stubs::hvkMcChdir, "out", 0},
			{kw2_stubs::hvkMcSetFileInfo, "out/secret", 0},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.path);
			// Only open uses the row's mode. Chdir gets 0 as its fourth argument, so no buffer is
			// named for the folder.
			const int32_t r = c.f == kw2_stubs::hvkMcOpen ? cmd(c.f, {0, 0, name(c.path), c.mode})
				: c.f == kw2_stubs::hvkMcChdir         ? cmd(c.f, {0, 0, name(c.path), 0})
													   : cmd(c.f, {0, 0, name(c.path)});
			EXPECT_EQ(r, -4);
		}
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("out/*"), 0, 16, 0x4000}), -4);
		EXPECT_EQ(testsupport::readFile(outside / "secret"), "s");
		// The result code alone would not show a file or folder created before the refusal, so the
		// host side is checked too.
		EXPECT_FALSE(fs::exists(outside / "planted.txt"));
		EXPECT_FALSE(fs::exists(outside / "new"));
		EXPECT_FALSE(fs::exists(outside / "NEW"));
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("inner/f"), 0x202});
		ASSERT_GE(h, 1) << "a link that stays inside is followed";
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(h)}), 0);
		EXPECT_TRUE(fs::exists(card() / "SAVE" / "f"));
	}

	TEST_F(McTest, ThirtyTwoOpenFilesAndFreshHandleNumbers)
	{
		std::vector<int32_t> handles;
		for (int i = 0; i < 40; ++i)
		{
			const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("f" + std::to_string(i)), 0x202});
			// The first 32 opens fill the table and the other eight get -7 without disturbing
			// them.
			if (i < 32)
				EXPECT_GE(h, 1) << i;
			else
				EXPECT_EQ(h, -7) << i;
			handles.push_back(h);
		}
		EXPECT_EQ(cmd(kw2_stubs::hvkMcClose, {uint32_t(handles[3])}), 0);
		// Numbers go on rising after a close, so an old handle kept by a program does not reach
		// the file opened later.
		const int32_t again = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("f39"), 0x202});
		EXPECT_GT(again, handles[31]) << "a new number, not the freed one";
	}

	TEST_F(McTest, DeleteFormatAndUnformat)
	{
		ASSERT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("D")}), 0);
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("D/x"), 0x202});
		ASSERT_GE(h, 1);
		cmd(kw2_stubs::hvkMcClose, {uint32_t(h)});
		// A folder with something in it gives -6, so D can go only after D/x.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcDelete, {0, 0, name("D")}), -6);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcDelete, {0, 0, name("D/x")}), 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcDelete, {0, 0, name("D")}), 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcUnformat, {0, 0}), 0);
		// An unformatted card is still reported as present, but with -2 and no free space, and
		// opens fail with -2 until it is formatted.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetInfo, {0, 0, 0x2000, 0x2004, 0x2008}), -2);
		int32_t v[3];
		std::memcpy(v, ram + 0x2000, 12);
		EXPECT_EQ(v[0], 2);
		EXPECT_EQ(v[1], 0);
		EXPECT_EQ(v[2], 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcOpen, {0, 0, name("y"), 0x202}), -2);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcFormat, {0, 0}), 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0x4000}), 2) << "empty but . and ..";
	}

	TEST_F(McTest, FormatNeverWipesAFolderItDidNotMake)
	{
		const fs::path home = dir / "home";
		testsupport::writeFile(home / "thesis.txt", "precious");
		// This folder was filled by the test and never opened as a card, so format must refuse it
		// and leave its file alone.
		useRoot(home);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcFormat, {0, 0}), -4);
		EXPECT_EQ(testsupport::readFile(home / "thesis.txt"), "precious");
		// A card folder the program made may be formatted, with what is in it.
		useRoot(dir / "cards" / "mc0");
		testsupport::writeFile(card() / "old.sav", "x");
		EXPECT_EQ(cmd(kw2_stubs::hvkMcFormat, {0, 0}), 0);
		EXPECT_FALSE(fs::exists(card() / "old.sav"));
	}

	TEST_F(McTest, ChdirReportsTheFolderInsideTheBuffersRegion)
	{
		ASSERT_EQ(cmd(kw2_stubs::hvkMcMkdir, {0, 0, name("SAVEDATA")}), 0);
		// Made while the root is current, to give the later chdir a target that exists but is not
		// a folder.
		const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name("file"), 0x202});
		cmd(kw2_stubs::hvkMcClose, {uint32_t(h)});
		EXPECT_EQ(cmd(kw2_stubs::hvkMcChdir, {0, 0, name("SAVEDATA"), 0x5000}), 0);
		EXPECT_STREQ(reinterpret_cast<const char*>(ram + 0x5000), "/SAVEDATA");
		EXPECT_EQ(cmd(kw2_stubs::hvkMcChdir, {0, 0, name("/file"), 0x5000}), -4);
		EXPECT_STREQ(reinterpret_cast<const char*>(ram + 0x5000), "/SAVEDATA") << "the old folder";
		// A path address of 0 leaves the current folder as it is, so the next call can still
		// report /SAVEDATA.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcChdir, {0, 0, 0, 0}), 0);
		std::memset(spr, 0xcd, 0x4000);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcChdir, {0, 0, 0, 0x70003FFC}), 0);
		// Four bytes remain from 0x3FFC to 0x4000: three characters and the NUL, which the
		// comparison of 4 bytes includes.
		EXPECT_EQ(std::memcmp(spr + 0x3FFC, "/SA", 4), 0) << "cut at the scratchpad's end, NUL kept";
	}

	// Every name a listing gives opens: what cannot (a name too long or with a
	// control character, a FIFO, a file larger than the card) is left out.
	TEST_F(McTest, ListingsGiveOnlyNamesThatOpen)
	{
		testsupport::writeFile(card() / "ok.dat", "1234");
		fs::create_directory(card() / std::string(41, 'd'));
		testsupport::writeFile(card() / "bell\a.dat", "");
		// Opening a FIFO for reading would wait for a writer, so listing it would offer a name
		// that can hang the caller.
		ASSERT_EQ(::mkfifo((card() / "pipe").c_str(), 0600), 0);
		testsupport::writeFile(card() / "huge.dat", "");
		fs::resize_file(card() / "huge.dat", kMcCardCapacity + 1);
		const int32_t count = cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0x4000});
		std::vector<std::string> listed;
		for (int32_t i = 0; i < count; ++i)
			listed.push_back(reinterpret_cast<const char*>(ram + 0x4000 + 64 * i + 32));
		EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "ok.dat"}));
		// Starts at 2 to pass over . and .., which are folders and would not open as files.
		for (size_t i = 2; i < listed.size(); ++i)
		{
			const int32_t h = cmd(kw2_stubs::hvkMcOpen, {0, 0, name(listed[i]), 1});
			EXPECT_GT(h, 0) << listed[i];
			cmd(kw2_stubs::hvkMcClose, {static_cast<uint32_t>(h)});
		}
	}

	TEST_F(McTest, ListingsSortMatchAndFit)
	{
		for (const char* f : {"b.dat", "A.dat"})
			testsupport::writeFile(card() / f, "1234");
		fs::create_directory(card() / "c");
		testsupport::writeFile(card() / std::string(40, 'n'), "");
		auto names = [&](uint32_t count) {
			std::vector<std::string> out;
			for (uint32_t i = 0; i < count; ++i)
				out.push_back(reinterpret_cast<const char*>(ram + 0x4000 + 64 * i + 32));
			return out;
		};
		testsupport::writeFile(card() / std::string(31, 'm'), "");
		// A name longer than an entry holds is not listed: it would not open.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0x4000}), 6);
		// Names sort by byte value, so the capital A comes before b.
		EXPECT_EQ(names(6), (std::vector<std::string>{".", "..", "A.dat", "b.dat", "c", std::string(31, 'm')}));
		// The name field covers bytes 32 to 63, so 31 characters leave exactly the last byte for
		// the NUL.
		EXPECT_EQ(ram[0x4000 + 64 * 5 + 63], 0);
		uint16_t attr;
		// Entry 4 is the folder c and entry 2 the file A.dat; their attributes differ in 0x20 for
		// a folder and 0x10 for a file.
		std::memcpy(&attr, ram + 0x4000 + 64 * 4 + 20, 2);
		EXPECT_EQ(attr, 0x80A3);
		std::memcpy(&attr, ram + 0x4000 + 64 * 2 + 20, 2);
		EXPECT_EQ(attr, 0x8093);
		uint32_t size;
		std::memcpy(&size, ram + 0x4000 + 64 * 2 + 16, 4);
		EXPECT_EQ(size, 4u);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*.dat"), 0, 16, 0x4000}), 2);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("?.dat"), 0, 16, 0x4000}), 2);
		// Matching respects case, and patterns such as *.dat do not bring in . and .. either.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*.DAT"), 0, 16, 0x4000}), 0);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("A.dat"), 0, 16, 0x4000}), 1);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("nope/x"), 0, 16, 0x4000}), -4);
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 0, 0x4000}), 0);
		// A table address of 0 still answers the number of matches, while a maximum of 0 entries
		// answers 0.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0}), 6);
		// From 0x3F80 to the scratchpad's end there are 128 bytes, room for two entries of 64 and
		// not for the six that match.
		EXPECT_EQ(cmd(kw2_stubs::hvkMcGetDir, {0, 0, name("*"), 0, 16, 0x70003F80}), -5)
			<< "a table that does not fit the scratchpad";
		EXPECT_TRUE(matchCardPattern("a*b*c", "axxbyyc"));
		// The whole name has to be used up: a*b matches the ab at the start, but " c" is left
		// over.
		EXPECT_FALSE(matchCardPattern("a*b", "ab c"));
	}

	// The request's words reach the card function as a load word leaves them
	// in a register: the upper half copies bit 31.
	TEST(McIopRequest, WordsAreSignExtendedIntoTheirRegisters)
	{
		// The first two words lie on either side of the sign change, and the third is -5 as a
		// signed word.
		const uint32_t words[5] = {0x7fffffffu, 0x80000000u, 0xfffffffbu, 0, 0x1234u};
		const uint64_t expected[5] = {0x7fffffffull, 0xffffffff80000000ull, 0xfffffffffffffffbull, 0, 0x1234ull};
		const R5900Context ctx = mcIopRequestContext(words);
		const int regs[5] = {GPR_A0, GPR_A1, GPR_A2, GPR_A3, GPR_T0};
		for (int i = 0; i < 5; ++i)
		{
			EXPECT_EQ(ctx.r[regs[i]].u64[0], expected[i]) << "word " << i;
			EXPECT_EQ(ctx.r[regs[i]].u64[1], 0u) << "word " << i;
		}
		// A context in its reset state otherwise.
		EXPECT_EQ(ctx.cop0[COP0_Status], 0x10001u);
	}

	TEST_F(McTest, IopRequestsGetTheirOwnResultsBesideTheGameThread)
	{
		std::atomic<bool> stop{false};
		std::thread game([&] {
			R5900Context c{};
			while (!stop.load())
			{
				// This thread keeps producing -4 in its own context. If results were shared, an
				// open or close below could return that -4 and fail its check.
				c.r[GPR_A0].u64[0] = 5; // a bad port: -4
				kw2_stubs::hvkMcGetInfo(ram, &c, nullptr);
			}
		});
		// One address serves all 200 rounds, which works because nothing in the loop calls name()
		// and reuses the slot.
		const uint32_t path = name("iop.bin");
		for (int i = 0; i < 200; ++i)
		{
			const uint32_t open[5] = {0, 0, path, 0x202, 0};
			const int32_t h = mcRunIopRequest(ram, 2, open);
			ASSERT_GE(h, 1) << i;
			const uint32_t close[5] = {uint32_t(h), 0, 0, 0, 0};
			ASSERT_EQ(mcRunIopRequest(ram, 3, close), 0) << i;
		}
		const uint32_t none[5] = {};
		// Numbers 2 and 3 select open and close above; 15 selects no command and gives -1.
		EXPECT_EQ(mcRunIopRequest(ram, 15, none), -1);
		stop = true;
		// The thread works on ram, so it has to end before the fixture releases the guest memory.
		game.join();
	}
} // namespace
