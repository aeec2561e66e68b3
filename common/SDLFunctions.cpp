/*
 * Looks up SDL2 with dlopen and fills one table of function pointers that all callers share. The
 * mutex covers the lookup; once it has succeeded the table is not written again, so callers can
 * use the returned pointer without the lock. The display check reads only the environment and
 * needs no SDL.
 */
#include "common/SDLFunctions.h"

#include "common/EnvironmentSwitches.h"

#include <dlfcn.h>
#include <mutex>

namespace
{
	std::mutex s_mutex;
	bool s_loaded = false;
	SDLFunctions s_functions;

	constexpr const char* kLibraryName = "libSDL2-2.0.so.0";

	// Only the four calls tested at the end are required. The Vulkan entries and GetError may be
	// null even when this succeeds, so callers check them before use.
	bool Resolve(void* handle)
	{
		s_functions.ShowMessageBox = reinterpret_cast<decltype(s_functions.ShowMessageBox)>(dlsym(handle, "SDL_ShowMessageBox"));
		s_functions.GetWindowDisplayIndex = reinterpret_cast<decltype(s_functions.GetWindowDisplayIndex)>(dlsym(handle, "SDL_GetWindowDisplayIndex"));
		s_functions.GetCurrentDisplayMode = reinterpret_cast<decltype(s_functions.GetCurrentDisplayMode)>(dlsym(handle, "SDL_GetCurrentDisplayMode"));
		s_functions.GetDesktopDisplayMode = reinterpret_cast<decltype(s_functions.GetDesktopDisplayMode)>(dlsym(handle, "SDL_GetDesktopDisplayMode"));
		s_functions.Vulkan_GetInstanceExtensions =
			reinterpret_cast<decltype(s_functions.Vulkan_GetInstanceExtensions)>(dlsym(handle, "SDL_Vulkan_GetInstanceExtensions"));
		s_functions.Vulkan_CreateSurface = reinterpret_cast<decltype(s_functions.Vulkan_CreateSurface)>(dlsym(handle, "SDL_Vulkan_CreateSurface"));
		s_functions.GetError = reinterpret_cast<decltype(s_functions.GetError)>(dlsym(handle, "SDL_GetError"));
		return s_functions.ShowMessageBox && s_functions.GetWindowDisplayIndex && s_functions.GetCurrentDisplayMode &&
			   s_functions.GetDesktopDisplayMode;
	}
} // namespace

const SDLFunctions* SDLFunctions::Get(bool load)
{
	std::lock_guard lock(s_mutex);
	// Only success is remembered; after a failure the next call searches again.
	if (s_loaded)
		return &s_functions;
	// RTLD_NOLOAD gives a handle only if the library is already in the process, so this attempt
	// loads nothing.
	void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_NOLOAD);
	if (!handle && load)
		handle = dlopen(kLibraryName, RTLD_NOW);
	if (!handle)
		return nullptr;
	// The handle stays open for the rest of the run.
	s_loaded = Resolve(handle);
	return s_loaded ? &s_functions : nullptr;
}

bool SDLFunctions::HasDisplay()
{
	if (envsw::isWord("SDL_VIDEODRIVER", "dummy", true) || envsw::isWord("SDL_VIDEODRIVER", "offscreen", true))
		return false;
	const auto x11 = envsw::value("DISPLAY");
	const auto wayland = envsw::value("WAYLAND_DISPLAY");
	// A variable that is set but empty counts as no display.
	return (x11 && !x11->empty()) || (wayland && !wayland->empty());
}
