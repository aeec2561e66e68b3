/*
 * Connects the runtime's vector unit calls to the VU layer. qvSelectVuBackends reads the
 * environment, initialises the layer and registers the callbacks; from then on the runtime enters
 * through the VU1 start and resume functions and through qvVu0MicroCall. Each entry first compares
 * the micro-memory generation with the last one seen, so that changed code is announced before it
 * runs. Packets kicked by VU1 come back through qvSubmitXgkickPacket and go to the runtime held in
 * g_vuRuntime, which is null until one is set.
 */
#include "src/QvVuBackends.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "runtime/DmaStats.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "src/QvRuntimeLink.h"
#include "vu/Qvvu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{
	std::atomic<KW2Runtime*> g_vuRuntime{nullptr};
	uint64_t lastVu1MicroGeneration = 0;
	uint64_t lastVu0MicroGeneration = 0;
	uint64_t g_mpgGenerations = 0;
	bool g_vuStatsEnabled = false;
	int32_t g_vuStatsDiff = 0;
	uint32_t g_vu0CallCount = 0;
	QvVuChoice g_choice;

	constexpr uint32_t kVu1Slice = 0x1000000;

	// The generation says only that something changed, not where, so all 16 KB are reported as
	// written. Repeating a generation costs nothing.
	void noteVu1Generation(uint64_t generation)
	{
		if (generation == lastVu1MicroGeneration)
			return;
		qvvuVu1MicroWritten(0, 0x4000);
		g_mpgGenerations++;
		lastVu1MicroGeneration = generation;
	}

	// Grants up to 16 further slices while the unit is busy and neither stop bit (mask 0x600) is
	// set, so a program that does not end cannot hold the caller forever. Just those two bits are
	// copied into vpuStat.
	void finishVu1Call(uint32_t* vpuStat)
	{
		for (int i = 0; i < 16 && qvvuVu1Busy() && !(qvvuVu1StopBits() & 0x600); i++)
			qvvuContinueVu1(kVu1Slice);
		if (vpuStat)
			*vpuStat = (*vpuStat & ~0x600u) | (qvvuVu1StopBits() & 0x600);
	}
} // namespace

uint32_t& qvVu0CallCount() { return g_vu0CallCount; }
uint64_t& qvVuMpgGenerations() { return g_mpgGenerations; }
int32_t& qvVuStatsDiff() { return g_vuStatsDiff; }
bool qvVuStatsEnabled() { return g_vuStatsEnabled; }
QvVuChoice qvVuChoice() { return g_choice; }

// Returns false only when qvvuInit fails; g_choice then keeps its defaults and no backend is
// registered. With both units on the KW2Recomp interpreter it returns before the VU layer is
// touched.
bool qvSelectVuBackends(std::string* error)
{
	const std::optional<std::string> vu1 = envsw::value("QV_VU");
	const std::optional<std::string> vu0 = envsw::value("QV_VU0");
	const bool vu1Builtin = vu1 && *vu1 == "builtin";
	const bool vu0Interp = vu0 && *vu0 == "interp";
	g_choice = {};
	if (vu1Builtin)
		Log::InfoPrintf("[qv] VU1: KW2Recomp interpreter (QV_VU=builtin)\n");
	if (vu0Interp)
		Log::InfoPrintf("[qv] VU0: KW2Recomp interpreter (QV_VU0=interp)\n");
	if (vu1Builtin && vu0Interp)
		return true;

	g_vuStatsEnabled = envsw::offUnlessSet("QV_VU_STATS");
	if (envsw::value("QV_VU_STATS_DIFF"))
		g_vuStatsDiff = static_cast<int32_t>(envsw::integer("QV_VU_STATS_DIFF", 0));

	VuBackendConfig config;
	if (vu1)
		config.vu1Recompiler = *vu1 == "interp" ? 0 : 1;
	if (vu0)
		config.vu0Recompiler = *vu0 == "melloxinterp" ? 0 : 1;
	if (envsw::value("QV_VU0_CLAMP"))
		config.vu0ClampMode = static_cast<int32_t>(envsw::integer("QV_VU0_CLAMP", 0));
	if (const auto hack = envsw::value("QV_VU_IBITHACK"); hack && !hack->empty())
		config.iBitHack = (*hack)[0] != '0';
	if (const auto mb = envsw::value("QV_VU_CACHE_MB"); mb && !mb->empty())
		config.vu1CacheMegabytes = static_cast<uint32_t>(envsw::unsignedInteger("QV_VU_CACHE_MB", 0));
	config.xgkickSink = &qvSubmitXgkickPacket;

	std::string text;
	if (!qvvuInit(config, &text))
	{
		if (error)
			*error = text;
		return false;
	}
	g_choice.qvvuInitialised = true;
	g_choice.vu1Recompiler = config.vu1Recompiler != 0;
	g_choice.vu0Recompiler = config.vu0Recompiler != 0;

	if (!vu1Builtin)
	{
		Vu1Backend backend;
		backend.microMemory = qvvuVu1MicroMemory();
		backend.dataMemory = qvvuVu1DataMemory();
		backend.start = &qvRunVu1Program;
		backend.resume = &qvContinueVu1Program;
		backend.threadStart = &qvvuAttachVu1Thread;
		setVu1Backend(backend);
		g_choice.vu1Hooked = true;
		Log::InfoPrintf("[qv] VU1: %s\n", config.vu1Recompiler ? "microVU recompiler" : "Mellox interpreter");
	}
	if (vu0Interp)
		return true;

	Vu0ProgramHook hook;
	hook.microMemory = qvvuVu0MicroMemory();
	hook.dataMemory = qvvuVu0DataMemory();
	hook.run = &qvVu0MicroCall;
	setVu0ProgramHook(hook);
	g_choice.vu0Hooked = true;
	qvVu0ChecksInit();
	// A negative VU0 clamp mode means that the general one applies.
	g_choice.vu0Clamp = config.vu0ClampMode >= 0 ? config.vu0ClampMode : config.clampMode;
	Log::InfoPrintf("[qv] VU0: %s, clamp mode %d\n", config.vu0Recompiler ? "microVU recompiler" : "Mellox interpreter",
		g_choice.vu0Clamp);
	return true;
}

void qvSetVuRuntime(QvRuntimeLink* runtime) { qvSetVuKw2Runtime(runtime ? runtime->kw2Runtime() : nullptr); }
void qvSetVuKw2Runtime(KW2Runtime* runtime)
{
	// A runtime's micro-memory generations start afresh: the next call of
	// either unit treats its micro memory as changed.
	lastVu1MicroGeneration = lastVu0MicroGeneration = 0;
	g_vuRuntime.store(runtime, std::memory_order_release);
}

void qvRunVu1Program(uint32_t start, uint32_t top, uint32_t itop, uint32_t fbrst, uint64_t generation, uint32_t* vpuStat)
{
	// Changed code, FBRST and the VIF1 tops all have to be in place before the run, which reads
	// them.
	noteVu1Generation(generation);
	qvvuSetFbrst(fbrst);
	qvvuSetVif1Tops(top, itop);
	const uint64_t before = qvvuVu1CycleTotal();
	qvvuRunVu1(start, kVu1Slice);
	finishVu1Call(vpuStat);
	if (dmaStatsEnabled())
		dmaStats().xgkickCycles.fetch_add(qvvuVu1CycleTotal() - before, std::memory_order_relaxed);
	if (g_vuStatsEnabled)
		qvVu1TrackProgram(start);
}

void qvContinueVu1Program(uint32_t top, uint32_t itop, uint32_t fbrst, uint64_t generation, uint32_t* vpuStat)
{
	noteVu1Generation(generation);
	qvvuSetFbrst(fbrst);
	qvvuSetVif1Tops(top, itop);
	// 0xffffffff in place of a start address continues the stopped program.
	qvvuRunVu1(0xffffffffu, kVu1Slice);
	finishVu1Call(vpuStat);
	if (g_vuStatsEnabled)
		qvVu1TrackProgram(0xffffffffu);
}

namespace
{
	void writeBackVu0(R5900Context* ctx)
	{
		ctx->tpc = ctx->vcallmsrStart = qvvuVu0Tpc();
		ctx->vpuStat = (ctx->vpuStat & ~0xffu) | qvvuVu0StatusByte();
	}
} // namespace

// Picks one path per call: instrumented first, then verified, then direct or snapshot. The count
// is raised after the call, so with an interval of 100 the calls numbered 0, 100, 200 are
// verified.
void qvVu0MicroCall(R5900Context* ctx, uint32_t start, uint64_t generation)
{
	if (generation != lastVu0MicroGeneration)
	{
		qvvuVu0MicroWritten(0, 0x1000);
		lastVu0MicroGeneration = generation;
	}
	if (qvVu0InstrumentedCallsOn())
	{
		qvVu0InstrumentedCall(ctx, start);
		g_vu0CallCount++;
		writeBackVu0(ctx);
		return;
	}
	const uint32_t every = qvVu0VerifyInterval();
	if (every != 0 && g_vu0CallCount % every == 0)
		qvVu0VerifiedCall(ctx, start);
	else if (qvVu0DirectMode())
		qvVu0DirectCall(ctx, start);
	else
	{
		// Only this path needs the write-back here; the direct and verified ones fill those fields
		// themselves.
		qvVu0SnapshotCall(ctx, start);
		writeBackVu0(ctx);
	}
	g_vu0CallCount++;
}

void qvSubmitXgkickPacket(void*, const uint8_t* data, uint32_t size)
{
	// Fixed at the first packet; switching the DMA statistics later does not change it.
	static const bool xgkickStatsEnabled = dmaStatsEnabled();
	if (xgkickStatsEnabled)
	{
		DmaStats& s = dmaStats();
		s.xgkick.fetch_add(1, std::memory_order_relaxed);
		s.xgkickBytes.fetch_add(size, std::memory_order_relaxed);
		if (size >= 16)
		{
			uint64_t tag;
			std::memcpy(&tag, data, 8);
			// Bit 46 of a GIF tag says that its PRIM field is valid, and bits 47 to 49 hold the
			// primitive type. Only the packet's first tag is looked at.
			if ((tag >> 46) & 1)
				s.prims[(tag >> 47) & 7].fetch_add(1, std::memory_order_relaxed);
		}
	}
	// Without a runtime the packet is dropped, though it has been counted. The acquire pairs with
	// the release store in qvSetVuKw2Runtime.
	if (KW2Runtime* rt = g_vuRuntime.load(std::memory_order_acquire))
		rt->memory.submitGifPacket(1, data, size, true, 0);
}
