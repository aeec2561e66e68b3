#include "runtime/sdk/SdkTestSupport.h"
#include "runtime/sdkgraphics/DmaLibrary.h"

#include <random>
#include <set>
#include <string>

// The DMA, GS and packet handlers, called with awkward register contents,
// stay inside guest memory (the asan preset checks) and never throw.
TEST_F(SdkTest, GraphicsHandlersSurviveHostileArguments)
{
	const NamedHandler handlers[] = {KW2_GRAPHICS_HANDLERS(KW2_NAMED_HANDLER)};
	const uint32_t pool[] = {0, 1, 2, 9, 10, 20, 0x100, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0x1fffff0, 0x1ffffff,
		0x2000000, 0x70003ff0, 0x70003fff, 0xf0003ffc, 0x10009000, 0x1000a010, 0x1f0000};
	std::mt19937 rng(99);
	const auto pick = [&]() -> uint32_t {
		const uint32_t i = rng() % (std::size(pool) + 4);
		return i < std::size(pool) ? pool[i] : static_cast<uint32_t>(rng());
	};
	for (uint32_t i = 0; i < 0x2000000; i += 4)
	{
		const uint32_t value = static_cast<uint32_t>(rng());
		std::memcpy(ram + i, &value, 4);
	}
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	// hvkGsSyncV blocks the guest thread until a vblank.
	const std::set<std::string> skipped = {"hvkGsSyncV"};
	for (const NamedHandler& h : handlers)
	{
		if (skipped.count(h.name))
			continue;
		for (int round = 0; round < 24; round++)
		{
			ctx.reset();
			for (uint32_t reg = 1; reg < 32; reg++)
				ctx.r[reg].u64[0] = (static_cast<uint64_t>(pick()) << 32) | pick();
			if (std::string(h.name) == "hvkGsSyncPath")
				ctx.r[GPR_A0].u64[0] |= 1; // a blocking sync waits for channels left busy by random sends
			EXPECT_NO_THROW(h.f(round % 8 == 7 ? nullptr : ram, &ctx, rt.get())) << h.name;
		}
	}
	testing::internal::GetCapturedStdout();
	testing::internal::GetCapturedStderr();
	kw2_stubs::resetDmaLibraryState();
}
