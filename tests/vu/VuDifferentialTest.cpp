// The runtime's interpreter and the alternative interpreter's VU0 and VU1
// copies run the same seeded random programs, written from what both define
// alike, and must end in the same architectural state.

#include "VuTestRig.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <random>

using namespace vutest;

namespace
{
	// Register roles keep every operand in the range where both interpreters
	// agree: normal floats, integers only where integers belong.
	// Arithmetic reads only inputs and writes only results, so values never
	// compound far past overflow or underflow.
	// VF7 holds raw patterns (largest exponent, denormals, zeros of both
	// signs) for the operations that take words as they are and for divisors;
	// a full-form ADD, SUB or MUL whose fs and ft would both be VF6 takes it
	// as ft, so single results still overflow and underflow.
	constexpr uint32_t kFloatRegs[] = {1, 2, 3, 4, 5, 6};              // inputs, never written
	constexpr uint32_t kRawReg = 7;
	constexpr uint32_t kResultRegs[] = {8, 9, 10, 11, 12, 13, 14, 15}; // results
	constexpr uint32_t kIntVfFirst = 16, kIntVfCount = 8;      // VF16-VF23: integer patterns
	constexpr uint32_t kPositiveFirst = 24, kPositiveCount = 4; // VF24-VF27: positive normals
	constexpr uint32_t kConvertedFirst = 28, kConvertedCount = 4; // VF28-VF31: ITOF results
	constexpr uint32_t kViGeneral[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14};
	constexpr uint32_t kViPointer = 9; // float-area pointer for LQI/LQD/SQI/SQD
	constexpr uint32_t kViLoop = 15;   // loop counter
	constexpr uint32_t kIntAreaQuads = 32;   // quadwords 0..31: integers
	constexpr uint32_t kFloatAreaFirst = 64; // quadwords 64..191: floats

	struct Generator
	{
		std::mt19937 rng;
		int unit;
		bool withMultiplyAdd;
		Program program;
		int sinceFmac = 99; // pairs since the last upper arithmetic
		int ends = 0;       // E bits before the last: runs that resume
		// The upper's VF destination: a lower writing it too is dropped whole,
		// LQI's increment and RNEXT's step included.
		uint32_t upperDest = 0;

		// Also what the two interpreters are known to do differently (RSQRT by
		// -0, ILW of several lanes): only for the recompiler against the
		// alternative interpreter.
		bool knownDifferences = false;

		Generator(uint32_t seed, int u, bool madd, bool differences = false)
			: rng(seed)
			, unit(u)
			, withMultiplyAdd(madd)
			, knownDifferences(differences)
		{
		}

		uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
		template <size_t N>
		uint32_t from(const uint32_t (&a)[N]) { return a[pick(N)]; }
		uint32_t floatReg() { return from(kFloatRegs); }
		// Operands of MAX, MINI and ABS: now and then the raw patterns.
		uint32_t wordReg() { return pick(3) == 0 ? kRawReg : floatReg(); }
		uint32_t resultReg() { return from(kResultRegs); }
		uint32_t anyFloat() { return pick(2) ? floatReg() : resultReg(); }
		uint32_t intVf() { return kIntVfFirst + pick(kIntVfCount); }
		uint32_t positiveReg() { return kPositiveFirst + pick(kPositiveCount); }
		uint32_t viReg() { return from(kViGeneral); }
		uint32_t dest() { return 1 + pick(15); }

		uint32_t arithmeticUpper()
		{
			const uint32_t fs = floatReg(), ft = floatReg(), fd = resultReg();
			const uint32_t d = dest();
			const uint32_t bc = pick(4);
			upperDest = fd;
			static const uint32_t plain[] = {VU_ADD, VU_SUB, VU_MUL};
			static const uint32_t plainMadd[] = {VU_MADD, VU_MSUB};
			static const uint32_t bcForms[] = {VU_ADDbc, VU_SUBbc, VU_MULbc};
			static const uint32_t qiForms[] = {VU_MULq, VU_MULi, VU_ADDq, VU_ADDi, VU_SUBq, VU_SUBi};
			static const uint32_t qiMadd[] = {VU_MADDq, VU_MADDi, VU_MSUBq, VU_MSUBi};
			static const uint32_t accForms[] = {VU_S_ADDA, VU_S_SUBA, VU_S_MULA, VU_S_MULAq, VU_S_MULAi, VU_S_ADDAq,
				VU_S_ADDAi, VU_S_SUBAq, VU_S_SUBAi};
			static const uint32_t accMadd[] = {VU_S_MADDA, VU_S_MSUBA, VU_S_MADDAq, VU_S_MADDAi, VU_S_MSUBAq,
				VU_S_MSUBAi};
			switch (pick(withMultiplyAdd ? 8 : 5))
			{
				case 0: return vuUpper(from(plain), d, fs == ft ? (ft % 7) + 1 : ft, fs, fd);
				case 1: return vuUpper(from(bcForms) + bc, d, ft, fs, fd);
				case 2: return vuUpper(from(qiForms), d, ft, fs, fd);
				case 3: return vuUpperSpecial(from(accForms), d, ft, fs);
				case 4:
				{
					static const uint32_t accBc[] = {VU_S_ADDAbc, VU_S_SUBAbc, VU_S_MULAbc};
					return vuUpperSpecial(from(accBc) + bc, d, ft, fs);
				}
				case 5: return vuUpper(from(plainMadd), d, ft, fs, fd);
				case 6: return vuUpper((pick(2) ? VU_MADDbc : VU_MSUBbc) + bc, d, ft, fs, fd);
				default: return pick(2) ? vuUpper(from(qiMadd), d, ft, fs, fd) : vuUpperSpecial(from(accMadd), d, ft, fs);
			}
		}

		// An upper instruction that leaves the flags alone.
		uint32_t quietUpper()
		{
			const uint32_t d = dest();
			const uint32_t f = resultReg(), i = intVf(), positive = positiveReg();
			const uint32_t converted = kConvertedFirst + pick(kConvertedCount);
			switch (pick(6))
			{
				case 0: upperDest = f; return vuUpper((pick(2) ? VU_MAX : VU_MINI), d, wordReg(), wordReg(), f);
				case 1: upperDest = f; return vuUpper((pick(2) ? VU_MAXbc : VU_MINIbc) + pick(4), d, wordReg(), wordReg(), f);
				case 2: upperDest = f; return vuUpper(pick(2) ? VU_MAXi : VU_MINIi, d, 0, wordReg(), f);
				case 3: upperDest = i; return vuUpperSpecial(VU_S_FTOI0 + pick(4), d, i, anyFloat());
				case 4: upperDest = converted; return vuUpperSpecial(VU_S_ITOF0 + pick(4), d, converted, intVf());
				default:
					if (pick(3) == 0)
					{
						upperDest = f; // the raw patterns' magnitudes are no divisors
						return vuUpperSpecial(VU_S_ABS, d, f, kRawReg);
					}
					upperDest = positive;
					return vuUpperSpecial(VU_S_ABS, d, positive, floatReg());
			}
		}
		// Now and then the upper's own destination, which drops the lower.
		uint32_t lowerFloatDest() { return upperDest && pick(4) == 0 ? upperDest : resultReg(); }
		uint32_t lowerIntDest() { return upperDest && pick(4) == 0 ? upperDest : intVf(); }

		uint32_t upper()
		{
			const uint32_t k = pick(10);
			if (k < 5)
			{
				sinceFmac = 0;
				return arithmeticUpper();
			}
			if (k < 8)
				return quietUpper();
			upperDest = 0;
			if (k == 8)
			{
				sinceFmac = 0; // CLIP's judgement arrives with the flags
				return vuUpperSpecial(VU_S_CLIP, 0, anyFloat(), anyFloat());
			}
			return VU_UPPER_NOP;
		}

		uint32_t lower()
		{
			const uint32_t d = dest();
			switch (pick(unit == 1 ? 22 : 20))
			{
				case 0: return vuLowerInt(VU_IADD + pick(2), viReg(), viReg(), viReg());
				case 1: return vuLowerInt(VU_IAND + pick(2), viReg(), viReg(), viReg());
				case 2: return vuLowerInt(VU_IADDI, viReg(), viReg(), pick(32));
				case 3: return vuLowerImm15(pick(2) ? VU_IADDIU : VU_ISUBIU, viReg(), viReg(), pick(0x8000));
				case 4: return vuLower(VU_LQ, d, lowerFloatDest(), 0, static_cast<int>(kFloatAreaFirst + pick(128)));
				case 5: return vuLower(VU_SQ, d, 0, anyFloat(), static_cast<int>(kFloatAreaFirst + pick(128)));
				case 6:
				{
					const uint32_t lane = knownDifferences ? d : 8u >> pick(4);
					return vuLower(pick(2) ? VU_ILW : VU_ISW, lane, viReg(), 0, static_cast<int>(pick(kIntAreaQuads)));
				}
				case 7:
				{
					static const uint32_t forms[] = {VU_X_LQI, VU_X_LQD};
					return vuLowerExt(from(forms), d, lowerFloatDest(), kViPointer);
				}
				case 8:
				{
					static const uint32_t forms[] = {VU_X_SQI, VU_X_SQD};
					return vuLowerExt(from(forms), d, kViPointer, anyFloat());
				}
				case 9: return vuLowerExt(VU_X_MOVE, d, lowerFloatDest(), anyFloat());
				case 10: return vuLowerExt(VU_X_MR32, d, lowerFloatDest(), anyFloat());
				case 11: return vuLowerExt(VU_X_MFIR, d, lowerIntDest(), viReg());
				case 12: return vuLowerScalar(VU_X_MTIR, intVf(), pick(4), viReg(), 0);
				case 13: return vuLowerExt(pick(2) ? VU_X_RNEXT : VU_X_RGET, d, lowerFloatDest(), 0);
				case 14: return vuLowerScalar(pick(2) ? VU_X_RINIT : VU_X_RXOR, floatReg(), pick(4), 0, 0);
				case 15: return vuLowerScalar(VU_X_DIV, floatReg(), pick(4), positiveReg(), pick(4));
				case 16:
				{
					// SQRT of +0 from VF0; with the known differences, divisors of
					// either sign and the largest exponent from the raw patterns.
					const uint32_t op = pick(2) ? VU_X_SQRT : VU_X_RSQRT;
					switch (pick(4))
					{
						case 0: return vuLowerScalar(VU_X_SQRT, floatReg(), pick(4), 0, pick(3));
						case 1:
							if (knownDifferences)
								return vuLowerScalar(op, floatReg(), pick(4), kRawReg, pick(4));
							[[fallthrough]];
						default: return vuLowerScalar(op, floatReg(), pick(4), positiveReg(), pick(4));
					}
				}
				case 17: return vuLowerExt(VU_X_XITOP, 0, viReg(), 0);
				case 18: return vuLowerExt(VU_X_WAITQ, 0, 0, 0);
				case 19: return VU_LOWER_NOP;
				case 20:
				{
					static const uint32_t vector[] = {VU_X_ESADD, VU_X_ERSADD, VU_X_ELENG, VU_X_ERLENG, VU_X_ESUM,
						VU_X_EATANxy, VU_X_EATANxz};
					return vuLowerExt(from(vector), 0xe | pick(2), 0, floatReg());
				}
				default:
				{
					static const uint32_t scalar[] = {VU_X_ESQRT, VU_X_ERSQRT, VU_X_ERCPR, VU_X_ESIN, VU_X_EATAN,
						VU_X_EEXP};
					// The square roots of the raw patterns: zeros of both signs
					// and denormals among them.
					if (pick(4) == 0)
						return vuLowerScalar(pick(2) ? VU_X_ERSQRT : VU_X_ESQRT, kRawReg, pick(4), 0, 0);
					return vuLowerScalar(from(scalar), pick(2) ? floatReg() : positiveReg(), pick(4), 0, 0);
				}
			}
		}

		void pairOf()
		{
			const uint32_t up = upper();
			emit(up, lower());
		}

		void emit(uint32_t up, uint32_t lo)
		{
			program.pair(up, lo);
			sinceFmac++;
		}

		// Four pairs without upper arithmetic: every flag, Q and P has landed.
		void settle()
		{
			emit(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
			if (unit == 1)
				emit(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
			while (sinceFmac < 5)
				emit(quietUpper(), VU_LOWER_NOP);
		}

		// The upper beside FCSET or FSSET: often a CLIP, any upper else.
		uint32_t flagSetUpper()
		{
			switch (pick(3))
			{
				case 0: upperDest = 0; sinceFmac = 0; return vuUpperSpecial(VU_S_CLIP, 0, anyFloat(), anyFloat());
				case 1: return upper();
				default: upperDest = 0; return VU_UPPER_NOP;
			}
		}

		// Any I: small normals, normals of any exponent, normals whose
		// products with the inputs overflow, any word at all.
		uint32_t immediateI()
		{
			switch (pick(4))
			{
				case 0: return bitsOf(std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng));
				case 1: return (rng() & 0x807fffffu) | ((1 + pick(254)) << 23);
				case 2: return (rng() & 0x807fffffu) | ((251 + pick(4)) << 23);
				default: return static_cast<uint32_t>(rng());
			}
		}

		// A branch in a branch's delay slot, both forward: the first target
		// runs once as the second's slot, then the second target.
		void branchInSlot()
		{
			static const uint32_t single[] = {VU_IBLTZ, VU_IBGTZ, VU_IBLEZ, VU_IBGEZ};
			auto branchTo = [&](int offset) {
				switch (pick(4))
				{
					case 0: return vuLower(VU_B, 0, 0, 0, offset);
					case 1: return vuLower(VU_BAL, 0, viReg(), 0, offset);
					case 2: return vuLower(from(single), 0, 0, viReg(), offset);
					default: return vuLower(pick(2) ? VU_IBEQ : VU_IBNE, 0, viReg(), viReg(), offset);
				}
			};
			emit(upper(), VU_LOWER_NOP);
			emit(upper(), branchTo(2)); // to the fourth pair on
			emit(upper(), branchTo(3)); // to the sixth
			for (int i = 0; i < 4; i++)
				pairOf();
		}

		// An E bit before the end, its delay slot branching or not; the run
		// resumes where it stopped.
		void endInTheMiddle()
		{
			const uint32_t up = upper(); // before the lower, which avoids its destination
			emit(up | VU_E_BIT, lower());
			if (pick(2))
				emit(upper(), vuLower(VU_B, 0, 0, 0, 1 + static_cast<int>(pick(2))));
			else
				pairOf();
			pairOf();
			pairOf();
			pairOf();
			ends++;
		}

		void flagReads()
		{
			settle();
			switch (pick(4))
			{
				case 0:
					emit(quietUpper(), vuLower(pick(2) ? VU_FMAND : VU_FMOR, 0, viReg(), viReg(), 0));
					emit(quietUpper(), vuLower(VU_FMEQ, 0, viReg(), viReg(), 0));
					break;
				case 1:
					emit(quietUpper(), vuLowerImm24(pick(3) == 0 ? VU_FCEQ : (pick(2) ? VU_FCAND : VU_FCOR), pick(1u << 24)));
					emit(quietUpper(), vuLower(VU_FCGET, 0, viReg(), 0, 0));
					break;
				case 2:
					if (unit == 1)
						emit(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, dest(), resultReg(), 0));
					emit(flagSetUpper(), vuLowerImm24(VU_FCSET, pick(1u << 24)));
					break;
				default:
				{
					static const uint32_t reads[] = {VU_FSAND, VU_FSOR, VU_FSEQ};
					emit(quietUpper(), vuLowerImm12(from(reads), viReg(), 0, pick(0x1000)));
					emit(flagSetUpper(), vuLowerImm12(VU_FSSET, 0, 0, pick(0x40) << 6));
					// Flagless FMAC work after the FSSET leaves what it set (or, now
					// and then, arithmetic follows at once).
					if (pick(2))
					{
						emit(arithmeticUpper(), VU_LOWER_NOP);
						sinceFmac = 0;
					}
					else
					{
						const uint32_t up = quietUpper();
						emit(up, vuLowerExt(VU_X_MOVE, dest(), lowerFloatDest(), anyFloat()));
					}
					break;
				}
			}
			settle();
		}

		// A counted loop around a few random pairs, its branch on a settled counter.
		void loop()
		{
			emit(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, kViLoop, 0, 1 + pick(3)));
			const size_t top = program.words.size() / 2;
			const int body = 2 + static_cast<int>(pick(4));
			for (int i = 0; i < body; i++)
				pairOf();
			emit(upper(), vuLowerImm15(VU_ISUBIU, kViLoop, kViLoop, 1));
			emit(upper(), VU_LOWER_NOP);
			emit(upper(), VU_LOWER_NOP);
			const int offset = static_cast<int>(top) - static_cast<int>(program.words.size() / 2) - 1;
			emit(upper(), vuLower(VU_IBNE, 0, 0, kViLoop, offset));
			emit(upper(), VU_LOWER_NOP);
		}

		// An integer result, then a pair that stalls on the FMAC result just
		// made (or not, when the lanes miss) and branches on the new integer.
		void stalledBranch()
		{
			const uint32_t v = viReg();
			const uint32_t product = resultReg();
			// The two interpreters back up a register written twice in a row
			// differently: the pair before writes no integer register, or, with
			// the known differences, writes this one.
			const uint32_t before = upper();
			emit(before, knownDifferences ? vuLowerImm15(VU_IADDIU, v, v, 1 + pick(3)) : VU_LOWER_NOP);
			sinceFmac = 0;
			emit(vuUpper(VU_MUL, dest(), floatReg(), floatReg(), product),
				vuLowerImm15(pick(2) ? VU_IADDIU : VU_ISUBIU, v, pick(2) ? v : 0, pick(4)));
			uint32_t other = resultReg();
			while (other == product)
				other = resultReg();
			upperDest = other;
			static const uint32_t single[] = {VU_IBLTZ, VU_IBGTZ, VU_IBLEZ, VU_IBGEZ};
			const uint32_t word = pick(2) ? vuLower(pick(2) ? VU_IBEQ : VU_IBNE, 0, viReg(), v, 2)
										  : vuLower(from(single), 0, 0, v, 2);
			emit(vuUpper(pick(2) ? VU_MAX : VU_MINI, dest(), product, product, other), word);
			pairOf();
			pairOf();
			pairOf();
		}

		// An integer load and integer work on what it loads, right behind it;
		// now and then a quicker write of the same register overtakes the load
		// first, and a branch on the register may follow that write.
		void loadThenUse()
		{
			const uint32_t v = viReg();
			const uint32_t first = upper();
			emit(first, vuLower(VU_ILW, 8u >> pick(4), v, 0, static_cast<int>(pick(kIntAreaQuads))));
			if (pick(2))
			{
				for (uint32_t gap = pick(4); gap > 0; gap--)
				{
					const uint32_t up = upper();
					emit(up, VU_LOWER_NOP);
				}
				const uint32_t writer = upper();
				emit(writer, vuLowerImm15(pick(2) ? VU_IADDIU : VU_ISUBIU, v, 0, pick(4)));
				if (pick(2))
				{
					static const uint32_t single[] = {VU_IBLTZ, VU_IBGTZ, VU_IBLEZ, VU_IBGEZ};
					const uint32_t branch = upper();
					emit(branch, vuLower(from(single), 0, 0, v, 2));
					const uint32_t slot = upper();
					emit(slot, VU_LOWER_NOP);
					pairOf();
					pairOf();
					return;
				}
			}
			const uint32_t second = upper();
			uint32_t use;
			switch (pick(4))
			{
				case 0: use = vuLowerInt(VU_IADD + pick(2), viReg(), v, viReg()); break;
				case 1: use = vuLowerInt(VU_IAND + pick(2), v, viReg(), viReg()); break;
				case 2: use = vuLowerImm15(pick(2) ? VU_IADDIU : VU_ISUBIU, viReg(), v, pick(0x8000)); break;
				default: use = vuLowerExt(VU_X_MFIR, dest(), lowerIntDest(), v); break;
			}
			emit(second, use);
		}

		// RSQRT by +0 (a lane of VF0): the largest finite with D. The Q is
		// waited for, moved into a result by 0 + Q and replaced by a plain one
		// before any arithmetic can read it.
		void divideByZero()
		{
			const uint32_t first = quietUpper();
			emit(first, vuLowerScalar(VU_X_RSQRT, floatReg(), pick(4), 0, pick(3)));
			const uint32_t second = quietUpper();
			emit(second, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
			const uint32_t lanes = 2u << pick(3); // x, y or z: 0 + Q is exact there
			sinceFmac = 0;
			emit(vuUpper(VU_ADDq, lanes, 0, 0, resultReg()), vuLowerScalar(VU_X_SQRT, 0, 0, positiveReg(), pick(4)));
			const uint32_t third = quietUpper();
			emit(third, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
		}

		// MR32 of some lanes of a result still in flight.
		void partialMove()
		{
			const uint32_t up = arithmeticUpper();
			sinceFmac = 0;
			const uint32_t source = upperDest;
			emit(up, VU_LOWER_NOP);
			const uint32_t mover = quietUpper();
			emit(mover, vuLowerExt(VU_X_MR32, dest(), lowerFloatDest(), source));
			const uint32_t reader = quietUpper();
			emit(reader, vuLowerImm12(VU_FSAND, viReg(), 0, pick(0x1000)));
		}

		// A forward branch over two pairs on settled registers.
		void forwardBranch()
		{
			emit(upper(), VU_LOWER_NOP);
			emit(upper(), VU_LOWER_NOP);
			static const uint32_t single[] = {VU_IBLTZ, VU_IBGTZ, VU_IBLEZ, VU_IBGEZ};
			const uint32_t word = pick(2) ? vuLower(pick(2) ? VU_IBEQ : VU_IBNE, 0, viReg(), viReg(), 2)
										  : vuLower(from(single), 0, 0, viReg(), 2);
			emit(upper(), word);
			emit(upper(), VU_LOWER_NOP);
			pairOf();
			pairOf();
		}

		Program build(int blocks)
		{
			for (int b = 0; b < blocks; b++)
			{
				const uint32_t k = pick(14);
				if (k < 6)
				{
					const uint32_t up = upper();
					emit(up, lower());
				}
				else if (k < 8)
					flagReads();
				else if (k == 8)
					loop();
				else if (k == 9)
					forwardBranch();
				else if (k == 10)
					stalledBranch();
				else if (k == 11)
					loadThenUse();
				else if (k == 12)
					divideByZero();
				else
					partialMove();
				if (pick(12) == 0)
				{
					const uint32_t up = upper();
					emit(up | VU_I_BIT, immediateI());
				}
				if (pick(30) == 0)
					branchInSlot();
				if (pick(40) == 0 && ends < 2)
					endInTheMiddle();
			}
			settle();
			program.end();
			return program;
		}
	};

	float normal(std::mt19937& rng)
	{
		std::uniform_real_distribution<float> mag(0.5f, 2.0f);
		return (rng() & 1) ? -mag(rng) : mag(rng);
	}

	State randomStart(std::mt19937& rng, int unit)
	{
		State s;
		for (uint32_t r = 1; r < 32; r++)
			for (int l = 0; l < 4; l++)
			{
				if (r >= kIntVfFirst && r < kIntVfFirst + kIntVfCount)
					s.vf[r][l] = rng() & 0xffff;
				else if (r >= kPositiveFirst && r < kPositiveFirst + kPositiveCount)
					s.vf[r][l] = bitsOf(std::fabs(normal(rng)));
				else if (r == kRawReg)
				{
					static const uint32_t patterns[] = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffffffffu,
						0x7f800001u, 0x00000001u, 0x807fffffu, 0x00000000u, 0x80000000u, 0x7f7fffffu, 0xff7fffffu};
					s.vf[r][l] = (rng() & 3) ? patterns[rng() % std::size(patterns)]
											 : (0x7f800000u | (rng() & 0x807fffffu));
				}
				else
					s.vf[r][l] = bitsOf(normal(rng));
			}
		for (int r = 1; r < 16; r++)
			s.vi[r] = rng() & 0xffff;
		s.vi[kViPointer] = 128;
		s.vi[kViLoop] = 0;
		for (int l = 0; l < 4; l++)
			s.acc[l] = bitsOf(normal(rng));
		s.q = bitsOf(normal(rng));
		s.p = bitsOf(normal(rng));
		s.i = bitsOf(normal(rng));
		s.r = 0x3f800000u | (rng() & 0x7fffff);
		s.clip = rng() & 0xffffff;
		s.top = rng() & 0x3ff;
		s.itop = rng() & 0x3ff;
		s.data.resize(unitMemorySize(unit));
		for (uint32_t q = 0; q < unitMemorySize(unit) / 16; q++)
			for (int l = 0; l < 4; l++)
			{
				const uint32_t v = q < kIntAreaQuads ? (rng() & 0xffff) : bitsOf(normal(rng));
				std::memcpy(&s.data[q * 16 + l * 4], &v, 4);
			}
		return s;
	}

	std::string runBoth(int unit, const Program& program, const State& start, int ends)
	{
		RuntimeRig rt(unit);
		rt.load(program, start);
		rt.run(start);
		AlternativeRig alt(unit);
		alt.load(program, start);
		alt.run();
		for (int e = 0; e < ends; e++)
		{
			rt.resume(start);
			alt.resume();
		}
		return describeDifference(rt.read(), alt.read());
	}

	// The shortest prefix of the program that already ends differently.
	std::string firstDifference(int unit, const Program& program, const State& start, int ends)
	{
		const size_t pairs = program.words.size() / 2;
		for (size_t k = 1; k <= pairs; k++)
		{
			Program prefix;
			prefix.words.assign(program.words.begin(), program.words.begin() + static_cast<long>(k * 2));
			prefix.nop(6).end();
			// A prefix holds only the E bits in it.
			int endsIn = 0;
			for (size_t i = 0; i + 1 < k && endsIn < ends; i++)
				endsIn += (program.words[i * 2 + 1] & VU_E_BIT) ? 1 : 0;
			const std::string diff = runBoth(unit, prefix, start, endsIn);
			if (!diff.empty())
			{
				std::string out;
				char line[96];
				for (size_t i = k > 8 ? k - 8 : 0; i < k; i++)
				{
					std::snprintf(line, sizeof(line), "pair %zu: upper %08x lower %08x\n", i, program.words[i * 2 + 1],
						program.words[i * 2]);
					out += line;
				}
				return "first differing prefix ends at the last pair:\n" + out + diff;
			}
		}
		return "no prefix differs";
	}

	class VuDifferential : public ::testing::TestWithParam<int>
	{
	};
} // namespace

TEST_P(VuDifferential, RuntimeAndAlternativeInterpretersAgree)
{
	const int unit = GetParam();
	vu0OverflowClamp = vu1OverflowClamp = 1;
	vuConfig = VuConfigValues{};
	// CI runs the seeds below; BRONTAL_VU_PROGRAMS=20000 widens a run by hand.
	const int programs = static_cast<int>(envsw::integer("BRONTAL_VU_PROGRAMS", 300));
	for (int n = 0; n < programs; n++)
	{
		const uint32_t seed = 1000u * static_cast<uint32_t>(unit + 1) + static_cast<uint32_t>(n);
		const bool madd = (n & 1) != 0;
		Generator gen(seed, unit, madd);
		const Program program = gen.build(40);
		ASSERT_LE(program.words.size() * 4, unitMemorySize(unit));
		std::mt19937 rng(seed ^ 0x5eed5eedu);
		const State start = randomStart(rng, unit);

		RuntimeRig rt(unit);
		rt.load(program, start);
		rt.run(start);
		for (int e = 0; e < gen.ends; e++)
			rt.resume(start);
		ASSERT_FALSE(rt.vu.errorStopped()) << "seed " << seed;
		const State a = rt.read();

		AlternativeRig alt(unit);
		alt.load(program, start);
		alt.run();
		for (int e = 0; e < gen.ends; e++)
			alt.resume();
		const State b = alt.read();
		ASSERT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & (unit == 0 ? 0x1u : 0x100u), 0u) << "seed " << seed << " did not end";

		ASSERT_FALSE(describeDifference(start, a).empty()) << "seed " << seed << " changed nothing";
		const std::string diff = describeDifference(a, b);
		ASSERT_TRUE(diff.empty()) << "seed " << seed << " unit " << unit << ":\n"
								  << diff << firstDifference(unit, program, start, gen.ends);

		// The recompiler agrees with the alternative interpreter on everything, flags and cycles too.
		AlternativeRig rec(unit, true);
		rec.load(program, start);
		rec.run();
		for (int e = 0; e < gen.ends; e++)
			rec.resume();
		const State c = rec.read();
		ASSERT_EQ(describeDifference(b, c), "") << "seed " << seed << " unit " << unit << " (recompiler)";
		ASSERT_EQ(b.cycle, c.cycle) << "seed " << seed;
	}
}

INSTANTIATE_TEST_SUITE_P(Units, VuDifferential, ::testing::Values(0, 1),
	[](const auto& info) { return info.param == 0 ? std::string("VU0") : std::string("VU1"); });

// With what the two interpreters are known to do differently in the
// programs too, the recompiler still equals the alternative interpreter.
TEST_P(VuDifferential, RecompilerEqualsTheAlternativeWhereTheInterpretersPart)
{
	const int unit = GetParam();
	vu0OverflowClamp = vu1OverflowClamp = 1;
	vuConfig = VuConfigValues{};
	for (int n = 0; n < 150; n++)
	{
		const uint32_t seed = 7000u * static_cast<uint32_t>(unit + 1) + static_cast<uint32_t>(n);
		Generator gen(seed, unit, (n & 1) != 0, true);
		const Program program = gen.build(40);
		std::mt19937 rng(seed ^ 0x5eed5eedu);
		const State start = randomStart(rng, unit);
		AlternativeRig alt(unit);
		alt.load(program, start);
		alt.run();
		for (int e = 0; e < gen.ends; e++)
			alt.resume();
		const State b = alt.read();
		ASSERT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & (unit == 0 ? 0x1u : 0x100u), 0u) << "seed " << seed << " did not end";
		AlternativeRig rec(unit, true);
		rec.load(program, start);
		rec.run();
		for (int e = 0; e < gen.ends; e++)
			rec.resume();
		const State c = rec.read();
		ASSERT_EQ(describeDifference(b, c), "") << "seed " << seed << " unit " << unit;
		ASSERT_EQ(b.cycle, c.cycle) << "seed " << seed;
	}
}

// The alternative interpreter's two copies differ only in which register file
// they run on (and XTOP/XGKICK): the same VU0-legal program ends alike.
TEST(VuDifferentialCopies, Vu0AndVu1CopiesAgree)
{
	vu0OverflowClamp = vu1OverflowClamp = 1;
	for (uint32_t seed = 1; seed <= 100; seed++)
	{
		Generator gen(seed, 0, (seed & 1) != 0);
		const Program program = gen.build(40);
		std::mt19937 rng(seed);
		const State start = randomStart(rng, 0);
		AlternativeRig vu0(0), vu1(1);
		vu0.load(program, start);
		vu0.run();
		for (int e = 0; e < gen.ends; e++)
			vu0.resume();
		const State a = vu0.read();
		vu1.load(program, start);
		vu1.run();
		for (int e = 0; e < gen.ends; e++)
			vu1.resume();
		State b = vu1.read();
		b.data.resize(a.data.size());
		const std::string diff = describeDifference(a, b);
		ASSERT_TRUE(diff.empty()) << "seed " << seed << ":\n" << diff;
		EXPECT_EQ(a.cycle, b.cycle) << "seed " << seed;
	}
}

// Random words as micro code: no crash, no access outside the memories (the
// asan build checks), and reserved encodings are reported.
TEST(VuRandomWords, RunWithoutFaultsAndReportReservedWords)
{
	std::mt19937 rng(77);
	testing::internal::CaptureStderr();
	int reported = 0;
	for (int n = 0; n < 200; n++)
	{
		const int unit = n & 1;
		Program p;
		for (int i = 0; i < 64; i++)
			p.pair(rng() & ~VU_E_BIT, rng());
		p.end();
		State s;
		s.data.resize(unitMemorySize(unit));
		RuntimeRig rt(unit);
		rt.load(p, s);
		rt.run(s, 0, 20000);
		reported += rt.vu.errorStopped() ? 1 : 0;
		AlternativeRig alt(unit);
		alt.load(p, s);
		alt.run(0, 20000);
	}
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_GT(reported, 0);
	EXPECT_NE(err.find(" reserved "), std::string::npos);
}
