/*
 * Reports an error on the log and, where SDL has a video driver that can show windows, in a
 * message box too.
 */
#include "src/QvMessageBox.h"

#include "common/Log.h"

#include <cstdio>
#include <cstring>

bool qvDisplayExists()
{
	const bool wasInit = SDL_WasInit(SDL_INIT_VIDEO) != 0;
	if (!wasInit && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
		return false;
	const char* driver = SDL_GetCurrentVideoDriver();
	const bool real = driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0 &&
					  std::strcmp(driver, "evdev") != 0;
	// Only a start made by this check is undone; video that was already running stays up.
	if (!wasInit)
		SDL_QuitSubSystem(SDL_INIT_VIDEO);
	return real;
}

void qvShowErrorBox(const std::string& title, const std::string& text, SDL_Window* parent)
{
	Log::ErrorPrintf("[qv] message box: %s\n", text.c_str());
	std::fflush(stderr);
	if (qvDisplayExists())
		SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), parent);
}
