#pragma once
// The few SDL calls the utilities make, looked up at run time so that the
// common library does not need SDL to be linked.

// Internal to the common library, which has SDL's headers but does not link it.
#include <SDL_messagebox.h>
#include <SDL_video.h>

struct SDLFunctions
{
	int (*ShowMessageBox)(const SDL_MessageBoxData* data, int* buttonid);
	int (*GetWindowDisplayIndex)(SDL_Window* window);
	int (*GetCurrentDisplayMode)(int displayIndex, SDL_DisplayMode* mode);
	int (*GetDesktopDisplayMode)(int displayIndex, SDL_DisplayMode* mode);
	// Optional: null when the SDL in the process was built without Vulkan.
	SDL_bool (*Vulkan_GetInstanceExtensions)(SDL_Window* window, unsigned int* count, const char** names);
	SDL_bool (*Vulkan_CreateSurface)(SDL_Window* window, void* instance, void* surface);
	// Optional too: what the last call that failed said.
	const char* (*GetError)();

	// The SDL the process already has loaded, or null. With load set, loads it
	// when it is not there yet.
	static const SDLFunctions* Get(bool load);

	// True when a window system is reachable (not the dummy or offscreen driver).
	static bool HasDisplay();
};
