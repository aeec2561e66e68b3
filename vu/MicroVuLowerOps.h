#pragma once
// Native code for lower operations, as the interpreter's handlers compute
// them: the integer arithmetic (with the VI value kept for a branch that
// follows), quadword and integer loads and stores, and the register moves
// MOVE, MR32, MFIR and MTIR, and the elementary functions but EEXP (ESIN
// below 4 in magnitude), as functions, and in line in either unit the flag,
// branch, divider, random-register, MFP and VIF-top operations.

#include "common/emitter/x86Emitter.h"
#include "vu/VuOperations.h"

#include <cstdint>

// Emits the operation of `lower` for `unit` at the emitter's cursor and
// returns its entry, or null when it is not one of these. The code works on
// the register file rbp points to. `handler` is the interpreter's handler
// of the word, which takes VU0's accesses through its window onto VU1.
// `backupKnown` is what the operation finds in the VI backup when that is
// known at compile time: 1 its own register, 0 another or none, -1 unknown.
// `clamp` is the operand clamp the elementary functions are made for.
// `immediateAt`, when not negative, is the word's byte address in micro
// memory, from which the code reads its immediate when it runs (see
// microVuImmediateAtRunTime); the register numbers stay the compiled ones.
VuExecHandler microVuEmitLower(int unit, uint32_t lower, VuExecHandler handler, int backupKnown = -1, int clamp = 1,
	int32_t immediateAt = -1);

// The lower operations whose immediate the I-bit option reads from micro
// memory at run time: LQ, SQ, ILW, ISW, IADDIU, ISUBIU and IADDI.
bool microVuImmediateAtRunTime(uint32_t lower);
// The bits of such a word that hold its immediate (of them, only the first
// two bytes' stay out of the program's hashed ranges).
uint32_t microVuRunTimeImmediateMask(uint32_t lower);

// While a register is set here, the status readers microVuEmitLowerInline
// makes (FSEQ, FSAND, FSOR) read the status from it, a block's status
// instance in force, instead of the register file; kNoReg clears it.
void microVuSetStatusInstance(x86Emitter::RegOperand reg);

// Emits the flag, branch, divider, random-register, MFP and VIF-top
// operations in line, the register file addressed through `base`; false for
// any other. `tpc` is TPC after the pair's fetch (bytes); a branch is taken
// as one outside a delay slot, reading the old value of VI `backupReg`
// (-1 for none). Bit 0 of `clamps` is the operand clamp. With `alloc`, the
// branches, jumps, flag operations, XTOP and XITOP read and write the VI
// registers it holds, and the divides, the random-register ops and MFP the
// VF registers; every other operation needs them stored and dropped first.
bool microVuEmitLowerInline(int unit, uint32_t lower, uint32_t tpc, uint32_t microBytes,
	x86Emitter::RegOperand base, int clamps, int backupReg, class VuRegAllocator* alloc = nullptr);
// True for the lower operations above that work on held VI registers in place.
bool microVuLowerReadsHeldVi(uint32_t lower);
// True for those whose VF operand, with `alloc`, is a register it holds.
bool microVuLowerUsesHeldVf(uint32_t lower);

// VU1's quadword and integer loads and stores in line at the emitter's
// cursor, in a block that keeps its register file in rbp, the VF and VI
// registers held by the block's allocator; false (nothing emitted) for any
// other operation.
bool microVuEmitLowerAllocated(uint32_t lower, int backupKnown, class VuRegAllocator& alloc, int32_t immediateAt = -1);

// The integer arithmetic (IADD, ISUB, IAND, IOR, IADDI, IADDIU, ISUBIU) in
// line in a block whose register file `base` points to, its VI registers
// held by the block's allocator; false (nothing emitted) for any other
// operation and for a result bound for VI0. In VU0's blocks, which keep
// their register file in rbp too, the loads and stores of
// microVuEmitLowerAllocated come here, VU0's window onto VU1's registers
// included.
bool microVuEmitIntAllocated(uint32_t lower, int backupKnown, x86Emitter::RegOperand base, class VuRegAllocator& alloc,
	int32_t immediateAt = -1);

// MOVE, MR32, MFIR and MTIR in line on the block allocator's registers;
// false (nothing emitted) for any other operation.
bool microVuEmitMoveAllocated(uint32_t lower, int backupKnown, x86Emitter::RegOperand base, class VuRegAllocator& alloc);
