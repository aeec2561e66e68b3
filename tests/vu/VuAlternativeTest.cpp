// The alternative interpreter: flag helpers, operations under the back
// ends' MXCSR, the series against the C library's pow, the pipeline model,
// paced XGKICK, and the InterpVU0/InterpVU1 back ends.

#include "VuTestRig.h"

#include "runtime/KW2Memory.h"
#include "support/LogSink.h"
#include "vu/Qvvu.h"
#include "vu/VuFlags.h"
#include "vu/VuOperations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <xmmintrin.h>

using namespace vutest;

namespace
{
	// Runs f with the back ends' floating-point control word.
	template <typename F>
	void underVuCsr(F&& f)
	{
		const uint32_t saved = _mm_getcsr();
		_mm_setcsr(0xffc0);
		f();
		_mm_setcsr(saved);
	}

	struct Alt : AlternativeRig
	{
		State s;
		explicit Alt(int unit = 1)
			: AlternativeRig(unit)
		{
			s.data.resize(unitMemorySize(unit));
		}
		void start(const Program& p, uint32_t cycles = 100000)
		{
			load(p, s);
			run(0, cycles);
		}
	};

	// One upper or lower handler of the VU1 copy on the VU1 register file.
	void execute(bool upper, uint32_t word)
	{
		const VuOperationTables& t = vuOperationTables(1);
		vu1Regs->code = word;
		if (upper)
			(*t.upper)[word & 63]();
		else
			(*t.lower)[word >> 25]();
	}
} // namespace

TEST(VuFlagHelpers, ResultRuleAndConditioning)
{
	struct Case
	{
		uint32_t value;
		bool vuCsr;      // under 0xffc0, else the default environment
		uint8_t clamp1;  // vu1OverflowClamp
		uint32_t stored; // x component, on VU1's file
		uint32_t mac;    // x bits
	};
	const Case cases[] = {
		{0x80000000u, false, 1, 0x80000000u, 0x0088},
		{0x00000001u, false, 1, 0x00000000u, 0x0808},
		{0x00000001u, true, 1, 0x00000001u, 0x0008},
		{0x7f800000u, false, 0, 0x7f800000u, 0x8000},
		{0x7f800000u, false, 1, 0x7f7fffffu, 0x8000},
		{0xffc00000u, false, 1, 0xff7fffffu, 0x8080},
		{0x3f800000u, false, 1, 0x3f800000u, 0x0000},
	};
	for (const Case& c : cases)
	{
		vu1OverflowClamp = c.clamp1;
		vu1Regs->macFlag = 0x7777; // other components' bits stay
		uint32_t stored = 0;
		auto run = [&] { stored = vuMacUpdate<0>(*vu1Regs, floatOf(c.value)); };
		if (c.vuCsr)
			underVuCsr(run);
		else
			run();
		EXPECT_EQ(stored, c.stored) << std::hex << c.value;
		EXPECT_EQ(vu1Regs->macFlag, 0x7777u | c.mac) << std::hex << c.value;
	}
	vu1OverflowClamp = 1;
	// Operand conditioning follows vu0OverflowClamp in both units.
	vu0OverflowClamp = 1;
	EXPECT_EQ(vuConditionOperand(0x7f800000u), 0x7f7fffffu);
	EXPECT_EQ(vuConditionOperand(0x80000001u), 0x80000000u);
	vu0OverflowClamp = 0;
	EXPECT_EQ(vuConditionOperand(0xff800000u), 0xff800000u);
	vu0OverflowClamp = 1;
	// Status from MAC: x overflowed and y zero give 0x9; I and D are dropped.
	vu1Regs->macFlag = 0x8004;
	vu1Regs->statusFlag = 0x30;
	EXPECT_EQ(vuStatusFromMac(*vu1Regs), 0x9u);
	vuMacClear<2>(*vu1Regs);
	vu1Regs->macFlag = 0xffff;
	vuMacClear<2>(*vu1Regs);
	EXPECT_EQ(vu1Regs->macFlag, 0xffffu & ~0x2222u);
}

// 10^5 operand pairs through the arithmetic families against host single
// arithmetic under the same control word.
TEST(VuAlternativeUpper, ArithmeticMatchesHostSinglesUnderTheVuControlWord)
{
	qvvuResetRegisters();
	vu0OverflowClamp = vu1OverflowClamp = 1;
	std::mt19937 rng(99);
	auto operand = [&] {
		static const uint32_t exponents[] = {0, 1, 254, 255};
		const uint32_t e = (rng() % 5 < 4) ? exponents[rng() % 4] : rng() % 256;
		return (rng() & 0x80000000u) | (e << 23) | (rng() & 0x7fffffu);
	};
	const uint32_t ops[] = {VU_ADD, VU_SUB, VU_MUL, VU_MADD, VU_MSUB};
	VuRegisterFile& r = *vu1Regs;
	underVuCsr([&] {
		for (int n = 0; n < 25000; n++)
		{
			for (int l = 0; l < 4; l++)
			{
				r.vf[1].u[l] = operand();
				r.vf[2].u[l] = operand();
				r.acc.u[l] = operand();
			}
			for (uint32_t op : ops)
			{
				execute(true, vuUpper(op, VU_DEST_XYZW, 2, 1, 3));
				uint32_t mac = 0;
				for (int l = 0; l < 4; l++)
				{
					const float a = vuConditionOperandF(r.vf[1].f[l]), b = vuConditionOperandF(r.vf[2].f[l]);
					const float c = vuConditionOperandF(r.acc.f[l]);
					const float prod = a * b;
					const float v = op == VU_ADD ? b + a : op == VU_SUB ? a - b : op == VU_MUL ? prod
						: op == VU_MADD                                      ? c + prod
																			 : c - prod;
					// The last step's exact value: rounded toward zero an overflow
					// stays at the largest finite and an underflow is flushed.
					const double exact = op == VU_ADD ? double{b} + double{a}
						: op == VU_SUB                ? double{a} - double{b}
						: op == VU_MUL                ? double{a} * double{b}
						: op == VU_MADD               ? double{c} + double{prod}
													  : double{c} - double{prod};
					uint32_t bits = bitsOf(v);
					const int k = 3 - l;
					if (bits & 0x80000000u)
						mac |= 1u << (4 + k);
					if (std::fabs(exact) >= 0x1p128)
						mac |= 1u << (12 + k);
					else if (v == 0.0f)
						mac |= (exact != 0.0 ? 0x101u : 1u) << k;
					if (((bits >> 23) & 0xff) == 0xff)
					{
						mac |= 1u << (12 + k);
						bits = (bits & 0x80000000u) | 0x7f7fffffu;
					}
					ASSERT_EQ(r.vf[3].u[l], bits) << "op " << op << " lane " << l;
				}
				ASSERT_EQ(r.macFlag, mac) << "op " << op;
			}
		}
	});
}

TEST(VuAlternativeUpper, BitOperationsAndConversions)
{
	struct Case
	{
		const char* name;
		uint32_t word;
		uint32_t fs, ft; // VF1.x, VF2.x (ft.w for CLIP)
		uint32_t result; // VF3.x (clip flag for CLIP)
	};
	const Case cases[] = {
		{"MAX -1 -2", vuUpper(VU_MAX, 8, 2, 1, 3), bitsOf(-1.0f), bitsOf(-2.0f), bitsOf(-1.0f)},
		{"MAX -0 +0", vuUpper(VU_MAX, 8, 2, 1, 3), 0x80000000u, 0, 0},
		{"MINI -0 +0", vuUpper(VU_MINI, 8, 2, 1, 3), 0x80000000u, 0, 0x80000000u},
		{"MAX NaN 1", vuUpper(VU_MAX, 8, 2, 1, 3), 0x7fc00000u, bitsOf(1.0f), 0x7fc00000u},
		{"FTOI0 2^31", vuUpperSpecial(VU_S_FTOI0, 8, 3, 1), bitsOf(2147483648.0f), 0, 0x7fffffffu},
		{"FTOI0 -2^31", vuUpperSpecial(VU_S_FTOI0, 8, 3, 1), bitsOf(-2147483648.0f), 0, 0x80000000u},
		{"FTOI0 -3.7", vuUpperSpecial(VU_S_FTOI0, 8, 3, 1), bitsOf(-3.7f), 0, static_cast<uint32_t>(-3)},
		{"FTOI4 1.5", vuUpperSpecial(VU_S_FTOI0 + 1, 8, 3, 1), bitsOf(1.5f), 0, 24},
		{"FTOI4 1e9", vuUpperSpecial(VU_S_FTOI0 + 1, 8, 3, 1), bitsOf(1.0e9f), 0, 0x7fffffffu},
		{"FTOI0 NaN", vuUpperSpecial(VU_S_FTOI0, 8, 3, 1), 0x7fc00000u, 0, 0x7fffffffu},
		{"ITOF15 32768", vuUpperSpecial(VU_S_ITOF0 + 3, 8, 3, 1), 32768, 0, bitsOf(1.0f)},
		{"ITOF0 16777217", vuUpperSpecial(VU_S_ITOF0, 8, 3, 1), 16777217, 0, bitsOf(16777216.0f)},
		{"ABS NaN", vuUpperSpecial(VU_S_ABS, 8, 3, 1), 0xffc00000u, 0, 0x7fc00000u},
		{"CLIP w=0 x=+1", vuUpperSpecial(VU_S_CLIP, 0, 2, 1), bitsOf(1.0f), 0, 0x1},
		{"CLIP w=0 x denormal", vuUpperSpecial(VU_S_CLIP, 0, 2, 1), 1, 0, 0x0},
		{"CLIP w=1 x=-2", vuUpperSpecial(VU_S_CLIP, 0, 2, 1), bitsOf(-2.0f), bitsOf(1.0f), 0x2},
	};
	for (const Case& c : cases)
	{
		qvvuResetRegisters();
		VuRegisterFile& r = *vu1Regs;
		r.vf[1].u[0] = c.fs;
		r.vf[2].u[0] = c.ft;
		r.vf[2].u[3] = c.ft;
		underVuCsr([&] { execute(true, c.word); });
		const bool clip = (c.word & 63) == 63 && ((c.word >> 6) & 31) == 7;
		EXPECT_EQ(clip ? r.clipFlag : r.vf[3].u[0], c.result) << c.name;
		if (!clip)
		{
			EXPECT_EQ(r.macFlag, 0u) << c.name;
		}
	}
	{
		// ADDx with fd = ft reads the broadcast once; fd 0 goes to the discard
		// vector but still sets flags; OPMULA keeps w's MAC bits.
		qvvuResetRegisters();
		VuRegisterFile& r = *vu1Regs;
		for (int l = 0; l < 4; l++)
			r.vf[1].f[l] = 1.0f;
		r.vf[2].f[0] = 2.0f;
		underVuCsr([&] { execute(true, vuUpper(VU_ADDbc + 0, VU_DEST_XYZW, 2, 1, 2)); });
		for (int l = 0; l < 4; l++)
			EXPECT_EQ(r.vf[2].f[l], 3.0f);
		underVuCsr([&] { execute(true, vuUpper(VU_SUB, VU_DEST_X, 1, 1, 0)); });
		EXPECT_EQ(r.vf[0].u[0], 0u);
		EXPECT_EQ(r.macFlag, 0x8u);
		r.macFlag = 0x1; // w zero from before
		underVuCsr([&] { execute(true, vuUpperSpecial(VU_S_OPMULA, VU_DEST_XYZW, 1, 1)); });
		EXPECT_EQ(r.macFlag & 0x1111u, 0x1u);
		EXPECT_EQ(r.statusFlag & 1u, 1u);
		// MAX with fd 0 changes nothing.
		r.macFlag = 0x1234;
		underVuCsr([&] { execute(true, vuUpper(VU_MAX, VU_DEST_XYZW, 2, 1, 0)); });
		EXPECT_EQ(r.macFlag, 0x1234u);
	}
}

TEST(VuAlternativeLower, MemoryIntegerAndBranchEdges)
{
	{
		// VU1: addresses wrap at 16 KiB, both ways.
		qvvuResetRegisters();
		VuRegisterFile& r = *vu1Regs;
		std::memset(vuMemories.vu1Data, 0, sizeof(vuMemories.vu1Data));
		vuMemories.vu1Data[0] = 0x11;
		vuMemories.vu1Data[0x3ff0] = 0x22;
		r.vi[1].u[0] = 0x3ff;
		execute(false, vuLower(VU_LQ, 8, 2, 1, 1));
		EXPECT_EQ(r.vf[2].u[0], 0x11u);
		execute(false, vuLower(VU_LQ, 8, 3, 0, -1));
		EXPECT_EQ(r.vf[3].u[0], 0x22u);
		// ILW takes the last selected component; ISW zero-extends.
		const uint32_t words[4] = {0x10001, 0x20002, 0x30003, 0x40004};
		std::memcpy(vuMemories.vu1Data + 16, words, 16);
		execute(false, vuLower(VU_ILW, VU_DEST_X | VU_DEST_W, 4, 0, 1));
		EXPECT_EQ(r.vi[4].u[0] & 0xffff, 4u);
		r.vi[5].u[0] = 0xfffff234;
		execute(false, vuLower(VU_ISW, VU_DEST_Y, 5, 0, 2));
		uint32_t stored;
		std::memcpy(&stored, vuMemories.vu1Data + 36, 4);
		EXPECT_EQ(stored, 0xf234u);
		// IADDI with -16 on 0; LQD on VI0 neither decrements nor writes it.
		execute(false, vuLowerInt(VU_IADDI, 6, 0, 0x10));
		EXPECT_EQ(r.vi[6].u[0] & 0xffff, 0xfff0u);
		execute(false, vuLowerExt(VU_X_LQD, 8, 7, 0));
		EXPECT_EQ(r.vi[0].u[0], 0u);
		// RNEXT with ft 0 leaves R alone.
		r.vi[kVuR].u[0] = 0x3f812345;
		execute(false, vuLowerExt(VU_X_RNEXT, 8, 0, 0));
		EXPECT_EQ(r.vi[kVuR].u[0], 0x3f812345u);
	}
	{
		// VU0: bit 14 of the address opens VU1's registers; 0x1000 wraps to 0.
		qvvuResetRegisters();
		VuRegisterFile& r = *vu0Regs;
		vu1Regs->vf[5].u[1] = 0xabc;
		vu1Regs->vi[3].u[0] = 0x77;
		const uint32_t word0 = 0x55; // the whole word: earlier tests leave data memory as they found it
		std::memcpy(vuMemories.vu0Data, &word0, 4);
		const VuOperationTables& t = vuOperationTables(0);
		auto lower = [&](uint32_t w) {
			r.code = w;
			(*t.lower)[w >> 25]();
		};
		lower(vuLower(VU_LQ, VU_DEST_Y, 2, 0, 0x400 + 5));
		EXPECT_EQ(r.vf[2].u[1], 0xabcu);
		lower(vuLower(VU_LQ, VU_DEST_X, 3, 0, 0x400 + 32 + 3));
		EXPECT_EQ(r.vf[3].u[0], 0x77u);
		lower(vuLower(VU_LQ, VU_DEST_X, 4, 0, 0x100));
		EXPECT_EQ(r.vf[4].u[0], 0x55u);
	}
	{
		// An IBEQ right after an IADDI compares the old value; one pair later the
		// new, in VU0 as in VU1 (the backup counts down in both).
		for (int unit = 0; unit < 2; unit++)
		for (int gap = 0; gap < 2; gap++)
		{
			Alt alt(unit);
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADDI, 1, 0, 5));
			if (gap)
				p.nop();
			p.pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 1, 0, 2)); // taken while VI1 reads 0
			p.nop();
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 1));
			p.nop().end();
			alt.start(p);
			EXPECT_EQ(alt.read().vi[2], gap ? 1u : 0u) << "unit " << unit << " gap " << gap;
		}
	}
	{
		// BAL in the delay slot of B links to the first target plus one pair.
		Alt alt;
		alt.start(Program()
					  .pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 4))    // 0 -> 40
					  .pair(VU_UPPER_NOP, vuLower(VU_BAL, 0, 5, 0, 8))  // 8 -> 80, link
					  .nop(3)
					  .pair(VU_UPPER_NOP, VU_LOWER_NOP)                  // 40: one pair
					  .nop(4)
					  .end());                                           // 80
		EXPECT_EQ(alt.read().vi[5], 6u); // (40 + 8) / 8
	}
}

namespace
{
	// The series as written, computed out of line so that it runs under the
	// control word its caller sets.
	[[gnu::noinline]] void seriesReference(float x, float& sinRef, float& atanRef, float& expRef)
	{
		const double u = x;
		sinRef = static_cast<float>(static_cast<double>(x * 1.0f) + -0.16666656732559204 * std::pow(u, 3) +
			0.008333025500178337 * std::pow(u, 5) + -0.00019807413627859205 * std::pow(u, 7) +
			2.601886990305502e-06 * std::pow(u, 9));
		const double a = static_cast<double>(x * 0.9999993443489075f) + -0.33329856395721436 * std::pow(u, 3) +
			0.19946536421775818 * std::pow(u, 5) + -0.1390853375196457 * std::pow(u, 7) +
			0.0964200422167778 * std::pow(u, 9) + -0.055909886956214905 * std::pow(u, 11) +
			0.021861229091882706 * std::pow(u, 13) + -0.004054057877510786 * std::pow(u, 15);
		atanRef = static_cast<float>(a) + 0.7853981852531433f;
		const float lin = x * 0.24999868869781494f + 1.0f;
		const double e = 0.002591371303424239 * std::pow(u, 3) + (u * u * 0.03125758469104767 + lin) +
			0.00017156200192403048 * std::pow(u, 4) + 5.430199962574989e-06 * std::pow(u, 5) +
			6.906000180606497e-07 * std::pow(u, 6);
		expRef = 1.0f / static_cast<float>(std::pow(static_cast<double>(static_cast<float>(e)), 4));
	}
} // namespace

TEST(VuAlternativeEfu, DivideTableAndSeriesAgainstPow)
{
	struct Case
	{
		const char* name;
		uint32_t lower;
		uint32_t fs, ft;
		bool q;
		uint32_t expected;
		uint32_t flags; // working status bits 4 and 5
	};
	const Case cases[] = {
		{"DIV 1/0", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(1.0f), 0, true, 0x7f7fffffu, 0x20},
		{"DIV -1/+0", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(-1.0f), 0, true, 0xff7fffffu, 0x20},
		{"DIV 0/0", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), 0, 0, true, 0x7f7fffffu, 0x10},
		{"DIV 1/denormal", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), bitsOf(1.0f), 1, true, 0x7f7fffffu, 0x20},
		{"SQRT -4", vuLowerScalar(VU_X_SQRT, 0, 0, 2, 0), 0, bitsOf(-4.0f), true, bitsOf(2.0f), 0x10},
		{"RSQRT 0/0", vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0), 0, 0, true, 0, 0x30},
		{"RSQRT -0/0", vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0), 0x80000000u, 0, true, 0x80000000u, 0x30},
		{"DIV max/tiny", vuLowerScalar(VU_X_DIV, 1, 0, 2, 0), 0x7f7fffffu, 0x00800000u, true, 0x7f7fffffu, 0},
		{"ESQRT -4", vuLowerScalar(VU_X_ESQRT, 1, 0, 0, 0), bitsOf(-4.0f), 0, false, bitsOf(-4.0f), 0},
		{"ERSQRT 0", vuLowerScalar(VU_X_ERSQRT, 1, 0, 0, 0), 0, 0, false, 0, 0},
		{"ERCPR denormal", vuLowerScalar(VU_X_ERCPR, 1, 0, 0, 0), 0x80000001u, 0, false, 0x80000000u, 0},
		{"EATANxy x=0", vuLowerExt(VU_X_EATANxy, 12, 0, 1), 0, 0, false, 0, 0},
		{"EEXP 0", vuLowerScalar(VU_X_EEXP, 1, 0, 0, 0), 0, 0, false, bitsOf(1.0f), 0},
		{"ESIN 0", vuLowerScalar(VU_X_ESIN, 1, 0, 0, 0), 0, 0, false, 0, 0},
		{"EATAN 0", vuLowerScalar(VU_X_EATAN, 1, 0, 0, 0), 0, 0, false, 0x3f490fdbu, 0},
	};
	for (const Case& c : cases)
	{
		qvvuResetRegisters();
		VuRegisterFile& r = *vu1Regs;
		r.vf[1].u[0] = c.fs;
		r.vf[1].u[1] = bitsOf(3.0f);
		r.vf[2].u[0] = c.ft;
		underVuCsr([&] { execute(false, c.lower); });
		EXPECT_EQ(c.q ? r.q.u[0] : r.p.u[0], c.expected) << c.name;
		EXPECT_EQ(r.statusFlag & 0x30u, c.flags) << c.name;
	}

	// The series, term by term with pow, rounded to single at the end.
	std::mt19937 rng(5);
	std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
	for (int n = 0; n < 2000; n++)
	{
		const float x = dist(rng);
		qvvuResetRegisters();
		vu1Regs->vf[1].f[0] = x;
		uint32_t sinP = 0, atanP = 0, expP = 0;
		float sinRef = 0, atanRef = 0, expRef = 0;
		underVuCsr([&] {
			execute(false, vuLowerScalar(VU_X_ESIN, 1, 0, 0, 0));
			sinP = vu1Regs->p.u[0];
			execute(false, vuLowerScalar(VU_X_EATAN, 1, 0, 0, 0));
			atanP = vu1Regs->p.u[0];
			execute(false, vuLowerScalar(VU_X_EEXP, 1, 0, 0, 0));
			expP = vu1Regs->p.u[0];
			seriesReference(x, sinRef, atanRef, expRef);
		});
		ASSERT_EQ(sinP, bitsOf(sinRef)) << x;
		ASSERT_EQ(atanP, bitsOf(atanRef)) << x;
		ASSERT_EQ(expP, bitsOf(expRef)) << x;
	}
}

TEST(VuAlternativePipeline, FlagsQAndStalls)
{
	{
		// ADD at cycle c: FSAND sees the old status for three pairs, the new at c + 4.
		Alt alt;
		alt.s.vf[1][0] = bitsOf(-1.0f);
		Program p;
		p.pair(vuUpper(VU_ADD, VU_DEST_X, 0, 1, 3), VU_LOWER_NOP);
		for (uint32_t k = 1; k <= 4; k++)
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, k, 0, 0xfff));
		alt.start(p.end());
		const State s = alt.read();
		EXPECT_EQ(s.vi[1], 0u);
		EXPECT_EQ(s.vi[3], 0u);
		EXPECT_EQ(s.vi[4], 0x82u);
	}
	struct Case
	{
		const char* name;
		Program program;
		uint64_t cycles; // the unit's cycle counter at the end
	};
	// Every program ends with its E pair and the delay slot: two more cycles.
	const Case cases[] = {
		// The reader of VF3.x waits to c + 4; a reader of VF3.y does not.
		// The end flushes the pipeline to the last entry's completion.
		{"fmac stall", Program().pair(vuUpper(VU_ADD, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP).pair(vuUpper(VU_MUL, VU_DEST_X, 3, 3, 4), VU_LOWER_NOP).end(), 5 + 4},
		{"no stall on another lane", Program().pair(vuUpper(VU_ADD, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP).pair(vuUpper(VU_MUL, VU_DEST_Y, 3, 3, 4), VU_LOWER_NOP).end(), 2 + 4},
		// DIV at 1 with latency 7: WAITQ runs at 8.
		{"div then waitq", Program().pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 1, 0)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0)).end(), 8 + 2},
		// ESADD (11) then another EFU op: the pending latency shortens to 10.
		{"efu shortening", Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESADD, 14, 0, 1)).pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESUM, 15, 0, 1)).end(), 11 + 2 + 10},
		// ILW (4) then IBEQ on its register waits for the load.
		{"ilw then ibne", Program().pair(VU_UPPER_NOP, vuLower(VU_ILW, 8, 1, 0, 0)).pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 1, 0, 0)).end(), 5 + 2},
		// A program ending right after a DIV flushes Q and moves to its completion.
		{"end after div", Program().pair(VU_UPPER_NOP | VU_E_BIT, vuLowerScalar(VU_X_DIV, 1, 0, 1, 0)).nop(), 8},
	};
	for (const Case& c : cases)
	{
		Alt alt;
		alt.s.vf[1][0] = bitsOf(2.0f);
		alt.start(c.program);
		EXPECT_EQ(alt.read().cycle, c.cycles) << c.name;
	}
	{
		Alt alt;
		alt.s.vf[1][0] = bitsOf(2.0f);
		alt.start(Program().pair(VU_UPPER_NOP | VU_E_BIT, vuLowerScalar(VU_X_DIV, 1, 0, 1, 0)).nop());
		EXPECT_EQ(alt.read().q, bitsOf(1.0f));
	}
}

namespace
{
	void putQuad(uint8_t* data, uint32_t offset, uint64_t low, uint64_t high)
	{
		std::memcpy(data + (offset & 0x3fff), &low, 8);
		std::memcpy(data + ((offset + 8) & 0x3fff), &high, 8);
	}
	uint64_t gifTag(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg)
	{
		return nloop | (uint64_t(eop) << 15) | (uint64_t(flg) << 58) | (uint64_t(nreg) << 60);
	}

	struct Path1Recorder
	{
		std::vector<std::vector<uint8_t>> packets;
		std::vector<uint64_t> cycles; // VU1's cycle at each delivery
		static void take(void* user, const uint8_t* b, uint32_t n)
		{
			auto* self = static_cast<Path1Recorder*>(user);
			self->packets.emplace_back(b, b + n);
			self->cycles.push_back(vu1Regs->cycle);
		}
		Path1Recorder()
		{
			QvvuShim::ClearXgkickStaging();
			QvvuShim::SetXgkickSink(&take, this);
		}
		~Path1Recorder() { QvvuShim::SetXgkickSink(nullptr, nullptr); }
	};
} // namespace

TEST(VuAlternativeXgkick, PacedTransferWrapAndFlush)
{
	{
		// VI 0x400 starts at 0; a 3-qword packet leaves as the credit allows and
		// clears VPU-STAT bit 12 at its end.
		Path1Recorder rec;
		Alt alt;
		alt.s.vi[1] = 0x400;
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1)).nop(12).end();
		alt.load(p, alt.s);
		putQuad(vuMemories.vu1Data, 0, gifTag(2, true, 2, 0), 0);
		alt.run();
		ASSERT_EQ(rec.packets.size(), 1u);
		EXPECT_EQ(rec.packets[0].size(), 48u);
		EXPECT_EQ(rec.cycles[0], 7u); // kicked at cycle 1: the qwords leave at 3, 5 and 7
		EXPECT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & 0x1000u, 0u);
	}
	{
		// A packet starting 2 qwords before the end is sent as 2, then 3 from 0.
		Path1Recorder rec;
		Alt alt;
		alt.s.vi[1] = 1022;
		alt.load(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1)).end(), alt.s);
		putQuad(vuMemories.vu1Data, 1022 * 16, gifTag(4, true, 2, 0), 0);
		for (uint32_t q = 0; q < 4; q++)
			putQuad(vuMemories.vu1Data, (1023 + q) * 16, 200 + q, 0);
		alt.run();
		ASSERT_EQ(rec.packets.size(), 1u);
		uint64_t last;
		std::memcpy(&last, &rec.packets[0][64], 8);
		EXPECT_EQ(last, 203u);
	}
	{
		// A second XGKICK sends the rest of the first at once, 2 cycles a qword.
		Path1Recorder rec;
		Alt alt;
		alt.s.vi[2] = 100;
		alt.load(Program()
					 .pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1))
					 .pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 2))
					 .end(),
			alt.s);
		putQuad(vuMemories.vu1Data, 0, gifTag(9, true, 2, 0), 0);
		putQuad(vuMemories.vu1Data, 100 * 16, gifTag(0, true, 2, 0), 0);
		alt.run();
		ASSERT_EQ(rec.packets.size(), 2u);
		EXPECT_EQ(rec.packets[0].size(), 160u);
		// The kick at cycle 2 sends all 10 qwords and pays 2 cycles for each.
		EXPECT_EQ(rec.cycles[0], 2u);
		EXPECT_EQ(rec.cycles[1], 2u + 20u + 2u);
	}
	{
		// A packet larger than data memory: nothing is sent.
		Path1Recorder rec;
		Alt alt;
		alt.load(Program().pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 0)).end(), alt.s);
		putQuad(vuMemories.vu1Data, 0, gifTag(2000, true, 2, 0), 0);
		testsupport::LogSink log;
		alt.run();
		EXPECT_NE(log.info().find("Gif Unit - GS packet size exceeded VU memory size!"), std::string::npos);
		EXPECT_TRUE(rec.packets.empty());
		EXPECT_EQ(vu1Regs->xgkick.active, 0u);
	}
}

// PACKED, REGLIST and IMAGE packets kicked by both interpreters reach their
// sinks byte for byte alike.
TEST(VuXgkickBothInterpreters, PacketsArriveIdentical)
{
	std::vector<uint8_t> data(16384);
	std::mt19937 rng(3);
	for (uint8_t& b : data)
		b = static_cast<uint8_t>(rng());
	uint32_t at = 0;
	auto tag = [&](uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg, uint32_t dataQwords) {
		putQuad(data.data(), at, gifTag(nloop, eop, flg, nreg), 0x0123456789abcdefull);
		at += 16 + dataQwords * 16;
	};
	tag(3, false, 0, 2, 6);  // PACKED 3 x 2
	tag(3, false, 1, 3, 5);  // REGLIST 9 halves -> 5 qwords
	tag(4, true, 2, 0, 4);   // IMAGE 4
	const uint32_t second = at / 16;
	tag(1, true, 0, 0, 16);  // PACKED with NREG 0 = 16

	State s;
	s.data = data;
	s.vi[2] = static_cast<uint16_t>(second);
	Program p;
	p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 0)).nop(40);
	p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 2)).nop(2).end();

	KW2Memory memory;
	std::vector<std::vector<uint8_t>> fromRuntime;
	memory.gifPacketSink = [&](const uint8_t* b, uint32_t n) { fromRuntime.emplace_back(b, b + n); };
	RuntimeRig rt(1);
	rt.load(p, s);
	rt.vu.runMicroProgram(rt.micro.data(), 16384, rt.data.data(), 16384, nullptr, &memory, 0, 0, 0, 100000);

	Path1Recorder rec;
	AlternativeRig alt(1);
	alt.load(p, s);
	alt.run();

	ASSERT_EQ(fromRuntime.size(), 2u);
	ASSERT_EQ(rec.packets.size(), 2u);
	EXPECT_EQ(fromRuntime[0].size(), (1u + 6 + 1 + 5 + 1 + 4) * 16);
	EXPECT_EQ(fromRuntime[1].size(), 17u * 16);
	EXPECT_EQ(fromRuntime, rec.packets);
}

TEST(VuBackEnds, InterfaceStopsAndScaling)
{
	EXPECT_STREQ(interpVU0.ShortName(), "intVU0");
	EXPECT_STREQ(interpVU1.LongName(), "VU1 Interpreter");
	EXPECT_EQ(interpVU1.ZeroQuery(), 0);
	{
		// A Run of 0 cycles executes nothing.
		Alt alt(0);
		alt.load(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end(), alt.s);
		alt.run(16, 0);
		EXPECT_EQ(vu0Regs->vi[kVuTpc].u[0], 2u);
		EXPECT_EQ(alt.read().vi[1], 0u);
	}
	{
		// VU0's M bit returns after the pair.
		Alt alt(0);
		alt.start(Program().pair(VU_UPPER_NOP | VU_M_BIT, vuLowerImm15(VU_IADDIU, 1, 0, 1)).pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 1)).end());
		EXPECT_EQ(alt.read().vi[1], 1u);
		EXPECT_EQ(alt.read().vi[2], 0u);
		EXPECT_EQ(vu0Regs->vi[kVuTpc].u[0], 1u);
	}
	{
		// A D bit with its enable: stop flag, interrupt, end after the pair.
		QvvuShim::clearInterruptMask();
		Alt alt(1);
		alt.load(Program().pair(VU_UPPER_NOP | VU_D_BIT, VU_LOWER_NOP).pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end(), alt.s);
		vu0Regs->vi[kVuFbrst].u[0] = 0x400;
		alt.run();
		EXPECT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & 0x300u, 0x200u);
		EXPECT_EQ(QvvuShim::interruptMask(), 1u << 7);
		EXPECT_EQ(alt.read().vi[1], 0u);
	}
	{
		// E with a branch in its slot: the next Run first moves TPC to the target.
		for (int unit = 0; unit < 2; unit++)
		{
			Alt alt(unit);
			alt.start(Program().pair(VU_UPPER_NOP, VU_LOWER_NOP).pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP).pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 5)).nop(8));
			BaseVUmicroCPU& cpu = alt.cpu();
			cpu.Run(100);
			EXPECT_EQ(alt.regs().vi[kVuTpc].u[0], 8u) << unit; // (16 + 8 + 40) / 8
		}
	}
	{
		// A branch in a delay slot: VU0 logs it; the first target runs one pair.
		Alt alt(0);
		alt.start(Program()
					  .pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 3))                    // 0 -> 32
					  .pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 6))                    // 8 -> 64
					  .nop(2)
					  .pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1))             // 32 runs
					  .pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 1))             // 40 skipped
					  .nop(2)
					  .pair(VU_UPPER_NOP | VU_E_BIT, vuLowerImm15(VU_IADDIU, 3, 0, 1))  // 64
					  .nop());
		EXPECT_EQ(alt.read().vi[1], 1u);
		EXPECT_EQ(alt.read().vi[2], 0u);
		EXPECT_EQ(alt.read().vi[3], 1u);
	}
	// The rate is compared with the cycle count itself: rate 3 over 2 cycles
	// picks the 1.8 divisor.
	struct Scale
	{
		int8_t rate;
		uint64_t cycles, scaled;
	};
	const Scale scales[] = {{-3, 10, 20}, {3, 2, 1}, {3, 30, 10}, {1, 13, 10}, {-1, 3, 3}, {5, 10, 10}};
	for (const Scale& s : scales)
		EXPECT_EQ(vuScaleCycles(s.rate, s.cycles), s.scaled) << int(s.rate) << " " << s.cycles;
	{
		vuConfig.eeCycleRate = -3;
		Alt alt(0);
		alt.load(Program().nop(20), alt.s);
		alt.run(0, 10);
		EXPECT_EQ(alt.read().cycle, 20u);
		vuConfig.eeCycleRate = 0;
	}
	{
		// The configuration picks the interpreters and sets the clamps.
		VuBackendConfig config;
		config.vu0Recompiler = config.vu1Recompiler = 0;
		config.vu0ClampMode = -1;
		config.clampMode = 7;
		qvvuApplyConfig(config);
		EXPECT_EQ(vu0OverflowClamp, 1);
		EXPECT_EQ(vu1OverflowClamp, 1);
		EXPECT_EQ(CpuVU0, &interpVU0);
		config.clampMode = -2;
		qvvuApplyConfig(config);
		EXPECT_EQ(vu0OverflowClamp, 0);
		EXPECT_EQ(vu1OverflowClamp, 0);
		EXPECT_EQ(vuConfig.vu1Mxcsr, 0xffc0u);
		vu0OverflowClamp = vu1OverflowClamp = 1;
	}
}
