/*
 * One lock guards the list of registered states, so a state cannot be withdrawn while a callback
 * is working on it.
 */
#include "src/launcher/QvLauncherLive.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
	std::mutex g_liveLock;
	std::vector<QvLauncherState*> g_live;
} // namespace

QvLauncherLive::QvLauncherLive(QvLauncherState* state) : m_state(state)
{
	std::lock_guard lock(g_liveLock);
	g_live.push_back(state);
}

QvLauncherLive::~QvLauncherLive()
{
	std::lock_guard lock(g_liveLock);
	g_live.erase(std::remove(g_live.begin(), g_live.end(), m_state), g_live.end());
}

bool QvLauncherLive::with(void* state, const std::function<void(QvLauncherState&)>& fn)
{
	std::lock_guard lock(g_liveLock);
	auto it = std::find(g_live.begin(), g_live.end(), static_cast<QvLauncherState*>(state));
	if (it == g_live.end())
		return false;
	// Runs under the lock, which is not recursive: fn must not call with() or create or destroy a
	// QvLauncherLive.
	fn(**it);
	return true;
}
