/*
 * Builds and tears down the full Vulkan stack ten times in one process, looking for anything left
 * behind. Each cycle goes from library to instance, device, allocator, command frames, shader
 * cache and stream buffers, then releases them with children before parents. Three checks close a
 * cycle: the allocator's live count, the count of resolved entry points, and the size of the
 * validation log.
 */
#include "VulkanTestSupport.h"

#include "GS/Renderers/Vulkan/VKCommandFrames.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include "GS/Util/GSConfig.h"

namespace
{
	// Ten rounds of the whole start-up and teardown: the layer reports any object
	// still alive when its parent goes, and the allocator counts its memory.
	TEST(VKLifecycle, TenCreateDestroyCyclesLeakNothing)
	{
		VKTEST_SKIP_WITHOUT_LAVAPIPE();
		vktest::PinLavapipe();
		const GSOptions saved = GSConfig;
		GSConfig.DisableShaderCache = true;
		for (int cycle = 0; cycle < 10; cycle++)
		{
			ErrorInfo error;
			ASSERT_TRUE(Vulkan::LoadVulkanLibrary(&error)) << error.GetDescription();
			VKDeviceSetup setup;
			setup.instance = VKGPU::CreateVulkanInstance(WindowInfo(), &setup.optional_extensions, true, true);
			ASSERT_NE(setup.instance, VK_NULL_HANDLE);
			ASSERT_TRUE(Vulkan::ResolveInstanceFunctions(setup.instance));
			const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(setup.instance);
			ASSERT_FALSE(gpus.empty());
			setup.physical_device = gpus[VKGPU::ChooseGPU(gpus, GSConfig.Adapter)].device;
			ASSERT_TRUE(VKGPU::CreateDevice(setup, VK_NULL_HANDLE, true));
			{
				VKMemoryAllocator allocator;
				ASSERT_TRUE(allocator.Create(setup.physical_device, setup.device, nullptr));
				VKCommandFrames frames;
				ASSERT_TRUE(frames.Create(setup.device, setup.graphics_queue, setup.graphics_queue_family_index,
					setup.device_properties.limits.timestampPeriod, setup.gpu_timing_supported, setup.gpu_statistics_supported, &allocator));
				VKShaderCache::Initialize(setup.device, setup.device_properties, false);
				{
					// Together the rings take 128 MiB and 4 bytes per cycle, the 4 being a storage
					// buffer of minimal size.
					static constexpr struct
					{
						VkBufferUsageFlags usage;
						uint32_t size;
					} rings[] = {
						{VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 32u << 20},
						{VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 16u << 20},
						{VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 4},
						{VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 8u << 20},
						{VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 8u << 20},
						{VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 64u << 20},
					};
					std::vector<std::unique_ptr<VKStreamBuffer>> buffers;
					for (const auto& r : rings)
					{
						buffers.push_back(std::make_unique<VKStreamBuffer>(frames));
						ASSERT_TRUE(buffers.back()->Create(r.usage, r.size));
					}
					// Submits and waits, so the GPU is done with the frame before the buffers are
					// destroyed directly.
					frames.ExecuteCommandBuffer(true);
					for (auto& b : buffers)
						b->Destroy(false);
				}
				VKShaderCache::Shutdown();
				frames.Destroy();
				// Read after the buffers and frames have let go of their memory, but while the
				// allocator is still in scope to be asked.
				EXPECT_EQ(allocator.GetLiveAllocationCount(), 0u) << "cycle " << cycle;
			}
			// The inner scope has ended, so the allocator is gone before its device. The library
			// goes last because the destroy calls are reached through it.
			vkDestroyDevice(setup.device, nullptr);
			vkDestroyInstance(setup.instance, nullptr);
			Vulkan::FreeVulkanLibrary();
			EXPECT_EQ(Vulkan::CountResolvedEntryPoints(), 0u);
			// Each instance starts the layer's log file anew.
			const std::string log_path = vktest::ValidationLogPath();
			// file_size throws on a missing file, and a log that was never written counts as no
			// messages.
			if (std::filesystem::exists(log_path))
			{
				EXPECT_EQ(std::filesystem::file_size(log_path), 0u) << "cycle " << cycle << ": validation layer wrote to " << log_path;
			}
			// Stopping here keeps the failing cycle's log, which the next instance would
			// overwrite.
			if (HasFailure())
				break;
		}
		GSConfig = saved;
		std::filesystem::remove(vktest::ValidationLogPath() + ".settings");
		// After a failure the log is left on disk to be read; the settings file is removed either
		// way.
		if (!HasFailure())
			std::filesystem::remove(vktest::ValidationLogPath());
	}
} // namespace
