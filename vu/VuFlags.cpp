/*
 * Conditions float bit patterns for the interpreter and keeps the flags of arithmetic results.
 * Each lane owns four bits of regs.macFlag, spaced four apart: zero, sign, underflow and overflow
 * from low to high, with x in the top bit of each group. vuMacUpdate edits one lane's bits and
 * returns the bits to store; vuStatusFromMac then folds all lanes together, so it has to run after
 * the last lane.
 */
#include "vu/VuFlags.h"

#include <bit>
#include <cstring>

uint32_t vuConditionOperand(uint32_t b)
{
	// A zero exponent field means zero or a denormal, and both become a zero of the same sign:
	// 0x80000001 gives 0x80000000.
	const uint32_t e = (b >> 23) & 0xff;
	if (e == 0)
		return b & 0x80000000u;
	if (e == 0xff && vu0OverflowClamp)
		return (b & 0x80000000u) | 0x7f7fffffu;
	return b;
}

float vuConditionOperandF(float value) { return std::bit_cast<float>(vuConditionOperand(std::bit_cast<uint32_t>(value))); }

template <int Component>
void vuMacClear(VuRegisterFile& regs)
{
	// For y the mask is 0x8888 >> 1 = 0x4444, that lane's four bits.
	regs.macFlag &= ~(0x8888u >> Component);
}

template <int Component>
uint32_t vuMacUpdate(VuRegisterFile& regs, float value)
{
	constexpr int k = 3 - Component;
	const uint32_t b = std::bit_cast<uint32_t>(value);
	const uint32_t e = (b >> 23) & 0xff;
	uint32_t mac = regs.macFlag;
	mac = (b & 0x80000000u) ? mac | (1u << (4 + k)) : mac & ~(1u << (4 + k));
	uint32_t result = b;
	// Negative zero also compares equal here, so it ends with both its sign and zero bits set.
	if (value == 0.0f)
	{
		mac |= 1u << k;
		mac &= ~((1u << (8 + k)) | (1u << (12 + k)));
	}
	else if (e == 0)
	{
		mac |= (1u << k) | (1u << (8 + k));
		mac &= ~(1u << (12 + k));
		result = b & 0x80000000u;
	}
	else if (e == 0xff)
	{
		mac |= 1u << (12 + k);
		mac &= ~((1u << k) | (1u << (8 + k)));
		const bool clamp = (&regs == vu1Regs) ? vu1OverflowClamp : vu0OverflowClamp;
		if (clamp)
			result = (b & 0x80000000u) | 0x7f7fffffu;
	}
	else
		mac &= ~((1u << k) | (1u << (8 + k)) | (1u << (12 + k)));
	regs.macFlag = mac;
	return result;
}

template <int Component>
uint32_t vuMacUpdate(VuRegisterFile& regs, float value, bool overflowed, bool underflowed)
{
	constexpr int k = 3 - Component;
	const uint32_t result = vuMacUpdate<Component>(regs, value);
	// Runs after the plain update, which sees only a finite number or a zero and so has just
	// cleared the bit wanted here.
	if (overflowed)
		regs.macFlag = (regs.macFlag | (1u << (12 + k))) & ~((1u << k) | (1u << (8 + k)));
	else if (underflowed)
		regs.macFlag = (regs.macFlag | (1u << k) | (1u << (8 + k))) & ~(1u << (12 + k));
	return result;
}

uint32_t vuStatusFromMac(VuRegisterFile& regs)
{
	const uint32_t m = regs.macFlag;
	// Replaces the whole field: a MAC word of 0x0088 gives 3, zero plus sign.
	regs.statusFlag = ((m & 0x000f) ? 1u : 0u) | ((m & 0x00f0) ? 2u : 0u) | ((m & 0x0f00) ? 4u : 0u) |
		((m & 0xf000) ? 8u : 0u);
	return regs.statusFlag;
}

template void vuMacClear<0>(VuRegisterFile&);
template void vuMacClear<1>(VuRegisterFile&);
template void vuMacClear<2>(VuRegisterFile&);
template void vuMacClear<3>(VuRegisterFile&);
template uint32_t vuMacUpdate<0>(VuRegisterFile&, float);
template uint32_t vuMacUpdate<1>(VuRegisterFile&, float);
template uint32_t vuMacUpdate<2>(VuRegisterFile&, float);
template uint32_t vuMacUpdate<3>(VuRegisterFile&, float);
template uint32_t vuMacUpdate<0>(VuRegisterFile&, float, bool, bool);
template uint32_t vuMacUpdate<1>(VuRegisterFile&, float, bool, bool);
template uint32_t vuMacUpdate<2>(VuRegisterFile&, float, bool, bool);
template uint32_t vuMacUpdate<3>(VuRegisterFile&, float, bool, bool);
