#include "src/QvUnavailable.h"

#include "src/QvGameIdentity.h"

#include <atomic>
#include <cstdio>

namespace
{
	void notAvailable(const char* what)
	{
		std::fprintf(stderr, "[qv] %s is not available in this build\n", what);
	}
} // namespace

void qvRegisterUsFunctionTable()
{
	// No translated code of the releases in this build: the table stays empty.
}

bool qvHardwareGSAvailable()
{
	return false;
}

bool qvAttachHardwareGS(QvRuntimeLink*, void*, int, int, const QvSettings&, std::string* error)
{
	if (error)
		*error = "the hardware renderer (GS bridge) is not available in this build";
	return false;
}

void qvResizeHardwareGS(int, int) {}
void qvShutdownHardwareGS() {}

void qvSetShotDirectory(const std::string&, int)
{
	notAvailable("the screenshot folder (GS bridge)");
}

namespace
{
	std::atomic<float> g_wideAspectForGs{0.0f};
} // namespace

// The GS bridge is not built: the aspect is kept for it.
void qvgsSetAspectRatio(float aspect)
{
	g_wideAspectForGs.store(aspect < 0 ? 0.0f : aspect);
}
