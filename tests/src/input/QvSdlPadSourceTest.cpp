/*
 * Compares the key translation with SDL's own key names, then follows a virtual controller through
 * QvSdlPadSource into a pad report. The second test needs SDL running and the device attached
 * before the source is created, and undoes these steps in reverse order.
 */
#include "src/input/QvSdlPadSource.h"

#include <gtest/gtest.h>

#include <SDL.h>

// The GLFW key codes of the pad tables, each with SDL's name of the key.
TEST(QvSdlPadSource, KeyTableMatchesSdlNames)
{
	const std::pair<int, const char*> keys[] = {{32, "Space"}, {49, "1"}, {51, "3"}, {65, "A"}, {67, "C"}, {68, "D"},
		{69, "E"}, {81, "Q"}, {83, "S"}, {86, "V"}, {87, "W"}, {88, "X"}, {90, "Z"}, {256, "Escape"}, {257, "Return"},
		{258, "Tab"}, {262, "Right"}, {263, "Left"}, {264, "Down"}, {265, "Up"}, {320, "Keypad 0"}, {321, "Keypad 1"},
		{340, "Left Shift"}, {341, "Left Ctrl"}, {344, "Right Shift"}, {345, "Right Ctrl"}};
	for (const auto& [glfw, name] : keys)
		EXPECT_EQ(qvScancodeForGlfwKey(glfw), SDL_GetScancodeFromName(name)) << name;
	EXPECT_EQ(qvScancodeForGlfwKey(999), SDL_SCANCODE_UNKNOWN);
}

TEST(QvSdlPadSource, AVirtualControllerDrivesButtonsAndSticks)
{
	ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
	SDL_VirtualJoystickDesc desc{};
	desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
	desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
	desc.naxes = SDL_CONTROLLER_AXIS_MAX;
	desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
	const int device = SDL_JoystickAttachVirtualEx(&desc);
	ASSERT_GE(device, 0) << SDL_GetError();
	SDL_Joystick* joystick = SDL_JoystickOpen(device);
	ASSERT_NE(joystick, nullptr);
	{
		QvSdlPadSource source;
		ASSERT_TRUE(source.gamepadAvailable(0)) << SDL_GetError();
		SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
		SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
		SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
		// Values set on a virtual joystick take effect only at the next update, so both updates
		// come before the source is read.
		SDL_JoystickUpdate();
		SDL_GameControllerUpdate();
		EXPECT_TRUE(source.gamepadButtonDown(0, 7)) << "cross is the bottom face button";
		EXPECT_FALSE(source.gamepadButtonDown(0, 5));
		EXPECT_TRUE(source.gamepadButtonDown(0, 12)) << "R2 is the right trigger";
		// The axis range is lopsided: -32768 divided by 32767 falls just below -1.
		EXPECT_FLOAT_EQ(source.gamepadAxis(0, 0), -1.0f) << "clamped";
		setPadFallbackSource(&source);
		uint8_t r[32];
		queryPadInputProvider(0, 0, r, 32);
		// The source is a local object, so its pointer is withdrawn before the block ends.
		setPadFallbackSource(nullptr);
		// Cross and R2 are the only cleared bits, which gives 0xBDFF.
		EXPECT_EQ(r[2] | r[3] << 8, 0xFFFF & ~0x4000 & ~0x0200);
		// Full left arrives as 1 on this path, while qvStickByte(-1.0f) gives 0.
		EXPECT_EQ(r[6], 1);
	}
	SDL_JoystickClose(joystick);
	SDL_JoystickDetachVirtual(device);
	SDL_Quit();
}
