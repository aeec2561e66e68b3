// The Vulkan stream buffer on lavapipe: reserving, writing 64-byte blocks with
// non-temporal stores and committing, against memcpy of the same blocks into
// the same mapped memory.
#include "GS/Renderers/Vulkan/VKCommandFrames.h"
#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKLoader.h"

#include "common/EnvironmentSwitches.h"
#include "common/ErrorInfo.h"

#include "StreamRingBench.h"

#include <memory>

namespace
{
	constexpr uint32_t kRingSize = 8 * 1024 * 1024;

	// The constructor stops at the first step that fails and leaves ok false, so users must test
	// ok before they touch ring.
	struct Device
	{
		VKDeviceSetup setup;
		VKMemoryAllocator allocator;
		VKCommandFrames frames;
		std::unique_ptr<VKStreamBuffer> ring;
		bool ok = false;

		Device()
		{
			envsw::set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
			ErrorInfo error;
			// The steps build on each other: the library gives the entry points for the instance,
			// and the instance gives its own functions and the list of GPUs.
			if (!Vulkan::LoadVulkanLibrary(&error))
				return;
			setup.instance = VKGPU::CreateVulkanInstance(WindowInfo(), &setup.optional_extensions, false, false);
			if (!setup.instance || !Vulkan::ResolveInstanceFunctions(setup.instance))
				return;
			const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(setup.instance);
			if (gpus.empty())
				return;
			setup.physical_device = gpus[0].device;
			// The order of the || chain matters: the allocator needs the device, and the frames
			// need the device, its queue and the allocator.
			if (!VKGPU::CreateDevice(setup, VK_NULL_HANDLE, false) || !allocator.Create(setup.physical_device, setup.device, nullptr) ||
				!frames.Create(setup.device, setup.graphics_queue, setup.graphics_queue_family_index, 0.0f, false, false, &allocator))
				return;
			ring = std::make_unique<VKStreamBuffer>(frames);
			ok = ring->Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kRingSize);
		}
		~Device()
		{
			// Taken down in reverse: the ring was built on the frames, so it goes first, then the
			// device before its instance. The library is freed last because the destroy calls come
			// from it.
			ring.reset();
			frames.Destroy();
			if (setup.device)
				vkDestroyDevice(setup.device, nullptr);
			if (setup.instance)
				vkDestroyInstance(setup.instance, nullptr);
			Vulkan::FreeVulkanLibrary();
		}
	};

	// Both rows share this one device, made on first use and destroyed when the process exits.
	Device& TheDevice()
	{
		static Device device;
		return device;
	}

	void MemcpyIntoMapped(benchmark::State& state)
	{
		Device& dev = TheDevice();
		if (!dev.ok)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		// Subtracting the current offset from the current pointer gives the start of the mapping,
		// so the copy can cover the whole ring wherever the ring stands.
		streamring::MemcpyInto(state, dev.ring->GetCurrentHostPointer() - dev.ring->GetCurrentOffset(), kRingSize);
	}

	void ReserveCommit(benchmark::State& state)
	{
		Device& dev = TheDevice();
		if (!dev.ok)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		// The callback submits the recorded commands. A ring can reuse space only once the GPU has
		// finished the work that used it, which needs that work submitted.
		streamring::ReserveCommit(state, *dev.ring, [&] { dev.frames.ExecuteCommandBuffer(false); });
	}

	// Its goal lies at what it measures: three runs each, read as the median.
	BENCHMARK(MemcpyIntoMapped)->Name("StreamRing/baseline")->Repetitions(3);
	BENCHMARK(ReserveCommit)->Name("StreamRing/reserve_commit")->Repetitions(3);
} // namespace

BENCHMARK_MAIN();
