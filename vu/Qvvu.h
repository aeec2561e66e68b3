#pragma once
// The port's VU layer: options, the run entry points with their cycle
// budgets and force-stops, register exchange with the callers, and the
// micro-memory change notifications.

#include "shim/QvvuShim.h"

#include <cstdint>
#include <string>

struct VuBackendConfig
{
	uint8_t vu1Recompiler = 1;
	int32_t clampMode = 0;
	uint8_t iBitHack = 1;
	uint8_t skipUnneededFlags = 1;
	uint8_t xgkickAlternate = 0;
	XgkickSink xgkickSink = nullptr;
	void* xgkickSinkUser = nullptr;
	uint8_t vu0Recompiler = 1;
	int32_t vu0ClampMode = 3; // negative: take clampMode
	uint32_t vu1CacheMegabytes = 0;
};

// The VU0 macro registers as the callers exchange them (616 bytes).
struct Vu0RegisterSnapshot
{
	uint32_t vf[32][4];
	uint32_t vi[16];
	uint32_t acc[4];
	uint32_t status, mac, clip, r, i, q;
};
static_assert(sizeof(Vu0RegisterSnapshot) == 616);

// Pointers to a caller's own VU0 fields for a direct run.
struct Vu0DirectFields
{
	void* vf;         // 32 x 16 bytes
	uint16_t* vi;     // 16
	void* acc;        // 16 bytes
	uint16_t* status;
	uint32_t* mac;
	uint32_t* clip;
	uint32_t* clipCopy;
	void* r;          // 16 bytes
	void* i;          // 4 bytes
	void* q;          // 4 bytes
};

struct Vu0DirectResult
{
	uint32_t tpcBytes;
	uint32_t statusByte;
};

bool qvvuInit(const VuBackendConfig& config, std::string* error);
void qvvuApplyConfig(const VuBackendConfig& config);
bool qvvuInitialised();
const VuBackendConfig& qvvuCurrentConfig();
uint32_t qvvuVu1CacheBytes();
// The VU1 cache size a configured megabyte count gives (0: the default).
uint32_t qvvuCacheBytesFor(uint32_t megabytes);

uint32_t qvvuRunVu1(uint32_t start, uint32_t budget);
uint32_t qvvuContinueVu1(uint32_t budget);
uint32_t qvvuRunVu0(uint32_t start, uint32_t budget);
uint32_t qvvuRunVu0OnRegisters(VuRegisterFile& file, uint32_t start, uint32_t budget);
Vu0DirectResult qvvuRunVu0Direct(const Vu0DirectFields& fields, uint32_t start, uint32_t budget, uint32_t fbrst);

uint8_t* qvvuVu0MicroMemory();
uint8_t* qvvuVu0DataMemory();
uint8_t* qvvuVu1MicroMemory();
uint8_t* qvvuVu1DataMemory();
uint64_t qvvuVu0CycleTotal();
uint64_t qvvuVu1CycleTotal();
uint64_t qvvuCacheResetCount(int unit);
// Counts and reports a code-cache reset if usage or program count of the unit
// went down since they were noted before a run.
void qvvuReportCacheReset(int unit, uint64_t usageBefore, uint32_t countBefore);
// Copies VF1..VF31 (31 x 16 bytes) from one VF array to another; VF0 is left alone.
void qvvuCopyVf31(void* toVf, const void* fromVf);
void qvvuLoadVu0Registers(const Vu0RegisterSnapshot& snapshot);
void qvvuStoreVu0Registers(Vu0RegisterSnapshot& snapshot);
uint32_t qvvuVu0Tpc();
uint32_t qvvuVu0StatusByte();
bool qvvuVu1Busy();
uint32_t qvvuVu1StopBits();
void qvvuSetFbrst(uint32_t word);
void qvvuSetVif1Tops(uint32_t top, uint32_t itop);
const uint32_t* qvvuReadVu1Vf(uint32_t index);
uint32_t qvvuReadVu1Vi(uint32_t index);
void qvvuVu0MicroWritten(uint32_t start, uint32_t size);
void qvvuVu1MicroWritten(uint32_t start, uint32_t size);
void qvvuAttachVu1Thread();

// The packed status form of the recompiler's flag instances.
uint32_t qvvuPackStatus(uint32_t status);
