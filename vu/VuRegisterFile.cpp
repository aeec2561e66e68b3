/*
 * Defines both units' register files, zeroed except for 1.0 in VF0's fourth lane; each thread's
 * vu0Regs starts at the shared VU0 file.
 */
#include "vu/VuRegisterFile.h"

namespace
{
	VuRegisterFile initialRegisterFile(uint32_t unit)
	{
		VuRegisterFile r{};
		r.vf[0].f[3] = 1.0f;
		r.unitIndex = unit;
		return r;
	}
} // namespace

VuRegisterFile vu0RegisterFile = initialRegisterFile(0);
VuRegisterFile vu1RegisterFile = initialRegisterFile(1);
thread_local VuRegisterFile* vu0Regs = &vu0RegisterFile;
VuRegisterFile* const vu1Regs = &vu1RegisterFile;

uint8_t vu0OverflowClamp = 1;
uint8_t vu1OverflowClamp = 1;
