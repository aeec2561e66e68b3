/*
 * Sets fields of the shared input state, builds the 32-byte pad report and checks its bytes. Bytes
 * 2 and 3 hold the buttons, 4 to 7 the sticks centred on 0x80, and pressures follow. Most timing
 * is tested by passing a chosen time to build(), so nothing has to wait.
 */
#include "QvInputTestSupport.h"

#include <limits>

namespace
{
	bool pressed(const std::array<uint8_t, 32>& r, uint16_t mask)
	{
		// Buttons are active low with the low byte first: Cross alone (0x4000) reads as 0xBFFF. A
		// mask of several buttons counts as pressed only if all of them are down.
		const uint16_t inverted = static_cast<uint16_t>(r[2] | (r[3] << 8));
		return (inverted & mask) == 0;
	}
} // namespace

TEST_F(QvInputTest, IdleReportAndProviderArguments)
{
	auto r = build(0);
	EXPECT_EQ(r[0], 0);
	EXPECT_EQ(r[1], 0x73);
	EXPECT_EQ(r[2], 0xFF);
	EXPECT_EQ(r[3], 0xFF);
	for (int i = 4; i < 8; ++i)
		EXPECT_EQ(r[i], 0x80);
	for (int i = 8; i < 32; ++i)
		EXPECT_EQ(r[i], 0);

	uint8_t buf[32];
	// W is held so that a port or slot wrongly reading the keyboard would show 0x00 in byte 7
	// instead of the centre.
	qvInputState().keyDown[SDL_SCANCODE_W] = true;
	EXPECT_TRUE(qvReadPad(1, 0, buf, 32));
	EXPECT_EQ(buf[7], 0x80) << "port 1 is always idle";
	EXPECT_TRUE(qvReadPad(0, 1, buf, 32));
	EXPECT_EQ(buf[7], 0x80) << "slot 1 is always idle";
	EXPECT_TRUE(qvReadPad(0, 0, buf, 32));
	EXPECT_EQ(buf[7], 0x00);
	EXPECT_FALSE(qvReadPad(0, 0, buf, 31));
	EXPECT_FALSE(qvReadPad(0, 0, nullptr, 32));
}

TEST_F(QvInputTest, DefaultBindingsDriveButtonsAndSticks)
{
	QvInputState& s = qvInputState();
	s.keyDown[SDL_SCANCODE_W] = true;
	s.keyDown[SDL_SCANCODE_D] = true;
	s.mouseButtonDown[1] = true;
	auto r = build(0);
	EXPECT_EQ(r[7], 0x00);
	EXPECT_EQ(r[6], 0xFF);
	EXPECT_TRUE(pressed(r, 0x0800));
	EXPECT_EQ(r[17], 0xFF) << "R1 pressure";

	// W and S cancel out.
	s.keyDown[SDL_SCANCODE_S] = true;
	EXPECT_EQ(build(0)[7], 0x80);

	// A wheel notch 50 ms ago is a weapon step, not Circle.
	s.keyDown.fill(false);
	// The deadline 60 is still ahead of the build time 10, so the notch is live when Circle is
	// checked.
	s.wheelUpUntil = 60;
	EXPECT_FALSE(pressed(build(10), 0x2000));

	// A key taken by text entry drives nothing.
	s.keyDown[SDL_SCANCODE_W] = true;
	s.textKeyHeld[SDL_SCANCODE_W] = true;
	EXPECT_EQ(build(0)[7], 0x80);
}

TEST_F(QvInputTest, MenuDirectionsReachTheDpadOnlyWithoutTheAimPatch)
{
	QvInputState& s = qvInputState();
	s.keyDown[SDL_SCANCODE_UP] = true;
	auto r = build(1000);
	EXPECT_TRUE(pressed(r, 0x0010));
	EXPECT_EQ(r[5], 0x00);
	EXPECT_EQ(r[10], 0xFF) << "Up pressure";

	s.aimPatchActive = true;
	// The patch counts as running at 1000 because the flag is set and its deadline is later. The
	// right stick keeps the direction; only the D-pad bit goes.
	s.aimPatchUntil = 2000;
	r = build(1000);
	EXPECT_FALSE(pressed(r, 0x0010));
	EXPECT_EQ(r[5], 0x00);
}

TEST_F(QvInputTest, AimHoldBlocksZoomWhileThePatchRuns)
{
	QvInputState& s = qvInputState();
	s.mouseButtonDown[3] = true; // Mouse2 = right button -> R3
	// R3 is held on the pad as well as through the mouse button, so the block has to cover both
	// sources.
	s.padButtons = 0x0004;
	EXPECT_TRUE(pressed(build(0), 0x0004));
	s.aimPatchActive = true;
	s.aimPatchUntil = 100;
	EXPECT_FALSE(pressed(build(50), 0x0004));
	qvSettings().aimHold = false;
	EXPECT_TRUE(pressed(build(50), 0x0004));
}

TEST_F(QvInputTest, GamepadSticksGetDeadzoneRangeAndTriggers)
{
	QvInputState& s = qvInputState();
	// The order is left x, left y, right x, right y, left trigger, right trigger. The triggers sit
	// on either side of one half, 0.6 and 0.4.
	s.axes = {0.1f, 0.0f, 1.0f, 0.5f, 0.6f, 0.4f};
	auto r = build(0);
	EXPECT_EQ(r[6], 0x80) << "inside the dead zone";
	EXPECT_EQ(r[7], 0x80);
	EXPECT_EQ(r[4], 0xFF) << "the larger axis reaches full deflection";
	EXPECT_GT(r[5], 0xB0);
	EXPECT_LT(r[5], 0xFF);
	EXPECT_TRUE(pressed(r, 0x0100)) << "left trigger -> L2";
	EXPECT_FALSE(pressed(r, 0x0200)) << "right trigger below half";
	EXPECT_EQ(qvStickByte(-1.0f), 0);
	EXPECT_EQ(qvStickByte(0.0f), 0x80);
	EXPECT_EQ(qvStickByte(2.0f), 0xFF);
	// NaN fails every ordered comparison, so a clamp built on comparisons may let it through, and
	// converting it to an integer is undefined. It has to map to the centre.
	EXPECT_EQ(qvStickByte(std::numeric_limits<float>::quiet_NaN()), 0x80);
}

TEST_F(QvInputTest, MouseMotionDrivesTheRightStickOnceWithoutTheAimPatch)
{
	QvInputState& s = qvInputState();
	s.mouseCaptured = true;
	SDL_Event e{};
	e.type = SDL_MOUSEMOTION;
	e.motion.xrel = 12;
	qvInputHandleEvent(e);
	EXPECT_EQ(build(0)[4], 0xFF);
	EXPECT_EQ(build(0)[4], 0x80) << "the motion is used once";

	s.aimPatchActive = true;
	qvInputHandleEvent(e);
	EXPECT_EQ(build(0)[4], 0x80) << "the aim patch takes the motion instead";
	const QvMouseDelta d = qvTakeMouseDelta();
	EXPECT_EQ(d.x, 24.0f);
	EXPECT_EQ(qvTakeMouseDelta().x, 0.0f);
}

TEST_F(QvInputTest, SprintToggleLatchesAndEndsAfterTheStickRests)
{
	qvSettings().sprintToggle = true;
	QvInputState& s = qvInputState();
	s.aimPatchActive = true;
	s.aimPatchUntil = 100000;
	s.padButtons = 0x0002; // tap L3
	EXPECT_TRUE(pressed(build(1000), 0x0002));
	s.padButtons = 0;
	s.axes[1] = -1.0f; // running
	EXPECT_TRUE(pressed(build(1100), 0x0002));
	s.axes[1] = 0.0f;
	// Rest is counted from the first build that sees the stick centred, here at 1200. Without this
	// build the limit would not fall between 1500 and 1501.
	EXPECT_TRUE(pressed(build(1200), 0x0002));
	EXPECT_TRUE(pressed(build(1500), 0x0002)) << "300 ms of rest";
	EXPECT_FALSE(pressed(build(1501), 0x0002)) << "301 ms of rest ends it";
	EXPECT_FALSE(s.sprintLatched);
}

TEST_F(QvInputTest, PulsedButtonsLastTheirTime)
{
	qvPulsePadButtons(0x4000, 1000);
	// Read after the pulse starts, so now + 1001 is past its 1000 ms end however long the two
	// calls took.
	const uint64_t now = qvNowTicks();
	EXPECT_TRUE(pressed(build(now), 0x4000));
	EXPECT_FALSE(pressed(build(now + 1001), 0x4000));
}
