#pragma once
// Operations of neighbouring subsystems that the execution core calls, each
// defined once where its subsystem lives: the VIF1 worker, the VIF interpreters
// and the chain buffers in runtime/vif, the resets in runtime/sif, runtime/mpeg
// and runtime/sdk, the game overrides in runtime/sdk.

#include <cstdint>
#include <string>
#include <vector>

class KW2Memory;
class KW2Runtime;
struct R5900Context;

// VIF1/VU1/GIF worker.
void configureVif1Worker(KW2Runtime& runtime);
void vif1WorkerSync(uint32_t reason);
void vif1WorkerPoll();
bool isVif1ChannelBusy(uint32_t channelBase);
void stopVif1Worker();
// Stops the worker and drops the completions it posted for this memory
// (the memory goes away or starts afresh).
void forgetVif1WorkerMemory(KW2Memory& memory);
bool queueVif1WorkerJob(KW2Memory& memory);
bool vif1WorkerStatsEnabled();
void addVif1WorkerCycles(uint64_t count);

// DMA chain buffers and the chain verifier.
struct ChainSegment
{
	const uint8_t* source = nullptr;
	uint32_t length = 0;
	uint32_t offset = 0;
	uint32_t tag = 0; // DMA tag ID in the low 3 bits
};
std::vector<uint8_t> acquireChainBuffer(uint32_t channelBase);
void releaseChainBuffer(std::vector<uint8_t>&& buffer);
void setDmaChainSource(uint32_t channelBase, uint64_t bytesCollected);
bool chainVerifyEnabled();
void recordChainForVerify(const std::vector<uint8_t>& buffer, std::vector<ChainSegment>&& segments);

// VIF command interpreters.
void processVif0Data(KW2Memory& memory, const uint8_t* bytes, uint32_t length);
void processVif0Dma(KW2Memory& memory, uint32_t rdramOffset, uint32_t length);
void processVif1Data(KW2Memory& memory, const uint8_t* bytes, uint32_t length);
void processVif1Dma(KW2Memory& memory, uint32_t rdramOffset, uint32_t length);

// Resets of other subsystems' state when the runtime begins to run.
void resetSifState();
void resetMpegState();
void resetSdRemoteState();

// Guest kernel: one DMAC interrupt for a channel.
void raiseDmacInterrupt(KW2Runtime& runtime, uint8_t* rdram, uint32_t channel);

// System-call dispatch.
namespace kw2_syscalls
{
	bool dispatchSyscall(uint32_t number, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
	void reportUnimplementedSyscall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t encodedNumber);
} // namespace kw2_syscalls

// Game overrides matching a loaded executable.
void applyGameOverrides(KW2Runtime& runtime, const std::string& elfPath, uint32_t entryPc, uint32_t crc32, bool crcValid);
