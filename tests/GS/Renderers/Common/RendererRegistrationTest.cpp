// The GS top level and the hardware renderer that registers with it: the GPU
// renderer types open the registered renderer, or the null one where none is,
// and the top level stops and reconfigures the registered renderer's texture
// replacements around it.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Util/GSUtil.h"

using namespace fakegs;

namespace
{
	struct Registered
	{
		int made = 0;
		const GSRenderer* last = nullptr;
		int shutdowns = 0;
		std::vector<bool> updated_from_load; // the old LoadTextureReplacements of each update
	};
	Registered s_registered;

	GSRendererType PreferVulkan() { return GSRendererType::VK; }

	class RendererRegistration : public ::testing::Test
	{
	protected:
		GSPrivRegSet regs = {};

		void SetUp() override
		{
			ResetOptionsAndCapture();
			s_registered = {};
			GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> { return std::make_unique<FakeDevice>(); });
			GSUtil::ResetPreferredRendererCache();
			GSUtil::SetPreferredRendererProbe(PreferVulkan);
		}

		void TearDown() override
		{
			GSclose();
			GSSetHardwareRenderer({});
			GSSetDeviceFactory(nullptr);
			GSUtil::SetPreferredRendererProbe(nullptr);
			GSUtil::ResetPreferredRendererCache();
			SetAssertionPrompt(nullptr);
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSConfig = GSOptions();
		}

		bool Open(GSRendererType type)
		{
			GSOptions o;
			o.Renderer = type;
			return GSopen(o, type, &regs, GSVSyncMode::Disabled, false);
		}

		static void Register()
		{
			GSSetHardwareRenderer({[] {
									   s_registered.made++;
									   auto r = std::make_unique<GSRendererNull>();
									   s_registered.last = r.get();
									   return r;
								   },
				[] { s_registered.shutdowns++; }, [](const GSOptions& old) { s_registered.updated_from_load.push_back(old.LoadTextureReplacements); }});
		}
	};

	TEST_F(RendererRegistration, GpuTypesOpenTheNullRendererUntilAHardwareOneIsRegistered)
	{
		for (GSRendererType type : {GSRendererType::VK, GSRendererType::DX11})
		{
			ASSERT_TRUE(Open(type));
			EXPECT_NE(dynamic_cast<GSRendererNull*>(g_gs_renderer.get()), nullptr);
			GSclose();
		}
		EXPECT_EQ(s_registered.made, 0);
		Register();
		for (GSRendererType type : {GSRendererType::VK, GSRendererType::DX11})
		{
			ASSERT_TRUE(Open(type));
			EXPECT_EQ(g_gs_renderer.get(), s_registered.last);
			GSclose();
		}
		// The null type stays null with a hardware renderer there.
		ASSERT_TRUE(Open(GSRendererType::Null));
		EXPECT_EQ(s_registered.made, 2);
	}

	TEST_F(RendererRegistration, ReplacementsAreReconfiguredWithTheSettingsAndStoppedOnReopenAndClose)
	{
		Register();
		ASSERT_TRUE(Open(GSRendererType::VK));
		GSOptions on = GSConfig;
		on.LoadTextureReplacements = true;
		GSUpdateConfig(on);
		EXPECT_EQ(s_registered.updated_from_load, std::vector<bool>{false});
		EXPECT_EQ(s_registered.shutdowns, 0);
		ASSERT_TRUE(GSreopen(false, true, GSRendererType::VK, std::nullopt));
		EXPECT_EQ(s_registered.shutdowns, 1);
		EXPECT_EQ(s_registered.made, 2);
		GSclose();
		EXPECT_EQ(s_registered.shutdowns, 2);
	}
} // namespace
