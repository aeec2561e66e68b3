/*
 * Brings Vulkan up in stages, from the instance through the choice of a GPU to the logical device
 * and the renderer's feature flags. Each stage narrows what the next may use: instance selection
 * sets the first optional-extension bits, device selection adds more, a driver probe clears those
 * whose feature is absent, and the feature check reads what remains. From device creation on,
 * VKDeviceSetup carries the state, so the physical device must be filled in before CreateDevice
 * runs, and CheckFeatures is meaningful only afterwards. Missing required parts end a stage with
 * false or a null handle and a logged error, while missing optional parts only lose their bit.
 */
#include "GS/Renderers/Vulkan/VKGPU.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <cstring>

namespace
{
	// Zeroes the whole structure before setting its type, so pNext is null and each feature flag
	// reads VK_FALSE. The probe relies on that: a structure that was never chained into a query
	// still tests as unsupported.
	template <typename T>
	T VkStruct(VkStructureType type)
	{
		T s = {};
		s.sType = type;
		return s;
	}

	bool HasExtension(const std::vector<VkExtensionProperties>& available, const char* name)
	{
		return std::any_of(available.begin(), available.end(),
			[name](const VkExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
	}

	// Adds name once when it is offered; a missing required one is logged.
	bool AddExtension(std::vector<const char*>* list, const std::vector<VkExtensionProperties>& available, const char* name, bool required)
	{
		// The list stores the pointer, not a copy of the text, so name must stay valid until the
		// instance or device has been created from the list.
		if (!HasExtension(available, name))
		{
			if (required)
				Log::ErrorFmt("VK: Missing required extension {}.", name);
			return false;
		}
		// The Vulkan specification wants each extension name only once in a create call, and the
		// surface names from the window system can repeat one already added.
		if (std::none_of(list->begin(), list->end(), [name](const char* n) { return std::strcmp(n, name) == 0; }))
		{
			Log::DevInfoFmt("VK: Enabling extension: {}", name);
			list->push_back(name);
		}
		return true;
	}

	// The value is compared over its own length, ignoring case.
	int ParseBoolWord(const std::string& value)
	{
		// Gives 1 for a true word, 0 for a false word and -1 for an empty or unknown value, so
		// callers must compare with 1 and not test the result as a bool.
		if (value.empty())
			return -1;
		// A word or its start, in any case.
		const auto starts = [&](std::string_view w) {
			return value.size() <= w.size() && TextUtil::EqualNoCase(value, w.substr(0, value.size()));
		};
		// The true words are tried first, which settles prefixes that fit both lists: "o" begins
		// both "on" and "off" and gives 1, while "of" gives 0. A value longer than the word, such
		// as "true1", fits nothing and gives -1.
		for (const char* w : {"true", "yes", "on", "1", "enabled"})
			if (starts(w))
				return 1;
		for (const char* w : {"false", "no", "off", "0", "disabled"})
			if (starts(w))
				return 0;
		return -1;
	}

	const char* Supported(bool b) { return b ? "supported" : "NOT supported"; }
} // namespace

// Appends to extensions and adjusts the bits behind optional_extensions in place. A window makes
// the surface extensions mandatory, so a missing one returns false; debug utils and the
// maintenance extensions are optional and never fail the call.
bool VKGPU::SelectInstanceExtensions(std::vector<const char*>* extensions, const WindowInfo& wi, uint16_t* optional_extensions, bool enable_debug_utils)
{
	// The loader opens every driver and layer for each enumeration, which
	// costs more than making the instance: one call with room for what
	// drivers list, and the count-first pair only when that is too little.
	std::vector<VkExtensionProperties> available(64);
	// On input count is the room in the array, on output the number of entries written. More than
	// 64 extensions yield VK_INCOMPLETE and lead to the exact query below.
	uint32_t count = static_cast<uint32_t>(available.size());
	VkResult res = vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
	if (res == VK_INCOMPLETE)
	{
		count = 0;
		res = vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("SelectInstanceExtensions", res, "vkEnumerateInstanceExtensionProperties failed: ");
			return false;
		}
		available.resize(count);
		res = vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
		// The set can grow between the count and the fetch. The entries that were written are
		// still valid, so a short list counts as success here.
		if (res == VK_INCOMPLETE)
			res = VK_SUCCESS;
	}
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SelectInstanceExtensions", res, "vkEnumerateInstanceExtensionProperties failed: ");
		return false;
	}
	if (count == 0)
	{
		Log::ErrorFmt("VK: No extensions supported by instance.");
		return false;
	}
	// Cuts the array down to the entries the loader wrote. With 20 extensions reported, the 44
	// blank ones left from the initial 64 go away.
	available.resize(count);

	const bool has_window = wi.type != WindowInfo::Type::Surfaceless;
	if (has_window && !AddExtension(extensions, available, VK_KHR_SURFACE_EXTENSION_NAME, true))
		return false;
	// The port's window is an SDL window: its surface extensions come from SDL.
	if (has_window)
	{
		std::vector<const char*> surface_extensions;
		if (!VKSwapChain::GetSurfaceInstanceExtensions(wi, &surface_extensions))
			return false;
		// Each name the window system asks for is required, because without its platform extension
		// no surface could be made for the window.
		for (const char* name : surface_extensions)
		{
			if (!AddExtension(extensions, available, name, true))
				return false;
		}
	}
	if (enable_debug_utils && !AddExtension(extensions, available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME, false))
		Log::WarningFmt("VK: Debug report requested, but extension is not available.");

	if (has_window)
	{
		*optional_extensions |= VK_OPT_SWAPCHAIN_MAINTENANCE1;
		// The KHR name is preferred and the EXT one is the fallback. The result is provisional: it
		// says which surface extension the instance enabled, and SelectDeviceExtensions later
		// keeps, changes or clears the bits according to the swapchain extension the device
		// offers.
		if (AddExtension(extensions, available, "VK_KHR_surface_maintenance1", false))
			*optional_extensions |= VK_OPT_MAINTENANCE1_IS_KHR;
		else if (AddExtension(extensions, available, VK_EXT_SURFACE_MAINTENANCE_1_EXTENSION_NAME, false))
			*optional_extensions &= ~VK_OPT_MAINTENANCE1_IS_KHR;
		else
			*optional_extensions &= ~(VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_MAINTENANCE1_IS_KHR);
	}
	else
	{
		*optional_extensions &= ~VK_OPT_SWAPCHAIN_MAINTENANCE1;
	}
	// It builds on VK_KHR_surface, which a surfaceless instance does not enable.
	if (has_window)
		AddExtension(extensions, available, VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME, false);
	return true;
}

// Returns VK_NULL_HANDLE when extension selection or creation fails, after the error has been
// logged. The caller owns the returned instance. The bits behind optional_extensions must be
// handed on to the device setup, as swapchain maintenance depends on them.
VkInstance VKGPU::CreateVulkanInstance(const WindowInfo& wi, uint16_t* optional_extensions, bool enable_debug_utils, bool enable_validation_layer)
{
	std::vector<const char*> extensions;
	if (!SelectInstanceExtensions(&extensions, wi, optional_extensions, enable_debug_utils))
		return VK_NULL_HANDLE;

	VkApplicationInfo app = {};
	app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
	app.pApplicationName = "Mellox";
	app.applicationVersion = VK_MAKE_VERSION(2, 0, 0);
	app.pEngineName = "Mellox";
	app.engineVersion = VK_MAKE_VERSION(2, 0, 0);
	// Version 1.1 makes the Features2 and Properties2 queries core functions, which
	// ProcessDeviceExtensions calls without a separate instance extension. EnumerateGPUs skips
	// devices that only offer 1.0 to match.
	app.apiVersion = VK_API_VERSION_1_1;

	static constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";
	VkInstanceCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
	ci.pApplicationInfo = &app;
	ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
	ci.ppEnabledExtensionNames = extensions.data();
	// The layer is requested without looking it up first. Where it is not installed,
	// vkCreateInstance reports an error and the caller gets a null handle.
	ci.enabledLayerCount = enable_validation_layer ? 1 : 0;
	ci.ppEnabledLayerNames = enable_validation_layer ? &validation_layer : nullptr;

	VkInstance instance = VK_NULL_HANDLE;
	const VkResult res = vkCreateInstance(&ci, nullptr, &instance);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateVulkanInstance", res, "vkCreateInstance failed: ");
		return VK_NULL_HANDLE;
	}
	return instance;
}

// Lists the GPUs that this renderer can use, in driver order. Devices that are too old, lack a
// required extension or cannot list their extensions are logged and left out, so an index into the
// result is not the driver's device index. An empty result means either an error or no usable GPU.
std::vector<VKGPUEntry> VKGPU::EnumerateGPUs(VkInstance instance)
{
	std::vector<VKGPUEntry> gpus;
	uint32_t count = 0;
	VkResult res = vkEnumeratePhysicalDevices(instance, &count, nullptr);
	// A successful call that finds no device takes this path as well.
	if ((res != VK_SUCCESS && res != VK_INCOMPLETE) || count == 0)
	{
		ReportVulkanFailure("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (1) failed: ");
		return gpus;
	}
	std::vector<VkPhysicalDevice> devices(count);
	uint32_t second = count;
	res = vkEnumeratePhysicalDevices(instance, &second, devices.data());
	if (res == VK_INCOMPLETE)
	{
		Log::WarningFmt("VK: First vkEnumeratePhysicalDevices() call returned {} devices, but second returned {}", devices.size(), second);
	}
	else if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("EnumerateGPUs", res, "vkEnumeratePhysicalDevices (2) failed: ");
		return gpus;
	}
	// The second call may return fewer devices than the first announced; trimming keeps null
	// handles out of the loop below.
	devices.resize(std::min<size_t>(devices.size(), second));

	static constexpr const char* required_extensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
	for (VkPhysicalDevice device : devices)
	{
		VkPhysicalDeviceProperties props = {};
		vkGetPhysicalDeviceProperties(device, &props);
		const char* name = props.deviceName;
		// Only variant 0 is the standard Vulkan API. A device reporting 1.0.x is skipped, whereas
		// 1.1 and 1.3 pass because their minor number is not zero.
		if (VK_API_VERSION_VARIANT(props.apiVersion) == 0 && VK_API_VERSION_MAJOR(props.apiVersion) <= 1 &&
			VK_API_VERSION_MINOR(props.apiVersion) == 0)
		{
			Log::FormatWrite(LOGLEVEL_INFO, Color_StrongOrange, "VK: Ignoring GPU '{}' because it only claims support for Vulkan {}.{}.{}",
				name, VK_API_VERSION_MAJOR(props.apiVersion), VK_API_VERSION_MINOR(props.apiVersion), VK_API_VERSION_PATCH(props.apiVersion));
			continue;
		}

		uint32_t ext_count = 0;
		std::vector<VkExtensionProperties> available;
		res = vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, nullptr);
		if (res == VK_SUCCESS)
		{
			available.resize(ext_count);
			res = vkEnumerateDeviceExtensionProperties(device, nullptr, &ext_count, available.data());
			// The second call writes back how many entries it filled, so the array is trimmed
			// again. VK_INCOMPLETE is accepted after this, and the required extensions are
			// searched in what was returned.
			available.resize(ext_count);
		}
		if (res != VK_SUCCESS && res != VK_INCOMPLETE)
		{
			Log::FormatWrite(LOGLEVEL_INFO, Color_StrongOrange, "VK: Ignoring GPU '{}' because enumerating its extensions failed ({})",
				name, VkResultName(res));
			continue;
		}

		bool missing = false;
		// The loop does not stop at the first gap, so the log names each missing extension before
		// the device is dropped.
		for (const char* ext : required_extensions)
		{
			if (!HasExtension(available, ext))
			{
				Log::FormatWrite(LOGLEVEL_INFO, Color_StrongOrange, "VK: Ignoring GPU '{}' because is is missing required extension {}", name, ext);
				missing = true;
			}
		}
		if (missing)
			continue;

		VKGPUEntry entry;
		entry.device = device;
		entry.info.name = name;
		// Names must be unique because ChooseGPU finds an adapter by name alone. Three equal cards
		// named "X" become "X", "X (2)" and "X (3)": for the third, "X" and "X (2)" are both
		// taken, so the counter moves on to 3.
		for (unsigned n = 2; std::any_of(gpus.begin(), gpus.end(), [&entry](const VKGPUEntry& g) { return g.info.name == entry.info.name; }); n++)
			entry.info.name = fmt::format("{} ({})", name, n);
		// Takes the smaller limit so that a texture of this size can also be rendered to across
		// its full width. With 16384 for images and 8192 for framebuffers the result is 8192, and
		// the largest upscale multiplier follows from that.
		entry.info.max_texture_size = std::min(props.limits.maxImageDimension2D, props.limits.maxFramebufferWidth);
		entry.info.max_upscale_multiplier = GSGetMaxUpscaleMultiplier(entry.info.max_texture_size);
		gpus.push_back(std::move(entry));
	}
	return gpus;
}

// Turns the configured adapter name into an index, falling back to the first GPU for an empty,
// default or unknown name. An empty list also gives 0, so callers must check for that before
// indexing.
size_t VKGPU::ChooseGPU(const std::vector<VKGPUEntry>& gpus, std::string_view adapter_name)
{
	if (gpus.empty())
		return 0;
	const std::string default_name = GSGetDefaultAdapterName();
	const bool is_default = adapter_name == default_name;
	if (adapter_name.empty() || is_default)
	{
		Log::FormatWrite(LOGLEVEL_INFO, Color_White, "{} GPU requested, using first ({})", is_default ? "Default" : "No", gpus[0].info.name);
		return 0;
	}
	for (size_t i = 0; i < gpus.size(); i++)
	{
		Log::FormatWrite(LOGLEVEL_DEV, Color_StrongWhite, "GPU {}: {}", i, gpus[i].info.name);
		// The comparison is exact and includes the number suffix that EnumerateGPUs gives to equal
		// names.
		if (gpus[i].info.name == adapter_name)
			return i;
	}
	Log::FormatWrite(LOGLEVEL_WARNING, Color_StrongOrange, "Requested GPU '{}' not found, using first ({})", adapter_name, gpus[0].info.name);
	return 0;
}

// Fills the extension list for vkCreateDevice and records each accepted optional one in
// setup.optional_extensions. A bit set here only means that the extension is offered;
// ProcessDeviceExtensions must still confirm its feature. Returns false when a required extension
// is missing or the query fails.
bool VKGPU::SelectDeviceExtensions(VKDeviceSetup& setup, std::vector<const char*>* extensions, bool have_surface)
{
	uint32_t count = 0;
	VkResult res = vkEnumerateDeviceExtensionProperties(setup.physical_device, nullptr, &count, nullptr);
	std::vector<VkExtensionProperties> available;
	if (res == VK_SUCCESS)
	{
		available.resize(count);
		res = vkEnumerateDeviceExtensionProperties(setup.physical_device, nullptr, &count, available.data());
		available.resize(count);
	}
	if (res != VK_SUCCESS && res != VK_INCOMPLETE)
	{
		ReportVulkanFailure("SelectDeviceExtensions", res, "vkEnumerateDeviceExtensionProperties failed: ");
		return false;
	}
	if (available.empty())
	{
		Log::ErrorFmt("VK: No extensions supported by device.");
		return false;
	}
	// Extensions a test forces off are treated as not offered.
	const uint16_t off = setup.forced_off_extensions;
	// Only ever sets the bit. A bit that was already set on entry is not cleared when the
	// extension is absent or forced off.
	auto optional = [&](const char* name, uint16_t bit) {
		if (!(off & bit) && AddExtension(extensions, available, name, false))
			setup.optional_extensions |= bit;
	};

	if (have_surface && !AddExtension(extensions, available, VK_KHR_SWAPCHAIN_EXTENSION_NAME, true))
		return false;
	if (!AddExtension(extensions, available, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, true))
		return false;

	optional(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, VK_OPT_PROVOKING_VERTEX);
	optional(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, VK_OPT_MEMORY_BUDGET);
	optional(VK_EXT_CALIBRATED_TIMESTAMPS_EXTENSION_NAME, VK_OPT_CALIBRATED_TIMESTAMPS);
	optional(VK_EXT_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_EXTENSION_NAME, VK_OPT_RASTERIZATION_ORDER_ACCESS);
	optional(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, VK_OPT_FEEDBACK_LOOP_LAYOUT);
	optional(VK_EXT_LINE_RASTERIZATION_EXTENSION_NAME, VK_OPT_LINE_RASTERIZATION);
	optional(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME, VK_OPT_DRIVER_PROPERTIES);

	uint16_t& opt = setup.optional_extensions;
	// The swapchain extension depends on its surface counterpart in the instance, so it is
	// considered only if instance creation left this bit set.
	if (opt & VK_OPT_SWAPCHAIN_MAINTENANCE1)
	{
		// The KHR swapchain extension is tried first. If the instance enabled the KHR surface
		// extension and this one is unavailable, both bits go, since the EXT swapchain extension
		// depends on the EXT surface extension. Only an instance with the EXT surface extension
		// falls back to the EXT pair.
		if (!(off & VK_OPT_SWAPCHAIN_MAINTENANCE1) && AddExtension(extensions, available, "VK_KHR_swapchain_maintenance1", false))
			opt |= VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_MAINTENANCE1_IS_KHR;
		else if (opt & VK_OPT_MAINTENANCE1_IS_KHR)
			opt &= ~(VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_MAINTENANCE1_IS_KHR);
		else if (!(off & VK_OPT_SWAPCHAIN_MAINTENANCE1) && AddExtension(extensions, available, VK_EXT_SWAPCHAIN_MAINTENANCE_1_EXTENSION_NAME, false))
			opt = (opt | VK_OPT_SWAPCHAIN_MAINTENANCE1) & ~VK_OPT_MAINTENANCE1_IS_KHR;
		else
			opt &= ~(VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_MAINTENANCE1_IS_KHR);
	}

	// Debug info is opt-in: an unset variable or an unrecognised word leaves it off, while a
	// prefix such as "y" is enough to turn it on.
	if (const auto v = envsw::value("USE_NON_SEMANTIC_DEBUG_INFO"); v && ParseBoolWord(*v) == 1)
		optional(VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME, VK_OPT_NON_SEMANTIC_INFO);
	if (have_surface)
		optional("VK_EXT_full_screen_exclusive", VK_OPT_FULL_SCREEN_EXCLUSIVE);
	optional(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, VK_OPT_FRAGMENT_SHADER_INTERLOCK);
	return true;
}

// The graphics, present and spin (timestamp) queue families of a device;
// a family index equal to the family count means none.
struct QueueFamilyChoice
{
	// spin_second is true when the spin family is also the graphics or present family and has more
	// than one queue, so that spinning can use queue 1 and leave queue 0 to the other work.
	uint32_t graphics, present, spin;
	bool spin_second;
};

// Makes two passes: the first finds graphics and present, the second finds spin and needs the
// first one's result to tell shared families from separate ones. No spin family is a valid
// outcome, but a missing graphics family, or a missing present family when there is a surface,
// returns false.
static bool ChooseQueueFamilies(VkPhysicalDevice device, VkSurfaceKHR surface, const std::vector<VkQueueFamilyProperties>& families,
	QueueFamilyChoice& choice)
{
	const uint32_t family_count = static_cast<uint32_t>(families.size());
	uint32_t graphics = family_count, present = family_count, spin = family_count;
	bool spin_second = false;
	for (uint32_t i = 0; i < family_count; i++)
	{
		const bool is_graphics = (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
		// A later graphics family replaces an earlier one until a family with both abilities ends
		// the search. If family 0 only draws and family 1 draws and presents, both choices become
		// 1. If no family does both, the last match for each is kept.
		if (is_graphics)
			graphics = i;
		if (!surface)
		{
			if (is_graphics)
				break;
			continue;
		}
		VkBool32 supported = VK_FALSE;
		const VkResult res = vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surface, &supported);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateDevice", res, "vkGetPhysicalDeviceSurfaceSupportKHR failed: ");
			return false;
		}
		if (supported)
			present = i;
		if (is_graphics && supported)
			break;
	}
	for (uint32_t i = 0; i < family_count; i++)
	{
		// Spinning needs a compute queue that can write timestamps; zero valid bits means that the
		// family has none.
		if (!(families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) || families[i].timestampValidBits == 0)
			continue;
		// A family shared with graphics or present is only a stopgap, taken when nothing was found
		// before, while a separate family replaces it. The search ends at the first compute family
		// without graphics. With family 0 for graphics and compute and family 1 for compute alone,
		// spin is first 0 and then 1, with spin_second false.
		if (i == graphics || i == present)
		{
			if (spin != family_count)
				continue;
			spin = i;
			spin_second = families[i].queueCount > 1;
		}
		else
		{
			spin = i;
			spin_second = false;
		}
		if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT))
			break;
	}

	if (graphics == family_count)
	{
		Log::ErrorFmt("VK: Failed to find an acceptable graphics queue.");
		return false;
	}
	if (surface && present == family_count)
	{
		Log::ErrorFmt("VK: Failed to find an acceptable present queue.");
		return false;
	}

	choice = {graphics, present, spin, spin_second};
	return true;
}

// Chooses queues and extensions, probes the features, creates the device and stores its handles
// and limits in setup. A null surface means running without a window: no present queue is looked
// for and no swapchain extension is enabled. The order matters, because the probe works on the
// bits that extension selection set, and the feature structures must be final before
// vkCreateDevice reads them.
bool VKGPU::CreateDevice(VKDeviceSetup& setup, VkSurfaceKHR surface, bool enable_validation_layer)
{
	uint32_t family_count = 0;
	vkGetPhysicalDeviceQueueFamilyProperties(setup.physical_device, &family_count, nullptr);
	if (family_count == 0)
	{
		Log::ErrorFmt("No queue families found on specified vulkan physical device.");
		return false;
	}
	std::vector<VkQueueFamilyProperties> families(family_count);
	vkGetPhysicalDeviceQueueFamilyProperties(setup.physical_device, &family_count, families.data());
	Log::DevInfoFmt("{} vulkan queue families", family_count);

	QueueFamilyChoice choice;
	if (!ChooseQueueFamilies(setup.physical_device, surface, families, choice))
		return false;
	const uint32_t graphics = choice.graphics, present = choice.present, spin = choice.spin;
	const bool spin_second = choice.spin_second;

	// The create info keeps only pointers to these values, so they are static to outlive the
	// lambda's call. In a family with two queues, queue 0 gets the highest priority and the spin
	// queue the lowest.
	static constexpr float priorities[] = {1.0f, 0.0f};
	static constexpr float low_priority = 0.0f;
	std::vector<VkDeviceQueueCreateInfo> queues;
	auto request = [&queues](uint32_t family, uint32_t count, const float* prio) {
		VkDeviceQueueCreateInfo q = {};
		q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
		q.queueFamilyIndex = family;
		q.queueCount = count;
		q.pQueuePriorities = prio;
		queues.push_back(q);
	};
	// Vulkan allows a queue family to be requested only once. A spin queue in the graphics or
	// present family is therefore obtained by asking that family for two queues, and only a family
	// of its own gets a separate request. If graphics and spin are both family 0 with 16 queues,
	// there is one request for 2; with a single queue the request is for 1 and both share it.
	const bool separate_present = surface && present != graphics;
	const bool spin_on_graphics_second = spin == graphics && spin_second;
	const bool spin_on_present_second = !spin_on_graphics_second && separate_present && spin == present && spin_second;
	request(graphics, spin_on_graphics_second ? 2 : 1, priorities);
	if (separate_present)
		request(present, spin_on_present_second ? 2 : 1, priorities);
	if (spin != family_count && spin != graphics && !(separate_present && spin == present))
		request(spin, 1, &low_priority);

	std::vector<const char*> extensions;
	if (!SelectDeviceExtensions(setup, &extensions, surface != VK_NULL_HANDLE))
		return false;

	VkPhysicalDeviceFeatures available = {};
	vkGetPhysicalDeviceFeatures(setup.physical_device, &available);
	VkPhysicalDeviceFeatures& enabled = setup.device_features;
	// Starts from nothing and copies only the features the renderer uses. Copying the driver's own
	// answer avoids requesting something unsupported, which would make vkCreateDevice fail.
	// CheckFeatures later reads these same flags as the enabled set.
	enabled = {};
	enabled.geometryShader = available.geometryShader;
	enabled.dualSrcBlend = available.dualSrcBlend;
	enabled.samplerAnisotropy = available.samplerAnisotropy;
	enabled.wideLines = available.wideLines;
	enabled.largePoints = available.largePoints;
	enabled.textureCompressionBC = available.textureCompressionBC;
	enabled.pipelineStatisticsQuery = available.pipelineStatisticsQuery;
	enabled.fragmentStoresAndAtomics = available.fragmentStoresAndAtomics;

	VkDeviceCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
	ci.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
	ci.pQueueCreateInfos = queues.data();
	ci.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
	ci.ppEnabledExtensionNames = extensions.data();
	ci.pEnabledFeatures = &enabled;
	// Device layers are obsolete: the instance's validation layer covers the device.
	(void)enable_validation_layer;

	// A copy taken before the probe, so the chain follows the extensions that were put into the
	// list, even those whose feature bit is cleared afterwards. The structures below are linked by
	// address and must stay in scope until vkCreateDevice returns.
	const uint16_t opt = setup.optional_extensions;
	auto provoking = VkStruct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
	auto line = VkStruct<VkPhysicalDeviceLineRasterizationFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
	auto order = VkStruct<VkPhysicalDeviceRasterizationOrderAttachmentAccessFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_FEATURES_EXT);
	auto feedback = VkStruct<VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT);
	auto maintenance = VkStruct<VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT);
	auto interlock = VkStruct<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
	if (opt & VK_OPT_PROVOKING_VERTEX)
	{
		provoking.provokingVertexLast = VK_TRUE;
		AppendToPNextChain(&ci, &provoking);
	}
	if (opt & VK_OPT_LINE_RASTERIZATION)
	{
		line.bresenhamLines = VK_TRUE;
		AppendToPNextChain(&ci, &line);
	}
	if (opt & VK_OPT_RASTERIZATION_ORDER_ACCESS)
	{
		order.rasterizationOrderColorAttachmentAccess = VK_TRUE;
		order.rasterizationOrderDepthAttachmentAccess = VK_TRUE;
		AppendToPNextChain(&ci, &order);
	}
	if (opt & VK_OPT_FEEDBACK_LOOP_LAYOUT)
	{
		feedback.attachmentFeedbackLoopLayout = VK_TRUE;
		AppendToPNextChain(&ci, &feedback);
	}
	if (opt & VK_OPT_SWAPCHAIN_MAINTENANCE1)
	{
		maintenance.swapchainMaintenance1 = VK_TRUE;
		AppendToPNextChain(&ci, &maintenance);
	}
	if (opt & VK_OPT_FRAGMENT_SHADER_INTERLOCK)
	{
		interlock.fragmentShaderPixelInterlock = VK_TRUE;
		AppendToPNextChain(&ci, &interlock);
	}

	// Features the driver does not offer must not be asked for; probe first.
	if (!ProcessDeviceExtensions(setup))
		return false;
	// Rewrites the requested features from the bits that survived the probe. If a driver lists the
	// rasterization order extension but lacks depth access, the bit is cleared and both flags
	// become false: the structure stays in the chain and simply asks for nothing.
	provoking.provokingVertexLast = (setup.optional_extensions & VK_OPT_PROVOKING_VERTEX) != 0;
	order.rasterizationOrderColorAttachmentAccess = (setup.optional_extensions & VK_OPT_RASTERIZATION_ORDER_ACCESS) != 0;
	order.rasterizationOrderDepthAttachmentAccess = order.rasterizationOrderColorAttachmentAccess;
	feedback.attachmentFeedbackLoopLayout = (setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) != 0;
	line.bresenhamLines = (setup.optional_extensions & VK_OPT_LINE_RASTERIZATION) != 0;
	maintenance.swapchainMaintenance1 = (setup.optional_extensions & VK_OPT_SWAPCHAIN_MAINTENANCE1) != 0;
	interlock.fragmentShaderPixelInterlock = (setup.optional_extensions & VK_OPT_FRAGMENT_SHADER_INTERLOCK) != 0;

	VkResult res = vkCreateDevice(setup.physical_device, &ci, nullptr, &setup.device);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateDevice", res, "vkCreateDevice failed: ");
		setup.device = VK_NULL_HANDLE;
		return false;
	}
	if (!Vulkan::ResolveDeviceFunctions(setup.device))
		return false;

	setup.graphics_queue_family_index = graphics;
	// Without a surface the present family is set to the graphics family, and present_queue is not
	// assigned.
	setup.present_queue_family_index = surface ? present : graphics;
	vkGetDeviceQueue(setup.device, graphics, 0, &setup.graphics_queue);
	if (surface)
		vkGetDeviceQueue(setup.device, present, 0, &setup.present_queue);

	vkGetPhysicalDeviceProperties(setup.physical_device, &setup.device_properties);
	const VkPhysicalDeviceLimits& limits = setup.device_properties.limits;
	const uint32_t graphics_ts_bits = families[graphics].timestampValidBits;
	// Spinning needs timestamps on the graphics queue as well as on its own, since its length is
	// derived from measured GPU times. A zero period would make ticks impossible to convert to
	// time. The family index stored below may equal the family count, so it is meaningful only
	// when this flag is true.
	setup.spin_supported = spin != family_count && graphics_ts_bits > 0 && limits.timestampPeriod > 0;
	// True when the family has just one queue, in which case spin and draw submissions go to the
	// same VkQueue.
	setup.spin_on_graphics_queue = spin == graphics && !spin_second;
	setup.spin_queue_family_index = spin;
	setup.spin_queue_has_second = spin_second;
	setup.gpu_timing_supported = limits.timestampComputeAndGraphics && graphics_ts_bits > 0 && limits.timestampPeriod > 0;
	Log::DevInfoFmt("GPU timing is {} (TS={} TS valid bits={}, TS period={:f})", setup.gpu_timing_supported ? "supported" : "not supported",
		limits.timestampComputeAndGraphics, graphics_ts_bits, limits.timestampPeriod);
	setup.gpu_statistics_supported = enabled.pipelineStatisticsQuery;
	Log::DevInfoFmt("GPU pipeline statistics is {}", setup.gpu_statistics_supported ? "supported" : "not supported");

	if (setup.spin_supported)
	{
		// Index 1 exists only because two queues were requested above whenever spin_second is
		// true.
		vkGetDeviceQueue(setup.device, spin, spin_second ? 1 : 0, &setup.spin_queue);
		setup.timestamp_period = limits.timestampPeriod;
	}
	return true;
}

// Asks the driver whether each selected extension's feature is really present and clears the bits
// that fail. It uses physical-device queries only, so it can run before the device exists. No bit
// is ever set here, and only too few push descriptors make it return false.
bool VKGPU::ProcessDeviceExtensions(VKDeviceSetup& setup)
{
	uint16_t& opt = setup.optional_extensions;

	auto features2 = VkStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
	auto provoking = VkStruct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
	auto line = VkStruct<VkPhysicalDeviceLineRasterizationFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT);
	auto order = VkStruct<VkPhysicalDeviceRasterizationOrderAttachmentAccessFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_FEATURES_EXT);
	auto feedback = VkStruct<VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT);
	auto maintenance = VkStruct<VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT);
	auto interlock = VkStruct<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
	// Only structures of selected extensions may be chained. The others stay zeroed, and the
	// checks below then clear a bit that was not set anyway.
	if (opt & VK_OPT_PROVOKING_VERTEX)
		AppendToPNextChain(&features2, &provoking);
	if (opt & VK_OPT_LINE_RASTERIZATION)
		AppendToPNextChain(&features2, &line);
	if (opt & VK_OPT_RASTERIZATION_ORDER_ACCESS)
		AppendToPNextChain(&features2, &order);
	if (opt & VK_OPT_FEEDBACK_LOOP_LAYOUT)
		AppendToPNextChain(&features2, &feedback);
	if (opt & VK_OPT_SWAPCHAIN_MAINTENANCE1)
		AppendToPNextChain(&features2, &maintenance);
	if (opt & VK_OPT_FRAGMENT_SHADER_INTERLOCK)
		AppendToPNextChain(&features2, &interlock);
	vkGetPhysicalDeviceFeatures2(setup.physical_device, &features2);
	// Framebuffer fetch draws without barriers, also where the shader reads
	// the bound depth: both attachments must be read in rasterization order.
	if (order.rasterizationOrderColorAttachmentAccess != VK_TRUE || order.rasterizationOrderDepthAttachmentAccess != VK_TRUE)
		opt &= ~VK_OPT_RASTERIZATION_ORDER_ACCESS;
	if (provoking.provokingVertexLast != VK_TRUE)
		opt &= ~VK_OPT_PROVOKING_VERTEX;
	if (feedback.attachmentFeedbackLoopLayout != VK_TRUE)
		opt &= ~VK_OPT_FEEDBACK_LOOP_LAYOUT;

	auto props2 = VkStruct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
	auto push = VkStruct<VkPhysicalDevicePushDescriptorPropertiesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR);
	setup.driver_properties = VkStruct<VkPhysicalDeviceDriverPropertiesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES_KHR);
	AppendToPNextChain(&props2, &push);
	if (opt & VK_OPT_DRIVER_PROPERTIES)
		AppendToPNextChain(&props2, &setup.driver_properties);
	vkGetPhysicalDeviceProperties2(setup.physical_device, &props2);
	// setup outlives this function, so its structure must not keep a link into a chain of local
	// variables.
	setup.driver_properties.pNext = nullptr;
	setup.max_push_descriptors = push.maxPushDescriptors;
	static constexpr uint32_t required_push_descriptors = 7;
	if (push.maxPushDescriptors < required_push_descriptors)
	{
		Log::ErrorFmt("VK: maxPushDescriptors ({}) is below required ({})", push.maxPushDescriptors, required_push_descriptors);
		return false;
	}

	// Tests the bit first so that the warning appears only when the extension was offered without
	// this line mode.
	if ((opt & VK_OPT_LINE_RASTERIZATION) && !line.bresenhamLines)
	{
		Log::WarningFmt("VK: bresenhamLines is not supported.");
		opt &= ~VK_OPT_LINE_RASTERIZATION;
	}

	if (opt & VK_OPT_CALIBRATED_TIMESTAMPS)
	{
		uint32_t count = 0;
		std::vector<VkTimeDomainEXT> domains;
		// The entry point can be null, so it is tested before the call. If it is null or the query
		// fails, the domain list stays empty and the extension is dropped below.
		if (vkGetPhysicalDeviceCalibrateableTimeDomainsEXT &&
			vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(setup.physical_device, &count, nullptr) == VK_SUCCESS)
		{
			domains.resize(count);
			vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(setup.physical_device, &count, domains.data());
			domains.resize(count);
		}
		auto has = [&domains](VkTimeDomainEXT d) { return std::find(domains.begin(), domains.end(), d) != domains.end(); };
		// The performance counter of this platform is CLOCK_MONOTONIC.
		static constexpr VkTimeDomainEXT host_candidates[] = {VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT};
		const auto host = std::find_if(std::begin(host_candidates), std::end(host_candidates), has);
		// Calibration relates the GPU clock to the host clock, so one without the other is useless
		// and clears the bit.
		if (!has(VK_TIME_DOMAIN_DEVICE_EXT) || host == std::end(host_candidates))
			opt &= ~VK_OPT_CALIBRATED_TIMESTAMPS;
		else
			setup.calibrated_host_domain = *host;
	}

	// The KHR bit only tells which variant is in use, so it is cleared together with the main one.
	if (maintenance.swapchainMaintenance1 != VK_TRUE)
		opt &= ~(VK_OPT_SWAPCHAIN_MAINTENANCE1 | VK_OPT_MAINTENANCE1_IS_KHR);
	if (interlock.fragmentShaderPixelInterlock != VK_TRUE)
		opt &= ~VK_OPT_FRAGMENT_SHADER_INTERLOCK;

	// Logged after the checks, so these lines show what will really be used, not just what the
	// driver lists.
	Log::InfoFmt("VK_EXT_provoking_vertex is {}", Supported(opt & VK_OPT_PROVOKING_VERTEX));
	Log::InfoFmt("VK_EXT_memory_budget is {}", Supported(opt & VK_OPT_MEMORY_BUDGET));
	Log::InfoFmt("VK_EXT_calibrated_timestamps is {}", Supported(opt & VK_OPT_CALIBRATED_TIMESTAMPS));
	Log::InfoFmt("VK_EXT_rasterization_order_attachment_access is {}", Supported(opt & VK_OPT_RASTERIZATION_ORDER_ACCESS));
	Log::InfoFmt("VK_{}_swapchain_maintenance1 is {}", (opt & VK_OPT_MAINTENANCE1_IS_KHR) ? "KHR" : "EXT", Supported(opt & VK_OPT_SWAPCHAIN_MAINTENANCE1));
	Log::InfoFmt("VK_EXT_full_screen_exclusive is {}", Supported(opt & VK_OPT_FULL_SCREEN_EXCLUSIVE));
	Log::InfoFmt("VK_KHR_driver_properties is {}", Supported(opt & VK_OPT_DRIVER_PROPERTIES));
	Log::InfoFmt("VK_EXT_attachment_feedback_loop_layout is {}", Supported(opt & VK_OPT_FEEDBACK_LOOP_LAYOUT));
	Log::InfoFmt("VK_EXT_fragment_shader_interlock is {}", Supported(opt & VK_OPT_FRAGMENT_SHADER_INTERLOCK));
	return true;
}

// Returns the smallest power of two that is at least 32 and not below the given alignment: 0 gives
// 32, 48 gives 64 and 256 stays 256. The argument must not exceed 2^31, the largest power of two
// that fits the result.
uint32_t VKGPU::AdjustRowPitchAlignment(VkDeviceSize alignment)
{
	uint32_t a = static_cast<uint32_t>(std::max<VkDeviceSize>(alignment, 32));
	uint32_t p = 1;
	while (p < a)
		p <<= 1;
	return p;
}

// Derives the renderer's feature flags from the device setup and the user's settings. The order of
// the steps matters, as later flags build on earlier ones: barriers decide framebuffer fetch,
// which decides stencil, which decides the depth format. Returns false, after showing an error, if
// a required format cannot be used; result is then only partly filled.
bool VKGPU::CheckFeatures(const VKDeviceSetup& setup, VKFeatureResult* result)
{
	GSDevice::FeatureSupport& f = result->features;
	f = GSDevice::FeatureSupport();
	const uint16_t opt = setup.optional_extensions;
	const VkPhysicalDeviceFeatures& enabled = setup.device_features;
	const VkPhysicalDeviceLimits& limits = setup.device_properties.limits;
	// -1 automatic, 0 off, 1 on.
	const int8_t barrier_override = static_cast<int8_t>(GSConfig.OverrideTextureBarriers);

	// Automatic and forced on both enable barriers; only 0 turns them off, and framebuffer fetch
	// goes with them.
	f.texture_barrier = barrier_override != 0;
	f.framebuffer_fetch = (opt & VK_OPT_RASTERIZATION_ORDER_ACCESS) && !GSConfig.DisableFramebufferFetch && f.texture_barrier;
	f.primitive_id = enabled.geometryShader;
	f.provoking_vertex_last = (opt & VK_OPT_PROVOKING_VERTEX) != 0;
	f.vs_expand = !GSConfig.DisableVertexShaderExpand;
	if (barrier_override == 0)
		Log::WarningFmt("VK: Texture buffers are disabled. This may break some graphical effects.");

	VkFormatProperties props = {};
	vkGetPhysicalDeviceFormatProperties(setup.physical_device, VK_FORMAT_D32_SFLOAT_S8_UINT, &props);
	// Stencil and framebuffer fetch exclude each other here. With fetch active the depth format
	// below has no stencil part, even if the driver supports one.
	f.stencil_buffer = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) && !f.framebuffer_fetch;

	const float upscale = GSConfig.UpscaleMultiplier;
	// The upscale multiplier serves as the point size and line width, so it must lie within the
	// hardware range. With a range of 1 to 8, a multiplier of 4 keeps hardware points, while 10
	// switches to expansion in the vertex shader.
	f.point_expand = enabled.largePoints && upscale >= limits.pointSizeRange[0] && upscale <= limits.pointSizeRange[1];
	f.line_expand = enabled.wideLines && upscale >= limits.lineWidthRange[0] && upscale <= limits.lineWidthRange[1];
	f.prefer_new_textures = true;
	f.test_and_sample_depth = true;
	// vkCmdCopyImage copies between distinct regions of one image, which CopyRect
	// keeps in the general layout: the texture cache may move within a target.
	f.no_copy_within_texture = false;
	f.depth_feedback = f.texture_barrier || f.multidraw_fb_copy;
	// The vertex shader reads both the vertices and the draw's indices as storage
	// buffers; read only, so vertexPipelineStoresAndAtomics is not needed.
	const bool vertex_storage = limits.maxPerStageDescriptorStorageBuffers >= 2 && limits.maxDescriptorSetStorageBuffers >= 2 &&
								limits.maxStorageBufferRange >= 32u * 1024 * 1024;
	result->vs_resource_buffer = setup.vs_resource_buffer_option && f.vs_expand && f.texture_barrier && vertex_storage;
	// Antialiased lines expand in the vertex shader, antialiased triangles need
	// their indices there as well: coverage alpha comes with the index buffer.
	f.coverage_alpha = result->vs_resource_buffer;

	Log::DevInfoFmt("Optional features:{}{}{}{}{}", f.primitive_id ? " primitive_id" : "", f.texture_barrier ? " texture_barrier" : "",
		f.framebuffer_fetch ? " framebuffer_fetch" : "", f.provoking_vertex_last ? " provoking_vertex_last" : "",
		f.vs_expand ? " vs_expand" : "");
	Log::DevInfoFmt("Using {} for point expansion and {} for line expansion.", f.point_expand ? "hardware" : "vertex expanding",
		f.line_expand ? "hardware" : "vertex expanding");

	result->depth_format = f.stencil_buffer ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
	constexpr VkFormatFeatureFlags colour = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
	constexpr VkFormatFeatureFlags depth = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
	// The codes identify the format in the error message, and codes 1 and 6 are also tested in the
	// loop, so renumbering a row means changing those tests too. Row 5 uses the depth format just
	// chosen and must come after that choice.
	const struct
	{
		uint32_t code;
		VkFormat format;
		VkFormatFeatureFlags needed;
	} required[] = {
		{1, VK_FORMAT_R8G8B8A8_UNORM, colour},
		{2, VK_FORMAT_A2B10G10R10_UNORM_PACK32, colour},
		{3, VK_FORMAT_R16G16B16A16_SFLOAT, colour},
		{4, VK_FORMAT_R16G16B16A16_UNORM, colour},
		{5, result->depth_format, depth},
		{6, VK_FORMAT_R32_SFLOAT, colour},
		{7, VK_FORMAT_R8_UNORM, colour},
		{8, VK_FORMAT_R16_UINT, colour},
		{9, VK_FORMAT_R32_UINT, colour},
	};
	bool rgba8_storage = false, r32f_storage = false;
	for (const auto& r : required)
	{
		vkGetPhysicalDeviceFormatProperties(setup.physical_device, r.format, &props);
		// All needed bits must be present: a colour format that can be sampled but not rendered to
		// fails. The first failing row ends the check.
		if ((props.optimalTilingFeatures & r.needed) != r.needed)
		{
			EmuHost::ReportError("VK: Renderer Unavailable",
				fmt::format("Required format {} is missing bits, you may need to update your driver. (vk:{}, has:0x{:x}, needs:0x{:x})", r.code,
					static_cast<uint32_t>(r.format), props.optimalTilingFeatures, r.needed));
			return false;
		}
		// Storage support is optional: a missing bit does not fail the check but only rules out
		// rov below.
		if (r.code == 1)
			rgba8_storage = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
		if (r.code == 6)
			r32f_storage = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
	}

	// One Vulkan feature covers the whole BC family, so both flags follow it.
	f.dxt_textures = enabled.textureCompressionBC;
	f.bptc_textures = enabled.textureCompressionBC;
	// Framebuffer fetch is already off when barriers are off, so this case arises only if the
	// driver cannot use the combined depth-stencil format as an attachment. The user gets a
	// message and startup continues.
	if (!f.texture_barrier && !f.stencil_buffer)
	{
		EmuHost::AddKeyedOSDMessage("GSDeviceVK_NoTextureBarrierOrStencilBuffer",
			EmuHost::TranslateString("GS", "Stencil buffers and texture barriers are both unavailable, this will break some graphical effects."),
			10.0f);
	}
	result->max_texture_size = static_cast<int>(limits.maxImageDimension2D);
	result->max_framebuffer_width = limits.maxFramebufferWidth;
	result->max_framebuffer_height = limits.maxFramebufferHeight;
	// Decided last because it needs the storage bits gathered by the format loop. The interlock
	// orders overlapping pixels, the atomics feature lets fragment shaders write, and both the
	// RGBA8 and R32F formats must work as storage images. Framebuffer fetch takes precedence when
	// it is available.
	f.rov = (opt & VK_OPT_FRAGMENT_SHADER_INTERLOCK) && enabled.fragmentStoresAndAtomics && rgba8_storage && r32f_storage && !f.framebuffer_fetch;
	return true;
}
