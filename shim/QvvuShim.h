#pragma once
// The port's VU layer services: the back-end interface, the VU configuration
// values, the VIF register images, register reset, worker-thread binding, the
// code block for generated VU code, PATH1 packets from XGKICK and the
// per-thread interrupt and control-word words.

#include <cstdint>
#include <string>
#include <vector>

struct VuRegisterFile;

class BaseVUmicroCPU
{
public:
	virtual ~BaseVUmicroCPU() = default;
	virtual const char* ShortName() const = 0;
	virtual const char* LongName() const = 0;
	virtual int ZeroQuery() const = 0;
	virtual void ReleaseCache() = 0;
	virtual void Reset() = 0;
	virtual void SetStartAddress(uint32_t address) = 0;
	virtual void Run(uint32_t cycles) = 0;
	virtual void StepOne() = 0;
	virtual void Invalidate(uint32_t address, uint32_t size) = 0;
	virtual void StatusHook() = 0;
};

// Values the interpreter back ends read.
struct VuConfigValues
{
	uint32_t vu0Mxcsr = 0xffc0;
	uint32_t vu1Mxcsr = 0xffc0;
	int8_t eeCycleRate = 0; // 0: no scaling
	bool vuSyncFix = false;
	bool instantVu1 = false;
	bool vu0Recompiler = false;
	bool vu1Recompiler = false;
	bool iBitHack = true;
	bool xgkickAlternate = false;
};
extern VuConfigValues vuConfig;
// The main processor's cycle as the VU code sees it: each run slice sets it
// to the running unit's cycle. Per thread, as VU0 and VU1 run on two.
extern thread_local uint64_t vuHostCpuCycle;

// The back ends chosen by the last qvvuApplyConfig.
extern BaseVUmicroCPU* CpuVU0;
extern BaseVUmicroCPU* CpuVU1;

// VIF0 and VIF1 register images: 32-bit registers in 16-byte slots.
constexpr uint32_t kVifImageWords = 64;
constexpr uint32_t kVifImageStat = 0x00 / 4;
constexpr uint32_t kVifImageItop = 0xd0 / 4;
constexpr uint32_t kVifImageTop = 0xe0 / 4;
extern uint32_t vifRegisterImage[2][kVifImageWords];

// The VU layer's own memories.
struct VuMemories
{
	alignas(16) uint8_t vu0Micro[4096];
	alignas(16) uint8_t vu0Data[4096];
	alignas(16) uint8_t vu1Micro[16384];
	alignas(16) uint8_t vu1Data[16384];
};
extern VuMemories vuMemories;

void qvvuResetRegisters();
// Points the calling thread's VU0 register file at a file of its own.
void bindVuWorkerThread();

// The GIF unit argument of the PATH1 calls; the shims keep their state themselves.
struct VuGifUnit
{
};
extern VuGifUnit vuGifUnit;

using XgkickSink = void (*)(void* user, const uint8_t* packet, uint32_t size);

// The one executable block for generated VU code, addressed by code offsets
// 0x7000000 (VU0) to 0xf000000.
uint8_t* qvvuCodeBlock();
uint32_t qvvuCodeBlockBytes();
namespace QvvuSysMemory
{
	uint8_t* GetCodePtr(uint32_t offset);
}

namespace QvvuShim
{
	constexpr uint32_t kXgkickStagingLimit = 16 * 1024;

	bool ReserveCodeCache(uint32_t bytes, std::string* error);

	void SetXgkickSink(XgkickSink sink, void* user);
	uint32_t Path1PacketSize(VuGifUnit& unit, uint32_t noWrap, const uint8_t* base, uint32_t start, uint32_t limit,
		bool stopAtEnd);
	uint32_t XgkickTransfer(VuGifUnit& unit, uint32_t flags, const uint8_t* data, uint32_t size, uint32_t flag);
	void XgkickAppend(VuGifUnit& unit, const uint8_t* data, uint32_t size);
	void ClearXgkickStaging();
	size_t xgkickStagedBytes();
	uint64_t xgkickPackets();
	// Bytes thrown away because a packet never ended within the staging limit.
	uint64_t xgkickDroppedBytes();
	void setXgkickInPlace(bool inPlace);
	void setXgkickCheck(bool check);
	uint64_t xgkickCheckMismatches();

	void SaveHostMxcsr(uint32_t word);
	uint32_t hostMxcsr();

	void RaiseInterrupt(uint32_t number);
	uint32_t TakeInterrupts(uint32_t mask);
	uint32_t interruptMask();
	void clearInterruptMask();
} // namespace QvvuShim
