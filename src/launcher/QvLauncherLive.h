#pragma once
// The file chooser answers on its own thread and may answer after its
// launcher has closed; it touches a launcher state only while that state is
// registered here.

#include <functional>

struct QvLauncherState;

class QvLauncherLive
{
public:
	explicit QvLauncherLive(QvLauncherState* state);
	~QvLauncherLive();
	QvLauncherLive(const QvLauncherLive&) = delete;
	QvLauncherLive& operator=(const QvLauncherLive&) = delete;

	// Runs fn on the state while it is registered; false when it is gone.
	static bool with(void* state, const std::function<void(QvLauncherState&)>& fn);

private:
	QvLauncherState* m_state;
};
