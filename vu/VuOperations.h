#pragma once
// The alternative interpreter's operation set, once per unit: the execute
// and register-use tables of the VU0 copy (calling thread's VU0 register
// file) and of the VU1 copy (the VU1 register file).

#include "vu/VuRegisterFile.h"

#include <array>

using VuExecHandler = void (*)();
using VuUseHandler = void (*)(VuRegisterUse&);

struct VuOperationTables
{
	const std::array<VuExecHandler, 64>* upper;
	const std::array<VuExecHandler, 32>* upperExt[4];
	const std::array<VuExecHandler, 128>* lower;
	const std::array<VuExecHandler, 64>* lowerSpecial;
	const std::array<VuExecHandler, 32>* lowerExt[4];
	const std::array<VuUseHandler, 64>* upperUse;
	const std::array<VuUseHandler, 32>* upperExtUse[4];
	const std::array<VuUseHandler, 128>* lowerUse;
	const std::array<VuUseHandler, 64>* lowerSpecialUse;
	const std::array<VuUseHandler, 32>* lowerExtUse[4];
};

// unit 0: the VU0 copy, 1: the VU1 copy.
const VuOperationTables& vuOperationTables(int unit);

// Whether a handler can throw: the loads and stores (VU0's window waits for
// the VIF1 worker) and XGKICK (the GS path). Generated code calls these
// only through a guard that ends the run instead.
bool vuHandlerMayThrow(VuExecHandler handler);

// Whether an upper instruction writes the MAC and status flags: its FMAC
// entry then adds its Z, S, U and O to the sticky bits when it retires.
bool vuUpperWritesFlags(uint32_t upper);

// Receives the results of arithmetic whose fd is VF0; nothing reads it.
// One per thread, as VU0 and VU1 may run on different threads.
extern thread_local VuVector vuDiscardVector;
