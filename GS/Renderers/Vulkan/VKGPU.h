#pragma once
// Instance creation, the list of usable GPUs, the choice among them, and the
// logical device with the queues, extensions and features the renderer uses.

#include "GS/Renderers/Vulkan/VKLoader.h"

#include "GS/Renderers/Common/GSDevice.h"

#include "common/WindowInfo.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Optional device extensions that were enabled and are usable, by bit.
enum VKOptionalExtension : uint16_t
{
	VK_OPT_PROVOKING_VERTEX = 1u << 0,
	VK_OPT_MEMORY_BUDGET = 1u << 1,
	VK_OPT_CALIBRATED_TIMESTAMPS = 1u << 2,
	VK_OPT_RASTERIZATION_ORDER_ACCESS = 1u << 3,
	VK_OPT_FULL_SCREEN_EXCLUSIVE = 1u << 4,
	VK_OPT_LINE_RASTERIZATION = 1u << 5,
	VK_OPT_SWAPCHAIN_MAINTENANCE1 = 1u << 6,
	VK_OPT_MAINTENANCE1_IS_KHR = 1u << 7,
	VK_OPT_DRIVER_PROPERTIES = 1u << 8,
	VK_OPT_NON_SEMANTIC_INFO = 1u << 9,
	VK_OPT_FEEDBACK_LOOP_LAYOUT = 1u << 10,
	VK_OPT_FRAGMENT_SHADER_INTERLOCK = 1u << 11,
};

struct VKAdapterInfo
{
	std::string name;
	std::vector<std::string> fullscreen_modes;
	uint32_t max_texture_size = 0;
	uint32_t max_upscale_multiplier = 0;
};

struct VKGPUEntry
{
	VkPhysicalDevice device = VK_NULL_HANDLE;
	VKAdapterInfo info;
};

// What instance and device creation fill in, kept by the device.
struct VKDeviceSetup
{
	VkInstance instance = VK_NULL_HANDLE;
	VkPhysicalDevice physical_device = VK_NULL_HANDLE;
	VkDevice device = VK_NULL_HANDLE;
	VkQueue graphics_queue = VK_NULL_HANDLE;
	VkQueue present_queue = VK_NULL_HANDLE;
	VkQueue spin_queue = VK_NULL_HANDLE;
	uint32_t graphics_queue_family_index = 0;
	uint32_t present_queue_family_index = 0;
	uint32_t spin_queue_family_index = 0;
	bool spin_queue_has_second = false;

	VkPhysicalDeviceFeatures device_features = {};
	VkPhysicalDeviceProperties device_properties = {};
	VkPhysicalDeviceDriverPropertiesKHR driver_properties = {};
	uint32_t max_push_descriptors = 0;
	uint16_t optional_extensions = 0;
	VkTimeDomainEXT calibrated_host_domain = VK_TIME_DOMAIN_DEVICE_EXT;

	bool spin_supported = false;
	bool spin_on_graphics_queue = false;
	bool gpu_timing_supported = false;
	bool gpu_statistics_supported = false;
	float timestamp_period = 0.0f;

	// Test hook: extension bits that are never enabled whatever the driver offers.
	uint16_t forced_off_extensions = 0;
	bool vs_resource_buffer_option = false;
};

// What the capability check gives the device besides the base's feature record.
struct VKFeatureResult
{
	GSDevice::FeatureSupport features;
	bool vs_resource_buffer = false;
	int max_texture_size = 0;
	uint32_t max_framebuffer_width = 0;
	uint32_t max_framebuffer_height = 0;
	VkFormat depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
};

namespace VKGPU
{
	bool SelectInstanceExtensions(std::vector<const char*>* extensions, const WindowInfo& wi, uint16_t* optional_extensions, bool enable_debug_utils);
	VkInstance CreateVulkanInstance(const WindowInfo& wi, uint16_t* optional_extensions, bool enable_debug_utils, bool enable_validation_layer);

	std::vector<VKGPUEntry> EnumerateGPUs(VkInstance instance);
	// Index into gpus of the adapter the setting names (the first when none matches).
	size_t ChooseGPU(const std::vector<VKGPUEntry>& gpus, std::string_view adapter_name);

	bool SelectDeviceExtensions(VKDeviceSetup& setup, std::vector<const char*>* extensions, bool have_surface);
	// The physical device is already chosen in setup.
	bool CreateDevice(VKDeviceSetup& setup, VkSurfaceKHR surface, bool enable_validation_layer);
	bool ProcessDeviceExtensions(VKDeviceSetup& setup);

	// Fills the feature flags from the device and the settings; false when a
	// format the renderer needs is missing.
	bool CheckFeatures(const VKDeviceSetup& setup, VKFeatureResult* result);

	// The optimal row pitch alignment the device uses: at least 32, a power of two.
	uint32_t AdjustRowPitchAlignment(VkDeviceSize alignment);
} // namespace VKGPU
