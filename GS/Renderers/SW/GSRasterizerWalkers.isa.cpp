// The line walkers and the antialiased triangle-edge walkers: one pixel per
// step along the major axis, the minor axis followed by an integer error term
// of 512 units per pixel, records appended to the rasterizer's edge buffer.

#include "GS/Renderers/SW/GSRasterizer.h"
#include "GS/Vertex/GSLineSteps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// Two roundings in every copy, so that all of them walk the same lines.
		inline float MulAddF(float a, float b, float c) { return a * b + c; }
		inline double MulAddD(double a, double b, double c) { return a * b + c; }
		inline int32_t Trunc(float f) { return static_cast<int32_t>(f); }

		// Colours and fog run at 128 units per level, so the limit 32640 is 255 x 128. A NaN fails
		// the first comparison and comes out as 0.
		inline float ClampColour(float v)
		{
			v = v > 0.0f ? v : 0.0f;
			return v < 32640.0f ? v : 32640.0f;
		}

		// The walk's running values: position, depth, texture and colour.
		struct Walk
		{
			float x, y;
			double z;
			float t[4], c[4];
			float sx, sy;
			double sz;
			float st[4], sc[4];

			// aM is the length along the major axis, so each quotient is the change per pixel, and
			// f is the signed distance from p0 to the first pixel. With a step of (10, 5), aM = 10
			// and f = 0.25, sy is 0.5 and y starts at p0.y + 0.125.
			void Start(const GSVertexSW& p0, const GSVertexSW& step, float aM, float f)
			{
				sx = step.x / aM;
				sy = step.y / aM;
				sz = step.z / double(aM);
				x = p0.x + f * sx;
				y = p0.y + f * sy;
				z = MulAddD(double(f), sz, p0.z);
				for (int i = 0; i < 4; i++)
				{
					st[i] = step.stqf[i] / aM;
					sc[i] = step.colour[i] / aM;
					t[i] = MulAddF(f, st[i], p0.stqf[i]);
					c[i] = MulAddF(f, sc[i], p0.colour[i]);
				}
			}
			void Step()
			{
				x += sx;
				y += sy;
				z += sz;
				for (int i = 0; i < 4; i++)
				{
					t[i] += st[i];
					c[i] += sc[i];
				}
			}
			// Leaves r.x alone, because the callers store either an x position or a coverage
			// afterwards. Fog and colour can overshoot the end points' values when a walk starts
			// before p0 or ends past p1, hence the clamps.
			void Fill(GSVertexSW& r, double zmax) const
			{
				r.y = y;
				r.z = z > zmax ? zmax : (z < 0 ? 0.0 : z);
				r.stqf[0] = t[0];
				r.stqf[1] = t[1];
				r.stqf[2] = t[2];
				r.stqf[3] = ClampColour(t[3]);
				for (int i = 0; i < 4; i++)
					r.colour[i] = ClampColour(c[i]);
			}
		};

	} // namespace

	template <bool xMajor, bool dxNonNegative, bool dyNonNegative, bool antialiased>
	void GSRasterizer::DrawLinePixels(const GSVertexSW& p0, const GSVertexSW& p1, const GSVertexSW& step)
	{
		constexpr bool majorPositive = xMajor ? dxNonNegative : dyNonNegative;
		constexpr bool minorPositive = xMajor ? dyNonNegative : dxNonNegative;
		constexpr int s = majorPositive ? 1 : -1;
		// Both limits, 2^24 - 1 and 2^32 - 1, are exact in a double; a float would round the
		// larger one up.
		const double zmax = (m_local.params->key & 0xC) ? 16777215.0 : 4294967295.0;

		const float dM = xMajor ? step.x : step.y, dN = xMajor ? step.y : step.x;
		const GSLineSteps l = GSStartLineSteps(p0.x, p0.y, p1.x, p1.y, dM, dN, xMajor, s);
		if (l.empty)
			return;

		// A horizontal line without antialiasing stays in one row, so a clipped row or one of
		// another worker rejects the whole line before the walk.
		if (!antialiased && step.y == 0)
		{
			const int r = Trunc(std::floor(p0.y + 0.5f));
			if (r < m_scissor.top || r >= m_scissor.bottom || !IsOwnRow(r))
				return;
		}

		Walk w;
		w.Start(p0, step, std::fabs(dM), l.f);

		const int32_t R = l.R, H = l.H, G = l.G;
		const float Rf = float(R);
		const int iE = l.iE;
		int32_t n = l.n, E = l.E;

		// The walk is not cut to the scissor. Pixels are dropped one by one here, so the error
		// term and running values do not depend on which rows this rasterizer owns.
		auto emit = [&](int i, int m, int coverage) {
			const int x = xMajor ? i : m, y = xMajor ? m : i;
			if (x < m_scissor.left || x >= m_scissor.right || y < m_scissor.top || y >= m_scissor.bottom || !IsOwnRow(y))
				return;
			Reserve(1);
			SpanRecord& r = m_edge.buff[m_edge.count++];
			w.Fill(r, zmax);
			if (antialiased)
				r.SetCoverage(static_cast<uint32_t>(coverage));
			else
				r.x = w.x;
			r.SetSpan(1, x, y);
		};

		for (int i = l.i0;; i += s)
		{
			if (antialiased)
			{
				// q is the line's offset from pixel n in pixels, and two neighbours share the full
				// coverage by it. With E = 1280 and R = 5120, q is 0.25: the neighbour gets 16383
				// and pixel n gets 49152.
				const float q = float(E) / Rf;
				float cf = std::fabs(q) * 65535.0f;
				int32_t c = Trunc(cf);
				if (cf > 65535.0f)
					c = 0xFFFF;
				// The self-comparison is false for NaN, which then counts as no offset.
				if (c < 0 || !(cf == cf))
					c = 0;
				emit(i, n, 0xFFFF - c);
				// The sign of E tells on which side of n the line passes, and so which neighbour
				// takes the rest.
				emit(i, E < 0 ? n - 1 : n + 1, c);
			}
			else
				emit(i, n, 0);
			// Tested between drawing and stepping, so pixel iE itself is drawn.
			if (i == iE)
				break;
			w.Step();
			// Added as unsigned, so an overflow wraps instead of being undefined.
			E = static_cast<int32_t>(uint32_t(E) + uint32_t(G));
			if (minorPositive && E >= H)
			{
				E -= R;
				n++;
			}
			else if (!minorPositive && E < -H)
			{
				E += R;
				n--;
			}
		}
	}

	// Walks one triangle edge and emits at most one pixel per major step, on the side outsideLower
	// selects, with its coverage. ea and eb confine the result: a pixel is kept only where both
	// are positive.
	template <bool xMajor, bool dxNonNegative, bool dyNonNegative, bool onEdgeInside, bool outsideLower>
	void GSRasterizer::DrawAntialiasedEdge(const GSVertexSW& p0, const GSVertexSW& p1, const GSVertexSW& step,
		const GSEdgeFunction& ea, const GSEdgeFunction& eb)
	{
		constexpr bool majorPositive = xMajor ? dxNonNegative : dyNonNegative;
		constexpr bool minorPositive = xMajor ? dyNonNegative : dxNonNegative;
		constexpr int s = majorPositive ? 1 : -1;
		if (step.x == 0 && step.y == 0)
			return;
		const double zmax = (m_local.params->key & 0xC) ? 16777215.0 : 4294967295.0;

		// The box is inclusive on all four sides, hence the - 1 on the scissor's right and bottom.
		const int bx0 = std::max(Trunc(std::floor(std::min(p0.x, p1.x))), m_scissor.left);
		const int bx1 = std::min(Trunc(std::ceil(std::max(p0.x, p1.x))), m_scissor.right - 1);
		const int by0 = std::max(Trunc(std::ceil(std::min(p0.y, p1.y) - 1.0f)), m_scissor.top);
		const int by1 = std::min(Trunc(std::floor(std::max(p0.y, p1.y) + 1.0f)), m_scissor.bottom - 1);

		const float M0 = xMajor ? p0.x : p0.y, M1 = xMajor ? p1.x : p1.y, N0 = xMajor ? p0.y : p0.x;
		const float dM = xMajor ? step.x : step.y, dN = xMajor ? step.y : step.x;
		const float aM = std::fabs(dM);
		int i, end;
		float f;
		// The start lies strictly before M0 and the end strictly past M1, so f is negative and
		// Start extrapolates backwards. Walking upwards, M0 = 10.3 gives i = 10 and f = -0.3,
		// while M0 = 10 gives i = 9 and f = -1.
		if (s > 0)
		{
			i = Trunc(std::ceil(M0 - 1.0f));
			end = Trunc(std::floor(M1 + 1.0f));
			f = float(i) - M0;
		}
		else
		{
			i = Trunc(std::floor(M0 + 1.0f));
			end = Trunc(std::ceil(M1 - 1.0f));
			f = (float(i) - M0) * -1.0f;
		}
		Walk w;
		w.Start(p0, step, aM, f);

		const int32_t R = Trunc(aM * 512.0f);
		// An edge shorter than 1/512 pixel along the major axis truncates to 0 and ends here,
		// before Rf is used as a divisor.
		if (R <= 0)
			return;
		const float Rf = float(R);
		const int32_t H = R / 2;
		const int32_t G = Trunc(dN * 512.0f);
		int32_t n = minorPositive ? Trunc(std::ceil(N0 - 1.0f)) : Trunc(std::floor(N0 + 1.0f));
		// R units make one pixel of the minor axis: the first term is N0's distance from n, the
		// second the slope's share over f.
		int32_t E = static_cast<int32_t>(uint32_t(Trunc((N0 - float(n)) * Rf)) + uint32_t(Trunc(float(G) * f)));

		auto at = [](const GSEdgeFunction& e, int mj, int mn) { return xMajor ? e.At(mj, mn) : e.At(mn, mj); };
		const uint32_t minorA = uint32_t(xMajor ? ea.b : ea.a), minorB = uint32_t(xMajor ? eb.b : eb.a);
		const uint32_t majorA = uint32_t(xMajor ? ea.a : ea.b), majorB = uint32_t(xMajor ? eb.a : eb.b);
		// VA and VB hold both edge functions at pixel (i, n). Each later move of i or n must add
		// or subtract the matching coefficient, or the inside test looks at the wrong pixel.
		int32_t VA = at(ea, i, n), VB = at(eb, i, n);
		auto add = [](int32_t& v, uint32_t d) { v = static_cast<int32_t>(uint32_t(v) + d); };
		auto sub = [](int32_t& v, uint32_t d) { v = static_cast<int32_t>(uint32_t(v) - d); };
		// The first guess for n can be a pixel or more off, so E is brought into -H to H before
		// the walk. N0 = 10 on a rising edge starts with n = 9, for example.
		while (E >= H)
		{
			E -= R;
			n++;
			add(VA, minorA);
			add(VB, minorB);
		}
		while (E < -H)
		{
			E += R;
			n--;
			sub(VA, minorA);
			sub(VB, minorB);
		}

		for (;;)
		{
			const float q = float(E) / Rf;
			// The values set here stand when the edge passes exactly through n and onEdgeInside is
			// false: pixel n with full coverage.
			int m = n, coverage = 0xFFFF;
			int32_t va = VA, vb = VB;
			// Moves only the copies, so VA and VB stay at pixel n for the next step.
			auto lower = [&] {
				m = n - 1;
				sub(va, minorA);
				sub(vb, minorB);
			};
			auto upper = [&] {
				m = n + 1;
				add(va, minorA);
				add(vb, minorB);
			};
			auto frac = [](double v) { return static_cast<int>(static_cast<int64_t>(v * 65535.0)); };
			if (q > 0)
			{
				// With q = 0.25 and the outside below, pixel n is the outside one and gets 0.75,
				// or 49151. With the outside above, pixel n + 1 gets 0.25, or 16383.
				if (outsideLower)
					coverage = frac(1.0 - double(q));
				else
				{
					upper();
					coverage = frac(double(q));
				}
			}
			else if (q < 0)
			{
				if (outsideLower)
				{
					lower();
					coverage = frac(-double(q));
				}
				else
					coverage = frac(1.0 + double(q));
			}
			else if (onEdgeInside)
			{
				if (outsideLower)
					lower();
				else
					upper();
				coverage = 0;
			}
			const int x = xMajor ? i : m, y = xMajor ? m : i;
			if (va > 0 && vb > 0 && x >= bx0 && x <= bx1 && y >= by0 && y <= by1 && IsOwnRow(y))
			{
				Reserve(1);
				SpanRecord& r = m_edge.buff[m_edge.count++];
				w.Fill(r, zmax);
				r.SetCoverage(static_cast<uint32_t>(std::min(std::max(coverage, 0), 0xFFFF)));
				r.SetSpan(1, x, y);
			}
			if (i == end)
				break;
			E = static_cast<int32_t>(uint32_t(E) + uint32_t(G));
			if (s > 0)
			{
				add(VA, majorA);
				add(VB, majorB);
			}
			else
			{
				sub(VA, majorA);
				sub(VB, majorB);
			}
			i += s;
			w.Step();
			// One correction per step is enough while |G| does not exceed R, and the sign of the
			// minor axis decides its direction.
			if (minorPositive && E >= H)
			{
				E -= R;
				n++;
				add(VA, minorA);
				add(VB, minorB);
			}
			else if (!minorPositive && E < -H)
			{
				E += R;
				n--;
				sub(VA, minorA);
				sub(VB, minorB);
			}
		}
	}

	namespace
	{
		using R = GSRasterizer;
		// The bits of the index are the template flags, highest first. Entry 21 (10101) is
		// x-major, dx negative, dy non-negative, onEdgeInside false, outsideLower true; code that
		// picks an entry must build its index in this order.
		template <int e>
		constexpr R::EdgeFn EdgeEntry()
		{
			return &R::DrawAntialiasedEdge<(e & 16) != 0, (e & 8) != 0, (e & 4) != 0, (e & 2) != 0, (e & 1) != 0>;
		}
		// Same scheme with four bits: entry 10 (1010) is x-major, dx negative, dy non-negative,
		// not antialiased.
		template <int e>
		constexpr R::LineFn LineEntry()
		{
			return &R::DrawLinePixels<(e & 8) != 0, (e & 4) != 0, (e & 2) != 0, (e & 1) != 0>;
		}
		template <int... E, int... L>
		constexpr R::DrawFunctionTable MakeTable(std::integer_sequence<int, E...>, std::integer_sequence<int, L...>)
		{
			return R::DrawFunctionTable{{EdgeEntry<E>()...}, {LineEntry<L>()...}};
		}
	} // namespace

	const GSRasterizer::DrawFunctionTable GSRasterizer::s_functions =
		MakeTable(std::make_integer_sequence<int, 32>(), std::make_integer_sequence<int, 16>());
} // namespace BRONTAL_ISA_NAMESPACE
