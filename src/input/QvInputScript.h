#pragma once
// The input script (QV_INPUT_SCRIPT) for unattended runs, and the input
// layer's self test.

#include "src/input/QvInputState.h"

#include <cstdint>
#include <string>
#include <vector>

struct QvScriptStep
{
	double time = 0;
	double duration = 0.15;
	uint16_t padMask = 0;
	int kind = 0;
	float value = 0;
	bool done = false;
	std::string text;
	bool relative = false;
	bool beforeAnchor = false;
};

std::vector<QvScriptStep> qvParseInputScript();
std::vector<QvScriptStep> qvParseInputScriptText(const std::string& text);
int qvInputSelfTest();

// Consumers; the caller holds the input lock.
void qvApplyScriptPadSteps(double t, uint16_t& buttons, float& leftX, float& leftY, float& rightX, float& rightY);
void qvPlayScriptWeaponSteps(QvInputState& state, double t);
void qvPlayScriptMouseSteps(QvInputState& state, double t);
void qvPlayScriptTextSteps(QvInputState& state, double t);
bool qvScriptAimHeld(double t);
void qvMarkScriptAnchor(double t);
double qvScriptAnchor();

// Tests: parse the script again from the environment and clear the anchor.
void qvResetInputScriptForTesting();
