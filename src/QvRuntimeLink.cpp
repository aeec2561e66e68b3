/*
 * Keeps the process-wide path set, the guest frame rate and a non-owning pointer to the published
 * runtime. Before a runtime is published, paths and rate are only stored here; afterwards each
 * change is also passed on to it. The pointer and the rate are atomic, and a mutex guards the
 * stored path set.
 */
#include "src/QvRuntimeLink.h"

#include "common/Log.h"

void qvFrameTimingStart();

#include "src/QvShellCalls.h"
#include "src/input/QvInputState.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace
{
	QvRuntimeFactory g_factory = nullptr;
	std::atomic<QvRuntimeLink*> g_runtime{nullptr};
	std::atomic<int> g_frameRate{60};

	std::mutex g_pathsLock;
	std::optional<QvRuntimePaths> g_paths;

	std::filesystem::path normal(const std::filesystem::path& p)
	{
		if (p.empty())
			return p;
		std::error_code ec;
		std::filesystem::path abs = std::filesystem::absolute(p, ec);
		return (ec ? p : abs).lexically_normal();
	}
} // namespace

QvRuntimePaths qvRuntimePaths()
{
	// A published runtime that keeps its own set takes precedence, since its paths may have
	// changed after the stored copy was made.
	if (QvRuntimeLink* rt = g_runtime.load())
	{
		if (auto current = rt->currentPaths())
			return *current;
	}
	std::lock_guard lock(g_pathsLock);
	if (!g_paths)
	{
		std::error_code ec;
		std::filesystem::path base = std::filesystem::current_path(ec);
		if (ec)
			base = ".";
		base = base.lexically_normal();
		g_paths = QvRuntimePaths{{}, base, base, base, base / "mc0", {}};
	}
	return *g_paths;
}

void qvApplyRuntimePaths(const QvRuntimePaths& in)
{
	QvRuntimePaths p{normal(in.elfPath), normal(in.baseFolder), normal(in.hostFolder), normal(in.discFolder),
		normal(in.memoryCardFolder), normal(in.discImage)};
	if (p.baseFolder.empty())
		p.baseFolder = p.elfPath.parent_path();
	if (p.hostFolder.empty())
		p.hostFolder = p.baseFolder;
	if (p.discFolder.empty())
		p.discFolder = p.baseFolder;
	if (p.memoryCardFolder.empty())
		p.memoryCardFolder = p.baseFolder / "mc0";
	{
		// The inner scope releases the lock before the runtime is called with the new paths.
		std::lock_guard lock(g_pathsLock);
		g_paths = p;
	}
	if (QvRuntimeLink* rt = g_runtime.load())
		rt->applyPaths(p);
}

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
	// The exchange succeeds only while the pointer is null, so the first runtime published stays
	// and later calls change nothing.
	QvRuntimeLink* expected = nullptr;
	g_runtime.compare_exchange_strong(expected, runtime);
}

QvRuntimeLink* qvPublishedRuntime()
{
	return g_runtime.load();
}

double qvRuntimeGuestSeconds()
{
	// With a vblank count, 120 vblanks at 60 Hz give 2.0 seconds; without one, SDL's millisecond
	// clock stands in.
	QvRuntimeLink* rt = g_runtime.load();
	const std::optional<uint64_t> vblanks = rt ? rt->vblankCount() : std::nullopt;
	if (!vblanks)
		return static_cast<double>(SDL_GetTicks64()) / 1000.0;
	return static_cast<double>(*vblanks) / static_cast<double>(qvGuestFrameRate());
}

void qvSetGuestFrameRate(int requested, int refresh)
{
	int rate = requested;
	// A request of 0 on a 144 Hz display gives 144; with no known refresh either it gives 60, and
	// 1000 is cut to 480.
	if (rate < 1)
		rate = refresh < 1 ? 60 : refresh;
	rate = std::clamp(rate, 30, 480);
	g_frameRate = rate;
	if (QvRuntimeLink* rt = g_runtime.load())
		rt->setVblankRate(rate);
	Log::InfoPrintf("[qv] guest vblank / frame rate: %d Hz\n", rate);
	qvFrameTimingStart();
}

int qvGuestFrameRate()
{
	return g_frameRate.load();
}
