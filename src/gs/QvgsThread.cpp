// The GS thread: open and close, the producers' operations, and what the
// thread does with each packet.

#include "src/gs/QvgsCore.h"
#include "src/gs/QvgsPacing.h"
#include "src/gs/QvgsBuildGSConfig.h"
#include "src/gs/QvgsSmaa.h"
#include "src/diag/QvDiagnostics.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/EnvironmentSwitches.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/LogQuery.h"
#include "common/PathUtil.h"
#include "common/Threading.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
	QvgsRing s_ring;

	// Raised by pushVsync before the packet goes in and lowered at the very end of runVsync, so
	// the vsync being run still counts as queued. Producers in qvgsVsync sleep on it.
	alignas(64) std::atomic<int32_t> s_queuedVsyncs{0};
	// Counts finished requests of every kind. Waiters sleep on this counter and not on the flag in
	// their request, since the request may be gone as soon as its flag is set.
	alignas(64) std::atomic<uint32_t> s_completions{0};
	std::atomic<int32_t> s_vsyncQueueDepth{2};
	// Frames whose GIF work is in the ring, counted by their ends (vsyncs and
	// the ends of frames whose vsync was dropped). Dropping presents keeps the
	// game at speed while presents are slow; when the frames' own drawing is
	// slower than the game, the ring would otherwise fill with seconds of work
	// and present almost nothing.
	constexpr int64_t kMostFramesQueued = 8;
	std::atomic<int64_t> s_framesPushed{0};
	// GIF work was queued since the last frame end: a vblank without it
	// holds nothing, since the vblank clock runs whether the game draws or not.
	std::atomic<bool> s_gifSinceFrameEnd{false};
	alignas(64) std::atomic<int64_t> s_framesDone{0};
	std::atomic<bool> s_resetPathAtPacketEnd{true};
	// 0 means no ratio was asked for: runVsync then leaves the aspect variables as they are.
	std::atomic<float> s_aspectRatio{0.0f};
	std::atomic<QvgsLogCallback> s_logCallback{nullptr};
	std::atomic<GSPrivRegSet*> s_callerRegisters{nullptr};
	// The default id belongs to no running thread, so qvgsOnGsThread answers false everywhere
	// while the GS is closed.
	std::atomic<std::thread::id> s_gsThreadId{};
	// The opener's side of the GS thread; only qvgsOpen and qvgsClose touch it.
	std::mutex s_lifeLock;
	std::thread s_thread;

	// The registers as the GS thread sees them. GSopen gets this address, and each vsync packet
	// refreshes the block, so the game can go on writing its own block while an older frame is
	// still being drawn.
	alignas(64) GSPrivRegSet s_gsRegisters;

	struct QvgsStats
	{
		uint64_t doneVsyncs = 0; // GS thread
		std::atomic<uint32_t> lastField{0};
		// Push times by vsync number modulo 64: number 70 uses slot 6. The producer writes a slot,
		// recordStats reads it.
		std::atomic<int64_t> pushTimes[64] = {};
		std::atomic<uint64_t> pushCount{0};
		// Slot n counts the pushes that left n vsyncs queued, the new one included. 7 and more
		// share the last slot, and slot 0 goes unreported.
		std::atomic<uint64_t> queuedHistogram[8] = {};
		std::atomic<int64_t> heldBackNs{0};
		int64_t latencySumNs = 0;
		int64_t latencyMaxNs = 0;
		uint64_t measuredFrames = 0;
	};
	QvgsStats s_stats;
	std::atomic<uint64_t> s_doneVsyncs{0};

	std::mutex s_presentLogLock;
	FILE* s_presentLogFile = nullptr;
	bool s_presentLogOpened = false;

	// Read before main.
	struct Switches
	{
		bool notifyAlways = envsw::offUnlessSet("QVGS_NOTIFY_ALWAYS");
		bool stats = envsw::offUnlessSet("QVGS_STATS");
		std::optional<std::string> presentLogPath = envsw::value("QVGS_PRESENT_LOG");
	};
	// The local static is built at the first call, so a static initialiser elsewhere that calls
	// this early still finds the values. The reference below forces that first call during
	// start-up.
	const Switches& switches()
	{
		static const Switches s;
		return s;
	}
	[[maybe_unused]] const Switches& s_switchesAtStart = switches();

	// Read on first use on the GS thread.
	struct ThreadSwitches
	{
		bool aspectLog = envsw::present("QVGS_ASPECT_LOG");
		QvgsPacingSwitches pacing;
		ThreadSwitches()
		{
			// A list that does not hold exactly two numbers counts as 0 and 0.
			const std::vector<long> stall = envsw::integerList("QV_TEST_PRESENT_STALL", 2);
			pacing = qvgsBoundPacingSwitches(envsw::real("QVGS_FAKE_FIFO_HZ", 0.0), envsw::real("QV_TEST_PRESENT_FPS", 0.0),
				envsw::integer("QV_TEST_PRESENT_SLEEP_US", 0), stall.size() == 2 ? stall[0] : 0,
				stall.size() == 2 ? stall[1] : 0);
		}
	};
	const ThreadSwitches& threadSwitches()
	{
		static const ThreadSwitches s;
		return s;
	}

	void raise(int32_t event, uint64_t argument = 0)
	{
		if (QvgsEventCallback cb = s_ring.eventCallback())
			cb(event, argument);
	}

	// The host callback that was there before qvgsOpen, put back by qvgsClose.
	struct SavedHostLog
	{
		Log::HostCallbackFunction callback = nullptr;
		LogLevel level = LOGLEVEL_NONE;
	};
	SavedHostLog s_savedHostLog; // under s_lifeLock

	void logSink(LogLevel level, ConsoleColour, std::string_view line)
	{
		// A line the program already shows on its standard streams is not
		// shown a second time.
		if (level <= Log::GetStandardStreamsLevel())
			return;
		const int32_t severity = level <= LOGLEVEL_ERROR ? 0 : level == LOGLEVEL_WARNING ? 1 : 2;
		// A string_view need not end in a zero, which both the callback and fprintf rely on, hence
		// the copy.
		const std::string text(line);
		if (QvgsLogCallback cb = s_logCallback.load(std::memory_order_acquire))
			cb(severity, text.c_str());
		else
			std::fprintf(stderr, "%s\n", text.c_str());
	}

	// Lives on the stack of qvgsOpen. The GS thread fills in ok and error before it completes
	// done, and the opener reads them only after that.
	struct OpenResult
	{
		std::atomic<int32_t> done{0};
		bool ok = false;
		std::string error;
	};

	// Lives on the stack of the caller in qvgsRunOnGsThread, which stays blocked until done is
	// set. The GS thread must not touch it after that.
	struct QvgsRunRequest
	{
		std::atomic<int32_t> done{0};
		std::function<void()> function;
	};

	// Runs on the GS thread, once while opening and again for each Config packet. The queue depth
	// is at least 1, so a lone vsync never makes qvgsVsync wait for itself: 1 queued is not more
	// than 1.
	void applyThreadOptions(const QvgsConfig& config, const GSOptions& options)
	{
		EmulatorConfig.GS = options;
		EmulatorConfig.CurrentAspectRatio = options.AspectRatio;
		GSCurrentAspectRatio = options.AspectRatio;
		s_vsyncQueueDepth.store(std::max(1, config.gsQueueDepth));
		s_resetPathAtPacketEnd.store(config.resetPathAtPacketEnd);
		qvgsSetSmaa(config.smaa);
	}

	std::string executableFolder()
	{
		char path[4096];
		// readlink writes no terminating zero, so the path is built from the returned length. A
		// failed or empty read gives an empty folder.
		const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
		if (n <= 0)
			return {};
		return std::string(PathUtil::GetDirectory(std::string_view(path, static_cast<size_t>(n))));
	}

	void setFolders(const QvgsConfig& config)
	{
		const std::string exe = executableFolder();
		GSFolders folders;
		folders.resources = !config.resourcesDir.empty() ? config.resourcesDir : PathUtil::Join(exe, "resources");
		folders.cache = !config.cacheDir.empty() ? config.cacheDir : PathUtil::Join(exe, "cache");
		folders.logs = folders.cache;
		folders.textures = PathUtil::Join(exe, "textures");
		FileUtil::EnsureDirectoryExists(folders.textures, false, nullptr);
		// The logs share the cache folder, which is not created here when the shader cache is off.
		if (!config.disableShaderCache)
			FileUtil::CreateDirectoryPath(folders.cache, false, nullptr);
		EmuHost::SetFolders(folders);
	}

	// Vblank pacing emulation and present tests, once per vsync packet.
	struct Pacing
	{
		// -1 marks a clock that has not started; the first vsync that uses it sets it.
		int64_t fifoStart = -1;
		int64_t fifoTick = -1;
		int64_t nextPresent = -1;
		long stallCount = 0;
	};
	Pacing s_pacing;

	void emulateVblank()
	{
		const QvgsPacingSwitches& sw = threadSwitches().pacing;
		if (sw.fakeFifoHz > 0)
		{
			const int64_t now = qvgsSteadyNs();
			if (s_pacing.fifoStart < 0)
				s_pacing.fifoStart = now;
			const double period = 1e9 / sw.fakeFifoHz;
			// Rounds up to the next tick of a clock that began with the first vsync. At 50 Hz a
			// tick is 20 ms: a vsync at 45 ms gives 2.25, so tick 3, and waits until 60 ms.
			// Another at 50 ms would get tick 3 again, so it is moved to tick 4 at 80 ms: no two
			// vsyncs share a tick.
			int64_t n = static_cast<int64_t>(std::ceil(static_cast<double>(now - s_pacing.fifoStart) / period));
			if (n <= s_pacing.fifoTick)
				n = s_pacing.fifoTick + 1;
			s_pacing.fifoTick = n;
			qvgsWaitUntil(s_pacing.fifoStart + static_cast<int64_t>(static_cast<double>(n) * period));
		}
		if (sw.presentFps > 0)
		{
			const int64_t now = qvgsSteadyNs();
			if (s_pacing.nextPresent < 0)
				s_pacing.nextPresent = now;
			// The target advances by a fixed step, not from the current time, so small delays are
			// made up and the average rate holds. Once the thread is more than 50 ms behind, the
			// schedule restarts at the current time, or a long pause would be followed by a burst
			// of presents without waits.
			s_pacing.nextPresent += static_cast<int64_t>(1e9 / sw.presentFps);
			if (now > s_pacing.nextPresent + 50'000'000)
				s_pacing.nextPresent = now;
			qvgsWaitUntil(s_pacing.nextPresent);
		}
		if (sw.presentSleepUs > 0)
			qvgsSleepNs(sw.presentSleepUs * 1000);
		// With stallEvery at 3, the third, sixth and ninth vsync sleep.
		if (sw.stallEvery >= 1 && ++s_pacing.stallCount % sw.stallEvery == 0)
			qvgsSleepNs(static_cast<int64_t>(sw.stallMs) * 1'000'000);
	}

	void recordStats()
	{
		if (!switches().stats)
			return;
		QvgsStats& st = s_stats;
		// doneVsyncs is raised only after this call, so it is still the number of the vsync just
		// run and finds that vsync's push time.
		const int64_t latency = qvgsSteadyNs() - st.pushTimes[st.doneVsyncs & 63].load(std::memory_order_relaxed);
		st.latencySumNs += latency;
		st.latencyMaxNs = std::max(st.latencyMaxNs, latency);
		if (++st.measuredFrames % 600 != 0)
			return;
		uint64_t h[8];
		// The exchange takes a count and clears it in one step: a push that lands meanwhile is
		// counted in the next report, not lost.
		for (int i = 1; i < 8; i++)
			h[i] = st.queuedHistogram[i].exchange(0);
		const int64_t held = st.heldBackNs.exchange(0);
		Log::WarningPrintf("[qvgs] frames %lld: push->done mean %.2f ms max %.2f ms; queued after push (1=none waiting) %llu %llu %llu "
			"%llu %llu+; producer held back %.1f ms\n",
			static_cast<long long>(st.measuredFrames), static_cast<double>(st.latencySumNs / 600) / 1e6,
			static_cast<double>(st.latencyMaxNs) / 1e6, static_cast<unsigned long long>(h[1]),
			static_cast<unsigned long long>(h[2]), static_cast<unsigned long long>(h[3]),
			static_cast<unsigned long long>(h[4]), static_cast<unsigned long long>(h[5] + h[6] + h[7]),
			static_cast<double>(held) / 1e6);
		st.latencySumNs = 0;
		st.latencyMaxNs = 0;
	}

	struct AspectLog
	{
		int vsyncs = 0;
		int wide = 0;
	};
	AspectLog s_aspectLog;

	void frameDone()
	{
		// Runs once for each Vsync or FrameEnd packet, the two kinds that s_framesPushed counts.
		// The notify wakes producers in holdWhileFramesQueued.
		s_framesDone.fetch_add(1, std::memory_order_release);
		s_framesDone.notify_all();
	}

	void runVsync(const QvgsPacketHeader& h, const uint8_t* payload)
	{
		// Unpacks the 256 bytes in the layout pushVsync packs: 0xF0 bytes from the start of the
		// block, then the pieces at 0x1000, 0x1010 and 0x1080. The two functions must change
		// together.
		std::memcpy(&s_gsRegisters, payload, 0xF0);
		std::memcpy(reinterpret_cast<uint8_t*>(&s_gsRegisters) + 0x1000, payload + 0xF0, 4);
		std::memcpy(reinterpret_cast<uint8_t*>(&s_gsRegisters) + 0x1010, payload + 0xF4, 4);
		std::memcpy(reinterpret_cast<uint8_t*>(&s_gsRegisters) + 0x1080, payload + 0xF8, 8);

		raise(QvgsEventVsyncBegin, static_cast<uint64_t>(s_ring.takeIdleNs() / 1000));
		raise(QvgsEventBeforeVsync);
		const bool presentLog = switches().presentLogPath.has_value();
		const int64_t start = presentLog ? qvgsSteadyNs() : 0;
		// Kept because a FrameEnd packet carries no field of its own; the present log uses the
		// last one seen.
		s_stats.lastField.store(h.argA & 1);
		const bool wide = (h.argB & 2) != 0;

		const ThreadSwitches& sw = threadSwitches();
		if (sw.aspectLog)
		{
			s_aspectLog.vsyncs++;
			s_aspectLog.wide += wide ? 1 : 0;
			if (s_aspectLog.vsyncs % 120 == 0)
			{
				Log::WarningPrintf("[qvgs] aspect: %d of last 120 vsyncs wide, ratio %.4f\n", s_aspectLog.wide,
					static_cast<double>(s_aspectRatio.load()));
				s_aspectLog.wide = 0;
			}
		}
		// The choice is made anew for each vsync, so a wide frame followed by a normal one puts
		// the configured ratio back at once and clears the override.
		const float aspect = s_aspectRatio.load();
		if (aspect > 0)
		{
			if (wide)
			{
				GSCurrentAspectRatio = 1;
				GSAspectOverride = aspect;
			}
			else
			{
				GSCurrentAspectRatio = EmulatorConfig.GS.AspectRatio;
				GSAspectOverride = 0.0f;
			}
		}

		const bool presented = GSvsync(h.argA & 1, (h.argB & 1) != 0);
		qvDeliverPresentCapture();

		if (presentLog)
			qvgsLogPresent(static_cast<int64_t>(h.argA), start, presented);
		// The order decides what is measured: the present log has already taken its time, so it
		// leaves these waits out, while the latency in recordStats includes them.
		emulateVblank();
		recordStats();
		s_stats.doneVsyncs++;
		s_doneVsyncs.store(s_stats.doneVsyncs, std::memory_order_release);
		if (qvgsBurstWidth() >= 0 && qvgsBurstPending() > 0)
			qvgsBurstCaptureFrame(static_cast<int32_t>(h.argA));

		raise(QvgsEventVsyncEnd);
		// Lowered only after the present, the pacing waits, the capture and the end event, so a
		// producer held in qvgsVsync goes on when all of that is over.
		s_queuedVsyncs.fetch_sub(1);
		s_queuedVsyncs.notify_all();
	}

	void runConfig(const QvgsPacketHeader&, const uint8_t* payload)
	{
		// The payload is only a pointer. The copy made by qvgsUpdateConfig belongs to this
		// function from here on, and the unique_ptr frees it on every way out.
		QvgsConfig* copy = nullptr;
		std::memcpy(&copy, payload, sizeof(copy));
		std::unique_ptr<QvgsConfig> owned(copy);
		const GSOptions options = qvgsBuildGSConfig(*owned, qvgsDeviceHasSmaaPass(), qvgsDeviceIsCpu());
		// Read before the new options go in, so that the mode is set again only when vsync really
		// changes.
		const bool oldVsync = GSConfig.VSyncEnable;
		applyThreadOptions(*owned, options);
		GSUpdateConfig(options);
		qvgsInstallSmaaHook();
		if (oldVsync != options.VSyncEnable)
			GSSetVSyncMode(options.VSyncEnable ? GSVSyncMode::FIFO : GSVSyncMode::Disabled, false);
	}

	void runGif(const QvgsPacketHeader& h, const uint8_t* payload)
	{
		if (!g_gs_renderer)
			return;
		// The low byte of argA is the path, 1 to 3, while Transfer counts from 0. argB is the
		// length in 16-byte units.
		const uint32_t path = h.argA & 0xFF;
		int index;
		switch (path)
		{
			case 1: g_gs_renderer->Transfer<0>(payload, h.argB); index = 0; break;
			case 2: g_gs_renderer->Transfer<1>(payload, h.argB); index = 1; break;
			default: g_gs_renderer->Transfer<2>(payload, h.argB); index = 2; break;
		}
		// Bit 0x100 is set on the last chunk of a submission alone. Loops left over there are
		// dropped so they cannot swallow the start of the next submission; between chunks they
		// must stay, as the data goes on.
		if (s_resetPathAtPacketEnd.load(std::memory_order_relaxed) && (h.argA & 0x100))
			if (g_gs_renderer->paths[index].nloop != 0)
				g_gs_renderer->paths[index].nloop = 0;
	}

	template <typename T>
	T* payloadPointer(const uint8_t* payload)
	{
		T* p = nullptr;
		// Copied out bytewise because the payload is a plain byte address; reading it as a pointer
		// object would assume an alignment and a type it need not have.
		std::memcpy(&p, payload, sizeof(p));
		return p;
	}

	// Carries out the packets in ring order on the GS thread. Exit alone returns false, which ends
	// the drain in threadMain; an unknown kind is skipped.
	class GsConsumer final : public QvgsRing::Consumer
	{
	public:
		bool consume(const QvgsPacketHeader& h, const uint8_t* payload) override
		{
			switch (static_cast<QvgsPacketKind>(h.kind))
			{
				case QvgsPacketKind::Gif: runGif(h, payload); break;
				case QvgsPacketKind::Vsync:
					runVsync(h, payload);
					frameDone();
					break;
				case QvgsPacketKind::WriteCsr: GSWriteCSR(h.argA); break;
				case QvgsPacketKind::GifSoftReset: GSgifSoftReset(h.argA); break;
				case QvgsPacketKind::ResetGraphics: GSresetGraphics(true); break;
				case QvgsPacketKind::Resize:
					if (GSHasSurface())
						GSResizeWindow(static_cast<int>(h.argA), static_cast<int>(h.argB), g_gs_device->GetWindowInfo().surface_scale);
					break;
				case QvgsPacketKind::Config: runConfig(h, payload); break;
				case QvgsPacketKind::Fence: qvgsCompleteRequest(*payloadPointer<std::atomic<int32_t>>(payload)); break;
				case QvgsPacketKind::Readback: qvgsServeReadback(*payloadPointer<QvgsReadbackRequest>(payload)); break;
				case QvgsPacketKind::RunFunction:
				{
					QvgsRunRequest* r = payloadPointer<QvgsRunRequest>(payload);
					r->function();
					// The caller may return and destroy the request as soon as this is done, so r
					// must not be used below.
					qvgsCompleteRequest(r->done);
					break;
				}
				case QvgsPacketKind::FrameEnd:
					// A frame drawn whose vsync was dropped: in the present log, not presented.
					if (switches().presentLogPath)
						qvgsLogPresent(s_stats.lastField.load(), qvgsSteadyNs(), false);
					frameDone();
					break;
				case QvgsPacketKind::Exit: return false;
				default: break;
			}
			return true;
		}
	};

	// Opens the GS, runs packets until Exit and closes the GS, all on one thread. Both failure
	// paths write the error before completing the request and then return, so that qvgsOpen can
	// join the thread.
	void threadMain(QvgsConfig config, OpenResult* result)
	{
		Threading::SetNameOfCurrentThread("qvgs GS thread");
		qvInstallThreadSignalStack();
		s_gsThreadId.store(std::this_thread::get_id());
		setFolders(config);
		// The device is not made yet: its SMAA pass is asked for once it is.
		const GSOptions options = qvgsBuildGSConfig(config, false);
		applyThreadOptions(config, options);

		const std::string shaders = PathUtil::Join(EmuHost::GetResourcesFolder(), "shaders/dx11/tfx.fx");
		if (!FileUtil::FileExists(shaders))
		{
			result->error = "GS shaders not found (expected " + shaders +
							"). Call qvgs_stage_resources() on the exe target or set QvgsConfig::resourcesDir.";
			qvgsCompleteRequest(result->done);
			return;
		}

		// Cleared first, so that text found after a failed GSopen comes from this attempt.
		EmuHost::ClearErrorText();
		if (!GSopen(options, options.Renderer, &s_gsRegisters,
				options.VSyncEnable ? GSVSyncMode::FIFO : GSVSyncMode::Disabled, false))
		{
			const std::string text = EmuHost::TakeErrorText();
			result->error = text.empty() ? "GSopen failed" : text;
			qvgsCompleteRequest(result->done);
			return;
		}
		// Now that the device is known: its SMAA pass, and a CPU device's own choices.
		if (qvgsDeviceIsCpu())
			GSUpdateConfig(qvgsBuildGSConfig(config, qvgsDeviceHasSmaaPass(), true));
		else
			GSConfig.FXAA = qvgsBuildGSConfig(config, qvgsDeviceHasSmaaPass()).FXAA;
		qvgsInstallSmaaHook();
		result->ok = true;
		qvgsCompleteRequest(result->done);
		// result is gone from here on.

		GsConsumer consumer;
		// Stays here for the whole session. The clean-up below starts only after the Exit packet,
		// when no packet can use the device any more.
		s_ring.drain(consumer);
		// The capture keeps device memory: gone before the device.
		qvSetPresentCapture(nullptr);
		GSclose();
	}

} // namespace

namespace
{
	// Under s_presentLogLock; null when there is no log or it cannot be opened.
	FILE* presentLogFile()
	{
		if (!s_presentLogOpened)
		{
			// Set before the attempt, so a path that cannot be opened is tried once and not again
			// at each present. The file also stays open across qvgsClose, and a later session adds
			// to it.
			s_presentLogOpened = true;
			s_presentLogFile = std::fopen(switches().presentLogPath->c_str(), "w");
			if (s_presentLogFile)
				std::fputs("ns,field,vsync_us,ring_bytes,presented\n", s_presentLogFile);
		}
		return s_presentLogFile;
	}
} // namespace

void qvgsLogPresent(int64_t field, int64_t startNs, bool presented)
{
	if (!switches().presentLogPath)
		return;
	// Taken before the lock, so neither waiting for it nor writing the file counts as vsync time.
	const int64_t end = qvgsSteadyNs();
	std::lock_guard lock(s_presentLogLock);
	// ring_bytes: what the GS thread has read of the command ring so far, every lap.
	if (FILE* f = presentLogFile())
		std::fprintf(f, "%lld,%lld,%lld,%llu,%d\n", static_cast<long long>(end), static_cast<long long>(field),
			static_cast<long long>((end - startNs) / 1000), static_cast<unsigned long long>(s_ring.readPosition()), presented ? 1 : 0);
}

void qvgsWritePresentLog()
{
	if (!switches().presentLogPath)
		return;
	std::lock_guard lock(s_presentLogLock);
	// Opens the file if nothing was logged yet, which leaves a log with just the header line.
	if (FILE* f = presentLogFile())
		std::fflush(f);
}

namespace
{
	void installLogSink()
	{
		LogLevel level = LOGLEVEL_NONE;
		const Log::HostCallbackFunction previous = Log::GetHostCallback(&level);
		// If the sink is already installed, saving it would lose the real earlier callback and
		// make restoreHostLog put the sink back in place of it.
		if (previous != logSink)
			s_savedHostLog = {previous, level};
		Log::SetHostCallback(LOGLEVEL_INFO, logSink);
	}

	// Only when the sink is still the one installed: whoever replaced it
	// meanwhile keeps theirs.
	void restoreHostLog()
	{
		if (Log::GetHostCallback(nullptr) == logSink)
			Log::SetHostCallback(s_savedHostLog.level, s_savedHostLog.callback);
		s_savedHostLog = {};
	}

	bool pushVsync(uint32_t field, bool displayChanged, bool wideFrame)
	{
		// Null while the GS is closed, and then the vsync is dropped before anything is counted.
		GSPrivRegSet* regs = s_callerRegisters.load(std::memory_order_acquire);
		if (!regs)
			return false;
		// The registers are copied on the producer's side at the moment of the vsync, so what the
		// game writes afterwards belongs to later frames.
		uint8_t payload[256];
		const uint8_t* src = reinterpret_cast<const uint8_t*>(regs);
		std::memcpy(payload, src, 0xF0);
		std::memcpy(payload + 0xF0, src + 0x1000, 4);
		std::memcpy(payload + 0xF4, src + 0x1010, 4);
		std::memcpy(payload + 0xF8, src + 0x1080, 8);
		// Counted before the push: the GS thread may finish the packet before push returns, and
		// its decrement would otherwise take the count below zero.
		const int32_t n = s_queuedVsyncs.fetch_add(1) + 1;
		if (switches().stats)
		{
			const uint64_t i = s_stats.pushCount.fetch_add(1);
			s_stats.pushTimes[i & 63].store(qvgsSteadyNs(), std::memory_order_relaxed);
			s_stats.queuedHistogram[std::min(n, 7)].fetch_add(1);
		}
		if (!s_ring.push(static_cast<uint32_t>(QvgsPacketKind::Vsync), field & 1,
				(displayChanged ? 1u : 0u) | (wideFrame ? 2u : 0u), payload, sizeof(payload)))
		{
			// Closed meanwhile: this vsync never reaches the GS thread.
			s_queuedVsyncs.fetch_sub(1);
			// Another producer may be asleep on the count that was just lowered.
			s_queuedVsyncs.notify_all();
			return false;
		}
		raise(QvgsEventVsyncQueued, static_cast<uint64_t>(n));
		// The GS thread may count this frame as done before it is counted here. The signed
		// difference is then negative for a moment and holds nobody.
		s_framesPushed.fetch_add(1);
		return true;
	}

	// Holds the producer while tooMany(counter) holds, waking at each change
	// of the counter the GS thread moves; the wait counts as held back.
	template <typename T, typename TooMany>
	void holdWhile(std::atomic<T>& counter, TooMany tooMany)
	{
		T seen = counter.load(std::memory_order_acquire);
		if (!tooMany(seen))
			return;
		raise(QvgsEventThrottleBegin);
		const int64_t start = switches().stats ? qvgsSteadyNs() : 0;
		while (tooMany(seen))
		{
			// Returns at once if the counter no longer equals seen, so a change between the load
			// and the wait is not missed. With a depth of 2, a third queued vsync sleeps here
			// until the count falls from 3 to 2.
			counter.wait(seen);
			seen = counter.load(std::memory_order_acquire);
		}
		if (switches().stats)
			s_stats.heldBackNs.fetch_add(qvgsSteadyNs() - start);
		raise(QvgsEventThrottleEnd);
	}

	// Holds the game while more than kMostFramesQueued frames wait in the ring.
	void holdWhileFramesQueued()
	{
		// With 20 frames pushed and 11 done, 9 are waiting and the game is held; the twelfth done
		// lets it go.
		holdWhile(s_framesDone, [](int64_t done) { return s_framesPushed.load() - done > kMostFramesQueued; });
	}
} // namespace

void qvgsCompleteRequest(std::atomic<int32_t>& done)
{
	// After this store the waiter may return and take its request with it, so done is not touched
	// again and the wake-up goes through the shared counter.
	done.store(1);
	s_completions.fetch_add(1);
	s_completions.notify_all();
}

void qvgsWaitRequest(const std::atomic<int32_t>& done)
{
	for (;;)
	{
		// The counter is read before the flag. A completion that falls between the two changes the
		// counter, so the wait returns at once. Other requests' completions wake this loop too,
		// hence the second look at the flag.
		const uint32_t seen = s_completions.load();
		if (done.load())
			return;
		s_completions.wait(seen);
	}
}

void qvgsLog(int32_t severity, const char* text)
{
	if (QvgsLogCallback cb = s_logCallback.load(std::memory_order_acquire))
		cb(severity, text);
	else
		std::fprintf(stderr, "[qvgs] %s\n", text);
}

// The ring is opened last, after the GS thread has reported success. The early failures return
// before the log sink or the thread exists; a failure on the thread itself is undone at the end,
// join included.
bool qvgsOpen(void* window, const QvgsConfig& config, GSPrivRegSet* privRegs, std::string* error)
{
	std::lock_guard life(s_lifeLock);
	auto fail = [&](const std::string& text) {
		if (error)
			*error = text;
		return false;
	};
	if (s_ring.isOpen())
		return fail("qvgs is already open");
	if (!privRegs)
		return fail("privRegs must point to a 0x2000-byte register block");
	if (!s_ring.allocate())
		return fail("qvgs could not allocate its 32 MiB command ring");
	installLogSink();
	s_ring.setNotifyAlways(switches().notifyAlways);
	s_ring.reset();
	// The counters start from zero before the new thread exists, since it moves some of them.
	s_queuedVsyncs.store(0);
	s_framesPushed.store(0);
	s_gifSinceFrameEnd.store(false);
	s_framesDone.store(0);

	s_callerRegisters.store(privRegs, std::memory_order_release);
	std::memcpy(&s_gsRegisters, privRegs, sizeof(GSPrivRegSet));
	EmuHost::SetRenderWindow(window);

	OpenResult result;
	s_thread = std::thread(threadMain, config, &result);
	qvgsWaitRequest(result.done);
	if (result.ok)
	{
		s_ring.open();
		return true;
	}
	s_thread.join();
	s_gsThreadId.store(std::thread::id());
	s_callerRegisters.store(nullptr);
	restoreHostLog();
	return fail(result.error);
}

// Must not be called on the GS thread, which cannot join itself. Returns false when the ring had
// nothing to close. The waits are allowed again on both ways out, or pacing would stay off in the
// next session.
bool qvgsClose()
{
	std::lock_guard life(s_lifeLock);
	// What is still queued is run without the pacing waits.
	qvgsInterruptWaits();
	if (!s_ring.close())
	{
		qvgsAllowWaits();
		return false;
	}
	s_thread.join();
	// Nothing is left to draw: a producer held by the frame count goes on.
	s_framesDone.store(s_framesPushed.load());
	s_framesDone.notify_all();
	qvgsAllowWaits();
	s_gsThreadId.store(std::thread::id());
	// After the join, so the rows of the last drained packets are in the file.
	qvgsWritePresentLog();
	s_callerRegisters.store(nullptr);
	restoreHostLog();
	return true;
}

bool qvgsIsOpen()
{
	return s_ring.isOpen();
}

bool qvgsOnGsThread()
{
	return s_gsThreadId.load() == std::this_thread::get_id();
}

bool qvgsPushPacket(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length)
{
	return s_ring.push(kind, argA, argB, payload, length);
}

void qvgsSubmitGif(int32_t path, const void* qwords, int32_t qwordCount)
{
	if (!qwords || qwordCount <= 0)
		return;
	// Paths outside 1 to 3 are pulled to the nearest: 0 becomes 1 and 7 becomes 3.
	const uint32_t p = static_cast<uint32_t>(std::clamp(path, 1, 3));
	const uint8_t* bytes = static_cast<const uint8_t*>(qwords);
	// In units of 16 bytes, so a chunk is at most 1 MiB. 100000 units go out as 65536 without the
	// end flag and 34464 with it. If a push fails, the remaining chunks are dropped.
	constexpr int32_t kChunk = 65536;
	for (int32_t left = qwordCount; left > 0;)
	{
		const int32_t n = std::min(left, kChunk);
		left -= n;
		if (!s_ring.push(static_cast<uint32_t>(QvgsPacketKind::Gif), p | (left == 0 ? 0x100u : 0u),
				static_cast<uint32_t>(n), bytes, static_cast<uint32_t>(n) * 16))
			return;
		// The load first spares a write to the shared flag when it is already set.
		if (!s_gifSinceFrameEnd.load(std::memory_order_relaxed))
			s_gifSinceFrameEnd.store(true, std::memory_order_relaxed);
		bytes += static_cast<size_t>(n) * 16;
	}
}

// Pushes first and waits afterwards, so the newest frame is already queued while the game is held.
void qvgsVsync(uint32_t field, bool displayChanged, bool wideFrame)
{
	if (!pushVsync(field, displayChanged, wideFrame))
		return;
	holdWhile(s_queuedVsyncs, [](int32_t queued) { return queued > s_vsyncQueueDepth.load(); });
}

// Returns false when the present was dropped. With room the vsync is queued; without room a frame
// that drew something still sends FrameEnd, so its work is counted, and an empty one sends
// nothing. It can still hold the caller, but only after a frame with work and when too many frames
// wait.
bool qvgsVsyncNonBlocking(uint32_t field, bool displayChanged, bool wideFrame)
{
	if (!s_ring.isOpen())
		return true;
	const bool work = s_gifSinceFrameEnd.exchange(false);
	// Compared before the push: with a depth of 2 and 2 queued there is still room, and the count
	// goes to 3.
	const bool room = s_queuedVsyncs.load() <= s_vsyncQueueDepth.load();
	if (room)
		pushVsync(field, displayChanged, wideFrame);
	else if (work && s_ring.push(static_cast<uint32_t>(QvgsPacketKind::FrameEnd), 0, 0, nullptr, 0))
		s_framesPushed.fetch_add(1);
	if (work)
		holdWhileFramesQueued();
	return room;
}

void qvgsResize(int32_t width, int32_t height)
{
	if (width > 0 && height > 0)
		s_ring.push(static_cast<uint32_t>(QvgsPacketKind::Resize), static_cast<uint32_t>(width),
			static_cast<uint32_t>(height), nullptr, 0);
}

void qvgsUpdateConfig(const QvgsConfig& config)
{
	if (!s_ring.isOpen())
		return;
	auto copy = std::make_unique<QvgsConfig>(config);
	QvgsConfig* p = copy.get();
	// Ownership passes to the GS thread only if the push succeeds; otherwise the unique_ptr frees
	// the copy. The GS thread may already have deleted it by now, but release only forgets the
	// pointer.
	if (s_ring.push(static_cast<uint32_t>(QvgsPacketKind::Config), 0, 0, &p, sizeof(p)))
		copy.release();
}

void qvgsRunOnGsThread(std::function<void()> function)
{
	// A packet pushed from the GS thread could not be served while that same thread waits for it,
	// so the function runs directly.
	if (qvgsOnGsThread())
	{
		function();
		return;
	}
	QvgsRunRequest request;
	request.function = std::move(function);
	QvgsRunRequest* p = &request;
	// When the ring does not take the packet, the function is not run and the caller is not told.
	if (!s_ring.push(static_cast<uint32_t>(QvgsPacketKind::RunFunction), 0, 0, &p, sizeof(p)))
		return;
	qvgsWaitRequest(request.done);
}

void qvgsSetLogCallback(QvgsLogCallback callback)
{
	s_logCallback.store(callback, std::memory_order_release);
}

void qvgsSetEventCallback(QvgsEventCallback callback)
{
	s_ring.setEventCallback(callback);
}

void qvgsSetFpsOverlay(bool on)
{
	EmuHost::SetFpsOverlay(on);
}

void qvgsSetAspectRatio(float aspect)
{
	// NaN and negative values become 0, which switches the ratio off.
	s_aspectRatio.store(std::isnan(aspect) || aspect < 0 ? 0.0f : aspect);
}

float qvgsAspectRatio()
{
	return s_aspectRatio.load();
}

int32_t qvgsVsyncQueueDepth()
{
	return s_vsyncQueueDepth.load();
}

int32_t qvgsQueuedVsyncs()
{
	return s_queuedVsyncs.load();
}

uint64_t qvgsDoneVsyncs()
{
	return s_doneVsyncs.load(std::memory_order_acquire);
}

uint32_t qvgsLastField()
{
	return s_stats.lastField.load();
}

uint64_t qvgsPublishedPosition()
{
	return s_ring.publishedPosition();
}
