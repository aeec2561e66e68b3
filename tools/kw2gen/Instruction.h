#pragma once
// Decoding of R5900 instruction words into fields and control-flow kind.

#include <cstdint>
#include <string>

namespace kw2gen
{
	// Primary opcodes, bits 31..26 of the word.
	namespace op
	{
		enum Opcode : uint32_t
		{
			SPECIAL = 0, REGIMM = 1, J = 2, JAL = 3, BEQ = 4, BNE = 5, BLEZ = 6, BGTZ = 7,
			ADDI = 8, ADDIU = 9, SLTI = 10, SLTIU = 11, ANDI = 12, ORI = 13, XORI = 14, LUI = 15,
			COP0 = 16, COP1 = 17, COP2 = 18, BEQL = 20, BNEL = 21, BLEZL = 22, BGTZL = 23,
			DADDI = 24, DADDIU = 25, LDL = 26, LDR = 27, MMI = 28, LQ = 30, SQ = 31,
			LB = 32, LH = 33, LWL = 34, LW = 35, LBU = 36, LHU = 37, LWR = 38, LWU = 39,
			SB = 40, SH = 41, SWL = 42, SW = 43, SDL = 44, SDR = 45, SWR = 46, CACHE = 47,
			LWC1 = 49, PREF = 51, LQC2 = 54, LD = 55, SWC1 = 57, SQC2 = 62, SD = 63,
		};
	} // namespace op

	// SPECIAL's function field, bits 5..0.
	namespace special
	{
		enum Funct : uint32_t
		{
			SLL = 0, SRL = 2, SRA = 3, SLLV = 4, SRLV = 6, SRAV = 7, JR = 8, JALR = 9,
			MOVZ = 10, MOVN = 11, SYSCALL = 12, BREAK = 13, SYNC = 15,
			MFHI = 16, MTHI = 17, MFLO = 18, MTLO = 19, DSLLV = 20, DSRLV = 22, DSRAV = 23,
			MULT = 24, MULTU = 25, DIV = 26, DIVU = 27,
			ADD = 32, ADDU = 33, SUB = 34, SUBU = 35, AND = 36, OR = 37, XOR = 38, NOR = 39,
			MFSA = 40, MTSA = 41, SLT = 42, SLTU = 43, DADD = 44, DADDU = 45, DSUB = 46, DSUBU = 47,
			TGE = 48, TGEU = 49, TLT = 50, TLTU = 51, TEQ = 52, TNE = 54,
			DSLL = 56, DSRL = 58, DSRA = 59, DSLL32 = 60, DSRL32 = 62, DSRA32 = 63,
		};
	} // namespace special

	// REGIMM's rt field.
	namespace regimm
	{
		enum Rt : uint32_t
		{
			BLTZ = 0, BGEZ = 1, BLTZL = 2, BGEZL = 3,
			TGEI = 8, TGEIU = 9, TLTI = 10, TLTIU = 11, TEQI = 12, TNEI = 14,
			BLTZAL = 16, BGEZAL = 17, BLTZALL = 18, BGEZALL = 19, MTSAB = 24, MTSAH = 25,
		};
	} // namespace regimm

	// A coprocessor instruction's rs field.
	namespace cop
	{
		enum Rs : uint32_t
		{
			MF = 0, QMFC2 = 1, CF = 2, MT = 4, QMTC2 = 5, CT = 6, BC = 8,
			CO = 16, // COP0's function group and COP2's macro operations (16 and up)
			FMT_S = 16, FMT_W = 20,
		};
		// Function field of COP0's group and COP2's calls.
		enum Funct : uint32_t
		{
			TLBP = 8, ERET = 24, EI = 56, DI = 57, // COP0
			CVT_S_W = 32,                         // COP1, W format
			VCALLMS = 0x38, VCALLMSR = 0x39,      // COP2
		};
	} // namespace cop

	enum class FlowKind : uint8_t
	{
		Sequential, // falls through to the next instruction
		Branch,     // conditional, PC-relative (may link, may be "likely")
		Jump,       // J
		Call,       // JAL
		JumpRegister, // JR
		CallRegister, // JALR
		Syscall,
		Eret,
	};

	struct Instruction
	{
		uint32_t address = 0;
		uint32_t word = 0;
		uint32_t op = 0, rs = 0, rt = 0, rd = 0, sa = 0, funct = 0;
		int32_t simm = 0;     // sign-extended 16-bit immediate
		uint32_t uimm = 0;    // zero-extended 16-bit immediate
		FlowKind flow = FlowKind::Sequential;
		bool likely = false;  // branch-likely: delay slot only when taken
		bool link = false;    // writes ra (or rd for JALR)
		uint32_t target = 0;  // Branch, Jump, Call

		bool hasDelaySlot() const { return flow != FlowKind::Sequential && flow != FlowKind::Syscall && flow != FlowKind::Eret; }
	};

	Instruction decode(uint32_t address, uint32_t word);
} // namespace kw2gen
