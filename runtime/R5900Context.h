#pragma once
// Architectural state of the EE core (R5900 with its FPU and the VU0 macro
// unit) as translated code and host handlers see it. A plain value: it is
// copied whole when threads are saved, restored or queued.

#include <cstddef>
#include <cstdint>
#include <cstring>

// One 128-bit guest register, viewed at every lane width.
union alignas(16) GuestReg128
{
	uint8_t u8[16];
	uint16_t u16[8];
	uint32_t u32[4];
	int32_t s32[4];
	uint64_t u64[2];
	int64_t s64[2];
	float f[4];
};
static_assert(sizeof(GuestReg128) == 16);

// COP0 register numbers as indices into R5900Context::cop0.
enum Cop0Reg : uint32_t
{
	COP0_Index = 0,
	COP0_Random,
	COP0_EntryLo0,
	COP0_EntryLo1,
	COP0_Context,
	COP0_PageMask,
	COP0_Wired,
	COP0_BadVAddr,
	COP0_Count,
	COP0_EntryHi,
	COP0_Compare,
	COP0_Status,
	COP0_Cause,
	COP0_EPC,
	COP0_PRId,
	COP0_Config,
	COP0_BadPAddr,
	COP0_Debug,
	COP0_Perf,
	COP0_TagLo,
	COP0_TagHi,
	COP0_ErrorEPC,
	COP0_Count_ = 22
};

// General register roles as the runtime's messages name them.
enum GprIndex : uint32_t
{
	GPR_ZERO = 0,
	GPR_AT = 1,
	GPR_V0 = 2,
	GPR_V1 = 3,
	GPR_A0 = 4,
	GPR_A1 = 5,
	GPR_A2 = 6,
	GPR_A3 = 7,
	GPR_T0 = 8,
	GPR_T1 = 9,
	GPR_T2 = 10,
	GPR_T3 = 11,
	GPR_S0 = 16,
	GPR_S1 = 17,
	GPR_GP = 28,
	GPR_SP = 29,
	GPR_FP = 30,
	GPR_RA = 31
};

struct alignas(16) R5900Context
{
	GuestReg128 r[32];      // r0..r31; r0 reads zero
	uint32_t pc;            // where execution continues; bit 0 set = pending tail jump
	GuestReg128 hilo;       // u64[0] = HI, u64[1] = LO (pipeline 0)
	GuestReg128 hilo1;      // u64[0] = HI1, u64[1] = LO1 (pipeline 1)
	uint32_t sa;            // funnel-shift amount in bits
	GuestReg128 vf[32];     // VU0 vector registers, lanes x y z w
	uint16_t vi[16];        // VU0 integer registers
	float vuQ;
	float vuP;
	float vuI;
	GuestReg128 vuR;        // only lane x is meaningful
	GuestReg128 vuAcc;
	uint16_t vu0Status;
	uint32_t vu0Mac;
	uint32_t vu0Clip;
	uint32_t vu0Clip2;      // second copy, written back with vu0Clip
	uint32_t cmsar0;        // VCALLMSR start address / 8 in bits 0..8
	uint32_t vpuStat;
	uint32_t vu0CallScratch;
	uint32_t tpc;           // VU0 program counter
	uint32_t fbrst;
	uint32_t vu0Top;
	uint32_t vcallmsrStart;
	uint32_t cop0[COP0_Count_];
	uint64_t loadLink;
	uint8_t inDelaySlot;
	uint32_t branchPc;
	float f[32];            // FPU registers
	float fpuAcc;
	uint32_t fcr31;

	// Every member zero, then the power-on values of Q and COP0.
	void reset()
	{
		std::memset(static_cast<void*>(this), 0, sizeof(*this));
		vuQ = 1.0f;
		cop0[COP0_Random] = 47;
		cop0[COP0_Status] = 0x10001;
		cop0[COP0_PRId] = 0x2e20;
	}

	// Handler result convention: 32-bit value sign-extended to 64 bits,
	// upper 64 bits cleared.
	void setResult(int32_t value) { setGprWord(GPR_V0, value); }
	void setGprWord(uint32_t reg, int32_t value)
	{
		if (reg == 0 || reg > 31)
			return;
		r[reg].s64[0] = value;
		r[reg].u64[1] = 0;
	}
	uint32_t gprWord(uint32_t reg) const { return (reg == 0 || reg > 31) ? 0 : r[reg].u32[0]; }
};

static_assert(offsetof(R5900Context, r) == 0);
static_assert(offsetof(R5900Context, hilo) % 16 == 0);
static_assert(offsetof(R5900Context, vf) % 16 == 0);
static_assert(offsetof(R5900Context, vuR) % 16 == 0);
static_assert(offsetof(R5900Context, vuAcc) % 16 == 0);
