/*
 * Brings the process-wide input state and settings to known values around each test, and offers
 * helpers that build a report or a key event. SetUp saves the settings before replacing them, and
 * TearDown puts them back last. A derived fixture that overrides either one has to call the base
 * version.
 */
#pragma once

#include "src/QvSettings.h"
#include "src/input/QvInputScript.h"
#include "src/input/QvInputState.h"
#include "src/input/QvPadReport.h"

#include <gtest/gtest.h>

// Each test starts from a fresh input state with the default bindings and the
// default settings.
class QvInputTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_savedSettings = qvSettings();
		qvSettings() = QvSettings{};
		reset();
	}
	void TearDown() override
	{
		reset();
		qvSettings() = m_savedSettings;
	}

	static void reset()
	{
		QvInputState& s = qvInputState();
		{
			std::lock_guard lock(s.mutex);
			std::vector<QvBinding> rows = qvBindingsFromPairs(qvDefaultBindingPairs());
			s.keyDown.fill(false);
			s.mouseButtonDown.fill(false);
			s.textKeyHeld.fill(false);
			s.wheelUpUntil = s.wheelDownUntil = 0;
			s.aimMouseX = s.aimMouseY = s.stickMouseX = s.stickMouseY = 0;
			s.keyboardMouseActive = true;
			s.keyboardMouseSeen = false;
			s.mouseCaptured = false;
			s.aimPatchActive = false;
			s.aimPatchUntil = 0;
			s.pulseButtons = 0;
			s.pulseUntil = 0;
			s.textEntryUntil = 0;
			s.typedChars.clear();
			s.weaponSteps.clear();
			s.padButtons = 0;
			s.sprintLatched = s.sprintButtonWasDown = false;
			s.stickIdleSince = 0;
			s.axes.fill(0);
			s.bindings = std::move(rows);
		}
		qvResetInputScriptForTesting();
		qvSetGameTimeSource(nullptr);
	}

	// Building changes the state: it uses up pending stick motion and advances the sprint latch,
	// so two builds in a row can differ. The time is in milliseconds.
	std::array<uint8_t, 32> build(uint64_t now)
	{
		std::array<uint8_t, 32> r{};
		QvInputState& s = qvInputState();
		std::lock_guard lock(s.mutex);
		qvBuildPadReport(s, r.data(), now);
		return r;
	}

	static SDL_Event key(int scancode, bool down, bool repeat = false, uint16_t mod = 0)
	{
		SDL_Event e{};
		e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
		e.key.keysym.scancode = static_cast<SDL_Scancode>(scancode);
		e.key.keysym.mod = mod;
		e.key.repeat = repeat ? 1 : 0;
		return e;
	}

	QvSettings m_savedSettings;
};
