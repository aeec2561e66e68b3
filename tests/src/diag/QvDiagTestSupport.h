#pragma once
// Guest RAM, an address table and a clock of the tests' own for the
// developer tools, with every setting they read cleared afterwards.

#include "common/EnvironmentSwitches.h"
#include "runtime/R5900Context.h"
#include "src/QvGameIdentity.h"
#include "src/diag/QvDiagnostics.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace diagtest
{
	inline double g_now = 0.0;
	inline double testClock() { return g_now; }

	constexpr const char* kAllSettings[] = {"QV_GOD", "QV_PLAYERPOKE", "QV_POKE", "QV_PEEK", "QV_TELEPORT",
		"QV_ACTORS", "QV_KILLALL", "QV_KILLALL_SYNC", "QV_VECWATCH", "QV_LISTWATCH", "QV_PAGEWATCH", "QV_PAGEWATCH_T",
		"QV_VECHOOK", "QV_CRASH_TRACE", "QV_HOOKLOG", "QV_HOOKLOG_MAX", "QV_NULLRET", "QV_CPDEBUG", "QV_CPFORCE",
		"QV_PARITY_LOG", "QV_PARITY_START", "QV_PARITY_DUMP", "QV_PARITY_WORDS", "QV_TIMELINE"};

	// The vtable words and data addresses of a made-up release.
	inline QvAddrs makeAddrs()
	{
		QvAddrs a;
		a.words[0] = 0x300000; // clock pointer
		a.words[3] = 0x300100; // vsync counter
		a.words[12] = 0x77;
		a.words[14] = 0x480000;
		a.words[15] = 0x510000; // player vtable
		a.words[16] = 0x520000; // position record vtable
		a.words[17] = 0x530000; // tracked object vtable
		a.words[27] = 0x200000;
		a.words[68] = 0x200100;
		return a;
	}

	struct Fixture : ::testing::Test
	{
		std::unique_ptr<uint8_t[]> ramBlock{new uint8_t[0x2000000]()};
		uint8_t* ram = ramBlock.get();
		QvAddrs addrs = makeAddrs();

		void SetUp() override
		{
			for (const char* s : kAllSettings)
				envsw::unset(s);
			g_now = 0.0;
			qvDiagSetAddrsForTesting(&addrs);
			qvDiagSetClockForTesting(testClock);
			qvDiagResetForTesting();
		}
		void TearDown() override
		{
			for (const char* s : kAllSettings)
				envsw::unset(s);
			qvDiagResetForTesting();
			qvDiagSetClockForTesting(nullptr);
			qvDiagSetAddrsForTesting(nullptr);
		}

		void put32(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		uint32_t get32(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		void putFloat(uint32_t a, float f) { std::memcpy(ram + a, &f, 4); }
		float getFloat(uint32_t a) const
		{
			float f;
			std::memcpy(&f, ram + a, 4);
			return f;
		}
		// A player at p whose position record sits at ctl.
		void plantPlayer(uint32_t p, uint32_t ctl)
		{
			put32(p, addrs.words[15]);
			put32(p + 0x31c, ctl);
			put32(ctl, addrs.words[16]);
		}
	};

	using testsupport::StderrCapture;

	inline int countOf(const std::string& text, const std::string& needle)
	{
		int n = 0;
		for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
			++n;
		return n;
	}
} // namespace diagtest
