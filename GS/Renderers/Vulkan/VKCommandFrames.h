#pragma once
// The device's three frames in flight: each has a command pool with an init
// and a draw command buffer, a fence with its submission number, and the list
// of destruction work that waits for that fence. Also the GPU timing and
// pipeline-statistics queries that ride on each submission.

#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKStreamBuffer.h"

#include "common/ReadbackSpinTracker.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class VKCommandFrames final : public VKCommandFences
{
public:
	static constexpr uint32_t NUM_FRAMES = 3;
	// Waits never block for ever: a GPU that does not answer in this time is lost.
	static constexpr uint64_t FENCE_TIMEOUT_NS = 10'000'000'000ull;

	struct Frame
	{
		VkCommandPool command_pool = VK_NULL_HANDLE;
		VkCommandBuffer init_buffer = VK_NULL_HANDLE;
		VkCommandBuffer draw_buffer = VK_NULL_HANDLE;
		VkFence fence = VK_NULL_HANDLE;
		uint64_t fence_counter = 0;
		bool init_buffer_used = false;
		uint32_t timestamp_state = 0;
		uint32_t statistics_state = 0;
		int32_t spin_id = -1;
		uint32_t submit_time = 0;
		std::vector<std::function<void()>> cleanup;
	};

	VKCommandFrames() = default;
	VKCommandFrames(const VKCommandFrames&) = delete;
	VKCommandFrames& operator=(const VKCommandFrames&) = delete;
	~VKCommandFrames() override;

	// Creates the pools, buffers, fences and query pools and activates frame 0.
	bool Create(VkDevice device, VkQueue graphics_queue, uint32_t graphics_family, float timestamp_period, bool timing_supported,
		bool statistics_supported, VKMemoryAllocator* allocator);
	// Waits for the GPU, runs every cleanup list and destroys everything.
	void Destroy();

	VkCommandBuffer GetCurrentCommandBuffer() const { return m_current_command_buffer; }
	// The init buffer, begun on first use in a frame; it runs before the draw buffer.
	VkCommandBuffer GetInitCommandBuffer();
	uint32_t GetCurrentFrameIndex() const { return m_current_frame; }
	const Frame& GetFrame(uint32_t i) const { return m_frames[i]; }
	bool IsDeviceLost() const { return m_device_lost; }
	// A presentation engine that stops answering loses the device too.
	void MarkDeviceLost() { m_device_lost = true; }

	void ActivateCommandBuffer(uint32_t index);
	void MoveToNextCommandBuffer();
	// Ends and submits the current frame.
	// present: this submission ends a presented frame.
	// With a swap chain's semaphores the submission waits for its image and signals its present.
	void SubmitCommandBuffer(bool present = false, VkSemaphore wait_semaphore = VK_NULL_HANDLE, VkSemaphore signal_semaphore = VK_NULL_HANDLE);
	// Submits, activates the next frame and, when asked, waits for the submitted one.
	// spin_cpu: busy-wait for the completion instead of sleeping in the driver.
	void ExecuteCommandBuffer(bool wait_for_completion, bool spin_cpu = false);
	void WaitForCommandBufferCompletion(uint32_t index);
	void WaitForGPUIdle();
	// Executes and waits; with spin_gpu (the setting) and spin support, the next
	// 30 presented frames keep the GPU busy after each submission.
	void ExecuteCommandBufferForReadback(bool spin_gpu, bool spin_cpu = false);
	// Each render pass begun without clear values counts toward the spin model.
	void CountRenderPass() { m_render_pass_count++; }

	// The spin job: a compute shader on the spin queue, sized from measurements.
	// Nothing when the device cannot spin; false when its objects cannot be made.
	bool InitSpinResources(const VKDeviceSetup& setup);
	void CalibrateSpinTimestamp();
	bool IsSpinSupported() const { return m_spin_supported; }
	uint32_t GetSpinTimer() const { return m_spin_timer; }
	uint32_t GetSpinSubmissionCount() const { return m_spin_submissions; }
	const ReadbackSpinTracker& GetSpinTracker() const { return m_spin_tracker; }
	double GetCalibrationOffset() const { return m_spin_timestamp_offset; }

	// VKCommandFences
	VKMemoryAllocator& GetAllocator() override { return *m_allocator; }
	void WaitForFenceCounter(uint64_t counter) override;
	void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) override;

	void DeferImageDestruction(VkImage image, VKAllocation* allocation);
	void DeferImageViewDestruction(VkImageView view);
	void DeferFramebufferDestruction(VkFramebuffer framebuffer);
	void DeferCleanup(std::function<void()> work);

	bool SetGPUTimingEnabled(bool enabled);
	float GetAndResetAccumulatedGPUTime();
	bool SetGPUStatisticsEnabled(bool enabled);
	void GetAndResetGPUStatistics(uint64_t& vertex_invocations, uint64_t& fragment_invocations);
	// Stops counting the current frame's work, so that presenting is not counted.
	void EndStatisticsQuery();

private:
	struct SpinRecord
	{
		VkCommandPool command_pool = VK_NULL_HANDLE;
		VkCommandBuffer command_buffer = VK_NULL_HANDLE;
		VkSemaphore semaphore = VK_NULL_HANDLE;
		VkFence fence = VK_NULL_HANDLE;
		uint32_t cycles = 0;
		bool pending = false;
	};

	// A frame's query results reach the host through a buffer the GPU copies
	// them into at the end of its submission: reading the pool itself can
	// stall the whole device (lavapipe waits for its queue to go idle), while
	// the copy is there once that one submission's fence has signalled.
	static constexpr uint32_t NUM_TIMESTAMP_QUERIES = 12;
	static constexpr VkDeviceSize STATISTICS_RESULTS_OFFSET = NUM_TIMESTAMP_QUERIES * sizeof(uint64_t);
	bool CreateQueryResultBuffer();
	void CopyQueryResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count, VkDeviceSize offset, VkDeviceSize stride);
	void ReadQueryResults(VkDeviceSize offset, uint64_t* values, uint32_t count);

	void CommandBufferCompleted(uint32_t index);
	void SubmitSpinCommand(uint32_t index, uint32_t cycles);
	void SpinCommandCompleted(uint32_t index);
	void DestroySpinResources();
	bool UsesTimestamps(const Frame& frame) const { return (m_timing_enabled || m_spin_timer != 0 || frame.spin_id >= 0) && m_timestamp_query_pool; }

	VkDevice m_device = VK_NULL_HANDLE;
	VkQueue m_graphics_queue = VK_NULL_HANDLE;
	VKMemoryAllocator* m_allocator = nullptr;
	std::array<Frame, NUM_FRAMES> m_frames;
	VkCommandBuffer m_current_command_buffer = VK_NULL_HANDLE;
	uint32_t m_current_frame = 0;
	uint64_t m_next_fence_counter = 1;
	bool m_device_lost = false;

	VkQueryPool m_timestamp_query_pool = VK_NULL_HANDLE;
	VkQueryPool m_statistics_query_pool = VK_NULL_HANDLE;
	VkBuffer m_query_result_buffer = VK_NULL_HANDLE;
	VKAllocation* m_query_result_allocation = nullptr;
	float m_timestamp_period = 0.0f;
	float m_accumulated_gpu_time = 0.0f;
	bool m_timing_supported = false;
	bool m_timing_enabled = false;
	bool m_statistics_supported = false;
	bool m_statistics_enabled = false;
	uint32_t m_render_pass_count = 0;

	ReadbackSpinTracker m_spin_tracker;
	std::array<SpinRecord, NUM_FRAMES> m_spin_records;
	VkQueue m_spin_queue = VK_NULL_HANDLE;
	VkDescriptorSetLayout m_spin_set_layout = VK_NULL_HANDLE;
	VkPipelineLayout m_spin_pipeline_layout = VK_NULL_HANDLE;
	VkPipeline m_spin_pipeline = VK_NULL_HANDLE;
	VkDescriptorPool m_spin_descriptor_pool = VK_NULL_HANDLE;
	VkDescriptorSet m_spin_descriptor_set = VK_NULL_HANDLE;
	VkBuffer m_spin_buffer = VK_NULL_HANDLE;
	VKAllocation* m_spin_buffer_allocation = nullptr;
	VkPhysicalDevice m_physical_device = VK_NULL_HANDLE;
	VkTimeDomainEXT m_host_time_domain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
	double m_spin_timestamp_offset = 0.0;
	uint32_t m_spin_timer = 0;
	uint32_t m_spin_submissions = 0;
	bool m_spin_supported = false;
	bool m_spin_on_graphics_queue = false;
	bool m_spin_buffer_initialized = false;
	bool m_calibrated_timestamps = false;
	bool m_calibration_due = false;
	bool m_warned_no_calibration = false;
	uint64_t m_vertex_invocations = 0;
	uint64_t m_fragment_invocations = 0;
};
