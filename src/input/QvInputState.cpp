/*
 * Collects SDL events, gamepad polls and script steps in one shared state and hands out mouse
 * movement, weapon steps and typed characters from it. Functions that fetch the state through
 * qvInputState() lock its mutex themselves, while helpers that are passed the state expect the
 * caller to hold it. The mutex is not recursive, so a locking function must not be called with it
 * held. The functions that take mouse, weapon or text input first play the script steps that are
 * due, so scripted and real input leave by the same path.
 */
#include "src/input/QvInputState.h"

#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/input/QvInputScript.h"

#include <cmath>

namespace
{
	// Null selects SDL's millisecond clock, converted to seconds.
	QvTimeSource g_timeSource = nullptr;

	struct ButtonMask
	{
		SDL_GameControllerButton button;
		uint16_t mask;
	};
	// A set bit means pressed here; the pad report inverts the mask at the end. The triggers are
	// missing because the report derives their bits from axes 4 and 5.
	constexpr std::array<ButtonMask, 14> kGamepadButtons = {{
		{SDL_CONTROLLER_BUTTON_A, 0x4000},
		{SDL_CONTROLLER_BUTTON_B, 0x2000},
		{SDL_CONTROLLER_BUTTON_X, 0x8000},
		{SDL_CONTROLLER_BUTTON_Y, 0x1000},
		{SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0400},
		{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0800},
		{SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0002},
		{SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0004},
		{SDL_CONTROLLER_BUTTON_START, 0x0008},
		{SDL_CONTROLLER_BUTTON_BACK, 0x0001},
		{SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0010},
		{SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0040},
		{SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0080},
		{SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0020},
	}};

	struct TextKey
	{
		int first;
		int last;
		uint16_t firstChar;
	};
	// Scancode ranges and the character of their first key; letters are handled apart.
	constexpr std::array<TextKey, 12> kTextKeys = {{
		{30, 38, '1'}, {39, 39, '0'}, {98, 98, '0'}, {89, 97, '1'}, {40, 40, 13}, {88, 88, 13},
		{41, 41, 27}, {42, 42, 8}, {44, 44, ' '}, {55, 55, '.'}, {99, 99, '.'}, {45, 45, '-'},
	}};

	void setKeyboardMouseFlags(QvInputState& s)
	{
		s.keyboardMouseActive = true;
		s.keyboardMouseSeen = true;
	}
} // namespace

QvInputState& qvInputState()
{
	static QvInputState state;
	return state;
}

uint64_t qvNowTicks()
{
	return SDL_GetTicks64();
}

double qvScriptTime()
{
	if (g_timeSource)
		return g_timeSource();
	return static_cast<double>(SDL_GetTicks64()) / 1000.0;
}

uint16_t qvTextEntryChar(int s, bool shift, bool caps)
{
	// Shift and caps lock cancel each other: scancode 4 gives 'A' with either one and 'a' with
	// both or neither.
	if (s >= 4 && s <= 29)
		return static_cast<uint16_t>((shift != caps ? 'A' : 'a') + (s - 4));
	if (s == 45)
		return shift ? '_' : '-';
	for (const TextKey& k : kTextKeys)
	{
		// Only digit rows advance with the scancode: 32 lies in 30 to 38 and gives '1' + 2, which
		// is '3'. The other rows return their character unchanged.
		if (s >= k.first && s <= k.last)
			return static_cast<uint16_t>(k.firstChar + (k.firstChar >= '0' && k.firstChar <= '9' ? s - k.first : 0));
	}
	return 0;
}

void qvInputInit(const std::filesystem::path& settingsPath)
{
	SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
	// Parsing happens before the lock is taken, so other users of the state do not wait for the
	// file.
	std::vector<QvBinding> rows = qvParseBindings(settingsPath);
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	s.bindings = std::move(rows);
}

void qvInputHandleEvent(const SDL_Event& e)
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	const uint64_t now = qvNowTicks();
	const QvSettings& settings = qvSettings();
	switch (e.type)
	{
		case SDL_KEYDOWN:
		case SDL_KEYUP:
		{
			const int sc = static_cast<int>(e.key.keysym.scancode);
			const bool down = e.type == SDL_KEYDOWN;
			// Such a scancode would index past the 512-entry arrays, but it still counts as
			// keyboard use.
			if (sc < 0 || sc >= 512)
			{
				setKeyboardMouseFlags(s);
				break;
			}
			s.keyDown[static_cast<size_t>(sc)] = down;
			if (!down)
			{
				// The release ends the text-entry claim on the key, so its next press can reach
				// the bindings again.
				s.textKeyHeld[static_cast<size_t>(sc)] = false;
				setKeyboardMouseFlags(s);
				break;
			}
			// A key that types a character is claimed and hidden from the bindings. Other keys,
			// such as the arrows, stay visible to them, but no key queues a weapon step here.
			// Auto-repeat is not filtered, so a held key types repeatedly.
			if (now < s.textEntryUntil)
			{
				const uint16_t mod = e.key.keysym.mod;
				const uint16_t c = qvTextEntryChar(sc, (mod & KMOD_SHIFT) != 0, (mod & KMOD_CAPS) != 0);
				if (c != 0)
				{
					s.typedChars.push_back(c);
					s.textKeyHeld[static_cast<size_t>(sc)] = true;
				}
				setKeyboardMouseFlags(s);
				break;
			}
			// Without the repeat test a held key would keep queueing weapon steps.
			if (!e.key.repeat)
				qvQueueWeaponStep(s, 0, sc);
			setKeyboardMouseFlags(s);
			break;
		}
		case SDL_MOUSEMOTION:
		{
			if (!s.mouseCaptured)
				break;
			const float dx = settings.mouseSensitivity * static_cast<float>(e.motion.xrel);
			const float dy = settings.mouseSensitivity * static_cast<float>(e.motion.yrel) * (settings.invertY ? -1.0f : 1.0f);
			// Two sums are kept because there are two readers: qvTakeMouseDelta clears the aim
			// pair and qvBuildPadReport clears the stick pair.
			s.aimMouseX += dx;
			s.aimMouseY += dy;
			s.stickMouseX += dx;
			s.stickMouseY += dy;
			setKeyboardMouseFlags(s);
			break;
		}
		case SDL_MOUSEBUTTONDOWN:
		case SDL_MOUSEBUTTONUP:
		{
			const int b = e.button.button;
			const bool down = e.type == SDL_MOUSEBUTTONDOWN;
			// The bound protects the array; a higher button number can still match a weapon
			// binding below.
			if (b < 8)
				s.mouseButtonDown[static_cast<size_t>(b)] = down;
			if (down)
				qvQueueWeaponStep(s, 1, b);
			setKeyboardMouseFlags(s);
			break;
		}
		case SDL_MOUSEWHEEL:
		{
			const float y = e.wheel.preciseY != 0.0f ? e.wheel.preciseY : static_cast<float>(e.wheel.y);
			if (y > 0)
			{
				// The wheel sends no release, so a notch counts as held for 60 ms: one at tick
				// 1000 is active through 1059.
				s.wheelUpUntil = now + 60;
				qvQueueWeaponStep(s, 2, 0);
			}
			else if (y < 0)
			{
				s.wheelDownUntil = now + 60;
				qvQueueWeaponStep(s, 3, 0);
			}
			break;
		}
		case SDL_CONTROLLERDEVICEADDED:
			if (!s.gamepad)
			{
				s.gamepad = SDL_GameControllerOpen(e.cdevice.which);
				// A newly opened pad takes over as the active device only if keyboard and mouse
				// have not been used yet.
				if (s.gamepad && !s.keyboardMouseSeen)
					s.keyboardMouseActive = false;
			}
			break;
		case SDL_CONTROLLERDEVICEREMOVED:
			// In this event "which" is an instance id, while in the added event it is a device
			// index, hence the lookup.
			if (s.gamepad && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(s.gamepad)) == e.cdevice.which)
			{
				SDL_GameControllerClose(s.gamepad);
				s.gamepad = nullptr;
				// Another controller still attached takes over: it sent its
				// added event while this one was open.
				for (int i = 0; i < SDL_NumJoysticks() && !s.gamepad; ++i)
					if (SDL_IsGameController(i) && SDL_JoystickGetDeviceInstanceID(i) != e.cdevice.which)
						s.gamepad = SDL_GameControllerOpen(i);
			}
			break;
		default:
			break;
	}
}

void qvPollGamepad()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	// Starting from zero leaves nothing pressed once the pad is gone.
	s.padButtons = 0;
	s.axes.fill(0.0f);
	if (s.gamepad)
	{
		for (const ButtonMask& b : kGamepadButtons)
		{
			if (SDL_GameControllerGetButton(s.gamepad, b.button))
				s.padButtons |= b.mask;
		}
		for (int a = 0; a < 6; ++a)
		{
			s.axes[static_cast<size_t>(a)] =
				static_cast<float>(SDL_GameControllerGetAxis(s.gamepad, static_cast<SDL_GameControllerAxis>(a))) / 32767.0f;
		}
	}
	bool stickMoved = false;
	// Only the two sticks are tested, not the triggers, and the 0.3 threshold keeps slight drift
	// from switching the active device.
	for (size_t a = 0; a < 4; ++a)
		stickMoved = stickMoved || std::fabs(s.axes[a]) > 0.3f;
	if (s.padButtons != 0 || stickMoved)
		s.keyboardMouseActive = false;
}

void qvSetMouseCapture(bool captured)
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	s.mouseCaptured = captured;
	// Clearing both arrays keeps a key held at this moment from staying down if its release is not
	// delivered.
	if (!captured)
	{
		s.keyDown.fill(false);
		s.mouseButtonDown.fill(false);
	}
}

void qvSetGameTimeSource(QvTimeSource source)
{
	g_timeSource = source;
}

double qvGameSeconds()
{
	return qvRuntimeGuestSeconds();
}

void qvInputShutdown()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	if (s.gamepad)
		SDL_GameControllerClose(s.gamepad);
	s.gamepad = nullptr;
}

bool qvUsingKeyboardMouse()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	return s.keyboardMouseActive;
}

void qvSetAimPatchActive(bool active)
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	s.aimPatchActive = active;
	// Aiming counts only until this deadline, so the caller has to repeat the call within 250 ms
	// to keep it on.
	if (active)
		s.aimPatchUntil = qvNowTicks() + 250;
}

void qvPulsePadButtons(int mask, uint32_t milliseconds)
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	// A new pulse replaces the previous mask and deadline; the two are not merged.
	s.pulseButtons = static_cast<uint16_t>(mask);
	s.pulseUntil = qvNowTicks() + milliseconds;
}

QvMouseDelta qvTakeMouseDelta()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	qvPlayScriptMouseSteps(s, qvScriptTime());
	QvMouseDelta d{s.aimMouseX, s.aimMouseY};
	s.aimMouseX = 0;
	s.aimMouseY = 0;
	return d;
}

bool qvBindingActive(const QvInputState& s, const QvBinding& b, uint64_t now)
{
	switch (b.kind)
	{
		case 0:
			return b.code >= 1 && b.code <= 511 && s.keyDown[static_cast<size_t>(b.code)] &&
				   !s.textKeyHeld[static_cast<size_t>(b.code)];
		case 1:
			return b.code >= 1 && b.code <= 7 && s.mouseButtonDown[static_cast<size_t>(b.code)];
		case 2:
			return now < s.wheelUpUntil;
		case 3:
			return now < s.wheelDownUntil;
		default:
			return false;
	}
}

bool qvAimHeld()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	// This reads the polled buttons, not the report, which may have this bit removed while aim
	// hold is in effect.
	if (s.padButtons & 0x0004)
		return true;
	const uint64_t now = qvNowTicks();
	for (const QvBinding& b : s.bindings)
	{
		if (b.padMask == 0x0004 && qvBindingActive(s, b, now))
			return true;
	}
	return qvScriptAimHeld(qvScriptTime());
}

void qvQueueWeaponStep(QvInputState& s, int kind, int code)
{
	for (const QvBinding& b : s.bindings)
	{
		// Wheel rows are matched by kind alone, since they carry no code.
		if (b.kind != kind || (kind < 2 && b.code != code))
			continue;
		if (b.action != QvActionNextWeapon && b.action != QvActionPrevWeapon)
			continue;
		// Further steps are dropped once four are waiting.
		if (s.weaponSteps.size() < 4)
			s.weaponSteps.push_back({b.action == QvActionNextWeapon ? 1 : -1, qvNowTicks()});
	}
}

int qvTakeWeaponStep()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	qvPlayScriptWeaponSteps(s, qvScriptTime());
	// Read after the script steps are stamped: an earlier value could make the unsigned age wrap
	// around and discard a fresh step.
	const uint64_t now = qvNowTicks();
	while (!s.weaponSteps.empty())
	{
		const QvWeaponStep& step = s.weaponSteps.front();
		// The step stays queued until qvConsumeWeaponStep, so repeated calls return the same
		// direction. One stamped at tick 1000 is valid through 1400 and dropped from 1401.
		if (now - step.ticks < 401)
			return step.direction;
		s.weaponSteps.pop_front();
	}
	return 0;
}

void qvConsumeWeaponStep()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	if (!s.weaponSteps.empty())
		s.weaponSteps.pop_front();
}

void qvKeepTextEntryActive()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	const uint64_t now = qvNowTicks();
	// When entry starts anew, keys already down are claimed until released, so the key that opened
	// it does not act as a pad button, and old characters are discarded.
	if (now >= s.textEntryUntil)
	{
		s.textKeyHeld = s.keyDown;
		s.typedChars.clear();
	}
	s.textEntryUntil = now + 250;
}

bool qvTakeTypedChar(uint16_t& out)
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	const double t = qvScriptTime();
	qvPlayScriptTextSteps(s, t);
	if (s.typedChars.empty())
		return false;
	out = s.typedChars.front();
	s.typedChars.pop_front();
	// The first carriage return taken sets the anchor that relative script steps wait for.
	if (out == 13)
		qvMarkScriptAnchor(t);
	return true;
}
