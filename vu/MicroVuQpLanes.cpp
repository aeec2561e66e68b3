/*
 * Emits the moves of Q and P between one XMM register and the register file. The flip and same
 * flags exist at compile time only: a retirement emits nothing, and the next emitter turns the
 * flags into lane numbers. emitNormalize and emitLoad also reset them.
 */
#include "vu/MicroVuQpLanes.h"

#include "vu/VuRegisterFile.h"

#include <cstddef>

using namespace x86Emitter;

namespace
{
	thread_local VuQpLanes* t_lanes = nullptr;

	constexpr RegOperand kQp = xmm(VuQpLanes::kQpReg);

	constexpr size_t viWord(uint32_t r) { return offsetof(VuRegisterFile, vi) + 16 * r; }
	constexpr size_t kQWord = offsetof(VuRegisterFile, q), kPWord = offsetof(VuRegisterFile, p);
} // namespace

VuQpLanes* microVuQpLanes()
{
	return t_lanes;
}

void microVuSetQpLanes(VuQpLanes* lanes)
{
	t_lanes = lanes;
}

void VuQpLanes::emitNormalize()
{
	// After one Q retirement qRead and qWord are both lane 1, so the selector is 1 + 4 + 32 + 192
	// = 0xE5 and lanes 0 and 1 both get the new Q. 0xE4 would leave every lane in place.
	const int order[4] = {qRead(), qWord(), pRead(), pWord()};
	const auto selector = static_cast<uint8_t>(order[0] | order[1] << 2 | order[2] << 4 | order[3] << 6);
	if (selector != 0xE4)
		xSIMD(op::PSHUFD, kQp, kQp, kQp, selector);
	qFlip = pFlip = qSame = pSame = 0;
}

void VuQpLanes::emitExtractTo(size_t at, int lane) const
{
	xSIMD(op::EXTRACTPS, kQp, kQp, mem(addr(file, static_cast<int64_t>(at)), 4), static_cast<uint8_t>(lane));
}

void VuQpLanes::emitInsert(int lane, size_t at) const
{
	xSIMD(op::INSERTPS, kQp, kQp, mem(addr(file, static_cast<int64_t>(at)), 4), static_cast<uint8_t>(lane << 4));
}

void VuQpLanes::emitStore() const
{
	emitExtractTo(viWord(kVuQ), qRead());
	emitExtractTo(kQWord, qWord());
	emitExtractTo(viWord(kVuP), pRead());
	emitExtractTo(kPWord, pWord());
}

void VuQpLanes::emitLoad()
{
	// MOVSS from memory clears lanes 1 to 3, so it must come before the inserts.
	xMOVSS(kQp, mem(addr(file, static_cast<int64_t>(viWord(kVuQ))), 4));
	qFlip = pFlip = qSame = pSame = 0;
	emitInsert(1, kQWord);
	emitInsert(2, viWord(kVuP));
	emitInsert(3, kPWord);
}

void VuQpLanes::emitBroadcast(RegOperand to, int lane) const
{
	xSIMD(op::PSHUFD, to, kQp, kQp, static_cast<uint8_t>(0x55 * lane));
}

void VuQpLanes::emitExtract(RegOperand to32, int lane) const
{
	if (lane == 0)
		xMOVD(to32, kQp);
	else
		xSIMD(op::EXTRACTPS, kQp, kQp, to32, static_cast<uint8_t>(lane));
}

void VuQpLanes::emitKeep() const
{
	// The lanes are saved as they stand, so the flags still fit after emitRestore.
	xMOVAPS(slot, kQp);
}

void VuQpLanes::emitRestore() const
{
	xMOVAPS(kQp, slot);
}
