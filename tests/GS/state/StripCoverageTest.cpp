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
		u32 x0, y0, x1, y1; // pixels
	};

	GifPacket SpriteStream(const std::vector<Rect>& sprites)
	{
		GifPacket body;
		SetupContext(body);
		body.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE));
		body.AD(GIF_A_D_REG_RGBAQ, 0x80402010);
		for (const Rect& r : sprites)
		{
			body.AD(GIF_A_D_REG_XYZ2, XYZ(r.x0 * 16, r.y0 * 16, 5));
			body.AD(GIF_A_D_REG_XYZ2, XYZ(r.x1 * 16, r.y1 * 16, 5));
		}
		GifPacket p;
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
	{
		CoverageRenderer s;
		const GifPacket p = SpriteStream(c.sprites);
		s.Transfer<1>(p.Data(), p.Qwords());
		s.Flush(GSTRANSFER);
		ASSERT_EQ(s.draws.size(), 1u) << c.what;
		const CoverageDraw& d = s.draws[0];
		EXPECT_EQ(d.sprites, c.sprites.size()) << c.what;
		EXPECT_EQ(d.stripWidth, 640) << c.what;
		EXPECT_EQ(d.stripHeight, 448) << c.what;
		EXPECT_EQ(d.gapCoverage, c.coverage) << c.what;
	}
}
