/*
 * Plants players, entities and records in a guest RAM buffer, ticks the developer tools by hand
 * and reads back the bytes they changed or the stderr lines they wrote. Settings go in through
 * envsw and time moves only when a test assigns g_now, so each tick's due work is exact. A setting
 * has to be in place before the first tick that reads it. Tests that change a setting after
 * ticking call qvDiagResetForTesting first.
 */
#include "QvDiagTestSupport.h"

using namespace diagtest;

namespace
{
	using Pokes = Fixture;

	TEST_F(Pokes, GodModeHoldsHealthEveryFrameOnlyForAOne)
	{
		plantPlayer(0x400000, 0x410000);
		envsw::set("QV_GOD", "1");
		for (int frame = 0; frame < 3; ++frame)
		{
			putFloat(0x400000 + 0x30c, 5.0f);
			g_now += 1.5; // past the one-a-second player search
			qvDebugTick(ram);
			EXPECT_EQ(getFloat(0x400000 + 0x30c), 100.0f) << frame;
		}
		qvDiagResetForTesting();
		envsw::set("QV_GOD", "2");
		putFloat(0x400000 + 0x30c, 5.0f);
		qvDebugTick(ram);
		EXPECT_EQ(getFloat(0x400000 + 0x30c), 5.0f);
	}

	TEST_F(Pokes, OnceRepeatedWidthsAndTheEndOfRam)
	{
		// An item is time, optional + for repeating, hex address, value and optional byte width.
		// Width 2 stores only 0xCCDD, turning 0x12345678 into 0x1234CCDD. The item at 1ffffff
		// starts on the last byte of RAM, so just its low byte 0x88 lands.
		envsw::set("QV_POKE", "1:200000=0x11223344;1+:200010=7;1:200020=0xAABBCCDD/2;1:1ffffff=0x55667788;"
							  "1:200030=9/7;garbage");
		put32(0x200020, 0x12345678);
		qvDebugTick(ram); // t = 0: nothing is due
		EXPECT_EQ(get32(0x200000), 0u);
		g_now = 1.0;
		qvDebugTick(ram);
		EXPECT_EQ(get32(0x200000), 0x11223344u);
		EXPECT_EQ(get32(0x200010), 7u);
		EXPECT_EQ(get32(0x200020), 0x1234CCDDu);
		EXPECT_EQ(ram[0x1ffffff], 0x88);
		EXPECT_EQ(get32(0x200030), 0u) << "a width outside 1..4 is refused";
		// Both words are spoiled so that the next tick shows which poke is still active.
		put32(0x200000, 1);
		put32(0x200010, 1);
		g_now = 2.0;
		qvDebugTick(ram);
		EXPECT_EQ(get32(0x200000), 1u) << "without + a poke fires once";
		EXPECT_EQ(get32(0x200010), 7u) << "with + it is rewritten every frame";
	}

	TEST_F(Pokes, PlayerPokesTakeFloatsAndCNumbers)
	{
		plantPlayer(0x400000, 0x410000);
		// Offsets are hex and relative to the player. The 0x prefix gives 16 and the leading zero
		// makes 010 octal, so 8. The last item is due at 5 s and must leave its word at zero.
		envsw::set("QV_PLAYERPOKE", "0:40=2.5f;0:44=0x10;0:48=010;5:4c=1");
		qvDebugTick(ram);
		EXPECT_EQ(getFloat(0x400040), 2.5f);
		EXPECT_EQ(get32(0x400044), 16u);
		EXPECT_EQ(get32(0x400048), 8u);
		EXPECT_EQ(get32(0x40004c), 0u);
	}

	TEST_F(Pokes, KillAllSparesThePlayerAndBlocksThatAreNotLiveHeapObjects)
	{
		plantPlayer(0x400000, 0x410000);
		const uint32_t ctl = 0x410000;
		// Entity a: a live heap block of 0x400 bytes, followed by a header with bit 0 set.
		auto entity = [&](uint32_t a, uint32_t header, uint8_t nextBit) {
			put32(a, 0x500100);
			put32(a + 0x31c, ctl);
			putFloat(a + 0x30c, 50.0f);
			put32(a - 4, header);
			// The header without its low three bits is the distance to the next block: 0x401 gives
			// 0x400, so the next header's low byte is at a + 0x3fc.
			ram[a + (header & ~7u) - 4] = nextBit;
		};
		entity(0x600008, 0x401, 1);
		entity(0x610008, 0x403, 1); // bit 1 of the header set
		entity(0x620008, 0x401, 0); // next block's bit 0 clear
		entity(0x630008, 0x101, 1); // too small
		entity(0x640008, 0x401, 1);
		// The player is a live entity too.
		putFloat(0x400000 + 0x30c, 50.0f);
		// The player's block passes the same header checks as 0x600008, so those checks do not
		// explain why it is spared.
		put32(0x400000 - 4, 0x401);
		ram[0x400000 + 0x400 - 4] = 1;
		StderrCapture err;
		qvKillAll(ram);
		const std::string text = err.finish();
		EXPECT_EQ(getFloat(0x600008 + 0x30c), 0.0f);
		EXPECT_EQ(getFloat(0x640008 + 0x30c), 0.0f);
		EXPECT_EQ(getFloat(0x610008 + 0x30c), 50.0f);
		EXPECT_EQ(getFloat(0x620008 + 0x30c), 50.0f);
		EXPECT_EQ(getFloat(0x630008 + 0x30c), 50.0f);
		EXPECT_EQ(getFloat(0x400000 + 0x30c), 50.0f);
		EXPECT_NE(text.find("[killall] t=0.0 killed 2\n"), std::string::npos) << text;
	}

	TEST_F(Pokes, ListingsStopAt64AndTeleportsWaitForThePlayer)
	{
		for (uint32_t i = 0; i < 70; ++i)
			put32(0x700000 + i * 0x100, addrs.words[16]);
		{
			StderrCapture err;
			qvScanActors(ram, 3.0);
			const std::string text = err.finish();
			EXPECT_EQ(countOf(text.substr(0, text.find('\n')), " ["), 64);
		}
		envsw::set("QV_TELEPORT", "1:1.5,2.5,3.5");
		g_now = 2.0;
		// The teleport is already due but no player exists, so it has to stay pending and fire on
		// the next tick, at the same clock time.
		qvDebugTick(ram);
		plantPlayer(0x400000, 0x410000);
		StderrCapture err;
		qvDebugTick(ram);
		EXPECT_EQ(getFloat(0x410050), 1.5f);
		EXPECT_EQ(getFloat(0x410058), 3.5f);
		EXPECT_NE(err.finish().find("[teleport] t=2.00 ctl=410000 -> 1.50 2.50 3.50"), std::string::npos);
	}

	TEST_F(Pokes, PeeksPrintOnceAndStayInsideRam)
	{
		put32(0x200000, 0xdeadbeef);
		envsw::set("QV_PEEK", "0:200000:2;0:1fffffc:3");
		StderrCapture err;
		qvDebugTick(ram);
		qvDebugTick(ram);
		const std::string text = err.finish();
		EXPECT_EQ(countOf(text, "[peek] t=0.00 200000: deadbeef 00000000\n"), 1) << text;
		EXPECT_NE(text.find("[peek] t=0.00 1fffffc: 00000000"), std::string::npos);
	}

	// However small the interval asked for, the listings (each a scan of all
	// guest RAM) come at most twice a second of the clock.
	TEST_F(Pokes, ActorListingsHaveABoundedRate)
	{
		struct Row
		{
			const char* value;
			int listings; // over ticks at 0, 0, 0.25, 0.5, 1.0, 3.0 and 3.0 s
		};
		// With 1e-300 or 0.1 the listings fall at 0, 0.5, 1.0 and 3.0; with 2 they fall at 0 and
		// 3.0; 0 turns them off.
		const Row rows[] = {{"1e-300", 4}, {"0.1", 4}, {"2", 2}, {"0", 0}};
		for (const Row& r : rows)
		{
			SCOPED_TRACE(r.value);
			// The clock jumps back from 3.0 to 0 between rows, so state left by the previous row
			// has to go.
			qvDiagResetForTesting();
			envsw::set("QV_ACTORS", r.value);
			StderrCapture err;
			for (double t : {0.0, 0.0, 0.25, 0.5, 1.0, 3.0, 3.0})
			{
				g_now = t;
				qvDebugTick(ram);
			}
			EXPECT_EQ(countOf(err.finish(), "[actors] t="), r.listings);
		}
	}
} // namespace
