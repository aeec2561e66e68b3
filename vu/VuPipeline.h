#pragma once
// The alternative interpreter's pipeline timing model: flags, Q and P become
// visible after their latencies, and readers of results in flight stall.

#include "vu/VuRegisterFile.h"

void vuPipeTestUpperStalls(VuRegisterFile& regs, const VuRegisterUse& use);
void vuPipeTestLowerStalls(VuRegisterFile& regs, const VuRegisterUse& use);
void vuPipeRetireCompleted(VuRegisterFile& regs);
// The retirement passes without the XGKICK pacing step.
void vuPipeRetirePasses(VuRegisterFile& regs);
void vuPipeOpenFmacEntry(VuRegisterFile& regs);
void vuPipeAddUpper(VuRegisterFile& regs, const VuRegisterUse& use);
void vuPipeAddLower(VuRegisterFile& regs, const VuRegisterUse& use);
void vuPipeFlushAll(VuRegisterFile& regs);

// VU1 XGKICK: advances an active transfer by the cycles credited.
void vuXgkickTransfer(int32_t cycles, bool flush);
