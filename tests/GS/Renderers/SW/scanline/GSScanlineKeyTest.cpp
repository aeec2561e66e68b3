/*
 * Pins the bit layout of the 64-bit scanline key. The tests build keys from raw bits, then compare
 * the text that describes them and the narrower keys derived from them for edges and for
 * SetupPrim. A field that moves to another bit shows up here as a changed string or constant.
 */
#include "GS/Renderers/SW/GSDrawScanline.h"

#include <gtest/gtest.h>

namespace
{
	// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
	constexpr uint64_t Key(uint32_t lo, uint32_t hi) { return uint64_t(hi) << 32 | lo; }

	TEST(GSScanlineKey, DescribeKeyOfZeroAndOfTheSpriteStart)
	{
		EXPECT_EQ(isa_sse4::GSDrawScanline::DescribeKey(0),
			"fpsm:0 zpsm:0 ztst:0 ztest:0 atst:0 afail:0 iip:0 rfb:0 fb:0 zb:0 zw:0 tfx:0 tcc:0 fst:0 ltf:0 "
			"tlu:0 wms:0 wmt:0 mmin:0 lcm:0 tw:0 fba:0 cclamp:0 date:0 datm:0 prim:0 abe:0 0000 fge:0 dthe:0 "
			"notest:0 pabe:0 aa1:0 fwrite:0 ftest:0 zoverflow:0 zequal:0 zclamp:0 edge:0");
		EXPECT_EQ(isa_avx2::GSDrawScanline::DescribeKey(Key(kGSScanlineKeyStartLo, 0x00018000)),
			"fpsm:3 zpsm:3 ztst:0 ztest:0 atst:1 afail:0 iip:0 rfb:0 fb:0 zb:0 zw:0 tfx:4 tcc:0 fst:0 ltf:0 "
			"tlu:0 wms:0 wmt:0 mmin:0 lcm:0 tw:0 fba:0 cclamp:0 date:0 datm:0 prim:3 abe:0 3333 fge:0 dthe:0 "
			"notest:0 pabe:0 aa1:0 fwrite:0 ftest:0 zoverflow:0 zequal:0 zclamp:0 edge:0");
	}

	TEST(GSScanlineKey, FieldsSitAtTheirBits)
	{
		struct Case
		{
			uint64_t key;
			const char* expect;
		};
		// Bit 36 is listed twice because it is both ztest and the upper bit of zb. In the blend
		// case the two-bit fields from bit 22 hold 2, 1, 0 and 3, printed as 2103.
		const Case cases[] = {
			{1ull << 32 | 1ull << 33, "fb:3"},
			{1ull << 36, "zb:2"},
			{1ull << 36, "ztest:1"},
			{3ull << 54, "mmin:3"},
			{7ull << 50, "tw:7"},
			{1ull << 49, "edge:1"},
			{2ull << 22 | 1ull << 24 | 3ull << 28, "abe:0 2103"},
			{1ull << 57, "zequal:1"},
			{1ull << 31, "aa1:1"},
		};
		for (const Case& c : cases)
			EXPECT_NE(DescribeScanlineKey(c.key).find(c.expect), std::string::npos) << std::hex << c.key << " " << c.expect;
	}

	TEST(GSScanlineKey, DerivedKeysOfAnAntiAliasedSprite)
	{
		// zw and aa1 on the sprite start.
		const GSScanlineKey key(Key(kGSScanlineKeyStartLo | 0x80000000u, 0x00018008));
		// The edge key trades zw (0x8 in the high word) for edge (0x20000), so 0x18008 becomes
		// 0x38000, and aa1 stays set.
		EXPECT_EQ(key.EdgeKey(), Key(kGSScanlineKeyStartLo | 0x80000000u, 0x00038000));
		EXPECT_EQ(key.SetupPrimKey(), Key(0x00004000, 0x00018008));
		EXPECT_EQ(GSScanlineKey(key.EdgeKey()).zw, 0u);
		EXPECT_EQ(key.zw, 1u);
	}

	TEST(GSScanlineKey, UnprintedBitsStillTellKeysApart)
	{
		const uint64_t base = Key(kGSScanlineKeyStartLo, 0x00018000);
		for (uint64_t extra : {1ull << 58, 1ull << 59, 1ull << 63})
		{
			// Equal text does not mean equal keys, so the description cannot stand in for the key
			// when routines are told apart.
			EXPECT_EQ(DescribeScanlineKey(base | extra), DescribeScanlineKey(base));
			EXPECT_NE(GSScanlineKey(base | extra).key, base);
		}
	}
} // namespace
