// The GS thread on the null renderer and the fake device: open failures, many
// producers with vsync back-pressure, registers, configuration, inline calls
// from the GS thread, close with waiters.

#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/TestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Log.h"
#include "common/LogQuery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace
{
	// Presents of the six-hundred-frame child that find no output.
	constexpr int kUnshownPresents = 3;

	struct Gif
	{
		// One PACKED tag of nloop loops of one A+D register, followed by `given` loops.
		static std::vector<uint64_t> tag(uint32_t nloop, uint32_t given)
		{
			std::vector<uint64_t> q;
			q.push_back(uint64_t(nloop) | (uint64_t(1) << 15) | (uint64_t(1) << 60));
			q.push_back(0xE);
			for (uint32_t i = 0; i < given; i++)
			{
				q.push_back(0); // FRAME_1 data
				q.push_back(0x4C);
			}
			return q;
		}
	};

	using qvgstest::GsGate;

	class QvgsThreadTest : public ::testing::Test
	{
	protected:
		GSPrivRegSet regs = {};
		QvgsConfig config;
		std::filesystem::path scratch;

		void SetUp() override
		{
			GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> { return std::make_unique<fakegs::FakeDevice>(); });
			scratch = std::filesystem::temp_directory_path() /
					  ("qvgs_thread_" + std::to_string(::getpid()) + "_" +
						  ::testing::UnitTest::GetInstance()->current_test_info()->name());
			std::filesystem::create_directories(scratch);
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.cacheDir = scratch.string();
			config.disableShaderCache = true;
		}
		void TearDown() override
		{
			qvgsClose();
			qvgsSetEventCallback(nullptr);
			qvgsSetLogCallback(nullptr);
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSSetDeviceFactory(nullptr);
			std::filesystem::remove_all(scratch);
		}
		void open()
		{
			std::string error;
			ASSERT_TRUE(qvgsOpen(nullptr, config, &regs, &error)) << error;
		}
		// Everything queued before has been consumed.
		static void sync()
		{
			qvgsRunOnGsThread([] {});
		}
		static void submit(int32_t path, const std::vector<uint64_t>& q)
		{
			qvgsSubmitGif(path, q.data(), static_cast<int32_t>(q.size() / 2));
		}
	};

	std::atomic<int32_t> s_maxQueued{0};
	void recordQueued(int32_t event, uint64_t argument)
	{
		if (event != QvgsEventVsyncQueued)
			return;
		int32_t seen = s_maxQueued.load();
		while (static_cast<int32_t>(argument) > seen && !s_maxQueued.compare_exchange_weak(seen, static_cast<int32_t>(argument)))
		{
		}
	}

	// Bit 1: a producer began to wait for the GS thread; bit 2: the producer finished.
	std::atomic<int32_t> s_progress{0};
	void recordThrottle(int32_t event, uint64_t)
	{
		if (event == QvgsEventThrottleBegin)
		{
			s_progress.fetch_or(1);
			s_progress.notify_all();
		}
	}
} // namespace

TEST_F(QvgsThreadTest, OpenFailuresLeaveItClosed)
{
	std::string error;
	EXPECT_FALSE(qvgsOpen(nullptr, config, nullptr, &error));
	EXPECT_EQ(error, "privRegs must point to a 0x2000-byte register block");

	QvgsConfig missing = config;
	missing.resourcesDir = scratch.string();
	EXPECT_FALSE(qvgsOpen(nullptr, missing, &regs, &error));
	EXPECT_NE(error.find("GS shaders not found (expected " + scratch.string()), std::string::npos) << error;
	EXPECT_NE(error.find("qvgs_stage_resources()"), std::string::npos);
	EXPECT_FALSE(qvgsIsOpen());

	GSSetDeviceFactory([](GSRenderAPI) { return std::unique_ptr<GSDevice>(); });
	EXPECT_FALSE(qvgsOpen(nullptr, config, &regs, &error));
	EXPECT_NE(error.find("Failed to create render device"), std::string::npos) << error;
	// The settings' Direct3D 11 runs as Vulkan here: the report names what was tried.
	EXPECT_NE(error.find("the chosen renderer (Vulkan)"), std::string::npos) << error;
	EXPECT_EQ(error.find("Direct3D"), std::string::npos) << error;
	EXPECT_FALSE(qvgsClose());
}

TEST_F(QvgsThreadTest, SecondOpenFailsAndLeavesTheThreadRunning)
{
	open();
	std::string error;
	EXPECT_FALSE(qvgsOpen(nullptr, config, &regs, &error));
	EXPECT_EQ(error, "qvgs is already open");
	bool ran = false;
	qvgsRunOnGsThread([&] { ran = qvgsOnGsThread() && g_gs_renderer != nullptr; });
	EXPECT_TRUE(ran);
	EXPECT_TRUE(qvgsClose());
	EXPECT_FALSE(qvgsClose());
	// Reopening after a close works, and a closed bridge ignores producers.
	qvgsVsync(0, false, false);
	EXPECT_TRUE(qvgsVsyncNonBlocking(0, false, false));
	open();
}

TEST_F(QvgsThreadTest, FourProducersWithVsyncsBlockingAtDepthOne)
{
	config.gsQueueDepth = 1;
	open();
	s_maxQueued = 0;
	qvgsSetEventCallback(recordQueued);
	const uint64_t before = qvgsDoneVsyncs();
	std::vector<std::thread> producers;
	for (int p = 0; p < 4; p++)
		producers.emplace_back([p] {
			const std::vector<uint64_t> q = Gif::tag(1, 1);
			for (int i = 0; i < 100; i++)
			{
				submit(1 + (i + p) % 3, q);
				if (i % 4 == 0)
					qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
			}
		});
	for (std::thread& t : producers)
		t.join();
	sync();
	EXPECT_EQ(qvgsDoneVsyncs() - before, 100u);
	EXPECT_EQ(qvgsQueuedVsyncs(), 0);
	// Each producer waits behind its own vsync: no more than one per producer beyond the limit.
	EXPECT_LE(s_maxQueued.load(), 1 + 4);
}

TEST_F(QvgsThreadTest, VsyncSnapshotReachesTheRendererRegisters)
{
	open();
	regs.BGCOLOR.U64 = 0x123456;
	regs.CSR.U64 = 0xAABBCCDD00000008ull;
	regs.IMR.U64 = 0x7F00;
	regs.SIGLBLID.U64 = 0x1122334455667788ull;
	qvgsVsync(1, true, false);
	// Later changes of the caller's block do not reach the queued snapshot.
	regs.SIGLBLID.U64 = 0;
	GSPrivRegSet seen = {};
	qvgsRunOnGsThread([&] { seen = *g_gs_renderer->privRegs; });
	EXPECT_EQ(seen.BGCOLOR.U64, 0x123456u);
	EXPECT_EQ(seen.CSR.U64 & 0xFFFFFFFFu, 0x8u);
	EXPECT_EQ(seen.IMR.U64, 0x7F00u);
	EXPECT_EQ(seen.SIGLBLID.U64, 0x1122334455667788ull);
	EXPECT_EQ(qvgsLastField(), 1u);
}

TEST_F(QvgsThreadTest, ConfigPacketSetsTheQueueDepth)
{
	open();
	EXPECT_EQ(qvgsVsyncQueueDepth(), 1);
	const struct
	{
		int32_t depth;
		int32_t limit;
	} cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}};
	for (const auto& c : cases)
	{
		QvgsConfig next = config;
		next.gsQueueDepth = c.depth;
		qvgsUpdateConfig(next);
		sync();
		EXPECT_EQ(qvgsVsyncQueueDepth(), c.limit) << c.depth;
	}
}

TEST_F(QvgsThreadTest, NonBlockingVsyncAtDepthOne)
{
	config.gsQueueDepth = 1;
	open();
	GsGate gate;
	gate.hold();
	EXPECT_TRUE(qvgsVsyncNonBlocking(0, false, false));
	EXPECT_EQ(qvgsQueuedVsyncs(), 1);
	EXPECT_TRUE(qvgsVsyncNonBlocking(0, false, false));
	EXPECT_EQ(qvgsQueuedVsyncs(), 2);
	EXPECT_FALSE(qvgsVsyncNonBlocking(0, false, false));
	EXPECT_EQ(qvgsQueuedVsyncs(), 2);
	gate.release();
	sync();
	EXPECT_EQ(qvgsQueuedVsyncs(), 0);
}

// Dropped presents keep the game going while presents are slow, but the frames'
// own work still waits in the ring: with the GS thread held, the ninth frame
// ahead holds the game until the GS thread catches up.
TEST_F(QvgsThreadTest, NonBlockingVsyncsHoldTheGameEightFramesAhead)
{
	config.gsQueueDepth = 1;
	open();
	s_progress.store(0);
	qvgsSetEventCallback(recordThrottle);
	GsGate gate;
	gate.hold();
	std::atomic<int> returned{0}, presented{0};
	std::thread producer([&] {
		for (int i = 0; i < 20; i++)
		{
			submit(1, Gif::tag(1, 1));
			presented += qvgsVsyncNonBlocking(0, false, false) ? 1 : 0;
			returned++;
		}
		s_progress.fetch_or(2);
		s_progress.notify_all();
	});
	s_progress.wait(0);
	EXPECT_EQ(s_progress.load(), 1);
	EXPECT_EQ(returned.load(), 8);
	EXPECT_EQ(presented.load(), 2);
	gate.release();
	producer.join();
	EXPECT_EQ(returned.load(), 20);
	sync();
	EXPECT_EQ(qvgsQueuedVsyncs(), 0);

	// Vblanks with no GIF work between them hold nothing, however many come.
	s_progress.store(0);
	GsGate again;
	again.hold();
	std::thread idle([] {
		for (int i = 0; i < 40; i++)
			qvgsVsyncNonBlocking(0, false, false);
		s_progress.fetch_or(2);
		s_progress.notify_all();
	});
	s_progress.wait(0);
	EXPECT_EQ(s_progress.load(), 2);
	again.release();
	idle.join();
}

TEST_F(QvgsThreadTest, CloseReleasesAProducerHeldByBackPressure)
{
	config.gsQueueDepth = 1;
	open();
	GsGate gate;
	gate.hold();
	std::atomic<int> returned{0};
	std::thread producer([&] {
		qvgsVsync(0, false, false);
		qvgsVsync(0, false, false); // waits: two queued, limit one
		returned++;
	});
	std::thread closer([] { qvgsClose(); });
	gate.release();
	producer.join();
	closer.join();
	EXPECT_EQ(returned.load(), 1);
	EXPECT_FALSE(qvgsIsOpen());
	EXPECT_EQ(qvgsQueuedVsyncs(), 0);
}

TEST_F(QvgsThreadTest, RunAndReadbackOnTheGsThreadRunInline)
{
	open();
	bool inner = false;
	bool readback = true;
	qvgsRunOnGsThread([&] {
		qvgsRunOnGsThread([&] { inner = true; });
		std::vector<uint8_t> px;
		uint32_t w = 1, h = 1;
		readback = qvgsReadback(&px, &w, &h, 0, 0) || w != 0 || h != 0;
	});
	EXPECT_TRUE(inner);
	// The null renderer has no output to read.
	EXPECT_FALSE(readback);
}

namespace
{
	std::atomic<int> s_bridgeLines{0};
	std::atomic<int> s_earlierHostLines{0};
	void countBridgeLine(int32_t, const char*) { s_bridgeLines.fetch_add(1); }
	void countEarlierHostLine(LogLevel, ConsoleColour, std::string_view) { s_earlierHostLines.fetch_add(1); }

	// Puts the standard streams back at the level the suite runs with.
	struct StandardStreamsLevel
	{
		LogLevel before = Log::GetStandardStreamsLevel();
		explicit StandardStreamsLevel(LogLevel level) { Log::SetStandardStreamsLevel(level); }
		~StandardStreamsLevel() { Log::SetStandardStreamsLevel(before); }
	};
} // namespace

// A log line reaches the user once: through the standard streams when the
// program shows them, else through the bridge's callback. Closing puts back
// the host callback that was there before.
TEST_F(QvgsThreadTest, LogLinesAreShownOnceAndCloseRestoresTheHostCallback)
{
	Log::SetHostCallback(LOGLEVEL_DEV, countEarlierHostLine);
	s_bridgeLines = 0;
	s_earlierHostLines = 0;
	open();
	qvgsSetLogCallback(countBridgeLine);
	{
		const StandardStreamsLevel off(LOGLEVEL_NONE);
		Log::WarningFmt("GS: a warning for the bridge");
		EXPECT_EQ(s_bridgeLines.load(), 1);
	}
	{
		const StandardStreamsLevel on(LOGLEVEL_INFO);
		testing::internal::CaptureStderr();
		Log::WarningPrintf("GS: a warning on the standard streams\n");
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "GS: a warning on the standard streams\n");
		EXPECT_EQ(s_bridgeLines.load(), 1);
	}
	EXPECT_EQ(s_earlierHostLines.load(), 0);
	ASSERT_TRUE(qvgsClose());
	LogLevel level = LOGLEVEL_NONE;
	EXPECT_EQ(Log::GetHostCallback(&level), &countEarlierHostLine);
	EXPECT_EQ(level, LOGLEVEL_DEV);
	Log::WarningFmt("GS: after the close");
	EXPECT_EQ(s_earlierHostLines.load(), 1);
	EXPECT_EQ(s_bridgeLines.load(), 1);

	// A failed open leaves it as it was too.
	std::string error;
	QvgsConfig missing = config;
	missing.resourcesDir = scratch.string();
	EXPECT_FALSE(qvgsOpen(nullptr, missing, &regs, &error));
	EXPECT_EQ(Log::GetHostCallback(nullptr), &countEarlierHostLine);
}

TEST_F(QvgsThreadTest, ProducersThatQueueNothing)
{
	open();
	const uint64_t start = qvgsPublishedPosition();
	qvgsResize(0, 600);
	qvgsResize(800, -1);
	const uint64_t zero[2] = {};
	qvgsSubmitGif(1, zero, 0);
	qvgsSubmitGif(1, zero, -5);
	qvgsSubmitGif(1, nullptr, 4);
	EXPECT_EQ(qvgsPublishedPosition(), start);
	qvgsResize(800, 600);
	EXPECT_EQ(qvgsPublishedPosition(), start + 16);
}

TEST_F(QvgsThreadTest, LongTransfersAreCutIntoMebibyteChunks)
{
	open();
	const std::vector<uint64_t> zeros(2 * 65537, 0);
	uint64_t at = qvgsPublishedPosition();
	qvgsSubmitGif(3, zeros.data(), 65536);
	EXPECT_EQ(qvgsPublishedPosition() - at, 65536u * 16 + 16);
	at = qvgsPublishedPosition();
	qvgsSubmitGif(3, zeros.data(), 65537);
	EXPECT_EQ(qvgsPublishedPosition() - at, (65536u * 16 + 16) + (16 + 16));
}

TEST_F(QvgsThreadTest, PathsAreClampedAndTheLastChunkEndsTheTag)
{
	struct Case
	{
		int32_t path;
		int index;
	};
	// Path 1 ends its tag with its data in any case, so it shows nothing here.
	const Case cases[] = {{2, 1}, {3, 2}, {4, 2}, {9, 2}};
	for (bool reset : {false, true})
	{
		config.resetPathAtPacketEnd = reset;
		open();
		for (const Case& c : cases)
		{
			// A tag of three loops of which the transfer carries only one.
			submit(c.path, Gif::tag(3, 1));
			u32 loops[3] = {};
			qvgsRunOnGsThread([&] {
				for (int i = 0; i < 3; i++)
					loops[i] = g_gs_renderer->paths[i].nloop;
				GSgifSoftReset(7);
			});
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(loops[i], i == c.index && !reset ? 2u : 0u) << "path " << c.path << " reset " << reset;
		}
		// Paths 0 and below go to path 1: they leave paths 2 and 3 alone.
		for (int32_t path : {0, -1})
		{
			submit(path, Gif::tag(3, 1));
			u32 others = 1;
			qvgsRunOnGsThread([&] { others = g_gs_renderer->paths[1].nloop | g_gs_renderer->paths[2].nloop; });
			EXPECT_EQ(others, 0u) << path;
		}
		qvgsClose();
	}
}

// Run only as the child of the next test, with switches read before main.
// The device's first presents find no output.
TEST_F(QvgsThreadTest, DISABLED_SixHundredFramesChild)
{
	config.gsQueueDepth = 2;
	open();
	qvgsRunOnGsThread([] {
		static_cast<fakegs::FakeDevice*>(g_gs_device.get())->presentResults.assign(kUnshownPresents, GSDevice::PresentResult::FrameSkipped);
	});
	for (int i = 0; i < 601; i++)
		qvgsVsync(static_cast<uint32_t>(i & 1), i == 0, false);
	EXPECT_TRUE(qvgsClose());
}

// Run only as the child of DroppedVsyncsAreDrawnFramesNotPresented: with the
// GS thread held, two vsyncs find room and the next four frames' are dropped.
TEST_F(QvgsThreadTest, DISABLED_DroppedVsyncsChild)
{
	config.gsQueueDepth = 1;
	open();
	GsGate gate;
	gate.hold();
	int roomy = 0;
	for (int i = 0; i < 6; i++)
	{
		submit(1, Gif::tag(1, 1));
		roomy += qvgsVsyncNonBlocking(static_cast<uint32_t>(i & 1), false, false) ? 1 : 0;
	}
	gate.release();
	EXPECT_EQ(roomy, 2);
	EXPECT_TRUE(qvgsClose());
}

TEST(QvgsThreadSwitches, DroppedVsyncsAreDrawnFramesNotPresented)
{
	const std::filesystem::path log =
		std::filesystem::temp_directory_path() / ("qvgs_dropped_" + std::to_string(::getpid()) + ".csv");
	const testsupport::RunResult child =
		testsupport::runSelf("env QVGS_PRESENT_LOG=" + testsupport::shellQuote(log.string()), "*DroppedVsyncsChild");
	EXPECT_EQ(child.exitCode, 0) << child.output;
	std::ifstream in(log);
	std::string line, shown;
	ASSERT_TRUE(std::getline(in, line));
	while (std::getline(in, line))
		shown += line.back();
	EXPECT_EQ(shown, "110000") << "a line a frame drawn, presented or not";
	std::filesystem::remove(log);
}

// Run only as the child of the next test: a vblank rate and a sleep that
// would each hold a vsync for minutes.
TEST_F(QvgsThreadTest, DISABLED_SlowPacingChild)
{
	config.gsQueueDepth = 2;
	open();
	qvgsVsync(0, true, false);
	qvgsVsync(1, false, false);
	EXPECT_TRUE(qvgsClose());
	std::printf("closed\n");
}

TEST(QvgsThreadSwitches, SlowPacingSwitchesDoNotHoldUpClose)
{
	// The timeout only keeps a regression from hanging the suite.
	const testsupport::RunResult child = testsupport::runSelf(
		"timeout 120 env QVGS_FAKE_FIFO_HZ=0.01 QV_TEST_PRESENT_SLEEP_US=100000000", "*SlowPacingChild");
	EXPECT_EQ(child.exitCode, 0) << child.output;
	EXPECT_NE(child.output.find("closed\n"), std::string::npos) << child.output;
}

TEST(QvgsThreadSwitches, StatisticsLineAndPresentLog)
{
	const std::filesystem::path log =
		std::filesystem::temp_directory_path() / ("qvgs_present_" + std::to_string(::getpid()) + ".csv");
	const testsupport::RunResult child =
		testsupport::runSelf("env QVGS_STATS=1 QVGS_PRESENT_LOG=" + testsupport::shellQuote(log.string()), "*SixHundredFramesChild");
	const std::string& out = child.output;
	EXPECT_EQ(child.exitCode, 0) << out;
	EXPECT_NE(out.find("[qvgs] frames 600: push->done mean "), std::string::npos) << out;
	EXPECT_NE(out.find("queued after push (1=none waiting) "), std::string::npos);
	EXPECT_EQ(out.find("[qvgs] frames 1200"), std::string::npos);

	std::ifstream in(log);
	std::string line;
	ASSERT_TRUE(std::getline(in, line));
	EXPECT_EQ(line, "ns,field,vsync_us,ring_bytes,presented");
	int rows = 0;
	long long ns, field, us, lastNs = -1;
	unsigned long long ring, lastRing = 0;
	int presented;
	while (std::getline(in, line))
	{
		ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%llu,%d", &ns, &field, &us, &ring, &presented), 5) << line;
		EXPECT_GT(ring, lastRing) << "each vsync is read from the ring";
		lastRing = ring;
		EXPECT_EQ(presented, rows < kUnshownPresents ? 0 : 1) << "frame " << rows;
		EXPECT_EQ(field, rows & 1);
		EXPECT_GE(ns, lastNs);
		lastNs = ns;
		rows++;
	}
	EXPECT_EQ(rows, 601);
	std::filesystem::remove(log);
}
