#include "SdkTestSupport.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>

// Every SDK handler, called with awkward register contents, must neither
// touch host memory outside guest memory nor run into undefined behaviour
// (the asan preset checks both) nor throw.
TEST_F(SdkTest, HandlersSurviveHostileArguments)
{
	const NamedHandler handlers[] = {KW2_SDK_HANDLERS(KW2_NAMED_HANDLER)};
	// Block operations move up to 32 MB; their sizes are kept small here.
	const std::set<std::string> blockOps = {"memset", "memclr", "memcpy", "memmove", "memcmp", "memchr"};
	const uint32_t pool[] = {0, 1, 4, 0x21, 0x7f, 0x100, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000,
		0x1fffff0, 0x1ffffff, 0x2000000, 0x70003ff0, 0x70003fff, 0x70004000, 0xf0003ffc, 0x80000000 + 0x1fffffc,
		0x176148, 0x1f0000};
	const float floats[] = {0.0f, -0.0f, 1.0f, -1.5f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
		std::numeric_limits<float>::quiet_NaN(), 1e-30f, 4096.5f};
	std::mt19937 rng(42);
	const auto pick = [&]() -> uint32_t {
		const uint32_t i = rng() % (std::size(pool) + 4);
		return i < std::size(pool) ? pool[i] : static_cast<uint32_t>(rng());
	};
	// Guest memory full of bytes that look like format directives, glyphs
	// and pointers.
	for (uint32_t i = 0; i < 0x2000000; i += 4)
	{
		const uint32_t value = (i & 0x40) ? 0x25642573u : static_cast<uint32_t>(rng());
		std::memcpy(ram + i, &value, 4);
	}
	for (uint32_t i = 0; i < 0x4000; i++)
		spr[i] = static_cast<uint8_t>(rng());

	const testsupport::LogSink logSink;
	const testsupport::LogSink logSink2;
	size_t calls = 0;
	for (const NamedHandler& h : handlers)
	{
		// Calls with process-wide effects that other tests count.
		const std::set<std::string> skipped = {"hvkSdRemoteInit", "exit", "builtin_set_imask"};
		if (skipped.count(h.name))
			continue;
		for (int round = 0; round < 24; round++)
		{
			ctx.reset();
			for (uint32_t reg = 1; reg < 32; reg++)
				ctx.r[reg].u64[0] = (static_cast<uint64_t>(pick()) << 32) | pick();
			ctx.setGprWord(GPR_SP, static_cast<int32_t>(pick()));
			if (blockOps.count(h.name))
			{
				ctx.r[GPR_A1].u64[0] &= 0xffff;
				ctx.r[GPR_A2].u64[0] &= 0xffff;
			}
			if (std::string(h.name) == "hvkVu0RotTransPersN")
				ctx.r[GPR_A3].u64[0] &= 0xfff;
			if (std::string(h.name) == "hvkVu0ClipAll")
				ctx.r[GPR_T0].u64[0] &= 0xfff;
			for (int f = 0; f < 32; f++)
				ctx.f[f] = floats[rng() % std::size(floats)];
			EXPECT_NO_THROW(h.f(round % 8 == 7 ? nullptr : ram, &ctx, rt.get())) << h.name;
			calls++;
		}
	}
	logSink2.info();
	logSink2.warnings();
	EXPECT_EQ(calls, (std::size(handlers) - 3) * 24);
}
