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
			AluOp{33, false, "rs.u32[0] + rt.u32[0]"},              // ADDU
			AluOp{35, false, "rs.u32[0] - rt.u32[0]"},              // SUBU
			AluOp{36, true, "rs.u64[0] & rt.u64[0]"},               // AND
			AluOp{37, true, "rs.u64[0] | rt.u64[0]"},               // OR
			AluOp{38, true, "rs.u64[0] ^ rt.u64[0]"},               // XOR
			AluOp{39, true, "~(rs.u64[0] | rt.u64[0])"},            // NOR
			AluOp{42, true, "rs.s64[0] < rt.s64[0] ? 1 : 0"},       // SLT
			AluOp{43, true, "rs.u64[0] < rt.u64[0] ? 1 : 0"},       // SLTU
			AluOp{45, true, "rs.u64[0] + rt.u64[0]"},               // DADDU
			AluOp{47, true, "rs.u64[0] - rt.u64[0]"},               // DSUBU
			AluOp{4, false, "rt.u32[0] << (rs.u32[0] & 31)"},       // SLLV
			AluOp{6, false, "rt.u32[0] >> (rs.u32[0] & 31)"},       // SRLV
			AluOp{7, false, "(uint32_t)(rt.s32[0] >> (rs.u32[0] & 31))"}, // SRAV
			AluOp{20, true, "rt.u64[0] << (rs.u32[0] & 63)"},       // DSLLV
			AluOp{22, true, "rt.u64[0] >> (rs.u32[0] & 63)"},       // DSRLV
			AluOp{23, true, "(uint64_t)(rt.s64[0] >> (rs.u32[0] & 63))"}, // DSRAV
		};

		// Shift by the sa field.
		struct ShiftOp
		{
			uint32_t funct;
			bool wide;
			const char* expr; // sa substituted
		};
		constexpr std::array kShifts = {
			ShiftOp{0, false, "rt.u32[0] << SA"},
			ShiftOp{2, false, "rt.u32[0] >> SA"},
			ShiftOp{3, false, "(uint32_t)(rt.s32[0] >> SA)"},
			ShiftOp{56, true, "rt.u64[0] << SA"},
			ShiftOp{58, true, "rt.u64[0] >> SA"},
			ShiftOp{59, true, "(uint64_t)(rt.s64[0] >> SA)"},
			ShiftOp{60, true, "rt.u64[0] << (SA + 32)"},
			ShiftOp{62, true, "rt.u64[0] >> (SA + 32)"},
			ShiftOp{63, true, "(uint64_t)(rt.s64[0] >> (SA + 32))"},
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
			MemOp{32, false, 1, "(int64_t)(int8_t)v"},   // LB
			MemOp{33, false, 2, "(int64_t)(int16_t)v"},  // LH
			MemOp{35, false, 4, "(int64_t)(int32_t)v"},  // LW
			MemOp{36, false, 1, "(uint64_t)v"},          // LBU
			MemOp{37, false, 2, "(uint64_t)v"},          // LHU
			MemOp{39, false, 4, "(uint64_t)v"},          // LWU
			MemOp{55, false, 8, "v"},                    // LD
			MemOp{40, true, 1, ""},                      // SB
			MemOp{41, true, 2, ""},                      // SH
			MemOp{43, true, 4, ""},                      // SW
			MemOp{63, true, 8, ""},                      // SD
		};

		// Multimedia operations that work on whole 128-bit registers; each maps
		// to one helper of the translated-code operations header.
		struct MmiOp
		{
			uint32_t group; // funct of the MMI opcode: 8 MMI0, 40 MMI1, 9 MMI2, 41 MMI3
			uint32_t sa;
			const char* name;
		};
		constexpr std::array kMmiOps = {
			MmiOp{8, 0, "PADDW"}, MmiOp{8, 1, "PSUBW"}, MmiOp{8, 2, "PCGTW"}, MmiOp{8, 3, "PMAXW"},
			MmiOp{8, 4, "PADDH"}, MmiOp{8, 5, "PSUBH"}, MmiOp{8, 6, "PCGTH"}, MmiOp{8, 7, "PMAXH"},
			MmiOp{8, 8, "PADDB"}, MmiOp{8, 9, "PSUBB"}, MmiOp{8, 10, "PCGTB"},
			MmiOp{8, 16, "PADDSW"}, MmiOp{8, 17, "PSUBSW"}, MmiOp{8, 18, "PEXTLW"}, MmiOp{8, 19, "PPACW"},
			MmiOp{8, 20, "PADDSH"}, MmiOp{8, 21, "PSUBSH"}, MmiOp{8, 22, "PEXTLH"}, MmiOp{8, 23, "PPACH"},
			MmiOp{8, 26, "PEXTLB"}, MmiOp{8, 27, "PPACB"},
			MmiOp{40, 1, "PABSW"}, MmiOp{40, 2, "PCEQW"}, MmiOp{40, 3, "PMINW"}, MmiOp{40, 5, "PABSH"},
			MmiOp{40, 6, "PCEQH"}, MmiOp{40, 7, "PMINH"}, MmiOp{40, 10, "PCEQB"},
			MmiOp{40, 16, "PADDUW"}, MmiOp{40, 17, "PSUBUW"}, MmiOp{40, 18, "PEXTUW"},
			MmiOp{40, 20, "PADDUH"}, MmiOp{40, 21, "PSUBUH"}, MmiOp{40, 22, "PEXTUH"},
			MmiOp{40, 24, "PADDUB"}, MmiOp{40, 25, "PSUBUB"}, MmiOp{40, 26, "PEXTUB"}, MmiOp{40, 27, "QFSRV"},
			MmiOp{9, 2, "PSLLVW"}, MmiOp{9, 3, "PSRLVW"}, MmiOp{9, 8, "PMFHI"}, MmiOp{9, 9, "PMFLO"},
			MmiOp{9, 10, "PINTH"}, MmiOp{9, 12, "PMULTW"}, MmiOp{9, 14, "PCPYLD"}, MmiOp{9, 18, "PAND"},
			MmiOp{9, 19, "PXOR"}, MmiOp{9, 26, "PEXEH"}, MmiOp{9, 27, "PREVH"}, MmiOp{9, 30, "PEXEW"},
			MmiOp{9, 31, "PROT3W"},
			MmiOp{41, 3, "PSRAVW"}, MmiOp{41, 8, "PMTHI"}, MmiOp{41, 9, "PMTLO"}, MmiOp{41, 10, "PINTEH"},
			MmiOp{41, 12, "PMULTUW"}, MmiOp{41, 14, "PCPYUD"}, MmiOp{41, 18, "POR"}, MmiOp{41, 19, "PNOR"},
			MmiOp{41, 26, "PEXCH"}, MmiOp{41, 27, "PCPYH"}, MmiOp{41, 30, "PEXCW"},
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
				case 26: case 27: case 30: case 31: case 44: case 45: case 34: case 38: case 42: case 46:
				case 49: case 57: case 54: case 62:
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
				case 0: case 28: return static_cast<int>(i.rd); // SPECIAL and MMI write rd (JALR included)
				case 1: return (i.rt & 16) ? 31 : -1;            // the linking branches
				case 3: return 31;
				case 16: case 17: case 18: return i.rs <= 2 ? static_cast<int>(i.rt) : -1; // MFCz, QMFC2, CFCz
				case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 24: case 25:
				case 26: case 27: case 30: case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 55:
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
				case 0:
					return i.funct == 13 || i.funct == 32 || i.funct == 34 || i.funct == 44 || i.funct == 46 || (i.funct >= 48 && i.funct <= 54);
				case 1: return i.rt >= 8 && i.rt <= 14;
				case 8: case 24: return true; // ADDI, DADDI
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
				if (i.op == 15)
					value = i.uimm << 16;
				else if ((i.op == 9 || i.op == 25) && known[i.rs])
					value = *known[i.rs] + static_cast<uint32_t>(i.simm);
				else if (i.op == 13 && known[i.rs])
					value = *known[i.rs] | i.uimm;
				if (value)
				{
					if (GuestFunction* g = owner(*value); g && *value % 4 == 0 && *value != g->start && i.op != 15)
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
			case 1:
				return (i.rt & 1) ? fmt::format("{}.s64[0] >= 0", R(i.rs)) : fmt::format("{}.s64[0] < 0", R(i.rs));
			case 4: case 20:
				return fmt::format("{}.u64[0] == {}.u64[0]", R(i.rs), R(i.rt));
			case 5: case 21:
				return fmt::format("{}.u64[0] != {}.u64[0]", R(i.rs), R(i.rt));
			case 6: case 22:
				return fmt::format("{}.s64[0] <= 0", R(i.rs));
			case 7: case 23:
				return fmt::format("{}.s64[0] > 0", R(i.rs));
			case 17:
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
			s += fmt::format("\t\tif ((guestUnwindFlag || ctx->pc != {1}) && !followTailJumps(rdram, ctx, rt, {0}, {1})) return;\n",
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
			case 0: // SPECIAL
			{
				for (const ShiftOp& s : kShifts)
					if (s.funct == i.funct)
						return s.wide ? set64(i.rd, substitute(s.expr, i)) : set32(i.rd, substitute(s.expr, i));
				for (const AluOp& a : kSpecialAlu)
					if (a.funct == i.funct)
						return a.wide ? set64(i.rd, substitute(a.expr, i)) : set32(i.rd, substitute(a.expr, i));
				switch (i.funct)
				{
					case 10: return i.rd ? fmt::format("if ({}.u64[0] == 0) {}.u64[0] = {}.u64[0];", rt, rd, rs) : "";
					case 11: return i.rd ? fmt::format("if ({}.u64[0] != 0) {}.u64[0] = {}.u64[0];", rt, rd, rs) : "";
					case 12: // SYSCALL: the jr ra that follows returns
						return fmt::format("ctx->pc = {}; KW2Runtime::syscall(rt, rdram, ctx, {});", at, hex((i.word >> 6) & 0xfffff));
					case 13: return fmt::format("ctx->pc = {}; KW2Runtime::raiseBreakException(rt, rdram, ctx);", at);
					case 15: return ""; // SYNC
					case 16: return set64(i.rd, "ctx->hilo.u64[0]");
					case 17: return fmt::format("ctx->hilo.u64[0] = {}.u64[0];", rs);
					case 18: return set64(i.rd, "ctx->hilo.u64[1]");
					case 19: return fmt::format("ctx->hilo.u64[1] = {}.u64[0];", rs);
					case 24: return fmt::format("guestops::MULT(ctx, {}, {}, {});", i.rd, i.rs, i.rt);
					case 25: return fmt::format("guestops::MULTU(ctx, {}, {}, {});", i.rd, i.rs, i.rt);
					case 26: return fmt::format("guestops::DIV(ctx, {}, {});", i.rs, i.rt);
					case 27: return fmt::format("guestops::DIVU(ctx, {}, {});", i.rs, i.rt);
					case 32: return fmt::format("guestops::ADD(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case 34: return fmt::format("guestops::SUB(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case 44: return fmt::format("guestops::DADD(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case 46: return fmt::format("guestops::DSUB(rt, ctx, {}, {}, {}, {});", i.rd, i.rs, i.rt, at);
					case 40: return set64(i.rd, "ctx->sa");
					case 41: return fmt::format("ctx->sa = {}.u32[0] & 127;", rs);
					case 48: case 49: case 50: case 51: case 52: case 54:
						return fmt::format("guestops::trap(rt, ctx, {}, guestops::trapCondition({}, {}.u64[0], {}.u64[0]));", at, i.funct, rs, rt);
					default:
						return unknown();
				}
			}
			case 1: // REGIMM: traps and SA moves (branches are control flow)
				if (i.rt >= 8 && i.rt <= 14 && i.rt != 13)
					return fmt::format("guestops::trap(rt, ctx, {}, guestops::trapCondition({}, {}.u64[0], (uint64_t)(int64_t){}));", at,
						i.rt + 40, rs, i.simm);
				if (i.rt == 24)
					return fmt::format("ctx->sa = (({}.u32[0] ^ {}) & 15) * 8;", rs, hex(i.uimm));
				if (i.rt == 25)
					return fmt::format("ctx->sa = (({}.u32[0] ^ {}) & 7) * 16;", rs, hex(i.uimm));
				return unknown();
			case 8: return fmt::format("guestops::ADDI(rt, ctx, {}, {}, {}, {});", i.rt, i.rs, i.simm, at);
			case 9: return set32(i.rt, fmt::format("{}.u32[0] + {}", rs, hex(static_cast<uint32_t>(i.simm))));
			case 10: return set64(i.rt, fmt::format("{}.s64[0] < {} ? 1 : 0", rs, fmt::format("(int64_t){}", i.simm)));
			case 11: return set64(i.rt, fmt::format("{}.u64[0] < (uint64_t)(int64_t){} ? 1 : 0", rs, i.simm));
			case 12: return set64(i.rt, fmt::format("{}.u64[0] & {}", rs, hex(i.uimm)));
			case 13: return set64(i.rt, fmt::format("{}.u64[0] | {}", rs, hex(i.uimm)));
			case 14: return set64(i.rt, fmt::format("{}.u64[0] ^ {}", rs, hex(i.uimm)));
			case 15: return set32(i.rt, hex(i.uimm << 16));
			case 24: return fmt::format("guestops::DADDI(rt, ctx, {}, {}, {}, {});", i.rt, i.rs, i.simm, at);
			case 25: return set64(i.rt, fmt::format("{}.u64[0] + (uint64_t)(int64_t){}", rs, i.simm));
			case 16: // COP0
				if (i.rs == 0 && kCop0Index[i.rd] >= 0)
					return set32(i.rt, fmt::format("ctx->cop0[{}]", kCop0Index[i.rd]));
				if (i.rs == 4 && kCop0Index[i.rd] >= 0)
					return fmt::format("guestops::MTC0(ctx, {}, {}.u32[0]);", kCop0Index[i.rd], rt);
				if (i.rs == 16 && i.funct == 24)
					return "guestops::ERET(rt, ctx); return;";
				if (i.rs == 16 && i.funct == 56)
					return "ctx->cop0[COP0_Status] |= 0x10000u;";
				if (i.rs == 16 && i.funct == 57)
					return "ctx->cop0[COP0_Status] &= ~0x10000u;";
				if (i.rs == 16 && i.funct <= 8)
					return ""; // TLB maintenance: the runtime's TLB is not driven by translated code
				return unknown();
			case 17: // COP1
			{
				const uint32_t ft = i.rt, fs = i.rd, fd = i.sa;
				switch (i.rs)
				{
					case 0: return set32(i.rt, fmt::format("floatBitsOf(ctx->f[{}])", fs));
					case 2: return set32(i.rt, fs == 31 ? "ctx->fcr31" : (fs == 0 ? "0x2e00u" : "0u"));
					case 4: return fmt::format("ctx->f[{}] = floatFromBits({}.u32[0]);", fs, rt);
					case 6: return fs == 31 ? fmt::format("ctx->fcr31 = {}.u32[0];", rt) : "";
					case 16:
						for (const FpuOp& o : kFpuOps)
							if (o.funct == i.funct)
								return fmt::format("guestops::{}(ctx, {}, {}, {});", o.name, fd, fs, ft);
						return unknown();
					case 20:
						if (i.funct == 32)
							return fmt::format("ctx->f[{}] = (float)(int32_t)floatBitsOf(ctx->f[{}]);", fd, fs);
						return unknown();
					default:
						return unknown();
				}
			}
			case 18: // COP2 macro mode
			{
				if (i.rs == 1)
					return set128(i.rt, fmt::format("ctx->vf[{}]", i.rd));
				if (i.rs == 5)
					return i.rd ? fmt::format("ctx->vf[{}] = {};", i.rd, rt) : "";
				if (i.rs == 2)
					return set32(i.rt, fmt::format("guestops::CFC2(ctx, {})", i.rd));
				if (i.rs == 6)
					return fmt::format("guestops::CTC2(ctx, {}, {}.u32[0]);", i.rd, rt);
				if (i.rs >= 16)
				{
					if (i.funct == 0x38)
					{
						const uint32_t start = ((i.word >> 6) & 0x7fff) * 8;
						return fmt::format("ctx->pc = {}; ctx->tpc = {}; KW2Runtime::callVu0Microprogram(rt, rdram, ctx, {});", at, hex(start), hex(start));
					}
					if (i.funct == 0x39)
						return fmt::format("ctx->pc = {}; KW2Runtime::callVu0MicroprogramRegister(rt, rdram, ctx);", at);
					for (const VuOp& o : kVuOps)
						if (o.funct == i.funct)
							return fmt::format("guestops::{}(ctx, {}, {}, {}, {}, {});", o.name, (i.word >> 21) & 15, i.sa, i.rd, i.rt, i.funct & 3);
				}
				return unknown();
			}
			case 28: // MMI
			{
				for (const MmiTop& m : kMmiTop)
					if (m.funct == i.funct)
						return fmt::format("guestops::{}(ctx, {}, {}, {}, {});", m.name, i.rd, i.rs, i.rt, i.sa);
				for (const MmiOp& m : kMmiOps)
					if (m.group == i.funct && m.sa == i.sa)
						return fmt::format("guestops::{}(ctx, {}, {}, {});", m.name, i.rd, i.rs, i.rt);
				return unknown();
			}
			case 47: case 51: return ""; // CACHE, PREF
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
			case 34: body = fmt::format("guestops::LWL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 38: body = fmt::format("guestops::LWR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 42: body = fmt::format("guestops::SWL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 46: body = fmt::format("guestops::SWR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 26: body = fmt::format("guestops::LDL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 27: body = fmt::format("guestops::LDR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 44: body = fmt::format("guestops::SDL(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 45: body = fmt::format("guestops::SDR(rdram, ctx, rt, {}, {}, {});", i.rt, memAddress(), at); break;
			case 30: body = fmt::format("{{ const GuestReg128 v = guestops::load128(rdram, ctx, rt, {}, {}); {} }}", memAddress(), at, set128(i.rt, "v")); break;
			case 31: body = fmt::format("guestops::store128(rdram, ctx, rt, {}, {}, {});", memAddress(), rt, at); break;
			case 49: body = fmt::format("ctx->f[{}] = floatFromBits(guestops::load32(rdram, ctx, rt, {}, {}));", i.rt, memAddress(), at); break;
			case 57: body = fmt::format("guestops::store32(rdram, ctx, rt, {}, floatBitsOf(ctx->f[{}]), {});", memAddress(), i.rt, at); break;
			case 54: body = i.rt ? fmt::format("ctx->vf[{}] = guestops::load128(rdram, ctx, rt, {}, {});", i.rt, memAddress(), at)
							   : fmt::format("(void)guestops::load128(rdram, ctx, rt, {}, {});", memAddress(), at); break;
			case 62: body = fmt::format("guestops::store128(rdram, ctx, rt, {}, ctx->vf[{}], {});", memAddress(), i.rt, at); break;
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
