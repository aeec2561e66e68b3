// GSState: shape questions about the queued primitives of a draw.

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace
{
	struct Box
	{
		s32 l = INT_MAX, t = INT_MAX, r = INT_MIN, b = INT_MIN;

		void Add(s32 x, s32 y)
		{
			l = std::min(l, x);
			t = std::min(t, y);
			r = std::max(r, x);
			b = std::max(b, y);
		}
		void Merge(const Box& o)
		{
			l = std::min(l, o.l);
			t = std::min(t, o.t);
			r = std::max(r, o.r);
			b = std::max(b, o.b);
		}
		bool Intersects(const Box& o) const
		{
			return std::min(r, o.r) > std::max(l, o.l) && std::min(b, o.b) > std::max(t, o.t);
		}
		void Finish(bool grow)
		{
			if (grow)
			{
				l--;
				t--;
				r++;
				b++;
			}
			if (r == l)
				r++;
			if (b == t)
				b++;
		}
	};

	// Axis box and diagonal box of one primitive.
	struct Shape
	{
		Box axis, diag;
		void Add(s32 x, s32 y)
		{
			axis.Add(x, y);
			diag.Add(x + y, x - y);
		}
		void Finish(bool grow)
		{
			axis.Finish(grow);
			diag.Finish(grow);
		}
		bool Overlaps(const Shape& o) const { return axis.Intersects(o.axis) && diag.Intersects(o.diag); }
		void Merge(const Shape& o)
		{
			axis.Merge(o.axis);
			diag.Merge(o.diag);
		}
	};

	struct Pos
	{
		s32 x, y;
		bool operator==(const Pos&) const = default;
	};

	// (B.y - A.y) * (P.x - A.x) - (B.x - A.x) * (P.y - A.y) >= 0, in 32 bits.
	inline bool Side(Pos a, Pos b, Pos p)
	{
		const u32 v = static_cast<u32>(b.y - a.y) * static_cast<u32>(p.x - a.x) - static_cast<u32>(b.x - a.x) * static_cast<u32>(p.y - a.y);
		return static_cast<s32>(v) >= 0;
	}
	// The positions of the queued primitives, by index entry.
	struct PrimitiveView
	{
		const GSVertex* v;
		const u16* idx;
		u32 count;
		bool indexed;

		u32 Vertex(u32 k) const { return indexed ? idx[k] : k; }
		Pos At(u32 k) const
		{
			const GSVertex& x = v[Vertex(k)];
			return Pos{static_cast<s32>(x.X), static_cast<s32>(x.Y)};
		}
		void AddTo(Shape& shape, u32 from, u32 to) const
		{
			for (u32 k = from; k < to; k++)
				shape.Add(At(k).x, At(k).y);
		}
	};

	// Vertices per primitive and whether they are reached through the index; none for a class without primitives.
	struct PrimLayout
	{
		u32 n = 0;
		bool indexed = false;
	};
	PrimLayout LayoutOf(u32 cls)
	{
		switch (cls)
		{
			case GS_POINT_CLASS: return {1, false};
			case GS_LINE_CLASS: return {2, true};
			case GS_TRIANGLE_CLASS: return {3, true};
			case GS_SPRITE_CLASS: return {2, false};
			default: return {};
		}
	}

	// The pixel rectangle a batch touches, from its box in 1/16 pixel with the offset.
	GSRect BatchRect(const Box& a, s32 ofx, s32 ofy, float scale)
	{
		float l = static_cast<float>(a.l - ofx), t = static_cast<float>(a.t - ofy);
		float r = static_cast<float>(a.r - ofx), b = static_cast<float>(a.b - ofy);
		if (scale != 1.0f)
		{
			l = std::floor(l * scale);
			t = std::floor(t * scale);
			r = std::ceil(r * scale);
			b = std::ceil(b * scale);
		}
		const s32 il = static_cast<s32>(l), it = static_cast<s32>(t), ir = static_cast<s32>(r), ib = static_cast<s32>(b);
		return GSRect{(il - 16) >> 4, (it - 16) >> 4, (ir + 31) >> 4, (ib + 31) >> 4};
	}

	// Length in index entries of the strip of quads (triangle pairs sharing an
	// edge, each pair sharing its second edge with the next) at s; 0 for none.
	u32 StripRun(const PrimitiveView& p, u32 s)
	{
		const u16* idx = p.idx;
		if (s + 6 > p.count || idx[s + 3] != idx[s + 1] || idx[s + 4] != idx[s + 2])
			return 0;
		if (Side(p.At(s + 3), p.At(s + 4), p.At(s)) == Side(p.At(s + 3), p.At(s + 4), p.At(s + 5)))
			return 0;
		u32 i = s;
		while (i + 9 <= p.count && idx[i + 6] == idx[i + 4] && idx[i + 7] == idx[i + 5] &&
			   Side(p.At(i + 6), p.At(i + 7), p.At(i + 3)) != Side(p.At(i + 6), p.At(i + 7), p.At(i + 8)))
			i += 3;
		return i - s + 6;
	}

	// Length of the fan of triangles sharing their first vertex at w; 0 for none.
	u32 FanRun(const PrimitiveView& p, u32 w)
	{
		const u16* idx = p.idx;
		if (!(w + 6 <= p.count && idx[w + 3] == idx[w] && idx[w + 4] == idx[w + 2] &&
				Side(p.At(w + 3), p.At(w + 4), p.At(w + 1)) != Side(p.At(w + 3), p.At(w + 4), p.At(w + 5))))
			return 0;
		u32 i = w;
		while (i + 9 <= p.count && idx[i + 6] == idx[i + 3] && idx[i + 7] == idx[i + 5] &&
			   Side(p.At(i + 6), p.At(i + 7), p.At(i + 4)) != Side(p.At(i + 6), p.At(i + 7), p.At(i + 8)))
			i += 3;
		return i - w + 6;
	}

	// Whether the last quads a and b of two strips share an edge on opposite
	// sides; N gets the side a's quad lies on.
	bool LastQuadsShareEdge(const PrimitiveView& p, u32 a, u32 b, bool& N)
	{
		for (u32 j = 1; j <= 2; j++)
			for (u32 i = 1; i <= 2; i++)
				if (p.At(a + j) == p.At(b + i))
				{
					const u32 qa = j == 1 ? a - 3 : a;
					const u32 qb = i == 1 ? b - 3 : b;
					if (!(p.At(qa) == p.At(qb)))
						return false;
					N = Side(p.At(qa), p.At(a + j), p.At(a + 3 - j));
					return Side(p.At(qa), p.At(a + j), p.At(b + 3 - i)) != N;
				}
		return false;
	}

	// How the strip at next (last quad at last) joins the row before it (at
	// prev, last quad at prevLast): the sides P and N of the shared edges, and
	// whether the new row runs the other way.
	struct RowJoin
	{
		bool joined = false;
		bool flipped = false;
		bool P = false, N = false;
	};
	RowJoin JoinRows(const PrimitiveView& p, u32 prev, u32 prevLast, u32 next, u32 last)
	{
		RowJoin j;
		// Both rows starting at the same end.
		for (u32 k = 0; k < 2 && !j.joined; k++)
			for (u32 l = 0; l < 2 && !j.joined; l++)
				if (p.At(prev + k) == p.At(next + l))
				{
					const u32 pp = prev + (k == 0 ? 2 : 5);
					const u32 np = next + (l == 0 ? 2 : 5);
					if (p.At(pp) == p.At(np))
					{
						j.P = Side(p.At(prev + k), p.At(pp), p.At(prev + 1 - k));
						if (Side(p.At(prev + k), p.At(pp), p.At(next + 1 - l)) != j.P && LastQuadsShareEdge(p, prevLast, last, j.N))
							j.joined = true;
					}
					k = l = 2; // the first matching pair decides
				}
		if (j.joined)
			return j;
		// The new row starting where the last one ended.
		bool ok = false;
		for (u32 l = 0; l < 2 && !ok; l++)
			for (u32 m = 1; m <= 2 && !ok; m++)
				if (p.At(prev + l) == p.At(last + m))
				{
					const u32 pp = prev + (l == 0 ? 2 : 5);
					ok = p.At(pp) == p.At(m == 1 ? last - 3 : last);
					if (ok)
					{
						j.P = Side(p.At(prev + l), p.At(pp), p.At(prev + 1 - l));
						ok = Side(p.At(prev + l), p.At(pp), p.At(last + 3 - m)) != j.P;
					}
					l = 2;
					m = 3;
				}
		if (!ok)
			return j;
		ok = false;
		for (u32 y = 1; y <= 2 && !ok; y++)
			for (u32 z = 0; z < 2 && !ok; z++)
				if (p.At(prevLast + y) == p.At(next + z))
				{
					const u32 q = y == 1 ? prevLast - 3 : prevLast;
					ok = p.At(q) == p.At(next + (z == 0 ? 2 : 5));
					if (ok)
					{
						j.N = Side(p.At(q), p.At(prevLast + y), p.At(prevLast + 3 - y));
						ok = Side(p.At(q), p.At(prevLast + y), p.At(next + 1 - z)) != j.N;
					}
					y = 3;
					z = 2;
				}
		if (!ok)
			return j;
		j.joined = j.flipped = true;
		return j;
	}

	// The strip run measured last, kept for the primitive that starts there.
	struct StripMemo
	{
		s32 at = -1;
		u32 len = 0;
	};

	// Length of the rows of strips at s that form one grid, their vertices added
	// to shape; 0 when no strip starts at s.
	u32 StripRows(const PrimitiveView& p, u32 s, StripMemo& memo, Shape& shape)
	{
		if (s + 6 > p.count)
			return 0;
		u32 len;
		if (memo.at == static_cast<s32>(s))
		{
			len = memo.len;
			memo.at = -1;
		}
		else
		{
			len = StripRun(p, s);
		}
		if (!len)
			return 0;
		p.AddTo(shape, s, s + len);
		const Pos G = p.At(s);
		u32 prev = s, prevLast = s + len - 3;
		bool allSingle = len <= 6;
		s32 ex = 0, ey = 0;
		u32 rows = 1;
		int o = -1;
		bool fromStart = true;
		u32 next = s + len;
		while (next + 6 <= p.count)
		{
			const u32 nlen = StripRun(p, next);
			if (!nlen)
				break;
			const u32 last = next + nlen - 3;
			memo = {static_cast<s32>(next), nlen};
			if (nlen > 6)
				allSingle = false;
			const RowJoin j = JoinRows(p, prev, prevLast, next, last);
			if (!j.joined)
				break;
			if (rows == 1)
			{
				if (j.P != j.N)
					break;
				o = j.P ? 1 : 0;
			}
			else if ((j.P ? 1 : 0) != o || (j.N ? 1 : 0) != o)
			{
				break;
			}
			if (j.flipped)
			{
				o = 1 - o;
				fromStart = !fromStart;
			}
			const Pos V = fromStart ? p.At(next) : p.At(next + nlen - 1);
			const s32 dx = std::abs(V.x - G.x), dy = std::abs(V.y - G.y);
			if (rows >= 2 && allSingle && dx <= ex && dy <= ey)
				break;
			ex = std::max(ex, dx);
			ey = std::max(ey, dy);
			p.AddTo(shape, next, next + nlen);
			memo.at = -1;
			prev = next;
			prevLast = last;
			rows++;
			next += nlen;
		}
		return next - s;
	}

	// Walks the primitives of a draw, grouping triangles that form quads,
	// strips and fans into one primitive.
	struct PrimitiveWalker
	{
		GSState& state;
		PrimitiveView view;
		u32 cls;
		u32 n;
		bool coverage;
		StripMemo memo;
		// Cleared once a pair of triangles is no quad: the rest are not tried.
		bool quadTest = true;

		// Length in index entries of the primitive at w, its corners added to shape.
		u32 At(u32 w, Shape& shape)
		{
			const PrimitiveView& p = view;
			if (cls != GS_TRIANGLE_CLASS || coverage)
			{
				p.AddTo(shape, w, w + n);
				// A sprite covers its whole rectangle: all four corners count.
				if (cls == GS_SPRITE_CLASS)
				{
					shape.Add(p.At(w).x, p.At(w + 1).y);
					shape.Add(p.At(w + 1).x, p.At(w).y);
				}
				return n;
			}
			if (!GSConfig.UserHacks_NoTriangleGrouping)
			{
				if (const u32 len = StripRows(p, w, memo, shape))
					return len;
				if (const u32 len = FanRun(p, w))
				{
					p.AddTo(shape, w, w + len);
					return len;
				}
			}
			if (quadTest)
			{
				GSVertex a, b;
				if (w + 6 <= p.count && state.DetectQuadCorners(p.v, p.idx + w, a, b))
				{
					shape.Add(a.X, a.Y);
					shape.Add(b.X, b.Y);
					return 6;
				}
				quadTest = false;
			}
			p.AddTo(shape, w, w + 3);
			return 3;
		}
	};
} // namespace

int GSState::CheckPrimitiveOverlap(bool recordBatches, bool recordRects, float scale, u32* limit)
{
	const u32 cls = static_cast<u32>(vertexTrace.primClass);
	const PrimLayout layout = LayoutOf(cls);
	if (!layout.n)
		return 0;
	const u32 n = layout.n;

	const bool coverage = IsCoverageAlphaSupported();
	const s32 ofx = static_cast<s32>(currentContext->XYOFFSET.OFX), ofy = static_cast<s32>(currentContext->XYOFFSET.OFY);
	const u32 count = indexQueue->count;

	// A draw made of rectangles is one batch.
	if (cls == GS_TRIANGLE_CLASS && !coverage && trianglesFormRectsValid[1] && trianglesFormRectsResult[1])
	{
		if (recordBatches)
			batchSizes.push_back(count / 3);
		if (recordRects)
		{
			Box a;
			a.Add(static_cast<s32>(vertexTrace.min.p.x * 16) + ofx, static_cast<s32>(vertexTrace.min.p.y * 16) + ofy);
			a.Add(static_cast<s32>(vertexTrace.max.p.x * 16) + ofx, static_cast<s32>(vertexTrace.max.p.y * 16) + ofy);
			batchRects.push_back(BatchRect(a, ofx, ofy, scale));
		}
		if (limit)
			*limit = 1;
		return 2;
	}

	PrimitiveWalker walker{*this, PrimitiveView{vertexQueue->buffer, indexQueue->buffer, count, layout.indexed}, cls, n, coverage, StripMemo{}, true};
	const u32 total = cls == GS_POINT_CLASS ? (count ? count : vertexQueue->next) : count;
	Shape batch;
	bool haveBatch = false, anyOverlap = false;
	u64 batchPrims = 0;
	u32 batches = 0;
	// Records the batch; true once the limit of batches is reached.
	auto closeBatch = [&]() -> bool {
		if (recordBatches)
			batchSizes.push_back(batchPrims);
		else if (limit)
		{
			if (++batches >= *limit)
			{
				*limit = batches;
				return true;
			}
		}
		if (recordRects)
			batchRects.push_back(BatchRect(batch.axis, ofx, ofy, scale));
		return false;
	};

	for (u32 w = 0; w + n <= total;)
	{
		Shape s;
		const u32 len = walker.At(w, s);
		s.Finish(coverage);
		const u64 prims = cls == GS_TRIANGLE_CLASS ? len / 3 : 1;
		if (haveBatch && s.Overlaps(batch))
		{
			anyOverlap = true;
			if (!recordBatches && !recordRects && !limit)
				return 1;
			if (closeBatch())
				return 1;
			batch = s;
			batchPrims = prims;
		}
		else if (!haveBatch)
		{
			batch = s;
			batchPrims = prims;
			haveBatch = true;
		}
		else
		{
			batch.Merge(s);
			batchPrims += prims;
		}
		w += len;
	}
	if (haveBatch)
		closeBatch();
	if (limit && !recordBatches)
		*limit = batches;
	return anyOverlap ? 1 : 2;
}

int GSState::GetSpriteOverlap(bool recordBatches)
{
	if (vertexQueue->next < 4)
		return 2;
	const u32 cls = static_cast<u32>(vertexTrace.primClass);
	if (cls == GS_TRIANGLE_CLASS && !IsCoverageAlphaSupported())
		return (indexQueue->count == 6 && TrianglesFormRects(1)) ? 2 : 0;
	if (cls == GS_SPRITE_CLASS)
		return CheckPrimitiveOverlap(recordBatches, false, 1.0f, nullptr);
	return 0;
}

bool GSState::DetectQuadCorners(const GSVertex* v, const u16* idx, GSVertex& outA, GSVertex& outB)
{
	if (static_cast<u32>(vertexTrace.primClass) == GS_SPRITE_CLASS)
	{
		outA = v[idx[0]];
		outB = v[idx[1]];
		return true;
	}
	const bool tme = activePrim->TME, fst = activePrim->FST;
	auto eqX = [&](const GSVertex& a, const GSVertex& b) {
		return a.X == b.X && (!tme || (fst ? a.U == b.U : a.ST[0] == b.ST[0]));
	};
	auto eqY = [&](const GSVertex& a, const GSVertex& b) {
		return a.Y == b.Y && (!tme || (fst ? a.V == b.V : a.ST[1] == b.ST[1]));
	};
	auto same = [&](const GSVertex& a, const GSVertex& b) { return eqX(a, b) && eqY(a, b); };
	const GSVertex* a[3] = {&v[idx[0]], &v[idx[1]], &v[idx[2]]};
	const GSVertex* b[3] = {&v[idx[3]], &v[idx[4]], &v[idx[5]]};
	const u32 m1 = (eqX(*a[1], *a[0]) ? 1 : 0) | (eqY(*a[1], *a[0]) ? 2 : 0) | (eqX(*a[2], *a[0]) ? 4 : 0) | (eqY(*a[2], *a[0]) ? 8 : 0);
	const u32 m2 = (eqX(*b[1], *b[0]) ? 1 : 0) | (eqY(*b[1], *b[0]) ? 2 : 0) | (eqX(*b[2], *b[0]) ? 4 : 0) | (eqY(*b[2], *b[0]) ? 8 : 0);
	const u32 m3 = (eqX(*a[1], *a[2]) ? 1 : 0) | (eqY(*a[1], *a[2]) ? 2 : 0) | (eqX(*b[1], *b[2]) ? 4 : 0) | (eqY(*b[1], *b[2]) ? 8 : 0);
	if (!m1 || !m2)
		return false;
	static constexpr u8 T[16] = {0, 2, 21, 2, 6, 2, 16, 16, 13, 8, 13, 8, 6, 8, 16, 8};
	static constexpr u16 W[6] = {513, 258, 512, 2, 256, 1};
	const u32 t1 = T[m1], t2 = T[m2];
	const u32 c = ((t2 & 3) << 2) | (t1 & 3);
	if ((m3 & c) != c)
		return false;
	if (t1 / 4 >= 6 || t2 / 4 >= 6 || t1 / 8 >= 3 || t2 / 8 >= 3)
		return false;
	if (!same(*b[W[t2 / 4] >> 8], *a[t1 / 8]) || !same(*b[t2 / 8], *a[W[t1 / 4] >> 8]))
		return false;
	outA = *a[W[t1 / 4] & 0xFF];
	outB = *b[W[t2 / 4] & 0xFF];
	return true;
}

bool GSState::TrianglesFormRects(int variant)
{
	const int slot = variant == 1 ? 1 : 0;
	if (trianglesFormRectsValid[slot])
		return trianglesFormRectsResult[slot];
	bool result;
	const u32 count = indexQueue->count;
	const GSVertex* v = vertexQueue->buffer;
	const u16* idx = indexQueue->buffer;
	auto P = [&](u32 k) { return Pos{static_cast<s32>(v[idx[k]].X), static_cast<s32>(v[idx[k]].Y)}; };
	if (count == 0)
		result = true;
	else if (count % 6)
		result = false;
	else if (count == 6)
	{
		result = false;
		for (u32 i = 0; i < 3 && !result; i++)
			for (u32 j = i + 1; j < 3 && !result; j++)
			{
				// A shared edge (i, j) of the first triangle.
				int mi = -1, mj = -1;
				for (u32 k = 3; k < 6; k++)
				{
					if (P(k) == P(i))
						mi = static_cast<int>(k);
					else if (P(k) == P(j))
						mj = static_cast<int>(k);
				}
				if (mi < 0 || mj < 0)
					continue;
				const u32 oa = 3 - i - j;
				const u32 ob = 12 - static_cast<u32>(mi) - static_cast<u32>(mj);
				result = Side(P(i), P(j), P(oa)) != Side(P(i), P(j), P(ob));
			}
	}
	else
	{
		// The corner test on positions only.
		const u32 savedTme = activePrim->TME;
		GIFRegPRIM& prim = *activePrim;
		prim.TME = 0;
		result = true;
		GSRect prevR{};
		for (u32 g = 0; g < count && result; g += 6)
		{
			GSVertex a, b;
			if (!DetectQuadCorners(v, idx + g, a, b))
			{
				result = false;
				break;
			}
			GSRect r{std::min<int>(a.X, b.X), std::min<int>(a.Y, b.Y), std::max<int>(a.X, b.X), std::max<int>(a.Y, b.Y)};
			if (slot == 0)
			{
				r.left -= 0x800000;
				r.right -= 0x800000;
			}
			if (g > 0)
			{
				const bool row = r.top == prevR.top && r.bottom == prevR.bottom && ((r.left == prevR.right) != (r.right == prevR.left));
				const bool col = r.left == prevR.left && r.right == prevR.right && ((r.top == prevR.bottom) != (r.bottom == prevR.top));
				result = row || col;
			}
			prevR = r;
		}
		prim.TME = savedTme;
	}
	trianglesFormRectsValid[slot] = true;
	trianglesFormRectsResult[slot] = result;
	return result;
}

void GSState::TakeStripSizesFromDrawRect()
{
	// A batch drawn in strips spans the whole draw rectangle across or down.
	expectedStripWidth = drawRect.width();
	expectedStripHeight = drawRect.height();
}

void GSState::ComputeGapCoverage()
{
	// The renderer may have narrowed the draw rectangle since the kick.
	TakeStripSizesFromDrawRect();
	const int c = (coverageRegion[0] == 0 && coverageRegion[1] == 0) ? 3 : 1;
	switch (static_cast<u32>(vertexTrace.primClass))
	{
		case GS_POINT_CLASS:
			gapCoverage = vertexQueue->next < 2 ? c : 1;
			break;
		case GS_TRIANGLE_CLASS:
			gapCoverage = ((indexQueue->count == 6 || (indexQueue->count % 6 == 0 && c == 3)) && TrianglesFormRects(1)) ? c : 1;
			break;
		case GS_SPRITE_CLASS:
			if (c != 1 && indexQueue->count == 2)
				gapCoverage = c;
			else if (SpritesFormUniformStrips())
				gapCoverage = c == 1 ? 2 : c;
			else
				gapCoverage = 1;
			break;
		default:
			gapCoverage = 1;
			break;
	}
}

namespace
{
	// The pixels a sprite writes, [left, right) x [top, bottom): the first pixel at or past each edge.
	struct SpritePixels
	{
		s32 left, top, right, bottom;
	};
	SpritePixels PixelsOf(const GSVertex& a, const GSVertex& b, s32 ofx, s32 ofy)
	{
		const auto first = [](s32 p) { return (p + 15) >> 4; };
		const s32 x0 = static_cast<s32>(a.X) - ofx, x1 = static_cast<s32>(b.X) - ofx;
		const s32 y0 = static_cast<s32>(a.Y) - ofy, y1 = static_cast<s32>(b.Y) - ofy;
		return {first(std::min(x0, x1)), first(std::min(y0, y1)), first(std::max(x0, x1)), first(std::max(y0, y1))};
	}

	// An interval grown only by pieces that meet it stays one interval.
	struct Span
	{
		s32 lo, hi;
		bool Join(s32 a, s32 b)
		{
			if (a > hi || b < lo)
				return false;
			lo = std::min(lo, a);
			hi = std::max(hi, b);
			return true;
		}
	};
} // namespace

bool GSState::SpritesFormUniformStrips()
{
	const GSVertex* v = vertexQueue->buffer;
	const u32 n = vertexQueue->next;
	if (n < 2)
		return false;
	const s32 ofx = static_cast<s32>(currentContext->XYOFFSET.OFX), ofy = static_cast<s32>(currentContext->XYOFFSET.OFY);
	const s32 w = static_cast<s32>(v[1].X) - v[0].X;
	const s32 h = static_cast<s32>(v[1].Y) - v[0].Y;
	auto within = [](s32 d) { return d >= -15 && d <= 15; };
	// Strips claim to cover their bounding box: each one writes the same pixel rows (or columns)
	// as the first and meets the ones before it, so that no pixel between them is left unwritten.
	const SpritePixels p0 = PixelsOf(v[0], v[1], ofx, ofy);
	auto pixels = [&](u32 i) { return PixelsOf(v[i], v[i + 1], ofx, ofy); };
	if (((w + 8) >> 4) == expectedStripWidth)
	{
		Span rows{p0.top, p0.bottom};
		for (u32 i = 2; i + 1 < n; i += 2)
		{
			if (!within(static_cast<s32>(v[i + 1].Y) - v[i].Y - h) || !within(static_cast<s32>(v[i].Y) - v[i - 1].Y))
				return false;
			const SpritePixels p = pixels(i);
			if (p.left != p0.left || p.right != p0.right || !rows.Join(p.top, p.bottom))
				return false;
		}
		return true;
	}
	if (((h + 8) >> 4) == expectedStripHeight)
	{
		Span columns{p0.left, p0.right};
		for (u32 i = 2; i + 1 < n; i += 2)
		{
			s32 gap;
			if (v[i].X < v[i - 2].X)
			{
				if (!within(static_cast<s32>(v[i + 1].X) - v[i - 2].X - v[i].X + ofx))
					return false;
				gap = static_cast<s32>(v[i].X) - ofx;
			}
			else
			{
				if (!within(static_cast<s32>(v[i + 1].Y) - v[i].Y - h))
					return false;
				gap = static_cast<s32>(v[i].X) - v[i - 1].X;
			}
			if (!within(gap))
				return false;
			const SpritePixels p = pixels(i);
			if (p.top != p0.top || p.bottom != p0.bottom || !columns.Join(p.left, p.right))
				return false;
		}
		return true;
	}
	const s32 ph = GSLocalMemory::PsmTable[currentContext->FRAME.PSM].pageSize.y;
	if (((h + 8) >> 4) == ph)
	{
		// Columns of page-high blocks, top to bottom, then left to right: each column as tall as the first.
		SpritePixels column = p0;
		s32 bottom = -1;
		for (u32 i = 2; i + 1 < n; i += 2)
		{
			if (static_cast<s32>(v[i + 1].Y) - v[i].Y != h)
				return false;
			const SpritePixels p = pixels(i);
			if (v[i].Y == v[i - 1].Y)
			{
				if (static_cast<s32>(v[i + 1].X) - v[i].X != w || v[i + 1].X != v[i - 1].X)
					return false;
				if (p.left != column.left || p.right != column.right)
					return false;
				column.bottom = p.bottom;
			}
			else if (static_cast<s32>(v[i].Y) != ofy || v[i].X != v[i - 1].X)
			{
				return false;
			}
			else
			{
				if (bottom >= 0 && column.bottom != bottom)
					return false;
				bottom = column.bottom;
				if (p.top != p0.top)
					return false;
				column = p;
			}
		}
		if (bottom >= 0 && column.bottom != bottom)
			return false;
		stripMarker = 2;
		return true;
	}
	return false;
}

void GSState::GetVertexPairRects(const GSVertex& first, const GSVertex& second, GSRectF& outPos, GSRectF& outTex, bool ordered) const
{
	const u32 cls = GSUtil::GetPrimClass(activePrim->PRIM);
	if (cls != GS_TRIANGLE_CLASS && cls != GS_SPRITE_CLASS)
		return;
	const float ofx = static_cast<float>(currentContext->XYOFFSET.OFX), ofy = static_cast<float>(currentContext->XYOFFSET.OFY);
	const float p0x = (first.X - ofx) / 16, p0y = (first.Y - ofy) / 16;
	const float p1x = (second.X - ofx) / 16, p1y = (second.Y - ofy) / 16;
	float t0x = 0, t0y = 0, t1x = 0, t1y = 0;
	const bool tme = activePrim->TME;
	if (tme)
	{
		if (activePrim->FST)
		{
			t0x = first.U / 16.0f;
			t0y = first.V / 16.0f;
			t1x = second.U / 16.0f;
			t1y = second.V / 16.0f;
		}
		else
		{
			const float tw = static_cast<float>(1 << currentContext->TEX0.TW), th = static_cast<float>(1 << currentContext->TEX0.TH);
			const float q0 = cls == GS_SPRITE_CLASS ? second.Q : first.Q;
			const float q1 = second.Q;
			t0x = first.ST[0] / q0 * tw;
			t0y = first.ST[1] / q0 * th;
			t1x = second.ST[0] / q1 * tw;
			t1y = second.ST[1] / q1 * th;
		}
	}
	if (!ordered)
	{
		outPos = {std::min(p0x, p1x), std::min(p0y, p1y), std::max(p0x, p1x), std::max(p0y, p1y)};
		if (tme)
			outTex = {std::min(t0x, t1x), std::min(t0y, t1y), std::max(t0x, t1x), std::max(t0y, t1y)};
		return;
	}
	outPos = {p0x, p0y, p1x, p1y};
	GSRectF tex{t0x, t0y, t1x, t1y};
	if (p1x < p0x)
	{
		std::swap(outPos.left, outPos.right);
		std::swap(tex.left, tex.right);
	}
	if (p1y < p0y)
	{
		std::swap(outPos.top, outPos.bottom);
		std::swap(tex.top, tex.bottom);
	}
	if (tme)
		outTex = tex;
}

bool GSState::SortRectPair(GSRectF& pos, GSRectF& tex, bool restore)
{
	const bool swapX = pos.right < pos.left;
	const bool swapY = pos.bottom < pos.top;
	// Turns both rectangles round on the axes where the position runs backwards.
	auto swapAxes = [&] {
		if (swapX)
		{
			std::swap(pos.left, pos.right);
			std::swap(tex.left, tex.right);
		}
		if (swapY)
		{
			std::swap(pos.top, pos.bottom);
			std::swap(tex.top, tex.bottom);
		}
	};
	swapAxes();
	auto snapEnd = [](float v) { return std::floor(v) == v ? v - 1 : std::floor(v); };
	const GSRectF snapped{std::ceil(pos.left), std::ceil(pos.top), snapEnd(pos.right), snapEnd(pos.bottom)};
	const float kx = pos.right != pos.left ? (tex.right - tex.left) / (pos.right - pos.left) : 0;
	const float ky = pos.bottom != pos.top ? (tex.bottom - tex.top) / (pos.bottom - pos.top) : 0;
	const GSRectF t{tex.left + kx * (snapped.left - pos.left), tex.top + ky * (snapped.top - pos.top),
		tex.left + kx * (snapped.right - pos.left), tex.top + ky * (snapped.bottom - pos.top)};
	tex = t;
	pos = snapped;
	if (restore)
		swapAxes();
	return swapY;
}
