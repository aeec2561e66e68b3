#include "runtime/KW2Memory.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
	constexpr uint32_t T0_COUNT = 0x10000000;
	constexpr uint32_t T0_MODE = 0x10000010;
	constexpr uint32_t T0_COMP = 0x10000020;
	constexpr uint32_t CUE = 0x80, CMPE = 0x100, OVFE = 0x200, EQUF = 0x400, ZRET = 0x40;

	struct TimerFixture : ::testing::Test
	{
		void SetUp() override { ASSERT_TRUE(mem.initialize(0x10000)); }
		void TearDown() override { setEeTimerMode(true, false); }
		KW2Memory mem;
	};
} // namespace

TEST(EeTimers, AdvanceRules)
{
	EeTimer t[4] = {};
	// Counting off: nothing changes.
	t[0].compare = 1;
	t[0].mode = CMPE;
	EXPECT_EQ(advanceEeTimers(t, 1000000), 0u);
	EXPECT_EQ(t[0].count, 0u);
	EXPECT_EQ(t[0].remainder, 0u);

	// Bus clock: two EE cycles make a tick, one leaves half a tick.
	t[0] = EeTimer{};
	t[0].mode = CUE;
	advanceEeTimers(t, 1);
	EXPECT_EQ(t[0].count, 0u);
	EXPECT_EQ(t[0].remainder, 147456000u);
	advanceEeTimers(t, 1);
	EXPECT_EQ(t[0].count, 1u);
	EXPECT_EQ(t[0].remainder, 0u);

	// ZRET: compare 100, count 90, 25 ticks -> count 15 and a compare interrupt.
	t[1] = EeTimer{};
	t[1].mode = CUE | ZRET | CMPE;
	t[1].count = 90;
	t[1].compare = 100;
	EXPECT_EQ(advanceEeTimers(t, 50), 2u);
	EXPECT_EQ(t[1].count, 15u);
	EXPECT_TRUE(t[1].mode & EQUF);
	// The flag is sticky: no second interrupt.
	EXPECT_EQ(advanceEeTimers(t, 200) & 2u, 0u);

	// Overflow without ZRET; very long reports do not overflow the product.
	EeTimer o[4] = {};
	o[3].mode = CUE | OVFE | 3; // hblank clock
	EXPECT_EQ(advanceEeTimers(o, 294912000ull * 5), 8u);
	EXPECT_EQ(o[3].count, (15734u * 5) & 0xFFFF);
}

TEST(EeTimers, CyclesUntilEvent)
{
	EeTimer t[4] = {};
	EXPECT_EQ(cyclesUntilTimerEvent(t), ~0ull);
	t[0].mode = CUE | CMPE;
	t[0].count = 5;
	t[0].compare = 5; // equal: a full period away, not zero
	EXPECT_EQ(cyclesUntilTimerEvent(t), 0x10000ull * 2);
	t[0].remainder = 147456000; // half a tick already counted
	EXPECT_EQ(cyclesUntilTimerEvent(t), 0x10000ull * 2 - 1);
	t[2].mode = CUE | OVFE | 1; // bus / 16, overflow 0x10000 - 0xFFF0 ticks away
	t[2].count = 0xFFF0;
	EXPECT_EQ(cyclesUntilTimerEvent(t), 16ull * 32);
}

TEST_F(TimerFixture, ModeWritesAndRegisterReads)
{
	setEeTimerMode(false, false);
	mem.write32(T0_COMP, 3);
	mem.write32(T0_MODE, CUE | CMPE);
	EXPECT_EQ(mem.verifyEeTimers(6), 1u);
	EXPECT_EQ(mem.read32(T0_MODE), CUE | CMPE | EQUF);
	mem.write32(T0_MODE, CUE | CMPE); // bit 10 clear keeps EQUF
	EXPECT_EQ(mem.read32(T0_MODE) & EQUF, EQUF);
	mem.verifyEeTimers(1); // half a tick
	mem.write32(T0_MODE, CUE); // only CMPE changes: remainder kept
	EXPECT_EQ(mem.eeTimers()[0].remainder, 147456000u);
	mem.write32(T0_MODE, CUE | EQUF); // writing 1 clears EQUF
	EXPECT_EQ(mem.read32(T0_MODE) & EQUF, 0u);
	mem.write32(T0_MODE, 1 | CUE); // CLKS change resets the remainder
	EXPECT_EQ(mem.eeTimers()[0].remainder, 0u);
	mem.write32(T0_COUNT, 0x12345);
	EXPECT_EQ(mem.read32(T0_COUNT), 0x2345u);
	mem.write32(0x10001030, 77); // timer 2 has no HOLD: an ordinary register
	EXPECT_EQ(mem.storedRegister(0x10001030), 77u);
}

TEST_F(TimerFixture, LazyReportsAndReadFlushes)
{
	setEeTimerMode(true, false);
	mem.resetEeTimers();
	mem.write32(T0_COMP, 10);
	mem.write32(T0_MODE, CUE | CMPE);
	EXPECT_EQ(mem.verifyEeTimers(18), 0u); // 9 ticks: not due yet
	EXPECT_EQ(mem.pendingTimerInterrupts(), 2u);
	EXPECT_EQ(mem.read32(T0_COUNT), 9u);
	mem.storeRegister(0x10003020, 0x1F00000F);
	EXPECT_EQ(mem.verifyEeTimers(2), 1u); // the 10th tick lands on this report
	EXPECT_EQ(mem.storedRegister(0x10003020), 0x0000000Fu); // a cycle report clears FQC

	// Timers changed behind the lazy state's back: the read's flush finds
	// the interrupt, and the next report with cycles returns it.
	EeTimer& t = mem.eeTimers()[0];
	t.mode = CUE | CMPE;
	t.count = 9;
	t.compare = 10;
	EXPECT_EQ(mem.verifyEeTimers(4), 0u);
	EXPECT_EQ(mem.read32(T0_COUNT), 11u);
	EXPECT_EQ(mem.verifyEeTimers(1), 1u);
	EXPECT_EQ(mem.verifyEeTimers(1), 0u);
}

// A random workload run lazily (in verify mode) gives the same interrupts and
// register values, call by call, as the eager run, and verify finds nothing.
TEST_F(TimerFixture, LazyMatchesEager)
{
	auto workload = [this](bool lazy) {
		setEeTimerMode(lazy, lazy);
		EXPECT_TRUE(mem.initialize(0x10000));
		std::mt19937 rng(1234);
		std::vector<uint32_t> trace;
		for (int i = 0; i < 4000; i++)
		{
			const uint32_t timer = rng() % 4;
			const uint32_t base = kw2mem::timerBases[timer];
			switch (rng() % 8)
			{
				case 0: mem.write32(base + 0x10, (rng() & 0xFFF) | CUE); break;
				case 1: mem.write32(base + 0x20, rng() & 0xFFFF); break;
				case 2: mem.write32(base, rng() & 0xFFFF); break;
				case 3: trace.push_back(mem.read32(base + (rng() % 3) * 0x10)); break;
				default: trace.push_back(mem.verifyEeTimers(rng() % 20000)); break;
			}
		}
		trace.push_back(mem.verifyEeTimers(0));
		return trace;
	};
	const std::vector<uint32_t> eager = workload(false);
	const EeTimerVerifyCounters before = eeTimerVerifyCounters();
	const std::vector<uint32_t> lazy = workload(true);
	const EeTimerVerifyCounters after = eeTimerVerifyCounters();
	EXPECT_EQ(after.mismatches, before.mismatches);
	EXPECT_GT(after.comparisons, before.comparisons + 100);
	EXPECT_GT(after.interruptsRaised, before.interruptsRaised + 10);
	EXPECT_GT(after.earlyReturns, before.earlyReturns + 100);
	EXPECT_EQ(eager, lazy);
}
