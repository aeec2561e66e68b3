// Readbacks and burst captures on the fake device, with a renderer that
// shows one known picture: the current output, snapshots at a size, bursts
// of both GS-thread sizes, and a present-mode burst the device cannot serve.

#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestSupport.h"

#include "src/gs/QvGsBridge.h"
#include "src/gs/QvGsShotFiles.h"

#include "common/Png.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>

namespace
{
	constexpr int kW = 640, kH = 448;

	u32 pattern(int x, int y)
	{
		return 0xFF000000u | static_cast<u32>(x & 0xFF) | (static_cast<u32>(y & 0xFF) << 8) | (0x40u << 16);
	}

	// Download textures above this many pixels cannot be had, as when the
	// process is out of memory.
	std::atomic<uint64_t> s_downloadPixelLimit{UINT64_MAX};
	class StingyDevice final : public fakegs::FakeDevice
	{
	public:
		GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) override
		{
			if (uint64_t{width} * height > s_downloadPixelLimit.load())
				throw std::bad_alloc();
			return FakeDevice::CreateDownloadTexture(width, height, format);
		}
	};

	std::atomic<int> s_logLines{0};
	void countLog(int32_t severity, const char*)
	{
		if (severity <= 1)
			s_logLines++;
	}

	class ReadbackTest : public ::testing::Test
	{
	protected:
		GSPrivRegSet regs = {};

		void SetUp() override
		{
			GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> {
				auto d = std::make_unique<StingyDevice>();
				d->SetWindowSize(1280, 960);
				return d;
			});
			GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> { return std::make_unique<qvgstest::PictureRenderer>(kW, kH, pattern); });
			// One 640 x 448 circuit.
			regs.PMODE.U64 = 1;
			regs.SMODE2.U64 = 0;
			regs.DISP[0].DISPFB.U64 = 0x1400;
			regs.DISP[0].DISPLAY.U64 = 0x001BF27F00000000ull;
			QvgsConfig config;
			config.resourcesDir = BRONTAL_SOURCE_DIR;
			config.disableShaderCache = true;
			config.cacheDir = std::filesystem::temp_directory_path().string();
			config.gsQueueDepth = 8;
			std::string error;
			ASSERT_TRUE(qvgsOpen(nullptr, config, &regs, &error)) << error;
			qvgsSetLogCallback(countLog);
		}
		void TearDown() override
		{
			s_downloadPixelLimit = UINT64_MAX;
			qvgsClose();
			qvgsSetLogCallback(nullptr);
			GSSetRendererFactory(nullptr);
			GSSetDeviceFactory(nullptr);
		}
		static void frames(int n)
		{
			for (int i = 0; i < n; i++)
				qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
			qvgsRunOnGsThread([] {});
		}
	};
} // namespace

TEST_F(ReadbackTest, CurrentOutputAndSnapshotsAtASize)
{
	std::vector<uint8_t> px;
	uint32_t w = 0, h = 0;
	// Nothing presented yet: no output.
	EXPECT_FALSE(qvgsReadback(&px, &w, &h, 0, 0));
	EXPECT_EQ(w, 0u);
	EXPECT_TRUE(px.empty());

	frames(1);
	ASSERT_TRUE(qvgsReadback(&px, &w, &h, 0, 77)); // a zero width reads the current output
	ASSERT_GT(w, 0u);
	ASSERT_GT(h, 0u);
	ASSERT_EQ(px.size(), size_t(w) * h * 4);
	// The bytes are the device's current output, row by row.
	std::vector<uint8_t> current;
	qvgsRunOnGsThread([&] {
		auto* t = static_cast<fakegs::FakeTexture*>(g_gs_device->GetCurrent());
		current = t->bytes;
	});
	EXPECT_EQ(px, current);

	// A snapshot at 640 x 448 has exactly that size.
	ASSERT_TRUE(qvgsReadback(&px, &w, &h, 640, 448));
	EXPECT_EQ(w, 640u);
	EXPECT_EQ(h, 448u);
	EXPECT_EQ(px.size(), 640u * 448 * 4);
}

// However large a size is asked for, one picture stays within 4096 x 4096
// pixels, its aspect kept.
TEST_F(ReadbackTest, SnapshotsAtHugeSizesAreBounded)
{
	frames(1);
	struct Row
	{
		int32_t width, height;
		uint32_t wantWidth, wantHeight;
	};
	const Row rows[] = {
		{4096, 4096, 4096, 4096},
		{16384, 16384, 4096, 4096},
		{100000, 100000, 4096, 4096},
		{16384, 4096, 8192, 2048},
		{1280, 896, 1280, 896},
	};
	std::vector<uint8_t> px;
	for (const Row& r : rows)
	{
		uint32_t w = 0, h = 0;
		ASSERT_TRUE(qvgsReadback(&px, &w, &h, r.width, r.height)) << r.width << "x" << r.height;
		EXPECT_EQ(w, r.wantWidth) << r.width << "x" << r.height;
		EXPECT_EQ(h, r.wantHeight) << r.width << "x" << r.height;
		EXPECT_EQ(px.size(), size_t(w) * h * 4);
	}
}

// Memory a picture needs that cannot be had fails that read-back or burst
// frame; the GS thread goes on.
TEST_F(ReadbackTest, AnAllocationFailureFailsTheReadbackAndTheThreadGoesOn)
{
	frames(1);
	s_downloadPixelLimit = 100;
	std::vector<uint8_t> px(8, 1);
	uint32_t w = 5, h = 5;
	EXPECT_FALSE(qvgsReadback(&px, &w, &h, 0, 0));
	EXPECT_EQ(w, 0u);
	EXPECT_TRUE(px.empty());
	EXPECT_FALSE(qvgsReadback(&px, &w, &h, 1280, 896));
	qvgsBurstArm(2, 640, 448);
	frames(2);
	std::vector<QvgsBurstFrame> got;
	ASSERT_TRUE(qvgsBurstTake(got));
	EXPECT_TRUE(got.empty());

	s_downloadPixelLimit = UINT64_MAX;
	frames(1);
	ASSERT_TRUE(qvgsReadback(&px, &w, &h, 640, 448));
	EXPECT_EQ(w, 640u);
	EXPECT_EQ(px.size(), 640u * 448 * 4);
}

TEST_F(ReadbackTest, BurstsInGsThreadMode)
{
	qvgsBurstArm(3, 0, 0);
	EXPECT_EQ(qvgsBurstPending(), 3);
	std::vector<QvgsBurstFrame> got;
	EXPECT_FALSE(qvgsBurstTake(got));
	const uint64_t first = qvgsDoneVsyncs() + 1;
	frames(5);
	ASSERT_TRUE(qvgsBurstTake(got));
	ASSERT_EQ(got.size(), 3u);
	for (size_t i = 0; i < got.size(); i++)
	{
		EXPECT_EQ(got[i].frame, first + i);
		EXPECT_EQ(got[i].field, static_cast<int32_t>(i & 1));
		EXPECT_GT(got[i].width, 0u);
		EXPECT_EQ(got[i].pixels.size(), size_t(got[i].width) * got[i].height * 4);
		EXPECT_TRUE(got[i].targets.empty()); // no hardware texture cache
	}
	// Taken: the list is empty now.
	ASSERT_TRUE(qvgsBurstTake(got));
	EXPECT_TRUE(got.empty());

	qvgsBurstArm(3, 640, 448);
	frames(3);
	ASSERT_TRUE(qvgsBurstTake(got));
	ASSERT_EQ(got.size(), 3u);
	for (const QvgsBurstFrame& f : got)
	{
		EXPECT_EQ(f.width, 640u);
		EXPECT_EQ(f.height, 448u);
	}

	// A count of 0 arms nothing but clears what was not taken.
	qvgsBurstArm(2, 0, 0);
	frames(1);
	qvgsBurstArm(0, 0, 0);
	EXPECT_EQ(qvgsBurstPending(), 0);
	ASSERT_TRUE(qvgsBurstTake(got));
	EXPECT_TRUE(got.empty());
}

TEST_F(ReadbackTest, PresentModeBurstWithoutACaptureHookIsCancelled)
{
	s_logLines = 0;
	qvgsBurstArm(5, -1, 0);
	EXPECT_EQ(qvgsBurstPending(), 0);
	EXPECT_EQ(s_logLines.load(), 1);
	std::vector<QvgsBurstFrame> got;
	EXPECT_TRUE(qvgsBurstTake(got));
	EXPECT_TRUE(got.empty());
	// Through the shell's log, and without one, the line has its prefix once.
	for (const QvgsLogCallback sink : {&qvOnGsLog, QvgsLogCallback{}})
	{
		qvgsSetLogCallback(sink);
		testsupport::StderrCapture errors;
		qvgsBurstArm(5, -1, 0);
		EXPECT_EQ(errors.finish(), "[qvgs] present-mode burst cancelled: the device has no back-buffer capture\n");
	}
}

// A long burst is written frame by frame as the vblanks come, and its CSV
// appears when it ends; nothing piles up in memory.
TEST_F(ReadbackTest, ALongBurstIsWrittenAsItComes)
{
	testsupport::TempDir dir;
	QvBridgeState state;
	state.shotDirectory = dir.path().string();
	state.burstCounter = 4;
	qvgsBurstArm(1000000, 0, 0);
	state.burstActive = true;
	auto count = [&](const std::string& prefix, const std::string& suffix) {
		int n = 0;
		for (const auto& e : std::filesystem::directory_iterator(dir.path()))
		{
			const std::string name = e.path().filename().string();
			n += name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
				 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
		}
		return n;
	};
	for (int i = 1; i <= 6; i++)
	{
		frames(1);
		state.vblankRecords.push_back({i, i & 1, 1, i, 0, 0, 0, 0, 0, 0, 0});
		qvWriteGsDebugDump(state);
		EXPECT_EQ(qvgsBurstHeldFrames(), 0u);
		qvWaitShotWriter();
		EXPECT_EQ(count("gb_04_", ".png"), i);
		EXPECT_EQ(count("gb_04_", ".tc.txt"), i);
	}
	EXPECT_TRUE(state.burstActive);
	EXPECT_FALSE(std::filesystem::exists(dir / "gb_04.csv")) << "published when the burst ends";
	qvgsBurstArm(0, 0, 0); // ends it
	qvWriteGsDebugDump(state);
	EXPECT_FALSE(state.burstActive);
	EXPECT_EQ(state.burstCounter, 5u);
	const std::string csv = testsupport::readFile(dir / "gb_04.csv");
	EXPECT_EQ(csv.rfind("vblank_frame,field,presented,present_seq,ns,pmode,smode2,dispfb1,display1,dispfb2,display2\n"
						"1,1,1,1,0,0,0,0,0,0,0\n2,0,1,2,0,",
				  0),
		0u)
		<< csv;
	EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
	EXPECT_EQ(count("", ".part"), 0);
}

// A run that ends inside a burst publishes the CSV rows written so far.
TEST_F(ReadbackTest, ABurstTheRunEndsInKeepsItsCsv)
{
	testsupport::TempDir dir;
	QvBridgeState state;
	state.shotDirectory = dir.path().string();
	state.burstCounter = 2;
	qvgsBurstArm(1000000, 0, 0);
	state.burstActive = true;
	for (int i = 1; i <= 2; i++)
	{
		frames(1);
		state.vblankRecords.push_back({i, 0, 1, i, 0, 0, 0, 0, 0, 0, 0});
		qvWriteGsDebugDump(state);
	}
	qvEndGsDiagnostics(state);
	qvgsBurstArm(0, 0, 0);
	EXPECT_FALSE(state.burstActive);
	EXPECT_EQ(state.burstCounter, 3u);
	const std::string csv = testsupport::readFile(dir / "gb_02.csv");
	EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
	EXPECT_FALSE(std::filesystem::exists(dir / "gb_02.csv.part"));
}

// Timed shots are encoded by the writer, not by the thread that asks: that
// thread returns while the writer is held, a shot asked for while one is
// pending is skipped, and stopping the writer leaves no file behind.
TEST_F(ReadbackTest, TimedShotsAreWrittenOffTheCallerOneAtATime)
{
	testsupport::TempDir dir;
	QvBridgeState state;
	state.shotDirectory = dir.path().string();
	frames(1);
	auto names = [&] {
		std::vector<std::string> out;
		for (const auto& e : std::filesystem::directory_iterator(dir.path()))
			out.push_back(e.path().filename().string());
		std::sort(out.begin(), out.end());
		return out;
	};
	const QvShotWriterCounts before = qvShotWriterCounts();
	qvHoldShotWriterForTesting(true);
	qvTakeGsScreenshot(state, 7);
	EXPECT_TRUE(names().empty());
	EXPECT_FALSE(qvShotWriterIdle());
	qvTakeGsScreenshot(state, 8);
	EXPECT_EQ(qvShotWriterCounts().skipped, before.skipped + 1);
	qvHoldShotWriterForTesting(false);
	qvWaitShotWriter();
	EXPECT_EQ(qvShotWriterCounts().written, before.written + 1);
	ASSERT_EQ(names(), std::vector<std::string>{"gs_000_t7s_f0.png"});
	// libpng reads back the picture the device showed.
	const std::string bytes = testsupport::readFile(dir / "gs_000_t7s_f0.png");
	PNGReader reader(bytes.data(), bytes.size());
	ASSERT_EQ(reader.ReadHeader(255), PNGReader::Header::Ok);
	std::vector<uint8_t> px(size_t(reader.Width()) * reader.Height() * 4);
	ASSERT_TRUE(reader.ReadRows(px.data(), size_t(reader.Width()) * 4));
	std::vector<uint8_t> current;
	qvgsRunOnGsThread([&] { current = static_cast<fakegs::FakeTexture*>(g_gs_device->GetCurrent())->bytes; });
	EXPECT_EQ(px, current);

	qvHoldShotWriterForTesting(true);
	qvTakeGsScreenshot(state, 9);
	qvStopShotWriter();
	qvHoldShotWriterForTesting(false);
	EXPECT_TRUE(qvShotWriterIdle());
	EXPECT_EQ(names(), std::vector<std::string>{"gs_000_t7s_f0.png"});
}

// Frames nobody takes stop being held at a bound, with one warning.
TEST_F(ReadbackTest, AnUntakenBurstHoldsABoundedAmount)
{
	s_logLines = 0;
	qvgsBurstArm(1000000, 0, 0);
	frames(1);
	ASSERT_EQ(qvgsBurstHeldFrames(), 1u);
	std::vector<QvgsBurstFrame> got;
	EXPECT_FALSE(qvgsBurstTakeReady(got));
	ASSERT_EQ(got.size(), 1u);
	const size_t frameBytes = got[0].pixels.size();
	const size_t fit = (size_t(256) << 20) / frameBytes;
	frames(static_cast<int>(fit) + 20);
	EXPECT_EQ(qvgsBurstHeldFrames(), fit);
	EXPECT_EQ(s_logLines.load(), 1);
	EXPECT_EQ(qvgsBurstPending(), 1000000 - 1 - static_cast<int32_t>(fit) - 20) << "dropped frames still count";
	qvgsBurstArm(0, 0, 0);
	EXPECT_EQ(qvgsBurstHeldFrames(), 0u);
}

TEST(QvgsReadbackClosed, ReturnsFalseAndLeavesTheOutputsAlone)
{
	std::vector<uint8_t> px(3, 7);
	uint32_t w = 9, h = 9;
	EXPECT_FALSE(qvgsReadback(&px, &w, &h, 0, 0));
	EXPECT_EQ(px.size(), 3u);
	EXPECT_EQ(w, 9u);
}
