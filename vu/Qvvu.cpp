/*
 * Drives the two VU backends, recompiler or interpreter, for callers that pass a start address and
 * a cycle budget. Initialisation reserves the code cache, applies the configuration and resets
 * both units; before it the run functions return 0. A run marks its unit as running in VU0's VPU
 * status word (bit 0 for VU0, bit 8 for VU1), sets the start address and executes slices under the
 * VU rounding mode. Every slice takes the thread's FBRST word, adds to the cycle totals and checks
 * whether the program cache was reset. The remaining functions move register state in and out and
 * pass on microprogram writes.
 */
#include "vu/Qvvu.h"

#include "common/Log.h"
#include "common/VectorIsa.h"
#include "common/emitter/x86Emitter.h"
#include "vu/InterpVU.h"
#include "vu/MicroVU.h"
#include "vu/VuRegisterFile.h"
#include "vu/VuStateMemo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <xmmintrin.h>

namespace
{
	bool g_initialised = false;
	VuBackendConfig g_config;
	uint64_t g_vu1CycleTotal = 0;
	uint64_t g_vu0CycleTotal = 0;
	uint64_t g_vu0RunCount = 0;
	uint64_t g_cacheResetCount[2] = {0, 0};
	uint32_t g_vu1CacheBytes = 0x4000000;
	// One word per thread, so it must be set on the thread that runs the VU; every slice copies
	// its 0xc0c bits into VU0's file.
	thread_local uint32_t t_fbrstWord = 0;

	// In MXCSR terms: flush to zero, round toward zero, all exceptions masked and denormals read
	// as zero.
	constexpr uint32_t kVuMxcsr = 0xffc0;

	// Holds the VU floating-point mode for one run. The destructor puts the caller's mode back
	// even when a backend leaves by an exception.
	struct CsrScope
	{
		uint32_t saved;
		CsrScope()
			: saved(_mm_getcsr())
		{
			// The shim gets the caller's value, read before the switch below.
			QvvuShim::SaveHostMxcsr(saved);
			_mm_setcsr(kVuMxcsr);
		}
		~CsrScope() { _mm_setcsr(saved); }
	};

	struct CacheNote
	{
		uint64_t used;
		uint32_t programs;
	};
	CacheNote noteCache(int unit)
	{
		CacheNote note{};
		vuCacheUsage(unit == 1, note.used, note.programs);
		return note;
	}

	// Runs one backend slice, reporting a cache reset even when Run leaves by an exception.
	void runSlice(int unit, BaseVUmicroCPU& cpu, uint32_t budget)
	{
		// Sampled before the run, because a reset shows only as a drop against these numbers.
		const CacheNote before = noteCache(unit);
		try
		{
			cpu.Run(budget);
		}
		catch (...)
		{
			qvvuReportCacheReset(unit, before.used, before.programs);
			throw;
		}
		qvvuReportCacheReset(unit, before.used, before.programs);
	}

	// Runs VU1 once and returns the cycles its counter advanced, which the backend decides and
	// need not equal the budget. FBRST goes into VU0's file although VU1 runs.
	uint32_t qvvuRunVu1Slice(uint32_t budget)
	{
		vu0Regs->vi[kVuFbrst].u[0] = t_fbrstWord & 0xc0c;
		VuRegisterFile& r = *vu1Regs;
		vuHostCpuCycle = r.cycle;
		const uint64_t before = r.cycle;
		runSlice(1, *CpuVU1, budget);
		const uint64_t cycles = r.cycle - before;
		g_vu1CycleTotal += cycles;
		return static_cast<uint32_t>(cycles);
	}

	// Repeats slices until the program clears its running bit or the budget is spent: with a
	// budget of 100 and a first slice of 60 cycles, the second gets 40. The loop test keeps sum
	// below budget, so the subtraction cannot wrap. The pass limit ends the loop even if slices
	// advance no cycles.
	uint32_t qvvuRunVu0Slices(VuRegisterFile& file, uint32_t budget)
	{
		uint64_t sum = 0;
		for (uint32_t pass = 0; pass < 0x100000 && (file.vi[kVuVpuStat].u[0] & 1) && sum < budget; pass++)
		{
			file.vi[kVuFbrst].u[0] = t_fbrstWord & 0xc0c;
			vuHostCpuCycle = file.cycle;
			const uint64_t before = file.cycle;
			runSlice(0, *CpuVU0, static_cast<uint32_t>(budget - sum));
			const uint64_t cycles = file.cycle - before;
			g_vu0CycleTotal += cycles;
			sum += cycles;
		}
		return static_cast<uint32_t>(sum);
	}

	// Fills a register file from separate fields. VF0 and VI0 are constants, so the caller's
	// values for them are ignored. The flags are stored several times over, and all copies must
	// agree.
	void loadFields(VuRegisterFile& f, const uint32_t (*vf)[4], const uint32_t* vi16, const uint32_t* acc, uint32_t status,
		uint32_t mac, uint32_t clip, uint32_t rWord, uint32_t iWord, uint32_t qWord)
	{
		qvvuCopyVf31(f.vf, vf);
		f.vf[0] = VuVector{};
		f.vf[0].f[3] = 1.0f;
		f.vi[0].u[0] = 0;
		for (int i = 1; i < 16; i++)
			f.vi[i].u[0] = vi16[i] & 0xffff;
		std::memcpy(f.acc.u, acc, 16);
		f.vi[kVuStatus].u[0] = f.statusFlag = status;
		// The recompiler's status copy uses the packed layout, while the other two keep the plain
		// word.
		const uint32_t packed = qvvuPackStatus(status);
		f.vi[kVuMac].u[0] = f.macFlag = mac;
		f.vi[kVuClip].u[0] = f.clipFlag = clip;
		for (int l = 0; l < 4; l++)
		{
			f.recompilerStatusFlag.u[l] = packed;
			f.recompilerMacFlag.u[l] = mac;
			f.recompilerClipFlag.u[l] = clip;
		}
		f.vi[kVuR].u[0] = rWord;
		f.vi[kVuI].u[0] = iWord;
		f.vi[kVuQ].u[0] = f.q.u[0] = qWord;
	}
} // namespace

// Infers a reset from a fall in either bytes used or program count, since a run that only adds
// programs lowers neither. For VU1 the state memo is cleared along with it.
void qvvuReportCacheReset(int unit, uint64_t usageBefore, uint32_t countBefore)
{
	unit &= 1;
	const CacheNote now = noteCache(unit);
	if (now.used >= usageBefore && now.programs >= countBefore)
		return;
	if (unit == 1)
		vuStateMemo().clear();
	g_cacheResetCount[unit]++;
	const double sizeMb = unit == 1 ? g_vu1CacheBytes / 1048576.0 : 64.0;
	Log::WarningPrintf("[qvvu] microVU%d program cache full (%.0f MB, %.1f MB used, %u programs): reset %llu, recompiling\n",
		unit, sizeMb, usageBefore / 1048576.0, countBefore, static_cast<unsigned long long>(g_cacheResetCount[unit]));
}

// Moves three bit pairs: 6-7 to 3-4, 22-23 to 11-12 and 30-31 to 16-17. All other bits are
// dropped. For example 0xc0 becomes 0x18 and 0xc00000 becomes 0x1800.
uint32_t qvvuPackStatus(uint32_t status)
{
	return (((((status >> 3) & 0x18000000u) | (status & 0xc00000u)) >> 8) | (status & 0xc0u)) >> 3;
}

// A negative VU0 clamp mode is stored as it is and means "follow clampMode": modes 2 and -1 turn
// both clamps on, 2 and 0 only VU1's.
void qvvuApplyConfig(const VuBackendConfig& config)
{
	g_config = config;
	g_config.clampMode = std::clamp(config.clampMode, 0, 3);
	g_config.vu0ClampMode = std::min(config.vu0ClampMode, 3);
	const int vu0Level = g_config.vu0ClampMode < 0 ? g_config.clampMode : g_config.vu0ClampMode;
	vu0OverflowClamp = vu0Level >= 1 ? 1 : 0;
	vu1OverflowClamp = g_config.clampMode >= 1 ? 1 : 0;
	vuConfig.vu0Mxcsr = kVuMxcsr;
	vuConfig.vu1Mxcsr = kVuMxcsr;
	vuConfig.vu0Recompiler = config.vu0Recompiler != 0;
	vuConfig.vu1Recompiler = config.vu1Recompiler != 0;
	vuConfig.iBitHack = config.iBitHack != 0;
	vuConfig.xgkickAlternate = config.xgkickAlternate != 0;
	CpuVU1 = config.vu1Recompiler ? static_cast<BaseVUmicroCPU*>(&microVU1) : &interpVU1;
	CpuVU0 = config.vu0Recompiler ? static_cast<BaseVUmicroCPU*>(&microVU0) : &interpVU0;
	QvvuShim::SetXgkickSink(config.xgkickSink, config.xgkickSinkUser);
}

bool qvvuInit(const VuBackendConfig& config, std::string* error)
{
	if (g_initialised)
	{
		// Limited the same way as the stored value, so an out-of-range setting given twice does
		// not count as a change.
		const int vu0Clamp = std::min(config.vu0ClampMode, 3);
		// Compared before qvvuApplyConfig overwrites g_config. A change in these settings discards
		// the memo and both recompilers' programs; switching backend alone does not, and the cache
		// size stays as first reserved.
		const bool changed = std::clamp(config.clampMode, 0, 3) != g_config.clampMode ||
			vu0Clamp != g_config.vu0ClampMode || config.iBitHack != g_config.iBitHack ||
			config.xgkickAlternate != g_config.xgkickAlternate;
		qvvuApplyConfig(config);
		if (changed)
		{
			vuStateMemo().clear();
			microVU0.Reset();
			microVU1.Reset();
		}
		return true;
	}
	// VEX encodings need AVX: the same level, override included, as every per-ISA build.
	x86Emitter::useVex = DetectVectorIsaLevel() >= 1 ? 1 : 0;
	g_vu1CacheBytes = qvvuCacheBytesFor(config.vu1CacheMegabytes);
	// The added 64 MB comes on top of VU1's cache. On failure g_initialised stays false, so a
	// later call tries again from the start.
	if (!QvvuShim::ReserveCodeCache(g_vu1CacheBytes + 0x4000000u, error))
		return false;
	qvvuResetRegisters();
	qvvuApplyConfig(config);
	microVuSetUp(0);
	microVU0.Reset();
	interpVU0.Reset();
	microVuSetUp(1);
	// VU1's cache ends 3 MB before the end of the code block.
	microVuSetCacheEnd(1, qvvuCodeBlock() + qvvuCodeBlockBytes() - 0x300000);
	microVU1.Reset();
	interpVU1.Reset();
	g_initialised = true;
	g_vu1CycleTotal = g_vu0CycleTotal = g_vu0RunCount = 0;
	g_cacheResetCount[0] = g_cacheResetCount[1] = 0;
	return true;
}

// Zero selects the default of 64 MB; other sizes are held to 4..256 MB, so 2 gives 4 MB.
uint32_t qvvuCacheBytesFor(uint32_t megabytes)
{
	return megabytes == 0 ? 0x4000000u : std::clamp<uint32_t>(megabytes, 4, 256) * 0x100000u;
}

bool qvvuInitialised() { return g_initialised; }
const VuBackendConfig& qvvuCurrentConfig() { return g_config; }
uint32_t qvvuVu1CacheBytes() { return g_vu1CacheBytes; }

// Starts a VU1 program, first finishing one still running. The returned cycles include those of
// the earlier program. A start of 0xffffffff keeps the current TPC.
uint32_t qvvuRunVu1(uint32_t start, uint32_t budget)
{
	if (!g_initialised)
		return 0;
	CsrScope csr;
	uint32_t& vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
	uint32_t cycles = 0;
	if (vpuStat & 0x100)
	{
		// The unfinished program gets one slice with its own fixed budget; if it is still running
		// after that, its bit is cleared by force.
		cycles += qvvuRunVu1Slice(3000000);
		if (vpuStat & 0x100)
		{
			Log::WarningFmt("qvvu: force-stopping VU1, it ran for too long");
			vpuStat &= ~0x100u;
		}
	}
	// Drops the stop bits of the previous run and keeps the low byte, which belongs to VU0.
	vpuStat = (vpuStat & ~0xff00u) | 0x100u;
	uint32_t& tpc = vu1Regs->vi[kVuTpc].u[0];
	// TPC counts 8-byte instructions and wraps at 16 KB: 0x4008 gives 1, so the backend starts at
	// byte 8.
	if (start != 0xffffffffu)
		tpc = (start >> 3) & 0x7ff;
	CpuVU1->SetStartAddress(tpc * 8);
	cycles += qvvuRunVu1Slice(budget);
	return cycles;
}

// Resumes without touching TPC or the start address, and returns 0 when VU1 is idle.
uint32_t qvvuContinueVu1(uint32_t budget)
{
	if (!g_initialised || !(vu0Regs->vi[kVuVpuStat].u[0] & 0x100))
		return 0;
	CsrScope csr;
	return qvvuRunVu1Slice(budget);
}

// Runs VU0 on a caller's register file. An unfinished program is given the full budget first, so
// the returned total can exceed budget.
uint32_t qvvuRunVu0OnRegisters(VuRegisterFile& file, uint32_t start, uint32_t budget)
{
	if (!g_initialised)
		return 0;
	CsrScope csr;
	// The backends run the calling thread's VU0 file.
	VuRegisterFile* const threadFile = vu0Regs;
	vu0Regs = &file;
	// Points the thread back at its own file even when a slice throws; otherwise vu0Regs would
	// keep pointing at the caller's.
	struct Restore
	{
		VuRegisterFile* file;
		~Restore() { vu0Regs = file; }
	} restore{threadFile};
	g_vu0RunCount++;
	uint32_t& vpuStat = file.vi[kVuVpuStat].u[0];
	uint32_t cycles = 0;
	if (vpuStat & 1)
	{
		cycles += qvvuRunVu0Slices(file, budget);
		if (vpuStat & 1)
		{
			Log::WarningFmt("qvvu: force-stopping VU0, it ran for too long");
			vpuStat &= ~1u;
		}
	}
	vpuStat = (vpuStat & ~0xffu) | 1u;
	uint32_t& tpc = file.vi[kVuTpc].u[0];
	// The same unit as for VU1, but wrapping at 4 KB.
	if (start != 0xffffffffu)
		tpc = (start >> 3) & 0x1ff;
	CpuVU0->SetStartAddress(tpc * 8);
	cycles += qvvuRunVu0Slices(file, budget);
	QvvuShim::TakeInterrupts(0x40);
	return cycles;
}

uint32_t qvvuRunVu0(uint32_t start, uint32_t budget) { return qvvuRunVu0OnRegisters(*vu0Regs, start, budget); }

// Copies the caller's fields into the thread's VU0 file, runs, and copies them back. Before
// initialisation nothing runs, but the fields still make the round trip, with VF0 and VI0 forced
// to their constants.
Vu0DirectResult qvvuRunVu0Direct(const Vu0DirectFields& p, uint32_t start, uint32_t budget, uint32_t fbrst)
{
	VuRegisterFile& f = *vu0Regs;
	uint32_t vi[16];
	for (int i = 0; i < 16; i++)
		vi[i] = p.vi[i];
	uint32_t rWord, iWord, qWord;
	std::memcpy(&rWord, p.r, 4);
	std::memcpy(&iWord, p.i, 4);
	std::memcpy(&qWord, p.q, 4);
	loadFields(f, static_cast<const uint32_t(*)[4]>(p.vf), vi, static_cast<const uint32_t*>(p.acc), *p.status, *p.mac,
		*p.clip, rWord, iWord, qWord);
	t_fbrstWord = fbrst;
	if (g_initialised)
		qvvuRunVu0OnRegisters(f, start, budget);
	// The copy below writes all 32 registers, VF0 included, so its constant is set again first.
	f.vf[0] = VuVector{};
	f.vf[0].f[3] = 1.0f;
	std::memcpy(p.vf, f.vf, sizeof(f.vf));
	p.vi[0] = 0;
	for (int i = 1; i < 16; i++)
		p.vi[i] = static_cast<uint16_t>(f.vi[i].u[0]);
	std::memcpy(p.acc, f.acc.u, 16);
	*p.status = static_cast<uint16_t>(f.vi[kVuStatus].u[0]);
	*p.mac = f.vi[kVuMac].u[0];
	*p.clip = *p.clipCopy = f.vi[kVuClip].u[0];
	// Only the first word of R is read on the way in, but all four are written back.
	uint32_t* r = static_cast<uint32_t*>(p.r);
	for (int l = 0; l < 4; l++)
		std::memcpy(r + l, &f.vi[kVuR].u[0], 4);
	std::memcpy(p.i, &f.vi[kVuI].u[0], 4);
	std::memcpy(p.q, &f.vi[kVuQ].u[0], 4);
	return {f.vi[kVuTpc].u[0] * 8, f.vi[kVuVpuStat].u[0] & 0xff};
}

uint8_t* qvvuVu0MicroMemory() { return vuMemories.vu0Micro; }
uint8_t* qvvuVu0DataMemory() { return vuMemories.vu0Data; }
uint8_t* qvvuVu1MicroMemory() { return vuMemories.vu1Micro; }
uint8_t* qvvuVu1DataMemory() { return vuMemories.vu1Data; }
uint64_t qvvuVu0CycleTotal() { return g_vu0CycleTotal; }
uint64_t qvvuVu1CycleTotal() { return g_vu1CycleTotal; }
uint64_t qvvuCacheResetCount(int unit) { return g_cacheResetCount[unit & 1]; }

// Skips VF0 (the first 16 bytes) in both buffers. memmove allows them to overlap or be the same.
void qvvuCopyVf31(void* toVf, const void* fromVf)
{
	std::memmove(static_cast<uint8_t*>(toVf) + 16, static_cast<const uint8_t*>(fromVf) + 16, 31 * 16);
}

void qvvuLoadVu0Registers(const Vu0RegisterSnapshot& s)
{
	loadFields(*vu0Regs, s.vf, s.vi, s.acc, s.status, s.mac, s.clip, s.r, s.i, s.q);
}

// The counterpart of qvvuLoadVu0Registers; TPC and the VPU status are not part of the snapshot.
void qvvuStoreVu0Registers(Vu0RegisterSnapshot& s)
{
	const VuRegisterFile& f = *vu0Regs;
	for (int i = 0; i < 32; i++)
		std::memcpy(s.vf[i], f.vf[i].u, 16);
	for (int i = 0; i < 16; i++)
		s.vi[i] = f.vi[i].u[0] & 0xffff;
	std::memcpy(s.acc, f.acc.u, 16);
	s.status = f.vi[kVuStatus].u[0];
	s.mac = f.vi[kVuMac].u[0];
	s.clip = f.vi[kVuClip].u[0];
	s.r = f.vi[kVuR].u[0];
	s.i = f.vi[kVuI].u[0];
	s.q = f.vi[kVuQ].u[0];
}

uint32_t qvvuVu0Tpc() { return vu0Regs->vi[kVuTpc].u[0] * 8; }
uint32_t qvvuVu0StatusByte() { return vu0Regs->vi[kVuVpuStat].u[0] & 0xff; }
bool qvvuVu1Busy() { return (vu0Regs->vi[kVuVpuStat].u[0] & 0x100) != 0; }
uint32_t qvvuVu1StopBits() { return vu0Regs->vi[kVuVpuStat].u[0] & 0xff00; }
void qvvuSetFbrst(uint32_t word) { t_fbrstWord = word; }

void qvvuSetVif1Tops(uint32_t top, uint32_t itop)
{
	vifRegisterImage[1][kVifImageTop] = top & 0x3ff;
	vifRegisterImage[1][kVifImageItop] = itop & 0x3ff;
}

// Returns a pointer into the live register file, so later runs change what it shows. The index
// wraps at 32.
const uint32_t* qvvuReadVu1Vf(uint32_t index) { return vu1Regs->vf[index & 31].u; }
uint32_t qvvuReadVu1Vi(uint32_t index) { return vu1Regs->vi[index & 31].u[0]; }

// The written range is ignored: any write leads to the same invalidation.
void qvvuVu0MicroWritten(uint32_t, uint32_t)
{
	if (g_initialised)
		microVU0.Invalidate(0, 0);
}

void qvvuVu1MicroWritten(uint32_t, uint32_t)
{
	if (!g_initialised)
		return;
	// With the memo enabled the write goes to it instead of invalidating the recompiler here.
	if (vuStateMemo().enabled())
		vuStateMemo().step();
	else
		microVU1.Invalidate(0, 0);
}

void qvvuAttachVu1Thread() { bindVuWorkerThread(); }
