#pragma once
// Host gamepads and keys through SDL2 for the pad emulation's fallback.

#include "runtime/devices/PadEmulation.h"

#include <SDL.h>

// The SDL scancode of a GLFW key code the pad tables use, or
// SDL_SCANCODE_UNKNOWN.
SDL_Scancode qvScancodeForGlfwKey(int key);

class QvSdlPadSource : public PadFallbackSource
{
public:
	~QvSdlPadSource() override;
	bool windowReady() override;
	bool gamepadAvailable(int index) override;
	bool gamepadButtonDown(int index, int button) override;
	float gamepadAxis(int index, int axis) override;
	bool keyDown(int key) override;

private:
	SDL_GameController* controller(int index);
	SDL_GameController* m_open[4] = {};
};
