/*
 * Loads the Vulkan library under chosen names and checks the outcome by counting the entry points
 * that are resolved afterwards. The plain tests expect a failed load, like a free, to leave that
 * count at 0. The fixture test then looks at the function pointers resolved for an instance and at
 * those that creating a device adds.
 */
#include "VulkanTestSupport.h"

namespace
{
	TEST(VKLoader, StubMissingOneModuleFunctionLogsOnceAndClearsTable)
	{
		vktest::LogCapture log;
		ErrorInfo error;
		EXPECT_FALSE(Vulkan::LoadVulkanLibraryFrom(VULKAN_STUB_FIVE_PATH, VULKAN_STUB_FIVE_PATH, &error));
		EXPECT_EQ(log.Count("Vulkan: Failed to load required module function"), 1u);
		EXPECT_EQ(log.Count("Vulkan: Failed to load required module function vkEnumerateInstanceVersion"), 1u);
		// The missing function is told in the log alone and error stays unset, unlike in the next
		// test, where neither library can be opened.
		EXPECT_FALSE(error.IsValid());
		EXPECT_EQ(Vulkan::CountResolvedEntryPoints(), 0u);
		EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
	}

	TEST(VKLoader, SecondNameIsTriedAndBothMissingFail)
	{
		ErrorInfo error;
		EXPECT_FALSE(Vulkan::LoadVulkanLibraryFrom("libno_such_vulkan_a.so", "libno_such_vulkan_b.so", &error));
		EXPECT_NE(error.GetDescription().find("Loading libno_such_vulkan_b.so failed: "), std::string::npos) << error.GetDescription();
		EXPECT_EQ(Vulkan::CountResolvedEntryPoints(), 0u);
		EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());

		// Only the second name exists.
		if (!Vulkan::LoadVulkanLibraryFrom("libno_such_vulkan_a.so", "libvulkan.so.1", &error))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("libvulkan.so.1 (libvulkan1)");
		EXPECT_EQ(Vulkan::CountResolvedEntryPoints(), 6u);
		Vulkan::FreeVulkanLibrary();
		EXPECT_EQ(Vulkan::CountResolvedEntryPoints(), 0u);
		// Freeing with nothing loaded changes nothing.
		Vulkan::FreeVulkanLibrary();
		EXPECT_FALSE(Vulkan::IsVulkanLibraryLoaded());
	}

	using VKLoaderLavapipe = vktest::VulkanInstanceTest;

	TEST_F(VKLoaderLavapipe, InstanceAndDeviceGroupsResolve)
	{
		// Lavapipe offers no display or Windows surface functions; those stay null.
		EXPECT_EQ(vkCreateWin32SurfaceKHR, nullptr);
		EXPECT_NE(vkGetPhysicalDeviceFeatures2, nullptr);
		const unsigned before_device = Vulkan::CountResolvedEntryPoints();
		CreateDevice();
		// The first count is taken while no device exists, so the difference is what CreateDevice
		// resolved: at least 125 functions more.
		EXPECT_GT(Vulkan::CountResolvedEntryPoints(), before_device + 124);
		EXPECT_NE(vkCmdPushDescriptorSetKHR, nullptr);
		EXPECT_NE(vkBindImageMemory2, nullptr);
	}
} // namespace
