/*
 * Combines environment switches with the host's window flag into run-loop settings; headlessConfig
 * keeps its first reading for the whole process, so setHostOwnsWindow has to be called before it.
 */
#include "runtime/HeadlessConfig.h"

#include "common/EnvironmentSwitches.h"

#include <atomic>

namespace
{
	std::atomic<bool> s_hostOwnsWindow{false};
}

void setHostOwnsWindow(bool owns)
{
	s_hostOwnsWindow.store(owns);
}

HeadlessConfig readHeadlessConfig()
{
	HeadlessConfig c;
	c.noDevices = envsw::firstCharIs("KW2X_HEADLESS", '1');
	c.headless = c.noDevices || s_hostOwnsWindow.load();
	c.shotsFolder = envsw::value("KW2X_HEADLESS_SHOTS").value_or("");
	const int64_t interval = envsw::integer("KW2X_HEADLESS_INTERVAL", 5);
	// An interval below 1 becomes 1 second, but a time limit below 1 becomes 0.
	c.intervalSeconds = interval < 1 ? 1 : static_cast<int32_t>(interval > 0x7fffffff ? 0x7fffffff : interval);
	const int64_t limit = envsw::integer("KW2X_HEADLESS_SECONDS", 0);
	c.timeLimitSeconds = limit < 1 ? 0 : static_cast<int32_t>(limit > 0x7fffffff ? 0x7fffffff : limit);
	return c;
}

const HeadlessConfig& headlessConfig()
{
	static const HeadlessConfig config = readHeadlessConfig();
	return config;
}
