// The Vulkan shader cache reading a damaged cache folder: the input is cut
// into the index, the blob file and the pipeline cache, the cache is started
// on lavapipe over them and asked for one shader.

#include "fuzz/FuzzTarget.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/VKGPU.h"
#include "GS/Renderers/Vulkan/VKLoader.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include "common/EnvironmentSwitches.h"
#include "common/ErrorInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{
	// Both the seed's cache and each fuzz run ask for this same source, so an undamaged seed holds
	// an entry for the shader that is requested.
	constexpr const char* kShader = "#version 450\nlayout(local_size_x=1) in;\nvoid main(){}\n";

	// Built on the first call and then shared by all inputs, as only the cache is started anew for
	// each. A failed step ends the process with code 1, since no input could be tried without a
	// device.
	VKDeviceSetup& device()
	{
		static VKDeviceSetup setup = [] {
			// Has to be set before the instance is created, because the Vulkan loader reads it to
			// choose its drivers.
			envsw::set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
			VKDeviceSetup s;
			ErrorInfo error;
			WindowInfo wi;
			if (!Vulkan::LoadVulkanLibrary(&error) || !(s.instance = VKGPU::CreateVulkanInstance(wi, &s.optional_extensions, false, false)) ||
				!Vulkan::ResolveInstanceFunctions(s.instance))
			{
				std::fprintf(stderr, "no Vulkan instance on lavapipe\n");
				std::exit(1);
			}
			const std::vector<VKGPUEntry> gpus = VKGPU::EnumerateGPUs(s.instance);
			if (gpus.empty())
				std::exit(1);
			s.physical_device = gpus[0].device;
			if (!VKGPU::CreateDevice(s, VK_NULL_HANDLE, false))
				std::exit(1);
			return s;
		}();
		return setup;
	}

	std::string folder()
	{
		// The empty file is written only to learn which folder writeInput uses; the cache folder
		// goes beside it.
		const std::filesystem::path p = std::filesystem::path(fuzz::writeInput(nullptr, 0, "unused")).parent_path() / "cache";
		std::filesystem::create_directories(p);
		return p.string();
	}

	// Two little-endian lengths, then the index, the blobs and the pipeline cache.
	void split(const uint8_t* data, size_t size, const std::string& dir)
	{
		// Starts at zero so that an input shorter than 8 bytes still gives defined lengths.
		uint32_t lengths[2] = {};
		const size_t header = std::min<size_t>(size, sizeof(lengths));
		if (header)
			std::memcpy(lengths, data, header);
		size_t at = header;
		const char* names[] = {"vulkan_shaders.idx", "vulkan_shaders.bin", "vulkan_pipelines.bin"};
		for (int i = 0; i < 3; i++)
		{
			// Clamps each length to what is left, so at never passes size. With 20 bytes and
			// lengths 5 and 100, the index gets 5, the blobs 7 and the pipeline cache none.
			const size_t n = i < 2 ? std::min<size_t>(lengths[i], size - at) : size - at;
			// Truncating drops what the previous input left, even when n is 0. The temporary
			// stream closes at the end of the statement, so the file is complete before the cache
			// opens it.
			std::ofstream(dir + "/" + names[i], std::ios::binary | std::ios::trunc)
				.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(n));
			at += n;
		}
	}

	void useCache()
	{
		VKShaderCache::Initialize(device().device, device().device_properties, false);
		// Getting no module is an accepted outcome for damaged files. A module that does come back
		// is destroyed here, by the caller.
		if (VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule(kShader))
			vkDestroyShaderModule(device().device, m, nullptr);
		VKShaderCache::Shutdown();
	}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static const std::string dir = folder();
	EmuHost::SetCacheFolder(dir);
	split(data, size, dir);
	useCache();
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	// A cache this device wrote, as a later start finds it.
	const std::string dir = folder();
	EmuHost::SetCacheFolder(dir);
	// Emptied first, so that the seed holds only what the coming run writes.
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	useCache();
	auto read = [&dir](const char* name) {
		std::ifstream in(dir + "/" + name, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	};
	const std::vector<uint8_t> index = read("vulkan_shaders.idx"), blobs = read("vulkan_shaders.bin"), pipelines = read("vulkan_pipelines.bin");
	std::vector<uint8_t> seed(8);
	// Same layout as split() reads: two lengths, then the three files. The pipeline cache needs no
	// length because it takes the rest.
	const uint32_t lengths[2] = {static_cast<uint32_t>(index.size()), static_cast<uint32_t>(blobs.size())};
	std::memcpy(seed.data(), lengths, 8);
	seed.insert(seed.end(), index.begin(), index.end());
	seed.insert(seed.end(), blobs.begin(), blobs.end());
	seed.insert(seed.end(), pipelines.begin(), pipelines.end());
	// Without an index or blobs there is no seed; an empty pipeline cache is accepted.
	if (index.empty() || blobs.empty())
		return {};
	return {seed};
}
