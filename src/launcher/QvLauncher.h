#pragma once
// The settings window shown before the game starts.

#include "src/QvGameIdentity.h"
#include "src/QvSettings.h"

#include <SDL.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct QvLauncherState
{
	explicit QvLauncherState(QvSettings& s) : settings(s) {}
	QvSettings& settings;
	std::vector<std::pair<int32_t, int32_t>> displayModes;
	bool discAccepted = false;
	uint8_t discRegion = QvRegionUs;
	std::string discMessage;
	std::string lastCheckedPath = std::string(1, '\x01');
	std::mutex pendingLock;
	std::string pendingPath;
	// Said under the path box when Browse found no file chooser.
	std::string browseMessage;
	// Said under "Open brontal.ini" when the file could not be opened.
	std::string openMessage;
	bool playRequested = false;
	bool quitRequested = false;
};

// False also when no window could be shown at all; notShown then says why.
bool qvRunLauncher(QvSettings& settings, std::string* notShown = nullptr);
// The launcher window's size on a display whose usable area is usable: its
// own 900x760, or less where the area (less the window's borders) is smaller.
SDL_Rect qvFitLauncherWindow(const SDL_Rect& usable, int borderLeft, int borderTop, int borderRight, int borderBottom);
// What the launcher's loop has done since the program started: the frames it
// drew, and the times it found nothing to do and waited for an event.
uint64_t qvLauncherFramesDrawn();
uint64_t qvLauncherIdleWaits();
// Why the launcher cannot be shown on this machine, or nothing when it can:
// SDL's dummy and offscreen video drivers, and a machine without a display,
// show its window to no one.
std::optional<std::string> qvLauncherDisplayProblem();
// Starts SDL's video for a window someone must see. A driver that shows
// none, which SDL falls back to where no display can be reached, is refused
// unless SDL_VIDEODRIVER asks for it; the video is then not started and the
// answer says what went wrong.
std::optional<std::string> qvStartVideoForAWindow();
bool qvRenderLauncherOffscreen(QvSettings& settings, const std::string& pngPath);
void qvApplyLauncherStyle();
std::vector<std::pair<int32_t, int32_t>> qvListDisplayModes();
// Distinct sizes in their first order, or the fallback list when there are none.
std::vector<std::pair<int32_t, int32_t>> qvDistinctDisplaySizes(const std::vector<std::pair<int32_t, int32_t>>& modes);

void qvDrawLauncher(QvLauncherState& state, SDL_Window* window);
bool qvBeginSettingsTable(const char* id);
void qvSettingsRowLabel(const char* label, const char* help);
void qvCheckboxRow(const char* label, const char* help, bool& value, const char* onText, const char* offText);
void qvFovSliderRow(const char* label, const char* help, float& value, float stockDegrees, float min, float max);
void qvOnIsoChosen(void* userdata, const char* const* fileList, int filter);
void qvOnSettingsFileOpened(void* userdata, const char* failure);

// Presets of the Graphics tab.
void qvApplySharpPreset(QvSettings& s);
void qvApplyOriginalPreset(QvSettings& s);
// The value a field-of-view slider stores for a dragged value.
float qvFovSliderValue(float dragged, float stockDegrees);
