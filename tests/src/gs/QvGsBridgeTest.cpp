// The bridge attached to a runtime on the fake device: the attach line, the
// GIF and vsync hooks, which vblanks queue a present, the register snapshot
// with its flicker merge, the screenshot schedule, and the choice between
// the hardware GS and the CPU back end.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolSkip.h"

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"

#include "runtime/KW2Runtime.h"
#include "runtime/gs/GSHostHooks.h"
#include "runtime/vif/Vif1Worker.h"
#include "runtime/CoreServices.h"

#include "GS/Renderers/Common/GS.h"

#include "common/EnvironmentSwitches.h"

#include "tests/support/LogSink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{
	enum Reg
	{
		PMODE = 0,
		SMODE1 = 1,
		SYNCV = 6,
		DISPFB1 = 7,
		DISPLAY1 = 8,
		DISPFB2 = 9,
		DISPLAY2 = 10,
		BGCOLOR = 14,
		CSR = 15,
		SIGLBLID = 19,
	};

	uint64_t at(const GSPrivRegSet& r, size_t offset)
	{
		uint64_t v;
		std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offset, 8);
		return v;
	}

	class BridgeTest : public ::testing::Test
	{
	protected:
		std::unique_ptr<qvgstest::IdleRuntimeLink> link = std::make_unique<qvgstest::IdleRuntimeLink>();

		void SetUp() override
		{
			ASSERT_TRUE(link->runtime.memory.initialize(0x10000));
			GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> { return std::make_unique<fakegs::FakeDevice>(); });
		}
		void TearDown() override
		{
			qvShutdownHardwareGS();
			GSSetDeviceFactory(nullptr);
			qvBridgeState().runtime = nullptr;
		}
		uint64_t* regs() { return link->runtime.memory.gsPrivRegisters(); }
		std::string attach(QvSettings s = QvSettings())
		{
			s.upscale = 2;
			testing::internal::CaptureStdout();
			std::string error;
			const bool ok = qvAttachHardwareGS(link.get(), nullptr, 1280, 720, s, &error);
			const std::string out = testing::internal::GetCapturedStdout();
			EXPECT_TRUE(ok) << error;
			return out;
		}
		bool vblank(uint32_t field = 0)
		{
			auto job = std::make_unique<QvVsyncJob>();
			job->field = static_cast<int32_t>(field);
			qvSnapshotDisplayRegisters(qvBridgeState(), job->registers);
			return qvPresentGsFrame(job.release());
		}
	};
} // namespace

TEST_F(BridgeTest, TheAttachLineGivesTheUpscaleInForceOnACpuDevice)
{
	GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> {
		auto device = std::make_unique<fakegs::FakeDevice>();
		device->MutableFeatures().cpu_device = true;
		return device;
	});
	// At 720 lines the program picks 2x itself, which a CPU device drops; a user's 2x stays.
	const struct
	{
		int setting;
		const char* line;
	} rows[] = {{0, "upscale 1x)"}, {2, "upscale 2x)"}};
	for (const auto& row : rows)
	{
		QvSettings s;
		s.upscale = row.setting;
		testing::internal::CaptureStdout();
		std::string error;
		EXPECT_TRUE(qvAttachHardwareGS(link.get(), nullptr, 1280, 720, s, &error)) << error;
		const std::string out = testing::internal::GetCapturedStdout();
		EXPECT_NE(out.find(row.line), std::string::npos) << "setting " << row.setting << ": " << out;
		qvShutdownHardwareGS();
	}
}

TEST_F(BridgeTest, AttachOpensTheGsThreadAndInstallsTheHooks)
{
	// The settings ask for Direct3D 11; the line names the device that opened.
	const std::string line = attach();
	EXPECT_NE(line.find("[qv] hardware GS attached (Vulkan, upscale 2x)\n"), std::string::npos) << line;
	EXPECT_TRUE(qvgsIsOpen());
	EXPECT_TRUE(qvBridgeState().attached.load());
	EXPECT_EQ(gsHostHooks()->active, 1);
	EXPECT_EQ(gsHostHooks()->skipCpuBackendDraw, 1);

	qvShutdownHardwareGS();
	EXPECT_FALSE(qvgsIsOpen());
	EXPECT_EQ(gsHostHooks()->active, 0);
	EXPECT_EQ(gsHostHooks()->packetCallback, nullptr);
	qvShutdownHardwareGS(); // a second time does nothing
	// A vblank after shutdown frees its job and queues nothing.
	EXPECT_FALSE(vblank());
}

TEST_F(BridgeTest, CpuBackendDrawSwitchKeepsThePacketsGoing)
{
	const struct
	{
		const char* value;
		uint8_t skip;
	} cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"1", 0}, {"12", 0}};
	for (const auto& c : cases)
	{
		if (c.value)
			envsw::set("QV_SW_GS", c.value);
		attach();
		EXPECT_EQ(gsHostHooks()->skipCpuBackendDraw, c.skip) << (c.value ? c.value : "unset");
		qvShutdownHardwareGS();
		envsw::unset("QV_SW_GS");
	}
}

TEST_F(BridgeTest, FailedOpenLeavesItDetached)
{
	GSSetDeviceFactory([](GSRenderAPI) { return std::unique_ptr<GSDevice>(); });
	std::string error;
	EXPECT_FALSE(qvAttachHardwareGS(link.get(), nullptr, 640, 480, QvSettings(), &error));
	EXPECT_NE(error.find("Failed to create render device"), std::string::npos) << error;
	EXPECT_FALSE(qvBridgeState().attached.load());
	EXPECT_EQ(gsHostHooks()->active, 0);
}

TEST_F(BridgeTest, WhichVblanksQueueAPresent)
{
	attach();
	// The order matters: the bridge's present state lives for the process.
	const uint64_t q[2] = {0x8000, 0};
	struct Step
	{
		const char* what;
		void (*change)(uint64_t* regs);
		bool packet;
		bool presents;
	};
	const Step steps[] = {
		{"first vblank", [](uint64_t*) {}, false, true},
		{"idle vblank", [](uint64_t*) {}, false, false},
		{"still idle", [](uint64_t*) {}, false, false},
		{"BGCOLOR alone", [](uint64_t* r) { r[BGCOLOR] = 0x102030; }, false, true},
		{"CSR alone", [](uint64_t* r) { r[CSR] = 0x8; }, false, false},
		{"SIGLBLID alone", [](uint64_t* r) { r[SIGLBLID] = 0x55; }, false, false},
		{"a GIF packet", [](uint64_t*) {}, true, true},
		{"idle again", [](uint64_t*) {}, false, false},
	};
	for (const Step& s : steps)
	{
		s.change(regs());
		if (s.packet)
			qvOnGsGifPacket(1, reinterpret_cast<const uint8_t*>(q), 16);
		// The GS thread has caught up, so no present is dropped for a full queue.
		qvgsRunOnGsThread([] {});
		EXPECT_EQ(vblank(), s.presents) << s.what;
	}
	EXPECT_EQ(qvPacketsSincePresent(), 0u);
	EXPECT_EQ(qvPathPackets(1) >= 1, true);
}

TEST_F(BridgeTest, AFullQueueDropsThePresentAndTheNextVblankRetries)
{
	QvSettings s;
	attach(s);
	ASSERT_EQ(qvgsVsyncQueueDepth(), 1);
	qvgstest::GsGate gate;
	gate.hold();
	const uint64_t q[2] = {0x8000, 0};
	int presented = 0, dropped = 0;
	for (int i = 0; i < 4; i++)
	{
		qvOnGsGifPacket(2, reinterpret_cast<const uint8_t*>(q), 16);
		(vblank() ? presented : dropped)++;
	}
	// Two fit behind the held thread (limit one, one more may wait), the rest drop.
	EXPECT_EQ(presented, 2);
	EXPECT_EQ(dropped, 2);
	EXPECT_GT(qvPacketsSincePresent(), 0u);
	gate.release();
	qvgsRunOnGsThread([] {});
	EXPECT_TRUE(vblank());
	EXPECT_EQ(qvPacketsSincePresent(), 0u);
}

TEST_F(BridgeTest, SnapshotDefaultsAndTheFlickerMerge)
{
	QvBridgeState& state = qvBridgeState();
	state.runtime = &link->runtime;
	constexpr uint64_t dispfb = 0x1400 | (uint64_t(0) << 43);
	constexpr uint64_t display = 0x0000027F00000000ull;
	auto dh = [](uint64_t v) { return uint64_t(v) << 44; };
	auto dby = [](uint64_t v) { return uint64_t(v) << 43; };
	struct Case
	{
		const char* what;
		uint64_t pmode, dispfb1, display1, dispfb2, display2;
		bool merged;
	};
	const Case cases[] = {
		{"one line apart", 3, dispfb, display | dh(223), dispfb | dby(1), display | dh(222), true},
		{"same lines", 3, dispfb, display | dh(223), dispfb, display | dh(223), true},
		{"only EN1", 1, dispfb, display | dh(223), dispfb | dby(1), display | dh(222), false},
		{"DH of circuit 1 one less", 3, dispfb, display | dh(222), dispfb | dby(1), display | dh(223), false},
		{"other buffer", 3, dispfb, display | dh(223), (dispfb + 1) | dby(1), display | dh(222), false},
		{"DBY two apart", 3, dispfb, display | dh(223), dispfb | dby(2), display | dh(222), false},
	};
	for (const Case& c : cases)
	{
		uint64_t* r = regs();
		r[PMODE] = c.pmode;
		r[DISPFB1] = c.dispfb1;
		r[DISPLAY1] = c.display1;
		r[DISPFB2] = c.dispfb2;
		r[DISPLAY2] = c.display2;
		GSPrivRegSet out = {};
		qvSnapshotDisplayRegisters(state, out);
		EXPECT_EQ(at(out, 0x90), c.merged ? c.dispfb1 : c.dispfb2) << c.what;
		EXPECT_EQ(at(out, 0xA0), c.merged ? c.display1 : c.display2) << c.what;
	}

	GSPrivRegSet out = {};
	regs()[SMODE1] = 0;
	regs()[SYNCV] = 0;
	regs()[SIGLBLID] = 0xABCDEF;
	qvSnapshotDisplayRegisters(state, out);
	EXPECT_EQ(at(out, 0x10), 0x740834504ull);
	EXPECT_EQ(at(out, 0x60), 0xC7800601A01801ull);
	EXPECT_EQ(at(out, 0x1080), 0xABCDEFull);
	regs()[SMODE1] = 0x1234;
	qvSnapshotDisplayRegisters(state, out);
	EXPECT_EQ(at(out, 0x10), 0x1234u);
}

TEST_F(BridgeTest, ShotDirectorySchedule)
{
	const std::filesystem::path root = std::filesystem::temp_directory_path() / ("qv_shots_" + std::to_string(::getpid()));
	std::filesystem::remove_all(root);
	QvBridgeState& state = qvBridgeState();

	qvSetShotDirectory((root / "a" / "b").string(), 0);
	EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
	EXPECT_EQ(state.shotIntervalSeconds, 1);
	EXPECT_EQ(state.nextShotTimeNs - state.startTimeNs, 1'000'000'000);
	qvSetShotDirectory("", -4);
	EXPECT_EQ(state.shotIntervalSeconds, 1);
	EXPECT_TRUE(state.shotDirectory.empty());

	// A file, and a folder that cannot be made under one: said once, and the
	// run goes on without shots.
	std::ofstream(root / "file") << "x";
	for (const std::filesystem::path& bad : {root / "file", root / "file" / "sub"})
	{
		testsupport::LogSink log;
		EXPECT_NO_THROW(qvSetShotDirectory(bad.string(), 5));
		EXPECT_TRUE(state.shotDirectory.empty()) << bad;
		const std::string said = "[qv] QV_SHOT_DIR: cannot make the folder " + bad.string() + " (";
		const std::string w = log.warnings();
		EXPECT_NE(w.find(said), std::string::npos) << w;
		EXPECT_EQ(w.find("[qv] ", w.find(said) + 1), std::string::npos) << w;
	}
	qvSetShotDirectory("", 5);
	std::filesystem::remove_all(root);
}

// Run only as the child of the next test, with QV_GS_PRESENT_ALL and
// QV_GS_BLOCK set before its first vblank.
TEST_F(BridgeTest, DISABLED_PresentSwitchesChild)
{
	attach();
	EXPECT_TRUE(vblank());
	qvgsRunOnGsThread([] {});
	// Nothing changed, and still a command is queued.
	EXPECT_TRUE(vblank());
	EXPECT_TRUE(vblank());
	// With the GS thread held, blocking presents wait rather than drop.
	qvgstest::GsGate gate;
	gate.hold();
	std::thread releaser([&] {
		while (qvgsQueuedVsyncs() < 2)
			std::this_thread::yield();
		gate.release();
	});
	int presented = 0;
	for (int i = 0; i < 4; i++)
		presented += vblank() ? 1 : 0;
	EXPECT_EQ(presented, 4);
	releaser.join();
}

TEST(BridgeSwitches, PresentAllAndBlock)
{
	const testsupport::RunResult child = testsupport::runSelf("env QV_GS_PRESENT_ALL=1 QV_GS_BLOCK=1", "*PresentSwitchesChild");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
}

// Run only as the child of the next test, with QV_GS_PRESENT_ALL and
// QV_GS_BLOCK set: the vblanks come from the game thread's hook and their
// presents run on the VIF1 worker, as in the shell.
TEST_F(BridgeTest, DISABLED_HeldPresentsChild)
{
	envsw::unset("KW2X_VIF1_THREAD");
	// The worker runs threaded only beside a VU1; these frames run no programs.
	Vu1Backend vu1;
	vu1.start = [](uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {};
	vu1.resume = [](uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {};
	setVu1Backend(vu1);
	testing::internal::CaptureStderr();
	configureVif1Worker(link->runtime);
	testing::internal::GetCapturedStderr();
	ASSERT_TRUE(isVif1WorkerThreaded());
	attach();
	const uint64_t before = qvgsDoneVsyncs();
	constexpr uint32_t kFrames = 24;
	std::atomic<bool> done{false};
	uint64_t mostQueued = 0;
	{
		qvgstest::GsGate gate;
		gate.hold();
		std::thread frames([&] {
			for (uint32_t i = 0; i < kFrames; i++)
			{
				qvOnGsVsync(i + 1, i & 1);
				const Vif1WorkerCounts c = vif1WorkerCounts();
				mostQueued = std::max(mostQueued, c.submitted - c.completed);
			}
			done.store(true);
		});
		// With the GS thread held the vblanks stop at a held present rather
		// than queue all of them behind it.
		while (!done.load() && qvHeldVblanks() == 0)
			std::this_thread::yield();
		EXPECT_FALSE(done.load());
		gate.release();
		frames.join();
	}
	// The present being run and the one the vblank just queued at most.
	EXPECT_LE(mostQueued, 2u);
	vif1WorkerDrain();
	qvgsRunOnGsThread([] {});
	EXPECT_EQ(qvgsDoneVsyncs() - before, kFrames);
	qvShutdownHardwareGS();
	stopVif1Worker();
	setVu1Backend(Vu1Backend{});
}

TEST(BridgeSwitches, HeldPresentsPresentEveryFrameAndEnd)
{
	const testsupport::RunResult child = testsupport::runSelf("env QV_GS_PRESENT_ALL=1 QV_GS_BLOCK=1", "*HeldPresentsChild");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
}

// Run only as the child of the next test: what the shell would choose.
TEST(HardwareGsChoice, DISABLED_Child)
{
	std::printf("hardware GS: %s\n", qvHardwareGSAvailable() ? "yes" : "no");
}

TEST(HardwareGsChoice, VulkanWhenTheLoaderListsADeviceElseTheCpuBackEnd)
{
	constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
	if (!std::filesystem::exists(kLavapipe))
	{
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");
	}
	const struct
	{
		const char* icd;
		const char* answer;
		const char* says;
	} cases[] = {
		{kLavapipe, "hardware GS: yes\n", nullptr},
		{"/nonexistent/brontal_icd.json", "hardware GS: no\n",
			"no Vulkan instance could be made; the runtime's CPU back end draws the picture."},
	};
	for (const auto& c : cases)
	{
		const testsupport::RunResult child = testsupport::runSelf(
			std::string("env VK_ICD_FILENAMES=") + c.icd + " VK_DRIVER_FILES=" + c.icd, "HardwareGsChoice.DISABLED_Child");
		const std::string& out = child.output;
		EXPECT_EQ(child.exitCode, 0) << out;
		EXPECT_NE(out.find(c.answer), std::string::npos) << c.icd << "\n" << out;
		if (c.says)
		{
			EXPECT_NE(out.find(c.says), std::string::npos) << out;
		}
	}
}
