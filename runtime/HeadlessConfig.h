#pragma once
// Environment-driven settings of the run loop, read once on first use.

#include <cstdint>
#include <string>

struct HeadlessConfig
{
	// The runtime opens no window of its own.
	bool headless = false;
	// KW2X_HEADLESS: nor does anyone else, and no sound device is opened.
	bool noDevices = false;
	std::string shotsFolder;
	int32_t intervalSeconds = 5;
	int32_t timeLimitSeconds = 0; // 0 = no limit
};
const HeadlessConfig& headlessConfig();
// Reads the environment again (tests change it between runs).
HeadlessConfig readHeadlessConfig();
// The host's window is the game's, so the runtime opens none of its own: the
// same as KW2X_HEADLESS beginning with "1". Set before the runtime is made.
void setHostOwnsWindow(bool owns);
