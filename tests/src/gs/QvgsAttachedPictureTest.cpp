// The first-picture guest program (its image and sprites sent through PATH3)
// run as the shell runs it with the hardware GS attached with default
// settings, on lavapipe with the validation layer on: the attach line names
// Vulkan once, timed screenshots and a 3-frame burst with its CSV are
// written, and the pictures are held against the runtime's CPU back end
// picture of the same program within the renderers' tolerance. Each run is a
// fresh process, as the switches are read once.

#include "src/gs/QvGsBridge.h"
#include "src/gs/QvGsShotFiles.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/guest/FirstPicture.h"
#include "tests/support/TestSupport.h"

#include "runtime/kernel/KernelSyscalls.h"

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef GSFIRST_ELF
void registerGuestProgram_gsfirst(KW2Runtime* runtime);

namespace
{
	namespace fs = std::filesystem;
	constexpr int kW = 640, kH = 448;

	class Link final : public QvRuntimeLink
	{
	public:
		KW2Runtime runtime;
		bool initialize(const char* title) override { return runtime.initialize(title); }
		void applyPaths(const QvRuntimePaths&) override {}
		void setGuestMemoryLayout(uint32_t, uint32_t, uint32_t, uint32_t) override {}
		bool loadElf(const std::string& path) override { return runtime.loadELF(path.c_str()); }
		void run() override { runtime.run(); }
		void requestStop() override { runtime.requestStop(); }
		const uint8_t* guestRam() const override { return nullptr; }
		std::optional<uint64_t> vblankCount() const override { return std::nullopt; }
		void setVblankRate(int) override {}
		void closeGuestFiles() override {}
		KW2Runtime* kw2Runtime() override { return &runtime; }
	};

	std::atomic<uint32_t> s_doneAddress{0};
	// The run ends once the shot writer has written this many pictures.
	std::atomic<uint64_t> s_picturesWanted{1};

	// In the finished program's last call: waits a vblank at a time and comes
	// back here after each, so the kernel's vsyncs, and with them the
	// presents, go on until the pictures asked for are written.
	void holdThroughVblanks(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (runtime->stopRequested())
			return;
		if (qvShotWriterCounts().written >= s_picturesWanted.load())
		{
			runtime->requestStop();
			return;
		}
		ctx->r[GPR_RA].s64[0] = static_cast<int32_t>(s_doneAddress.load());
		kw2_syscalls::waitVsyncThen(rdram, ctx, runtime, 0);
	}

	// In the shell's order: initialise, attach, shot folder, load, run, shut
	// down. 3 when the run ended; other codes name the step that failed.
	int runAttached(const fs::path& shots)
	{
		envsw::set("KW2X_HEADLESS", "1");
		// Only a run that hangs lasts this long.
		envsw::set("KW2X_HEADLESS_SECONDS", "240");
		s_picturesWanted = static_cast<uint64_t>(envsw::integer("ATTACHED_PICTURES", 1));
		Link link;
		if (!link.initialize("test"))
			return 10;
		if (!qvHardwareGSAvailable())
			return 13;
		std::string error;
		if (!qvAttachHardwareGS(&link, nullptr, kW, kH, QvSettings(), &error))
		{
			std::fprintf(stderr, "attach: %s\n", error.c_str());
			return 14;
		}
		qvSetShotDirectory(shots.string(), static_cast<int>(envsw::integer("QV_SHOT_INTERVAL", 5)));
		if (!link.loadElf(GSFIRST_ELF))
			return 11;
		registerGuestProgram_gsfirst(&link.runtime);
		uint32_t done = 0;
		for (const kw2gen::ElfSymbol& sym : kw2gen::ElfImage::load(GSFIRST_ELF).symbols)
			if (sym.name == "guest_done")
				done = sym.address;
		s_doneAddress = done;
		if (!done || !replaceRecompiledFunction(&link.runtime, done, holdThroughVblanks))
			return 12;
		link.run();
		qvShutdownHardwareGS();
		return 3;
	}

	// One run in a fresh process (the switches are read once), until it has
	// written the given number of pictures; its output.
	std::string runChild(const fs::path& shots, const std::string& environment, int pictures = 1)
	{
		fs::create_directories(shots);
		// In the run's own folder: the runtime makes its memory-card folders there.
		const std::string dir = testsupport::shellQuote(shots.string());
		const testsupport::RunResult child = testsupport::runSelf(
			"cd " + dir + " && env QV_SHOT_DIR=" + dir + " QV_SHOT_INTERVAL=1 ATTACHED_PICTURES=" + std::to_string(pictures) + " " +
				environment,
			"AttachedPictureRun.DISABLED_Child");
		EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
		return child.output;
	}

	std::vector<fs::path> filesLike(const fs::path& dir, const std::string& prefix, const std::string& suffix)
	{
		std::vector<fs::path> out;
		for (const auto& e : fs::directory_iterator(dir))
		{
			const std::string name = e.path().filename().string();
			if (name.starts_with(prefix) && name.ends_with(suffix))
				out.push_back(e.path());
		}
		std::sort(out.begin(), out.end());
		return out;
	}

	std::string readText(const fs::path& p)
	{
		std::ifstream in(p);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	// Colour only: the CPU back end's heartbeat keeps the GS alpha, the
	// screenshots do not.
	std::vector<uint8_t> decodeRgb(const fs::path& png)
	{
		std::vector<uint8_t> out;
		EXPECT_TRUE(firstpicture::runCommand("ffmpeg -v error -i '" + png.string() + "' -f rawvideo -pix_fmt rgb24 -", out))
			<< png;
		return out;
	}

	// Within 2 per channel, with at most 0.5% of the pixels beyond that.
	void expectSamePicture(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, const fs::path& what)
	{
		ASSERT_EQ(want.size(), size_t(kW) * kH * 3);
		ASSERT_EQ(got.size(), want.size()) << what << " is not " << kW << "x" << kH;
		size_t beyond = 0, first = 0;
		for (size_t p = 0; p < want.size(); p += 3)
		{
			bool off = false;
			for (int c = 0; c < 3; c++)
				off |= std::abs(int(want[p + c]) - int(got[p + c])) > 2;
			if (off && beyond++ == 0)
				first = p / 3;
		}
		EXPECT_LE(beyond, size_t(kW) * kH / 200)
			<< what << ": " << beyond << " pixels differ, the first at " << first % kW << "," << first / kW;
	}

	class AttachedPicture : public ::testing::Test
	{
	protected:
		fs::path root;
		std::string validationLog;

		void SetUp() override
		{
			if (!firstpicture::toolsRun())
				TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ImageMagick's convert");
			VKTEST_SKIP_WITHOUT_LAVAPIPE();
			root = fs::temp_directory_path() / ("qvgs_attached_" + std::to_string(::getpid()));
			fs::remove_all(root);
			fs::create_directories(root);
			// The layer for every instance of the runs, logging to a file of
			// this suite's own.
			validationLog = (root / "validation.txt").string();
			const std::string settings = (root / "vk_layer_settings.txt").string();
			std::ofstream(settings) << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
									<< "khronos_validation.report_flags = error,warn\n"
									<< "khronos_validation.log_filename = " << validationLog << "\n";
			envsw::set("VK_LAYER_SETTINGS_PATH", settings.c_str());
			envsw::set("VK_ICD_FILENAMES", vktest::LavapipeIcd);
			envsw::set("VK_DRIVER_FILES", vktest::LavapipeIcd);
			envsw::set("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
		}
		void TearDown() override
		{
			envsw::unset("VK_INSTANCE_LAYERS");
			fs::remove_all(root);
		}
		void expectNoValidationMessages()
		{
			if (fs::exists(validationLog))
			{
				EXPECT_EQ(fs::file_size(validationLog), 0u) << readText(validationLog);
			}
		}
	};
} // namespace

TEST_F(AttachedPicture, LogsVulkanOnceAndWritesTimedScreenshotsAndABurstWithItsCsv)
{
	const fs::path shots = root / "shots";
	const std::string out = runChild(shots, "");
	const std::string line = "[qv] hardware GS attached (Vulkan, upscale 1x)\n";
	const size_t at = out.find(line);
	EXPECT_NE(at, std::string::npos) << out;
	EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
	// One a second until the first is written, at the display's size.
	const std::vector<fs::path> screenshots = filesLike(shots, "gs_", ".png");
	EXPECT_FALSE(screenshots.empty()) << "no timed screenshot in " << shots;
	for (const fs::path& f : screenshots)
		EXPECT_EQ(decodeRgb(f).size(), size_t(kW) * kH * 3) << f;
	expectNoValidationMessages();

	// An idle program presents nothing after its first frame: the burst
	// needs every vblank presented, and none dropped on a slow machine. It
	// takes the place of the screenshots.
	const fs::path burst = root / "burst";
	runChild(burst, "QV_SHOT_BURST=3 QV_GS_PRESENT_ALL=1 QV_GS_BLOCK=1", 3);
	EXPECT_TRUE(filesLike(burst, "gs_", ".png").empty());
	const std::vector<fs::path> frames = filesLike(burst, "gb_00_", ".png");
	ASSERT_EQ(frames.size(), 3u);
	for (const fs::path& f : frames)
		EXPECT_EQ(decodeRgb(f).size(), size_t(kW) * kH * 3) << f;
	EXPECT_EQ(filesLike(burst, "gb_00_", ".tc.txt").size(), 3u);

	std::istringstream csv(readText(burst / "gb_00.csv"));
	std::string row;
	ASSERT_TRUE(std::getline(csv, row));
	EXPECT_EQ(row, "vblank_frame,field,presented,present_seq,ns,pmode,smode2,dispfb1,display1,dispfb2,display2");
	int rows = 0;
	long long lastFrame = -1, lastSequence = -1;
	while (std::getline(csv, row))
	{
		long long frame = 0, field = 0, presented = 0, sequence = 0;
		ASSERT_EQ(std::sscanf(row.c_str(), "%lld,%lld,%lld,%lld", &frame, &field, &presented, &sequence), 4) << row;
		EXPECT_GT(frame, lastFrame) << row;
		EXPECT_EQ(presented, 1) << row;
		EXPECT_GT(sequence, lastSequence) << row;
		// The program's own PMODE, SMODE2, DISPFB1 and DISPLAY1.
		EXPECT_NE(row.find(",1,0,1400,1bf9ff01819282,"), std::string::npos) << row;
		lastFrame = frame;
		lastSequence = sequence;
		rows++;
	}
	EXPECT_GE(rows, 3);
	expectNoValidationMessages();
}

TEST_F(AttachedPicture, ScreenshotAndBurstEqualTheCpuBackEndsPicture)
{
	const fs::path cpu = root / "cpu";
	runChild(cpu, "QV_GS=cpu");
	const std::vector<fs::path> heartbeats = filesLike(cpu, "", ".png");
	ASSERT_FALSE(heartbeats.empty()) << "no heartbeat picture in " << cpu;
	const std::vector<uint8_t> want = decodeRgb(heartbeats.back());

	const fs::path shots = root / "shots";
	runChild(shots, "");
	const std::vector<fs::path> screenshots = filesLike(shots, "gs_", ".png");
	ASSERT_FALSE(screenshots.empty()) << "no timed screenshot in " << shots;
	expectSamePicture(want, decodeRgb(screenshots.back()), screenshots.back());

	const fs::path burst = root / "burst";
	runChild(burst, "QV_SHOT_BURST=3 QV_GS_PRESENT_ALL=1 QV_GS_BLOCK=1", 3);
	for (const fs::path& f : filesLike(burst, "gb_00_", ".png"))
		expectSamePicture(want, decodeRgb(f), f);
	expectNoValidationMessages();
}

// Run only as the child of the tests above: the shell's choice between the
// CPU back end and the attached hardware GS, on the shot folder it names.
TEST(AttachedPictureRun, DISABLED_Child)
{
	const std::optional<std::string> shots = envsw::value("QV_SHOT_DIR");
	ASSERT_TRUE(shots);
	if (envsw::isWord("QV_GS", "cpu"))
	{
		EXPECT_EQ(firstpicture::runHeadless(*shots, GSFIRST_ELF, registerGuestProgram_gsfirst), 3);
	}
	else
	{
		EXPECT_EQ(runAttached(*shots), 3);
	}
}
#endif
