// The VU0 call paths beside the plain one (direct on the context, verified
// against the snapshot path, instrumented with dumps and NaN checks) and the
// VU1 program statistics.

#include "src/QvVuBackends.h"

#include "common/EnvironmentSwitches.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "runtime/R5900Context.h"
#include "vu/MicroVU.h"
#include "vu/Qvvu.h"
#include "vu/VuRegisterFile.h"
#include "vu/VuStateMemo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
	// Every VU0 path passes this same budget, so the two runs of a verified call work under equal
	// limits.
	constexpr uint32_t kVu0Budget = 0x100000;

	int64_t nowNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}

	// The switches here are read once, during static initialisation; a later change of the
	// environment has no effect.
	const bool g_directMode = envsw::onUnlessZero("QV_VU0_DIRECT");
	const uint32_t g_verifyEvery = static_cast<uint32_t>(envsw::unsignedInteger("QV_VU0_VERIFY", 0));
	// Must stay above g_verifyReportNs, and above g_vu1 further down, because both copy it and
	// initialisers in one file run in order of declaration.
	const int64_t g_processStartNs = nowNs();
	int64_t g_verifyReportNs = g_processStartNs;
	uint64_t g_verifyChecks = 0;
	uint64_t g_verifyMismatches = 0;

	// Exists only when dumps or statistics were asked for; a non-null g_session is itself the
	// switch that sends calls through the instrumented path.
	struct Vu0DumpSession
	{
		std::filesystem::path dumpDir;
		double dumpAfterSeconds = 0;
		uint32_t dumpPer = 2;
		uint32_t dumpMax = 64;
		bool dumpFiniteOnly = false;
		uint32_t dumpsWritten = 0;
		// Keyed by program start and the context's pc, so a busy call site cannot use up the quota
		// of the others.
		std::map<std::pair<uint32_t, uint32_t>, uint32_t> dumpsPerSite;
		bool statsEnabled = false;
		int64_t startNs = 0, lastReportNs = 0;
		uint64_t calls = 0, hostNs = 0, nanIn = 0, nanMade = 0;
		uint32_t nanInPrinted = 0, nanMadePrinted = 0;
		std::map<uint32_t, uint64_t> callsPerPc;
	};
	std::unique_ptr<Vu0DumpSession> g_session;

	// Takes the context's VU0 registers as raw bits, which keeps NaN patterns intact. Only lane 0
	// of R is read; storeSnapshot spreads it over the four lanes again.
	Vu0RegisterSnapshot snapshotOf(const R5900Context& c)
	{
		Vu0RegisterSnapshot s{};
		for (int i = 0; i < 32; i++)
			std::memcpy(s.vf[i], c.vf[i].u32, 16);
		for (int i = 0; i < 16; i++)
			s.vi[i] = c.vi[i];
		std::memcpy(s.acc, c.vuAcc.u32, 16);
		s.status = c.vu0Status;
		s.mac = c.vu0Mac;
		s.clip = c.vu0Clip;
		s.r = c.vuR.u32[0];
		std::memcpy(&s.i, &c.vuI, 4);
		std::memcpy(&s.q, &c.vuQ, 4);
		return s;
	}

	// The counterpart of snapshotOf, but not a plain copy. VF0 is forced to (0, 0, 0, 1) and VI0
	// to 0 whatever the snapshot holds, VI and status are cut to 16 bits, and the single clip
	// value goes to both clip fields.
	void storeSnapshot(const Vu0RegisterSnapshot& s, R5900Context& c)
	{
		for (int i = 1; i < 32; i++)
			std::memcpy(c.vf[i].u32, s.vf[i], 16);
		c.vf[0] = GuestReg128{};
		c.vf[0].f[3] = 1.0f;
		c.vi[0] = 0;
		for (int i = 1; i < 16; i++)
			c.vi[i] = static_cast<uint16_t>(s.vi[i]);
		std::memcpy(c.vuAcc.u32, s.acc, 16);
		c.vu0Status = static_cast<uint16_t>(s.status);
		c.vu0Mac = s.mac;
		c.vu0Clip = c.vu0Clip2 = s.clip;
		for (uint32_t& lane : c.vuR.u32)
			lane = s.r;
		std::memcpy(&c.vuI, &s.i, 4);
		std::memcpy(&c.vuQ, &s.q, 4);
	}

	// Has to follow the run, as it reads where the unit stopped. Only the low byte of vpuStat is
	// replaced: 0x1234 with status byte 0x05 becomes 0x1205.
	void writeBack(R5900Context& c)
	{
		c.tpc = c.vcallmsrStart = qvvuVu0Tpc();
		c.vpuStat = (c.vpuStat & ~0xffu) | qvvuVu0StatusByte();
	}

	// An exponent of all ones means infinity or NaN. 0x3f800000 (1.0) passes; 0x7f800000
	// (infinity) does not.
	bool finite(uint32_t bits) { return (bits & 0x7f800000u) != 0x7f800000u; }

	// The first of VF1..VF31 and ACC (32) with a non-finite lane, or -1.
	int firstNonFinite(const Vu0RegisterSnapshot& s)
	{
		// VF0 is left out because it is a constant that storeSnapshot rewrites anyway.
		for (int r = 1; r < 32; r++)
			for (uint32_t lane : s.vf[r])
				if (!finite(lane))
					return r;
		for (uint32_t lane : s.acc)
			if (!finite(lane))
				return 32;
		return -1;
	}

	void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); }

	// Fills 0x200 bytes at vfAt and 0x80 at viAt. With 0x500 and 0x700 the block ends at 0x780,
	// exactly where the second set of the dump begins.
	void putVu1Registers(std::vector<uint8_t>& d, size_t vfAt, size_t viAt)
	{
		for (uint32_t r = 0; r < 32; r++)
			std::memcpy(&d[vfAt + r * 16], qvvuReadVu1Vf(r), 16);
		for (uint32_t r = 0; r < 32; r++)
			put32(d, viAt + r * 4, qvvuReadVu1Vi(r));
	}
} // namespace

bool qvVu0InstrumentedCallsOn() { return g_session != nullptr; }
uint32_t qvVu0VerifyInterval() { return g_verifyEvery; }
bool qvVu0DirectMode() { return g_directMode; }
uint64_t qvVu0VerifyMismatches() { return g_verifyMismatches; }

// Decides once whether a session exists. With statistics alone dumpDir stays empty, and that is
// what later keeps qvVu0InstrumentedCall from capturing.
void qvVu0ChecksInit()
{
	const auto dir = envsw::value("QV_VU0_DUMP");
	const bool stats = envsw::isWord("QV_VU0_STATS", "1");
	const bool dumps = dir && !dir->empty();
	if (!dumps && !stats)
		return;
	g_session = std::make_unique<Vu0DumpSession>();
	Vu0DumpSession& s = *g_session;
	s.startNs = s.lastReportNs = nowNs();
	s.statsEnabled = stats;
	if (!dumps)
		return;
	s.dumpDir = std::filesystem::path(*dir);
	std::filesystem::create_directories(s.dumpDir);
	s.dumpAfterSeconds = envsw::real("QV_VU0_DUMP_AFTER", 0.0);
	s.dumpPer = static_cast<uint32_t>(envsw::integer("QV_VU0_DUMP_PER", 2));
	s.dumpFiniteOnly = envsw::isWord("QV_VU0_DUMP_FINITE", "1");
	s.dumpMax = static_cast<uint32_t>(envsw::integer("QV_VU0_DUMP_MAX", 64));
	Log::InfoPrintf("[qv] VU0: capturing calls to %s after %g s\n", s.dumpDir.string().c_str(), s.dumpAfterSeconds);
}

// Hands the VU layer pointers into the context, so registers are not copied in and out here. tpc
// and the status byte come back in the result, which means callers need no separate write-back.
void qvVu0DirectCall(R5900Context* ctx, uint32_t start)
{
	Vu0DirectFields f{ctx->vf, ctx->vi, &ctx->vuAcc, &ctx->vu0Status, &ctx->vu0Mac, &ctx->vu0Clip, &ctx->vu0Clip2,
		&ctx->vuR, &ctx->vuI, &ctx->vuQ};
	const Vu0DirectResult r = qvvuRunVu0Direct(f, start, kVu0Budget, ctx->fbrst);
	ctx->tpc = ctx->vcallmsrStart = r.tpcBytes;
	ctx->vpuStat = (ctx->vpuStat & ~0xffu) | r.statusByte;
}

// Copies the registers in, runs, and copies them out. It leaves tpc, vcallmsrStart and vpuStat
// alone, so the caller must fetch those from the VU layer before another VU0 run replaces them.
void qvVu0SnapshotCall(R5900Context* ctx, uint32_t start)
{
	Vu0RegisterSnapshot s = snapshotOf(*ctx);
	qvvuLoadVu0Registers(s);
	qvvuSetFbrst(ctx->fbrst);
	qvvuRunVu0(start, kVu0Budget);
	qvvuStoreVu0Registers(s);
	storeSnapshot(s, *ctx);
}

// Runs the program twice from the same state, once per path, on two copies of the context. Data
// memory is shared by both runs, so it is saved, rewound and finally set to the direct result by
// hand.
void qvVu0VerifiedCall(R5900Context* ctx, uint32_t start)
{
	uint8_t* data = qvvuVu0DataMemory();
	std::vector<uint8_t> before(data, data + 4096);
	auto direct = std::make_unique<R5900Context>(*ctx);
	auto reference = std::make_unique<R5900Context>(*ctx);
	qvVu0DirectCall(direct.get(), start);
	std::vector<uint8_t> directData(data, data + 4096);
	// Without this rewind the reference run would start from data the direct run had already
	// changed.
	std::memcpy(data, before.data(), 4096);
	qvVu0SnapshotCall(reference.get(), start);
	// The direct path has filled tpc and vpuStat itself; the snapshot path has not, and the
	// comparison below covers them.
	writeBack(*reference);

	const R5900Context& a = *direct;
	const R5900Context& b = *reference;
	// Bytes are compared rather than floats: identical NaNs count as equal, while +0 and -0 count
	// as different.
	bool same = std::memcmp(data, directData.data(), 4096) == 0 && std::memcmp(a.vf, b.vf, sizeof(a.vf)) == 0 &&
		std::memcmp(a.vi, b.vi, sizeof(a.vi)) == 0 && std::memcmp(&a.vuAcc, &b.vuAcc, 16) == 0 &&
		std::memcmp(&a.vuR, &b.vuR, 16) == 0 && std::memcmp(&a.vuI, &b.vuI, 4) == 0 &&
		std::memcmp(&a.vuQ, &b.vuQ, 4) == 0;
	same = same && a.vu0Status == b.vu0Status && a.vu0Mac == b.vu0Mac && a.vu0Clip == b.vu0Clip &&
		a.vu0Clip2 == b.vu0Clip2 && a.tpc == b.tpc && a.vcallmsrStart == b.vcallmsrStart && a.vpuStat == b.vpuStat;
	g_verifyChecks++;
	// The increment is reached only on a mismatch, so all mismatches are counted but just the
	// first five are printed.
	if (!same && g_verifyMismatches++ < 5)
		Log::WarningPrintf("[qv] VU0 verify MISMATCH at call #%u start 0x%03x caller 0x%06x\n", qvVu0CallCount(),
			start, ctx->pc);
	// The guest continues with the direct run.
	std::memcpy(data, directData.data(), 4096);
	// Only the fields listed here are taken over; the rest of the caller's context stays as it
	// was.
	std::memcpy(ctx->vf, a.vf, sizeof(a.vf));
	std::memcpy(ctx->vi, a.vi, sizeof(a.vi));
	ctx->vuAcc = a.vuAcc;
	ctx->vuR = a.vuR;
	ctx->vuI = a.vuI;
	ctx->vuQ = a.vuQ;
	ctx->vu0Status = a.vu0Status;
	ctx->vu0Mac = a.vu0Mac;
	ctx->vu0Clip = a.vu0Clip;
	ctx->vu0Clip2 = a.vu0Clip2;
	ctx->tpc = a.tpc;
	ctx->vcallmsrStart = a.vcallmsrStart;
	ctx->vpuStat = a.vpuStat;
	const int64_t now = nowNs();
	// Checked only when a verified call happens, so reports are at least ten seconds apart. The
	// counts are totals since the start and are not reset.
	if (now - g_verifyReportNs >= 10'000'000'000)
	{
		Log::WarningPrintf("[qv] VU0 verify: %llu calls checked, %llu mismatches\n",
			static_cast<unsigned long long>(g_verifyChecks), static_cast<unsigned long long>(g_verifyMismatches));
		g_verifyReportNs = now;
	}
}

// The snapshot path with a capture and statistics wrapped around it. It needs a live g_session
// and, like qvVu0SnapshotCall, leaves tpc and vpuStat to the caller.
void qvVu0InstrumentedCall(R5900Context* ctx, uint32_t start)
{
	Vu0DumpSession& s = *g_session;
	const int64_t now = nowNs();
	std::vector<uint8_t> dump;
	const uint8_t* data = qvvuVu0DataMemory();
	if (!s.dumpDir.empty() && s.dumpsWritten < s.dumpMax && (now - s.startNs) / 1e9 >= s.dumpAfterSeconds)
	{
		bool qualifies = true;
		if (s.dumpFiniteOnly)
		{
			for (int r = 1; r < 32 && qualifies; r++)
				for (uint32_t lane : ctx->vf[r].u32)
					qualifies = qualifies && finite(lane);
			for (uint32_t lane : ctx->vuAcc.u32)
				qualifies = qualifies && finite(lane);
			// Data memory is judged word by word as if it were all floats, so an integer -1
			// (0xffffffff) also disqualifies the call.
			for (uint32_t o = 0; o < 4096 && qualifies; o += 4)
			{
				uint32_t w;
				std::memcpy(&w, data + o, 4);
				qualifies = finite(w);
			}
		}
		// The lookup creates a zero count for a new site, and the count rises only when a capture
		// is really taken.
		uint32_t& count = s.dumpsPerSite[{start, ctx->pc}];
		if (qualifies && count < s.dumpPer)
		{
			count++;
			// 14848 is 0x3a00: the last block, data memory after the run, starts at 0x2a00 and is
			// 0x1000 long. The state before the run must be stored now, since the run overwrites
			// it.
			dump.assign(14848, 0);
			std::memcpy(&dump[0], "QVV0", 4);
			put32(dump, 0x4, 1);
			put32(dump, 0x8, start);
			put32(dump, 0xc, ctx->pc);
			put32(dump, 0x10, ctx->fbrst);
			put32(dump, 0x14, qvVu0CallCount());
			put32(dump, 0x24, ctx->vu0Top);
			const Vu0RegisterSnapshot before = snapshotOf(*ctx);
			std::memcpy(&dump[0x30], &before, sizeof(before));
			putVu1Registers(dump, 0x500, 0x700);
			std::memcpy(&dump[0xa00], qvvuVu0MicroMemory(), 4096);
			std::memcpy(&dump[0x1a00], data, 4096);
		}
	}
	// Read right before the run so that the difference stored at 0x20 covers this call alone.
	const uint64_t cyclesBefore = qvvuVu0CycleTotal();
	Vu0RegisterSnapshot snap = snapshotOf(*ctx);
	// The input has to be checked here because the same snapshot receives the results below.
	const int badIn = s.statsEnabled ? firstNonFinite(snap) : -1;
	qvvuLoadVu0Registers(snap);
	qvvuSetFbrst(ctx->fbrst);
	qvvuRunVu0(start, kVu0Budget);
	qvvuStoreVu0Registers(snap);
	storeSnapshot(snap, *ctx);
	const int64_t now2 = nowNs();
	// Adds the state after the run to the buffer begun above. Status and tpc are asked of the VU
	// layer, as the context has not received them yet.
	if (!dump.empty())
	{
		std::memcpy(&dump[0x298], &snap, sizeof(snap));
		put32(dump, 0x18, qvvuVu0StatusByte());
		put32(dump, 0x1c, qvvuVu0Tpc());
		put32(dump, 0x20, static_cast<uint32_t>(qvvuVu0CycleTotal() - cyclesBefore));
		putVu1Registers(dump, 0x780, 0x980);
		std::memcpy(&dump[0x2a00], data, 4096);
		char name[64];
		std::snprintf(name, sizeof(name), "vu0_%03u_pc%03x_ee%06x.bin", s.dumpsWritten, start, ctx->pc);
		// A file that cannot be written is skipped and does not count.
		if (FileUtil::WriteBinaryFile((s.dumpDir / name).string(), dump.data(), dump.size()))
			s.dumpsWritten++;
	}
	if (!s.statsEnabled)
		return;
	// A call counts as making a NaN only if its input was finite; otherwise it would be blamed for
	// values passed on to it. Register number 32 in these messages stands for ACC.
	if (badIn >= 0)
	{
		s.nanIn++;
		if (s.nanInPrinted < 5)
		{
			s.nanInPrinted++;
			Log::WarningPrintf("[qv] VU0 NaN/Inf in input vf%d: start 0x%03x caller 0x%06x call #%u\n", badIn, start,
				ctx->pc, qvVu0CallCount());
		}
	}
	else if (const int badOut = firstNonFinite(snap); badOut >= 0)
	{
		s.nanMade++;
		if (s.nanMadePrinted < 5)
		{
			s.nanMadePrinted++;
			Log::WarningPrintf("[qv] VU0 made NaN/Inf in vf%d from finite input: start 0x%03x caller 0x%06x call #%u\n",
				badOut, start, ctx->pc, qvVu0CallCount());
		}
	}
	s.calls++;
	// The time spans from entry to the end of the register store, so it includes preparing a
	// capture but not writing its file.
	s.hostNs += static_cast<uint64_t>(now2 - now);
	s.callsPerPc[start]++;
	if (now2 - s.lastReportNs >= 10'000'000'000)
	{
		std::string perPc;
		char item[48];
		for (const auto& [pc, n] : s.callsPerPc)
		{
			std::snprintf(item, sizeof(item), " %03x:%llu", pc, static_cast<unsigned long long>(n));
			perPc += item;
		}
		Log::WarningPrintf("[qv] VU0 t=%.0fs calls=%llu nan-in=%llu nan-made=%llu vu0cycles=%llu host=%.1fms per-pc:%s\n",
			(now2 - s.startNs) / 1e9, static_cast<unsigned long long>(s.calls),
			static_cast<unsigned long long>(s.nanIn), static_cast<unsigned long long>(s.nanMade),
			static_cast<unsigned long long>(qvvuVu0CycleTotal()), s.hostNs / 1e6, perPc.c_str());
		s.lastReportNs = now2;
		// Starts a new interval. The two printed counters are kept, which limits those warnings to
		// five each for the whole session, and the cycle figure remains a running total.
		s.calls = s.hostNs = s.nanIn = s.nanMade = 0;
		s.callsPerPc.clear();
	}
}

namespace
{
	struct Vu1Tracking
	{
		uint64_t lastUsedBytes = 0;
		uint32_t lastProgramCount = 0;
		uint64_t mscalCount = 0, emittedCount = 0, emittedBytes = 0, cacheResets = 0, newPrograms = 0;
		int64_t intervalBase = g_processStartNs;
		VuStateMemoCounters memoLast;
	};
	Vu1Tracking g_vu1;
} // namespace

// Infers compiler activity from how cache usage moved since the last call. Growth from 1000 to
// 1500 bytes is one emission of 500; a drop from 1500 to 200 is a cache reset followed by 200 new
// bytes.
void qvVu1TrackProgram(uint32_t start)
{
	Vu1Tracking& t = g_vu1;
	uint64_t used = 0;
	uint32_t count = 0;
	vu1CacheUsage(used, count);
	t.mscalCount++;
	if (used > t.lastUsedBytes)
	{
		t.emittedCount++;
		t.emittedBytes += used - t.lastUsedBytes;
	}
	else if (used < t.lastUsedBytes)
	{
		t.cacheResets++;
		t.emittedBytes += used;
	}
	t.lastUsedBytes = used;
	if (count != t.lastProgramCount)
	{
		// Going from 7 to 9 programs adds 2. Going from 9 to 3 is taken as a cache that was
		// emptied and refilled, so all 3 count as new.
		t.newPrograms += count > t.lastProgramCount ? count - t.lastProgramCount : count;
		// A resumed program arrives as 0xffffffff and has no start address to look up. Each
		// description uses up one of the budget in qvVuStatsDiff.
		if (count > t.lastProgramCount && qvVuStatsDiff() > 0 && start != 0xffffffffu)
		{
			qvVuStatsDiff()--;
			ProgramCheck previous;
			// The mask keeps the address inside 16 KB and on an 8-byte boundary: 0x4008 becomes
			// 0x0008.
			if (checkVu1Program(start & 0x3ff8, 1, previous))
			{
				const bool differs = previous.firstDiffWord != 0xffffffffu;
				Log::WarningPrintf(
					"[qv] VU1 new microProgram start=0x%03x (%u for this pc, previous one: %u ranges): %s word 0x%04x %08x -> %08x\n",
					start, previous.listLength, previous.rangeCount,
					differs ? "first difference at" : "identical in its ranges;", differs ? previous.firstDiffWord * 4 : 0u,
					differs ? previous.programWord : 0u, differs ? previous.memoryWord : 0u);
			}
			else
				Log::WarningPrintf("[qv] VU1 new microProgram start=0x%03x (first program for this pc)\n", start);
		}
		t.lastProgramCount = count;
	}
	const auto now = std::chrono::steady_clock::now().time_since_epoch();
	const int64_t nowValue = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
	if (nowValue - t.intervalBase < 10'000'000'000)
		return;
	VuCacheStatistics stats;
	stateMemoStatistics(stats);
	Log::WarningPrintf(
		"[qv] VU1 t=%.0fs mscal=%llu emitted-code-in=%llu (%.1f KB) resets=%llu new-programs=%llu cached=%u code=%.1f/%.0f MB mpg-generations=%llu\n",
		(nowValue - g_processStartNs) / 1e9, static_cast<unsigned long long>(t.mscalCount),
		static_cast<unsigned long long>(t.emittedCount), t.emittedBytes / 1024.0,
		static_cast<unsigned long long>(t.cacheResets), static_cast<unsigned long long>(t.newPrograms),
		static_cast<unsigned>(stats.listedPrograms), stats.usedBytes / 1048576.0, stats.capacityBytes / 1048576.0,
		static_cast<unsigned long long>(qvVuMpgGenerations()));
	// The memo's counters keep running, so interval figures are differences from memoLast; states
	// and verify-bad are printed as they stand.
	const VuStateMemoCounters c = vuStateMemo().counters();
	Log::WarningPrintf(
		"[qv] VU1 state memo: code changes=%llu table restored=%llu stale=%llu new-state=%llu entries-restored=%llu states=%llu verify-bad=%llu cost=%.1f Mcycles\n",
		static_cast<unsigned long long>(c.codeChanges - t.memoLast.codeChanges),
		static_cast<unsigned long long>(c.tableRestored - t.memoLast.tableRestored),
		static_cast<unsigned long long>(c.stale - t.memoLast.stale),
		static_cast<unsigned long long>(c.newState - t.memoLast.newState),
		static_cast<unsigned long long>(c.entriesRestored - t.memoLast.entriesRestored),
		static_cast<unsigned long long>(c.entries), static_cast<unsigned long long>(c.verifyBad),
		(c.costTicks - t.memoLast.costTicks) / 1e6);
	// lastUsedBytes and lastProgramCount are not cleared, because the next call still needs them
	// to work out its change.
	t.mscalCount = t.emittedCount = t.emittedBytes = t.cacheResets = t.newPrograms = 0;
	qvVuMpgGenerations() = 0;
	t.memoLast = c;
	t.intervalBase = nowValue;
}
