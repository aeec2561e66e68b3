// The runtime's VU micro interpreter: pipeline timing, stops and resumes,
// the operand and result rules against host doubles, FDIV, EFU, XGKICK and
// the error report.

#include "VuTestRig.h"

#include "runtime/KW2Memory.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <random>

using namespace vutest;

namespace
{
	// Couples one interpreter with an input state s. Tests fill s, then call start, and read
	// results from vu.state rather than from s. A resume continues from what vu holds after an
	// earlier start, so the two must come in that order.
	struct Rig : RuntimeRig
	{
		State s;
		explicit Rig(int unit = 1)
			: RuntimeRig(unit)
		{
			// Data memory is sized to the unit under test, because its size is also the length
			// handed to the interpreter and the modulus putQuad wraps by.
			s.data.resize(unitMemorySize(unit));
		}
		void start(const Program& p, uint32_t budget = 1000000, uint32_t at = 0)
		{
			load(p, s);
			run(s, at, budget);
		}
		// Loads nothing: PC, registers and pending results stay as the last run left them in vu.
		// Memory is passed as null, so this suits programs that don't need a KW2Memory.
		void resume(uint32_t budget)
		{
			vu.continueMicroProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
				static_cast<uint32_t>(data.size()), nullptr, nullptr, s.top, s.itop, budget);
		}
		float vf(int r, int lane) const { return vu.state.vf[r][lane]; }
	};

	// Puts the MAC flags, masked by VI[is], into VI[it]. Callers keep 0xffff in VI15 so that all
	// sixteen flag bits come through.
	uint32_t fmand(uint32_t it, uint32_t is) { return vuLower(VU_FMAND, 0, it, is, 0); }
} // namespace

// Hand-derived issue cycles: each row is a program and where a budget stops it.
TEST(VuMicroInterpreterTiming, StallsAndLatencies)
{
	struct Case
	{
		const char* name;
		Program program;
		uint32_t budget;
		// A byte address, with 8 bytes to a pair: 8 means the second pair has not issued, 16 means
		// it has and the third is next.
		uint32_t pcAfter; // the pair still waiting to issue
	};
	const uint32_t add = vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3);
	// Most rows come in twos, with budgets one cycle apart around the expected issue cycle. Budget
	// 7 leaves WAITQ waiting at 8 and budget 8 lets it issue at cycle 7, so the two together pin
	// the exact cycle.
	const Case cases[] = {
		// ready = issue + 4: the reader of VF3 issues at cycle 4, so 4 cycles leave it waiting.
		{"fmac dependency", Program().pair(add, VU_LOWER_NOP).pair(vuUpper(VU_MUL, 8, 3, 3, 4), VU_LOWER_NOP).end(), 4, 8},
		{"fmac dependency issues at 4", Program().pair(add, VU_LOWER_NOP).pair(vuUpper(VU_MUL, 8, 3, 3, 4), VU_LOWER_NOP).end(), 5, 16},
		// Q arrives 7 cycles after DIV; WAITQ waits for it.
		{"div then waitq", Program().pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0)).end(), 7, 8},
		{"waitq issues at 7", Program().pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0)).end(), 8, 16},
		// The EFU is busy until issue + latency - 1 (ESADD 11).
		{"efu busy", Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESADD, 14, 0, 1)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESUM, 15, 0, 1)).end(), 10, 8},
		{"efu frees at 10", Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESADD, 14, 0, 1)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESUM, 15, 0, 1)).end(), 11, 16},
		// ILW's VI result takes 4 cycles; the branch reading it waits.
		{"ilw then ibeq", Program().pair(VU_UPPER_NOP, vuLower(VU_ILW, 8, 1, 0, 0)).pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 1, 0, 0)).end(), 4, 8},
		{"integer result after 1", Program().pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 2, 1, 1)).pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 1, 0, 0)).nop().end(), 2, 16},
	};
	for (const Case& c : cases)
	{
		Rig rig;
		rig.s.vf[1][0] = bitsOf(1.0f);
		rig.s.vf[2][0] = bitsOf(2.0f);
		rig.start(c.program, c.budget);
		EXPECT_EQ(rig.vu.state.pc, c.pcAfter) << c.name;
		// Stall cycles count against the budget too. With a budget of 4 the FMAC row issues one
		// pair at cycle 0 and spends cycles 1 to 3 waiting, yet the counter still reads 4.
		EXPECT_EQ(rig.vu.cycle(), c.budget) << c.name;
	}
}

TEST(VuMicroInterpreterTiming, FlagsLandFourCyclesAfterTheInstruction)
{
	Rig rig;
	rig.s.vf[1][0] = bitsOf(-1.0f);
	rig.s.vi[15] = 0xffff;
	Program p;
	p.pair(vuUpper(VU_ADD, VU_DEST_X, 0, 1, 3), VU_LOWER_NOP); // -1 + 0: S for x
	// Each FMAND writes its own VI register and none of them stalls, so pair k issues at cycle k
	// and VI1 to VI5 form a cycle by cycle record of the MAC flags. An extra pair before the loop
	// would shift that record.
	for (uint32_t k = 1; k <= 5; k++)
		p.pair(VU_UPPER_NOP, fmand(k, 15));
	rig.start(p.end());
	// The ADD issues at cycle 0 and its flags become visible at cycle 4, so the fourth reader is
	// the first to see 0x80, the sign bit of lane x.
	const uint32_t expected[] = {0, 0, 0, 0x80, 0x80}; // pairs at cycles 1..5
	for (int k = 1; k <= 5; k++)
		EXPECT_EQ(rig.vu.state.vi[k] & 0xffff, expected[k - 1]) << "pair " << k;
	// Bit 1 is the sign flag of the latest result and bit 7 its sticky copy, six places higher.
	EXPECT_EQ(rig.vu.state.status, 0x2u | 0x80u);
}

TEST(VuMicroInterpreterRun, StopsResumesAndBranches)
{
	{
		// A budget of 0 executes nothing.
		Rig rig;
		rig.start(Program().pair(vuUpper(VU_ADD, 15, 2, 1, 3), VU_LOWER_NOP).end(), 0);
		EXPECT_EQ(rig.vu.state.pc, 0u);
		EXPECT_EQ(rig.vu.cycle(), 0u);
	}
	{
		// A budget ending in a stall resumes with the stalled pair.
		Rig rig;
		rig.s.vf[1][0] = bitsOf(1.5f);
		// The second ADD needs VF3 and can't issue before cycle 4, so a budget of 2 ends inside
		// its stall. After the resume VF3.x is 1.5 + 1.5 = 3 and VF4.x is 3 + 3 = 6; a skipped
		// pair would leave VF4.x without the 6.
		rig.start(Program().pair(vuUpper(VU_ADD, 8, 1, 1, 3), VU_LOWER_NOP).pair(vuUpper(VU_ADD, 8, 3, 3, 4), VU_LOWER_NOP).end(), 2);
		EXPECT_EQ(rig.vu.state.pc, 8u);
		rig.resume(100);
		EXPECT_EQ(rig.vf(4, 0), 6.0f);
	}
	{
		// Upper and lower writing one register: the upper's result stands; the
		// lower reading it sees the old value.
		Rig rig;
		rig.s.vf[1][0] = bitsOf(2.0f);
		rig.s.vf[5][0] = bitsOf(7.0f);
		rig.start(Program()
					  .pair(vuUpper(VU_ADD, 8, 1, 1, 5), vuLowerExt(VU_X_MOVE, 8, 5, 1))
					  .pair(vuUpper(VU_ADD, 8, 1, 1, 6), vuLowerExt(VU_X_MOVE, 8, 7, 6))
					  .end());
		// The ADD gives 2 + 2 = 4 and the MOVE would give 2, so 4 shows which write was kept.
		EXPECT_EQ(rig.vf(5, 0), 4.0f);
		EXPECT_EQ(rig.vf(7, 0), 0.0f); // VF6 before the pair
		EXPECT_EQ(rig.vf(6, 0), 4.0f);
	}
	{
		// A branch in a delay slot: the first target, already fetched, runs
		// once as the second branch's slot, then the second target.
		Rig rig;
		// Branch offsets count pairs from the one after the branch: 0 + 8 + 5 * 8 = 48 and 8 + 8 +
		// 6 * 8 = 64. Each IADDIU marks its own VI register, which shows exactly which pairs ran.
		rig.start(Program()
					  .pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 5))                        // 0 -> 48
					  .pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 6))                        // 8 -> 64
					  .pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1))                 // 16 skipped
					  .pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 1))                 // 24 skipped
					  .nop(2)                                                                 // 32, 40
					  .pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 1))                 // 48 runs
					  .nop()                                                                  // 56
					  .pair(VU_UPPER_NOP | VU_E_BIT, vuLowerImm15(VU_IADDIU, 4, 0, 1))     // 64
					  .nop());
		EXPECT_EQ(rig.vu.state.vi[1], 0);
		EXPECT_EQ(rig.vu.state.vi[2], 0);
		EXPECT_EQ(rig.vu.state.vi[3], 1);
		EXPECT_EQ(rig.vu.state.vi[4], 1);
	}
	{
		// An E bit with a branch: the delay slot runs and PC ends at the target.
		Rig rig;
		// The target is 0 + 8 + 9 * 8 = 80. It lies beyond the two pairs given here, which is fine
		// because the program stops after the delay slot and only PC reaches it.
		rig.start(Program().pair(VU_UPPER_NOP | VU_E_BIT, vuLower(VU_B, 0, 0, 0, 9)).pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 5)));
		EXPECT_EQ(rig.vu.state.vi[1], 5);
		EXPECT_EQ(rig.vu.state.pc, 80u);
	}
	{
		// PC wraps from the last pair to 0.
		Rig rig(0);
		Program p;
		// Adds to VI1 instead of setting it, so a second pass through pair 0 would show up as 2.
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 1, 1)).nop();
		p.words.resize(4096 / 4);
		// Within a pair the lower word comes first, so the last word of the 4096 bytes is the
		// upper one, and the E bit belongs there. The pair at 0 then becomes its delay slot, which
		// leaves PC at 8.
		p.words[4096 / 4 - 1] = VU_UPPER_NOP | VU_E_BIT;
		p.words[4096 / 4 - 2] = VU_LOWER_NOP;
		rig.start(p, 100000, 4096 - 8);
		EXPECT_EQ(rig.vu.state.vi[1], 1);
		EXPECT_EQ(rig.vu.state.pc, 8u);
	}
	{
		// D and T stop the program when enabled; the flags say which.
		Rig rig;
		rig.vu.dBitEnable = true;
		rig.load(Program().pair(VU_UPPER_NOP | VU_D_BIT, VU_LOWER_NOP).pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end(), rig.s);
		rig.vu.dBitEnable = true;
		rig.vu.runMicroProgram(rig.micro.data(), 16384, rig.data.data(), 16384, nullptr, nullptr, 0, 0, 0, 1000);
		EXPECT_TRUE(rig.vu.dBitStop);
		EXPECT_FALSE(rig.vu.tBitStop);
		EXPECT_EQ(rig.vu.state.vi[1], 0);
		// The pair carrying the D bit completes and PC moves past it, but no delay slot follows as
		// it would after an E bit: the IADDIU at 8 has not run.
		EXPECT_EQ(rig.vu.state.pc, 8u);
	}
}

TEST(VuMicroInterpreterRun, ReservedWordsAreReportedWithTheUpperFirst)
{
	struct Case
	{
		int unit;
		uint32_t upper, lower;
		const char* text;
	};
	// The first row has a reserved word in both halves and expects just the upper one in the
	// report. ESADD is reserved on unit 0 because VU0 has no EFU; the timing test runs the same
	// operation on unit 1.
	const Case cases[] = {
		{1, 48, 0x04000000, "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0x30\n"},
		{1, VU_UPPER_NOP, 0x04000000, "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0x4000000\n"},
		{0, VU_UPPER_NOP, 0x81c00f3c, "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0x81c00f3c\n"}, // ESADD
	};
	for (const Case& c : cases)
	{
		Rig rig(c.unit);
		testing::internal::CaptureStderr();
		rig.start(Program().pair(c.upper, c.lower).end());
		// Compares the whole text, so a second report line or a change in format fails the test.
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
		EXPECT_TRUE(rig.vu.errorStopped());
		// A continue after the error does nothing.
		rig.resume(100);
		EXPECT_EQ(rig.vu.cycle(), 0u);
	}
}

namespace
{
	uint32_t randomOperand(std::mt19937& rng)
	{
		// Four draws in five take an exponent from this table: zero or denormal, smallest normal,
		// largest finite, and infinity or NaN. Uniform exponents alone would seldom reach the
		// clamping, overflow and underflow rules.
		static const uint32_t exponents[] = {0, 1, 254, 255};
		const uint32_t e = (rng() % 5 < 4) ? exponents[rng() % 4] : rng() % 256;
		return (rng() & 0x80000000u) | (e << 23) | (rng() & 0x7fffffu);
	}

	// Maps a host bit pattern to the value the VU computes with. Denormals become zero and
	// exponent 255 becomes the largest finite value, both keeping their sign: 0x80000001 gives
	// 0x80000000 and 0x7f800000 gives 0x7f7fffff.
	uint32_t clampBits(uint32_t b)
	{
		const uint32_t e = (b >> 23) & 0xff;
		if (e == 0)
			return b & 0x80000000u;
		if (e == 255)
			return (b & 0x80000000u) | 0x7f7fffffu;
		return b;
	}

	// The lane rule with host doubles: result bits and flag nibble (Z S U O).
	void referenceLane(double e, float v, uint32_t& bits, uint32_t& nibble)
	{
		const uint32_t sign = std::signbit(e) ? 0x80000000u : 0;
		nibble = sign ? 2 : 0;
		// Must come before the FLT_MIN test, which a true zero would also pass. A double still
		// holds the product of two tiny floats as nonzero, and that is what separates Z alone from
		// Z with U.
		if (e == 0.0)
		{
			bits = sign;
			nibble |= 1;
		}
		else if (std::fabs(e) >= 0x1p128) // below that, toward zero gives the largest finite or less
		{
			bits = sign | 0x7f7fffffu;
			nibble |= 8;
		}
		else if (std::fabs(e) < FLT_MIN)
		{
			bits = sign;
			// Z and U together: the result is flushed to a signed zero, but the flags record that
			// it was not exactly zero.
			nibble |= 5;
		}
		else
			bits = bitsOf(v);
	}

	uint32_t macOf(uint32_t nibble, int lane)
	{
		// Lane x takes the highest bit of each group of four. The groups are Z in bits 0 to 3, S
		// in 4 to 7, U in 8 to 11 and O in 12 to 15, so nibble 2 in lane 0 gives 0x80 and nibble 5
		// gives 0x0808.
		const int k = 3 - lane;
		return ((nibble & 1) << k) | (((nibble >> 1) & 1) << (4 + k)) | (((nibble >> 2) & 1) << (8 + k)) |
			(((nibble >> 3) & 1) << (12 + k));
	}
} // namespace

// 10^5 operand pairs through ADD, SUB, MUL and MADD (its product rounded
// first) against host doubles rounded toward zero.
TEST(VuMicroInterpreterArithmetic, MatchesHostDoublesTowardZero)
{
	// The fixed seed repeats the same operand sequence on each run with a given build, so a
	// reported failure can be reproduced.
	std::mt19937 rng(2024);
	Program p;
	p.pair(vuUpper(VU_ADD, 15, 2, 1, 3), VU_LOWER_NOP)
		.pair(vuUpper(VU_SUB, 15, 2, 1, 4), VU_LOWER_NOP)
		.pair(vuUpper(VU_MUL, 15, 2, 1, 5), VU_LOWER_NOP)
		.pair(vuUpper(VU_MADD, 15, 2, 1, 6), VU_LOWER_NOP);
	// The four operations issue at cycles 0 to 3 and the readers at 4 to 7, so reader k sees the
	// flags of operation k just as they land. Adding or removing a pair between them would match
	// the flags to the wrong operation.
	for (uint32_t k = 1; k <= 4; k++)
		p.pair(VU_UPPER_NOP, fmand(k, 15));
	p.end();
	Rig rig;
	rig.s.vi[15] = 0xffff;
	for (int run = 0; run < 25000; run++)
	{
		for (int l = 0; l < 4; l++)
		{
			rig.s.vf[1][l] = randomOperand(rng);
			rig.s.vf[2][l] = randomOperand(rng);
			rig.s.acc[l] = randomOperand(rng);
		}
		rig.start(p);
		uint32_t mac[4] = {};
		// The rounding mode changes after the interpreter has run, so the reference doesn't supply
		// the mode the interpreter needs. It is restored below before the next run starts.
		const int prev = std::fegetround();
		std::fesetround(FE_TOWARDZERO);
		for (int l = 0; l < 4; l++)
		{
			const float a = floatOf(clampBits(rig.s.vf[1][l])), b = floatOf(clampBits(rig.s.vf[2][l]));
			const float c = floatOf(clampBits(rig.s.acc[l]));
			const float prod = a * b;
			// The product passes through the clamp before the addition, so one below the smallest
			// normal adds a signed zero to ACC instead of a denormal.
			const float rounded = floatOf(clampBits(bitsOf(prod))); // what MADD adds
			const float v[4] = {a + b, a - b, prod, c + rounded};
			const double e[4] = {double(a) + double(b), double(a) - double(b), double(a) * double(b),
				double(c) + double(rounded)};
			for (int op = 0; op < 4; op++)
			{
				uint32_t bits, nibble;
				referenceLane(e[op], v[op], bits, nibble);
				EXPECT_EQ(bitsOf(rig.vf(3 + op, l)), bits) << "op " << op << " lane " << l << " a=" << std::hex
															  << rig.s.vf[1][l] << " b=" << rig.s.vf[2][l];
				mac[op] |= macOf(nibble, l);
			}
		}
		std::fesetround(prev);
		// ASSERT ends the test at the first run with wrong flags, where EXPECT could repeat the
		// failure for thousands of runs.
		for (int op = 0; op < 4; op++)
			ASSERT_EQ(rig.vu.state.vi[1 + op] & 0xffff, mac[op]) << "op " << op << " run " << run;
	}
}

TEST(VuMicroInterpreterOperations, DivideElementaryAndRandomTables)
{
	struct Case
	{
		const char* name;
		uint32_t lower;
		uint32_t fs, ft;   // VF1.x, VF2.x
		bool qResult;      // Q, else P
		uint32_t expected;
		// Bit 4 marks an invalid operation and bit 5 a division by zero, with sticky copies six
		// places higher in bits 10 and 11. Hence 0x410 for 0 / 0 and SQRT of a negative, and 0x820
		// for a nonzero value over zero.
		uint32_t statusBits; // status bits 4, 5 and their sticky copies
	};
	const Case cases[] = {
		{"DIV -1 / +0", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(-1.0f), 0, true, 0xff7fffffu, 0x820},
		{"DIV 0 / 0", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), 0, 0, true, 0x7f7fffffu, 0x410},
		{"DIV by a denormal", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(1.0f), 1, true, 0x7f7fffffu, 0x820},
		{"DIV 1 / 4", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(1.0f), bitsOf(4.0f), true, bitsOf(0.25f), 0},
		{"SQRT -4", vuLowerScalar(VU_X_SQRT, 0, 0, 2, 0), 0, bitsOf(-4.0f), true, bitsOf(2.0f), 0x410},
		{"RSQRT 1 / 4", vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0), bitsOf(1.0f), bitsOf(4.0f), true, bitsOf(0.5f), 0},
		{"ESQRT -4", vuLowerScalar(VU_X_ESQRT, 1, 0, 0, 0), bitsOf(-4.0f), 0, false, bitsOf(-4.0f), 0},
		{"ERCPR 0", vuLowerScalar(VU_X_ERCPR, 1, 0, 0, 0), 0, 0, false, 0, 0},
		{"ERCPR 4", vuLowerScalar(VU_X_ERCPR, 1, 0, 0, 0), bitsOf(4.0f), 0, false, bitsOf(0.25f), 0},
		{"EEXP 0", vuLowerScalar(VU_X_EEXP, 1, 0, 0, 0), 0, 0, false, bitsOf(1.0f), 0},
		{"ESIN 0", vuLowerScalar(VU_X_ESIN, 1, 0, 0, 0), 0, 0, false, 0, 0},
		{"EATAN 0", vuLowerScalar(VU_X_EATAN, 1, 0, 0, 0), 0, 0, false, bitsOf(0.785398185f), 0},
		{"EATANxy x=0", vuLowerExt(VU_X_EATANxy, 12, 0, 1), 0, 0, false, 0, 0},
	};
	for (const Case& c : cases)
	{
		Rig rig;
		rig.s.vf[1][0] = c.fs;
		rig.s.vf[2][0] = c.ft;
		rig.start(Program().pair(VU_UPPER_NOP, c.lower).end());
		// The program is shorter than the seven cycles DIV needs, so this check also relies on the
		// run landing a pending Q or P before it returns.
		EXPECT_EQ(bitsOf(c.qResult ? rig.vu.state.q : rig.vu.state.p), c.expected) << c.name;
		EXPECT_EQ(rig.vu.state.status & 0xc30u, c.statusBits) << c.name;
	}

	// RNEXT: the feedback of bits 22 and 4; from 1.0 it stays 1.0.
	const uint32_t rnext[][2] = {{0x3f800000u, 0x3f800000u}, {0x3f800010u, 0x3f800021u}, {0x3fc00000u, 0x3f800001u}};
	// The 23 mantissa bits shift left by one and the XOR of bits 22 and 4 enters at the bottom.
	// 0x10 becomes 0x20 plus 1, or 0x21; 0x400000 shifts out of the field and leaves just the
	// fed-back 1.
	for (const auto& r : rnext)
	{
		Rig rig;
		rig.s.r = r[0];
		rig.start(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_RNEXT, 8, 3, 0)).end());
		EXPECT_EQ(rig.vu.state.r, r[1]) << std::hex << r[0];
		EXPECT_EQ(bitsOf(rig.vf(3, 0)), r[1]);
	}
}

namespace
{
	// Each half wraps on its own, so a quadword may be addressed past the end. Offsets must be
	// multiples of 8, or an 8-byte copy could run over the end of the vector.
	void putQuad(std::vector<uint8_t>& data, uint32_t offset, uint64_t low, uint64_t high)
	{
		std::memcpy(&data[offset % data.size()], &low, 8);
		std::memcpy(&data[(offset + 8) % data.size()], &high, 8);
	}
	// Fields are not masked: nloop must stay below 0x8000 or it spills into EOP, and flg must be
	// at most 3 or it spills into nreg. The tests use flg 2, image mode, where nloop simply counts
	// the data quadwords after the tag.
	uint64_t gifTag(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg)
	{
		return nloop | (uint64_t(eop) << 15) | (uint64_t(flg) << 58) | (uint64_t(nreg) << 60);
	}
} // namespace

TEST(VuMicroInterpreterXgkick, PacketTimingWrapAndErrors)
{
	// n qwords reach the sink 2n - 1 cycles after the XGKICK.
	for (uint32_t budget : {4u, 5u})
	{
		KW2Memory memory;
		std::vector<std::vector<uint8_t>> packets;
		memory.gifPacketSink = [&](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
		Rig rig;
		putQuad(rig.s.data, 0, gifTag(2, true, 2, 0), 0);
		putQuad(rig.s.data, 16, 1, 2);
		putQuad(rig.s.data, 32, 3, 4);
		// The NOPs keep the program running past cycle 5, so the budget decides the outcome and
		// not the end of the program.
		rig.load(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 0)).nop(8).end(), rig.s);
		rig.vu.runMicroProgram(rig.micro.data(), 16384, rig.data.data(), 16384, nullptr, &memory, 0, 0, 0, budget);
		EXPECT_EQ(packets.size(), budget == 5 ? 1u : 0u) << budget;
		if (!packets.empty())
		{
			EXPECT_EQ(packets[0].size(), 48u);
		}
	}
	{
		// The source wraps at the end of data memory.
		KW2Memory memory;
		std::vector<uint8_t> got;
		memory.gifPacketSink = [&](const uint8_t* b, uint32_t n) { got.assign(b, b + n); };
		Rig rig;
		// XGKICK takes a quadword address. With the tag at 1022, the four data quadwords fall at
		// 1023, 0, 1 and 2, so the packet crosses the end of the 1024 quadwords.
		rig.s.vi[1] = 1022;
		putQuad(rig.s.data, 1022 * 16, gifTag(4, true, 2, 0), 0);
		for (uint32_t q = 0; q < 4; q++)
			putQuad(rig.s.data, 1023 * 16 + q * 16, 100 + q, 0);
		rig.load(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1)).end(), rig.s);
		rig.vu.runMicroProgram(rig.micro.data(), 16384, rig.data.data(), 16384, nullptr, &memory, 0, 0, 0, 1000);
		ASSERT_EQ(got.size(), 80u);
		uint64_t last;
		std::memcpy(&last, &got[64], 8);
		// The packet is 5 * 16 = 80 bytes, so its last quadword starts at byte 64. It holds 100 +
		// 3, stored at quadword 2 after the wrap.
		EXPECT_EQ(last, 103u);
	}
	struct ErrorCase
	{
		uint64_t tag;
		const char* code;
	};
	// The tag announces 4096 data quadwords, or 65536 bytes, four times the size of data memory.
	// The kick must end in an error with nothing sent to the sink and no transfer left active.
	const ErrorCase errors[] = {{gifTag(4096, true, 2, 0), "instruction=0xfffffffb"}};
	for (const ErrorCase& e : errors)
	{
		KW2Memory memory;
		int packets = 0;
		memory.gifPacketSink = [&](const uint8_t*, uint32_t) { packets++; };
		Rig rig;
		putQuad(rig.s.data, 0, e.tag, 0);
		rig.load(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 0)).end(), rig.s);
		testing::internal::CaptureStderr();
		rig.vu.runMicroProgram(rig.micro.data(), 16384, rig.data.data(), 16384, nullptr, &memory, 0, 0, 0, 1000);
		EXPECT_NE(testing::internal::GetCapturedStderr().find(e.code), std::string::npos);
		EXPECT_EQ(packets, 0);
		EXPECT_FALSE(rig.vu.xgkickActive());
	}
}

// The decoded pairs follow every store into micro memory.
TEST(VuMicroInterpreterCache, RebuiltWhenMicroMemoryChanges)
{
	KW2Memory memory;
	ASSERT_TRUE(memory.initialize(0x10000));
	VuMicroInterpreter vu(0);
	// Writes through the bus address of VU0 micro memory rather than through its pointer, so
	// KW2Memory sees each store.
	auto store = [&](const Program& p) {
		for (size_t i = 0; i < p.words.size(); i++)
			memory.write32(0x11000000u + static_cast<uint32_t>(i * 4), p.words[i]);
	};
	store(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 7)).end());
	vu.runMicroProgram(memory.vu0MicroMemory(), 4096, memory.vu0DataMemory(), 4096, nullptr, &memory, 0, 0, 0, 100);
	EXPECT_EQ(vu.state.vi[1], 7);
	// Same length and address as before, with just the immediate changed. The run below gets
	// identical pointers and sizes, so a decode kept from the first program would leave 7 in VI1.
	store(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 9)).end());
	vu.runMicroProgram(memory.vu0MicroMemory(), 4096, memory.vu0DataMemory(), 4096, nullptr, &memory, 0, 0, 0, 100);
	EXPECT_EQ(vu.state.vi[1], 9);
}

// Flag results of single instructions, read after the run has drained.
TEST(VuMicroInterpreterOperations, FlagEdges)
{
	struct Case
	{
		const char* name;
		uint32_t upper, lower;
		uint32_t x1, x2, accx; // VF1.x, VF2.x, ACC.x
		uint32_t result;       // VF3.x
		uint32_t mac, status;
	};
	const uint32_t tiny = 0x0d800000u; // 2^-100
	// Status holds Z, S, U and O in bits 0 to 3 and their sticky copies in bits 6 to 9. Tiny x
	// tiny raises Z and U, so 0x5 plus 0x140 gives 0x145. Beside FSSET, the ADD still sets S, but
	// the sticky bits come from FSSET alone: 0x802, without 0x80. In OPMSUB x is 1 while y and z
	// are zero, which gives MAC 0x0006.
	const Case cases[] = {
		{"max + max", vuUpper(VU_ADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP, 0x7f7fffffu, 0x7f7fffffu, 0, 0x7f7fffffu, 0x8000, 0x208},
		{"tiny x tiny", vuUpper(VU_MUL, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP, tiny, tiny, 0, 0, 0x0808, 0x145},
		{"infinity acts as max", vuUpper(VU_ADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP, 0x7f800000u, 0xff7fffffu, 0, 0, 0x0008, 0x041},
		{"denormal acts as zero", vuUpper(VU_ADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP, 1, bitsOf(1.0f), 0, bitsOf(1.0f), 0, 0},
		{"madd of a vanishing product", vuUpper(VU_MADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP, tiny, tiny, bitsOf(1.0f), bitsOf(1.0f), 0, 0},
		{"empty mask", vuUpper(VU_ADD, 0, 2, 1, 3), VU_LOWER_NOP, bitsOf(-1.0f), 0, 0, 0, 0x1234, 0x3},
		{"fsset beside add", vuUpper(VU_ADD, VU_DEST_X, 2, 1, 3), vuLowerImm12(VU_FSSET, 0, 0, 0x800), bitsOf(-1.0f), 0, 0, bitsOf(-1.0f), 0x0080, 0x802},
		{"opmsub", vuUpper(VU_OPMSUB, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 2, 1, 3), VU_LOWER_NOP, bitsOf(2.0f), bitsOf(3.0f), bitsOf(1.0f), bitsOf(1.0f), 0x0006, 0x041},
	};
	for (const Case& c : cases)
	{
		Rig rig;
		rig.s.vf[1][0] = c.x1;
		rig.s.vf[2][0] = c.x2;
		rig.s.acc[0] = c.accx;
		// Nonzero starting flags tell overwritten from untouched: the empty mask row must keep
		// both values, while the others must replace the MAC flags and the low status bits.
		rig.s.mac = 0x1234;
		rig.s.status = 0x3;
		rig.start(Program().pair(c.upper, c.lower).end());
		EXPECT_EQ(bitsOf(rig.vf(3, 0)), c.result) << c.name;
		EXPECT_EQ(rig.vu.state.mac, c.mac) << c.name;
		EXPECT_EQ(rig.vu.state.status, c.status) << c.name;
	}
}
