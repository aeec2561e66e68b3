// SMAA through the Vulkan device a Direct3D 11 choice opens, with the options
// the launcher's default settings build (SMAA on): the GS thread on lavapipe
// with the validation layer, the device's FXAA pass over a staircase read
// back, and the frames' post-processing reaching it. A straight edge stays; the steps get the ramps of
// the line through their middles, as the shader library draws them.

#include "src/QvSettings.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsLavapipeSuite.h"
#include "tests/src/gs/QvgsTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace
{
	constexpr int kW = 640, kH = 448;

	// Black above, white below; the first white row is 200 + x / 8 over the
	// middle of the picture, a straight edge at row 100 in its left quarter
	// (whose end at the corner is a long step of its own).
	int FirstWhite(int x) { return x < 160 ? 100 : 200 + (x - 160) / 8; }
	u32 Picture(int x, int y) { return y >= FirstWhite(x) ? 0xFFFFFFFFu : 0xFF000000u; }

	bool IsReport(ConsoleColour colour, std::string_view line)
	{
		return (line.find("VK: debug report") != std::string_view::npos && (colour == Color_StrongRed || colour == Color_StrongOrange)) ||
			(line.find("SMAA") != std::string_view::npos && colour == Color_StrongRed);
	}

	class SmaaOnVulkan : public qvgstest::LavapipeSuite
	{
	protected:
		static void SetUpTestSuite() { OpenSuite(kW, kH, Picture, "qvgs_smaa_vulkan_cache", IsReport); }

		// The device's FXAA pass over the picture, as a frame's post-processing
		// runs it; the green channel of what it drew.
		static std::vector<u8> FxaaPass()
		{
			std::vector<u8> g;
			qvgsRunOnGsThread([&g] {
				GSDevice* dev = g_gs_device.get();
				const GSRect rect{0, 0, kW, kH};
				std::vector<u32> px(static_cast<size_t>(kW) * kH);
				for (int y = 0; y < kH; y++)
					for (int x = 0; x < kW; x++)
						px[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = Picture(x, y);
				GSTexture* src = dev->CreateRenderTarget(kW, kH, GSTexture::Format::Color, false);
				GSTexture* dst = dev->CreateRenderTarget(kW, kH, GSTexture::Format::Color, false);
				std::unique_ptr<GSDownloadTexture> down(dev->CreateDownloadTexture(kW, kH, GSTexture::Format::Color));
				ASSERT_TRUE(src && dst && down);
				ASSERT_TRUE(src->Update(rect, px.data(), kW * 4));
				src->SetState(GSTexture::State::Valid);
				dev->DoFXAA(src, dst);
				down->CopyFromTexture(rect, dst, rect, 0);
				down->Flush();
				ASSERT_TRUE(down->Map(rect));
				g.resize(static_cast<size_t>(kW) * kH);
				for (int y = 0; y < kH; y++)
					for (int x = 0; x < kW; x++)
						g[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = down->GetMapPointer()[static_cast<size_t>(y) * down->GetMapPitch() + static_cast<size_t>(x) * 4 + 1];
				down->Unmap();
				dev->Recycle(src);
				dev->Recycle(dst);
			});
			return g;
		}

	};
} // namespace

TEST_F(SmaaOnVulkan, TheDefaultSettingsDrawTheThreePassesOnTheFrame)
{
	EXPECT_TRUE(GSConfig.FXAA) << "the FXAA pass carries SMAA";
	const u64 before = SmaaFrames();
	const std::vector<u8> out = FxaaPass();
	ASSERT_EQ(out.size(), static_cast<size_t>(kW) * kH);
	EXPECT_EQ(SmaaFrames(), before + 1);
	EXPECT_FALSE(qvgsSmaaFailed());
	const auto at = [&](int x, int y) { return static_cast<int>(out[static_cast<size_t>(y) * kW + static_cast<size_t>(x)]); };

	int changedAway = 0, straightChanged = 0;
	for (int y = 0; y < kH; y++)
		for (int x = 0; x < kW; x++)
		{
			const int first = FirstWhite(x);
			const int want = y >= first ? 255 : 0;
			if (x < 100)
				straightChanged += at(x, y) != want;
			else if (x >= 170 && x < kW - 10 && (y + 1 < first || y > first))
				changedAway += at(x, y) != want;
		}
	EXPECT_EQ(straightChanged, 0) << "a straight edge is not antialiased";
	EXPECT_EQ(changedAway, 0) << "rows away from the steps";

	// Middle steps: pixel i of a step, white, loses (i + 1/2) / 8 - 1/2 in
	// its right half; the black one above pixel 7 - i gains as much.
	for (int step = 4; step < 40; step += 7)
		for (int i = 0; i < 8; i++)
		{
			const int x = 160 + step * 8 + i, white = FirstWhite(x);
			const double taken = i >= 4 ? (i + 0.5) / 8.0 - 0.5 : 0.0;
			const double given = i < 4 ? (7 - i + 0.5) / 8.0 - 0.5 : 0.0;
			EXPECT_NEAR(at(x, white), 255.0 * (1.0 - taken), 6.0) << "white pixel " << i << " of step " << step;
			EXPECT_NEAR(at(x, white - 1), 255.0 * given, 6.0) << "black pixel " << i << " of step " << step;
		}
}

TEST_F(SmaaOnVulkan, SwitchedOffTheFxaaPassIsTheDevicesOwn)
{
	const bool was = qvgsSetSmaa(false);
	const u64 before = SmaaFrames();
	const std::vector<u8> out = FxaaPass();
	EXPECT_EQ(SmaaFrames(), before);
	qvgsSetSmaa(was);
	EXPECT_EQ(out.size(), static_cast<size_t>(kW) * kH);
	// A frame's post-processing reaches the pass too, SMAA on again.
	for (int i = 0; i < 2; i++)
		qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
	qvgsRunOnGsThread([] {});
	EXPECT_GE(SmaaFrames(), before + 2);
}

// Chosen as itself or for Direct3D 12 the Vulkan device has no SMAA: with
// FXAA and SMAA both on, its FXAA pass is FXAA. Back on Direct3D 11 the
// passes draw again.
TEST_F(SmaaOnVulkan, OnlyTheDirect3D11ChoiceDrawsSmaaInTheFxaaPass)
{
	struct Row
	{
		int renderer;
		bool smaaDrawn;
	};
	constexpr Row kRows[] = {{2, false}, {1, false}, {0, true}};
	for (const Row& row : kRows)
	{
		QvgsConfig config = qvBuildRendererSettings(QvSettings(), kH, kW);
		config.renderer = row.renderer;
		config.fxaa = true;
		config.smaa = true;
		config.smaaByDefault = false;
		config.debugShaders = true;
		config.resourcesDir = BRONTAL_SOURCE_DIR;
		config.cacheDir = s_cacheDir;
		qvgsUpdateConfig(config);
		const u64 before = SmaaFrames();
		EXPECT_TRUE(GSConfig.FXAA) << "renderer " << row.renderer;
		const std::vector<u8> out = FxaaPass();
		EXPECT_EQ(out.size(), static_cast<size_t>(kW) * kH) << "renderer " << row.renderer;
		EXPECT_EQ(SmaaFrames(), before + (row.smaaDrawn ? 1 : 0)) << "renderer " << row.renderer;
	}
	EXPECT_FALSE(qvgsSmaaFailed());
}
