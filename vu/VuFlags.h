#pragma once
// Operand conditioning and the MAC and status flag helpers shared by the
// VU0 and VU1 copies of the alternative interpreter.

#include "vu/VuRegisterFile.h"

#include <cstdint>

uint32_t vuConditionOperand(uint32_t bits);
float vuConditionOperandF(float value);

// One instance per component: 0 x, 1 y, 2 z, 3 w.
template <int Component>
void vuMacClear(VuRegisterFile& regs);
template <int Component>
uint32_t vuMacUpdate(VuRegisterFile& regs, float value);
// As above for a result whose operation overflowed (rounded toward zero it
// stays at the largest finite) or underflowed (flushed to zero): the unit
// still reports O, or U with Z.
template <int Component>
uint32_t vuMacUpdate(VuRegisterFile& regs, float value, bool overflowed, bool underflowed);
uint32_t vuStatusFromMac(VuRegisterFile& regs);
