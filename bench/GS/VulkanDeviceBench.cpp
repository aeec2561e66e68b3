// The Vulkan device on lavapipe, CPU time only: texture uploads against a
// memcpy of the same bytes, RenderHW with unchanged state against a bare
// vkCmdDraw loop, and device creation, cold and with a warm shader cache,
// against creating a bare Vulkan device with one queue on the same driver.
// The Fresh rows make the device in a new process of this program with Mesa's
// cache and the project's both empty and no library loaded yet (cold), then
// again in that process (warm); the process reports both times.
#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"

#include "common/EnvironmentSwitches.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace
{
	// One texture is 256 * 256 * 4 = 262144 bytes, the amount both texture rows report for an
	// iteration.
	constexpr int kTex = 256;
	constexpr int kDraws = 256;

	// Only builds the path. The process id keeps simultaneous runs apart, and gives the child
	// started by CreateInFreshProcess a directory of its own.
	std::string CacheDir(const char* name)
	{
		return (std::filesystem::temp_directory_path() / (std::string("brontal_bench_vk_") + name + "_" + std::to_string(getpid()))).string();
	}

	// Returns a borrowed pointer: g_gs_device owns the device until Close(). On failure the
	// half-made device is already torn down, so a caller that gets null has nothing to close.
	GSDeviceVK* Open(const std::string& cache)
	{
		// Set before the device is created, because the Vulkan loader reads this variable to
		// choose its driver.
		envsw::set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
		EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
		std::filesystem::create_directories(cache);
		EmuHost::SetCacheFolder(cache);
		g_gs_device = std::make_unique<GSDeviceVK>();
		if (!g_gs_device->Create(GSVSyncMode::FIFO, false))
		{
			g_gs_device->Destroy();
			g_gs_device.reset();
			return nullptr;
		}
		return static_cast<GSDeviceVK*>(g_gs_device.get());
	}

	// Does nothing when no device is open.
	void Close()
	{
		if (g_gs_device)
		{
			g_gs_device->Destroy();
			g_gs_device.reset();
		}
	}

	void MemcpyTexture(benchmark::State& state)
	{
		std::vector<u32> src(kTex * kTex, 0x12345678u), dst(kTex * kTex);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), src.data(), src.size() * 4);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTex * kTex * 4);
	}

	void UpdateTexture(benchmark::State& state)
	{
		const std::string cache = CacheDir("update");
		GSDeviceVK* dev = Open(cache);
		if (!dev)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		std::vector<u32> src(kTex * kTex, 0x12345678u);
		GSTexture* tex = dev->CreateTexture(kTex, kTex, 1, GSTexture::Format::Color);
		// Each pass replaces the full rectangle with a pitch of 256 * 4 = 1024 bytes, so the
		// source rows are tightly packed.
		for (auto _ : state)
			tex->Update(tex->GetRect(), src.data(), kTex * 4);
		// The texture goes back to the device while that still exists, so this has to come before
		// Close().
		dev->Recycle(tex);
		Close();
		std::filesystem::remove_all(cache);
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTex * kTex * 4);
	}

	// The config holds pointers to the arrays and the constant buffer in this same object. A copy
	// would still point into the original, so build it in place and keep it alive for as long as
	// its config is drawn.
	struct DrawSetup
	{
		GSVertex v[4] = {};
		// Two triangles that share the edge between vertices 1 and 2.
		u16 indices[6] = {0, 1, 2, 1, 2, 3};
		GSDrawConfig::PSConstantBuffer cb;
		GSDrawConfig config;

		explicit DrawSetup(GSTexture* rt)
		{
			// One row short of the target: a fill of every pixel would become its clear.
			const int xs[4] = {0, 64, 0, 64}, ys[4] = {0, 0, 63, 63};
			for (int i = 0; i < 4; i++)
			{
				v[i].RGBA_U32 = 0xFFFFFFFFu;
				v[i].Q = 1.0f;
				v[i].X = static_cast<u16>(xs[i] * 16);
				v[i].Y = static_cast<u16>(ys[i] * 16);
			}
			config.rt = rt;
			config.verts = v;
			config.nverts = 4;
			config.indices = indices;
			config.nindices = 6;
			config.indices_per_prim = 3;
			config.topology = GSDrawConfig::Topology::Triangle;
			config.scissor = config.drawarea = GSRect{0, 0, 64, 64};
			// Vertices are in sixteenths of a pixel, so the scale is 2 / 1024. The right edge, 64
			// * 16 = 1024, becomes 2, the full width of clip space, and the offsets of size 1
			// centre that span on zero. The bottom edge, 63 * 16 = 1008, reaches only 1.96875,
			// which leaves the last row uncovered.
			config.cb_vs.vertex_scale[0] = 2.0f / (16.0f * 64);
			config.cb_vs.vertex_scale[1] = -2.0f / (16.0f * 64);
			config.cb_vs.vertex_offset[0] = 1.0f;
			config.cb_vs.vertex_offset[1] = -1.0f;
			config.cb_ps = &cb;
			config.ps.tfx = 4;
			config.depth.ztst = 1;
		}
	};

	void BareDraws(benchmark::State& state)
	{
		const std::string cache = CacheDir("bare");
		GSDeviceVK* dev = Open(cache);
		if (!dev)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		GSTexture* rt = dev->CreateRenderTarget(64, 64, GSTexture::Format::Color);
		DrawSetup d(rt);
		// One full draw first: it leaves a render pass open and the pipeline and its state bound,
		// which the bare vkCmdDraw calls below rely on.
		dev->RenderHW(d.config);
		for (auto _ : state)
		{
			// Each bare draw has 6 vertices, as many as the config has indices.
			for (int i = 0; i < kDraws; i++)
				vkCmdDraw(dev->GetCurrentCommandBuffer(), 6, 1, 0, 0);
			dev->GetFrames().CountRenderPass();
		}
		// The loop leaves the render pass open, so it is closed here before its target is given
		// back.
		dev->EndRenderPass();
		dev->Recycle(rt);
		Close();
		std::filesystem::remove_all(cache);
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDraws);
	}

	void RenderHWUnchanged(benchmark::State& state)
	{
		const std::string cache = CacheDir("hw");
		GSDeviceVK* dev = Open(cache);
		if (!dev)
		{
			state.SkipWithError("no lavapipe device");
			return;
		}
		GSTexture* rt = dev->CreateRenderTarget(64, 64, GSTexture::Format::Color);
		DrawSetup d(rt);
		// There is no warm-up draw, so the first call of the loop also pays for setting the state;
		// the calls after it pass the same config again.
		for (auto _ : state)
		{
			for (int i = 0; i < kDraws; i++)
				dev->RenderHW(d.config);
		}
		dev->Recycle(rt);
		Close();
		std::filesystem::remove_all(cache);
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDraws);
	}

	// The timed loop includes Close(), just as the bare baseline destroys what it creates. For the
	// cold row it also includes emptying the cache directory.
	void CreateDevice(benchmark::State& state, bool warm)
	{
		const std::string cache = CacheDir(warm ? "warm" : "cold");
		// An untimed creation fills the cache, so that even the first timed one finds it warm. If
		// it fails, the loop fails the same way and reports it.
		if (warm && Open(cache))
			Close();
		for (auto _ : state)
		{
			if (!warm)
			{
				// Without this, a second iteration would find the cache that the first one wrote.
				std::filesystem::remove_all(cache);
				std::filesystem::create_directories(cache);
			}
			if (!Open(cache))
			{
				state.SkipWithError("no lavapipe device");
				break;
			}
			Close();
		}
		std::filesystem::remove_all(cache);
	}

	// An instance, the first physical device and a device with one queue, made
	// and destroyed straight through the loader.
	bool BareDevice()
	{
		// Static, so the library is opened once and stays loaded; later calls do not pay for
		// loading it.
		static void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
		if (!lib)
			return false;
		auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
		// No instance exists yet, so this entry point is looked up with a null one. The others
		// below need the instance.
		auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
		VkApplicationInfo app{};
		app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
		app.apiVersion = VK_API_VERSION_1_1;
		VkInstanceCreateInfo ici{};
		ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
		ici.pApplicationInfo = &app;
		VkInstance instance = VK_NULL_HANDLE;
		if (!createInstance || createInstance(&ici, nullptr, &instance) != VK_SUCCESS)
			return false;
		auto get = [&](const char* name) { return gipa(instance, name); };
		auto destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance"));
		auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get("vkEnumeratePhysicalDevices"));
		auto createDevice = reinterpret_cast<PFN_vkCreateDevice>(get("vkCreateDevice"));
		auto destroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(get("vkDestroyDevice"));
		// There is room for one device. With several present the call returns VK_INCOMPLETE, a
		// positive code, which >= VK_SUCCESS accepts; with none, count becomes 0 and the test
		// fails.
		uint32_t count = 1;
		VkPhysicalDevice physical = VK_NULL_HANDLE;
		bool ok = enumerate(instance, &count, &physical) >= VK_SUCCESS && count == 1;
		if (ok)
		{
			const float priority = 1.0f;
			// queueFamilyIndex stays 0 from the zero initialisation, so the queue comes from the
			// first family.
			VkDeviceQueueCreateInfo qci{};
			qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
			qci.queueCount = 1;
			qci.pQueuePriorities = &priority;
			VkDeviceCreateInfo dci{};
			dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
			dci.queueCreateInfoCount = 1;
			dci.pQueueCreateInfos = &qci;
			VkDevice device = VK_NULL_HANDLE;
			ok = createDevice(physical, &dci, nullptr, &device) == VK_SUCCESS;
			if (ok)
				destroyDevice(device, nullptr);
		}
		// Reached whether or not a device was made. The instance has to outlive the device, so it
		// goes last.
		destroyInstance(instance, nullptr);
		return ok;
	}

	void CreateBareDevice(benchmark::State& state)
	{
		// This row does not go through Open(), so it has to choose the driver itself.
		envsw::set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
		for (auto _ : state)
			if (!BareDevice())
			{
				state.SkipWithError("no lavapipe device");
				break;
			}
	}

	// CreateInFreshProcess passes this switch and main compares against it.
	constexpr const char* kFreshSwitch = "--create-device-in-this-process";

	// In the new process: two creations, their milliseconds on one line.
	int CreateInThisProcess()
	{
		const std::string cache = CacheDir("fresh");
		// The first time is the cold one. The second creation finds what the first left in the
		// caches, so it is the warm one.
		double ms[2];
		for (double& m : ms)
		{
			const auto start = std::chrono::steady_clock::now();
			if (!Open(cache))
				return 1;
			// Read before Close(), so unlike in CreateDevice the teardown is not counted.
			m = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			Close();
		}
		std::filesystem::remove_all(cache);
		// The parent parses exactly these two numbers. A failed creation returns 1 earlier and
		// prints nothing.
		std::printf("%.3f %.3f\n", ms[0], ms[1]);
		return 0;
	}

	// Every iteration starts a new process that makes both creations; warm only selects which of
	// the two times is reported.
	void CreateInFreshProcess(benchmark::State& state, bool warm)
	{
		const std::filesystem::path mesa = CacheDir("mesa");
		for (auto _ : state)
		{
			// Emptied for each iteration, so the first creation in the child finds nothing in
			// Mesa's cache.
			std::filesystem::remove_all(mesa);
			std::filesystem::create_directories(mesa);
			// The path names this process by its number because popen runs the command through a
			// shell, where /proc/self/exe could mean the shell instead of this program.
			const std::string command = "MESA_SHADER_CACHE_DIR='" + mesa.string() + "' /proc/" + std::to_string(getpid()) +
										"/exe " + kFreshSwitch + " 2>/dev/null";
			FILE* p = popen(command.c_str(), "r");
			double ms[2] = {-1, -1};
			const bool read = p && std::fscanf(p, "%lf %lf", &ms[0], &ms[1]) == 2;
			// The pipe is closed before the result is judged, so the child is also reaped when its
			// output could not be read.
			const int status = p ? pclose(p) : -1;
			if (!read || status != 0)
			{
				state.SkipWithError("the new process made no lavapipe device");
				break;
			}
			// The library wants seconds: 250 ms is passed as 0.25.
			state.SetIterationTime((warm ? ms[1] : ms[0]) / 1000.0);
		}
		std::filesystem::remove_all(mesa);
	}

	BENCHMARK(MemcpyTexture)->Name("TextureUpdate/baseline");
	BENCHMARK(UpdateTexture)->Name("TextureUpdate/update");
	BENCHMARK(BareDraws)->Name("HWDraw/baseline");
	BENCHMARK(RenderHWUnchanged)->Name("HWDraw/render_hw");
	// The bare creation is registered under both the cold and the warm name, so each group has its
	// own baseline.
	BENCHMARK(CreateBareDevice)->Name("DeviceCreateCold/baseline")->Iterations(3)->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(CreateDevice, cold, false)->Name("DeviceCreateCold/device")->Iterations(1)->Unit(benchmark::kMillisecond);
	BENCHMARK(CreateBareDevice)->Name("DeviceCreateWarm/baseline")->Iterations(3)->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(CreateDevice, warm, true)->Name("DeviceCreateWarm/device")->Iterations(3)->Unit(benchmark::kMillisecond);
	// UseManualTime makes the row report what SetIterationTime was given, leaving out the start of
	// the process and the pipe.
	BENCHMARK_CAPTURE(CreateInFreshProcess, cold, false)
		->Name("DeviceCreateFreshCold/device")
		->UseManualTime()
		->Iterations(3)
		->Unit(benchmark::kMillisecond);
	BENCHMARK_CAPTURE(CreateInFreshProcess, warm, true)
		->Name("DeviceCreateFreshWarm/device")
		->UseManualTime()
		->Iterations(3)
		->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
	// Has to come before the benchmark library sees the arguments: it does not know this switch,
	// and ReportUnrecognizedArguments would end the program.
	if (argc == 2 && std::strcmp(argv[1], kFreshSwitch) == 0)
		return CreateInThisProcess();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
