/*
 * Exercises GPU choice, device creation and feature detection against lavapipe. The fixture tests
 * take the instance, the GPU list and the setup from the shared base, and fill in the setup's
 * inputs before the call that reads them. The non-semantic-info and feature tests work out their
 * expected flags from what the driver reports, so they don't depend on a given extension being
 * offered. The two-device test loads and frees the Vulkan library itself, because its driver list
 * must be in the environment first.
 */
#include "VulkanTestSupport.h"

#include "GS/Renderers/Common/GS.h"

#include <filesystem>
#include <fstream>

namespace
{
	using VKGPULavapipe = vktest::VulkanInstanceTest;

	TEST_F(VKGPULavapipe, ChoiceByAdapterName)
	{
		const std::string first = gpus[0].info.name;
		struct Case
		{
			std::string setting;
			const char* log;
		};
		// Index 0 is expected in every row, so the log line is what tells the paths apart. An
		// exact name match has no message to check, hence the null.
		const Case cases[] = {
			{"", "No GPU requested, using first"},
			{GSGetDefaultAdapterName(), "Default GPU requested, using first"},
			{first, nullptr},
			{"No Such GPU 9000", "Requested GPU 'No Such GPU 9000' not found, using first"},
		};
		for (const Case& c : cases)
		{
			vktest::LogCapture log;
			EXPECT_EQ(VKGPU::ChooseGPU(gpus, c.setting), 0u) << c.setting;
			if (c.log)
			{
				EXPECT_EQ(log.Count(c.log), 1u) << c.setting;
			}
		}
		EXPECT_GE(gpus[0].info.max_upscale_multiplier, 1u);
		EXPECT_GT(gpus[0].info.max_texture_size, 0u);
	}

	TEST_F(VKGPULavapipe, SurfacelessDeviceNeedsNoSwapChainAndHasPushDescriptors)
	{
		CreateDevice();
		EXPECT_NE(setup.graphics_queue, VK_NULL_HANDLE);
		// With no surface there is nothing to present to, so the present queue stays null while
		// the graphics queue must still exist.
		EXPECT_EQ(setup.present_queue, VK_NULL_HANDLE);
		EXPECT_GE(setup.max_push_descriptors, 7u);
		// No window: the swap-chain maintenance pair is never asked for.
		EXPECT_FALSE(setup.optional_extensions & (VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_FULL_SCREEN_EXCLUSIVE));
		EXPECT_GE(setup.device_properties.apiVersion, VK_API_VERSION_1_1);
	}

	TEST_F(VKGPULavapipe, ForcedOffExtensionsStayOff)
	{
		// The mask has to be in place before CreateDevice, which settles optional_extensions. The
		// check holds trivially for an extension the driver lacks.
		setup.forced_off_extensions = VK_OPT_PROVOKING_VERTEX | VK_OPT_LINE_RASTERIZATION | VK_OPT_RASTERIZATION_ORDER_ACCESS |
									  VK_OPT_FEEDBACK_LOOP_LAYOUT | VK_OPT_FRAGMENT_SHADER_INTERLOCK;
		CreateDevice();
		EXPECT_EQ(setup.optional_extensions & setup.forced_off_extensions, 0u);
	}

	TEST_F(VKGPULavapipe, NonSemanticInfoFollowsTheEnvironmentWord)
	{
		// Read when the device is made: an upper-case yes enables it, an unknown word does not.
		struct Case
		{
			const char* value;
			bool on;
		};
		uint32_t count = 0;
		// The first call gets only the count and the second fills the array sized from it.
		vkEnumerateDeviceExtensionProperties(setup.physical_device, nullptr, &count, nullptr);
		std::vector<VkExtensionProperties> offered(count);
		vkEnumerateDeviceExtensionProperties(setup.physical_device, nullptr, &count, offered.data());
		bool has = false;
		for (const VkExtensionProperties& e : offered)
			has |= std::strcmp(e.extensionName, VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME) == 0;
		for (const Case c : {Case{"YES", true}, Case{"maybe", false}, Case{"off", false}})
		{
			envsw::set("USE_NON_SEMANTIC_DEBUG_INFO", c.value);
			// A fresh setup for each word keeps a flag set by "YES" from carrying over into the
			// next pass. Only extension selection runs here; no logical device is made.
			VKDeviceSetup s;
			s.instance = setup.instance;
			s.physical_device = setup.physical_device;
			std::vector<const char*> exts;
			ASSERT_TRUE(VKGPU::SelectDeviceExtensions(s, &exts, false));
			// The flag needs both the word and the driver: "YES" still expects it clear when the
			// extension isn't in the offered list.
			EXPECT_EQ((s.optional_extensions & VK_OPT_NON_SEMANTIC_INFO) != 0, c.on && has) << c.value;
		}
		envsw::unset("USE_NON_SEMANTIC_DEBUG_INFO");
	}

	TEST(VKGPU, RowPitchAlignment)
	{
		struct Case
		{
			VkDeviceSize in;
			uint32_t out;
		};
		// The inputs fall on both sides of 32: 1 and 16 go up to 32, 33 and 48 go up to 64, and
		// 256 is already aligned and stays.
		for (const Case c : {Case{48, 64}, Case{16, 32}, Case{256, 256}, Case{1, 32}, Case{33, 64}})
			EXPECT_EQ(VKGPU::AdjustRowPitchAlignment(c.in), c.out) << c.in;
	}

	// Two ICD files naming lavapipe give two identical GPUs.
	TEST(VKGPUTwoDevices, SecondIdenticalGPUIsNumbered)
	{
		if (!std::filesystem::exists(vktest::LavapipeIcd))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers)");
		// The process id in the name keeps test processes running at the same time out of each
		// other's directory.
		const std::string dir = std::filesystem::temp_directory_path() / ("brontal_vk_icd_" + std::to_string(getpid()));
		std::filesystem::create_directories(dir);
		const std::string second = dir + "/lvp_copy.json";
		std::filesystem::copy_file(vktest::LavapipeIcd, second, std::filesystem::copy_options::overwrite_existing);
		const std::string both = std::string(vktest::LavapipeIcd) + ":" + second;
		// Both variables name the driver list, the first being the older spelling, so loaders of
		// either age see the two files. They must be set before the instance is created, as the
		// loader looks for drivers then.
		envsw::set("VK_ICD_FILENAMES", both.c_str());
		envsw::set("VK_DRIVER_FILES", both.c_str());

		ErrorInfo error;
		ASSERT_TRUE(Vulkan::LoadVulkanLibrary(&error)) << error.GetDescription();
		uint16_t opt = 0;
		VkInstance instance = VKGPU::CreateVulkanInstance(WindowInfo(), &opt, false, false);
		ASSERT_NE(instance, VK_NULL_HANDLE);
		ASSERT_TRUE(Vulkan::ResolveInstanceFunctions(instance));
		const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(instance);
		// A wrong count is reported without returning, so the teardown below still runs, and
		// gpus[1] is read only when it exists.
		if (gpus.size() == 2)
		{
			EXPECT_EQ(gpus[1].info.name, gpus[0].info.name + " (2)");
			// The suffix makes the name unique, so asking for it reaches index 1 instead of the
			// first match.
			EXPECT_EQ(VKGPU::ChooseGPU(gpus, gpus[1].info.name), 1u);
		}
		else
		{
			ADD_FAILURE() << "expected two lavapipe devices, got " << gpus.size();
		}
		vkDestroyInstance(instance, nullptr);
		Vulkan::FreeVulkanLibrary();
		std::filesystem::remove_all(dir);
		// The driver variables still name the copy just deleted, so lavapipe is pinned again for
		// the tests that follow.
		vktest::PinLavapipe();
		std::filesystem::remove(vktest::ValidationLogPath() + ".settings");
	}
} // namespace

#include "GS/Util/GSConfig.h"

namespace
{
	// One device serves all rows: CheckFeatures is run again on it after each change of GSConfig,
	// and the results are compared with rules built from the row and the driver's own support.
	TEST_F(VKGPULavapipe, FeatureFlagsFollowSettings)
	{
		CreateDevice();
		const GSOptions saved = GSConfig;
		VkFormatProperties ds = {};
		vkGetPhysicalDeviceFormatProperties(setup.physical_device, VK_FORMAT_D32_SFLOAT_S8_UINT, &ds);
		const bool d32s8 = (ds.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
		const bool order = (setup.optional_extensions & VK_OPT_RASTERIZATION_ORDER_ACCESS) != 0;

		struct Case
		{
			uint8_t barrier;
			bool disable_fbfetch;
			bool disable_vs_expand;
			float upscale;
			bool vs_resource = false;
		};
		// Only the fifth row expects the vertex storage buffer: the sixth has barriers off and the
		// seventh has vertex expansion off. 0xFF counts as barriers on, like 1.
		const Case cases[] = {
			{1, false, false, 1.0f},
			{1, true, false, 1.0f},
			{0, false, true, 1.0f},
			{0xFF, false, false, 100000.0f},
			{1, false, false, 1.0f, true},
			{0, false, false, 1.0f, true},
			{1, false, true, 1.0f, true},
		};
		for (const Case& c : cases)
		{
			setup.vs_resource_buffer_option = c.vs_resource;
			GSConfig.OverrideTextureBarriers = c.barrier;
			GSConfig.DisableFramebufferFetch = c.disable_fbfetch;
			GSConfig.DisableVertexShaderExpand = c.disable_vs_expand;
			GSConfig.UpscaleMultiplier = c.upscale;
			// Created anew for each row, so the message counts below cover this CheckFeatures call
			// alone.
			vktest::LogCapture log;
			VKFeatureResult r;
			ASSERT_TRUE(VKGPU::CheckFeatures(setup, &r));
			const GSDevice::FeatureSupport& f = r.features;
			const bool barrier = c.barrier != 0;
			EXPECT_EQ(f.texture_barrier, barrier);
			EXPECT_EQ(f.framebuffer_fetch, order && barrier && !c.disable_fbfetch);
			// Framebuffer fetch and the stencil buffer exclude each other. Where the driver
			// supports both, row one gets fetch and plain D32 depth, while row two, with fetch
			// disabled, gets the stencil format.
			EXPECT_EQ(f.stencil_buffer, d32s8 && !f.framebuffer_fetch);
			EXPECT_EQ(f.depth_feedback, barrier);
			EXPECT_EQ(f.vs_expand, !c.disable_vs_expand);
			// Lavapipe reads storage buffers in the vertex stage.
			EXPECT_EQ(r.vs_resource_buffer, c.vs_resource && barrier && !c.disable_vs_expand);
			EXPECT_EQ(f.coverage_alpha, r.vs_resource_buffer);
			EXPECT_EQ(log.Count("VK: Texture buffers are disabled."), barrier ? 0u : 1u);
			if (c.upscale > setup.device_properties.limits.pointSizeRange[1])
			{
				EXPECT_FALSE(f.point_expand);
				EXPECT_EQ(log.Count("vertex expanding for point expansion"), 1u);
			}
			EXPECT_EQ(r.depth_format, f.stencil_buffer ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT);
			EXPECT_EQ(r.max_texture_size, static_cast<int>(setup.device_properties.limits.maxImageDimension2D));
			EXPECT_TRUE(f.prefer_new_textures && f.test_and_sample_depth);
			EXPECT_FALSE(f.broken_point_sampler || f.multidraw_fb_copy || f.cas_sharpening);
		}
		setup.vs_resource_buffer_option = false;
		GSConfig = saved;
	}
} // namespace
