// The least a program can do to show a console-sized picture in a window: a
// 640x448 image blitted to a swap chain at the window's size and presented,
// frame after frame. It opens its window as the program does (borderless at
// the desktop's size) and takes the same present mode for vsync off, so that
// the window rows read the program against what the device and the X server
// allow. Usage: blit_present FRAMES; prints the seconds the frames
// after the first ten took, or exits 1 with the reason.

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
	constexpr uint32_t kWidth = 640, kHeight = 448, kWarmFrames = 10;

	// Returns the exit code, so main can write return fail(...). Nothing is released on that path;
	// the end of the process does it.
	int fail(const char* what)
	{
		std::fprintf(stderr, "blit_present: %s\n", what);
		return 1;
	}

	// Moves a colour image with one mip level and one layer between layouts. Both stage masks are
	// ALL_COMMANDS, so it fits any use in this program at the price of a wide wait. Passing
	// UNDEFINED as the old layout lets the driver drop the contents.
	void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst)
	{
		VkImageMemoryBarrier b{};
		b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
		b.srcAccessMask = src;
		b.dstAccessMask = dst;
		b.oldLayout = from;
		b.newLayout = to;
		// IGNORED on both sides means that no queue family ownership is transferred.
		b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		b.image = image;
		b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
	}
} // namespace

int main(int argc, char** argv)
{
	const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 300;
	if (SDL_Init(SDL_INIT_VIDEO) != 0)
		return fail(SDL_GetError());
	SDL_DisplayMode mode;
	if (SDL_GetDesktopDisplayMode(0, &mode) != 0)
		return fail(SDL_GetError());
	SDL_Window* window = SDL_CreateWindow("blit", 0, 0, mode.w, mode.h, SDL_WINDOW_VULKAN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
	if (!window)
		return fail(SDL_GetError());

	unsigned extensionCount = 0;
	// Called twice: first for the number of names, then to fill the array of that size.
	SDL_Vulkan_GetInstanceExtensions(window, &extensionCount, nullptr);
	std::vector<const char*> extensions(extensionCount);
	SDL_Vulkan_GetInstanceExtensions(window, &extensionCount, extensions.data());
	VkApplicationInfo app{};
	app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
	app.apiVersion = VK_API_VERSION_1_1;
	VkInstanceCreateInfo ici{};
	ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
	ici.pApplicationInfo = &app;
	ici.enabledExtensionCount = extensionCount;
	ici.ppEnabledExtensionNames = extensions.data();
	VkInstance instance;
	if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS)
		return fail("no Vulkan instance");
	VkSurfaceKHR surface;
	if (!SDL_Vulkan_CreateSurface(window, instance, &surface))
		return fail(SDL_GetError());
	// Only the first GPU is asked for. If there are more, the call returns VK_INCOMPLETE, which is
	// positive, so only negative results count as errors.
	uint32_t count = 1;
	VkPhysicalDevice gpu;
	if (vkEnumeratePhysicalDevices(instance, &count, &gpu) < 0 || count == 0)
		return fail("no Vulkan device");
	const float priority = 1;
	VkDeviceQueueCreateInfo qci{};
	qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	VkBool32 canPresent = VK_FALSE;
	// Queue family 0 is taken without a search, since qci leaves its family index at zero. Here it
	// is checked that this family can present to the window.
	vkGetPhysicalDeviceSurfaceSupportKHR(gpu, 0, surface, &canPresent);
	if (!canPresent)
		return fail("queue 0 cannot present");
	const char* swapchainExtension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
	VkDeviceCreateInfo dci{};
	dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	dci.enabledExtensionCount = 1;
	dci.ppEnabledExtensionNames = &swapchainExtension;
	VkDevice device;
	if (vkCreateDevice(gpu, &dci, nullptr, &device) != VK_SUCCESS)
		return fail("no logical device");
	VkQueue queue;
	vkGetDeviceQueue(device, 0, 0, &queue);

	VkSurfaceCapabilitiesKHR caps;
	vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps);
	uint32_t modeCount = 0;
	vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modeCount, nullptr);
	std::vector<VkPresentModeKHR> modes(modeCount);
	vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &modeCount, modes.data());
	auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
	// IMMEDIATE and MAILBOX do not hold the program to the display's refresh rate. FIFO does, but
	// every Vulkan surface has to offer it, so it is the fallback.
	const VkPresentModeKHR presentMode = offered(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
										 : offered(VK_PRESENT_MODE_MAILBOX_KHR)	  ? VK_PRESENT_MODE_MAILBOX_KHR
																				  : VK_PRESENT_MODE_FIFO_KHR;
	VkSwapchainCreateInfoKHR sci{};
	sci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
	sci.surface = surface;
	// At least two images, within the surface's limits; a maxImageCount of 0 means no upper limit.
	// A minimum of 1 with no limit gives 2, and a minimum of 3 gives 3.
	sci.minImageCount = std::max(caps.minImageCount, 2u);
	if (caps.maxImageCount && sci.minImageCount > caps.maxImageCount)
		sci.minImageCount = caps.maxImageCount;
	sci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
	sci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
	// A width of UINT32_MAX means that the surface takes its size from the swap chain; the
	// desktop's size is used then. Otherwise the extent has to be the surface's own.
	sci.imageExtent = caps.currentExtent.width != UINT32_MAX ? caps.currentExtent : VkExtent2D{static_cast<uint32_t>(mode.w), static_cast<uint32_t>(mode.h)};
	sci.imageArrayLayers = 1;
	// TRANSFER_DST is what allows the blit to write to the swap chain's images.
	sci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
	sci.preTransform = caps.currentTransform;
	sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
	sci.presentMode = presentMode;
	sci.clipped = VK_TRUE;
	VkSwapchainKHR swapchain;
	if (vkCreateSwapchainKHR(device, &sci, nullptr, &swapchain) != VK_SUCCESS)
		return fail("no swap chain");
	// The driver may create more images than the minimum asked for, so the count is read back.
	uint32_t imageCount = 0;
	vkGetSwapchainImagesKHR(device, swapchain, &imageCount, nullptr);
	std::vector<VkImage> images(imageCount);
	vkGetSwapchainImagesKHR(device, swapchain, &imageCount, images.data());

	// The picture: a console-sized image, filled once.
	VkImageCreateInfo ii{};
	ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	ii.imageType = VK_IMAGE_TYPE_2D;
	ii.format = VK_FORMAT_B8G8R8A8_UNORM;
	ii.extent = {kWidth, kHeight, 1};
	ii.mipLevels = ii.arrayLayers = 1;
	ii.samples = VK_SAMPLE_COUNT_1_BIT;
	ii.tiling = VK_IMAGE_TILING_OPTIMAL;
	// Destination for the one clear, source for the blit of each frame.
	ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	VkImage picture;
	vkCreateImage(device, &ii, nullptr, &picture);
	VkMemoryRequirements req;
	vkGetImageMemoryRequirements(device, picture, &req);
	VkPhysicalDeviceMemoryProperties mem;
	vkGetPhysicalDeviceMemoryProperties(gpu, &mem);
	VkMemoryAllocateInfo mai{};
	mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	mai.allocationSize = req.size;
	// Takes the lowest memory type the image allows: bits 1100 give index 2. Property flags are
	// not looked at; the CPU never maps this image, so it need not be host visible.
	for (uint32_t i = 0; i < mem.memoryTypeCount; i++)
		if (req.memoryTypeBits & (1u << i))
		{
			mai.memoryTypeIndex = i;
			break;
		}
	VkDeviceMemory pictureMemory;
	if (vkAllocateMemory(device, &mai, nullptr, &pictureMemory) != VK_SUCCESS)
		return fail("no image memory");
	vkBindImageMemory(device, picture, pictureMemory, 0);

	VkCommandPoolCreateInfo pci{};

	pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
	// Lets each command buffer be reset by itself, as the frame loop does.
	pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
	VkCommandPool pool;
	vkCreateCommandPool(device, &pci, nullptr, &pool);
	// Two frames in flight, as the program keeps.
	constexpr int kInFlight = 2;
	VkCommandBuffer cbs[kInFlight];
	VkCommandBufferAllocateInfo cai{};
	cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
	cai.commandPool = pool;
	cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cai.commandBufferCount = kInFlight;
	vkAllocateCommandBuffers(device, &cai, cbs);
	VkFence fences[kInFlight];
	VkSemaphore acquired[kInFlight], rendered[kInFlight];
	for (int i = 0; i < kInFlight; i++)
	{
		VkFenceCreateInfo fci{};
		fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
		// The fences start signalled because the loop waits before it submits. Otherwise the first
		// wait on each slot would never return.
		fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
		vkCreateFence(device, &fci, nullptr, &fences[i]);
		VkSemaphoreCreateInfo sem{};
		sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
		vkCreateSemaphore(device, &sem, nullptr, &acquired[i]);
		vkCreateSemaphore(device, &sem, nullptr, &rendered[i]);
	}

	VkCommandBufferBeginInfo begin{};

	begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
	begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	// The first slot's command buffer is borrowed for the setup.
	vkBeginCommandBuffer(cbs[0], &begin);
	barrier(cbs[0], picture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
	const VkClearColorValue grey{{0.25f, 0.5f, 0.75f, 1.0f}};
	const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vkCmdClearColorImage(cbs[0], picture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &whole);
	// The picture stays in the source layout from here on, so the frames need no barrier for it.
	barrier(cbs[0], picture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
		VK_ACCESS_TRANSFER_READ_BIT);
	vkEndCommandBuffer(cbs[0]);
	VkSubmitInfo setup{};
	setup.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
	setup.commandBufferCount = 1;
	setup.pCommandBuffers = &cbs[0];
	vkQueueSubmit(queue, 1, &setup, VK_NULL_HANDLE);
	// cbs[0] must be finished before frame 0 resets it. The setup was submitted without a fence,
	// so the queue is waited on instead.
	vkQueueWaitIdle(queue);

	std::chrono::steady_clock::time_point start;
	// With 300 frames the loop runs 310 times, and the first ten are not timed.
	for (uint32_t f = 0; f < frames + kWarmFrames; f++)
	{
		// The clock starts before this frame's fence wait, so waiting for earlier frames counts.
		if (f == kWarmFrames)
			start = std::chrono::steady_clock::now();
		SDL_Event e;
		// Events are drained and thrown away, so the queue does not fill up; a request to close
		// the window is ignored.
		while (SDL_PollEvent(&e))
		{
		}
		const int slot = static_cast<int>(f % kInFlight);
		// Waits until the GPU is done with this slot's previous frame, two frames back. Only then
		// may its command buffer be reset and its acquire semaphore be used again.
		vkWaitForFences(device, 1, &fences[slot], VK_TRUE, UINT64_MAX);
		uint32_t index = 0;
		// A suboptimal swap chain still delivers an image, so it is accepted. An out-of-date one
		// ends the program, since the swap chain is never rebuilt.
		const VkResult got = vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired[slot], VK_NULL_HANDLE, &index);
		if (got != VK_SUCCESS && got != VK_SUBOPTIMAL_KHR)
			return fail("acquiring an image failed");
		// A fence has to be unsignalled when it is handed to the submit below.
		vkResetFences(device, 1, &fences[slot]);
		VkCommandBuffer cb = cbs[slot];
		vkResetCommandBuffer(cb, 0);
		vkBeginCommandBuffer(cb, &begin);
		// The blit overwrites the whole image, so its old contents may be discarded whatever
		// layout it was in.
		barrier(cb, images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
		VkImageBlit blit{};
		// Offset 0 of both boxes stays at the origin and offset 1 is the opposite corner. The
		// picture is stretched to fill the window without keeping its shape: at 1920x1080 it grows
		// 3 times in width and about 2.41 times in height.
		blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		blit.srcOffsets[1] = {static_cast<int32_t>(kWidth), static_cast<int32_t>(kHeight), 1};
		blit.dstOffsets[1] = {static_cast<int32_t>(sci.imageExtent.width), static_cast<int32_t>(sci.imageExtent.height), 1};
		vkCmdBlitImage(cb, picture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
			VK_FILTER_LINEAR);
		// Presenting requires this layout. No destination access is named because the semaphore
		// makes the image visible to the presentation engine.
		barrier(cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0);
		vkEndCommandBuffer(cb);
		// Only transfer work waits for the acquired image. The first barrier's source stages
		// include transfer, so the layout change also comes after the semaphore.
		const VkPipelineStageFlags wait = VK_PIPELINE_STAGE_TRANSFER_BIT;
		VkSubmitInfo si{};
		si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
		si.waitSemaphoreCount = 1;
		si.pWaitSemaphores = &acquired[slot];
		si.pWaitDstStageMask = &wait;
		si.commandBufferCount = 1;
		si.pCommandBuffers = &cb;
		si.signalSemaphoreCount = 1;
		si.pSignalSemaphores = &rendered[slot];
		// The fence signals when this frame's commands are done, which is what the wait at the top
		// of the loop looks for.
		if (vkQueueSubmit(queue, 1, &si, fences[slot]) != VK_SUCCESS)
			return fail("a submit failed");
		VkPresentInfoKHR pi{};
		pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
		// The present waits for the blit's submit to signal, so the image is not shown half
		// written.
		pi.waitSemaphoreCount = 1;
		pi.pWaitSemaphores = &rendered[slot];
		pi.swapchainCount = 1;
		pi.pSwapchains = &swapchain;
		pi.pImageIndices = &index;
		const VkResult shown = vkQueuePresentKHR(queue, &pi);
		if (shown != VK_SUCCESS && shown != VK_SUBOPTIMAL_KHR)
			return fail("a present failed");
	}
	// Waits for the last frames on the GPU before the clock is read, so their work counts too.
	vkDeviceWaitIdle(device);
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// The only output on stdout is this number; errors go to stderr.
	std::printf("%.6f\n", seconds);
	// The process ends here: the driver's objects go with it.
	SDL_DestroyWindow(window);
	SDL_Quit();
	return 0;
}
