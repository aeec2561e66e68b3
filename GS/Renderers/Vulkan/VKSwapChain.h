#pragma once
// Everything between the Vulkan device and the window: the surface of the
// SDL window, the swap chain, a texture per image and four semaphore pairs.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Vulkan/GSTextureVK.h"

#include "common/WindowInfo.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

class VKSwapChain
{
public:
	// Acquiring never waits for ever: an image that does not come in this time means a lost device.
	static constexpr uint64_t ACQUIRE_TIMEOUT_NS = 10'000'000'000ull;
	static constexpr uint32_t NUM_SEMAPHORES = 4;

	~VKSwapChain();
	VKSwapChain(const VKSwapChain&) = delete;
	VKSwapChain& operator=(const VKSwapChain&) = delete;

	static std::optional<VkSurfaceFormatKHR> SelectSurfaceFormat(VkSurfaceKHR surface);
	static std::optional<VkPresentModeKHR> SelectPresentMode(VkSurfaceKHR surface, GSVSyncMode* vsync_mode);
	// The instance extensions a window's surface needs, appended to the list.
	static bool GetSurfaceInstanceExtensions(const WindowInfo& wi, std::vector<const char*>* extensions);
	static VkSurfaceKHR CreateVulkanSurface(VkInstance instance, VkPhysicalDevice physical_device, const WindowInfo& wi);
	static void ReleaseVulkanSurface(VkInstance instance, VkSurfaceKHR surface);
	static const char* PresentModeName(VkPresentModeKHR mode);

	// Owns the surface from a successful return on; on failure the caller keeps it.
	static std::unique_ptr<VKSwapChain> Open(const WindowInfo& wi, VkSurfaceKHR surface, VkPresentModeKHR present_mode,
		std::optional<bool> exclusive_fullscreen_control);

	VkResult AcquireImage();
	void ReleaseCurrentImage();
	// Called as the current image goes to be submitted for presenting.
	void ForgetAcquireResult();
	bool Resize(u32 new_width, u32 new_height, float new_scale);
	bool ChangePresentMode(VkPresentModeKHR mode);
	bool RecreateSurface(const WindowInfo& wi);

	VkFormat ImageFormat() const { return m_images.empty() ? VK_FORMAT_UNDEFINED : m_images[m_current_image]->GetVkFormat(); }
	const WindowInfo& GetWindowInfo() const { return m_window_info; }
	VkSurfaceKHR GetSurface() const { return m_surface; }
	VkSwapchainKHR GetSwapChain() const { return m_swap_chain; }
	const VkSwapchainKHR* GetSwapChainPtr() const { return &m_swap_chain; }
	u32 GetWidth() const { return m_window_info.surface_width; }
	u32 GetHeight() const { return m_window_info.surface_height; }
	u32 GetCurrentImageIndex() const { return m_current_image; }
	const u32* GetCurrentImageIndexPtr() const { return &m_current_image; }
	u32 GetImageCount() const { return static_cast<u32>(m_images.size()); }
	GSTextureVK* GetCurrentTexture() const { return m_images[m_current_image].get(); }
	VkSemaphore GetImageAvailableSemaphore() const { return m_semaphores[m_current_semaphore].available; }
	VkSemaphore GetRenderingFinishedSemaphore() const { return m_semaphores[m_current_semaphore].rendering_finished; }
	const VkSemaphore* GetRenderingFinishedSemaphorePtr() const { return &m_semaphores[m_current_semaphore].rendering_finished; }
	VkPresentModeKHR GetPresentMode() const { return m_present_mode; }

	// Back-buffer capture: called with each image about to be submitted for
	// presenting, with the device's command buffer still recording. Null
	// removes it. GS thread only.
	using PresentCaptureHook = void (*)(GSTextureVK* image);
	static void SetPresentCaptureHook(PresentCaptureHook hook);
	// Whether the images can be copied from (the capture's needs).
	bool CanCopyImages() const { return m_images_copyable; }

private:
	struct SemaphorePair
	{
		VkSemaphore available = VK_NULL_HANDLE;
		VkSemaphore rendering_finished = VK_NULL_HANDLE;
	};

	VKSwapChain(const WindowInfo& wi, VkSurfaceKHR surface, VkPresentModeKHR present_mode, std::optional<bool> exclusive_fullscreen_control);

	bool CreateSwapChain();
	void DestroySwapChainImages();
	void DestroySwapChain();
	void DestroySurface();

	WindowInfo m_window_info;
	VkSurfaceKHR m_surface = VK_NULL_HANDLE;
	VkSwapchainKHR m_swap_chain = VK_NULL_HANDLE;
	std::vector<std::unique_ptr<GSTextureVK>> m_images;
	std::array<SemaphorePair, NUM_SEMAPHORES> m_semaphores = {};
	u32 m_current_image = 0;
	u32 m_current_semaphore = 0;
	VkPresentModeKHR m_present_mode;
	std::optional<VkResult> m_image_acquire_result;
	std::optional<bool> m_exclusive_fullscreen_control;
	bool m_images_copyable = false;
};
