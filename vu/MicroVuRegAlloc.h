#pragma once
// Host registers for VU registers while a block is emitted: VF, ACC and I
// in XMM registers, VI in 32-bit general registers. Values load on first
// use, clean copies stay cached until evicted, a partial write of a VF
// register is kept apart (a single field in element 0) until it is merged
// into another copy or stored, and dirty values are stored back to the
// register file at block ends and before calls.
//
// The register file is addressed through `base`. eax, ecx, ebx (the
// emitter's base), esp, ebp (the register file in compiled blocks),
// r12..r15 and xmm15 are never handed out: eax and ecx stay scratch
// registers of the op generators, and xmm15 holds Q and P.

#include "common/emitter/x86Emitter.h"

#include <cstddef>
#include <cstdint>

// Host registers of compiled VU code: rbp holds the unit's register file
// (VU0's is the running thread's), r12d..r15d the four status flag
// instances, rbx the emitter's base. All are kept across calls.
constexpr x86Emitter::RegOperand kVuFileReg = x86Emitter::rbp;
constexpr x86Emitter::RegOperand kVuStatusInstance[4] = {
	x86Emitter::r12d, x86Emitter::r13d, x86Emitter::r14d, x86Emitter::r15d};

class VuRegAllocator
{
public:
	static constexpr int kXmmSlots = 15;
	static constexpr int kGprSlots = 16;
	static constexpr int kAcc = 32, kIReg = 33;

	struct XmmSlot
	{
		int32_t vuReg = -1; // VF 0..31, 32 ACC, 33 I, -1 empty
		int32_t dirtyFields = 0; // x = 8 .. w = 1; 0 a clean copy
		int32_t lastUse = 0;
		uint8_t inUse = 0;
		uint8_t fromVf0 = 0;
	};
	struct GprSlot
	{
		int32_t vuReg = -1; // VI number, -1 empty
		int32_t lastUse = 0;
		uint8_t inUse = 0;
		uint8_t unsaved = 0;
		uint8_t upperZero = 0;
		uint8_t allocatable = 0;
	};

	// `savedVi` is where an old VI value is kept for a branch that reads it.
	VuRegAllocator(uint32_t unitIndex, x86Emitter::RegOperand base, x86Emitter::MemOperand savedVi);

	void resetAllocator();

	x86Emitter::RegOperand takeXmm(int32_t readReg, int32_t writeReg = -1, int32_t dirtyFields = 0,
		bool freshRegister = false);
	void clearNeeded(x86Emitter::RegOperand reg);
	void writeBackReg(x86Emitter::RegOperand reg, bool dropCopies);
	void dropCachedReg(int32_t vuReg);
	void storeAllRegs(bool emptySlots);
	// Every register a System V call may destroy: all XMM slots and every
	// allocatable general register but ebp.
	void storeCallClobbered(bool emptySlots);
	// Loads every register the slots hold from memory again, their
	// assignments kept: for code that ran on memory in their place.
	void reloadCached();
	// Only the VI side: every dirty general register stored, with `emptySlots` all dropped.
	void storeViRegs(bool emptySlots);
	// Keeps VI values out of every general register not in `mask` (bit n for register n).
	void limitGprs(uint16_t mask);
	int freeXmmSlots() const;
	int freeGprSlots() const;

	x86Emitter::RegOperand takeGpr(int32_t readVi, int32_t writeVi = -1, bool keepOldValue = false,
		bool needUpperZero = false);
	void releaseGpr(x86Emitter::RegOperand reg) { gprSlots[reg.num()].inUse = 0; }

	// The fields of `mask` between an XMM register and a 128-bit VU register.
	static void loadVfFields(x86Emitter::RegOperand reg, const x86Emitter::MemOperand& m, int32_t mask);
	static void storeVfFields(x86Emitter::RegOperand reg, const x86Emitter::MemOperand& m, int32_t mask, bool inElement0);

	const XmmSlot& xmmSlot(int i) const { return xmmSlots[i]; }
	const GprSlot& gprSlot(int i) const { return gprSlots[i]; }

private:
	int pickXmmSlot();
	int pickGprSlot();
	void writeBackSlot(int i, bool dropCopies);
	void storeGpr(int g, bool markSaved);
	void discardGpr(int32_t vi, bool& keepOldValue);
	void storeSavedVi(int g);
	void emptyGpr(int g);
	void dropViCopy(int g, bool& keepOldValue);

	x86Emitter::MemOperand vfMem(int32_t vuReg, int32_t byte = 0, uint32_t size = 16) const;
	x86Emitter::MemOperand viMem(int32_t vi, uint32_t size) const;

	XmmSlot xmmSlots[kXmmSlots];
	GprSlot gprSlots[kGprSlots];
	int32_t useStamp = 0;
	uint32_t unitIndex = 0;
	x86Emitter::RegOperand base;
	x86Emitter::MemOperand savedVi;
};
