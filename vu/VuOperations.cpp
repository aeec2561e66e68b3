/*
 * Executes single VU instructions and, through a parallel set of handlers, describes the registers
 * and pipe each one uses. Both kinds are reached through constant tables built per unit, with
 * second-level tables for the codes that need more bits, and both decode their fields from the
 * code word in the unit's register file, so that word must be stored before a call. Results go to
 * the working fields macFlag, statusFlag, clipFlag, q and p, while the instructions that read
 * flags, Q or P take the copies in vi[]; the handlers do not copy one to the other. That gap is
 * what lets a result become visible later than it is computed.
 */
#include "vu/VuOperations.h"

#include "runtime/CoreServices.h"
#include "shim/QvvuShim.h"
#include "vu/VuEfuSeries.h"
#include "vu/VuFlags.h"
#include "vu/VuPipeline.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

// Takes arithmetic results aimed at VF0, so a lane can compute its flags and store without a
// special case. It is thread-local so that two threads running units do not write to the same
// vector.
thread_local VuVector vuDiscardVector;

namespace
{
	float cond(uint32_t bits) { return std::bit_cast<float>(vuConditionOperand(bits)); }
	// Used for the FDIV results and several EFU results, which leave no MAC flags and so do not
	// pass through vuMacUpdate.
	uint32_t condResult(float f) { return vuConditionOperand(std::bit_cast<uint32_t>(f)); }

	// kMadd and kMsub select a case in arithLane only; they reach laneStep as kAdd or kSub, since
	// laneStep multiplies for anything that is neither of those two.
	enum Family { kAdd, kSub, kMul, kMadd, kMsub };
	enum Operand { kFull, kBc, kI, kQ };

	// The last step of a lane, x + y, x - y or x * y, rounded as the control
	// word says, with whether it overflowed or underflowed: judged from the
	// exact value, since toward zero an overflow stays finite and a flushed
	// underflow reads as a plain zero.
	struct LaneResult
	{
		float value;
		bool overflowed, underflowed;
	};
	template <int Op>
	LaneResult laneStep(float x, float y)
	{
		float v;
		double e;
		if (Op == kAdd)
		{
			v = x + y;
			e = static_cast<double>(x) + static_cast<double>(y);
		}
		else if (Op == kSub)
		{
			v = x - y;
			e = static_cast<double>(x) - static_cast<double>(y);
		}
		else
		{
			v = x * y;
			// The product of two 24-bit significands fits in the 53 bits of a double, so this
			// value carries no rounding of its own.
			e = static_cast<double>(x) * static_cast<double>(y);
		}
		// 2^127 + 2^127 gives e = 2^128, an overflow even when v was rounded down to the largest
		// finite float. 2^-100 * 2^-100 gives v = 0 with e = 2^-200, an underflow; a true 0 * 5
		// has e = 0 and is not one.
		return {v, std::fabs(e) >= 0x1p128, v == 0.0f && e != 0.0};
	}

	float expReciprocal(float t)
	{
		// The fourth power is conditioned before the division, so with the VU0 clamp on an
		// infinite power divides as the largest finite float. For t = 0 the series gives 1, and so
		// does the reciprocal.
		return 1.0f / std::bit_cast<float>(condResult(vuefu::expFourthPower(t)));
	}

	// One instance per unit. All members are static and the handlers without parameters find their
	// operands through code(), which is what allows the tables to hold plain function pointers.
	template <int Unit>
	struct Ops
	{
		// Follows the global pointer on each call, so a handler works on whichever register file
		// that pointer names at the time.
		static VuRegisterFile& R() { return Unit == 0 ? *vu0Regs : *vu1Regs; }
		static uint32_t code() { return R().code; }
		// Bit 3 of the mask is x and bit 0 is w, the reverse of the component index, which is why
		// the lane loops test 8 >> c.
		static uint32_t dest() { return (code() >> 21) & 15; }
		static uint32_t ft() { return (code() >> 16) & 31; }
		static uint32_t fs() { return (code() >> 11) & 31; }
		static uint32_t fd() { return (code() >> 6) & 31; }
		static uint32_t it() { return (code() >> 16) & 15; }
		static uint32_t is() { return (code() >> 11) & 15; }
		static uint32_t id() { return (code() >> 6) & 15; }
		static uint32_t fsf() { return (code() >> 21) & 3; }
		static uint32_t ftf() { return (code() >> 23) & 3; }
		// Shifting left by 21 puts bit 10 in the sign position and the arithmetic shift back
		// extends it: 0x7ff gives -1, 0x400 gives -1024.
		static int32_t imm11() { return static_cast<int32_t>(code() << 21) >> 21; }
		// Bit 21 of the word becomes bit 11 of the value, above the low eleven bits.
		static uint32_t imm12() { return ((code() >> 10) & 0x800u) | (code() & 0x7ffu); }
		// Bits 21 to 24, the mask field in other instructions, become bits 11 to 14 here.
		static uint32_t imm15() { return ((code() >> 10) & 0x7800u) | (code() & 0x7ffu); }
		static uint32_t imm24() { return code() & 0xffffffu; }
		static bool isVu1File() { return &R() == vu1Regs; }

		static uint32_t vi(uint32_t r) { return R().vi[r & 15].u[0] & 0xffffu; }
		// Integer registers are 16 bits wide and live in the low half of a 32-bit word. Results
		// wrap here, and the upper half keeps its content.
		static void setVi(uint32_t r, uint32_t v)
		{
			uint32_t& w = R().vi[r & 15].u[0];
			w = (w & 0xffff0000u) | (v & 0xffffu);
		}
		// Remembers the value an integer register held before a write, for a conditional branch
		// that follows closely. It must run before setVi. If VI1 goes from 5 to 6, branchVi still
		// returns 5 while the count is non-zero.
		static void backupVi(uint32_t r)
		{
			VuRegisterFile& f = R();
			// A second write to the same register only renews the count. Saving again would
			// replace the oldest value with the one in between.
			if (f.viBackupCycles && f.viBackupRegister == r)
			{
				f.viBackupCycles = 2;
				return;
			}
			f.viBackupRegister = r;
			f.viBackupCycles = 2;
			f.viBackupValue = f.vi[r & 15].u[0] & 0xffffu;
		}
		static uint32_t branchVi(uint32_t r)
		{
			const VuRegisterFile& f = R();
			if (f.viBackupCycles && f.viBackupRegister == r)
				return f.viBackupValue & 0xffffu;
			return vi(r);
		}

		// A quadword of data memory, or of VU1's registers through VU0's bit-14 window.
		static uint8_t* quad(uint32_t base, int32_t offset)
		{
			VuRegisterFile& f = R();
			// Addresses count quadwords, so the sum is scaled by 16 before it wraps. On VU1, 0x3ff
			// + 1 becomes 0x4000 and the 0x3fff mask brings it back to 0. A null return means
			// there is no data memory; loads then leave their destination alone and stores do
			// nothing.
			const uint32_t address = ((base + static_cast<uint32_t>(offset)) * 16u) & 0xffffu;
			if (isVu1File())
				return f.dataMemory ? f.dataMemory + (address & 0x3fffu) : nullptr;
			// On VU0 quadword 0x400 is byte 0x4000 and maps to VU1's VF0, 0x401 to VF1. The window
			// spans 0x400 bytes, more than 32 vectors of 16 bytes, so the higher addresses reach
			// the fields placed after vf and depend on the layout of VuRegisterFile.
			if (address & 0x4000u)
			{
				// The worker may be running VU1 on these registers.
				vif1WorkerSync(0);
				return reinterpret_cast<uint8_t*>(vu1Regs->vf) + (address & 0x3ffu);
			}
			return f.dataMemory ? f.dataMemory + (address & 0xfffu) : nullptr;
		}

		// --- upper operations ---

		template <int F, int C>
		static void arithLane(VuRegisterFile& f, VuVector* d, uint32_t fsReg, uint32_t bBits, bool set)
		{
			// A lane outside the mask stores nothing but still loses its four MAC bits, so that
			// after the instruction the MAC word describes this instruction alone and not an older
			// one.
			if (!set)
			{
				vuMacClear<C>(f);
				return;
			}
			const float a = cond(f.vf[fsReg].u[C]);
			const float b = cond(bBits);
			LaneResult r;
			switch (F)
			{
				case kAdd: r = laneStep<kAdd>(b, a); break;
				case kSub: r = laneStep<kSub>(a, b); break;
				case kMul: r = laneStep<kMul>(a, b); break;
				case kMadd:
				{
					const float c = cond(f.acc.u[C]);
					const float prod = a * b;
					// The product is rounded to single before the addition, and only the addition
					// is judged for flags. With 1 in the accumulator, 2^-100 * 2^-100 vanishes and
					// the lane yields 1 without an underflow. A fused multiply-add would drop this
					// intermediate rounding and could change the last bit.
					r = laneStep<kAdd>(c, prod);
					break;
				}
				default:
				{
					const float c = cond(f.acc.u[C]);
					const float prod = a * b;
					r = laneStep<kSub>(c, prod);
					break;
				}
			}
			d->u[C] = vuMacUpdate<C>(f, r.value, r.overflowed, r.underflowed);
		}

		template <int F, int O, bool A, int Bc>
		static void arith()
		{
			VuRegisterFile& f = R();
			const uint32_t m = dest(), t = ft(), s = fs(), dd = fd();
			// A destination of VF0 goes to the discard vector instead of returning early, because
			// the MAC and status flags have to be updated all the same.
			VuVector* d = A ? &f.acc : (dd ? &f.vf[dd] : &vuDiscardVector);
			// The shared operand is read once, before a lane is written. In a broadcast add with
			// fd equal to ft, the x lane may overwrite the very component that y, z and w still
			// need.
			uint32_t once = 0;
			if (O == kBc)
				once = f.vf[t].u[Bc];
			else if (O == kI)
				once = f.vi[kVuI].u[0];
			else if (O == kQ)
				once = f.vi[kVuQ].u[0];
			arithLane<F, 0>(f, d, s, O == kFull ? f.vf[t].u[0] : once, m & 8);
			arithLane<F, 1>(f, d, s, O == kFull ? f.vf[t].u[1] : once, m & 4);
			arithLane<F, 2>(f, d, s, O == kFull ? f.vf[t].u[2] : once, m & 2);
			arithLane<F, 3>(f, d, s, O == kFull ? f.vf[t].u[3] : once, m & 1);
			// Needs the final MAC bits of all four lanes, so it comes last.
			vuStatusFromMac(f);
		}

		static uint32_t signMagnitudeMax(uint32_t p, uint32_t r, bool max)
		{
			// Compares floats as integers. Two negatives order the other way round, since a larger
			// pattern is a larger magnitude: -1.0 (0xbf800000) is below -2.0 (0xc0000000) as an
			// integer, so a < b picks -1.0 as the larger. Denormals and patterns with exponent
			// 0xff take part as they are, without conditioning.
			const int32_t a = static_cast<int32_t>(p), b = static_cast<int32_t>(r);
			const bool bothNegative = a < 0 && b < 0;
			const bool aLarger = bothNegative ? a < b : a > b;
			return (aLarger == max) ? p : r;
		}

		template <bool Max, int O, int Bc>
		static void maxMini()
		{
			VuRegisterFile& f = R();
			const uint32_t dd = fd();
			// An early return is enough here, unlike in arith, because these instructions change
			// no flags.
			if (!dd)
				return;
			const uint32_t m = dest(), t = ft(), s = fs();
			// Held in a local for the same aliasing reason as in arith: fd may be the register
			// that is broadcast.
			const uint32_t once = O == kBc ? f.vf[t].u[Bc] : f.vi[kVuI].u[0];
			for (int c = 0; c < 4; c++)
				if (m & (8 >> c))
					f.vf[dd].u[c] = signMagnitudeMax(f.vf[s].u[c], O == kFull ? f.vf[t].u[c] : once, Max);
		}

		static void opmula()
		{
			VuRegisterFile& f = R();
			const uint32_t s = fs(), t = ft();
			const float sx = cond(f.vf[s].u[0]), sy = cond(f.vf[s].u[1]), sz = cond(f.vf[s].u[2]);
			const float tx = cond(f.vf[t].u[0]), ty = cond(f.vf[t].u[1]), tz = cond(f.vf[t].u[2]);
			// Forms the first half of a cross product. With s = (1,0,0) and t = (0,1,0) only z is
			// non-zero, sx * ty = 1; opmsub with the operands swapped then subtracts the other
			// half and leaves (0,0,1). The mask field is not consulted, and w keeps both its
			// accumulator value and its MAC bits.
			const LaneResult x = laneStep<kMul>(sy, tz), y = laneStep<kMul>(sz, tx), z = laneStep<kMul>(sx, ty);
			f.acc.u[0] = vuMacUpdate<0>(f, x.value, x.overflowed, x.underflowed);
			f.acc.u[1] = vuMacUpdate<1>(f, y.value, y.overflowed, y.underflowed);
			f.acc.u[2] = vuMacUpdate<2>(f, z.value, z.overflowed, z.underflowed);
			vuStatusFromMac(f);
		}

		static void opmsub()
		{
			VuRegisterFile& f = R();
			const uint32_t s = fs(), t = ft(), dd = fd();
			VuVector* d = dd ? &f.vf[dd] : &vuDiscardVector;
			// All sources are copied out before the first store, since fd may name fs or ft and
			// each result uses components other than its own.
			const float sx = cond(f.vf[s].u[0]), sy = cond(f.vf[s].u[1]), sz = cond(f.vf[s].u[2]);
			const float tx = cond(f.vf[t].u[0]), ty = cond(f.vf[t].u[1]), tz = cond(f.vf[t].u[2]);
			const float ax = cond(f.acc.u[0]), ay = cond(f.acc.u[1]), az = cond(f.acc.u[2]);
			const float px = sy * tz, py = sz * tx, pz = sx * ty;
			const LaneResult x = laneStep<kSub>(ax, px), y = laneStep<kSub>(ay, py), z = laneStep<kSub>(az, pz);
			d->u[0] = vuMacUpdate<0>(f, x.value, x.overflowed, x.underflowed);
			d->u[1] = vuMacUpdate<1>(f, y.value, y.overflowed, y.underflowed);
			d->u[2] = vuMacUpdate<2>(f, z.value, z.overflowed, z.underflowed);
			vuStatusFromMac(f);
		}

		template <int Scale>
		static void itof()
		{
			VuRegisterFile& f = R();
			const uint32_t t = ft(), s = fs(), m = dest();
			if (!t)
				return;
			// The factors are 2^0, 2^-4, 2^-12 and 2^-15, one for each fixed-point format. With
			// Scale 1 the integer 24 becomes 1.5.
			constexpr float kScale[4] = {1.0f, 0.0625f, 0.000244140625f, 3.0517578125e-05f};
			for (int c = 0; c < 4; c++)
				if (m & (8 >> c))
				{
					float v = static_cast<float>(f.vf[s].i[c]);
					if (Scale)
						v = v * kScale[Scale];
					f.vf[t].f[c] = v;
				}
		}

		template <int Scale>
		static void ftoi()
		{
			VuRegisterFile& f = R();
			const uint32_t t = ft(), s = fs(), m = dest();
			if (!t)
				return;
			constexpr float kScale[4] = {1.0f, 16.0f, 4096.0f, 32768.0f};
			for (int c = 0; c < 4; c++)
				if (m & (8 >> c))
				{
					float v = f.vf[s].f[c];
					if (Scale)
						v = v * kScale[Scale];
					const uint32_t b = std::bit_cast<uint32_t>(v);
					// Patterns from 0x4f000000 up are 2^31 or more in magnitude, infinities and
					// NaNs included, where the C++ cast would be undefined. They saturate by sign
					// instead. Anything smaller is cut toward zero: -1.75 gives -1, and 1.5 with
					// Scale 1 gives 24.
					if ((b & 0x7f800000u) >= 0x4f000000u)
						f.vf[t].u[c] = (b & 0x80000000u) ? 0x80000000u : 0x7fffffffu;
					else
						f.vf[t].i[c] = static_cast<int32_t>(v);
				}
		}

		static void abs()
		{
			VuRegisterFile& f = R();
			const uint32_t t = ft(), s = fs(), m = dest();
			if (!t)
				return;
			for (int c = 0; c < 4; c++)
				if (m & (8 >> c))
					f.vf[t].u[c] = f.vf[s].u[c] & 0x7fffffffu;
		}

		static void clip()
		{
			VuRegisterFile& f = R();
			const uint32_t wb = f.vf[ft()].u[3];
			// The limit is the magnitude of w as an integer. A w with a zero exponent gets the
			// largest denormal pattern as its limit, so zeros and denormals in x, y and z do not
			// count as outside.
			const int32_t limit = static_cast<int32_t>(((wb >> 23) & 0xff) ? (wb & 0x7fffffffu) : 0x007fffffu);
			// Moves earlier results up by six bits; the 24-bit mask at the end keeps this result
			// and the three before it.
			uint32_t flag = f.clipFlag << 6;
			const uint32_t s = fs();
			for (int c = 0; c < 3; c++)
			{
				const uint32_t v = f.vf[s].u[c];
				if (static_cast<int32_t>(v) > limit)
					flag |= 1u << (c * 2);
				// Flipping the sign makes a negative value comparable by magnitude. With w = 1.0,
				// an x of -2.0 becomes 0x40000000, which exceeds 0x3f800000 and sets bit 1; +2.0
				// would have set bit 0 above.
				if (static_cast<int32_t>(v ^ 0x80000000u) > limit)
					flag |= 2u << (c * 2);
			}
			f.clipFlag = flag & 0xffffffu;
		}

		// Fills the table slots that have no operation, so dispatch finds a callable handler there
		// instead of a null pointer.
		static void none() {}

		template <int E>
		static void upperExt();

		// --- lower operations ---

		static void lq()
		{
			// VF0 is not a valid target, so the load is dropped before the address is formed.
			const uint32_t t = ft();
			if (!t)
				return;
			const uint8_t* q = quad(vi(is()), imm11());
			if (!q)
				return;
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					std::memcpy(&R().vf[t].u[c], q + c * 4, 4);
		}
		static void storeQuad(uint8_t* q, uint32_t s)
		{
			if (!q)
				return;
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					std::memcpy(q + c * 4, &R().vf[s].u[c], 4);
		}
		static void sq() { storeQuad(quad(vi(it()), imm11()), fs()); }
		static void loadQuadTo(uint32_t t, const uint8_t* q)
		{
			if (!q)
				return;
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					std::memcpy(&R().vf[t].u[c], q + c * 4, 4);
		}
		static void lqi()
		{
			const uint32_t r = is();
			// The old value is saved first, the load uses the old address, and the increment comes
			// last. The increment also happens when ft is 0 and nothing is loaded; VI0 is left
			// unchanged.
			backupVi(r);
			if (ft())
				loadQuadTo(ft(), quad(vi(r), 0));
			if (r)
				setVi(r, vi(r) + 1);
		}
		static void lqd()
		{
			const uint32_t r = is();
			backupVi(r);
			// The decrement comes before the access, and the load then reads the register again.
			// From 0 it wraps to 0xffff, which on VU1 addresses the last quadword, 0x3ff0.
			if (r)
				setVi(r, vi(r) - 1);
			if (ft())
				loadQuadTo(ft(), quad(vi(r), 0));
		}
		static void sqi()
		{
			const uint32_t r = it();
			backupVi(r);
			// Stores at the old address, then steps the pointer; sqd below does it the other way
			// round.
			storeQuad(quad(vi(r), 0), fs());
			if (r)
				setVi(r, vi(r) + 1);
		}
		static void sqd()
		{
			const uint32_t r = it();
			backupVi(r);
			if (r)
				setVi(r, vi(r) - 1);
			storeQuad(quad(vi(r), 0), fs());
		}
		static void ilwAt(int32_t offset)
		{
			const uint32_t t = it();
			if (!t)
				return;
			const uint8_t* q = quad(vi(is()), offset);
			if (!q)
				return;
			// If the mask selects several lanes each one overwrites the last, so the value from
			// the highest selected component stays. Only the low 16 bits of the word are kept, and
			// no backup is taken, unlike in intOp.
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
				{
					uint32_t w;
					std::memcpy(&w, q + c * 4, 4);
					setVi(t, w);
				}
		}
		static void iswAt(int32_t offset)
		{
			uint8_t* q = quad(vi(is()), offset);
			if (!q)
				return;
			// Goes to memory as a full 32-bit word with a zero upper half.
			const uint32_t v = vi(it());
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					std::memcpy(q + c * 4, &v, 4);
		}
		static void ilw() { ilwAt(imm11()); }
		static void ilwr() { ilwAt(0); }
		static void isw() { iswAt(imm11()); }
		static void iswr() { iswAt(0); }

		template <int Op>
		static void intOp()
		{
			// 0 IADD, 1 ISUB, 2 IAND, 3 IOR write id; 4 IADDI, 5 IADDIU, 6 ISUBIU write it.
			const uint32_t d = Op < 4 ? id() : it();
			if (!d)
				return;
			// Has to see the destination before setVi changes it.
			backupVi(d);
			const uint32_t a = vi(is()), b = vi(it());
			uint32_t r = 0;
			switch (Op)
			{
				case 0: r = a + b; break;
				case 1: r = a - b; break;
				case 2: r = a & b; break;
				case 3: r = a | b; break;
				// The five-bit immediate sits in bits 6 to 10. Shifting it to the top and back
				// extends its sign, so 0x1f adds -1.
				case 4: r = a + static_cast<uint32_t>(static_cast<int32_t>(code() << 21) >> 27); break;
				case 5: r = a + imm15(); break;
				default: r = a - imm15(); break;
			}
			setVi(d, r);
		}

		static void move()
		{
			const uint32_t t = ft();
			if (!t)
				return;
			VuRegisterFile& f = R();
			// Moves raw bits: denormals and exponent 0xff patterns pass through unconditioned, and
			// no flags change.
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					f.vf[t].u[c] = f.vf[fs()].u[c];
		}
		static void mr32()
		{
			const uint32_t t = ft();
			if (!t)
				return;
			VuRegisterFile& f = R();
			// Copies the source first, because with ft equal to fs the w lane would otherwise read
			// an x already replaced. (1,2,3,4) becomes (2,3,4,1).
			const VuVector s = f.vf[fs()];
			const uint32_t rotated[4] = {s.u[1], s.u[2], s.u[3], s.u[0]};
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					f.vf[t].u[c] = rotated[c];
		}
		static void splat(uint32_t value)
		{
			const uint32_t t = ft();
			if (!t)
				return;
			for (int c = 0; c < 4; c++)
				if (dest() & (8 >> c))
					R().vf[t].u[c] = value;
		}
		// The register is taken as a signed 16-bit number and widened to a 32-bit integer: 0xffff
		// fills the lanes with 0xffffffff. No conversion to float takes place.
		static void mfir() { splat(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(vi(is()))))); }
		static void mtir()
		{
			const uint32_t t = it();
			if (!t)
				return;
			backupVi(t);
			// Takes the low 16 bits of the float's pattern, not a converted number: 1.0
			// (0x3f800000) gives 0.
			setVi(t, R().vf[fs()].u[fsf()]);
		}
		static void mfp()
		{
			if (ft())
				splat(R().vi[kVuP].u[0]);
		}
		static void xitop()
		{
			if (it())
				setVi(it(), vifRegisterImage[isVu1File() ? 1 : 0][kVifImageItop]);
		}
		static void xtop()
		{
			if (Unit == 1 && it())
				setVi(it(), vifRegisterImage[1][kVifImageTop]);
		}
		static void xgkick()
		{
			if (Unit != 1)
				return;
			VuRegisterFile& f = R();
			// A transfer still in progress is handed to vuXgkickTransfer before the lines below
			// overwrite its address and counters.
			if (f.xgkick.active)
				vuXgkickTransfer(0, true);
			if (!f.dataMemory)
				return;
			VuXgkickState& x = f.xgkick;
			x.address = (vi(is()) & 0x3ffu) << 4;
			x.active = 1;
			x.endOfPacket = 0;
			// Bytes left before the end of the 16 KB data memory. A register value of 0x3ff gives
			// address 0x3ff0 and room for 16 bytes.
			x.room = 0x4000 - x.address;
			x.remaining = 0;
			x.lastCycle = f.cycle;
			x.credit = 1;
			// The kick belongs to VU1, yet the status bit goes into VU0's copy of the register.
			vu0Regs->vi[kVuVpuStat].u[0] |= 0x1000u;
		}

		// R holds 23 random bits under the exponent of 1.0, so read as a float it lies in the
		// range from 1 up to but not including 2. The other writers of R here keep that form.
		static void rinit() { R().vi[kVuR].u[0] = (R().vf[fs()].u[fsf()] & 0x7fffffu) | 0x3f800000u; }
		static void rxor()
		{
			uint32_t& r = R().vi[kVuR].u[0];
			r = ((R().vf[fs()].u[fsf()] ^ r) & 0x7fffffu) | 0x3f800000u;
		}
		static void rget()
		{
			if (ft())
				splat(R().vi[kVuR].u[0]);
		}
		static void rnext()
		{
			// With ft 0 the generator does not advance either.
			if (!ft())
				return;
			uint32_t& r = R().vi[kVuR].u[0];
			// A shift register step: the bits move up by one and the new low bit is bit 4 xor bit
			// 22. From 0x3f800010 the feedback is 1, giving 0x3f800021.
			r = (((r << 1) ^ (((r >> 4) ^ (r >> 22)) & 1u)) & 0x7fffffu) | 0x3f800000u;
			splat(r);
		}

		static uint32_t status16() { return R().vi[kVuStatus].u[0]; }
		static void fsand()
		{
			if (it())
				setVi(it(), imm12() & status16() & 0xfffu);
		}
		static void fsor()
		{
			if (it())
				setVi(it(), (imm12() | status16()) & 0xfffu);
		}
		static void fseq()
		{
			if (it())
				setVi(it(), (status16() & 0xfffu) == imm12() ? 1 : 0);
		}
		// Replaces only bits 6 to 11; the low six bits of the working flag stay as they are.
		static void fsset() { R().statusFlag = (R().statusFlag & 0x3fu) | (imm12() & 0xfc0u); }
		static void fmand()
		{
			// Reads the MAC copy in vi[], so a result still held in macFlag is not seen.
			if (it())
				setVi(it(), vi(is()) & R().vi[kVuMac].u[0]);
		}
		static void fmor()
		{
			if (it())
				setVi(it(), vi(is()) | R().vi[kVuMac].u[0]);
		}
		static void fmeq()
		{
			if (it())
				setVi(it(), (R().vi[kVuMac].u[0] & 0xffffu) == vi(is()) ? 1 : 0);
		}
		static uint32_t clip18() { return R().vi[kVuClip].u[0]; }
		// The 24-bit immediate leaves no room for a register field, so the result goes to VI1.
		static void fcand() { setVi(1, (imm24() & clip18()) ? 1 : 0); }
		// Yields 1 only if immediate and flag together cover all 24 bits.
		static void fcor() { setVi(1, ((imm24() | clip18()) & 0xffffffu) == 0xffffffu ? 1 : 0); }
		static void fceq() { setVi(1, (clip18() & 0xffffffu) == imm24() ? 1 : 0); }
		static void fcset() { R().clipFlag = imm24(); }
		static void fcget()
		{
			// Twelve bits hold the two most recent clip results.
			if (it())
				setVi(it(), clip18() & 0xfffu);
		}

		static void takeBranch(uint32_t target)
		{
			VuRegisterFile& f = R();
			// A count of 1 means an earlier branch is about to take effect. Its target must
			// survive, so the new one is parked as a delayed branch; otherwise a count of 2 leaves
			// one instruction between the branch and its target.
			if (f.branchCountdown == 1)
			{
				f.delayedBranchTarget = target;
				f.takeDelayedBranch = 1;
			}
			else
			{
				f.branchCountdown = 2;
				f.branchTarget = target;
			}
		}
		static uint32_t relativeTarget()
		{
			// The offset counts 8-byte instructions from the current TPC and wraps within micro
			// memory. On VU1, TPC 0x10 with offset -3 gives 0x3ff8.
			return (R().vi[kVuTpc].u[0] + static_cast<uint32_t>(imm11() * 8)) & (isVu1File() ? 0x3fffu : 0xfffu);
		}
		static void link()
		{
			if (!it())
				return;
			const VuRegisterFile& f = R();
			// Inside the delay slot of a pending branch, the next instruction in sequence belongs
			// to that branch's target, so the return address counts from there. Links are stored
			// in 8-byte units: a TPC of 0x40 gives 9, and jr multiplies by 8 again.
			const uint32_t base = f.branchCountdown == 1 ? f.branchTarget : f.vi[kVuTpc].u[0];
			setVi(it(), (base + 8) / 8);
		}
		static void b() { takeBranch(relativeTarget()); }
		static void bal()
		{
			link();
			takeBranch(relativeTarget());
		}
		static void jr() { takeBranch(vi(is()) * 8); }
		static void jalr()
		{
			// Read before link, since the link register may be the one that holds the target.
			const uint32_t target = vi(is()) * 8;
			link();
			takeBranch(target);
		}
		template <int Cond>
		static void condBranch()
		{
			// Uses the saved value of a recently written register, if there is one, and not the
			// current one. The tests against zero treat it as signed, so 0xffff counts as -1;
			// equality compares the plain 16 bits.
			const uint32_t s = branchVi(is());
			const int16_t sv = static_cast<int16_t>(s);
			bool taken = false;
			switch (Cond)
			{
				case 0: taken = s == branchVi(it()); break;
				case 1: taken = s != branchVi(it()); break;
				case 2: taken = sv < 0; break;
				case 3: taken = sv > 0; break;
				case 4: taken = sv <= 0; break;
				default: taken = sv >= 0; break;
			}
			if (taken)
				takeBranch(relativeTarget());
		}

		// --- FDIV ---
		static void div()
		{
			VuRegisterFile& f = R();
			// Drops the two divide flags of the previous operation, so the success path can return
			// without touching them.
			f.statusFlag &= ~0x30u;
			const uint32_t rs = f.vf[fs()].u[fsf()], rt = f.vf[ft()].u[ftf()];
			const float a = cond(rs), b = cond(rt);
			// Taken from the raw operands, so the sign is right even where conditioning turned one
			// into a zero.
			const uint32_t sign = (rs ^ rt) & 0x80000000u;
			if (b != 0.0f)
			{
				const float q = a / b;
				f.q.u[0] = condResult(q);
				return;
			}
			// A denormal divisor has become zero by now and lands here too. -3 / 0 sets 0x20 and
			// gives 0xff7fffff; 0 / 0 sets 0x10 and still gives the largest finite value with the
			// combined sign.
			f.statusFlag |= (a != 0.0f) ? 0x20u : 0x10u;
			f.q.u[0] = sign | 0x7f7fffffu;
		}
		static void sqrt()
		{
			VuRegisterFile& f = R();
			f.statusFlag &= ~0x30u;
			const float b = cond(f.vf[ft()].u[ftf()]);
			// A negative input is flagged but its magnitude is still used: -4 gives 2 with 0x10
			// set. Negative zero does not compare below zero and stays unflagged.
			if (b < 0.0f)
				f.statusFlag |= 0x10u;
			f.q.u[0] = condResult(std::sqrt(std::fabs(b)));
		}
		static void rsqrt()
		{
			VuRegisterFile& f = R();
			f.statusFlag &= ~0x30u;
			const uint32_t rs = f.vf[fs()].u[fsf()], rt = f.vf[ft()].u[ftf()];
			const float a = cond(rs), b = cond(rt);
			const uint32_t sign = (rs ^ rt) & 0x80000000u;
			if (b != 0.0f)
			{
				if (b < 0.0f)
					f.statusFlag |= 0x10u;
				const float root = std::sqrt(std::fabs(b));
				const float q = a / root;
				f.q.u[0] = condResult(q);
				return;
			}
			// Unlike in div, a zero divisor sets 0x20 whatever the numerator is, and 0 over 0
			// gives a signed zero with both flags set.
			f.statusFlag |= 0x20u;
			if (a != 0.0f)
				f.q.u[0] = sign | 0x7f7fffffu;
			else
			{
				f.q.u[0] = sign;
				f.statusFlag |= 0x10u;
			}
		}

		// --- EFU ---
		static float comp(int c) { return cond(R().vf[fs()].u[c]); }
		static float scalar() { return cond(R().vf[fs()].u[fsf()]); }
		static float sumOfSquares()
		{
			const float x = comp(0), y = comp(1), z = comp(2);
			// The order (y*y + x*x) + z*z matters, because float addition is not associative and
			// another grouping can change the last bit.
			const float yy = y * y, xx = x * x, zz = z * z;
			const float s = yy + xx;
			return s + zz;
		}
		// Stores the bits as they are; callers that want the result conditioned write p through
		// condResult instead.
		static void setP(float v) { R().p.u[0] = std::bit_cast<uint32_t>(v); }
		static void esadd() { setP(sumOfSquares()); }
		static void ersadd()
		{
			const float s = sumOfSquares();
			// A zero sum is passed through, which avoids a division that would give infinity.
			setP(s != 0.0f ? 1.0f / s : s);
		}
		static void eleng()
		{
			const float s = sumOfSquares();
			// Squares are not negative, so the test fails only for a NaN, which is then stored
			// unchanged.
			setP(s >= 0.0f ? std::sqrt(s) : s);
		}
		static void erleng()
		{
			const float s = sumOfSquares();
			if (s >= 0.0f)
			{
				const float r = std::sqrt(s);
				setP(r != 0.0f ? 1.0f / r : r);
			}
			else
				setP(s);
		}
		static void esum()
		{
			const float s1 = comp(1) + comp(0);
			const float s2 = s1 + comp(2);
			setP(s2 + comp(3));
		}
		static void ercpr()
		{
			const float c = scalar();
			setP(c != 0.0f ? static_cast<float>(1.0 / static_cast<double>(c)) : c);
		}
		static void esqrt()
		{
			const float c = scalar();
			// A negative input comes back unchanged, so -4 gives -4; ersqrt treats it the same
			// way.
			setP(c >= 0.0f ? std::sqrt(c) : c);
		}
		static void ersqrt()
		{
			const float c = scalar();
			if (c >= 0.0f)
			{
				const float r = std::sqrt(c);
				setP(r != 0.0f ? 1.0f / r : r);
			}
			else
				setP(c);
		}
		static void esin() { R().p.u[0] = condResult(vuefu::sinSeries(scalar())); }
		static void eatan() { R().p.u[0] = condResult(vuefu::atanSeries(scalar())); }
		template <int C>
		static void eatanPair()
		{
			const float x = comp(0);
			// Without this test the division below would give an infinity or a NaN. comp flushes
			// denormals, so those count as zero here too. C selects the numerator, 1 for y and 2
			// for z.
			if (x == 0.0f)
			{
				R().p.u[0] = 0;
				return;
			}
			const float t = comp(C) / x;
			R().p.u[0] = condResult(vuefu::atanSeries(t));
		}
		static void eexp() { setP(expReciprocal(scalar())); }

		template <int S>
		static void lowerSpecialDispatch();
		static void lowerSpecial();

		// --- register-use handlers ---
		static uint8_t destMask() { return static_cast<uint8_t>(dest()); }
		static uint8_t bit(uint32_t r) { return static_cast<uint8_t>(r); }
		static uint8_t lane(uint32_t selector) { return static_cast<uint8_t>(8u >> selector); }
		// Sets all the fields used here except cycles, so a handler that needs a count assigns it
		// separately. A VF number of 0 with a zero mask stands for no register. viWrite and viRead
		// are bit sets: one bit per integer register, next to the kVuUse bits for Q, P, I, R and
		// the flags.
		static void fill(VuRegisterUse& u, uint8_t pipe, uint8_t w, uint8_t wm, uint8_t r0, uint8_t m0, uint8_t r1,
			uint8_t m1, uint32_t viW, uint32_t viR)
		{
			u.pipe = pipe;
			u.vfWrite = w;
			u.vfWriteMask = wm;
			u.vfRead0 = r0;
			u.vfRead0Mask = m0;
			u.vfRead1 = r1;
			u.vfRead1Mask = m1;
			u.viWrite = viW;
			u.viRead = viR;
		}
		template <int O, bool A, int Bc>
		static void useArith(VuRegisterUse& u)
		{
			const uint8_t m = destMask();
			// An accumulator target is reported as VF0, and none of these handlers reports a read
			// of the accumulator. A broadcast form lists just the one lane of ft that it reads.
			const uint8_t w = A ? 0 : bit(fd());
			if (O == kFull)
				fill(u, kVuPipeFmac, w, m, bit(fs()), m, bit(ft()), m, 0, 0);
			else if (O == kBc)
				fill(u, kVuPipeFmac, w, m, bit(fs()), m, bit(ft()), lane(Bc), 0, 0);
			else
				fill(u, kVuPipeFmac, w, m, bit(fs()), m, 0, 0, 0, O == kQ ? kVuUseQ : kVuUseI);
		}
		static void useOuter(VuRegisterUse& u, bool toAcc)
		{
			fill(u, kVuPipeFmac, toAcc ? 0 : bit(fd()), 0xe, bit(fs()), 0xe, bit(ft()), 0xe, 0, 0);
		}
		static void useOpmsub(VuRegisterUse& u) { useOuter(u, false); }
		static void useOpmula(VuRegisterUse& u) { useOuter(u, true); }
		static void useConvert(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, bit(ft()), destMask(), bit(fs()), destMask(), 0, 0xff, 0, 0);
		}
		static void useClip(VuRegisterUse& u)
		{
			// The clip flag is both read and written, because the new result is shifted in below
			// the old ones. The masks are xyz for fs and w for ft.
			fill(u, kVuPipeFmac, 0, 0, bit(fs()), 0xe, bit(ft()), 0x1, kVuUseClip, kVuUseClip);
		}
		// Leaves the record as the caller prepared it, so its initial values decide what an empty
		// slot means.
		static void useNone(VuRegisterUse&) {}
		template <int E>
		static void useUpperExt(VuRegisterUse& u);

		static uint32_t viBit(uint32_t r) { return 1u << (r & 15); }
		static void useMove(VuRegisterUse& u)
		{
			if (!ft())
				return;
			fill(u, kVuPipeFmac, bit(ft()), destMask(), bit(fs()), destMask(), 0, 0, 0, 0);
		}
		static void useMr32(VuRegisterUse& u)
		{
			const uint8_t m = destMask();
			// Each lane reads its right-hand neighbour and w reads x, so the read mask is the
			// write mask rotated. Writing x and w (0x9) gives 0xc, a read of y and x.
			const uint8_t rotated = static_cast<uint8_t>(((m >> 1) | (m << 3)) & 0xf);
			fill(u, kVuPipeFmac, bit(ft()), m, bit(fs()), rotated, 0, 0xff, 0, 0);
		}
		static void useLq(VuRegisterUse& u) { fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, 0, viBit(is())); }
		static void useLqid(VuRegisterUse& u)
		{
			// The address register is listed as both read and written, since it is stepped by the
			// same instruction.
			fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, viBit(is()), viBit(is()));
		}
		static void useSq(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, bit(fs()), destMask(), 0, 0, 0, viBit(it())); }
		static void useSqid(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, 0, 0, bit(fs()), destMask(), 0, 0, viBit(it()), viBit(it()));
		}
		static void useIlw(VuRegisterUse& u)
		{
			fill(u, kVuPipeIalu, 0, 0, 0, 0, 0, 0, viBit(it()), viBit(is()));
			// Comes on top of the fill above, which does not touch the cycle count.
			u.cycles = 4;
		}
		static void useIsw(VuRegisterUse& u) { fill(u, kVuPipeIalu, 0, 0, 0, 0, 0, 0, 0, viBit(it()) | viBit(is())); }
		static void useIntRR(VuRegisterUse& u)
		{
			fill(u, kVuPipeIalu, 0, 0, 0, 0, 0, 0, viBit(id()), viBit(it()) | viBit(is()));
			u.cycles = 0;
		}
		static void useIntRI(VuRegisterUse& u)
		{
			fill(u, kVuPipeIalu, 0, 0, 0, 0, 0, 0, viBit(it()), viBit(is()));
			u.cycles = 0;
		}
		static void useMfir(VuRegisterUse& u) { fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, 0, viBit(is())); }
		static void useMtir(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, 0, 0, bit(fs()), lane(fsf()), 0, 0, viBit(it()), 0);
		}
		static void useRinit(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, bit(fs()), lane(fsf()), 0, 0, kVuUseR, 0); }
		static void useRxor(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, 0, 0, bit(fs()), lane(fsf()), 0, 0, kVuUseR, kVuUseR);
		}
		static void useRget(VuRegisterUse& u) { fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, 0, kVuUseR); }
		static void useRnext(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, kVuUseR, kVuUseR);
		}
		static void useMfp(VuRegisterUse& u) { fill(u, kVuPipeFmac, bit(ft()), destMask(), 0, 0, 0, 0, 0, kVuUseP); }
		static void useDiv(VuRegisterUse& u)
		{
			fill(u, kVuPipeFdiv, 0, 0, bit(fs()), lane(fsf()), bit(ft()), lane(ftf()), kVuUseQ, 0);
			// The square root below takes the same 7 cycles, the reciprocal root 13.
			u.cycles = 7;
		}
		static void useSqrt(VuRegisterUse& u)
		{
			fill(u, kVuPipeFdiv, 0, 0, 0, 0, bit(ft()), lane(ftf()), kVuUseQ, 0);
			u.cycles = 7;
		}
		static void useRsqrt(VuRegisterUse& u)
		{
			fill(u, kVuPipeFdiv, 0, 0, bit(fs()), lane(fsf()), bit(ft()), lane(ftf()), kVuUseQ, 0);
			u.cycles = 13;
		}
		// WAITQ has no handler of its own in the execution table; naming the FDIV pipe here is all
		// it contributes.
		static void useWaitq(VuRegisterUse& u) { u.pipe = kVuPipeFdiv; }
		// For the EFU operations that read whole vectors, with the latency as template argument.
		// useEfuScalar differs in listing only the lane chosen by the fsf field.
		template <int Cycles>
		static void useEfuVector(VuRegisterUse& u)
		{
			fill(u, kVuPipeEfu, 0, 0, bit(fs()), destMask(), 0, 0, kVuUseP, 0);
			u.cycles = Cycles;
		}
		template <int Cycles>
		static void useEfuScalar(VuRegisterUse& u)
		{
			fill(u, kVuPipeEfu, 0, 0, bit(fs()), lane(fsf()), 0, 0, kVuUseP, 0);
			u.cycles = Cycles;
		}
		static void useWaitp(VuRegisterUse& u)
		{
			u.pipe = kVuPipeEfu;
			u.cycles = 0;
		}
		static void useFsRead(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, viBit(it()), kVuUseStatus); }
		static void useFsset(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, kVuUseStatus, 0); }
		static void useFmRead(VuRegisterUse& u)
		{
			fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, viBit(it()), kVuUseMac | viBit(is()));
		}
		// Reports VI1 as written, matching the fixed target of fcand, fcor and fceq.
		static void useFcRead(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, viBit(1), kVuUseClip); }
		static void useFcset(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, kVuUseClip, 0); }
		static void useFcget(VuRegisterUse& u) { fill(u, kVuPipeFmac, 0, 0, 0, 0, 0, 0, viBit(it()), kVuUseClip); }
		static void useB(VuRegisterUse& u) { u.pipe = kVuPipeBranch; }
		static void useBal(VuRegisterUse& u) { fill(u, kVuPipeBranch, 0, 0, 0, 0, 0, 0, viBit(it()), 0); }
		static void useJr(VuRegisterUse& u) { fill(u, kVuPipeBranch, 0, 0, 0, 0, 0, 0, 0, viBit(is())); }
		static void useJalr(VuRegisterUse& u) { fill(u, kVuPipeBranch, 0, 0, 0, 0, 0, 0, viBit(it()), viBit(is())); }
		static void useBranch2(VuRegisterUse& u)
		{
			fill(u, kVuPipeBranch, 0, 0, 0, 0, 0, 0, 0, viBit(it()) | viBit(is()));
		}
		static void useXtop(VuRegisterUse& u)
		{
			fill(u, kVuPipeIalu, 0, 0, 0, 0, 0, 0, viBit(it()), 0);
			u.cycles = 0;
		}
		static void useXgkick(VuRegisterUse& u) { fill(u, kVuPipeXgkick, 0, 0, 0, 0, 0, 0, 0, viBit(is())); }

		template <int S>
		static void useLowerSpecialDispatch(VuRegisterUse& u);
		static void useLowerSpecial(VuRegisterUse& u);
		template <int E>
		static void useUpperExtDispatch(VuRegisterUse& u);
	};

	template <typename T, size_t N>
	struct Entry
	{
		size_t index;
		T handler;
	};

	// Fills all slots with the fallback and then places the listed handlers, so an unlisted code
	// runs the fallback and a repeated index would keep its last entry. Evaluated at compile time,
	// an index outside the table is an error and not a stray write.
	template <typename T, size_t N, size_t M>
	constexpr std::array<T, N> table(T fallback, const Entry<T, N> (&entries)[M])
	{
		std::array<T, N> t{};
		for (auto& e : t)
			e = fallback;
		for (const auto& e : entries)
			t[e.index] = e.handler;
		return t;
	}

	// The lower codes 0x3C..0x3F: bits 6-10 pick one of these rows, the low
	// two bits its column.
	constexpr size_t kLowerExtCodes[] = {12, 13, 14, 15, 16, 25, 26, 27, 28, 29, 30, 31};
	// The row arrays of makeLowerExt and makeLowerExtUse must follow the order of kLowerExtCodes.
	// A new code needs a row at the same position in both.
	constexpr size_t kLowerExtRows = std::size(kLowerExtCodes);

	template <typename T>
	constexpr std::array<T, 32> lowerExtTable(T fallback, const T (&rows)[kLowerExtRows][4], int column)
	{
		std::array<T, 32> t{};
		for (auto& e : t)
			e = fallback;
		// Row 2 belongs to code 14, so column 1 puts the square root in slot 14 of the table for
		// 0x3D.
		for (size_t i = 0; i < kLowerExtRows; i++)
			t[kLowerExtCodes[i]] = rows[i][column];
		return t;
	}

	// --- upper tables ---
	template <int U>
	constexpr std::array<VuExecHandler, 64> makeUpper()
	{
		using O = Ops<U>;
		std::array<VuExecHandler, 64> t{};
		for (auto& e : t)
			e = &O::none;
		const VuExecHandler bc[7][4] = {
			{&O::template arith<kAdd, kBc, false, 0>, &O::template arith<kAdd, kBc, false, 1>, &O::template arith<kAdd, kBc, false, 2>, &O::template arith<kAdd, kBc, false, 3>},
			{&O::template arith<kSub, kBc, false, 0>, &O::template arith<kSub, kBc, false, 1>, &O::template arith<kSub, kBc, false, 2>, &O::template arith<kSub, kBc, false, 3>},
			{&O::template arith<kMadd, kBc, false, 0>, &O::template arith<kMadd, kBc, false, 1>, &O::template arith<kMadd, kBc, false, 2>, &O::template arith<kMadd, kBc, false, 3>},
			{&O::template arith<kMsub, kBc, false, 0>, &O::template arith<kMsub, kBc, false, 1>, &O::template arith<kMsub, kBc, false, 2>, &O::template arith<kMsub, kBc, false, 3>},
			{&O::template maxMini<true, kBc, 0>, &O::template maxMini<true, kBc, 1>, &O::template maxMini<true, kBc, 2>, &O::template maxMini<true, kBc, 3>},
			{&O::template maxMini<false, kBc, 0>, &O::template maxMini<false, kBc, 1>, &O::template maxMini<false, kBc, 2>, &O::template maxMini<false, kBc, 3>},
			{&O::template arith<kMul, kBc, false, 0>, &O::template arith<kMul, kBc, false, 1>, &O::template arith<kMul, kBc, false, 2>, &O::template arith<kMul, kBc, false, 3>},
		};
		// Seven families of four components fill slots 0 to 27: family 2 with component 1 is slot
		// 9, the multiply-add with y broadcast.
		for (int k = 0; k < 7; k++)
			for (int b = 0; b < 4; b++)
				t[k * 4 + b] = bc[k][b];
		t[28] = &O::template arith<kMul, kQ, false, 0>;
		t[29] = &O::template maxMini<true, kI, 0>;
		t[30] = &O::template arith<kMul, kI, false, 0>;
		t[31] = &O::template maxMini<false, kI, 0>;
		t[32] = &O::template arith<kAdd, kQ, false, 0>;
		t[33] = &O::template arith<kMadd, kQ, false, 0>;
		t[34] = &O::template arith<kAdd, kI, false, 0>;
		t[35] = &O::template arith<kMadd, kI, false, 0>;
		t[36] = &O::template arith<kSub, kQ, false, 0>;
		t[37] = &O::template arith<kMsub, kQ, false, 0>;
		t[38] = &O::template arith<kSub, kI, false, 0>;
		t[39] = &O::template arith<kMsub, kI, false, 0>;
		t[40] = &O::template arith<kAdd, kFull, false, 0>;
		t[41] = &O::template arith<kMadd, kFull, false, 0>;
		t[42] = &O::template arith<kMul, kFull, false, 0>;
		t[43] = &O::template maxMini<true, kFull, 0>;
		t[44] = &O::template arith<kSub, kFull, false, 0>;
		t[45] = &O::template arith<kMsub, kFull, false, 0>;
		t[46] = &O::opmsub;
		t[47] = &O::template maxMini<false, kFull, 0>;
		// The last four codes lead to second-level tables, chosen by the low two bits and indexed
		// by bits 6 to 10.
		t[60] = &O::template upperExt<0>;
		t[61] = &O::template upperExt<1>;
		t[62] = &O::template upperExt<2>;
		t[63] = &O::template upperExt<3>;
		return t;
	}

	template <int U, int E>
	constexpr std::array<VuExecHandler, 32> makeUpperExt()
	{
		using O = Ops<U>;
		std::array<VuExecHandler, 32> t{};
		for (auto& e : t)
			e = &O::none;
		// E, the low two bits of the opcode, serves as the broadcast component in these rows and
		// as the scale index for itof and ftoi: row 4 with E = 2 converts with the factor 2^-12.
		t[0] = &O::template arith<kAdd, kBc, true, E>;
		t[1] = &O::template arith<kSub, kBc, true, E>;
		t[2] = &O::template arith<kMadd, kBc, true, E>;
		t[3] = &O::template arith<kMsub, kBc, true, E>;
		t[4] = &O::template itof<E>;
		t[5] = &O::template ftoi<E>;
		t[6] = &O::template arith<kMul, kBc, true, E>;
		// From row 7 on the columns are unrelated operations, so each row is written out and E
		// picks one.
		const VuExecHandler row7[4] = {&O::template arith<kMul, kQ, true, 0>, &O::abs, &O::template arith<kMul, kI, true, 0>, &O::clip};
		const VuExecHandler row8[4] = {&O::template arith<kAdd, kQ, true, 0>, &O::template arith<kMadd, kQ, true, 0>, &O::template arith<kAdd, kI, true, 0>, &O::template arith<kMadd, kI, true, 0>};
		const VuExecHandler row9[4] = {&O::template arith<kSub, kQ, true, 0>, &O::template arith<kMsub, kQ, true, 0>, &O::template arith<kSub, kI, true, 0>, &O::template arith<kMsub, kI, true, 0>};
		const VuExecHandler row10[4] = {&O::template arith<kAdd, kFull, true, 0>, &O::template arith<kMadd, kFull, true, 0>, &O::template arith<kMul, kFull, true, 0>, &O::none};
		const VuExecHandler row11[4] = {&O::template arith<kSub, kFull, true, 0>, &O::template arith<kMsub, kFull, true, 0>, &O::opmula, &O::none};
		t[7] = row7[E];
		t[8] = row8[E];
		t[9] = row9[E];
		t[10] = row10[E];
		t[11] = row11[E];
		return t;
	}

	template <int U>
	constexpr std::array<VuUseHandler, 64> makeUpperUse()
	{
		using O = Ops<U>;
		std::array<VuUseHandler, 64> t{};
		for (auto& e : t)
			e = &O::useNone;
		// MAX and MINI share these slots with the arithmetic forms, as their register use is the
		// same.
		for (int k = 0; k < 7; k++)
		{
			t[k * 4 + 0] = &O::template useArith<kBc, false, 0>;
			t[k * 4 + 1] = &O::template useArith<kBc, false, 1>;
			t[k * 4 + 2] = &O::template useArith<kBc, false, 2>;
			t[k * 4 + 3] = &O::template useArith<kBc, false, 3>;
		}
		const int qForms[] = {28, 32, 33, 36, 37};
		const int iForms[] = {29, 30, 31, 34, 35, 38, 39};
		for (int i : qForms)
			t[i] = &O::template useArith<kQ, false, 0>;
		for (int i : iForms)
			t[i] = &O::template useArith<kI, false, 0>;
		for (int i = 40; i < 48; i++)
			t[i] = &O::template useArith<kFull, false, 0>;
		// Has to follow the loop above, which also writes slot 46. The outer product uses xyz
		// whatever the mask field says, so the general form would report the wrong lanes.
		t[46] = &O::useOpmsub;
		t[60] = &O::template useUpperExtDispatch<0>;
		t[61] = &O::template useUpperExtDispatch<1>;
		t[62] = &O::template useUpperExtDispatch<2>;
		t[63] = &O::template useUpperExtDispatch<3>;
		return t;
	}

	template <int U, int E>
	constexpr std::array<VuUseHandler, 32> makeUpperExtUse()
	{
		using O = Ops<U>;
		std::array<VuUseHandler, 32> t{};
		for (auto& e : t)
			e = &O::useNone;
		t[0] = t[1] = t[2] = t[3] = t[6] = &O::template useArith<kBc, true, E>;
		t[4] = t[5] = &O::useConvert;
		const VuUseHandler row7[4] = {&O::template useArith<kQ, true, 0>, &O::useConvert, &O::template useArith<kI, true, 0>, &O::useClip};
		const VuUseHandler row89[4] = {&O::template useArith<kQ, true, 0>, &O::template useArith<kQ, true, 0>, &O::template useArith<kI, true, 0>, &O::template useArith<kI, true, 0>};
		const VuUseHandler row10[4] = {&O::template useArith<kFull, true, 0>, &O::template useArith<kFull, true, 0>, &O::template useArith<kFull, true, 0>, &O::useNone};
		const VuUseHandler row11[4] = {&O::template useArith<kFull, true, 0>, &O::template useArith<kFull, true, 0>, &O::useOpmula, &O::useNone};
		t[7] = row7[E];
		t[8] = t[9] = row89[E];
		t[10] = row10[E];
		t[11] = row11[E];
		return t;
	}

	// --- lower tables ---
	template <int U>
	constexpr std::array<VuExecHandler, 128> makeLower()
	{
		using O = Ops<U>;
		using E = Entry<VuExecHandler, 128>;
		// Each code here has its counterpart in makeLowerUse. One added only here would execute
		// but tell the pipeline nothing about its registers.
		const E entries[] = {{0x00, &O::lq}, {0x01, &O::sq}, {0x04, &O::ilw}, {0x05, &O::isw},
			{0x08, &O::template intOp<5>}, {0x09, &O::template intOp<6>}, {0x10, &O::fceq}, {0x11, &O::fcset},
			{0x12, &O::fcand}, {0x13, &O::fcor}, {0x14, &O::fseq}, {0x15, &O::fsset}, {0x16, &O::fsand},
			{0x17, &O::fsor}, {0x18, &O::fmeq}, {0x1a, &O::fmand}, {0x1b, &O::fmor}, {0x1c, &O::fcget},
			{0x20, &O::b}, {0x21, &O::bal}, {0x24, &O::jr}, {0x25, &O::jalr}, {0x28, &O::template condBranch<0>},
			{0x29, &O::template condBranch<1>}, {0x2c, &O::template condBranch<2>}, {0x2d, &O::template condBranch<3>},
			{0x2e, &O::template condBranch<4>}, {0x2f, &O::template condBranch<5>}, {0x40, &O::lowerSpecial}};
		return table<VuExecHandler, 128>(&O::none, entries);
	}

	template <int U>
	constexpr std::array<VuExecHandler, 64> makeLowerSpecial()
	{
		using O = Ops<U>;
		using E = Entry<VuExecHandler, 64>;
		// The intOp numbers do not follow the codes: 0x32 is the form with the five-bit immediate,
		// number 4, which writes it and not id.
		const E entries[] = {{0x30, &O::template intOp<0>}, {0x31, &O::template intOp<1>},
			{0x32, &O::template intOp<4>}, {0x34, &O::template intOp<2>}, {0x35, &O::template intOp<3>},
			{0x3c, &O::template lowerSpecialDispatch<0>}, {0x3d, &O::template lowerSpecialDispatch<1>},
			{0x3e, &O::template lowerSpecialDispatch<2>}, {0x3f, &O::template lowerSpecialDispatch<3>}};
		return table<VuExecHandler, 64>(&O::none, entries);
	}

	template <int U, int X>
	constexpr std::array<VuExecHandler, 32> makeLowerExt()
	{
		using O = Ops<U>;
		const VuExecHandler none = &O::none;
		const VuExecHandler rows[kLowerExtRows][4] = {
			/*12*/ {&O::move, &O::mr32, none, none},
			/*13*/ {&O::lqi, &O::sqi, &O::lqd, &O::sqd},
			/*14*/ {&O::div, &O::sqrt, &O::rsqrt, none},
			/*15*/ {&O::mtir, &O::mfir, &O::ilwr, &O::iswr},
			/*16*/ {&O::rnext, &O::rget, &O::rinit, &O::rxor},
			/*25*/ {&O::mfp, none, none, none},
			/*26*/ {&O::xtop, &O::xitop, none, none},
			/*27*/ {&O::xgkick, none, none, none},
			/*28*/ {&O::esadd, &O::ersadd, &O::eleng, &O::erleng},
			/*29*/ {&O::template eatanPair<1>, &O::template eatanPair<2>, &O::esum, none},
			/*30*/ {&O::esqrt, &O::ersqrt, &O::ercpr, none},
			/*31*/ {&O::esin, &O::eatan, &O::eexp, none},
		};
		return lowerExtTable(none, rows, X);
	}

	template <int U>
	constexpr std::array<VuUseHandler, 128> makeLowerUse()
	{
		using O = Ops<U>;
		using E = Entry<VuUseHandler, 128>;
		// Branches that compare one register with zero share useJr, since they too read just is;
		// the two that compare a pair use useBranch2.
		const E entries[] = {{0x00, &O::useLq}, {0x01, &O::useSq}, {0x04, &O::useIlw}, {0x05, &O::useIsw},
			{0x08, &O::useIntRI}, {0x09, &O::useIntRI}, {0x10, &O::useFcRead}, {0x11, &O::useFcset},
			{0x12, &O::useFcRead}, {0x13, &O::useFcRead}, {0x14, &O::useFsRead}, {0x15, &O::useFsset},
			{0x16, &O::useFsRead}, {0x17, &O::useFsRead}, {0x18, &O::useFmRead}, {0x1a, &O::useFmRead},
			{0x1b, &O::useFmRead}, {0x1c, &O::useFcget}, {0x20, &O::useB}, {0x21, &O::useBal}, {0x24, &O::useJr},
			{0x25, &O::useJalr}, {0x28, &O::useBranch2}, {0x29, &O::useBranch2}, {0x2c, &O::useJr},
			{0x2d, &O::useJr}, {0x2e, &O::useJr}, {0x2f, &O::useJr}, {0x40, &O::useLowerSpecial}};
		return table<VuUseHandler, 128>(&O::useNone, entries);
	}

	template <int U>
	constexpr std::array<VuUseHandler, 64> makeLowerSpecialUse()
	{
		using O = Ops<U>;
		using E = Entry<VuUseHandler, 64>;
		const E entries[] = {{0x30, &O::useIntRR}, {0x31, &O::useIntRR}, {0x32, &O::useIntRI}, {0x34, &O::useIntRR},
			{0x35, &O::useIntRR}, {0x3c, &O::template useLowerSpecialDispatch<0>},
			{0x3d, &O::template useLowerSpecialDispatch<1>}, {0x3e, &O::template useLowerSpecialDispatch<2>},
			{0x3f, &O::template useLowerSpecialDispatch<3>}};
		return table<VuUseHandler, 64>(&O::useNone, entries);
	}

	template <int U, int X>
	constexpr std::array<VuUseHandler, 32> makeLowerExtUse()
	{
		using O = Ops<U>;
		const VuUseHandler none = &O::useNone;
		// Slots with no operation on the execution side can still matter here: the fourth columns
		// of rows 14 and 30 are the waits for FDIV and EFU.
		const VuUseHandler rows[kLowerExtRows][4] = {
			/*12*/ {&O::useMove, &O::useMr32, none, none},
			/*13*/ {&O::useLqid, &O::useSqid, &O::useLqid, &O::useSqid},
			/*14*/ {&O::useDiv, &O::useSqrt, &O::useRsqrt, &O::useWaitq},
			/*15*/ {&O::useMtir, &O::useMfir, &O::useIlw, &O::useIsw},
			/*16*/ {&O::useRnext, &O::useRget, &O::useRinit, &O::useRxor},
			/*25*/ {&O::useMfp, none, none, none},
			/*26*/ {&O::useXtop, &O::useXtop, none, none},
			/*27*/ {&O::useXgkick, none, none, none},
			/*28*/ {&O::template useEfuVector<11>, &O::template useEfuVector<18>, &O::template useEfuVector<18>, &O::template useEfuVector<24>},
			/*29*/ {&O::template useEfuVector<54>, &O::template useEfuVector<54>, &O::template useEfuVector<12>, none},
			/*30*/ {&O::template useEfuScalar<12>, &O::template useEfuScalar<18>, &O::template useEfuScalar<12>, &O::useWaitp},
			/*31*/ {&O::template useEfuScalar<29>, &O::template useEfuScalar<54>, &O::template useEfuScalar<44>, none},
		};
		return lowerExtTable(none, rows, X);
	}

	// These constants are built at compile time, one set per unit, and hold the addresses of the
	// Ops members.
	template <int U>
	constexpr auto kUpper = makeUpper<U>();
	template <int U, int E>
	constexpr auto kUpperExt = makeUpperExt<U, E>();
	template <int U>
	constexpr auto kUpperUse = makeUpperUse<U>();
	template <int U, int E>
	constexpr auto kUpperExtUse = makeUpperExtUse<U, E>();
	template <int U>
	constexpr auto kLower = makeLower<U>();
	template <int U>
	constexpr auto kLowerSpecial = makeLowerSpecial<U>();
	template <int U, int X>
	constexpr auto kLowerExt = makeLowerExt<U, X>();
	template <int U>
	constexpr auto kLowerUse = makeLowerUse<U>();
	template <int U>
	constexpr auto kLowerSpecialUse = makeLowerSpecialUse<U>();
	template <int U, int X>
	constexpr auto kLowerExtUse = makeLowerExtUse<U, X>();

	template <int U>
	template <int E>
	void Ops<U>::upperExt()
	{
		// Defined after the tables because it indexes them, while the tables need the address of
		// this function; the declaration inside Ops breaks that circle.
		kUpperExt<U, E>[(code() >> 6) & 31]();
	}
	template <int U>
	template <int E>
	void Ops<U>::useUpperExtDispatch(VuRegisterUse& u)
	{
		kUpperExtUse<U, E>[(code() >> 6) & 31](u);
	}
	template <int U>
	void Ops<U>::lowerSpecial()
	{
		kLowerSpecial<U>[code() & 63]();
	}
	template <int U>
	void Ops<U>::useLowerSpecial(VuRegisterUse& u)
	{
		kLowerSpecialUse<U>[code() & 63](u);
	}
	template <int U>
	template <int S>
	void Ops<U>::lowerSpecialDispatch()
	{
		// Third step for a lower instruction: the main table leads to lowerSpecial, the low six
		// bits lead here, and bits 6 to 10 pick the handler.
		kLowerExt<U, S>[(code() >> 6) & 31]();
	}
	template <int U>
	template <int S>
	void Ops<U>::useLowerSpecialDispatch(VuRegisterUse& u)
	{
		kLowerExtUse<U, S>[(code() >> 6) & 31](u);
	}

	// The initialisers are positional and must keep the order of the members of VuOperationTables.
	template <int U>
	const VuOperationTables kTables = {
		&kUpper<U>,
		{&kUpperExt<U, 0>, &kUpperExt<U, 1>, &kUpperExt<U, 2>, &kUpperExt<U, 3>},
		&kLower<U>,
		&kLowerSpecial<U>,
		{&kLowerExt<U, 0>, &kLowerExt<U, 1>, &kLowerExt<U, 2>, &kLowerExt<U, 3>},
		&kUpperUse<U>,
		{&kUpperExtUse<U, 0>, &kUpperExtUse<U, 1>, &kUpperExtUse<U, 2>, &kUpperExtUse<U, 3>},
		&kLowerUse<U>,
		&kLowerSpecialUse<U>,
		{&kLowerExtUse<U, 0>, &kLowerExtUse<U, 1>, &kLowerExtUse<U, 2>, &kLowerExtUse<U, 3>},
	};
} // namespace

// Any unit other than 0 gets the VU1 tables.
const VuOperationTables& vuOperationTables(int unit) { return unit == 0 ? kTables<0> : kTables<1>; }

namespace
{
	template <int U>
	bool mayThrow(VuExecHandler h)
	{
		using O = Ops<U>;
		// Lists the handlers that reach data memory through quad, the kick, and the dispatchers
		// that can lead to them. A new handler that calls quad belongs here as well, or
		// vuHandlerMayThrow would answer false for it.
		static const VuExecHandler kThrowing[] = {&O::lq, &O::sq, &O::ilw, &O::isw, &O::lqi, &O::sqi, &O::lqd, &O::sqd,
			&O::ilwr, &O::iswr, &O::xgkick, &O::lowerSpecial, &O::template lowerSpecialDispatch<0>,
			&O::template lowerSpecialDispatch<1>, &O::template lowerSpecialDispatch<2>,
			&O::template lowerSpecialDispatch<3>};
		for (VuExecHandler t : kThrowing)
			if (t == h)
				return true;
		return false;
	}
} // namespace

// A bare pointer does not say which unit it came from, so both instances are searched.
bool vuHandlerMayThrow(VuExecHandler h) { return mayThrow<0>(h) || mayThrow<1>(h); }

// Tells whether an upper instruction updates the MAC and status flags, working from the word
// passed in and not from the register file. CLIP counts as no, since it changes only the clip
// flag.
bool vuUpperWritesFlags(uint32_t upper)
{
	const uint32_t op = upper & 63;
	// The exceptions are the MAX and MINI forms: 16 to 23 broadcast, 29 and 31 with I, 43 and 47
	// with full vectors. Codes 48 to 59 have no operation.
	if (op < 60)
		return op < 48 && !(op >= 16 && op < 24) && op != 29 && op != 31 && op != 43 && op != 47;
	// The accumulator table: rows by fd, columns by the opcode's low bits.
	const uint32_t row = (upper >> 6) & 31, column = op & 3;
	// Rows 4 and 5, the conversions, fall to the default together with the empty rows.
	switch (row)
	{
		case 0: case 1: case 2: case 3: case 6: case 8: case 9: return true;
		case 7: return column == 0 || column == 2; // MULAq, MULAi; not ABS, CLIP
		case 10: case 11: return column != 3;      // ADDA .. OPMULA; not NOP
		default: return false;
	}
}
