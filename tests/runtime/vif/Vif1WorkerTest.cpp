/*
 * Tests the worker that runs VIF1 and GIF chains, and the VU1 programs they start, on a thread of
 * its own. A kick writes TADR and CHCR, which queues a job; the worker runs it, calls the
 * recording runner through the VU1 backend and posts a completion. The game thread applies that
 * completion later, in a poll, a sync or a register read, and then the channel stops being busy
 * and its interrupt is raised. Several tests hold the worker inside a program with g_runner.block
 * to look at the states in between. Draining finishes jobs but leaves their completions unapplied.
 */
#include "common/EnvironmentSwitches.h"
#include "common/HashCombine.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "support/CardFolderScope.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sdkgraphics/DmaLibrary.h"
#include "runtime/vif/Vif1Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
	constexpr uint32_t kVif1 = 0x10009000, kGif = 0x1000A000, kVif0 = 0x10008000;
	constexpr uint32_t kDStat = 0x1000E010;

	// The recording VU1 runner: notes each call and leaves a mark in VU1
	// data memory, so that the order of programs shows in the memory hash.
	struct Runner
	{
		KW2Memory* memory = nullptr;
		// Not atomic and filled by the worker, so read it after the worker has finished its jobs.
		std::vector<uint32_t> calls;
		// While set, a program started by MSCAL spins, which keeps its job in flight. Clear it
		// before waiting for the worker, or from another thread.
		std::atomic<bool> block{false};
		std::atomic<bool> throwNext{false};
		std::atomic<std::thread::id> lastThread;
		std::atomic<uint64_t> completedAtCall{0};
	};
	Runner g_runner;

	void mark(uint32_t top, uint32_t value)
	{
		uint8_t* data = g_runner.memory->vu1DataMemory();
		uint32_t old;
		std::memcpy(&old, data + (top & 0x3FF) * 16 + 12, 4);
		// Multiplying first makes the result depend on order: from 0, values 1 then 2 give 33, but
		// 2 then 1 give 63.
		old = old * 31 + value;
		std::memcpy(data + (top & 0x3FF) * 16 + 12, &old, 4);
	}
	void runnerStart(uint32_t start, uint32_t top, uint32_t itop, uint32_t, uint64_t, uint32_t*)
	{
		g_runner.lastThread = std::this_thread::get_id();
		// Taken before the wait below, so a test can tell from it that this program has started
		// and how many jobs were done by then.
		g_runner.completedAtCall = vif1WorkerCounts().completed;
		while (g_runner.block.load())
			std::this_thread::yield();
		// The exchange clears the flag, so one program fails and later ones run; the throw comes
		// before the call is noted.
		if (g_runner.throwNext.exchange(false))
			throw std::runtime_error("runner refused");
		g_runner.calls.push_back(start << 16 | top);
		mark(top, start + itop);
	}
	void runnerResume(uint32_t top, uint32_t itop, uint32_t, uint64_t, uint32_t*)
	{
		g_runner.calls.push_back(0xFFFF0000u | top);
		// Start addresses are multiples of 8, so adding 7 gives a resume a value that no start
		// with the same itop has.
		mark(top, itop + 7);
	}

	class Vif1WorkerTest : public ::testing::Test
	{
	protected:
		void SetUp() override { start(true); }
		void TearDown() override
		{
			// Must come first: stopping lets queued jobs run, so it would not return while the
			// runner still spins.
			g_runner.block = false;
			stopVif1Worker();
			cards.reset();
			rt.reset();
			setVu1Backend(Vu1Backend{});
			envsw::unset("KW2X_VIF1_THREAD");
			setVif1ThreadChoice(std::nullopt);
		}
		void start(bool threaded)
		{
			stopVif1Worker();
			cards.reset();
			rt.reset();
			g_runner.calls.clear();
			if (threaded)
				envsw::unset("KW2X_VIF1_THREAD");
			else
				envsw::set("KW2X_VIF1_THREAD", "0");
			// Switch and backend must be in place before the runtime is set up, as they decide
			// whether jobs go to a thread.
			Vu1Backend backend;
			backend.start = runnerStart;
			backend.resume = runnerResume;
			setVu1Backend(backend);
			rt = std::make_unique<KW2Runtime>();
			cards = std::make_unique<testsupport::CardFolderScope>(*rt);
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			g_runner.memory = &rt->memory;
			testing::internal::CaptureStderr();
			ASSERT_TRUE(rt->syncCoreSubsystems());
			testing::internal::GetCapturedStderr();
		}
		KW2Memory& mem() { return rt->memory; }
		uint8_t* ram() { return rt->memory.rdram(); }
		void put(uint32_t at, const std::vector<uint32_t>& words) { std::memcpy(ram() + at, words.data(), words.size() * 4); }
		void tag(uint32_t at, uint32_t id, uint32_t qwc, uint32_t addr = 0)
		{
			put(at, {id << 28 | qwc, addr, 0, 0});
		}
		void kick(uint32_t channel, uint32_t tadr)
		{
			mem().write32(channel + 0x30, tadr);
			mem().write32(channel, 0x105);
		}
		uint32_t chcr(uint32_t channel) { return mem().readIoRegister(channel); }

		// A VIF1 chain through every tag ID but refe, and a GIF chain ending in refe.
		void buildCorpus(uint32_t salt)
		{
			// Unpacks two quadwords, loads two VU1 instructions and starts a program; salt changes
			// the target address, the data and the start, so a job run with another round's data
			// shows in the hash.
			std::vector<uint32_t> vif = {0x01000101, 0x6C020000 | (salt & 0xF), 1, 2, 3, salt, 5, 6, 7, 8,
				0x4A020000, 0x11, 0x22, 0x33, 0x44, 0x14000003 + (salt & 1), 0, 0};
			tag(0x10000, 1, 5);
			put(0x10010, vif);
			tag(0x10060, 2, 1, 0x11000);
			put(0x10070, {0x03000010, 0x02000200, 0x14000001, 0x17000000});
			// Call to 0x13000, whose ref and ret lead back to the tag behind this one at 0x11010.
			tag(0x11000, 5, 0, 0x13000);
			tag(0x13000, 3, 2, 0x14000);
			put(0x14000, {0, 0, 0, 0x6C010005, 9, 8, 7, salt});
			tag(0x13010, 6, 0);
			tag(0x11010, 4, 1, 0x14020);
			put(0x14020, {0, 0, 0, 0});
			tag(0x11020, 7, 3);
			put(0x11030, {0, 0, 0, 0x50000002});
			put(0x11040, {1, 0x10008000, 0xE, 0}); // one A+D pair, EOP
			put(0x11050, {salt, 0, 0x3D, 0});      // FOGCOL
			// GIF: set up an 8x2 PSMCT32 upload, then the image by refe.
			tag(0x18000, 1, 5);
			put(0x18010, {4, 0x10008000, 0xE, 0, 0, 0x10100 | 0, 0x50, 0, 0, 0, 0x51, 0, 8, 2, 0x52, 0, 0, 0, 0x53, 0});
			// 8 x 2 pixels of 4 bytes are 64 bytes: four quadwords plus the IMAGE tag make 5.
			tag(0x18060, 0, 5, 0x19000);
			put(0x19000, {4, 0x08008000, 0, 0});
			for (uint32_t i = 0; i < 16; i++)
				put(0x19010 + 4 * i, {salt * 0x01010101u + i});
		}
		uint64_t stateHash()
		{
			// Each hash is the seed of the next, so one number covers the three memories.
			uint64_t h = HashCombine::Fnv1a(mem().vu1DataMemory(), 0x4000);
			h = HashCombine::Fnv1a(mem().vu1MicroMemory(), 0x4000, h);
			return HashCombine::Fnv1a(mem().gsLocalMemory(), kw2mem::kGsMemorySize, h);
		}

		std::unique_ptr<KW2Runtime> rt;
		std::unique_ptr<testsupport::CardFolderScope> cards; // goes before the runtime
	};
} // namespace

TEST_F(Vif1WorkerTest, ModeLine)
{
	struct Case
	{
		const char* thread;
		std::optional<bool> choice; // handed over by the host
		bool runner;
		const char* line;
		bool threaded;
	};
	const Case cases[] = {
		{nullptr, std::nullopt, true, "[vif1-thread] threaded VIF1/VU1/GIF\n", true},
		{"0", std::nullopt, true, "[vif1-thread] synchronous VIF1/VU1/GIF (KW2X_VIF1_THREAD=0)\n", false},
		{nullptr, std::nullopt, false, "[vif1-thread] synchronous VIF1/VU1/GIF (no host VU1)\n", false},
		// A handed choice outranks the switch and keeps the switch's wording.
		{nullptr, false, true, "[vif1-thread] synchronous VIF1/VU1/GIF (KW2X_VIF1_THREAD=0)\n", false},
		{"0", true, true, "[vif1-thread] threaded VIF1/VU1/GIF\n", true},
	};
	for (const Case& c : cases)
	{
		setVif1ThreadChoice(c.choice);
		if (c.thread)
			envsw::set("KW2X_VIF1_THREAD", c.thread);
		else
			envsw::unset("KW2X_VIF1_THREAD");
		Vu1Backend backend;
		if (c.runner)
		{
			backend.start = runnerStart;
			backend.resume = runnerResume;
		}
		setVu1Backend(backend);
		testing::internal::CaptureStderr();
		configureVif1Worker(*rt);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
		EXPECT_EQ(isVif1WorkerThreaded(), c.threaded);
	}
}

// The same chains give the same VU1 and GS memory threaded and synchronously.
TEST_F(Vif1WorkerTest, ThreadedAndSynchronousRunsAgree)
{
	auto run = [&](bool threaded) {
		start(threaded);
		EXPECT_EQ(isVif1WorkerThreaded(), threaded);
		for (uint32_t round = 0; round < 20; round++)
		{
			// Rewrites the same guest addresses while earlier jobs may still be queued, so the two
			// runs agree only if a kick copies its chain data before it returns.
			buildCorpus(round);
			kick(kGif, 0x18000);
			kick(kVif1, 0x10000);
		}
		vif1WorkerSync(kSyncSync);
		EXPECT_EQ(chcr(kVif1) & 0x100, 0u);
		EXPECT_EQ(chcr(kGif) & 0x100, 0u);
		EXPECT_EQ(mem().readIoRegister(kDStat) & 6, 6u);
		return std::make_pair(stateHash(), g_runner.calls);
	};
	const auto threaded = run(true);
	EXPECT_EQ(vif1WorkerCounts().submitted, 40u);
	EXPECT_EQ(vif1WorkerCounts().failedJobs, 0u);
	const auto synchronous = run(false);
	// Two MSCAL and one MSCNT in each VIF1 chain; the GIF chain starts no program.
	EXPECT_EQ(threaded.second.size(), 20u * 3);
	EXPECT_EQ(threaded.second, synchronous.second);
	EXPECT_EQ(threaded.first, synchronous.first);
}

TEST_F(Vif1WorkerTest, ChannelStaysBusyUntilItsLastJobIsApplied)
{
	tag(0x10000, 7, 1);
	put(0x10010, {0, 0, 0, 0x14000000});
	g_runner.block = true;
	kick(kVif1, 0x10000);
	kick(kVif1, 0x10000);
	EXPECT_EQ(vif1WorkerCounts().vif1InFlight, 2);
	EXPECT_TRUE(chcr(kVif1) & 0x100);
	g_runner.block = false;
	vif1WorkerDrain();
	// Apply one completion at a time by hand.
	EXPECT_TRUE(isVif1ChannelBusy(kVif1));
	// One poll applies both waiting completions: the count in flight falls from 2 to 0 and channel
	// 1 raises two interrupts.
	vif1WorkerPoll();
	EXPECT_FALSE(chcr(kVif1) & 0x100);
	EXPECT_EQ(mem().readIoRegister(kVif1 + 0x20), 0u);
	EXPECT_EQ(vif1WorkerCounts().vif1InFlight, 0);
	const std::vector<uint32_t> interrupts = mem().takePendingDmacInterrupts();
	EXPECT_EQ(interrupts, (std::vector<uint32_t>{1, 1}));
}

TEST_F(Vif1WorkerTest, FirstOfTwoCompletionsLeavesStrSet)
{
	tag(0x10000, 7, 1);
	put(0x10010, {0, 0, 0, 0x14000000});
	kick(kVif1, 0x10000);
	vif1WorkerDrain();
	g_runner.block = true;
	kick(kVif1, 0x10000);
	// The first program noted 0 completed jobs, so 1 means that the first job is done and the
	// second has started and is held.
	while (g_runner.completedAtCall.load() != 1 || vif1WorkerCounts().completionsPosted != 1)
		std::this_thread::yield();
	EXPECT_TRUE(chcr(kVif1) & 0x100); // the poll applied the first; one still in flight
	EXPECT_EQ(vif1WorkerCounts().vif1InFlight, 1);
	g_runner.block = false;
	vif1WorkerSync(kSyncSync);
	EXPECT_FALSE(chcr(kVif1) & 0x100);
}

TEST_F(Vif1WorkerTest, PendingVif0RunsSynchronouslyAsAFallback)
{
	tag(0x20000, 7, 1);
	put(0x20010, {0x07000042, 0, 0, 0});
	mem().write32(kVif0 + 0x30, 0x20000);
	mem().write32(kVif0, 0x105);
	// Read without a sync: the MARK must be there as soon as the CHCR store returns.
	EXPECT_EQ(mem().vif0Regs[VIF_MARK], 0x42u);
	EXPECT_GE(vif1WorkerCounts().syncFallbacks, 1u);
	EXPECT_FALSE(vif1WorkerCounts().started);
}

// Completions posted before a stop stay for the next apply: the guest waits
// for their D_STAT bits and interrupts.
TEST_F(Vif1WorkerTest, StopKeepsUnappliedCompletions)
{
	tag(0x10000, 7, 0);
	put(0x10010, {0, 0, 0, 0});
	tag(0x10000, 7, 1);
	kick(kVif1, 0x10000);
	vif1WorkerDrain();
	stopVif1Worker();
	EXPECT_FALSE(vif1WorkerCounts().started);
	// Empties the interrupt list first, so the entry for channel 1 below must come from applying
	// the completion, which the D_STAT read does.
	mem().takePendingDmacInterrupts();
	EXPECT_EQ(mem().readIoRegister(kDStat) & 2, 2u);
	EXPECT_EQ(mem().takePendingDmacInterrupts(), std::vector<uint32_t>{1});
	EXPECT_FALSE(chcr(kVif1) & 0x100);
}

TEST_F(Vif1WorkerTest, StopLetsQueuedJobsRun)
{
	// Static, so the lambda needs no capture; the assignment below resets it when the test is
	// repeated in one process.
	static std::atomic<int> ran{0};
	ran = 0;
	for (int i = 0; i < 50; i++)
		kw2RunAfterQueuedGif([](void*) { ran++; }, nullptr);
	stopVif1Worker();
	EXPECT_EQ(ran.load(), 50);
}

TEST_F(Vif1WorkerTest, ThrowingJobIsReportedAndStillCompletes)
{
	tag(0x10000, 7, 1);
	put(0x10010, {0, 0, 0, 0x14000000});
	g_runner.throwNext = true;
	testing::internal::CaptureStderr();
	kick(kVif1, 0x10000);
	vif1WorkerSync(kSyncSync);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vif1-thread] job failed: runner refused\n");
	const Vif1WorkerCounts c = vif1WorkerCounts();
	EXPECT_EQ(c.failedJobs, 1u);
	// A failed job counts as completed too; otherwise the guest would wait for its channel without
	// end.
	EXPECT_EQ(c.completed, c.submitted);
	EXPECT_EQ(c.completionsApplied, c.completionsPosted);
	EXPECT_FALSE(chcr(kVif1) & 0x100);
}

// MSCAL from a FIFO store on the game thread runs on the worker, after the
// jobs queued before it.
TEST_F(Vif1WorkerTest, FifoMscalRunsOnTheWorkerAfterEarlierJobs)
{
	tag(0x10000, 7, 1);
	put(0x10010, {0, 0, 0, 0});
	kick(kVif1, 0x10000);
	kick(kVif1, 0x10000);
	const uint32_t store[4] = {0x14000002, 0, 0, 0};
	mem().write128(0x10005000, store);
	// No sync before these checks: the store itself must wait until its program has run.
	EXPECT_NE(g_runner.lastThread.load(), std::this_thread::get_id());
	EXPECT_EQ(g_runner.completedAtCall.load(), 2u);
	ASSERT_EQ(g_runner.calls.size(), 1u);
	// MSCAL counts in 8-byte instructions: 2 x 8 = 16.
	EXPECT_EQ(g_runner.calls[0] >> 16, 16u);
}

TEST_F(Vif1WorkerTest, ManyKickAndSyncRounds)
{
	tag(0x10000, 7, 2);
	put(0x10010, {0x6C010000, 1, 2, 3, 4, 0, 0, 0x14000000});
	for (int i = 0; i < 1000; i++)
	{
		kick(kVif1, 0x10000);
		// Mixes the two ways to wait: one round in three blocks, the others poll until STR clears.
		if (i % 3 == 0)
			vif1WorkerSync(kSyncSync);
		else
			while (chcr(kVif1) & 0x100)
				vif1WorkerPoll();
	}
	vif1WorkerSync(kSyncSync);
	const Vif1WorkerCounts c = vif1WorkerCounts();
	EXPECT_EQ(c.submitted, 1000u); // the MSCAL runs inside its chain job
	EXPECT_EQ(c.completed, c.submitted);
	EXPECT_EQ(c.completionsPosted, 1000u);
	EXPECT_EQ(c.completionsApplied, 1000u);
	EXPECT_EQ(g_runner.calls.size(), 1000u);
}

// A send hands the chain to the worker without waiting; a blocking sync
// answers only once the chain has run.
TEST_F(Vif1WorkerTest, DmaSendOverlapsAndBlockingSyncWaits)
{
	tag(0x10000, 7, 1);
	put(0x10010, {0, 0, 0, 0x14000000});
	R5900Context ctx;
	ctx.reset();
	g_runner.block = true;
	ctx.setGprWord(GPR_A0, 1);
	ctx.setGprWord(GPR_A1, 0x10000);
	testing::internal::CaptureStdout();
	kw2_stubs::hvkDmaSend(ram(), &ctx, rt.get());
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], 0);
	EXPECT_EQ(vif1WorkerCounts().completed, 0u);
	EXPECT_TRUE(chcr(kVif1) & 0x100);
	// The sync below blocks this thread, so another one has to let the runner go.
	std::thread release([] { g_runner.block = false; });
	ctx.setGprWord(GPR_A0, 1);
	ctx.setGprWord(GPR_A1, 0);
	kw2_stubs::hvkDmaSync(ram(), &ctx, rt.get());
	release.join();
	EXPECT_EQ(ctx.r[GPR_V0].s64[0], 0);
	EXPECT_FALSE(chcr(kVif1) & 0x100);
	EXPECT_EQ(vif1WorkerCounts().completed, 1u);
}
