#include "vu/VuRegisterFile.h"

VuRegisterFile vu0RegisterFile{};
VuRegisterFile vu1RegisterFile{};
thread_local VuRegisterFile* vu0Regs = &vu0RegisterFile;
VuRegisterFile* const vu1Regs = &vu1RegisterFile;

uint8_t vu0OverflowClamp = 1;
uint8_t vu1OverflowClamp = 1;
