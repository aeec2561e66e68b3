#pragma once
// Counters of the DMA side, kept by the DMA controller, VIF1 and VU1 code and
// printed with the run loop's heartbeat when KW2X_DMA_STATS is on.

#include <atomic>
#include <cstdint>

struct DmaStats
{
	std::atomic<uint64_t> starts[10][4];
	std::atomic<uint64_t> drops[10][4];
	std::atomic<uint64_t> sprTags;
	std::atomic<uint64_t> vif1Chains;
	std::atomic<uint64_t> vif1Tags;
	std::atomic<uint64_t> vif1Bytes;
	std::atomic<uint64_t> vif1TagLimit;
	std::atomic<uint64_t> vif1SprTagAddr;
	std::atomic<uint64_t> unpackFormats[16];
	std::atomic<uint64_t> unpackMasked;
	std::atomic<uint64_t> unpackDropped;
	std::atomic<uint64_t> unpackQw;
	std::atomic<uint64_t> mpg;
	std::atomic<uint64_t> mscal;
	std::atomic<uint64_t> mscnt;
	std::atomic<uint64_t> direct;
	std::atomic<uint64_t> directQw;
	std::atomic<uint64_t> unknownVif;
	std::atomic<uint64_t> stmod[4];
	std::atomic<uint64_t> xgkick;
	std::atomic<uint64_t> xgkickBytes;
	std::atomic<uint64_t> xgkickCycles;
	std::atomic<uint64_t> prims[8];
};

DmaStats& dmaStats();
// KW2X_DMA_STATS, read once.
bool dmaStatsEnabled();
// Prints the counters' changes since the previous report.
void reportDmaStats();
