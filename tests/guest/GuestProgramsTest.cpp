// Guest programs built by the MIPS cross compiler, translated by kw2gen, loaded
// by the runtime's ELF loader and run on the guest kernel until they finish.
// Their results are compared with the same C built for Linux and run under
// qemu-mipsel, or with the values stated here where only the console has the
// instructions.

#include "guest/GuestRun.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace guestrun;

namespace
{
	std::vector<uint32_t> runUnderQemu(const GuestProgram& p)
	{
		std::vector<uint32_t> values;
		const std::string command = std::string(QEMU_MIPSEL_PATH) + " '" + p.refElf + "'";
		FILE* pipe = popen(command.c_str(), "r");
		if (!pipe)
			return values;
		char line[64];
		while (std::fgets(line, sizeof(line), pipe))
			values.push_back(static_cast<uint32_t>(std::strtoul(line, nullptr, 16)));
		EXPECT_EQ(pclose(pipe), 0) << command;
		return values;
	}

	std::string hexList(const std::vector<uint32_t>& v)
	{
		std::string s;
		char buf[16];
		for (uint32_t x : v)
		{
			std::snprintf(buf, sizeof(buf), "%08x ", x);
			s += buf;
		}
		return s;
	}

	class GuestPrograms : public ::testing::TestWithParam<const char*>
	{
	};

	std::vector<const char*> referencePrograms()
	{
		std::vector<const char*> names;
		for (const GuestProgram& p : kPrograms)
			if (p.refElf[0])
				names.push_back(p.name);
		return names;
	}
} // namespace

TEST_P(GuestPrograms, MatchesQemu)
{
	const GuestProgram& p = program(GetParam());
	const std::vector<uint32_t> expected = runUnderQemu(p);
	ASSERT_FALSE(expected.empty()) << "the reference run printed nothing";
	const RunResult got = runOnRuntime(p);
	EXPECT_TRUE(got.finished);
	ASSERT_EQ(got.results.size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_EQ(got.results[i], expected[i]) << p.name << " result " << i;
}

INSTANTIATE_TEST_SUITE_P(Reference, GuestPrograms, ::testing::ValuesIn(referencePrograms()),
	[](const auto& info) { return std::string(info.param); });

// Programs whose instructions or calls only the console has.
struct StatedCase
{
	const char* name;
	std::vector<uint32_t> expected;
};

void PrintTo(const StatedCase& c, std::ostream* os) { *os << c.name; }

class GuestProgramsStated : public ::testing::TestWithParam<StatedCase>
{
};

// What the VU0 micro program of vu0micro computes from its inputs.
std::vector<uint32_t> vu0MicroExpected()
{
	const float a[4] = {1.5f, -2.0f, 3.25f, 0.5f}, b[4] = {4.0f, 0.25f, -1.0f, 8.0f};
	const float q = a[0] / b[1];
	std::vector<uint32_t> out;
	auto push = [&](float f) {
		uint32_t u;
		std::memcpy(&u, &f, 4);
		out.push_back(u);
	};
	for (int i = 0; i < 4; i++)
		push(a[i] + b[i]);
	for (int i = 0; i < 4; i++)
		push(a[i] * b[i]);
	for (int i = 0; i < 4; i++)
		push(a[i] * q);
	return out;
}

TEST_P(GuestProgramsStated, GivesStatedResults)
{
	const StatedCase& c = GetParam();
	const RunResult got = runOnRuntime(program(c.name));
	EXPECT_TRUE(got.finished);
	EXPECT_EQ(hexList(got.results), hexList(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Console, GuestProgramsStated,
	::testing::Values(
		StatedCase{"mmi",
			{11, 22, 0x80000002, 0xffffffff, 0xfffffff7, 0xffffffee, 0x80000004, 9, 10, 1, 20, 2, 10, 20, 1, 2, 3, 4,
				0x7fffffff, 0xfffffffb, 10, 20, 0x7fffffff, 4, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
				0xfffffff4, 0xffffffe9, 0x80000000, 0, 16, 32, 48, 64, 20, 0x7fffffff, 0xfffffffb, 1, 0xfc23ac00, 6,
				30, 29, 11, 22, 0x7fffffff, 0xffffffff, 0x000a000a, 0x000a000a, 0xffffffff, 0xffffffff, 0x3fc00000,
				0x40200000, 0x40600000, 0x40900000, 0x3f000000, 0x3f800000, 0, 0, 0x2345}},
		StatedCase{"fpclamp",
			{0x7f7fffff, 0xff7fffff, 0x7f7fffff, 0xff7fffff, 0x7f7fffff, 0x7f7fffff, 0x7fffffff, 0x80000000, 0x80000000,
				0x40000000, 0xff7fffff}},
		StatedCase{"threads",
			{1, 1, 1, 1, 1, 0x100, 0x101, 0xaa00, 0x102, 0x200, 0xaa01, 0x201, 0x202, 0xaa02, 6, 1, 1}},
		StatedCase{"clib",
			{7, 5, 2, 14, 0x3a32342d, 0x3a796568, 0x65623030, 0x00005a3a, 0, 1, 1, 1, 1, 10}},
		StatedCase{"alu64",
			{0xffffffff, 0xffffffff, 0x13579bdf, 0x02468acf, 0x9abcdef0, 0x12345678, 0x98765432, 0x00fedcba, // daddu dsubu dsll dsrl
				0x98765432, 0xfffedcba, 0x00000000, 0x9abcdef0, 0x0fedcba9, 0x00000000, 0xffedcba9, 0xffffffff, // dsra dsll32 dsrl32 dsra32
				0x9abcdef0, 0x12345678, 0x00fedcba, 0x00000000, 0xffffffff, 0xffffffff,                         // variable shifts
				0x00000000, 0x80000000, 0x89abcdee, 0x01234567, 0xffffffff, 0xffffffff, 0x76543210, 0x7edcba98, // daddiu dadd dsub
				0x00000000, 0x80000000, 1, 0, 0, 0, 1, 0,                                                         // daddi, comparisons
				0x80000000, 0xffffffff, 0x80000000, 0xffffffff, 0x80000000, 0xffffffff, 0x89abcdef, 0xffffffff, // sign extension
				0x06050403, 0xaaaaaa07, 0x06050403, 0x0a090807, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, // ldr ldl
				0xaaaaaaaa, 0x08aaaaaa, 0xffffffff, 0x667788ff, 0x22334455, 0xffffff11, 0x89abcdef, 0x01234567}},
		StatedCase{"fpuacc",
			{0x41300000, 0xbf800000, 0xc0400000, 0x41600000, 0x7f7fffff, 0x7f7fffff, 0xff7fffff, // accumulator
				0x40000000, 0xc0800000, 0x7fc00000, 0x40000000, 0x80000000, 0x00000000,         // max and min
				0x3f800000, 0x3e000000, 0xff7fffff, 0xff7fffff, 0x7e7fffff}},                   // rsqrt
		StatedCase{"mmilanes",
			{0x81007e03, 0x7fff8000, 0x80000001, 0x7ffffffe, // PADDH
				0x7e007fff, 0x80017ffe, 0x80020003, 0x7ffffffe, // PSUBH
				0xffff0000, 0x0000ffff, 0x0000ffff, 0xffff0000, // PCGTH
				0x7f807f02, 0xffff7fff, 0x7fff0002, 0xffff0000, // PMAXH
				0x0180ff01, 0x80000001, 0x0001ffff, 0x8000fffe, // PMINH
				0x00000000, 0x00000000, 0x00000000, 0x00000000, // PCEQH
				0x7fff7e03, 0x80007fff, 0x7fff0001, 0x8000fffe, // PADDSH
				0x7e008000, 0x80017ffe, 0x80020003, 0x7ffffffe, // PSUBSH
				0x8100ffff, 0xffff8000, 0x8000ffff, 0xfffffffe, // PADDUH
				0x7e007fff, 0x00007ffe, 0x00000000, 0x7ffffffe, // PSUBUH
				0x80007e03, 0x7fff7f00, 0x7f00ff01, 0x7ffffffe, // PADDB
				0x7e0080ff, 0x81017ffe, 0x81020103, 0x7ffffffe, // PSUBB
				0xff000000, 0x00ffff00, 0x00ffffff, 0xff000000, // PCGTB
				0x00ff0000, 0x00000000, 0x00000000, 0x00000000, // PCEQB
				0x80ffff03, 0xffff7fff, 0x7fffffff, 0xfffffffe, // PADDUB
				0x7e008000, 0x00007ffe, 0x00000000, 0x7ffffffe, // PSUBUB
				0xffffffff, 0x00000000, 0x00000000, 0xffffffff, // PCGTW
				0x01807f02, 0x80007fff, 0x00010002, 0x80000000, // PMINW
				0x7e007fff, 0x80017ffe, 0x80010003, 0x7ffffffe, // PSUBSW
				0x81017e03, 0xffffffff, 0x80010001, 0xffffffff, // PADDUW
				0x7e007fff, 0x00000000, 0x00000000, 0x7ffffffe, // PSUBUW
				0x7fffffff, 0x00010002, 0x80000000, 0xfffffffe, // PEXTUW
				0xff017f02, 0x7f800180, 0x7fff0001, 0x8000ffff, // PEXTLH
				0x0002ffff, 0x00017fff, 0xfffe0000, 0xffff8000, // PEXTUH
				0xff7f0102, 0x7f018080, 0x7f00ff01, 0x80ff00ff, // PEXTLB
				0x00ff02ff, 0x007f01ff, 0xff00fe00, 0xff80ff00, // PEXTUB
				0x01807f02, 0x7fffffff, 0x7f80ff01, 0x00010002, // PPACW
				0x00017f02, 0x0000ffff, 0x7fffff01, 0xfffe0002, // PPACH
				0xff018002, 0x0000ffff, 0x00ff8001, 0xfffe0102, // PPACB
				0x00027f02, 0x00010180, 0xfffe0001, 0xffffffff, // PINTH
				0xff017f02, 0x7fff0001, 0x0002ffff, 0xfffe0000, // PINTEH
				0x01807f00, 0x80000001, 0x00010002, 0x80000000, // PAND
				0x7f80ff03, 0xffff7fff, 0x7fffffff, 0xfffffffe, // POR
				0x7e008003, 0x7fff7ffe, 0x7ffefffd, 0x7ffffffe, // PXOR
				0x82007fff, 0x7fff8002, 0x7ffefffd, 0x80010002, // PSUBSH swapped
				0x00000001, 0x7fff0000, 0x7ffefffd, 0x00000000, // PSUBUB swapped
				0x0000ffff, 0xff0000ff, 0xff000000, 0x00ffffff, // PCGTB swapped
				0x01807f02, 0x80007fff, 0x00010002, 0x80000000, // PMINW swapped
				0x7f80ff01, 0x7fff8001, 0x00010002, 0x00000002, // PABSW
				0x01807f02, 0x0000ffff, 0x7fffffff, 0x7fffffff, // PABSW
				0x7f8000ff, 0x7fff7fff, 0x00010002, 0x00010002, // PABSH
				0x01807f02, 0x00010001, 0x7fff0001, 0x7fff0000, // PABSH
				0x7f807fff, 0x8000ff01, 0x0001fffe, 0xffff0002, // PEXEH
				0x01800001, 0xffff7f02, 0x7fff0000, 0x8000ffff, // PEXEH
				0x7fff8000, 0xff017f80, 0xfffeffff, 0x00020001, // PREVH
				0x0001ffff, 0x7f020180, 0x00008000, 0xffff7fff, // PREVH
				0x7fffff01, 0x80007f80, 0xfffe0002, 0xffff0001, // PEXCH
				0x00017f02, 0xffff0180, 0x0000ffff, 0x80007fff, // PEXCH
				0x00010002, 0x80007fff, 0x7f80ff01, 0xfffffffe, // PEXEW
				0x7fffffff, 0xffff0001, 0x01807f02, 0x80000000, // PEXEW
				0x7f80ff01, 0x00010002, 0x80007fff, 0xfffffffe, // PEXCW
				0x01807f02, 0x7fffffff, 0xffff0001, 0x80000000, // PEXCW
				0x1807f020, 0x00000000, 0xfffffff8, 0xffffffff, // PSLLVW
				0x001807f0, 0x00000000, 0x0fffffff, 0x00000000, // PSRLVW
				0x001807f0, 0x00000000, 0x0fffffff, 0x00000000, // PSRAVW
				0x3000e040, 0xffe00020, 0xffe0ffe0, 0x00000000, // psllh
				0x00000000, 0x00010000, 0x00000001, 0x00010000, // psrlh
				0x0000003f, 0xffff0000, 0x003fffff, 0xffc00000, // psrah
				0x00000000, 0x00000001, 0x00000000, 0x00000001, // psrlw
				0x000300fe, 0xfffffe00, 0x00ffffff, 0xff000000, // psraw
				0x7f80ff01, 0x80007fff, 0x00010002, 0xfffffffe, // pmfhi
				0x01807f02, 0xffff0001, 0x7fffffff, 0x80000000, // pmflo
				0x7f037d02, 0x00bf80c0, 0xfffefffe, 0x00008000, // pmultw
				0x00bf80c0, 0x00000000, 0x00008000, 0x00000000, // pmultw hi
				0x7f037d02, 0x00000000, 0xfffefffe, 0xffffffff, // pmultw lo
				0x7f037d02, 0x00bf80c0, 0xfffefffe, 0x00008000, // pmultuw
				0x00bf80c0, 0x00000000, 0x00008000, 0x00000000, // pmultuw hi
				0x7f037d02, 0x00000000, 0xfffefffe, 0xffffffff, // pmultuw lo
				0x00017fef, 0x00000000, // madd rd
				0x00008001, 0x00000000, // madd hi
				0x0002ffee, 0x00000000, // maddu rd
				0x80008000, 0xffffffff, // maddu hi
				0x00017fef, 0x00000000, // madd1 rd
				0x00008001, 0x00000000, // madd1 hi1
				0x0002ffee, 0x00000000, // maddu1 rd
				0x80008000, 0xffffffff, // maddu1 hi1
				0x00017fff, 0x00000000, // multu1 rd
				0x7fffffff, 0x00000000, // multu1 hi1
				0xedb6edb7, 0xffffffff, // div1 lo1
				0xfffffffe, 0xffffffff, // div1 hi1
				0x124936db, 0x00000000, // divu1 lo1
				0x00000002, 0x00000000, // divu1 hi1
				0xffffffff, 0x00007fff, 0xff018000, 0x7fff7f80}}, // mtsah qfsrv
		StatedCase{"vu0call",
			{0x3fc00000, 0xc0000000, 0x40500000, 0x42c80000, 0, 0, 0, 0x3f800000, 0x2345, // registers survive
				0x3f800000, 0x3f800000, 0, 0}},                                             // nothing run
		StatedCase{"exceptions",
			{2, 0x34, 0, 0, 0, 0x34, 0, 0, 0, 0, 0, 0x34, 0, 0x34, 0, 0, 0, // traps
				0x24, 0,                                                       // break
				0x1234, 0x30, 0, 0x1234, 0x30, 0, 0x1234, 0x30, 0, 0x1234, 0x30, 0, // overflow keeps the destination
				0x80000000, 0, 0, 0, 0x80000000, 0x30, 0, 0x55, 0x30, 0,
				0x80000034, 0, 0x80000024, 0, 0, 0, 0x80000030, 0, 0, 0x80000010, 0, 0x14, 0, // delay slots, faults
				0x24, 0,                                                       // EPC rewritten under EXL
				0, 0, 0, 2,                                                    // ERET
				7, 47, 0x10000, 0, 0xffffffff}},
		StatedCase{"vu0micro", vu0MicroExpected()},
		StatedCase{"sifio",
			{0, 1, 0, 1, 0, 45, 8, 0,         // module loaded, bound, called: 21 doubled plus 3, send size 8
				0, 0, 0xffffffff, 0x1234,      // an unserved sid: no server, the call fails, nothing echoed
				3, 9, 0, 9, 0x6f6f68, 0xffffffff, 9, 0, 0xffffffff, // fio: write, seek, read back, failed seek keeps 9
				0xffffffff, 0, 0x600d}},       // the path above the root is refused; remove
		StatedCase{"unimpl",
			{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
				0xffffffff, 0x600d}}),
	[](const auto& info) { return std::string(info.param.name); });

namespace
{
	// Runs the generator on an ELF; its exit status and what it printed.
	std::pair<int, std::string> translate(const std::string& elf)
	{
		const std::string out = BRONTAL_BINARY_DIR "/kw2gen-refusal.cpp";
		const std::string command = std::string(KW2GEN_PATH) + " " + elf + " " + out + " " + out + ".h bad 2>&1";
		FILE* pipe = popen(command.c_str(), "r");
		if (!pipe)
			return {-1, "cannot run " + command};
		std::string text;
		char buf[256];
		while (std::fgets(buf, sizeof(buf), pipe))
			text += buf;
		return {pclose(pipe), text};
	}
} // namespace

TEST(GuestGenerator, RefusesAnUnknownInstructionWithItsAddressAndWord)
{
	const auto [status, text] = translate(BAD_GUEST_ELF);
	EXPECT_NE(status, 0);
	EXPECT_NE(text.find("unknown instruction 0xec000000 at 0x00140004"), std::string::npos) << text;
}

// A system call returns through the jr ra after it; anywhere else the rest of
// the function would be skipped.
TEST(GuestGenerator, RefusesASyscallThatDoesNotReturnAtOnce)
{
	const struct
	{
		const char* elf;
		const char* message;
	} cases[] = {
		{"bad_syscall_tail", "refused instruction 0x0000000c at 0x00140004: syscall not followed by jr ra"},
		{"bad_syscall_slot", "refused instruction 0x0000000c at 0x00140008: syscall in the delay slot of 0x00140004"},
	};
	for (const auto& c : cases)
	{
		const auto [status, text] = translate(std::string(GUEST_OUT_DIR "/") + c.elf + ".ee.elf");
		EXPECT_NE(status, 0) << c.elf;
		EXPECT_NE(text.find(c.message), std::string::npos) << c.elf << ": " << text;
	}
}

// A disc made by xorriso, its files extracted beside it as the shell does:
// the program finds, reads and streams them, and saves to a card folder.
TEST(GuestDisc, FindsReadsStreamsAndSaves)
{
	if (!testsupport::haveTool("xorriso") || !testsupport::haveTool("isoinfo"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso and isoinfo are needed");
	testsupport::TempDir dir;
	const auto tree = dir / "disc";
	std::string level(5000, '\0'), intro(6 * 2048 - 100, '\0');
	for (size_t i = 0; i < level.size(); ++i)
		level[i] = static_cast<char>(i * 13 + 1);
	for (size_t i = 0; i < intro.size(); ++i)
		intro[i] = static_cast<char>(i * 7 + i / 2048);
	testsupport::writeFile(tree / "DATA" / "LEVEL01.BIN", level);
	testsupport::writeFile(tree / "MOVIE" / "INTRO.PSS", intro);
	const std::string iso = (dir / "disc.iso").string();
	ASSERT_EQ(testsupport::run("xorriso -as mkisofs -quiet -o " + testsupport::shellQuote(iso) + " " +
							   testsupport::shellQuote(tree.string()) + " 2>&1")
				  .exitCode,
		0);
	auto isoinfo = [&](const std::string& name) {
		return testsupport::run("isoinfo -i " + testsupport::shellQuote(iso) + " -x " + testsupport::shellQuote(name)).output;
	};
	const GuestProgram& p = program("disc");
	const kw2gen::ElfImage elf = kw2gen::ElfImage::load(p.eeElf);
	const auto readAt = symbolAddress(elf, "g_read");
	const auto streamAt = symbolAddress(elf, "g_stream");
	ASSERT_TRUE(readAt && streamAt);
	std::string read, stream;
	const auto cards = dir / "cards" / "mc0";
	const RunResult got = runOnRuntime(
		p,
		[&](KW2Runtime& rt) {
			RuntimePaths paths = runtimePaths();
			paths.cdRoot = tree;
			paths.cdImage = iso;
			paths.memoryCardRoot = cards;
			rt.applyPaths(paths);
		},
		[&](KW2Runtime& rt) {
			const uint8_t* ram = rt.memory.rdram();
			read.assign(reinterpret_cast<const char*>(ram + *readAt), level.size());
			stream.assign(reinterpret_cast<const char*>(ram + *streamAt), intro.size());
		});
	EXPECT_TRUE(got.finished);
	EXPECT_EQ(hexList(got.results), hexList({1, 1, 5000, 1, 1, static_cast<uint32_t>(intro.size()), 1, 1, 6, 0, 1,
										1, 15, 0, 15, 1}));
	EXPECT_EQ(read, isoinfo("/DATA/LEVEL01.BIN;1"));
	EXPECT_EQ(stream, isoinfo("/MOVIE/INTRO.PSS;1"));
	std::vector<std::string> saved;
	for (const auto& e : std::filesystem::directory_iterator(cards))
		if (e.path().filename().string()[0] != '.')
			saved.push_back(e.path().filename().string());
	EXPECT_EQ(saved, std::vector<std::string>{"BRONTAL.SAV"}) << "the one file the card lists";
	EXPECT_EQ(testsupport::readFile(cards / "BRONTAL.SAV"), std::string("brontal save 1") + '\0');
	RuntimePaths paths = runtimePaths();
	paths.cdRoot.clear();
	paths.cdImage.clear();
	paths.memoryCardRoot.clear();
	KW2Runtime().applyPaths(paths);
}
