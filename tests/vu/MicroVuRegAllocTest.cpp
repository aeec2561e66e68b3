// The recompiler's register allocator: each case emits a short function
// that works on a register file through r12 with the allocator's loads,
// merges and stores, runs it, and checks the register file it leaves and
// the allocator's slots.

#include "VuTestRig.h"
#include "common/emitter/x86Emitter.h"
#include "vu/MicroVuRegAlloc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <vector>

using namespace vutest;
using namespace x86Emitter;

namespace
{
	MemOperand savedViOperand()
	{
		return mem(addr(r12, static_cast<int64_t>(offsetof(VuRegisterFile, viBackupValue))), 4);
	}

	void fill(VuRegisterFile& f)
	{
		std::memset(&f, 0, sizeof(f));
		for (uint32_t r = 0; r < 32; r++)
			for (uint32_t l = 0; l < 4; l++)
				f.vf[r].u[l] = 0x1000u * r + l + 1; // VF0 too: the allocator must not read x, y, z of it
		for (uint32_t r = 0; r < 32; r++)
			f.vi[r].u[0] = 0xabcd0000u | (0x100u * r + 7);
		for (uint32_t l = 0; l < 4; l++)
			f.acc.u[l] = 0xacc0u + l;
	}

	// Emits `body` between a frame that points r12 at the first argument
	// and returns, with an allocator over the given general registers (all
	// of them when none are given), runs it on a filled register file and
	// returns that file.
	VuRegisterFile runEmitted(const std::function<void(VuRegAllocator&)>& body, std::optional<uint16_t> gprs = std::nullopt)
	{
		VuRegisterFile file;
		fill(file);
		VuRegAllocator alloc(1, r12, savedViOperand());
		if (gprs)
			alloc.limitGprs(*gprs);
		ensureQvvu();
		MicroVuState& m = microVuState(1);
		uint8_t* const saved = getCursor();
		setCursor(m.codeCursor);
		uint8_t* const entry = getCursor();
		const SavedRegisterFrame frame = xPrologue(false, true);
		xMOV(r12, rdi);
		body(alloc);
		xEpilogue(frame);
		xRET();
		m.codeCursor = getCursor();
		setCursor(saved);
		reinterpret_cast<void (*)(VuRegisterFile*)>(entry)(&file);
		return file;
	}

	// Element 0 of `x` := `value`.
	void setElement0(RegOperand x, uint32_t value)
	{
		xMOV(eax, static_cast<int64_t>(value));
		xMOVD(x, eax);
	}
} // namespace

TEST(MicroVuRegAlloc, Vf0ZeroesWithoutReadingAndLoadsWithW)
{
	const VuRegisterFile f = runEmitted(
		[](VuRegAllocator& a) {
			// VF0 into VF3's x, y, z: zeroes, whatever memory holds.
			const RegOperand x = a.takeXmm(0, 3, 14);
			a.clearNeeded(x);
			// VF0 into VF4's y, w: loaded.
			const RegOperand y = a.takeXmm(0, 4, 5);
			a.clearNeeded(y);
			a.storeAllRegs(true);
		});
	EXPECT_EQ(f.vf[3].u[0], 0u);
	EXPECT_EQ(f.vf[3].u[1], 0u);
	EXPECT_EQ(f.vf[3].u[2], 0u);
	EXPECT_EQ(f.vf[3].u[3], 0x3004u);
	EXPECT_EQ(f.vf[4].u[0], 0x4001u);
	EXPECT_EQ(f.vf[4].u[1], 2u);
	EXPECT_EQ(f.vf[4].u[2], 0x4003u);
	EXPECT_EQ(f.vf[4].u[3], 4u);
}

// Every destination mask stores exactly its fields, from a full register and
// from a single field kept in element 0.
TEST(MicroVuRegAlloc, StoresExactlyTheMaskedFields)
{
	for (int32_t mask = 1; mask < 16; mask++)
	{
		const VuRegisterFile f = runEmitted(
			[mask](VuRegAllocator& a) {
				// VF7's fields from ACC, written to VF6 under the mask.
				const RegOperand x = a.takeXmm(32, 6, mask);
				a.clearNeeded(x);
				a.storeAllRegs(true);
			});
		for (uint32_t l = 0; l < 4; l++)
		{
			const bool written = mask & (8 >> l);
			EXPECT_EQ(f.vf[6].u[l], written ? 0xacc0u + l : 0x6001u + l) << "mask " << mask << " field " << l;
		}
	}
}

TEST(MicroVuRegAlloc, PartialWritesMergeOrStoreAlone)
{
	for (bool secondCopy : {false, true})
	{
		int merged = -1;
		const VuRegisterFile f = runEmitted(
			[&](VuRegAllocator& a) {
				const RegOperand clean = a.takeXmm(5);
				if (!secondCopy)
					a.clearNeeded(clean);
				// VF5.y alone: the cached copy moves y into element 0, or a fresh register does.
				const RegOperand y = a.takeXmm(5, 5, 4, secondCopy);
				setElement0(y, 0x55555555u);
				a.clearNeeded(y);
				if (secondCopy)
				{
					// Merged into the clean copy, which is now the full dirty value.
					merged = a.xmmSlot(clean.num()).dirtyFields;
					EXPECT_EQ(a.xmmSlot(y.num()).vuReg, -1);
					a.clearNeeded(clean);
				}
				else
					EXPECT_EQ(a.xmmSlot(y.num()).vuReg, -1); // stored alone and emptied
				a.storeAllRegs(true);
			});
		EXPECT_EQ(f.vf[5].u[0], 0x5001u);
		EXPECT_EQ(f.vf[5].u[1], 0x55555555u);
		EXPECT_EQ(f.vf[5].u[2], 0x5003u);
		EXPECT_EQ(f.vf[5].u[3], 0x5004u);
		if (secondCopy)
		{
			EXPECT_EQ(merged, 15);
		}
	}
}

TEST(MicroVuRegAlloc, WriteBackKeepsFullCopiesAndCallsKeepNeededOnes)
{
	const VuRegisterFile f = runEmitted(
		[](VuRegAllocator& a) {
			const RegOperand full = a.takeXmm(8, 9, 15); // VF8 into all of VF9
			a.writeBackReg(full, true);
			EXPECT_EQ(a.xmmSlot(full.num()).vuReg, 9);
			EXPECT_EQ(a.xmmSlot(full.num()).dirtyFields, 0);
			const RegOperand part = a.takeXmm(8, 10, 3); // z, w of VF10
			a.writeBackReg(part, true);
			EXPECT_EQ(a.xmmSlot(part.num()).vuReg, -1);
			// A needed register keeps its assignment over a call; a released one is stored and emptied.
			const RegOperand kept = a.takeXmm(11, 11, 15);
			const RegOperand released = a.takeXmm(12, 13, 15);
			a.clearNeeded(released);
			a.storeCallClobbered(false);
			EXPECT_EQ(a.xmmSlot(kept.num()).vuReg, 11);
			EXPECT_EQ(a.xmmSlot(released.num()).vuReg, -1);
			a.clearNeeded(kept);
			a.storeAllRegs(true);
		});
	EXPECT_EQ(f.vf[9].u[3], 0x8004u);
	EXPECT_EQ(f.vf[10].u[0], 0xa001u);
	EXPECT_EQ(f.vf[10].u[2], 0x8003u);
	EXPECT_EQ(f.vf[13].u[1], 0xc002u);
}

// VI registers: a VI0 result is a zeroed scratch never stored, a dirty VI3
// is stored with 16 bits on eviction, a control register never, and a copy
// into another VI keeps the old value for a branch even when every other
// register holds something.
TEST(MicroVuRegAlloc, GeneralRegisters)
{
	const VuRegisterFile f = runEmitted(
		[](VuRegAllocator& a) {
			const RegOperand zero = a.takeGpr(-1, 0);
			xMOV(zero, static_cast<int64_t>(0x1234));
			a.releaseGpr(zero);
			const RegOperand three = a.takeGpr(3, 3);
			xADD(three, 0x10001); // the high half is not stored
			a.releaseGpr(three);
			const RegOperand control = a.takeGpr(kVuStatus, kVuStatus);
			xMOV(control, static_cast<int64_t>(0));
			a.releaseGpr(control);
			// Fill the rest with VI1, then VI4..: VI1 becomes the least recently used.
			a.storeAllRegs(true);
			a.releaseGpr(a.takeGpr(1));
			for (int v = 4; v < 11; v++)
				a.releaseGpr(a.takeGpr(v));
			EXPECT_EQ(a.freeGprSlots(), 0);
			const RegOperand copy = a.takeGpr(1, 12, true);
			a.releaseGpr(copy);
			a.storeAllRegs(true);
		});
	EXPECT_EQ(f.vi[0].u[0], 0xabcd0007u);
	EXPECT_EQ(f.vi[3].u[0], 0xabcd0308u);
	EXPECT_EQ(f.vi[kVuStatus].u[0], 0xabcd0000u | (0x100u * kVuStatus + 7));
	EXPECT_EQ(f.vi[12].u[0], 0xabcd0107u);
	EXPECT_EQ(f.viBackupValue, 0x0c07u);
}

TEST(MicroVuRegAlloc, LimitedGeneralRegistersAndViOnlyStores)
{
	const VuRegisterFile f = runEmitted(
		[](VuRegAllocator& a) {
			EXPECT_EQ(a.freeGprSlots(), 3);
			// Four VI through three registers: the least recently used is stored on eviction.
			for (int v = 1; v <= 4; v++)
			{
				const RegOperand r = a.takeGpr(v, v);
				EXPECT_TRUE(r.num() == 6 || r.num() == 7 || r.num() == 11);
				xADD(r, 0x20);
				a.releaseGpr(r);
			}
			// A dirty VF stays dirty while the VI side alone is stored.
			const RegOperand x = a.takeXmm(5, 5, 15);
			xSIMD(op::PXOR, x, x, x);
			a.clearNeeded(x);
			a.storeViRegs(false);
			EXPECT_EQ(a.freeGprSlots(), 0); // the stored copies stay
			EXPECT_NE(a.xmmSlot(x.num()).dirtyFields, 0);
			const RegOperand two = a.takeGpr(2);
			xMOV(two, static_cast<int64_t>(0x5555)); // a clean copy changed: never stored
			a.releaseGpr(two);
			a.storeViRegs(true);
			EXPECT_EQ(a.freeGprSlots(), 3);
		},
		1u << 6 | 1u << 7 | 1u << 11);
	for (uint32_t v = 1; v <= 4; v++)
		EXPECT_EQ(f.vi[v].u[0], 0xabcd0000u | (0x100u * v + 7 + 0x20)) << v;
	EXPECT_EQ(f.vf[5].u[0], 0x5001u); // VF5 not stored by the VI-only store
}

TEST(MicroVuRegAlloc, FixedRolesAreNeverHandedOut)
{
	// eax and ecx are scratch, ebx the emitter's base, ebp the register file,
	// r12d..r15d the status instances.
	std::vector<int> handed;
	runEmitted([&](VuRegAllocator& a) {
		for (int v = 1; v < 16; v++)
		{
			const RegOperand r = a.takeGpr(v, v);
			handed.push_back(r.num());
			a.releaseGpr(r);
		}
		a.storeViRegs(true);
	});
	for (int g : handed)
		EXPECT_TRUE(g == 2 || g == 6 || g == 7 || (g >= 8 && g <= 11)) << g;
	EXPECT_EQ(std::set<int>(handed.begin(), handed.end()).size(), 7u);
}
