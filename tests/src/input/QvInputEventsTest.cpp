/*
 * Feeds hand-made SDL events to the input handler and checks what they leave in the shared input
 * state and in the pad bytes returned by build(0). Keys, mouse and text entry act as soon as the
 * event is handled. Controller tests use SDL's virtual joysticks, whose values pass through
 * SDL_JoystickUpdate and then qvPollGamepad before they show in the pad. In the bytes checked
 * here, a stick axis rests at 0x80.
 */
#include "QvInputTestSupport.h"

namespace
{
	// A controller's added (device index) or removed (instance) event, handled.
	void controllerEvent(Uint32 type, int32_t which)
	{
		SDL_Event e{};
		e.type = type;
		e.cdevice.which = which;
		qvInputHandleEvent(e);
	}
} // namespace

TEST_F(QvInputTest, FocusLossReleasesHeldKeysAndButtons)
{
	qvInputHandleEvent(key(SDL_SCANCODE_W, true));
	SDL_Event b{};
	b.type = SDL_MOUSEBUTTONDOWN;
	b.button.button = 1;
	qvInputHandleEvent(b);
	EXPECT_EQ(build(0)[7], 0x00);
	// No key-up or button-up event is sent: dropping the capture alone has to clear both.
	qvSetMouseCapture(false);
	auto r = build(0);
	EXPECT_EQ(r[7], 0x80);
	EXPECT_EQ(r[17], 0);
}

TEST_F(QvInputTest, UncapturedMotionChangesNothing)
{
	QvInputState& s = qvInputState();
	// Cleared first, so that a motion event wrongly counted as mouse use would show.
	s.keyboardMouseActive = false;
	SDL_Event e{};
	e.type = SDL_MOUSEMOTION;
	e.motion.xrel = 50;
	qvInputHandleEvent(e);
	EXPECT_FALSE(s.keyboardMouseActive);
	EXPECT_EQ(s.stickMouseX, 0.0f);
	qvSetMouseCapture(true);
	qvSettings().mouseSensitivity = 2.0f;
	qvSettings().invertY = true;
	// xrel is still 50 from before, so at sensitivity 2 the stick gets 50 * 2 = 100; 200 would
	// mean the uncaptured motion had counted. The inverted 3 gives -6.
	e.motion.yrel = 3;
	qvInputHandleEvent(e);
	EXPECT_TRUE(s.keyboardMouseActive);
	EXPECT_EQ(s.stickMouseX, 100.0f);
	EXPECT_EQ(s.aimMouseY, -6.0f);
}

TEST_F(QvInputTest, TextEntryTypesCharactersInsteadOfBindings)
{
	qvKeepTextEntryActive();
	// Shift gives "A", Shift with Caps Lock cancels to "b", and Shift with minus gives "_". Keypad
	// 5 and Enter type "5" and a carriage return, while F1 types nothing.
	qvInputHandleEvent(key(SDL_SCANCODE_A, true, false, KMOD_LSHIFT));
	qvInputHandleEvent(key(SDL_SCANCODE_B, true, false, KMOD_LSHIFT | KMOD_CAPS));
	qvInputHandleEvent(key(SDL_SCANCODE_MINUS, true, false, KMOD_RSHIFT));
	qvInputHandleEvent(key(SDL_SCANCODE_KP_5, true));
	qvInputHandleEvent(key(SDL_SCANCODE_RETURN, true));
	qvInputHandleEvent(key(SDL_SCANCODE_F1, true));
	std::string typed;
	uint16_t c;
	while (qvTakeTypedChar(c))
		typed += static_cast<char>(c);
	EXPECT_EQ(typed, "Ab_5\r");
	EXPECT_GE(qvScriptAnchor(), 0.0) << "Enter sets the anchor";

	// A is held by text entry: it moves nothing until released.
	qvInputHandleEvent(key(SDL_SCANCODE_A, true));
	// The first press of A was never released, so the key still belongs to text entry and the axis
	// stays centred.
	EXPECT_EQ(build(0)[6], 0x80);
	qvInputHandleEvent(key(SDL_SCANCODE_A, false));
	QvInputState& s = qvInputState();
	// Ends text entry at once instead of waiting for it to run out; the press that follows is a
	// new one and moves the stick.
	s.textEntryUntil = 0;
	qvInputHandleEvent(key(SDL_SCANCODE_A, true));
	EXPECT_EQ(build(0)[6], 0x00);
}

TEST_F(QvInputTest, KeysHeldWhenTextEntryOpensAreTaken)
{
	qvInputHandleEvent(key(SDL_SCANCODE_W, true));
	qvKeepTextEntryActive();
	// W is still down, yet opening text entry takes it away from the stick.
	EXPECT_EQ(build(0)[7], 0x80);
}

TEST_F(QvInputTest, WeaponStepsQueueFromTheWheelButNotFromRepeats)
{
	QvInputState& s = qvInputState();
	// Binds K as a plain key with an action and no pad button.
	s.bindings.push_back({0, SDL_SCANCODE_K, 0, QvActionNextWeapon});
	qvInputHandleEvent(key(SDL_SCANCODE_K, true, true));
	EXPECT_TRUE(s.weaponSteps.empty()) << "a key repeat queues nothing";
	qvInputHandleEvent(key(SDL_SCANCODE_K, true));
	EXPECT_EQ(s.weaponSteps.size(), 1u);

	SDL_Event w{};
	w.type = SDL_MOUSEWHEEL;
	w.wheel.y = -1;
	w.wheel.preciseY = -1.0f;
	// One step from K is waiting already, so only three of these five fit.
	for (int i = 0; i < 5; ++i)
		qvInputHandleEvent(w);
	EXPECT_EQ(s.weaponSteps.size(), 4u) << "at most four steps wait";
	// The step from K is still at the front, which shows that the limit turns away new steps and
	// keeps the old ones.
	EXPECT_EQ(qvTakeWeaponStep(), 1);
	qvConsumeWeaponStep();
	EXPECT_EQ(qvTakeWeaponStep(), -1);
	EXPECT_FALSE(s.keyboardMouseSeen && !s.keyboardMouseActive);

	// Backdates the waiting steps by 401 ticks. If the clock has not run that long, the
	// subtraction would go below zero, so the check is skipped.
	for (auto& step : s.weaponSteps)
		step.ticks = qvNowTicks() > 401 ? qvNowTicks() - 401 : 0;
	if (qvNowTicks() > 401)
	{
		EXPECT_EQ(qvTakeWeaponStep(), 0) << "old steps are dropped";
	}
}

TEST_F(QvInputTest, VirtualGamepadSwitchesToControllerModeOnlyBeforeKeyboardUse)
{
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
	const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
	ASSERT_GE(index, 0) << SDL_GetError();
	// The test opens its own handle in order to set axes and buttons; the input code opens the
	// controller separately.
	SDL_Joystick* joy = SDL_JoystickOpen(index);
	ASSERT_NE(joy, nullptr);

	controllerEvent(SDL_CONTROLLERDEVICEADDED, index);
	QvInputState& s = qvInputState();
	ASSERT_NE(s.gamepad, nullptr) << SDL_GetError();
	EXPECT_FALSE(qvUsingKeyboardMouse());

	// The trigger alone keeps the mode; a button switches it.
	qvInputHandleEvent(key(SDL_SCANCODE_W, true));
	EXPECT_TRUE(qvUsingKeyboardMouse());
	SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
	// Virtual values take effect only on an update, so this has to come before the poll.
	SDL_JoystickUpdate();
	qvPollGamepad();
	EXPECT_TRUE(qvUsingKeyboardMouse());
	EXPECT_EQ(build(0)[19], 0xFF) << "R2 from the trigger";
	SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
	SDL_JoystickUpdate();
	qvPollGamepad();
	EXPECT_FALSE(qvUsingKeyboardMouse());
	EXPECT_EQ(build(0)[14], 0xFF) << "Cross";

	// The event is sent while the device is still attached, so the handler must not pick the same
	// controller again.
	controllerEvent(SDL_CONTROLLERDEVICEREMOVED, SDL_JoystickInstanceID(joy));
	EXPECT_EQ(s.gamepad, nullptr);
	SDL_JoystickClose(joy);
	SDL_JoystickDetachVirtual(index);
}

// With two controllers attached, unplugging the one in use opens the other:
// it drives the pad at once, without being unplugged and plugged in again.
TEST_F(QvInputTest, UnpluggingTheControllerInUseOpensAnotherAttachedOne)
{
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
	const int first = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
	ASSERT_GE(first, 0) << SDL_GetError();
	// Read while the device is attached, because the index means nothing for it after the detach.
	const SDL_JoystickID firstId = SDL_JoystickGetDeviceInstanceID(first);
	const int second = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
	ASSERT_GE(second, 0) << SDL_GetError();
	SDL_Joystick* other = SDL_JoystickOpen(second);
	ASSERT_NE(other, nullptr);
	const SDL_JoystickID otherId = SDL_JoystickInstanceID(other);

	controllerEvent(SDL_CONTROLLERDEVICEADDED, first);
	QvInputState& s = qvInputState();
	ASSERT_NE(s.gamepad, nullptr) << SDL_GetError();
	ASSERT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(s.gamepad)), firstId);

	// Detached before the event is handled, which leaves the second controller as the one to find.
	ASSERT_EQ(SDL_JoystickDetachVirtual(first), 0) << SDL_GetError();
	controllerEvent(SDL_CONTROLLERDEVICEREMOVED, firstId);
	ASSERT_NE(s.gamepad, nullptr) << "the other controller is opened";
	EXPECT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(s.gamepad)), otherId);
	SDL_JoystickSetVirtualButton(other, SDL_CONTROLLER_BUTTON_A, 1);
	SDL_JoystickUpdate();
	qvPollGamepad();
	EXPECT_EQ(build(0)[14], 0xFF) << "Cross from the other controller";

	// The last one goes: none is left to open.
	const int otherIndex = [&] {
		// Device indices shift when a controller goes, so the second one is looked up again by its
		// instance id, which stays the same.
		for (int i = 0; i < SDL_NumJoysticks(); ++i)
			if (SDL_JoystickGetDeviceInstanceID(i) == otherId)
				return i;
		return -1;
	}();
	ASSERT_GE(otherIndex, 0);
	// The test's own handle is closed first, then the device is detached, and only then is the
	// handler told.
	SDL_JoystickClose(other);
	ASSERT_EQ(SDL_JoystickDetachVirtual(otherIndex), 0) << SDL_GetError();
	controllerEvent(SDL_CONTROLLERDEVICEREMOVED, otherId);
	EXPECT_EQ(s.gamepad, nullptr);
}
