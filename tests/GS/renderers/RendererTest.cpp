// The renderer base on the fake device: merge, present, duplicate frames,
// device losses, snapshots and screenshots.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"

#include "support/ToolSkip.h"

#include <cstdio>
#include <filesystem>

using namespace fakegs;
using Format = GSTexture::Format;

namespace
{
	// A renderer that draws nothing and hands out whatever textures a test puts in its fields. It
	// does not own them: the test recycles each one and clears the pointer.
	class OutputRenderer final : public GSRenderer
	{
	public:
		GSPrivRegSet regs = {};
		GSTexture* output = nullptr;
		GSTexture* feedback = nullptr;
		float upscale = 1.0f;

		// The base class reads the registers through this pointer, so changes a test makes to regs
		// are seen at the next vertical blank.
		OutputRenderer() { privRegs = &regs; }
		void Draw() override {}
		// Both circuits get the same texture at scale 1 without an offset. A null output stands
		// for a circuit that has no picture.
		GSTexture* GetOutput(int i, float& scale, int& y_offset) override
		{
			(void)i;
			scale = 1.0f;
			y_offset = 0;
			return output;
		}
		GSTexture* GetFeedbackOutput(float& scale) override
		{
			scale = 1.0f;
			return feedback;
		}
		float GetUpscaleMultiplier() override { return upscale; }

		// Sets the parsed circuit and its PMODE enable bit together, so that code reading either
		// one sees the same state.
		void EnableCircuit(int i, const GSRect& display, const GSRect& fb)
		{
			GSDisplayCircuit& c = displayCircuits.circuits[i];
			c.enabled = true;
			c.displayRect = display;
			c.framebufferRect = fb;
			if (i == 0)
				regs.PMODE.EN1 = 1;
			else
				regs.PMODE.EN2 = 1;
		}
	};

	// Stands in for the device-loss clock and counts nanoseconds. It moves only when a test
	// assigns it, so no test has to wait.
	u64 s_clock = 0;
	u64 FakeClock() { return s_clock; }
	// Counts only devices made by the factory. The first device comes from the base fixture, so a
	// count of 1 means one replacement.
	int s_devicesMade = 0;

	class Renderer : public DeviceTest
	{
	protected:
		OutputRenderer* r = nullptr;
		std::filesystem::path dir;

		void SetUp() override
		{
			DeviceTest::SetUp();
			g_gs_renderer = std::make_unique<OutputRenderer>();
			r = static_cast<OutputRenderer*>(g_gs_renderer.get());
			s_devicesMade = 0;
			GSSetDeviceFactory([](GSRenderAPI) {
				s_devicesMade++;
				return std::make_unique<FakeDevice>();
			});
			// The time of the last loss outlives a renderer, so it is cleared. Otherwise a loss in
			// one test could look like a quick repeat in the next.
			GSRenderer::ResetDeviceLossTime();
			GSRenderer::SetLossClock(FakeClock);
			g_current_aspect_ratio = 1;
			g_current_custom_aspect_ratio = 0.0f;
			EmuHost::SetFrameRateDetectionMethod(0);
			dir = std::filesystem::temp_directory_path() / ("gsrenderer_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
		}
		void TearDown() override
		{
			// Screenshot threads write into the test folder, so they must finish before it is
			// deleted.
			GSRenderer::JoinScreenshotThreads();
			GSSetDeviceFactory(nullptr);
			GSRenderer::SetLossClock(nullptr);
			EmuHost::SetFrameRateDetectionMethod(0);
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}

		// Looks up the current device each time. After a loss the old one has been replaced, and
		// the fixture's dev pointer no longer refers to the device in use.
		FakeDevice* Dev() const { return static_cast<FakeDevice*>(g_gs_device.get()); }

		// A colour texture of the device with a pattern, made current.
		FakeTexture* Picture(int w, int h)
		{
			// The pixel holds x in its low byte, y in the next, 0x40 in the third and full alpha,
			// so x = 7, y = 5 reads 0xFF400507. The texture is not made current here; a test that
			// needs that calls SetCurrent itself.
			auto* t = static_cast<FakeTexture*>(dev->CreateRenderTarget(w, h, Format::Color, false));
			for (int y = 0; y < h; y++)
				for (int x = 0; x < w; x++)
					*t->Pixel(x, y) = 0xFF000000u | static_cast<u32>(x & 0xFF) | (static_cast<u32>(y & 0xFF) << 8) | (0x40u << 16);
			return t;
		}
	};

	TEST_F(Renderer, HalfPixelOffsetAdjust)
	{
		GSConfig.HalfPixelOffsetMode = 1;
		const struct
		{
			float m, adjust;
		} cases[] = {{1.0f, 0.0f}, {2.0f, 2.2f}, {3.0f, 3.1f}, {5.0f, 5.3f}, {4.0f, 4.2f}, {7.0f, 7.1f}, {0.5f, 0.0f}};
		// From 2 up, the result is the multiplier plus a fraction that depends on it: 0.2 for 2
		// and 4, 0.1 for 3 and 7, 0.3 for 5. Multipliers of 1 and below give no adjustment at all.
		for (const auto& c : cases)
		{
			r->upscale = c.m;
			EXPECT_FLOAT_EQ(r->GetHalfPixelOffsetAdjust(), c.adjust) << c.m;
		}
		GSConfig.HalfPixelOffsetMode = 2;
		EXPECT_EQ(r->GetHalfPixelOffsetAdjust(), 0.0f);
	}

	TEST_F(Renderer, DrawRectangles)
	{
		const GSRect src{0, 0, 640, 448};
		const GSTexture::Size size{640, 448};
		struct Case
		{
			int aspect;
			float stretchY;
			float ww, wh;
			int align;
			bool flip;
			GSVector4 expected;
		};
		// At 4:3 a width of 400 needs a height of 300, which leaves 150 above and below in a
		// window of 600. A vertical stretch of 50 halves the height to 150, so the rectangle runs
		// from 225 to 375. In the wide window 300 * 16 / 9 is cut to 533, and (1000 - 533) / 2
		// gives the left edge of 233.5. The flipped case moves a rectangle at the top, 0 to 300,
		// to 300 to 600.
		const Case cases[] = {
			// Narrow window with 4:3: full width, centred vertically.
			{2, 100.0f, 400, 600, 0, false, {0, 150, 400, 450}},
			{2, 50.0f, 400, 600, 0, false, {0, 225, 400, 375}},
			// Wide window: full height, centred, left or right aligned.
			{3, 100.0f, 1000, 300, 0, false, {233.5f, 0, 766.5f, 300}},
			{2, 100.0f, 1000, 300, 1, false, {0, 0, 400, 300}},
			{2, 100.0f, 1000, 300, 2, false, {600, 0, 1000, 300}},
			{0, 100.0f, 1000, 300, 0, false, {0, 0, 1000, 300}},
			// Flipped for a bottom-up API.
			{2, 100.0f, 400, 600, 1, true, {0, 300, 400, 600}},
		};
		for (const Case& c : cases)
		{
			g_current_aspect_ratio = c.aspect;
			GSConfig.StretchY = c.stretchY;
			EXPECT_EQ(r->CalculateDrawRect(c.ww, c.wh, src, size, c.align, c.flip, false), c.expected) << c.aspect << " " << c.ww;
		}

		// Both window sides allow a factor of 2.19, which drops to 2 and makes the picture 1280 x
		// 896. The borders are then (1400 - 1280) / 2 = 60 and (980 - 896) / 2 = 42.
		GSConfig.IntegerScaling = true;
		g_current_aspect_ratio = 0;
		GSConfig.StretchY = 100.0f;
		// 1400 / 640 = 2.19: scaled down to exactly twice the source.
		EXPECT_EQ(r->CalculateDrawRect(1400, 980, src, size, 0, false, false), (GSVector4{60, 42, 1340, 938}));
	}

	TEST_F(Renderer, CropTrimsTheSourceRectangle)
	{
		GSConfig.Crop[0] = 10;
		GSConfig.Crop[1] = 4;
		GSConfig.Crop[2] = 20;
		GSConfig.Crop[3] = 8;
		GSConfig.UpscaleMultiplier = 2.0f;
		// The left crop of 10 is scaled by 1280 / 0.1 = 12800 and by the multiplier of 2, so the
		// expected edge is 256000, far outside the texture. The rectangle is therefore not clamped
		// to the texture's size.
		FakeTexture t(GSTexture::Type::RenderTarget, 1280, 896, 1, Format::Color);
		// Real size 0 x 0 counts as 0.1, so only the texture scale matters here.
		EXPECT_EQ(r->CalculateDrawSrcRect(&t).left, static_cast<int>(10 * (1280 / 0.1f) * 2.0f));
		FakeTexture small(GSTexture::Type::RenderTarget, 64, 64, 1, Format::Color);
		GSConfig.UpscaleMultiplier = 1.0f;
		GSSetRendererType(GSRendererType::SW);
		GSConfig.Crop[0] = GSConfig.Crop[1] = GSConfig.Crop[2] = GSConfig.Crop[3] = 0;
		EXPECT_EQ(r->CalculateDrawSrcRect(&small), (GSRect{0, 0, 64, 64}));
		// The renderer type is global, so it goes back to the null renderer before the next test.
		GSSetRendererType(GSRendererType::Null);
	}

	TEST_F(Renderer, SnapshotOfA640x448OutputIsAspectCorrected)
	{
		GSConfig.AspectRatio = 2;
		FakeTexture* pic = Picture(640, 448);
		dev->SetCurrent(pic);
		u32 w = 0, h = 0;
		std::vector<u32> px;
		// A requested size of 0 x 0 takes the size from the picture itself. With aspect correction
		// the width of 640 stays and the height becomes 640 * 3 / 4 = 480.
		ASSERT_TRUE(r->SaveSnapshotToMemory(0, 0, true, true, &w, &h, &px));
		EXPECT_EQ(w, 640u);
		EXPECT_EQ(h, 480u);
		EXPECT_EQ(px.size(), 640u * 480);
		EXPECT_EQ(dev->stretchSelectors.back().Shader(), ShaderConvert::TRANSPARENCY_FILTER);

		// Without cropping the picture is centred in the requested size.
		ASSERT_TRUE(r->SaveSnapshotToMemory(0, 0, false, false, &w, &h, &px));
		EXPECT_EQ(w, 640u);
		EXPECT_EQ(h, 448u);
		// Rows are packed without padding, so row 5, column 7 is at 5 * 640 + 7, and the value
		// spells out y = 5 and x = 7.
		EXPECT_EQ(px[5 * 640 + 7], 0xFF400507u);

		dev->SetCurrent(nullptr);
		dev->Recycle(pic);
		// A failed snapshot must also reset its outputs. The size and pixels still hold the
		// previous success here, and a caller could otherwise take them for a new picture.
		EXPECT_FALSE(r->SaveSnapshotToMemory(640, 480, true, true, &w, &h, &px));
		EXPECT_EQ(w, 0u);
		EXPECT_TRUE(px.empty());
	}

	// A window larger than the device's textures (the window-size setting at 100000 x 100000): the picture,
	// its target, its download and the pixel vector are all sized within the device's limit.
	TEST_F(Renderer, SnapshotOfAHugeWindowStaysWithinTheDeviceLimit)
	{
		// The fixture's device is set aside and put back at the end, because the fixture goes on
		// using it in TearDown. The replacement accepts textures of at most 512 on a side.
		std::unique_ptr<GSDevice> saved = std::move(g_gs_device);
		g_gs_device = std::make_unique<FakeDevice>(512);
		FakeDevice* small = static_cast<FakeDevice*>(g_gs_device.get());
		GSTexture* pic = small->CreateRenderTarget(64, 48, Format::Color, false);
		small->SetCurrent(pic);
		struct Case
		{
			u32 window_w, window_h;
			bool crop;
		};
		// The first two sizes would need ten thousand million pixels if taken literally. The third
		// is far from square, so scaling it to fit must not shrink the short side to zero. The
		// last exceeds the limit in width only.
		const Case cases[] = {{100000, 100000, false}, {100000, 100000, true}, {100000, 1000, false}, {600, 400, true}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::to_string(c.window_w) + "x" + std::to_string(c.window_h));
			u32 w = 0, h = 0;
			std::vector<u32> px;
			ASSERT_TRUE(r->SaveSnapshotToMemory(c.window_w, c.window_h, false, c.crop, &w, &h, &px));
			EXPECT_LE(w, 512u);
			EXPECT_LE(h, 512u);
			EXPECT_GT(w, 0u);
			EXPECT_GT(h, 0u);
			// The product is formed in size_t, and it ties the vector's length to the reduced size
			// instead of the requested one.
			EXPECT_EQ(px.size(), size_t(w) * h);
		}
		small->SetCurrent(nullptr);
		small->Recycle(pic);
		g_gs_device->Destroy();
		g_gs_device = std::move(saved);
	}

	TEST_F(Renderer, ScreenshotFileDecodesToThePixels)
	{
		FakeTexture* pic = Picture(64, 32);
		r->output = pic;
		r->EnableCircuit(0, {0, 0, 64, 32}, {0, 0, 64, 32});
		GSConfig.ScreenshotSize = 2; // texture size, no aspect correction
		const std::string base = (dir / "shot").string();
		// Queuing only records the request. The next vertical blank renders and downloads the
		// picture, and a separate thread writes the file.
		r->QueueSnapshot(base, 0);
		r->VSync(0, true, false);
		// The file may not exist, or may be incomplete, until the writing thread has been joined.
		GSRenderer::JoinScreenshotThreads();
		const std::string png = base + ".png";
		ASSERT_TRUE(std::filesystem::exists(png));
		dev->Recycle(pic);
		r->output = nullptr;

		// The tool is needed only to decode the file, so the check that the file was written has
		// already run on machines without it.
		if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg is not installed");
		const std::string raw = (dir / "shot.rgba").string();
		const std::string cmd = "ffmpeg -v error -y -i '" + png + "' -f rawvideo -pix_fmt rgba '" + raw + "'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
		std::FILE* f = std::fopen(raw.c_str(), "rb");
		ASSERT_NE(f, nullptr);
		std::vector<u32> decoded(64 * 32);
		const size_t n = std::fread(decoded.data(), 4, decoded.size(), f);
		std::fclose(f);
		ASSERT_EQ(n, decoded.size());
		// The raw bytes come in the order red, green, blue, alpha, which on a little-endian
		// machine reads back as the same word that Picture stored. An exact match on every pixel
		// also catches swapped channels and shifted rows.
		for (int y = 0; y < 32; y++)
			for (int x = 0; x < 64; x++)
				ASSERT_EQ(decoded[y * 64 + x], 0xFF400000u | static_cast<u32>(x) | (static_cast<u32>(y) << 8)) << x << "," << y;
	}

	TEST_F(Renderer, ScreenshotWithoutOutputReportsFailure)
	{
		// The circuit is switched on while output stays null, so there is no picture for the
		// screenshot to take.
		r->EnableCircuit(0, {0, 0, 64, 64}, {0, 0, 64, 64});
		r->QueueSnapshot((dir / "none").string(), 0);
		r->VSync(0, true, false);
		EXPECT_TRUE(Logged("OSD [GSScreenshot]: Failed to render/download screenshot."));
		EXPECT_TRUE(std::filesystem::is_empty(dir));
	}

	TEST_F(Renderer, ThreeDuplicatesSkippedTheFourthShown)
	{
		// With this detection method a vertical blank whose registers were not written, the false
		// second argument, counts as a repeated frame.
		EmuHost::SetFrameRateDetectionMethod(1);
		for (int i = 0; i < 5; i++)
			r->VSync(0, false, false);
		// Every blank merges, but the first three presents are skipped. The fourth is shown in
		// full and restarts the count, so the fifth is skipped again.
		EXPECT_EQ(dev->calls, (std::vector<std::string>{"DoMerge", "BeginPresent(skip)", "DoMerge", "BeginPresent(skip)", "DoMerge",
								  "BeginPresent(skip)", "DoMerge", "BeginPresent", "PresentRect", "EndPresent", "DoMerge", "BeginPresent(skip)"}));
		dev->calls.clear();
		r->VSync(0, true, false);
		EXPECT_EQ(dev->Count("BeginPresent"), 1) << "written registers make a new frame";
	}

	TEST_F(Renderer, MergeCases)
	{
		// Both circuits off: the background alone, true.
		EXPECT_TRUE(r->Merge(0));
		EXPECT_EQ(dev->Count("DoMerge"), 1);

		// A circuit on without a picture: nothing, real size 0 x 0.
		r->EnableCircuit(0, {0, 0, 640, 448}, {0, 0, 640, 448});
		EXPECT_FALSE(r->Merge(0));
		EXPECT_EQ(r->GetRealSize(), (GSTexture::Size{0, 0}));
		dev->calls.clear();
		r->VSync(0, true, false);
		EXPECT_EQ(dev->Count("PresentRect"), 0);
		// Without a picture the present is still begun and ended, just with no rectangle drawn
		// between, so begin and end stay paired.
		EXPECT_EQ(dev->Count("EndPresent"), 1);

		// With a picture the device merges it into its rectangle.
		FakeTexture* pic = Picture(640, 448);
		r->output = pic;
		EXPECT_TRUE(r->Merge(0));
		EXPECT_EQ(dev->lastMergeSrc[0], pic);
		EXPECT_EQ(dev->lastMergeDst[0], (GSVector4{0, 0, 640, 448}));
		dev->Recycle(pic);
		r->output = nullptr;
	}

	// The feedback rectangle is divided by SMPH - MAGH + 1 and SMPV - MAGV + 1, values the
	// registers can make zero. The merge has to go on with an empty rectangle and must not divide
	// by them.
	TEST_F(Renderer, FeedbackWithZeroSamplingDivisorIsEmpty)
	{
		FakeTexture* pic = Picture(64, 64);
		r->output = pic;
		r->feedback = pic;
		r->EnableCircuit(0, {0, 0, 64, 64}, {0, 0, 64, 64});
		r->regs.EXTWRITE.U64 = 1;
		// MAGH of 3 with SMPH of 2 gives 2 - 3 + 1 = 0, and MAGV of 1 with SMPV of 0 gives 0 - 1 +
		// 1 = 0.
		r->regs.DISP[0].DISPLAY.MAGH = 3;
		r->regs.DISP[0].DISPLAY.MAGV = 1;
		// SMPH = MAGH - 1 and SMPV = MAGV - 1: both divisors are zero.
		r->regs.EXTDATA.U64 = (u64(2) << 23) | (u64(0) << 27) | (u64(100) << 32) | (u64(50) << 44);
		r->regs.EXTBUF.U64 = (u64(5) << 32) | (u64(7) << 43);
		EXPECT_TRUE(r->Merge(0));
		EXPECT_EQ(dev->lastMergeDst[2], (GSVector4{0, 0, 0, 0}));

		// Both divisors are now 1. The width is 99 + 1 = 100, while the height of 49 + 1 = 50
		// comes out doubled, also as 100. The 5 and 7 in EXTBUF do not move the rectangle, which
		// still starts at 0, 0.
		r->regs.EXTDATA.U64 = (u64(3) << 23) | (u64(1) << 27) | (u64(99) << 32) | (u64(49) << 44);
		EXPECT_TRUE(r->Merge(0));
		EXPECT_EQ(dev->lastMergeDst[2], (GSVector4{0, 0, 100, 100}));
		dev->Recycle(pic);
		r->output = r->feedback = nullptr;
	}

	TEST_F(Renderer, DeviceLossesFourteenAndSixteenSecondsApart)
	{
		const u64 second = 1000000000ull;
		// The losses come at 100, 116 and 130 seconds. The gap of 16 seconds is still recovered
		// from and the gap of 14 is not, so the limit lies between them, measured from the latest
		// loss and not from the first.
		s_clock = 100 * second;
		dev->presentResults.push_back(GSDevice::PresentResult::DeviceLost);
		// The call returns false even when recovery succeeds: this frame is lost, and presenting
		// goes on with the next one.
		EXPECT_FALSE(r->BeginPresentFrame(false));
		EXPECT_TRUE(Logged("OSD [GSDeviceLost]"));
		ASSERT_NE(g_gs_device, nullptr);
		EXPECT_EQ(s_devicesMade, 1) << "the device was reopened";
		EXPECT_FALSE(Asserted("wedged"));

		s_clock = 116 * second;
		Dev()->presentResults.push_back(GSDevice::PresentResult::DeviceLost);
		EXPECT_FALSE(r->BeginPresentFrame(false));
		EXPECT_FALSE(Asserted("wedged"));
		ASSERT_NE(g_gs_device, nullptr);
		EXPECT_EQ(s_devicesMade, 2);

		s_clock = 130 * second;
		// The result is queued on the device in use now, because each recovery has put a new one
		// in place.
		Dev()->presentResults.push_back(GSDevice::PresentResult::DeviceLost);
		EXPECT_FALSE(r->BeginPresentFrame(false));
		EXPECT_TRUE(Asserted("Host GPU lost too many times, device is probably completely wedged."));
		EXPECT_EQ(g_gs_device, nullptr) << "a wedged device is closed, not reopened again";

		// Without a device the vertical blank still copes.
		r->VSync(0, true, false);
		// Presenting without a device must return false instead of using the null pointer.
		EXPECT_FALSE(r->BeginPresentFrame(false));
	}

	TEST_F(Renderer, FailedRecoveryIsReported)
	{
		// The factory returns no device at all, so the loss is noticed but cannot be repaired.
		// This raises a different assertion from the one for repeated losses.
		GSSetDeviceFactory([](GSRenderAPI) { return std::unique_ptr<GSDevice>(); });
		s_clock = 1000;
		dev->presentResults.push_back(GSDevice::PresentResult::DeviceLost);
		EXPECT_FALSE(r->BeginPresentFrame(false));
		EXPECT_TRUE(Asserted("Failed to recreate GS device after loss."));
	}

	TEST_F(Renderer, CasRunsOnlyWithTheFeature)
	{
		r->EnableCircuit(0, {0, 0, 64, 64}, {0, 0, 64, 64});
		FakeTexture* pic = Picture(64, 64);
		r->output = pic;
		GSConfig.CASMode = 1;
		r->VSync(0, true, false);
		// Asking for sharpening on a device without the feature logs a message and shows the frame
		// unsharpened.
		EXPECT_EQ(dev->Count("DoCAS"), 0);
		EXPECT_TRUE(Logged("OSD [CASUnsupported]"));
		dev->MutableFeatures().cas_sharpening = true;
		r->VSync(0, true, false);
		EXPECT_EQ(dev->Count("DoCAS"), 1);
		// One rectangle for each of the two blanks: sharpening comes in addition to presenting and
		// does not replace it.
		EXPECT_EQ(dev->Count("PresentRect"), 2);
		dev->Recycle(pic);
		r->output = nullptr;
	}

	TEST_F(Renderer, FrameDumpsInTheDumpWindow)
	{
		GSConfig.DumpEnable = true;
		GSConfig.SaveInfo = true;
		GSConfig.SaveFrameStats = true;
		// The window is a start and a count of draw numbers, made wide enough here to hold the
		// current draw.
		GSConfig.DumpDrawStart = 0;
		GSConfig.DumpDrawCount = 1000000;
		GSConfig.DrawDumpDirectoryHw = dir.string();
		GSSetRendererType(GSRendererType::Null);
		// Both counters are read before the blank, since the file names carry the values from its
		// start. Draw 3 in frame 2 gives names beginning with 00003_f00002.
		const long long draw = static_cast<long long>(GSState::gsDrawNumber);
		const long long frame = static_cast<long long>(g_perfmon.frameCount);
		r->VSync(0, true, false);
		char name[64];
		std::snprintf(name, sizeof(name), "%05lld_f%05lld_vsync_gs_reg.txt", draw, frame);
		EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
		std::snprintf(name, sizeof(name), "%05lld_f%05lld_frame_stats.txt", draw, frame);
		EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;

		// Outside the window nothing is written.
		GSConfig.DumpDrawStart = static_cast<s64>(GSState::gsDrawNumber) + 100;
		const auto before = std::distance(std::filesystem::directory_iterator(dir), {});
		r->VSync(0, true, false);
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), before);
	}

	TEST_F(Renderer, PrivilegedRegisterDump)
	{
		GSPrivRegSet regs = {};
		regs.PMODE.EN2 = 1;
		regs.PMODE.ALP = 0x80;
		regs.DISP[1].DISPFB.FBP = 0x10;
		regs.DISP[1].DISPLAY.DW = 2559;
		regs.BGCOLOR.U64 = 0x332211;
		regs.CSR.U64 = 0x0000000100000002ull;
		const std::string path = (dir / "regs.txt").string();
		GSRenderer::DumpGSPrivRegs(regs, path);
		std::FILE* f = std::fopen(path.c_str(), "r");
		ASSERT_NE(f, nullptr);
		std::string text(4096, '\0');
		// The buffer is cut to the bytes actually read. A dump longer than 4096 bytes would be
		// searched only up to that point.
		text.resize(std::fread(text.data(), 1, text.size(), f));
		std::fclose(f);
		// EN1 is 0, so nothing is written for the first circuit, not even as zeros.
		EXPECT_EQ(text.find("DISPFB0"), std::string::npos);
		// The base pointer is printed in smaller units than FBP: 0x10 * 32 = 0x200, with five hex
		// digits.
		EXPECT_NE(text.find("DISPFB1: { BP: 0x00200, BW: 0, PSM: 0, DBX: 0, DBY: 0 }\n"), std::string::npos);
		EXPECT_NE(text.find("DISPLAY1: { DX: 0, DY: 0, DW: 2559, DH: 0, MAGH: 0, MAGV: 0 }\n"), std::string::npos);
		EXPECT_NE(text.find("PMODE: { EN1: 0, EN2: 1, CRTMD: 0, MMOD: 0, AMOD: 0, SLBG: 0, ALP: 128 }\n"), std::string::npos);
		// The 64-bit value is split into its low word, 2, and its high word, 1.
		EXPECT_NE(text.find("CSR: { U32_0: 0x00000002, U32_1: 0x00000001 }\n"), std::string::npos);
		// Blue is the highest of the three bytes: 0x33, 0x22, 0x11 is 51, 34, 17.
		EXPECT_NE(text.find("BGCOLOR: { B: 51, G: 34, R: 17 }\n"), std::string::npos);
		EXPECT_NE(text.find("EXTWRITE: { EN: 0 }\n"), std::string::npos);
		// The folder does not exist, so the file cannot be opened. The call has to return without
		// writing instead of crashing.
		GSRenderer::DumpGSPrivRegs(regs, (dir / "missing" / "x.txt").string());
	}
} // namespace
