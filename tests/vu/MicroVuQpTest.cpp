// Q and P across compiled code: divides and elementary functions whose
// results are read before and after they land, across block links, loops,
// a jump, budget stops and handler calls, compared with the alternative
// interpreter register by register (Q, P, the divider's and the EFU's
// pipeline records and the written Q and P words included).

#include "VuTestRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vutest;

namespace
{
	struct RunResult
	{
		VuRegisterFile file;
		uint32_t vpuStat = 0;
		std::vector<uint8_t> data;
	};

	RunResult runOn(bool recompiler, int unit, const Program& p, const State& s, const std::vector<uint32_t>& budgets)
	{
		AlternativeRig rig(unit, recompiler);
		rig.load(p, s);
		vu0Regs->vi[kVuFbrst].u[0] = 0;
		rig.regs().vi[kVuTpc].u[0] = 0;
		const uint32_t busy = unit == 0 ? 0x1u : 0x100u;
		vu0Regs->vi[kVuVpuStat].u[0] |= busy;
		// Slices continue until the unit stops (or the last budget repeats out).
		for (size_t i = 0; i < budgets.size() && (vu0Regs->vi[kVuVpuStat].u[0] & busy); i++)
			rig.cpu().Run(budgets[i]);
		RunResult r;
		r.file = rig.regs();
		r.vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
		r.data.assign(rig.data(), rig.data() + unitMemorySize(unit));
		return r;
	}

	// The first differing word of the register file, or of the rest.
	std::string difference(const RunResult& a, const RunResult& b)
	{
		if (std::string f = compareFiles(a.file, b.file); !f.empty())
			return f;
		if (a.vpuStat != b.vpuStat)
			return "VPU-STAT differs";
		if (a.data != b.data)
			return "data memory differs";
		return "";
	}

	State startState(bool nan)
	{
		State s;
		const float values[8] = {3.0f, -7.5f, 0.25f, 12.0f, 1.5f, -2.0f, 100.0f, 0.0f};
		for (int r = 1; r < 32; r++)
			for (int l = 0; l < 4; l++)
				s.vf[r][l] = bitsOf(values[(r + 3 * l) % 8] + static_cast<float>(r));
		s.vf[6][1] = 0; // a zero divisor
		if (nan)
			s.vf[3][0] = 0x7fc00000u; // the handler's path of the arithmetic reading Q
		s.acc[0] = bitsOf(0.5f);
		s.q = bitsOf(-3.25f);
		s.p = bitsOf(9.0f);
		s.vi[1] = 3;
		return s;
	}

	constexpr uint32_t kDest = VU_DEST_XYZW;

	// Upper operations that read the Q instance of their pair.
	uint32_t readQ(uint32_t fd) { return vuUpper(VU_MULq, kDest, 0, 3, fd); }
	uint32_t addQ(uint32_t fd) { return vuUpper(VU_ADDq, kDest, 0, 4, fd); }
	uint32_t maddQ(uint32_t fd) { return vuUpper(VU_MADDq, kDest, 0, 5, fd); }

	struct Case
	{
		const char* name;
		Program program;
	};

	std::vector<Case> qpCases()
	{
		std::vector<Case> cases;
		for (bool wait : {false, true})
		{
			// A divide in a loop: each pass reads the last pass's Q before the
			// new one lands, and the loop's link carries it in flight.
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 4));
			p.pair(readQ(10), vuLowerScalar(VU_X_DIV, 1, 0, 2, 1));
			if (wait)
				p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
			p.pair(addQ(11), vuLowerImm15(VU_ISUBIU, 2, 2, 1));
			p.pair(maddQ(12), vuLower(VU_IBNE, 0, 0, 2, wait ? -4 : -3));
			p.pair(readQ(13), VU_LOWER_NOP); // delay slot
			p.pair(addQ(14), VU_LOWER_NOP);
			cases.push_back({wait ? "divide loop, WAITQ" : "divide loop", p.end()});
		}
		for (int gap = 0; gap < 8; gap++)
		{
			// A divide just before an unconditional branch: Q lands in the block at the target.
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_SQRT, 0, 0, 4, 2));
			p.pair(readQ(10), vuLower(VU_B, 0, 0, 0, 2));
			p.pair(addQ(11), VU_LOWER_NOP); // delay slot
			p.nop(1);                       // skipped
			p.nop(gap);
			p.pair(readQ(12), VU_LOWER_NOP);
			p.pair(addQ(13), vuLowerScalar(VU_X_RSQRT, 7, 1, 6, 1)); // by zero: D and I bits
			p.pair(readQ(14), VU_LOWER_NOP);
			p.nop(gap);
			p.pair(maddQ(15), VU_LOWER_NOP);
			cases.push_back({"divide across a branch", p.end()});
		}
		{
			// Divides back to back: the second waits for the first, then each is read.
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 2, 2, 3));
			p.pair(readQ(10), vuLowerScalar(VU_X_DIV, 5, 1, 6, 1)); // zero divisor
			p.pair(addQ(11), vuLowerScalar(VU_X_SQRT, 0, 0, 8, 0));
			p.pair(readQ(12), vuLowerExt(VU_X_WAITQ, 0, 0, 0));
			p.pair(addQ(13), VU_LOWER_NOP);
			// The accumulator forms.
			for (uint32_t acc : {VU_S_MULAq, VU_S_ADDAq, VU_S_MADDAq, VU_S_SUBAq, VU_S_MSUBAq})
				p.pair(vuUpperSpecial(acc, kDest, 0, 3), vuLowerScalar(VU_X_DIV, 9, 2, 4, 3));
			p.pair(vuUpper(VU_SUBq, kDest, 0, 3, 14), VU_LOWER_NOP);
			p.pair(vuUpper(VU_MSUBq, kDest, 0, 3, 15), VU_LOWER_NOP);
			// Into VF0, through the handler: only the flags tell Q.
			p.pair(vuUpper(VU_SUBq, kDest, 0, 3, 0), vuLowerScalar(VU_X_DIV, 4, 0, 9, 2));
			p.pair(vuUpper(VU_ADDq, kDest, 0, 3, 0), VU_LOWER_NOP);
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FMAND, 5, 0, 0xfff));
			p.pair(vuUpper(VU_MULq, kDest, 0, 3, 0), VU_LOWER_NOP);
			p.nop(3);
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FMAND, 6, 0, 0xfff));
			cases.push_back({"divides back to back", p.end()});
		}
		{
			// A jump through a VI: the block at the target finds Q and P in flight.
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 6));
			p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 2, 2, 1, 0));
			p.pair(readQ(10), vuLowerExt(VU_X_ERSQRT, 0, 0, 5));
			p.pair(addQ(11), vuLower(VU_JR, 0, 0, 3, 0));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, kDest, 20, 0)); // delay slot
			p.nop(1); // skipped
			p.pair(readQ(12), vuLowerExt(VU_X_MFP, VU_DEST_X | VU_DEST_Z, 21, 0));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
			p.pair(maddQ(13), vuLowerExt(VU_X_MFP, kDest, 22, 0));
			cases.push_back({"jump with Q and P in flight", p.end()});
		}
		for (uint32_t efu : {VU_X_EATAN, VU_X_ESQRT, VU_X_ERCPR, VU_X_ESUM, VU_X_ELENG, VU_X_EEXP})
		{
			// P read before and after it lands, a second function over the
			// first in flight, across a loop's link.
			const bool vector = efu == VU_X_ESUM || efu == VU_X_ELENG;
			const uint32_t op = vector ? vuLowerExt(efu, kDest, 0, 7) : vuLowerScalar(efu, 7, 1, 0, 0);
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 3));
			p.pair(VU_UPPER_NOP, op);
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, kDest, 20, 0));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_ESQRT, 0, 0, 8));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_Y, 21, 0));
			p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 2, 2, 1));
			p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 2, -6));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_Z | VU_DEST_W, 22, 0)); // delay slot
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, kDest, 23, 0));
			cases.push_back({"elementary", p.end()});
		}
		return cases;
	}
} // namespace

// Each case on both units, the clamps off (NaN operands reach the handler
// of the Q forms) and on, in one run and in slices of 1, 2, 3, 5 and 17
// cycles continued until the unit stops; the recompiler runs each twice,
// the second time on the blocks and links the first left.
TEST(MicroVuQp, DividesAndElementaryFunctionsMatchTheInterpreter)
{
	ensureQvvu();
	const std::vector<Case> cases = qpCases();
	std::vector<std::vector<uint32_t>> plans{{3000}};
	for (uint32_t budget : {1u, 2u, 3u, 5u, 17u})
		plans.emplace_back(600 / budget + 1, budget);
	for (int unit : {1, 0})
		for (int clamp = 0; clamp < 2; clamp++)
		{
			vu0OverflowClamp = vu1OverflowClamp = static_cast<uint8_t>(clamp);
			for (size_t k = 0; k < cases.size(); k++)
				for (const std::vector<uint32_t>& plan : plans)
				{
					const State s = startState(clamp == 0 && k % 2 == 0);
					const RunResult want = runOn(false, unit, cases[k].program, s, plan);
					ASSERT_EQ(want.vpuStat & (unit == 0 ? 0x1u : 0x100u), 0u) << cases[k].name << ": never ends";
					for (int pass = 0; pass < 2; pass++)
					{
						const RunResult got = runOn(true, unit, cases[k].program, s, plan);
						ASSERT_EQ(difference(want, got), "") << cases[k].name << " case " << k << " unit " << unit
															 << " clamp " << clamp << " budget " << plan[0] << " pass "
															 << pass;
					}
				}
		}
	vu0OverflowClamp = vu1OverflowClamp = 1;
}
