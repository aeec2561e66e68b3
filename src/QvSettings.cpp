/*
 * Loads and saves the settings file through one table, kRows, in which each row ties a section and
 * key to a QvSettings field and a kind of text. Loading starts from the struct's defaults, parses
 * the file into a map, lets readRow convert each key found, adjusts for older files and applies
 * the environment last. Saving walks the same table through writeRow, adds the key bindings taken
 * from the existing file, and replaces that file as a whole. A setting therefore needs its field
 * and its row, and a new kind needs a case in both directions.
 */
#include "src/QvSettings.h"

#include "common/EnvironmentSwitches.h"
#include "common/FailureSeams.h"
#include "common/FileUtil.h"
#include "common/TextUtil.h"
#include "src/QvText.h"
#include "src/input/QvBindings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <new>
#include <sstream>
#include <unistd.h>

namespace
{
	struct QvEnumRow
	{
		int32_t value;
		const char* name;
	};

	// One row per value, in the enum's order, so a new value cannot go without its name.
	template <size_t N>
	constexpr bool rowsFollowEnum(const std::array<QvEnumRow, N>& rows)
	{
		for (size_t i = 0; i < N; i++)
		{
			if (rows[i].value != static_cast<int32_t>(i) || rows[i].name == nullptr)
				return false;
		}
		return true;
	}

	constexpr std::array<QvEnumRow, QvWindowMode_Count> kWindowModes = {
		{{QvWindowWindowed, "windowed"}, {QvWindowBorderless, "borderless"}, {QvWindowFullscreen, "fullscreen"}}};
	constexpr std::array<QvEnumRow, QvRendererKind_Count> kRenderers = {
		{{QvRendererD3D11, "d3d11"}, {QvRendererD3D12, "d3d12"}, {QvRendererVulkan, "vulkan"}}};
	constexpr std::array<QvEnumRow, QvAspectMode_Count> kAspects = {{{QvAspect16x9, "16:9"}, {QvAspect4x3, "4:3"},
		{QvAspectStretch, "stretch"}, {QvAspectAuto, "auto"}, {QvAspect21x9, "21:9"}, {QvAspect32x9, "32:9"}}};
	// A missing row also stops the build: the array would fill it with value 0 and a null name,
	// and the check rejects both a wrong value and a null name.
	static_assert(rowsFollowEnum(kWindowModes) && rowsFollowEnum(kRenderers) && rowsFollowEnum(kAspects));

	template <size_t N>
	const char* enumName(const std::array<QvEnumRow, N>& rows, int32_t value)
	{
		for (const QvEnumRow& row : rows)
		{
			if (row.value == value)
				return row.name;
		}
		return rows[0].name;
	}

	// Letter case is ignored, so "Borderless" and "borderless" both give 1. An unknown name gives
	// nothing, which lets the caller keep the value it has.
	template <size_t N>
	std::optional<int32_t> enumValue(const std::array<QvEnumRow, N>& rows, const std::string& name)
	{
		for (const QvEnumRow& row : rows)
		{
			if (TextUtil::EqualNoCase(row.name, name))
				return row.value;
		}
		return std::nullopt;
	}

	// Selects how a row's text is converted, and with it which member pointer of the row is used.
	enum class Kind
	{
		Bool,
		Int,         // clamped to [lo, hi]
		IntFloorZero, // below 1 becomes 0
		Float,       // clamped to [lo, hi]
		Fov,         // at or below 0 gives 0, else clamped
		WindowMode,
		Renderer,
		Aspect,
		Threaded,
		AimMode,
		SprintMode,
		ButtonPrompts,
		Text,
	};

	// Only the member pointer that fits the kind is set and the others are null, so readRow and
	// writeRow must choose by kind before using one. A Text row has none of them and stands for
	// isoPath directly. The limits matter only to the clamped kinds.
	struct QvSettingRow
	{
		const char* section;
		const char* key;
		Kind kind;
		bool QvSettings::*boolField;
		int32_t QvSettings::*intField;
		float QvSettings::*floatField;
		double lo;
		double hi;
	};

	constexpr QvSettingRow B(const char* s, const char* k, bool QvSettings::*f)
	{
		return {s, k, Kind::Bool, f, nullptr, nullptr, 0, 0};
	}
	constexpr QvSettingRow I(const char* s, const char* k, Kind kind, int32_t QvSettings::*f, double lo = 0, double hi = 0)
	{
		return {s, k, kind, nullptr, f, nullptr, lo, hi};
	}
	constexpr QvSettingRow F(const char* s, const char* k, Kind kind, float QvSettings::*f, double lo, double hi)
	{
		return {s, k, kind, nullptr, nullptr, f, lo, hi};
	}
	// For a bool written as one of two words. The kind decides which word means true: "Hold" for
	// AimMode, "Toggle" for SprintMode and "Auto" for ButtonPrompts.
	constexpr QvSettingRow W(const char* s, const char* k, Kind kind, bool QvSettings::*f)
	{
		return {s, k, kind, f, nullptr, nullptr, 0, 0};
	}

	// In the order the writer emits them.
	constexpr std::array kRows = {
		I("Display", "WindowMode", Kind::WindowMode, &QvSettings::windowMode),
		I("Display", "Width", Kind::IntFloorZero, &QvSettings::width),
		I("Display", "Height", Kind::IntFloorZero, &QvSettings::height),
		B("Display", "VSync", &QvSettings::vsync),
		I("Display", "FpsLimit", Kind::IntFloorZero, &QvSettings::fpsLimit),
		B("Display", "ShowFps", &QvSettings::showFps),
		I("Display", "ThreadedGraphics", Kind::Threaded, &QvSettings::threadedGraphics),
		I("Graphics", "Renderer", Kind::Renderer, &QvSettings::renderer),
		I("Graphics", "Upscale", Kind::Int, &QvSettings::upscale, 0, 8),
		I("Graphics", "Aspect", Kind::Aspect, &QvSettings::aspect),
		I("Graphics", "Anisotropy", Kind::Int, &QvSettings::anisotropy, 0, 16),
		B("Graphics", "FXAA", &QvSettings::fxaa),
		B("Graphics", "SMAA", &QvSettings::smaa),
		F("Graphics", "SmaaThreshold", Kind::Float, &QvSettings::smaaThreshold, 0.05, 0.5),
		B("Graphics", "TextureReplacement", &QvSettings::textureReplacement),
		B("Graphics", "Bilinear", &QvSettings::bilinear),
		B("Graphics", "SharpScaling", &QvSettings::sharpScaling),
		I("Graphics", "Sharpen", Kind::Int, &QvSettings::sharpen, 0, 100),
		B("Graphics", "NoiseFilter", &QvSettings::noiseFilter),
		B("Graphics", "MotionBlur", &QvSettings::motionBlur),
		B("Graphics", "Glow", &QvSettings::glow),
		B("Graphics", "LensBlur", &QvSettings::lensBlur),
		F("Graphics", "RenderDistance", Kind::Float, &QvSettings::renderDistance, 1, 16),
		F("Graphics", "LodScale", Kind::Float, &QvSettings::lodScale, 0.25, 16),
		F("Graphics", "FieldOfView", Kind::Fov, &QvSettings::fieldOfView, 60, 130),
		F("Graphics", "WeaponFieldOfView", Kind::Fov, &QvSettings::weaponFieldOfView, 50, 120),
		F("Input", "MouseSensitivity", Kind::Float, &QvSettings::mouseSensitivity, 0.05, 20),
		B("Input", "InvertY", &QvSettings::invertY),
		B("Input", "RawMouse", &QvSettings::rawMouse),
		W("Input", "AimMode", Kind::AimMode, &QvSettings::aimHold),
		W("Input", "SprintMode", Kind::SprintMode, &QvSettings::sprintToggle),
		W("Input", "ButtonPrompts", Kind::ButtonPrompts, &QvSettings::buttonPromptsAuto),
		F("Input", "StickDeadzone", Kind::Float, &QvSettings::stickDeadzone, 0, 0.9),
		F("Input", "StickRange", Kind::Float, &QvSettings::stickRange, 1, 1.5),
		I("Audio", "MasterVolume", Kind::Int, &QvSettings::masterVolume, 0, 100),
		B("Game", "SkipIntro", &QvSettings::skipIntro),
		B("Game", "SkipLogos", &QvSettings::skipLogos),
		QvSettingRow{"Paths", "ISO", Kind::Text, nullptr, nullptr, nullptr, 0, 0},
		B("Launcher", "Show", &QvSettings::showLauncher),
	};

	// Converts one value from the file into its field. The field still holds its default here, so
	// a case that assigns nothing leaves that default in force.
	void readRow(const QvSettingRow& row, const std::string& value, QvSettings& s)
	{
		switch (row.kind)
		{
			case Kind::Bool:
				s.*row.boolField = qvParseBool(value, s.*row.boolField);
				break;
			case Kind::Int:
				// Text without a leading number counts as 0 and is then clamped: Upscale=12 gives
				// 8, and Upscale=abc gives 0.
				s.*row.intField = std::clamp(std::atoi(value.c_str()), static_cast<int>(row.lo), static_cast<int>(row.hi));
				break;
			case Kind::IntFloorZero:
			{
				const int v = std::atoi(value.c_str());
				s.*row.intField = v < 1 ? 0 : v;
				break;
			}
			case Kind::Float:
			case Kind::Fov:
			{
				// NaN passes through a clamp, and an infinity is no setting anyone wrote.
				const double v = std::atof(value.c_str());
				// For FieldOfView with limits 60 and 130, 40 becomes 60 and 200 becomes 130, while
				// -1 becomes 0 instead of the lower limit. The value 0 has to be caught before the
				// clamp, which would raise it to 60.
				if (!std::isfinite(v))
					s.*row.floatField = QvSettings{}.*row.floatField;
				else if (row.kind == Kind::Fov && v <= 0)
					s.*row.floatField = 0.0f;
				else
					s.*row.floatField = static_cast<float>(std::clamp(v, row.lo, row.hi));
				break;
			}
			case Kind::WindowMode:
				if (auto v = enumValue(kWindowModes, value))
					s.*row.intField = *v;
				break;
			case Kind::Renderer:
				if (auto v = enumValue(kRenderers, value))
					s.*row.intField = *v;
				break;
			case Kind::Aspect:
				if (auto v = enumValue(kAspects, value))
					s.*row.intField = *v;
				break;
			case Kind::Threaded:
				// The field has three states: -1 for automatic, 0 for off and 1 for on. A word
				// that is neither "Auto" nor a known bool means off.
				if (TextUtil::EqualNoCase(value, "Auto"))
					s.*row.intField = -1;
				else
					s.*row.intField = qvParseBool(value, false) ? 1 : 0;
				break;
			case Kind::AimMode:
				// Everything except "Toggle" means hold, so a misspelt word gives the default.
				s.*row.boolField = !TextUtil::EqualNoCase(value, "Toggle");
				break;
			case Kind::SprintMode:
				// The reverse of AimMode: only "Toggle" sets the flag, and other text gives hold,
				// again the default.
				s.*row.boolField = TextUtil::EqualNoCase(value, "Toggle");
				break;
			case Kind::ButtonPrompts:
				// Both "Controller" and "0" turn automatic prompts off; other text leaves them on.
				s.*row.boolField = !(TextUtil::EqualNoCase(value, "Controller") || value == "0");
				break;
			case Kind::Text:
				s.isoPath = value;
				break;
		}
	}

	// The classic locale keeps the full stop as decimal sign whatever the global locale is. The
	// stream's default six significant digits write 1.33f as 1.33, without the float's rounding
	// tail.
	std::string formatFloat(float v)
	{
		std::ostringstream out;
		out.imbue(std::locale::classic());
		out << v;
		return out.str();
	}

	// The counterpart of readRow: each word written here must be one that readRow turns back into
	// the same value.
	std::string writeRow(const QvSettingRow& row, const QvSettings& s)
	{
		switch (row.kind)
		{
			case Kind::Bool:
				return s.*row.boolField ? "1" : "0";
			case Kind::Int:
			case Kind::IntFloorZero:
				return std::to_string(s.*row.intField);
			case Kind::Float:
			case Kind::Fov:
			{
				const float v = s.*row.floatField;
				// A NaN or infinity set while running is saved as the field's default, so the file
				// never holds one.
				return formatFloat(std::isfinite(v) ? v : QvSettings{}.*row.floatField);
			}
			case Kind::WindowMode:
				return enumName(kWindowModes, s.*row.intField);
			case Kind::Renderer:
				return enumName(kRenderers, s.*row.intField);
			case Kind::Aspect:
				return enumName(kAspects, s.*row.intField);
			case Kind::Threaded:
			{
				const int32_t v = s.*row.intField;
				return v < 0 ? "Auto" : (v != 0 ? "1" : "0");
			}
			case Kind::AimMode:
				return s.*row.boolField ? "Hold" : "Toggle";
			case Kind::SprintMode:
				return s.*row.boolField ? "Toggle" : "Hold";
			case Kind::ButtonPrompts:
				return s.*row.boolField ? "Auto" : "Controller";
			case Kind::Text:
				return s.isoPath;
		}
		return {};
	}

	// Gives for example "Graphics.FXAA", the form in which qvSettingsMapOf builds its keys. The
	// map compares exactly, so letter case in section and key matters.
	std::string fullKey(const QvSettingRow& row)
	{
		return std::string(row.section) + "." + row.key;
	}
} // namespace

const char* qvWindowModeName(int32_t value) { return enumName(kWindowModes, value); }
const char* qvRendererName(int32_t value) { return enumName(kRenderers, value); }
const char* qvAspectName(int32_t value) { return enumName(kAspects, value); }
std::optional<int32_t> qvAspectFromName(const std::string& name) { return enumValue(kAspects, name); }

// Created with the defaults on the first call; nothing is loaded here, so the caller assigns the
// loaded settings through the reference.
QvSettings& qvSettings()
{
	static QvSettings settings;
	return settings;
}

std::filesystem::path qvExecutableFolder()
{
	char buffer[4096];
	const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
	// readlink adds no terminator and cuts a long path without an error. A result that fills the
	// 4095 bytes offered may be cut, so it is treated like a failure and gives the working folder.
	if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buffer) - 1))
		return std::filesystem::path(".");
	buffer[n] = '\0';
	return std::filesystem::path(buffer).parent_path();
}

namespace
{
	std::filesystem::path g_settingsPathOverride;
}

std::filesystem::path qvSettingsPath()
{
	if (!g_settingsPathOverride.empty())
		return g_settingsPathOverride;
	return qvExecutableFolder() / "brontal.ini";
}

void qvSetSettingsPathForTesting(const std::filesystem::path& path)
{
	g_settingsPathOverride = path;
}

// Text that is none of the known words returns the caller's current value, so a damaged line does
// not flip a setting.
bool qvParseBool(const std::string& text, bool current)
{
	if (text == "1" || TextUtil::EqualNoCase(text, "true") || TextUtil::EqualNoCase(text, "on"))
		return true;
	if (text == "0" || TextUtil::EqualNoCase(text, "false") || TextUtil::EqualNoCase(text, "off"))
		return false;
	return current;
}

// Keeps a missing key apart from an empty value: "ISO=" gives an empty string, while no ISO line
// gives nothing.
std::optional<std::string> qvSettingsLookup(const QvSettingsMap& map, const std::string& key)
{
	auto it = map.find(key);
	if (it == map.end())
		return std::nullopt;
	return it->second;
}

// The two kinds of override treat bad text differently: an unknown QV_ASPECT leaves the aspect as
// it was, but a field of view variable that is present always replaces the setting, with 0 if its
// text is unusable.
void qvApplySettingsEnvOverrides(QvSettings& s)
{
	if (auto aspect = envsw::value("QV_ASPECT"))
	{
		if (auto v = enumValue(kAspects, *aspect))
			s.aspect = *v;
	}
	// Not a number, or an infinite one, gives the game's own view.
	auto fov = [](const char* name) {
		const double v = envsw::real(name, 0.0);
		return std::isfinite(v) && v > 0 ? static_cast<float>(v) : 0.0f;
	};
	if (envsw::present("QV_FOV"))
		s.fieldOfView = fov("QV_FOV");
	if (envsw::present("QV_WEAPON_FOV"))
		s.weaponFieldOfView = fov("QV_WEAPON_FOV");
}

std::optional<std::vector<QvSettingsFileEntry>> qvReadSettingsFile(const std::filesystem::path& path)
{
	std::ifstream in(path);
	if (!in)
		return std::nullopt;
	std::vector<QvSettingsFileEntry> entries;
	// An empty string is the unnamed section, whereas no value at all means that lines are being
	// skipped after a malformed section line.
	std::optional<std::string> section = std::string();
	std::string line;
	while (std::getline(in, line))
	{
		const std::string t = qvTrim(line);
		if (t.empty() || t[0] == ';')
			continue;
		if (t[0] == '[')
		{
			if (t.size() >= 2 && t.back() == ']')
				section = t.substr(1, t.size() - 2);
			else
				section.reset();
			continue;
		}
		// The first equals sign splits the line, so a path in the value may contain more of them.
		// Lines without one are dropped.
		const size_t eq = t.find('=');
		if (eq == std::string::npos || !section)
			continue;
		entries.push_back({*section, qvTrim(std::string_view(t).substr(0, eq)), qvTrim(std::string_view(t).substr(eq + 1))});
	}
	return entries;
}

QvSettingsMap qvSettingsMapOf(const std::vector<QvSettingsFileEntry>& entries)
{
	QvSettingsMap map;
	for (const QvSettingsFileEntry& e : entries)
		map[e.section + "." + e.key] = e.value;
	return map;
}

QvSettings qvLoadSettings(const std::filesystem::path& path)
{
	QvSettings s;
	if (const auto entries = qvReadSettingsFile(path))
	{
		const QvSettingsMap map = qvSettingsMapOf(*entries);
		for (const QvSettingRow& row : kRows)
		{
			// Rows whose key is absent keep the default from the struct, so a file may name just a
			// few settings.
			if (auto v = qvSettingsLookup(map, fullKey(row)))
				readRow(row, *v, s);
		}
		// Files of earlier versions: FXAA meant something else before SharpScaling
		// existed, and Sharpen 0 was the old default before SmaaThreshold.
		if (!map.count("Graphics.SharpScaling"))
			s.fxaa = false;
		// These flags record that the key is present, whatever its value. A save writes every row,
		// so all three are true when a saved file is loaded again.
		s.smaaChosen = map.count("Graphics.SMAA") != 0;
		s.sharpenChosen = map.count("Graphics.Sharpen") != 0;
		s.sharpScalingChosen = map.count("Graphics.SharpScaling") != 0;
		// An older file with Sharpen=0 is raised to 30 and no longer counts as the user's choice,
		// while Sharpen=50 stays. Saved files contain SmaaThreshold, so a 0 chosen later survives.
		if (!map.count("Graphics.SmaaThreshold") && s.sharpen == 0)
		{
			s.sharpen = 30;
			s.sharpenChosen = false;
		}
	}
	// Applied after the file so that the environment wins, and also when there is no file.
	qvApplySettingsEnvOverrides(s);
	return s;
}

namespace
{
	bool replaceFileContents(const std::filesystem::path& path, const std::string& text)
	{
		// The old file stays whole until the new one is complete: a write that
		// fails midway (a full disk) loses neither settings nor bindings. A
		// linked settings file is replaced where the link points.
		std::error_code ec;
		std::filesystem::path target = path;
		if (std::filesystem::is_symlink(path, ec))
		{
			// Resolving the link first keeps the link itself in place; replacing the given path
			// would put a plain file where the link was. If it cannot be resolved, the save fails
			// with nothing written.
			target = std::filesystem::weakly_canonical(path, ec);
			if (ec)
				return false;
		}
		// At most a few kilobytes per write, as a full disk may cut any of them short.
		return FileUtil::ReplaceFileContents(target.string(), ".tmp", text.data(), text.size(), 4096);
	}

	bool saveSettingsText(const std::filesystem::path& path, const QvSettings& s)
	{
		// The bindings are read from the file before it is replaced.
		const std::vector<std::pair<std::string, std::string>> bindings = qvLoadBindings(path);

		std::vector<std::string> lines;
		lines.push_back("; Brontal PC settings. Edited by the launcher; safe to edit by hand.");
		lines.push_back("");
		const char* section = nullptr;
		for (const QvSettingRow& row : kRows)
		{
			// A heading is written whenever the section differs from the previous row's, so rows
			// of one section must stay together in kRows or its heading would appear twice.
			if (!section || std::string_view(section) != row.section)
			{
				if (section)
					lines.push_back("");
				section = row.section;
				lines.push_back(std::string("[") + section + "]");
			}
			lines.push_back(std::string(row.key) + "=" + writeRow(row, s));
		}
		lines.push_back("");
		lines.push_back("[Bindings]");
		for (const char* comment : kQvBindingsComments)
			lines.push_back(comment);
		lines.push_back("Version=4");
		// Bindings are carried over as loaded, so saving the settings does not reset the keys.
		for (const auto& [key, target] : bindings)
			lines.push_back(key + "=" + target);

		// Lines end in CR LF on disk, so the file is the same as the Windows build's.
		std::string text;
		for (const std::string& line : lines)
		{
			text += line;
			text += "\r\n";
		}
		// Stands after the text is built and before the replacement, so a simulated shortage takes
		// the same way out as a real one, with the old file still whole.
		if (FailureSeams::shouldFail(FailureSeams::Kind::Allocation))
			throw std::bad_alloc();
		return replaceFileContents(path, text);
	}
} // namespace

bool qvSaveSettings(const std::filesystem::path& path, const QvSettings& s)
{
	// A save that cannot get the memory for its text fails before the old file is touched.
	try
	{
		return saveSettingsText(path, s);
	}
	catch (const std::bad_alloc&)
	{
		// Only a memory shortage becomes false here; other exceptions reach the caller.
		return false;
	}
}
