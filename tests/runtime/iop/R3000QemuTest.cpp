// Generated R3000 blocks run under qemu-mipsel and in the interpreter; the
// registers and the scratch memory they leave must agree.

#include "CrossTools.h"

#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include "support/ToolSkip.h"

using namespace kw2x::iop::detail;

namespace
{
	constexpr int kBlocks = 1100;
	constexpr int kUnits = 24;
	constexpr uint32_t kRecord = 200; // 32 registers, hi, lo, 64 bytes of scratch
	constexpr int kUsable[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31};

	class BlockGenerator
	{
	public:
		explicit BlockGenerator(uint32_t seed) : m_rng(seed) {}

		std::string program()
		{
			std::ostringstream text, data;
			text << "\t.set noreorder\n\t.set noat\n\t.text\n\t.globl __start\n__start:\n";
			data << "\t.data\nout_start:\n";
			std::ostringstream init;
			init << "init_start:\n";
			for (int b = 0; b < kBlocks; ++b)
			{
				block(text, b);
				data << "out_" << b << ":\n\t.space 136\n";
				for (int i = 0; i < 16; ++i)
					data << "\t.word " << word() << "\n";
				init << "init_" << b << ":\n";
				for (size_t i = 0; i < std::size(kUsable) + 2; ++i)
					init << "\t.word " << word() << "\n";
			}
			data << "out_end:\n" << init.str();
			text << "\tli $2, 4004\n\tli $4, 1\n\tla $5, out_start\n\tli $6, " << kBlocks * kRecord
				 << "\n\tsyscall\n\tnop\n\tli $2, 4001\n\tli $4, 0\n\tsyscall\n\tnop\n";
			return text.str() + data.str();
		}

	private:
		uint32_t word()
		{
			switch (m_rng() % 6)
			{
			case 0: return 0;
			case 1: return 0x80000000u;
			case 2: return 0x7fffffffu;
			case 3: return static_cast<uint32_t>(-static_cast<int32_t>(m_rng() % 300));
			default: return static_cast<uint32_t>(m_rng());
			}
		}
		int pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
		std::string reg() { return "$" + std::to_string(kUsable[pick(static_cast<int>(std::size(kUsable)))]); }
		std::string regNot(const std::string& avoid)
		{
			for (;;)
			{
				auto r = reg();
				if (r != avoid)
					return r;
			}
		}

		std::string alu()
		{
			static const char* rr[] = {"addu", "subu", "and", "or", "xor", "nor", "slt", "sltu"};
			static const char* sh[] = {"sll", "srl", "sra"};
			static const char* shv[] = {"sllv", "srlv", "srav"};
			static const char* imm[] = {"addiu", "slti", "sltiu"};
			static const char* zimm[] = {"andi", "ori", "xori"};
			std::ostringstream o;
			switch (pick(6))
			{
			case 0: o << rr[pick(8)] << " " << reg() << ", " << reg() << ", " << reg(); break;
			case 1: o << sh[pick(3)] << " " << reg() << ", " << reg() << ", " << pick(32); break;
			case 2: o << shv[pick(3)] << " " << reg() << ", " << reg() << ", " << reg(); break;
			case 3: o << imm[pick(3)] << " " << reg() << ", " << reg() << ", " << (pick(65536) - 32768); break;
			case 4: o << zimm[pick(3)] << " " << reg() << ", " << reg() << ", " << pick(65536); break;
			default: o << "lui " << reg() << ", " << pick(65536); break;
			}
			return o.str();
		}

		// The instruction in a branch's delay slot, and what must come before the
		// branch for it. A load in a slot writes $27, which no unit reads, so the
		// load's delay never decides the result; a divide's divisor is made odd
		// first (a linking branch may only replace it with a return address).
		std::pair<std::string, std::string> slot()
		{
			static const char* l[] = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"};
			static const int lalign[] = {1, 1, 2, 2, 4, 1, 1};
			static const char* st[] = {"sb", "sh", "sw", "swl", "swr"};
			static const int salign[] = {1, 2, 4, 1, 1};
			std::ostringstream o;
			switch (pick(8))
			{
			case 0:
			{
				const int k = pick(7);
				o << l[k] << " $27, " << (pick(64 / lalign[k]) * lalign[k]) << "($28)";
				return {"", o.str()};
			}
			case 1:
			{
				const int k = pick(5);
				o << st[k] << " " << reg() << ", " << (pick(64 / salign[k]) * salign[k]) << "($28)";
				return {"", o.str()};
			}
			case 2:
				return {"", std::string(pick(2) ? "mult " : "multu ") + reg() + ", " + reg()};
			case 3:
			{
				const auto d = reg();
				return {"\tori " + d + ", " + d + ", 1\n", std::string(pick(2) ? "div $0, " : "divu $0, ") + reg() + ", " + d};
			}
			default:
				return {"", alu()};
			}
		}

		void unit(std::ostringstream& o, int b, int i)
		{
			auto label = [&](int j) { return "L" + std::to_string(b) + "_" + std::to_string(j); };
			auto ahead = [&]() { return label(i + 1 + pick(kUnits - i)); };
			const auto [before, delay] = slot();
			switch (pick(17))
			{
			case 0: case 1: case 2: case 3:
				o << "\t" << alu() << "\n";
				break;
			case 4:
				o << "\t" << (pick(2) ? "mult " : "multu ") << reg() << ", " << reg() << "\n";
				break;
			case 5:
			{
				const auto d = reg();
				o << "\tori " << d << ", " << d << ", 1\n\t" << (pick(2) ? "div $0, " : "divu $0, ") << reg() << ", " << d << "\n";
				break;
			}
			case 6:
			{
				static const char* m[] = {"mfhi", "mflo", "mthi", "mtlo"};
				o << "\t" << m[pick(4)] << " " << reg() << "\n";
				break;
			}
			case 7:
			{
				static const char* l[] = {"lb", "lbu", "lh", "lhu", "lw"};
				static const int align[] = {1, 1, 2, 2, 4};
				const int k = pick(5);
				o << "\t" << l[k] << " " << reg() << ", " << (pick(64 / align[k]) * align[k]) << "($28)\n\tnop\n";
				break;
			}
			case 8:
			{
				const auto r = reg();
				const int off = pick(61);
				if (pick(3))
					o << "\tlwl " << r << ", " << off + 3 << "($28)\n\tlwr " << r << ", " << off << "($28)\n\tnop\n";
				else
					o << "\t" << (pick(2) ? "lwl " : "lwr ") << r << ", " << off << "($28)\n\tnop\n";
				break;
			}
			case 9:
			{
				static const char* st[] = {"sb", "sh", "sw", "swl", "swr"};
				static const int align[] = {1, 2, 4, 1, 1};
				const int k = pick(5);
				o << "\t" << st[k] << " " << reg() << ", " << (pick(64 / align[k]) * align[k]) << "($28)\n";
				break;
			}
			case 10: case 11:
			{
				static const char* two[] = {"beq", "bne"};
				o << before << "\t" << two[pick(2)] << " " << reg() << ", " << reg() << ", " << ahead() << "\n\t" << delay << "\n";
				break;
			}
			case 12: case 13:
			{
				static const char* one[] = {"blez", "bgtz", "bltz", "bgez", "bltzal", "bgezal"};
				const int k = pick(6);
				const auto r = k >= 4 ? regNot("$31") : reg();
				o << before << "\t" << one[k] << " " << r << ", " << ahead() << "\n\t" << delay << "\n";
				break;
			}
			case 14:
				o << before << "\t" << (pick(2) ? "j " : "jal ") << ahead() << "\n\t" << delay << "\n";
				break;
			case 15:
			{
				// A load right before a system call (which writes a scratch word):
				// the load completes before the call is entered. Its register is
				// none the call reads or returns in.
				static const char* l[] = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"};
				static const int lalign[] = {1, 1, 2, 2, 4, 1, 1};
				std::string r;
				do
					r = reg();
				while (r == "$2" || r == "$4" || r == "$5" || r == "$6" || r == "$7");
				const int k = pick(7);
				o << "\tli $2, 4004\n\tli $4, 1\n\taddiu $5, $28, " << pick(16) * 4 << "\n\tli $6, 4\n\t" << l[k] << " " << r
				  << ", " << (pick(64 / lalign[k]) * lalign[k]) << "($28)\n\tsyscall\n";
				break;
			}
			default:
			{
				const auto x = reg();
				const auto t = ahead();
				o << before << "\tlui " << x << ", %hi(" << t << ")\n\taddiu " << x << ", " << x << ", %lo(" << t << ")\n";
				if (pick(2))
					o << "\tjr " << x << "\n";
				else
					o << "\tjalr " << (pick(4) ? regNot(x) : std::string("$0")) << ", " << x << "\n"; // $0: no link
				o << "\t" << delay << "\n";
				break;
			}
			}
		}

		void block(std::ostringstream& o, int b)
		{
			o << "blk_" << b << ":\n\tlui $26, %hi(init_" << b << ")\n\taddiu $26, $26, %lo(init_" << b << ")\n";
			const size_t n = std::size(kUsable);
			o << "\tlw $27, " << n * 4 << "($26)\n\tnop\n\tmthi $27\n\tlw $27, " << n * 4 + 4 << "($26)\n\tnop\n\tmtlo $27\n";
			for (size_t i = 0; i < n; ++i)
				o << "\tlw $" << kUsable[i] << ", " << i * 4 << "($26)\n";
			o << "\tnop\n\tlui $28, %hi(out_" << b << "+136)\n\taddiu $28, $28, %lo(out_" << b << "+136)\n";
			for (int i = 0; i < kUnits; ++i)
			{
				o << "L" << b << "_" << i << ":\n";
				unit(o, b, i);
			}
			o << "L" << b << "_" << kUnits << ":\n\tlui $26, %hi(out_" << b << ")\n\taddiu $26, $26, %lo(out_" << b << ")\n";
			for (int r = 0; r < 32; ++r)
				o << "\tsw $" << (r == 29 ? 0 : r) << ", " << r * 4 << "($26)\n";
			o << "\tmfhi $27\n\tsw $27, 128($26)\n\tmflo $27\n\tsw $27, 132($26)\n";
		}

		std::mt19937 m_rng;
	};

	void loadElf(IopMemory& mem, const std::vector<uint8_t>& elf, uint32_t& entry)
	{
		using iop_test::le16;
		using iop_test::le32;
		entry = le32(elf, 24);
		const uint32_t phoff = le32(elf, 28);
		const uint16_t phentsize = le16(elf, 42), phnum = le16(elf, 44);
		for (uint32_t i = 0; i < phnum; ++i)
		{
			const size_t h = phoff + i * phentsize;
			if (le32(elf, h) != 1 || le32(elf, h + 8) >= kIopRamSize)
				continue; // the notes the linker places high are not code
			const uint32_t off = le32(elf, h + 4), vaddr = le32(elf, h + 8), filesz = le32(elf, h + 16);
			ASSERT_TRUE(mem.writeBlock(vaddr, elf.data() + off, filesz));
		}
	}
} // namespace

namespace
{
	// Builds the program for the R3000 and runs it under qemu-mipsel; returns
	// the ELF and what it wrote to standard output.
	void buildAndRunQemu(const iop_test::TempDir& dir, const std::string& name, const std::string& source,
		std::vector<uint8_t>& elf, std::vector<uint8_t>& output)
	{
		iop_test::writeFile(dir / (name + ".S"), source);
		const std::string build = "mipsel-linux-gnu-gcc -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -static -nostdlib "
			"-Wl,-Ttext=0x10000 -Wl,-Tdata=0x100000 -Wl,--no-warn-rwx-segments -o " +
			(dir / name).string() + " " + (dir / (name + ".S")).string();
		if (!iop_test::run(build, dir / "build.log"))
		{
			// Older linkers do not know the rwx warning switch.
			std::string retry = build;
			retry.erase(retry.find(" -Wl,--no-warn-rwx-segments"), std::string(" -Wl,--no-warn-rwx-segments").size());
			ASSERT_TRUE(iop_test::run(retry, dir / "build.log")) << iop_test::readFile(dir / "build.log");
		}
		const std::string runQemu = "qemu-mipsel " + (dir / name).string() + " >" + (dir / (name + ".bin")).string();
		ASSERT_EQ(std::system(runQemu.c_str()), 0);
		elf = iop_test::readBytes(dir / name);
		output = iop_test::readBytes(dir / (name + ".bin"));
	}

	// Runs the program to its exit, one instruction at a time (batch 0) or in
	// decoded blocks of at most batch instructions, serving its system calls as
	// the Linux user emulation does (write to standard output, exit: only $2 and
	// $7 change); returns what it wrote.
	void runInterpreter(const std::vector<uint8_t>& elf, uint32_t batch, std::vector<uint8_t>& out)
	{
		using namespace kw2x::iop::detail::r3000;
		IopMemory mem;
		IopCpuState s;
		loadElf(mem, elf, s.pc);
		out.clear();
		uint64_t steps = 0;
		for (;;)
		{
			ASSERT_LT(steps, 10'000'000u) << "no exit";
			const uint32_t ran = batch ? runR3000Fast(mem, s, batch) : 0;
			if (!ran)
				stepR3000(mem, s);
			steps += ran ? ran : 1;
			if (!s.exceptionTaken)
				continue;
			const uint32_t epc = s.cop0[EPC];
			ASSERT_EQ((s.cop0[Cause] >> 2) & 31, Syscall) << "stopped at epc 0x" << std::hex << epc;
			ASSERT_EQ(s.cop0[Cause] >> 31, 0u) << "system call in a delay slot at 0x" << std::hex << epc;
			if (s.gpr[v0] == 4001)
				return;
			ASSERT_EQ(s.gpr[v0], 4004u) << "system call at 0x" << std::hex << epc;
			ASSERT_EQ(s.gpr[a0], 1u);
			const size_t at = out.size();
			out.resize(at + s.gpr[a2]);
			ASSERT_TRUE(mem.readBlock(s.gpr[a1], out.data() + at, s.gpr[a2]));
			s.gpr[v0] = s.gpr[a2];
			s.gpr[a3] = 0;
			s.cop0[SR] = (s.cop0[SR] & ~0xfu) | ((s.cop0[SR] >> 2) & 0xf);
			s.pc = epc + 4;
			s.exceptionTaken = false;
		}
	}
} // namespace

TEST(R3000Qemu, GeneratedBlocksMatchQemu)
{
	if (!iop_test::haveTool("mipsel-linux-gnu-gcc") || !iop_test::haveTool("qemu-mipsel"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain or qemu-mipsel missing");
	iop_test::TempDir dir;
	ASSERT_FALSE(dir.path().empty());
	BlockGenerator gen(20261231);
	std::vector<uint8_t> elf, expected;
	ASSERT_NO_FATAL_FAILURE(buildAndRunQemu(dir, "blocks", gen.program(), elf, expected));
	// Some blocks make system calls of their own (a few words each) before the records.
	ASSERT_GT(expected.size(), static_cast<size_t>(kBlocks) * kRecord);

	// Once one instruction at a time, then in the run loop's batches of several
	// sizes (cutting decoded blocks at different places).
	for (const uint32_t batch : {0u, 3u, 64u, 4096u})
	{
		SCOPED_TRACE(testing::Message() << "batch " << batch);
		std::vector<uint8_t> actual;
		ASSERT_NO_FATAL_FAILURE(runInterpreter(elf, batch, actual));
		if (actual.size() != expected.size())
		{
			// Control flow parted: name the first word written differently.
			size_t at = 0;
			while (at + 4 <= std::min(actual.size(), expected.size()) && iop_test::le32(actual, at) == iop_test::le32(expected, at))
				at += 4;
			FAIL() << "qemu wrote " << expected.size() << " bytes, the interpreter " << actual.size()
				   << "; first difference at byte " << at;
		}
		// The words the blocks' own system calls wrote, then the records.
		const size_t records = expected.size() - static_cast<size_t>(kBlocks) * kRecord;
		int mismatches = 0;
		for (size_t off = 0; off < records && mismatches < 5; off += 4)
		{
			if (iop_test::le32(expected, off) != iop_test::le32(actual, off))
			{
				ADD_FAILURE() << "system call output word " << off / 4 << ": qemu 0x" << std::hex << iop_test::le32(expected, off)
							  << ", interpreter 0x" << iop_test::le32(actual, off);
				++mismatches;
			}
		}
		for (int b = 0; b < kBlocks && mismatches < 5; ++b)
		{
			for (uint32_t w = 0; w < kRecord / 4; ++w)
			{
				const size_t off = records + b * kRecord + w * 4;
				const uint32_t want = iop_test::le32(expected, off), got = iop_test::le32(actual, off);
				if (want != got)
				{
					ADD_FAILURE() << "block " << b << " word " << w << (w < 32 ? " (register)" : w < 34 ? " (hi/lo)" : " (memory)")
								  << ": qemu 0x" << std::hex << want << ", interpreter 0x" << got;
					++mismatches;
					break;
				}
			}
		}
	}
}

TEST(R3000Qemu, CodeRewrittenAfterItRanIsDecodedAgain)
{
	if (!iop_test::haveTool("mipsel-linux-gnu-gcc") || !iop_test::haveTool("qemu-mipsel"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain or qemu-mipsel missing");
	iop_test::TempDir dir;
	ASSERT_FALSE(dir.path().empty());
	// A function called, rewritten by a word store and called again; a loop
	// that bumps its own first instruction's immediate on every pass; code
	// reached by a jump after byte, halfword and partial-word stores rewrote
	// it. (qemu re-reads code after a store only from the next translated
	// block on, hence the jumps.)
	const std::string source = R"(	.set noreorder
	.set noat
	.section .smc,"awx",@progbits
	.globl __start
__start:
	lui $16, %hi(out)
	addiu $16, $16, %lo(out)
	jal f
	nop
	sw $2, 0($16)
	lui $8, %hi(site)
	addiu $8, $8, %lo(site)
	lui $9, 0x2402
	ori $9, $9, 7
	sw $9, 0($8)
	jal f
	nop
	sw $2, 4($16)
	addiu $10, $0, 4
	addiu $11, $0, 0
	lui $8, %hi(body)
	addiu $8, $8, %lo(body)
body:
	addiu $11, $11, 1
	lw $12, 0($8)
	nop
	addiu $12, $12, 1
	sw $12, 0($8)
	addiu $10, $10, -1
	bne $10, $0, body
	nop
	sw $11, 8($16)
	jal g
	nop
	sw $13, 12($16)
	sw $14, 16($16)
	sw $15, 20($16)
	addu $31, $0, $0
	lui $8, %hi(bsite)
	addiu $8, $8, %lo(bsite)
	addiu $9, $0, 0x55
	sb $9, 0($8)
	addiu $9, $0, 0x1234
	sh $9, 4($8)
	lui $9, 0x240f
	swl $9, 11($8)
	j g
	nop
g:
bsite:
	addiu $13, $0, 1
	addiu $14, $0, 2
	addiu $15, $0, 3
	beq $31, $0, done
	nop
	jr $31
	nop
done:
	sw $13, 24($16)
	sw $14, 28($16)
	sw $15, 32($16)
	addiu $2, $0, 4004
	addiu $4, $0, 1
	addu $5, $16, $0
	addiu $6, $0, 36
	syscall
	nop
	addiu $2, $0, 4001
	addiu $4, $0, 0
	syscall
	nop
f:
site:
	addiu $2, $0, 1
	jr $31
	addiu $2, $2, 2
	.data
out:
	.space 36
)";
	std::vector<uint8_t> elf, expected;
	ASSERT_NO_FATAL_FAILURE(buildAndRunQemu(dir, "rewrite", source, elf, expected));
	ASSERT_EQ(expected.size(), 36u);
	for (const uint32_t batch : {0u, 2u, 64u})
	{
		SCOPED_TRACE(testing::Message() << "batch " << batch);
		std::vector<uint8_t> actual;
		ASSERT_NO_FATAL_FAILURE(runInterpreter(elf, batch, actual));
		ASSERT_EQ(actual.size(), expected.size());
		for (size_t w = 0; w < expected.size() / 4; ++w)
			EXPECT_EQ(iop_test::le32(actual, w * 4), iop_test::le32(expected, w * 4)) << "word " << w;
	}
}
