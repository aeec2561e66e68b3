/*
 * Opens the Vulkan library at run time and fills a process-wide set of function pointers by
 * expanding the same entry-point list with different macros. The order is library first, then
 * instance functions, then device functions, because each stage looks its names up through
 * pointers set by an earlier one. Clearing nulls all three groups, and the resolved count shows
 * how far loading has got.
 */
#include "GS/Renderers/Vulkan/VKLoader.h"

#include "common/Assertions.h"
#include "common/ErrorInfo.h"
#include "common/Log.h"
#include "common/SharedLibrary.h"

#include <cstdio>

// These expansions define the pointers that the header declares extern. As globals they start out
// null, so nothing counts as resolved before the first load.
#define VULKAN_MODULE_ENTRY_POINT(name, type, required) type name;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required) type name;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required) type name;
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"

namespace
{
	SharedLibrary s_vulkan_library;

	// Counts at compile time by turning each list entry into one increment. Adding or removing an
	// entry without updating EntryPointCount stops the build at the static_assert.
	constexpr unsigned CountEntries()
	{
		unsigned n = 0;
#define VULKAN_MODULE_ENTRY_POINT(name, type, required) n++;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required) n++;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required) n++;
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"
		return n;
	}
	static_assert(CountEntries() == Vulkan::EntryPointCount);
} // namespace

bool Vulkan::IsVulkanLibraryLoaded()
{
	return s_vulkan_library.IsOpen();
}

bool Vulkan::LoadVulkanLibrary(ErrorInfo* error)
{
	return LoadVulkanLibraryFrom(SharedLibrary::GetVersionedFilename("vulkan", 1),
		SharedLibrary::GetVersionedFilename("vulkan"), error);
}

bool Vulkan::LoadVulkanLibraryFrom(std::string_view first, std::string_view second, ErrorInfo* error)
{
	if (s_vulkan_library.IsOpen())
		ReportAssertionFailure(AssertionSource::VKLoader, 48, "Vulkan::LoadVulkanLibrary", "Vulkan module is not loaded.");

	// The second name is tried when the first fails to open; if both fail, the table is left
	// untouched.
	if (!s_vulkan_library.Open(first, error) && !s_vulkan_library.Open(second, error))
		return false;

	bool required_missing = false;
// The required argument is ignored here: any missing module function fails the load. The expansion
// carries on after a miss, so one run logs every missing name.
#define VULKAN_MODULE_ENTRY_POINT(name, type, required)                                                  \
	if (!s_vulkan_library.GetSymbol(#name, &name))                                                      \
	{                                                                                                    \
		if (Log::GetMaxLevel() >= LOGLEVEL_ERROR)                                                        \
			Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "Vulkan: Failed to load required module function {}", #name); \
		required_missing = true;                                                                         \
	}
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"

	if (required_missing)
	{
		// Some pointers may already be set, so they are cleared before the library they point into
		// is closed.
		ClearFunctionTables();
		s_vulkan_library.Close();
		return false;
	}
	return true;
}

// Needs vkGetInstanceProcAddr to be set already. A missing optional function stays null and does
// not fail the call, so users must test it first. On failure the pointers that were found remain
// set.
bool Vulkan::ResolveInstanceFunctions(VkInstance instance)
{
	bool required_missing = false;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required)                                    \
	name = reinterpret_cast<type>(vkGetInstanceProcAddr(instance, #name));                  \
	if (required && !name)                                                                   \
	{                                                                                        \
		Log::ErrorPrintf("Vulkan: Failed to load required instance function %s\n", #name);      \
		required_missing = true;                                                             \
	}
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"
	return !required_missing;
}

// Pointers fetched here belong to this device, so a new device needs another call.
bool Vulkan::ResolveDeviceFunctions(VkDevice device)
{
	bool required_missing = false;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required)                                    \
	name = reinterpret_cast<type>(vkGetDeviceProcAddr(device, #name));                    \
	if (required && !name)                                                                 \
	{                                                                                      \
		Log::ErrorPrintf("Vulkan: Failed to load required device function %s\n", #name);      \
		required_missing = true;                                                           \
	}
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"
	return !required_missing;
}

void Vulkan::ClearFunctionTables()
{
#define VULKAN_MODULE_ENTRY_POINT(name, type, required) name = nullptr;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required) name = nullptr;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required) name = nullptr;
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"
}

void Vulkan::FreeVulkanLibrary()
{
	ClearFunctionTables();
	s_vulkan_library.Close();
}

unsigned Vulkan::CountResolvedEntryPoints()
{
	unsigned n = 0;
// Each comparison adds 0 or 1.
#define VULKAN_MODULE_ENTRY_POINT(name, type, required) n += name != nullptr;
#define VULKAN_INSTANCE_ENTRY_POINT(name, type, required) n += name != nullptr;
#define VULKAN_DEVICE_ENTRY_POINT(name, type, required) n += name != nullptr;
#include "GS/Renderers/Vulkan/VKFunctionTables.inl"
	return n;
}
