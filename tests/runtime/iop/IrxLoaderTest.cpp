// The IRX loader on objects and modules built by the cross toolchain.

#include "CrossTools.h"
#include "IopMachine.h"

#include <gtest/gtest.h>

#include <sstream>
#include "support/ToolSkip.h"

using namespace kw2x::iop::detail;
using namespace iop_test;

namespace
{
	// Ends in a slash because the tests append bare file names to it.
	const std::string kFixtures = std::string(BRONTAL_SOURCE_DIR) + "/tests/runtime/iop/fixtures/";
	// The trailing space lets callers append arguments directly. Disabling abicalls and PIC keeps
	// the code free of GOT accesses, and -G0 keeps data out of the $gp-relative small sections, so
	// addresses are formed by plain absolute relocations.
	const std::string kCc = "mipsel-linux-gnu-gcc -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 ";

	bool haveCross() { return haveTool("mipsel-linux-gnu-gcc") && haveTool("mipsel-linux-gnu-ld"); }

	std::string hex(uint32_t v)
	{
		std::ostringstream o;
		o << "0x" << std::hex << v;
		return o.str();
	}

	// Returns the first match as a pointer into the caller's vector, so it is valid only while
	// that vector lives; nullptr when no section has the name.
	const ElfSection* section(const std::vector<ElfSection>& all, const std::string& name)
	{
		for (const auto& s : all)
			if (s.name == name)
				return &s;
		return nullptr;
	}

	// A minimal ELF with one loadable segment.
	std::vector<uint8_t> makeElf(uint16_t type, uint32_t vaddr, uint32_t memsz, const std::vector<uint8_t>& code)
	{
		// A 52-byte ELF header, one 32-byte program header, then the code at offset 84. Fields not
		// written below stay zero, including the section table's offset and count.
		std::vector<uint8_t> b(52 + 32 + code.size());
		auto w16 = [&](size_t o, uint16_t v) { b[o] = static_cast<uint8_t>(v), b[o + 1] = static_cast<uint8_t>(v >> 8); };
		auto w32 = [&](size_t o, uint32_t v) {
			for (int i = 0; i < 4; ++i)
				b[o + i] = static_cast<uint8_t>(v >> (i * 8));
		};
		// Magic, then 32-bit class, little-endian data and identification version 1.
		b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
		w16(16, type);
		// Machine 8 is MIPS; the entry point below is the segment's own address, so execution
		// starts at the first code byte.
		w16(18, 8);
		w32(20, 1);
		w32(24, vaddr);
		w32(28, 52);
		w16(40, 52);
		w16(42, 32);
		w16(44, 1);
		w32(52, 1);
		w32(56, 84);
		w32(60, vaddr);
		w32(64, vaddr);
		w32(68, static_cast<uint32_t>(code.size()));
		w32(72, memsz);
		std::copy(code.begin(), code.end(), b.begin() + 84);
		return b;
	}

	// jr $ra; addiu $v0, $zero, value
	std::vector<uint8_t> returning(uint16_t value)
	{
		// The addiu sits in the delay slot of the jump, so $v0 is set before the caller resumes.
		// The immediate is sign-extended: values above 0x7fff would come back negative.
		const uint32_t words[2] = {0x03e00008, 0x24020000u | value};
		std::vector<uint8_t> b(8);
		std::memcpy(b.data(), words, 8);
		return b;
	}
} // namespace

TEST(IrxLoader, RelocatedBytesMatchTheLinker)
{
	if (!haveCross())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
	TempDir dir;
	ASSERT_TRUE(run(kCc + "-c -o " + (dir / "reloc.o").string() + " " + kFixtures + "reloc.S", dir / "cc.log"))
		<< readFile(dir / "cc.log");
	auto image = readBytes(dir / "reloc.o");

	IopMemory mem;
	// Place the object first, then have ld link the same object at the addresses the loader chose;
	// any differing word is then a relocation applied differently.
	const IrxPlacement placed = placeIrxImage(image, mem, 0x10000);
	ASSERT_EQ(placed.status, 0);
	EXPECT_TRUE(placed.relocationsSupported);
	EXPECT_EQ(placed.base, 0x10000u);
	const auto sections = elfSections(image);
	const ElfSection* text = section(sections, ".text");
	const ElfSection* data = section(sections, ".data");
	ASSERT_TRUE(text && data);
	const uint32_t textAt = placed.base + text->addr, dataAt = placed.base + data->addr;
	EXPECT_GE(dataAt, textAt + text->size);
	EXPECT_GE(placed.base + placed.size, dataAt + data->size) << "the module's size covers every placed section";

	// Absolute relocations depend on the final addresses, so both section addresses must be those
	// of the placed copy for the words to be comparable.
	ASSERT_TRUE(run("mipsel-linux-gnu-ld -e start -Ttext=" + hex(textAt) + " -Tdata=" + hex(dataAt) + " -o " +
						(dir / "linked").string() + " " + (dir / "reloc.o").string(),
		dir / "ld.log"))
		<< readFile(dir / "ld.log");
	const auto linked = readBytes(dir / "linked");
	const auto linkedSections = elfSections(linked);
	for (const char* name : {".text", ".data"})
	{
		const ElfSection* ls = section(linkedSections, name);
		ASSERT_TRUE(ls) << name;
		std::vector<uint8_t> ours(ls->size);
		// The linked section's address is also where the loader put its copy, so it indexes IOP
		// memory without adjustment.
		ASSERT_TRUE(mem.readBlock(ls->addr, ours.data(), ours.size())) << name;
		for (uint32_t i = 0; i < ls->size; i += 4)
			EXPECT_EQ(le32(ours, i), le32(linked, ls->offset + i)) << name << " word at +" << hex(i);
	}
}

TEST(IrxLoader, UnsupportedRelocationIsSkipped)
{
	if (!haveCross())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
	TempDir dir;
	ASSERT_TRUE(run(kCc + "-c -o " + (dir / "reloc.o").string() + " " + kFixtures + "reloc.S", dir / "cc.log"));
	auto image = readBytes(dir / "reloc.o");
	const auto sections = elfSections(image);
	const ElfSection* rel = section(sections, ".rel.text");
	// A REL entry is 8 bytes: a 4-byte offset, then an info word whose lowest byte is the type. In
	// little-endian order that type is byte 4 of the entry.
	ASSERT_TRUE(rel && rel->size >= 8);
	ASSERT_EQ(image[rel->offset + 4], 4); // the JAL's R_MIPS_26
	// Only the type changes; the entry keeps its offset and symbol. Placement must still succeed
	// and report the skipped entry through relocationsSupported.
	image[rel->offset + 4] = 7;
	IopMemory mem;
	const IrxPlacement placed = placeIrxImage(image, mem, 0x10000);
	ASSERT_EQ(placed.status, 0);
	EXPECT_FALSE(placed.relocationsSupported);
	// The temporary section list lives to the end of this statement, long enough for addr to be
	// read.
	const uint32_t textAt = placed.base + section(elfSections(image), ".text")->addr;
	EXPECT_EQ(mem.read32(textAt), le32(image, section(sections, ".text")->offset)); // the JAL stays as assembled
	// The third word is a lui $v0: its opcode and register in the upper half must survive while
	// the immediate is filled in.
	EXPECT_EQ(mem.read32(textAt + 8) >> 16, 0x3c02u);                          // the rest applied
	EXPECT_NE(mem.read32(textAt + 8) & 0xffff, 0u);
}

TEST(IrxLoader, ModuleRegistersItsLibraryAndAnswersAnRpc)
{
	if (!haveCross())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
	TempDir dir;
	// Without -fno-toplevel-reorder the compiler could emit functions out of source order, and the
	// start function might not come first.
	const std::string flags = "-O2 -ffreestanding -fno-builtin -fno-toplevel-reorder -c ";
	ASSERT_TRUE(run(kCc + flags + "-o " + (dir / "a.o").string() + " " + kFixtures + "rpcmodule.c", dir / "cc.log"))
		<< readFile(dir / "cc.log");
	ASSERT_TRUE(run(kCc + "-c -o " + (dir / "b.o").string() + " " + kFixtures + "rpcstubs.S", dir / "cc.log"))
		<< readFile(dir / "cc.log");
	std::filesystem::create_directories(dir / "host/irx");
	// The start function must be the first thing placed: drop the ABI notes
	// the toolchain puts before the code.
	ASSERT_TRUE(run("mipsel-linux-gnu-ld -r -o " + (dir / "m.o").string() + " " + (dir / "a.o").string() + " " +
						(dir / "b.o").string() + " && mipsel-linux-gnu-objcopy -R .MIPS.abiflags -R .reginfo " +
						(dir / "m.o").string() + " " + (dir / "host/irx/RPCMOD.IRX").string(),
		dir / "ld.log"))
		<< readFile(dir / "ld.log");

	Machine x;
	x.host.hostRoot = (dir / "host").string();
	x.host.discRoot = (dir / "disc").string();
	// The host0: prefix maps to hostRoot, so this names the file that objcopy wrote under
	// host/irx.
	const auto loaded = x.emu.loadModule("host0:irx/RPCMOD.IRX", nullptr, 0);
	ASSERT_EQ(loaded.id, 1) << (x.host.logs.empty() ? "" : x.host.logs.back().second);
	EXPECT_EQ(loaded.startResult, 0);
	EXPECT_TRUE(x.m.modules.at(1).resident);
	EXPECT_EQ(x.m.modules.at(1).name, "RPCMOD.IRX");
	// Entry equal to base confirms that the start function was placed first.
	EXPECT_TRUE(x.host.logged(1, "[IOP] loaded IRX id=1 entry=0x10000 base=0x10000 start=0"));
	// The server exists as soon as loading returns, with no further running of the machine by the
	// test.
	ASSERT_TRUE(x.emu.hasRpcServer(0x12345));

	const uint32_t send[2] = {21, 0};
	x.host.writeEeMemory(0x1000, send, sizeof send);
	kw2x::iop::RpcRequest q;
	q.sid = 0x12345;
	q.function = 3;
	q.sendAddress = 0x1000;
	q.sendSize = 8;
	q.receiveAddress = 0x2000;
	q.receiveSize = 16;
	const auto r = x.emu.callRpcServer(q);
	EXPECT_TRUE(r.handled);
	EXPECT_TRUE(r.signalClient && r.signalClientAgain);
	EXPECT_EQ(r.serverDone, 1u);
	EXPECT_EQ(r.replyAddress, 0x2000u);
	EXPECT_EQ(x.host.ee32(0x2000), 45u); // 21 doubled through the module's own export, plus the function
	EXPECT_EQ(x.host.ee32(0x2004), 8u);

	// Unloading drops its server and library.
	EXPECT_TRUE(x.emu.stopModule(1));
	EXPECT_FALSE(x.emu.hasRpcServer(0x12345));
	EXPECT_TRUE(x.m.libraries.libraries().empty());
	// The id is gone after the first stop, so a second one reports failure.
	EXPECT_FALSE(x.emu.stopModule(1));
}

TEST(IrxLoader, RefusesPathsOutsideTheConfiguredFolders)
{
	TempDir dir;
	std::filesystem::create_directories(dir / "host");
	std::filesystem::create_directories(dir / "outside");
	// A well-formed image, so that a refusal can only come from the path and not from the
	// contents.
	const auto elf = makeElf(2, 0x100000, 0x100, returning(0));
	for (const char* p : {"host/ok.irx", "outside/evil.irx"})
	{
		std::ofstream f(dir / p, std::ios::binary);
		f.write(reinterpret_cast<const char*>(elf.data()), static_cast<std::streamsize>(elf.size()));
	}
	Machine x;
	x.host.hostRoot = (dir / "host").string();
	for (const std::string& path : {(dir / "outside/evil.irx").string(), std::string("host0:../outside/evil.irx"),
			 std::string("rom0:evil.irx")})
	{
		// Pass-through is switched on just for the absolute path; the device paths go through with
		// it off.
		x.host.passThrough = path[0] == '/';
		EXPECT_EQ(x.emu.loadModule(path, nullptr, 0).id, -1) << path;
		EXPECT_TRUE(x.host.logged(2, "[IOP] failed to open IRX '" + path + "'")) << path;
	}
	// The refusals must come before any host file is opened, not after reading it.
	EXPECT_TRUE(x.host.opened.empty());
	// The same bytes load from inside the folder, and id 1 shows that the failed attempts used up
	// no ids.
	EXPECT_EQ(x.emu.loadModule("host0:ok.irx", nullptr, 0).id, 1);
}

TEST(IrxLoader, Placement)
{
	{
		// A linked image inside RAM stays where it was linked.
		IopMemory mem;
		auto elf = makeElf(2, 0x100000, 0x1000, returning(0));
		const auto p = placeIrxImage(elf, mem, 0x10000);
		EXPECT_EQ(p.status, 0);
		EXPECT_EQ(p.base, 0x100000u);
		// The image lies outside the arena, so the cursor does not advance.
		EXPECT_EQ(p.moduleArenaCursor, 0x10000u);
		EXPECT_EQ(p.entry, 0x100000u);
	}
	{
		// Linked below the arena: moved into it, size rounded to 256.
		IopMemory mem;
		auto elf = makeElf(2, 0x8000, 0x1234, returning(0));
		const auto p = placeIrxImage(elf, mem, 0x10000);
		EXPECT_EQ(p.base, 0x10000u);
		// 0x1234 rounds up to 0x1300, which also moves the cursor from 0x10000 to 0x11300.
		EXPECT_EQ(p.size, 0x1300u);
		EXPECT_EQ(p.moduleArenaCursor, 0x11300u);
		EXPECT_EQ(mem.read32(0x10000), 0x03e00008u);
	}
	{
		IopMemory mem;
		auto elf = makeElf(0xff80, 0, 0x100, returning(0));
		const auto p = placeIrxImage(elf, mem, 0x120000);
		// With the cursor this high the module is refused with status 2, yet base still reports
		// the address that was tried.
		EXPECT_EQ(p.status, 2);
		EXPECT_EQ(p.base, 0x120000u);
	}
	{
		IopMemory mem;
		auto elf = makeElf(0xff80, 0, 0x100, returning(0));
		// Low byte of the machine field.
		elf[18] = 3; // not MIPS
		EXPECT_EQ(placeIrxImage(elf, mem, 0x10000).status, 1);
		// Shorter than the 52-byte ELF header.
		std::vector<uint8_t> tiny(40);
		EXPECT_EQ(placeIrxImage(tiny, mem, 0x10000).status, 3);
		auto truncated = makeElf(0xff80, 0, 0x100, returning(0));
		// Keeps both headers but just 2 of the 8 code bytes.
		truncated.resize(86); // the segment's bytes are cut off
		EXPECT_EQ(placeIrxImage(truncated, mem, 0x10000).status, 3);
	}
}

TEST(IrxLoader, StartResultsAndNames)
{
	Machine x;
	const uint32_t ee = 0x10000;
	// Each call overwrites the same EE buffer, so the next load sees a module with a different
	// start result.
	auto put = [&](uint16_t ret) {
		auto elf = makeElf(0xff80, 0, 0x100, returning(ret));
		x.host.writeEeMemory(ee, elf.data(), elf.size());
	};
	put(1);
	const auto a = x.emu.loadModuleBuffer(ee, reinterpret_cast<const uint8_t*>("arg"), 3);
	EXPECT_EQ(a.id, 1);
	EXPECT_EQ(a.startResult, 1);
	// A start result of 1 leaves the module non-resident, while 2 below keeps it, as 0 did for the
	// RPC module.
	EXPECT_FALSE(x.m.modules.at(1).resident);
	// A buffer has no file name, so the path is made from its EE address.
	EXPECT_EQ(x.m.modules.at(1).path, "buffer@0x10000");
	EXPECT_TRUE(x.mem.heap().blocks().empty()); // the argument block went back
	put(2);
	// at() throws for an unknown id, so a failed load fails the test here too.
	EXPECT_TRUE(x.m.modules.at(x.emu.loadModuleBuffer(ee, nullptr, 0).id).resident);
	EXPECT_EQ(x.emu.loadModuleBuffer(0x3FFFF0, nullptr, 0).id, -1);

	// Spoils the machine field of the image that has just loaded, leaving the rest valid.
	x.host.ee[ee + 18] = 3;
	EXPECT_EQ(x.emu.loadModuleBuffer(ee, nullptr, 0).id, -1);
}
