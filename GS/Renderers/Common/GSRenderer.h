#pragma once
// The renderer base: a GSState whose Draw a concrete renderer provides.

#include "GS/GSState.h"

class GSRenderer : public GSState
{
public:
	GSRenderer() = default;
	~GSRenderer() override = default;

	void Reset(bool hardwareReset) override { GSState::Reset(hardwareReset); }
};
