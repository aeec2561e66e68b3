/*
 * Answers key and gamepad queries given in GLFW-style numbers by translating them and asking SDL
 * directly, without the shared input state. The gamepad queries all go through controller(), which
 * opens a handle on first use and keeps it for later calls until the device detaches. Key queries
 * read SDL's keyboard table, which changes as SDL processes events.
 */
#include "src/input/QvSdlPadSource.h"

#include <algorithm>

namespace
{
	struct KeyPair
	{
		int glfw;
		SDL_Scancode sdl;
	};
	constexpr KeyPair kKeys[] = {
		{32, SDL_SCANCODE_SPACE}, {49, SDL_SCANCODE_1}, {51, SDL_SCANCODE_3}, {65, SDL_SCANCODE_A},
		{67, SDL_SCANCODE_C}, {68, SDL_SCANCODE_D}, {69, SDL_SCANCODE_E}, {81, SDL_SCANCODE_Q},
		{83, SDL_SCANCODE_S}, {86, SDL_SCANCODE_V}, {87, SDL_SCANCODE_W}, {88, SDL_SCANCODE_X},
		{90, SDL_SCANCODE_Z}, {256, SDL_SCANCODE_ESCAPE}, {257, SDL_SCANCODE_RETURN}, {258, SDL_SCANCODE_TAB},
		{262, SDL_SCANCODE_RIGHT}, {263, SDL_SCANCODE_LEFT}, {264, SDL_SCANCODE_DOWN}, {265, SDL_SCANCODE_UP},
		{320, SDL_SCANCODE_KP_0}, {321, SDL_SCANCODE_KP_1}, {340, SDL_SCANCODE_LSHIFT}, {341, SDL_SCANCODE_LCTRL},
		{344, SDL_SCANCODE_RSHIFT}, {345, SDL_SCANCODE_RCTRL},
	};

	// The pad tables' gamepad buttons 1..17 as SDL controller buttons; the
	// triggers (10, 12) are axes in SDL.
	constexpr int kTriggerLeft = -2, kTriggerRight = -3;
	// Slot 0 is a filler so that button numbers index the table directly. The trigger markers are
	// -2 and -3 to stay apart from SDL's invalid value, -1.
	constexpr int kButtons[18] = {SDL_CONTROLLER_BUTTON_INVALID, SDL_CONTROLLER_BUTTON_DPAD_UP,
		SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT,
		SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_X,
		SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kTriggerLeft, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kTriggerRight,
		SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_START,
		SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK};

	constexpr SDL_GameControllerAxis kAxes[4] = {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY,
		SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY};
} // namespace

SDL_Scancode qvScancodeForGlfwKey(int key)
{
	for (const KeyPair& k : kKeys)
		if (k.glfw == key)
			return k.sdl;
	// A key outside the table, such as 50, ends here, and keyDown then reports it as up.
	return SDL_SCANCODE_UNKNOWN;
}

QvSdlPadSource::~QvSdlPadSource()
{
	for (SDL_GameController*& c : m_open)
		if (c)
			SDL_GameControllerClose(c);
}

bool QvSdlPadSource::windowReady()
{
	return SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

SDL_GameController* QvSdlPadSource::controller(int index)
{
	if (index < 0 || index >= 4 || !SDL_WasInit(SDL_INIT_GAMECONTROLLER))
		return nullptr;
	// A reference, so that opening or closing below updates the stored slot.
	SDL_GameController*& c = m_open[index];
	// A detached handle is closed and cleared first, which lets the same call open whatever device
	// now has this index.
	if (c && !SDL_GameControllerGetAttached(c))
	{
		SDL_GameControllerClose(c);
		c = nullptr;
	}
	if (!c && index < SDL_NumJoysticks() && SDL_IsGameController(index))
		c = SDL_GameControllerOpen(index);
	return c;
}

bool QvSdlPadSource::gamepadAvailable(int index)
{
	return controller(index) != nullptr;
}

bool QvSdlPadSource::gamepadButtonDown(int index, int button)
{
	SDL_GameController* c = controller(index);
	// The range test keeps the table lookup in bounds, and a missing controller reads as not
	// pressed.
	if (!c || button < 1 || button > 17)
		return false;
	const int b = kButtons[button];
	// Triggers count as pressed beyond about half of their 0 to 32767 travel.
	if (b == kTriggerLeft || b == kTriggerRight)
		return SDL_GameControllerGetAxis(c, b == kTriggerLeft ? SDL_CONTROLLER_AXIS_TRIGGERLEFT
															  : SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 16384;
	return SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b)) != 0;
}

float QvSdlPadSource::gamepadAxis(int index, int axis)
{
	SDL_GameController* c = controller(index);
	if (!c || axis < 0 || axis > 3)
		return 0.0f;
	// The clamp is needed for the negative end, where -32768 / 32767 falls slightly below -1.
	return std::clamp(static_cast<float>(SDL_GameControllerGetAxis(c, kAxes[axis])) / 32767.0f, -1.0f, 1.0f);
}

bool QvSdlPadSource::keyDown(int key)
{
	const SDL_Scancode s = qvScancodeForGlfwKey(key);
	if (s == SDL_SCANCODE_UNKNOWN)
		return false;
	int n = 0;
	const Uint8* state = SDL_GetKeyboardState(&n);
	// The scancode is checked against the length SDL reports before the table is read.
	return state && s < n && state[s] != 0;
}
