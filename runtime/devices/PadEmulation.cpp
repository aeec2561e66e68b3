/*
 * Keeps the state of two pad ports and answers the guest's pad calls from it, building a fresh
 * report from host input at each read. hvkPadRead goes through buildPadReport, which copies the
 * port under g_padMutex, fetches the input with the lock released and lays out 32 bytes. That
 * input comes from queryPadInputProvider or, without a runtime, from the gamepad and keyboard
 * helpers. A port must be opened before it can be read or have its mode changed, and opening
 * resets it. Button words are active low throughout: sources start from 0xFFFF and clear the bits
 * of held buttons.
 */
#include "runtime/devices/PadEmulation.h"

#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace
{
	struct PadPortState
	{
		uint8_t open = 0;
		uint8_t analog = 0;
		uint8_t pressureMode = 0;
		// Picks the buttons that may show a pressure byte. The digital button bits are not
		// filtered by it.
		uint16_t buttonMask = 0xFFFF;
		// The guest address given at open, kept so that hvkPadGetDmaStr can hand it back.
		int32_t dmaBufferAddress = 0;
		int32_t requestState = 0;
		// 0 means there is nothing to announce, and hvkPadGetState then answers kStable. Another
		// value is shown once and cleared.
		int32_t portState = 0;
	};

	// Guards g_ports. It is not recursive: validPort and openPort expect it held, while
	// buildPadReport takes it itself and must be called without it.
	std::mutex g_padMutex;
	PadPortState g_ports[2];
	std::atomic<PadInputProvider> g_provider{nullptr};
	// Not owned: the source has to outlive its use here, or be replaced first. It is loaded once
	// per call, so a swap cannot change it halfway through a report.
	std::atomic<PadFallbackSource*> g_fallback{nullptr};
	std::atomic<uint32_t> g_frameCount{0};

	constexpr int kExecCmd = 5;
	constexpr int kStable = 6;

	// One row per pad button: its bit, the pad's gamepad button, the keys of
	// the default report and the key of the keyboard fallback (0: none).
	struct ButtonInput
	{
		uint16_t mask;
		int gamepadButton;
		// Either key presses the button: Up answers to 265 or 87. A 0 is an empty place and is
		// skipped before keyDown is asked.
		int defaultKeys[2];
		int fallbackKey;
	};
	constexpr ButtonInput kButtons[] = {
		{0x0010, 1, {265, 87}, 265},  // Up
		{0x0040, 3, {264, 83}, 264},  // Down
		{0x0080, 4, {263, 65}, 263},  // Left
		{0x0020, 2, {262, 68}, 262},  // Right
		{0x4000, 7, {88, 32}, 88},    // Cross
		{0x2000, 6, {67, 256}, 67},   // Circle
		{0x8000, 8, {90, 320}, 90},   // Square
		{0x1000, 5, {86, 321}, 86},   // Triangle
		{0x0400, 9, {81, 0}, 81},     // L1
		{0x0800, 11, {69, 0}, 69},    // R1
		{0x0100, 10, {340, 0}, 49},   // L2
		{0x0200, 12, {344, 0}, 51},   // R2
		{0x0008, 15, {257, 0}, 257},  // Start
		{0x0001, 13, {258, 0}, 344},  // Select
		{0x0002, 16, {0, 0}, 341},    // L3
		{0x0004, 17, {0, 0}, 345},    // R3
	};

	// Pressure bytes follow this button order.
	constexpr uint16_t kPressureOrder[12] = {0x0020, 0x0080, 0x0010, 0x0040, 0x1000, 0x2000, 0x4000, 0x8000, 0x0400,
		0x0800, 0x0100, 0x0200};

	uint32_t arg(const R5900Context* ctx, int reg) { return ctx->r[reg].u32[0]; }
	void setResult(R5900Context* ctx, int64_t v)
	{
		ctx->r[GPR_V0].s64[0] = v;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	// The compare is unsigned, so a negative port from the guest is refused as well. Slot 0 is the
	// only one.
	PadPortState* validPort(const R5900Context* ctx)
	{
		const uint32_t port = arg(ctx, GPR_A0);
		return port <= 1 && arg(ctx, GPR_A1) == 0 ? &g_ports[port] : nullptr;
	}
	PadPortState* openPort(const R5900Context* ctx)
	{
		PadPortState* p = validPort(ctx);
		return p && p->open ? p : nullptr;
	}

	// Needs v within -1..1: -1 gives 1, 0 gives 128, 1 gives 255.
	uint8_t axisByte(float v) { return static_cast<uint8_t>(static_cast<int>(v * 127.0f + 128.0f)); }

	void writeText(uint8_t* rdram, R5900Context* ctx, const char* text)
	{
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(rdram, arg(ctx, GPR_A1), &room);
		if (!p)
			return setResult(ctx, -1);
		// The guest gets the whole 32-byte block, the text padded with zeros, cut only where its
		// region ends. Copying at most 31 characters keeps a NUL in the block.
		uint8_t out[32] = {};
		std::strncpy(reinterpret_cast<char*>(out), text, 31);
		std::memcpy(p, out, std::min<uint32_t>(room, 32));
		setResult(ctx, 0);
	}
} // namespace

void setPadInputProvider(PadInputProvider provider) { g_provider.store(provider); }
void setPadFallbackSource(PadFallbackSource* source) { g_fallback.store(source); }

bool queryPadInputProvider(int port, int slot, uint8_t* report, uint64_t size)
{
	if (!report || size < 32)
		return false;
	// The hook goes first. If it declines, the default report below is built, and that cannot
	// fail.
	if (PadInputProvider hook = g_provider.load(); hook && hook(port, slot, report, size))
		return true;
	// Nothing held and both sticks centred, which is also the report sent when there is no
	// fallback source.
	uint8_t r[32] = {0x01, 0x73, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80};
	uint16_t buttons = 0xFFFF;
	PadFallbackSource* src = g_fallback.load();
	// A connected gamepad shuts the keys out in this report, whereas buildPadReport's own fallback
	// lets both act together.
	if (src && src->gamepadAvailable(0))
	{
		for (const ButtonInput& b : kButtons)
			if (src->gamepadButtonDown(0, b.gamepadButton))
				buttons &= static_cast<uint16_t>(~b.mask);
		// The report holds the right stick in bytes 4 and 5 and the left in 6 and 7, while the
		// source numbers the left stick's axes first.
		r[6] = axisByte(src->gamepadAxis(0, 0));
		r[7] = axisByte(src->gamepadAxis(0, 1));
		r[4] = axisByte(src->gamepadAxis(0, 2));
		r[5] = axisByte(src->gamepadAxis(0, 3));
	}
	else if (src)
	{
		for (const ButtonInput& b : kButtons)
			for (int key : b.defaultKeys)
				if (key && src->keyDown(key))
					buttons &= static_cast<uint16_t>(~b.mask);
	}
	// Low byte first. Cross alone clears 0x4000, which leaves 0xBFFF: r[2] is 0xFF and r[3] is
	// 0xBF.
	r[2] = static_cast<uint8_t>(buttons);
	r[3] = static_cast<uint8_t>(buttons >> 8);
	std::memcpy(report, r, 32);
	return true;
}

void applyGamepadToPad(HostPadState& state)
{
	PadFallbackSource* src = g_fallback.load();
	if (!src || !src->windowReady())
		return;
	for (int i = 0; i < 4; ++i)
	{
		if (!src->gamepadAvailable(i))
			continue;
		auto stick = [&](int axis) {
			// The clamp keeps the result within a byte: -1 gives 0, 0 gives 128 (127.5 rounded up)
			// and 1 gives 255.
			const float v = std::clamp(src->gamepadAxis(i, axis), -1.0f, 1.0f);
			return static_cast<uint8_t>(std::lroundf((v + 1.0f) * 127.5f));
		};
		state.leftX = stick(0);
		state.leftY = stick(1);
		state.rightX = stick(2);
		state.rightY = stick(3);
		for (const ButtonInput& b : kButtons)
			if (src->gamepadButtonDown(i, b.gamepadButton))
				state.buttons &= static_cast<uint16_t>(~b.mask);
		// Only the first gamepad present is used; the others are not merged in.
		return;
	}
}

void applyKeyboardToPad(HostPadState& state, bool analog)
{
	PadFallbackSource* src = g_fallback.load();
	if (!src || !src->windowReady())
		return;
	// No test for 0 here, unlike the default keys: each row has a fallback key.
	for (const ButtonInput& b : kButtons)
		if (src->keyDown(b.fallbackKey))
			state.buttons &= static_cast<uint16_t>(~b.mask);
	if (!analog)
		return;
	// D against A and S against W. Opposite keys held together cancel out.
	const int x = (src->keyDown(68) ? 1 : 0) - (src->keyDown(65) ? 1 : 0);
	const int y = (src->keyDown(83) ? 1 : 0) - (src->keyDown(87) ? 1 : 0);
	// Leaves the stick as the gamepad set it. With a direction held, both axes are replaced, the
	// idle one by 128.
	if (x == 0 && y == 0)
		return;
	state.leftX = static_cast<uint8_t>(std::lroundf((static_cast<float>(x) + 1.0f) * 127.5f));
	state.leftY = static_cast<uint8_t>(std::lroundf((static_cast<float>(y) + 1.0f) * 127.5f));
}

namespace kw2_stubs
{
	bool buildPadReport(int port, int slot, KW2Runtime* runtime, uint8_t* report, uint32_t)
	{
		if (!report)
			return false;
		// Input is fetched after the lock is released, so the hook and the source run without
		// g_padMutex and may take their time.
		PadPortState copy;
		{
			std::lock_guard lock(g_padMutex);
			if (port < 0 || port > 1 || slot != 0 || !g_ports[port].open)
				return false;
			copy = g_ports[port];
		}
		HostPadState s;
		uint8_t answer[32] = {};
		// With a 32-byte buffer this query always succeeds, so the helpers in the other branch
		// serve the calls made without a runtime.
		if (runtime && queryPadInputProvider(port, slot, answer, 32))
		{
			s.buttons = static_cast<uint16_t>(answer[2] | (answer[3] << 8));
			s.rightX = answer[4];
			s.rightY = answer[5];
			s.leftX = answer[6];
			s.leftY = answer[7];
		}
		else
		{
			applyGamepadToPad(s);
			applyKeyboardToPad(s, copy.analog != 0);
		}
		uint8_t r[32] = {};
		// The port's own mode decides this byte; the source's first two bytes are dropped. Its
		// high digit, 7 or 4, is the id that hvkPadInfoMode reports.
		r[1] = copy.analog ? 0x73 : 0x41;
		r[2] = static_cast<uint8_t>(s.buttons);
		r[3] = static_cast<uint8_t>(s.buttons >> 8);
		r[4] = s.rightX;
		r[5] = s.rightY;
		r[6] = s.leftX;
		r[7] = s.leftY;
		for (int i = 0; i < 12; ++i)
		{
			const uint16_t m = kPressureOrder[i];
			const bool held = (s.buttons & m) == 0;
			// Pressure is all or nothing, and needs press mode, the button's mask bit and the
			// button held. Cross is at index 6, so it shows in r[14].
			r[8 + i] = copy.pressureMode && (copy.buttonMask & m) && held ? 0xFF : 0;
		}
		std::memcpy(report, r, 32);
		return true;
	}

	void resetPadStateForTesting()
	{
		std::lock_guard lock(g_padMutex);
		g_ports[0] = g_ports[1] = PadPortState{};
		// hvkPadInit, by contrast, lets the frame count run on.
		g_frameCount = 0;
	}

	void hvkPadInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		g_ports[0] = g_ports[1] = PadPortState{};
		setResult(ctx, 1);
	}

	void hvkPadPortOpen(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = validPort(ctx);
		const uint32_t buffer = arg(ctx, GPR_A2);
		uint32_t room = 0;
		uint8_t* host = buffer ? guestHostPtr(rdram, buffer, &room) : nullptr;
		// A buffer of 0 is allowed, but one that does not resolve refuses the open. Both tests
		// come before the reset, so a refused open leaves the port as it was.
		if (!p || (buffer && !host))
			return setResult(ctx, 0);
		*p = PadPortState{};
		p->open = 1;
		p->dmaBufferAddress = static_cast<int32_t>(buffer);
		if (host)
			std::memset(host, 0, std::min<uint32_t>(room, 32));
		setResult(ctx, 1);
	}

	void hvkPadPortClose(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = validPort(ctx);
		if (!p)
			return setResult(ctx, 0);
		// The analog mode, button mask and buffer address outlive the close, and the last two can
		// still be queried. The next open resets them.
		p->open = 0;
		p->requestState = p->portState = 0;
		p->pressureMode = 0;
		setResult(ctx, 1);
	}

	void hvkPadRead(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint32_t room = 0;
		uint8_t* host = guestHostPtr(rdram, arg(ctx, GPR_A2), &room);
		uint8_t report[32];
		const bool ok = host && buildPadReport(static_cast<int>(arg(ctx, GPR_A0)), static_cast<int>(arg(ctx, GPR_A1)),
			runtime, report, arg(ctx, GPR_A2));
		// A failed read leaves the guest's buffer untouched.
		if (ok)
			std::memcpy(host, report, std::min<uint32_t>(room, 32));
		setResult(ctx, ok ? 1 : 0);
	}

	void hvkPadGetState(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = openPort(ctx);
		if (!p)
			return setResult(ctx, 0);
		// Reading the state uses it up: after a mode command the first call gives 5 and the next
		// one 6.
		const int32_t s = p->portState ? p->portState : kStable;
		p->portState = 0;
		setResult(ctx, s);
	}

	void hvkPadGetReqState(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = validPort(ctx);
		setResult(ctx, p ? p->requestState : 0);
	}

	void hvkPadSetReqState(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		if (PadPortState* p = openPort(ctx))
		{
			p->portState = kExecCmd;
			p->requestState = arg(ctx, GPR_A2) ? 1 : 0;
		}
		setResult(ctx, 1);
	}

	void hvkPadInfoMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = openPort(ctx);
		if (!p)
			return setResult(ctx, 0);
		const int32_t term = static_cast<int32_t>(arg(ctx, GPR_A2)), offs = static_cast<int32_t>(arg(ctx, GPR_A3));
		const int32_t id = p->analog ? 7 : 4;
		// Term 4 behaves like a list of one mode: offset -1 gives its length, 1, and offset 0 the
		// id.
		if (term == 1 || term == 2)
			return setResult(ctx, id);
		if (term == 4)
			return setResult(ctx, offs == -1 ? 1 : offs == 0 ? id : 0);
		setResult(ctx, 0);
	}

	// The commands that complete at once and show EXECCMD on the next query.
	static void command(R5900Context* ctx, void (*apply)(PadPortState&, const R5900Context*))
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = openPort(ctx);
		if (!p)
			return setResult(ctx, 0);
		// Runs with g_padMutex held, so apply must not lock. It is a plain function pointer, so
		// the lambdas passed in cannot capture and read their arguments from the context.
		apply(*p, ctx);
		p->requestState = 0;
		p->portState = kExecCmd;
		setResult(ctx, 1);
	}

	void hvkPadSetMainMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		command(ctx, [](PadPortState& p, const R5900Context* c) { p.analog = arg(c, GPR_A2) ? 1 : 0; });
	}
	void hvkPadEnterPressMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		command(ctx, [](PadPortState& p, const R5900Context*) { p.pressureMode = 1; });
	}
	void hvkPadExitPressMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		command(ctx, [](PadPortState& p, const R5900Context*) { p.pressureMode = 0; });
	}
	void hvkPadSetButtonInfo(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		command(ctx, [](PadPortState& p, const R5900Context* c) { p.buttonMask = static_cast<uint16_t>(arg(c, GPR_A2)); });
		setResult(ctx, 1);
	}

	void hvkPadInfoAct(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		if (!openPort(ctx))
			return setResult(ctx, 0);
		const int32_t actuator = static_cast<int32_t>(arg(ctx, GPR_A2));
		// A negative index gives 2, the number of actuators, of which 0 and 1 each answer 1.
		// Higher ones give 0.
		setResult(ctx, actuator < 0 ? 2 : actuator <= 1 ? 1 : 0);
	}

	void hvkPadInfoPressMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		// Says whether press mode can be used, not whether it is on.
		setResult(ctx, openPort(ctx) ? 1 : 0);
	}

	void hvkPadGetButtonMask(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = validPort(ctx);
		// A valid port is enough here; it need not be open.
		setResult(ctx, p ? p->buttonMask : 0xFFFF);
	}

	void hvkPadGetDmaStr(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		std::lock_guard lock(g_padMutex);
		PadPortState* p = validPort(ctx);
		setResult(ctx, p ? p->dmaBufferAddress : static_cast<int32_t>(arg(ctx, GPR_A2)));
	}

	void hvkPadGetFrameCount(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		// Counts calls, not real frames, for both ports together. fetch_add returns the old value,
		// so the first call gives 0.
		setResult(ctx, static_cast<int32_t>(g_frameCount.fetch_add(1)));
	}

	void hvkPadReqIntToStr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		writeText(rdram, ctx, arg(ctx, GPR_A0) ? "BUSY" : "COMPLETE");
	}

	void hvkPadStateIntToStr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		// 5 and 6 are the kExecCmd and kStable that hvkPadGetState hands out, so these numbers
		// must change together.
		const uint32_t s = arg(ctx, GPR_A0);
		writeText(rdram, ctx,
			s == 6   ? "STABLE"
			: s == 1 ? "FINDPAD"
			: s == 5 ? "EXECCMD"
			: s == 0 ? "DISCONNECTED"
					 : "UNKNOWN");
	}
} // namespace kw2_stubs
