#pragma once
// The port's VU layer: the back-end interface, the VU configuration values,
// the VIF register images, register reset, worker-thread binding and the
// PATH1 services the interpreter's XGKICK uses.

#include <cstdint>
#include <functional>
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
	uint64_t eeCycle = 0;
};
extern VuConfigValues vuConfig;

// The VU configuration record qvvuApplyConfig takes.
struct QvvuConfig
{
	int vu0ClampMode = 3; // negative: take VU1's
	int vu1ClampMode = 1;
	bool vu0Recompiler = false;
	bool vu1Recompiler = false;
	int8_t eeCycleRate = 0;
	bool vuSyncFix = false;
	bool instantVu1 = false;
};
void qvvuApplyConfig(const QvvuConfig& config);
// The back ends chosen by the last qvvuApplyConfig (null: a recompiler, not built here).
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
// Points the calling thread's VU0 register file at a private scratch file.
void bindVuWorkerThread();

// PATH1: splits XGKICK data at GIF packet ends for the installed sink.
struct VuGifUnit
{
	std::function<void(const uint8_t* bytes, uint32_t length)> sink;
	std::vector<uint8_t> packet;
	uint32_t dataLeft = 0; // bytes of the current tag's data still to come
	bool expectTag = true;
	bool endOfPacket = false;
};
extern VuGifUnit vuGifUnit;

namespace QvvuShim
{
	// Sets bit `number` of the calling thread's interrupt mask.
	void RaiseInterrupt(uint32_t number);
	uint32_t interruptMask();
	void clearInterruptMask();

	uint32_t Path1PacketSize(VuGifUnit& unit, uint32_t memoryKind, const uint8_t* memory, uint32_t offset,
		uint32_t limit, bool flush);
	void XgkickTransfer(VuGifUnit& unit, uint32_t path, const uint8_t* data, uint32_t bytes, uint32_t flags);
	void resetPath1(VuGifUnit& unit);
} // namespace QvvuShim
