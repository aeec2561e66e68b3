// A child process for the developer tools' signal handlers: it crashes, or
// writes into watched guest memory, as its first argument says.

#include "src/QvAudioDeviceStream.h"
#include "src/QvGameIdentity.h"
#include "src/diag/QvDiagnostics.h"

#include "GS/Renderers/SW/GSRasterizer.h"

#include "runtime/FunctionTable.h"
#include "runtime/IopCore.h"
#include "runtime/KW2Runtime.h"
#include "runtime/vif/Vif1Worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <chrono>
#include <thread>

#include <SDL.h>

namespace
{
	double g_now = 200.0;
	double fixedClock() { return g_now; }
	// A small address no mapping covers; not null, so UBSan leaves the
	// store to the processor.
	volatile int* volatile g_bad = reinterpret_cast<volatile int*>(8);
} // namespace

extern "C" __attribute__((noinline)) void qvChildCrashHere(int depth)
{
	if (depth > 0)
	{
		qvChildCrashHere(depth - 1);
		asm volatile("" ::: "memory"); // keeps the recursion from becoming a loop
		return;
	}
	*g_bad = 1;
}

namespace qvchild
{
	// A C++ name, which the report shows as the source spells it.
	__attribute__((noinline)) void crashInside(int depth)
	{
		if (depth > 0)
		{
			crashInside(depth - 1);
			asm volatile("" ::: "memory");
			return;
		}
		*g_bad = 2;
	}
} // namespace qvchild

// Unbounded (the flag never clears): each frame keeps a buffer the compiler
// cannot drop.
volatile bool g_deeper = true;
extern "C" __attribute__((noinline)) int qvChildRecurse(int depth)
{
	volatile char pad[256];
	pad[depth & 255] = static_cast<char>(depth);
	if (!g_deeper)
		return pad[0];
	return qvChildRecurse(depth + 1) + pad[(depth + 1) & 255];
}

static void recurseOn(void*)
{
	qvChildRecurse(0);
}

static void guestRecursion(uint8_t*, R5900Context*, KW2Runtime*)
{
	qvChildRecurse(0);
}

static void noVu1Start(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}
static void noVu1Resume(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}

// Each of the runtime's own threads overflows its stack in turn.
static int overflowRuntimeThread(const std::string& which)
{
	qvInstallCrashTrace();
	setenv("KW2X_HEADLESS", "1", 1);
	KW2Runtime rt;
	if (which == "game")
	{
		if (!rt.initialize("test"))
			return 10;
		rt.initialContext.pc = 0x200000;
		if (!replaceRecompiledFunction(&rt, 0x200000, guestRecursion))
			return 11;
		rt.run();
		return 12;
	}
	if (which == "iop")
	{
		rt.iopCore->setThreaded(true);
		rt.iopCore->startThread(0);
		kw2x::iop::QueuedRpc q;
		q.request.sid = 0x999;
		q.completion = [](kw2x::iop::RpcResult) { qvChildRecurse(0); };
		if (!rt.iopCore->enqueueRpc(std::move(q)))
			return 13;
		for (;;)
			std::this_thread::sleep_for(std::chrono::seconds(1));
	}
	Vu1Backend backend;
	backend.start = noVu1Start;
	backend.resume = noVu1Resume;
	setVu1Backend(backend);
	setVif1ThreadChoice(true);
	if (!rt.memory.initialize(0x2000000) || !rt.syncCoreSubsystems() || !isVif1WorkerThreaded())
		return 14;
	kw2RunAfterQueuedGif(recurseOn, nullptr);
	vif1WorkerDrain();
	return 15;
}

// Threads the program does not start through the runtime: a software
// renderer's worker, and SDL's audio thread in its first callback.
static int overflowOtherThread(const std::string& which)
{
	qvInstallCrashTrace();
	if (which == "sw")
	{
		isa_sse4::GSRasterizerWorker worker([] { qvChildRecurse(0); }, isa_sse4::GSRasterizerWorker::ItemFn{}, [] {});
		for (;;)
			std::this_thread::sleep_for(std::chrono::seconds(1));
	}
	setenv("SDL_AUDIODRIVER", "dummy", 1);
	if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
		return 16;
	QvAudioDeviceInfo info;
	std::string error;
	if (!qvAudioDeviceStreamOpen([](void*, QvAudioStreamSink*, int32_t, int32_t) { qvChildRecurse(0); }, 100, &info, &error))
		return 17;
	for (;;)
		std::this_thread::sleep_for(std::chrono::seconds(1));
}

static void put32(uint8_t* ram, uint32_t a, uint32_t v)
{
	std::memcpy(ram + a, &v, 4);
}

int main(int argc, char** argv)
{
	if (argc < 2)
		return 2;
	const std::string mode = argv[1];
	if (mode == "crash-cpp")
	{
		qvInstallCrashTrace();
		qvchild::crashInside(3);
		return 0;
	}
	if (mode == "crash" || mode == "abort")
	{
		qvInstallCrashTrace();
		if (mode == "abort")
			std::abort();
		qvChildCrashHere(60);
		return 0;
	}
	if (mode == "overflow")
	{
		qvInstallCrashTrace();
		return qvChildRecurse(0);
	}
	if (mode == "overflow-thread")
	{
		qvInstallCrashTrace();
		int result = 0;
		std::thread([&result] {
			qvInstallThreadSignalStack();
			result = qvChildRecurse(0);
		}).join();
		return result;
	}
	if (mode == "overflow-game" || mode == "overflow-iop" || mode == "overflow-vif1")
		return overflowRuntimeThread(mode.substr(9));
	if (mode == "overflow-sw" || mode == "overflow-audio")
		return overflowOtherThread(mode.substr(9));
	if (mode == "pagewatch")
	{
		auto* ram = static_cast<uint8_t*>(
			::mmap(nullptr, 0x2000000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		QvAddrs addrs{};
		addrs.words[27] = 0x200000;
		qvDiagSetAddrsForTesting(&addrs);
		qvDiagSetClockForTesting(fixedClock);
		// One container of the watched class: count 3, capacity 4, data at 0x300010.
		put32(ram, 0x280000, 0x5c0000);
		put32(ram, 0x280038, 3);
		put32(ram, 0x28003c, 4);
		put32(ram, 0x280040, 0x300010);
		put32(ram, 0x300010, 0x111);
		put32(ram, 0x300018, 0x333);
		setenv("QV_LISTWATCH", "5c0000", 1);
		setenv("QV_PAGEWATCH", "1", 1);
		qvListWatchTick(ram); // parses only
		qvListWatchTick(ram);
		volatile uint32_t* watched = reinterpret_cast<volatile uint32_t*>(ram + 0x300014);
		*watched = 0xbeef;
		volatile uint32_t* beside = reinterpret_cast<volatile uint32_t*>(ram + 0x300040);
		*beside = 7; // same page, outside the range: silent
		for (int i = 0; i < 310; ++i)
			*watched = static_cast<uint32_t>(i);
		std::printf("done %x %x\n", *watched, *beside);
		return 0;
	}
	return 2;
}
