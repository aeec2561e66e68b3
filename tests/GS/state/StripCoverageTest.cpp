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

	// The sprites as A+D writes, or as PACKED RGBA and XYZ2 descriptors (the other kick route);
	// with `offset`, drawn through an XYOFFSET of (2048, 2048) as games do.
	GifPacket SpriteStream(const std::vector<Rect>& sprites, bool packed, bool offset)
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
				p.RGBA(0x10, 0x20, 0x40, 0x80).XYZ2(o + r.x0 * 16, o + r.y0 * 16, 5).XYZ2(o + r.x1 * 16, o + r.y1 * 16, 5);
			return p;
		}
		GifPacket body = setup;
		body.AD(GIF_A_D_REG_PRIM, Prim(GS_SPRITE));
		body.AD(GIF_A_D_REG_RGBAQ, 0x80402010);
		for (const Rect& r : sprites)
		{
			body.AD(GIF_A_D_REG_XYZ2, XYZ(o + r.x0 * 16, o + r.y0 * 16, 5));
			body.AD(GIF_A_D_REG_XYZ2, XYZ(o + r.x1 * 16, o + r.y1 * 16, 5));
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
