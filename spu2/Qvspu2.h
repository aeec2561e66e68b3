#pragma once
// The port's interface to the SPU2: initialisation from a record of host
// callbacks, time advance, register and DMA access for the emulated IOP, and a
// single-producer single-consumer ring of mixed 48 kHz stereo frames. The
// reader side (qvspu2Available, qvspu2ReadFrames, qvspu2SkipFrames) runs on the
// audio device's thread; everything else on the thread that drives the IOP.

#include <atomic>
#include <cstdint>

struct Qvspu2Config
{
	void* context;
	void (*onIrq)(void* context);
	void (*onDmaDone)(void* context, uint32_t core);
	void (*onSamples)(void* context, const int16_t* frames, uint32_t frameCount);
	void (*onLog)(void* context, int32_t level, const char* text);
	uint32_t ringFrames;
	bool dcFilter;
};

struct Qvspu2Stats
{
	uint64_t time;
	uint64_t framesMixed;
	uint64_t framesDropped;
	uint32_t irqCount;
	uint32_t dmaCount[2];
	uint32_t activeVoices[2];
	uint32_t control[2];
	int16_t peak[2];
};

struct Qvspu2VoiceInfo
{
	uint32_t phase;
	uint32_t startAddress;
	uint32_t currentAddress;
	uint32_t loopAddress;
	int32_t envelope;
	int32_t volumeLeft;
	int32_t volumeRight;
	uint16_t pitch;
};

// The ring's storage: capacity is fixed per allocation, so the reader loads
// one pointer and sees a consistent pair. A later initialisation retires the
// old storage without freeing it, as the reader may still hold it.
struct Qvspu2RingStorage
{
	uint32_t capacity;
	int16_t* samples;
};

struct Qvspu2OutputRing
{
	std::atomic<Qvspu2RingStorage*> storage{nullptr};
	std::atomic<uint64_t> writeIndex{0};
	std::atomic<uint64_t> readIndex{0};
};

// Interface state. Counters that another thread reads are relaxed atomics.
struct Qvspu2State
{
	bool initialised = false;
	Qvspu2Config config{};
	std::atomic<uint64_t> spu2Time{0};
	uint32_t blockFrames = 0;
	std::atomic<uint64_t> framesMixed{0};
	std::atomic<uint64_t> framesDropped{0};
	std::atomic<int16_t> peak[2]{};
	std::atomic<uint32_t> irqCount{0};
	std::atomic<uint32_t> dmaCount[2]{};
	// The voice and control figures of the statistics as of the last entry
	// point, so that another thread can read them without touching the cores.
	std::atomic<uint32_t> activeVoices[2]{};
	std::atomic<uint32_t> control[2]{};
	Qvspu2OutputRing ring;
};

extern Qvspu2State qvspu2;

bool qvspu2Init(const Qvspu2Config& config);
void qvspu2Advance(uint64_t time);
uint64_t qvspu2NextEventTime();
uint16_t qvspu2ReadRegister(uint32_t address, uint64_t time);
void qvspu2WriteRegister(uint32_t address, uint16_t value, uint64_t time);
void qvspu2DmaRead(uint32_t core, void* host, uint32_t halfwords, uint32_t address, uint64_t time);
void qvspu2DmaWrite(uint32_t core, void* host, uint32_t halfwords, uint32_t address, uint64_t time);
uint32_t qvspu2DmaAddress(uint32_t core);
uint32_t qvspu2Available();
uint32_t qvspu2ReadFrames(int16_t* destination, uint32_t maxFrames);
uint32_t qvspu2SkipFrames(uint32_t maxFrames);
Qvspu2Stats* qvspu2GetStats(Qvspu2Stats* out, bool resetPeaks);
Qvspu2VoiceInfo* qvspu2QueryVoice(Qvspu2VoiceInfo* out, int32_t core, int32_t voice);
void qvspu2PublishMixed();
