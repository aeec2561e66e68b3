#include "common/WindowInfo.h"

#include "common/Log.h"
#include "common/SDLFunctions.h"

std::optional<float> GetMonitorRefreshRate(const WindowInfo& wi)
{
	if (wi.type != WindowInfo::Type::Win32 || !wi.window_handle)
		return std::nullopt;
	// A window handle means the process has SDL loaded; never load it from here.
	const SDLFunctions* sdl = SDLFunctions::Get(false);
	if (!sdl)
		return std::nullopt;

	SDL_Window* window = static_cast<SDL_Window*>(wi.window_handle);
	const int display = sdl->GetWindowDisplayIndex(window);
	if (display < 0)
	{
		if (Log::GetMaxLevel() >= LOGLEVEL_ERROR)
			Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "{}() failed: {}", "SDL_GetWindowDisplayIndex", display);
		return std::nullopt;
	}
	// The current mode first, then the desktop's; a rate of 0 or 1 means unknown.
	SDL_DisplayMode mode = {};
	if (sdl->GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 1)
		return static_cast<float>(mode.refresh_rate);
	mode = {};
	if (sdl->GetDesktopDisplayMode(display, &mode) == 0 && mode.refresh_rate > 1)
		return static_cast<float>(mode.refresh_rate);
	return std::nullopt;
}
