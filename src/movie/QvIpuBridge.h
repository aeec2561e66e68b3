#pragma once
// The emulated IPU attached to the guest's hardware registers: guest
// accesses to its register page, FIFO window and two channel pages go to it,
// and its DMA completions, interrupt and messages come back to the runtime.

#include <cstdint>

class KW2Runtime;

bool qvIpuBridgeInit();
bool qvIpuEnabled();
// The runtime the IPU's callbacks reach; null until the movie hooks store it.
void qvIpuSetRuntime(KW2Runtime* runtime);
KW2Runtime* qvIpuRuntime();

// The bridge's pieces, for tests.
void* qvIpuTranslateAddress(void* context, uint32_t address, uint32_t bytes, bool write);
void qvIpuOnDmaDone(void* context, int32_t channel);
void qvIpuOnInterrupt(void* context);
void qvIpuOnLog(void* context, int32_t level, const char* text);
bool qvIpuOffRequested();
