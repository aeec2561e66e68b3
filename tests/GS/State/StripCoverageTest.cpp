// Whether a batch of sprites sent down a GIF path covers its draw rectangle:
// strips spanning the whole rectangle across or down, abutting or not.

#include "StateFixture.h"

namespace
{
	struct CoverageDraw
	{
		u32 sprites;
		s32 gapCoverage;
		s32 stripWidth, stripHeight;
	};

	// Asks the gap question the way a renderer does, from inside its draw.
	class CoverageRenderer final : public GSRenderer
	{
	public:
		std::vector<CoverageDraw> draws;
		GSPrivRegSet regs = {};
		CoverageRenderer() { privRegs = &regs; }
		void Draw() override
		{
			ComputeGapCoverage();
			draws.push_back({index->count / 2, gapCoverage, expectedStripWidth, expectedStripHeight});
		}
	};

	struct Rect
	{
		u32 x0, y0, x1, y1; // pixels, or sixteenths of one where the stream says so
	};

	// The sprites as A+D writes, or as PACKED RGBA and XYZ2 descriptors (the other kick route);
	// with `offset`, drawn through an XYOFFSET of (2048, 2048) as games do. `unit` is the
	// size of a Rect unit in sixteenths of a pixel.
	GifPacket SpriteStream(const std::vector<Rect>& sprites, bool packed, bool offset, u32 unit = 16)
	{
		const u32 o = offset ? 2048 * 16 : 0;
		GifPacket setup;
		SetupContext(setup);
		setup.AD(GIF_A_D_REG_XYOFFSET_1, u64(o) | (u64(o) << 32));
		GifPacket p;
		if (packed)
		{
			p.Tag(setup.Qwords(), false, GIF_FLG_PACKED, {GIF_REG_A_D});
			p.bytes.insert(p.bytes.end(), setup.bytes.begin(), setup.bytes.end());
			p.Tag(static_cast<u32>(sprites.size()), true, GIF_FLG_PACKED, {GIF_REG_RGBA, GIF_REG_XYZ2, GIF_REG_XYZ2}, true, GS_SPRITE);
			for (const Rect& r : sprites)
				p.RGBA(0x10, 0x20, 0x40, 0x80).XYZ2(o + r.x0 * unit, o + r.y0 * unit, 5).XYZ2(o + r.x1 * unit, o + r.y1 * unit, 5);
			return p;
		}
		GifPacket body = setup;
		body.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE));
		body.AD(GIF_A_D_REG_RGBAQ, 0x80402010);
		for (const Rect& r : sprites)
		{
			body.AD(GIF_A_D_REG_XYZ2, XYZ(o + r.x0 * unit, o + r.y0 * unit, 5));
			body.AD(GIF_A_D_REG_XYZ2, XYZ(o + r.x1 * unit, o + r.y1 * unit, 5));
		}
		p.Tag(body.Qwords(), true, GIF_FLG_PACKED, {GIF_REG_A_D});
		p.bytes.insert(p.bytes.end(), body.bytes.begin(), body.bytes.end());
		return p;
	}

	// n strips of `step` pixels across a 640 x 448 frame; `down` stacks rows instead of columns.
	// gapAt moves strip gapAt (and so leaves `gap` pixels before it) when gap is not 0.
	std::vector<Rect> Strips(u32 n, u32 step, bool down, u32 gapAt = 0, u32 gap = 0)
	{
		std::vector<Rect> v;
		for (u32 i = 0; i < n; i++)
		{
			const u32 a = i * step + (gap && i == gapAt ? gap : 0), b = (i + 1) * step;
			v.push_back(down ? Rect{0, a, 640, b} : Rect{a, 0, b, 448});
		}
		return v;
	}
} // namespace

TEST(StripCoverage, StripsSpanningTheDrawAreFullCoverOnlyWithoutGaps)
{
	struct Case
	{
		const char* what;
		std::vector<Rect> sprites;
		s32 coverage;
	};
	const Case cases[] = {
		{"ten columns as high as the frame", Strips(10, 64, false), 3},
		{"a column starting 8 pixels late", Strips(10, 64, false, 5, 8), 1},
		{"28 rows as wide as the frame", Strips(28, 16, true), 3},
		{"a row starting 4 lines late", Strips(28, 16, true, 9, 4), 1},
		{"a middle column shorter than the frame", {{0, 0, 200, 448}, {200, 0, 400, 400}, {400, 0, 640, 448}}, 1},
		{"one sprite", {{0, 0, 640, 448}}, 3},
	};
	for (const Case& c : cases)
		for (const bool packed : {false, true})
			for (const bool offset : {false, true})
			{
				const std::string what = std::string(c.what) + (packed ? ", packed" : ", A+D") + (offset ? ", offset" : "");
				CoverageRenderer s;
				const GifPacket p = SpriteStream(c.sprites, packed, offset);
				s.Transfer<1>(p.Data(), p.Qwords());
				s.Flush(GSTRANSFER);
				ASSERT_EQ(s.draws.size(), 1u) << what;
				const CoverageDraw& d = s.draws[0];
				EXPECT_EQ(d.sprites, c.sprites.size()) << what;
				EXPECT_EQ(d.stripWidth, 640) << what;
				EXPECT_EQ(d.stripHeight, 448) << what;
				EXPECT_EQ(d.gapCoverage, c.coverage) << what;
			}
}

// Strips that pass the size and join tests but leave pixels of their rectangle unwritten:
// a column of another height or shifted down, a row shifted or cut short sideways, a join
// leaving a pixel row between two strips, page blocks in columns of unequal height.
TEST(StripCoverage, StripsLeavingPixelsOutOfTheirRectangleAreNoFullCover)
{
	struct Case
	{
		const char* what;
		std::vector<Rect> sprites; // sixteenths of a pixel
		s32 coverage;
	};
	const auto px = [](std::vector<Rect> r) {
		for (Rect& x : r)
			x = {x.x0 * 16, x.y0 * 16, x.x1 * 16, x.y1 * 16};
		return r;
	};
	const auto withRow = [&](u32 at, Rect row) {
		std::vector<Rect> v = px(Strips(28, 16, true));
		v[at] = row;
		return v;
	};
	const Case cases[] = {
		{"a last column 248 lines short", px({{0, 0, 320, 448}, {320, 0, 640, 200}}), 1},
		{"a middle column 8 lines lower", px({{0, 0, 200, 448}, {200, 8, 400, 456}, {400, 0, 640, 448}}), 1},
		{"two columns as high as the frame", px({{0, 0, 320, 448}, {320, 0, 640, 448}}), 3},
		{"a row shifted 8 pixels right", withRow(9, {8 * 16, 144 * 16, 648 * 16, 160 * 16}), 1},
		{"a row ending 40 pixels short", withRow(9, {0, 144 * 16, 600 * 16, 160 * 16}), 1},
		{"a row starting 15 sixteenths late", withRow(9, {0, 144 * 16 + 15, 640 * 16, 160 * 16 + 15}), 1},
		{"a row starting 15 sixteenths early", withRow(9, {0, 144 * 16 - 15, 640 * 16, 160 * 16 - 15}), 3},
		{"page blocks, the second column one block short", px({{0, 0, 64, 32}, {0, 32, 64, 64}, {64, 0, 128, 32}}), 1},
		{"page blocks, the second column one block longer", px({{0, 0, 64, 32}, {64, 0, 128, 32}, {64, 32, 128, 64}}), 1},
		{"page blocks in two full columns", px({{0, 0, 64, 32}, {0, 32, 64, 64}, {64, 0, 128, 32}, {64, 32, 128, 64}}), 3},
	};
	for (const Case& c : cases)
		for (const bool packed : {false, true})
			for (const bool offset : {false, true})
			{
				const std::string what = std::string(c.what) + (packed ? ", packed" : ", A+D") + (offset ? ", offset" : "");
				CoverageRenderer s;
				const GifPacket p = SpriteStream(c.sprites, packed, offset, 1);
				s.Transfer<1>(p.Data(), p.Qwords());
				s.Flush(GSTRANSFER);
				ASSERT_EQ(s.draws.size(), 1u) << what;
				EXPECT_EQ(s.draws[0].sprites, c.sprites.size()) << what;
				EXPECT_EQ(s.draws[0].gapCoverage, c.coverage) << what;
			}
}
