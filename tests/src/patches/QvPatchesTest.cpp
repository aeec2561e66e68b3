#include "src/patches/QvPatchHooks.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "src/QvGameIdentity.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/QvShellCalls.h"
#include "src/input/QvInputState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The patches' entry points the tests reach directly.
bool qvStepWeaponSlot(uint8_t* rdram, uint32_t controller, int direction);
void qvMouseAimHook(uint8_t*, R5900Context*, KW2Runtime*);
// Scales the tangent of half the angle, not the angle itself, with fov in degrees.
float qvScaleFov(float fov, float factor);
float qvWideAspect();
// The result is read through qvWideAspect(), where 0 means that nothing is widened.
void qvSetWideAspectFromWindow(int aspectSetting, int width, int height);
void qvWideOrthoHook(uint8_t*, R5900Context*, KW2Runtime*);
void qvWideWorldHook(uint8_t*, R5900Context*, KW2Runtime*);
void qvResetTimingForTesting();
void qvCameraLagHook(uint8_t*, R5900Context*, KW2Runtime*);
std::string qvGuestObjectName(const uint8_t* rdram, uint32_t address);

namespace
{
	// Guest function i of the fake release lives at 0x200000 + 0x100 i.
	constexpr uint32_t fn(int word) { return 0x200000u + 0x100u * static_cast<uint32_t>(word); }

	int g_calls = 0;
	std::vector<uint32_t> g_seenPcs;
	void returns(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		g_seenPcs.push_back(ctx->pc);
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}
	void returnsOne(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		++g_calls;
		ctx->r[GPR_V0].u64[0] = 1;
		ctx->pc = ctx->r[GPR_RA].u32[0];
	}

	struct Patches : ::testing::Test
	{
		std::unique_ptr<uint8_t[]> block{new uint8_t[0x2000000]()};
		uint8_t* ram = block.get();
		R5900Context ctx{};
		std::vector<uint32_t> placed;
		QvAddrs addrs{};

		void SetUp() override
		{
			// All words start as function addresses. The data words are then moved into RAM, so
			// this loop has to come first.
			for (int i = 0; i <= 68; ++i)
				addrs.words[static_cast<size_t>(i)] = fn(i);
			// Data words point into RAM.
			addrs.words[0] = 0x300000;
			addrs.words[1] = 0x510000;
			addrs.words[2] = 0x300010;
			addrs.words[4] = 0x300020;
			addrs.words[7] = 0x300030;
			addrs.words[11] = 0x300040;
			addrs.words[13] = 0x300100;
			qvSetAddrRecordsForTesting(addrs, addrs);
			qvResetRegionChoiceForTesting();
			ASSERT_TRUE(qvChooseGameRegion(0));
			g_calls = 0;
			g_seenPcs.clear();
			// Stdout is captured for the whole test. Google Test allows one capture at a time, so
			// a test body must use output() instead of starting its own.
			testing::internal::CaptureStdout();
		}
		void TearDown() override
		{
			testing::internal::GetCapturedStdout();
			for (uint32_t a : placed)
				replaceRecompiledFunction(nullptr, a, nullptr);
			qvResetRegionChoiceForTesting();
		}
		void place(int word, RecompiledFunction f = returns)
		{
			ASSERT_TRUE(replaceRecompiledFunction(nullptr, fn(word), f));
			placed.push_back(fn(word));
		}
		// Enters through the table with pc at the function's own address. Hooks compare the two,
		// and a call with another pc is only passed on.
		void call(int word)
		{
			ctx.r[GPR_RA].u64[0] = 0x150000;
			ctx.pc = fn(word);
			lookupRecompiledFunction(nullptr, fn(word))(ram, &ctx, nullptr);
		}
		void put32(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		void putF(uint32_t a, float v) { std::memcpy(ram + a, &v, 4); }
		uint32_t get32(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		float getF(uint32_t a) const
		{
			float v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		// Returns what was printed since the last call and starts a new capture, so each text can
		// be read once and TearDown always has a capture to end.
		std::string output()
		{
			const std::string s = testing::internal::GetCapturedStdout();
			testing::internal::CaptureStdout();
			return s;
		}
	};

	TEST_F(Patches, InstallHookNeedsAFilledSlotAndHooksForwardOffTheirWord)
	{
		// Starts out non-null so that the check below shows a failed install clearing it.
		RecompiledFunction saved = returns;
		EXPECT_FALSE(qvInstallHook(nullptr, fn(19), returns, saved));
		EXPECT_EQ(saved, nullptr);
		EXPECT_FALSE(hasRecompiledFunction(nullptr, fn(19))) << "the empty slot is left as it is";
		place(19);
		KW2Runtime runtime;
		qvApplyWeaponOverridesUs(runtime);
		EXPECT_NE(output().find("[qv] next/previous weapon: installed"), std::string::npos);
		// Reached at another pc (a tail jump into the middle), the hook only forwards.
		ctx.r[GPR_RA].u64[0] = 0x150000;
		ctx.pc = fn(19) + 8;
		lookupRecompiledFunction(nullptr, fn(19))(ram, &ctx, nullptr);
		EXPECT_EQ(g_calls, 1);
	}

	// Controller at 0x400000, player 0x410000, character 0x420000, slot array 0x430000.
	struct Weapons : Patches
	{
		// Builds the chain of pointers the patch follows: controller +24 to player, +796 to
		// character, then the slot array at +460. Only slot 0 gets an entry, whose definition
		// holds 13 for the special weapon. The other slots stay null.
		void inventory(int32_t count, int32_t current, bool special)
		{
			put32(0x400000 + 24, 0x410000);
			put32(0x410000 + 796, 0x420000);
			ram[0x420000 + 116] = 1;
			put32(0x420000 + 452, static_cast<uint32_t>(count));
			put32(0x420000 + 476, static_cast<uint32_t>(current));
			put32(0x420000 + 460, 0x430000);
			put32(0x430000, 0x440000);     // slot 0 entry
			put32(0x440000 + 12, 0x450000); // item
			put32(0x450000 + 16, 1);
			put32(0x450000 + 24, 0x460000);
			put32(0x460000, 0x470000); // definition
			put32(0x470000 + 16, special ? 13 : 5);
		}
		int32_t stepped(int32_t count, int32_t current, bool special, int direction)
		{
			inventory(count, current, special);
			// A marker no step can produce: finding it afterwards means the wanted slot was not
			// written.
			put32(0x400000 + 88, 0xdead);
			EXPECT_TRUE(qvStepWeaponSlot(ram, 0x400000, direction));
			return static_cast<int32_t>(get32(0x400000 + 88));
		}
	};

	// With three slots, 2 + 1 wraps to 0 and 0 - 1 to 2. If slot 0 holds the special weapon, the
	// step goes one further: from 2 up to 1, from 1 down to 2. A true result means the step is
	// used up, even if nothing changed, and false means it is still pending.
	TEST_F(Weapons, StepsWrapAndSkipTheSpecialWeapon)
	{
		EXPECT_EQ(stepped(3, 2, false, +1), 0);
		EXPECT_EQ(stepped(3, 0, false, -1), 2);
		EXPECT_EQ(stepped(3, 2, true, +1), 1);
		EXPECT_EQ(stepped(3, 1, true, -1), 2);
		EXPECT_EQ(stepped(3, 0, true, +1), 0xdead) << "consumed without a change";
		EXPECT_EQ(stepped(1, 0, false, +1), 0xdead) << "one weapon";
		inventory(3, 1, false);
		put32(0x420000 + 632, 0x04);
		EXPECT_FALSE(qvStepWeaponSlot(ram, 0x400000, +1)) << "blocked: the step waits";
	}

	TEST_F(Patches, GameObjectReportsForeignVtablesAtMostEightTimes)
	{
		EXPECT_EQ(qvCheckGameObject(nullptr), 0u);
		put32(0x300000, 0x600000);
		// The object is accepted when its first word equals address word 1, set to 0x510000 in
		// SetUp.
		put32(0x600000, 0x510000);
		EXPECT_EQ(qvCheckGameObject(ram), 0x600000u);
		testing::internal::CaptureStderr();
		// Ten different wrong values, each checked twice, are 20 refusals, yet only eight lines
		// may be printed.
		for (uint32_t v = 1; v <= 10; ++v)
		{
			put32(0x600000, v);
			EXPECT_EQ(qvCheckGameObject(ram), 0u);
			EXPECT_EQ(qvCheckGameObject(ram), 0u);
		}
		const std::string err = testing::internal::GetCapturedStderr();
		size_t n = 0;
		for (size_t p = err.find("not the game object"); p != std::string::npos; p = err.find("not the game object", p + 1))
			++n;
		EXPECT_EQ(n, 8u);
		QvSettings s;
		s.aspect = QvAspect4x3;
		// The right vtable goes back first. With a foreign one the object would be refused, and
		// the 4:3 check below would pass without testing anything.
		put32(0x600000, 0x510000);
		qvPatchFrameTick(ram, s);
		EXPECT_EQ(get32(0x600000 + 52), 0u) << "4:3 never writes the wide switch";
		s.aspect = QvAspect21x9;
		qvPatchFrameTick(ram, s);
		EXPECT_EQ(get32(0x600000 + 52), 1u);
	}

	TEST_F(Patches, MouseAimDropsTheFirstFrameThenPaysItsDebtOverTwo)
	{
		place(19);
		place(20);
		place(21);
		place(22);
		place(23);
		qvInstallGameplayHooks(nullptr);
		EXPECT_NE(output().find("[qv] mouse aim patch: installed"), std::string::npos);
		put32(0x300000, 0x600000); // game object: ticks 1 of 1/30 s
		put32(0x600000 + 100, 1);
		putF(0x600000 + 80, 1.0f / 30.0f);
		put32(0x400000 + 24, 0x410000);
		put32(0x410000 + 796, 0x420000);
		putF(0x420000 + 1100, 1.0f);
		putF(0x420000 + 400, 3.0f);
		// Each frame is one call of word 19 with the controller in A0. The turn it produces is
		// read from the controller at +60.
		auto frame = [&] {
			ctx.r[GPR_A0].u64[0] = 0x400000;
			call(19);
		};
		frame(); // no previous call time: dropped
		EXPECT_EQ(getF(0x400000 + 60), 0.0f);
		qvInputState().aimMouseX = 10.0f; // ten counts, as the event handler leaves them
		frame();
		// k is the 3.0 at character +400 times the 1/30 s tick, so 0.1. Ten counts make 10u, and
		// half of that over k gives about -0.0436 for each of two frames.
		const float k = 3.0f / 30.0f, u = 0.0008726647f;
		EXPECT_NEAR(getF(0x400000 + 60), -u * 10 / (2 * k), 1e-6);
		frame();
		// No new counts came in, so this is the second half of the same movement.
		EXPECT_NEAR(getF(0x400000 + 60), -u * 10 / (2 * k), 1e-6) << "the second frame adds nothing";
	}

	TEST_F(Patches, WideAspectOrthoAndFieldOfView)
	{
		qvSetWideAspectFromWindow(3, 2560, 1080);
		EXPECT_NEAR(qvWideAspect(), 2.370370f, 1e-5);
		qvSetWideAspectFromWindow(3, 1920, 1080);
		EXPECT_EQ(qvWideAspect(), 0.0f);
		// Setting 4 has a fixed shape: the 1 by 1 window plays no part.
		qvSetWideAspectFromWindow(4, 1, 1);
		EXPECT_FLOAT_EQ(qvWideAspect(), 2.3888888f);
		// The window's shape and the switch are outside input: bounded.
		qvSetWideAspectFromWindow(3, 100000, 10);
		EXPECT_FLOAT_EQ(qvWideAspect(), 8.0f);
		// Values that are not finite count as no widening, 1e30 is cut to 8, and 1.5 gives 0
		// because it is narrower than 16:9.
		const struct
		{
			const char* value;
			float aspect;
		} switches[] = {{"inf", 0.0f}, {"-inf", 0.0f}, {"nan", 0.0f}, {"1e30", 8.0f}, {"3", 3.0f}, {"1.5", 0.0f}};
		for (const auto& c : switches)
		{
			envsw::set("QV_WIDE_ASPECT", c.value);
			qvSetWideAspectFromWindow(0, 640, 480);
			EXPECT_FLOAT_EQ(qvWideAspect(), c.aspect) << c.value;
		}
		envsw::unset("QV_WIDE_ASPECT");
		// Half of 87.08 is 43.54 degrees. Its tangent times the factor is the tangent of 45, which
		// doubles to 90.
		EXPECT_NEAR(qvScaleFov(87.08f, std::tan(45.0f * 3.1415927f / 180) / std::tan(43.54f * 3.1415927f / 180)), 90.0f,
			0.05);
		// A 16:9 world camera widened by 1.5, then a 0..512 ortho to -128..640.
		for (int w : {57, 58, 59, 60, 28, 27, 61, 62})
			place(w);
		// The switch is only needed during the install. It is unset right after, and the hooks
		// keep the aspect.
		envsw::set("QV_WIDE_ASPECT", "2.6666667");
		qvInstallWideHooks(nullptr);
		envsw::unset("QV_WIDE_ASPECT");
		putF(0x500000 + 116, 1.7777778f);
		ctx.r[GPR_A2].u64[0] = 0x500000;
		call(57);
		EXPECT_NEAR(getF(0x500000 + 116), 2.6666667f, 1e-5) << "kept widened until the next restore";
		// The 512 wide range grows by 1.5 to 768. The extra 256 is split evenly, giving 0 - 128
		// and 512 + 128.
		ctx.f[12] = 0.0f;
		ctx.f[13] = 512.0f;
		call(60);
		EXPECT_NEAR(getF(0x500000 + 116), 1.7777778f, 1e-6) << "restored at the 2D pass";
		EXPECT_NEAR(ctx.f[12], -128.0f, 1e-3);
		EXPECT_NEAR(ctx.f[13], 640.0f, 1e-3);
	}

	TEST_F(Patches, FrameRateLimitsAndTheSixtyHertzCounter)
	{
		// A first argument of 0 follows the second, the display's rate. 500 is cut to 480, and two
		// zeros fall back to 60.
		qvSetGuestFrameRate(0, 144);
		EXPECT_EQ(qvGuestFrameRate(), 144);
		qvSetGuestFrameRate(500, 60);
		EXPECT_EQ(qvGuestFrameRate(), 480);
		qvSetGuestFrameRate(0, 0);
		EXPECT_EQ(qvGuestFrameRate(), 60);
		qvSetGuestFrameRate(120, 60);
		qvResetTimingForTesting();
		put32(0x300000, 0x600000);
		put32(0x600000, 0x510000);
		// At 120 frames a second the limit is multiplied by 4, so 3 becomes 12, and the frame time
		// becomes 1/120.
		put32(0x600000 + 112, 3);
		putF(0x300020, 0.5f);
		put32(0x300030, 10);
		qvFrameTimingTick(ram);
		EXPECT_EQ(get32(0x600000 + 112), 12u);
		EXPECT_FLOAT_EQ(getF(0x300020), 1.0f / 120);
		qvFrameTimingTick(ram);
		EXPECT_EQ(get32(0x600000 + 112), 12u) << "scaled once per value the game writes";
		// The game adds 1 per frame, which at 120 is twice too fast, so every other step is taken
		// back: five frames move the counter from 10 to 13.
		std::vector<uint32_t> seen;
		for (int i = 0; i < 5; ++i)
		{
			put32(0x300030, get32(0x300030) + 1);
			qvFrameTimingTick(ram);
			seen.push_back(get32(0x300030));
		}
		EXPECT_EQ(seen, (std::vector<uint32_t>{11, 11, 12, 12, 13}));
		// Past 255: counted on, not frozen.
		put32(0x300030, 300);
		qvFrameTimingTick(ram);
		for (int i = 0; i < 4; ++i)
		{
			put32(0x300030, get32(0x300030) + 1);
			qvFrameTimingTick(ram);
		}
		EXPECT_EQ(get32(0x300030), 302u);
		put32(0x300030, 0); // a reset resynchronises
		qvFrameTimingTick(ram);
		EXPECT_EQ(get32(0x300030), 0u);
		// Limits the game writes near the word's top saturate rather than wrap.
		for (const uint32_t limit : {0x7FFFFFFFu, 0xFFFFFFFFu})
		{
			qvSetGuestFrameRate(480, 60);
			// Forgets the last scaled value so that the new limit is treated as freshly written.
			// At 480 the factor is 16, which overflows 32 bits for both limits.
			qvResetTimingForTesting();
			put32(0x600000 + 112, limit);
			qvFrameTimingTick(ram);
			EXPECT_EQ(get32(0x600000 + 112), 0xFFFFFFFFu) << limit;
		}
		// The frame rate is process-wide, so the usual 60 goes back for later tests.
		qvSetGuestFrameRate(60, 60);
	}

	TEST_F(Patches, CameraLagDampsByTheFrameTime)
	{
		// Only word 20 is filled, so the look acceleration hook cannot go in. The camera lag must
		// still be installed without it.
		place(20);
		qvInstallTimeFixHooks(nullptr);
		EXPECT_NE(output().find("look acceleration FAILED, camera lag installed"), std::string::npos);
		put32(0x410000 + 796, 0x420000);
		ram[0x410000 + 364] = 1;
		putF(0x410000 + 680, 1.0f);
		ctx.r[GPR_A0].u64[0] = 0x410000;
		// F12 carries the frame time. Over 1/60 s the lag value drops from 1.0 to about 0.96.
		ctx.f[12] = 1.0f / 60.0f;
		call(20);
		EXPECT_NEAR(getF(0x410000 + 680), 0.96f, 0.005f);
	}

	TEST_F(Patches, ZonesLodAndPassesFollowTheirSwitches)
	{
		for (int w : {51, 52, 53, 54, 56})
			place(w);
		place(55, returnsOne);
		// All three switches are read during the install and can be unset before the hooked calls.
		envsw::set("QV_RENDER_DISTANCE", "2");
		envsw::set("QV_LOD_SCALE", "0.1");
		envsw::set("QV_GLOW", "1");
		qvInstallPostProcessHooks(nullptr);
		for (const char* v : {"QV_RENDER_DISTANCE", "QV_LOD_SCALE", "QV_GLOW"})
			envsw::unset(v);
		const std::string out = output();
		EXPECT_NE(out.find("[qv] view distance: render x2.00, LOD x0.10 (hooks installed)"), std::string::npos) << out;
		EXPECT_NE(out.find("motion blur off, glow on, lens blur off (hooks installed)"), std::string::npos) << out;
		putF(0x500000, 100.0f);
		putF(0x500008, 10.0f);
		ctx.r[GPR_A2].u64[0] = 0x500000;
		call(55);
		EXPECT_EQ(getF(0x500000), 200.0f);
		EXPECT_EQ(getF(0x500008), 10.0f) << "fog off: start unchanged";
		// The hook may scale this value only while the wrapped function runs. Left scaled, it
		// would shrink again with each call.
		putF(0x500100 + 28, 8.0f);
		ctx.r[GPR_A0].u64[0] = 0x500100;
		call(56);
		EXPECT_EQ(getF(0x500100 + 28), 8.0f) << "back after the call";
		g_calls = 0;
		call(52);
		EXPECT_EQ(g_calls, 0) << "motion blur off: skipped";
		call(51);
		EXPECT_EQ(g_calls, 1) << "glow on: runs";
	}

	TEST_F(Patches, OnlyTheIntroMovieIsSkipped)
	{
		place(34);
		envsw::set("QV_SKIP_INTRO", "1");
		qvInstallIntroSkipHooks(nullptr);
		envsw::unset("QV_SKIP_INTRO");
		// Builds a movie object whose first word points to a block with the name at +16. V0 starts
		// at 77, so the 0 checked below must come from the hook.
		auto open = [&](const char* name) {
			put32(0x500000, 0x510000);
			std::strcpy(reinterpret_cast<char*>(ram + 0x510000 + 16), name);
			ctx.r[GPR_A0].u64[0] = 0x500000;
			ctx.r[GPR_V0].u64[0] = 77;
			g_calls = 0;
			call(34);
			return g_calls;
		};
		EXPECT_EQ(open("Movies/Intro/Intro"), 0);
		EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0u);
		EXPECT_EQ(open("Movies/intro/Intro"), 1) << "letter case counts";
		EXPECT_NE(output().find("[qv] movie \"Movies/Intro/Intro\": skipped (Skip intro movies)"), std::string::npos);
		// A name read at the very end of RAM stops there.
		std::memset(ram + 0x1FFFFF0, 'x', 16);
		put32(0x500000, 0x1FFFFE0);
		EXPECT_EQ(qvGuestObjectName(ram, 0x500000), std::string(16, 'x'));
	}

	TEST_F(Patches, TheGameHookInstallerBindsTheModuleReplacements)
	{
		place(36);
		for (int w : {46, 47, 48, 49, 50})
			place(w);
		qvSetIpuEnabledForTesting(0);
		testing::internal::CaptureStderr();
		qvInstallGameHooks(nullptr);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		qvSetIpuEnabledForTesting(-1);
		ctx.r[GPR_V0].u64[0] = 5;
		call(36);
		EXPECT_EQ(ctx.r[GPR_V0].u64[0], 0u) << "the movie function returns 0 without the IPU";
		EXPECT_EQ(g_calls, 0);
		std::strcpy(reinterpret_cast<char*>(ram + 0x500000), "nothing");
		ctx.r[GPR_A0].u64[0] = 0x500000;
		call(46);
		EXPECT_EQ(ctx.r[GPR_V0].s64[0], -202);
		EXPECT_NE(output().find("[qv] hvkSifSearchModuleByName(\"nothing\") = -202"), std::string::npos);
	}
} // namespace
