/*
 * Checks the graphics library handlers the way guest code would use them: args loads the argument
 * registers, call runs a handler and v0 reads its answer. Effects are then read from the
 * privileged register array, from a snapshot of the drawing front end, or from the record a
 * handler wrote in guest RAM. Records sit at fixed low addresses and are first filled by a
 * default-setting handler, then passed to the one that puts them to use. Image data lives in the
 * guest heap instead, and goes to GS memory and back.
 */
#include "runtime/sdk/SdkTestSupport.h"

#include <random>

namespace
{
	enum : uint32_t
	{
		// Indexes into an array of 64-bit words, one place per register, not byte offsets.
		kPmode = 0,
		kSmode2 = 2,
		kDispfb1 = 7,
		kDisplay1 = 8,
		kDispfb2 = 9,
		kDisplay2 = 10,
	};

	class GsLibrary : public SdkTest
	{
	protected:
		void SetUp() override
		{
			SdkTest::SetUp();
			testing::internal::CaptureStderr();
			ASSERT_TRUE(rt->syncCoreSubsystems());
			testing::internal::GetCapturedStderr();
		}
		uint64_t priv(uint32_t i) { return rt->memory.gsPrivRegisters()[i]; }
		uint64_t dwordAt(uint32_t offset)
		{
			uint64_t v;
			std::memcpy(&v, ram + offset, 8);
			return v;
		}
		// Image record by hvkGsSetDefLoadImage, with x, y, w, h in t0..t3.
		void imageRecord(uint32_t at, uint32_t base, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
		{
			args({at, base, bw, psm, x, y, w, h});
			call(kw2_stubs::hvkGsSetDefLoadImage);
		}
	};
} // namespace

TEST_F(GsLibrary, ResetGraphSetsTheDisplayAndLeavesDrawingRegisters)
{
	rt->gsFrontEnd.writeRegister(0x41, 0x0100000010ull << 16); // SCISSOR_2
	rt->gsFrontEnd.writeRegister(0x42, 0x44);                  // ALPHA_1
	const GSFrontEnd::Snapshot before = rt->gsFrontEnd.snapshot();
	// Mode 1 must leave the display alone, so this call has to come before the mode 0 call, after
	// which PMODE holds 0x8005.
	args({1, 1, 2, 1});
	call(kw2_stubs::hvkGsResetGraph);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(priv(kPmode), 0u);
	args({0, 1, 2, 1});
	call(kw2_stubs::hvkGsResetGraph);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(priv(kPmode), 0x8005u);
	EXPECT_EQ(priv(kSmode2), 3u);
	EXPECT_EQ(priv(kDispfb1), 0x1400u);
	// The upper word 0x001BF27F holds size minus one: 0x27F is 639 across and 0x1BF is 447 down.
	EXPECT_EQ(priv(kDisplay2), 0x001BF27F00000000ull);
	const GSFrontEnd::Snapshot after = rt->gsFrontEnd.snapshot();
	EXPECT_EQ(after.context[1].scy0, before.context[1].scy0);
	EXPECT_EQ(after.context[1].scx1, before.context[1].scx1);
	EXPECT_EQ(after.context[0].alpha, 0x44u);
	EXPECT_EQ(spr[0x100], 1);
	EXPECT_EQ(spr[0x101], 2);
	EXPECT_EQ(spr[0x102], 1);
	call(kw2_stubs::hvkGsGetGParam);
	EXPECT_EQ(v0(), 0x70000100);
}

TEST_F(GsLibrary, EnvironmentRecords)
{
	args({0x1000, 0, 0, 0, 0, 0});
	call(kw2_stubs::hvkGsSetDefDispEnv);
	const uint64_t display = dwordAt(0x1018);
	EXPECT_EQ((display >> 32) & 0xFFF, 639u);
	EXPECT_EQ((display >> 44) & 0x7FF, 447u);
	EXPECT_EQ((dwordAt(0x1010) >> 9) & 0x3F, 10u);

	// A 640 x 448 buffer is 10 pages across and 14 down, 140 pages; depth starts behind two of
	// them, at 280.
	args({0, 0, 640, 448});
	call(kw2_stubs::hvkGszbufaddr);
	EXPECT_EQ(v0(), 280);

	// Depth test 0 masks z writes; the z-buffer rows come from the PSM.
	args({0x2000, 2, 640, 448, 0, 1});
	call(kw2_stubs::hvkGsSetDefDrawEnv);
	EXPECT_EQ(v0(), 8);
	EXPECT_EQ(dwordAt(0x2008), 0x4Cu);
	EXPECT_EQ(dwordAt(0x2000), 10u << 16 | 2u << 24);
	// A 16-bit page holds 64 rows, not 32, so a buffer is 7 x 10 pages and depth starts at 140;
	// bit 32 is the z write mask.
	EXPECT_EQ(dwordAt(0x2010), 2u * 7 * 10 | 1u << 24 | 1ull << 32);
	EXPECT_EQ(dwordAt(0x2020), (2048u - 320) * 16 | uint64_t{(2048u - 224) * 16} << 32);
	EXPECT_EQ(dwordAt(0x2068), 0x45u);
	EXPECT_EQ(dwordAt(0x2060), 1u);
	EXPECT_EQ(dwordAt(0x2070), 1u << 16 | 1u << 17);
	args({0x2100, 0, 640, 448, 3, 0});
	call(kw2_stubs::hvkGsSetDefDrawEnv2);
	EXPECT_EQ(dwordAt(0x2108), 0x4Du);
	EXPECT_EQ(dwordAt(0x2170), 1u << 16 | 3u << 17);
	args({0x2100});
	call(kw2_stubs::hvkGsPutDrawEnv);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(rt->gsFrontEnd.snapshot().context[1].fbw, 10u);
}

TEST_F(GsLibrary, DoubleBufferSwaps)
{
	args({0x3000, 0, 640, 448, 1, 0, 1});
	call(kw2_stubs::hvkGsSetDefDBuffDc);
	EXPECT_EQ(v0(), 0);
	args({0x3000, 1});
	call(kw2_stubs::hvkGsSwapDBuff);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(priv(kDispfb1) & 0x1FF, 140u); // buffer 1 shown
	EXPECT_EQ(rt->gsFrontEnd.snapshot().context[0].fbp, 0u);
	// Index 2 is the reverse of index 1: page 0 is shown and drawing moves to page 140.
	args({0x3000, 2});
	call(kw2_stubs::hvkGsSwapDBuffDc);
	EXPECT_EQ(v0(), 1);
	EXPECT_EQ(priv(kDispfb2) & 0x1FF, 0u);
	EXPECT_EQ(rt->gsFrontEnd.snapshot().context[0].fbp, 140u);
	args({0x1FFFFFF0, 0});
	call(kw2_stubs::hvkGsSwapDBuff);
	EXPECT_EQ(v0(), -1);
}

// An upload read back gives the source, in every width and above 1 MiB.
TEST_F(GsLibrary, LoadThenStoreReturnsTheSource)
{
	struct Case
	{
		uint32_t psm, width, height;
	};
	const Case cases[] = {{0, 64, 32}, {2, 48, 20}, {19, 64, 16}, {20, 64, 16}, {0, 640, 448}};
	std::mt19937 rng(3);
	// The library takes its packets from the guest heap: keep the images there too.
	const uint32_t src = rt->guestMalloc(0x200000, 16), dst = rt->guestMalloc(0x200000, 16);
	ASSERT_NE(src, 0u);
	ASSERT_NE(dst, 0u);
	for (const Case& c : cases)
	{
		const uint32_t bytes = c.psm == 0 ? c.width * c.height * 4 : c.psm == 2 ? c.width * c.height * 2 :
		                       c.psm == 19 ? c.width * c.height : (c.width + 1) / 2 * c.height;
		std::vector<uint8_t> source(bytes);
		for (auto& b : source)
			b = static_cast<uint8_t>(rng());
		putBytes(src, source.data(), bytes);
		// Clears 64 bytes past the image too, so that the check after it can tell whether the
		// store wrote beyond its size.
		std::memset(ram + dst, 0, bytes + 64);
		// Buffer width counts 64-pixel units and is at least 1: 640 gives 10, 48 gives 1.
		imageRecord(0x4000, 0x40, c.width >= 64 ? c.width / 64 : 1, c.psm, 0, 0, c.width, c.height);
		args({0x4000, src});
		call(kw2_stubs::hvkGsExecLoadImage);
		ASSERT_EQ(v0(), 0) << c.psm;
		args({0x4000, dst});
		call(kw2_stubs::hvkGsExecStoreImage);
		ASSERT_EQ(v0(), 0);
		EXPECT_EQ(std::vector<uint8_t>(ram + dst, ram + dst + bytes), source) << c.psm << " " << c.width;
		EXPECT_EQ(ram[dst + bytes], 0);
	}
	// PSM 4-bit at width 1 moves one byte per row; the GS takes half of each.
	imageRecord(0x4000, 0x40, 1, 20, 0, 0, 1, 4);
	args({0x4000, src});
	call(kw2_stubs::hvkGsExecLoadImage);
	EXPECT_EQ(v0(), 0);
	// A record with no width or height is refused with -1, not taken as an empty transfer.
	imageRecord(0x4000, 0, 0, 0, 0, 0, 0, 0);
	args({0x4000, src});
	call(kw2_stubs::hvkGsExecLoadImage);
	EXPECT_EQ(v0(), -1);
}

TEST_F(GsLibrary, SyncPathReportsIdlePaths)
{
	args({1});
	call(kw2_stubs::hvkGsSyncPath);
	EXPECT_EQ(v0(), 0);
	args({0});
	call(kw2_stubs::hvkGsSyncPath);
	EXPECT_EQ(v0(), 0);
}
