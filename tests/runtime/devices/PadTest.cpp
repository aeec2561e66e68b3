/*
 * Drives the pad handlers as a guest would and checks the reports they write to guest RAM. Input
 * comes from a provider hook or from a fake fallback source whose gamepad and keys the test sets.
 * The fixture builds a new runtime and resets the pad state before each test, then detaches hook
 * and source afterwards. In the button word a clear bit means held, so 0xFFFF is a pad with
 * nothing pressed.
 */
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/PadEmulation.h"
#include "runtime/sdk/SdkHandlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace
{
	// A fallback source whose gamepad and keys the test sets.
	struct FakeSource : PadFallbackSource
	{
		bool ready = true;
		bool pad = false;
		std::set<int> buttons, keys;
		float axes[4] = {};
		bool windowReady() override { return ready; }
		bool gamepadAvailable(int i) override { return pad && i == 0; }
		bool gamepadButtonDown(int, int b) override { return buttons.count(b) != 0; }
		// The index is not checked, so it must be 0 to 3.
		float gamepadAxis(int, int a) override { return axes[a]; }
		bool keyDown(int k) override { return keys.count(k) != 0; }
	};

	std::array<uint8_t, 32> g_hookReport{};
	bool g_hookAnswers = true;
	// Gives the same report for any port and slot and copies 32 bytes regardless of the last
	// argument, so the caller's buffer must hold that many.
	bool hook(int, int, uint8_t* report, uint64_t)
	{
		std::memcpy(report, g_hookReport.data(), 32);
		return g_hookAnswers;
	}

	struct Pad : ::testing::Test
	{
		std::unique_ptr<KW2Runtime> rt = std::make_unique<KW2Runtime>();
		uint8_t* ram = nullptr;
		R5900Context ctx{};
		FakeSource source;

		void SetUp() override
		{
			// A failure here is fatal and keeps the test body from running, so no test goes on
			// with a null ram.
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			kw2_stubs::resetPadStateForTesting();
			setPadInputProvider(nullptr);
			setPadFallbackSource(&source);
		}
		void TearDown() override
		{
			setPadInputProvider(nullptr);
			// The source is a member of the fixture, so the pointer has to be withdrawn before the
			// fixture is destroyed.
			setPadFallbackSource(nullptr);
		}
		// Registers are reset first, so nothing from an earlier call leaks in. Arguments are
		// zero-extended: 0xffffffff arrives as a 64-bit 0x00000000ffffffff, and a handler sees -1
		// only in the low word.
		int64_t call(RecompiledFunction f, std::initializer_list<uint32_t> args, KW2Runtime* runtime = nullptr)
		{
			ctx.reset();
			int reg = GPR_A0;
			for (uint32_t a : args)
				ctx.r[reg++].u64[0] = a;
			f(ram, &ctx, runtime);
			return ctx.r[GPR_V0].s64[0];
		}
		uint16_t buttons(uint32_t at) const { return static_cast<uint16_t>(ram[at + 2] | ram[at + 3] << 8); }
	};

	TEST_F(Pad, CommandStatesAndModes)
	{
		std::memset(ram + 0x1000, 0xcd, 64);
		EXPECT_EQ(call(kw2_stubs::hvkPadRead, {0, 0, 0x1000}), 0) << "never opened";
		EXPECT_EQ(ram[0x1000], 0xcd);
		EXPECT_EQ(call(kw2_stubs::hvkPadPortOpen, {0, 0, 0x2000}), 1);
		EXPECT_EQ(call(kw2_stubs::hvkPadPortOpen, {1, 0, 0}), 1) << "no buffer is fine";
		EXPECT_EQ(call(kw2_stubs::hvkPadGetState, {0, 0}), 6);
		EXPECT_EQ(call(kw2_stubs::hvkPadSetMainMode, {0, 0, 1, 3}), 1);
		// The mode change shows as 5 for one query, then the state is 6 again. Asking moves the
		// state on, so an extra query here would break the next check.
		EXPECT_EQ(call(kw2_stubs::hvkPadGetState, {0, 0}), 5);
		EXPECT_EQ(call(kw2_stubs::hvkPadGetState, {0, 0}), 6);
		EXPECT_EQ(call(kw2_stubs::hvkPadGetState, {2, 0}), 0);
		EXPECT_EQ(call(kw2_stubs::hvkPadGetState, {0, 1}), 0);
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoMode, {0, 0, 1, 0}), 7);
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoMode, {0, 0, 4, 0xffffffff}), 1);
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoMode, {0, 0, 3, 0}), 0);
		// Index -1 asks for the count, which is 2. Index 1 is therefore the last valid one and
		// index 2 gives 0.
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoAct, {0, 0, 0xffffffff, 0}), 2);
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoAct, {0, 0, 1, 0}), 1);
		EXPECT_EQ(call(kw2_stubs::hvkPadInfoAct, {0, 0, 2, 0}), 0);
		EXPECT_EQ(call(kw2_stubs::hvkPadGetButtonMask, {5, 0}), 0xFFFF);
		call(kw2_stubs::hvkPadSetButtonInfo, {0, 0, 0x1234});
		call(kw2_stubs::hvkPadPortClose, {0, 0});
		EXPECT_EQ(call(kw2_stubs::hvkPadGetButtonMask, {0, 0}), 0x1234) << "a closed port keeps its mask";
		EXPECT_EQ(call(kw2_stubs::hvkPadGetDmaStr, {9, 0, 0x777}), 0x777);
		// The call returns the count and then raises it, so the first value after the reset is 0.
		EXPECT_EQ(call(kw2_stubs::hvkPadGetFrameCount, {}), 0);
		EXPECT_EQ(call(kw2_stubs::hvkPadGetFrameCount, {}), 1);
		EXPECT_EQ(call(kw2_stubs::hvkPadStateIntToStr, {7, 0x3000}), 0);
		EXPECT_STREQ(reinterpret_cast<const char*>(ram + 0x3000), "UNKNOWN");
		// The shorter name goes over "UNKNOWN" at the same address; without its own terminator it
		// would read "BUSYOWN".
		EXPECT_EQ(call(kw2_stubs::hvkPadReqIntToStr, {2, 0x3000}), 0);
		EXPECT_STREQ(reinterpret_cast<const char*>(ram + 0x3000), "BUSY");
		EXPECT_EQ(ram[0x3000 + 31], 0);
	}

	TEST_F(Pad, ReportsFromTheHookFollowThePortsMode)
	{
		call(kw2_stubs::hvkPadPortOpen, {0, 0, 0});
		// Bytes 0xFE, 0xBF read low byte first as 0xBFFE, so bits 0 and 14 are held. The leading
		// 0xFF must not reach the guest.
		g_hookReport = {0xFF, 0x41, 0xFE, 0xBF, 1, 2, 3, 4};
		setPadInputProvider(hook);
		ASSERT_EQ(call(kw2_stubs::hvkPadRead, {0, 0, 0x1000}, rt.get()), 1);
		EXPECT_EQ(ram[0x1000], 0) << "status is always 0";
		EXPECT_EQ(ram[0x1001], 0x41) << "digital";
		EXPECT_EQ(buttons(0x1000), 0xBFFE);
		EXPECT_EQ(ram[0x1004], 1);
		EXPECT_EQ(ram[0x1007], 4);
		call(kw2_stubs::hvkPadSetMainMode, {0, 0, 1, 0});
		call(kw2_stubs::hvkPadEnterPressMode, {0, 0});
		call(kw2_stubs::hvkPadRead, {0, 0, 0x1000}, rt.get());
		// The hook still reports 0x41: the id comes from the port's mode, not from the provider.
		EXPECT_EQ(ram[0x1001], 0x73);
		EXPECT_EQ(ram[0x1008 + 6], 0xFF) << "Cross (bit 14) held: its pressure byte";
		EXPECT_EQ(ram[0x1008 + 0], 0) << "Right is not held";
		call(kw2_stubs::hvkPadSetButtonInfo, {0, 0, 0});
		call(kw2_stubs::hvkPadRead, {0, 0, 0x1000}, rt.get());
		EXPECT_EQ(ram[0x1008 + 6], 0) << "no button reports pressure with a mask of 0";
	}

	TEST_F(Pad, FallbacksKeepTheirOwnKeysAndSticks)
	{
		uint8_t r[32];
		// SetUp left no provider installed, so this report is built from the fallback source.
		EXPECT_TRUE(queryPadInputProvider(0, 0, r, 32));
		EXPECT_EQ(r[1], 0x73);
		EXPECT_EQ(r[2] | r[3] << 8, 0xFFFF);
		EXPECT_EQ(r[6], 0x80);
		source.keys = {87, 32}; // W and Space: Up and Cross in the default report
		queryPadInputProvider(0, 0, r, 32);
		EXPECT_EQ(r[2] | r[3] << 8, 0xFFFF & ~0x0010 & ~0x4000);
		// The keys stay pressed, but the gamepad replaces them: Up is released below, and Cross
		// now comes from gamepad button 7.
		source.pad = true;
		source.axes[0] = -1.0f;
		source.axes[3] = 1.0f;
		source.buttons = {7};
		queryPadInputProvider(0, 0, r, 32);
		// The ends fit 128 + 127 x axis: -1 gives 1, not 0, and +1 gives 255.
		EXPECT_EQ(r[6], 1);
		EXPECT_EQ(r[5], 255);
		EXPECT_EQ(r[2] | r[3] << 8, 0xFFFF & ~0x4000);
		// Without a runtime the report comes from the gamepad, then the keys.
		source.pad = false;
		// This path has its own key layout: no direction bit is cleared, only bit 8 for L2, giving
		// 0xFEFF.
		source.keys = {68, 83, 49}; // D and S move the left stick, 1 is L2
		call(kw2_stubs::hvkPadPortOpen, {0, 0, 0});
		call(kw2_stubs::hvkPadSetMainMode, {0, 0, 1, 0});
		call(kw2_stubs::hvkPadRead, {0, 0, 0x1000});
		EXPECT_EQ(ram[0x1006], 255);
		EXPECT_EQ(ram[0x1007], 255);
		EXPECT_EQ(buttons(0x1000), 0xFFFF & ~0x0100);
		// The keys are still set in the source, so only the missing window can explain the
		// released buttons.
		source.ready = false;
		call(kw2_stubs::hvkPadRead, {0, 0, 0x1000});
		EXPECT_EQ(buttons(0x1000), 0xFFFF) << "no window, no host input";
	}
} // namespace
