// Device creation and teardown, the window slots, submission and presentation.

#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include "GS/Util/GSConfig.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "common/Assertions.h"
#include "common/ErrorInfo.h"
#include "common/Log.h"

#include <bit>
#include <cstdarg>
#include <cstring>

// Brings a Vulkan device up from library to swap chain, tears it down in reverse dependency, and
// drives command submission and presentation in between. Create builds instance, device,
// allocator, frames and swap chain first, then the layouts, buffers and persistent descriptor set
// that depend on the detected features. Commands gather in the frame object's current command
// buffer; submitting it moves on to another and resets the cached binding state, because Vulkan
// carries no bindings across command buffers. A displayed frame runs from BeginPresent, which
// opens a pass on the swap chain image, to EndPresent, which submits and presents. Without a swap
// chain the device keeps working but frames are skipped.
std::mutex GSDeviceVK::s_library_lock;
// Static, so the mask outlives a single device object; each device creation copies it into m_setup
// before the instance is made.
uint16_t GSDeviceVK::s_forced_off_extensions = 0;

namespace
{
	// The severity tests run from worst to mildest, so a message is logged once, at the first
	// level that matches.
	VkBool32 VKAPI_PTR DebugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
		const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
	{
		// Both strings may be null in the callback data, and a null char pointer must not reach
		// the formatter.
		const char* id = data->pMessageIdName ? data->pMessageIdName : "";
		const char* msg = data->pMessage ? data->pMessage : "";
		if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
			Log::ErrorFmt("VK: debug report: ({}) {}", id, msg);
		else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
			Log::WarningFmt("VK: debug report: ({}) {}", id, msg);
		else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT)
			Log::InfoFmt("VK: debug report: ({}) {}", id, msg);
		else
			Log::DevInfoFmt("VK: debug report: ({}) {}", id, msg);
		// VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask the
		// layer to abort it.
		return VK_FALSE;
	}

	// Raises an alignment limit to at least 32 bytes and leaves larger ones alone: 4 becomes 32,
	// 256 stays 256. Vulkan reports these limits as powers of two, so the result is one as well.
	void RaiseLimit(VkDeviceSize& v)
	{
		v = std::max<VkDeviceSize>(v, 32);
	}
} // namespace

GSDeviceVK::GSDeviceVK()
	: m_vertex_stream_buffer(m_frames), m_index_stream_buffer(m_frames), m_expand_index_stream_buffer(m_frames),
	  m_vertex_uniform_stream_buffer(m_frames), m_fragment_uniform_stream_buffer(m_frames), m_texture_stream_buffer(m_frames)
{
}

GSDeviceVK::~GSDeviceVK() = default;

// Maps a texture format to Vulkan through a table indexed by the enum value, so the entries must
// stay in enum order; the static_assert catches a wrong count but not a wrong order. A value
// outside the table gives VK_FORMAT_UNDEFINED.
VkFormat GSDeviceVK::LookupNativeFormat(GSTexture::Format format)
{
	static constexpr VkFormat formats[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
		VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R8_UNORM,
		VK_FORMAT_R16_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK,
		VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK};
	static_assert(std::size(formats) == static_cast<size_t>(GSTexture::Format::Last) + 1);
	const size_t i = static_cast<size_t>(format);
	if (i >= std::size(formats))
		return VK_FORMAT_UNDEFINED;
	if (format == GSTexture::Format::DepthStencil)
	{
		// The depth format is picked per device by the feature check, so it is read from the live
		// instance. The fallback covers a call made while no instance exists.
		const GSDeviceVK* dev = GetInstance();
		return dev ? dev->m_depth_format : VK_FORMAT_D32_SFLOAT_S8_UINT;
	}
	return formats[i];
}

// Framebuffer fetch takes precedence: where it is available, the feedback loop layout stays unused
// even if the extension is present. CreatePipelineLayouts makes the same choice for its descriptor
// types.
bool GSDeviceVK::UsesFeedbackLoopLayout() const
{
	return (m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) && !m_features.framebuffer_fetch;
}

bool GSDeviceVK::SamplesBoundDepthInPlace() const
{
	return UsesFeedbackLoopLayout() && m_features.depth_feedback;
}

// Each step relies on those before it: features decide the layouts and buffer usages, the buffers
// must exist before the descriptor set can point at them, and the samplers and null texture before
// the cached state can refer to them. A failure returns at once and leaves what was already made
// in the members, where DestroyResources checks handles before releasing them.
bool GSDeviceVK::Create(GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	if (!GSDevice::Create(vsync_mode, allow_present_throttle))
		return false;
	if (!CreateDeviceAndSwapChain())
		return false;

	// The feature results must be stored before CreatePipelineLayouts and CreateBuffers run, since
	// both branch on vs_expand and m_vs_resource_buffer.
	VKFeatureResult fr;
	if (!VKGPU::CheckFeatures(m_setup, &fr))
	{
		EmuHost::ReportError("GS", "Your GPU does not support the required Vulkan features.");
		return false;
	}
	m_features = fr.features;
	// Draws bind no rasterizer-ordered views: offering them would lose those draws.
	m_features.rov = false;
	m_features.cpu_device = m_setup.device_properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
	m_max_texture_size = fr.max_texture_size;
	m_max_framebuffer_width = fr.max_framebuffer_width;
	m_max_framebuffer_height = fr.max_framebuffer_height;
	m_depth_format = fr.depth_format;
	m_vs_resource_buffer = fr.vs_resource_buffer;

	m_null_texture = GSTextureVK::Create(GSTexture::Type::RenderTarget | GSTexture::Type::Feedback | GSTexture::Type::Storage,
		GSTexture::Format::Color, 1, 1, 1);
	if (!m_null_texture)
	{
		EmuHost::ReportError("GS", "Failed to create dummy texture");
		return false;
	}
	{
		const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
		// A clear needs a transfer layout, and a new image has undefined contents. The texture is
		// then left in the general layout, which permits both sampled and storage access.
		m_null_texture->TransitionToLayout(cmdbuf, GSTextureVK::Layout::ClearDst);
		const VkClearColorValue cv = {};
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vkCmdClearColorImage(cmdbuf, m_null_texture->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &cv, 1, &range);
		m_null_texture->TransitionToLayout(cmdbuf, GSTextureVK::Layout::General);
	}

	m_dummy_framebuffer = GSTextureVK::CreateDummyFramebuffer(m_max_framebuffer_width, m_max_framebuffer_height);
	if (!m_dummy_framebuffer)
	{
		EmuHost::ReportError("GS", "Failed to create dummy framebuffer");
		return false;
	}

	std::optional<std::string> tfx = GetShaderSource("shaders/vulkan/tfx.glsl");
	if (!tfx)
	{
		EmuHost::ReportError("GS", "Failed to read shaders/vulkan/tfx.glsl.");
		return false;
	}
	m_tfx_source = std::move(*tfx);

	if (!CreatePipelineLayouts())
	{
		EmuHost::ReportError("GS", "Failed to create pipeline layouts");
		return false;
	}
	if (!CreateRenderPasses())
	{
		EmuHost::ReportError("GS", "Failed to create render passes");
		return false;
	}
	if (!CreateBuffers())
		return false;

	// The utility pipelines are made when first drawn with; only their texts and passes are set up here.
	if (!PrepareUtilitySources() || !m_frames.InitSpinResources(m_setup))
	{
		EmuHost::ReportError("GS", "Failed to compile utility pipelines");
		return false;
	}

	{
		// This one set is allocated once and kept until DestroyResources. Its uniform bindings are
		// dynamic, so moving through the stream buffers needs only a new offset at bind time and
		// no descriptor rewrite.
		VkDescriptorSetAllocateInfo ai = {};
		ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
		ai.descriptorPool = m_global_descriptor_pool;
		ai.descriptorSetCount = 1;
		ai.pSetLayouts = &m_tfx_ubo_ds_layout;
		const VkResult res = vkAllocateDescriptorSets(m_setup.device, &ai, &m_tfx_ubo_descriptor_set);
		if (res != VK_SUCCESS)
		{
			m_tfx_ubo_descriptor_set = VK_NULL_HANDLE;
			EmuHost::ReportError("GS", "Failed to create persistent descriptor sets");
			return false;
		}
		VKDescriptorWriteBatch dsub;
		// With a dynamic descriptor the size is the window visible from the bound offset, not the
		// size of the buffer: 48 bytes for the vertex constants and 272 for the fragment
		// constants. A shader block that outgrows its window needs the number here changed with
		// it.
		dsub.AddBufferDescriptorWrite(m_tfx_ubo_descriptor_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
			m_vertex_uniform_stream_buffer.GetBuffer(), 0, 48);
		dsub.AddBufferDescriptorWrite(m_tfx_ubo_descriptor_set, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
			m_fragment_uniform_stream_buffer.GetBuffer(), 0, 272);
		// Bindings 2 and 3 are written under the same conditions that add them in
		// CreatePipelineLayouts. Writing a binding that the layout lacks would be invalid, so the
		// two places must change together.
		if (m_features.vs_expand)
			dsub.AddBufferDescriptorWrite(m_tfx_ubo_descriptor_set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, m_vertex_stream_buffer.GetBuffer(), 0,
				VERTEX_BUFFER_SIZE);
		if (m_vs_resource_buffer)
			dsub.AddBufferDescriptorWrite(m_tfx_ubo_descriptor_set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
				m_expand_index_stream_buffer.GetBuffer(), 0, INDEX_BUFFER_SIZE);
		dsub.Update(m_setup.device);
	}

	// The samplers come before InvalidateCachedState, which copies m_point_sampler into the cached
	// bindings.
	m_point_sampler = GetSampler(0);
	m_linear_sampler = GetSampler(4);
	InvalidateCachedState();
	return true;
}

// Loads the library and creates everything up to the swap chain, ending with a cleared frame so
// that the window does not show undefined contents.
bool GSDeviceVK::CreateDeviceAndSwapChain()
{
	// Destroy takes this same non-recursive mutex, so it must not be called from inside this
	// function. The lock is gone again when the function returns, whether it succeeded or not.
	std::lock_guard lock(s_library_lock);
	// A local copy of the setting: it drops to false when only a non-debug instance can be made,
	// and then no messenger is created and the device is made without debug.
	bool debug = GSConfig.UseDebugDevice;

	ErrorInfo error;
	if (!Vulkan::LoadVulkanLibrary(&error))
	{
		EmuHost::ReportError("Error",
			std::string("Failed to load Vulkan library. Does your GPU and/or driver support Vulkan?\nThe error was:\n") + error.GetDescription());
		return false;
	}
	// The window comes before the instance because instance creation is given m_window_info, and
	// the surface is built from it further down.
	if (!AcquireWindow(true))
		return false;

	m_setup.forced_off_extensions = s_forced_off_extensions;
	m_setup.vs_resource_buffer_option = GSConfig.DeviceOptionBit;
	m_setup.instance = VKGPU::CreateVulkanInstance(m_window_info, &m_setup.optional_extensions, debug, debug);
	// A second attempt makes sense only if debugging was requested; otherwise it would repeat the
	// call that has just failed.
	if (!m_setup.instance && debug)
	{
		m_setup.instance = VKGPU::CreateVulkanInstance(m_window_info, &m_setup.optional_extensions, false, false);
		if (m_setup.instance)
		{
			Log::ErrorFmt("VK: validation/debug layers requested but are unavailable. Creating non-debug device.");
			debug = false;
		}
	}
	if (!m_setup.instance)
	{
		EmuHost::ReportError("Error", "Failed to create Vulkan instance. Does your GPU and/or driver support Vulkan?");
		return false;
	}
	if (!Vulkan::ResolveInstanceFunctions(m_setup.instance))
	{
		Log::ErrorFmt("Failed to load Vulkan instance functions");
		return false;
	}

	const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(m_setup.instance);
	// The chosen index is used directly on the list below, so an empty list has to be ruled out
	// first.
	if (gpus.empty())
	{
		EmuHost::ReportError("Error", "No physical devices found. Does your GPU and/or driver support Vulkan?");
		return false;
	}
	m_setup.physical_device = gpus[VKGPU::ChooseGPU(gpus, GSConfig.Adapter)].device;

	VkPhysicalDeviceProperties props;
	vkGetPhysicalDeviceProperties(m_setup.physical_device, &props);
	m_name = props.deviceName;

	// The three entry points come from an optional extension and are null when the instance lacks
	// it, hence the test before the call.
	if (debug && !m_debug_messenger && vkCreateDebugUtilsMessengerEXT && vkDestroyDebugUtilsMessengerEXT && vkSubmitDebugUtilsMessageEXT)
	{
		VkDebugUtilsMessengerCreateInfoEXT mci = {};
		mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
		mci.messageSeverity = 0x1110;
		mci.messageType = 7;
		mci.pfnUserCallback = DebugMessengerCallback;
		const VkResult res = vkCreateDebugUtilsMessengerEXT(m_setup.instance, &mci, nullptr, &m_debug_messenger);
		if (res != VK_SUCCESS)
		{
			m_debug_messenger = VK_NULL_HANDLE;
			ReportVulkanFailure("EnableDebugUtils", res, "vkCreateDebugUtilsMessengerEXT failed: ");
		}
	}

	VkSurfaceKHR surface = VK_NULL_HANDLE;
	// The surface is made before the device because device creation is handed it; whether a queue
	// family can present is a property of the surface. A surfaceless window passes a null handle.
	if (m_window_info.type != WindowInfo::Type::Surfaceless)
	{
		surface = VKSwapChain::CreateVulkanSurface(m_setup.instance, m_setup.physical_device, m_window_info);
		if (!surface)
			return false;
	}
	// The surface goes again when anything below fails.
	struct SurfaceGuard
	{
		VkInstance instance;
		// A pointer to the local variable rather than a copy of the handle: setting that variable
		// to null later disarms the guard.
		VkSurfaceKHR* surface;
		~SurfaceGuard()
		{
			if (*surface)
				vkDestroySurfaceKHR(instance, *surface, nullptr);
		}
	} guard{m_setup.instance, &surface};

	if (!VKGPU::CreateDevice(m_setup, surface, debug))
		return false;

	VkPhysicalDeviceLimits& limits = m_setup.device_properties.limits;
	RaiseLimit(limits.bufferImageGranularity);
	RaiseLimit(limits.minTexelBufferOffsetAlignment);
	RaiseLimit(limits.minUniformBufferOffsetAlignment);
	RaiseLimit(limits.optimalBufferCopyOffsetAlignment);
	limits.optimalBufferCopyRowPitchAlignment = VKGPU::AdjustRowPitchAlignment(limits.optimalBufferCopyRowPitchAlignment);

	// VK_WHOLE_SIZE means no limit for a heap, and zero bars allocation from it. The array is
	// passed on only if at least one heap was restricted.
	std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_limits;
	heap_limits.fill(VK_WHOLE_SIZE);
	bool limited = false;
	if (GSConfig.UseDebugDevice)
	{
		VkPhysicalDeviceMemoryProperties mp;
		vkGetPhysicalDeviceMemoryProperties(m_setup.physical_device, &mp);
		constexpr VkMemoryPropertyFlags upload = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
		for (u32 i = 0; i < mp.memoryTypeCount; i++)
		{
			const u32 heap = mp.memoryTypes[i].heapIndex;
			// Looks for memory that is both device local and host visible in a heap under
			// 0x20000000 bytes, which is 512 MiB: a 256 MiB heap is shut off, one of exactly 512
			// MiB is not. Several memory types can share a heap, so the last test keeps it from
			// being logged twice.
			if ((mp.memoryTypes[i].propertyFlags & upload) == upload && mp.memoryHeaps[heap].size < 0x20000000 && heap_limits[heap] != 0)
			{
				Log::WarningFmt("VK: Disabling allocation from upload heap #{} ({:.2f} MB) due to debug device.", heap,
					static_cast<double>(mp.memoryHeaps[heap].size) / 1048576.0);
				heap_limits[heap] = 0;
				limited = true;
			}
		}
	}
	if (!m_allocator.Create(m_setup.physical_device, m_setup.device, limited ? heap_limits.data() : nullptr))
	{
		ReportVulkanFailure("CreateAllocator", VK_ERROR_INITIALIZATION_FAILED, "vmaCreateAllocator failed: ");
		return false;
	}

	// Only the persistent uniform set comes from this pool; the utility and texture sets use push
	// descriptors, which need no pool. That set takes two dynamic uniform buffers and at most two
	// storage buffers, within the two and three reserved here.
	const VkDescriptorPoolSize pool_sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
	VkDescriptorPoolCreateInfo dpi = {};
	dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
	// Required because DestroyResources frees the set individually instead of leaving it to the
	// pool.
	dpi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
	dpi.maxSets = 1024;
	dpi.poolSizeCount = static_cast<u32>(std::size(pool_sizes));
	dpi.pPoolSizes = pool_sizes;
	VkResult res = vkCreateDescriptorPool(m_setup.device, &dpi, nullptr, &m_global_descriptor_pool);
	if (res != VK_SUCCESS)
	{
		m_global_descriptor_pool = VK_NULL_HANDLE;
		ReportVulkanFailure("CreateGlobalDescriptorPool", res, "vkCreateDescriptorPool failed: ");
		return false;
	}

	// Comes after the allocator, which it keeps using to release buffers whose destruction was
	// deferred; DestroyResources therefore destroys the two in the opposite order.
	if (!m_frames.Create(m_setup.device, m_setup.graphics_queue, m_setup.graphics_queue_family_index, m_setup.timestamp_period,
			m_setup.gpu_timing_supported, m_setup.gpu_statistics_supported, &m_allocator))
		return false;
	VKShaderCache::Initialize(m_setup.device, m_setup.device_properties, (m_setup.optional_extensions & VK_OPT_NON_SEMANTIC_INFO) != 0);

	if (surface)
	{
		if (!OpenSwapChain(surface))
		{
			Log::ErrorFmt("Failed to create swap chain");
			return false;
		}
		// The swap chain owns the surface from here on. Clearing the local stops the guard from
		// destroying a surface that is in use.
		surface = VK_NULL_HANDLE;
	}
	if (m_window_info.type != WindowInfo::Type::Surfaceless)
		RenderBlankFrame();
	return true;
}

// Builds two pipeline layouts. The utility one has a single push descriptor set with one texture.
// The other has the uniform buffers as set 0 and the textures as set 1, numbers that the shaders
// and the binding code must match.
bool GSDeviceVK::CreatePipelineLayouts()
{
	const VkDevice dev = m_setup.device;
	VKDescriptorSetLayoutBuilder dslb;
	dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.SetPushDescriptor();
	if (!(m_utility_ds_layout = dslb.Create(dev)))
		return false;
	VKPipelineLayoutBuilder plb;
	plb.AddDescriptorSet(m_utility_ds_layout);
	plb.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, UTILITY_PUSH_CONSTANTS_SIZE);
	if (!(m_utility_pipeline_layout = plb.Create(dev)))
		return false;

	// The same builder is used again with bindings counted from 0, which relies on Create leaving
	// it empty. This set must not inherit the push descriptor flag either, because it is allocated
	// from the pool.
	dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_GEOMETRY_BIT);
	dslb.AddBinding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	if (m_features.vs_expand)
		dslb.AddBinding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
	if (m_vs_resource_buffer)
		dslb.AddBinding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
	if (!(m_tfx_ubo_ds_layout = dslb.Create(dev)))
		return false;

	// Amounts to texture barriers being available while UsesFeedbackLoopLayout is false. With the
	// extension and no framebuffer fetch, bindings 2 and 4 are sampled images; with the extension
	// and framebuffer fetch, they become input attachments.
	const bool input_attachment = m_features.texture_barrier && (!(m_setup.optional_extensions & VK_OPT_FEEDBACK_LOOP_LAYOUT) || m_features.framebuffer_fetch);
	const VkDescriptorType feedback_type = input_attachment ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
	dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(2, feedback_type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(3, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(4, feedback_type, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(5, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.AddBinding(6, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
	dslb.SetPushDescriptor();
	if (!(m_tfx_texture_ds_layout = dslb.Create(dev)))
		return false;

	// The order of these two calls fixes the set numbers, 0 for the buffers and 1 for the
	// textures.
	plb.AddDescriptorSet(m_tfx_ubo_ds_layout);
	plb.AddDescriptorSet(m_tfx_texture_ds_layout);
	if (m_features.vs_expand)
		plb.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT, 0, 16);
	return (m_tfx_pipeline_layout = plb.Create(dev)) != VK_NULL_HANDLE;
}

bool GSDeviceVK::CreateBuffers()
{
	struct BufferInfo
	{
		VKStreamBuffer* buffer;
		VkBufferUsageFlags usage;
		u32 size;
		const char* failure;
	};
	// The vertex buffer gets storage usage only with vs_expand, when the vertex shader reads it
	// through binding 2. The expansion index buffer is created even if unused, at 4 bytes, because
	// Vulkan does not allow a buffer of size zero.
	const BufferInfo buffers[] = {
		{&m_vertex_stream_buffer, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | (m_features.vs_expand ? static_cast<VkBufferUsageFlags>(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) : 0u),
			VERTEX_BUFFER_SIZE, "Failed to allocate vertex buffer"},
		{&m_index_stream_buffer, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, INDEX_BUFFER_SIZE, "Failed to allocate index buffer"},
		{&m_expand_index_stream_buffer, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, m_vs_resource_buffer ? INDEX_BUFFER_SIZE : 4u,
			"Failed to allocate expansion index buffer (VS resource)"},
		{&m_vertex_uniform_stream_buffer, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VERTEX_UNIFORM_BUFFER_SIZE, "Failed to allocate vertex uniform buffer"},
		{&m_fragment_uniform_stream_buffer, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, FRAGMENT_UNIFORM_BUFFER_SIZE,
			"Failed to allocate fragment uniform buffer"},
		{&m_texture_stream_buffer, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, TEXTURE_BUFFER_SIZE, "Failed to allocate texture upload buffer"},
	};
	for (const BufferInfo& b : buffers)
	{
		if (!b.buffer->Create(b.usage, b.size))
		{
			EmuHost::ReportError("GS", b.failure);
			return false;
		}
	}
	// This index pattern is constant, so it is written once into GPU memory instead of being
	// streamed. The lambda captures nothing, as it has to convert to a plain function pointer.
	if (!AllocatePreinitializedGPUBuffer(EXPAND_INDEX_BUFFER_SIZE, &m_expand_index_buffer, &m_expand_index_buffer_allocation,
			VK_BUFFER_USAGE_INDEX_BUFFER_BIT, [](void* p) { GSDevice::GenerateExpandIndexBuffer(static_cast<u16*>(p)); }))
	{
		EmuHost::ReportError("GS", "Failed to allocate expansion index buffer");
		return false;
	}
	if (m_index_buffer != m_index_stream_buffer.GetBuffer())
	{
		m_index_buffer = m_index_stream_buffer.GetBuffer();
		m_dirty_flags |= DIRTY_INDEX_BUFFER;
	}
	return true;
}

// Fills a host-visible staging buffer and records a copy from it into a GPU-only buffer. The copy
// is only recorded here, so the contents arrive once the init command buffer has executed. On
// failure both outputs are null if the second allocation failed, and untouched if the first did.
bool GSDeviceVK::AllocatePreinitializedGPUBuffer(u32 size, VkBuffer* buffer, VKAllocation** allocation, VkBufferUsageFlags usage,
	void (*fill)(void*))
{
	VkBufferCreateInfo bci = {};
	bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	bci.size = size;
	bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
	bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	VKAllocationCreateInfo aci;
	aci.flags = VK_ALLOCATION_MAPPED;
	aci.usage = VKMemoryUsage::CPUOnly;
	VkBuffer staging = VK_NULL_HANDLE;
	VKAllocation* staging_allocation = nullptr;
	VkResult res = m_allocator.CreateBuffer(bci, aci, &staging, &staging_allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("AllocatePreinitializedGPUBuffer", res, "vmaCreateBuffer() for CPU expand buffer failed: ");
		return false;
	}
	// The create info is reused with the same size; transfer destination is added to the caller's
	// usage because the copy below writes into the buffer.
	bci.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	VKAllocationCreateInfo gci;
	gci.usage = VKMemoryUsage::GPUOnly;
	gci.preferred_flags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
	res = m_allocator.CreateBuffer(bci, gci, buffer, allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("AllocatePreinitializedGPUBuffer", res, "vmaCreateBuffer() for expand buffer failed: ");
		m_allocator.DestroyBuffer(staging, staging_allocation);
		*buffer = VK_NULL_HANDLE;
		*allocation = nullptr;
		return false;
	}
	// The flush has to follow the fill: host memory need not be coherent, and without it the GPU
	// could copy stale bytes.
	fill(staging_allocation->mapped);
	m_allocator.FlushAllocation(staging_allocation, 0, size);
	const VkBufferCopy copy = {0, 0, size};
	vkCmdCopyBuffer(GetInitCommandBuffer(), staging, *buffer, 1, &copy);
	// The recorded copy still reads the staging buffer, so destroying it here would pull it from
	// under the GPU. The frame object frees it later.
	m_frames.DeferBufferDestruction(staging, staging_allocation);
	return true;
}

// Recorded work is finished first, then the objects go from the most dependent to the least: swap
// chain, resources, device, messenger, instance and finally the library. The checks on handles let
// it run on a device that was only partly created.
void GSDeviceVK::Destroy()
{
	std::lock_guard lock(s_library_lock);
	GSDevice::Destroy();
	EndRenderPass();
	if (GetCurrentCommandBuffer())
	{
		// A lost device cannot take further submissions, so the recorded commands are dropped in
		// that case.
		if (!IsDeviceLost())
		{
			m_frames.SubmitCommandBuffer(false);
			MoveToNextCommandBuffer();
		}
		m_dirty_flags |= DIRTY_PUSH_CONSTANTS;
	}
	// Nothing may be destroyed while the GPU still uses it, and the submission above did not wait
	// for completion.
	if (m_setup.device)
		vkDeviceWaitIdle(m_setup.device);
	// The swap chain holds its surface, and both need the instance, and the swap chain the device
	// as well, to be released.
	m_swap_chain.reset();
	if (m_setup.device)
		DestroyResources();
	VKShaderCache::Shutdown();
	if (m_setup.device)
		vkDestroyDevice(m_setup.device, nullptr);
	m_setup.device = VK_NULL_HANDLE;
	if (m_debug_messenger)
		vkDestroyDebugUtilsMessengerEXT(m_setup.instance, m_debug_messenger, nullptr);
	m_debug_messenger = VK_NULL_HANDLE;
	if (m_setup.instance)
		vkDestroyInstance(m_setup.instance, nullptr);
	m_setup.instance = VK_NULL_HANDLE;
	Vulkan::FreeVulkanLibrary();
}

// Needs a live, idle device; Destroy checks for the one and waits for the other. Handles are
// cleared as they are released, so nothing stale remains in the members.
void GSDeviceVK::DestroyResources()
{
	const VkDevice dev = m_setup.device;
	DestroySmaa();
	// Freed while its pool still exists, as the pool is destroyed further down.
	if (m_tfx_ubo_descriptor_set)
		vkFreeDescriptorSets(dev, m_global_descriptor_pool, 1, &m_tfx_ubo_descriptor_set);
	m_tfx_ubo_descriptor_set = VK_NULL_HANDLE;

	DestroyUtilityPipelines();
	DestroyTFXPipelines();
	for (auto& [key, sampler] : m_samplers)
		if (sampler)
			vkDestroySampler(dev, sampler, nullptr);
	m_samplers.clear();
	m_point_sampler = m_linear_sampler = VK_NULL_HANDLE;

	m_texture_stream_buffer.Destroy(false);
	m_fragment_uniform_stream_buffer.Destroy(false);
	m_vertex_uniform_stream_buffer.Destroy(false);
	m_index_stream_buffer.Destroy(false);
	m_vertex_stream_buffer.Destroy(false);
	m_expand_index_stream_buffer.Destroy(false);
	if (m_expand_index_buffer)
		m_allocator.DestroyBuffer(m_expand_index_buffer, m_expand_index_buffer_allocation);
	m_expand_index_buffer = VK_NULL_HANDLE;
	m_expand_index_buffer_allocation = nullptr;

	for (VkPipelineLayout* l : {&m_tfx_pipeline_layout, &m_utility_pipeline_layout})
	{
		if (*l)
			vkDestroyPipelineLayout(dev, *l, nullptr);
		*l = VK_NULL_HANDLE;
	}
	for (VkDescriptorSetLayout* l : {&m_tfx_texture_ds_layout, &m_tfx_ubo_ds_layout, &m_utility_ds_layout})
	{
		if (*l)
			vkDestroyDescriptorSetLayout(dev, *l, nullptr);
		*l = VK_NULL_HANDLE;
	}
	if (m_dummy_framebuffer)
		vkDestroyFramebuffer(dev, m_dummy_framebuffer, nullptr);
	m_dummy_framebuffer = VK_NULL_HANDLE;
	if (m_null_texture)
	{
		m_null_texture->Destroy(false);
		m_null_texture.reset();
	}
	// The frame object may still hold buffers deferred for destruction, such as the staging buffer
	// from AllocatePreinitializedGPUBuffer, so it has to go before the allocator that owns their
	// memory.
	m_frames.Destroy();
	if (m_global_descriptor_pool)
		vkDestroyDescriptorPool(dev, m_global_descriptor_pool, nullptr);
	m_global_descriptor_pool = VK_NULL_HANDLE;
	for (auto& [key, rp] : m_render_pass_cache)
		vkDestroyRenderPass(dev, rp, nullptr);
	m_render_pass_cache.clear();
	// Last, because textures, stream buffers and deferred buffers all return their memory to it.
	m_allocator.Destroy();
}

// Forgets everything believed to be bound and marks it dirty, so that the next draw records it
// again. It must follow each switch to a new command buffer that draws will use; a stale entry
// would make a draw skip a bind that the new buffer never received.
void GSDeviceVK::InvalidateCachedState()
{
	m_dirty_flags = DIRTY_ALL_NEW_COMMAND_BUFFER;
	m_current_pipeline_layout = PipelineLayoutKind::None;
	// Empty slots point at the null texture rather than at nullptr, so a descriptor can be written
	// for each of them.
	m_tfx_textures.fill(m_null_texture.get());
	m_utility_texture = m_null_texture.get();
	m_utility_sampler = m_point_sampler;
	m_tfx_sampler = m_point_sampler;
	m_tfx_sampler_sel = 0;
	m_push_constants_cache.fill(0xFFFFFFFFu);
	m_current_framebuffer = VK_NULL_HANDLE;
	m_current_render_pass = VK_NULL_HANDLE;
	m_current_render_target = nullptr;
	m_current_depth_target = nullptr;
	m_current_framebuffer_feedback = 0;
	m_current_pipeline = VK_NULL_HANDLE;
	m_index_buffer = m_index_stream_buffer.GetBuffer();
	m_viewport = {};
	m_scissor = {};
	// The vertex buffer is bound once per command buffer at offset 0, so draws must choose their
	// data through the vertex offset. Both tests matter because the function can run without a
	// command buffer or before the stream buffers exist.
	if (const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer(); cmdbuf && m_vertex_stream_buffer.IsValid())
	{
		const VkDeviceSize offset = 0;
		const VkBuffer vb = m_vertex_stream_buffer.GetBuffer();
		vkCmdBindVertexBuffers(cmdbuf, 0, 1, &vb, &offset);
	}
}

void GSDeviceVK::MoveToNextCommandBuffer()
{
	m_frames.MoveToNextCommandBuffer();
	InvalidateCachedState();
}

// Submits what has been recorded and starts afresh. Any open render pass ends here, and callers
// must not expect targets or bindings to survive; use ExecuteCommandBufferAndRestartRenderPass to
// carry on in the same pass.
void GSDeviceVK::ExecuteCommandBuffer(bool wait_for_completion)
{
	EndRenderPass();
	if (IsDeviceLost())
		return;
	m_frames.ExecuteCommandBuffer(wait_for_completion, GSConfig.HWSpinCPUForReadbacks);
	InvalidateCachedState();
}

void GSDeviceVK::ExecuteCommandBuffer(bool wait_for_completion, const char* reason, ...)
{
	std::va_list ap;
	va_start(ap, reason);
	// Reasons longer than 255 characters are cut off, since vsnprintf stays within the buffer and
	// terminates it.
	char buf[256];
	std::vsnprintf(buf, sizeof(buf), reason, ap);
	va_end(ap);
	Log::WarningFmt("VK: Executing command buffer due to '{}'", buf);
	ExecuteCommandBuffer(wait_for_completion);
}

void GSDeviceVK::ExecuteCommandBufferAndRestartRenderPass(bool wait_for_completion, const char* reason)
{
	Log::WarningFmt("VK: Executing command buffer due to '{}'", reason);
	// The targets, area and pass are copied out first because ExecuteCommandBuffer resets these
	// members through InvalidateCachedState.
	GSTextureVK* rt = m_current_render_target;
	GSTextureVK* ds = m_current_depth_target;
	const u8 feedback = m_current_framebuffer_feedback;
	const GSRect scissor = m_scissor;
	const VkRenderPass rp = m_current_render_pass;
	const GSRect area = m_current_render_pass_area;
	ExecuteCommandBuffer(wait_for_completion);
	if (!rp || IsDeviceLost())
		return;

	// The same targets again, loading what the submitted pass stored.
	SetRenderTargets(rt, ds, scissor, feedback);
	// Only the pass handle is kept, so its key is found by searching the cache by value. In the
	// key, a load operation changed from clear to the zero value means load; otherwise restarting
	// would wipe what had been drawn before the submission. A pass that is not in the cache is
	// reused unchanged.
	auto it = std::find_if(m_render_pass_cache.begin(), m_render_pass_cache.end(), [rp](const auto& e) { return e.second == rp; });
	RenderPassKey key{it != m_render_pass_cache.end() ? it->first : 0};
	if (key.ColourLoad() == VK_ATTACHMENT_LOAD_OP_CLEAR)
		key.key &= ~(3u << 16);
	if (key.DepthLoad() == VK_ATTACHMENT_LOAD_OP_CLEAR)
		key.key &= ~(3u << 19);
	if (key.StencilLoad() == VK_ATTACHMENT_LOAD_OP_CLEAR)
		key.key &= ~(3u << 22);
	const VkRenderPass load_rp = it != m_render_pass_cache.end() ? GetRenderPassForKey(key) : rp;
	BeginRenderPass(load_rp, area, nullptr);
}

void GSDeviceVK::ExecuteCommandBufferAndRestartPresentPass(bool wait_for_completion, const char* reason, ...)
{
	std::va_list ap;
	va_start(ap, reason);
	char buf[256];
	std::vsnprintf(buf, sizeof(buf), reason, ap);
	va_end(ap);
	Log::WarningFmt("VK: Executing command buffer due to '{}'", buf);
	EndRenderPass();
	ExecuteCommandBuffer(wait_for_completion);
	if (!m_swap_chain || IsDeviceLost())
		return;
	GSTextureVK* image = m_swap_chain->GetCurrentTexture();
	// Loads instead of clearing, unlike the pass in BeginPresent, so that what has already been
	// drawn to the image is kept.
	const VkRenderPass rp = GetRenderPass(image->GetVkFormat(), VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_LOAD);
	const VkFramebuffer fb = image->GetFramebuffer(false);
	if (!rp || !fb)
		return;
	m_current_framebuffer = fb;
	BeginRenderPass(rp, GSRect{0, 0, image->GetWidth(), image->GetHeight()}, nullptr);
}

// Like ExecuteCommandBuffer, but through the frame object's readback path, which also takes the
// GPU spin setting.
void GSDeviceVK::ExecuteCommandBufferForReadback()
{
	EndRenderPass();
	if (IsDeviceLost())
		return;
	m_frames.ExecuteCommandBufferForReadback(GSConfig.HWSpinGPUForReadbacks, GSConfig.HWSpinCPUForReadbacks);
	InvalidateCachedState();
}

// Submits the current command buffer and, if given a swap chain, presents its image. It does not
// move on to the next command buffer: the caller must do that before recording again.
void GSDeviceVK::SubmitCommandBuffer(VKSwapChain* swap_chain)
{
	if (!swap_chain)
	{
		m_frames.SubmitCommandBuffer(false);
		return;
	}
	swap_chain->ForgetAcquireResult();
	// The submission waits until the image is available and signals when rendering is done; the
	// present below waits on that second semaphore, so an unfinished image is not shown.
	m_frames.SubmitCommandBuffer(true, swap_chain->GetImageAvailableSemaphore(), swap_chain->GetRenderingFinishedSemaphore());
	if (IsDeviceLost())
		return;

	VkPresentInfoKHR pi = {};
	pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
	pi.waitSemaphoreCount = 1;
	pi.pWaitSemaphores = swap_chain->GetRenderingFinishedSemaphorePtr();
	pi.swapchainCount = 1;
	pi.pSwapchains = swap_chain->GetSwapChainPtr();
	pi.pImageIndices = swap_chain->GetCurrentImageIndexPtr();
	// After a successful or suboptimal present the next image is requested straight away. An
	// out-of-date swap chain is not rebuilt here but flagged in m_present_failed, which
	// BeginPresent answers with a resize.
	const VkResult res = vkQueuePresentKHR(m_setup.present_queue, &pi);
	if (res == VK_SUCCESS || res == VK_SUBOPTIMAL_KHR)
		swap_chain->AcquireImage();
	else if (res == VK_ERROR_OUT_OF_DATE_KHR)
		m_present_failed = true;
	else
		ReportVulkanFailure("SubmitCommandBuffer", res, "vkQueuePresentKHR failed: ");
}

// Shows one black frame using only a clear, so it needs no pipeline or render pass and can run
// before the rest of the device has been set up.
void GSDeviceVK::RenderBlankFrame()
{
	if (!m_swap_chain || IsDeviceLost())
		return;
	const VkResult res = m_swap_chain->AcquireImage();
	if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR)
	{
		Log::ErrorFmt("VK: Failed to acquire image for blank frame present");
		return;
	}
	const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
	GSTextureVK* image = m_swap_chain->GetCurrentTexture();
	// Declaring the layout undefined lets the driver discard the old contents, which is fine as
	// the whole image is cleared.
	image->SetLayout(GSTextureVK::Layout::Undefined);
	image->TransitionToLayout(cmdbuf, GSTextureVK::Layout::TransferDst);
	const VkClearColorValue cv = {{0.0f, 0.0f, 0.0f, 1.0f}};
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vkCmdClearColorImage(cmdbuf, image->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &cv, 1, &range);
	image->TransitionToLayout(cmdbuf, GSTextureVK::Layout::PresentSrc);
	SubmitCommandBuffer(m_swap_chain.get());
	// Moves on in the frame object alone, without resetting the cached bindings. Callers do that
	// themselves: UpdateWindow right afterwards, and Create at its end.
	m_frames.MoveToNextCommandBuffer();
}

// Gets an image and opens a pass on it. Only PresentResult::OK leaves a pass open and must be
// followed by the drawing and EndPresent; with any other result there is nothing to end.
GSDevice::PresentResult GSDeviceVK::BeginPresent(bool frame_skip)
{
	EndRenderPass();
	if (IsDeviceLost())
		return PresentResult::DeviceLost;
	// A deliberate skip submits nothing, so the recorded work stays in the current command buffer.
	if (frame_skip)
		return PresentResult::FrameSkipped;
	if (!m_swap_chain)
	{
		// With no window to show, the work is still submitted, so commands do not pile up from
		// frame to frame.
		ExecuteCommandBuffer(false);
		return PresentResult::FrameSkipped;
	}
	m_frames.EndStatisticsQuery();

	bool resize = false;
	if (m_present_failed)
	{
		m_swap_chain->ReleaseCurrentImage();
		resize = true;
	}
	else
	{
		// A suboptimal image could still be presented, but at this point it leads to a resize,
		// just like an out-of-date one.
		const VkResult res = m_swap_chain->AcquireImage();
		if (res != VK_SUCCESS)
		{
			m_swap_chain->ReleaseCurrentImage();
			if (res == VK_SUBOPTIMAL_KHR || res == VK_ERROR_OUT_OF_DATE_KHR)
			{
				resize = true;
			}
			else if (res == VK_ERROR_SURFACE_LOST_KHR)
			{
				Log::WarningFmt("VK: Surface lost, attempting to recreate");
				if (!m_swap_chain->RecreateSurface(m_window_info))
				{
					Log::ErrorFmt("VK: Failed to recreate surface after loss");
					ExecuteCommandBuffer(false);
					return PresentResult::FrameSkipped;
				}
			}
			else
			{
				ReportVulkanFailure("BeginPresent", res, "vkAcquireNextImageKHR() failed: ");
				ExecuteCommandBuffer(false);
				if (res != VK_ERROR_DEVICE_LOST)
					return PresentResult::FrameSkipped;
				m_frames.MarkDeviceLost();
				return PresentResult::DeviceLost;
			}
		}
	}
	if (resize)
	{
		// Cleared before the attempt, so one failed present causes one resize.
		m_present_failed = false;
		if (m_swap_chain->GetWidth() != 0 || m_swap_chain->GetHeight() != 0)
		{
			// The swap chain images may still be in use by earlier frames, so the device has to be
			// idle before they are replaced.
			vkDeviceWaitIdle(m_setup.device);
			if (m_swap_chain->Resize(0, 0, m_window_info.surface_scale))
				m_window_info = m_swap_chain->GetWindowInfo();
			else
				Log::ErrorFmt("VK: Failed to resize swap chain. Next present will fail.");
		}
		const VkResult res = m_swap_chain->AcquireImage();
		// Suboptimal is accepted this time. The swap chain has just been through a resize, and
		// insisting on a perfect match could skip frames for as long as the surface reports it.
		if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR)
		{
			ExecuteCommandBuffer(false);
			return PresentResult::FrameSkipped;
		}
	}
	else if (m_swap_chain->AcquireImage() != VK_SUCCESS && m_swap_chain->AcquireImage() != VK_SUBOPTIMAL_KHR)
	{
		ExecuteCommandBuffer(false);
		return PresentResult::FrameSkipped;
	}

	const VkCommandBuffer cmdbuf = GetCurrentCommandBuffer();
	if (!cmdbuf)
		return PresentResult::DeviceLost;
	GSTextureVK* image = m_swap_chain->GetCurrentTexture();
	// The pass clears the image, so its previous contents need not be preserved.
	image->SetLayout(GSTextureVK::Layout::Undefined);
	image->TransitionToLayout(cmdbuf, GSTextureVK::Layout::ColorAttachment);
	// This barrier has to be recorded before BeginRenderPass, as ordinary layout transitions are
	// not allowed inside a render pass.
	if (m_current)
		static_cast<GSTextureVK*>(m_current)->TransitionToLayout(cmdbuf, GSTextureVK::Layout::ShaderReadOnly);
	const VkFramebuffer fb = image->GetFramebuffer(false);
	const VkRenderPass rp = GetRenderPass(image->GetVkFormat(), VK_FORMAT_UNDEFINED, VK_ATTACHMENT_LOAD_OP_CLEAR);
	if (!fb || !rp)
		return PresentResult::FrameSkipped;
	m_current_framebuffer = fb;
	VkClearValue cv;
	cv.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
	BeginRenderPass(rp, GSRect{0, 0, image->GetWidth(), image->GetHeight()}, &cv);
	// Recorded at once: the draws into the swap chain leave viewport and scissor alone.
	const VkViewport vp = {0.0f, 0.0f, static_cast<float>(image->GetWidth()), static_cast<float>(image->GetHeight()), 0.0f, 1.0f};
	const VkRect2D scissor = {{0, 0}, {static_cast<u32>(image->GetWidth()), static_cast<u32>(image->GetHeight())}};
	vkCmdSetViewport(cmdbuf, 0, 1, &vp);
	vkCmdSetScissor(cmdbuf, 0, 1, &scissor);
	// The cached values are brought in line with what was just recorded and the dirty bits
	// dropped, so that state tracking does not issue them a second time.
	m_viewport = vp;
	m_scissor = GSRect{0, 0, image->GetWidth(), image->GetHeight()};
	m_dirty_flags &= ~(DIRTY_VIEWPORT | DIRTY_SCISSOR);
	m_in_present_pass = true;
	return PresentResult::OK;
}

// Does nothing unless BeginPresent opened a pass, so a call after a skipped frame has no effect.
void GSDeviceVK::EndPresent()
{
	if (!m_in_present_pass || !m_swap_chain)
		return;
	// The interface is drawn last, on top of the picture, and while the pass is still open. The
	// transition for presenting has to wait until the pass has ended.
	RenderImGui();
	EndRenderPass();
	m_in_present_pass = false;
	GSTextureVK* image = m_swap_chain->GetCurrentTexture();
	image->TransitionToLayout(GetCurrentCommandBuffer(), GSTextureVK::Layout::PresentSrc);
	g_perfmon.Put(GSPerfMon::RenderPasses, 1);
	SubmitCommandBuffer(m_swap_chain.get());
	MoveToNextCommandBuffer();
}

// Resetting the swap chain also gives up its surface. Afterwards BeginPresent reports skipped
// frames until UpdateWindow opens a new one.
void GSDeviceVK::DestroySurface()
{
	if (m_setup.device)
		vkDeviceWaitIdle(m_setup.device);
	m_swap_chain.reset();
}

// Replaces the window: the old swap chain goes first, then a new surface and swap chain are
// opened. If it returns false there is no swap chain, and presenting skips frames. A surfaceless
// window counts as success without one.
bool GSDeviceVK::UpdateWindow()
{
	if (m_setup.device)
		vkDeviceWaitIdle(m_setup.device);
	m_swap_chain.reset();
	if (!AcquireWindow(false))
		return false;
	if (m_window_info.type == WindowInfo::Type::Surfaceless)
		return true;

	ExecuteCommandBuffer(false);
	vkDeviceWaitIdle(m_setup.device);
	VkSurfaceKHR surface = VKSwapChain::CreateVulkanSurface(m_setup.instance, m_setup.physical_device, m_window_info);
	if (!surface)
	{
		Log::ErrorFmt("VK: Failed to create new surface for swap chain");
		return false;
	}
	if (!OpenSwapChain(surface))
	{
		Log::ErrorFmt("VK: Failed to create swap chain");
		// OpenSwapChain leaves the surface with its caller when it fails, so it is released here;
		// during device creation the guard does the same job.
		VKSwapChain::ReleaseVulkanSurface(m_setup.instance, surface);
		return false;
	}
	RenderBlankFrame();
	InvalidateCachedState();
	return true;
}

// Takes over the surface only on success. The selection may change the requested vsync mode to one
// the surface supports, and that mode is stored so later comparisons use what is really in effect.
bool GSDeviceVK::OpenSwapChain(VkSurfaceKHR surface)
{
	GSVSyncMode mode = m_vsync_mode;
	const std::optional<VkPresentModeKHR> present_mode = VKSwapChain::SelectPresentMode(surface, &mode);
	if (present_mode)
	{
		m_vsync_mode = mode;
		const std::optional<bool> exclusive =
			GSConfig.ExclusiveFullscreenControl < 0 ? std::nullopt : std::optional<bool>(GSConfig.ExclusiveFullscreenControl != 0);
		m_swap_chain = VKSwapChain::Open(m_window_info, surface, *present_mode, exclusive);
	}
	if (!m_swap_chain)
		return false;
	// Read back because the swap chain may have ended up with a size other than the one requested.
	m_window_info = m_swap_chain->GetWindowInfo();
	return true;
}

void GSDeviceVK::ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale)
{
	m_present_failed = false;
	// When the size is unchanged only the scale is stored, which avoids waiting for the GPU and
	// rebuilding the swap chain.
	if (!m_swap_chain || (m_swap_chain->GetWidth() == new_window_width && m_swap_chain->GetHeight() == new_window_height))
	{
		m_window_info.surface_scale = new_window_scale;
		return;
	}
	vkDeviceWaitIdle(m_setup.device);
	if (m_swap_chain->Resize(new_window_width, new_window_height, new_window_scale))
		m_window_info = m_swap_chain->GetWindowInfo();
	else
		Log::ErrorFmt("VK: Failed to resize swap chain. Next present will fail.");
}

// Without a swap chain the mode is stored as given, and OpenSwapChain adapts it to the surface
// later.
void GSDeviceVK::SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle)
{
	m_allow_present_throttle = allow_present_throttle;
	if (!m_swap_chain)
	{
		m_vsync_mode = mode;
		return;
	}
	const std::optional<VkPresentModeKHR> present_mode = VKSwapChain::SelectPresentMode(m_swap_chain->GetSurface(), &mode);
	if (!present_mode)
	{
		Log::ErrorFmt("Ignoring vsync mode change.");
		return;
	}
	// Compared after the selection, which may have altered mode: if an unsupported request falls
	// back to the mode already in use, nothing is rebuilt.
	if (mode == m_vsync_mode)
		return;
	m_vsync_mode = mode;
	vkDeviceWaitIdle(m_setup.device);
	if (!m_swap_chain->ChangePresentMode(*present_mode))
	{
		ReportAssertionFailure(AssertionSource::GSDeviceVK, 2440, "GSDeviceVK::SetVSyncMode", "Failed to update swap chain present mode.");
		// A swap chain whose mode change failed is dropped entirely, so from then on BeginPresent
		// takes its path for having none.
		m_swap_chain.reset();
	}
}

std::string GSDeviceVK::GetDriverInfo() const
{
	const VkPhysicalDeviceProperties& p = m_setup.device_properties;
	// Versions are packed with the patch in the low 12 bits, the minor in the next 10 and the
	// major from bit 22. An API version of 0x403000 gives 1, 3 and 0. The 0x7F mask keeps the
	// variant bits above the major number out of it.
	const u32 dv = p.driverVersion, av = p.apiVersion;
	if (m_setup.optional_extensions & VK_OPT_DRIVER_PROPERTIES)
	{
		const VkPhysicalDeviceDriverPropertiesKHR& d = m_setup.driver_properties;
		return fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\nConformance Version {}.{}.{}.{}\n{}\n{}\n{}", dv >> 22, (dv >> 12) & 0x3FF,
			dv & 0xFFF, (av >> 22) & 0x7F, (av >> 12) & 0x3FF, av & 0xFFF, d.conformanceVersion.major, d.conformanceVersion.minor,
			d.conformanceVersion.subminor, d.conformanceVersion.patch, d.driverInfo, d.driverName, p.deviceName);
	}
	return fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\n{}", dv >> 22, (dv >> 12) & 0x3FF, dv & 0xFFF, (av >> 22) & 0x7F, (av >> 12) & 0x3FF,
		av & 0xFFF, p.deviceName);
}

void GSDeviceVK::GetAndResetGPUStatistics(u64& draws, u64& passes)
{
	u64 vs = 0, fs = 0;
	m_frames.GetAndResetGPUStatistics(vs, fs);
	draws = vs;
	passes = fs;
}

// The caller owns the returned texture, which is null if the second attempt fails too.
GSTexture* GSDeviceVK::CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format)
{
	std::unique_ptr<GSTextureVK> tex = GSTextureVK::Create(type, format, width, height, levels);
	if (!tex)
	{
		// Pooled textures are given up first, then the GPU is waited for so that memory held by
		// unfinished work can be released before the retry. An open render pass is resumed, so the
		// caller can go on drawing.
		PurgePool();
		ExecuteCommandBufferAndRestartRenderPass(true, "Couldn't allocate texture.");
		tex = GSTextureVK::Create(type, format, width, height, levels);
	}
	return tex.release();
}

GSDownloadTexture* GSDeviceVK::CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format)
{
	return GSDownloadTextureVK::Create(width, height, format).release();
}

// Removes each cached reference to a texture. The caches hold plain pointers, so this has to
// happen before the texture is destroyed; otherwise the next draw would bind a dead image.
void GSDeviceVK::UnbindTexture(GSTextureVK* tex)
{
	for (u32 i = 0; i < m_tfx_textures.size(); i++)
	{
		if (m_tfx_textures[i] == tex)
		{
			m_tfx_textures[i] = m_null_texture.get();
			m_dirty_flags |= i < 7 ? (1u << i) : DIRTY_UTILITY_TEXTURE;
		}
	}
	if (m_utility_texture == tex)
	{
		m_utility_texture = m_null_texture.get();
		m_dirty_flags |= DIRTY_UTILITY_TEXTURE;
	}
	// Both targets are forgotten even if only one matches, because the framebuffer ties them
	// together. The pass has to end first, as it is still rendering to the texture.
	if (m_current_render_target == tex || m_current_depth_target == tex)
	{
		EndRenderPass();
		m_current_framebuffer = VK_NULL_HANDLE;
		m_current_render_target = nullptr;
		m_current_depth_target = nullptr;
	}
}
