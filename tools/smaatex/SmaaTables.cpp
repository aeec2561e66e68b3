// The SMAA lookup tables. Lines are piecewise linear over the edge's length,
// so every area is integrated exactly, piece by piece.

#include "tools/smaatex/SmaaTables.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace SmaaTables
{
	namespace
	{
		struct Knot
		{
			double x, y;
		};
		using Line = std::vector<Knot>;

		// The integral of clamp(y, 0, 1) for y linear from (x0, y0) to (x1, y1).
		double ClampedIntegral(double x0, double y0, double x1, double y1)
		{
			if (x1 <= x0)
				return 0.0;
			std::vector<double> cuts = {0.0, 1.0};
			for (double level : {0.0, 1.0})
				if ((y0 - level) * (y1 - level) < 0.0)
					cuts.push_back((level - y0) / (y1 - y0));
			std::sort(cuts.begin(), cuts.end());
			double sum = 0.0;
			for (size_t i = 0; i + 1 < cuts.size(); i++)
			{
				const double ya = std::clamp(y0 + (y1 - y0) * cuts[i], 0.0, 1.0);
				const double yb = std::clamp(y0 + (y1 - y0) * cuts[i + 1], 0.0, 1.0);
				sum += (cuts[i + 1] - cuts[i]) * (ya + yb) * 0.5;
			}
			return sum * (x1 - x0);
		}

		double At(const Line& line, double x)
		{
			for (size_t i = 0; i + 1 < line.size(); i++)
				if (x <= line[i + 1].x)
					return line[i].y + (line[i + 1].y - line[i].y) * (x - line[i].x) / (line[i + 1].x - line[i].x);
			return line.back().y;
		}

		// The integral over [a, b] of clamp(value(x, line(x)), 0, 1), value
		// affine in both.
		double Integrate(const Line& line, double a, double b, const std::function<double(double, double)>& value)
		{
			std::vector<double> xs = {a, b};
			for (const Knot& k : line)
				if (k.x > a && k.x < b)
					xs.push_back(k.x);
			std::sort(xs.begin(), xs.end());
			double sum = 0.0;
			for (size_t i = 0; i + 1 < xs.size(); i++)
				sum += ClampedIntegral(xs[i], value(xs[i], At(line, xs[i])), xs[i + 1], value(xs[i + 1], At(line, xs[i + 1])));
			return sum;
		}

		// The line's offset from the edge over [0, d] for the heights at its
		// ends (-1, 0 or 1 half pixels): from an end with a crossing edge to
		// the middle, straight through when the two ends turn opposite ways.
		// The sub-sample offset moves the ends that have a crossing edge only,
		// so that an edge without any stays unfiltered.
		Line Reconstruct(int left, int right, double d, double offset)
		{
			const double h0 = left * 0.5 + offset, h1 = right * 0.5 + offset;
			if (left == 0 && right == 0)
				return {{0.0, 0.0}, {d, 0.0}};
			if (left != 0 && right != 0 && left == -right)
				return {{0.0, h0}, {d, h1}};
			return {{0.0, left ? h0 : 0.0}, {d * 0.5, 0.0}, {d, right ? h1 : 0.0}};
		}

		// An end that reads both ways is the mean of the two readings.
		template <typename F>
		Area Mean(const std::vector<int>& lefts, const std::vector<int>& rights, F area)
		{
			Area sum = {0.0, 0.0};
			for (int l : lefts)
				for (int r : rights)
				{
					const Area a = area(l, r);
					sum.r += a.r;
					sum.g += a.g;
				}
			const double n = static_cast<double>(lefts.size() * rights.size());
			return {sum.r / n, sum.g / n};
		}

		// Heights of the orthogonal codes: 1 leans away from the current pixel,
		// 3 into it.
		std::vector<int> OrthoHeights(int code)
		{
			switch (code)
			{
				case 1: return {-1};
				case 3: return {1};
				case 4: return {-1, 1};
				default: return {0};
			}
		}

		// Diagonal codes. Below the line's far end a boundary going on
		// vertically pulls the line into the current pixels, one going on
		// horizontally away from them; above the other end the reverse.
		std::vector<int> DiagHeights(int code, bool lower)
		{
			const int vertical = lower ? -1 : 1;
			switch (code)
			{
				case 1: return {vertical};
				case 2: return {-vertical};
				case 3: return {vertical, -vertical};
				default: return {0};
			}
		}

		uint8_t Byte(double v)
		{
			return static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0l, 255l));
		}

		// The two pixels (nearer B, farther A) of one search fetch, each on the
		// line's row and the row across it: weights 21, 7, 3, 1 in 32nds.
		struct Fetch
		{
			bool b, a, bAcross, aAcross;
		};
		bool Decode(int v32, Fetch* f)
		{
			for (int bits = 0; bits < 16; bits++)
			{
				const int sum = ((bits & 1) ? 21 : 0) + ((bits & 2) ? 7 : 0) + ((bits & 4) ? 3 : 0) + ((bits & 8) ? 1 : 0);
				if (sum == v32)
				{
					*f = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
					return true;
				}
			}
			return false;
		}
	} // namespace

	Area OrthoArea(int i1, int i2, int left, int right, double offset)
	{
		const double d = left + right + 1.0;
		return Mean(OrthoHeights(i1), OrthoHeights(i2), [&](int h0, int h1) {
			const Line line = Reconstruct(h0, h1, d, offset);
			const double a = left, b = left + 1.0;
			return Area{Integrate(line, a, b, [](double, double f) { return f; }),
				Integrate(line, a, b, [](double, double f) { return -f; })};
		});
	}

	Area DiagArea(int c1, int c2, int left, int right, double offset)
	{
		// The line runs over the diagonal pixels [i, i + 1]^2, i = 0 .. d - 1,
		// along y = x + 1/2 plus its offset; the current pixel is i = left and
		// its neighbour the pixel above it.
		const double d = left + right + 1.0;
		return Mean(DiagHeights(c1, true), DiagHeights(c2, false), [&](int h0, int h1) {
			const Line line = Reconstruct(h0, h1, d, offset);
			const double a = left, b = left + 1.0;
			return Area{Integrate(line, a, b, [a](double x, double f) { return a + 0.5 - x - f; }),
				Integrate(line, a, b, [a](double x, double f) { return x - a - 0.5 + f; })};
		});
	}

	int SearchLength(int crossing32, int line32, bool forward)
	{
		Fetch c, l;
		if (!Decode(crossing32, &c) || !Decode(line32, &l))
			return -1;
		// The nearer pixel is off the line: the line ended before it.
		if (!l.b)
			return 0;
		const bool crossB = c.b || c.bAcross, crossA = c.a || c.aAcross;
		if (!forward)
		{
			// Going left (up), the nearer pixel's crossing edge lies past it
			// and closes the line on it; the farther one's lies past that one.
			if (!l.a || crossB)
				return 1;
			return 2;
		}
		// Going right (down), each pixel's crossing edge lies before it.
		if (crossB)
			return 0;
		if (!l.a || crossA)
			return 1;
		return 2;
	}

	std::vector<uint8_t> AreaTable()
	{
		std::vector<uint8_t> t(kAreaBytes, 0);
		auto put = [&](int x, int y, const Area& a) {
			uint8_t* p = &t[(static_cast<size_t>(y) * kAreaWidth + x) * 2];
			p[0] = Byte(a.r);
			p[1] = Byte(a.g);
		};
		for (size_t s = 0; s < kSubsampleOffsets.size(); s++)
		{
			const int y0 = static_cast<int>(s) * 80;
			const double offset = kSubsampleOffsets[s];
			for (int i1 : {0, 1, 3, 4})
				for (int i2 : {0, 1, 3, 4})
					for (int tl = 0; tl < kOrthoDistance; tl++)
						for (int tr = 0; tr < kOrthoDistance; tr++)
							put(i1 * kOrthoDistance + tl, y0 + i2 * kOrthoDistance + tr, OrthoArea(i1, i2, tl * tl, tr * tr, offset));
			for (int c1 = 0; c1 < 4; c1++)
				for (int c2 = 0; c2 < 4; c2++)
					for (int l = 0; l < kDiagDistance; l++)
						for (int r = 0; r < kDiagDistance; r++)
							put(80 + c1 * kDiagDistance + l, y0 + c2 * kDiagDistance + r, DiagArea(c1, c2, l, r, offset));
		}
		return t;
	}

	std::vector<uint8_t> SearchTable()
	{
		std::vector<uint8_t> t(kSearchBytes, 0);
		for (int row = 0; row < kSearchHeight; row++)
			for (int col = 0; col < kSearchWidth; col++)
			{
				const bool forward = col >= 33;
				const int n = SearchLength(col - (forward ? 33 : 0), 32 - row, forward);
				t[static_cast<size_t>(row) * kSearchWidth + col] = static_cast<uint8_t>(std::max(n, 0) * 127);
			}
		return t;
	}
} // namespace SmaaTables
