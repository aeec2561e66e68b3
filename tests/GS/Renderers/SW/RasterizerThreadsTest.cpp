// The rasterizer fronts: choice by thread count, worker names, the ring of a
// worker, synchronisation and pixel counts, rows dealt out by bands.

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "SWStreams.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace swr;

namespace
{
	std::set<std::string> ThreadNames()
	{
		std::set<std::string> names;
		if (DIR* d = opendir("/proc/self/task"))
		{
			while (dirent* e = readdir(d))
			{
				if (e->d_name[0] == '.')
					continue;
				std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
				std::string n;
				std::getline(f, n);
				names.insert(n);
			}
			closedir(d);
		}
		return names;
	}

	// The scheduler state of one of this process's threads ('R', 'S', ...).
	char ThreadState(long tid)
	{
		std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
		std::string line;
		std::getline(f, line);
		const size_t close = line.rfind(')');
		return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
	}

	// How often one of this process's threads has left its core, by sleeping or
	// by yielding (which the kernel counts as involuntary: the thread stays runnable).
	long ContextSwitches(long tid)
	{
		std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
		long sum = 0;
		int found = 0;
		for (std::string line; std::getline(f, line);)
			for (const std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
				if (line.compare(0, key.size(), key) == 0)
				{
					sum += std::stol(line.substr(key.size()));
					found++;
				}
		return found == 2 ? sum : -1;
	}
} // namespace

TEST(SWRasterizerThreads, CreateChoosesByThreadCount)
{
	InitFeatures();
	using namespace isa_sse4;
	EXPECT_NE(dynamic_cast<GSSingleRasterizer*>(GSRasterizerList::Create(0).get()), nullptr);
	EXPECT_NE(dynamic_cast<GSSingleRasterizer*>(GSRasterizerList::Create(-3).get()), nullptr);
	std::unique_ptr<IRasterizer> one = GSRasterizerList::Create(1);
	ASSERT_NE(dynamic_cast<GSRasterizerList*>(one.get()), nullptr);
	EXPECT_EQ(static_cast<GSRasterizerList*>(one.get())->ThreadCount(), 1);
	one.reset();
	// The band search has 16 spare bands: more threads are not started.
	std::unique_ptr<IRasterizer> many = GSRasterizerList::Create(40);
	EXPECT_EQ(static_cast<GSRasterizerList*>(many.get())->ThreadCount(), kGSMaxRasterizerThreads);
	many.reset();

	std::unique_ptr<IRasterizer> three = GSRasterizerList::Create(3);
	// Each worker names itself first thing on its own thread.
	std::set<std::string> names = ThreadNames();
	for (int i = 0; i < 100000 && !(names.count("GS-SW-0") && names.count("GS-SW-1") && names.count("GS-SW-2")); i++)
	{
		std::this_thread::yield();
		names = ThreadNames();
	}
	for (const char* n : {"GS-SW-0", "GS-SW-1", "GS-SW-2"})
		EXPECT_TRUE(names.count(n)) << n;
	EXPECT_FALSE(names.count("GS-SW-3"));
	// Idle workers: synchronising waits for nothing and counts no sync point.
	const double before = g_perfmon.counters[GSPerfMon::SyncPoint];
	three->Sync();
	EXPECT_TRUE(three->IsSynced());
	EXPECT_EQ(g_perfmon.counters[GSPerfMon::SyncPoint], before);
}

namespace
{
	struct HandedOverHandle
	{
		int index;
		std::string name; // of the thread the handle opens
		bool own; // the handle is of the thread that handed it over
		bool operator<(const HandedOverHandle& o) const { return index < o.index; }
	};
	std::mutex g_handedOverMutex;
	std::vector<HandedOverHandle> g_handedOver;

	void RecordHandedOverHandle(int index, const Threading::ThreadHandle& handle)
	{
		char name[32] = {};
		if (!handle || pthread_getname_np(handle.GetNativeHandle(), name, sizeof(name)) != 0)
			name[0] = '\0';
		std::lock_guard lock(g_handedOverMutex);
		g_handedOver.push_back({index, name, handle && pthread_equal(handle.GetNativeHandle(), pthread_self()) != 0});
	}
} // namespace

// Each worker hands the host a handle of its own thread, once, after naming it.
TEST(SWRasterizerThreads, EachWorkerHandsItsThreadHandleToTheHost)
{
	InitFeatures();
	using namespace isa_sse4;
	g_handedOver.clear();
	EmuHost::WatchSoftwareThreadHandles(RecordHandedOverHandle);
	// Destroying the list joins every worker, each of which started by handing its handle over.
	GSRasterizerList::Create(3).reset();
	EmuHost::WatchSoftwareThreadHandles(nullptr);
	std::vector<HandedOverHandle> seen = g_handedOver;
	std::sort(seen.begin(), seen.end());
	ASSERT_EQ(seen.size(), 3u);
	for (int i = 0; i < 3; i++)
	{
		EXPECT_EQ(seen[i].index, i);
		EXPECT_EQ(seen[i].name, "GS-SW-" + std::to_string(i));
		EXPECT_TRUE(seen[i].own) << i;
	}
}

TEST(SWRasterizerThreads, ARingHoldsAtMost65535Draws)
{
	using namespace isa_sse4;
	GSRingHeap heap;
	GSRasterizerDataPtr draw = GSRasterizerDataPtr::Make(heap, 31);
	std::atomic<bool> release{false};
	std::atomic<int> drawn{0};
	auto worker = std::make_unique<GSRasterizerWorker>(
		[] {},
		[&](GSRasterizerDataPtr&) {
			while (!release.load())
				std::this_thread::yield();
			drawn++;
		},
		[] {});
	std::atomic<int> pushed{0};
	std::thread producer([&] {
		for (int i = 0; i < 65536; i++)
		{
			worker->Push(draw);
			pushed++;
		}
	});
	while (pushed.load() < 65535)
		std::this_thread::yield();
	for (int i = 0; i < 10000; i++)
		std::this_thread::yield();
	// The first draw is still being drawn and holds its slot; the ring is full.
	EXPECT_EQ(pushed.load(), 65535);
	EXPECT_FALSE(worker->IsEmpty());
	release = true;
	producer.join();
	worker->WaitForEmpty();
	while (!worker->IsEmpty())
		std::this_thread::yield();
	EXPECT_EQ(drawn.load(), 65536);
	EXPECT_EQ(draw.UseCount(), 1u) << "every slot let its reference go";
	// Queued draws left at destruction are released, not drawn.
	release = false;
	worker->Push(draw);
	worker->Push(draw);
	release = true;
	worker.reset();
	EXPECT_EQ(draw.UseCount(), 1u);
}

TEST(SWRasterizerThreads, TheWaitingThreadDrawsQueuesItsWorkerDoesNotReach)
{
	using namespace isa_sse4;
	GSRingHeap heap;
	std::vector<GSRasterizerDataPtr> draws;
	for (int i = 0; i < 6; i++)
		draws.push_back(GSRasterizerDataPtr::Make(heap, 31));
	// The worker thread never gets to its loop until the end.
	std::atomic<bool> start{false};
	std::vector<const GSRasterizerData*> order[2];
	std::vector<std::thread::id> by;
	auto item = [&](int q) {
		return [&, q](GSRasterizerDataPtr& d) {
			order[q].push_back(d.get());
			by.push_back(std::this_thread::get_id());
		};
	};
	auto worker = std::make_unique<GSRasterizerWorker>(
		[&] {
			while (!start.load())
				std::this_thread::yield();
		},
		std::vector<GSRasterizerWorker::ItemFn>{item(0), item(1)}, [] {});
	for (int i = 0; i < 6; i++)
		worker->Push(draws[static_cast<size_t>(i)], i % 2);
	EXPECT_FALSE(worker->IsEmpty());
	worker->WaitForEmpty();
	EXPECT_TRUE(worker->IsEmpty());
	// Every draw once, in queue order, all on this thread.
	EXPECT_EQ(order[0], (std::vector<const GSRasterizerData*>{draws[0].get(), draws[2].get(), draws[4].get()}));
	EXPECT_EQ(order[1], (std::vector<const GSRasterizerData*>{draws[1].get(), draws[3].get(), draws[5].get()}));
	for (const std::thread::id& id : by)
		EXPECT_EQ(id, std::this_thread::get_id());
	start = true;
	worker.reset();
	for (const GSRasterizerDataPtr& d : draws)
		EXPECT_EQ(d.UseCount(), 1u);
}

TEST(SWRasterizerThreads, AQueueTheWorkerIsDrawingIsLeftToIt)
{
	using namespace isa_sse4;
	GSRingHeap heap;
	GSRasterizerDataPtr draw = GSRasterizerDataPtr::Make(heap, 31);
	std::atomic<bool> drawing{false}, release{false};
	std::atomic<int> drawn{0};
	std::atomic<int> onOtherThreads{0};
	const std::thread::id self = std::this_thread::get_id();
	auto worker = std::make_unique<GSRasterizerWorker>(
		[] {},
		[&](GSRasterizerDataPtr&) {
			drawing = true;
			while (!release.load())
				std::this_thread::yield();
			if (std::this_thread::get_id() != self)
				onOtherThreads++;
			drawn++;
		},
		[] {});
	worker->Push(draw);
	while (!drawing.load())
		std::this_thread::yield();
	// The worker holds its queue: another thread cannot draw it, even with more queued.
	worker->Push(draw);
	EXPECT_FALSE(worker->Queue(0).TryDrain());
	release = true;
	worker->WaitForEmpty();
	EXPECT_EQ(drawn.load(), 2);
	EXPECT_GE(onOtherThreads.load(), 1) << "the first draw was the worker's";
	worker.reset();
	EXPECT_EQ(draw.UseCount(), 1u);
}

TEST(SWRasterizerThreads, AWorkerWakesForEveryPushAsleepOrNot)
{
	using namespace isa_sse4;
	GSRingHeap heap;
	GSRasterizerDataPtr draw = GSRasterizerDataPtr::Make(heap, 31);
	std::atomic<long> tid{0};
	std::atomic<int> drawn{0}, onCaller{0};
	const std::thread::id self = std::this_thread::get_id();
	auto worker = std::make_unique<GSRasterizerWorker>(
		[&] { tid = static_cast<long>(syscall(SYS_gettid)); },
		[&](GSRasterizerDataPtr&) {
			if (std::this_thread::get_id() == self)
				onCaller++;
			drawn++;
		},
		[] {});
	while (tid.load() == 0)
		std::this_thread::yield();
	// Only the worker draws: nothing here waits for empty.
	auto pushAndSee = [&](int n) {
		worker->Push(draw);
		while (drawn.load() < n)
			std::this_thread::yield();
	};
	// Pushes after the worker has gone to sleep.
	int n = 0;
	for (int i = 0; i < 3; i++)
	{
		while (ThreadState(tid.load()) != 'S')
			std::this_thread::yield();
		pushAndSee(++n);
	}
	// Pushes that meet the worker anywhere between its spin and its sleep.
	for (int i = 0; i < 2000; i++)
		pushAndSee(++n);
	EXPECT_EQ(drawn.load(), n);
	EXPECT_EQ(onCaller.load(), 0);
	worker.reset();
	EXPECT_EQ(draw.UseCount(), 1u);
}

TEST(SWRasterizerThreads, AnIdleWorkerOnABusyCoreSleepsOnceItsSpinTimeIsUp)
{
	using namespace isa_sse4;
	// One core shared with a thread that never sleeps: each yield of the worker
	// hands the core over for a time slice, which its idle spin must count. A
	// spin that counted only its pauses would first yield some hundred times.
	cpu_set_t saved;
	ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
	int cpu = 0;
	while (!CPU_ISSET(cpu, &saved))
		cpu++;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	std::atomic<bool> stop{false};
	std::thread busy([&] {
		while (!stop.load(std::memory_order_relaxed))
		{
		}
	});
	GSRingHeap heap;
	GSRasterizerDataPtr draw = GSRasterizerDataPtr::Make(heap, 31);
	std::atomic<long> tid{0};
	std::atomic<int> drawn{0};
	auto worker = std::make_unique<GSRasterizerWorker>(
		[&] { tid = static_cast<long>(syscall(SYS_gettid)); }, [&](GSRasterizerDataPtr&) { drawn++; }, [] {});
	while (tid.load() == 0)
		std::this_thread::yield();
	worker->Push(draw);
	while (drawn.load() == 0)
		std::this_thread::yield();
	const long before = ContextSwitches(tid.load());
	while (ThreadState(tid.load()) != 'S')
		std::this_thread::yield();
	const long after = ContextSwitches(tid.load());
	stop = true;
	busy.join();
	worker.reset();
	sched_setaffinity(0, sizeof(saved), &saved);
	ASSERT_GE(before, 0);
	EXPECT_LT(after - before, 20) << "yields of the idle spin";
}

TEST(SWRasterizerThreads, SolidSpritesAreFilledBandByBand)
{
	// Rows 0..511 of a 2-worker list with bands of 16 rows: each worker fills 256 rows of a
	// 1024-pixel frame, a fill worth sharing.
	Stream s = BaseSetup(PSMCT32, 0x30, 16);
	s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 1023, 0, 511)}, {GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 4)},
		{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(1024, 512)}});
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2, 4);
	auto& sw = dynamic_cast<isa_sse4::GSRendererSW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
	sw.Flush(CONTEXTCHANGE);
	auto* list = dynamic_cast<isa_sse4::GSRasterizerList*>(sw.Rasterizer());
	ASSERT_NE(list, nullptr);
	list->Sync();
	EXPECT_EQ(list->PixelCountOf(0), 1024 * 256);
	EXPECT_EQ(list->PixelCountOf(1), 1024 * 256);
	EXPECT_EQ(list->ReadPixelCount(false), 1024 * 512);
	EXPECT_EQ(list->ReadPixelCount(false), 1024 * 512);
	EXPECT_EQ(list->ReadPixelCount(true), 1024 * 512);
	EXPECT_EQ(list->ReadPixelCount(false), 0);
	// A draw too small to share is drawn on the GS thread: no worker draws a pixel of it.
	s = Stream();
	s.AD({{GIF_A_D_REG_PRIM, PrimReg(3)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(50, 3)}, {GIF_A_D_REG_XYZ2, Xyz(3, 15)}});
	sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
	sw.Flush(CONTEXTCHANGE);
	EXPECT_TRUE(list->IsSynced()) << "nothing was queued";
	EXPECT_EQ(list->PixelCountOf(0), 0);
	EXPECT_EQ(list->PixelCountOf(1), 0);
	EXPECT_GT(list->ReadPixelCount(false), 0);
	sw.Destroy();
}

TEST(SWRasterizerThreads, SyncedOnlyOnceEveryBandIsDrawnAndEachDrawIsCounted)
{
	// A 1024 x 512 solid fill, worth sharing, queued while the workers are held,
	// then once more with the workers free: the pixels of each round are counted.
	Stream setup = BaseSetup(PSMCT32, 0x30, 16);
	setup.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 1023, 0, 511)}, {GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 4)}});
	Stream fill;
	fill.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(1024, 512)}});
	for (const int threads : {1, 3, 7})
	{
		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, threads, 4);
		auto& sw = dynamic_cast<isa_sse4::GSRendererSW&>(*owner);
		GSPrivRegSet regs{};
		sw.privRegs = &regs;
		auto* list = dynamic_cast<isa_sse4::GSRasterizerList*>(sw.Rasterizer());
		ASSERT_NE(list, nullptr);
		sw.Transfer<1>(setup.bytes.data(), static_cast<u32>(setup.bytes.size() / 16));
		list->HoldUntilSync();
		sw.Transfer<1>(fill.bytes.data(), static_cast<u32>(fill.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		EXPECT_FALSE(list->IsSynced()) << threads << " workers";
		EXPECT_FALSE(list->Idle()) << threads << " workers";
		list->Sync();
		EXPECT_TRUE(list->IsSynced()) << threads << " workers";
		EXPECT_EQ(list->ReadPixelCount(true), 1024 * 512) << threads << " workers";
		sw.Transfer<1>(fill.bytes.data(), static_cast<u32>(fill.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		list->Sync();
		EXPECT_TRUE(list->Idle()) << threads << " workers";
		EXPECT_EQ(list->ReadPixelCount(true), 1024 * 512) << threads << " workers, second round";
		EXPECT_EQ(list->ReadPixelCount(true), 0) << threads << " workers";
		sw.Destroy();
	}
}

TEST(SWRasterizerThreads, FullCodeAreaResetsAfterTheWorkersAreIdle)
{
	const Stream s = Primitives();
	size_t total = 0;
	const std::vector<u8> ref = RunSW(s, Isa::sse4, 0, 4, [&](GSRenderer&) { total = GSScanlineCodeArea::UsedSize(); });
	ASSERT_GT(total, 0u);
	// Room for half the stream's routines: the area fills and is reset on the way.
	GSScanlineCodeArea::SetCapForTesting(GSScanlineCodeArea::kReservation + total / 2);
	for (int threads : {0, 3})
	{
		LogCapture log;
		const std::vector<u8> got = RunSW(s, Isa::sse4, threads, 4, [](GSRenderer& r) {
			WithRenderer(r, [](auto& sw) { EXPECT_EQ(sw.Rasterizer()->SkippedDraws(), 0u); });
		});
		EXPECT_TRUE(got == ref) << threads << " workers";
		int resets = 0;
		for (const std::string& l : log.lines)
			resets += l.find("GS Software JIT cache overflow, resetting.") != std::string::npos;
		EXPECT_GE(resets, 1);
	}
	// No room at all: a second selection fails as well, and the draw is skipped and counted.
	GSScanlineCodeArea::SetCapForTesting(100);
	for (int threads : {0, 2})
		RunSW(s, Isa::sse4, threads, 4, [](GSRenderer& r) {
			WithRenderer(r, [](auto& sw) { EXPECT_GT(sw.Rasterizer()->SkippedDraws(), 0u); });
		});
	GSScanlineCodeArea::SetCapForTesting(0);
}

namespace
{
	struct SharedRowsCase
	{
		const char* name;
		Stream stream;
		// The area read back: (bp, bw) at 32 bits, w x h from (0, 0).
		u32 bp, bw;
		int w, h;
		// Pixels with colour b; the rest have colour a.
		GSRect bArea;
		u32 a, b;
	};

	Stream Sprite(Stream s, u32 colour, float x0, float y0, float x1, float y1)
	{
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, colour}, {GIF_A_D_REG_XYZ2, Xyz(x0, y0, 1)},
			{GIF_A_D_REG_XYZ2, Xyz(x1, y1, 1)}});
		return s;
	}

	Stream Target(u32 fbw)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, fbw);
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 2047, 0, 2047));
		return s;
	}
} // namespace

// x past the frame's width addresses the next rows' pages, and rows past the
// end of memory meet the first ones: whatever the worker count, the draws land
// in their order, as one thread draws them.
TEST(SWRasterizerThreads, RowsSharingPagesAreDrawnInOrder)
{
	constexpr u32 kA = 0x80102030u, kB = 0x80C0A050u;
	const SharedRowsCase cases[] = {
		// x 128..136 at width 2 is x 0..8 of rows 32..39.
		{"past_the_width", Sprite(Sprite(Target(2), kA, 0, 0, 128, 64), kB, 128, 0, 136, 8), 0, 2, 128, 64, {0, 32, 8, 40}, kA, kB},
		// Width 10: rows 1632.. are pages 510.., x 128.. of them page 0 again.
		{"past_the_end_of_memory", Sprite(Sprite(Target(10), kA, 128, 1632, 192, 1640), kB, 0, 0, 64, 8), 0, 10, 64, 8, {0, 0, 64, 8}, kA,
			kB},
		{"past_the_end_of_memory_last", Sprite(Sprite(Target(10), kB, 0, 0, 64, 8), kA, 128, 1632, 192, 1640), 0, 10, 64, 8, {0, 0, 0, 0}, kA,
			kB},
	};
	for (const SharedRowsCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::vector<u8> one = RunSW(c.stream, Isa::sse4, 0);
		const std::vector<u32> px = Pixels(one, PSMCT32, c.bp, c.bw, c.w, c.h);
		int wrong = 0;
		for (int y = 0; y < c.h; y++)
			for (int x = 0; x < c.w; x++)
			{
				const bool inB = x >= c.bArea.left && x < c.bArea.right && y >= c.bArea.top && y < c.bArea.bottom;
				wrong += px[size_t(y) * size_t(c.w) + size_t(x)] != (inB ? c.b : c.a);
			}
		EXPECT_EQ(wrong, 0) << "on the GS thread";
		for (const int threads : {1, 2, 16})
			for (int run = 0; run < 4; run++)
				EXPECT_TRUE(RunSW(c.stream, Isa::sse4, threads) == one) << threads << " workers, run " << run;
	}
}
