#pragma once
// The process-wide input state: keyboard, mouse and one gamepad, fed by the
// main thread's events and read by the pad report and the gameplay hooks.

#include "src/input/QvBindings.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

struct QvWeaponStep
{
	int direction = 0;
	uint64_t ticks = 0;
};

struct QvInputState
{
	std::mutex mutex;
	std::vector<QvBinding> bindings;
	std::array<bool, 512> keyDown{};
	std::array<bool, 8> mouseButtonDown{};
	uint64_t wheelUpUntil = 0;
	uint64_t wheelDownUntil = 0;
	float aimMouseX = 0;
	float aimMouseY = 0;
	bool keyboardMouseActive = true;
	bool keyboardMouseSeen = false;
	float stickMouseX = 0;
	float stickMouseY = 0;
	bool mouseCaptured = false;
	bool aimPatchActive = false;
	uint64_t aimPatchUntil = 0;
	uint16_t pulseButtons = 0;
	uint64_t pulseUntil = 0;
	uint64_t textEntryUntil = 0;
	std::deque<uint16_t> typedChars;
	std::deque<QvWeaponStep> weaponSteps;
	std::array<bool, 512> textKeyHeld{};
	SDL_GameController* gamepad = nullptr;
	uint16_t padButtons = 0;
	bool sprintLatched = false;
	bool sprintButtonWasDown = false;
	uint64_t stickIdleSince = 0;
	std::array<float, 6> axes{};
};

using QvTimeSource = double (*)();

QvInputState& qvInputState();
void qvInputInit(const std::filesystem::path& settingsPath);
void qvInputHandleEvent(const SDL_Event& event);
void qvPollGamepad();
void qvSetMouseCapture(bool captured);
void qvSetGameTimeSource(QvTimeSource source);
double qvGameSeconds();
void qvInputShutdown();
bool qvUsingKeyboardMouse();
void qvSetAimPatchActive(bool active);
void qvPulsePadButtons(int mask, uint32_t milliseconds);
struct QvMouseDelta
{
	float x = 0;
	float y = 0;
};
QvMouseDelta qvTakeMouseDelta();
bool qvAimHeld();
void qvQueueWeaponStep(QvInputState& state, int kind, int code);
int qvTakeWeaponStep();
void qvConsumeWeaponStep();
void qvKeepTextEntryActive();
bool qvTakeTypedChar(uint16_t& out);

// The character a key types in text entry, or 0.
uint16_t qvTextEntryChar(int scancode, bool shift, bool caps);
// Whether a binding row is held at the given tick time.
bool qvBindingActive(const QvInputState& state, const QvBinding& binding, uint64_t now);
// The guest clock the input layer plays its script against.
double qvScriptTime();
uint64_t qvNowTicks();
