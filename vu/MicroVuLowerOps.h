#pragma once
// Native code for VU1's lower integer arithmetic (with the VI value kept for
// a branch that follows) and its register moves MOVE, MR32 and MFIR, as the
// interpreter's handlers compute them.

#include "vu/VuOperations.h"

#include <cstdint>

// Emits the operation of `lower` at the emitter's cursor and returns its
// entry, or null when it is not one of these.
VuExecHandler microVuEmitLower(uint32_t lower);
