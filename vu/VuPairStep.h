#pragma once
// One instruction pair of the alternative interpreter, decoded once: the
// recompiler's blocks call its operations, and the recompiler takes a pair
// its blocks cannot through the interpreter's own step.

#include "vu/VuOperations.h"
#include "vu/VuRegisterFile.h"

#include <cstdint>

struct VuCompiledPair
{
	uint32_t lower = 0, upper = 0;
	VuRegisterUse upperUse{}, lowerUse{};
	VuExecHandler upperOp = nullptr, lowerOp = nullptr;
};

void vuDecodePair(int unit, uint32_t lower, uint32_t upper, VuCompiledPair& out);
// Runs the pair at the unit's TPC (in bytes), as one interpreter step does
// after its fetch; a D or T stop's interrupt is left as a request in runFlags.
void vuExecutePair0(const VuCompiledPair& pair);
void vuExecutePair1(const VuCompiledPair& pair);
