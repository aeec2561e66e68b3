#include "runtime/CoreServices.h"

#include <pthread.h>

#define BRONTAL_WEAK __attribute__((weak))

BRONTAL_WEAK void configureVif1Worker(KW2Runtime&) {}
BRONTAL_WEAK void vif1WorkerSync(uint32_t) {}
BRONTAL_WEAK void vif1WorkerPoll() {}
BRONTAL_WEAK bool isVif1ChannelBusy(uint32_t) { return false; }
BRONTAL_WEAK void stopVif1Worker() {}
BRONTAL_WEAK bool queueVif1WorkerJob(KW2Memory&) { return false; }
BRONTAL_WEAK bool vif1WorkerStatsEnabled() { return false; }
BRONTAL_WEAK void addVif1WorkerCycles(uint64_t) {}

BRONTAL_WEAK std::vector<uint8_t> acquireChainBuffer(uint32_t) { return {}; }
BRONTAL_WEAK void releaseChainBuffer(std::vector<uint8_t>&& buffer) { std::vector<uint8_t>().swap(buffer); }
BRONTAL_WEAK void setDmaChainSource(uint32_t, uint64_t) {}
BRONTAL_WEAK bool chainVerifyEnabled() { return false; }
BRONTAL_WEAK void recordChainForVerify(const std::vector<uint8_t>&, const std::vector<ChainSegment>&) {}

BRONTAL_WEAK void processVif0Data(KW2Memory&, const uint8_t*, uint32_t) {}
BRONTAL_WEAK void processVif0Dma(KW2Memory&, uint32_t, uint32_t) {}
BRONTAL_WEAK void processVif1Data(KW2Memory&, const uint8_t*, uint32_t) {}
BRONTAL_WEAK void processVif1Dma(KW2Memory&, uint32_t, uint32_t) {}

BRONTAL_WEAK void resetSifState() {}
BRONTAL_WEAK void resetMpegState() {}
BRONTAL_WEAK void resetSdRemoteState() {}

BRONTAL_WEAK void applyGameOverrides(KW2Runtime&, const std::string&, uint32_t, uint32_t, bool) {}

void setHostThreadName(const char* name)
{
	if (!name)
		return;
	char shortName[16] = {};
	for (int i = 0; i < 15 && name[i]; i++)
		shortName[i] = name[i];
	pthread_setname_np(pthread_self(), shortName);
}
