#include "runtime/VuMicroInterpreter.h"

#include <cstring>

VuMicroInterpreter::VuMicroInterpreter(int unit)
	: m_unit(unit)
{
	reset();
}

void VuMicroInterpreter::reset()
{
	std::memset(&state, 0, sizeof(state));
	state.vf[0][3] = 1.0f;
	state.q = 1.0f;
	dBitStop = false;
	tBitStop = false;
}

void VuMicroInterpreter::runMicroProgram(uint8_t*, uint32_t, uint8_t*, uint32_t, GSFrontEnd*, KW2Runtime*,
	uint32_t startAddress, uint32_t, uint32_t, uint32_t)
{
	state.pc = startAddress & (m_unit == 0 ? 0xfffu : 0x3fffu);
	dBitStop = false;
	tBitStop = false;
	m_runs++;
}

void VuMicroInterpreter::continueMicroProgram(uint8_t*, uint32_t, uint8_t*, uint32_t, GSFrontEnd*, KW2Runtime*,
	uint32_t, uint32_t, uint32_t)
{
	dBitStop = false;
	tBitStop = false;
	m_runs++;
}
