#include "src/launcher/QvLauncher.h"
#include "src/support/QvTestSupport.h"

#include "src/QvFieldOfView.h"
#include "src/launcher/QvLauncherLive.h"

#include "imgui.h"

#include <gtest/gtest.h>
#include <png.h>

namespace
{
	class QvLauncherTest : public ::testing::Test
	{
	protected:
		void SetUp() override { qvSetSettingsPathForTesting(dir / "brontal.ini"); }
		void TearDown() override { qvSetSettingsPathForTesting({}); }
		qvtest::TempDir dir;
	};

	// One page frame without a renderer: enough to run the page's logic.
	void drawOneFrame(QvLauncherState& state)
	{
		ImGui::CreateContext();
		ImGuiIO& io = ImGui::GetIO();
		io.IniFilename = nullptr;
		io.DisplaySize = ImVec2(900, 760);
		unsigned char* pixels;
		int w, h;
		io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
		ImGui::NewFrame();
		qvDrawLauncher(state, nullptr);
		ImGui::Render();
		ImGui::DestroyContext();
	}
} // namespace

TEST_F(QvLauncherTest, OffscreenRenderWritesAPngThatDecodesAndLeavesTheSettingsAlone)
{
	QvSettings settings;
	const std::string png = (dir / "launcher.png").string();
	ASSERT_TRUE(qvRenderLauncherOffscreen(settings, png)) << SDL_GetError();

	png_image image{};
	image.version = PNG_IMAGE_VERSION;
	ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0) << image.message;
	image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
	ASSERT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0) << image.message;
	EXPECT_EQ(image.width, 900u);
	EXPECT_EQ(image.height, 760u);
	// Not a blank picture: the page draws text and controls on the background.
	size_t differing = 0;
	for (size_t i = 0; i + 3 < rgba.size(); i += 4)
		differing += rgba[i] != rgba[0] || rgba[i + 1] != rgba[1] || rgba[i + 2] != rgba[2];
	EXPECT_GT(differing, 1000u);
	// The file says its colours are sRGB, before its pixels.
	const std::string bytes = qvtest::readFile(png);
	EXPECT_LT(bytes.find("sRGB"), bytes.find("IDAT"));
	EXPECT_FALSE(std::filesystem::exists(dir / "brontal.ini"));
}

TEST_F(QvLauncherTest, ClosingTheWindowQuitsAndSaves)
{
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Event quit{};
	quit.type = SDL_QUIT;
	SDL_PushEvent(&quit);
	QvSettings settings;
	settings.isoPath = "/no/such.iso";
	EXPECT_FALSE(qvRunLauncher(settings));
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	EXPECT_NE(qvtest::readFile(dir / "brontal.ini").find("ISO=/no/such.iso\r\n"), std::string::npos);
}

TEST_F(QvLauncherTest, TheFirstFrameChecksTheDiscAndTakesAChosenPath)
{
	QvSettings settings;
	QvLauncherState state(settings);
	drawOneFrame(state);
	EXPECT_EQ(state.discMessage, "No disc image selected.");
	EXPECT_FALSE(state.discAccepted);
	EXPECT_EQ(state.lastCheckedPath, "");

	const std::string chosen = (dir / "chosen.iso").string();
	const char* list[] = {chosen.c_str(), nullptr};
	qvOnIsoChosen(&state, list, 0);
	EXPECT_TRUE(state.pendingPath.empty()) << "a state that is not live is not touched";
	{
		QvLauncherLive live(&state);
		qvOnIsoChosen(&state, list, 0);
	}
	EXPECT_EQ(state.pendingPath, chosen);
	drawOneFrame(state);
	EXPECT_EQ(settings.isoPath, chosen);
	EXPECT_EQ(state.discMessage, "Can't use this file: cannot read the file.");
	const char* cancelled[] = {nullptr};
	qvOnIsoChosen(&state, cancelled, 0);
	qvOnIsoChosen(&state, nullptr, 0);
}

TEST_F(QvLauncherTest, ThePathBoxEditsPathsOfAnyLength)
{
	// The user tabs into the path box (which selects its text) and types a
	// path longer than any fixed buffer would hold.
	QvSettings settings;
	settings.isoPath = "/old.iso";
	QvLauncherState state(settings);
	ImGui::CreateContext();
	ImGuiIO& io = ImGui::GetIO();
	io.IniFilename = nullptr;
	io.DisplaySize = ImVec2(900, 760);
	io.KeyMap[ImGuiKey_Tab] = 1;
	unsigned char* pixels;
	int w, h;
	io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
	const std::string typed = "/" + std::string(3000, 'd') + "/game.iso";
	for (int frame = 0; frame < 6; ++frame)
	{
		io.KeysDown[1] = frame == 1;
		if (frame == 4)
		{
			for (char c : typed)
				io.AddInputCharacter(static_cast<unsigned char>(c));
		}
		ImGui::NewFrame();
		qvDrawLauncher(state, nullptr);
		ImGui::Render();
	}
	ImGui::DestroyContext();
	EXPECT_EQ(settings.isoPath.size(), typed.size());
	EXPECT_EQ(settings.isoPath, typed);
}

TEST(QvLauncher, DisplaySizesPresetsAndTheFovSlider)
{
	using Sizes = std::vector<std::pair<int32_t, int32_t>>;
	EXPECT_EQ(qvDistinctDisplaySizes({}), (Sizes{{1920, 1080}, {2560, 1440}, {3840, 2160}, {1280, 720}}));
	EXPECT_EQ(qvDistinctDisplaySizes({{1920, 1080}, {1280, 720}, {1920, 1080}}), (Sizes{{1920, 1080}, {1280, 720}}));

	QvSettings s;
	s.anisotropy = 3;
	s.renderDistance = 2;
	s.fieldOfView = 100;
	qvApplySharpPreset(s);
	EXPECT_EQ(s.anisotropy, 16);
	EXPECT_EQ(s.renderDistance, 2.0f) << "left unchanged";
	EXPECT_EQ(s.fieldOfView, 100.0f);
	qvApplyOriginalPreset(s);
	EXPECT_FALSE(s.sharpScaling);
	EXPECT_EQ(s.sharpen, 0);
	EXPECT_TRUE(s.glow && s.motionBlur && s.noiseFilter && s.lensBlur);
	EXPECT_EQ(s.fieldOfView, 0.0f);
	EXPECT_EQ(s.anisotropy, 16);

	EXPECT_NEAR(qvDefaultWorldFov(), 87.08f, 0.01f);
	EXPECT_NEAR(qvDefaultWeaponFov(), 72.73f, 0.01f);
	EXPECT_EQ(qvFovSliderValue(87.3f, qvDefaultWorldFov()), 0.0f);
	EXPECT_EQ(qvFovSliderValue(101.6f, qvDefaultWorldFov()), 102.0f);
}
