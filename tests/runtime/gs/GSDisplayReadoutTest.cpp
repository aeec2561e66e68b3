// Display readout: circuit sizes, enables, merging, pixel conversion, field
// interlace and the two buffer-choice heuristics.

#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/SkipDrawBackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
	constexpr uint64_t kDispfb10 = 10ull << 9; // FBP 0, FBW 10, PSMCT32

	uint64_t display(uint32_t dw, uint32_t dh, uint32_t magh = 0)
	{
		return (uint64_t(magh) << 23) | (uint64_t(dw) << 32) | (uint64_t(dh) << 44);
	}

	struct Readout
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
		GSDisplayReadoutRequest req;
		Readout()
		{
			be->bindVram(mem.data(), static_cast<uint32_t>(mem.size()));
			req.pmode = 1;
			req.dispfb1 = kDispfb10;
			req.display1 = display(639, 447);
		}
		const uint8_t* px(const GSDisplayFrame& f, uint32_t x, uint32_t y)
		{
			return f.pixels.data() + y * GSDisplayFrame::kPitch + x * 4;
		}
	};
} // namespace

TEST(GSDisplayReadout, CircuitSizes)
{
	struct Case
	{
		uint64_t display;
		uint32_t w, h;
	};
	for (const Case& c : {Case{display(2559, 447, 3), 640, 448}, Case{display(127, 447, 3), 640, 448},
			 Case{display(639, 1023), 640, 512}, Case{display(511, 255), 512, 256}})
	{
		Readout r;
		r.mem[0] = 1;
		r.req.display1 = c.display;
		const GSDisplayFrame f = r.be->readoutDisplay(r.req);
		EXPECT_EQ(f.width, c.w);
		EXPECT_EQ(f.height, c.h);
		EXPECT_EQ(f.pixels.size(), 640u * 512 * 4);
	}
	Readout off;
	off.req.pmode = 0;
	const GSDisplayFrame empty = off.be->readoutDisplay(off.req);
	EXPECT_TRUE(empty.pixels.empty());
	EXPECT_EQ(empty.width + empty.height, 0u);
	GSCpuBackend unbound;
	EXPECT_TRUE(unbound.readoutDisplay(off.req).pixels.empty());
	SkipDrawBackend skip;
	EXPECT_TRUE(skip.readoutDisplay(off.req).pixels.empty());
}

TEST(GSDisplayReadout, PixelConversionAndField)
{
	Readout r;
	r.req.dispfb1 = kDispfb10 | (0x02ull << 15); // PSMCT16
	r.be->writePixel(0x02, 0, 10, 0, 0, 0xFFFF);
	r.be->writePixel(0x02, 0, 10, 1, 0, 0x8421);
	GSDisplayFrame f = r.be->readoutDisplay(r.req);
	EXPECT_EQ(std::vector<uint8_t>(r.px(f, 0, 0), r.px(f, 0, 0) + 8),
		(std::vector<uint8_t>{255, 255, 255, 255, 8, 8, 8, 255}));

	// Field mode, field 1: rows 0 and 1 show source row 1, rows 2 and 3 row 3;
	// the last row of an odd height shows the last row.
	Readout i;
	i.req.smode2 = 1;
	i.req.fieldCounter = 1;
	i.req.display1 = display(639, 64); // 65 rows
	for (uint32_t y = 0; y < 65; y++)
		i.be->writePixel(0x00, 0, 10, 0, y, 0x80000000u | (y + 1));
	f = i.be->readoutDisplay(i.req);
	ASSERT_EQ(f.height, 65u);
	const uint8_t rows[] = {2, 2, 4, 4, 6};
	for (uint32_t y = 0; y < 5; y++)
		EXPECT_EQ(i.px(f, 0, y)[0], rows[y]) << y;
	EXPECT_EQ(i.px(f, 0, 64)[0], 65);
	i.req.smode2 = 3; // FFMD: frame mode, no interlace
	f = i.be->readoutDisplay(i.req);
	EXPECT_EQ(i.px(f, 0, 0)[0], 1);
}

TEST(GSDisplayReadout, MergeOfTwoCircuits)
{
	// Circuit 1 at page 0, circuit 2 at page 100 filled red; BGCOLOR blue.
	for (uint32_t psm : {0x00u, 0x01u})
	{
		Readout r;
		r.req.pmode = 3;
		r.req.dispfb1 = kDispfb10 | (uint64_t(psm) << 15);
		r.req.dispfb2 = 100 | kDispfb10;
		r.req.display2 = display(639, 447);
		r.req.bgcolor = 0xFF0000;
		r.be->writePixel(0x00, 100 * 32, 10, 0, 0, 0x000000FF);
		r.be->writePixel(0x00, 0, 10, 0, 0, 0x0000FF00); // green, alpha 0
		const GSDisplayFrame f = r.be->readoutDisplay(r.req);
		ASSERT_EQ(f.width, 640u);
		// PSMCT32 keeps its alpha 0, so circuit 2 shows; PSMCT24 counts as
		// opaque, so circuit 1 shows.
		const uint8_t* p = r.px(f, 0, 0);
		if (psm == 0)
			EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
		else
			EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
		EXPECT_EQ(f.displayFbp, 0u);
	}
	// SLBG: the background colour instead of circuit 2; MMOD: ALP blends.
	Readout r;
	r.req.pmode = 3 | (1 << 5) | (1 << 7) | (0x80 << 8);
	r.req.dispfb2 = 100 | kDispfb10;
	r.req.display2 = display(639, 447);
	r.req.bgcolor = 0x0000C8;
	r.be->writePixel(0x00, 0, 10, 0, 0, 0xFF000000);
	const GSDisplayFrame f = r.be->readoutDisplay(r.req);
	EXPECT_EQ(r.px(f, 0, 0)[0], 200 + 128 * (0 - 200) / 255);
}

TEST(GSDisplayReadout, BlackBufferAndOverrideHeuristics)
{
	// fbp 0 all black while FRAME 1 points past it, at page 0x96, at a picture.
	Readout r;
	r.req.frame1 = {0x96, 10, 0, 0};
	r.be->writePixel(0x00, 0x96 * 32, 10, 0, 0, 0x80332211);
	GSDisplayFrame f = r.be->readoutDisplay(r.req);
	EXPECT_EQ(r.px(f, 0, 0)[0], 0x11);
	EXPECT_EQ(f.sourceBase, 0x96u);
	EXPECT_EQ(f.redirected, 0);

	// A full-screen blended copy drawn into the displayed buffer: show its source.
	Readout o;
	o.req.dispfb1 = 0x20 | kDispfb10;
	o.req.override = {0x1000, 10, 0, 0, 0x20, 1};
	o.be->writePixel(0x00, 0x1000, 10, 0, 0, 0x80000077);
	o.be->writePixel(0x00, 0x20 * 32, 10, 0, 0, 0x80000055);
	f = o.be->readoutDisplay(o.req);
	EXPECT_EQ(o.px(f, 0, 0)[0], 0x77);
	EXPECT_EQ(f.redirected, 1);
	EXPECT_EQ(f.sourceBase, 0x1000u);
	EXPECT_EQ(f.displayFbp, 0x20u);
	o.req.override.fbp = 0x21; // copied somewhere else: the circuit's own buffer
	f = o.be->readoutDisplay(o.req);
	EXPECT_EQ(o.px(f, 0, 0)[0], 0x55);
	EXPECT_EQ(f.redirected, 0);
}

TEST(SkipDrawBackend, KeepsMemoryStateAndDrawsNothing)
{
	std::vector<uint8_t> mem(0x400000, 0);
	SkipDrawBackend skip;
	EXPECT_THROW(skip.bindVram(mem.data(), 0x3FFFFF), std::invalid_argument);
	skip.bindVram(mem.data(), 0x400000);
	GSTransferSetup up;
	up.dbw = 1;
	up.rrw = up.rrh = 1;
	up.xdir = 0;
	skip.beginTransfer(up);
	const uint8_t px[4] = {1, 2, 3, 4};
	skip.writeTransferData(px, 4);
	EXPECT_EQ(skip.readPixel(0x00, 0, 1, 0, 0), 0x04030201u);
	EXPECT_EQ(skip.transferStatus().direction, 3u);
	GSContextRegs ctx;
	ctx.fbw = 1;
	EXPECT_TRUE(skip.fillRect(ctx, 0xFFFFFFFF));
	GSDrawRecord d;
	d.count = 2;
	d.prim.type = 6;
	d.context = ctx;
	d.context.test = 1u << 17;
	d.vertices[1].x = d.vertices[1].y = 8;
	d.vertices[0].r = 9;
	skip.draw(d);
	EXPECT_EQ(skip.readPixel(0x00, 0, 1, 0, 0), 0x04030201u);
	EXPECT_EQ(skip.readPixel(0x00, 0, 1, 1, 1), 0u);
	std::vector<uint8_t> copy;
	skip.copyVram(copy);
	EXPECT_EQ(copy.size(), mem.size());
}

TEST(GSDisplayReadout, LoneCircuitOverTheBackground)
{
	// Circuit 1 alone is blended over BGCOLOR by A / 128 (MMOD 0) or ALP / 255
	// (MMOD 1); circuit 2 alone is shown whole. Red 200 over a red 100.
	struct Case
	{
		const char* name;
		uint64_t pmode;
		uint32_t psm, pixel;
		uint8_t red;
	};
	const Case cases[] = {
		{"alpha 0", 1, 0x00, 0x000000C8, 100},
		{"alpha 0x40", 1, 0x00, 0x400000C8, 150},
		{"alpha 0x7F", 1, 0x00, 0x7F0000C8, 199},
		{"alpha 0x80", 1, 0x00, 0x800000C8, 200},
		{"alpha 0xFF", 1, 0x00, 0xFF0000C8, 200},
		{"PSMCT24 counts as opaque", 1, 0x01, 0x000000C8, 200},
		{"16-bit without its alpha bit", 1, 0x02, 0x0019, 100},
		{"16-bit with its alpha bit", 1, 0x02, 0x8019, 206},
		{"ALP 0x33 whatever the alpha", 1 | (1 << 5) | (0x33 << 8), 0x00, 0xFF0000C8, 120},
		{"ALP 0 shows the background", 1 | (1 << 5), 0x00, 0x800000C8, 100},
		{"circuit 2 alone, alpha 0", 2, 0x00, 0x000000C8, 200},
	};
	for (const Case& c : cases)
	{
		Readout r;
		r.req.pmode = c.pmode;
		r.req.dispfb1 = r.req.dispfb2 = 100 | kDispfb10 | (uint64_t(c.psm) << 15);
		r.req.display2 = r.req.display1;
		r.req.bgcolor = 0x000064;
		r.be->writePixel(c.psm, 100 * 32, 10, 0, 0, c.pixel);
		const GSDisplayFrame f = r.be->readoutDisplay(r.req);
		ASSERT_EQ(f.width, 640u) << c.name;
		EXPECT_EQ(r.px(f, 0, 0)[0], c.red) << c.name;
		EXPECT_EQ(r.px(f, 0, 0)[3], 255) << c.name;
	}
}
