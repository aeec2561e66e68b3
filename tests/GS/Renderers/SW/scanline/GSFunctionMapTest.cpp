// The generate-on-miss map over the shared code area with a tiny generator:
// one generation per key, and after an overflow a reset and fresh routines.

#include "GS/Renderers/SW/GSFunctionMap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
	using Fn = int (*)();

	// Emits "return key"; key bit 40 pads past the reservation, an encoder error.
	struct ReturnKey : Xbyak::CodeGenerator
	{
		uint64_t key;
		ReturnKey(uint64_t k, void* code, size_t maxSize)
			: Xbyak::CodeGenerator(maxSize, code)
			, key(k)
		{
		}
		void Generate()
		{
			mov(eax, static_cast<uint32_t>(key));
			ret();
			// The low 32 bits of such a key are unaffected. The padding overruns the fixed buffer,
			// which Xbyak records as an error.
			if (key & (1ull << 40))
				for (int i = 0; i < 9000; i++)
					db(0xCC);
		}
	};

	// Opens the base's records to the tests; record() throws for a key that was never looked up.
	struct Map : GSCodeGeneratorFunctionMap<ReturnKey, uint64_t, Fn>
	{
		Map()
			: GSCodeGeneratorFunctionMap("test")
		{
		}
		size_t records() const { return m_records.size(); }
		KeyRecord& record(uint64_t k) { return *m_records.at(k); }
	};

	class FunctionMap : public ::testing::Test
	{
	protected:
		void SetUp() override { GSScanlineCodeArea::Reset(); }
		void TearDown() override
		{
			// The cap and the area are shared by all maps, and a failed ASSERT leaves a test
			// early, so both are restored here.
			GSScanlineCodeArea::SetCapForTesting(0);
			GSScanlineCodeArea::Reset();
		}
	};

	TEST_F(FunctionMap, OneGenerationPerKey)
	{
		Map m;
		Fn a = m.Find(7);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a(), 7);
		const size_t used = GSScanlineCodeArea::UsedSize();
		EXPECT_EQ(m.Find(7), a);
		EXPECT_EQ(GSScanlineCodeArea::UsedSize(), used);
		EXPECT_EQ(m.current, &m.record(7));
		EXPECT_EQ(m.record(7).lastFrame, ~0ull);
		Fn b = m.Find(8);
		// SetUp emptied the area, so the used size is also the offset at which the second routine
		// must start.
		EXPECT_EQ(reinterpret_cast<uint8_t*>(b), reinterpret_cast<uint8_t*>(a) + used);
		EXPECT_EQ(b(), 8);
	}

	TEST_F(FunctionMap, OverflowGivesNullThenFreshRoutinesAfterReset)
	{
		Map m;
		// Key 1 finds a whole reservation free. Its mov and ret take 6 bytes, which leaves at most
		// kReservation - 1 for key 2.
		GSScanlineCodeArea::SetCapForTesting(GSScanlineCodeArea::kReservation + 5);
		Fn a = m.Find(1);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(m.Find(2), nullptr); // less than a reservation left
		EXPECT_EQ(m.current, &m.record(2));
		GSScanlineCodeArea::SetCapForTesting(0);
		GSScanlineCodeArea::Reset();
		// Key 2 goes first and takes the start of the area, where key 1's routine lay, so key 1
		// must now land elsewhere.
		Fn b = m.Find(2);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(b(), 2);
		// Key 1's old routine lay in the reset area: regenerated, not returned.
		Fn c = m.Find(1);
		ASSERT_NE(c, nullptr);
		EXPECT_NE(c, a);
		EXPECT_EQ(c(), 1);
		// Records outlive the reset, and the failed Find(2) had already made one.
		EXPECT_EQ(m.records(), 2u);
	}

	TEST_F(FunctionMap, EncoderErrorGivesNullAndCommitsNothing)
	{
		Map m;
		const size_t used = GSScanlineCodeArea::UsedSize();
		EXPECT_EQ(m.Find(1ull << 40), nullptr);
		EXPECT_EQ(GSScanlineCodeArea::UsedSize(), used);
		// Find must leave Xbyak's error state cleared, or the next key would fail too.
		EXPECT_EQ(Xbyak::GetError(), 0);
		Fn f = m.Find(3);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f(), 3);
	}

	std::string Stats(Map& m)
	{
		FILE* f = std::tmpfile();
		m.PrintStats(f);
		std::rewind(f);
		std::string s;
		char buf[256];
		while (std::fgets(buf, sizeof(buf), f))
			s += buf;
		std::fclose(f);
		return s;
	}

	TEST_F(FunctionMap, StatisticsTable)
	{
		const std::string head = "GS stats\n"
								 "       key       | frames | prims |       runtime       |          pixels\n"
								 "                 |        |  #/f  |   pct   ms/f  ns/px |    #/f   #/prim overdraw\n";
		Map m;
		m.Find(1);
		m.Find(2);
		m.Find(3);
		EXPECT_EQ(Stats(m), head);
		auto& r1 = m.record(1);
		// Of 4000000 ticks in all, 3000000 are 75%, and over 2 frames they print as 1.5 ms.
		// Overdraw is (1250 - 1000) / 1250 = 20%. With no prims, the pixels per prim are divided
		// by 1.
		r1.frames = 2, r1.prims = 0, r1.ticks = 3000000, r1.actualPixels = 1000, r1.totalPixels = 1250;
		auto& r2 = m.record(2);
		r2.frames = 1, r2.ticks = 1000000, r2.prims = 4, r2.actualPixels = 400, r2.totalPixels = 400;
		m.record(3).frames = 5; // no pixels: no row
		EXPECT_EQ(Stats(m), head +
								"0000000000000001 |      2 |     0 | 75.00%   1.5 3000.0 |      500   1000 20.00%\n"
								"0000000000000002 |      1 |     4 | 25.00%   1.0 2500.0 |      400    100  0.00%\n");
	}
} // namespace
