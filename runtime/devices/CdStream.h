#pragma once
// CD streaming: a read-ahead buffer that fills at a drive's rate in guest
// time (vblanks) and never past the stream's end.

#include "runtime/RecompiledFunction.h"

#include <cstdint>

struct CdStreamState
{
	bool initialised = false;
	bool streaming = false;
	bool paused = false;
	uint32_t bufferSectors = 64;
	uint32_t bankSectors = 16;
	uint32_t rate = 2700; // sectors per second
	uint64_t produced = 0;
	uint64_t consumed = 0;
	uint64_t rateRemainder = 0; // in 1/60000 sector
	uint64_t lastVblank = 0;
};

struct CdStReadContinuation
{
	uint32_t requested;
	uint32_t buffer;
	uint32_t errorAddress;
	uint32_t accumulated;
};

CdStreamState& cdStreamState();
void resetCdStreamState();

void advanceCdStream(KW2Runtime* runtime);
uint32_t cdStreamBufferedSectors(KW2Runtime* runtime);
uint32_t cdStreamReadableSectors(KW2Runtime* runtime);
uint64_t cdStreamVblankWhenAvailable(KW2Runtime* runtime, uint32_t sectors);
void seekCdStream(uint32_t lbn, KW2Runtime* runtime);

// The movie layer's view of the stream (no-ops until movie playback exists).
void finishStreamDemux(KW2Runtime* runtime);
void noteCdStreamRead(uint32_t bytes, bool endReached);
void resetCdStreamDemux(KW2Runtime* runtime);

namespace kw2_stubs
{
	void cdStreamReadStep(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, CdStReadContinuation c);
	void finishCdStRead(uint8_t* rdram, R5900Context* ctx, const CdStReadContinuation& c);
} // namespace kw2_stubs
