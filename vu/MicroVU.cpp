#include "vu/MicroVU.h"

#include "common/Log.h"
#include "common/emitter/x86Emitter.h"
#include "vu/InterpVU.h"
#include "vu/MicroVuLowerOps.h"
#include "vu/MicroVuUpperOps.h"
#include "vu/VuRegisterFile.h"

#include <cstring>
#include <xmmintrin.h>

using namespace x86Emitter;

void nullHook(const void*, const void*, size_t, const char*) {}

namespace
{
	// Blocks end after a branch's or an E bit's delay slot, at the end of
	// micro memory, or at this length.
	constexpr uint32_t kMaxBlockPairs = 256;
	// A compile past the limit would not fit before the guard page beyond it.
	constexpr uint32_t kCacheMargin = 0x300000;

	MicroVuState g_states[2];
	// The processor record the emitter's base register points into.
	alignas(16) uint8_t g_vuHostCpuState[1440];

	template <int Unit>
	VuRegisterFile& regs()
	{
		return Unit == 0 ? *vu0Regs : *vu1Regs;
	}

	uint32_t readWord(const MicroVuState& m, uint32_t byteOffset)
	{
		const VuRegisterFile& r = m.unitIndex == 0 ? *vu0Regs : *vu1Regs;
		uint32_t w = 0;
		if (r.microMemory)
			std::memcpy(&w, r.microMemory + byteOffset, 4);
		return w;
	}

	const uint8_t* microMemory(const MicroVuState& m)
	{
		const VuRegisterFile& r = m.unitIndex == 0 ? *vu0Regs : *vu1Regs;
		return r.microMemory;
	}

	// The interpreter's loop head: out of cycles, or the unit no longer busy
	// (a pending branch still moves TPC), or VU0's M bit.
	template <int Unit>
	uint8_t* mustStop(MicroVuState& m, VuRegisterFile& r)
	{
		if (r.cycle - m.runStartCycle >= m.cycleBudget)
			return m.exitFunc;
		const uint32_t vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
		if (!(vpuStat & (Unit == 0 ? 0x1u : 0x100u)))
		{
			if (Unit == 0 ? r.branchCountdown != 0 : r.branchCountdown == 1)
			{
				r.vi[kVuTpc].u[0] = r.branchTarget;
				r.branchCountdown = 0;
			}
			return m.exitFunc;
		}
		if (Unit == 0 && (r.flags & 2))
			return m.exitFunc;
		return nullptr;
	}

	bool rangesMatch(const MicroVuState& m, const MicroProgram& p)
	{
		const uint8_t* micro = microMemory(m);
		const uint8_t* image = reinterpret_cast<const uint8_t*>(p.image);
		for (const auto& [start, end] : p.ranges)
			if (!micro || std::memcmp(image + start, micro + start, static_cast<size_t>(end - start)) != 0)
				return false;
		return true;
	}

	// The handlers the second-level tables would pick at run time, picked once.
	template <int Unit>
	void resolveDispatch(VuCompiledPair& pair)
	{
		const VuOperationTables& t = vuOperationTables(Unit);
		if ((pair.upper & 63) >= 60)
			pair.upperOp = (*t.upperExt[pair.upper & 3])[(pair.upper >> 6) & 31];
		if (pair.upper & 0x80000000u)
			return; // the lower word is the I immediate
		if ((pair.lower >> 25) == 0x40)
		{
			const uint32_t low = pair.lower & 63;
			pair.lowerOp = low >= 0x3c ? (*t.lowerExt[low & 3])[(pair.lower >> 6) & 31] : (*t.lowerSpecial)[low];
		}
	}

	template <int Unit>
	uint8_t* pairStep(MicroBlock* block, uint32_t index);
	template <int Unit>
	uint8_t* blockEnd(MicroBlock* block);

	template <int Unit>
	uint8_t* compileBlock(MicroVuState& m, MicroProgram& program, MicroBlockList& list, uint32_t pc)
	{
		// Past the limit the run stops at this block head; the unit is reset
		// and the run continues on fresh code. A fresh cache always compiles.
		if (m.codeCursor > m.codeCacheEnd && m.codeCursor != m.codeCacheStart)
		{
			m.resetPending = true;
			return m.exitFunc;
		}
		auto block = std::make_unique<MicroBlock>();
		MicroBlock& b = *block;
		b.pc = pc;
		bool endNext = false;
		for (uint32_t at = pc;;)
		{
			const uint32_t lower = readWord(m, at), upper = readWord(m, at + 4);
			b.pairs.emplace_back();
			vuDecodePair(Unit, lower, upper, b.pairs.back());
			at += 8;
			if (endNext || at >= m.microMemBytes || b.pairs.size() >= kMaxBlockPairs)
				break;
			const uint32_t op = lower >> 25;
			const bool branch = !(upper & 0x80000000u) && op >= 0x20 && op <= 0x2f;
			if (branch || (upper & 0x40000000u))
				endNext = true;
		}
		const uint32_t end = pc + static_cast<uint32_t>(b.pairs.size()) * 8;
		std::memcpy(reinterpret_cast<uint8_t*>(program.image) + pc, microMemory(m) + pc, end - pc);
		program.ranges.emplace_back(static_cast<int32_t>(pc), static_cast<int32_t>(end));

		uint8_t* const savedCursor = getCursor();
		const void* const savedBase = getBaseAddress();
		setCursor(m.codeCursor);
		setBaseAddress(g_vuHostCpuState + 0x90);
		for (VuCompiledPair& pair : b.pairs)
		{
			resolveDispatch<Unit>(pair);
			// VU1's upper arithmetic and some lower operations run as native
			// code in place of their handlers.
			if (Unit != 1)
				continue;
			if (VuExecHandler native = microVuEmitUpperArithmetic(pair.upper, pair.upperOp))
				pair.upperOp = native;
			if (!(pair.upper & 0x80000000u))
				if (VuExecHandler native = microVuEmitLower(pair.lower))
					pair.lowerOp = native;
		}
		b.entry = getCursor();
		for (uint32_t i = 0; i < b.pairs.size(); i++)
		{
			xMOV64(rdi, reinterpret_cast<int64_t>(&b));
			xMOV(esi, static_cast<int64_t>(i));
			xCALL(reinterpret_cast<const void*>(&pairStep<Unit>));
			xCMP(rax, 0);
			const PendingJump next = xForwardJump(CC_E, false);
			xJMP(rax);
			xSetJumpTarget(next);
		}
		xMOV64(rdi, reinterpret_cast<int64_t>(&b));
		xCALL(reinterpret_cast<const void*>(&blockEnd<Unit>));
		xJMP(rax);
		m.codeCursor = getCursor();
		nullHook(nullptr, b.entry, static_cast<size_t>(m.codeCursor - b.entry), nullptr);
		setCursor(savedCursor);
		setBaseAddress(savedBase);
		m.blocksCompiled++;
		list.blocks.push_back(std::move(block));
		return b.entry;
	}

	template <int Unit>
	uint8_t* lookupBlock(MicroVuState& m, MicroProgram& program, uint32_t pc)
	{
		std::unique_ptr<MicroBlockList>& slot = program.blocksByPc[pc / 8];
		if (!slot)
			slot = std::make_unique<MicroBlockList>();
		// The pipeline is kept at run time, so one block serves every entry state.
		if (!slot->blocks.empty())
			return slot->blocks.front()->entry;
		return compileBlock<Unit>(m, program, *slot, pc);
	}

	template <int Unit>
	uint8_t* searchCommon(MicroVuState& m, uint32_t pc)
	{
		pc &= m.microMemBytes - 8;
		const uint32_t i = pc / 8;
		MicroVuState::QuickEntry& quick = m.quickLookup[i];
		if (quick.program)
		{
			m.currentProgram = quick.program;
			m.programIsNew = -1;
			return lookupBlock<Unit>(m, *quick.program, pc);
		}
		auto& list = m.programLists[i];
		for (auto it = list.begin(); it != list.end(); ++it)
		{
			if (!rangesMatch(m, **it))
				continue;
			std::unique_ptr<MicroProgram> chosen = std::move(*it);
			list.erase(it);
			list.push_front(std::move(chosen));
			MicroProgram& p = *list.front();
			m.clearPending = 0;
			m.currentProgram = &p;
			m.programIsNew = -1;
			uint8_t* entry = lookupBlock<Unit>(m, p, pc);
			quick = {p.blocksByPc[i].get(), &p};
			return entry;
		}
		auto fresh = std::make_unique<MicroProgram>();
		m.programIsNew = 1;
		m.clearPending = 0;
		fresh->programIndex = m.programCount++;
		fresh->startPc = i;
		const double used = static_cast<double>(m.codeCursor - m.codeCacheStart);
		const double size = static_cast<double>(m.codeCacheEnd - m.codeCacheStart);
		Log::Printf(LOGLEVEL_DEV, Unit == 0 ? Color_Magenta : Color_Orange,
			"microVU%d: Cached Prog = [%03d] [PC=%04x] [List=%02d] (Cache=%3.3f%%) [%3.1fmb]", Unit,
			fresh->programIndex, i * 8, static_cast<int>(list.size() + 1), size > 0 ? used / size * 100.0 : 0.0,
			used / (1024.0 * 1024.0));
		MicroProgram& p = *fresh;
		m.currentProgram = &p;
		uint8_t* entry = lookupBlock<Unit>(m, p, pc);
		if (m.resetPending)
			return entry; // nothing was compiled; the reset drops the lists anyway
		list.push_front(std::move(fresh));
		quick = {p.blocksByPc[i].get(), &p};
		return entry;
	}

	template <int Unit>
	uint8_t* searchProgram(uint32_t startPc, uint32_t cycles)
	{
		MicroVuState& m = g_states[Unit];
		if (startPc > m.microMemBytes - 1)
			Log::DevWarningFmt("microVU{:x} Warning: startPC = 0x{:x}, cycles = 0x{:x}", Unit, startPc, cycles);
		try
		{
			return searchCommon<Unit>(m, startPc);
		}
		catch (...)
		{
			m.pendingException = std::current_exception();
			return m.exitFunc;
		}
	}

	template <int Unit>
	uint8_t* searchFromBlock(MicroVuState& m, uint32_t target, MicroBlock& from)
	{
		target &= m.microMemBytes - 8;
		const uint32_t i = target / 8;
		regs<Unit>().startPc = target;
		MicroProgram* const quick = m.quickLookup[i].program;
		if (from.lastTarget == i && from.lastProgram && from.lastProgram == quick)
			return from.lastEntry;
		if (auto it = from.jumpCache.find(i); it != from.jumpCache.end() && it->second.first &&
			it->second.first == quick)
		{
			from.lastTarget = i;
			from.lastProgram = quick;
			from.lastEntry = it->second.second;
			return it->second.second;
		}
		try
		{
			uint8_t* entry = searchCommon<Unit>(m, target);
			if (!m.resetPending)
			{
				from.jumpCache[i] = {m.quickLookup[i].program, entry};
				from.lastTarget = i;
				from.lastProgram = m.quickLookup[i].program;
				from.lastEntry = entry;
			}
			return entry;
		}
		catch (...)
		{
			m.pendingException = std::current_exception();
			return m.exitFunc;
		}
	}

	template <int Unit>
	uint8_t* pairStep(MicroBlock* block, uint32_t index)
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		if (uint8_t* stop = mustStop<Unit>(m, r))
			return stop;
		uint32_t& tpc = r.vi[kVuTpc].u[0];
		tpc &= m.microMemBytes - 1;
		r.cycle++;
		try
		{
			if (Unit == 0)
				vuExecutePair0(block->pairs[index]);
			else
				vuExecutePair1(block->pairs[index]);
		}
		catch (...)
		{
			m.pendingException = std::current_exception();
			return m.exitFunc;
		}
		if (tpc == block->pc + 8 * (index + 1))
			return nullptr;
		// A branch was taken: find the block at the new TPC.
		if (uint8_t* stop = mustStop<Unit>(m, r))
			return stop;
		return searchFromBlock<Unit>(m, tpc, *block);
	}

	template <int Unit>
	uint8_t* blockEnd(MicroBlock* block)
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		if (uint8_t* stop = mustStop<Unit>(m, r))
			return stop;
		return searchFromBlock<Unit>(m, r.vi[kVuTpc].u[0], *block);
	}

	template <int Unit>
	void generateDispatchers(MicroVuState& m)
	{
		uint8_t* const savedCursor = getCursor();
		const void* const savedBase = getBaseAddress();
		setBaseAddress(g_vuHostCpuState + 0x90);
		setCursor(m.dispatcherBase);
		uint8_t* start = getCursor();
		m.startFunc = reinterpret_cast<void (*)(uint32_t, uint32_t)>(start);
		const SavedRegisterFrame frame = xPrologue(false, true);
		// The search takes the two incoming arguments as they are.
		xCALL(reinterpret_cast<const void*>(&searchProgram<Unit>));
		xJMP(rax);
		m.exitFunc = getCursor();
		xEpilogue(frame);
		xRET();
		nullHook(nullptr, start, static_cast<size_t>(getCursor() - start), Unit == 0 ? "VU0StartFunc" : "VU1StartFunc");
		uintptr_t next = reinterpret_cast<uintptr_t>(getCursor());
		next = (next + 63) & ~uintptr_t(63);
		m.codeCacheStart = m.codeCursor = reinterpret_cast<uint8_t*>(next);
		setCursor(savedCursor);
		setBaseAddress(savedBase);
	}

	template <int Unit>
	void runUnit(uint32_t cycles)
	{
		MicroVuState& m = g_states[Unit];
		VuRegisterFile& r = regs<Unit>();
		if (!m.startFunc)
			return;
		const uint32_t savedCsr = _mm_getcsr();
		_mm_setcsr(Unit == 0 ? vuConfig.vu0Mxcsr : vuConfig.vu1Mxcsr);
		uint32_t& tpc = r.vi[kVuTpc].u[0];
		tpc *= 8;
		if (Unit == 0)
			r.flags &= ~2u;
		const uint64_t start = r.cycle;
		m.runStartCycle = start;
		m.cycleBudget = cycles;
		m.resetPending = false;
		// The first check runs here so that a run with nothing to do compiles nothing.
		for (bool run = !mustStop<Unit>(m, r); run;)
		{
			m.startFunc(tpc, cycles);
			if (!m.resetPending)
				break;
			m.resetPending = false;
			m.cacheResets++;
			resetUnitCode(Unit);
			if (m.pendingException)
				break;
		}
		tpc /= 8;
		if (Unit == 0 && vuConfig.eeCycleRate != 0 && (!vuConfig.vuSyncFix || vuConfig.eeCycleRate < 0))
			r.cycle = start + vuScaleCycles(vuConfig.eeCycleRate, r.cycle - start);
		r.nextBlockCycles = static_cast<int64_t>(r.cycle - vuHostCpuCycle + 1);
		_mm_setcsr(savedCsr);
		if (m.pendingException)
		{
			std::exception_ptr e = m.pendingException;
			m.pendingException = nullptr;
			std::rethrow_exception(e);
		}
	}

	void invalidateUnit(MicroVuState& m)
	{
		if (m.clearPending)
			return;
		m.clearPending = 1;
		for (uint32_t i = 0; i < m.progWords / 2; i++)
			m.quickLookup[i] = {};
	}

	void releaseUnit(MicroVuState& m)
	{
		for (auto& list : m.programLists)
			list.clear();
		m.quickLookup.fill({});
		m.currentProgram = nullptr;
	}
} // namespace

// After the records, so the units release their caches before the records go.
recMicroVU0 microVU0;
recMicroVU1 microVU1;

MicroVuState& microVuState(int unit) { return g_states[unit & 1]; }

void microVuSetUp(int unit)
{
	MicroVuState& m = g_states[unit & 1];
	releaseUnit(m);
	m.unitIndex = static_cast<uint32_t>(unit & 1);
	m.macroMode = 0;
	m.dataMemBytes = m.microMemBytes = unit == 0 ? 0x1000 : 0x4000;
	m.progWords = m.microMemBytes / 4;
	m.progWordMask = m.progWords - 1;
	m.programLists.clear();
	m.programLists.resize(m.progWords / 2);
	m.dispatcherBase = QvvuSysMemory::GetCodePtr(unit == 0 ? 0x7000000 : 0xb000000);
	const uint32_t areaEnd = unit == 0 ? 0xb000000 : 0xf000000;
	m.codeCacheEnd = QvvuSysMemory::GetCodePtr(areaEnd) - kCacheMargin;
}

void microVuSetCacheEnd(int unit, uint8_t* end) { g_states[unit & 1].codeCacheEnd = end; }

void resetUnitCode(int unit)
{
	MicroVuState& m = g_states[unit & 1];
	if (!m.dispatcherBase)
		return;
	if (unit == 0)
		generateDispatchers<0>(m);
	else
		generateDispatchers<1>(m);
	m.clearPending = 1;
	m.programIsNew = -1;
	m.currentProgram = nullptr;
	m.programCount = 0;
	for (auto& list : m.programLists)
		list.clear();
	m.quickLookup.fill({});
}

uint64_t microVuCacheUsed(int unit)
{
	const MicroVuState& m = g_states[unit & 1];
	return static_cast<uint64_t>(m.codeCursor - m.codeCacheStart);
}

uint32_t microVuProgramCount(int unit) { return g_states[unit & 1].programCount; }

recMicroVU0::~recMicroVU0() { ReleaseCache(); }
void recMicroVU0::ReleaseCache() { releaseUnit(g_states[0]); }
void recMicroVU0::Reset() { resetUnitCode(0); }
void recMicroVU0::SetStartAddress(uint32_t address) { vu0Regs->startPc = address; }
void recMicroVU0::Invalidate(uint32_t, uint32_t) { invalidateUnit(g_states[0]); }

void recMicroVU0::Run(uint32_t cycles)
{
	runUnit<0>(cycles);
}

recMicroVU1::~recMicroVU1() { ReleaseCache(); }
void recMicroVU1::ReleaseCache() { releaseUnit(g_states[1]); }
void recMicroVU1::Reset() { resetUnitCode(1); }
void recMicroVU1::SetStartAddress(uint32_t address) { vu1Regs->startPc = address; }
void recMicroVU1::Invalidate(uint32_t, uint32_t) { invalidateUnit(g_states[1]); }

void recMicroVU1::Run(uint32_t cycles)
{
	runUnit<1>(cycles);
}
