/*
 * Plays input scripts against a clock that the tests set by hand. useScript puts the text in
 * QV_INPUT_SCRIPT, resets the script state and installs the clock. After that, at() moves g_now
 * and builds a pad report, or a test sets g_now itself and calls the take functions. The clock
 * keeps its value from the previous test, so each test sets it before its first read.
 */
#include "QvInputTestSupport.h"

#include "common/EnvironmentSwitches.h"

namespace
{
	double g_now = 0;
	double scriptNow() { return g_now; }

	class QvInputScriptTest : public QvInputTest
	{
	protected:
		void useScript(const char* text)
		{
			envsw::set("QV_INPUT_SCRIPT", text);
			qvResetInputScriptForTesting();
			qvSetGameTimeSource(&scriptNow);
		}
		void TearDown() override
		{
			// Unset before the base TearDown, whose reset() then clears the script state with no
			// script left to pick up.
			envsw::unset("QV_INPUT_SCRIPT");
			QvInputTest::TearDown();
		}
		std::array<uint8_t, 32> at(double t)
		{
			g_now = t;
			return build(0);
		}
	};
} // namespace

TEST(QvInputScriptParse, StepsAndTheirKinds)
{
	// Nine of the thirteen entries survive, in text order rather than time order. The four dropped
	// without disturbing their neighbours are the one with no colon, the name with a leading
	// space, the unknown name Jump and the unknown axis qq.
	const auto steps = qvParseInputScriptText(
		"1:Cross;2:lx=-1:0.5;5:type=hi;6:textenter;v1:Start;b0:Cross:30;3:nextweapon;4:mx=200;"
		"no colon;1: Cross;9:Jump;7:zoomkey;8:qq=3");
	ASSERT_EQ(steps.size(), 9u);
	EXPECT_EQ(steps[0].padMask, 0x4000);
	EXPECT_DOUBLE_EQ(steps[0].duration, 0.15);
	EXPECT_EQ(steps[1].kind, 1);
	EXPECT_FLOAT_EQ(steps[1].value, -1.0f);
	EXPECT_DOUBLE_EQ(steps[1].duration, 0.5);
	EXPECT_EQ(steps[2].text, "hi");
	EXPECT_EQ(steps[3].text, "\r");
	EXPECT_TRUE(steps[4].relative);
	EXPECT_TRUE(steps[5].beforeAnchor);
	EXPECT_DOUBLE_EQ(steps[5].duration, 30.0);
	EXPECT_EQ(steps[6].kind, 9);
	EXPECT_EQ(steps[7].kind, 5);
	EXPECT_EQ(steps[8].kind, 8);
}

TEST_F(QvInputScriptTest, PadStepsRunForTheirDuration)
{
	useScript("1:Cross;2:lx=-1:0.5");
	// Byte 14 is Cross's pressure. With no duration given the step lasts 0.15 s, from 1.0 up to
	// but not including 1.15.
	EXPECT_EQ(at(0.99)[14], 0);
	EXPECT_EQ(at(1.0)[14], 0xFF);
	EXPECT_EQ(at(1.15)[14], 0);
	qvInputState().keyDown[SDL_SCANCODE_D] = true;
	EXPECT_EQ(at(2.2)[6], 0x00) << "the script wins over the keys";
	EXPECT_EQ(at(2.5)[6], 0xFF);
}

TEST_F(QvInputScriptTest, AStickValueThatIsNotAFiniteNumberLeavesTheStickCentred)
{
	// At 1.5 all four steps are running, so 0x80 comes from the values being rejected. Infinity is
	// centred too, not clamped to full deflection.
	useScript("1:lx=nan:1;1:ly=-nan:1;1:rx=inf:1;1:ry=NAN:1");
	const auto r = at(1.5);
	EXPECT_EQ(r[4], 0x80);
	EXPECT_EQ(r[5], 0x80);
	EXPECT_EQ(r[6], 0x80);
	EXPECT_EQ(r[7], 0x80);
}

TEST_F(QvInputScriptTest, RelativeAndBeforeAnchorStepsFollowTheConfirmation)
{
	useScript("5:type=hello;6:textenter;v1:Start;b0:Cross:30");
	EXPECT_EQ(at(1.0)[14], 0xFF) << "before the anchor";
	// Only characters are wanted here, so the clock is moved without building a report.
	g_now = 5.5;
	std::string typed;
	uint16_t c;
	while (qvTakeTypedChar(c))
		typed += static_cast<char>(c);
	EXPECT_EQ(typed, "hello");
	g_now = 6.25;
	while (qvTakeTypedChar(c))
		typed += static_cast<char>(c);
	// The anchor is the time the confirmation was taken, 6.25, not the scripted 6. Start therefore
	// begins at 7.25, and 7.3 falls inside its 0.15 s.
	EXPECT_EQ(qvScriptAnchor(), 6.25);
	EXPECT_EQ(at(6.3)[14], 0) << "the before-anchor step ends at the confirmation";
	auto r = at(7.3);
	EXPECT_EQ(r[3] | 0, 0xFF);
	EXPECT_EQ(r[2] & 0x08, 0) << "Start one second after the confirmation";
}

TEST_F(QvInputScriptTest, OneShotStepsFireOnce)
{
	useScript("3:nextweapon;4:mx=200;7:zoomkey:1");
	g_now = 3.5;
	// Taking the step does not clear it; the consume call does. The mouse delta further down is
	// cleared by the take itself, after 200 is scaled by 0.5 to 100.
	EXPECT_EQ(qvTakeWeaponStep(), 1);
	qvConsumeWeaponStep();
	EXPECT_EQ(qvTakeWeaponStep(), 0);
	qvSettings().mouseSensitivity = 0.5f;
	g_now = 4.0;
	EXPECT_EQ(qvTakeMouseDelta().x, 100.0f);
	EXPECT_EQ(qvTakeMouseDelta().x, 0.0f);
	g_now = 7.5;
	EXPECT_TRUE(qvAimHeld());
	g_now = 8.0;
	EXPECT_FALSE(qvAimHeld());
}

TEST_F(QvInputTest, SelfTestPassesAndRestoresTheBindings)
{
	QvInputState& s = qvInputState();
	// A single row differs from the default table in size, so restoring the defaults instead of
	// the caller's rows would fail.
	s.bindings = {{0, SDL_SCANCODE_K, 0x4000, 0}};
	EXPECT_EQ(qvInputSelfTest(), 0);
	ASSERT_EQ(s.bindings.size(), 1u);
	EXPECT_EQ(s.bindings[0].code, SDL_SCANCODE_K);
}
