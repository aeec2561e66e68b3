// The GS top level on the fake device: open, option changes, reopen, reset,
// vsync and close.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"

#include "GS/Util/GSUtil.h"

#include <cmath>
#include <limits>

using namespace fakegs;

namespace
{
	struct FactoryState
	{
		int made = 0;
		int failFrom = -1; // device number from which creation fails
		int maxTextureSize = 16384;
		std::vector<GSRenderAPI> apis;
	};
	// Global because the factory is a lambda without captures. SetUp replaces it, which restarts
	// the numbering at 0 for each test.
	FactoryState s_factory;

	// These replace the probe for the preferred renderer, so the tests do not depend on the
	// graphics hardware of the machine.
	GSRendererType PreferOpenGL() { return GSRendererType::OGL; }
	GSRendererType PreferVulkan() { return GSRendererType::VK; }
	GSRendererType PreferSoftware() { return GSRendererType::SW; }

	class TopLevel : public ::testing::Test
	{
	protected:
		// The renderer holds a pointer to this member, so it must outlive the renderer. TearDown
		// closes the GS while the fixture still exists.
		GSPrivRegSet regs = {};

		void SetUp() override
		{
			ResetOptionsAndCapture();
			s_factory = {};
			GSSetDeviceFactory([](GSRenderAPI api) -> std::unique_ptr<GSDevice> {
				s_factory.apis.push_back(api);
				// Devices are numbered from 0 in the order they are made. A device meant to fail
				// is still returned, and its creation then reports failure, which differs from a
				// factory that returns nothing.
				const int n = s_factory.made++;
				auto d = std::make_unique<FakeDevice>(s_factory.maxTextureSize);
				if (s_factory.failFrom >= 0 && n >= s_factory.failFrom)
					d->createSucceeds = false;
				return d;
			});
			// The preferred renderer is remembered after the first probe, so a new probe has an
			// effect only once the cache is cleared. Tests that switch probes repeat this step.
			GSUtil::ResetPreferredRendererCache();
			GSUtil::SetPreferredRendererProbe(PreferVulkan);
			EmuHost::TakeReportedErrors();
		}

		void TearDown() override
		{
			GSclose();
			GSSetDeviceFactory(nullptr);
			GSUtil::SetPreferredRendererProbe(nullptr);
			GSUtil::ResetPreferredRendererCache();
			SetAssertionPrompt(nullptr);
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			// The options are global and some tests change them through GSUpdateConfig, so the
			// defaults are restored.
			GSConfig = GSOptions();
		}

		FakeDevice* Dev() const { return static_cast<FakeDevice*>(g_gs_device.get()); }

		bool Open(GSRendererType type)
		{
			GSOptions o;
			o.Renderer = type;
			return GSopen(o, type, &regs, GSVSyncMode::FIFO, true);
		}
	};

	TEST_F(TopLevel, AutoWithPreferredOpenGLIsRefused)
	{
		GSUtil::ResetPreferredRendererCache();
		GSUtil::SetPreferredRendererProbe(PreferOpenGL);
		EXPECT_FALSE(Open(GSRendererType::Auto));
		EXPECT_TRUE(Logged("Unsupported render API OpenGL"));
		// The report names the type that was asked for, Auto, while the log line names the API
		// that it led to.
		EXPECT_NE(EmuHost::TakeReportedErrors().find("the chosen renderer (Auto)"), std::string::npos);
		EXPECT_EQ(g_gs_device, nullptr);
		EXPECT_EQ(g_gs_renderer, nullptr);
	}

	// Without a Vulkan device the preferred renderer is the software one: the
	// types that take the preferred API then have none, and the open fails.
	TEST_F(TopLevel, SoftwarePreferredLeavesNoApi)
	{
		GSUtil::ResetPreferredRendererCache();
		GSUtil::SetPreferredRendererProbe(PreferSoftware);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::SW), GSRenderAPI::None);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::Null), GSRenderAPI::None);
		// No API means that the open fails before a device or renderer is left behind. Software
		// rendering also needs a device to show its picture.
		EXPECT_FALSE(Open(GSRendererType::SW));
		EXPECT_TRUE(Logged("Unsupported render API None"));
		EXPECT_EQ(g_gs_device, nullptr);
		EXPECT_EQ(g_gs_renderer, nullptr);
	}

	TEST_F(TopLevel, NullRendererOpensOnThePreferredApi)
	{
		ASSERT_TRUE(Open(GSRendererType::Null));
		ASSERT_NE(g_gs_renderer, nullptr);
		EXPECT_NE(dynamic_cast<GSRendererNull*>(g_gs_renderer.get()), nullptr);
		EXPECT_TRUE(GSIsHardwareRenderer());
		// The null renderer has no API of its own and takes the preferred one, Vulkan under the
		// fixture's probe.
		EXPECT_EQ(s_factory.apis, (std::vector<GSRenderAPI>{GSRenderAPI::Vulkan}));
		EXPECT_EQ(g_gs_renderer->privRegs, &regs);
		EXPECT_TRUE(GSHasSurface());
		EXPECT_EQ(Dev()->GetVSyncMode(), GSVSyncMode::FIFO);
		EXPECT_TRUE(Logged("Vulkan Graphics Driver Info:"));
	}

	TEST_F(TopLevel, RenderApiTable)
	{
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::DX11), GSRenderAPI::D3D11);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::OGL), GSRenderAPI::OpenGL);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::VK), GSRenderAPI::Vulkan);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::DX12), GSRenderAPI::D3D12);
		EXPECT_EQ(GSGetAPIForRenderer(GSRendererType::SW), GSRenderAPI::Vulkan);
		EXPECT_STREQ(RendererTypeName(GSRendererType::DX12), "Direct3D 12");
		// A value outside the enumeration gives an empty string and not a null pointer, so it can
		// be printed directly.
		EXPECT_STREQ(RendererTypeName(static_cast<GSRendererType>(99)), "");
		EXPECT_EQ(GSGetDefaultAdapterName(), "(Default)");

		// The Direct3D types open the Vulkan device here.
		ASSERT_TRUE(Open(GSRendererType::DX11));
		// The table above maps DX11 to D3D11, yet the factory is asked for Vulkan, so the
		// replacement is made during the open and not in the table.
		EXPECT_EQ(s_factory.apis.back(), GSRenderAPI::Vulkan);
	}

	TEST_F(TopLevel, FailedDeviceIsTornDown)
	{
		s_factory.failFrom = 0;
		EXPECT_FALSE(Open(GSRendererType::VK));
		EXPECT_TRUE(Logged("Failed to create GS device"));
		EXPECT_EQ(g_gs_device, nullptr);
		EXPECT_NE(EmuHost::TakeReportedErrors().find("(Vulkan)"), std::string::npos);
	}

	TEST_F(TopLevel, AnisotropyOnlyClearsTheSamplerCache)
	{
		ASSERT_TRUE(Open(GSRendererType::VK));
		GSRenderer* renderer = g_gs_renderer.get();
		GSOptions o = GSConfig;
		o.MaxAnisotropy = 8;
		GSUpdateConfig(o);
		// Sampler settings need neither a new device nor a new renderer. The unchanged renderer
		// pointer and device count show that no reopen took place.
		EXPECT_EQ(Dev()->samplerCacheClears, 1);
		EXPECT_EQ(g_gs_renderer.get(), renderer);
		EXPECT_EQ(s_factory.made, 1);
	}

	TEST_F(TopLevel, ExtraThreadChangeRebuildsTheRendererKeepingLocalMemory)
	{
		ASSERT_TRUE(Open(GSRendererType::SW));
		// A marker in local memory shows whether the contents are carried over when the renderer
		// is rebuilt.
		g_gs_renderer->mem.vm32()[1234] = 0xCAFEF00D;
		GSOptions o = GSConfig;
		o.SoftwareRendererThreads = 5;
		GSUpdateConfig(o);
		ASSERT_NE(g_gs_renderer, nullptr);
		EXPECT_EQ(g_gs_renderer->mem.vm32()[1234], 0xCAFEF00Du);
		EXPECT_EQ(s_factory.made, 1) << "the device stays";
		EXPECT_EQ(GSGetRendererType(), GSRendererType::SW);
		EXPECT_FALSE(GSIsHardwareRenderer());
	}

	TEST_F(TopLevel, AdapterChangeFallsBackToTheOldOptions)
	{
		ASSERT_TRUE(Open(GSRendererType::VK));
		g_gs_renderer->mem.vm32()[7] = 0x12345678;
		// Device 0 is already open. Device 1, for the new options, and device 2, for the old ones,
		// both fail, so the fallback fails as well.
		s_factory.failFrom = 1; // the new device fails
		GSOptions o = GSConfig;
		o.Adapter = "Other GPU";
		o.Renderer = GSRendererType::Null;
		GSUpdateConfig(o);
		EXPECT_TRUE(Logged("OSD [GSReopenFailed]: Failed to reopen, restoring old configuration."));
		EXPECT_TRUE(Asserted("Failed to reopen GS on old config")) << "the fake keeps failing";
		EXPECT_EQ(g_gs_device, nullptr);

		// Every entry point copes with what the failure left.
		GSvsync(0, true);
		GSresetGraphics(true);
		GSgifSoftReset(7);
		GSWriteCSR(1);
		GSSetVSyncMode(GSVSyncMode::Mailbox, false);
		GSResizeWindow(100, 100, 1.0f);
		EXPECT_FALSE(GSHasSurface());
		std::vector<u32> px;
		u32 w, h;
		EXPECT_FALSE(GSSaveSnapshotToMemory(0, 0, true, true, &w, &h, &px));
	}

	TEST_F(TopLevel, FallbackRendererMatchesTheRestoredOptions)
	{
		ASSERT_TRUE(Open(GSRendererType::VK));
		g_gs_renderer->mem.vm32()[7] = 0x12345678;
		s_factory.failFrom = 1;
		GSOptions o = GSConfig;
		o.Adapter = "Other GPU";
		o.Renderer = GSRendererType::SW;
		// The fallback device succeeds: make only the second device fail.
		GSSetDeviceFactory([](GSRenderAPI api) -> std::unique_ptr<GSDevice> {
			s_factory.apis.push_back(api);
			auto d = std::make_unique<FakeDevice>();
			// The number made so far is 1 after the open, so device 1 fails and device 2, for the
			// restored options, succeeds.
			d->createSucceeds = s_factory.made++ != 1;
			return d;
		});
		GSUpdateConfig(o);
		ASSERT_NE(g_gs_device, nullptr);
		ASSERT_NE(g_gs_renderer, nullptr);
		EXPECT_EQ(GSConfig.Adapter, "");
		EXPECT_EQ(GSGetRendererType(), GSRendererType::VK) << "renderer and device agree on the old options";
		// The memory has to survive both the failed attempt and the fallback.
		EXPECT_EQ(g_gs_renderer->mem.vm32()[7], 0x12345678u);
	}

	TEST_F(TopLevel, UpscaleMultiplierClamp)
	{
		// The clamp depends on the open device: its texture limit of 16384 allows a multiplier of
		// at most 12.
		ASSERT_TRUE(Open(GSRendererType::VK));
		const struct
		{
			float in, out;
			bool notice;
		} cases[] = {{16.0f, 12.0f, true}, {-1.0f, 0.0f, false}, {3.0f, 3.0f, false},
			{std::numeric_limits<float>::quiet_NaN(), 12.0f, true}};
		// A value above the limit is lowered with a notice, while a negative one becomes 0
		// silently. NaN compares false with everything, so a plain test for too large would let it
		// through; here it ends at the limit like 16 does.
		for (const auto& c : cases)
		{
			{
				// Logged looks through all lines so far, so the notice from one case would hide
				// its absence in the next. The lock is needed because the lines are shared with
				// other threads.
				std::lock_guard lock(LogMutex());
				LogLines().clear();
			}
			GSOptions o;
			o.UpscaleMultiplier = c.in;
			GSCheckUpscaleMultiplier(o);
			EXPECT_EQ(o.UpscaleMultiplier, c.out) << c.in;
			EXPECT_EQ(Logged("OSD [GSUpscaleMultiplierInvalid]"), c.notice) << c.in;
		}
		// Even a device whose textures are too small for any upscaling gets a multiplier of 1,
		// never 0.
		EXPECT_EQ(GSGetMaxUpscaleMultiplier(1000), 1u);
		EXPECT_EQ(GSGetMaxUpscaleMultiplier(8192), 6u);
	}

	TEST_F(TopLevel, GpuTimingIsAlwaysAskedForAndSwitchedOffWhenRefused)
	{
		GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> {
			auto d = std::make_unique<FakeDevice>();
			d->gpuTimingSupported = false;
			return d;
		});
		GSOptions o;
		o.OsdShowGPU = true;
		o.OsdShowGPUStats = true;
		// The refusal does not make the open fail. It only turns off the two displays that would
		// have no times to show.
		ASSERT_TRUE(GSopen(o, GSRendererType::VK, &regs, GSVSyncMode::Disabled, false));
		EXPECT_FALSE(GSConfig.OsdShowGPU);
		EXPECT_FALSE(GSConfig.OsdShowGPUStats);
	}

	TEST_F(TopLevel, VsyncFeedsTheRendererAndCsrWritesTheUpperWord)
	{
		ASSERT_TRUE(Open(GSRendererType::Null));
		regs.PMODE.EN1 = 1;
		// DW and DH are stored one less than the size. With MAGH at 3 the width is 2560 / 4 = 640,
		// the height is 448, and FBW of 10 blocks of 64 pixels matches that width.
		regs.DISP[0].DISPLAY.DW = 2559;
		regs.DISP[0].DISPLAY.DH = 447;
		regs.DISP[0].DISPLAY.MAGH = 3;
		regs.DISP[0].DISPFB.FBW = 10;
		regs.SMODE1.CMOD = 2;
		regs.SMODE2.INT = 1;
		GSvsync(1, true);
		EXPECT_TRUE(g_gs_renderer->displayCircuits.circuits[0].enabled);
		EXPECT_EQ(Dev()->Count("BeginPresent"), 1) << "one vsync, one present";
		GSWriteCSR(0xAABBCCDD);
		// Only the upper half of CSR takes the written value; the check leaves the lower half
		// open.
		EXPECT_EQ(regs.CSR.U64 >> 32, 0xAABBCCDDu);
		GSresetGraphics(false);
		GSResizeWindow(800, 600, 1.0f);
		EXPECT_EQ(Dev()->GetWindowWidth(), 800);
	}

	TEST(FindMinMax32, AlphaRangeReadsOnlyTheRow)
	{
		// Width 5 inside rows of 8: the 3 pixels after each row hold extremes
		// that must not be read.
		const int pitch = 8 * 4;
		std::vector<u32> img(8 * 3, 0x00000000u);
		for (int y = 0; y < 3; y++)
		{
			// Only alpha counts. The low bits vary with x + y but every alpha is 0x80, so both
			// results must be 128.
			for (int x = 0; x < 5; x++)
				img[y * 8 + x] = 0x80000000u | static_cast<u32>(x + y);
			// Reading past the fifth pixel would raise the maximum to 255 or lower the minimum to
			// 0.
			img[y * 8 + 5] = 0xFF000000u;
			img[y * 8 + 6] = 0x00000000u;
		}
		GSMinMax32 mm = GSFindMinMax32(img.data(), 5, 3, pitch);
		EXPECT_EQ(mm.min, 128);
		EXPECT_EQ(mm.max, 128);

		const struct
		{
			int width;
			u8 min, max;
		} cases[] = {{1, 0x10, 0x10}, {2, 0x10, 0x20}, {3, 0x10, 0x30}, {4, 0x10, 0x40}, {7, 0x10, 0xF0}};
		std::vector<u32> row = {0x10000000u, 0x20FFFFFFu, 0x30000000u, 0x40000000u, 0x11000000u, 0xF0000000u, 0x12000000u, 0x00000000u};
		// Small and odd widths test the pixels left over when several are handled at once. Width 2
		// must give a maximum of 0x20 although that pixel's colour bits are all set, and width 7
		// must include 0xF0 but stop before the final alpha of 0.
		for (const auto& c : cases)
		{
			mm = GSFindMinMax32(row.data(), c.width, 1, 32);
			EXPECT_EQ(mm.min, c.min) << c.width;
			EXPECT_EQ(mm.max, c.max) << c.width;
		}
	}
} // namespace
