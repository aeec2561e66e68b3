/*
 * Merges gamepad, bindings, mouse, pulses and script steps into one button mask and four stick
 * values, then encodes them as report bytes. Building a report also changes the state: it uses up
 * the mouse motion kept for the stick and advances the sprint toggle. The order matters, because
 * script steps override the sticks and the sprint logic then works on the merged result. qvReadPad
 * takes the input lock around the build.
 */
#include "src/input/QvPadReport.h"

#include "src/QvSettings.h"
#include "src/input/QvInputScript.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace
{
	// Pressure bytes 8 to 19, in report order.
	constexpr std::array<uint16_t, 12> kPressureMasks = {
		0x0020, 0x0080, 0x0010, 0x0040, 0x1000, 0x2000, 0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

	struct Stick
	{
		float x = 0;
		float y = 0;
	};

	Stick deadzoneAndRange(float x, float y, float dz, float range)
	{
		const float m = std::sqrt(x * x + y * y);
		// The second test avoids dividing by zero when the deadzone is zero and the stick is
		// centered.
		if (m <= dz || m <= 0)
			return {};
		// Rescaling makes the output start at zero at the deadzone edge: with dz 0.2 and range 1,
		// an x of 0.6 alone gives 0.4 / 0.8 = 0.5.
		const float s = std::min((m - dz) / (1 - dz), 1.0f);
		const float k = s / m * range;
		return {std::clamp(k * x, -1.0f, 1.0f), std::clamp(k * y, -1.0f, 1.0f)};
	}
} // namespace

uint8_t qvStickByte(float v)
{
	if (std::isnan(v))
		return 0x80;
	// Maps -1 to 0 and 1 to 255; 0 gives 127.5, which lround takes to 128, the idle value 0x80.
	const double scaled = static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 127.5 + 127.5;
	return static_cast<uint8_t>(std::lround(scaled));
}

void qvIdlePadReport(uint8_t* r)
{
	std::memset(r, 0, kQvPadReportSize);
	r[1] = 0x73;
	r[2] = r[3] = 0xFF;
	r[4] = r[5] = r[6] = r[7] = 0x80;
}

bool qvReadPad(int port, int slot, uint8_t* report, uint64_t size)
{
	if (!report || size < kQvPadReportSize)
		return false;
	// Other ports and slots still succeed, but with an untouched pad.
	if (port != 0 || slot != 0)
	{
		qvIdlePadReport(report);
		return true;
	}
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	qvBuildPadReport(s, report, qvNowTicks());
	return true;
}

void qvBuildPadReport(QvInputState& s, uint8_t* r, uint64_t now)
{
	const QvSettings& settings = qvSettings();
	const bool aiming = s.aimPatchActive && now < s.aimPatchUntil;
	const bool aimBlock = settings.aimHold && aiming;
	uint16_t buttons = s.padButtons;
	if (aimBlock)
		buttons &= static_cast<uint16_t>(~0x0004);

	float leftX = 0, leftY = 0, lookX = 0, lookY = 0;
	uint16_t menu = 0;
	for (const QvBinding& b : s.bindings)
	{
		if (!qvBindingActive(s, b, now))
			continue;
		// In aim hold mode a bound aim key is left out as well, matching the bit cleared from the
		// gamepad above.
		if (aimBlock && b.padMask == 0x0004)
			continue;
		buttons |= b.padMask;
		switch (b.action)
		{
			// Directions add up, so opposite keys held together cancel out.
			case QvActionMoveForward: leftY -= 1; break;
			case QvActionMoveBack: leftY += 1; break;
			case QvActionStrafeLeft: leftX -= 1; break;
			case QvActionStrafeRight: leftX += 1; break;
			case QvActionLookUp: lookY -= 1; break;
			case QvActionLookDown: lookY += 1; break;
			case QvActionLookLeft: lookX -= 1; break;
			case QvActionLookRight: lookX += 1; break;
			case QvActionMenuUp: menu |= 0x0010; break;
			case QvActionMenuDown: menu |= 0x0040; break;
			case QvActionMenuLeft: menu |= 0x0080; break;
			case QvActionMenuRight: menu |= 0x0020; break;
			default: break;
		}
	}
	// A key bound to both look and menu presses the D-pad only while not aiming.
	if (!aiming)
		buttons |= menu;
	if (now < s.pulseUntil)
		buttons |= s.pulseButtons;

	const Stick left = deadzoneAndRange(s.axes[0], s.axes[1], settings.stickDeadzone, settings.stickRange);
	const Stick right = deadzoneAndRange(s.axes[2], s.axes[3], settings.stickDeadzone, settings.stickRange);
	leftX += left.x;
	leftY += left.y;
	float rightX = right.x + lookX;
	float rightY = right.y + lookY;
	if (!s.aimPatchActive)
	{
		rightX += s.stickMouseX / 12;
		rightY += s.stickMouseY / 12;
	}
	// Cleared even when unused, so motion does not pile up and jump the stick later.
	s.stickMouseX = 0;
	s.stickMouseY = 0;

	// Runs before the sprint logic so that a scripted sprint button goes through the toggle too.
	qvApplyScriptPadSteps(qvScriptTime(), buttons, leftX, leftY, rightX, rightY);

	if (settings.sprintToggle && aiming)
	{
		const bool down = (buttons & 0x0002) != 0;
		// Only the change from up to down flips the latch; holding the button does not.
		if (down && !s.sprintButtonWasDown)
			s.sprintLatched = !s.sprintLatched;
		s.sprintButtonWasDown = down;
		uint64_t idle;
		if (std::fabs(leftX) > 0.5f || std::fabs(leftY) > 0.5f)
		{
			s.stickIdleSince = 0;
			idle = 0;
		}
		else
		{
			if (s.stickIdleSince == 0)
				s.stickIdleSince = now;
			idle = s.stickIdleSince;
		}
		// idle is 0 while the stick is past half, otherwise the tick at which it fell back. If
		// that was 1000, the latch holds through 1300 and drops at 1301.
		if (s.sprintLatched && (idle == 0 || now - idle < 301))
		{
			buttons |= 0x0002;
		}
		else
		{
			if (s.sprintLatched)
				s.sprintLatched = false;
			buttons &= static_cast<uint16_t>(~0x0002);
		}
	}
	else
	{
		s.sprintLatched = false;
		s.sprintButtonWasDown = false;
	}

	if (s.axes[5] > 0.5f)
		buttons |= 0x0200;
	if (s.axes[4] > 0.5f)
		buttons |= 0x0100;

	std::memset(r, 0, kQvPadReportSize);
	r[1] = 0x73;
	// The report marks a pressed button with a zero bit: 0x4000 alone becomes 0xBFFF, so r[2] is
	// 0xFF and r[3] is 0xBF.
	const uint16_t inverted = static_cast<uint16_t>(~buttons);
	r[2] = static_cast<uint8_t>(inverted & 0xFF);
	r[3] = static_cast<uint8_t>(inverted >> 8);
	r[4] = qvStickByte(rightX);
	r[5] = qvStickByte(rightY);
	r[6] = qvStickByte(leftX);
	r[7] = qvStickByte(leftY);
	for (size_t i = 0; i < kPressureMasks.size(); ++i)
		r[8 + i] = (buttons & kPressureMasks[i]) ? 0xFF : 0;
}
