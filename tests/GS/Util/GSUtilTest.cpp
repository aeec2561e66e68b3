// Pixel-format names, masks and relations; the preferred renderer.

#include "GS/Util/GSUtil.h"

#include <gtest/gtest.h>

TEST(GSUtil, FormatNamesAndValidity)
{
	EXPECT_STREQ(GSUtil::GetPSMName(0x12), "PS24");
	EXPECT_STREQ(GSUtil::GetPSMName(0x3A), "Z_16S");
	// A code that names no format still gets a printable string.
	EXPECT_STREQ(GSUtil::GetPSMName(0x03), "BAD_PSM");
	// Walks all 64 values of a six-bit format code, so adding or dropping a valid format changes
	// the count.
	int valid = 0;
	for (u32 psm = 0; psm < 64; psm++)
		valid += GSUtil::IsValidPSM(psm) ? 1 : 0;
	EXPECT_EQ(valid, 14);
	EXPECT_STREQ(GSUtil::GetMMINName(5), "LINEAR_MIPMAP_LINEAR");
	// One past the last name gives an empty string, not null; EXPECT_STREQ tells the two apart.
	EXPECT_STREQ(GSUtil::GetMMINName(6), "");
	EXPECT_STREQ(GSUtil::GetZTSTName(3), "GREATER");
	// The flag picks between two name lists of different length: the last index is 9 with true and
	// 7 with false.
	EXPECT_STREQ(GSUtil::GetPerfCounterName(9, true), "RenderPasses");
	EXPECT_STREQ(GSUtil::GetPerfCounterName(10, true), "");
	EXPECT_STREQ(GSUtil::GetPerfCounterName(7, false), "SyncPoint");
	EXPECT_STREQ(GSUtil::GetPerfCounterName(8, false), "");
}

TEST(GSUtil, ChannelMasksAndClasses)
{
	// Bits 1, 2, 4 and 8 stand for red, green, blue and alpha. A fully masked byte clears its bit,
	// so 0x00FF00FF leaves green and alpha, 2 + 8 = 10.
	EXPECT_EQ(GSUtil::GetFrameChannelMask(0x00, 0xFF000000), 7u);
	EXPECT_EQ(GSUtil::GetFrameChannelMask(0x01, 0), 7u);
	EXPECT_EQ(GSUtil::GetFrameChannelMask(0x1B, 0), 8u);
	EXPECT_EQ(GSUtil::GetFrameChannelMask(0x00, 0x00FF00FF), 10u);
	// Indexed by PRIM value: strips and fans share the class of their list form, and 7 is no
	// primitive.
	const u32 classes[8] = {0, 1, 1, 2, 2, 2, 3, 7};
	for (u32 p = 0; p < 8; p++)
		EXPECT_EQ(GSUtil::GetPrimClass(p), classes[p]);
}

TEST(GSUtil, FormatRelations)
{
	// The three relations are independent: 0x1B and 0x00 share bits and swizzle yet aren't
	// compatible, while 0x02 and 0x0A are compatible with different swizzles.
	struct Case
	{
		u32 a, b;
		bool shared, swizzle, compatible;
	};
	const Case cases[] = {
		{0x24, 0x2C, false, false, false},
		{0x1B, 0x00, true, true, false},
		{0x01, 0x1B, false, false, false},
		{0x1B, 0x01, false, false, false},
		{0x02, 0x0A, true, false, true},
		{0x00, 0x01, true, true, true},
		{0x30, 0x31, true, true, true},
		{0x31, 0x2C, false, false, false},
		{0x13, 0x13, true, true, true},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(GSUtil::HasSharedBits(c.a, c.b), c.shared) << c.a << " " << c.b;
		// Sharing bits must not depend on the argument order; the other two relations are checked
		// one way only.
		EXPECT_EQ(GSUtil::HasSharedBits(c.b, c.a), c.shared) << c.a << " " << c.b;
		EXPECT_EQ(GSUtil::HasSameSwizzleBits(c.a, c.b), c.swizzle) << c.a << " " << c.b;
		EXPECT_EQ(GSUtil::HasCompatibleBits(c.a, c.b), c.compatible) << c.a << " " << c.b;
	}
	// The formats are equal here, so the differing first addresses alone make the answer false.
	EXPECT_FALSE(GSUtil::HasSharedBitsAt(0x100, 0x00, 0x140, 0x00));
	EXPECT_TRUE(GSUtil::HasSharedBitsAt(0x100, 0x1B, 0x100, 0x00));
	EXPECT_FALSE(GSUtil::HasSharedBitsInRow(0x2C, GSUtil::GetSharedBitsRow(0x24)));
}

namespace
{
	// Counts probe calls, which shows whether the second query was answered from the cache.
	int s_probes = 0;
	GSRendererType Probe()
	{
		s_probes++;
		return GSRendererType::DX11;
	}
} // namespace

TEST(GSUtil, PreferredRendererIsAskedOnceAndRunsVulkan)
{
	// An answer cached earlier in the process would keep the probe from being called.
	GSUtil::ResetPreferredRendererCache();
	GSUtil::SetPreferredRendererProbe(Probe);
	// The probe answers DX11, yet the result must be VK.
	EXPECT_EQ(GSUtil::GetPreferredRenderer(), GSRendererType::VK);
	EXPECT_EQ(GSUtil::GetPreferredRenderer(), GSRendererType::VK);
	EXPECT_EQ(s_probes, 1);
	// Removes the probe and its cached answer so that neither reaches a later test.
	GSUtil::SetPreferredRendererProbe(nullptr);
	GSUtil::ResetPreferredRendererCache();
}
