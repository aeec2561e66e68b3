/*
 * Hands out host registers while code is emitted, and emits the loads, moves and stores that keep
 * them in step with the register file. takeXmm and takeGpr look for a usable copy first; failing
 * that they evict the least recently used slot that is not in use, storing it if it is dirty. A
 * slot handed out stays pinned until clearNeeded or releaseGpr, and clearNeeded also settles where
 * a partial result goes. The slot tables change when code is emitted, not when it runs, so they
 * describe the state at the emitter's cursor.
 */
#include "vu/MicroVuRegAlloc.h"

#include "common/Log.h"
#include "vu/VuRegisterFile.h"

#include <stdexcept>

using namespace x86Emitter;

namespace
{
	// Stores of part of a register: MOVHPS m64, xmm and MOVLPS m64, xmm.
	constexpr SimdOpWord kMovhpsStore = simdOp(0x17, 0, 1, 0, 0, false, true);
	constexpr SimdOpWord kMovlpsStore = simdOp(0x13, 0, 1, 0, 0, false, true);

	// The host general registers a VI may live in: edx, esi, edi, r8d..r11d.
	// ebx is left out (the emitter addresses near its base through rbx), and
	// so is ebp, which holds the register file in compiled blocks.
	constexpr bool kAllocatable[16] = {false, false, true, false, false, false, true, true, true, true, true, true,
		false, false, false, false};
	// Of those, the ones a System V call may destroy.
	constexpr bool kCallClobbered[16] = {false, false, true, false, false, false, true, true, true, true, true, true,
		false, false, false, false};

	// The field x, y, z or w alone (8, 4, 2, 1) as its element number, or -1.
	int singleField(int32_t mask)
	{
		switch (mask)
		{
			case 8: return 0;
			case 4: return 1;
			case 2: return 2;
			case 1: return 3;
			default: return -1;
		}
	}

	// BLENDPS immediate: bit k for element k (x = 0).
	uint8_t blendOf(int32_t mask)
	{
		// The bit order is reversed: mask 12 (x and y) becomes 3, and mask 5 (y and w) becomes 10.
		return static_cast<uint8_t>(((mask >> 3) & 1) | ((mask >> 2) & 1) << 1 | ((mask >> 1) & 1) << 2 | (mask & 1) << 3);
	}

	MemOperand offsetBy(MemOperand m, int32_t bytes, uint32_t size)
	{
		m.displacement += bytes;
		m.operandSize = size;
		return m;
	}
} // namespace

VuRegAllocator::VuRegAllocator(uint32_t unit, RegOperand baseReg, MemOperand savedViMem)
	: unitIndex(unit)
	, base(baseReg)
	, savedVi(savedViMem)
{
	// Set here and carried over by resetAllocator, so registers taken away by limitGprs stay away
	// after a reset.
	for (int g = 0; g < kGprSlots; g++)
		gprSlots[g].allocatable = kAllocatable[g] ? 1 : 0;
	resetAllocator();
}

void VuRegAllocator::resetAllocator()
{
	// Nothing is emitted here: dirty values are forgotten, so any still wanted must be stored
	// first.
	for (XmmSlot& s : xmmSlots)
		s = XmmSlot{};
	for (GprSlot& g : gprSlots)
		g = GprSlot{-1, 0, 0, 0, 0, g.allocatable};
	useStamp = 0;
}

MemOperand VuRegAllocator::vfMem(int32_t vuReg, int32_t byte, uint32_t size) const
{
	size_t at;
	if (vuReg == kAcc)
		at = offsetof(VuRegisterFile, acc);
	else if (vuReg == kIReg)
		at = offsetof(VuRegisterFile, vi) + 16 * kVuI;
	else
		at = offsetof(VuRegisterFile, vf) + 16 * static_cast<size_t>(vuReg);
	return mem(addr(base, static_cast<int64_t>(at) + byte), size);
}

MemOperand VuRegAllocator::viMem(int32_t vi, uint32_t size) const
{
	return mem(addr(base, static_cast<int64_t>(offsetof(VuRegisterFile, vi) + 16 * static_cast<size_t>(vi))), size);
}

void VuRegAllocator::loadVfFields(RegOperand reg, const MemOperand& m, int32_t mask)
{
	// A single field lands in element 0 whichever it is, the form a slot with one dirty field has:
	// mask 2 reads the word at byte 8. Other masks load all four words in place, those outside the
	// mask included.
	const int field = singleField(mask);
	if (field >= 0)
		xMOVSS(reg, offsetBy(m, 4 * field, 4));
	else
		xMOVAPS(reg, offsetBy(m, 0, 16));
}

void VuRegAllocator::storeVfFields(RegOperand reg, const MemOperand& m, int32_t mask, bool inElement0)
{
	auto word = [&](int element) { return offsetBy(m, 4 * element, 4); };
	auto extract = [&](int element) { xSIMD(op::EXTRACTPS, reg, reg, word(element), static_cast<uint8_t>(element)); };
	auto high = [&] { xSIMD(kMovhpsStore, reg, reg, offsetBy(m, 8, 8)); };
	auto low = [&](int element) { xSIMD(kMovlpsStore, reg, reg, offsetBy(m, 4 * element, 8)); };
	switch (mask)
	{
		case 8: xMOVSS(word(0), reg); break;
		case 4:
		case 2:
		case 1:
		{
			// Unless the field is already in element 0 it is shuffled down first, with 0x55 * 2 =
			// 0xAA for z, which overwrites the whole register.
			const int element = singleField(mask);
			if (!inElement0)
				xSIMD(op::PSHUFD, reg, reg, reg, static_cast<uint8_t>(0x55 * element));
			xMOVSS(word(element), reg);
			break;
		}
		case 3: high(); break;
		case 5:
			extract(1);
			extract(3);
			break;
		case 6:
			// y and z side by side; the register is left shuffled.
			xSIMD(op::PSHUFD, reg, reg, reg, 0xC9);
			low(1);
			break;
		case 7:
			high();
			extract(1);
			break;
		case 9:
			xMOVSS(word(0), reg);
			extract(3);
			break;
		case 10:
			xMOVSS(word(0), reg);
			extract(2);
			break;
		case 11:
			xMOVSS(word(0), reg);
			high();
			break;
		case 12: low(0); break;
		case 13:
			low(0);
			extract(3);
			break;
		case 14:
			low(0);
			extract(2);
			break;
		// Mask 15 stores everything. Mask 0 would too, but writeBackSlot returns before it gets
		// here with 0.
		default: xMOVAPS(offsetBy(m, 0, 16), reg); break;
	}
}

int VuRegAllocator::pickXmmSlot()
{
	int best = -1;
	for (int i = 0; i < kXmmSlots; i++)
		if (!xmmSlots[i].inUse && xmmSlots[i].vuReg < 0)
			return i;
	// With no empty slot the oldest stamp is chosen, and on a tie the higher slot: slots 3 and 7
	// both at stamp 12 give slot 7. It may still be dirty, so the caller writes it back before
	// reuse.
	for (int i = 0; i < kXmmSlots; i++)
		if (!xmmSlots[i].inUse && (best < 0 || xmmSlots[i].lastUse <= xmmSlots[best].lastUse))
			best = i;
	// An op generator holds a few registers at a time; all fifteen in use is a fault of the generator.
	if (best < 0)
		throw std::runtime_error("microVU: every XMM register is in use");
	return best;
}

int VuRegAllocator::pickGprSlot()
{
	int best = -1;
	for (int g = 0; g < kGprSlots; g++)
		if (gprSlots[g].allocatable && !gprSlots[g].inUse && gprSlots[g].vuReg < 0)
			return g;
	for (int g = 0; g < kGprSlots; g++)
		if (gprSlots[g].allocatable && !gprSlots[g].inUse &&
			(best < 0 || gprSlots[g].lastUse <= gprSlots[best].lastUse))
			best = g;
	if (best < 0)
		throw std::runtime_error("microVU: every general register is in use");
	return best;
}

void VuRegAllocator::writeBackSlot(int i, bool dropCopies)
{
	XmmSlot& s = xmmSlots[i];
	if (s.dirtyFields == 0)
		return;
	// A result for VF0 or for no register at all has no place in memory and is dropped.
	if (s.vuReg < 1)
	{
		s = XmmSlot{};
		return;
	}
	const RegOperand reg = xmm(i);
	if (s.vuReg == kIReg)
		xMOVSS(vfMem(kIReg, 0, 4), reg);
	else
		storeVfFields(reg, vfMem(s.vuReg), s.dirtyFields, true);
	// Other copies hold the value from before this write, and a later read must not find them.
	// Slots in use are spared.
	if (dropCopies)
		for (int j = 0; j < kXmmSlots; j++)
		{
			XmmSlot& o = xmmSlots[j];
			if (j == i || o.inUse || o.vuReg != s.vuReg)
				continue;
			if (o.dirtyFields >= 1 && o.dirtyFields <= 14)
				Log::DevErrorFmt("microVU Error: writeBackReg() [{}]", o.vuReg);
			o = XmmSlot{};
		}
	// After a full store the register equals memory and stays as a clean copy. After a partial one
	// its remaining elements are not the VU register's, so the slot is emptied. Either way it is
	// no longer marked in use.
	if (s.dirtyFields == 15)
		s = XmmSlot{s.vuReg, 0, useStamp, 0, 0};
	else
		s = XmmSlot{};
}

void VuRegAllocator::writeBackReg(RegOperand reg, bool dropCopies)
{
	if (reg.num() < kXmmSlots)
		writeBackSlot(reg.num(), dropCopies);
}

RegOperand VuRegAllocator::takeXmm(int32_t readReg, int32_t writeReg, int32_t dirtyFields, bool freshRegister)
{
	const int32_t s = ++useStamp;
	const uint8_t fromVf0 = readReg == 0 ? 1 : 0;
	if (readReg >= 0)
		for (int i = 0; i < kXmmSlots; i++)
		{
			XmmSlot& hit = xmmSlots[i];
			// Only whole values can be read: a clean copy, or one with all four fields dirty. A
			// partial one lacks fields, and a result written to VF0 must not be read back as VF0.
			if (hit.vuReg != readReg || !(hit.dirtyFields == 0 || (hit.dirtyFields == 15 && hit.vuReg != 0)))
				continue;
			// A plain read shares the cached register, so the generator must leave its contents
			// alone.
			if (writeReg < 0)
			{
				hit.lastUse = s;
				hit.inUse = 1;
				return xmm(i);
			}
			// x gives 0 and already sits in element 0, so only elements 1 to 3 need a shuffle:
			// mask 2 gives selector 2, which brings z down to element 0.
			const int field = singleField(dirtyFields);
			if (freshRegister)
			{
				// The cached copy stays where it is while the fresh one is picked.
				const uint8_t wasInUse = hit.inUse;
				hit.inUse = 1;
				const int j = pickXmmSlot();
				hit.inUse = wasInUse;
				writeBackSlot(j, true);
				if (field > 0)
					xSIMD(op::PSHUFD, xmm(j), xmm(i), xmm(i), static_cast<uint8_t>(field));
				else if (j != i)
					xMOVAPS(xmm(j), xmm(i));
				hit.lastUse = s;
				xmmSlots[j] = XmmSlot{writeReg, dirtyFields, s, 1, fromVf0};
				return xmm(j);
			}
			// The slot is about to stand for another value, so a dirty one must reach memory
			// first. Reading and fully rewriting the same register needs no store, as the new
			// value replaces all of the old.
			if (!(readReg == writeReg && dirtyFields == 15))
			{
				writeBackSlot(i, true);
				if (field > 0)
					xSIMD(op::PSHUFD, xmm(i), xmm(i), xmm(i), static_cast<uint8_t>(field));
			}
			hit = XmmSlot{writeReg, dirtyFields, s, 1, fromVf0};
			return xmm(i);
		}

	// Memory is current for readReg here once its last writer was released: clearNeeded merges or
	// stores a partial result, and a fully dirty one would have been found above.
	const int e = pickXmmSlot();
	writeBackSlot(e, true);
	const RegOperand reg = xmm(e);
	auto loadI = [&](bool broadcast) {
		// A general register may hold I, and its copy then takes precedence over the word in
		// memory.
		int cached = -1;
		for (int g = 0; g < kGprSlots; g++)
			if (gprSlots[g].vuReg == static_cast<int32_t>(kVuI))
				cached = g;
		if (cached >= 0)
			xMOVD(reg, gpr32(cached));
		else
			xMOVSS(reg, vfMem(kIReg, 0, 4));
		if (broadcast)
			xSIMD(op::SHUFPS, reg, reg, reg, 0);
	};
	if (writeReg < 0)
	{
		if (readReg == kIReg)
			loadI(true);
		else if (readReg >= 0)
			xMOVAPS(reg, vfMem(readReg));
		xmmSlots[e] = XmmSlot{readReg, 0, s, 1, fromVf0};
		return reg;
	}
	if (readReg == 0)
	{
		// Masks 1 and 9 need VF0's w and load it; masks 8 and 14 get zeros without touching
		// memory.
		if (dirtyFields & 1)
			loadVfFields(reg, vfMem(0), dirtyFields);
		else
			xSIMD(op::PXOR, reg, reg, reg); // VF0 is 0 in x, y and z
	}
	else if (readReg == kIReg)
		loadI(singleField(dirtyFields) < 0);
	else if (readReg > 0)
		loadVfFields(reg, vfMem(readReg), dirtyFields);
	// With a negative readReg nothing was loaded, and the generator has to fill the dirty fields
	// itself.
	xmmSlots[e] = XmmSlot{writeReg, dirtyFields, s, 1, fromVf0};
	return reg;
}

void VuRegAllocator::clearNeeded(RegOperand reg)
{
	const int i = reg.num();
	if (i >= kXmmSlots)
		return;
	XmmSlot& s = xmmSlots[i];
	s.inUse = 0;
	if (s.dirtyFields == 0)
		return;
	if (s.vuReg < 1)
	{
		s = XmmSlot{};
		return;
	}
	// Mode 1 means partial fields still need a place, 2 that a cached copy took them, 0 that this
	// slot holds the whole register. With y dirty in slot 4 and a clean copy in slot 2, INSERTPS
	// 0x10 puts element 0 of xmm4 into element 1 of xmm2; slot 2 becomes fully dirty and slot 4 is
	// emptied. Further copies are dropped as stale.
	int mode = s.dirtyFields < 15 ? 1 : 0;
	for (int j = 0; j < kXmmSlots; j++)
	{
		XmmSlot& o = xmmSlots[j];
		if (j == i || o.vuReg != s.vuReg)
			continue;
		if (o.dirtyFields >= 1 && o.dirtyFields <= 14)
			Log::DevErrorFmt("microVU Error: clearNeeded() [{}]", o.vuReg);
		if (mode == 1)
		{
			const RegOperand to = xmm(j), from = xmm(i);
			switch (s.dirtyFields)
			{
				case 8: xMOVSS(to, to, from); break;
				case 1: xSIMD(op::INSERTPS, to, to, from, 0x30); break;
				case 2: xSIMD(op::INSERTPS, to, to, from, 0x20); break;
				case 4: xSIMD(op::INSERTPS, to, to, from, 0x10); break;
				default: xSIMD(op::BLENDPS, to, to, from, blendOf(s.dirtyFields)); break;
			}
			o.dirtyFields = 15;
			o.lastUse = useStamp;
			mode = 2;
		}
		else
			o = XmmSlot{};
	}
	// In mode 0 nothing is emitted: the slot stays cached and fully dirty until it is evicted or
	// stored.
	if (mode == 2)
		s = XmmSlot{};
	else if (mode == 1)
		writeBackSlot(i, true);
}

void VuRegAllocator::dropCachedReg(int32_t vuReg)
{
	// Nothing is stored, not even from a dirty slot, so the next read takes what memory holds.
	for (XmmSlot& s : xmmSlots)
		if (s.vuReg == vuReg)
			s = XmmSlot{};
}

void VuRegAllocator::storeAllRegs(bool emptySlots)
{
	for (int i = 0; i < kXmmSlots; i++)
	{
		// Without emptySlots whole values stay cached as clean copies, but partial ones go either
		// way, because writeBackSlot empties them.
		writeBackSlot(i, true);
		if (emptySlots)
			xmmSlots[i] = XmmSlot{};
	}
	for (int g = 0; g < kGprSlots; g++)
	{
		storeGpr(g, true);
		if (emptySlots)
			emptyGpr(g);
	}
}

void VuRegAllocator::storeViRegs(bool emptySlots)
{
	for (int g = 0; g < kGprSlots; g++)
	{
		storeGpr(g, true);
		if (emptySlots)
			emptyGpr(g);
	}
}

void VuRegAllocator::limitGprs(uint16_t mask)
{
	// A mask of 0xC4 leaves edx, esi and edi (bits 2, 6 and 7). The others are stored before they
	// are withdrawn, since no later pick or store by VI number should depend on them.
	for (int g = 0; g < kGprSlots; g++)
		if (!(mask >> g & 1))
		{
			storeGpr(g, true);
			emptyGpr(g);
			gprSlots[g].allocatable = 0;
		}
}

void VuRegAllocator::storeCallClobbered(bool emptySlots)
{
	for (int i = 0; i < kXmmSlots; i++)
	{
		// The caller saves a needed register around the call: it keeps its assignment.
		const uint8_t needed = xmmSlots[i].inUse;
		writeBackSlot(i, true);
		// writeBackSlot clears the in-use mark of a fully dirty slot, so the mark is set again
		// below for one that was needed.
		if (emptySlots || !needed)
			xmmSlots[i] = XmmSlot{};
		else if (xmmSlots[i].vuReg >= 0)
			xmmSlots[i].inUse = 1;
	}
	for (int g = 0; g < kGprSlots; g++)
	{
		if (!kCallClobbered[g])
			continue;
		storeGpr(g, true);
		if (emptySlots || !gprSlots[g].inUse)
			emptyGpr(g);
	}
}

void VuRegAllocator::reloadCached()
{
	for (int i = 0; i < kXmmSlots; i++)
	{
		const XmmSlot& s = xmmSlots[i];
		if (s.vuReg < 0)
			continue;
		if (s.vuReg == kIReg)
		{
			xMOVSS(xmm(i), vfMem(kIReg, 0, 4));
			xSIMD(op::SHUFPS, xmm(i), xmm(i), xmm(i), 0);
		}
		else if (s.dirtyFields == 0 || s.dirtyFields == 15)
			xMOVAPS(xmm(i), vfMem(s.vuReg));
		else
			loadVfFields(xmm(i), vfMem(s.vuReg), s.dirtyFields);
	}
	for (int g = 0; g < kGprSlots; g++)
		if (gprSlots[g].allocatable && gprSlots[g].vuReg >= 0 && gprSlots[g].vuReg < 16)
			xMOVZX(gpr32(g), viMem(gprSlots[g].vuReg, 2));
}

int VuRegAllocator::freeXmmSlots() const
{
	// Clean copies that could be evicted do not count, only slots that are empty.
	int n = 0;
	for (const XmmSlot& s : xmmSlots)
		n += !s.inUse && s.vuReg < 0;
	return n;
}

int VuRegAllocator::freeGprSlots() const
{
	int n = 0;
	for (const GprSlot& g : gprSlots)
		n += g.allocatable && g.vuReg < 0;
	return n;
}

void VuRegAllocator::emptyGpr(int g)
{
	GprSlot& s = gprSlots[g];
	s = GprSlot{-1, 0, 0, 0, 0, s.allocatable};
}

// The slot stops holding its VI but keeps its place in the use order; the
// old value is saved first when a later read still wants it.
void VuRegAllocator::dropViCopy(int g, bool& keepOldValue)
{
	GprSlot& s = gprSlots[g];
	if (keepOldValue)
	{
		storeSavedVi(g);
		keepOldValue = false;
	}
	// An idle slot gets stamp 0, while one in use keeps its stamp and mark, as a generator may
	// still be reading the register. An unsaved value is not written to the file, because the VI
	// is about to get a new one.
	const int32_t lastUse = s.inUse ? s.lastUse : 0;
	const uint8_t inUse = s.inUse;
	emptyGpr(g);
	s.lastUse = lastUse;
	s.inUse = inUse;
}

void VuRegAllocator::storeGpr(int g, bool markSaved)
{
	// Only the low 16 bits are stored, so whatever an operation left in the upper half stays out
	// of the file.
	GprSlot& s = gprSlots[g];
	if (!s.unsaved)
		return;
	// Registers past VI15 are control registers the op stores itself.
	if (s.vuReg >= 0 && s.vuReg < 16)
		xMOV(viMem(s.vuReg, 2), gpr16(g));
	if (markSaved)
		s.unsaved = 0;
}

void VuRegAllocator::storeSavedVi(int g) { xMOV(savedVi, gpr32(g)); }

void VuRegAllocator::discardGpr(int32_t vi, bool& keepOldValue)
{
	for (int g = 0; g < kGprSlots; g++)
	{
		GprSlot& s = gprSlots[g];
		if (s.vuReg != vi)
			continue;
		dropViCopy(g, keepOldValue);
		return;
	}
}

RegOperand VuRegAllocator::takeGpr(int32_t readVi, int32_t writeVi, bool keepOldValue, bool needUpperZero)
{
	const int32_t s = useStamp++;
	if (writeVi == 0)
	{
		// A result bound for VI0: a scratch register that is never stored.
		const int g = pickGprSlot();
		storeGpr(g, true);
		xXOR(gpr32(g), gpr32(g));
		// With number -1 and nothing unsaved, the slot is neither stored nor found by a read. The
		// register starts at zero whatever readVi is.
		gprSlots[g] = GprSlot{-1, s, 1, 0, 1, 1};
		return gpr32(g);
	}
	int hit = -1;
	if (readVi >= 0)
		for (int g = 0; g < kGprSlots; g++)
			if (gprSlots[g].allocatable && gprSlots[g].vuReg == readVi)
				hit = g;
	if (hit >= 0)
	{
		int result = hit;
		if (writeVi < 0)
		{
			// An operation's result may reach past bit 15, as 0xFFFF + 1 = 0x10000 does, so a
			// reader that needs a clean upper half has it cleared once and the flag remembers
			// that.
			if (needUpperZero && !gprSlots[hit].upperZero)
			{
				xMOVZX(gpr32(hit), gpr16(hit));
				gprSlots[hit].upperZero = 1;
			}
		}
		else if (writeVi == readVi)
			gprSlots[hit].upperZero = 0;
		else
		{
			discardGpr(writeVi, keepOldValue);
			// The source stays put while the destination is picked: loading
			// the old value into it would lose the source.
			const uint8_t wasInUse = gprSlots[hit].inUse;
			gprSlots[hit].inUse = 1;
			const int u = pickGprSlot();
			gprSlots[hit].inUse = wasInUse;
			storeGpr(u, true);
			// The destination was not cached, so its old value is fetched from memory through the
			// new register. This has to precede the copy below, which overwrites that register.
			if (keepOldValue && gprSlots[u].vuReg != writeVi)
			{
				xMOVZX(gpr32(u), viMem(writeVi, 2));
				storeSavedVi(u);
				keepOldValue = false;
			}
			if (needUpperZero)
				xMOVZX(gpr32(u), gpr16(hit));
			else
				xMOV(gpr32(u), gpr32(hit));
			gprSlots[u] = GprSlot{-1, 0, 0, 0, static_cast<uint8_t>(needUpperZero ? 1 : 0), 1};
			result = u;
		}
		GprSlot& r = gprSlots[result];
		r.lastUse = s;
		if (writeVi >= 0)
		{
			r.vuReg = writeVi;
			r.unsaved = 1;
		}
		// When a VI is read and rewritten in place, its register still holds the old value here,
		// because the caller emits the change after this call returns.
		if (keepOldValue)
			storeSavedVi(result);
		r.inUse = 1;
		return gpr32(result);
	}
	// A cached copy of the destination would be stale after the write, so it is dropped, going to
	// the saved place first if the old value is wanted.
	if (writeVi >= 0)
		for (int g = 0; g < kGprSlots; g++)
		{
			GprSlot& c = gprSlots[g];
			if (!c.allocatable || c.vuReg != writeVi)
				continue;
			dropViCopy(g, keepOldValue);
		}
	const int m = pickGprSlot();
	storeGpr(m, true);
	const RegOperand reg = gpr32(m);
	// The picked register serves twice. Reading VI3 for a result in VI5 loads VI5, saves it, and
	// only then loads VI3 over it.
	if (keepOldValue && readVi >= 0 && writeVi > 0 && readVi != writeVi)
	{
		xMOVZX(reg, viMem(writeVi, 2));
		storeSavedVi(m);
		keepOldValue = false;
	}
	bool loaded = false;
	if (readVi > 0)
	{
		xMOVZX(reg, viMem(readVi, 2));
		loaded = true;
	}
	else if (readVi == 0)
	{
		xXOR(reg, reg);
		loaded = true;
	}
	GprSlot& slot = gprSlots[m];
	slot = GprSlot{readVi, s, 1, 0, static_cast<uint8_t>(loaded ? 1 : 0), 1};
	if (writeVi >= 0)
	{
		slot.vuReg = writeVi;
		slot.unsaved = 1;
		slot.upperZero = 0;
		// Still set when readVi equals writeVi, where the register already has the old value, or
		// when nothing is read, where it is loaded just to be saved.
		if (keepOldValue)
		{
			if (!loaded)
				xMOVZX(reg, viMem(writeVi, 2));
			storeSavedVi(m);
		}
	}
	return reg;
}
