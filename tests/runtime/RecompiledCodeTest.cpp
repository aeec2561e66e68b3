/*
 * Exercises the helpers that recompiled code calls: guest loads and stores, exception raising,
 * floating-point clamping, the 128-bit funnel shift and the cycle budget. The memory and exception
 * tests share a fixture with one runtime, one context and a pointer to its RAM, and compare what a
 * helper returns with the bytes in RAM or the registers in the context. The arithmetic tests need
 * no runtime and check tables or a reference computed on the spot. Hooks and the budget counter
 * live outside the fixture, so a test that installs hooks has to remove them itself.
 */
#include "runtime/RecompiledCode.h"

#include "common/EnvironmentSwitches.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace
{
	struct CodeFixture : ::testing::Test
	{
		void SetUp() override
		{
			// A fatal failure here keeps the test body from running, so no test uses a RAM pointer
			// from a failed allocation.
			ASSERT_TRUE(rt.memory.initialize(0x2000000));
			ctx.reset();
			ram = rt.memory.rdram();
		}
		KW2Runtime rt;
		R5900Context ctx;
		uint8_t* ram = nullptr;
	};

	// Building floats from their bits gives exact NaNs, infinities and denormals.
	float f(uint32_t bits) { return floatFromBits(bits); }
} // namespace

TEST_F(CodeFixture, LoadAndStoreHelpers)
{
	for (uint32_t i = 0; i < 16; i++)
	{
		// Each byte is a base plus its offset, so a loaded value shows both where it came from and
		// its byte order: 10 11 12 13 at 0x1000 reads as 0x13121110.
		ram[0x100000 + i] = static_cast<uint8_t>(0xA0 + i);
		ram[0x1000 + i] = static_cast<uint8_t>(0x10 + i);
	}
	ram[0x1fffffe] = 0x11;
	ram[0x1ffffff] = 0x22;
	ram[0] = 0x33;
	ram[1] = 0x44;
	// A 4-byte load at 0x1fffffe wraps to the start of RDRAM.
	EXPECT_EQ(loadGuestU32(ram, &ctx, &rt, 0x1fffffe), 0x44332211u);
	// kseg0 and kseg1 aliases reach RDRAM through the helper.
	EXPECT_EQ(loadGuestU32(ram, &ctx, &rt, 0x80001000), 0x13121110u);
	EXPECT_EQ(loadGuestU32(ram, &ctx, &rt, 0xA0001000), 0x13121110u);
	// Only the low 25 bits select the RAM byte: 0x22001002 becomes 0x1002, where 12 13 are stored.
	EXPECT_EQ(loadGuestU16(ram, &ctx, &rt, 0x22001002), 0x1312u);
	// A quadword access ignores the low four bits.
	const GuestReg128 q = loadGuestU128(ram, &ctx, &rt, 0x100008);
	// Address 0x100008 is rounded down to 0x100000, so byte 0 is 0xA0 and not 0xA8.
	EXPECT_EQ(q.u8[0], 0xA0);
	EXPECT_EQ(q.u8[15], 0xAF);
	// The scratchpad goes to the slow path, which serves it directly.
	kw2ScratchpadBase[0x10] = 0x5A;
	EXPECT_EQ(loadGuestU8(ram, &ctx, &rt, 0x70000010), 0x5A);
	storeGuestU32(ram, &ctx, &rt, 0x70000020, 0xCAFEBABE);
	EXPECT_EQ(rt.memory.read32(0x70000020), 0xCAFEBABEu);
	// Wrapping stores, and hardware registers through the slow path.
	storeGuestU64(ram, &ctx, &rt, 0x81fffffc, 0x0102030405060708ull);
	// The address maps to offset 0x1fffffc. Bytes 08 07 06 05 fill the end of RAM and 04 03 02 01
	// wrap to offsets 0 to 3, which puts the top byte in ram[3].
	EXPECT_EQ(ram[0x1fffffc], 0x08);
	EXPECT_EQ(ram[3], 0x01);
	storeGuestU32(ram, &ctx, &rt, 0xB0003010, 0x5);
	// The register is kept under its address without the segment bits, so 0xB0003010 and
	// 0x10003010 name the same one.
	EXPECT_EQ(rt.memory.storedRegister(0x10003010), 0x5u);
	GuestReg128 v{};
	v.u64[0] = 7;
	storeGuestU128(ram, &ctx, &rt, 0x1fffff8, v); // aligned down to 0x1fffff0
	EXPECT_EQ(ram[0x1fffff0], 7);
}

// The segment from 0x40000000 to 0x7FFFFFFF holds nothing but the
// scratchpad, for the game's loads and stores as for every host reader: no
// access there reaches RDRAM.
TEST_F(CodeFixture, TheEmptySegmentHoldsNothing)
{
	for (const uint32_t a : {0x40000010u, 0x5ffffff0u, 0x6ffffff0u, 0x70004010u, 0x7ffffff0u})
	{
		SCOPED_TRACE(testing::Message() << std::hex << a);
		// This is where the access would land if it were masked like a RAM address: 0x40000010
		// gives 0x10. The 0x5C fill makes a stray load non-zero and lets a stray store be seen.
		const uint32_t offset = a & 0x1ffffffu;
		std::memset(ram + offset, 0x5C, 16);
		EXPECT_EQ(loadGuestU8(ram, &ctx, &rt, a), 0u);
		EXPECT_EQ(loadGuestU32(ram, &ctx, &rt, a), 0u);
		EXPECT_EQ(loadGuestU64(ram, &ctx, &rt, a), 0u);
		EXPECT_EQ(loadGuestU128(ram, &ctx, &rt, a).u64[0], 0u);
		storeGuestU32(ram, &ctx, &rt, a, 0x11111111u);
		GuestReg128 v{};
		v.u64[1] = 0x2222222222222222ull;
		storeGuestU128(ram, &ctx, &rt, a, v);
		for (uint32_t i = 0; i < 16; ++i)
			EXPECT_EQ(ram[offset + i], 0x5C) << i;
	}
}

// A store whose address is fine but whose device fails is not the guest's
// address error: the device's own message is reported.
TEST_F(CodeFixture, DeviceFailuresBehindAStoreAreReportedAsThemselves)
{
	IoRegisterHooks io;
	io.claim = [](uint32_t a) { return a == 0x10002000u; };
	io.write32 = [](uint32_t, uint32_t) { throw std::runtime_error("IPU command refused"); };
	io.write64 = [](uint32_t, uint64_t) { throw std::runtime_error("IPU command refused"); };
	// The hooks are not tied to a runtime, so they outlive the fixture unless the last line of the
	// test replaces them with empty ones.
	setIoRegisterHooks(io);
	struct Case
	{
		const char* what;
		void (*store)(KW2Runtime*, R5900Context*, uint32_t, uint32_t);
	};
	const Case cases[] = {
		{"32-bit", [](KW2Runtime* rt, R5900Context* c, uint32_t a, uint32_t v) {
			 KW2Runtime::guestWrite32(rt, rt->memory.rdram(), c, a, v);
		 }},
		{"64-bit", [](KW2Runtime* rt, R5900Context* c, uint32_t a, uint32_t v) {
			 KW2Runtime::guestWrite64(rt, rt->memory.rdram(), c, a, v);
		 }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ctx.reset();
		ctx.pc = 0x200040;
		// The sink has to exist before the store, because the device's message is read back from
		// the warnings.
		const testsupport::LogSink logSink;
		c.store(&rt, &ctx, 0x10002000, 1);
		const std::string err = logSink.warnings();
		// Bits 2 to 6 of Cause hold the exception code. Reset cleared them, so 0 together with the
		// unchanged pc means that no guest exception was raised.
		EXPECT_EQ((ctx.cop0[COP0_Cause] >> 2) & 0x1f, 0u) << "no address error";
		EXPECT_EQ(ctx.pc, 0x200040u);
		EXPECT_NE(err.find("store of"), std::string::npos) << err;
		EXPECT_NE(err.find("at 0x10002000"), std::string::npos) << err;
		EXPECT_NE(err.find("IPU command refused"), std::string::npos) << err;
	}
	setIoRegisterHooks(IoRegisterHooks{});
}

TEST_F(CodeFixture, SlowPathFaultsBecomeAddressErrors)
{
	ctx.pc = 0x200010;
	// Misaligned scratchpad load: not the fast path; the fault raises AdEL.
	EXPECT_EQ(KW2Runtime::guestRead32(&rt, ram, &ctx, 0x70000002), 0u);
	// Code 4 is an address error on a load; the store further down gives code 5.
	EXPECT_EQ((ctx.cop0[COP0_Cause] >> 2) & 0x1f, 4u);
	EXPECT_EQ(ctx.cop0[COP0_EPC], 0x200010u);
	EXPECT_EQ(ctx.pc, 0x80000080u);
	EXPECT_TRUE(ctx.cop0[COP0_Status] & 2);

	// In a delay slot: EPC from the branch, BD set, flag cleared afterwards.
	ctx.inDelaySlot = 1;
	// EPC has to name the branch, since resuming at the slot itself would lose the jump.
	ctx.branchPc = 0x200100;
	KW2Runtime::guestWrite32(&rt, ram, &ctx, 0xC0000000, 1); // TLB miss
	EXPECT_EQ((ctx.cop0[COP0_Cause] >> 2) & 0x1f, 5u);
	EXPECT_TRUE(ctx.cop0[COP0_Cause] & 0x80000000u);
	EXPECT_EQ(ctx.cop0[COP0_EPC], 0x200100u);
	EXPECT_EQ(ctx.inDelaySlot, 0);

	// BEV sends every code to the boot vector; code 2 has its own vector.
	for (uint32_t code : {2u, 9u, 12u})
	{
		// Bit 22 is BEV. Assigning the whole register also drops bit 1, which the previous
		// exception left set.
		ctx.cop0[COP0_Status] = 0x400000;
		KW2Runtime::raiseCpuException(&rt, &ctx, code);
		EXPECT_EQ(ctx.pc, 0xbfc00200u);
		ctx.cop0[COP0_Status] = 0;
		KW2Runtime::raiseCpuException(&rt, &ctx, code);
		EXPECT_EQ(ctx.pc, code == 2 ? 0x80000000u : 0x80000080u);
		// The delay-slot fault above set bit 31 of Cause; an exception outside a slot has to clear
		// it again.
		EXPECT_FALSE(ctx.cop0[COP0_Cause] & 0x80000000u);
	}
	KW2Runtime::raiseBreakException(&rt, ram, &ctx);
	EXPECT_EQ((ctx.cop0[COP0_Cause] >> 2) & 0x1f, 9u);
	ctx.loadLink = 5;
	clearLoadLinkState(&rt, &ctx);
	EXPECT_EQ(ctx.loadLink, 0u);
}

TEST_F(CodeFixture, SyscallInDelaySlotIsFatal)
{
	ctx.inDelaySlot = 1;
	try
	{
		KW2Runtime::syscall(&rt, ram, &ctx, 0);
		// Reached only if the call returns instead of throwing.
		FAIL();
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic "
							   "block model and is structurally unsupported by the emulator.");
	}
}

TEST(RecompiledCode, FloatingPointHelpers)
{
	constexpr uint32_t kMaxPos = 0x7f7fffff, kMaxNeg = 0xff7fffff;
	struct DivCase
	{
		float a, b;
		uint32_t expected;
	};
	// A zero divisor gives the largest finite value, with a sign that is negative when the
	// operands' signs differ: 1 / -0 is negative, -1 / -0 positive. Even 0 / 0 follows this rule
	// and yields no NaN.
	const DivCase divs[] = {
		{1.0f, -0.0f, kMaxNeg},
		{-0.0f, 0.0f, kMaxNeg},
		{-1.0f, -0.0f, kMaxPos},
		{6.0f, 3.0f, 0x40000000},
		{f(0x7f800000), 2.0f, floatBitsOf(f(kMaxPos) / 2.0f)}, // infinity clamped first
		{f(0x7fc00000), 1.0f, kMaxPos},                      // NaN clamps by its sign
		{f(kMaxPos), f(0x00800000), kMaxPos},                 // overflow clamped
	};
	for (const DivCase& c : divs)
		EXPECT_EQ(floatBitsOf(divideClamped(c.a, c.b)), c.expected) << c.a << " / " << c.b;
	// The divisor's sign is ignored: 2 / sqrt(|-4|) is 1. With a zero divisor the numerator's sign
	// picks the limit.
	EXPECT_EQ(reciprocalSqrtClamped(2.0f, -4.0f), 1.0f);
	EXPECT_EQ(floatBitsOf(reciprocalSqrtClamped(-2.0f, 0.0f)), kMaxNeg);

	struct CvtCase
	{
		uint32_t bits;
		int32_t expected;
	};
	// Values beyond the range saturate and the others truncate towards zero. 2147483648 is one
	// above the largest int32_t, -2147483904 is the next float below the smallest, and 2147483520
	// is the largest float that still fits.
	const CvtCase cvts[] = {
		{floatBitsOf(2147483648.0f), 0x7fffffff},
		{floatBitsOf(-2147483904.0f), std::numeric_limits<int32_t>::min()},
		{0xffc00000, std::numeric_limits<int32_t>::min()}, // NaN with the sign bit
		{0x7fc00000, 0x7fffffff},
		{floatBitsOf(-1.75f), -1},
		{floatBitsOf(2147483520.0f), 2147483520},
	};
	for (const CvtCase& c : cvts)
		EXPECT_EQ(floatToWordSaturating(f(c.bits)), c.expected) << std::hex << c.bits;

	EXPECT_EQ(floatBitsOf(clampToFiniteFloat(f(0xff800000))), kMaxNeg);
	EXPECT_EQ(floatBitsOf(clampToFiniteFloat(f(0x00000001))), 0x00000001u); // denormals pass
	GuestReg128 v;
	v.f[0] = f(0x7fc00000);
	v.f[1] = f(0xff800000);
	v.f[2] = -2.0f;
	v.f[3] = f(0xffc00000);
	const GuestReg128 c = clampVectorToFinite(v);
	EXPECT_EQ(c.f[0], 3.4028235e38f);
	EXPECT_EQ(c.f[1], -3.4028235e38f);
	EXPECT_EQ(c.f[2], -2.0f);
	// In the vector form a NaN lane becomes the positive maximum even when its sign bit is set,
	// unlike the conversion above, which goes by the sign.
	EXPECT_EQ(c.f[3], 3.4028235e38f);
}

TEST(RecompiledCode, FunnelShiftMatchesWideReference)
{
	// A fixed seed makes a failure repeatable.
	std::mt19937_64 rng(7);
	for (int i = 0; i < 2000; i++)
	{
		GuestReg128 hi;
		GuestReg128 lo;
		hi.u64[0] = rng();
		hi.u64[1] = rng();
		lo.u64[0] = rng();
		lo.u64[1] = rng();
		// The first 300 rounds take the counts 0 to 299 in order, so the edges at 0, 127, 128, 255
		// and 256 are all hit; later rounds pick counts at random.
		const uint32_t n = (i < 300) ? static_cast<uint32_t>(i) : static_cast<uint32_t>(rng() % 300);
		const unsigned __int128 h = (static_cast<unsigned __int128>(hi.u64[1]) << 64) | hi.u64[0];
		const unsigned __int128 l = (static_cast<unsigned __int128>(lo.u64[1]) << 64) | lo.u64[0];
		unsigned __int128 expected;
		// Zero needs its own case, because shifting h left by 128 is undefined for a 128-bit type.
		// From 128 on only the high operand is left: a count of 130 gives h >> 2.
		if (n == 0)
			expected = l;
		else if (n < 128)
			expected = (l >> n) | (h << (128 - n));
		else if (n < 256)
			expected = h >> (n - 128);
		else
			expected = 0;
		const GuestReg128 r = funnelShift128(hi, lo, n);
		ASSERT_EQ(r.u64[0], static_cast<uint64_t>(expected)) << n;
		ASSERT_EQ(r.u64[1], static_cast<uint64_t>(expected >> 64)) << n;
	}
}

TEST(RecompiledCode, BudgetFromEnvironment)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case
	{
		const char* stress;
		const char* budget;
		int32_t expected;
	};
	// Stress value 1 or 2 forces a budget of 1, even over 999, while 0 or x leaves the budget
	// variable in charge. A budget that is zero, negative or not a number falls back to 256.
	const Case cases[] = {
		{nullptr, nullptr, 256}, {"1", nullptr, 1}, {"0", "50", 50}, {"x", "50", 50},
		{nullptr, "0", 256}, {nullptr, "-5", 256}, {nullptr, "abc", 256}, {"2", "999", 1},
	};
	for (const Case& c : cases)
	{
		// Each case runs in a child process, so its environment changes do not reach the next one.
		// The child reports a match as exit code 3 and a mismatch as 4.
		EXPECT_EXIT(
			{
				c.stress ? envsw::set("KW2X_STRESS_YIELD", c.stress) : envsw::unset("KW2X_STRESS_YIELD");
				c.budget ? envsw::set("KW2X_EE_BUDGET", c.budget) : envsw::unset("KW2X_EE_BUDGET");
				std::exit(eeCycleBudget() == c.expected ? 3 : 4);
			},
			::testing::ExitedWithCode(3), "")
			<< (c.stress ? c.stress : "-") << " " << (c.budget ? c.budget : "-");
	}
}

TEST(RecompiledCode, BudgetExhaustionRefillsTheCounter)
{
	// The overshoot of 5 is dropped: the counter goes back to the full budget, not to the budget
	// less 5.
	eeCycleBudgetCounter = -5;
	EXPECT_FALSE(eeBudgetExhausted(nullptr)); // no runtime: nobody wants control
	EXPECT_EQ(eeCycleBudgetCounter, eeCycleBudget());
	EXPECT_FALSE(guestUnwindFlag);
}
