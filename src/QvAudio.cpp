#include "src/QvAudio.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/iop/IopMemory.h"
#include "spu2/Qvspu2.h"
#include "src/QvSettings.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
	constexpr double kSpu2Hz = 36'864'000.0;
	// Two seconds: a guest that stalls and then catches up, or a device
	// thread starved for a while, leaves the ring that much more to play, and
	// the pacing plays it down within seconds; a ring of half a second
	// dropped it.
	constexpr uint32_t kRingFrames = 96000;
	constexpr double kFrameHz = 48000.0;
	// What the ring keeps beyond one device period: 100 ms of the producer's
	// jitter before the device would run dry. 40 ms was not enough on a
	// loaded host, where the game and IOP threads wait their turn for a CPU.
	constexpr uint32_t kLeadFrames = 4800;
	// A producer that falls behind the device while the ring fills (the game
	// and IOP threads starved at start-up, running at half speed for half a
	// second) would drain a ring started at the lead. The callback waits for
	// as many frames more as the producer fell behind, up to 300 ms; a lag
	// within 50 ms is the guest's frame bursts, not a producer running behind.
	// While playing, the extra goes by a sixteenth of each period, so that the
	// latency comes back down within seconds once the producer keeps pace.
	constexpr uint32_t kMostExtraLead = 14400;
	// The program's start-up work (the disc, the shaders, the threads' first
	// work) competes for the processors just when the sound begins: a loaded
	// host stalled the producer for over 120 ms there. The first fill then
	// waits for 200 ms more.
	constexpr uint32_t kStartUpExtraLead = 9600;
	constexpr uint32_t kLagAllowance = 2400;
	constexpr uint32_t kExtraLeadDecayShift = 4;
	// A backlog this far beyond the lead is skipped down to the lead: a
	// device that was gone for longer. Less is played down by the pacing, so
	// that a guest catching up after a stall loses nothing.
	constexpr uint32_t kTrimSlack = 48000;
	constexpr uint32_t kChunkFrames = 1024;
	constexpr uint64_t kLongestAdvance = 0x6000;

	QvAudioState g_state;
	// Set by the shell before the sound starts.
	std::atomic<double> g_defaultStatsInterval{0};
	QvAudioPaceClockState g_pace;
	QvVoiceStats g_voices;

	int64_t steadyNanoseconds()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}
	std::atomic<QvAudioClockFunction> g_clock{&steadyNanoseconds};

	int64_t now()
	{
		return g_clock.load(std::memory_order_relaxed)();
	}

	// The off words are exact and case-sensitive.
	bool offWord(const char* name)
	{
		return envsw::isWord(name, "0") || envsw::isWord(name, "off") || envsw::isWord(name, "false");
	}

	bool setAndNotEmpty(const char* name)
	{
		const auto v = envsw::value(name);
		return v && !v->empty();
	}

	double paceMultiplier()
	{
		return g_state.paceEnabled ? g_state.paceFactor : 1.0;
	}

	void paceCheck()
	{
		if ((++g_pace.paceCalls & 0xFF) != 0)
			return;
		const int64_t t = now();
		if (t - g_pace.paceLastCheck < 50'000'000)
			return;
		g_pace.paceLastCheck = t;
		const double wall = static_cast<double>(t - g_pace.paceWallStart) / 1e9 * kSpu2Hz;
		double drift;
		const uint64_t deviceFrames = g_state.deviceFrames.load(std::memory_order_relaxed);
		const bool deviceMoved = deviceFrames != g_pace.deviceFramesAtCheck;
		g_pace.deviceFramesAtCheck = deviceFrames;
		if (deviceMoved && g_state.playing.load(std::memory_order_acquire))
		{
			// A playing device is the clock: its rate is not quite the wall
			// clock's (the disk writer's least of all), and following the wall
			// would let the ring drain or fill. What the ring holds beyond its
			// average fill is how far the SPU2 is ahead. The wall's reference
			// moves along, so that it takes over smoothly when the device stops
			// asking (a lost device is no longer called).
			const uint32_t target = qvAudioTargetFill(g_state.devicePeriod.load(std::memory_order_relaxed)) +
				g_state.extraLead.load(std::memory_order_relaxed);
			drift = (static_cast<double>(qvspu2Available()) - target) / kFrameHz;
			g_pace.paceOffset = g_pace.scaledTime - drift * kSpu2Hz - wall;
		}
		else
		{
			drift = (g_pace.scaledTime - (wall + g_pace.paceOffset)) / kSpu2Hz;
			if (drift < -0.25)
				g_pace.paceOffset -= (-drift - 0.25) * kSpu2Hz;
		}
		const double target = std::clamp(1.0 - 0.5 * drift, 0.8, 1.0);
		g_state.paceFactor += (target - g_state.paceFactor) * 0.25;
	}

	void writeLe16(uint8_t* p, uint16_t v)
	{
		p[0] = static_cast<uint8_t>(v);
		p[1] = static_cast<uint8_t>(v >> 8);
	}
	void writeLe32(uint8_t* p, uint32_t v)
	{
		for (int i = 0; i < 4; ++i)
			p[i] = static_cast<uint8_t>(v >> (8 * i));
	}

	// Under wavMutex.
	void finishWavLocked()
	{
		if (!g_state.wavFile)
			return;
		qvAudioWriteWavHeader(g_state.wavFile, g_state.wavFrames);
		std::fclose(g_state.wavFile);
		g_state.wavFile = nullptr;
	}

	int32_t chosenVolume()
	{
		int64_t volume = qvSettings().masterVolume;
		if (envsw::present("QV_AUDIO_VOLUME"))
			volume = envsw::integer("QV_AUDIO_VOLUME", 0);
		return static_cast<int32_t>(std::clamp<int64_t>(volume, 0, 100));
	}
} // namespace

QvAudioState& qvAudioState()
{
	return g_state;
}
QvAudioPaceClockState& qvAudioPaceClockState()
{
	return g_pace;
}
QvVoiceStats& qvVoiceStats()
{
	return g_voices;
}

void qvAudioSetClock(QvAudioClockFunction clock)
{
	g_clock.store(clock ? clock : &steadyNanoseconds, std::memory_order_relaxed);
}

void qvAudioSetDefaultStatsInterval(double seconds)
{
	g_defaultStatsInterval.store(seconds);
}

bool qvAudioInit(bool openDeviceByDefault)
{
	if (offWord("QV_AUDIO"))
	{
		Log::InfoPrintf("[qv_audio] QV_AUDIO=off: no sound\n");
		return false;
	}
	g_state.paceEnabled = !offWord("QV_AUDIO_PACE");
	g_state.paceFactor = 1.0;
	g_state.traceLevel = 0;
	g_state.traceWrites = 0;
	if (setAndNotEmpty("QV_AUDIO_TRACE"))
		g_state.traceLevel = static_cast<int32_t>(std::max<int64_t>(envsw::integer("QV_AUDIO_TRACE", 0), 1));

	Qvspu2Config config{};
	config.context = nullptr;
	config.onIrq = &qvAudioOnIrq;
	config.onDmaDone = &qvAudioOnDmaDone;
	config.onSamples = &qvAudioOnSamples;
	config.onLog = &qvAudioOnLog;
	config.ringFrames = kRingFrames;
	config.dcFilter = true;
	// A device already playing must not read the ring while it is replaced.
	qvAudioDeviceStreamLock();
	const bool ok = qvspu2Init(config);
	g_state.playing.store(false, std::memory_order_release);
	g_state.started.store(false, std::memory_order_relaxed);
	g_state.extraLead.store(0, std::memory_order_relaxed);
	g_state.fillMeasured = false;
	qvAudioDeviceStreamUnlock();
	if (!ok)
	{
		Log::ErrorPrintf("[qv_audio] qvspu2Init failed\n");
		return false;
	}

	kw2x::iop::IopSpu2Hooks hooks;
	hooks.registerRead16 = [](uint32_t address, uint64_t t) { return qvAudioReadRegister(address, t); };
	hooks.registerWrite16 = [](uint32_t address, uint16_t value, uint64_t t) { qvAudioWriteRegister(address, value, t); };
	hooks.dmaStart = [](int core, uint8_t* data, uint32_t address, uint32_t count, uint32_t direction, uint64_t t) {
		qvAudioDma(static_cast<uint32_t>(core), data, address, count, direction != 0, t);
	};
	hooks.dmaAddress = [](int core) { return qvAudioDmaAddress(static_cast<uint32_t>(core)); };
	hooks.advance = [](uint64_t t) { qvAudioAdvance(t); };
	hooks.nextEventTime = [] { return qvAudioNextEventTime(); };
	hooks.stepCycles = kLongestAdvance;
	kw2x::iop::setIopSpu2Hooks(hooks);

	g_state.audioStart = g_state.lastStats = now();
	g_state.statsInterval = 0;
	if (const auto wav = envsw::value("QV_AUDIO_WAV"); wav && !wav->empty())
	{
		std::lock_guard<std::mutex> lock(g_state.wavMutex);
		finishWavLocked();
		g_state.wavFrames = g_state.wavFramesAtHeader = 0;
		g_state.wavFile = std::fopen(wav->c_str(), "wb");
		if (g_state.wavFile)
		{
			qvAudioWriteWavHeader(g_state.wavFile, 0);
			g_state.statsInterval = 5;
			Log::InfoPrintf("[qv_audio] writing %s\n", wav->c_str());
		}
		else
			Log::ErrorPrintf("[qv_audio] cannot write %s\n", wav->c_str());
	}
	if (setAndNotEmpty("QV_AUDIO_STATS"))
		g_state.statsInterval = envsw::real("QV_AUDIO_STATS", 0);
	else if (!envsw::present("QV_AUDIO_STATS") && g_defaultStatsInterval.load() > 0)
		g_state.statsInterval = g_defaultStatsInterval.load();
	g_state.voiceStats = envsw::present("QV_AUDIO_VOICES") && !offWord("QV_AUDIO_VOICES") && g_state.statsInterval > 0;

	bool openDevice = openDeviceByDefault;
	if (setAndNotEmpty("QV_AUDIO_DEVICE"))
		openDevice = !offWord("QV_AUDIO_DEVICE");
	if (!openDevice)
		Log::InfoPrintf("[qv_audio] no output device (automated run or QV_AUDIO_DEVICE=0); SPU2 still emulated\n");
	else if (!qvAudioOpenDevice())
		Log::InfoPrintf("[qv_audio] NO SOUND: the audio device could not be opened\n");

	static const bool registered = (std::atexit(&qvAudioFinishWav), true);
	(void)registered;
	return true;
}

void qvAudioSetContext(QvRuntimeLink* runtime)
{
	g_state.context = runtime;
}

void qvAudioShutdown()
{
	// Closing waits for a callback under way; then nothing reads the ring.
	qvAudioDeviceStreamClose();
	g_state.deviceOpen = false;
	g_state.devicePeriod.store(0, std::memory_order_relaxed);
	g_state.playing.store(false, std::memory_order_release);
	g_state.started.store(false, std::memory_order_relaxed);
	qvAudioFinishWav();
}

bool qvAudioOpenDevice()
{
	if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
	{
		Log::ErrorPrintf("[qv_audio] SDL audio init failed: %s\n", SDL_GetError());
		return false;
	}
	const int32_t volume = chosenVolume();
	QvAudioDeviceInfo info;
	std::string error;
	if (!qvAudioDeviceStreamOpen(&qvAudioStreamCallback, volume, &info, &error))
	{
		Log::WarningPrintf("[qv_audio] no audio device: %s\n", error.c_str());
		return false;
	}
	g_state.deviceOpen = true;
	g_state.devicePeriod.store(static_cast<uint32_t>(std::max(info.bufferFrames, 0)), std::memory_order_relaxed);
	Log::InfoPrintf("[qv_audio] output: %s device '%s' %d Hz %d ch, buffer %d frames; stream 48 kHz stereo, volume %d%%\n",
		info.driver.c_str(), info.name.empty() ? "?" : info.name.c_str(), info.sampleRate, info.channels,
		info.bufferFrames, volume);
	return true;
}

uint32_t qvAudioLeadFrames(uint32_t period)
{
	return period + kLeadFrames;
}

void qvAudioHoldStartUpLead()
{
	// The callback reads and writes the extra lead as one step.
	qvAudioDeviceStreamLock();
	g_state.extraLead.store(std::max(g_state.extraLead.load(std::memory_order_relaxed), kStartUpExtraLead),
		std::memory_order_relaxed);
	qvAudioDeviceStreamUnlock();
}

uint32_t qvAudioMostExtraLead()
{
	return kMostExtraLead;
}

uint32_t qvAudioTargetFill(uint32_t period)
{
	// The fill runs from the lead down to the lead less one period at each call.
	return kLeadFrames + period / 2;
}

void qvAudioStreamCallback(void*, QvAudioStreamSink* stream, int32_t additionalBytes, int32_t)
{
	g_state.deviceCalls.fetch_add(1, std::memory_order_relaxed);
	const uint32_t bytes = static_cast<uint32_t>(std::max(additionalBytes, 0));
	uint32_t frames = bytes / 4;
	g_state.deviceFrames.fetch_add(frames, std::memory_order_relaxed);
	const uint32_t base = qvAudioLeadFrames(std::max(g_state.devicePeriod.load(std::memory_order_relaxed), frames));
	uint32_t available = qvspu2Available();
	uint32_t extra = g_state.extraLead.load(std::memory_order_relaxed);
	if (g_state.playing.load(std::memory_order_relaxed))
	{
		// Never so far below the ring that its backlog would be skipped: the
		// pacing drains it only so fast. A ring the producer's stall drained
		// keeps the lead it had: the stall may come again.
		const uint32_t decay = std::max<uint32_t>(frames >> kExtraLeadDecayShift, 1);
		const uint32_t above = available > base ? available - base : 0;
		const uint32_t floor = above > kTrimSlack / 2 ? above - kTrimSlack / 2 : 0;
		extra = std::min(extra, std::max(extra > decay ? extra - decay : 0, floor));
	}
	else if (available > 0)
	{
		// Filling: how far the producer fell behind the device since it began.
		if (!g_state.fillMeasured)
		{
			g_state.fillMeasured = true;
			g_state.fillFrom = available;
			g_state.fillDeviceFrames = 0;
		}
		else
		{
			g_state.fillDeviceFrames += frames;
			const uint64_t produced = available > g_state.fillFrom ? available - g_state.fillFrom : 0;
			const uint64_t lag = g_state.fillDeviceFrames > produced ? g_state.fillDeviceFrames - produced : 0;
			if (lag > kLagAllowance)
				extra = std::max<uint32_t>(extra, static_cast<uint32_t>(std::min<uint64_t>(lag, kMostExtraLead)));
		}
	}
	g_state.extraLead.store(extra, std::memory_order_relaxed);
	const uint32_t lead = base + extra;
	if (available > lead + kTrimSlack)
	{
		g_state.skippedFrames.fetch_add(qvspu2SkipFrames(available - lead), std::memory_order_relaxed);
		available = qvspu2Available();
	}
	if (frames == 0)
		return;
	int16_t buffer[kChunkFrames * 2];
	if (!g_state.playing.load(std::memory_order_relaxed))
	{
		// Filling up to the lead: the device would otherwise take each frame
		// as it comes and run dry at the producer's first hiccup.
		if (available < lead)
		{
			if (g_state.started.load(std::memory_order_relaxed))
				g_state.underrunFrames.fetch_add(frames, std::memory_order_relaxed);
			std::memset(buffer, 0, sizeof(buffer));
			for (uint32_t left = frames; left;)
			{
				const uint32_t chunk = std::min(left, kChunkFrames);
				qvAudioPutStreamData(stream, buffer, static_cast<int32_t>(chunk * 4));
				left -= chunk;
			}
			return;
		}
		g_state.started.store(true, std::memory_order_relaxed);
		g_state.playing.store(true, std::memory_order_release);
		g_state.fillMeasured = false;
	}
	bool dry = false;
	while (frames)
	{
		const uint32_t chunk = std::min(frames, kChunkFrames);
		const uint32_t got = dry ? 0 : qvspu2ReadFrames(buffer, chunk);
		if (got < chunk)
		{
			std::memset(&buffer[2 * got], 0, (chunk - got) * 4);
			g_state.underrunFrames.fetch_add(chunk - got, std::memory_order_relaxed);
			dry = true;
		}
		qvAudioPutStreamData(stream, buffer, static_cast<int32_t>(chunk * 4));
		frames -= chunk;
	}
	// Ran dry: fill up to the lead again before playing on.
	if (dry)
		g_state.playing.store(false, std::memory_order_release);
}

uint64_t qvAudioPaceClock(uint64_t guestTime)
{
	if (!g_pace.paceStarted)
	{
		g_pace.paceStarted = true;
		g_pace.lastGuestTime = guestTime;
		g_pace.scaledTime = g_pace.paceOffset = static_cast<double>(guestTime);
		g_pace.paceWallStart = g_pace.paceLastCheck = now();
	}
	if (guestTime > g_pace.lastGuestTime)
	{
		g_pace.scaledTime += static_cast<double>(guestTime - g_pace.lastGuestTime) * paceMultiplier();
		g_pace.lastGuestTime = guestTime;
	}
	return static_cast<uint64_t>(g_pace.scaledTime);
}

void qvAudioAdvance(uint64_t guestTime)
{
	qvspu2Advance(qvAudioPaceClock(guestTime));
	if (g_state.paceEnabled)
		paceCheck();
}

uint64_t qvAudioNextEventTime()
{
	const uint64_t e = qvspu2NextEventTime();
	if (e == ~0ull)
		return ~0ull;
	if (g_pace.scaledTime >= static_cast<double>(e))
		return g_pace.lastGuestTime + 1;
	return g_pace.lastGuestTime + static_cast<uint64_t>(std::ceil((static_cast<double>(e) - g_pace.scaledTime) / paceMultiplier()));
}

uint16_t qvAudioReadRegister(uint32_t address, uint64_t guestTime)
{
	return qvspu2ReadRegister(address, qvAudioPaceClock(guestTime));
}

void qvAudioWriteRegister(uint32_t address, uint16_t value, uint64_t guestTime)
{
	const uint32_t reg = address & 0x7FF;
	if (g_state.traceLevel > 0)
	{
		const uint32_t r = address & 0x3FF;
		const bool notable = reg < 0x760 && (r == 0x19A || r == 0x1A0 || r == 0x1A2 || r == 0x1A4 || r == 0x1A6);
		const bool early = g_state.traceWrites < g_state.traceLevel;
		++g_state.traceWrites;
		if (early || notable)
			Log::WarningPrintf("[qv_audio] w %03x = %04x @%llu\n", reg, value, static_cast<unsigned long long>(guestTime));
	}
	if (g_state.voiceStats)
		qvVoicesCount(reg, value);
	qvspu2WriteRegister(address, value, qvAudioPaceClock(guestTime));
}

void qvAudioDma(uint32_t core, void* host, uint32_t address, uint32_t halfwords, bool toSpu2, uint64_t guestTime)
{
	if (g_state.traceLevel > 0)
		Log::WarningPrintf("[qv_audio] dma core%d %s madr %06x %u halfwords @%llu\n", core, toSpu2 ? "write" : "read",
			address, halfwords, static_cast<unsigned long long>(guestTime));
	const uint64_t t = qvAudioPaceClock(guestTime);
	if (toSpu2)
		qvspu2DmaWrite(core, host, halfwords, address, t);
	else
		qvspu2DmaRead(core, host, halfwords, address, t);
}

uint32_t qvAudioDmaAddress(uint32_t core)
{
	return qvspu2DmaAddress(core);
}

void qvAudioOnIrq(void*)
{
	if (g_state.traceLevel > 0)
		Log::WarningPrintf("[qv_audio] irq\n");
	kw2x::iop::signalSpu2Irq();
}

void qvAudioOnDmaDone(void*, uint32_t core)
{
	if (g_state.traceLevel > 0)
	{
		Qvspu2Stats s;
		qvspu2GetStats(&s, false);
		Log::WarningPrintf("[qv_audio] dma core%d done @%llu\n", core, static_cast<unsigned long long>(s.time));
	}
	kw2x::iop::signalSpu2DmaDone(static_cast<int>(core));
}

void qvAudioOnLog(void*, int32_t level, const char* text)
{
	if (level >= 1)
		Log::WarningPrintf("[qvspu2] %s\n", text);
}

// ---- capture and statistics ----

void qvAudioOnSamples(void*, const int16_t* frames, uint32_t count)
{
	{
		std::lock_guard<std::mutex> lock(g_state.wavMutex);
		if (g_state.wavFile)
		{
			std::fwrite(frames, 4, count, g_state.wavFile);
			g_state.wavFrames += count;
			if (g_state.wavFrames - g_state.wavFramesAtHeader >= 48000)
			{
				g_state.wavFramesAtHeader = g_state.wavFrames;
				qvAudioWriteWavHeader(g_state.wavFile, g_state.wavFrames);
				std::fflush(g_state.wavFile);
			}
		}
	}
	if (g_state.statsInterval <= 0)
		return;
	for (uint32_t i = 0; i < count; ++i)
		for (int c = 0; c < 2; ++c)
		{
			const int32_t s = frames[2 * i + c];
			g_state.statsPeak[c] = std::max(g_state.statsPeak[c], std::abs(s));
			g_state.sumSquares[c] += static_cast<double>(s) * s;
		}
	g_state.statsFrames += count;
	const int64_t t = now();
	const double seconds = static_cast<double>(t - g_state.audioStart) / 1e9;
	if (seconds - static_cast<double>(g_state.lastStats - g_state.audioStart) / 1e9 >= g_state.statsInterval)
		qvAudioPrintStats(seconds);
}

void qvAudioPrintStats(double seconds)
{
	const int64_t t = now();
	const double elapsed = static_cast<double>(t - g_state.lastStats) / 1e9;
	g_state.lastStats = t;
	const double n = g_state.statsFrames ? static_cast<double>(g_state.statsFrames) : 1.0;
	const double rms[2] = {std::sqrt(g_state.sumSquares[0] / n), std::sqrt(g_state.sumSquares[1] / n)};
	Qvspu2Stats s;
	qvspu2GetStats(&s, false);
	double db[2];
	for (int c = 0; c < 2; ++c)
		db[c] = rms[c] > 0 ? 20 * std::log10(rms[c] / 32768) : -999;
	const double speed = elapsed > 0 ? static_cast<double>(g_state.statsFrames) / (elapsed * 48000) : 0;
	Log::WarningPrintf("[qv_audio] t=%.0fs frames=%llu (%.3fx real time) rms L/R %.0f/%.0f (%.1f/%.1f dBFS) peak %d/%d voices %u/%u irq %u "
		"dma %u/%u dropped %llu underrun %llu skipped %llu pace %.3f device calls %llu frames %llu\n",
		seconds, static_cast<unsigned long long>(g_state.statsFrames), speed, rms[0], rms[1], db[0], db[1],
		g_state.statsPeak[0], g_state.statsPeak[1], s.activeVoices[0], s.activeVoices[1], s.irqCount, s.dmaCount[0],
		s.dmaCount[1], static_cast<unsigned long long>(s.framesDropped),
		static_cast<unsigned long long>(g_state.underrunFrames.load(std::memory_order_relaxed)),
		static_cast<unsigned long long>(g_state.skippedFrames.load(std::memory_order_relaxed)), paceMultiplier(),
		static_cast<unsigned long long>(g_state.deviceCalls.load(std::memory_order_relaxed)),
		static_cast<unsigned long long>(g_state.deviceFrames.load(std::memory_order_relaxed)));
	if (g_state.voiceStats)
		qvVoicesPrint(seconds);
	g_state.statsFrames = 0;
	g_state.sumSquares[0] = g_state.sumSquares[1] = 0;
	g_state.statsPeak[0] = g_state.statsPeak[1] = 0;
}

void qvAudioWriteWavHeader(FILE* file, uint64_t frames)
{
	const uint32_t dataBytes = static_cast<uint32_t>(std::min<uint64_t>(frames * 4, 0xFFFFFFDBull));
	uint8_t h[44];
	std::memcpy(h, "RIFF", 4);
	writeLe32(h + 4, dataBytes + 36);
	std::memcpy(h + 8, "WAVEfmt ", 8);
	writeLe32(h + 16, 16);
	writeLe16(h + 20, 1);
	writeLe16(h + 22, 2);
	writeLe32(h + 24, 48000);
	writeLe32(h + 28, 192000);
	writeLe16(h + 32, 4);
	writeLe16(h + 34, 16);
	std::memcpy(h + 36, "data", 4);
	writeLe32(h + 40, dataBytes);
	std::fseek(file, 0, SEEK_SET);
	std::fwrite(h, 1, sizeof(h), file);
	std::fseek(file, 0, SEEK_END);
}

void qvAudioFinishWav()
{
	std::lock_guard<std::mutex> lock(g_state.wavMutex);
	finishWavLocked();
}

void qvVoicesCount(uint32_t reg, uint16_t value)
{
	const uint32_t core = (reg >> 10) & 1;
	const uint32_t r = reg & 0x3FF;
	const int64_t t = now();
	auto count = [&](uint32_t bits, uint32_t firstVoice, bool on) {
		for (uint32_t i = 0; i < 16; ++i)
		{
			if (!(bits & (1u << i)))
				continue;
			if (on)
			{
				++g_voices.konSince[core];
				++g_voices.konTotal[core];
				g_voices.lastKeyOn[core][firstVoice + i] = t;
			}
			else
			{
				++g_voices.koffSince[core];
				++g_voices.koffTotal[core];
			}
		}
	};
	switch (r)
	{
	case 0x1A0: count(value, 0, true); break;
	case 0x1A2: count(value & 0xFF, 16, true); break;
	case 0x1A4: count(value, 0, false); break;
	case 0x1A6: count(value & 0xFF, 16, false); break;
	default: break;
	}
}

void qvVoicesPrint(double seconds)
{
	// One line, so another thread's lines cannot cut into it.
	std::string line = fmt::format("[qv_voices] t={:.0f}s kon {}/{} koff {}/{} (total {}/{}, {}/{})", seconds,
		g_voices.konSince[0], g_voices.konSince[1], g_voices.koffSince[0], g_voices.koffSince[1], g_voices.konTotal[0],
		g_voices.konTotal[1], g_voices.koffTotal[0], g_voices.koffTotal[1]);
	const int64_t t = now();
	for (int core = 0; core < 2; ++core)
	{
		line += fmt::format(" | core{}:", core);
		for (int v = 0; v < 24; ++v)
		{
			Qvspu2VoiceInfo info;
			qvspu2QueryVoice(&info, core, v);
			if (info.phase == 0)
				continue;
			const double age = static_cast<double>(t - g_voices.lastKeyOn[core][v]) / 1e9;
			line += fmt::format(" v{}(ph{} age{:.0f} env{} s{:05x} vol{}/{} p{:04x})", v, info.phase, age, info.envelope,
				info.startAddress, info.volumeLeft, info.volumeRight, info.pitch);
		}
	}
	Log::WriteLines(LOGLEVEL_WARNING, line);
	for (int core = 0; core < 2; ++core)
		g_voices.konSince[core] = g_voices.koffSince[core] = 0;
}
