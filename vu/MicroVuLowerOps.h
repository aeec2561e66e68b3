#pragma once
// Native code for lower operations, as the interpreter's handlers compute
// them: VU1's integer arithmetic (with the VI value kept for a branch that
// follows), loads, stores and register moves MOVE, MR32 and MFIR as
// functions, and in line in either unit the flag, branch, divider,
// random-register, MFP and VIF-top operations.

#include "common/emitter/x86Emitter.h"
#include "vu/VuOperations.h"

#include <cstdint>

// Emits the operation of `lower` at the emitter's cursor and returns its
// entry, or null when it is not one of these.
// `backupKnown` is what the operation finds in the VI backup when that is
// known at compile time: 1 its own register, 0 another or none, -1 unknown.
VuExecHandler microVuEmitLower(uint32_t lower, int backupKnown = -1);

// Emits the flag, branch, divider, random-register, MFP and VIF-top
// operations in line, the register file addressed through `base`; false for
// any other. `tpc` is TPC after the pair's fetch (bytes); a branch is taken
// as one outside a delay slot, reading the old value of VI `backupReg`
// (-1 for none). Bit 0 of `clamps` is the operand clamp.
bool microVuEmitLowerInline(int unit, uint32_t lower, uint32_t tpc, uint32_t microBytes,
	x86Emitter::RegOperand base, int clamps, int backupReg);
