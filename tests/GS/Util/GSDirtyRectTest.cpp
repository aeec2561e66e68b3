// Dirty rectangles and 4-bit pixel access.

#include "GS/Util/GSDirtyRect.h"

#include <gtest/gtest.h>

TEST(GSDirtyRect, FormatConversionAndTotals)
{
	GSLocalMemory mem; // fills the format table
	GSDirtyRectList list;
	EXPECT_EQ(list.GetTotalRect(PSMCT16 << 20, 640, 480), (GSRect{0, 0, 0, 0}));
	list.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 10, 0x7, false));
	// A PSMCT32 page is 64x32 and a PSMCT16 page 64x64, so one dirty page doubles in height.
	EXPECT_EQ(list[0].GetDirtyRect(PSMCT16 << 20, false), (GSRect{0, 0, 64, 64}));
	EXPECT_EQ(list[0].GetDirtyRect(PSMCT32 << 20, false), (GSRect{0, 0, 64, 32}));
	// Page alignment widens this to 64,32 to 128,64; the union with the first reaches 128x64
	// before clamping to 100x60.
	list.push_back(GSDirtyRect(GSRect{70, 40, 80, 50}, PSMCT32, 10, 0x8, false));
	// Aligned to pages of each format, clamped to the size.
	EXPECT_EQ(list.GetTotalRect(PSMCT32 << 20, 100, 60), (GSRect{0, 0, 100, 60}));
	EXPECT_EQ(list.GetDirtyRect(1, PSMCT32 << 20, GSRect{0, 0, 640, 480}, true), (GSRect{64, 32, 128, 64}));
	EXPECT_EQ(list.GetDirtyChannels(), 0xFu);
}

TEST(GSDirtyRect, NibbleAccess)
{
	u8 buf[2] = {0x00, 0xAB};
	// Odd pixels are the high nibble: pixel 3 turns 0xAB into 0xFB, and the value's upper bits are
	// dropped.
	GSWritePixel4(buf, 3, 0x1F);
	EXPECT_EQ(buf[1], 0xFB);
	EXPECT_EQ(GSReadPixel4(buf, 2), 0xBu);
	EXPECT_EQ(GSReadPixel4(buf, 3), 0xFu);
	GSWritePixel4(buf, 0, 0x5);
	EXPECT_EQ(buf[0], 0x05);
}
