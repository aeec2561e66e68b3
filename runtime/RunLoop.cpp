// The run loop of the runtime's host thread, the game thread, the binding of
// the core subsystems, IOP clocking, stop requests and DMAC interrupt delivery.
#include "runtime/CoreServices.h"
#include "common/Threading.h"
#include "common/TextUtil.h"
#include "runtime/DmaStats.h"
#include "runtime/HeadlessConfig.h"
#include "runtime/HostThreadHook.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/TimelineConfig.h"
#include "runtime/devices/SaveStaging.h"

#include "common/EnvironmentSwitches.h"
#include "common/LogLine.h"
#include "common/Png.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <thread>

namespace
{
	std::atomic<bool> g_iopThreaded{false};

	// Cycle accounting of the IOP clock.
	uint64_t g_eeCycleTotal = 0;
	// The running total at the last hand-over to the IOP thread; the difference to the total is
	// what has not been handed over yet.
	uint64_t g_eeCycleHanded = 0;
	// Cycles gathered towards the next inline advance, used only while the IOP is not threaded.
	uint64_t g_iopAccumulated = 0;

	// Read once per process. Zero and negative settings count as 1, which makes any nonzero cycle
	// count advance the IOP at once.
	uint64_t iopBatch()
	{
		static const uint64_t batch = [] {
			const int64_t v = envsw::integer("KW2X_IOP_BATCH", 1);
			return v <= 1 ? uint64_t(1) : static_cast<uint64_t>(v);
		}();
		return batch;
	}

	bool writePng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height)
	{
		FILE* f = std::fopen(path.c_str(), "wb");
		if (!f)
			return false;
		PNGRows rows;
		rows.pixels = rgba;
		rows.pitch = static_cast<size_t>(width) * 4;
		const bool ok = WritePNG(f, width, height, PNGLayout{}, -1, rows);
		// The close stands first in the test so the file is closed even when encoding failed, and
		// an error while flushing counts as a failed write.
		return std::fclose(f) == 0 && ok;
	}

	bool heartbeatThreads()
	{
		static const bool on = envsw::present("KW2X_HEARTBEAT_THREADS");
		return on;
	}

	// Presentation state of the windowed branch.
	struct Presentation
	{
		std::vector<uint8_t> pixels;
		uint64_t lastVblank = 0;
		bool presented = false;
		int width = 640;
		int height = 448;
		std::vector<uint8_t> frame;
	};
	Presentation g_presentation;
} // namespace

bool iopThreaded() { return g_iopThreaded.load(std::memory_order_acquire); }
void setIopThreaded(bool threaded) { g_iopThreaded.store(threaded, std::memory_order_release); }

// Connects the GS front end, the GIF arbiter and the VU1 callbacks to the current memory. A
// repeated call with the same two pointers returns early, which matters because the tail resets
// the IOP and both vector units and would wipe their running state.
bool KW2Runtime::syncCoreSubsystems()
{
	uint8_t* rdram = memory.rdram();
	uint8_t* gsMemory = memory.gsLocalMemory();
	if (!rdram || !gsMemory)
		return false;
	if (rdram == m_boundRdram && gsMemory == m_boundGsMemory)
		return true;
	gsFrontEnd.bindMemory(gsMemory, kw2mem::kGsMemorySize, memory.gsPrivRegisters());
	gifArbiter.setSink([this](const uint8_t* bytes, uint32_t length) { gsFrontEnd.processGifPacket(bytes, length); });
	memory.gifArbiter = &gifArbiter;
	configureVif1Worker(*this);

	memory.vu1StartCallback = [this](uint32_t start, uint32_t valueA, uint32_t valueB) {
		// With no current guest context, the initial one supplies fbrst and receives the stop
		// status.
		R5900Context* ctx = currentGuestContext();
		if (!ctx)
			ctx = &initialContext;
		const Vu1Backend& backend = vu1Backend();
		// An installed backend takes over the whole start and gets a pointer to vpuStat; the
		// built-in vu1 object runs only when there is none.
		if (backend.start)
		{
			backend.start(start, valueA, valueB, ctx->fbrst, memory.vu1CodeGeneration.load(), &ctx->vpuStat);
			return;
		}
		vu1.dBitEnable = (ctx->fbrst >> 10) & 1;
		vu1.tBitEnable = (ctx->fbrst >> 11) & 1;
		vu1.runMicroProgram(memory.vu1MicroMemory(), 0x4000, memory.vu1DataMemory(), 0x4000, &gsFrontEnd, &memory, start,
			valueA, valueB, 0x10000);
		// Bits 9 and 10 are cleared and set afresh, so a stop from an earlier program does not
		// linger: a D-bit stop gives 0x200, a T-bit stop 0x400, and all other bits are kept.
		ctx->vpuStat = (ctx->vpuStat & ~0x600u) | (vu1.dBitStop ? 0x200u : 0u) | (vu1.tBitStop ? 0x400u : 0u);
	};
	memory.vu1ContinueCallback = [this](uint32_t valueA, uint32_t valueB) {
		R5900Context* ctx = currentGuestContext();
		if (!ctx)
			ctx = &initialContext;
		const Vu1Backend& backend = vu1Backend();
		// Resuming is chosen separately from starting, so a backend has to provide both or the two
		// halves of a program would run on different VU1 states.
		if (backend.resume)
		{
			backend.resume(valueA, valueB, ctx->fbrst, memory.vu1CodeGeneration.load(), &ctx->vpuStat);
			return;
		}
		vu1.dBitEnable = (ctx->fbrst >> 10) & 1;
		vu1.tBitEnable = (ctx->fbrst >> 11) & 1;
		vu1.continueMicroProgram(memory.vu1MicroMemory(), 0x4000, memory.vu1DataMemory(), 0x4000, &gsFrontEnd, &memory,
			valueA, valueB, 0x10000);
		ctx->vpuStat = (ctx->vpuStat & ~0x600u) | (vu1.dBitStop ? 0x200u : 0u) | (vu1.tBitStop ? 0x400u : 0u);
	};
	iopCore->reset();
	vu0.reset();
	vu1.reset();
	// Recorded last, so the early return above is taken only for a pair that has been bound
	// completely.
	m_boundRdram = rdram;
	m_boundGsMemory = gsMemory;
	return true;
}

void KW2Runtime::accountIopCycles(uint64_t cycles)
{
	if (iopThreaded())
	{
		g_eeCycleTotal += cycles;
		// With calls of 1000 cycles each, totals of 1000 and 2000 stay below the limit and the
		// third call hands over at 3000. The thread is given the running total, not the
		// difference.
		if (g_eeCycleTotal - g_eeCycleHanded > 2047)
		{
			iopCore->startThread(g_eeCycleTotal);
			g_eeCycleHanded = g_eeCycleTotal;
		}
		return;
	}
	g_iopAccumulated += cycles;
	if (g_iopAccumulated >= iopBatch())
	{
		// The counter is cleared before the advance, so cycles accounted from inside it would open
		// a new batch instead of being wiped afterwards.
		const uint64_t run = g_iopAccumulated;
		g_iopAccumulated = 0;
		iopCore->advance(run);
	}
}

void KW2Runtime::requestStop()
{
	// Stored before the wake, so a thread that wakes up finds the stop already requested.
	m_stop.store(true, std::memory_order_release);
	wakeScheduler();
}

void KW2Runtime::requestQuit() { m_quit.store(true, std::memory_order_release); }

// A stop counts as a quit but not the other way round: after a quit alone the host loop ends while
// the guest keeps running until run() sets the stop.
bool KW2Runtime::quitRequested() const { return m_quit.load(std::memory_order_acquire) || stopRequested(); }

// A quit from outside lands at any moment of the game's work, a save's among
// them: the game runs on until it has closed the files it was writing, within
// a bound. Files it opens meanwhile are not waited for.
void KW2Runtime::letOpenSavesClose()
{
	const std::vector<uint64_t> writing = writtenStagedFiles();
	// A stopped or finished game can close nothing more, so waiting ends for those cases as well
	// as when the last listed file closes.
	const auto open = [&] {
		return !stopRequested() && !m_gameThreadFinished.load(std::memory_order_acquire)
			&& stagedFilesStillOpen(writing) > 0;
	};
	if (!open())
		return;
	qvLogRuntimeLine("[run] the game is writing " + std::to_string(writing.size()) + " file(s): it runs up to "
		+ std::to_string(m_saveCloseGrace.count()) + " ms more to finish them");
	// The steady clock keeps a change of the system time from cutting or stretching the grace
	// period.
	const auto deadline = std::chrono::steady_clock::now() + m_saveCloseGrace;
	while (open() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (const size_t left = open() ? stagedFilesStillOpen(writing) : 0)
		qvLogRuntimeLine("[run] " + std::to_string(left) + " file(s) still open: the unfinished ones keep their earlier contents");
	else
		qvLogRuntimeLine("[run] the game has finished writing");
}

// Guest 32-bit stores call this as well, from their scratchpad path, on the thread that executes
// the store.
void KW2Runtime::deliverPendingDmacInterrupts(uint8_t* rdram)
{
	for (uint32_t channel : memory.takePendingDmacInterrupts())
		raiseDmacInterrupt(*this, rdram, channel);
}

// Body of the game thread. An exception leaving a thread function would terminate the process, so
// both handlers turn it into m_gameFailed. The finished flag is stored last with release order, so
// whoever reads it as set also sees the result flags.
void KW2Runtime::gameThreadMain(KW2Runtime* runtime)
{
	Threading::SetNameOfCurrentThread("GameThread");
	kw2RunHostThreadHook();
	try
	{
		runtime->runGuestKernel(runtime->memory.rdram());
		// Reached only on a normal return; run() uses it to recognise a guest that ended by
		// itself.
		runtime->m_guestKernelReturned.store(true, std::memory_order_release);
		qvLogRuntimeLine("Game thread returned. PC=0x" + TextUtil::LowerHex(runtime->publishedPc.load()) + " RA=0x"
			+ TextUtil::LowerHex(runtime->initialContext.r[GPR_RA].u32[0]));
	}
	catch (const std::exception& e)
	{
		Log::Line(LOGLEVEL_ERROR) << "Error during program execution: " << e.what();
		runtime->m_gameFailed.store(true, std::memory_order_release);
	}
	catch (...)
	{
		Log::Line(LOGLEVEL_ERROR) << "Error during program execution: unknown exception";
		runtime->m_gameFailed.store(true, std::memory_order_release);
	}
	runtime->m_gameThreadFinished.store(true, std::memory_order_release);
}

void KW2Runtime::run()
{
	// A stop left from an earlier run has to be cleared before the game thread starts. m_quit is
	// left alone, so a quit asked for earlier still ends this run.
	m_stop.store(false, std::memory_order_release);
	resetSifState();
	iopCore->reset();
	resetSdRemoteState();
	resetMpegState();
	publishSyscallTable(memory.rdram());
	initialContext.r[GPR_A0] = GuestReg128{};
	initialContext.r[GPR_A1] = GuestReg128{};
	initialContext.r[GPR_SP] = GuestReg128{};
	// The stack starts 16 bytes below the 32 MB mark (0x2000000) and is 16-byte aligned; the upper
	// half of the register was zeroed just before.
	initialContext.r[GPR_SP].u64[0] = 0x1fffff0;
	publishedPc = initialContext.pc;
	publishedRa = initialContext.r[GPR_RA].u32[0];
	publishedSp = initialContext.r[GPR_SP].u32[0];
	publishedGp = initialContext.r[GPR_GP].u32[0];
	qvLogRuntimeLine("Starting execution at address 0x" + TextUtil::LowerHex(initialContext.pc));
	setupTimelineConfig();

	// These flags are reset before the thread exists, because the new thread may set them at any
	// moment after its creation.
	m_gameThreadFinished.store(false, std::memory_order_release);
	m_guestKernelReturned.store(false, std::memory_order_release);
	m_guestEndedItself.store(false, std::memory_order_release);
	m_gameFailed.store(false, std::memory_order_release);
	std::thread game(&KW2Runtime::gameThreadMain, this);
	// An exception out of the loop stops and joins the game first: a thread
	// still joinable would end the process before anyone closes its files.
	struct StopOnUnwind
	{
		KW2Runtime& runtime;
		std::thread& game;
		~StopOnUnwind()
		{
			// On the normal path the game is already joined and nothing is left to do.
			if (!game.joinable())
				return;
			runtime.m_stop.store(true, std::memory_order_release);
			// This runs during unwinding, where a second exception would terminate the process;
			// swallowing it also makes sure that the join is reached.
			try
			{
				runtime.wakeScheduler();
			}
			catch (...)
			{
			}
			game.join();
		}
	} stopOnUnwind{*this, game};
	// Headless configuration wins over an existing window, and a window that is not ready counts
	// as none.
	const bool windowed = !headlessConfig().headless && m_window && m_window->isReady();
	if (windowed)
		runWindowed();
	else
		runHeadless();

	// Has to come before the stop below: only a game that still runs can close its files.
	letOpenSavesClose();
	// The guest's own exit stops it before anyone else does.
	const bool ownEnd = stopRequested() || m_guestKernelReturned.load(std::memory_order_acquire);
	// ownEnd is read before this store, because afterwards stopRequested() could no longer tell
	// the guest's own exit from this one.
	m_stop.store(true, std::memory_order_release);
	wakeScheduler();
	game.join();
	m_guestEndedItself.store(ownEnd, std::memory_order_release);
	// A quit asked before the loop started is one for this run, not the next.
	m_quit.store(false, std::memory_order_release);
	if (m_window && m_window->isReady())
		m_window->close();
	qvLogRuntimeLine("[run] exiting loop");
}

void KW2Runtime::runHeadless()
{
	const HeadlessConfig& config = headlessConfig();
	using clock = std::chrono::steady_clock;
	const auto start = clock::now();
	auto nextHeartbeat = start;
	uint32_t shots = 0;
	// A quit that is already pending ends the loop before the first sleep, so no heartbeat is
	// written.
	if (quitRequested())
		return;
	for (;;)
	{
		if (m_gameThreadFinished.load(std::memory_order_acquire))
			break;
		const auto wake = clock::now() + std::chrono::milliseconds(16);
		// The clock is checked again after each sleep, so an early wake does not shorten the 16 ms
		// step.
		while (clock::now() < wake)
			std::this_thread::sleep_until(wake);
		const auto now = clock::now();
		const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
		if (config.timeLimitSeconds > 0 && elapsed >= config.timeLimitSeconds)
		{
			Log::Line(LOGLEVEL_WARNING) << "[headless] time limit reached (" << config.timeLimitSeconds << "s)";
			break;
		}
		// The first heartbeat falls due in the first pass, about 16 ms in. The next one is counted
		// from now, so a long stall yields one late heartbeat and not a burst.
		if (now >= nextHeartbeat)
		{
			nextHeartbeat = now + std::chrono::seconds(config.intervalSeconds);
			writeHeartbeat(elapsed, shots);
		}
		if (quitRequested())
			break;
	}
}

// Logs the counters and, if a folder is set, saves the display as a PNG. The shot number advances
// after each attempted write, failed ones included, while a heartbeat without a usable picture
// uses up no number.
void KW2Runtime::writeHeartbeat(int64_t elapsed, uint32_t& shotCounter)
{
	const uint32_t threads = schedulerThreadCount();
	Log::WarningPrintf("[headless] t=%llds pc=0x%x ra=0x%x threads=%u vsync=%llu dma=%llu gif=%llu gsw=%llu vif=%llu\n",
		static_cast<long long>(elapsed), publishedPc.load(), publishedRa.load(), threads,
		static_cast<unsigned long long>(schedulerVblankCount()), static_cast<unsigned long long>(memory.dmaStartCount.load()),
		static_cast<unsigned long long>(memory.gifPacketCount.load()),
		static_cast<unsigned long long>(memory.gsPrivWriteCount.load()),
		static_cast<unsigned long long>(memory.vifRegWriteCount.load()));
	if (dmaStatsEnabled())
		reportDmaStats();
	if (heartbeatThreads())
		printSchedulerThreadDetails();
	const HeadlessConfig& config = headlessConfig();
	if (config.shotsFolder.empty())
		return;
	gsFrontEnd.refreshDisplayFrame();
	std::vector<uint8_t> rgba;
	uint32_t width = 0;
	uint32_t height = 0;
	// The product is formed in 64 bits, so a large size cannot wrap and slip past the check that
	// protects the PNG writer from reading beyond the buffer.
	if (!gsFrontEnd.copyDisplayFrame(rgba, width, height) || width == 0 || height == 0
		|| rgba.size() < static_cast<uint64_t>(width) * height * 4)
		return;
	// Every fourth byte is alpha; forcing it to 255 keeps the saved picture from being partly
	// transparent.
	for (size_t i = 3; i < rgba.size(); i += 4)
		rgba[i] = 255;
	char name[64];
	std::snprintf(name, sizeof(name), "/frame_%03u_t%llds.png", shotCounter, static_cast<long long>(elapsed));
	if (!writePng(config.shotsFolder + name, rgba.data(), width, height))
		Log::Line(LOGLEVEL_ERROR) << "[headless] could not write " << config.shotsFolder << name;
	shotCounter++;
}

void KW2Runtime::runWindowed()
{
	while (!quitRequested() && !m_gameThreadFinished.load(std::memory_order_acquire))
	{
		int width = 640;
		int height = 448;
		presentGsOutput(m_window.get(), width, height);
		if (m_window->closeRequested())
		{
			qvLogRuntimeLine("[run] window close requested, breaking out of loop");
			// The close request becomes a quit, not a stop, so the game can still finish its open
			// saves afterwards.
			requestQuit();
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(16));
	}
}

void KW2Runtime::presentGsOutput(RuntimeWindow* window, int& width, int& height)
{
	Presentation& p = g_presentation;
	const uint64_t vblank = schedulerVblankCount();
	// Without a new vblank nothing is copied or presented again; the caller gets the last size, or
	// 640 x 448 in place of a zero.
	if (p.presented && vblank == p.lastVblank)
	{
		width = p.width ? p.width : 640;
		height = p.height ? p.height : 448;
		return;
	}
	gsFrontEnd.refreshDisplayFrame();
	p.lastVblank = vblank;
	if (p.pixels.empty())
		p.pixels.assign(640 * 512 * 4, 0);
	uint32_t w = 0;
	uint32_t h = 0;
	if (gsFrontEnd.copyDisplayFrame(p.frame, w, h))
	{
		p.width = static_cast<int>(w);
		p.height = static_cast<int>(h);
		std::fill(p.pixels.begin(), p.pixels.end(), 0);
		// The canvas is fixed at 640 x 512 with rows of 2560 bytes (640 * 4). A larger frame is
		// cropped, not scaled: of 720 x 576, 640 columns and 512 rows are copied, while the
		// reported size remains 720 x 576.
		const uint64_t rows = std::min<uint32_t>(h, 512);
		const uint64_t cols = std::min<uint32_t>(w, 640);
		for (uint64_t y = 0; y < rows; y++)
		{
			// The source stride uses the full frame width, not the cropped one. If the frame
			// buffer is shorter than its size claims, the copy stops and the remaining rows keep
			// the zeros filled in above.
			const uint64_t src = y * w * 4;
			if (src + cols * 4 > p.frame.size())
				break;
			std::memcpy(p.pixels.data() + y * 2560, p.frame.data() + src, cols * 4);
		}
		if (window)
			window->present(p.pixels.data(), static_cast<int>(cols), static_cast<int>(rows), 2560);
		width = p.width;
		height = p.height;
	}
	else
	{
		// With no frame to copy, the canvas turns opaque magenta, which is easily told from a
		// black game picture.
		for (size_t i = 0; i < p.pixels.size(); i += 4)
		{
			p.pixels[i] = 255;
			p.pixels[i + 1] = 0;
			p.pixels[i + 2] = 255;
			p.pixels[i + 3] = 255;
		}
		if (window)
			window->present(p.pixels.data(), 640, 512, 2560);
		p.width = width = 640;
		p.height = height = 448;
	}
	p.presented = true;
}
