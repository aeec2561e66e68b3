#include "tools/kw2gen/FunctionTranslator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <optional>
#include <string_view>

namespace kw2gen
{
	namespace
	{
		// MMI's function field: the four groups of 128-bit operations.
		namespace mmi
		{
			enum Group : uint32_t { MMI0 = 8, MMI2 = 9, MMI1 = 40, MMI3 = 41 };
		}

		constexpr uint32_t kTableBase = 0x140000;
		constexpr uint32_t kTableEnd = 0x514000;
		constexpr uint32_t kJrRa = 0x03e00008;

		std::string R(uint32_t n) { return fmt::format("ctx->r[{}]", n); }
		std::string hex(uint32_t v) { return fmt::format("0x{:x}u", v); }
		std::string label(uint32_t a) { return fmt::format("L_{:08x}", a); }
		std::string fnName(uint32_t a) { return fmt::format("fn_{:08x}", a); }

		// Writes a 32-bit result sign-extended into the low 64 bits.
		std::string set32(uint32_t rd, const std::string& expr)
		{
			if (rd == 0)
				return fmt::format("(void)({});", expr);
			return fmt::format("{}.s64[0] = (int32_t)(uint32_t)({});", R(rd), expr);
		}
		std::string set64(uint32_t rd, const std::string& expr)
		{
			if (rd == 0)
				return fmt::format("(void)({});", expr);
			return fmt::format("{}.u64[0] = (uint64_t)({});", R(rd), expr);
		}
		std::string set128(uint32_t rd, const std::string& expr)
		{
			if (rd == 0)
				return fmt::format("(void)({});", expr);
			return fmt::format("{} = {};", R(rd), expr);
		}

		// Three-operand SPECIAL ALU operations on registers.
		struct AluOp
		{
			uint32_t funct;
			bool wide; // 64-bit result
			const char* expr; // %s = rs, %t = rt (as text substituted below)
		};
		constexpr std::array kSpecialAlu = {
			AluOp{special::ADDU, false, "rs.u32[0] + rt.u32[0]"},
			AluOp{special::SUBU, false, "rs.u32[0] - rt.u32[0]"},
			AluOp{special::AND, true, "rs.u64[0] & rt.u64[0]"},
			AluOp{special::OR, true, "rs.u64[0] | rt.u64[0]"},
			AluOp{special::XOR, true, "rs.u64[0] ^ rt.u64[0]"},
			AluOp{special::NOR, true, "~(rs.u64[0] | rt.u64[0])"},
			AluOp{special::SLT, true, "rs.s64[0] < rt.s64[0] ? 1 : 0"},
			AluOp{special::SLTU, true, "rs.u64[0] < rt.u64[0] ? 1 : 0"},
			AluOp{special::DADDU, true, "rs.u64[0] + rt.u64[0]"},
			AluOp{special::DSUBU, true, "rs.u64[0] - rt.u64[0]"},
			AluOp{special::SLLV, false, "rt.u32[0] << (rs.u32[0] & 31)"},
			AluOp{special::SRLV, false, "rt.u32[0] >> (rs.u32[0] & 31)"},
			AluOp{special::SRAV, false, "(uint32_t)(rt.s32[0] >> (rs.u32[0] & 31))"},
			AluOp{special::DSLLV, true, "rt.u64[0] << (rs.u32[0] & 63)"},
			AluOp{special::DSRLV, true, "rt.u64[0] >> (rs.u32[0] & 63)"},
			AluOp{special::DSRAV, true, "(uint64_t)(rt.s64[0] >> (rs.u32[0] & 63))"},
		};

		// Shift by the sa field.
		struct ShiftOp
		{
			uint32_t funct;
			bool wide;
			const char* expr; // sa substituted
		};
		constexpr std::array kShifts = {
			ShiftOp{special::SLL, false, "rt.u32[0] << SA"},
			ShiftOp{special::SRL, false, "rt.u32[0] >> SA"},
			ShiftOp{special::SRA, false, "(uint32_t)(rt.s32[0] >> SA)"},
			ShiftOp{special::DSLL, true, "rt.u64[0] << SA"},
			ShiftOp{special::DSRL, true, "rt.u64[0] >> SA"},
			ShiftOp{special::DSRA, true, "(uint64_t)(rt.s64[0] >> SA)"},
			ShiftOp{special::DSLL32, true, "rt.u64[0] << (SA + 32)"},
			ShiftOp{special::DSRL32, true, "rt.u64[0] >> (SA + 32)"},
			ShiftOp{special::DSRA32, true, "(uint64_t)(rt.s64[0] >> (SA + 32))"},
		};

		// Loads and stores: opcode, width in bytes, how the value is extended.
		struct MemOp
		{
			uint32_t op;
			bool store;
			uint32_t bytes;
			const char* loadExpr; // v = loaded value
		};
		constexpr std::array kMemOps = {
			MemOp{op::LB, false, 1, "(int64_t)(int8_t)v"},
			MemOp{op::LH, false, 2, "(int64_t)(int16_t)v"},
			MemOp{op::LW, false, 4, "(int64_t)(int32_t)v"},
			MemOp{op::LBU, false, 1, "(uint64_t)v"},
			MemOp{op::LHU, false, 2, "(uint64_t)v"},
			MemOp{op::LWU, false, 4, "(uint64_t)v"},
			MemOp{op::LD, false, 8, "v"},
			MemOp{op::SB, true, 1, ""},
			MemOp{op::SH, true, 2, ""},
			MemOp{op::SW, true, 4, ""},
			MemOp{op::SD, true, 8, ""},
		};

		// Multimedia operations that work on whole 128-bit registers; each maps
		// to one helper of the translated-code operations header.
		struct MmiOp
		{
			uint32_t group; // funct of the MMI opcode
			uint32_t sa;
			const char* name;
		};
		constexpr std::array kMmiOps = {
			MmiOp{mmi::MMI0, 0, "PADDW"}, MmiOp{mmi::MMI0, 1, "PSUBW"}, MmiOp{mmi::MMI0, 2, "PCGTW"}, MmiOp{mmi::MMI0, 3, "PMAXW"},
			MmiOp{mmi::MMI0, 4, "PADDH"}, MmiOp{mmi::MMI0, 5, "PSUBH"}, MmiOp{mmi::MMI0, 6, "PCGTH"}, MmiOp{mmi::MMI0, 7, "PMAXH"},
			MmiOp{mmi::MMI0, 8, "PADDB"}, MmiOp{mmi::MMI0, 9, "PSUBB"}, MmiOp{mmi::MMI0, 10, "PCGTB"},
			MmiOp{mmi::MMI0, 16, "PADDSW"}, MmiOp{mmi::MMI0, 17, "PSUBSW"}, MmiOp{mmi::MMI0, 18, "PEXTLW"}, MmiOp{mmi::MMI0, 19, "PPACW"},
			MmiOp{mmi::MMI0, 20, "PADDSH"}, MmiOp{mmi::MMI0, 21, "PSUBSH"}, MmiOp{mmi::MMI0, 22, "PEXTLH"}, MmiOp{mmi::MMI0, 23, "PPACH"},
			MmiOp{mmi::MMI0, 26, "PEXTLB"}, MmiOp{mmi::MMI0, 27, "PPACB"},
			MmiOp{mmi::MMI1, 1, "PABSW"}, MmiOp{mmi::MMI1, 2, "PCEQW"}, MmiOp{mmi::MMI1, 3, "PMINW"}, MmiOp{mmi::MMI1, 5, "PABSH"},
			MmiOp{mmi::MMI1, 6, "PCEQH"}, MmiOp{mmi::MMI1, 7, "PMINH"}, MmiOp{mmi::MMI1, 10, "PCEQB"},
			MmiOp{mmi::MMI1, 16, "PADDUW"}, MmiOp{mmi::MMI1, 17, "PSUBUW"}, MmiOp{mmi::MMI1, 18, "PEXTUW"},
			MmiOp{mmi::MMI1, 20, "PADDUH"}, MmiOp{mmi::MMI1, 21, "PSUBUH"}, MmiOp{mmi::MMI1, 22, "PEXTUH"},
			MmiOp{mmi::MMI1, 24, "PADDUB"}, MmiOp{mmi::MMI1, 25, "PSUBUB"}, MmiOp{mmi::MMI1, 26, "PEXTUB"}, MmiOp{mmi::MMI1, 27, "QFSRV"},
			MmiOp{mmi::MMI2, 2, "PSLLVW"}, MmiOp{mmi::MMI2, 3, "PSRLVW"}, MmiOp{mmi::MMI2, 8, "PMFHI"}, MmiOp{mmi::MMI2, 9, "PMFLO"},
			MmiOp{mmi::MMI2, 10, "PINTH"}, MmiOp{mmi::MMI2, 12, "PMULTW"}, MmiOp{mmi::MMI2, 14, "PCPYLD"}, MmiOp{mmi::MMI2, 18, "PAND"},
			MmiOp{mmi::MMI2, 19, "PXOR"}, MmiOp{mmi::MMI2, 26, "PEXEH"}, MmiOp{mmi::MMI2, 27, "PREVH"}, MmiOp{mmi::MMI2, 30, "PEXEW"},
			MmiOp{mmi::MMI2, 31, "PROT3W"},
			MmiOp{mmi::MMI3, 3, "PSRAVW"}, MmiOp{mmi::MMI3, 8, "PMTHI"}, MmiOp{mmi::MMI3, 9, "PMTLO"}, MmiOp{mmi::MMI3, 10, "PINTEH"},
			MmiOp{mmi::MMI3, 12, "PMULTUW"}, MmiOp{mmi::MMI3, 14, "PCPYUD"}, MmiOp{mmi::MMI3, 18, "POR"}, MmiOp{mmi::MMI3, 19, "PNOR"},
			MmiOp{mmi::MMI3, 26, "PEXCH"}, MmiOp{mmi::MMI3, 27, "PCPYH"}, MmiOp{mmi::MMI3, 30, "PEXCW"},
		};

		// MMI functs outside the four groups: shifts by sa and the pipeline-1 forms.
		struct MmiTop
		{
			uint32_t funct;
			const char* name;
		};
		constexpr std::array kMmiTop = {
			MmiTop{0, "MADD"}, MmiTop{1, "MADDU"}, MmiTop{4, "PLZCW"},
			MmiTop{16, "MFHI1"}, MmiTop{17, "MTHI1"}, MmiTop{18, "MFLO1"}, MmiTop{19, "MTLO1"},
			MmiTop{24, "MULT1"}, MmiTop{25, "MULTU1"}, MmiTop{26, "DIV1"}, MmiTop{27, "DIVU1"},
			MmiTop{32, "MADD1"}, MmiTop{33, "MADDU1"},
			MmiTop{52, "PSLLH"}, MmiTop{54, "PSRLH"}, MmiTop{55, "PSRAH"},
			MmiTop{60, "PSLLW"}, MmiTop{62, "PSRLW"}, MmiTop{63, "PSRAW"},
		};

		// COP1 single-precision operations: funct, helper name.
		struct FpuOp
		{
			uint32_t funct;
			const char* name;
		};
		constexpr std::array kFpuOps = {
			FpuOp{0, "ADD_S"}, FpuOp{1, "SUB_S"}, FpuOp{2, "MUL_S"}, FpuOp{3, "DIV_S"},
			FpuOp{4, "SQRT_S"}, FpuOp{5, "ABS_S"}, FpuOp{6, "MOV_S"}, FpuOp{7, "NEG_S"},
			FpuOp{22, "RSQRT_S"}, FpuOp{24, "ADDA_S"}, FpuOp{25, "SUBA_S"}, FpuOp{26, "MULA_S"},
			FpuOp{28, "MADD_S"}, FpuOp{29, "MSUB_S"}, FpuOp{30, "MADDA_S"}, FpuOp{31, "MSUBA_S"},
			FpuOp{36, "CVT_W_S"}, FpuOp{40, "MAX_S"}, FpuOp{41, "MIN_S"},
			FpuOp{48, "C_F_S"}, FpuOp{50, "C_EQ_S"}, FpuOp{52, "C_LT_S"}, FpuOp{54, "C_LE_S"},
		};

		// COP2 macro vector operations with a destination mask.
		struct VuOp
		{
			uint32_t funct;
			const char* name;
		};
		constexpr std::array kVuOps = {
			VuOp{0x28, "VADD"}, VuOp{0x2a, "VMUL"}, VuOp{0x2c, "VSUB"},
			VuOp{0x00, "VADDbc"}, VuOp{0x01, "VADDbc"}, VuOp{0x02, "VADDbc"}, VuOp{0x03, "VADDbc"},
			VuOp{0x04, "VSUBbc"}, VuOp{0x05, "VSUBbc"}, VuOp{0x06, "VSUBbc"}, VuOp{0x07, "VSUBbc"},
			VuOp{0x18, "VMULbc"}, VuOp{0x19, "VMULbc"}, VuOp{0x1a, "VMULbc"}, VuOp{0x1b, "VMULbc"},
		};

		std::string substitute(std::string expr, const Instruction& i)
		{
			auto replaceAll = [&](std::string_view from, const std::string& to) {
				for (size_t p = expr.find(from); p != std::string::npos; p = expr.find(from, p + to.size()))
					expr.replace(p, from.size(), to);
			};
			replaceAll("rs.", R(i.rs) + ".");
			replaceAll("rt.", R(i.rt) + ".");
			replaceAll("SA", std::to_string(i.sa));
			return expr;
		}

		// COP0 register number of the instruction -> index in the context's array.
		constexpr std::array<int, 32> kCop0Index = {
			0, 1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, 11, 12, 13, 14,
			15, -1, -1, -1, -1, -1, -1, 16, 17, 18, -1, -1, 19, 20, 21, -1};

		bool isMemory(const Instruction& i)
		{
			switch (i.op)
			{
				case op::LDL: case op::LDR: case op::LQ: case op::SQ: case op::SDL: case op::SDR: case op::LWL: case op::LWR:
				case op::SWL: case op::SWR: case op::LWC1: case op::SWC1: case op::LQC2: case op::SQC2:
					return true;
				default:
					return std::any_of(kMemOps.begin(), kMemOps.end(), [&](const MemOp& m) { return m.op == i.op; });
			}
		}

		// The general register an instruction writes, or -1.
		int writtenRegister(const Instruction& i)
		{
			switch (i.op)
			{
				case op::SPECIAL: case op::MMI: return static_cast<int>(i.rd); // JALR included
				case op::REGIMM: return (i.rt & regimm::BLTZAL) ? 31 : -1;     // the linking branches
				case op::JAL: return 31;
				case op::COP0: case op::COP1: case op::COP2: return i.rs <= cop::CF ? static_cast<int>(i.rt) : -1; // MFCz, QMFC2, CFCz
				case op::ADDI: case op::ADDIU: case op::SLTI: case op::SLTIU: case op::ANDI: case op::ORI: case op::XORI: case op::LUI:
				case op::DADDI: case op::DADDIU: case op::LDL: case op::LDR: case op::LQ: case op::LB: case op::LH: case op::LWL:
				case op::LW: case op::LBU: case op::LHU: case op::LWR: case op::LWU: case op::LD:
					return static_cast<int>(i.rt); // immediate arithmetic and loads
				default: return -1;
			}
		}

		// Instructions whose helper may raise a guest exception.
		bool mayRaise(const Instruction& i)
		{
			if (isMemory(i))
				return true;
			switch (i.op)
			{
				case op::SPECIAL:
					return i.funct == special::BREAK || i.funct == special::ADD || i.funct == special::SUB || i.funct == special::DADD ||
						i.funct == special::DSUB || (i.funct >= special::TGE && i.funct <= special::TNE);
				case op::REGIMM: return i.rt >= regimm::TGEI && i.rt <= regimm::TNEI;
				case op::ADDI: case op::DADDI: return true;
				default: return false;
			}
		}
	} // namespace

	UnknownInstruction::UnknownInstruction(uint32_t address, uint32_t word)
		: std::runtime_error(fmt::format("unknown instruction 0x{:08x} at 0x{:08x}", word, address))
	{
	}

	RefusedInstruction::RefusedInstruction(uint32_t address, uint32_t word, const std::string& why)
		: std::runtime_error(fmt::format("refused instruction 0x{:08x} at 0x{:08x}: {}", word, address, why))
	{
	}

	ProgramTranslator::ProgramTranslator(const ElfImage& image, TranslatorOptions options)
		: m_image(image)
		, m_options(std::move(options))
	{
	}

	Instruction ProgramTranslator::fetch(uint32_t address) const
	{
		const auto w = m_image.word(address);
		if (!w)
			throw std::runtime_error(fmt::format("no code at 0x{:08x}", address));
		return decode(address, *w);
	}

	void ProgramTranslator::analyse()
	{
		// Functions come from the symbol table; aliases at one address share one.
		std::map<uint32_t, GuestFunction> byStart;
		for (const ElfSymbol& s : m_image.symbols)
		{
			if (!s.function || s.size == 0 || !m_image.isCode(s.address))
				continue;
			if (s.address % 4 != 0 || s.size % 4 != 0)
				throw std::runtime_error(fmt::format("function {} at 0x{:08x} is not word aligned", s.name, s.address));
			if (s.address < kTableBase || uint64_t(s.address) + s.size > kTableEnd)
				throw std::runtime_error(fmt::format("function {} at 0x{:08x} lies outside the table's range 0x{:x}..0x{:x}",
					s.name, s.address, kTableBase, kTableEnd));
			auto [it, inserted] = byStart.try_emplace(s.address);
			if (inserted || s.name < it->second.name)
				it->second.name = s.name;
			it->second.start = s.address;
			it->second.end = std::max(it->second.end, s.address + s.size);
		}
		m_functions.clear();
		for (auto& [start, f] : byStart)
			m_functions.push_back(std::move(f));

		auto owner = [&](uint32_t a) -> GuestFunction* {
			for (GuestFunction& f : m_functions)
				if (a >= f.start && a < f.end)
					return &f;
			return nullptr;
		};

		for (GuestFunction& f : m_functions)
		{
			for (uint32_t a = f.start; a < f.end; a += 4)
			{
				const Instruction i = fetch(a);
				// Refuse unknown words now, with their address.
				if (i.flow == FlowKind::Branch)
					(void)condition(i);
				else if (!i.hasDelaySlot())
					(void)emitInstruction(f, i, 0);
				if (i.hasDelaySlot())
				{
					if (a + 4 >= f.end)
						throw std::runtime_error(fmt::format("branch at 0x{:08x} has its delay slot outside function {}", a, f.name));
					const Instruction ds = fetch(a + 4);
					if (ds.flow == FlowKind::Syscall)
						throw RefusedInstruction(ds.address, ds.word, fmt::format("syscall in the delay slot of 0x{:08x}", a));
					if (ds.flow != FlowKind::Sequential)
						throw std::runtime_error(fmt::format("branch in the delay slot of 0x{:08x}", a));
				}
				// A system call returns through the jr ra after it: anything else
				// would be skipped.
				if (i.flow == FlowKind::Syscall && (a + 4 >= f.end || fetch(a + 4).word != kJrRa))
					throw RefusedInstruction(a, i.word, "syscall not followed by jr ra");
				if ((i.flow == FlowKind::Branch || i.flow == FlowKind::Jump) && i.target >= f.start && i.target < f.end && i.target != f.start)
					f.labels.insert(i.target);
				if (i.flow == FlowKind::Call || i.flow == FlowKind::CallRegister || (i.flow == FlowKind::Branch && i.link))
				{
					if (a + 8 < f.end)
						f.labels.insert(a + 8);
				}
			}
		}

		// Addresses the code forms with lui and addiu or ori (a jump table built
		// on the stack, a computed goto) are entry points when they point inside
		// a function. Values are followed in address order; a guess that is
		// wrong on some path only adds an entry point.
		for (const GuestFunction& f : m_functions)
		{
			std::array<std::optional<uint32_t>, 32> known{};
			for (uint32_t a = f.start; a < f.end; a += 4)
			{
				const Instruction i = fetch(a);
				std::optional<uint32_t> value;
				if (i.op == op::LUI)
					value = i.uimm << 16;
				else if ((i.op == op::ADDIU || i.op == op::DADDIU) && known[i.rs])
					value = *known[i.rs] + static_cast<uint32_t>(i.simm);
				else if (i.op == op::ORI && known[i.rs])
					value = *known[i.rs] | i.uimm;
				if (value)
				{
					if (GuestFunction* g = owner(*value); g && *value % 4 == 0 && *value != g->start && i.op != op::LUI)
						g->labels.insert(*value);
					known[i.rt] = value;
				}
				else if (const int rd = writtenRegister(i); rd > 0)
					known[rd].reset();
				known[0].reset();
			}
		}

		// Words in data that point inside a function (jump tables, code
		// addresses kept in structures) are entry points too.
		for (const ElfSection& s : m_image.sections)
		{
			if (!s.allocated || s.noBits || s.executable)
				continue;
			for (uint32_t off = 0; off + 4 <= s.bytes.size(); off += 4)
			{
				uint32_t v;
				std::memcpy(&v, s.bytes.data() + off, 4);
				if (v % 4 != 0)
					continue;
				if (GuestFunction* f = owner(v); f && v != f->start)
					f->labels.insert(v);
			}
		}
	}

	std::string ProgramTranslator::condition(const Instruction& i) const
	{
		switch (i.op)
		{
			case op::REGIMM:
				return (i.rt & 1) ? fmt::format("{}.s64[0] >= 0", R(i.rs)) : fmt::format("{}.s64[0] < 0", R(i.rs));
			case op::BEQ: case op::BEQL:
				return fmt::format("{}.u64[0] == {}.u64[0]", R(i.rs), R(i.rt));
			case op::BNE: case op::BNEL:
				return fmt::format("{}.u64[0] != {}.u64[0]", R(i.rs), R(i.rt));
			case op::BLEZ: case op::BLEZL:
				return fmt::format("{}.s64[0] <= 0", R(i.rs));
			case op::BGTZ: case op::BGTZL:
				return fmt::format("{}.s64[0] > 0", R(i.rs));
			case op::COP1:
				return (i.rt & 1) ? "(ctx->fcr31 & 0x800000u) != 0" : "(ctx->fcr31 & 0x800000u) == 0";
			default:
				throw UnknownInstruction(i.address, i.word);
		}
	}

	std::string ProgramTranslator::emitCall(uint32_t target, uint32_t callAddress, uint32_t returnAddress) const
	{
		std::string s = fmt::format("ctx->pc = {};\n", hex(target));
		s += "\tif ((eeCycleBudgetCounter -= 8) < 0 && eeBudgetExhausted(rt)) return;\n";
		if (target % 4 == 0 && target >= kTableBase && target < kTableEnd)
		{
			s += fmt::format("\tif (RecompiledFunction callee = recompiledFunctionTable[{}]) {{\n", (target - kTableBase) >> 2);
			s += "\t\tcallee(rdram, ctx, rt);\n";
			s += fmt::format("\t\tif ((guestUnwindFlag || ctx->pc != {1}) && !followTailJumpsInline(rdram, ctx, rt, {0}, {1})) return;\n",
				hex(target), hex(returnAddress));
			s += fmt::format("\t}} else if (!dispatchCallHelper(rdram, ctx, rt, {}, {}, {}, false)) return;", hex(target),
				hex(callAddress), hex(returnAddress));
		}
		else
		{
			s += fmt::format("\tif (!dispatchCallHelper(rdram, ctx, rt, {}, {}, {}, false)) return;", hex(target),
				hex(callAddress), hex(returnAddress));
		}
		return s;
	}

	// What happens when a branch or J is taken.
	std::string ProgramTranslator::emitTaken(const GuestFunction& f, const Instruction& b) const
	{
		if (b.link)
			return emitCall(b.target, b.address, b.address + 8);
		if (b.target > f.start && b.target < f.end)
		{
			std::string s;
			if (b.target <= b.address)
			{
				s += fmt::format("if ((eeCycleBudgetCounter -= 32) < 0) {{ ctx->pc = {}; if (eeBudgetExhausted(rt)) return; }}\n\t",
					hex(b.target));
			}
			return s + fmt::format("goto {};", label(b.target));
		}
		// Leaves the function (or re-enters it at its top): pending tail jump.
		return fmt::format("ctx->pc = {}; return;", hex(b.target | 1));
	}

	std::string ProgramTranslator::emitControl(const GuestFunction& f, const Instruction& b, const std::string& ds) const
	{
		switch (b.flow)
		{
			case FlowKind::Branch:
			{
				std::string s = fmt::format("{{ const bool taken = {};\n", condition(b));
				if (b.link)
					s += "\t" + set64(31, hex(b.address + 8)) + "\n";
				if (b.likely)
					s += fmt::format("\tif (taken) {{\n\t{}\n\t{}\n\t}} }}", ds, emitTaken(f, b));
				else
					s += fmt::format("\t{}\n\tif (taken) {{\n\t{}\n\t}} }}", ds, emitTaken(f, b));
				return s;
			}
			case FlowKind::Jump:
				return fmt::format("{{ {}\n\t{} }}", ds, emitTaken(f, b));
			case FlowKind::Call:
				return fmt::format("{{ {}\n\t{}\n\t{} }}", set64(31, hex(b.address + 8)), ds, emitCall(b.target, b.address, b.address + 8));
			case FlowKind::JumpRegister:
				if (b.rs == 31)
					return fmt::format("{{ const uint32_t target = {}.u32[0];\n\t{}\n\tctx->pc = target; return; }}", R(31), ds);
				return fmt::format(
					"{{ const uint32_t target = {}.u32[0];\n\t{}\n"
					"\tif ((target & 3) == 0 && target >= {} && ((target - {}) >> 2) < {} && recompiledFunctionTable[(target - {}) >> 2]) {{ ctx->pc = target | 1; return; }}\n"
					"\tKW2Runtime::dispatchGuestBranch(rt, rdram, ctx, target, {}, 0, GuestBranchKind::IndirectJump, \"JR\"); return; }}",
					R(b.rs), ds, "kFunctionTableBounds.base", "kFunctionTableBounds.base", "kFunctionTableBounds.slots",
					"kFunctionTableBounds.base", hex(b.address));
			case FlowKind::CallRegister:
			{
				std::string s = fmt::format("{{ const uint32_t target = {}.u32[0];\n", R(b.rs));
				s += "\t" + set64(b.rd, hex(b.address + 8)) + "\n";
				s += "\t" + ds + "\n";
				s += "\tctx->pc = target;\n";
				s += "\tif ((eeCycleBudgetCounter -= 8) < 0 && eeBudgetExhausted(rt)) return;\n";
				s += fmt::format("\tif (!dispatchCallHelper(rdram, ctx, rt, target, {}, {}, true)) return; }}", hex(b.address), hex(b.address + 8));
				return s;
			}
			default:
				throw UnknownInstruction(b.address, b.word);
		}
	}

	std::string ProgramTranslator::emitInstruction(const GuestFunction& f, const Instruction& i, uint32_t branchAddress) const
	{
		(void)f;
		const std::string body = emitOperation(i);
		// In a delay slot, bracket what may raise a guest exception (a memory
		// slow path, a trap, BREAK, trapping arithmetic) so that it reports the branch.
		if (branchAddress != 0 && mayRaise(i))
			return fmt::format("ctx->inDelaySlot = 1; ctx->branchPc = {}; {} ctx->inDelaySlot = 0;", hex(branchAddress), body);
		return body;
	}

	std::string ProgramTranslator::emitOperation(const Instruction& i) const
	{
		const std::string rs = R(i.rs), rt = R(i.rt), rd = R(i.rd);
		auto unknown = [&]() -> std::string { throw UnknownInstruction(i.address, i.word); };
		auto memAddress = [&]() { return fmt::format("{}.u32[0] + {}", rs, hex(static_cast<uint32_t>(i.simm))); };
		const std::string at = hex(i.address);
		std::string body;

		switch (i.op)
		{
			case op::SPECIAL:
			{
				for (const ShiftOp& s : kShifts)
					if (s.funct == i.funct)
						return s.wide ? set64(i.rd, substitute(s.expr, i)) : set32(i.rd, substitute(s.expr, i));
				for (const AluOp& a : kSpecialAlu)
					if (a.funct == i.funct)
						return a.wide ? set64(i.rd, substitute(a.expr, i)) : set32(i.rd, substitute(a.expr, i));
				switch (i.funct)
				{
					case special::MOVZ: return i.rd ? fmt::format("if ({}.u64[0] == 0) {}.u64[0] = {}.u64[0];", rt, rd, rs) : "";
					case special::MOVN: return i.rd ? fmt::format("if ({}.u64[0] != 0) {}.u64[0] = {}.u64[0];", rt, rd, rs) : "";
					case special::SYSCALL: // the jr ra that follows returns
						return fmt::format("ctx->pc = {}; KW2Runtime::syscall(rt, rdram, ctx, {});", at, hex((i.word >> 6) & 0xfffff));
					case special::BREAK: return fmt::format("ctx->pc = {}; KW2Runtime::raiseBreakException(rt, rdram, ctx);", at);
					case special::SYNC: return "";
					case special::MFHI: return set64(i.rd, "ctx->hilo.u64[0]");
					case special::MTHI: return fmt::format("ctx->hilo.u64[0] = {}.u64[0];", rs);
					case special::MFLO: return set64(i.rd, "ctx->hilo.u64[1]");
					case special::MTLO: return fmt::format("ctx->hilo.u64[1] = {}.u64[0];", rs);
					case special::MULT: return fmt::format("guestops::MULT(ctx, {}, {}, {});", i.rd, i.rs, i.rt);
					case special::MULTU: return fmt::format("guestops::MULTU(ctx, {}, {}, {});", i.rd, i.rs, i.rt);
					case special::DIV: return fmt::format("guestops::DIV(ctx, {}, {});", i.rs, i.rt);
					case special::DIVU: return fmt::format("guestops::DIVU(ctx, {}, {});", i.rs, i.rt);
					case special::ADD: return fmt::format("guestops::ADD(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case special::SUB: return fmt::format("guestops::SUB(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case special::DADD: return fmt::format("guestops::DADD(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case special::DSUB: return fmt::format("guestops::DSUB(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case special::MFSA: return set64(i.rd, "ctx->sa");
					case special::MTSA: return fmt::format("ctx->sa = {}.u32[0] & 127;", rs);
					case special::TGE: case special::TGEU: case special::TLT: case special::TLTU: case special::TEQ: case special::TNE:
						return fmt::format("guestops::trap(rt, ctx, {}, guestops::trapCondition({}, {}.u64[0], {}.u64[0]));", at, i.funct, rs, rt);
					default:
						return unknown();
				}
			}
			case op::REGIMM: // traps and SA moves (branches are control flow)
				if (i.rt >= regimm::TGEI && i.rt <= regimm::TNEI && i.rt != 13) // 13 is reserved
					return fmt::format("guestops::trap(rt, ctx, {}, guestops::trapCondition({}, {}.u64[0], (uint64_t)(int64_t){}));", at,
						i.rt - regimm::TGEI + special::TGE, rs, i.simm);
				if (i.rt == regimm::MTSAB)
					return fmt::format("ctx->sa = (({}.u32[0] ^ {}) & 15) * 8;", rs, hex(i.uimm));
				if (i.rt == regimm::MTSAH)
					return fmt::format("ctx->sa = (({}.u32[0] ^ {}) & 7) * 16;", rs, hex(i.uimm));
				return unknown();
			case op::ADDI: return fmt::format("guestops::ADDI(rt, ctx, {}, {}, {}, {});", i.rt, i.rs, i.simm, at);
			case op::ADDIU: return set32(i.rt, fmt::format("{}.u32[0] + {}", rs, hex(static_cast<uint32_t>(i.simm))));
			case op::SLTI: return set64(i.rt, fmt::format("{}.s64[0] < {} ? 1 : 0", rs, fmt::format("(int64_t){}", i.simm)));
			case op::SLTIU: return set64(i.rt, fmt::format("{}.u64[0] < (uint64_t)(int64_t){} ? 1 : 0", rs, i.simm));
			case op::ANDI: return set64(i.rt, fmt::format("{}.u64[0] & {}", rs, hex(i.uimm)));
			case op::ORI: return set64(i.rt, fmt::format("{}.u64[0] | {}", rs, hex(i.uimm)));
			case op::XORI: return set64(i.rt, fmt::format("{}.u64[0] ^ {}", rs, hex(i.uimm)));
			case op::LUI: return set32(i.rt, hex(i.uimm << 16));
			case op::DADDI: return fmt::format("guestops::DADDI(rt, ctx, {}, {}, {}, {});", i.rt, i.rs, i.simm, at);
			case op::DADDIU: return set64(i.rt, fmt::format("{}.u64[0] + (uint64_t)(int64_t){}", rs, i.simm));
			case op::COP0:
				if (i.rs == cop::MF && kCop0Index[i.rd] >= 0)
					return set32(i.rt, fmt::format("ctx->cop0[{}]", kCop0Index[i.rd]));
				if (i.rs == cop::MT && kCop0Index[i.rd] >= 0)
					return fmt::format("guestops::MTC0(ctx, {}, {}.u32[0]);", kCop0Index[i.rd], rt);
				if (i.rs == cop::CO && i.funct == cop::ERET)
					return "guestops::ERET(rt, ctx); return;";
				if (i.rs == cop::CO && i.funct == cop::EI)
					return "ctx->cop0[COP0_Status] |= 0x10000u;";
				if (i.rs == cop::CO && i.funct == cop::DI)
					return "ctx->cop0[COP0_Status] &= ~0x10000u;";
				if (i.rs == cop::CO && i.funct <= cop::TLBP)
					return ""; // TLB maintenance: the runtime's TLB is not driven by translated code
				return unknown();
			case op::COP1:
			{
				const uint32_t ft = i.rt, fs = i.rd, fd = i.sa;
				switch (i.rs)
				{
					case cop::MF: return set32(i.rt, fmt::format("floatBitsOf(ctx->f[{}])", fs));
					case cop::CF: return set32(i.rt, fs == 31 ? "ctx->fcr31" : (fs == 0 ? "0x2e00u" : "0u"));
					case cop::MT: return fmt::format("ctx->f[{}] = floatFromBits({}.u32[0]);", fs, rt);
					case cop::CT: return fs == 31 ? fmt::format("ctx->fcr31 = {}.u32[0];", rt) : "";
					case cop::FMT_S:
						for (const FpuOp& o : kFpuOps)
							if (o.funct == i.funct)
								return fmt::format("guestops::{}(ctx, {}, {}, {});", o.name, fd, fs, ft);
						return unknown();
					case cop::FMT_W:
						if (i.funct == cop::CVT_S_W)
							return fmt::format("ctx->f[{}] = (float)(int32_t)floatBitsOf(ctx->f[{}]);", fd, fs);
						return unknown();
					default:
						return unknown();
				}
			}
			case op::COP2: // macro mode
			{
				if (i.rs == cop::QMFC2)
					return set128(i.rt, fmt::format("ctx->vf[{}]", i.rd));
				if (i.rs == cop::QMTC2)
					return i.rd ? fmt::format("ctx->vf[{}] = {};", i.rd, rt) : "";
				if (i.rs == cop::CF)
					return set32(i.rt, fmt::format("guestops::CFC2(ctx, {})", i.rd));
				if (i.rs == cop::CT)
					return fmt::format("guestops::CTC2(ctx, {}, {}.u32[0]);", i.rd, rt);
				if (i.rs >= cop::CO)
				{
					if (i.funct == cop::VCALLMS)
					{
						const uint32_t start = ((i.word >> 6) & 0x7fff) * 8;
						return fmt::format("ctx->pc = {}; ctx->tpc = {}; KW2Runtime::callVu0Microprogram(rt, rdram, ctx, {});", at, hex(start), hex(start));
					}
					if (i.funct == cop::VCALLMSR)
						return fmt::format("ctx->pc = {}; KW2Runtime::callVu0MicroprogramRegister(rt, rdram, ctx);", at);
					for (const VuOp& o : kVuOps)
						if (o.funct == i.funct)
							return fmt::format("guestops::{}(ctx, {}, {}, {}, {}, {});", o.name, (i.word >> 21) & 15, i.sa, i.rd, i.rt, i.funct & 3);
				}
				return unknown();
			}
			case op::MMI:
			{
				for (const MmiTop& m : kMmiTop)
					if (m.funct == i.funct)
						return fmt::format("guestops::{}(ctx, {}, {}, {}, {});", m.name, i.rd, i.rs, i.rt, i.sa);
				for (const MmiOp& m : kMmiOps)
					if (m.group == i.funct && m.sa == i.sa)
						return fmt::format("guestops::{}(ctx, {}, {}, {});", m.name, i.rd, i.rs, i.rt);
				return unknown();
			}
			case op::CACHE: case op::PREF: return "";
			default:
				break;
		}

		if (!isMemory(i))
			return unknown();

		for (const MemOp& m : kMemOps)
		{
			if (m.op != i.op)
				continue;
			if (m.store)
			{
				const char* field = m.bytes == 1 ? "u8[0]" : m.bytes == 2 ? "u16[0]" : m.bytes == 4 ? "u32[0]" : "u64[0]";
				body = fmt::format("guestops::store{}(rdram, ctx, rt, {}, {}.{}, {});", m.bytes * 8, memAddress(), rt, field, at);
			}
			else
			{
				body = fmt::format("{{ const auto v = guestops::load{}(rdram, ctx, rt, {}, {}); {} }}", m.bytes * 8, memAddress(), at,
					set64(i.rt, m.loadExpr));
			}
		}
		switch (i.op)
		{
			case op::LWL: body = fmt::format("guestops::LWL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::LWR: body = fmt::format("guestops::LWR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::SWL: body = fmt::format("guestops::SWL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::SWR: body = fmt::format("guestops::SWR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::LDL: body = fmt::format("guestops::LDL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::LDR: body = fmt::format("guestops::LDR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::SDL: body = fmt::format("guestops::SDL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::SDR: body = fmt::format("guestops::SDR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case op::LQ: body = fmt::format("{{ const GuestReg128 v = guestops::load128(rdram, ctx, rt, {}, {}); {} }}", memAddress(), at, set128(i.rt, "v")); break;
			case op::SQ: body = fmt::format("guestops::store128(rdram, ctx, rt, {}, {}, {});", memAddress(), rt, at); break;
			case op::LWC1: body = fmt::format("ctx->f[{}] = floatFromBits(guestops::load32(rdram, ctx, rt, {}, {}));", i.rt, memAddress(), at); break;
			case op::SWC1: body = fmt::format("guestops::store32(rdram, ctx, rt, {}, floatBitsOf(ctx->f[{}]), {});", memAddress(), i.rt, at); break;
			case op::LQC2: body = i.rt ? fmt::format("ctx->vf[{}] = guestops::load128(rdram, ctx, rt, {}, {});", i.rt, memAddress(), at)
							   : fmt::format("(void)guestops::load128(rdram, ctx, rt, {}, {});", memAddress(), at); break;
			case op::SQC2: body = fmt::format("guestops::store128(rdram, ctx, rt, {}, ctx->vf[{}], {});", memAddress(), i.rt, at); break;
			default: break;
		}
		return body;
	}

	std::string ProgramTranslator::emitFunction(const GuestFunction& f) const
	{
		std::string out = fmt::format("// {} 0x{:08x}..0x{:08x}\nstatic void {}(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt)\n{{\n",
			f.name, f.start, f.end, fnName(f.start));
		out += "\t(void)rdram;\n";
		if (!f.labels.empty())
		{
			out += "\tswitch (ctx->pc)\n\t{\n";
			for (uint32_t l : f.labels)
				out += fmt::format("\t\tcase {}: goto {};\n", hex(l), label(l));
			out += "\t\tdefault: break;\n\t}\n";
		}

		bool fallsThrough = true;
		for (uint32_t a = f.start; a < f.end;)
		{
			const Instruction i = fetch(a);
			if (f.labels.count(a))
				out += label(a) + ":\n";
			out += fmt::format("\t// {:08x}: {:08x}\n", a, i.word);
			if (i.hasDelaySlot())
			{
				const Instruction ds = fetch(a + 4);
				const std::string dsCode = emitInstruction(f, ds, a);
				out += "\t" + emitControl(f, i, dsCode) + "\n";
				const bool unconditional = i.flow == FlowKind::Jump || i.flow == FlowKind::JumpRegister;
				if (f.labels.count(a + 4))
				{
					// Something jumps straight into the delay slot: run it on its own.
					out += fmt::format("\tgoto {}_after;\n{}:\n\t{}\n{}_after:;\n", label(a + 4), label(a + 4),
						emitInstruction(f, ds, 0), label(a + 4));
				}
				fallsThrough = !unconditional;
				a += 8;
				continue;
			}
			if (i.flow == FlowKind::Eret)
			{
				out += "\t" + emitInstruction(f, i, 0) + "\n";
				fallsThrough = false;
				a += 4;
				continue;
			}
			out += "\t" + emitInstruction(f, i, 0) + "\n";
			fallsThrough = true;
			a += 4;
		}
		if (fallsThrough)
			out += fmt::format("\tctx->pc = {}; // falls into the next function\n", hex(f.end | 1));
		out += "}\n\n";
		return out;
	}

	std::string ProgramTranslator::emitHeader() const
	{
		return fmt::format(
			"// Generated by kw2gen from {}. Do not edit.\n#pragma once\n\nclass KW2Runtime;\n\n"
			"// Stores the program's translated functions in the function table.\n"
			"void registerGuestProgram_{}(KW2Runtime* runtime);\n",
			m_options.sourceName, m_options.programName);
	}

	std::string ProgramTranslator::emitSource() const
	{
		std::string out = fmt::format("// Generated by kw2gen from {}. Do not edit.\n", m_options.sourceName);
		out += "#include \"generated/TranslatedCodeOps.h\"\n\n";
		out += "#pragma GCC diagnostic ignored \"-Wunused-label\"\n";
		out += "#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n\n";
		out += "namespace\n{\n";
		for (const GuestFunction& f : m_functions)
			out += emitFunction(f);

		// Host handlers bound by name replace the translated body: the wrapper
		// returns to ra and runs the handler with the same arguments.
		out += fmt::format("RecompiledFunction g_handlers[{}];\n\n", std::max<size_t>(1, m_functions.size()));
		for (size_t n = 0; n < m_functions.size(); ++n)
		{
			out += fmt::format(
				"void wrap_{:08x}(uint8_t* rdram, R5900Context* ctx, KW2Runtime* rt) {{ ctx->pc = ctx->r[31].u32[0]; g_handlers[{}](rdram, ctx, rt); }}\n",
				m_functions[n].start, n);
		}
		out += "\nstruct Entry\n{\n\tconst char* name;\n\tuint32_t start;\n\tRecompiledFunction body;\n\tRecompiledFunction wrapper;\n};\n\n";
		out += "constexpr Entry kFunctions[] = {\n";
		for (const GuestFunction& f : m_functions)
			out += fmt::format("\t{{\"{}\", {}, {}, wrap_{:08x}}},\n", f.name, hex(f.start), fnName(f.start), f.start);
		out += "};\n\n";
		out += "struct Slot\n{\n\tuint32_t address;\n\tRecompiledFunction function;\n};\n\n";
		out += "constexpr Slot kInnerEntries[] = {\n";
		size_t inner = 0;
		for (const GuestFunction& f : m_functions)
			for (uint32_t l : f.labels)
			{
				out += fmt::format("\t{{{}, {}}},\n", hex(l), fnName(f.start));
				++inner;
			}
		if (inner == 0)
			out += "\t{0, nullptr},\n";
		out += "};\n} // namespace\n\n";
		out += fmt::format("void registerGuestProgram_{}(KW2Runtime* runtime)\n{{\n", m_options.programName);
		out += "\tfor (size_t i = 0; i < sizeof(kFunctions) / sizeof(kFunctions[0]); ++i)\n\t{\n";
		out += "\t\tconst Entry& e = kFunctions[i];\n";
		out += "\t\tRecompiledFunction handler = guestops::handlerFor(e.name);\n";
		out += "\t\tg_handlers[i] = handler;\n";
		out += "\t\treplaceRecompiledFunction(runtime, e.start, handler ? e.wrapper : e.body);\n\t}\n";
		out += "\tfor (const Slot& s : kInnerEntries)\n\t\tif (s.function)\n\t\t\treplaceRecompiledFunction(runtime, s.address, s.function);\n";
		out += "}\n";
		return out;
	}
} // namespace kw2gen
