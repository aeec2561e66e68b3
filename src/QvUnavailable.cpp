#include "src/QvUnavailable.h"

#include "src/QvGameIdentity.h"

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

namespace
{
	// An override applies only to the release chosen at boot.
	void applyFor(uint8_t region, const char* what)
	{
		if (qvChosenRegion() == region)
			notAvailable(what);
	}
} // namespace

void qvApplyWeaponOverridesUs(KW2Runtime&)
{
	applyFor(QvRegionUs, "the next/previous weapon hook");
}

void qvApplyWeaponOverridesPal(KW2Runtime&)
{
	applyFor(QvRegionPal, "the next/previous weapon hook");
}

void qvApplyGameOverridesUs(KW2Runtime&)
{
	applyFor(QvRegionUs, "the game hooks");
}

void qvApplyGameOverridesPal(KW2Runtime&)
{
	applyFor(QvRegionPal, "the game hooks");
}

bool qvSelectVuBackends(std::string*)
{
	// The runtime carries its own VU interpreter, which runs in its place.
	notAvailable("the VU recompiler");
	return true;
}

void qvSetVuRuntime(QvRuntimeLink*) {}

bool qvIpuBridgeInit()
{
	notAvailable("the IPU bridge (movie playback)");
	return false;
}

void qvMovieHooksInstall(QvRuntimeLink*) {}

bool qvAudioInit(bool)
{
	notAvailable("audio output");
	return false;
}

void qvAudioSetContext(QvRuntimeLink*) {}
void qvAudioShutdown() {}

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

void qvInstallGameplayHooks(QvRuntimeLink*)
{
	notAvailable("the gameplay hooks (text entry, mouse aim)");
}

void qvInstallTimeFixHooks(QvRuntimeLink*)
{
	notAvailable("the frame-rate fixes");
}

void qvInstallPostProcessHooks(QvRuntimeLink*)
{
	notAvailable("the post-process switches");
}

void qvApplyFovSettings(float, float)
{
	notAvailable("the field-of-view settings");
}

void qvInstallWideHooks(QvRuntimeLink*)
{
	notAvailable("the ultrawide hooks");
}

void qvInstallPromptHooks(QvRuntimeLink*)
{
	notAvailable("the button-prompt hooks");
}

void qvInstallIntroSkipHooks(QvRuntimeLink*)
{
	notAvailable("the intro and logo skip");
}
