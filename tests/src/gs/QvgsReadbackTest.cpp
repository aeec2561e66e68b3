// Readbacks and burst captures on the fake device, with a renderer that
// shows one known picture: the current output, snapshots at a size, bursts
// of both GS-thread sizes, and a present-mode burst the device cannot serve.

#include "src/gs/Qvgs.h"

#include "tests/GS/renderers/FakeDevice.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/TestSupport.h"

#include "src/gs/QvGsBridge.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

namespace
{
	constexpr int kW = 640, kH = 448;

	u32 pattern(int x, int y)
	{
		return 0xFF000000u | static_cast<u32>(x & 0xFF) | (static_cast<u32>(y & 0xFF) << 8) | (0x40u << 16);
	}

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
				auto d = std::make_unique<fakegs::FakeDevice>();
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
