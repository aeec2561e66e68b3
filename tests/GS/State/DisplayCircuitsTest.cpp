// Video modes, refresh rates and the display circuits' rectangles.

#include "StateFixture.h"

#include "common/Log.h"

#include <string>

// Feeds display register values to a RecordingRenderer and its displayCircuits and checks the
// video modes, refresh rates and rectangles that come back. In the geometry tests SetVideoMode
// comes first, SetFramebuffer then takes a circuit's registers, and the enabled flags are set by
// hand before rectangles are computed from them. The last two tests change the global GSConfig and
// put a saved copy back at the end.
TEST(DisplayCircuits, VideoModesAndRefreshRates)
{
	RecordingRenderer s;
	struct Case
	{
		u32 cmod, interlace, lc;
		int mode;
		float rate; // 0: unknown, logged
	};
	// With CMOD 0 the mode depends on LC and INT together: LC 32 gives 4, or 3 when interlaced,
	// and LC 22 gives 5 or 6.
	const Case cases[] = {
		{2, 0, 0, 1, 59.94f},
		{3, 1, 0, 2, 50.0f},
		{1, 0, 0, 0, 0},
		{0, 0, 32, 4, 59.94f},
		{0, 0, 22, 5, 60.0f},
		{0, 1, 22, 6, 60.0f},
		{0, 1, 32, 3, 0},
	};
	{
		LogCapture log;
		std::vector<std::string>& lines = log.lines;
		for (const Case& c : cases)
		{
			s.regs.SMODE1.CMOD = c.cmod;
			s.regs.SMODE1.LC = c.lc;
			s.regs.SMODE2.INT = c.interlace;
			// Cleared for each case, so the line count below covers exactly this case's two calls.
			lines.clear();
			EXPECT_EQ(s.GetVideoMode(), c.mode);
			const float rate = s.GetVideoRefreshRate();
			if (c.rate > 0)
			{
				EXPECT_FLOAT_EQ(rate, c.rate);
				EXPECT_TRUE(lines.empty());
			}
			else
			{
				// Logged, and never 0 for the divisors downstream.
				ASSERT_EQ(lines.size(), 1u);
				EXPECT_EQ(lines[0].rfind("GS: Unknown video mode. Please report: ", 0), 0u);
				EXPECT_GT(rate, 0.0f);
			}
		}
	}

	// The stored value is one lower than the argument: mode 1 becomes 0, and the unknown mode 0
	// becomes -1.
	s.displayCircuits.SetVideoMode(1);
	EXPECT_EQ(s.displayCircuits.videoMode, 0);
	s.displayCircuits.SetVideoMode(0);
	EXPECT_EQ(s.displayCircuits.videoMode, -1);
	// An unknown mode still gives a geometry.
	GSRegDISPLAY d = {};
	d.DW = 639;
	d.DH = 447;
	GSRegDISPFB fb = {};
	fb.FBW = 10;
	s.displayCircuits.SetFramebuffer(0, d, fb);
	EXPECT_GT(s.displayCircuits.circuits[0].displayRect.width(), 0);
}

TEST(DisplayCircuits, FramebufferGeometry)
{
	RecordingRenderer s;
	GSDisplayCircuits& dc = s.displayCircuits;
	dc.SetVideoMode(1);
	GSRegDISPLAY d = {};
	d.DW = 639;
	d.MAGH = 3;
	d.DH = 223;
	GSRegDISPFB fb = {};
	fb.FBW = 10;
	dc.SetFramebuffer(0, d, fb);
	// DW + 1 is 640 and MAGH 3 magnifies by 4, so 640 / 4 = 160 pixels are read; DH + 1 gives 224
	// lines.
	EXPECT_EQ(dc.circuits[0].framebufferRect, (GSRect{0, 0, 160, 224}));
	EXPECT_EQ(dc.circuits[0].magnification[0], 4);

	// A buffer offset past the wrap comes back from the left.
	dc.SetVideoMode(5);
	fb.DBX = 2000;
	d.MAGH = 0;
	d.DW = 99;
	dc.SetFramebuffer(0, d, fb);
	dc.circuits[0].enabled = true;
	dc.CalculateFramebufferRects(false, fb, fb);
	// The wrap is at 2048: 2000 - 2048 = -48.
	EXPECT_EQ(dc.circuits[0].framebufferOffset[0], -48);

	// Both circuits, offsets honoured, anti-blur: DY 50 and 52 both become 50.
	const GSOptions old = GSConfig;
	GSConfig.PCRTCOffsets = true;
	GSConfig.PCRTCAntiBlur = true;
	dc.SetVideoMode(1);
	GSRegDISPLAY d0 = {}, d1 = {};
	d0.DW = d1.DW = 2559;
	d0.DH = d1.DH = 223;
	d0.DY = 50;
	d1.DY = 52;
	fb.DBX = 0;
	dc.SetFramebuffer(0, d0, fb);
	dc.SetFramebuffer(1, d1, fb);
	dc.circuits[0].enabled = dc.circuits[1].enabled = true;
	dc.SetRects(false);
	EXPECT_EQ(dc.circuits[0].displayOffset[1], 50);
	EXPECT_EQ(dc.circuits[1].displayOffset[1], 50);
	EXPECT_EQ(dc.circuits[0].displayRect, dc.circuits[1].displayRect);
	EXPECT_TRUE(dc.CheckSharedFramebuffer());
	GSConfig = old;
}

TEST(DisplayCircuits, ResolutionAndOffsetRemoval)
{
	RecordingRenderer s;
	GSDisplayCircuits& dc = s.displayCircuits;
	const GSOptions old = GSConfig;
	GSConfig.PCRTCOffsets = false;
	GSConfig.InterlaceMode = 0;
	dc.SetVideoMode(1); // NTSC: 640 x 224 per field
	GSRegDISPLAY d = {};
	d.DW = 2559;
	d.DH = 223;
	d.MAGH = 3;
	GSRegDISPFB fb = {};
	fb.FBW = 10;
	fb.DBX = 100;
	fb.DBY = 37;
	dc.SetFramebuffer(0, d, fb);
	dc.circuits[0].enabled = true;
	dc.circuits[1].enabled = false;
	int res[2];
	dc.GetResolution(res);
	EXPECT_EQ(res[0], 640);
	EXPECT_EQ(res[1], 224);
	dc.CalculateFramebufferRects(false, fb, fb);
	// The size found above is moved by DBX and DBY: 100 + 640 = 740 and 37 + 224 = 261.
	EXPECT_EQ(dc.GetFramebufferRect(0), (GSRect{100, 37, 740, 261}));
	EXPECT_EQ(dc.GetBitsPerPixel(), 32);
	EXPECT_FALSE(dc.ExceedsWrap());
	// The software renderer reads from the block-aligned origin.
	GSSetRendererType(GSRendererType::SW);
	dc.RemoveOffsets(0);
	// 100 and 37 leave 4 and 5 over multiples of 8, the block size; the width of 640 and height of
	// 224 stay.
	EXPECT_EQ(dc.GetFramebufferRect(0), (GSRect{4, 5, 644, 229}));
	GSSetRendererType(GSRendererType::Null);
	GSConfig = old;
}
