/*
 * Turns a line's ends into a pixel range along the major axis and an error term for the minor one.
 * BeyondDiamond decides whether the start pixel is skipped and the end pixel kept. A line left
 * without pixels returns early, before the error term is set up.
 */
#include "GS/Vertex/GSLineSteps.h"

#include <cmath>

namespace
{
	// The end (q) of a line past the diamond of the pixel c it lies in, going s along the major axis.
	bool BeyondDiamond(float qx, float qy, float cx, float cy, bool x_major, float s)
	{
		const float d = std::fabs(qx - cx) + std::fabs(qy - cy);
		const float qm = x_major ? qx - cx : qy - cy;
		const float qn = x_major ? qy - cy : qx - cx;
		return d >= 0.5f && s * qm > 0 && (d > 0.5f || qn >= 0);
	}

	int32_t Trunc(float f) { return static_cast<int32_t>(f); }
} // namespace

GSLineSteps GSStartLineSteps(float x0, float y0, float x1, float y1, float d_major, float d_minor, bool x_major, int s)
{
	GSLineSteps l;
	const float c0x = std::floor(x0 + 0.5f), c0y = std::floor(y0 + 0.5f);
	const float c1x = std::floor(x1 + 0.5f), c1y = std::floor(y1 + 0.5f);
	const int cm0 = Trunc(x_major ? c0x : c0y), cm1 = Trunc(x_major ? c1x : c1y);
	l.i0 = BeyondDiamond(x0, y0, c0x, c0y, x_major, static_cast<float>(s)) ? cm0 + s : cm0;
	l.iE = BeyondDiamond(x1, y1, c1x, c1y, x_major, static_cast<float>(s)) ? cm1 : cm1 - s;
	l.empty = (l.iE - l.i0) * s < 0;
	if (l.empty)
		return l;
	const float aM = std::fabs(d_major);
	const float M0 = x_major ? x0 : y0, N0 = x_major ? y0 : x0;
	l.f = s > 0 ? static_cast<float>(l.i0) - M0 : (static_cast<float>(l.i0) - M0) * -1.0f;
	l.R = Trunc(aM * 512.0f);
	l.H = l.R / 2;
	l.G = Trunc(d_minor * 512.0f);
	l.n = Trunc(x_major ? c0y : c0x);
	l.E = static_cast<int32_t>(static_cast<uint32_t>(Trunc((N0 - static_cast<float>(l.n)) * static_cast<float>(l.R))) +
							   static_cast<uint32_t>(Trunc(static_cast<float>(l.G) * l.f)));
	// With R at zero the loops below would never change E and could run forever.
	if (l.R > 0)
	{
		// From (0.25, 0.25) with deltas 4 and 2, i0 is 1, f 0.75, R 2048 and G 1024. E starts at
		// 512 + 768 = 1280, past H = 1024, so it becomes -768 and n becomes 1.
		while (l.E >= l.H)
		{
			l.E -= l.R;
			l.n++;
		}
		while (l.E < -l.H)
		{
			l.E += l.R;
			l.n--;
		}
	}
	return l;
}
