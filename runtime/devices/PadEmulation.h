#pragma once
// Two pad ports answering the SDK's pad library from host input: the input
// mapping's provider hook, else a fallback source of gamepads and keys.

#include <cstdint>

class KW2Runtime;

using PadInputProvider = bool (*)(int port, int slot, uint8_t* report, uint64_t size);

// Installed once at start-up, before the game thread runs; null removes it.
void setPadInputProvider(PadInputProvider provider);
// False for a null buffer or one under 32 bytes; else the hook's report, or
// the default one built from the fallback source.
bool queryPadInputProvider(int port, int slot, uint8_t* report, uint64_t size);

struct HostPadState
{
	uint16_t buttons = 0xFFFF; // active low
	uint8_t rightX = 0x80, rightY = 0x80, leftX = 0x80, leftY = 0x80;
};

// Host gamepads and keys for the fallback reports. Buttons are numbered as
// the pad tables number them (1 left face up .. 17 right thumb), axes
// 0..3 are left X, left Y, right X, right Y in -1..1, keys are GLFW codes.
class PadFallbackSource
{
public:
	virtual ~PadFallbackSource() = default;
	virtual bool windowReady() = 0;
	virtual bool gamepadAvailable(int index) = 0;
	virtual bool gamepadButtonDown(int index, int button) = 0;
	virtual float gamepadAxis(int index, int axis) = 0;
	virtual bool keyDown(int key) = 0;
};

// Null by default: no gamepad, no keys.
void setPadFallbackSource(PadFallbackSource* source);

void applyGamepadToPad(HostPadState& state);
void applyKeyboardToPad(HostPadState& state, bool analog);

namespace kw2_stubs
{
	bool buildPadReport(int port, int slot, KW2Runtime* runtime, uint8_t* report, uint32_t guestAddress);
	void resetPadStateForTesting();
} // namespace kw2_stubs
