#pragma once
// Native code for the upper multiply and add family, MAX, MINI and the
// conversions: the operands conditioned, the result, its MAC and status
// flags and the clamp, as the interpreter's handlers compute them.
// Arithmetic on inputs holding a NaN goes to the interpreter's handler,
// whose choice of NaN the native operand order need not match.

#include "vu/VuOperations.h"

#include <cstdint>

// Emits the operation of `upper` at the emitter's cursor and returns its
// entry, or null when it is not one of the family. `fallback` is the
// interpreter's handler of the same word. `clamps` fixes the operand clamp
// (bit 0, VU0's switch) and VU1's result clamp (bit 1) when the code is
// made; below 0 the code reads both switches when it runs.
// `cleanOperands` leaves the conditioning out for operands known to need
// none: bit 0 fs, bit 1 ft, bit 2 ACC.
// With `fileHeld` the code works on the register file rbp points to (the
// recompiler's blocks keep it there, in both units), else on VU1's; the
// result clamp of bit 1 is then the unit's own, and the code stores the
// word for the handler itself.
VuExecHandler microVuEmitUpperArithmetic(uint32_t upper, VuExecHandler fallback, int clamps = -1,
	uint32_t cleanOperands = 0, bool fileHeld = false);

// Whether `upper` has generated code (with `fallback` its handler).
bool microVuUpperHasGeneratedCode(uint32_t upper, VuExecHandler fallback);

// For the multiply and add family: the register written (0..31, 32 for
// ACC) and its lanes (x = 8 .. w = 1); false for any other operation.
bool microVuUpperArithmeticTarget(uint32_t upper, uint32_t& reg, uint32_t& lanes);
// The operands of such an operation that hold values needing no
// conditioning, from the lanes of VF0..VF31 and ACC (32) known to: a result
// of this family under VU1's clamp has no exponent of 255 and no
// denormal, and VF0 is constant.
uint32_t microVuUpperCleanOperands(uint32_t upper, const uint8_t* clean);

// The same code in line at the emitter's cursor, for a block that keeps its
// register file in rbp; false (nothing emitted) for any other operation.
// The handler path calls `fallback` from the block.
// With `alloc`, the multiply and add family keeps its operands and result in
// the registers it hands out; anything else finds memory up to date.
bool microVuEmitUpperInline(
	uint32_t upper, VuExecHandler fallback, int clamps, uint32_t cleanOperands, class VuRegAllocator* alloc = nullptr);
