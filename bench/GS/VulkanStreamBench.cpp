// The Vulkan stream buffer on lavapipe: reserving, writing 64-byte blocks with
// non-temporal stores and committing, against memcpy of the same blocks into
// the same mapped memory.
#include "GS/Renderers/Vulkan/VKCommandFrames.h"
#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKLoader.h"

#include "common/EnvironmentSwitches.h"
#include "common/ErrorInfo.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <emmintrin.h>
#include <memory>

namespace
{
	constexpr uint32_t kBlock = 64;
	constexpr uint32_t kBlocksPerBatch = 1024;
	constexpr uint32_t kRingSize = 8 * 1024 * 1024;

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
			if (!Vulkan::LoadVulkanLibrary(&error))
				return;
			setup.instance = VKGPU::CreateVulkanInstance(WindowInfo(), &setup.optional_extensions, false, false);
			if (!setup.instance || !Vulkan::ResolveInstanceFunctions(setup.instance))
				return;
			const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(setup.instance);
			if (gpus.empty())
				return;
			setup.physical_device = gpus[0].device;
			if (!VKGPU::CreateDevice(setup, VK_NULL_HANDLE, false) || !allocator.Create(setup.physical_device, setup.device, nullptr) ||
				!frames.Create(setup.device, setup.graphics_queue, setup.graphics_queue_family_index, 0.0f, false, false, &allocator))
				return;
			ring = std::make_unique<VKStreamBuffer>(frames);
			ok = ring->Create(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kRingSize);
		}
		~Device()
		{
			ring.reset();
			frames.Destroy();
			if (setup.device)
				vkDestroyDevice(setup.device, nullptr);
			if (setup.instance)
				vkDestroyInstance(setup.instance, nullptr);
			Vulkan::FreeVulkanLibrary();
		}
	};

	Device& TheDevice()
	{
		static Device device;
		return device;
	}

	alignas(64) uint8_t s_source[kBlock * kBlocksPerBatch];

	void CopyNonTemporal64(void* dst, const void* src)
	{
		const __m128i* s = static_cast<const __m128i*>(src);
		__m128i* d = static_cast<__m128i*>(dst);
		_mm_stream_si128(d + 0, _mm_load_si128(s + 0));
		_mm_stream_si128(d + 1, _mm_load_si128(s + 1));
		_mm_stream_si128(d + 2, _mm_load_si128(s + 2));
		_mm_stream_si128(d + 3, _mm_load_si128(s + 3));
	}

	void MemcpyIntoMapped(benchmark::State& state)
	{
		Device& dev = TheDevice();
		if (!dev.ok)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		uint8_t* base = dev.ring->GetCurrentHostPointer() - dev.ring->GetCurrentOffset();
		uint32_t offset = 0;
		for (auto _ : state)
		{
			for (uint32_t i = 0; i < kBlocksPerBatch; i++)
			{
				if (offset + kBlock > kRingSize)
					offset = 0;
				std::memcpy(base + offset, s_source + i * kBlock, kBlock);
				offset += kBlock;
			}
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}

	void ReserveCommit(benchmark::State& state)
	{
		Device& dev = TheDevice();
		if (!dev.ok)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		for (auto _ : state)
		{
			for (uint32_t i = 0; i < kBlocksPerBatch; i++)
			{
				if (!dev.ring->ReserveMemory(kBlock, kBlock))
				{
					dev.frames.ExecuteCommandBuffer(false);
					if (!dev.ring->ReserveMemory(kBlock, kBlock))
					{
						state.SkipWithError("ring stayed full");
						return;
					}
				}
				CopyNonTemporal64(dev.ring->GetCurrentHostPointer(), s_source + i * kBlock);
				dev.ring->CommitMemory(kBlock);
			}
			_mm_sfence();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}

	BENCHMARK(MemcpyIntoMapped)->Name("StreamRing/baseline");
	BENCHMARK(ReserveCommit)->Name("StreamRing/reserve_commit");
} // namespace

BENCHMARK_MAIN();
