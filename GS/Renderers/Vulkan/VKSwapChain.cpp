/*
 * Builds the Vulkan swap chain for an SDL window, hands out its images for presenting and rebuilds
 * it when the size, present mode or window changes. The static helpers choose the surface, format
 * and mode; Open then wraps the surface in an object and runs CreateSwapChain. AcquireImage keeps
 * its result until ForgetAcquireResult, ReleaseCurrentImage or a teardown clears it, so one image
 * is held at a time. The rebuilding methods destroy the textures and semaphores first, because
 * CreateSwapChain appends to the image list and overwrites the semaphore handles.
 */
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "common/Assertions.h"
#include "common/Log.h"
#include "common/SDLFunctions.h"

#include <algorithm>

namespace
{
	// Looked up on each use rather than stored, so the device instance must still exist while a
	// swap chain has handles left to free.
	GSDeviceVK* Dev()
	{
		return GSDeviceVK::GetInstance();
	}

	struct SrgbTwin
	{
		VkFormat srgb;
		VkFormat unorm;
	};
	// Each sRGB format is paired with the UNORM format of the same channel layout. Writing through
	// the UNORM one stores the values as they are, without the sRGB encoding.
	constexpr SrgbTwin s_srgb_twins[] = {
		{VK_FORMAT_R8_SRGB, VK_FORMAT_R8_UNORM},
		{VK_FORMAT_R8G8_SRGB, VK_FORMAT_R8G8_UNORM},
		{VK_FORMAT_R8G8B8_SRGB, VK_FORMAT_R8G8B8_UNORM},
		{VK_FORMAT_B8G8R8_SRGB, VK_FORMAT_B8G8R8_UNORM},
		{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM},
		{VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM},
	};

	struct PresentModeNameEntry
	{
		VkPresentModeKHR mode;
		const char* name;
	};
	constexpr PresentModeNameEntry s_present_mode_names[] = {
		{VK_PRESENT_MODE_IMMEDIATE_KHR, "VK_PRESENT_MODE_IMMEDIATE_KHR"},
		{VK_PRESENT_MODE_MAILBOX_KHR, "VK_PRESENT_MODE_MAILBOX_KHR"},
		{VK_PRESENT_MODE_FIFO_KHR, "VK_PRESENT_MODE_FIFO_KHR"},
		{VK_PRESENT_MODE_FIFO_RELAXED_KHR, "VK_PRESENT_MODE_FIFO_RELAXED_KHR"},
		{VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, "VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR"},
		{VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR, "VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR"},
	};
} // namespace

// Never returns null, so the result can go straight into a format string; a mode outside the table
// gets the fallback text.
const char* VKSwapChain::PresentModeName(VkPresentModeKHR mode)
{
	for (const PresentModeNameEntry& e : s_present_mode_names)
		if (e.mode == mode)
			return e.name;
	return "UNKNOWN_VK_PRESENT_MODE";
}

// Only stores its arguments. Open calls CreateSwapChain afterwards, as that step can fail and has
// to report it.
VKSwapChain::VKSwapChain(const WindowInfo& wi, VkSurfaceKHR surface, VkPresentModeKHR present_mode, std::optional<bool> exclusive_fullscreen_control)
	: m_window_info(wi), m_surface(surface), m_present_mode(present_mode), m_exclusive_fullscreen_control(exclusive_fullscreen_control)
{
}

VKSwapChain::~VKSwapChain()
{
	// The order matters: Vulkan wants a swap chain destroyed before the surface it was made for.
	// DestroySwapChain clears the images again, which does nothing the second time because the
	// list is empty and the semaphores are null.
	DestroySwapChainImages();
	DestroySwapChain();
	DestroySurface();
}

// Takes the first format the surface reports, with sRGB replaced by its UNORM twin. No value means
// the query failed or the list was empty.
std::optional<VkSurfaceFormatKHR> VKSwapChain::SelectSurfaceFormat(VkSurfaceKHR surface)
{
	const VkPhysicalDevice pd = Dev()->GetPhysicalDevice();
	u32 count = 0;
	VkResult res = vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &count, nullptr);
	if (res != VK_SUCCESS || count == 0)
	{
		ReportVulkanFailure("SelectSurfaceFormat", res, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
		return std::nullopt;
	}
	std::vector<VkSurfaceFormatKHR> formats(count);
	res = vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &count, formats.data());
	// VK_INCOMPLETE means the list grew between the two calls. The entries that did fit are valid,
	// and only the first is used.
	if (res != VK_SUCCESS && res != VK_INCOMPLETE)
	{
		ReportVulkanFailure("SelectSurfaceFormat", res, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
		return std::nullopt;
	}
	// An undefined first format is the surface's way of saying that it has no preference.
	if (formats[0].format == VK_FORMAT_UNDEFINED)
		return VkSurfaceFormatKHR{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
	VkFormat format = formats[0].format;
	// For example, B8G8R8A8_SRGB becomes B8G8R8A8_UNORM. A format without a twin passes unchanged,
	// and no UNORM result matches a later row, so the loop can run on after a hit.
	for (const SrgbTwin& t : s_srgb_twins)
		if (t.srgb == format)
			format = t.unorm;
	return VkSurfaceFormatKHR{format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

// The mode pointer is read and written: when the wanted mode is not offered, it is changed to the
// mode that the returned value really gives, so the caller must read it again afterwards.
std::optional<VkPresentModeKHR> VKSwapChain::SelectPresentMode(VkSurfaceKHR surface, GSVSyncMode* vsync_mode)
{
	const VkPhysicalDevice pd = Dev()->GetPhysicalDevice();
	u32 count = 0;
	VkResult res = vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &count, nullptr);
	if (res != VK_SUCCESS || count == 0)
	{
		ReportVulkanFailure("SelectPresentMode", res, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
		return std::nullopt;
	}
	std::vector<VkPresentModeKHR> modes(count);
	res = vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &count, modes.data());
	if (res != VK_SUCCESS && res != VK_INCOMPLETE)
	{
		ReportVulkanFailure("SelectPresentMode", res, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
		return std::nullopt;
	}
	auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };

	switch (*vsync_mode)
	{
		case GSVSyncMode::Disabled:
			if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR))
				return VK_PRESENT_MODE_IMMEDIATE_KHR;
			if (offered(VK_PRESENT_MODE_MAILBOX_KHR))
			{
				Log::Write(LOGLEVEL_WARNING, Color_StrongOrange, "Immediate not supported for vsync-disabled, using mailbox.");
				*vsync_mode = GSVSyncMode::Mailbox;
				return VK_PRESENT_MODE_MAILBOX_KHR;
			}
			// FIFO is returned without looking for it in the list, since Vulkan requires every
			// surface that can present to support it.
			Log::Write(LOGLEVEL_WARNING, Color_StrongOrange, "Mailbox not supported for vsync-disabled, using FIFO.");
			*vsync_mode = GSVSyncMode::FIFO;
			return VK_PRESENT_MODE_FIFO_KHR;
		case GSVSyncMode::Mailbox:
			if (offered(VK_PRESENT_MODE_MAILBOX_KHR))
				return VK_PRESENT_MODE_MAILBOX_KHR;
			Log::Write(LOGLEVEL_WARNING, Color_StrongOrange, "Mailbox not supported for vsync-mailbox, using FIFO.");
			*vsync_mode = GSVSyncMode::FIFO;
			return VK_PRESENT_MODE_FIFO_KHR;
		case GSVSyncMode::FIFO:
		// Any value without a case of its own is rewritten to FIFO, so the caller never keeps a
		// mode that differs from the result.
		default:
			*vsync_mode = GSVSyncMode::FIFO;
			return VK_PRESENT_MODE_FIFO_KHR;
	}
}

// A window that is not Win32 or has no handle needs no extensions and counts as success. The list
// is only touched once both SDL calls have succeeded, so a failure leaves it as it was.
bool VKSwapChain::GetSurfaceInstanceExtensions(const WindowInfo& wi, std::vector<const char*>* extensions)
{
	if (wi.type != WindowInfo::Type::Win32 || !wi.window_handle)
		return true;
	const SDLFunctions* sdl = SDLFunctions::Get(false);
	if (!sdl || !sdl->Vulkan_GetInstanceExtensions)
	{
		Log::ErrorFmt("VK: The window's SDL library offers no Vulkan surface.");
		return false;
	}
	SDL_Window* window = static_cast<SDL_Window*>(wi.window_handle);
	unsigned int count = 0;
	if (!sdl->Vulkan_GetInstanceExtensions(window, &count, nullptr))
	{
		Log::ErrorFmt("VK: SDL_Vulkan_GetInstanceExtensions failed.");
		return false;
	}
	std::vector<const char*> names(count);
	if (count && !sdl->Vulkan_GetInstanceExtensions(window, &count, names.data()))
	{
		Log::ErrorFmt("VK: SDL_Vulkan_GetInstanceExtensions failed.");
		return false;
	}
	// The second call may lower the count, so the count bounds the copy, not the vector's size.
	extensions->insert(extensions->end(), names.begin(), names.begin() + count);
	return true;
}

// The instance must have been created with the extensions from GetSurfaceInstanceExtensions. A
// null result without a report means there was no window to use; other failures are reported. The
// caller owns the surface it gets.
VkSurfaceKHR VKSwapChain::CreateVulkanSurface(VkInstance instance, VkPhysicalDevice, const WindowInfo& wi)
{
	if (wi.type != WindowInfo::Type::Win32 || !wi.window_handle)
		return VK_NULL_HANDLE;
	const SDLFunctions* sdl = SDLFunctions::Get(false);
	VkSurfaceKHR surface = VK_NULL_HANDLE;
	if (!sdl || !sdl->Vulkan_CreateSurface || !sdl->Vulkan_CreateSurface(static_cast<SDL_Window*>(wi.window_handle), instance, &surface))
	{
		ReportVulkanFailure("CreateVulkanSurface", VK_ERROR_INITIALIZATION_FAILED, "SDL_Vulkan_CreateSurface failed: ");
		return VK_NULL_HANDLE;
	}
	return surface;
}

void VKSwapChain::ReleaseVulkanSurface(VkInstance instance, VkSurfaceKHR surface)
{
	if (surface)
		vkDestroySurfaceKHR(instance, surface, nullptr);
}

std::unique_ptr<VKSwapChain> VKSwapChain::Open(const WindowInfo& wi, VkSurfaceKHR surface, VkPresentModeKHR present_mode,
	std::optional<bool> exclusive_fullscreen_control)
{
	// The constructor is private, so std::make_unique cannot reach it.
	std::unique_ptr<VKSwapChain> sc(new VKSwapChain(wi, surface, present_mode, exclusive_fullscreen_control));
	if (!sc->CreateSwapChain())
	{
		// The caller keeps its surface.
		sc->DestroySwapChainImages();
		sc->DestroySwapChain();
		// The object is destroyed on return, and its destructor would otherwise destroy the
		// surface that still belongs to the caller.
		sc->m_surface = VK_NULL_HANDLE;
		return {};
	}
	return sc;
}

// Expects the image list and the semaphores to be empty, while m_swap_chain may still hold the
// previous chain, which is replaced. A failure can leave a chain, some textures or some semaphores
// behind; the callers clean up with DestroySwapChain.
bool VKSwapChain::CreateSwapChain()
{
	GSDeviceVK* dev = Dev();
	const VKDeviceSetup& setup = dev->GetSetup();
	const std::optional<VkSurfaceFormatKHR> surface_format = SelectSurfaceFormat(m_surface);
	if (!surface_format)
		return false;

	VkSurfaceCapabilitiesKHR caps;
	VkResult res = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(setup.physical_device, m_surface, &caps);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateSwapChain", res, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed: ");
		return false;
	}

	// Mailbox wants a third image so that one can be drawn while another waits. A maximum of 0
	// means no limit. With mailbox, a maximum of 2 gives 2; with FIFO, a minimum of 3 gives 3.
	u32 image_count = m_present_mode == VK_PRESENT_MODE_MAILBOX_KHR ? 3 : 2;
	if (caps.maxImageCount != 0 && image_count > caps.maxImageCount)
		image_count = caps.maxImageCount;
	else
		image_count = std::max(image_count, caps.minImageCount);
	Log::Write(LOGLEVEL_DEV, Color_Gray, fmt::format("Creating a swap chain with {} images in present mode {}", image_count,
											 PresentModeName(m_present_mode)));

	VkExtent2D extent = caps.currentExtent;
	// This special width means the surface takes its size from the swap chain, so the window's own
	// size is used. Otherwise the surface dictates the extent.
	if (extent.width == 0xFFFFFFFFu)
		extent = {m_window_info.surface_width, m_window_info.surface_height};
	extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
	extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);

	const VkSurfaceTransformFlagBitsKHR transform =
		(caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR : caps.currentTransform;
	VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
	if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) && (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR))
		alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;

	VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	// Both usages are required, so a surface lacking either one fails here, before the old chain
	// is touched.
	if ((caps.supportedUsageFlags & usage) != usage)
	{
		Log::ErrorFmt("Vulkan: Swap chain does not support usage as color attachment");
		return false;
	}
	// Copying out is for the back-buffer capture; a surface without it just has none.
	m_images_copyable = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
	if (m_images_copyable)
		usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

	const bool maintenance1 = (setup.optional_extensions & VK_OPT_SWAPCHAIN_MAINTENANCE1) != 0;
	VkSwapchainKHR old_swap_chain = m_swap_chain;
	// From here on the old chain is held only by the local variable, so each path below has to
	// destroy it exactly once.
	m_swap_chain = VK_NULL_HANDLE;
	// With this vendor ID and the maintenance extension the old chain is destroyed up front;
	// otherwise it is handed over through oldSwapchain.
	if (setup.device_properties.vendorID == 0x1002 && maintenance1 && old_swap_chain)
	{
		vkDestroySwapchainKHR(setup.device, old_swap_chain, nullptr);
		old_swap_chain = VK_NULL_HANDLE;
	}

	const u32 families[2] = {setup.graphics_queue_family_index, setup.present_queue_family_index};
	VkSwapchainCreateInfoKHR ci = {};
	ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
	ci.surface = m_surface;
	ci.minImageCount = image_count;
	ci.imageFormat = surface_format->format;
	ci.imageColorSpace = surface_format->colorSpace;
	ci.imageExtent = extent;
	ci.imageArrayLayers = 1;
	ci.imageUsage = usage;
	// With two different queue families the images are shared between them, which avoids ownership
	// transfers before each present.
	ci.imageSharingMode = families[0] != families[1] ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
	ci.queueFamilyIndexCount = families[0] != families[1] ? 2 : 0;
	ci.pQueueFamilyIndices = families[0] != families[1] ? families : nullptr;
	ci.preTransform = transform;
	ci.compositeAlpha = alpha;
	ci.presentMode = m_present_mode;
	ci.clipped = VK_TRUE;
	ci.oldSwapchain = old_swap_chain;

	VkSwapchainPresentModesCreateInfoEXT modes_ci = {};
	// Chained by pointer, so modes_ci has to live until vkCreateSwapchainKHR returns. It names
	// only the current mode; another mode takes a new chain, as in ChangePresentMode.
	if (maintenance1)
	{
		modes_ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_PRESENT_MODES_CREATE_INFO_EXT;
		modes_ci.presentModeCount = 1;
		modes_ci.pPresentModes = &m_present_mode;
		ci.pNext = &modes_ci;
	}
	// The request is only logged, and creation goes on without it.
	if (m_exclusive_fullscreen_control.has_value())
		Log::ErrorFmt("Exclusive fullscreen control requested, but VK_EXT_full_screen_exclusive is not supported.");

	res = vkCreateSwapchainKHR(setup.device, &ci, nullptr, &m_swap_chain);
	if (res != VK_SUCCESS)
	{
		m_swap_chain = VK_NULL_HANDLE;
		// Vulkan retires the old chain even when creating the new one fails, so it is of no more
		// use and goes in both cases.
		if (old_swap_chain)
			vkDestroySwapchainKHR(setup.device, old_swap_chain, nullptr);
		ReportVulkanFailure("CreateSwapChain", res, "vkCreateSwapchainKHR failed: ");
		return false;
	}
	if (old_swap_chain)
		vkDestroySwapchainKHR(setup.device, old_swap_chain, nullptr);
	// The window info now holds the size the chain really got, which is the size GetWidth and
	// GetHeight return and the textures below use.
	m_window_info.surface_width = std::max(extent.width, 1u);
	m_window_info.surface_height = std::max(extent.height, 1u);

	// The driver may create more images than the minimum asked for, so the real count is queried.
	u32 count = 0;
	res = vkGetSwapchainImagesKHR(setup.device, m_swap_chain, &count, nullptr);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateSwapChain", res, "vkGetSwapchainImagesKHR failed: ");
		return false;
	}
	std::vector<VkImage> images(count);
	vkGetSwapchainImagesKHR(setup.device, m_swap_chain, &count, images.data());

	// An index left from a chain with more images could point past the end of the new list.
	m_current_image = 0;
	for (VkImage image : images)
	{
		std::unique_ptr<GSTextureVK> tex = GSTextureVK::Adopt(image, GSTexture::Type::RenderTarget, GSTexture::Format::Color,
			static_cast<int>(m_window_info.surface_width), static_cast<int>(m_window_info.surface_height), 1, surface_format->format);
		if (!tex)
			return false;
		m_images.push_back(std::move(tex));
	}

	// AcquireImage advances before it uses a pair, so the first acquire takes pair 1.
	m_current_semaphore = 0;
	for (SemaphorePair& sp : m_semaphores)
	{
		VkSemaphoreCreateInfo sci = {};
		sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
		res = vkCreateSemaphore(setup.device, &sci, nullptr, &sp.available);
		if (res != VK_SUCCESS)
		{
			sp.available = VK_NULL_HANDLE;
			ReportVulkanFailure("CreateSwapChain", res, "vkCreateSemaphore failed: ");
			return false;
		}
		res = vkCreateSemaphore(setup.device, &sci, nullptr, &sp.rendering_finished);
		if (res != VK_SUCCESS)
		{
			// A half-made pair is undone here. Complete pairs from earlier rounds are left to
			// DestroySwapChainImages.
			vkDestroySemaphore(setup.device, sp.available, nullptr);
			sp.available = VK_NULL_HANDLE;
			sp.rendering_finished = VK_NULL_HANDLE;
			ReportVulkanFailure("CreateSwapChain", res, "vkCreateSemaphore failed: ");
			return false;
		}
	}
	return true;
}

// ---- Back-buffer capture hook.
namespace
{
	VKSwapChain::PresentCaptureHook s_present_capture_hook = nullptr;
} // namespace

void VKSwapChain::SetPresentCaptureHook(PresentCaptureHook hook)
{
	s_present_capture_hook = hook;
}

// Clearing the result makes the next AcquireImage fetch a new image; without it, that call would
// hand out the image already submitted. The hook runs first, while the current index still names
// that image.
void VKSwapChain::ForgetAcquireResult()
{
	if (s_present_capture_hook && m_images_copyable && !m_images.empty())
		s_present_capture_hook(m_images[m_current_image].get());
	m_image_acquire_result.reset();
}
// ----

VkResult VKSwapChain::AcquireImage()
{
	// Repeated calls within a frame get the first answer, errors included, and do not acquire a
	// second image.
	if (m_image_acquire_result.has_value())
		return *m_image_acquire_result;
	if (!m_swap_chain)
		return VK_ERROR_SURFACE_LOST_KHR;
	// Each acquire moves on to the next pair, from 3 back to 0, so the semaphores of the preceding
	// frames are not signalled again at once.
	m_current_semaphore = (m_current_semaphore + 1) % NUM_SEMAPHORES;
	VkResult res = vkAcquireNextImageKHR(Dev()->GetDevice(), m_swap_chain, ACQUIRE_TIMEOUT_NS, m_semaphores[m_current_semaphore].available,
		VK_NULL_HANDLE, &m_current_image);
	// A presentation engine that gives no image in time is as good as lost.
	if (res == VK_TIMEOUT || res == VK_NOT_READY)
		res = VK_ERROR_DEVICE_LOST;
	m_image_acquire_result = res;
	return res;
}

// Gives back an image that was acquired but will not be presented. Without the maintenance
// extension only the stored result is dropped.
void VKSwapChain::ReleaseCurrentImage()
{
	const VKDeviceSetup& setup = Dev()->GetSetup();
	// A suboptimal acquire still hands over an image, so it has to be released like a successful
	// one.
	if (m_image_acquire_result.has_value() && (*m_image_acquire_result == VK_SUCCESS || *m_image_acquire_result == VK_SUBOPTIMAL_KHR) &&
		(setup.optional_extensions & VK_OPT_SWAPCHAIN_MAINTENANCE1))
	{
		// An image may only be released once the device has finished all work that uses it.
		vkDeviceWaitIdle(setup.device);
		VkReleaseSwapchainImagesInfoEXT info = {};
		info.sType = VK_STRUCTURE_TYPE_RELEASE_SWAPCHAIN_IMAGES_INFO_EXT;
		info.swapchain = m_swap_chain;
		info.imageIndexCount = 1;
		info.pImageIndices = &m_current_image;
		// The extension exists under a KHR and an EXT name, each with its own entry point. A null
		// entry point is turned into an error code instead of being called.
		const PFN_vkReleaseSwapchainImagesEXT release =
			(setup.optional_extensions & VK_OPT_MAINTENANCE1_IS_KHR) ? vkReleaseSwapchainImagesKHR : vkReleaseSwapchainImagesEXT;
		const VkResult res = release ? release(setup.device, &info) : VK_ERROR_EXTENSION_NOT_PRESENT;
		if (res != VK_SUCCESS)
			ReportVulkanFailure("ReleaseCurrentImage", res, "vkReleaseSwapchainImages() failed: ");
	}
	m_image_acquire_result.reset();
}

void VKSwapChain::DestroySwapChainImages()
{
	for (auto& tex : m_images)
		tex->Destroy(false);
	m_images.clear();
	GSDeviceVK* dev = Dev();
	for (SemaphorePair& sp : m_semaphores)
	{
		if (sp.rendering_finished)
			vkDestroySemaphore(dev->GetDevice(), sp.rendering_finished, nullptr);
		if (sp.available)
			vkDestroySemaphore(dev->GetDevice(), sp.available, nullptr);
		// Null handles make a repeated call harmless, which the destructor and DestroySwapChain
		// rely on.
		sp = SemaphorePair();
	}
	m_image_acquire_result.reset();
}

void VKSwapChain::DestroySwapChain()
{
	DestroySwapChainImages();
	if (m_swap_chain)
	{
		vkDestroySwapchainKHR(Dev()->GetDevice(), m_swap_chain, nullptr);
		m_swap_chain = VK_NULL_HANDLE;
	}
	// A size of 0 goes with having no chain; AcquireImage then answers VK_ERROR_SURFACE_LOST_KHR.
	m_window_info.surface_width = 0;
	m_window_info.surface_height = 0;
}

void VKSwapChain::DestroySurface()
{
	if (m_surface)
	{
		ReleaseVulkanSurface(Dev()->GetVulkanInstance(), m_surface);
		m_surface = VK_NULL_HANDLE;
	}
}

// Keeps m_swap_chain alive so that CreateSwapChain can pass it on as the old chain. On failure the
// chain is gone but the surface stays, so a later call can try again.
bool VKSwapChain::Resize(u32 new_width, u32 new_height, float new_scale)
{
	ReleaseCurrentImage();
	DestroySwapChainImages();
	// If either dimension is 0, the previous size stays. The size only counts when the surface
	// leaves the extent open; CreateSwapChain overwrites it with the real one.
	if (new_width != 0 && new_height != 0)
	{
		m_window_info.surface_width = new_width;
		m_window_info.surface_height = new_height;
	}
	m_window_info.surface_scale = new_scale;
	if (!CreateSwapChain())
	{
		DestroySwapChain();
		return false;
	}
	return true;
}

bool VKSwapChain::ChangePresentMode(VkPresentModeKHR mode)
{
	if (m_present_mode == mode)
		return true;
	// Stored before the rebuild because CreateSwapChain reads it. The new mode stays in place even
	// if the rebuild fails.
	m_present_mode = mode;
	Log::Write(LOGLEVEL_INFO, Color_StrongGreen, "Recreating swap chain to change present mode.");
	ReleaseCurrentImage();
	DestroySwapChainImages();
	if (!CreateSwapChain())
	{
		DestroySwapChain();
		return false;
	}
	return true;
}

bool VKSwapChain::RecreateSurface(const WindowInfo& wi)
{
	DestroySwapChain();
	DestroySurface();
	// Has to follow DestroySwapChain, which sets the stored size to 0.
	m_window_info = wi;
	GSDeviceVK* dev = Dev();
	m_surface = CreateVulkanSurface(dev->GetVulkanInstance(), dev->GetPhysicalDevice(), m_window_info);
	if (!m_surface)
		return false;
	// The present queue family was fixed with the device, so a new surface has to be checked
	// against it. When the check fails, the surface stays owned here and the destructor releases
	// it.
	VkBool32 supported = VK_FALSE;
	const VkResult res =
		vkGetPhysicalDeviceSurfaceSupportKHR(dev->GetPhysicalDevice(), dev->GetSetup().present_queue_family_index, m_surface, &supported);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("RecreateSurface", res, "vkGetPhysicalDeviceSurfaceSupportKHR failed: ");
		return false;
	}
	if (!supported)
	{
		ReportAssertionFailure(AssertionSource::VKSwapChain, 659, "VKSwapChain::RecreateSurface", "Recreated surface does not support presenting.");
		return false;
	}
	if (!CreateSwapChain())
	{
		DestroySwapChain();
		return false;
	}
	return true;
}
