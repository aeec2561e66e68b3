/*
 * Turns a semicolon-separated text into timed steps and plays them into the shared input state.
 * The list is parsed once and kept; each consumer scans it with the current time and picks the
 * kinds it handles. Pad and aim steps hold for a time window, while mouse, weapon and text steps
 * fire once and are marked done in the kept list. The anchor is a moment set during the run that
 * scripted pad steps can wait for or end at. The self test at the end drives the live state
 * through the pad report with the default bindings.
 */
#include "src/input/QvInputScript.h"

#include "common/EnvironmentSwitches.h"
#include "common/TextUtil.h"
#include "src/QvSettings.h"
#include "src/QvText.h"
#include "src/input/QvPadReport.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace
{
	// Built on first use; touched only under the input lock.
	std::optional<std::vector<QvScriptStep>> g_script;
	// Negative means that no anchor is set, which is what the tests against zero rely on.
	double g_anchor = -1.0;

	std::vector<QvScriptStep>& script()
	{
		// An unset variable still leaves an engaged, empty list, so the environment is not read
		// again until a reset.
		if (!g_script)
			g_script = qvParseInputScript();
		return *g_script;
	}

	struct NamedKind
	{
		const char* name;
		int kind;
	};
	constexpr NamedKind kAxisNames[] = {{"lx", 1}, {"ly", 2}, {"rx", 3}, {"ry", 4}, {"mx", 5}, {"my", 6}};

	// A step reads time:body or time:body:duration. For example "v2.5:lx=-1:0.5" gives a relative
	// step at 2.5 with kind 1, value -1 and duration 0.5. A step without a colon is dropped.
	std::optional<QvScriptStep> parseStep(const std::string& step)
	{
		const size_t colon = step.find(':');
		if (colon == std::string::npos)
			return std::nullopt;
		QvScriptStep s;
		std::string timeText = step.substr(0, colon);
		if (!timeText.empty() && (timeText[0] == 'v' || timeText[0] == 'V'))
		{
			s.relative = true;
			timeText.erase(0, 1);
		}
		else if (!timeText.empty() && (timeText[0] == 'b' || timeText[0] == 'B'))
		{
			s.beforeAnchor = true;
			timeText.erase(0, 1);
		}
		s.time = std::atof(timeText.c_str());

		std::string body = step.substr(colon + 1);
		// The next colon ends the body, so typed text stops there, and the number after it becomes
		// the duration.
		const size_t second = body.find(':');
		if (second != std::string::npos)
		{
			s.duration = std::atof(body.c_str() + second + 1);
			body.resize(second);
		}

		// This has to come before the general '=' branch, which would look up "type" as an axis
		// name, find none and lose the step.
		if (body.size() >= 5 && TextUtil::EqualNoCase(body.substr(0, 5), "type="))
		{
			s.kind = 7;
			s.text = body.substr(5);
		}
		else if (TextUtil::EqualNoCase(body, "zoomkey"))
			s.kind = 8;
		else if (TextUtil::EqualNoCase(body, "nextweapon"))
			s.kind = 9;
		else if (TextUtil::EqualNoCase(body, "prevweapon"))
			s.kind = 10;
		else if (TextUtil::EqualNoCase(body, "textenter"))
			s.kind = 7, s.text = "\r";
		else if (TextUtil::EqualNoCase(body, "textback"))
			s.kind = 7, s.text = "\b";
		else if (TextUtil::EqualNoCase(body, "textcancel"))
			s.kind = 7, s.text = "\x1b";
		else if (const size_t eq = body.find('='); eq != std::string::npos)
		{
			const std::string name = body.substr(0, eq);
			for (const NamedKind& k : kAxisNames)
			{
				if (TextUtil::EqualNoCase(name, k.name))
					s.kind = k.kind;
			}
			// A value that is not a finite number would read as a stick pushed to its end.
			const double value = std::atof(body.c_str() + eq + 1);
			s.value = std::isfinite(value) ? static_cast<float>(value) : 0.0f;
		}
		else if (auto mask = qvPadButtonMask(body))
		{
			s.padMask = *mask;
		}
		// An axis name that is not in the table leaves both fields zero and ends here.
		if (s.kind == 0 && s.padMask == 0)
			return std::nullopt;
		return s;
	}
} // namespace

std::vector<QvScriptStep> qvParseInputScriptText(const std::string& text)
{
	std::vector<QvScriptStep> steps;
	size_t pos = 0;
	// The bound includes the size because substr accepts that position and returns an empty piece,
	// which parseStep rejects. After the last piece pos is size + 1 and the loop ends.
	while (pos <= text.size())
	{
		size_t end = text.find(';', pos);
		if (end == std::string::npos)
			end = text.size();
		if (auto step = parseStep(text.substr(pos, end - pos)))
			steps.push_back(*step);
		pos = end + 1;
	}
	return steps;
}

std::vector<QvScriptStep> qvParseInputScript()
{
	auto text = envsw::value("QV_INPUT_SCRIPT");
	if (!text)
		return {};
	return qvParseInputScriptText(*text);
}

// Button masks add to what is already pressed, but an axis step replaces the live stick value;
// when two overlap, the later one in the list wins.
void qvApplyScriptPadSteps(double t, uint16_t& buttons, float& leftX, float& leftY, float& rightX, float& rightY)
{
	for (const QvScriptStep& s : script())
	{
		if (s.kind > 4)
			continue;
		double start = s.time;
		if (s.relative)
		{
			// A relative step stays silent until the anchor exists, then counts its time from it.
			if (g_anchor < 0)
				continue;
			start = g_anchor + s.time;
		}
		if (s.beforeAnchor && g_anchor >= 0)
			continue;
		// The end is exclusive: a step at 2 with duration 0.5 is held at 2.49 and released at 2.5.
		if (!(start <= t && t < start + s.duration))
			continue;
		buttons |= s.padMask;
		switch (s.kind)
		{
			case 1: leftX = s.value; break;
			case 2: leftY = s.value; break;
			case 3: rightX = s.value; break;
			case 4: rightY = s.value; break;
			default: break;
		}
	}
}

void qvPlayScriptWeaponSteps(QvInputState& state, double t)
{
	for (QvScriptStep& s : script())
	{
		// Testing s.time <= t rather than a window means that a late poll still plays the step,
		// and done keeps it from playing twice.
		if ((s.kind == 9 || s.kind == 10) && !s.done && s.time <= t)
		{
			s.done = true;
			state.weaponSteps.push_back({s.kind == 9 ? 1 : -1, qvNowTicks()});
		}
	}
}

// Scripted motion gets the same scaling as real motion but goes to the aim sums alone, not to the
// stick sums. With sensitivity 0.5 and invertY set, "my=10" adds -5.
void qvPlayScriptMouseSteps(QvInputState& state, double t)
{
	const QvSettings& settings = qvSettings();
	for (QvScriptStep& s : script())
	{
		if ((s.kind == 5 || s.kind == 6) && !s.done && s.time <= t)
		{
			s.done = true;
			if (s.kind == 5)
				state.aimMouseX += settings.mouseSensitivity * s.value;
			else
				state.aimMouseY += settings.mouseSensitivity * s.value * (settings.invertY ? -1.0f : 1.0f);
		}
	}
}

void qvPlayScriptTextSteps(QvInputState& state, double t)
{
	for (QvScriptStep& s : script())
	{
		if (s.kind == 7 && !s.done && s.time <= t)
		{
			s.done = true;
			// Reading the bytes as unsigned keeps values above 127 from being sign-extended in the
			// 16-bit queue.
			for (unsigned char c : s.text)
				state.typedChars.push_back(c);
		}
	}
}

bool qvScriptAimHeld(double t)
{
	for (const QvScriptStep& s : script())
	{
		if (s.kind == 8 && s.time <= t && t < s.time + s.duration)
			return true;
	}
	return false;
}

void qvMarkScriptAnchor(double t)
{
	// The first call wins; later ones change nothing until the anchor is reset.
	if (g_anchor < 0)
		g_anchor = t;
}

double qvScriptAnchor()
{
	return g_anchor;
}

void qvResetInputScriptForTesting()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	g_script.reset();
	g_anchor = -1.0;
}

// Returns the number of failed checks. It takes the input lock itself, so the caller must not hold
// it.
int qvInputSelfTest()
{
	QvInputState& s = qvInputState();
	std::lock_guard lock(s.mutex);
	int failures = 0;
	auto check = [&](bool ok, const char* text) {
		if (!ok)
		{
			SDL_Log("[qv-input selftest] FAIL: %s", text);
			++failures;
		}
	};

	std::vector<QvBinding> saved = std::move(s.bindings);
	s.bindings.clear();
	std::vector<std::string> rejected;
	s.bindings = qvBindingsFromPairs(qvDefaultBindingPairs(), &rejected);
	for (const std::string& key : rejected)
		check(false, key.c_str());

	s.keyDown.fill(false);
	s.mouseButtonDown.fill(false);
	s.padButtons = 0;
	s.sprintLatched = false;
	s.sprintButtonWasDown = false;
	s.axes.fill(0.0f);
	// With this set the report leaves mouse motion out of the right stick, so leftover movement
	// cannot upset the centering check.
	s.aimPatchActive = true;

	uint8_t r[kQvPadReportSize];
	qvBuildPadReport(s, r, 0);
	check(r[1] == 0x73 && r[2] == 0xFF && r[3] == 0xFF, "idle: analog mode, no buttons");
	check(r[4] == 0x80 && r[5] == 0x80 && r[6] == 0x80 && r[7] == 0x80, "idle: sticks centered");

	s.keyDown[SDL_SCANCODE_W] = true;
	s.keyDown[SDL_SCANCODE_D] = true;
	s.mouseButtonDown[1] = true;
	qvBuildPadReport(s, r, 0);
	check(r[7] == 0x00, "W: left stick full up");
	check(r[6] == 0xFF, "D: left stick full right");
	// Button bits are zero when pressed; bit 0x08 of the high byte is mask 0x0800.
	check((r[3] & 0x08) == 0, "Mouse1 -> R1");

	s.wheelUpUntil = 100;
	qvBuildPadReport(s, r, 50);
	check((r[3] & 0x20) != 0, "WheelUp is not the weapon button");
	check(r[17] == 0xFF, "R1 pressure byte");

	s.weaponSteps.clear();
	qvQueueWeaponStep(s, 2, 0);
	qvQueueWeaponStep(s, 3, 0);
	check(s.weaponSteps.size() == 2 && s.weaponSteps[0].direction == 1 && s.weaponSteps[1].direction == -1,
		"wheel up / down -> next / previous weapon step");
	s.weaponSteps.clear();

	s.keyDown.fill(false);
	s.mouseButtonDown.fill(false);
	s.keyDown[SDL_SCANCODE_UP] = true;
	// Tick 300 is past the wheel deadline of 100, so only the arrow key is active.
	qvBuildPadReport(s, r, 300);
	check((r[2] & 0x10) == 0, "Up arrow -> D-pad up (menus)");
	check(r[5] == 0x00, "Up arrow -> right stick up (look)");

	s.textKeyHeld[SDL_SCANCODE_UP] = true;
	qvBuildPadReport(s, r, 300);
	check((r[2] & 0x10) != 0, "key consumed by text entry is not a pad button");

	s.textKeyHeld.fill(false);
	s.keyDown.fill(false);
	s.wheelUpUntil = 0;
	s.bindings = std::move(saved);
	return failures;
}
