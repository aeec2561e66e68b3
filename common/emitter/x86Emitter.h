#pragma once
// x86-64 machine code for the VU recompiler: free functions over a
// thread-local code cursor. Each call encodes one instruction (or a short
// fixed sequence) at the cursor and advances it. Generated code follows the
// System V calling convention: arguments in rdi, rsi; rbx, rbp, r12-r15 kept.

#include <cstdint>

namespace x86Emitter
{
	// ---- cursor and base address
	uint8_t* getCursor();
	void setCursor(uint8_t* p);
	void advance(int bytes);
	uint8_t* write8(uint8_t v);
	uint8_t* write16(uint16_t v);
	uint8_t* write32(uint32_t v);
	uint8_t* write64(uint64_t v);
	const void* getBaseAddress();
	void setBaseAddress(const void* p);

	// ---- operands
	struct RegOperand
	{
		uint32_t size = 0; // bytes: 1, 2, 4, 8, 16, 32; 0 when default-constructed
		int32_t id = -2;   // 0..15; -1 empty; -2 unset; byte ids 20..23 are spl..dil
		constexpr RegOperand() = default;
		constexpr RegOperand(uint32_t s, int32_t i) : size(s), id(i) {}
		constexpr bool isEmpty() const { return id < 0; }
		constexpr bool operator==(const RegOperand&) const = default;
		// The register number as the encodings see it (spl..dil are 4..7).
		constexpr int num() const { return id >= 16 ? id - 16 : id; }
	};
	constexpr RegOperand kNoReg{0, -1};

	constexpr RegOperand gpr64(int i) { return {8, i}; }
	constexpr RegOperand gpr32(int i) { return {4, i}; }
	constexpr RegOperand gpr16(int i) { return {2, i}; }
	constexpr RegOperand gpr8(int i) { return {1, i}; }
	constexpr RegOperand xmm(int i) { return {16, i}; }
	constexpr RegOperand ymm(int i) { return {32, i}; }

	constexpr RegOperand rax = gpr64(0), rcx = gpr64(1), rdx = gpr64(2), rbx = gpr64(3), rsp = gpr64(4),
						 rbp = gpr64(5), rsi = gpr64(6), rdi = gpr64(7), r8 = gpr64(8), r9 = gpr64(9),
						 r10 = gpr64(10), r11 = gpr64(11), r12 = gpr64(12), r13 = gpr64(13), r14 = gpr64(14),
						 r15 = gpr64(15);
	constexpr RegOperand eax = gpr32(0), ecx = gpr32(1), edx = gpr32(2), ebx = gpr32(3), esi = gpr32(6),
						 edi = gpr32(7), r12d = gpr32(12), r13d = gpr32(13), r14d = gpr32(14), r15d = gpr32(15);
	constexpr RegOperand ax = gpr16(0);
	// The call-argument registers of this platform and the base register.
	constexpr RegOperand arg1reg = rdi, arg2reg = rsi, arg1regd = edi, arg2regd = esi;
	constexpr RegOperand baseReg = rbx;

	struct AddressExpr
	{
		RegOperand base = kNoReg;
		RegOperand index = kNoReg;
		int32_t factor = 0;
		int64_t displacement = 0;
	};
	inline AddressExpr addr(RegOperand r, int64_t disp = 0) { return {kNoReg, r, 0, disp}; }
	inline AddressExpr addr(RegOperand b, RegOperand i, int32_t factor = 1, int64_t disp = 0) { return {b, i, factor, disp}; }
	inline AddressExpr addrScaled(RegOperand i, int32_t factor, int64_t disp = 0) { return {kNoReg, i, factor, disp}; }
	inline AddressExpr addrAbs(const void* p) { return {kNoReg, kNoReg, 0, reinterpret_cast<int64_t>(p)}; }

	struct MemOperand
	{
		uint32_t operandSize = 0;
		RegOperand base = kNoReg;
		RegOperand index = kNoReg;
		int32_t scale = 0; // 0..3: x1, x2, x4, x8
		int64_t displacement = 0;
	};
	MemOperand mem(const AddressExpr& a, uint32_t size = 0);
	inline MemOperand mem(const void* p, uint32_t size = 0) { return mem(addrAbs(p), size); }

	// ---- general-purpose instructions
	enum AluOp : uint8_t
	{
		ALU_ADD = 0,
		ALU_OR = 1,
		ALU_AND = 4,
		ALU_SUB = 5,
		ALU_XOR = 6,
		ALU_CMP = 7,
	};
	enum ShiftOp : uint8_t
	{
		SHIFT_SHL = 4,
		SHIFT_SHR = 5,
		SHIFT_SAR = 7,
	};
	enum Group3Op : uint8_t
	{
		G3_NOT = 2,
		G3_NEG = 3,
		G3_MUL = 4,
		G3_IMUL = 5,
		G3_DIV = 6,
		G3_IDIV = 7,
	};

	void xMOV(RegOperand to, RegOperand from);
	void xMOV(RegOperand to, const MemOperand& from);
	void xMOV(const MemOperand& to, RegOperand from);
	void xMOV(const MemOperand& to, int32_t imm);
	void xMOV(RegOperand to, int64_t imm, bool preserveFlags = false);
	void xMOV64(RegOperand to, int64_t imm);
	void xMOVZX(RegOperand to, RegOperand from16);
	void xMOVZX(RegOperand to, const MemOperand& from16);
	void xMOVSX(RegOperand to, RegOperand from16);
	void xMOVSX(RegOperand to, const MemOperand& from16);

	void xALU(AluOp op, RegOperand to, RegOperand from);
	void xALU(AluOp op, RegOperand to, const MemOperand& from);
	void xALU(AluOp op, const MemOperand& to, RegOperand from);
	void xALU(AluOp op, RegOperand to, int32_t imm);
	void xALU(AluOp op, const MemOperand& to, int32_t imm);
	inline void xADD(RegOperand to, int32_t imm) { xALU(ALU_ADD, to, imm); }
	inline void xADD(RegOperand to, RegOperand from) { xALU(ALU_ADD, to, from); }
	inline void xSUB(RegOperand to, int32_t imm) { xALU(ALU_SUB, to, imm); }
	inline void xXOR(RegOperand to, RegOperand from) { xALU(ALU_XOR, to, from); }
	inline void xCMP(RegOperand to, int32_t imm) { xALU(ALU_CMP, to, imm); }

	void xShift(ShiftOp op, RegOperand reg, uint8_t count);
	void xGroup3(Group3Op op, RegOperand reg);
	void xTEST(RegOperand reg, int32_t imm);
	void xTEST(const MemOperand& m, int32_t imm);
	void xINC(RegOperand reg);
	void xDEC(RegOperand reg);
	void xLEA(RegOperand to, const MemOperand& m, bool preserveFlags = false);
	void xLoadAddress(RegOperand to, const void* p);
	// A displacement that does not fit in 32 bits is reached through the
	// base register or the scratch register.
	AddressExpr xComplexAddress(RegOperand scratch, const AddressExpr& a);
	void xPUSH(RegOperand r);
	void xPOP(RegOperand r);
	void xRET();
	void xVZEROUPPER();
	void xLDMXCSR(const MemOperand& m);

	// ---- jumps and calls
	constexpr int kAlways = -1;
	enum Cond : int
	{
		CC_O = 0, CC_NO, CC_B, CC_AE, CC_E, CC_NE, CC_BE, CC_A, CC_S, CC_NS, CC_P, CC_NP, CC_L, CC_GE, CC_LE, CC_G
	};
	inline int invertCond(int cc) { return cc == kAlways ? kAlways : (cc ^ 1); }

	struct PendingJump
	{
		uint8_t* end = nullptr; // just past the jump
		bool wide = false;
	};
	PendingJump xForwardJump(int cc, bool wide);
	void xSetJumpTarget(const PendingJump& j);
	void xJump(int cc, const void* target, bool slide = false);
	uint8_t* xJcc32(int cc, int32_t displacement);
	void xJMP(RegOperand r);
	void xJMP(const MemOperand& m);
	void xCALL(RegOperand r);
	void xCALL(const MemOperand& m);
	void xCALL(const void* target);

	// Calls with arguments in this platform's argument registers.
	void xFastCall(const void* target, RegOperand a1 = kNoReg, RegOperand a2 = kNoReg);
	void xFastCall(const void* target, uint32_t imm1, RegOperand a2);
	void xFastCall(const void* target, const MemOperand& a1mem32);

	// The frame generated entry points push: the kept registers and 16-byte
	// stack alignment.
	struct SavedRegisterFrame
	{
		bool baseFrame = false;
		bool saveBasePointer = false;
		int32_t offset = 0;
		int32_t pad = 0;
	};
	SavedRegisterFrame xPrologue(bool baseFrame, bool saveBasePointer, int32_t callerOffset = 0);
	void xEpilogue(const SavedRegisterFrame& f);

	// ---- SSE and AVX
	extern uint8_t useVex;

	// One instruction: opcode, mandatory prefix, map, the legacy copy kind,
	// the immediate-shift digit and flags.
	using SimdOpWord = uint32_t;
	constexpr SimdOpWord simdOp(uint8_t opcode, int prefix, int map, int copyKind = 0, int digit = 0,
		bool commutative = false, bool noFirstSource = false, bool w1 = false, bool w2 = false, bool wAlways = false)
	{
		return uint32_t(opcode) | uint32_t(prefix) << 8 | uint32_t(map) << 10 | uint32_t(copyKind) << 15 |
			   uint32_t(digit) << 17 | uint32_t(commutative) << 20 | uint32_t(noFirstSource) << 21 |
			   uint32_t(w1) << 22 | uint32_t(w2) << 23 | uint32_t(wAlways) << 24;
	}

	struct SimdMoveForms
	{
		SimdOpWord alignedLoad, alignedStore, unalignedLoad, unalignedStore;
	};
	extern const SimdMoveForms kMoveAps;
	extern const SimdMoveForms kMoveApsUps;

	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, RegOperand src2);
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, const MemOperand& src2);
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, RegOperand src2, uint8_t imm);
	void xSIMD(SimdOpWord op, RegOperand dst, RegOperand src1, const MemOperand& src2, uint8_t imm);

	void xMOVAPS(RegOperand to, RegOperand from, const SimdMoveForms& forms = kMoveAps);
	void xMOVAPS(RegOperand to, const MemOperand& from, const SimdMoveForms& forms = kMoveAps);
	void xMOVAPS(const MemOperand& to, RegOperand from, const SimdMoveForms& forms = kMoveAps);
	void xMOVSS(RegOperand to, const MemOperand& from);
	void xMOVSS(const MemOperand& to, RegOperand from);
	// Lane 0 of src2 into src1's other lanes.
	void xMOVSS(RegOperand dst, RegOperand src1, RegOperand src2);

	// The instructions the recompiler uses, as descriptors.
	namespace op
	{
		constexpr SimdOpWord ADDPS = simdOp(0x58, 0, 1, 0, 0, true), ADDPD = simdOp(0x58, 1, 1, 2, 0, true),
							 ADDSS = simdOp(0x58, 2, 1, 0, 0, true), ADDSD = simdOp(0x58, 3, 1, 2, 0, true);
		constexpr SimdOpWord SUBPS = simdOp(0x5C, 0, 1), SUBPD = simdOp(0x5C, 1, 1, 2), SUBSS = simdOp(0x5C, 2, 1),
							 SUBSD = simdOp(0x5C, 3, 1, 2);
		constexpr SimdOpWord MULPS = simdOp(0x59, 0, 1, 0, 0, true), MULSS = simdOp(0x59, 2, 1, 0, 0, true),
							 MULPD = simdOp(0x59, 1, 1, 2, 0, true), MULSD = simdOp(0x59, 3, 1, 2, 0, true);
		constexpr SimdOpWord DIVPS = simdOp(0x5E, 0, 1), DIVSS = simdOp(0x5E, 2, 1), DIVPD = simdOp(0x5E, 1, 1, 2),
							 DIVSD = simdOp(0x5E, 3, 1, 2);
		constexpr SimdOpWord SQRTPS = simdOp(0x51, 0, 1, 0, 0, false, true), SQRTSS = simdOp(0x51, 2, 1),
							 SQRTPD = simdOp(0x51, 1, 1, 2, 0, false, true), SQRTSD = simdOp(0x51, 3, 1, 2);
		constexpr SimdOpWord MINPS = simdOp(0x5D, 0, 1), MINSS = simdOp(0x5D, 2, 1), MAXPS = simdOp(0x5F, 0, 1),
							 MAXSS = simdOp(0x5F, 2, 1), MINPD = simdOp(0x5D, 1, 1, 2), MAXPD = simdOp(0x5F, 1, 1, 2),
							 MINSD = simdOp(0x5D, 3, 1, 2), MAXSD = simdOp(0x5F, 3, 1, 2);
		constexpr SimdOpWord DPPS = simdOp(0x40, 1, 3), DPPD = simdOp(0x41, 1, 3, 2);
		constexpr SimdOpWord ANDPS = simdOp(0x54, 0, 1, 0, 0, true), ANDPD = simdOp(0x54, 1, 1, 2, 0, true),
							 ORPS = simdOp(0x56, 0, 1, 0, 0, true), ORPD = simdOp(0x56, 1, 1, 2, 0, true),
							 XORPS = simdOp(0x57, 0, 1, 0, 0, true), XORPD = simdOp(0x57, 1, 1, 2, 0, true);
		constexpr SimdOpWord PAND = simdOp(0xDB, 1, 1, 1, 0, true), PANDN = simdOp(0xDF, 1, 1, 1),
							 POR = simdOp(0xEB, 1, 1, 1, 0, true), PXOR = simdOp(0xEF, 1, 1, 1, 0, true),
							 PTEST = simdOp(0x17, 1, 2, 1, 0, false, true);
		constexpr SimdOpWord CMPPS = simdOp(0xC2, 0, 1), CMPSS = simdOp(0xC2, 2, 1);
		constexpr SimdOpWord PCMPEQB = simdOp(0x74, 1, 1, 1, 0, true), PCMPEQW = simdOp(0x75, 1, 1, 1, 0, true),
							 PCMPEQD = simdOp(0x76, 1, 1, 1, 0, true), PCMPGTB = simdOp(0x64, 1, 1, 1),
							 PCMPGTW = simdOp(0x65, 1, 1, 1), PCMPGTD = simdOp(0x66, 1, 1, 1);
		constexpr SimdOpWord PMINUB = simdOp(0xDA, 1, 1, 1, 0, true), PMINSW = simdOp(0xEA, 1, 1, 1, 0, true),
							 PMINSB = simdOp(0x38, 1, 2, 1, 0, true), PMINSD = simdOp(0x39, 1, 2, 1, 0, true),
							 PMINUW = simdOp(0x3A, 1, 2, 1, 0, true), PMINUD = simdOp(0x3B, 1, 2, 1, 0, true);
		constexpr SimdOpWord SHUFPS = simdOp(0xC6, 0, 1), PSHUFD = simdOp(0x70, 1, 1, 1, 0, false, true),
							 PSHUFLW = simdOp(0x70, 3, 1, 1, 0, false, true), PSHUFHW = simdOp(0x70, 2, 1, 1, 0, false, true),
							 PSHUFB = simdOp(0x00, 1, 2, 1);
		constexpr SimdOpWord BLENDPS = simdOp(0x0C, 1, 3), BLENDPD = simdOp(0x0D, 1, 3, 2), PBLENDW = simdOp(0x0E, 1, 3, 1);
		constexpr SimdOpWord PACKSSWB = simdOp(0x63, 1, 1, 1), PACKSSDW = simdOp(0x6B, 1, 1, 1),
							 PACKUSWB = simdOp(0x67, 1, 1, 1), PACKUSDW = simdOp(0x2B, 1, 2, 1);
		constexpr SimdOpWord PSRLW = simdOp(0xD1, 1, 1, 1), PSRLD = simdOp(0xD2, 1, 1, 1), PSRLQ = simdOp(0xD3, 1, 1, 1),
							 PSRAW = simdOp(0xE1, 1, 1, 1), PSRAD = simdOp(0xE2, 1, 1, 1);
		// Shifts by an immediate: the register to shift is the ModRM rm.
		constexpr SimdOpWord PSRLWi = simdOp(0x71, 1, 1, 1, 2), PSRAWi = simdOp(0x71, 1, 1, 1, 4),
							 PSRLDi = simdOp(0x72, 1, 1, 1, 2), PSRADi = simdOp(0x72, 1, 1, 1, 4),
							 PSRLQi = simdOp(0x73, 1, 1, 1, 2);
		constexpr SimdOpWord CVTDQ2PS = simdOp(0x5B, 0, 1, 0, 0, false, true),
							 CVTTPS2DQ = simdOp(0x5B, 2, 1, 0, 0, false, true);
		constexpr SimdOpWord MOVMSKPS = simdOp(0x50, 0, 1, 0, 0, false, true),
							 PMOVMSKB = simdOp(0xD7, 1, 1, 1, 0, false, true);
		constexpr SimdOpWord INSERTPS = simdOp(0x21, 1, 3), EXTRACTPS = simdOp(0x17, 1, 3, 0, 0, false, true);
		// MOVD/MOVQ: xmm <- r/m32|64 (6E) and r/m32|64 <- xmm (7E).
		constexpr SimdOpWord MOVD_TO_XMM = simdOp(0x6E, 1, 1, 1, 0, false, true, false, true),
							 MOVD_FROM_XMM = simdOp(0x7E, 1, 1, 1, 0, false, true, false, true);
	} // namespace op

	// Shift by an immediate (xmm by the digit form).
	void xSIMDShiftImm(SimdOpWord op, RegOperand dst, RegOperand src, uint8_t imm);
	void xMOVD(RegOperand to, RegOperand from);
	void xMOVD(RegOperand xmmTo, const MemOperand& from);
	void xMOVD(const MemOperand& to, RegOperand xmmFrom);
} // namespace x86Emitter
