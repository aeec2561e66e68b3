#pragma once
// The guest's address space: RDRAM, scratchpad, VU memories, GS local memory,
// GS privileged registers and the hardware register window, with the TLB,
// code regions, DMA controller state, GIF queue and EE timers.

#include "runtime/IoRegisterTable.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct R5900Context;
class GifArbiter;

struct TlbEntry
{
	uint32_t virtualPage = 0; // address with the low 12 bits cleared
	uint32_t pageFrame = 0;   // 20 bits
	uint32_t pageMask = 0;    // masked with 0x01FFE000
	bool valid = false;
};

struct CodeRegion
{
	uint32_t start = 0;
	uint32_t end = 0; // exclusive
	std::vector<bool> modified; // one bit per 4-byte word
};

struct EeTimer
{
	uint32_t count = 0;
	uint32_t mode = 0;
	uint32_t compare = 0;
	uint32_t hold = 0;
	uint64_t remainder = 0; // in units of 1/294912000 tick
};

// One queued transfer of the VIF0, VIF1 or GIF channel: either a collected
// chain (data non-empty) or an address and quadword count.
struct PendingTransfer
{
	bool fromScratchpad = false;
	uint32_t address = 0;
	uint32_t qwc = 0;
	std::vector<uint8_t> data;
};

// Hooks installed from outside; an empty field means "not installed".
struct IoRegisterHooks
{
	bool (*claim)(uint32_t address) = nullptr;
	uint32_t (*read32)(uint32_t address) = nullptr;
	void (*write32)(uint32_t address, uint32_t value) = nullptr;
	uint64_t (*read64)(uint32_t address) = nullptr;
	void (*write64)(uint32_t address, uint64_t value) = nullptr;
	void (*write128)(const uint8_t* bytes16) = nullptr;
	void (*read128)(uint8_t* out16) = nullptr;
	void (*dmaEnableChanged)(bool enabled) = nullptr;
	void (*beforeDmaStatusRead)() = nullptr;
};

struct Vu0ProgramHook
{
	uint8_t* microMemory = nullptr;
	uint8_t* dataMemory = nullptr;
	// (context, start address with the low 3 bits cleared, VU0 micro-memory store count)
	void (*run)(R5900Context* ctx, uint32_t startAddress, uint64_t microStoreCount) = nullptr;
};

struct Vu1Backend
{
	uint8_t* microMemory = nullptr;
	uint8_t* dataMemory = nullptr;
	void (*start)(uint32_t startAddress, uint32_t valueA, uint32_t valueB, uint32_t fbrst,
		uint64_t memoryWord, uint32_t* vpuStat) = nullptr;
	void (*resume)(uint32_t valueA, uint32_t valueB, uint32_t fbrst, uint64_t memoryWord,
		uint32_t* vpuStat) = nullptr;
	void* extra = nullptr;
	// Called once on the VIF1 worker thread before it runs programs.
	void (*threadStart)() = nullptr;
};

void setIoRegisterHooks(const IoRegisterHooks& hooks);
const IoRegisterHooks& ioRegisterHooks();
void setVu0ProgramHook(const Vu0ProgramHook& hook);
Vu0ProgramHook vu0ProgramHook();
void setVu1Backend(const Vu1Backend& backend);
const Vu1Backend& vu1Backend();

// The current scratchpad buffer, null while there is none.
extern uint8_t* kw2ScratchpadBase;

// Runs the installed DMA completion function for a channel.
void callDmaObserver(uint32_t channel);

// Applies the scratchpad-bit rule to a DMA address.
uint32_t fixDmaSprAddress(uint32_t address);
void reportChainStats();

// One source-chain tag: where its data lies, which tag follows and whether the
// chain ends there. Calls and returns move the address stack (asp, asr0, asr1).
struct SourceChainStep
{
	uint32_t data;
	uint32_t next;
	bool ends;
};
SourceChainStep stepSourceChain(uint32_t id, uint32_t tadr, uint32_t qwc, uint32_t addr, uint32_t& asp,
	uint32_t& asr0, uint32_t& asr1);

uint32_t advanceEeTimers(EeTimer* timers, uint64_t cycles);
uint64_t cyclesUntilTimerEvent(const EeTimer* timers);

// Counters of the timers' verify mode.
struct EeTimerVerifyCounters
{
	uint64_t comparisons = 0;
	uint64_t mismatches = 0;
	uint64_t interruptsRaised = 0;
	uint64_t earlyReturns = 0;
};
EeTimerVerifyCounters eeTimerVerifyCounters();
// Overrides the mode read from KW2X_LAZY_TIMERS (diagnostics and tests).
void setEeTimerMode(bool lazy, bool verify);

namespace kw2mem
{
	constexpr uint32_t kRdramSize = 0x2000000;
	constexpr uint32_t kScratchpadSize = 0x4000;
	constexpr uint32_t kGsMemorySize = 0x400000;
	constexpr uint32_t kAuxSize = 0x200000;
	constexpr uint32_t kTlbEntries = 48;
	constexpr uint32_t kGsPrivCount = 20;
	constexpr uint32_t kVifRegCount = 23;
	constexpr uint32_t kVifUnpackStateSize = 280;
	constexpr uint64_t kEeClock = 294912000;

	constexpr uint32_t D_CTRL = 0x1000E000;
	constexpr uint32_t D_STAT = 0x1000E010;
	constexpr uint32_t D_SQWC = 0x1000E030;
	constexpr uint32_t D_ENABLEW = 0x1000F590;
	constexpr uint32_t GIF_CTRL = 0x10003000;
	constexpr uint32_t GIF_MODE = 0x10003010;
	constexpr uint32_t GIF_STAT = 0x10003020;
	constexpr uint32_t GS_CSR = 0x12001000;

	constexpr std::array<uint32_t, 10> dmaChannelBases = {
		0x10008000, // VIF0
		0x10009000, // VIF1
		0x1000A000, // GIF
		0x1000B000, // IPU_FROM
		0x1000B400, // IPU_TO
		0x1000C000, // SIF0
		0x1000C400, // SIF1
		0x1000C800, // SIF2
		0x1000D000, // SPR_FROM
		0x1000D400, // SPR_TO
	};
	constexpr std::array<uint32_t, 4> timerBases = {0x10000000, 0x10000800, 0x10001000, 0x10001800};

	// Number of the DMA channel with this base, or -1.
	int dmaChannelForBase(uint32_t base);
} // namespace kw2mem

// VIF register words in the guest's order.
enum VifReg : uint32_t
{
	VIF_STAT = 0, VIF_FBRST, VIF_ERR, VIF_MARK, VIF_CYCLE, VIF_MODE, VIF_NUM, VIF_MASK,
	VIF_CODE, VIF_ITOPS, VIF_BASE, VIF_OFST, VIF_TOPS, VIF_ITOP, VIF_TOP,
	VIF_R0, VIF_R1, VIF_R2, VIF_R3, VIF_C0, VIF_C1, VIF_C2, VIF_C3
};

// One VIF unit's register words, indexed by VifReg.
using VifRegisters = std::array<uint32_t, kw2mem::kVifRegCount>;
// PMODE .. SIGLBLID in the guest's order; CSR only ever changes atomically.
using GsPrivilegedRegisters = std::array<uint64_t, kw2mem::kGsPrivCount>;

// An access whose own address is unmapped, out of bounds or misaligned.
// Other failures of an access (a device behind a register) keep their own
// types, so that callers can tell the two apart.
struct GuestAddressFault : std::runtime_error
{
	GuestAddressFault(const std::string& message, uint32_t faultAddress)
		: std::runtime_error(message), address(faultAddress)
	{
	}
	uint32_t address;
};

class KW2Memory;

// Where a loaded program segment of `size` bytes at guest address `address`
// goes: wholly inside the scratchpad (through either of its windows) or
// wholly and contiguously inside RDRAM's 32 MiB. Without a memory, addresses
// that need the TLB are refused. Every loader of guest executables places
// its segments by this rule.
enum class GuestSegmentFault
{
	None,
	Untranslatable, // `detail` holds the translation's message
	ScratchpadBounds,
	RdramBounds,
};
struct GuestSegmentPlacement
{
	GuestSegmentFault fault = GuestSegmentFault::None;
	bool scratchpad = false;
	uint32_t offset = 0;
	std::string detail;
};
GuestSegmentPlacement placeGuestSegment(const KW2Memory* memory, uint32_t address, uint64_t size);

class KW2Memory
{
public:
	KW2Memory();
	~KW2Memory();
	KW2Memory(const KW2Memory&) = delete;
	KW2Memory& operator=(const KW2Memory&) = delete;

	bool initialize(uint64_t rdramSize);

	// Accesses by width. Address faults throw GuestAddressFault with the message.
	uint8_t read8(uint32_t address);
	uint16_t read16(uint32_t address);
	uint32_t read32(uint32_t address);
	uint64_t read64(uint32_t address);
	void read128(void* out16, uint32_t address);
	void write8(uint32_t address, uint8_t value);
	void write16(uint32_t address, uint16_t value);
	void write32(uint32_t address, uint32_t value);
	void write64(uint32_t address, uint64_t value);
	void write128(uint32_t address, const void* bytes16);

	uint32_t translateAddress(uint32_t address) const;
	bool setTlbEntry(uint32_t index, uint32_t virtualAddress, uint32_t pageFrame, uint32_t pageMask, bool valid);

	void registerCodeRegion(uint32_t start, uint32_t end);
	void markCodeModified(uint32_t address, uint32_t length);
	bool isInCodeRegion(uint32_t address) const;
	const std::vector<CodeRegion>& codeRegions() const { return m_codeRegions; }

	// The VU memory holding [address, address + width) wholly, or null.
	uint8_t* findVuMemory(uint32_t address, uint32_t width, uint32_t* offset = nullptr, uint32_t* size = nullptr);
	uint64_t* findGsPrivRegister(uint32_t address);

	// Hardware register window.
	uint32_t readIoRegister(uint32_t address);
	bool writeIoRegister(uint32_t address, uint32_t value);

	// EE timers.
	uint32_t verifyEeTimers(uint64_t cycles);
	uint64_t pendingTimerInterrupts();
	void resetEeTimers();
	EeTimer* eeTimers() { return m_timers.data(); }

	// DMA controller.
	void completeDmaChannel(uint32_t base, uint32_t channel);
	void queueDmacInterrupt(uint32_t channel);
	std::vector<uint32_t> takePendingDmacInterrupts();
	bool hasPendingDmacInterrupts() const;
	// Channels started while D_CTRL.DMAE was clear, waiting for it to rise
	// (bit per channel).
	uint32_t dmaChannelsHeld() const { return m_dmaHeld; }
	void queuePendingTransfer(uint32_t address, uint32_t qwc);

	// GIF transfer queue.
	void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t length, bool flushArbiter, uint32_t flag);
	void flushQueuedGifPackets(bool flushArbiter);
	void processPendingGifTransfers();

	// The stored value of a register, or the default when never written.
	uint32_t storedRegister(uint32_t address, uint32_t absent = 0) const;
	bool hasStoredRegister(uint32_t address) const { return m_registers.count(address) != 0; }
	void storeRegister(uint32_t address, uint32_t value) { m_registers[address] = value; }

	uint8_t* rdram() { return m_rdram.get(); }
	uint64_t rdramSize() const { return m_rdramSize; }
	uint8_t* scratchpad() { return m_scratchpad.get(); }
	uint8_t* auxiliary() { return m_aux.get(); }
	uint8_t* gsLocalMemory() { return m_gsMemory.get(); }
	uint64_t* gsPrivRegisters() { return m_gsPriv.data(); }
	uint8_t* vu0MicroMemory() { return m_vu0Micro; }
	uint8_t* vu0DataMemory() { return m_vu0Data; }
	uint8_t* vu1MicroMemory() { return m_vu1Micro; }
	uint8_t* vu1DataMemory() { return m_vu1Data; }

	// State other parts of the runtime read and write directly.
	uint8_t gsActivity = 0;
	std::atomic<uint64_t> dmaStartCount{0};
	std::atomic<uint64_t> gifPacketCount{0};
	std::atomic<uint64_t> gsPrivWriteCount{0};
	std::atomic<uint64_t> vifRegWriteCount{0};
	std::atomic<uint64_t> vu0CodeGeneration{0};
	std::atomic<uint64_t> vu1CodeGeneration{0};

	VifRegisters vif0Regs{};
	VifRegisters vif1Regs{};
	std::array<uint8_t, kw2mem::kVifUnpackStateSize> vifUnpackState{};

	std::function<void(const uint8_t*, uint32_t)> gifPacketSink;
	GifArbiter* gifArbiter = nullptr;
	std::function<void(uint32_t, uint32_t, uint32_t)> vu1StartCallback;
	std::function<void(uint32_t, uint32_t)> vu1ContinueCallback;

	bool path3Masked = false;
	// DIRECT data still owed from the previous VIF1 range, and the quadwords
	// a cut-off GIF IMAGE packet still owes path 2.
	uint32_t vif1DirectRemaining = 0;
	bool vif1DirectHl = false;
	uint32_t path2ImageRemaining = 0;
	bool path2ImageHl = false;
	// A cut-off PACKED or REGLIST packet: its tag and the quadwords not yet
	// sent, until the quadwords it still owes (path2ImageRemaining) arrive.
	// Whole loops go out as they come (path2LoopsSent of them) until one
	// would set Q, which a new tag would reset; the rest waits for the end.
	std::vector<uint8_t> path2Held;
	uint32_t path2LoopsSent = 0;
	bool path2Streaming = false;
	// Path 1 and 3 packets that came while path 2 was inside a packet: the
	// GIF serves them once that packet ends.
	struct WaitingGifPacket
	{
		uint32_t path;
		std::vector<uint8_t> bytes;
		bool flushArbiter;
		uint32_t flag;
		bool dmaPiece; // a piece of a GIF DMA transfer (deliverGifPiece)
	};
	std::vector<WaitingGifPacket> path2Waiting;
	// Ends a held path-2 packet (sent or dropped) and lets the waiting paths go.
	void endPath2Hold();
	// A command cut off at the end of a FIFO store, completed by the next.
	std::vector<uint8_t> vif0FifoCarry;
	std::vector<uint8_t> vif1FifoCarry;
	std::vector<std::vector<uint8_t>> deferredPath3;
	std::vector<PendingTransfer> pendingGif;
	std::vector<PendingTransfer> pendingVif0;
	std::vector<PendingTransfer> pendingVif1;

private:
	void release();
	void releaseVuMemories();
	// Classifies an untranslated address for scratchpad access.
	static bool scratchpadOffset(uint32_t address, uint32_t& offset);
	// Where a plain access lands: scratchpad, RDRAM or VU memory.
	struct PlainTarget
	{
		uint8_t* bytes = nullptr; // null when none of them holds the access
		uint8_t* vuBuffer = nullptr;
		bool rdram = false;
		uint32_t physical = 0; // set for everything but the scratchpad
	};
	// Running past the end of a region throws.
	template <uint32_t Width>
	PlainTarget plainTarget(uint32_t address, bool write);
	// Stores into plain memory; false leaves the store to the caller, at `physical`.
	template <uint32_t Width>
	bool storePlain(uint32_t address, const void* bytes, bool markCode, uint32_t& physical);
	// Stores into VU micro memory move its code generation on.
	void noteVuWrite(const uint8_t* vuBuffer);
	void writeGsCsr(uint32_t value, bool high);
	void writeGsCsr64(uint64_t value);
	uint32_t readGsPriv32(uint32_t address);
	void writeGsPriv32(uint32_t address, uint32_t value);

	void initChainStatsFromEnvironment();
	void publishPendingInterruptCount(size_t count);
	void flushTimersForAccess(bool always);
	uint32_t readTimerRegister(uint32_t address, bool& handled);
	bool writeTimerRegister(uint32_t address, uint32_t value);

	void startDmaChannel(uint32_t base, uint32_t chcr);
	void startHeldDmaChannels();
	bool walkSourceChain(uint32_t base, int channel, uint32_t chcr, std::vector<uint8_t>& buffer);
	bool scratchpadDma(uint32_t base, uint32_t chcr);
	bool scratchpadChain(uint32_t base, uint32_t chcr, bool from);
	bool scratchpadBlock(uint32_t base, uint32_t chcr, bool from, uint32_t mod);
	void deliverGifPiece(const uint8_t* bytes, uint32_t length);
	std::vector<PendingTransfer>* queueForChannel(int channel);
	void finishChannel(uint32_t base, uint32_t channel);
	void setDmaStatusBit(uint32_t channel);

	std::unique_ptr<uint8_t[]> m_rdram;
	uint64_t m_rdramSize = 0;
	std::unique_ptr<uint8_t[]> m_scratchpad;
	std::unique_ptr<uint8_t[]> m_aux;
	IoRegisterTable m_registers;
	GsPrivilegedRegisters m_gsPriv{};
	std::unique_ptr<uint8_t[]> m_gsMemory;
	std::vector<TlbEntry> m_tlb;
	uint8_t* m_vu0Micro = nullptr;
	uint8_t* m_vu0Data = nullptr;
	uint8_t* m_vu1Micro = nullptr;
	uint8_t* m_vu1Data = nullptr;
	bool m_ownsVu0 = false;
	bool m_ownsVu1 = false;
	std::mutex m_interruptMutex;
	std::vector<uint32_t> m_pendingDmacInterrupts;
	std::vector<CodeRegion> m_codeRegions;
	std::array<EeTimer, 4> m_timers{};
	int m_startingChannel = -1;
	uint32_t m_dmaHeld = 0;
};
