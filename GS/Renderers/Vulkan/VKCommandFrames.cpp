#include "GS/Renderers/Vulkan/VKCommandFrames.h"

#include "GS/Renderers/Vulkan/VKBuilders.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <algorithm>

VKCommandFrames::~VKCommandFrames()
{
	Destroy();
}

bool VKCommandFrames::Create(VkDevice device, VkQueue graphics_queue, uint32_t graphics_family, float timestamp_period,
	bool timing_supported, bool statistics_supported, VKMemoryAllocator* allocator)
{
	m_device = device;
	m_graphics_queue = graphics_queue;
	m_allocator = allocator;
	m_timestamp_period = timestamp_period;
	m_timing_supported = timing_supported;
	m_statistics_supported = statistics_supported;
	m_next_fence_counter = 1;
	m_completed_fence_counter = 0;
	m_device_lost = false;

	// A query pool that cannot be made only turns timing or statistics off.
	if (m_timing_supported)
	{
		VkQueryPoolCreateInfo qci = {};
		qci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
		qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
		qci.queryCount = 12;
		const VkResult res = vkCreateQueryPool(device, &qci, nullptr, &m_timestamp_query_pool);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateGlobalDescriptorPool", res, "vkCreateQueryPool failed: ");
			m_timestamp_query_pool = VK_NULL_HANDLE;
			m_timing_supported = false;
		}
	}
	if (m_statistics_supported)
	{
		VkQueryPoolCreateInfo qci = {};
		qci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
		qci.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
		qci.queryCount = NUM_FRAMES;
		qci.pipelineStatistics =
			VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT | VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
		const VkResult res = vkCreateQueryPool(device, &qci, nullptr, &m_statistics_query_pool);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateGlobalDescriptorPool", res, "vkCreateQueryPool failed: ");
			m_statistics_query_pool = VK_NULL_HANDLE;
			m_statistics_supported = false;
		}
	}

	for (Frame& frame : m_frames)
	{
		VkCommandPoolCreateInfo pci = {};
		pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
		pci.queueFamilyIndex = graphics_family;
		VkResult res = vkCreateCommandPool(device, &pci, nullptr, &frame.command_pool);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateCommandBuffers", res, "vkCreateCommandPool failed: ");
			frame.command_pool = VK_NULL_HANDLE;
			return false;
		}
		VkCommandBufferAllocateInfo ai = {};
		ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
		ai.commandPool = frame.command_pool;
		ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		ai.commandBufferCount = 2;
		VkCommandBuffer buffers[2] = {};
		res = vkAllocateCommandBuffers(device, &ai, buffers);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateCommandBuffers", res, "vkAllocateCommandBuffers failed: ");
			return false;
		}
		frame.init_buffer = buffers[0];
		frame.draw_buffer = buffers[1];
		VkFenceCreateInfo fci = {};
		fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
		fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
		res = vkCreateFence(device, &fci, nullptr, &frame.fence);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateCommandBuffers", res, "vkCreateFence failed: ");
			frame.fence = VK_NULL_HANDLE;
			return false;
		}
	}

	ActivateCommandBuffer(0);
	return !m_device_lost;
}

void VKCommandFrames::Destroy()
{
	if (!m_device)
		return;
	vkDeviceWaitIdle(m_device);
	for (uint32_t i = 0; i < NUM_FRAMES; i++)
	{
		Frame& frame = m_frames[i];
		for (auto& work : frame.cleanup)
			work();
		frame.cleanup.clear();
		if (frame.fence)
			vkDestroyFence(m_device, frame.fence, nullptr);
		if (frame.command_pool)
			vkDestroyCommandPool(m_device, frame.command_pool, nullptr);
		frame = Frame();
	}
	if (m_timestamp_query_pool)
		vkDestroyQueryPool(m_device, m_timestamp_query_pool, nullptr);
	if (m_statistics_query_pool)
		vkDestroyQueryPool(m_device, m_statistics_query_pool, nullptr);
	m_timestamp_query_pool = VK_NULL_HANDLE;
	m_statistics_query_pool = VK_NULL_HANDLE;
	m_current_command_buffer = VK_NULL_HANDLE;
	m_device = VK_NULL_HANDLE;
}

VkCommandBuffer VKCommandFrames::GetInitCommandBuffer()
{
	Frame& frame = m_frames[m_current_frame];
	if (!frame.init_buffer_used)
	{
		VkCommandBufferBeginInfo bi = {};
		bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
		bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
		const VkResult res = vkBeginCommandBuffer(frame.init_buffer, &bi);
		if (res != VK_SUCCESS)
			ReportVulkanFailure("GetInitCommandBuffer", res, "vkBeginCommandBuffer failed: ");
		frame.init_buffer_used = true;
	}
	return frame.init_buffer;
}

void VKCommandFrames::ActivateCommandBuffer(uint32_t index)
{
	Frame& frame = m_frames[index];
	if (frame.fence_counter > m_completed_fence_counter)
		WaitForCommandBufferCompletion(index);
	if (m_device_lost)
	{
		// The frame's work may still be pending: nothing of it may be reset.
		frame.fence_counter = m_next_fence_counter++;
		m_current_frame = index;
		m_current_command_buffer = VK_NULL_HANDLE;
		return;
	}

	// Recording into a buffer that was not reset and begun would be invalid:
	// such a failure loses the device instead.
	VkResult res = vkResetFences(m_device, 1, &frame.fence);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ActivateCommandBuffer", res, "vkResetFences failed: ");
		m_device_lost = true;
	}
	res = vkResetCommandPool(m_device, frame.command_pool, 0);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ActivateCommandBuffer", res, "vkResetCommandPool failed: ");
		m_device_lost = true;
	}
	VkCommandBufferBeginInfo bi = {};
	bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
	bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	res = m_device_lost ? VK_ERROR_DEVICE_LOST : vkBeginCommandBuffer(frame.draw_buffer, &bi);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ActivateCommandBuffer", res, "vkBeginCommandBuffer failed: ");
		m_device_lost = true;
	}

	if (!m_device_lost && m_timing_enabled && m_timestamp_query_pool)
	{
		vkCmdResetQueryPool(frame.draw_buffer, m_timestamp_query_pool, index * 2, 2);
		vkCmdWriteTimestamp(frame.draw_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestamp_query_pool, index * 2);
		frame.timestamp_state = 1;
	}
	if (frame.statistics_state == 2)
	{
		frame.statistics_state = 0;
		uint64_t values[2] = {};
		res = vkGetQueryPoolResults(m_device, m_statistics_query_pool, index, 1, sizeof(values), values, sizeof(values),
			VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("ActivateCommandBuffer", res, "vkGetQueryPoolResults failed: ");
		}
		else
		{
			m_vertex_invocations += values[0];
			m_fragment_invocations += values[1];
		}
	}
	if (!m_device_lost && m_statistics_enabled && m_statistics_query_pool)
	{
		frame.statistics_state = 1;
		vkCmdResetQueryPool(frame.draw_buffer, m_statistics_query_pool, index, 1);
		vkCmdBeginQuery(frame.draw_buffer, m_statistics_query_pool, index, 0);
	}

	frame.fence_counter = m_next_fence_counter++;
	frame.init_buffer_used = false;
	m_current_frame = index;
	m_current_command_buffer = m_device_lost ? VK_NULL_HANDLE : frame.draw_buffer;
}

void VKCommandFrames::MoveToNextCommandBuffer()
{
	ActivateCommandBuffer((m_current_frame + 1) % NUM_FRAMES);
}

void VKCommandFrames::SubmitCommandBuffer()
{
	if (m_device_lost)
		return;
	const uint32_t f = m_current_frame;
	Frame& frame = m_frames[f];
	if (frame.init_buffer_used)
	{
		const VkResult res = vkEndCommandBuffer(frame.init_buffer);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
			ReportAssertionFailure("GS/Renderers/Vulkan/GSDeviceVK", 1292, "GSDeviceVK::SubmitCommandBuffer", "Failed to end command buffer");
		}
	}
	if (m_timing_enabled && frame.timestamp_state == 1)
	{
		vkCmdWriteTimestamp(frame.draw_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestamp_query_pool, f * 2 + 1);
		frame.timestamp_state = 2;
	}
	if (frame.statistics_state == 1)
	{
		frame.statistics_state = 2;
		vkCmdEndQuery(frame.draw_buffer, m_statistics_query_pool, f);
	}
	VkResult res = vkEndCommandBuffer(frame.draw_buffer);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
		ReportAssertionFailure("GS/Renderers/Vulkan/GSDeviceVK", 1309, "GSDeviceVK::SubmitCommandBuffer", "Failed to end command buffer");
	}

	const VkCommandBuffer buffers[2] = {frame.init_buffer, frame.draw_buffer};
	VkSubmitInfo si = {};
	si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
	si.commandBufferCount = frame.init_buffer_used ? 2 : 1;
	si.pCommandBuffers = frame.init_buffer_used ? buffers : &buffers[1];
	res = vkQueueSubmit(m_graphics_queue, 1, &si, frame.fence);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SubmitCommandBuffer", res, "vkQueueSubmit failed: ");
		m_device_lost = true;
	}
}

void VKCommandFrames::ExecuteCommandBuffer(bool wait_for_completion)
{
	if (m_device_lost)
		return;
	const uint32_t f = m_current_frame;
	SubmitCommandBuffer();
	MoveToNextCommandBuffer();
	if (wait_for_completion)
		WaitForCommandBufferCompletion(f);
}

void VKCommandFrames::WaitForCommandBufferCompletion(uint32_t index)
{
	const VkResult res = vkWaitForFences(m_device, 1, &m_frames[index].fence, VK_TRUE, FENCE_TIMEOUT_NS);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("WaitForCommandBufferCompletion", res, "vkWaitForFences failed: ");
		m_device_lost = true;
		return;
	}
	// Completion work runs in submission order, the frames before this one first.
	const uint64_t c = m_frames[index].fence_counter;
	for (uint32_t i = (m_current_frame + 1) % NUM_FRAMES; i != m_current_frame; i = (i + 1) % NUM_FRAMES)
	{
		if (m_frames[i].fence_counter > c)
			break;
		if (m_frames[i].fence_counter > m_completed_fence_counter)
			CommandBufferCompleted(i);
	}
	// The wait may be for the current frame's slot, about to be reused.
	if (index == m_current_frame && m_frames[index].fence_counter > m_completed_fence_counter)
		CommandBufferCompleted(index);
	m_completed_fence_counter = std::max(m_completed_fence_counter, c);
}

void VKCommandFrames::CommandBufferCompleted(uint32_t index)
{
	Frame& frame = m_frames[index];
	for (auto& work : frame.cleanup)
		work();
	frame.cleanup.clear();

	if (m_timing_enabled && frame.timestamp_state == 2)
	{
		uint64_t ts[2] = {};
		const VkResult res =
			vkGetQueryPoolResults(m_device, m_timestamp_query_pool, index * 2, 2, sizeof(ts), ts, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
		if (res != VK_SUCCESS)
			ReportVulkanFailure("ReadGPUTiming", res, "vkGetQueryPoolResults failed: ");
		else if (ts[0] != 0)
			m_accumulated_gpu_time += static_cast<float>(static_cast<double>(ts[1] - ts[0]) * m_timestamp_period / 1000000.0);
	}
	frame.timestamp_state = 0;
}

void VKCommandFrames::WaitForFenceCounter(uint64_t counter)
{
	if (m_completed_fence_counter >= counter)
		return;
	for (uint32_t i = (m_current_frame + 1) % NUM_FRAMES; i != m_current_frame; i = (i + 1) % NUM_FRAMES)
	{
		if (m_frames[i].fence_counter >= counter)
		{
			WaitForCommandBufferCompletion(i);
			return;
		}
	}
}

void VKCommandFrames::WaitForGPUIdle()
{
	vkDeviceWaitIdle(m_device);
}

void VKCommandFrames::DeferCleanup(std::function<void()> work)
{
	m_frames[m_current_frame].cleanup.push_back(std::move(work));
}

void VKCommandFrames::DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation)
{
	DeferCleanup([allocator = m_allocator, buffer, allocation]() { allocator->DestroyBuffer(buffer, allocation); });
}

void VKCommandFrames::DeferImageDestruction(VkImage image, VKAllocation* allocation)
{
	DeferCleanup([allocator = m_allocator, image, allocation]() { allocator->DestroyImage(image, allocation); });
}

void VKCommandFrames::DeferImageViewDestruction(VkImageView view)
{
	DeferCleanup([device = m_device, view]() { vkDestroyImageView(device, view, nullptr); });
}

void VKCommandFrames::DeferFramebufferDestruction(VkFramebuffer framebuffer)
{
	DeferCleanup([device = m_device, framebuffer]() { vkDestroyFramebuffer(device, framebuffer, nullptr); });
}

bool VKCommandFrames::SetGPUTimingEnabled(bool enabled)
{
	m_timing_enabled = enabled && m_timing_supported;
	return !enabled || m_timing_supported;
}

float VKCommandFrames::GetAndResetAccumulatedGPUTime()
{
	const float t = m_accumulated_gpu_time;
	m_accumulated_gpu_time = 0.0f;
	return t;
}

bool VKCommandFrames::SetGPUStatisticsEnabled(bool enabled)
{
	m_statistics_enabled = enabled && m_statistics_supported;
	return !enabled || m_statistics_supported;
}

void VKCommandFrames::GetAndResetGPUStatistics(uint64_t& vertex_invocations, uint64_t& fragment_invocations)
{
	vertex_invocations = m_vertex_invocations;
	fragment_invocations = m_fragment_invocations;
	m_vertex_invocations = 0;
	m_fragment_invocations = 0;
}
