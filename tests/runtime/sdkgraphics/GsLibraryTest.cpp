/*
 * Checks the GS library handlers through the records they write to guest memory, the privileged
 * registers, and the state of the GS front end. Typically one handler fills a default record and a
 * second one applies it, so the record's address links the two calls. One test installs host hooks
 * and collects the forwarded packets in a file-wide list. SetUp starts the core subsystems first,
 * and the test body does not run if that fails.
 */
#include "runtime/sdk/SdkTestSupport.h"

#include "runtime/gs/GSHostHooks.h"

#include <random>
#include <vector>

namespace
{
	// Indices for priv(), not byte addresses.
	enum : uint32_t
	{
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
	// With a0 = 1 PMODE stays 0; the call with a0 = 0 further down programs the display.
	args({1, 1, 2, 1});
	call(kw2_stubs::hvkGsResetGraph);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(priv(kPmode), 0u);
	args({0, 1, 2, 1});
	call(kw2_stubs::hvkGsResetGraph);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(priv(kPmode), 0x8005u);
	EXPECT_EQ(priv(kSmode2), 3u);
	// 0x1400 is 10 << 9: frame base 0 and a buffer width of 10 units of 64 pixels.
	EXPECT_EQ(priv(kDispfb1), 0x1400u);
	EXPECT_EQ(priv(kDisplay2), 0x001BF9FF01800000ull); // MAGH 3, DW 2559, DH 447
	const GSFrontEnd::Snapshot after = rt->gsFrontEnd.snapshot();
	EXPECT_EQ(after.context[1].scy0, before.context[1].scy0);
	EXPECT_EQ(after.context[1].scx1, before.context[1].scx1);
	EXPECT_EQ(after.context[0].alpha, 0x44u);
	// The three mode arguments are kept as bytes from scratchpad offset 0x100, the address that
	// hvkGsGetGParam returns.
	EXPECT_EQ(spr[0x100], 1);
	EXPECT_EQ(spr[0x101], 2);
	EXPECT_EQ(spr[0x102], 1);
	call(kw2_stubs::hvkGsGetGParam);
	EXPECT_EQ(v0(), 0x70000100);
}

TEST_F(GsLibrary, EnvironmentRecords)
{
	// A width and height of 0 select 640 by 448. MAGH 3 means 4 clocks a pixel, (2559 + 1) / 4 =
	// 640, and the buffer width is 640 / 64 = 10.
	args({0x1000, 0, 0, 0, 0, 0});
	call(kw2_stubs::hvkGsSetDefDispEnv);
	const uint64_t display = dwordAt(0x1018);
	EXPECT_EQ((display >> 23) & 0xF, 3u);
	EXPECT_EQ((display >> 32) & 0xFFF, 2559u);
	EXPECT_EQ((display >> 44) & 0x7FF, 447u);
	EXPECT_EQ((dwordAt(0x1010) >> 9) & 0x3F, 10u);

	// One buffer takes 640 / 64 = 10 pages across and 448 / 32 = 14 down. The z-buffer follows two
	// of them: 2 * 140 = 280.
	args({0, 0, 640, 448});
	call(kw2_stubs::hvkGszbufaddr);
	EXPECT_EQ(v0(), 280);

	// Depth test 0 masks z writes; the z-buffer rows come from the PSM.
	args({0x2000, 2, 640, 448, 0, 1});
	call(kw2_stubs::hvkGsSetDefDrawEnv);
	EXPECT_EQ(v0(), 8);
	EXPECT_EQ(dwordAt(0x2008), 0x4Cu);
	EXPECT_EQ(dwordAt(0x2000), 10u << 16 | 2u << 24);
	// Pages of PSM 2 hold 64 rows, so 448 rows need 7 and the z-buffer starts at 2 * 7 * 10 = 140.
	// Bit 32 is the z write mask.
	EXPECT_EQ(dwordAt(0x2010), 2u * 7 * 10 | 1u << 24 | 1ull << 32);
	// The offset centres the picture on 2048 in sixteenths of a pixel: x is (2048 - 320) * 16 =
	// 27648.
	EXPECT_EQ(dwordAt(0x2020), (2048u - 320) * 16 | uint64_t{(2048u - 224) * 16} << 32);
	EXPECT_EQ(dwordAt(0x2068), 0x45u);
	EXPECT_EQ(dwordAt(0x2060), 1u);
	// Depth test 0 is stored as code 1 at bit 17, which passes every pixel; the 3 used further
	// down is stored unchanged.
	EXPECT_EQ(dwordAt(0x2070), 1u << 16 | 1u << 17);
	args({0x2100, 0, 640, 448, 3, 0});
	call(kw2_stubs::hvkGsSetDefDrawEnv2);
	// The second form writes the registers of the second context, numbered one higher, which is
	// why context[1] is checked after the put.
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
	// The buffer is chosen by the low bit, so 2 shows buffer 0 and drawing moves to buffer 1 at
	// page 140.
	args({0x3000, 2});
	call(kw2_stubs::hvkGsSwapDBuffDc);
	EXPECT_EQ(v0(), 1);
	EXPECT_EQ(priv(kDispfb2) & 0x1FF, 0u);
	EXPECT_EQ(rt->gsFrontEnd.snapshot().context[0].fbp, 140u);
	// The record would start 16 bytes before the end of RDRAM and cannot fit, so the swap is
	// refused.
	args({0x1FFFFFF0, 0});
	call(kw2_stubs::hvkGsSwapDBuff);
	EXPECT_EQ(v0(), -1);
}

// DW counts video clocks and MAGH clocks a pixel: every width reads back
// as itself the way the GS divides them, over the line's 2560 clocks.
TEST_F(GsLibrary, DisplayWidthInVideoClocks)
{
	for (uint32_t width : {640u, 512u, 320u, 256u, 384u, 720u, 2560u})
	{
		args({0x1000, 0, width, 448, 0, 0});
		call(kw2_stubs::hvkGsSetDefDispEnv);
		const uint64_t display = dwordAt(0x1018);
		const uint64_t magh = (display >> 23) & 0xF, dw = (display >> 32) & 0xFFF;
		// For example, 384 pixels take 6 clocks each, 2304 in all, so MAGH is 5 and DW 2303. A
		// seventh clock would need 2688.
		EXPECT_EQ((dw + 1) / (magh + 1), width) << width;
		EXPECT_EQ((dw + 1) % (magh + 1), 0u) << width;
		EXPECT_LE(dw + 1, 2560u) << width;
		EXPECT_GT((dw + 1) + (magh + 1) * width, 2560u) << width; // the largest MAGH that fits
	}
}

namespace
{
	// The bytes are copied because they are compared only after the handlers have returned.
	struct ForwardedPacket
	{
		uint8_t path;
		std::vector<uint8_t> bytes;
	};
	// Being file-wide, the list can be filled by a callback that captures nothing. It outlives the
	// test, so its user has to clear it.
	std::vector<ForwardedPacket> g_forwarded;
} // namespace

// With the hardware GS attached, the drawing pairs and the clear reach it as
// A+D packets carrying the record's own pairs.
TEST_F(GsLibrary, AttachedHardwareGsReceivesTheDrawingPairs)
{
	args({0x3000, 0, 640, 448, 1, 0, 1});
	call(kw2_stubs::hvkGsSetDefDBuffDc);
	args({0x3000, 1});
	call(kw2_stubs::hvkGsSwapDBuffDc);
	ASSERT_TRUE(g_forwarded.empty()) << "nothing is forwarded while no hardware GS is attached";

	GSHostHooks hooks;
	hooks.packetCallback = [](uint8_t path, const uint8_t* bytes, uint32_t length) {
		g_forwarded.push_back({path, std::vector<uint8_t>(bytes, bytes + length)});
	};
	hooks.active = 1;
	setGSHostHooks(hooks);
	args({0x3000, 0});
	call(kw2_stubs::hvkGsSwapDBuffDc);
	args({0x3000 + 96});
	call(kw2_stubs::hvkGsPutDrawEnv);
	// The default hooks go back before the assertions, so a failing one cannot leave the callback
	// attached for later tests.
	setGSHostHooks(GSHostHooks());

	// Buffer 0's field draws with the pairs at 96 and clears with those at 224.
	struct Expect
	{
		uint32_t offset, pairs;
	};
	// The swap sends the first two packets, drawing and then clear. Putting the record at 96
	// directly sends the third.
	const Expect expect[] = {{96, 8}, {224, 6}, {96, 8}};
	ASSERT_EQ(g_forwarded.size(), 3u);
	for (size_t i = 0; i < 3; i++)
	{
		const ForwardedPacket& p = g_forwarded[i];
		EXPECT_EQ(p.path, 3u);
		// One 16-byte tag comes before the pairs of 16 bytes each: 8 pairs make 144 bytes.
		ASSERT_EQ(p.bytes.size(), 16u * (expect[i].pairs + 1));
		uint64_t tag[2];
		std::memcpy(tag, p.bytes.data(), 16);
		// The tag holds the pair count in its low bits, end of packet at bit 15 and one register
		// per loop at bit 60. Register descriptor 0xE means A+D.
		EXPECT_EQ(tag[0], expect[i].pairs | 1ull << 15 | 1ull << 60);
		EXPECT_EQ(tag[1], 0xEu);
		EXPECT_EQ(std::memcmp(p.bytes.data() + 16, ram + 0x3000 + expect[i].offset, 16 * expect[i].pairs), 0) << i;
	}
	g_forwarded.clear();
}

// An upload read back gives the source, in every width and above 1 MiB.
TEST_F(GsLibrary, LoadThenStoreReturnsTheSource)
{
	struct Case
	{
		uint32_t psm, width, height;
	};
	// The last case is 640 * 448 * 4 = 1146880 bytes, above 1 MiB but still within the
	// 0x200000-byte buffers.
	const Case cases[] = {{0, 64, 32}, {2, 48, 20}, {19, 64, 16}, {20, 64, 16}, {0, 640, 448}};
	std::mt19937 rng(3);
	// The library takes its packets from the guest heap: keep the images there too.
	const uint32_t src = rt->guestMalloc(0x200000, 16), dst = rt->guestMalloc(0x200000, 16);
	ASSERT_NE(src, 0u);
	ASSERT_NE(dst, 0u);
	for (const Case& c : cases)
	{
		// A pixel takes 4, 2, 1 or half a byte for PSM 0, 2, 19 and 20. Rows of 4-bit pixels are
		// rounded up to whole bytes.
		const uint32_t bytes = c.psm == 0 ? c.width * c.height * 4 : c.psm == 2 ? c.width * c.height * 2 :
		                       c.psm == 19 ? c.width * c.height : (c.width + 1) / 2 * c.height;
		std::vector<uint8_t> source(bytes);
		for (auto& b : source)
			b = static_cast<uint8_t>(rng());
		putBytes(src, source.data(), bytes);
		// Clearing past the image lets the check on ram[dst + bytes] catch a store that writes too
		// much.
		std::memset(ram + dst, 0, bytes + 64);
		// The buffer width counts units of 64 pixels and must be at least 1, which the 48-pixel
		// case would miss by plain division.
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
	// A record with no width and no height is refused with -1.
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
	// a0 = 0 is the waiting form. This test has started no transfer, so it returns 0 just like the
	// poll above.
	args({0});
	call(kw2_stubs::hvkGsSyncPath);
	EXPECT_EQ(v0(), 0);
}
