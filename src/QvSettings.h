#pragma once
// The user's settings, "brontal.ini" beside the executable.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum QvWindowMode : int32_t
{
	QvWindowWindowed = 0,
	QvWindowBorderless = 1,
	QvWindowFullscreen = 2,
	QvWindowMode_Count,
};

enum QvRendererKind : int32_t
{
	QvRendererD3D11 = 0,
	QvRendererD3D12 = 1,
	QvRendererVulkan = 2,
	QvRendererKind_Count,
};

enum QvAspectMode : int32_t
{
	QvAspect16x9 = 0,
	QvAspect4x3 = 1,
	QvAspectStretch = 2,
	QvAspectAuto = 3,
	QvAspect21x9 = 4,
	QvAspect32x9 = 5,
	QvAspectMode_Count,
};

struct QvSettings
{
	int32_t windowMode = QvWindowBorderless;
	int32_t width = 0;
	int32_t height = 0;
	bool vsync = false;
	bool showFps = false;
	int32_t fpsLimit = 0;
	int32_t threadedGraphics = -1;
	int32_t renderer = QvRendererD3D11;
	int32_t upscale = 0;
	int32_t aspect = QvAspect16x9;
	int32_t anisotropy = 16;
	bool fxaa = false;
	bool smaa = true;
	float smaaThreshold = 0.2f;
	bool textureReplacement = true;
	bool bilinear = true;
	bool sharpScaling = true;
	int32_t sharpen = 30;
	// The settings file names these: the user's choice, not the default.
	bool smaaChosen = false;
	bool sharpenChosen = false;
	bool sharpScalingChosen = false;
	bool noiseFilter = false;
	bool motionBlur = false;
	bool glow = false;
	bool lensBlur = false;
	float renderDistance = 1.0f;
	float lodScale = 1.0f;
	float fieldOfView = 0.0f;
	float weaponFieldOfView = 0.0f;
	float mouseSensitivity = 1.0f;
	bool invertY = false;
	bool rawMouse = true;
	bool aimHold = true;
	bool sprintToggle = false;
	bool buttonPromptsAuto = true;
	float stickDeadzone = 0.15f;
	float stickRange = 1.33f;
	int32_t masterVolume = 100;
	bool skipIntro = false;
	bool skipLogos = false;
	std::string isoPath;
	bool showLauncher = true;
};

using QvSettingsMap = std::map<std::string, std::string>;

// One key and value line of "brontal.ini", under the section it stands in.
struct QvSettingsFileEntry
{
	std::string section;
	std::string key;
	std::string value;
};

// The one reader of "brontal.ini": its key and value lines in file order, for
// the settings and the key bindings alike. Lines are trimmed; blank lines and
// lines beginning with ";" are comments (a "#" begins a key: it names a key
// of the keyboard). "[name]" opens the section "name"; any other line
// beginning with "[" closes the current one, and lines after it belong to no
// section until the next. Lines before the first section line stand in the
// unnamed section. Nothing when the file cannot be read.
std::optional<std::vector<QvSettingsFileEntry>> qvReadSettingsFile(const std::filesystem::path& path);
// The full keys (section, full stop, key) of one load; a later line wins.
QvSettingsMap qvSettingsMapOf(const std::vector<QvSettingsFileEntry>& entries);

QvSettings& qvSettings();
std::filesystem::path qvSettingsPath();
// Tests point the settings path somewhere private; empty restores the default.
void qvSetSettingsPathForTesting(const std::filesystem::path& path);
// The folder of the running executable (where the settings, the log and the
// work folders live).
std::filesystem::path qvExecutableFolder();

QvSettings qvLoadSettings(const std::filesystem::path& path);
std::optional<std::string> qvSettingsLookup(const QvSettingsMap& map, const std::string& fullKey);
bool qvParseBool(const std::string& text, bool current);
void qvApplySettingsEnvOverrides(QvSettings& settings);
bool qvSaveSettings(const std::filesystem::path& path, const QvSettings& settings);

// Name tables of the enumerations; the name of an unknown value is the first row's.
const char* qvWindowModeName(int32_t value);
const char* qvRendererName(int32_t value);
const char* qvAspectName(int32_t value);
std::optional<int32_t> qvAspectFromName(const std::string& name);
