// Under the leak checker the Vulkan driver and the validation layer stay mapped
// to the end (they are opened once more, never to be unloaded), so that what
// they keep for the process is attributed to them and not to our code.

#include <dlfcn.h>
#include <initializer_list>

namespace
{
	struct KeepVulkanLibrariesMapped
	{
		KeepVulkanLibrariesMapped()
		{
			for (const char* lib : {"libvulkan.so.1", "libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
				dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
		}
	} s_keep_vulkan_libraries_mapped;
} // namespace

// Allocations the driver, its compiler and the layer hold until exit.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libVkLayer_khronos_validation.so\nleak:libvulkan.so.1\n";
}

// The driver, its LLVM compiler and the layer are not built for the race detector: their own
// threads' locking is invisible to it, and so is the order they take their locks in.
extern "C" const char* __tsan_default_suppressions()
{
	return "called_from_lib:libvulkan_lvp.so\nrace:libvulkan_lvp.so\nrace:libVkLayer_khronos_validation.so\n"
		   "race:libLLVM\ndeadlock:libvulkan_lvp.so\ndeadlock:libVkLayer_khronos_validation.so\ndeadlock:libLLVM\n";
}

// As the race detector counts them, the driver's compiler threads come to hold more
// locks at once than its lock-order table takes after a few dozen pipelines, and it
// then stops the process: lock-order checking cannot follow those threads.
extern "C" const char* __tsan_default_options()
{
	return "detect_deadlocks=0";
}
