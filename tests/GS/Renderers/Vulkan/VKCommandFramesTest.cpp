#include "VulkanTestSupport.h"

#include "GS/Renderers/Vulkan/VKCommandFrames.h"

namespace
{
	class VKCommandFramesLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		void SetUp() override
		{
			vktest::VulkanInstanceTest::SetUp();
			if (IsSkipped() || HasFatalFailure())
				return;
			CreateDevice();
			ASSERT_TRUE(allocator.Create(setup.physical_device, setup.device, nullptr));
			ASSERT_TRUE(frames.Create(setup.device, setup.graphics_queue, setup.graphics_queue_family_index, setup.device_properties.limits.timestampPeriod,
				setup.gpu_timing_supported, setup.gpu_statistics_supported, &allocator));
		}
		void TearDown() override
		{
			frames.Destroy();
			if (setup.device)
			{
				EXPECT_EQ(allocator.GetLiveAllocationCount(), 0u);
			}
			vktest::VulkanInstanceTest::TearDown();
		}
		VKMemoryAllocator allocator;
		VKCommandFrames frames;
	};

	TEST_F(VKCommandFramesLavapipe, FourthActivationWaitsForFrameZeroAndRunsItsCleanupsInOrder)
	{
		std::vector<int> ran;
		EXPECT_EQ(frames.GetCurrentFenceCounter(), 1u);
		frames.DeferCleanup([&ran] { ran.push_back(1); });
		frames.DeferCleanup([&ran] { ran.push_back(2); });
		frames.ExecuteCommandBuffer(false);
		frames.DeferCleanup([&ran] { ran.push_back(3); });
		frames.ExecuteCommandBuffer(false);
		EXPECT_TRUE(ran.empty());
		frames.ExecuteCommandBuffer(false);
		// Frame 0 is reused: its submission was waited for and its list ran, in order.
		EXPECT_EQ(frames.GetCurrentFrameIndex(), 0u);
		EXPECT_EQ(frames.GetCurrentFenceCounter(), 4u);
		EXPECT_GE(frames.GetCompletedFenceCounter(), 1u);
		ASSERT_GE(ran.size(), 2u);
		EXPECT_EQ(ran[0], 1);
		EXPECT_EQ(ran[1], 2);

		// A counter already reached returns at once; a later one waits and runs the rest.
		frames.WaitForFenceCounter(1);
		frames.WaitForFenceCounter(3);
		EXPECT_GE(frames.GetCompletedFenceCounter(), 3u);
		EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
		EXPECT_FALSE(frames.IsDeviceLost());
	}

	TEST_F(VKCommandFramesLavapipe, DeferredObjectsOutliveTheirFrameAndStreamBufferWaits)
	{
		// A buffer filled on the GPU by the frame that then defers its destruction.
		VkBufferCreateInfo bci = {};
		bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
		bci.size = 256;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
		VKAllocationCreateInfo aci;
		aci.flags = VK_ALLOCATION_MAPPED;
		aci.usage = VKMemoryUsage::GPUToCPU;
		VkBuffer buffer;
		VKAllocation* alloc;
		const uint32_t before = allocator.GetLiveAllocationCount();
		ASSERT_EQ(allocator.CreateBuffer(bci, aci, &buffer, &alloc), VK_SUCCESS);
		vkCmdFillBuffer(frames.GetCurrentCommandBuffer(), buffer, 0, 256, 0x5A5A5A5Au);
		frames.DeferBufferDestruction(buffer, alloc);
		EXPECT_EQ(allocator.GetLiveAllocationCount(), before + 1);
		frames.ExecuteCommandBuffer(true);
		EXPECT_EQ(allocator.GetLiveAllocationCount(), before);

		// The stream buffer waits for the submitted frame that holds its space.
		VKStreamBuffer sb(frames);
		ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 4096));
		ASSERT_TRUE(sb.ReserveMemory(3000, 4));
		sb.CommitMemory(3000);
		frames.ExecuteCommandBuffer(false);
		ASSERT_TRUE(sb.ReserveMemory(2000, 4));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		sb.CommitMemory(2000);
		sb.Destroy(true);
		frames.ExecuteCommandBuffer(true);
	}

	TEST_F(VKCommandFramesLavapipe, TimingAndStatisticsFollowSupport)
	{
		EXPECT_TRUE(frames.SetGPUTimingEnabled(false));
		EXPECT_EQ(frames.SetGPUTimingEnabled(true), setup.gpu_timing_supported);
		EXPECT_EQ(frames.SetGPUStatisticsEnabled(true), setup.gpu_statistics_supported);
		for (int i = 0; i < 5; i++)
			frames.ExecuteCommandBuffer(true);
		const float t = frames.GetAndResetAccumulatedGPUTime();
		EXPECT_GE(t, 0.0f);
		EXPECT_EQ(frames.GetAndResetAccumulatedGPUTime(), 0.0f);
		uint64_t vs = 1, fs = 1;
		frames.GetAndResetGPUStatistics(vs, fs);
		// No draws were recorded.
		EXPECT_EQ(vs, 0u);
		EXPECT_EQ(fs, 0u);
		frames.SetGPUTimingEnabled(false);
		frames.SetGPUStatisticsEnabled(false);
	}

	// Reusing a frame reads its GPU time and statistics once that frame alone
	// has completed: the frames after it, held on the GPU by an event only the
	// host sets, are still pending when the reuse returns. (Were the reads to
	// wait for the whole device, the reuse would never return.)
	TEST_F(VKCommandFramesLavapipe, ReusingAFrameReadsItsQueriesWithoutWaitingForLaterFrames)
	{
		ASSERT_TRUE(frames.SetGPUTimingEnabled(true));
		ASSERT_TRUE(frames.SetGPUStatisticsEnabled(true));
		const VkDevice device = setup.device;
		// The frame begun before timing was on has no queries.
		frames.ExecuteCommandBuffer(false);

		VkBufferCreateInfo bci = {};
		bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
		bci.size = 16u << 20;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
		VKAllocationCreateInfo aci;
		VkBuffer buffer;
		VKAllocation* alloc;
		ASSERT_EQ(allocator.CreateBuffer(bci, aci, &buffer, &alloc), VK_SUCCESS);
		const uint64_t timed = frames.GetCurrentFenceCounter();
		vkCmdFillBuffer(frames.GetCurrentCommandBuffer(), buffer, 0, VK_WHOLE_SIZE, 0x01020304u);
		frames.DeferBufferDestruction(buffer, alloc);
		frames.ExecuteCommandBuffer(false);

		VkEventCreateInfo eci = {};
		eci.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
		VkEvent event;
		ASSERT_EQ(vkCreateEvent(device, &eci, nullptr, &event), VK_SUCCESS);
		const uint32_t held = frames.GetCurrentFrameIndex();
		const uint64_t heldCounter = frames.GetCurrentFenceCounter();
		vkCmdWaitEvents(frames.GetCurrentCommandBuffer(), 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0,
			nullptr, 0, nullptr);
		frames.ExecuteCommandBuffer(false);
		const uint64_t last = frames.GetCurrentFenceCounter();
		// The frame after the held one; submitting it makes the timed frame's slot current again.
		frames.ExecuteCommandBuffer(false);

		EXPECT_EQ(frames.GetCurrentFenceCounter(), last + 1);
		EXPECT_GE(frames.GetCompletedFenceCounter(), timed);
		EXPECT_LT(frames.GetCompletedFenceCounter(), heldCounter);
		EXPECT_EQ(vkGetFenceStatus(device, frames.GetFrame(held).fence), VK_NOT_READY);
		// The fill took time on the GPU; no draw was counted.
		EXPECT_GT(frames.GetAndResetAccumulatedGPUTime(), 0.0f);
		uint64_t vs = 1, fs = 1;
		frames.GetAndResetGPUStatistics(vs, fs);
		EXPECT_EQ(vs, 0u);
		EXPECT_EQ(fs, 0u);

		ASSERT_EQ(vkSetEvent(device, event), VK_SUCCESS);
		frames.WaitForFenceCounter(last);
		EXPECT_GE(frames.GetCompletedFenceCounter(), last);
		vkDestroyEvent(device, event, nullptr);
		EXPECT_FALSE(frames.IsDeviceLost());
		frames.SetGPUTimingEnabled(false);
		frames.SetGPUStatisticsEnabled(false);
	}
} // namespace

#include "GS/Renderers/Vulkan/VKShaderCache.h"
#include "GS/Util/GSConfig.h"

namespace
{
	TEST_F(VKCommandFramesLavapipe, ReadbacksArmTheSpinJobWhichMeasuresItself)
	{
		const GSOptions saved = GSConfig;
		GSConfig.DisableShaderCache = true;
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		ASSERT_TRUE(frames.InitSpinResources(setup));
		if (!frames.IsSpinSupported())
		{
			VKShaderCache::Shutdown();
			GSConfig = saved;
			GTEST_SKIP() << "the driver offers no timestamped compute queue";
		}
		// With the setting off a readback never arms the timer.
		frames.ExecuteCommandBufferForReadback(false);
		EXPECT_EQ(frames.GetSpinTimer(), 0u);
		frames.ExecuteCommandBuffer(false);
		EXPECT_EQ(frames.GetSpinSubmissionCount(), 0u);

		frames.ExecuteCommandBufferForReadback(true);
		EXPECT_EQ(frames.GetSpinTimer(), 30u);
		for (int i = 0; i < 8; i++)
		{
			frames.CountRenderPass();
			frames.SubmitCommandBuffer(true);
			frames.MoveToNextCommandBuffer();
			frames.ExecuteCommandBuffer(true);
		}
		// Unmeasured, the tracker proposes a short spin; once jobs complete, their
		// measured times give the estimate.
		EXPECT_GT(frames.GetSpinSubmissionCount(), 0u);
		EXPECT_EQ(frames.GetSpinTimer(), 22u);
		frames.WaitForGPUIdle();
		frames.ExecuteCommandBuffer(true);
		EXPECT_GT(frames.GetSpinTracker().GetRatio(), 0.0);
		EXPECT_FALSE(frames.IsDeviceLost());
		frames.Destroy();
		VKShaderCache::Shutdown();
		GSConfig = saved;
	}
} // namespace
