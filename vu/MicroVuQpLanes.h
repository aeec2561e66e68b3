#pragma once
// Q and P in compiled code: xmm15 holds two Q instances (lanes 0 and 1)
// and two P instances (lanes 2 and 3). A divide writes the Q instance the
// pair does not read and a retirement only swaps which one readers see;
// EFU results and P likewise. Between blocks, and wherever C++ looks at the
// register file, the lanes are in file order: lane 0 VI22, lane 1 the Q
// word the divider writes, lane 2 VI23, lane 3 the P word the EFU writes.

#include "common/emitter/x86Emitter.h"

#include <cstddef>
#include <cstdint>

struct VuQpLanes
{
	static constexpr int kQpReg = 15;

	// The register file's base and 16 bytes that live across calls.
	x86Emitter::RegOperand file = x86Emitter::kNoReg;
	x86Emitter::MemOperand slot{};
	// The instance readers see: Q lane qFlip, P lane 2 + pFlip.
	uint8_t qFlip = 0, pFlip = 0;
	// A retirement since the last result: the written word equals the visible one.
	uint8_t qSame = 0, pSame = 0;

	int qRead() const { return qFlip; }
	int qWrite() const { return 1 - qFlip; }
	int pRead() const { return 2 + pFlip; }
	int pWrite() const { return 3 - pFlip; }
	// The lanes that hold the register file's written words.
	int qWord() const { return qSame ? qRead() : qWrite(); }
	int pWord() const { return pSame ? pRead() : pWrite(); }

	// The divider's or the EFU's pipeline emptied: its result becomes the one read.
	void retireQ()
	{
		qFlip ^= 1;
		qSame = 1;
	}
	void retireP()
	{
		pFlip ^= 1;
		pSame = 1;
	}
	// A new result went into the written instance.
	void wroteQ() { qSame = 0; }
	void wroteP() { pSame = 0; }

	// Swaps the lanes into file order, as blocks are entered.
	void emitNormalize();
	// The four words into the register file; the lanes stay as they are.
	void emitStore() const;
	// The four words from the register file, in file order.
	void emitLoad();
	// Lane `lane` broadcast into `to`, or into the general register `to`.
	void emitBroadcast(x86Emitter::RegOperand to, int lane) const;
	void emitExtract(x86Emitter::RegOperand to32, int lane) const;
	// The word at register-file offset `at` into lane `lane`.
	void emitInsert(int lane, size_t at) const;
	// Lane `lane` into the register file at `at`.
	void emitExtractTo(size_t at, int lane) const;
	// Around a call that neither reads nor writes Q or P.
	void emitKeep() const;
	void emitRestore() const;
	// Around one that may: the words stored before, the lanes loaded from them after.
	void emitSpill() const { emitStore(); }
	void emitReload() { emitLoad(); }
};

// The lanes of the block being compiled on this thread, for the generators
// that work in line; null outside a block.
VuQpLanes* microVuQpLanes();
void microVuSetQpLanes(VuQpLanes* lanes);
