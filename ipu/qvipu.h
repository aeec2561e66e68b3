#pragma once
// The IPU's C interface: its one host forwards guest accesses to the IPU's
// register page, FIFO ports and the two channel pages here, and runs the
// IPU's event list with qvipuRunCycles.

#include <cstdint>

extern "C" {

struct QvipuConfig
{
	void* context;
	void (*onInterrupt)(void* context);
	void (*onDmaDone)(void* context, int32_t channel);
	void* (*translateAddress)(void* context, uint32_t address, uint32_t bytes, bool write);
	void (*onLog)(void* context, int32_t level, const char* text);
	uint8_t ipu0DrainedByHost;
	uint8_t mapIdecQuantiserScale;
};

// False only for a null record.
bool qvipuInit(const QvipuConfig* config);
bool qvipuIsIpuAddress(uint32_t address);
uint32_t qvipuRead32(uint32_t address);
uint64_t qvipuRead64(uint32_t address);
void qvipuWrite32(uint32_t address, uint32_t value);
void qvipuWrite64(uint32_t address, uint64_t value);
// Quadwords of 16 bytes.
uint32_t qvipuWriteInFifo(const void* source, uint32_t count);
uint32_t qvipuReadOutFifo(void* destination, uint32_t count);
uint32_t qvipuRunCycles(uint32_t maxEvents);
void qvipuSetDmaEnabled(bool on);

} // extern "C"
