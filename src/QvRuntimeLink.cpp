#include "src/QvRuntimeLink.h"

#include "src/QvUnavailable.h"
#include "src/input/QvInputState.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace
{
	QvRuntimeFactory g_factory = nullptr;
	std::atomic<QvRuntimeLink*> g_runtime{nullptr};
	std::atomic<int> g_frameRate{60};
} // namespace

std::unique_ptr<QvRuntimeLink> qvCreateRuntime(std::string* error)
{
	if (g_factory)
		return g_factory(error);
	return qvCreateKw2Runtime(error);
}

void qvSetRuntimeFactoryForTesting(QvRuntimeFactory factory)
{
	g_factory = factory;
}

void qvPublishRuntime(QvRuntimeLink* runtime)
{
	QvRuntimeLink* expected = nullptr;
	g_runtime.compare_exchange_strong(expected, runtime);
}

QvRuntimeLink* qvPublishedRuntime()
{
	return g_runtime.load();
}

double qvRuntimeGuestSeconds()
{
	QvRuntimeLink* rt = g_runtime.load();
	if (!rt)
		return 0.0;
	return static_cast<double>(rt->vblankCount()) / static_cast<double>(qvGuestFrameRate());
}

void qvSetGuestFrameRate(int requested, int refresh)
{
	int rate = requested;
	if (rate < 1)
		rate = refresh < 1 ? 60 : refresh;
	rate = std::clamp(rate, 30, 480);
	g_frameRate = rate;
	if (QvRuntimeLink* rt = g_runtime.load())
		rt->setVblankRate(rate);
	std::printf("[qv] guest vblank / frame rate: %d Hz\n", rate);
}

int qvGuestFrameRate()
{
	return g_frameRate.load();
}
