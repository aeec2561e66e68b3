// SIF commands, registers, EE-side servers, ELF and module loading and DMA
// from the EE, through the handlers the registry binds.

#include "runtime/IopCore.h"
#include "runtime/KW2Runtime.h"
#include "runtime/sdk/HandlerRegistry.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/SifCommands.h"
#include "runtime/sif/QvLoadedModules.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace
{
	// Each test gets its own runtime with 32 MiB of RDRAM and its own temporary directory. State
	// that the handlers keep outside the runtime is not reset here, so tests that depend on it
	// clear it themselves, as with hvkSifExitCmd or clearSifModules.
	struct Sif : ::testing::Test
	{
		void SetUp() override
		{
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			ctx.reset();
			ctx.setGprWord(GPR_SP, kStack);
			ctx.setGprWord(GPR_GP, 0x12340);
			RuntimePaths p;
			p.elfDirectory = dir.path();
			// Guest paths starting with host0: resolve below this directory, so tests put their
			// ELF files there.
			p.hostRoot = dir / "host";
			p.cdRoot = dir / "disc";
			rt->applyPaths(p);
		}
		// Values go into consecutive registers from $a0; a test that needs stack arguments writes
		// them at kStack beforehand. An unknown name fails the test and skips the call, and what
		// comes back is then whatever $v0 held before. The result is the signed 64-bit register,
		// so errors compare directly with -1.
		int64_t call(std::string_view name, std::initializer_list<uint32_t> values)
		{
			const ResolvedHandler h = resolveHandlerByName(name);
			EXPECT_TRUE(h.has_value()) << name;
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
			if (h)
				(*h)(ram, &ctx, rt.get());
			return ctx.r[GPR_V0].s64[0];
		}
		void put(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		uint32_t word(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		// Copies the terminating zero too, and returns the address so that the call can stand
		// inside an argument list.
		uint32_t string(uint32_t a, const std::string& s)
		{
			std::memcpy(ram + a, s.c_str(), s.size() + 1);
			return a;
		}

		static constexpr uint32_t kStack = 0x1e30000;
		TempDir dir;
		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
		R5900Context ctx;
	};
} // namespace

TEST_F(Sif, CommandHandlersAndRegisters)
{
	// Puts the command state back to its starting values before anything is checked, since it may
	// outlive a single runtime.
	call("hvkSifExitCmd", {});
	EXPECT_EQ(call("hvkSifGetReg", {4}), 0x20000);
	EXPECT_EQ(call("hvkSifSetReg", {5, 7}), 0);
	// The setter returns the value it replaces: 0 on the first call, then the 7 stored by it.
	EXPECT_EQ(call("hvkSifSetReg", {5, 9}), 7);
	EXPECT_EQ(call("hvkSifSetSreg", {1, 3}), 0);
	EXPECT_EQ(call("hvkSifGetSreg", {1}), 3);
	EXPECT_EQ(call("hvkSifSetCmdBuffer", {0x1000}), 0);
	// The command buffer setter likewise hands back the previous address, and the data table
	// getter reports the current one.
	EXPECT_EQ(call("hvkSifSetCmdBuffer", {0x2000}), 0x1000);
	EXPECT_EQ(call("hvkSifGetDataTable", {}), 0x2000);
	EXPECT_EQ(call("hvkSifSetSysCmdBuffer", {0x3000}), 0);

	// One byte longer than 112, so that the overlong length tested below still describes a real
	// array.
	uint8_t packet[113] = {};
	// A packet for an id without a handler, or of a bad length, is dropped.
	EXPECT_FALSE(kw2_stubs::dispatchSifCommand(ram, rt.get(), 0x80000002, packet, 16));
	call("hvkSifAddCmdHandler", {0x80000002, 0x150000, 1});
	call("hvkSifAddCmdHandler", {0x80000002, 0x150000, 2});
	EXPECT_FALSE(kw2_stubs::dispatchSifCommand(ram, rt.get(), 0x80000002, packet, 15));
	EXPECT_FALSE(kw2_stubs::dispatchSifCommand(ram, rt.get(), 0x80000002, packet, 113));
	// No translated function at 0x150000 in this build: dropped as well, nothing allocated.
	EXPECT_FALSE(kw2_stubs::dispatchSifCommand(ram, rt.get(), 0x80000002, packet, 16));
	// Register 5 held 9 and the data table 0x2000; both must read 0 after the exit.
	call("hvkSifExitCmd", {});
	EXPECT_EQ(call("hvkSifGetReg", {5}), 0);
	EXPECT_EQ(call("hvkSifGetDataTable", {}), 0);

	const testsupport::LogSink logSink;
	// Every send reports success, but the log line is limited: seven calls may leave at most five
	// lines.
	for (int i = 0; i < 7; ++i)
		EXPECT_EQ(call("hvkSifSendCmd", {0x12, 0x1000, 0x10, 0}), 1);
	const std::string out = logSink.info();
	size_t lines = 0;
	for (size_t at = out.find("[hvkSifSendCmd]"); at != std::string::npos; at = out.find("[hvkSifSendCmd]", at + 1))
		++lines;
	EXPECT_LE(lines, 5u);
}

TEST_F(Sif, EeServersAndQueues)
{
	call("SifInitRpc", {});
	constexpr uint32_t q = 0x1e00000, s1 = 0x1e00100, s2 = 0x1e00200, client = 0x1e00300;
	EXPECT_EQ(call("SifSetRpcQueue", {q, 5}), 0);
	EXPECT_EQ(call("SifSetRpcQueue", {q, 5}), 0); // listed once
	// The fifth to seventh arguments of SifRegisterRpc are read from the stack, at sp + 16, + 20
	// and + 24; the last is the queue and the one at + 20 is the second buffer, seen again in the
	// client at + 24.
	put(kStack + 24, q);
	put(kStack + 16, 0);
	put(kStack + 20, 0x5000);
	const testsupport::LogSink logSink2;
	EXPECT_EQ(call("SifRegisterRpc", {s1, 0x42, 0x150000, 0x4000}), 0);
	EXPECT_NE(logSink2.info().find("[SifRegisterRpc] sid=0x42 sd=0x1e00100"), std::string::npos);
	EXPECT_EQ(call("SifRegisterRpc", {s2, 0x43, 0x150000, 0x4100}), 0);
	// Word 8 of a queue points at its first server and word 56 of a server at the next one, with 0
	// ending the list; new servers go to the end.
	EXPECT_EQ(word(q + 8), s1);
	EXPECT_EQ(word(s1 + 56), s2);
	EXPECT_EQ(word(s2 + 56), 0u);

	EXPECT_EQ(call("SifBindRpc", {client, 0x42, 0}), 0);
	// Binding copies the server block's address and its two buffers into the client, so the client
	// goes stale if the server changes without a rebind.
	EXPECT_EQ(word(client + 36), s1);
	EXPECT_EQ(word(client + 20), 0x4000u);
	EXPECT_EQ(word(client + 24), 0x5000u);
	// Registering again for a bound sid rebinds its clients.
	put(kStack + 20, 0x5100);
	// The new block lies 0x80 past s2, clear of s2's link word at + 56.
	EXPECT_EQ(call("SifRegisterRpc", {s2 + 0x80, 0x42, 0x150000, 0x4200}), 0);
	EXPECT_EQ(word(client + 36), s2 + 0x80);
	EXPECT_EQ(word(client + 24), 0x5100u);

	// Removal returns the block it unlinked and clears that block's link. Here s1 was first, so
	// the queue must now start at s2; a second removal finds nothing and returns 0.
	EXPECT_EQ(call("SifRemoveRpc", {s1, q}), static_cast<int64_t>(s1));
	EXPECT_EQ(word(q + 8), s2);
	EXPECT_EQ(word(s1 + 56), 0u);
	EXPECT_EQ(call("SifRemoveRpc", {s1, q}), 0);
	put(kStack + 24, q);
	EXPECT_EQ(call("SifRegisterRpc", {s2, 0x43, 0x150000, 0x4100}), 0); // already first: not linked twice
	EXPECT_EQ(word(q + 8), s2);
	// Linked a second time, s2 would be its own successor and a walk along the queue would never
	// end.
	EXPECT_EQ(word(s2 + 56), 0u);
	EXPECT_EQ(call("SifRemoveRpcQueue", {0}), 0);
	// The queue's address comes back only while it is registered; a null queue or one already
	// removed gives 0.
	EXPECT_EQ(call("SifRemoveRpcQueue", {q}), static_cast<int64_t>(q));
	EXPECT_EQ(call("SifRemoveRpcQueue", {q}), 0);
}

// An ELF loaded through the SIF lands where readelf says its segments go,
// with its entry point and gp.
TEST_F(Sif, LoadElfMatchesReadelf)
{
	if (!haveTool("mipsel-linux-gnu-gcc") || !haveTool("readelf"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain or readelf missing");
	std::filesystem::create_directories(dir / "host");
	// table has bytes in the file while zeroed takes only memory, so a segment whose memory size
	// exceeds its file size is there to be loaded.
	testsupport::writeFile(dir / "prog.c",
		"int table[4] = {1, 2, 3, 4};\nint zeroed[64];\nint __start(void) { return table[1] + zeroed[3]; }\n");
	// The code is linked at 0x200000, inside the range that is filled with 0xcc before the load;
	// -nostdlib and -e __start keep the C library and its startup code out.
	ASSERT_TRUE(run("mipsel-linux-gnu-gcc -march=mips2 -mabi=32 -mno-abicalls -fno-pic -G8 -O1 -static -nostdlib -e __start "
					"-Wl,-Ttext=0x200000 -o " + (dir / "host/PROG.ELF").string() + " " + (dir / "prog.c").string(),
		dir / "cc.log"))
		<< readFile(dir / "cc.log");
	ASSERT_TRUE(run("(readelf -lhs -W " + (dir / "host/PROG.ELF").string() + " > " + (dir / "re.txt").string() + ")",
		dir / "re.log"));
	const std::string re = readFile(dir / "re.txt");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(re, m, std::regex("Entry point address:\\s+0x([0-9a-f]+)")));
	const uint32_t entry = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
	// Takes the value column of the _gp row in readelf's symbol table.
	ASSERT_TRUE(std::regex_search(re, m, std::regex("([0-9a-f]{8})\\s+0\\s+NOTYPE\\s+\\w+\\s+DEFAULT\\s+\\S+\\s+_gp\\n")));
	const uint32_t gp = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));

	// Fresh memory might already be zero. With 0xcc in place, zeros after the load prove that the
	// loader cleared the part beyond the file bytes.
	std::memset(ram + 0x200000, 0xcc, 0x10000);
	constexpr uint32_t record = 0x1e00000;
	EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:PROG.ELF"), record}), 0);
	// The record receives four words: entry point, gp, the stack pointer the fixture put in $sp,
	// and 0.
	EXPECT_EQ(word(record), entry);
	EXPECT_EQ(word(record + 4), gp);
	EXPECT_EQ(word(record + 8), kStack);
	EXPECT_EQ(word(record + 12), 0u);

	const auto file = testsupport::readBytes(dir / "host/PROG.ELF");
	// The groups are file offset, virtual address, file size and memory size; the physical address
	// column is matched but not captured.
	const std::regex load("LOAD\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)");
	int segments = 0;
	for (auto it = std::sregex_iterator(re.begin(), re.end(), load); it != std::sregex_iterator(); ++it, ++segments)
	{
		const uint32_t offset = std::stoul((*it)[1], nullptr, 16), vaddr = std::stoul((*it)[2], nullptr, 16),
					   filesz = std::stoul((*it)[3], nullptr, 16), memsz = std::stoul((*it)[4], nullptr, 16);
		// The mask turns a virtual address into an offset within the 32 MiB of RDRAM.
		EXPECT_EQ(std::memcmp(ram + (vaddr & 0x1ffffff), file.data() + offset, filesz), 0) << std::hex << vaddr;
		for (uint32_t i = filesz; i < memsz; ++i)
			ASSERT_EQ(ram[(vaddr & 0x1ffffff) + i], 0) << std::hex << vaddr + i;
	}
	// Without this, a pattern that matched no LOAD line would let the loop pass without checking
	// anything.
	EXPECT_GT(segments, 0);

	// Record address 0: loaded, nothing written; a missing file fails.
	EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:PROG.ELF"), 0}), 0);
	EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:NONE.ELF"), record}), -1);
	EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:../x.elf"), record}), -1);
}

namespace
{
	// A MIPS executable with one loadable segment of `memsz` bytes at `vaddr`,
	// its first `filesz` bytes 0x5A.
	std::vector<uint8_t> oneSegmentElf(uint32_t vaddr, uint32_t filesz, uint32_t memsz)
	{
		// A 52-byte ELF header and one 32-byte program header, so the segment's bytes begin at
		// offset 84.
		std::vector<uint8_t> b(52 + 32, 0);
		auto put16 = [&](size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
		auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
		// The ELF magic, then 32-bit class, little-endian data and version 1.
		const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
		std::memcpy(b.data(), ident, sizeof ident);
		put16(16, 2);
		put16(18, 8);
		put32(20, 1);
		// The entry point stays the same wherever the segment goes, so the cases differ only in
		// the segment.
		put32(24, 0x100000);
		put32(28, 52);
		put16(40, 52);
		put16(42, 32);
		put16(44, 1);
		// Program header fields, at 52 plus their offset: type PT_LOAD, file offset 84, then
		// address, file size, memory size and flags (read and write). The physical address and
		// alignment stay 0.
		put32(52, 1);
		put32(56, 84);
		put32(60, vaddr);
		put32(68, filesz);
		put32(72, memsz);
		put32(76, 6);
		b.insert(b.end(), filesz, 0x5A);
		return b;
	}
} // namespace

// The boot loader and the SIF's loader place a segment by the same rule:
// both load it at the same place, or both refuse it, and nothing outside
// the segment changes.
TEST_F(Sif, BothElfLoadersPlaceSegmentsByOneRule)
{
	// The edges are tested to the byte. 0x01FFFFF0 + 16 ends exactly at 0x02000000 and fits, while
	// 0x01FFFFF8 + 16 runs 8 bytes past it. In that refused case the 8 file bytes alone would fit,
	// so the memory size must decide. 0xFFFFFFF0 + 32 wraps round to 0x10, so a check on the end
	// address alone would let it through.
	const struct
	{
		uint32_t vaddr, filesz, memsz;
		int region; // 0 refused, 1 RDRAM, 2 scratchpad
		// Relative to the start of the region, not a guest address.
		uint32_t offset;
	} cases[] = {
		{0x00100000, 16, 32, 1, 0x100000},
		{0x80100000, 16, 16, 1, 0x100000},
		{0xA0100000, 16, 16, 1, 0x100000},
		{0x20100000, 16, 16, 1, 0x100000},
		{0x01FFFFF0, 16, 16, 1, 0x1FFFFF0},
		{0x70000100, 16, 16, 2, 0x100},
		{0xF0000100, 16, 16, 2, 0x100}, // the scratchpad's other window
		{0x70003FF0, 16, 16, 2, 0x3FF0},
		{0x70003FF8, 8, 16, 0, 0},
		{0xF0003FF8, 8, 16, 0, 0},
		{0x01FFFFF8, 8, 16, 0, 0},
		{0x81FFFFF8, 8, 16, 0, 0},
		{0xC0000000, 0, 16, 0, 0}, // no TLB entry
		{0xFFFFFFF0, 0, 32, 0, 0},
		{0x40000000, 16, 16, 0, 0},
		{0x10000000, 16, 16, 0, 0},
	};
	std::filesystem::create_directories(dir / "host");
	// Paths belong to the process rather than to one runtime, so the fixture's are kept here and
	// applied again before and after the loaders run.
	RuntimePaths paths = runtimePaths();
	const std::vector<uint8_t> canary(0x4000, 0xEE);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << std::hex << c.vaddr << " memsz " << c.memsz);
		const std::vector<uint8_t> elf = oneSegmentElf(c.vaddr, c.filesz, c.memsz);
		testsupport::writeFile(dir / "host/SEG.ELF", std::string(elf.begin(), elf.end()));
		// The SIF's loader, then the boot loader on its own runtime; each sees
		// canaries around every place a segment could go.
		KW2Runtime boot;
		ASSERT_TRUE(boot.memory.initialize(0x2000000));
		// The windows are the bottom of RDRAM, the area at 0x100000, the last 16 KiB and the whole
		// scratchpad. The one at 0 catches a refused address that was merely masked: 0x40000000
		// cut to 25 bits would land there.
		for (KW2Runtime* r : {rt.get(), &boot})
		{
			uint8_t* rdram = r->memory.rdram();
			std::memset(rdram, 0xEE, 0x4000);
			std::memset(rdram + 0x100000, 0xEE, 0x4000);
			std::memset(rdram + 0x1FFC000, 0xEE, 0x4000);
			std::memset(r->memory.scratchpad(), 0xEE, 0x4000);
		}
		rt->applyPaths(paths);
		const testsupport::LogSink logSink;
		// The path string is at 0x1e10000, outside all the canary windows, and a record address of
		// 0 keeps the loader from writing a record.
		const bool sif = call("hvkSifLoadElf", {string(0x1e10000, "host0:SEG.ELF"), 0}) == 0;
		const bool viaBoot = boot.loadELF((dir / "host/SEG.ELF").string());
		logSink.info();
		logSink.warnings();
		rt->applyPaths(paths);
		EXPECT_EQ(sif, c.region != 0);
		EXPECT_EQ(viaBoot, c.region != 0);
		for (KW2Runtime* r : {rt.get(), &boot})
		{
			const char* who = r == &boot ? "boot loader" : "SIF loader";
			// Working on copies lets the segment be painted over below without changing the
			// runtime's memory.
			std::vector<uint8_t> rdram(r->memory.rdram(), r->memory.rdram() + 0x2000000);
			std::vector<uint8_t> spr(r->memory.scratchpad(), r->memory.scratchpad() + 0x4000);
			std::vector<uint8_t>& into = c.region == 2 ? spr : rdram;
			if (c.region != 0)
			{
				for (uint32_t i = 0; i < c.memsz; ++i)
					ASSERT_EQ(into[c.offset + i], i < c.filesz ? 0x5A : 0) << who << " byte " << i;
				// Once the expected bytes are verified, painting them as canaries lets whole
				// windows be compared, so a stray byte right beside the segment shows as well.
				std::fill(into.begin() + c.offset, into.begin() + c.offset + c.memsz, 0xEE);
			}
			for (uint32_t at : {0u, 0x100000u, 0x1FFC000u})
				EXPECT_TRUE(std::equal(canary.begin(), canary.end(), rdram.begin() + at)) << who << " RDRAM " << std::hex << at;
			EXPECT_TRUE(std::equal(canary.begin(), canary.end(), spr.begin())) << who << " scratchpad";
		}
	}
}

// A cross-compiled ELF with two loadable segments, cut or edited: the SIF's
// loader refuses each as the boot loader does, and guest memory keeps every
// byte it had (no segment is copied before all are checked).
TEST_F(Sif, RefusedElfLeavesGuestMemoryAlone)
{
	if (!haveTool("mipsel-linux-gnu-gcc"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
	std::filesystem::create_directories(dir / "host");
	testsupport::writeFile(dir / "two.c", "int data[64] = {1, 2, 3};\nint __start(void) { return data[1]; }\n");
	// Placing data at 0x300000, far from the code at 0x200000, makes the linker emit separate
	// loadable segments.
	ASSERT_TRUE(run("mipsel-linux-gnu-gcc -march=mips2 -mabi=32 -mno-abicalls -fno-pic -O1 -static -nostdlib -e __start "
					"-Wl,-Ttext=0x200000 -Wl,-Tdata=0x300000 -o " + (dir / "two.elf").string() + " " + (dir / "two.c").string(),
		dir / "cc.log"))
		<< readFile(dir / "cc.log");
	const std::vector<uint8_t> good = testsupport::readBytes(dir / "two.elf");
	auto get32 = [](const std::vector<uint8_t>& b, size_t at) {
		uint32_t v;
		std::memcpy(&v, b.data() + at, 4);
		return v;
	};
	auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
	const uint32_t phoff = get32(good, 28);
	// e_phentsize is the upper half of the little-endian word at 40, and e_phnum the lower half of
	// the word at 44.
	const uint16_t phentsize = static_cast<uint16_t>(get32(good, 40) >> 16), phnum = static_cast<uint16_t>(get32(good, 44));
	std::vector<size_t> loads; // program-header offsets of the PT_LOADs, in table order
	for (uint32_t i = 0; i < phnum; ++i)
		if (get32(good, phoff + i * phentsize) == 1)
			loads.push_back(phoff + i * phentsize);
	ASSERT_GE(loads.size(), 2u);
	const size_t first = loads[0], second = loads[1];
	// Every byte any segment could reach, kept as canaries.
	uint32_t low = 0xffffffffu, high = 0;
	// In a program header the virtual address is at + 8 and the memory size at + 20, so low and
	// high end up spanning all segments.
	for (const size_t ph : loads)
	{
		low = std::min(low, get32(good, ph + 8));
		high = std::max(high, get32(good, ph + 8) + get32(good, ph + 20));
	}
	// Keeps the canary range below the path string at 0x1e10000, which is written after the fill
	// and would look like a change.
	ASSERT_LT(high, 0x1000000u);
	// The cut-off case relies on this order: shortening the file must damage the second segment
	// and leave the first whole.
	ASSERT_LT(get32(good, first + 4), get32(good, second + 4)) << "the second segment comes later in the file";

	// Edits to the second segment leave the first one valid, so a loader that copied each segment
	// as it checked it would already have overwritten the canaries by the time it refused.
	const struct
	{
		const char* name;
		std::function<void(std::vector<uint8_t>&)> edit;
	} cases[] = {
		{"second segment cut off", [&](auto& b) { b.resize(get32(b, second + 4) + 1); }},
		{"second segment's offset past the end", [&](auto& b) { put32(b, second + 4, static_cast<uint32_t>(b.size())); }},
		{"64-bit class", [](auto& b) { b[4] = 2; }},
		{"big-endian", [](auto& b) { b[5] = 2; }},
		{"program-header entry of 20 bytes", [](auto& b) { b[42] = 20; b[43] = 0; }},
		{"second segment overlaps the first", [&](auto& b) { put32(b, second + 8, get32(b, first + 8) + 8); }},
		{"second segment past RDRAM", [&](auto& b) { put32(b, second + 8, 0x01FFFFF0); }},
		{"second segment in the empty 0x40000000 segment", [&](auto& b) { put32(b, second + 8, 0x40000000); }},
	};
	rt->applyPaths(runtimePaths());
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> elf = good;
		c.edit(elf);
		testsupport::writeFile(dir / "host/BAD.ELF", std::string(elf.begin(), elf.end()));
		// Filled anew for each case, so that one failure does not carry over into the next.
		std::memset(ram + low, 0xEE, high - low);
		const testsupport::LogSink logSink;
		EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:BAD.ELF"), 0}), -1);
		uint8_t* const end = ram + high;
		EXPECT_EQ(std::find_if(ram + low, end, [](uint8_t v) { return v != 0xEE; }), end) << "guest memory changed";
		KW2Runtime boot;
		ASSERT_TRUE(boot.memory.initialize(0x2000000));
		EXPECT_FALSE(boot.loadELF((dir / "host/BAD.ELF").string()));
	}
	// The unedited file loads through both.
	testsupport::writeFile(dir / "host/BAD.ELF", std::string(good.begin(), good.end()));
	EXPECT_EQ(call("hvkSifLoadElf", {string(0x1e10000, "host0:BAD.ELF"), 0}), 0);
	// Compares the second segment's file bytes (+ 16 is the file size), showing that the edits
	// were what made the other cases fail.
	EXPECT_EQ(std::memcmp(ram + get32(good, second + 8), good.data() + get32(good, second + 4), get32(good, second + 16)), 0);
}

TEST_F(Sif, ModuleRegistryKeys)
{
	using namespace kw2x::sif;
	// The registry is shared by the whole process, so modules left by another test would upset the
	// counts.
	clearSifModules();
	// Device, slash direction, letter case and the ;1 version do not matter to the key: both
	// spellings are one module, registered twice.
	EXPECT_EQ(registerSifModuleName("cdrom0:\\MODULES\\PADMAN.IRX;1", 5), 5);
	EXPECT_EQ(registerSifModuleName("cdrom0:/modules/padman.irx", 5), 5);
	QvModuleRecord r;
	ASSERT_TRUE(findSifModule(5, r));
	EXPECT_EQ(r.refCount, 2);
	// Without its folder the name is a different key, so id 5 gets a new record and its count
	// starts again at 1 instead of rising to 3.
	EXPECT_EQ(registerSifModuleName("PADMAN.IRX", 5), 5);
	ASSERT_TRUE(findSifModule(5, r));
	EXPECT_EQ(r.refCount, 1);
	EXPECT_EQ(registerSifModuleName("", 5), -1);
	EXPECT_EQ(registerSifModuleName("x", 0), -1);
	EXPECT_EQ(makeIopBufferModuleName(nullptr, 0), "iopbuf:fnv64:0000000000000000");
}

TEST_F(Sif, ModuleCallsAndIopMemory)
{
	kw2x::sif::clearSifModules();
	const int64_t id = call("SifLoadModule", {string(0x1e10000, "rom0:SIO2MAN"), 0, 0});
	// No such file exists on the host, yet a rom0: module still gets a positive id, which
	// SifStopModule accepts below.
	EXPECT_EQ(id, 0x40000000);
	// An argument block of 0x10001 bytes, one over 64 KiB, is refused, even for a name that loaded
	// a moment ago.
	EXPECT_EQ(call("SifLoadModule", {string(0x1e10000, "rom0:SIO2MAN"), 0x10001, 0x1e20000}), -1);
	EXPECT_EQ(call("hvkSifLoadModuleBuffer", {0x1e20000, 0x10001, 0x1e30000}), -1);
	// A nonzero start value makes the stored 0 visible; for an unknown id the same word receives
	// -1.
	put(0x1e00000, 0x55);
	EXPECT_EQ(call("SifStopModule", {static_cast<uint32_t>(id), 0, 0, 0x1e00000}), 0);
	EXPECT_EQ(word(0x1e00000), 0u);
	EXPECT_EQ(call("SifStopModule", {999, 0, 0, 0x1e00000}), -1);
	EXPECT_EQ(word(0x1e00000), 0xffffffffu);

	const int64_t iop = call("hvkSifAllocIopHeap", {0x100});
	ASSERT_GT(iop, 0);
	EXPECT_EQ(iop % 64, 0);
	// DMA records: EE 0x1e40000 -> IOP, then read back.
	for (uint32_t i = 0; i < 0x100; i += 4)
		put(0x1e40000 + i, 0xa0000000 + i);
	// A DMA record is four words: source, destination, size and attributes. Each source word
	// carries its own offset, so misplaced data would show.
	put(0x1e50000, 0x1e40000);
	put(0x1e50004, static_cast<uint32_t>(iop));
	put(0x1e50008, 0x100);
	put(0x1e5000c, 0);
	const int64_t t1 = call("hvkSifSetDma", {0x1e50000, 1});
	EXPECT_GT(t1, 0);
	// Transfer ids rise by one per accepted call, and 0 means that nothing was queued, as for no
	// records or for 33.
	EXPECT_EQ(call("hvkSifSetDma", {0x1e50000, 1}), t1 + 1);
	EXPECT_EQ(call("hvkSifSetDma", {0x1e50000, 0}), 0);
	EXPECT_EQ(call("hvkSifSetDma", {0x1e50000, 33}), 0);
	put(0x1e50000, 0x40000000); // the source maps to nothing
	EXPECT_EQ(call("hvkSifSetDma", {0x1e50000, 1}), 0);
	EXPECT_EQ(call("hvkSifGetOtherData", {0x1e60000, static_cast<uint32_t>(iop), 0x1e70000, 0x100}), 0);
	// The first copy must still be in IOP memory after the refused transfers: the word at 0x40
	// reads 0xa0000000 + 0x40.
	EXPECT_EQ(word(0x1e70000 + 0x40), 0xa0000040u);
	EXPECT_EQ(word(0x1e60000 + 24), 0x100u);
	const testsupport::LogSink logSink3;
	// One byte more than the 32 MiB of RDRAM.
	EXPECT_EQ(call("hvkSifGetOtherData", {0x1e60000, static_cast<uint32_t>(iop), 0x1e70000, 0x2000001}), -1);
	EXPECT_NE(logSink3.warnings().find("rejected oversized transfer size=0x2000001"), std::string::npos);
	EXPECT_EQ(call("hvkSifFreeIopHeap", {static_cast<uint32_t>(iop)}), 0);
	EXPECT_EQ(call("hvkSifDmaStat", {1}), -1);
	EXPECT_EQ(call("hvkSifResetIop", {}), 1);
	// These last two do no lookup that shows here: the first returns its argument and the second
	// its second argument.
	EXPECT_EQ(call("hvkRpcGetPacket", {0x1234}), 0x1234);
	EXPECT_EQ(call("hvkSifSetIopAddr", {1, 0x5678}), 0x5678);
}
