// The demonstration's second scene, booted from a disc image made by
// xorriso with SCENE.CFG on it, drawn by the hardware renderer on lavapipe
// under the validation layer and, once the shell has handed the GS thread
// over, by the software renderer. SCENE.CFG holds one pose for the whole
// run, so the hardware renderer's picture before the switch and the
// software renderer's last one show the same frame of the animation: they
// must agree within the renderers' tolerance. One row per chosen frame.
// Every vsync is handed to the GS thread (QV_GS_BLOCK): a vsync dropped while
// the software renderer starts up would leave its last picture one merged
// before it drew a frame of its own.

#include "e2e/DemoDisc.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"
#include "tools/kw2gen/ElfImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
	namespace fs = std::filesystem;
	using testsupport::shellQuote;

	constexpr int kWidth = 640;
	constexpr int kHeight = 448;
	// The shell switches renderers at the 30th pad read; the run goes on past it.
	constexpr uint32_t kFrames = 40;
	constexpr uint32_t kTrianglesPerFrame = 4 * 16 * 32;
	constexpr int kTolerance = 2;
	constexpr double kOutliers = 0.005;
	// The scene's clear colour.
	constexpr uint8_t kClear[3] = {0x18, 0x28, 0x40};

	using demodisc::kLavapipeIcd;
	using demodisc::kValidationLayer;
	using demodisc::le32;

	uint32_t symbol(const kw2gen::ElfImage& elf, const std::string& name)
	{
		const std::optional<uint32_t> at = demodisc::symbolAddress(elf, name);
		if (!at)
			ADD_FAILURE() << "no symbol " << name;
		return at.value_or(0);
	}

	// The shell's binary PPM as RGB bytes; empty when it is not one.
	std::vector<uint8_t> readPpm(const fs::path& file)
	{
		const std::string bytes = testsupport::readFile(file);
		const std::string header = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
		if (bytes.size() != header.size() + static_cast<size_t>(kWidth) * kHeight * 3 || bytes.compare(0, header.size(), header) != 0)
		{
			ADD_FAILURE() << file << " is not a " << kWidth << "x" << kHeight << " picture";
			return {};
		}
		return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(header.size()), bytes.end());
	}

	struct Difference
	{
		size_t beyond = 0, first = 0;
	};
	Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
	{
		Difference d;
		for (size_t px = 0; px < a.size() / 3; ++px)
		{
			bool differs = false;
			for (size_t c = 0; c < 3; ++c)
				differs |= std::abs(static_cast<int>(a[px * 3 + c]) - static_cast<int>(b[px * 3 + c])) > kTolerance;
			if (differs && d.beyond++ == 0)
				d.first = px;
		}
		return d;
	}

	// The share of pixels the scene drew over its clear, and how many colours.
	double coveredShare(const std::vector<uint8_t>& rgb, size_t* colours)
	{
		size_t covered = 0;
		std::set<uint32_t> seen;
		for (size_t px = 0; px < rgb.size() / 3; ++px)
		{
			const uint8_t* p = &rgb[px * 3];
			covered += p[0] != kClear[0] || p[1] != kClear[1] || p[2] != kClear[2];
			seen.insert(static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]);
		}
		*colours = seen.size();
		return static_cast<double>(covered) / static_cast<double>(rgb.size() / 3);
	}

	class SceneEndToEnd : public ::testing::TestWithParam<uint32_t>
	{
	};
} // namespace

TEST_P(SceneEndToEnd, SoftwareRendererAndVulkanAgreeOnTheChosenFrame)
{
	if (!testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso is needed");
	if (!fs::exists(kLavapipeIcd) || !fs::exists(kValidationLayer))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers) and VK_LAYER_KHRONOS_validation (vulkan-validationlayers)");
	const uint32_t pose = GetParam();
	testsupport::TempDir dir;
	const fs::path tree = dir / "disc", run = dir / "run", iso = dir / "scene.iso", ram = dir / "ram.bin";
	demodisc::writeBootFiles(tree);
	testsupport::writeFile(tree / "TEXTURE.RAW", std::string(64 * 64 * 4, '\x40'));
	testsupport::writeFile(tree / "DEMO.VAG", demodisc::sceneVag());
	testsupport::writeFile(tree / "DEMO.CFG", le32(kFrames));
	testsupport::writeFile(tree / "SCENE.CFG", le32(pose) + le32(1));
	ASSERT_EQ(testsupport::run(demodisc::isoCommand(tree, iso) + " 2>&1").exitCode, 0);

	const fs::path validation = dir / "validation.txt";
	fs::create_directories(run);
	const std::string command = "cd " + shellQuote(run.string()) +
								" && env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KW2X_HEADLESS=1 KW2X_HEADLESS_SECONDS=240"
								" QV_UPSCALE=1 QV_GS_BLOCK=1 QV_MC_ROOT=" +
								shellQuote((dir / "cards").string()) + " QV_DUMP_RAM=" + shellQuote(ram.string()) +
								demodisc::validationEnvironment(dir.path()) + " " + shellQuote(DEMO_SHELL) + " --software-gs --iso " +
								shellQuote(iso.string()) + " >" + shellQuote((dir / "log.txt").string()) + " 2>&1";
	const int status = std::system(command.c_str());
	const std::string log = testsupport::readFile(dir / "log.txt");
	ASSERT_EQ(status, 0) << log;
	EXPECT_NE(log.find("hardware GS attached (Vulkan, upscale 1x)"), std::string::npos) << log;
	EXPECT_NE(log.find("[demo] the software renderer takes over"), std::string::npos) << log;
	EXPECT_NE(log.find("[demo] the GS thread ends with the renderer \"Software\""), std::string::npos) << log;
	ASSERT_TRUE(fs::exists(validation)) << "the validation layer did not load";
	EXPECT_EQ(testsupport::readFile(validation), "");

	// The scene drew every frame, and the program ran to its status word.
	const std::vector<uint8_t> memory = testsupport::readBytes(ram);
	ASSERT_EQ(memory.size(), 0x2000000u) << log;
	const kw2gen::ElfImage elf = kw2gen::ElfImage::load(DEMO_ELF);
	EXPECT_EQ(demodisc::ramWord(memory, symbol(elf, "g_scene_frames")), kFrames);
	EXPECT_EQ(demodisc::ramWord(memory, symbol(elf, "g_scene_triangles")), kFrames * kTrianglesPerFrame);
	const uint32_t count = demodisc::ramWord(memory, symbol(elf, "g_result_count"));
	ASSERT_GT(count, 0u);
	EXPECT_EQ(demodisc::ramWord(memory, symbol(elf, "g_results") + 4 * (count - 1)), 0x600d0000u | kFrames);

	const std::vector<uint8_t> hardware = readPpm(run / "hardware.ppm"), software = readPpm(run / "software.ppm");
	ASSERT_FALSE(hardware.empty());
	ASSERT_FALSE(software.empty());
	// A blank frame on both sides would agree too: the tori cover a good part
	// of the screen in many shades.
	size_t colours = 0;
	EXPECT_GT(coveredShare(hardware, &colours), 0.1);
	EXPECT_GT(colours, 1000u);
	const Difference d = compare(software, hardware);
	if (HasFailure() || d.beyond > kOutliers * kWidth * kHeight)
	{
		// Kept for a look once the temporary folder is gone.
		for (const char* name : {"hardware", "software"})
		{
			const fs::path kept = fs::path(::testing::TempDir()) / ("scene_frame" + std::to_string(pose) + "_" + name + ".ppm");
			std::error_code ec;
			fs::copy_file(run / (std::string(name) + ".ppm"), kept, fs::copy_options::overwrite_existing, ec);
			std::printf("kept %s\n", kept.c_str());
		}
	}
	EXPECT_LE(static_cast<double>(d.beyond), kOutliers * kWidth * kHeight)
		<< d.beyond << " pixels differ, the first at " << d.first % kWidth << "," << d.first / kWidth << ": software "
		<< int(software[d.first * 3]) << "," << int(software[d.first * 3 + 1]) << "," << int(software[d.first * 3 + 2])
		<< ", hardware " << int(hardware[d.first * 3]) << "," << int(hardware[d.first * 3 + 1]) << ","
		<< int(hardware[d.first * 3 + 2]);
}

// The first frame, one in the middle of the 600 and the last.
INSTANTIATE_TEST_SUITE_P(Frames, SceneEndToEnd, ::testing::Values(0u, 300u, 599u),
	[](const auto& info) { return "Frame" + std::to_string(info.param); });
