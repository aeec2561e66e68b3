#pragma once
// Native code for VU1's upper multiply and add family, MAX, MINI and the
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
VuExecHandler microVuEmitUpperArithmetic(uint32_t upper, VuExecHandler fallback, int clamps = -1);
