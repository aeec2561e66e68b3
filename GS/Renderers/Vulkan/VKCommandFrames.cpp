/*
 * Runs a ring of frame slots, each with a command pool, an init and a draw buffer, a fence and a
 * list of deferred destruction work. Recording goes into the current slot; submitting closes it,
 * and activating the next slot first waits for that slot's previous submission, runs its cleanup
 * and then resets it. Rising fence counters tell which submissions have finished, and callers
 * compare or wait on them. A lost device is sticky: recording and submitting stop, and what is
 * left over is released at destruction. On top of this, optional queries gather GPU time and
 * shader invocation counts, and after readbacks a small compute job can be queued behind each
 * frame, its length chosen from measured timestamps.
 */
#include "GS/Renderers/Vulkan/VKCommandFrames.h"

#include "GS/Renderers/Vulkan/VKObjectBuilders.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "common/Assertions.h"
#include "common/Log.h"
#include "common/Threading.h"

#include <algorithm>
#include <cstring>
#include <ctime>

// Destroy returns at once when there is no device, so an earlier explicit call or an object that
// was not created is fine here.
VKCommandFrames::~VKCommandFrames()
{
	Destroy();
}

// Returns false as soon as a pool, buffer or fence cannot be made and leaves the earlier objects
// in place; Destroy releases them, since it checks the handles it frees. The allocator is kept as
// a plain pointer and must outlive this object and its deferred work.
bool VKCommandFrames::Create(VkDevice device, VkQueue graphics_queue, uint32_t graphics_family, float timestamp_period,
	bool timing_supported, bool statistics_supported, VKMemoryAllocator* allocator)
{
	m_device = device;
	m_graphics_queue = graphics_queue;
	m_allocator = allocator;
	m_timestamp_period = timestamp_period;
	m_timing_supported = timing_supported;
	m_statistics_supported = statistics_supported;
	// Counters start at 1 with 0 as the completed mark, so a slot whose counter is still 0 counts
	// as finished and its first activation waits for nothing.
	m_next_fence_counter = 1;
	m_completed_fence_counter = 0;
	m_device_lost = false;

	// A query pool that cannot be made only turns timing or statistics off.
	if (m_timing_supported)
	{
		VkQueryPoolCreateInfo qci = {};
		qci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
		qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
		qci.queryCount = NUM_TIMESTAMP_QUERIES;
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
		// One query per frame slot. Each yields two 64-bit values, the vertex count before the
		// fragment count, because Vulkan writes statistics in the order of their flag bits.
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

	if ((m_timestamp_query_pool || m_statistics_query_pool) && !CreateQueryResultBuffer())
	{
		// Without a place for the results neither is offered.
		m_timing_supported = false;
		m_statistics_supported = false;
	}

	// Each slot has its own pool, so resetting that pool recycles both of its buffers without
	// touching slots the GPU may still be reading.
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
		// Created signalled, as the fence of a finished frame would be; ActivateCommandBuffer
		// resets it before the first submission uses it.
		fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
		res = vkCreateFence(device, &fci, nullptr, &frame.fence);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CreateCommandBuffers", res, "vkCreateFence failed: ");
			frame.fence = VK_NULL_HANDLE;
			return false;
		}
	}

	// Opens slot 0 for recording. Activation reports failure only through the device-lost flag,
	// hence the return value below.
	ActivateCommandBuffer(0);
	return !m_device_lost;
}

// The idle wait comes first: neither the objects nor the cleanup work may go while the GPU can
// still use them. This is also where the cleanup of frames abandoned after a device loss finally
// runs.
void VKCommandFrames::Destroy()
{
	if (!m_device)
		return;
	vkDeviceWaitIdle(m_device);
	DestroySpinResources();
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
		// A fresh Frame drops the freed handles together with the counter and the query states, so
		// nothing stale is left in the slot.
		frame = Frame();
	}
	if (m_timestamp_query_pool)
		vkDestroyQueryPool(m_device, m_timestamp_query_pool, nullptr);
	if (m_statistics_query_pool)
		vkDestroyQueryPool(m_device, m_statistics_query_pool, nullptr);
	if (m_query_result_buffer)
		m_allocator->DestroyBuffer(m_query_result_buffer, m_query_result_allocation);
	m_timestamp_query_pool = VK_NULL_HANDLE;
	m_statistics_query_pool = VK_NULL_HANDLE;
	m_query_result_buffer = VK_NULL_HANDLE;
	m_query_result_allocation = nullptr;
	m_current_command_buffer = VK_NULL_HANDLE;
	m_current_fence_counter = m_frames[m_current_frame].fence_counter;
	// Cleared last, because the calls above still need the handle; a second Destroy then returns
	// at its first check.
	m_device = VK_NULL_HANDLE;
}

// The init buffer is begun on first use in a frame and submitted ahead of the draw buffer. Work
// recorded here therefore precedes all of the frame's draw commands, even those recorded earlier.
// Returns null once the device is lost, so callers must check.
VkCommandBuffer VKCommandFrames::GetInitCommandBuffer()
{
	Frame& frame = m_frames[m_current_frame];
	if (m_device_lost)
		return VK_NULL_HANDLE;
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

// Makes a slot current and opens its draw buffer. The order matters: wait for the slot's last
// submission, then reset its fence and pool, then begin recording. Resetting a pool whose buffers
// are still pending is invalid in Vulkan.
void VKCommandFrames::ActivateCommandBuffer(uint32_t index)
{
	Frame& frame = m_frames[index];
	// A counter above the completed mark means the slot's submission is not known to have
	// finished. The wait also runs its cleanup, so the list is empty before new work is deferred
	// to it.
	if (frame.fence_counter > m_completed_fence_counter)
		WaitForCommandBufferCompletion(index);
	if (m_device_lost)
	{
		// The frame's work may still be pending: nothing of it may be reset.
		frame.fence_counter = m_next_fence_counter++;
		m_current_frame = index;
		m_current_fence_counter = frame.fence_counter;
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
	// Resets the init buffer along with the draw buffer; the init buffer is begun later, if at
	// all.
	res = vkResetCommandPool(m_device, frame.command_pool, 0);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ActivateCommandBuffer", res, "vkResetCommandPool failed: ");
		m_device_lost = true;
	}
	VkCommandBufferBeginInfo bi = {};
	bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
	bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	// After a failed reset the begin is skipped and treated as an error, so the slot ends up
	// without a usable command buffer.
	res = m_device_lost ? VK_ERROR_DEVICE_LOST : vkBeginCommandBuffer(frame.draw_buffer, &bi);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ActivateCommandBuffer", res, "vkBeginCommandBuffer failed: ");
		m_device_lost = true;
	}

	// Slot i owns timestamps i * 2 and i * 2 + 1, so slot 1 uses queries 2 and 3. The pair must be
	// reset before it is written. State 1 means the start is recorded, 2 that the end and the copy
	// are recorded too, and 0 that there is nothing to read.
	if (!m_device_lost && (m_timing_enabled || m_spin_timer != 0) && m_timestamp_query_pool)
	{
		vkCmdResetQueryPool(frame.draw_buffer, m_timestamp_query_pool, index * 2, 2);
		vkCmdWriteTimestamp(frame.draw_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestamp_query_pool, index * 2);
		frame.timestamp_state = 1;
	}
	// Statistics are collected when the slot is reused, not when its frame completes, so the
	// totals trail the GPU by up to one trip round the ring.
	if (frame.statistics_state == 2)
	{
		frame.statistics_state = 0;
		// The frame's fence was waited for above, so its copy of the results is there.
		uint64_t values[2] = {};
		ReadQueryResults(STATISTICS_RESULTS_OFFSET + index * sizeof(values), values, 2);
		m_vertex_invocations += values[0];
		m_fragment_invocations += values[1];
	}
	if (!m_device_lost && m_statistics_enabled && m_statistics_query_pool)
	{
		frame.statistics_state = 1;
		vkCmdResetQueryPool(frame.draw_buffer, m_statistics_query_pool, index, 1);
		vkCmdBeginQuery(frame.draw_buffer, m_statistics_query_pool, index, 0);
	}

	// Each activation takes a new counter, so a higher counter means a later submission. The waits
	// and the deferred cleanup rely on that order.
	frame.fence_counter = m_next_fence_counter++;
	frame.init_buffer_used = false;
	m_current_frame = index;
	m_current_fence_counter = frame.fence_counter;
	m_current_command_buffer = m_device_lost ? VK_NULL_HANDLE : frame.draw_buffer;
}

// The ring wraps to the oldest slot. If that frame is still running, this call blocks until it has
// finished, which bounds how many frames can be in flight.
void VKCommandFrames::MoveToNextCommandBuffer()
{
	ActivateCommandBuffer((m_current_frame + 1) % NUM_FRAMES);
}

// Closes the current slot and hands it to the graphics queue, but does not open another:
// MoveToNextCommandBuffer must follow before anything more is recorded. Either semaphore may be
// null. With a lost device it does nothing.
void VKCommandFrames::SubmitCommandBuffer(bool present, VkSemaphore wait_semaphore, VkSemaphore signal_semaphore)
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
			ReportAssertionFailure(AssertionSource::GSDeviceVK, 1292, "GSDeviceVK::SubmitCommandBuffer", "Failed to end command buffer");
		}
	}
	// An end is written only where a start was. When timing is switched on in mid-frame the state
	// is still 0, so measuring begins with the next slot activated.
	if ((m_timing_enabled || m_spin_timer != 0) && frame.timestamp_state == 1)
	{
		vkCmdWriteTimestamp(frame.draw_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestamp_query_pool, f * 2 + 1);
		// Two 8-byte values at f * 16: slot 1 fills bytes 16 to 31 of the result buffer, where
		// CommandBufferCompleted reads them.
		CopyQueryResults(frame.draw_buffer, m_timestamp_query_pool, f * 2, 2, f * 2 * sizeof(uint64_t), sizeof(uint64_t));
		frame.timestamp_state = 2;
	}
	// State 2 is set when the query ends, so EndStatisticsQuery and this block cannot both end it.
	if (frame.statistics_state == 1)
	{
		frame.statistics_state = 2;
		vkCmdEndQuery(frame.draw_buffer, m_statistics_query_pool, f);
	}
	// Ended here or earlier in the frame (before its present pass).
	if (frame.statistics_state == 2)
		CopyQueryResults(frame.draw_buffer, m_statistics_query_pool, f, 1, STATISTICS_RESULTS_OFFSET + f * 2 * sizeof(uint64_t),
			2 * sizeof(uint64_t));
	VkResult res = vkEndCommandBuffer(frame.draw_buffer);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SubmitCommandBuffer", res, "vkEndCommandBuffer failed: ");
		ReportAssertionFailure(AssertionSource::GSDeviceVK, 1309, "GSDeviceVK::SubmitCommandBuffer", "Failed to end command buffer");
	}

	uint32_t spin_cycles = 0;
	const bool spinning = m_spin_timer != 0;
	// This walks from the oldest slot and stops at the first unfinished one. Skipping past it
	// would raise the completed counter over a frame that is still running.
	if (spinning)
	{
		// Collect what finished meanwhile without blocking.
		for (uint32_t i = (f + 1) % NUM_FRAMES; i != f; i = (i + 1) % NUM_FRAMES)
		{
			if (m_frames[i].fence_counter <= m_completed_fence_counter)
				continue;
			if (vkGetFenceStatus(m_device, m_frames[i].fence) != VK_SUCCESS)
				break;
			CommandBufferCompleted(i);
			m_completed_fence_counter = m_frames[i].fence_counter;
		}
		// Finished spin jobs feed their timings to the tracker before it is asked for the next
		// length.
		for (uint32_t j = 0; j < NUM_FRAMES; j++)
		{
			if (m_spin_records[j].pending && vkGetFenceStatus(m_device, m_spin_records[j].fence) == VK_SUCCESS)
				SpinCommandCompleted(j);
		}
		const ReadbackSpinTracker::Submission sub = m_spin_tracker.StartCommandBuffer(m_render_pass_count);
		const double e = m_spin_tracker.GetRatio();
		// Example with a ratio of 0.5 and no calibration: cost 200000, cap 8000000, threshold
		// 300000. A requested spin of 500000 becomes 300000, and one of 250000 is dropped. With
		// calibration the cost halves to 100000, the threshold falls to 200000 and the same 500000
		// gives 400000.
		uint32_t submit_cost = static_cast<uint32_t>(e * 400000.0);
		if (m_calibrated_timestamps)
			submit_cost /= 2;
		// The floor of 1024 keeps some spinning possible while the ratio is zero or tiny;
		// otherwise the cap would cut every job to nothing and no timing could be gathered from
		// it.
		const uint32_t cap = std::max(static_cast<uint32_t>(e * 16000000.0), 1024u);
		const uint32_t threshold = static_cast<uint32_t>(e * 200000.0) + submit_cost;
		// The threshold is at least submit_cost, so the unsigned subtraction cannot wrap.
		if (sub.spin > threshold)
			spin_cycles = std::min(cap, sub.spin - submit_cost);
		frame.spin_id = static_cast<int32_t>(sub.id);
	}
	else
	{
		// A negative id tells CommandBufferCompleted that the tracker has no entry for this frame.
		frame.spin_id = -1;
	}
	m_render_pass_count = 0;

	// Only presents count down. ExecuteCommandBufferForReadback sets the timer to 30, so spinning
	// ends 30 presenting submissions after the last readback that asked for it.
	if (present && m_spin_supported)
	{
		m_spin_tracker.NextFrame();
		if (m_spin_timer != 0)
			m_spin_timer--;
		m_calibration_due = m_calibrated_timestamps;
	}

	SpinRecord& spin = m_spin_records[f];
	// The slot's earlier spin job may outlast its frame. Its fence and pool are about to be reset,
	// so it has to finish first, and its timing is collected before the record is overwritten.
	if (spin_cycles != 0 && spin.pending)
	{
		const VkResult wres = vkWaitForFences(m_device, 1, &spin.fence, VK_TRUE, FENCE_TIMEOUT_NS);
		if (wres != VK_SUCCESS)
		{
			ReportVulkanFailure("WaitForSpinCompletion", wres, "vkWaitForFences failed: ");
			m_device_lost = true;
			return;
		}
		SpinCommandCompleted(f);
	}
	// Taken just before the submit, so the tracker can compare it with the GPU's end time on the
	// same clock. Only the low 32 bits of the nanoseconds are kept: 5 seconds is stored as
	// 705032704, and the value wraps about every 4.3 seconds.
	if (spinning && m_calibrated_timestamps)
	{
		timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		frame.submit_time = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
	}

	const VkCommandBuffer buffers[2] = {frame.init_buffer, frame.draw_buffer};
	VkSubmitInfo si = {};
	si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
	si.commandBufferCount = frame.init_buffer_used ? 2 : 1;
	// Without init work the list starts at the second element, so the init buffer, which was not
	// begun, is left out.
	si.pCommandBuffers = frame.init_buffer_used ? buffers : &buffers[1];
	VkSemaphore signals[2];
	uint32_t num_signals = 0;
	if (signal_semaphore)
		signals[num_signals++] = signal_semaphore;
	// Signalled only when a spin job will follow to wait on it: a binary semaphore may not be
	// signalled again before a wait has consumed it. It is null when spinning on the graphics
	// queue, where a barrier orders the job instead.
	if (spin_cycles != 0 && spin.semaphore)
		signals[num_signals++] = spin.semaphore;
	si.signalSemaphoreCount = num_signals;
	si.pSignalSemaphores = num_signals ? signals : nullptr;
	// The wait holds back only colour output, so vertex work and transfers of this submission may
	// start before the semaphore is signalled.
	const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
	if (wait_semaphore)
	{
		si.waitSemaphoreCount = 1;
		si.pWaitSemaphores = &wait_semaphore;
		si.pWaitDstStageMask = &wait_stage;
	}
	res = vkQueueSubmit(m_graphics_queue, 1, &si, frame.fence);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SubmitCommandBuffer", res, "vkQueueSubmit failed: ");
		m_device_lost = true;
		return;
	}
	// Submitted after the frame: a semaphore's signal has to be queued before its wait, and on a
	// shared queue the job's barrier covers only earlier submissions.
	if (spin_cycles != 0)
		SubmitSpinCommand(f, spin_cycles);
}

// Submits the current slot and opens the next, so recording can go on at once. With
// wait_for_completion it returns after the submitted frame has finished, unless the device was
// lost on the way.
void VKCommandFrames::ExecuteCommandBuffer(bool wait_for_completion, bool spin_cpu)
{
	if (m_device_lost)
		return;
	// Remembered before the move, because the wait below is for the slot just submitted and not
	// for the new current one.
	const uint32_t f = m_current_frame;
	SubmitCommandBuffer();
	MoveToNextCommandBuffer();
	// A submission that failed left frame f's fence unsignalled for good: nothing waits on it.
	if (wait_for_completion && !m_device_lost)
	{
		// Once due, calibrated again at the next waiting flush only.
		if (m_calibration_due)
		{
			CalibrateSpinTimestamp();
			m_calibration_due = false;
		}
		// Polls instead of sleeping in the driver. An error status ends the loop as well, and the
		// ordinary wait afterwards is still needed to catch it, run the cleanup and raise the
		// completed counter.
		if (spin_cpu)
		{
			while (vkGetFenceStatus(m_device, m_frames[f].fence) == VK_NOT_READY)
				Threading::SpinPause();
		}
		WaitForCommandBufferCompletion(f);
	}
}

// Blocks on one slot's fence, then completes that slot and the older ones. A timeout is treated
// like any other failure and loses the device.
void VKCommandFrames::WaitForCommandBufferCompletion(uint32_t index)
{
	// After a loss some fences were never submitted; the work of the others
	// is given up, and their cleanup waits for Destroy's idle wait.
	if (m_device_lost)
		return;
	const VkResult res = vkWaitForFences(m_device, 1, &m_frames[index].fence, VK_TRUE, FENCE_TIMEOUT_NS);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("WaitForCommandBufferCompletion", res, "vkWaitForFences failed: ");
		m_device_lost = true;
		return;
	}
	// Completion work runs in submission order, the frames before this one first.
	const uint64_t c = m_frames[index].fence_counter;
	// The slots after the current one are the oldest. With three slots, slot 0 current and
	// counters 4 and 5 in slots 1 and 2, waiting for slot 2 completes 4 and then 5, while waiting
	// for slot 1 stops at 5. The older fences need no check, since a fence signal on a queue also
	// covers the work submitted before it.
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
	// The maximum keeps the mark from moving backwards when the wait was for a slot already
	// completed.
	m_completed_fence_counter = std::max(m_completed_fence_counter, c);
}

// One mapped buffer for both kinds of result: two 64-bit timestamps per slot first, then two
// 64-bit statistics per slot from STATISTICS_RESULTS_OFFSET. Create and InitSpinResources share
// it, whichever needs it first.
bool VKCommandFrames::CreateQueryResultBuffer()
{
	VkBufferCreateInfo bci = {};
	bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	bci.size = STATISTICS_RESULTS_OFFSET + NUM_FRAMES * 2 * sizeof(uint64_t);
	bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	VKAllocationCreateInfo aci;
	aci.flags = VK_ALLOCATION_MAPPED;
	aci.usage = VKMemoryUsage::GPUToCPU;
	const VkResult res = m_allocator->CreateBuffer(bci, aci, &m_query_result_buffer, &m_query_result_allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateQueryResultBuffer", res, "vmaCreateBuffer failed: ");
		m_query_result_buffer = VK_NULL_HANDLE;
		m_query_result_allocation = nullptr;
		return false;
	}
	// Zeroed because CommandBufferCompleted takes a timestamp of 0 to mean that there is no
	// result.
	std::memset(m_query_result_allocation->mapped, 0, static_cast<size_t>(bci.size));
	return true;
}

// Records the copy into the frame itself, so the host can read plain memory once the fence has
// signalled. It must be recorded outside a render pass and after the queries have ended.
void VKCommandFrames::CopyQueryResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count, VkDeviceSize offset,
	VkDeviceSize stride)
{
	if (!m_query_result_buffer)
		return;
	// The wait flag makes the GPU hold the copy until the queries are available, so no
	// availability value has to be read back.
	vkCmdCopyQueryPoolResults(cb, pool, first, count, m_query_result_buffer, offset, stride, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
	// A signalled fence alone does not make the writes visible to the host; this barrier does. It
	// covers the copied range only, 16 bytes for either kind of result.
	VkBufferMemoryBarrier barrier = {};
	barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
	barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
	barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
	barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	barrier.buffer = m_query_result_buffer;
	barrier.offset = offset;
	barrier.size = stride * count;
	vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// Call it only after the fence of the frame that recorded the copy has been waited for. Without a
// result buffer the values come back as zero.
void VKCommandFrames::ReadQueryResults(VkDeviceSize offset, uint64_t* values, uint32_t count)
{
	const VkDeviceSize size = count * sizeof(uint64_t);
	if (!m_query_result_buffer)
	{
		std::memset(values, 0, static_cast<size_t>(size));
		return;
	}
	// Memory that is not host-coherent may leave old data in the CPU cache, so the range is
	// invalidated before it is read.
	const VkResult res = m_allocator->InvalidateAllocation(m_query_result_allocation, offset, size);
	if (res != VK_SUCCESS)
		ReportVulkanFailure("ReadGPUTiming", res, "vkInvalidateMappedMemoryRanges failed: ");
	std::memcpy(values, static_cast<const uint8_t*>(m_query_result_allocation->mapped) + offset, static_cast<size_t>(size));
}

// Runs a finished frame's deferred work and evaluates its timestamps. Callers check the slot's
// counter against the completed mark first, so that this happens once per submission, and raise
// the mark themselves afterwards.
void VKCommandFrames::CommandBufferCompleted(uint32_t index)
{
	Frame& frame = m_frames[index];
	for (auto& work : frame.cleanup)
		work();
	frame.cleanup.clear();

	if ((m_timing_enabled || frame.spin_id >= 0) && frame.timestamp_state == 2 && m_timestamp_query_pool)
	{
		uint64_t ts[2] = {};
		ReadQueryResults(index * 2 * sizeof(uint64_t), ts, 2);
		// Ticks times the period give nanoseconds, and the division gives milliseconds: 50000
		// ticks at a period of 40 add 2 ms.
		if (ts[0] != 0 && m_timing_enabled)
			m_accumulated_gpu_time += static_cast<float>(static_cast<double>(ts[1] - ts[0]) * m_timestamp_period / 1000000.0);
		if (frame.spin_id >= 0)
		{
			const double period = m_timestamp_period;
			// With calibration the tracker gets the CPU's submit time and the GPU's end time moved
			// onto the host clock. Without it, both times are the frame's own GPU start and end.
			// Either way the two values share one clock and are cut to their low 32 bits.
			if (m_calibrated_timestamps && ts[1] != 0)
				m_spin_tracker.RecordWaitTimes(static_cast<uint32_t>(frame.spin_id), frame.submit_time,
					static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(ts[1]) * period + m_spin_timestamp_offset)));
			else if (!m_calibrated_timestamps && ts[0] != 0)
				m_spin_tracker.RecordWaitTimes(static_cast<uint32_t>(frame.spin_id), static_cast<uint32_t>(static_cast<uint64_t>(ts[0] * period)),
					static_cast<uint32_t>(static_cast<uint64_t>(ts[1] * period)));
		}
	}
	// Also discards a start without an end, left when timing was switched off in mid-frame.
	frame.timestamp_state = 0;
}

// Waits on the oldest slot whose counter reaches the requested one. The current slot is not
// searched: asking for the frame still being recorded returns without waiting, so that frame has
// to be executed first.
void VKCommandFrames::WaitForFenceCounter(uint64_t counter)
{
	if (m_device_lost || m_completed_fence_counter >= counter)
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

// Waits for the hardware only. Deferred work does not run and the completed counter does not move
// until a slot is completed.
void VKCommandFrames::WaitForGPUIdle()
{
	vkDeviceWaitIdle(m_device);
}

// Attaches the work to the frame being recorded, the last one that can refer to the object. It
// runs once that frame is completed, or in Destroy.
void VKCommandFrames::DeferCleanup(std::function<void()> work)
{
	m_frames[m_current_frame].cleanup.push_back(std::move(work));
}

// Captures the allocator and the handles by value, so the caller may clear its own copies right
// away.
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

// Returns false only when timing is requested but not available; switching it off always succeeds.
bool VKCommandFrames::SetGPUTimingEnabled(bool enabled)
{
	m_timing_enabled = enabled && m_timing_supported;
	return !enabled || m_timing_supported;
}

// The sum in milliseconds of the frames completed since the last call. Frames still in flight are
// added to a later result.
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

// Ends the count early so that later draws of the frame are left out. The query was begun outside
// a render pass and must be ended outside one. A repeated call does nothing, and the copy of the
// result is still recorded at submit.
void VKCommandFrames::EndStatisticsQuery()
{
	Frame& frame = m_frames[m_current_frame];
	if (frame.statistics_state != 1 || !m_current_command_buffer)
		return;
	frame.statistics_state = 2;
	vkCmdEndQuery(frame.draw_buffer, m_statistics_query_pool, m_current_frame);
}

// Waits for the submitted work even when spinning is unavailable or not wanted; the rest only arms
// the spinning for the following frames.
void VKCommandFrames::ExecuteCommandBufferForReadback(bool spin_gpu, bool spin_cpu)
{
	ExecuteCommandBuffer(true, spin_cpu);
	if (!m_spin_supported || !spin_gpu)
		return;
	// The next slot was already opened above, so if neither timing nor spinning was on before,
	// that frame carries no timestamps and the tracker's first samples come from later ones.
	m_spin_timer = 30;
	m_spin_tracker.MarkReadback();
	if (!m_calibrated_timestamps && !m_warned_no_calibration)
	{
		m_warned_no_calibration = true;
		EmuHost::AddKeyedOSDMessage("GSDeviceVK_NoCalibratedTimestamps",
			EmuHost::TranslateString("GS", "Spin GPU During Readbacks is enabled, but calibrated timestamps are unavailable.  This might be really slow."),
			10.0f);
	}
}

namespace
{
	// Each read takes its index from the previous one, which keeps the loop serial and hard to
	// optimise away. The buffer holds a single zero, so the index stays 0 and in bounds; this
	// relies on SubmitSpinCommand clearing it before the first dispatch.
	constexpr const char* SpinShader = R"(#version 460 core
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0) buffer SpinBuffer { uint spin[]; };
layout(push_constant) uniform constants { uint cycles; };
void main()
{
	uint value = spin[0];
	for (uint i = 0; i < cycles; i++)
		value = spin[value];
	spin[0] = value;
}
)";
} // namespace

// Needs the device and allocator stored by Create. Spinning is optional: no support, or no query
// pool or result buffer, turns it off and still returns true. A failure in a later step returns
// false, and Destroy frees what was made.
bool VKCommandFrames::InitSpinResources(const VKDeviceSetup& setup)
{
	m_physical_device = setup.physical_device;
	m_spin_supported = setup.spin_supported;
	if (!m_spin_supported)
		return true;
	m_spin_on_graphics_queue = setup.spin_on_graphics_queue;
	m_spin_queue = setup.spin_queue;
	m_timestamp_period = setup.device_properties.limits.timestampPeriod;
	// Needs both the extension and its loaded entry point, since CalibrateSpinTimestamp calls
	// through that pointer.
	m_calibrated_timestamps = (setup.optional_extensions & VK_OPT_CALIBRATED_TIMESTAMPS) && vkGetCalibratedTimestampsEXT;
	m_host_time_domain = setup.calibrated_host_domain;

	// The spin job and its frame need timestamps even when GPU timing is not offered.
	if (!m_timestamp_query_pool)
	{
		VkQueryPoolCreateInfo qci = {};
		qci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
		qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
		qci.queryCount = NUM_TIMESTAMP_QUERIES;
		const VkResult res = vkCreateQueryPool(m_device, &qci, nullptr, &m_timestamp_query_pool);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("InitSpinResources", res, "vkCreateQueryPool failed: ");
			m_timestamp_query_pool = VK_NULL_HANDLE;
			m_spin_supported = false;
			return true;
		}
	}
	// The frames' timestamps of a spin are read through the result buffer.
	if (!m_query_result_buffer && !CreateQueryResultBuffer())
	{
		m_spin_supported = false;
		return true;
	}

	VKDescriptorSetLayoutBuilder dslb;
	// The binding and the 4-byte push constant below have to match the declarations in the shader
	// text.
	dslb.AddBinding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT);
	if (!(m_spin_set_layout = dslb.Create(m_device)))
		return false;
	VKPipelineLayoutBuilder plb;
	plb.AddDescriptorSet(m_spin_set_layout);
	plb.AddPushConstants(VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(uint32_t));
	if (!(m_spin_pipeline_layout = plb.Create(m_device)))
		return false;

	VKShaderCache* cache = VKShaderCache::Get();
	const VkShaderModule module = cache ? cache->ComputeShaderModule(SpinShader) : VK_NULL_HANDLE;
	if (!module)
		return false;
	VkComputePipelineCreateInfo cpi = {};
	cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
	cpi.layout = m_spin_pipeline_layout;
	cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
	cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
	cpi.stage.module = module;
	cpi.stage.pName = "main";
	VkResult res = vkCreateComputePipelines(m_device, cache->PipelineCacheHandle(true), 1, &cpi, nullptr, &m_spin_pipeline);
	// The module is needed only while the pipeline is being created, so it goes whether or not
	// that worked.
	vkDestroyShaderModule(m_device, module, nullptr);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("InitSpinResources", res, "vkCreateComputePipelines failed: ");
		m_spin_pipeline = VK_NULL_HANDLE;
		return false;
	}

	VkBufferCreateInfo bci = {};
	bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	bci.size = sizeof(uint32_t);
	// Transfer use is required by the fill that zeroes the buffer before the first spin.
	bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	res = m_allocator->CreateBuffer(bci, VKAllocationCreateInfo(), &m_spin_buffer, &m_spin_buffer_allocation);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("InitSpinResources", res, "vmaCreateBuffer failed: ");
		return false;
	}

	const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
	VkDescriptorPoolCreateInfo dpi = {};
	dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
	dpi.maxSets = 1;
	dpi.poolSizeCount = 1;
	dpi.pPoolSizes = &pool_size;
	res = vkCreateDescriptorPool(m_device, &dpi, nullptr, &m_spin_descriptor_pool);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("InitSpinResources", res, "vkCreateDescriptorPool failed: ");
		m_spin_descriptor_pool = VK_NULL_HANDLE;
		return false;
	}
	VkDescriptorSetAllocateInfo dsai = {};
	dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
	dsai.descriptorPool = m_spin_descriptor_pool;
	dsai.descriptorSetCount = 1;
	dsai.pSetLayouts = &m_spin_set_layout;
	res = vkAllocateDescriptorSets(m_device, &dsai, &m_spin_descriptor_set);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("InitSpinResources", res, "vkAllocateDescriptorSets failed: ");
		return false;
	}
	VKDescriptorWriteBatch writes;
	writes.AddBufferDescriptorWrite(m_spin_descriptor_set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, m_spin_buffer, 0, sizeof(uint32_t));
	writes.Update(m_device);

	for (SpinRecord& r : m_spin_records)
	{
		VkCommandPoolCreateInfo pci = {};
		pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
		// A pool is tied to one queue family, so these are made for the family of the queue the
		// spin jobs are submitted to.
		pci.queueFamilyIndex = setup.spin_queue_family_index;
		res = vkCreateCommandPool(m_device, &pci, nullptr, &r.command_pool);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("InitSpinResources", res, "vkCreateCommandPool failed: ");
			r.command_pool = VK_NULL_HANDLE;
			return false;
		}
		VkCommandBufferAllocateInfo ai = {};
		ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
		ai.commandPool = r.command_pool;
		ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		ai.commandBufferCount = 1;
		if ((res = vkAllocateCommandBuffers(m_device, &ai, &r.command_buffer)) != VK_SUCCESS)
		{
			ReportVulkanFailure("InitSpinResources", res, "vkAllocateCommandBuffers failed: ");
			return false;
		}
		VkFenceCreateInfo fci = {};
		fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
		fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
		if ((res = vkCreateFence(m_device, &fci, nullptr, &r.fence)) != VK_SUCCESS)
		{
			ReportVulkanFailure("InitSpinResources", res, "vkCreateFence failed: ");
			r.fence = VK_NULL_HANDLE;
			return false;
		}
		if (!m_spin_on_graphics_queue)
		{
			VkSemaphoreCreateInfo sci = {};
			sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
			if ((res = vkCreateSemaphore(m_device, &sci, nullptr, &r.semaphore)) != VK_SUCCESS)
			{
				ReportVulkanFailure("InitSpinResources", res, "vkCreateSemaphore failed: ");
				r.semaphore = VK_NULL_HANDLE;
				return false;
			}
		}
	}
	// Gives the conversion a first offset before any frame or spin job is evaluated.
	if (m_calibrated_timestamps)
		CalibrateSpinTimestamp();
	return true;
}

// The GPU must be idle, which Destroy ensures. The handles are checked one by one, so a
// half-finished setup is handled too; the descriptor set goes with its pool. The timestamp pool
// stays, because the frames share it.
void VKCommandFrames::DestroySpinResources()
{
	for (SpinRecord& r : m_spin_records)
	{
		if (r.semaphore)
			vkDestroySemaphore(m_device, r.semaphore, nullptr);
		if (r.fence)
			vkDestroyFence(m_device, r.fence, nullptr);
		if (r.command_pool)
			vkDestroyCommandPool(m_device, r.command_pool, nullptr);
		r = SpinRecord();
	}
	if (m_spin_descriptor_pool)
		vkDestroyDescriptorPool(m_device, m_spin_descriptor_pool, nullptr);
	if (m_spin_buffer)
		m_allocator->DestroyBuffer(m_spin_buffer, m_spin_buffer_allocation);
	if (m_spin_pipeline)
		vkDestroyPipeline(m_device, m_spin_pipeline, nullptr);
	if (m_spin_pipeline_layout)
		vkDestroyPipelineLayout(m_device, m_spin_pipeline_layout, nullptr);
	if (m_spin_set_layout)
		vkDestroyDescriptorSetLayout(m_device, m_spin_set_layout, nullptr);
	m_spin_descriptor_pool = VK_NULL_HANDLE;
	m_spin_descriptor_set = VK_NULL_HANDLE;
	m_spin_buffer = VK_NULL_HANDLE;
	m_spin_buffer_allocation = nullptr;
	m_spin_pipeline = VK_NULL_HANDLE;
	m_spin_pipeline_layout = VK_NULL_HANDLE;
	m_spin_set_layout = VK_NULL_HANDLE;
	m_spin_buffer_initialized = false;
	m_spin_supported = false;
	m_spin_timer = 0;
}

// Queues one spin job behind the frame of the same index. The record must not be pending, as its
// fence and pool are reset here; SubmitCommandBuffer waits for that before it calls.
void VKCommandFrames::SubmitSpinCommand(uint32_t index, uint32_t cycles)
{
	SpinRecord& r = m_spin_records[index];
	VkResult res = vkResetFences(m_device, 1, &r.fence);
	if (res != VK_SUCCESS)
		ReportVulkanFailure("SubmitSpinCommand", res, "vkResetFences failed: ");
	if ((res = vkResetCommandPool(m_device, r.command_pool, 0)) != VK_SUCCESS)
		ReportVulkanFailure("SubmitSpinCommand", res, "vkResetCommandPool failed: ");
	VkCommandBufferBeginInfo bi = {};
	bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
	bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	if ((res = vkBeginCommandBuffer(r.command_buffer, &bi)) != VK_SUCCESS)
		ReportVulkanFailure("SubmitSpinCommand", res, "vkBeginCommandBuffer failed: ");

	const VkCommandBuffer cb = r.command_buffer;
	// Done once for the life of the buffer. The barrier makes the zero visible to the shader,
	// which uses the value as an index.
	if (!m_spin_buffer_initialized)
	{
		m_spin_buffer_initialized = true;
		vkCmdFillBuffer(cb, m_spin_buffer, 0, VK_WHOLE_SIZE, 0);
		VkBufferMemoryBarrier barrier = {};
		barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
		barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
		barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
		barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.buffer = m_spin_buffer;
		barrier.size = VK_WHOLE_SIZE;
		vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
	}
	// On a shared queue this holds the dispatch until all commands submitted earlier, the frame's
	// included, have finished. On a separate queue the semaphore wait does that.
	if (m_spin_on_graphics_queue)
		vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);
	// Spin pairs start at query 6, behind the frames' pairs, so record 1 uses queries 8 and 9. The
	// frames' pairs therefore have to fit into the first six queries, which allows three slots.
	vkCmdResetQueryPool(cb, m_timestamp_query_pool, 6 + index * 2, 2);
	vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, m_timestamp_query_pool, 6 + index * 2);
	vkCmdPushConstants(cb, m_spin_pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(cycles), &cycles);
	vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_spin_pipeline);
	vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, m_spin_pipeline_layout, 0, 1, &m_spin_descriptor_set, 0, nullptr);
	vkCmdDispatch(cb, 1, 1, 1);
	// Written after the compute stage has finished, so the pair brackets the dispatch.
	vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, m_timestamp_query_pool, 7 + index * 2);
	if ((res = vkEndCommandBuffer(cb)) != VK_SUCCESS)
		ReportVulkanFailure("SubmitSpinCommand", res, "vkEndCommandBuffer failed: ");

	const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
	VkSubmitInfo si = {};
	si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
	si.commandBufferCount = 1;
	si.pCommandBuffers = &cb;
	if (!m_spin_on_graphics_queue)
	{
		si.waitSemaphoreCount = 1;
		si.pWaitSemaphores = &r.semaphore;
		si.pWaitDstStageMask = &wait_stage;
	}
	if ((res = vkQueueSubmit(m_spin_queue, 1, &si, r.fence)) != VK_SUCCESS)
		ReportVulkanFailure("SubmitSpinCommand", res, "vkQueueSubmit failed: ");
	// Kept for SpinCommandCompleted, which relates the measured time to this number of iterations.
	r.cycles = cycles;
	r.pending = true;
	m_spin_submissions++;
}

// Call it only after the record's fence has signalled: the query is read directly and without a
// wait flag. The record is released first, so a failed read loses one sample but does not block
// the slot.
void VKCommandFrames::SpinCommandCompleted(uint32_t index)
{
	SpinRecord& r = m_spin_records[index];
	r.pending = false;
	uint64_t ts[2] = {};
	const VkResult res =
		vkGetQueryPoolResults(m_device, m_timestamp_query_pool, 6 + index * 2, 2, sizeof(ts), ts, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("SpinCommandCompleted", res, "vkGetQueryPoolResults failed: ");
		return;
	}
	// Puts the spin's times on the same clock that CommandBufferCompleted uses for the frames, so
	// the tracker can compare them.
	const double offset = m_calibrated_timestamps ? m_spin_timestamp_offset : 0.0;
	const double start = static_cast<double>(ts[0]) * m_timestamp_period + offset;
	const double end = static_cast<double>(ts[1]) * m_timestamp_period + offset;
	m_spin_tracker.UpdateSpinEstimate(r.cycles, static_cast<uint32_t>(static_cast<uint64_t>(start)), static_cast<uint32_t>(static_cast<uint64_t>(end)));
}

// Samples the device and host clocks together and keeps their difference. On failure the previous
// offset stays in use.
void VKCommandFrames::CalibrateSpinTimestamp()
{
	if (!m_calibrated_timestamps)
		return;
	VkCalibratedTimestampInfoEXT infos[2] = {};
	infos[0].sType = infos[1].sType = VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT;
	infos[0].timeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
	infos[1].timeDomain = m_host_time_domain;
	uint64_t values[2] = {};
	uint64_t deviation = 0;
	// The deviation is in nanoseconds, so a sample within 100 microseconds is accepted at once.
	// After four poor ones the last is used anyway, with a warning.
	for (int attempt = 0; attempt < 4; attempt++)
	{
		const VkResult res = vkGetCalibratedTimestampsEXT(m_device, 2, infos, values, &deviation);
		if (res != VK_SUCCESS)
		{
			ReportVulkanFailure("CalibrateSpinTimestamp", res, "vkGetCalibratedTimestampsEXT failed: ");
			return;
		}
		if (deviation < 100000)
			break;
		if (attempt == 3)
			Log::WarningFmt("vkGetCalibratedTimestampsEXT returned high max deviation of {}us", deviation / 1000);
	}
	// The host domain here is CLOCK_MONOTONIC, already in nanoseconds.
	m_spin_timestamp_offset = static_cast<double>(values[1]) - static_cast<double>(values[0]) * m_timestamp_period;
}
