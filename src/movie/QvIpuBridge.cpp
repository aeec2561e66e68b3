// The IPU has no thread: every guest access to it first or afterwards lets
// it work off its pending events.

#include "src/movie/QvIpuBridge.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "ipu/qvipu.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"

#include <cstdio>
#include <cstring>

namespace
{
	constexpr uint32_t kCatchUpEvents = 100000;
	constexpr uint32_t kIpuInterruptCause = 8;

	bool g_enabled = false;
	KW2Runtime* g_runtime = nullptr;

	// The IPU makes progress only inside this call, so the register hooks must run it for the
	// guest to see finished work.
	void catchUp() { qvipuRunCycles(kCatchUpEvents); }

	bool qvIpuClassifyAddress(uint32_t address) { return qvipuIsIpuAddress(address); }

	uint32_t qvIpuHookRead32(uint32_t address)
	{
		// Catching up comes first here, so the value read reflects events that were still pending.
		catchUp();
		return qvipuRead32(address);
	}

	uint64_t qvIpuHookRead64(uint32_t address)
	{
		catchUp();
		return qvipuRead64(address);
	}

	void qvIpuHookWrite32(uint32_t address, uint32_t value)
	{
		// The order is the reverse of a read: the write may itself create work, which then runs
		// before the guest goes on.
		qvipuWrite32(address, value);
		catchUp();
	}

	void qvIpuHookWrite64(uint32_t address, uint64_t value)
	{
		qvipuWrite64(address, value);
		catchUp();
	}

	// A full FIFO may drain once the IPU has run: the quadword is offered
	// again after catching up rather than lost.
	void qvIpuHookWriteInFifo(const uint8_t* quadword)
	{
		if (qvipuWriteInFifo(quadword, 1) == 0)
		{
			catchUp();
			if (qvipuWriteInFifo(quadword, 1) == 0)
				Log::WarningPrintf("[qv] IPU input FIFO full: a quadword was dropped\n");
		}
		catchUp();
	}

	void qvIpuHookReadOutFifo(uint8_t* buffer)
	{
		catchUp();
		// An empty FIFO still gives the guest a defined quadword, 16 zero bytes, rather than
		// whatever the buffer held.
		if (qvipuReadOutFifo(buffer, 1) == 0)
			std::memset(buffer, 0, 16);
	}

	void qvIpuHookSetDmaEnabled(bool enabled)
	{
		qvipuSetDmaEnabled(enabled);
		catchUp();
	}

	void qvIpuHookTick() { catchUp(); }
} // namespace

bool qvIpuOffRequested() { return envsw::isWord("QV_IPU", "off"); }

void* qvIpuTranslateAddress(void*, uint32_t address, uint32_t bytes, bool)
{
	KW2Runtime* rt = g_runtime;
	if (!rt)
		return nullptr;
	// Bit 31 selects the 16 KB scratchpad. The mask drops the low four bits and wraps the offset:
	// 0x80001238 gives 0x1230. A transfer may not run over the end: offset 0x3FF0 with 32 bytes
	// reaches 0x4010 and gives null.
	if (address & 0x80000000u)
	{
		const uint32_t offset = address & 0x3FF0u;
		uint8_t* spr = rt->memory.scratchpad();
		if (!spr || uint64_t(offset) + bytes > 0x4000)
			return nullptr;
		return spr + offset;
	}
	// Main memory is 32 MB. The sum is made in 64 bits so that a large byte count cannot wrap
	// round and pass the check.
	const uint32_t offset = address & 0x1FFFFFF0u;
	uint8_t* ram = rt->memory.rdram();
	if (!ram || uint64_t(offset) + bytes > 0x2000000)
		return nullptr;
	return ram + offset;
}

void qvIpuOnDmaDone(void*, int32_t channel)
{
	// The observer hears of the completion before the guest's interrupt handlers run, and it is
	// told even while no runtime is stored.
	callDmaObserver(static_cast<uint32_t>(channel));
	if (KW2Runtime* rt = g_runtime)
		rt->deliverPendingDmacInterrupts(rt->memory.rdram());
}

void qvIpuOnInterrupt(void*)
{
	if (KW2Runtime* rt = g_runtime)
		if (EeScheduler* s = rt->scheduler())
			s->raiseInterrupt(EeHandlerKind::Intc, kIpuInterruptCause);
}

void qvIpuOnLog(void*, int32_t level, const char* text)
{
	// Only levels up to 1 reach the log; higher ones are dropped.
	if (level <= 1)
		Log::WarningPrintf("[qvipu] %s\n", text ? text : "");
}

bool qvIpuBridgeInit()
{
	// Leaving here installs no register hooks and keeps g_enabled false, which also keeps the
	// movie hooks out.
	if (qvIpuOffRequested())
	{
		Log::InfoPrintf("[qv] IPU: off (QV_IPU=off), videos are skipped\n");
		return false;
	}
	QvipuConfig config{};
	config.context = nullptr;
	config.onInterrupt = &qvIpuOnInterrupt;
	config.onDmaDone = &qvIpuOnDmaDone;
	config.translateAddress = &qvIpuTranslateAddress;
	config.onLog = &qvIpuOnLog;
	config.ipu0DrainedByHost = 0;
	config.mapIdecQuantiserScale = 1;
	if (!qvipuInit(&config))
	{
		Log::ErrorPrintf("[qv] IPU init failed; videos are skipped\n");
		return false;
	}
	// The hooks go in only after qvipuInit has succeeded, since they call straight into the IPU.
	IoRegisterHooks hooks;
	hooks.claim = &qvIpuClassifyAddress;
	hooks.read32 = &qvIpuHookRead32;
	hooks.write32 = &qvIpuHookWrite32;
	hooks.read64 = &qvIpuHookRead64;
	hooks.write64 = &qvIpuHookWrite64;
	hooks.write128 = &qvIpuHookWriteInFifo;
	hooks.read128 = &qvIpuHookReadOutFifo;
	hooks.dmaEnableChanged = &qvIpuHookSetDmaEnabled;
	hooks.beforeDmaStatusRead = &qvIpuHookTick;
	setIoRegisterHooks(hooks);
	Log::InfoPrintf("[qv] IPU: Mellox IPU (qvipu), videos enabled\n");
	g_enabled = true;
	return true;
}

bool qvIpuEnabled() { return g_enabled; }

void qvIpuSetRuntime(KW2Runtime* runtime) { g_runtime = runtime; }
KW2Runtime* qvIpuRuntime() { return g_runtime; }
