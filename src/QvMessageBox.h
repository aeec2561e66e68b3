#pragma once

#include <SDL.h>

#include <string>

// An error message for the user: always on standard error (which is the log
// once the log file is open), and in an SDL message box when a display exists.
void qvShowErrorBox(const std::string& title, const std::string& text, SDL_Window* parent = nullptr);
bool qvDisplayExists();
