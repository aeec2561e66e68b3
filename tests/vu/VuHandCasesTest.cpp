// Short micro programs whose results were worked out by hand from the
// instruction semantics, run on the runtime's interpreter, the alternative
// interpreter and the recompiler: flags toward zero, the FDIV flags, the
// sticky bits, the branch after a stalled pair and the stalls of integer
// loads and partial moves.
//
// Where the runtime's interpreter and the alternative interpreter still part
// (each as it is meant to be), the second table pins both results:
// - EFU: the alternative interpreter (and the recompiler) let an EFU
//   instruction that meets a pending result, WAITP included, take that
//   result one cycle early; the runtime's interpreter holds P to the full
//   latency and only lets the next EFU instruction issue one cycle early.
// - RSQRT by a zero: the runtime's interpreter gives the dividend's sign,
//   the alternative one the sign of dividend XOR divisor. For 0/0 the
//   runtime's interpreter gives the largest finite with I, the alternative
//   one a zero with I and D.
// - ILW and ILWR with more than one lane: the runtime's interpreter loads
//   the first selected lane, the alternative one the last.
// - A register that integer instructions write in two pairs in a row: a
//   conditional branch right after reads the first write's result on the
//   runtime's interpreter, the value from before both on the alternative one.
// - JR and JALR right after an integer write of their register: the runtime's
//   interpreter reads the value before it, the alternative one the new one.

#include "VuTestRig.h"
#include "runtime/KW2Memory.h"
#include "support/DisabledGifTags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vutest;

namespace
{
	enum class Backend { Runtime, Alternative, Recompiler };
	const char* nameOf(Backend b)
	{
		return b == Backend::Runtime ? "runtime" : b == Backend::Alternative ? "alternative" : "recompiler";
	}

	State runOn(Backend backend, int unit, const Program& program, const State& start)
	{
		vu0OverflowClamp = vu1OverflowClamp = 1;
		vuConfig = VuConfigValues{};
		if (backend == Backend::Runtime)
		{
			RuntimeRig rt(unit);
			rt.load(program, start);
			rt.run(start);
			EXPECT_FALSE(rt.vu.errorStopped());
			return rt.read();
		}
		AlternativeRig alt(unit, backend == Backend::Recompiler);
		alt.load(program, start);
		alt.run();
		EXPECT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & (unit == 0 ? 0x1u : 0x100u), 0u) << "did not end";
		return alt.read();
	}

	struct Check
	{
		const char* what;
		std::function<uint32_t(const State&)> read;
		uint32_t expected;
	};
	Check mac(uint32_t v) { return {"MAC", [](const State& s) { return s.mac & 0xffff; }, v}; }
	Check status(uint32_t v) { return {"status", [](const State& s) { return s.status & 0xfff; }, v}; }
	Check q(uint32_t v) { return {"Q", [](const State& s) { return s.q; }, v}; }
	Check vi(int r, uint32_t v) { return {"VI", [r](const State& s) { return s.vi[r] & 0xffff; }, v}; }
	Check vf(int r, int lane, uint32_t v) { return {"VF", [r, lane](const State& s) { return s.vf[r][lane]; }, v}; }
	Check acc(int lane, uint32_t v) { return {"ACC", [lane](const State& s) { return s.acc[lane]; }, v}; }
	Check iReg(uint32_t v) { return {"I", [](const State& s) { return s.i; }, v}; }
	Check clipFlag(uint32_t v) { return {"clip", [](const State& s) { return s.clip & 0xffffff; }, v}; }
	Check stopPc(uint32_t v) { return {"stop PC", [](const State& s) { return s.pc; }, v}; }
	Check rReg(uint32_t v) { return {"R", [](const State& s) { return s.r; }, v}; }

	constexpr uint32_t kMax = 0x7f7fffffu, kNegMax = 0xff7fffffu;
	constexpr uint32_t kOne = 0x3f800000u, kTwo = 0x40000000u, kThree = 0x40400000u, kHalfOfThree = 0x3fc00000u;
	constexpr uint32_t k2p100 = 0x71800000u, k2m100 = 0x0d800000u, k2m63 = 0x20000000u;

	uint32_t wait() { return vuLowerExt(VU_X_WAITQ, 0, 0, 0); }

	struct HandCase
	{
		const char* name;
		std::function<void(State&)> setUp;
		std::function<void(Program&)> code;
		std::vector<Check> checks;
		int onlyUnit = -1; // the EFU is VU1's, the register window VU0's
	};

	// The branch pair reads VF1 from the MUL before it (stalled) or VF2 (not);
	// VI6 was 5 and the pair before it makes it -1. Taken, the branch skips
	// the pair that sets VI7.
	void branchAfter(Program& p, bool stalled)
	{
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 2, 2, 1), vuLowerImm15(VU_ISUBIU, 6, 0, 1));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, stalled ? 1 : 2, stalled ? 1 : 2, 3), vuLower(VU_IBLTZ, 0, 0, 6, 2));
		p.nop();
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 2));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, 1));
	}

	// DIV makes Q 1/2 seven cycles on; an ILW and an integer instruction
	// reading its result, then a spare pair, then MULq: with the load's stall
	// the MULq comes at the seventh cycle and sees the new Q.
	void loadThenIntegerRead(Program& p, bool reads)
	{
		p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0));
		p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X, 1, 0, 0));
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 0, reads ? 1 : 0, 2));
		p.nop();
		p.pair(vuUpper(VU_MULq, VU_DEST_X, 0, 4, 3), VU_LOWER_NOP);
	}

	// SUB.w makes VF1.w zero (Z four cycles on); MR32 into VF5 moves lanes of
	// VF1, then FSAND reads Z. Only an MR32 that moves VF1.w waits for it, and
	// then the FSAND comes late enough to see Z.
	void partialMove(Program& p, uint32_t dest)
	{
		p.pair(vuUpper(VU_SUB, VU_DEST_W, 2, 2, 1), VU_LOWER_NOP);
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MR32, dest, 5, 1));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 3, 0, 1));
	}

	// Pairs 2..8 each add 1 << k to VI1; pairs 0 and 1 are the two branches.
	void branchInSlot(Program& p, uint32_t second)
	{
		p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 3));     // to pair 4
		p.pair(VU_UPPER_NOP, vuLower(second, 0, 2, 0, 5));   // to pair 7
		for (uint32_t k = 2; k <= 8; k++)
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 1, 1u << k));
	}

	const std::vector<HandCase>& handCases()
	{
		static const std::vector<HandCase> cases = {
			{"max + max and -max + -max overflow toward zero",
				[](State& s) {
					s.vf[1][0] = kMax;
					s.vf[1][1] = kNegMax;
				},
				[](Program& p) { p.pair(vuUpper(VU_ADD, VU_DEST_X | VU_DEST_Y, 1, 1, 3), VU_LOWER_NOP); },
				{mac(0xc040), status(0x28a), vf(3, 0, kMax), vf(3, 1, kNegMax)}},
			{"max + 2^103 rounds down to max and does not overflow; max + 2^104 reaches 2^128 and does",
				[](State& s) {
					s.vf[1][0] = kMax;
					s.vf[1][1] = kNegMax;
					s.vf[2][0] = 0x73000000u; // 2^103
					s.vf[2][1] = 0xf3800000u; // -2^104
				},
				[](Program& p) { p.pair(vuUpper(VU_ADD, VU_DEST_X | VU_DEST_Y, 2, 1, 3), VU_LOWER_NOP); },
				{mac(0x4040), status(0x28a), vf(3, 0, kMax), vf(3, 1, kNegMax)}},
			{"2^100 x 2^100 overflows",
				[](State& s) { s.vf[1][0] = k2p100; },
				[](Program& p) { p.pair(vuUpper(VU_MUL, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP); },
				{mac(0x8000), status(0x208), vf(3, 0, kMax)}},
			{"2^-100 x 2^-100 underflows",
				[](State& s) { s.vf[1][2] = k2m100; },
				[](Program& p) { p.pair(vuUpper(VU_MUL, VU_DEST_Z, 1, 1, 3), VU_LOWER_NOP); },
				{mac(0x0202), status(0x145), vf(3, 2, 0)}},
			{"MADD overflows past the largest finite; MSUB flushes an underflow",
				[](State& s) {
					s.acc[0] = kMax;
					s.acc[1] = 0x00c00000u; // 1.5 x 2^-126
					s.vf[1][0] = kMax;
					s.vf[1][1] = k2m63;
					s.vf[2][0] = kOne;
					s.vf[2][1] = k2m63;
				},
				[](Program& p) {
					p.pair(vuUpper(VU_MADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP);
					p.pair(vuUpper(VU_MSUB, VU_DEST_Y, 2, 1, 4), VU_LOWER_NOP);
				},
				{mac(0x0404), status(0x345), vf(3, 0, kMax), vf(4, 1, 0)}},
			// The product is rounded first: an overflowing one is the largest
			// finite, and 1 added toward zero takes it one step down.
			{"MADD and MSUB whose products overflow add the largest finite",
				[](State& s) {
					s.acc[0] = kOne;
					s.acc[1] = kOne;
					s.vf[1][0] = k2p100;
					s.vf[1][1] = k2p100;
					s.vf[2][0] = 0xf1800000u; // -2^100
					s.vf[2][1] = k2p100;
				},
				[](Program& p) {
					p.pair(vuUpper(VU_MADD, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP);
					p.pair(vuUpper(VU_MSUB, VU_DEST_Y, 2, 1, 4), VU_LOWER_NOP);
				},
				{mac(0x0040), status(0x082), vf(3, 0, 0xff7ffffeu), vf(4, 1, 0xff7ffffeu)}},
			// A product below the normal range is a zero, as a denormal operand is.
			{"MSUB of a product below the normal range subtracts zero",
				[](State& s) {
					s.acc[0] = kOne;
					s.vf[1][0] = k2m63;
					s.vf[2][0] = 0x1f800000u; // 2^-64: the product is 2^-127
				},
				[](Program& p) { p.pair(vuUpper(VU_MSUB, VU_DEST_X, 2, 1, 3), VU_LOWER_NOP); },
				{mac(0x0000), status(0x000), vf(3, 0, kOne)}},
			{"MADD whose rounded product cancels the addend gives an exact zero",
				[](State& s) {
					s.vf[1][0] = 0x3f800800u; // 1 + 2^-12: the square is 1 + 2^-11 + 2^-24
					s.acc[0] = 0xbf801000u;   // -(1 + 2^-11)
				},
				[](Program& p) { p.pair(vuUpper(VU_MADD, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP); },
				{mac(0x0008), status(0x041), vf(3, 0, 0)}},
			// The upper's result stands and the lower is not carried out at all:
			// LQI leaves its pointer, RNEXT the R register, and the lanes only
			// the lower would write keep their values.
			{"a lower writing the upper's register is dropped with its side effects",
				[](State& s) {
					s.vf[1][0] = kOne;
					s.vf[3][1] = kThree;
					s.vi[9] = 10;
					for (int l = 0; l < 4; l++)
						std::memcpy(s.data.data() + 10 * 16 + l * 4, &kTwo, 4);
					s.r = 0x3f812345u;
				},
				[](Program& p) {
					p.pair(vuUpper(VU_ADD, VU_DEST_X, 1, 1, 3), vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 3, 9));
					p.pair(vuUpper(VU_MUL, VU_DEST_X, 1, 1, 5), vuLowerExt(VU_X_RNEXT, VU_DEST_XYZW, 5, 0));
				},
				{vf(3, 0, kTwo), vf(3, 1, kThree), vi(9, 10), vf(5, 0, kOne), vf(5, 1, 0), rReg(0x3f812345u)}},
			{"OPMSUB and OPMULA: one lane overflows, one underflows, one is an exact zero",
				[](State& s) {
					s.acc[0] = kNegMax;
					s.acc[1] = 0x00c00000u; // 1.5 x 2^-126
					s.acc[2] = kOne;
					// x: -max - max; y: 1.5 x 2^-126 - 2^-126; z: 1 - 1.
					const uint32_t fs[3] = {kOne, kMax, k2m63}, ft[3] = {k2m63, kOne, kOne};
					// x: 2^100 x 2^100; y: 2^-100 x 2^-100; z: 0 x 1.
					const uint32_t fsa[3] = {0, k2p100, k2m100}, fta[3] = {k2m100, kOne, k2p100};
					for (int l = 0; l < 3; l++)
					{
						s.vf[4][l] = fs[l];
						s.vf[5][l] = ft[l];
						s.vf[1][l] = fsa[l];
						s.vf[2][l] = fta[l];
					}
				},
				[](Program& p) {
					p.pair(vuUpper(VU_OPMSUB, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 5, 4, 3), VU_LOWER_NOP).nop(4);
					p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 6, 0, 0xfff));
					p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSSET, 0, 0, 0));
					p.pair(vuUpperSpecial(VU_S_OPMULA, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 2, 1), VU_LOWER_NOP);
				},
				{vi(6, 0x3cf), vf(3, 0, kNegMax), vf(3, 1, 0), vf(3, 2, 0), acc(0, kMax), acc(1, 0), acc(2, 0), mac(0x8406),
					status(0x34d)}},
			{"an exact zero neither overflows nor underflows",
				[](State& s) { s.vf[1][0] = k2m100; },
				[](Program& p) { p.pair(vuUpper(VU_SUB, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP); },
				{mac(0x0008), status(0x041), vf(3, 0, 0)}},
			{"DIV 1/0 sets D and DS",
				[](State& s) { s.vf[1][0] = kOne; },
				[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
				{status(0x820), q(kMax)}},
			{"DIV 0/0 sets I and IS", [](State&) {},
				[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
				{status(0x410), q(kMax)}},
			{"SQRT of -4 sets I and IS",
				[](State& s) { s.vf[2][0] = 0xc0800000u; },
				[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_SQRT, 0, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
				{status(0x410), q(kTwo)}},
			{"after FSSET cleared them, flagless FMAC work leaves the sticky bits clear",
				[](State& s) { s.vf[1][0] = kOne; },
				[](Program& p) {
					p.pair(vuUpper(VU_SUB, VU_DEST_X, 1, 1, 3), VU_LOWER_NOP).nop(4);
					p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSSET, 0, 0, 0));
					p.pair(vuUpper(VU_MAX, VU_DEST_XYZW, 1, 1, 4), vuLowerExt(VU_X_MOVE, VU_DEST_XYZW, 5, 1));
					p.pair(vuUpperSpecial(VU_S_ABS, VU_DEST_XYZW, 6, 1), vuLowerExt(VU_X_MR32, VU_DEST_XYZW, 7, 1));
				},
				{status(0x001), mac(0x0008)}},
			{"a branch whose pair stalled sees the value just written",
				[](State& s) {
					s.vi[6] = 5;
					for (int l = 0; l < 4; l++)
						s.vf[2][l] = kTwo;
				},
				[](Program& p) { branchAfter(p, true); }, {vi(6, 0xffff), vi(7, 0), vi(8, 1)}},
			{"a branch whose pair did not stall sees the value before",
				[](State& s) {
					s.vi[6] = 5;
					for (int l = 0; l < 4; l++)
						s.vf[2][l] = kTwo;
				},
				[](Program& p) { branchAfter(p, false); }, {vi(6, 0xffff), vi(7, 2), vi(8, 1)}},
			{"an integer instruction waits for the ILW it reads",
				[](State& s) {
					s.vf[1][0] = kOne;
					s.vf[2][0] = kTwo;
					s.vf[4][0] = kThree;
				},
				[](Program& p) { loadThenIntegerRead(p, true); }, {vf(3, 0, kHalfOfThree)}},
			{"an integer instruction not reading the ILW's register does not wait",
				[](State& s) {
					s.vf[1][0] = kOne;
					s.vf[2][0] = kTwo;
					s.vf[4][0] = kThree;
				},
				[](Program& p) { loadThenIntegerRead(p, false); }, {vf(3, 0, kThree)}},
			{"a branch waits for an ILW of its register that a quicker write overtook, then sees that write",
				[](State& s) {
					s.vi[4] = 7;
					const uint32_t words[4] = {0, 0, 5, 0};
					std::memcpy(s.data.data() + 25 * 16, words, 16);
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_Z, 4, 0, 25)); // 5, four cycles on
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 4, 0, 2));     // -2 at once
					p.pair(VU_UPPER_NOP, vuLower(VU_IBLEZ, 0, 0, 4, 2));
					p.nop();
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 2));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, 1));
				},
				{vi(4, 0xfffe), vi(7, 0), vi(8, 1)}},
			{"an ILW landing with the write a branch stands behind is what the branch reads",
				[](State& s) {
					s.vi[2] = 7;
					const uint32_t words[4] = {0, 0, 0xfff0, 0};
					std::memcpy(s.data.data() + 30 * 16, words, 16);
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_Z, 2, 0, 30)).nop(2); // -16, four cycles on
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 0));              // 0, the same cycle
					p.pair(VU_UPPER_NOP, vuLower(VU_IBLTZ, 0, 0, 2, 2));                 // sees -16
					p.nop();
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 2));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, 1));
				},
				{vi(2, 0), vi(7, 0), vi(8, 1)}},
			{"an integer instruction waits for an ILW of its register that a quicker write overtook",
				[](State& s) {
					s.vf[1][0] = kOne;
					s.vf[2][0] = kTwo;
					s.vf[4][0] = kThree;
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 0));
					p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X, 1, 0, 0));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 3));
					p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 0, 1, 2));
					p.nop();
					p.pair(vuUpper(VU_MULq, VU_DEST_X, 0, 4, 3), VU_LOWER_NOP);
				},
				{vf(3, 0, kHalfOfThree), vi(1, 3), vi(2, 3)}},
			{"MR32 of x reads only VF1.y and does not wait for VF1.w",
				[](State& s) {
					for (int l = 0; l < 4; l++)
						s.vf[2][l] = kOne;
				},
				[](Program& p) { partialMove(p, VU_DEST_X); }, {vi(3, 0), status(0x041)}},
			{"MR32 of z moves VF1.w and waits for it",
				[](State& s) {
					for (int l = 0; l < 4; l++)
						s.vf[2][l] = kOne;
				},
				[](Program& p) { partialMove(p, VU_DEST_Z); }, {vi(3, 1), vf(5, 2, 0)}},
			// atan(u) + pi/4 by its series, the terms up to u^15 well above an
			// ulp at these inputs; the quotients y / x and z / x are 0.9 and -0.75.
			{"EATAN, EATANxy and EATANxz on inputs where every term counts",
				[](State& s) {
					s.vf[1][0] = kOne;
					s.vf[2][0] = kTwo;
					s.vf[2][1] = 0x3fe66666u; // 1.8
					s.vf[3][0] = 0xc0800000u; // -4
					s.vf[3][2] = kThree;
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_EATAN, 1, 0, 0, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_X, 4, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_EATANxy, VU_DEST_X | VU_DEST_Y, 0, 2));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_Y, 4, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_EATANxz, VU_DEST_X | VU_DEST_Z, 0, 3));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_Z, 4, 0));
				},
				{vf(4, 0, 0x3fc90fdau), vf(4, 1, 0x3fc254cfu), vf(4, 2, 0x3e114d80u)}, 1},
			// The fetch already holds pair 4 when the second branch resolves.
			{"B in the delay slot of B runs the first target once, then the second",
				[](State&) {}, [](Program& p) { branchInSlot(p, VU_B); }, {vi(1, 0x190)}},
			{"BAL in the delay slot of B links one pair past the first target",
				[](State&) {}, [](Program& p) { branchInSlot(p, VU_BAL); }, {vi(1, 0x190), vi(2, 5)}},
			{"an E bit with a branch in its delay slot stops at the branch target",
				[](State&) {},
				[](Program& p) {
					p.pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
					p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 3)); // to pair 5
				},
				{stopPc(5)}},
			{"an I-bit load keeps the word: MAXi and MINIi order it raw",
				[](State& s) {
					s.vf[1][0] = kMax;
					s.vf[1][1] = kOne;
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP | VU_I_BIT, 0x7f800000u);
					p.pair(vuUpper(VU_MAXi, VU_DEST_X, 0, 1, 3), VU_LOWER_NOP);
					p.pair(VU_UPPER_NOP | VU_I_BIT, 0x00000123u);
					p.pair(vuUpper(VU_MINIi, VU_DEST_Y, 0, 1, 4), VU_LOWER_NOP);
				},
				{vf(3, 0, 0x7f800000u), vf(4, 1, 0x123u), iReg(0x123u)}},
			// Both halves write the clip flag: the upper's judgement stands, as
			// an upper's result does for a VF register both halves write.
			{"FCSET beside CLIP is dropped",
				[](State& s) {
					s.vf[1][0] = kTwo;
					s.vf[1][1] = 0xc0000000u; // -2
					s.vf[1][2] = 0x3f000000u; // 0.5
					s.vf[2][3] = kOne;
				},
				[](Program& p) {
					p.pair(vuUpperSpecial(VU_S_CLIP, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 2, 1), vuLowerImm24(VU_FCSET, 0x123456));
				},
				{clipFlag(0x000009)}},
			// FSSET writes the sticky bits alone; the SUB's zero still lands.
			{"FSSET beside SUB sets the sticky bits and keeps the SUB's Z",
				[](State& s) { s.vf[1][0] = kOne; },
				[](Program& p) { p.pair(vuUpper(VU_SUB, VU_DEST_X, 1, 1, 3), vuLowerImm12(VU_FSSET, 0, 0, 0x800)); },
				{mac(0x0008), status(0x801)}},
			// A zero operand is the result, its sign kept (a denormal, read as
			// a zero, gives a signed zero too); the square root of -0 is -0.
			{"ERCPR and ERSQRT of -0 give -0",
				[](State& s) {
					s.vf[1][0] = 0x80000000u;
					s.vf[1][1] = 0x80000001u;
				},
				[](Program& p) {
					for (uint32_t op : {VU_X_ERCPR, VU_X_ERSQRT})
						for (uint32_t lane = 0; lane < 2; lane++)
						{
							p.pair(VU_UPPER_NOP, vuLowerScalar(op, 1, lane, 0, 0));
							p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
							p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_X >> lane, op == VU_X_ERCPR ? 4 : 5, 0));
						}
				},
				{vf(4, 0, 0x80000000u), vf(4, 1, 0x80000000u), vf(5, 0, 0x80000000u), vf(5, 1, 0x80000000u)}, 1},
			// Address bit 14 selects VU1's registers (VF0 at 0x4000 mod 0x10000,
			// VI31 at 0x7ff0 and 0xfff0), not VU0 memory wrapped.
			{"VU0 addresses with bit 14 reach VU1's registers",
				[](State& s) {
					for (uint32_t quad : {0u, 5u, 0xffu})
						for (int l = 0; l < 4; l++)
							std::memcpy(s.data.data() + quad * 16 + l * 4, &kThree, 4);
					for (int l = 0; l < 4; l++)
						s.vf[5][l] = kTwo;
				},
				[](Program& p) {
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0xfff));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 0xc00));
					p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 3, 1, 0));
					p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 4, 2, 0));
					p.pair(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 2, 5, 5)); // VU1's VF5
					p.nop();
					p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 6, 2, 5));
				},
				{vf(3, 0, 0), vf(3, 3, 0), vf(4, 0, 0), vf(4, 3, kOne), vf(6, 0, kTwo), vf(6, 3, kTwo)}, 0},
			{"MAX, MINI and ABS order and clear raw words, the largest exponent included",
				[](State& s) {
					const uint32_t a[4] = {0x7f800001u, 0xff800000u, 0x7f800000u, 0x00000001u};
					const uint32_t b[4] = {kMax, kMax, kNegMax, 0x80000000u};
					for (int l = 0; l < 4; l++)
					{
						s.vf[1][l] = a[l];
						s.vf[2][l] = b[l];
					}
				},
				[](Program& p) {
					p.pair(vuUpper(VU_MAX, VU_DEST_XYZW, 2, 1, 3), VU_LOWER_NOP);
					p.pair(vuUpper(VU_MINI, VU_DEST_XYZW, 2, 1, 4), VU_LOWER_NOP);
					p.pair(vuUpperSpecial(VU_S_ABS, VU_DEST_XYZW, 5, 1), VU_LOWER_NOP);
				},
				{vf(3, 0, 0x7f800001u), vf(3, 1, kMax), vf(3, 2, 0x7f800000u), vf(3, 3, 0x00000001u),
					vf(4, 0, kMax), vf(4, 1, 0xff800000u), vf(4, 2, kNegMax), vf(4, 3, 0x80000000u),
					vf(5, 0, 0x7f800001u), vf(5, 1, 0x7f800000u), vf(5, 2, 0x7f800000u), vf(5, 3, 0x00000001u)}},
		};
		return cases;
	}

	void runCase(int unit, const char* name, const std::function<void(State&)>& setUp,
		const std::function<void(Program&)>& code, Backend backend, const std::vector<Check>& checks)
	{
		State start;
		start.data.resize(unitMemorySize(unit));
		setUp(start);
		Program program;
		code(program);
		program.nop(8).end();
		const State end = runOn(backend, unit, program, start);
		for (const Check& c : checks)
			EXPECT_EQ(c.read(end), c.expected)
				<< name << ": " << c.what << " on the " << nameOf(backend) << " back end, VU" << unit;
	}
} // namespace

TEST(VuHandCases, EveryBackEndGivesTheHandResults)
{
	for (const HandCase& c : handCases())
		for (int unit = 0; unit < 2; unit++)
			if (c.onlyUnit < 0 || c.onlyUnit == unit)
				for (Backend b : {Backend::Runtime, Backend::Alternative, Backend::Recompiler})
				runCase(unit, c.name, c.setUp, c.code, b, c.checks);
}

// The differences listed at the top, each with the result of both sides.
TEST(VuHandCases, KnownDifferencesArePinned)
{
	struct Pinned
	{
		const char* name;
		int unit;
		std::function<void(State&)> setUp;
		std::function<void(Program&)> code;
		std::vector<Check> runtime, alternative; // the recompiler gives the alternative's
	};
	const std::vector<Pinned> cases = {
		{"WAITP after an EFU result: the next pair sees a DIV's Q a cycle apart", 1,
			[](State& s) {
				s.vf[1][0] = 0x40800000u; // 4
				s.vf[2][0] = kTwo;
				s.vf[4][0] = kThree;
				s.vf[5][0] = kOne;
			},
			[](Program& p) {
				p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_ESQRT, 1, 0, 0, 0)); // P 2 twelve cycles on
				p.nop(5);
				p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 5, 0, 2, 0)); // Q 1/2 seven cycles on
				p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
				p.pair(vuUpper(VU_MULq, VU_DEST_X, 0, 4, 3), vuLowerExt(VU_X_MFP, VU_DEST_X, 6, 0));
			},
			{vf(3, 0, kHalfOfThree), vf(6, 0, kTwo)}, {vf(3, 0, kThree), vf(6, 0, kTwo)}},
		{"ILW of x and y", 0, [](State& s) {
				const uint32_t words[2] = {0x11, 0x22};
				std::memcpy(s.data.data(), words, 8);
			},
			[](Program& p) { p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X | VU_DEST_Y, 1, 0, 0)); },
			{vi(1, 0x11)}, {vi(1, 0x22)}},
		{"a branch after two writes in a row", 1, [](State& s) { s.vi[6] = 5; },
			[](Program& p) {
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 6, 0, 1)); // -1
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 6, 6, 3)); // 2
				p.pair(VU_UPPER_NOP, vuLower(VU_IBLTZ, 0, 0, 6, 2));    // sees -1 or 5
				p.nop();
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 2));
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, 1));
			},
			{vi(7, 0), vi(8, 1)}, {vi(7, 2), vi(8, 1)}},
		{"JR right after the write of its register", 0, [](State& s) { s.vi[5] = 6; },
			[](Program& p) {
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 4)); // 4
				p.pair(VU_UPPER_NOP, vuLower(VU_JR, 0, 0, 5, 0));       // to pair 4 or 6
				p.nop(2);
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 1)); // pair 4
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, 1));
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 9, 0, 1)); // pair 6
			},
			{vi(7, 0), vi(8, 0), vi(9, 1)}, {vi(7, 1), vi(8, 1), vi(9, 1)}},
		{"RSQRT 1/-0", 0, [](State& s) {
				s.vf[1][0] = kOne;
				s.vf[2][0] = 0x80000000u;
			},
			[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
			{q(kMax), status(0x820)}, {q(kNegMax), status(0x820)}},
		{"RSQRT -1/-0", 1, [](State& s) {
				s.vf[1][0] = 0xbf800000u;
				s.vf[2][0] = 0x80000000u;
			},
			[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
			{q(kNegMax), status(0x820)}, {q(kMax), status(0x820)}},
		{"RSQRT 0/0", 0, [](State&) {},
			[](Program& p) { p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_RSQRT, 1, 0, 2, 0)).pair(VU_UPPER_NOP, wait()); },
			{q(kMax), status(0x410)}, {q(0), status(0xc30)}},
	};
	for (const Pinned& c : cases)
	{
		runCase(c.unit, c.name, c.setUp, c.code, Backend::Runtime, c.runtime);
		runCase(c.unit, c.name, c.setUp, c.code, Backend::Alternative, c.alternative);
		runCase(c.unit, c.name, c.setUp, c.code, Backend::Recompiler, c.alternative);
	}
}

// XGKICK of a packet that opens with a disabled tag: every back end hands the
// GIF the whole packet, the tag's quadwords taken as IMAGE data.
TEST(VuHandCases, XgkickTakesADisabledTagsDataAsImage)
{
	struct Sink
	{
		std::vector<std::vector<uint8_t>> packets;
		static void take(void* user, const uint8_t* b, uint32_t n) { static_cast<Sink*>(user)->packets.emplace_back(b, b + n); }
	};
	ensureQvvu();
	vu0OverflowClamp = vu1OverflowClamp = 1;
	vuConfig = VuConfigValues{};
	for (const giftest::DisabledTagCase& c : giftest::disabledTagCases())
		for (Backend b : {Backend::Runtime, Backend::Alternative, Backend::Recompiler})
		{
			State start;
			start.data.resize(unitMemorySize(1));
			std::memcpy(start.data.data() + 16 * 16, c.bytes.data(), c.bytes.size());
			start.vi[1] = 16;
			Program program;
			program.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1)).nop(8).end();
			Sink sink;
			if (b == Backend::Runtime)
			{
				KW2Memory memory;
				memory.gifPacketSink = [&](const uint8_t* p, uint32_t n) { Sink::take(&sink, p, n); };
				RuntimeRig rt(1);
				rt.load(program, start);
				rt.vu.runMicroProgram(rt.micro.data(), static_cast<uint32_t>(rt.micro.size()), rt.data.data(),
					static_cast<uint32_t>(rt.data.size()), nullptr, &memory, 0, 0, 0, 100000);
				EXPECT_FALSE(rt.vu.errorStopped()) << c.name;
			}
			else
			{
				QvvuShim::ClearXgkickStaging();
				QvvuShim::SetXgkickSink(&Sink::take, &sink);
				AlternativeRig alt(1, b == Backend::Recompiler);
				alt.load(program, start);
				alt.run();
				QvvuShim::XgkickTransfer(vuGifUnit, 0, nullptr, 0, 0);
				QvvuShim::SetXgkickSink(nullptr, nullptr);
			}
			ASSERT_EQ(sink.packets.size(), 1u) << c.name << " on the " << nameOf(b) << " back end";
			EXPECT_TRUE(sink.packets[0] == c.bytes) << c.name << " on the " << nameOf(b) << " back end";
		}
}
