/*
 * Runs the installation checks in sequence, counting failures and turning the total into exit code
 * 0 or 1. Settings are written and read back in a private temporary folder, which is removed on
 * return; then defaults, input and the rejection of a missing disc image are tested. The user's
 * real settings are only read, to report on their disc and to render the launcher.
 */
#include "src/QvSelfTest.h"

#include "src/QvDiscCheck.h"
#include "src/QvSettings.h"
#include "src/input/QvInputScript.h"
#include "src/input/QvInputState.h"
#include "src/launcher/QvLauncher.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace
{
	QvSettings sampleSettings()
	{
		QvSettings s;
		s.windowMode = QvWindowFullscreen;
		s.fpsLimit = 144;
		s.upscale = 4;
		s.aspect = QvAspect4x3;
		s.fieldOfView = 100.0f;
		s.weaponFieldOfView = 85.0f;
		s.mouseSensitivity = 2.5f;
		s.invertY = true;
		s.isoPath = "C:/games/Brontal (USA).iso";
		return s;
	}

	// A folder of our own under the temporary folder, so that nothing another
	// user put there is read, replaced or deleted.
	std::filesystem::path makePrivateFolder()
	{
		// mkdtemp replaces the six X characters in place, so tmpl holds the real folder name
		// afterwards.
		std::string tmpl = (std::filesystem::temp_directory_path() / "brontal-selftest.XXXXXX").string();
		if (!::mkdtemp(tmpl.data()))
		{
			throw std::filesystem::filesystem_error("mkdtemp", std::filesystem::path(tmpl),
				std::error_code(errno, std::generic_category()));
		}
		return tmpl;
	}
} // namespace

int qvRunSelfTest()
{
	int failures = 0;
	const std::filesystem::path folder = makePrivateFolder();
	// Declared right after the folder is made, so every later return removes it; the error code
	// keeps remove_all from throwing inside the destructor.
	struct Cleanup
	{
		std::filesystem::path folder;
		~Cleanup()
		{
			std::error_code ec;
			std::filesystem::remove_all(folder, ec);
		}
	} cleanup{folder};

	const QvSettings sample = sampleSettings();
	const std::filesystem::path ini = folder / "qv_selftest.ini";
	if (!qvSaveSettings(ini, sample))
	{
		std::fprintf(stderr, "[selftest] FAIL: save config\n");
		++failures;
	}
	const QvSettings back = qvLoadSettings(ini);
	// Exact comparison works for these floats because 2.5, 100 and 85 are short in both binary and
	// decimal, so the text form loses nothing.
	if (back.windowMode != sample.windowMode || back.fpsLimit != 144 || back.upscale != 4 || back.aspect != sample.aspect ||
		back.mouseSensitivity != 2.5f || !back.invertY || back.isoPath != sample.isoPath || back.fieldOfView != 100.0f ||
		back.weaponFieldOfView != 85.0f)
	{
		std::fprintf(stderr, "[selftest] FAIL: config round-trip\n");
		++failures;
	}
	std::filesystem::remove(ini);

	const std::filesystem::path missingIni = folder / "qv_missing.ini";
	const QvSettings defaults = qvLoadSettings(missingIni);
	if (defaults.windowMode != QvWindowBorderless || defaults.fpsLimit != 0)
	{
		std::fprintf(stderr, "[selftest] FAIL: defaults\n");
		++failures;
	}

	qvInputInit(missingIni);
	failures += qvInputSelfTest();

	QvSettings real = qvLoadSettings(qvSettingsPath());
	// The result for the user's own disc is printed but not counted as a failure.
	if (!real.isoPath.empty())
		std::printf("[selftest] disc: %s\n", qvCheckDiscImage(real.isoPath).message.c_str());

	if (qvCheckDiscImage(folder / "qv_missing.iso").usable)
	{
		std::fprintf(stderr, "[selftest] FAIL: missing disc accepted\n");
		++failures;
	}

	const std::filesystem::path work = std::filesystem::current_path() / "work";
	const std::filesystem::path png = work / "launcher.png";
	std::error_code ec;
	std::filesystem::create_directories(work, ec);
	// A failed render is reported as unavailable and leaves the exit code alone.
	const bool rendered = qvRenderLauncherOffscreen(real, png.string());
	std::printf("[selftest] launcher render -> %s: %s\n", png.string().c_str(), rendered ? "ok" : "unavailable");

	std::printf("[selftest] %s (%d failures)\n", failures == 0 ? "passed" : "FAILED", failures);
	std::fflush(stdout);
	return failures == 0 ? 0 : 1;
}
