#pragma once
// The lookup tables of the SMAA blending-weight pass, computed from the
// geometry of the reconstructed edges.
//
// Area table, 160 x 560 texels of two bytes (R, G): seven sub-tables of 80
// rows, one per sub-sample offset (row block s, offset kSubsampleOffsets[s]).
// Columns 0..79 hold the orthogonal patterns: a 5 x 5 grid of 16 x 16 blocks,
// block (i1, i2) for the crossing edges at the left and right end as the
// bilinear fetch reads them, round(4 * e) = 0 none, 1 away from the current
// pixel, 3 into it, 4 both (2 never occurs and stays empty); inside a block,
// column and row t are the distances t * t to the left and right end.
// Columns 80..159 hold the diagonal patterns: a 4 x 4 grid of 20 x 20 blocks,
// block (c1, c2) for the far end below and the far end above (bit 0: the
// boundary goes on vertically, bit 1: horizontally), the distances linear.
// R is what the current pixel takes from its neighbour across the edge, G
// what the neighbour takes from it, both as covered area in 0..1 scaled to
// 255.
//
// Search table, 64 x 16 texels of one byte: how many pixels (0, 1, 2, stored
// times 127) the last two-pixel fetch of an edge search still adds to the
// line, addressed by that fetch's bilinear values: column
// round(32 * crossing) + 33 * direction (0 towards left/up, 1 towards
// right/down), row 32 - round(32 * line); rows past the table (fetches whose
// nearer pixel ends the line) read as row 15, which holds 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SmaaTables
{
	constexpr int kAreaWidth = 160;
	constexpr int kAreaHeight = 560;
	constexpr int kSearchWidth = 64;
	constexpr int kSearchHeight = 16;
	constexpr size_t kAreaBytes = static_cast<size_t>(kAreaWidth) * kAreaHeight * 2;
	constexpr size_t kSearchBytes = static_cast<size_t>(kSearchWidth) * kSearchHeight;

	constexpr int kOrthoDistance = 16;
	constexpr int kDiagDistance = 20;
	constexpr std::array<double, 7> kSubsampleOffsets = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};

	struct Area
	{
		double r, g;
	};

	// Coverage of the current pixel of an orthogonal line: left and right
	// distances in pixels, crossing codes as the table's i1, i2.
	Area OrthoArea(int i1, int i2, int left, int right, double offset);
	// Coverage of the current pixel of a diagonal line and of the pixel above
	// it: codes as the table's c1, c2.
	Area DiagArea(int c1, int c2, int left, int right, double offset);
	// Pixels the last fetch adds, for the fetch's crossing and line values in
	// 32nds; -1 for values no fetch can produce.
	int SearchLength(int crossing32, int line32, bool forward);

	std::vector<uint8_t> AreaTable();
	std::vector<uint8_t> SearchTable();
} // namespace SmaaTables
