#pragma once
// The Vulkan library is opened at run time; every entry point the device calls
// lives in one process-wide table of pointers named after the entry points.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <string_view>

class ErrorInfo;

// Hidden so that a library loaded later never binds its own calls to them.
#define VULKAN_MODULE_ENTRY_POINT(name, type, required) extern __attribute__((visibility("hidden"))) type name;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required) extern __attribute__((visibility("hidden"))) type name;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required) extern __attribute__((visibility("hidden"))) type name;
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"

namespace Vulkan
{
	// Opens the loader (versioned name first) and resolves the module group.
	bool LoadVulkanLibrary(ErrorInfo* error);
	// The same with the two file names to try, for a loader placed elsewhere.
	bool LoadVulkanLibraryFrom(std::string_view first, std::string_view second, ErrorInfo* error);
	bool IsVulkanLibraryLoaded();

	bool ResolveInstanceFunctions(VkInstance instance);
	bool ResolveDeviceFunctions(VkDevice device);

	void ClearFunctionTables();
	void FreeVulkanLibrary();

	// Number of pointers in the table, and how many are set now.
	constexpr unsigned EntryPointCount = 185;
	unsigned CountResolvedEntryPoints();
} // namespace Vulkan
