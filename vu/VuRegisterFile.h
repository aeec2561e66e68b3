#pragma once
// The register record of one vector unit as the alternative interpreter and
// its back ends see it, and the per-operation register-use record.

#include <cstddef>
#include <cstdint>

union alignas(16) VuVector
{
	float f[4];
	uint32_t u[4];
	int32_t i[4];
};

struct VuFmacPipeEntry
{
	uint32_t upperReg;
	uint32_t lowerReg;
	uint32_t flagWrite;
	uint32_t upperMask;
	uint32_t lowerMask;
	uint64_t start;
	uint32_t latency;
	uint32_t mac;
	uint32_t status;
	uint32_t clip;
};

struct VuFdivPipe
{
	uint32_t enable;
	VuVector value;
	uint64_t start;
	uint32_t latency;
	uint32_t status;
};

struct VuEfuPipe
{
	uint32_t enable;
	VuVector value;
	uint64_t start;
	uint32_t latency;
};

struct VuIaluPipeEntry
{
	uint32_t written;
	uint64_t start;
	uint32_t latency;
};

struct VuXgkickState
{
	uint32_t address;
	uint32_t room;
	uint32_t remaining;
	uint64_t lastCycle;
	uint32_t credit;
	uint32_t active;
	uint32_t endOfPacket;
};

struct VuRegisterFile
{
	VuVector vf[32];
	VuVector vi[32];
	VuVector acc;
	VuVector q;
	VuVector p;
	uint32_t unitIndex;
	uint64_t cycle;
	uint32_t runFlags;
	uint32_t code;
	uint32_t startPc;
	uint32_t branchCountdown;
	uint32_t branchTarget;
	uint32_t delayedBranchTarget;
	uint8_t takeDelayedBranch;
	uint32_t endCountdown;
	uint32_t recompilerWords[2];
	VuVector recompilerMacFlag;
	VuVector recompilerClipFlag;
	VuVector recompilerStatusFlag;
	uint32_t macFlag;
	uint32_t statusFlag;
	uint32_t clipFlag;
	int64_t nextBlockCycles;
	uint8_t* dataMemory;
	uint8_t* microMemory;
	VuXgkickState xgkick;
	uint8_t viBackupCycles;
	uint32_t viBackupValue;
	uint32_t viBackupRegister;
	VuFmacPipeEntry fmacPipe[4];
	uint32_t fmacReadPos, fmacWritePos, fmacCount;
	VuFdivPipe fdivPipe;
	VuEfuPipe efuPipe;
	VuIaluPipeEntry ialuPipe[4];
	uint32_t ialuReadPos, ialuWritePos, ialuCount;
};

// The guest-visible window onto VU1's registers reads VF then VI, 16 bytes each.
static_assert(offsetof(VuRegisterFile, vi) == offsetof(VuRegisterFile, vf) + 512);

// Control-register slots of `vi`.
enum VuControlReg : uint32_t
{
	kVuStatus = 16,
	kVuMac = 17,
	kVuClip = 18,
	kVuR = 20,
	kVuI = 21,
	kVuQ = 22,
	kVuP = 23,
	kVuTpc = 26,
	kVuFbrst = 28,
	kVuVpuStat = 29,
};

enum VuPipe : uint8_t
{
	kVuPipeNone = 0,
	kVuPipeFmac = 1,
	kVuPipeFdiv = 2,
	kVuPipeEfu = 3,
	kVuPipeIalu = 4,
	kVuPipeBranch = 5,
	kVuPipeXgkick = 6,
};

// Bits of viWrite and viRead beyond VI0-VI15.
constexpr uint32_t kVuUseStatus = 1u << 16;
constexpr uint32_t kVuUseMac = 1u << 17;
constexpr uint32_t kVuUseClip = 1u << 18;
constexpr uint32_t kVuUseR = 1u << 20;
constexpr uint32_t kVuUseI = 1u << 21;
constexpr uint32_t kVuUseQ = 1u << 22;
constexpr uint32_t kVuUseP = 1u << 23;

struct VuRegisterUse
{
	uint8_t pipe;
	uint8_t vfWrite;
	uint8_t vfWriteMask;
	uint8_t vfRead0Mask;
	uint8_t vfRead1Mask;
	uint8_t vfRead0;
	uint8_t vfRead1;
	uint32_t viWrite;
	uint32_t viRead;
	int32_t cycles;
};

// VU0's and VU1's register files. The VU0 copy reaches its file through the
// calling thread's pointer, which a worker thread may point at a scratch file.
extern VuRegisterFile vu0RegisterFile;
extern VuRegisterFile vu1RegisterFile;
extern thread_local VuRegisterFile* vu0Regs;
extern VuRegisterFile* const vu1Regs;

// Clamp switches set by the VU configuration: operand conditioning in both
// units follows vu0OverflowClamp; result clamping follows the unit.
extern uint8_t vu0OverflowClamp;
extern uint8_t vu1OverflowClamp;
