// The SMAA lookup tables against what the edge geometry gives by hand: the
// sizes, the empty slots, the mirror and up/down symmetries, the areas of
// short and long lines worked out on paper, and the search lengths of the
// fetches a two-pixel search can end on.

#include "tools/smaatex/SmaaTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{
	using namespace SmaaTables;

	const std::vector<uint8_t>& Table()
	{
		static const std::vector<uint8_t> t = AreaTable();
		return t;
	}
	const uint8_t* Texel(int x, int y)
	{
		return &Table()[(static_cast<size_t>(y) * kAreaWidth + x) * 2];
	}
	// Orthogonal texel of sub-table 0: codes, square roots of the distances.
	const uint8_t* Ortho(int i1, int i2, int tl, int tr, int sub = 0)
	{
		return Texel(i1 * 16 + tl, sub * 80 + i2 * 16 + tr);
	}
	const uint8_t* Diag(int c1, int c2, int l, int r, int sub = 0)
	{
		return Texel(80 + c1 * 20 + l, sub * 80 + c2 * 20 + r);
	}
	uint8_t Byte(double v)
	{
		return static_cast<uint8_t>(std::lround(v * 255.0));
	}
	constexpr int kCodes[] = {0, 1, 3, 4};
} // namespace

TEST(SmaaTables, SizesAndEmptySlots)
{
	EXPECT_EQ(Table().size(), 179200u);
	EXPECT_EQ(SearchTable().size(), 1024u);
	for (int sub = 0; sub < 7; sub++)
		for (int t = 0; t < 256; t++)
		{
			// No crossing edge at either end: the edge stays as it is, at every
			// sub-sample offset.
			const uint8_t* none = Ortho(0, 0, t % 16, t / 16, sub);
			ASSERT_EQ(none[0] + none[1], 0) << sub << " " << t;
			// round(4e) never reads 2: its row and column of blocks stay empty.
			for (int other : kCodes)
			{
				const uint8_t* a = Ortho(2, other, t % 16, t / 16, sub);
				const uint8_t* b = Ortho(other, 2, t % 16, t / 16, sub);
				ASSERT_EQ(a[0] + a[1] + b[0] + b[1], 0) << sub << " " << other << " " << t;
			}
		}
}

TEST(SmaaTables, OrthogonalSymmetries)
{
	auto flip = [](int c) { return c == 1 ? 3 : c == 3 ? 1 : c; };
	for (int i1 : kCodes)
		for (int i2 : kCodes)
			for (int tl = 0; tl < 16; tl++)
				for (int tr = 0; tr < 16; tr++)
				{
					const uint8_t* a = Ortho(i1, i2, tl, tr);
					// Seen from the other side, left and right swap.
					const uint8_t* m = Ortho(i2, i1, tr, tl);
					ASSERT_EQ(a[0], m[0]) << i1 << i2 << " " << tl << " " << tr;
					ASSERT_EQ(a[1], m[1]) << i1 << i2 << " " << tl << " " << tr;
					// Crossing edges turned the other way hand the area to the
					// other pixel.
					const uint8_t* f = Ortho(flip(i1), flip(i2), tl, tr);
					ASSERT_EQ(a[0], f[1]) << i1 << i2 << " " << tl << " " << tr;
					ASSERT_EQ(a[1], f[0]) << i1 << i2 << " " << tl << " " << tr;
					// No pixel gives more than the half pixel a line leaning half a
					// pixel can cover.
					ASSERT_LE(a[0] + a[1], 128);
				}
	// An offset sub-table mirrors its opposite offset: moving the line down
	// by o is moving it up by o with the pixels' roles swapped.
	for (int sub : {1, 3, 5})
		for (int i1 : kCodes)
			for (int i2 : kCodes)
				for (int t = 0; t < 256; t++)
				{
					const uint8_t* a = Ortho(i1, i2, t % 16, t / 16, sub);
					const uint8_t* b = Ortho(flip(i1), flip(i2), t % 16, t / 16, sub + 1);
					ASSERT_EQ(a[0], b[1]) << sub << " " << i1 << i2 << " " << t;
					ASSERT_EQ(a[1], b[0]) << sub << " " << i1 << i2 << " " << t;
				}
}

TEST(SmaaTables, OrthogonalAreasWorkedOutByHand)
{
	struct Case
	{
		int i1, i2, tl, tr;
		double r, g;
	};
	// d = l + r + 1 pixels; a crossing edge puts the line half a pixel off the
	// edge at that end.
	const Case cases[] = {
		// One pixel, edge into it on the left: a triangle 1/2 x 1/2 up to the middle.
		{3, 0, 0, 0, 0.125, 0.0},
		// One pixel, opposite crossing edges: two such triangles, one each way.
		{3, 1, 0, 0, 0.125, 0.125},
		// The same both ways (U): both halves into the pixel.
		{3, 3, 0, 0, 0.25, 0.0},
		// Both ways at the left end: the mean of the two readings.
		{4, 0, 0, 0, 0.0625, 0.0625},
		// Far from the crossing end: the line has reached the edge.
		{3, 0, 15, 0, 0.0, 0.0},
		// Next to the crossing end of a 226-pixel L: 1/2 (1 - 1/226).
		{3, 0, 0, 15, 0.5 * (1.0 - 1.0 / 226.0), 0.0},
		// The middle pixel of a 3-pixel Z: the line crosses the edge in it.
		{3, 1, 1, 1, 1.0 / 24.0, 1.0 / 24.0},
	};
	for (const Case& c : cases)
	{
		const uint8_t* a = Ortho(c.i1, c.i2, c.tl, c.tr);
		EXPECT_EQ(a[0], Byte(c.r)) << c.i1 << c.i2 << " " << c.tl << " " << c.tr;
		EXPECT_EQ(a[1], Byte(c.g)) << c.i1 << c.i2 << " " << c.tl << " " << c.tr;
	}
	// The 3-pixel Z by the formula, to be sure the table is the formula's.
	const SmaaTables::Area z = OrthoArea(3, 1, 1, 1, 0.0);
	EXPECT_NEAR(z.r, 1.0 / 24.0, 1e-12);
	EXPECT_NEAR(z.g, 1.0 / 24.0, 1e-12);
}

TEST(SmaaTables, DiagonalAreas)
{
	// A staircase with nothing at its ends: the line through the middles of
	// the steps cuts a 1/2 x 1/2 triangle off the pixel and off the one above.
	for (int l = 0; l < 20; l++)
		for (int r = 0; r < 20; r++)
		{
			const uint8_t* a = Diag(0, 0, l, r);
			ASSERT_EQ(a[0], Byte(0.125)) << l << " " << r;
			ASSERT_EQ(a[1], Byte(0.125)) << l << " " << r;
		}
	for (int c1 = 0; c1 < 4; c1++)
		for (int c2 = 0; c2 < 4; c2++)
			for (int l = 0; l < 20; l++)
				for (int r = 0; r < 20; r++)
				{
					// Both ways at an end is the mean of the two (within rounding).
					if (c1 == 3)
					{
						const uint8_t *a = Diag(3, c2, l, r), *v = Diag(1, c2, l, r), *h = Diag(2, c2, l, r);
						ASSERT_LE(std::abs(2 * a[0] - (v[0] + h[0])), 2) << c2 << " " << l << " " << r;
						ASSERT_LE(std::abs(2 * a[1] - (v[1] + h[1])), 2) << c2 << " " << l << " " << r;
					}
					// The pixel and the one above share at most one pixel's area.
					const uint8_t* a = Diag(c1, c2, l, r);
					ASSERT_LE(a[0] + a[1], 256);
				}
	// One pixel, the boundary going on vertically at both ends: the line
	// from the pixel's lower corner to the upper one of the pixel above,
	// y = 2x, leaves a quarter of each pixel on the other side.
	const uint8_t* z = Diag(1, 1, 0, 0);
	EXPECT_EQ(z[0], Byte(0.25));
	EXPECT_EQ(z[1], Byte(0.25));
	// Vertical below, nothing above, far from the lower end: back on the
	// middle line.
	const uint8_t* far = Diag(1, 0, 19, 0);
	EXPECT_EQ(far[0], Byte(0.125));
	EXPECT_EQ(far[1], Byte(0.125));
}

TEST(SmaaTables, SearchLengths)
{
	const std::vector<uint8_t> t = SearchTable();
	auto at = [&](int crossing32, int line32, bool forward) {
		return t[static_cast<size_t>(32 - line32) * kSearchWidth + crossing32 + (forward ? 33 : 0)];
	};
	// Fetch values in 32nds: the nearer pixel weighs 21 on the line's row and
	// 3 across it, the farther 7 and 1.
	struct Case
	{
		int crossing, line;
		int back, forward;
	};
	const Case cases[] = {
		{0, 21, 1, 1},  // only the nearer pixel on the line
		{0, 28, 2, 2},  // both, no crossing edge: the search ran out
		{21, 28, 1, 0}, // the nearer pixel's crossing edge
		{3, 28, 1, 0},  // the same edge across the line
		{7, 28, 2, 1},  // the farther pixel's crossing edge
		{1, 28, 2, 1},
		{28, 28, 1, 0}, // both
		{7, 21, 1, 1},  // farther crossing, farther pixel off the line
		{0, 32, 2, 2},  // the row across the line does not matter
		{0, 25, 1, 1},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(at(c.crossing, c.line, false), c.back * 127) << c.crossing << " " << c.line;
		EXPECT_EQ(at(c.crossing, c.line, true), c.forward * 127) << c.crossing << " " << c.line;
	}
	// The rows the shader clamps to and the column the forward half loses.
	for (int x = 0; x < kSearchWidth; x++)
		EXPECT_EQ(t[15 * kSearchWidth + x], 0) << x;
	for (int y = 0; y < kSearchHeight; y++)
		EXPECT_EQ(t[static_cast<size_t>(y) * kSearchWidth + 63], 0) << y;
	// Values no fetch produces.
	EXPECT_EQ(SearchLength(2, 28, false), -1);
	EXPECT_EQ(SearchLength(0, 30, true), -1);
}
