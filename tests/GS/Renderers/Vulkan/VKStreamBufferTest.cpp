#include "VulkanTestSupport.h"

#include "GS/Renderers/Vulkan/VKStreamBuffer.h"

#include "common/Assertions.h"

#include <algorithm>
#include <random>

namespace
{
	int s_assertions = 0;
	AssertionChoice CountAndIgnore(const char*)
	{
		s_assertions++;
		return AssertionChoice::Ignore;
	}

	// Counters the test moves by hand; destruction is immediate once "completed".
	struct TestFences : VKCommandFences
	{
		VKMemoryAllocator allocator;
		uint64_t& current = m_current_fence_counter;
		uint64_t& completed = m_completed_fence_counter;
		std::vector<uint64_t> waits;
		std::vector<std::pair<VkBuffer, VKAllocation*>> deferred;

		TestFences() { current = 1; }
		VKMemoryAllocator& GetAllocator() override { return allocator; }
		void WaitForFenceCounter(uint64_t counter) override
		{
			waits.push_back(counter);
			completed = std::max(completed, counter);
		}
		void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) override { deferred.emplace_back(buffer, allocation); }
		void Submit() { current++; }
		void FreeDeferred()
		{
			for (auto& [b, a] : deferred)
				allocator.DestroyBuffer(b, a);
			deferred.clear();
		}
	};

	class VKStreamBufferLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		void SetUp() override
		{
			vktest::VulkanInstanceTest::SetUp();
			if (IsSkipped() || HasFatalFailure())
				return;
			CreateDevice();
			ASSERT_TRUE(fences.allocator.Create(setup.physical_device, setup.device, nullptr));
			previous_prompt = SetAssertionPrompt(&CountAndIgnore);
			s_assertions = 0;
		}
		void TearDown() override
		{
			if (setup.device)
			{
				fences.FreeDeferred();
				EXPECT_EQ(fences.allocator.GetLiveAllocationCount(), 0u);
				SetAssertionPrompt(previous_prompt);
			}
			vktest::VulkanInstanceTest::TearDown();
		}
		TestFences fences;
		AssertionPromptFunction previous_prompt = nullptr;
	};

	TEST_F(VKStreamBufferLavapipe, RingRules)
	{
		constexpr uint32_t size = 1024;
		VKStreamBuffer sb(fences);
		ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size));
		ASSERT_NE(sb.GetCurrentHostPointer(), nullptr);

		{
			// The overflow test counts the alignment.
			vktest::LogCapture log;
			EXPECT_FALSE(sb.ReserveMemory(size - 4 + 1, 4));
			EXPECT_EQ(log.Count("Attempting to allocate 1021 bytes from a 1024 byte stream buffer"), 1u);
			EXPECT_EQ(s_assertions, 1);
			EXPECT_TRUE(sb.ReserveMemory(size - 4, 4));
			EXPECT_EQ(sb.GetCurrentSpace(), size);
		}

		// Commits in one command buffer share one entry; the next buffer adds one.
		ASSERT_TRUE(sb.ReserveMemory(100, 16));
		std::memset(sb.GetCurrentHostPointer(), 0xAB, 100);
		sb.CommitMemory(100);
		ASSERT_TRUE(sb.ReserveMemory(50, 16));
		EXPECT_EQ(sb.GetCurrentOffset(), 112u);
		sb.CommitMemory(50);
		EXPECT_EQ(sb.GetTrackedFenceCount(), 1u);
		fences.Submit();
		ASSERT_TRUE(sb.ReserveMemory(600, 16));
		EXPECT_EQ(sb.GetCurrentOffset(), 176u);
		sb.CommitMemory(600);
		EXPECT_EQ(sb.GetTrackedFenceCount(), 2u);
		fences.Submit();

		// Everything completed and the GPU caught up: the whole buffer from 0.
		fences.completed = 2;
		ASSERT_TRUE(sb.ReserveMemory(8, 4));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		EXPECT_EQ(sb.GetCurrentSpace(), size);
		EXPECT_EQ(sb.GetTrackedFenceCount(), 0u);
		EXPECT_TRUE(fences.waits.empty());
	}

	TEST_F(VKStreamBufferLavapipe, BehindTheGPUKeepsOneByteAndWaitsOnlyForSubmittedWork)
	{
		constexpr uint32_t size = 1024;
		VKStreamBuffer sb(fences);
		ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, size));

		// Counter 1 writes [0,400), counter 2 writes [400,900).
		ASSERT_TRUE(sb.ReserveMemory(400, 1));
		sb.CommitMemory(400);
		fences.Submit();
		ASSERT_TRUE(sb.ReserveMemory(500, 1));
		sb.CommitMemory(500);
		fences.Submit();
		// Counter 1 done: GPU position 400, write position 900; 200 bytes do not
		// fit at the end, so the ring wraps and grants 399 bytes, never 400.
		fences.completed = 1;
		ASSERT_TRUE(sb.ReserveMemory(200, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 0u);
		EXPECT_EQ(sb.GetCurrentSpace(), 399u);
		sb.CommitMemory(200);
		// Behind the GPU position: at most position - offset - 1.
		ASSERT_TRUE(sb.ReserveMemory(100, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 200u);
		EXPECT_EQ(sb.GetCurrentSpace(), 400u - 200u - 1u);
		sb.CommitMemory(100);
		EXPECT_TRUE(fences.waits.empty());

		// 500 bytes fit only once counter 2 (submitted) completes: that is waited for.
		ASSERT_TRUE(sb.ReserveMemory(500, 1));
		ASSERT_EQ(fences.waits.size(), 1u);
		EXPECT_EQ(fences.waits[0], 2u);
		EXPECT_EQ(sb.GetCurrentOffset(), 300u);
		sb.CommitMemory(500);

		// Only the buffer being recorded could free enough: fail without waiting.
		ASSERT_FALSE(sb.ReserveMemory(1000, 1));
		EXPECT_EQ(fences.waits.size(), 1u);

		// Replacing the buffer defers the old one.
		ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 2048));
		EXPECT_EQ(fences.deferred.size(), 1u);
		EXPECT_EQ(sb.GetTrackedFenceCount(), 0u);
		sb.Destroy(false);
	}

	// Once the GPU has moved an eighth of the ring on, writing starts again at
	// the start though the end still has room: a long run keeps only the span
	// in flight in use. Short of an eighth, the end is used as before.
	TEST_F(VKStreamBufferLavapipe, WritingRestartsAtTheStartOnceTheGpuHasMovedAnEighthOn)
	{
		constexpr uint32_t size = 1024;
		struct Case
		{
			uint32_t first, reserve, offset;
		};
		// first: bytes of counter 1, done when the reservation comes; the
		// write position is then first + 200.
		const Case cases[] = {{128, 100, 0}, {400, 100, 0}, {127, 100, 327}, {400, 400, 600}};
		for (const Case& c : cases)
		{
			VKStreamBuffer sb(fences);
			ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size));
			for (const uint32_t bytes : {c.first, 200u})
			{
				ASSERT_TRUE(sb.ReserveMemory(bytes, 1));
				sb.CommitMemory(bytes);
				fences.Submit();
			}
			fences.completed = fences.completed + 1;
			ASSERT_TRUE(sb.ReserveMemory(c.reserve, 1)) << c.first;
			EXPECT_EQ(sb.GetCurrentOffset(), c.offset) << c.first << " " << c.reserve;
			EXPECT_TRUE(fences.waits.empty());
			sb.CommitMemory(c.reserve);
			fences.Submit();
			fences.completed = fences.completed + 2;
			sb.Destroy(false);
		}
	}

	// A refused reservation may still have moved the GPU's position: the
	// reservations after it get all the space that freed.
	TEST_F(VKStreamBufferLavapipe, ARefusedReservationKeepsTheSpaceItFreed)
	{
		constexpr uint32_t size = 1024;
		VKStreamBuffer sb(fences);
		ASSERT_TRUE(sb.Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size));
		// Counter 1 writes [0,400), counter 2 [400,900); once 1 is done, counter 3 wraps to [0,200).
		for (const uint32_t bytes : {400u, 500u})
		{
			ASSERT_TRUE(sb.ReserveMemory(bytes, 1));
			sb.CommitMemory(bytes);
			fences.Submit();
		}
		fences.completed = 1;
		ASSERT_TRUE(sb.ReserveMemory(200, 1));
		sb.CommitMemory(200);
		ASSERT_EQ(sb.GetCurrentOffset(), 200u);

		// Counter 2 done: the GPU moves to 900, but 1000 bytes need the buffer being recorded.
		fences.completed = 2;
		EXPECT_FALSE(sb.ReserveMemory(1000, 1));
		ASSERT_TRUE(sb.ReserveMemory(50, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 200u);
		EXPECT_EQ(sb.GetGPUPosition(), 900u);
		EXPECT_EQ(sb.GetCurrentSpace(), 900u - 200u - 1u);
		sb.CommitMemory(50);
		ASSERT_TRUE(sb.ReserveMemory(600, 1));
		EXPECT_EQ(sb.GetCurrentOffset(), 250u);
		sb.CommitMemory(600);
		EXPECT_TRUE(fences.waits.empty());
		sb.Destroy(false);
	}

	TEST_F(VKStreamBufferLavapipe, AllocatorChoosesMappedAndDedicatedMemory)
	{
		VKMemoryAllocator& a = fences.allocator;
		VkBufferCreateInfo bci = {};
		bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
		bci.size = 4096;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
		VKAllocationCreateInfo aci;
		aci.flags = VK_ALLOCATION_MAPPED;
		aci.usage = VKMemoryUsage::CPUOnly;
		VkBuffer buffer;
		VKAllocation* alloc;
		ASSERT_EQ(a.CreateBuffer(bci, aci, &buffer, &alloc), VK_SUCCESS);
		EXPECT_NE(alloc->mapped, nullptr);
		EXPECT_TRUE(alloc->property_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
		std::memset(alloc->mapped, 1, 4096);
		EXPECT_EQ(a.FlushAllocation(alloc, 0, 4096), VK_SUCCESS);
		a.DestroyBuffer(buffer, alloc);

		// Large images take the dedicated path; validation checks the chain.
		VkImageCreateInfo ici = {};
		ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
		ici.imageType = VK_IMAGE_TYPE_2D;
		ici.format = VK_FORMAT_R8G8B8A8_UNORM;
		ici.mipLevels = 1;
		ici.arrayLayers = 1;
		ici.samples = VK_SAMPLE_COUNT_1_BIT;
		ici.tiling = VK_IMAGE_TILING_OPTIMAL;
		ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
		for (const VkExtent3D e : {VkExtent3D{64, 64, 1}, VkExtent3D{512, 448, 1}})
		{
			ici.extent = e;
			VkImage image;
			ASSERT_EQ(a.CreateImage(ici, VKAllocationCreateInfo(), &image, &alloc), VK_SUCCESS);
			EXPECT_EQ(a.GetLiveAllocationCount(), 1u);
			a.DestroyImage(image, alloc);
		}

		// A heap limited to 0 is never used.
		std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> limits;
		limits.fill(0);
		VKMemoryAllocator none;
		ASSERT_TRUE(none.Create(setup.physical_device, setup.device, limits.data()));
		EXPECT_EQ(none.FindMemoryType(~0u, aci), UINT32_MAX);
		EXPECT_NE(none.CreateBuffer(bci, aci, &buffer, &alloc), VK_SUCCESS);
		EXPECT_EQ(buffer, VK_NULL_HANDLE);
	}

	// The inline reserve and commit against the plain forms they stand for:
	// two rings on two fence sets moved in step, random sizes, alignments,
	// submissions and completions, every position, space, wait and list
	// length compared after each step.
	TEST_F(VKStreamBufferLavapipe, InlinePathsMatchThePlainForms)
	{
		struct Mirror : VKCommandFences
		{
			VKMemoryAllocator& allocator;
			uint64_t& current = m_current_fence_counter;
			uint64_t& completed = m_completed_fence_counter;
			std::vector<uint64_t> waits;
			explicit Mirror(VKMemoryAllocator& a) : allocator(a) { current = 1; }
			VKMemoryAllocator& GetAllocator() override { return allocator; }
			void WaitForFenceCounter(uint64_t counter) override
			{
				waits.push_back(counter);
				completed = std::max(completed, counter);
			}
			void DeferBufferDestruction(VkBuffer buffer, VKAllocation* allocation) override { allocator.DestroyBuffer(buffer, allocation); }
		};
		Mirror fastFences(fences.allocator), plainFences(fences.allocator);
		constexpr uint32_t size = 4096;
		VKStreamBuffer fast(fastFences), plain(plainFences);
		ASSERT_TRUE(fast.Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size));
		ASSERT_TRUE(plain.Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size));
		std::mt19937 rng(48);
		int granted = 0, refused = 0;
		for (int step = 0; step < 20000; step++)
		{
			const uint32_t pick = rng() % 16;
			if (pick < 2)
			{
				fastFences.current++;
				plainFences.current++;
			}
			else if (pick < 4)
			{
				const uint64_t done = fastFences.current - 1 - rng() % fastFences.current;
				fastFences.completed = plainFences.completed = std::max(fastFences.completed, done);
			}
			else
			{
				static const uint32_t kAlign[] = {0, 1, 4, 16, 64, 256, 3, 48};
				const uint32_t align = kAlign[rng() % 8];
				// Never beyond the size: that case only reports, on both paths alike.
				const uint32_t bytes = rng() % 4 == 0 ? rng() % (size - 256) : rng() % 300;
				const bool a = fast.ReserveMemory(bytes, align), b = plain.ReserveMemoryPlain(bytes, align);
				ASSERT_EQ(a, b) << step;
				(a ? granted : refused)++;
				if (a)
				{
					ASSERT_EQ(fast.GetCurrentOffset(), plain.GetCurrentOffset()) << step;
					ASSERT_EQ(fast.GetCurrentSpace(), plain.GetCurrentSpace()) << step;
					const uint32_t used = std::min(bytes, fast.GetCurrentSpace());
					fast.CommitMemory(used);
					plain.CommitMemoryPlain(used);
				}
			}
			fastFences.completed = plainFences.completed = std::max(fastFences.completed, plainFences.completed);
			ASSERT_EQ(fast.GetCurrentOffset(), plain.GetCurrentOffset()) << step;
			ASSERT_EQ(fast.GetCurrentSpace(), plain.GetCurrentSpace()) << step;
			ASSERT_EQ(fast.GetGPUPosition(), plain.GetGPUPosition()) << step;
			ASSERT_EQ(fast.GetTrackedFenceCount(), plain.GetTrackedFenceCount()) << step;
			ASSERT_EQ(fastFences.waits, plainFences.waits) << step;
		}
		EXPECT_GT(granted, 1000);
		EXPECT_GT(refused, 10);
		EXPECT_GT(fastFences.waits.size(), 10u);
		fast.Destroy(false);
		plain.Destroy(false);
	}
} // namespace
