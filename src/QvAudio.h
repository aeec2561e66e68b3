#pragma once
// The audio output layer: starts the SPU2 emulation, installs the IOP's SPU2
// hooks, paces SPU2 time against the wall clock, plays the output ring through
// the host's sound device, and keeps the optional WAV capture, statistics and
// voice statistics.

#include "src/QvAudioDeviceStream.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

class QvRuntimeLink;

struct QvAudioState
{
	bool paceEnabled = true;
	double paceFactor = 1.0;
	int32_t traceLevel = 0;
	int32_t traceWrites = 0;
	double statsInterval = 0;
	bool voiceStats = false;
	bool deviceOpen = false;
	QvRuntimeLink* context = nullptr;
	FILE* wavFile = nullptr;
	uint64_t wavFrames = 0;
	uint64_t wavFramesAtHeader = 0;
	std::mutex wavMutex;
	int64_t audioStart = 0;
	int64_t lastStats = 0;
	uint64_t statsFrames = 0;
	double sumSquares[2] = {};
	int32_t statsPeak[2] = {};
	std::atomic<uint64_t> deviceCalls{0};
	std::atomic<uint64_t> deviceFrames{0};
	std::atomic<uint64_t> underrunFrames{0};
	std::atomic<uint64_t> skippedFrames{0};
	// Frames the open device asks for at a time; 0 without a device.
	std::atomic<uint32_t> devicePeriod{0};
	// The callback plays from the ring; false until the ring holds the lead,
	// and again after it ran dry.
	std::atomic<bool> playing{false};
	// Playback has begun: silence from here on is counted as underrun.
	std::atomic<bool> started{false};
	// Frames the callback waits for beyond the lead because the ring's
	// producer fell behind the device while the ring filled; the pacing aims
	// this far above its usual fill too.
	std::atomic<uint32_t> extraLead{0};
	// The callback's own: the fill measured since the producer began.
	bool fillMeasured = false;
	uint32_t fillFrom = 0;
	uint64_t fillDeviceFrames = 0;
};

struct QvAudioPaceClockState
{
	bool paceStarted = false;
	uint64_t lastGuestTime = 0;
	double scaledTime = 0;
	double paceOffset = 0;
	int64_t paceWallStart = 0;
	int64_t paceLastCheck = 0;
	uint32_t paceCalls = 0;
	// The device's frame count at the last pace check.
	uint64_t deviceFramesAtCheck = 0;
};

struct QvVoiceStats
{
	uint64_t konSince[2] = {};
	uint64_t koffSince[2] = {};
	uint64_t konTotal[2] = {};
	uint64_t koffTotal[2] = {};
	int64_t lastKeyOn[2][24] = {};
};

QvAudioState& qvAudioState();
QvAudioPaceClockState& qvAudioPaceClockState();
QvVoiceStats& qvVoiceStats();

bool qvAudioInit(bool openDeviceByDefault);
// The statistics interval in seconds when QV_AUDIO_STATS is unset (the shell
// asks for one when it writes a log file); 0 for none.
void qvAudioSetDefaultStatsInterval(double seconds);
void qvAudioSetContext(QvRuntimeLink* runtime);
// After the game thread has stopped: closes the device, then finishes the WAV.
void qvAudioShutdown();
bool qvAudioOpenDevice();
// What the ring holds ahead of a device asking for period frames at a time
// before the callback starts playing from it (with the producer keeping
// pace; more by extraLead where it fell behind), and on average while it
// plays.
uint32_t qvAudioLeadFrames(uint32_t period);
// The most extraLead grows to.
uint32_t qvAudioMostExtraLead();
// Before the sound begins, while the program's start-up competes for the
// processors: the first fill waits for 200 ms more.
void qvAudioHoldStartUpLead();
uint32_t qvAudioTargetFill(uint32_t period);
void qvAudioStreamCallback(void* userdata, QvAudioStreamSink* stream, int32_t additionalBytes, int32_t totalBytes);

uint64_t qvAudioPaceClock(uint64_t guestTime);
void qvAudioAdvance(uint64_t guestTime);
uint64_t qvAudioNextEventTime();
uint16_t qvAudioReadRegister(uint32_t address, uint64_t guestTime);
void qvAudioWriteRegister(uint32_t address, uint16_t value, uint64_t guestTime);
void qvAudioDma(uint32_t core, void* host, uint32_t address, uint32_t halfwords, bool toSpu2, uint64_t guestTime);
uint32_t qvAudioDmaAddress(uint32_t core);
void qvAudioOnIrq(void* context);
void qvAudioOnDmaDone(void* context, uint32_t core);
void qvAudioOnLog(void* context, int32_t level, const char* text);

void qvAudioOnSamples(void* context, const int16_t* frames, uint32_t count);
void qvAudioPrintStats(double seconds);
void qvAudioWriteWavHeader(FILE* file, uint64_t frames);
void qvAudioFinishWav();
void qvVoicesCount(uint32_t reg, uint16_t value);
void qvVoicesPrint(double seconds);

// The monotonic clock in nanoseconds; tests put a fake one in its place.
using QvAudioClockFunction = int64_t (*)();
void qvAudioSetClock(QvAudioClockFunction clock);
