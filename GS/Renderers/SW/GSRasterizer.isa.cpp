// The rasterizer: points, triangles and sprites of a draw record into spans
// for the pixel pipeline, on this thread's bands of rows.

#include "GS/Renderers/SW/GSRasterizer.h"
#include "common/Assertions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// Two roundings in every copy, so that all of them walk the same edges.
		inline float MulAddF(float a, float b, float c) { return a * b + c; }

		inline int32_t Trunc(float f) { return static_cast<int32_t>(f); }

		inline GSVertexSW Zero()
		{
			GSVertexSW v;
			std::memset(&v, 0, sizeof(v));
			return v;
		}

		// Field-by-field difference b - a, depth in double precision.
		inline GSVertexSW Diff(const GSVertexSW& a, const GSVertexSW& b)
		{
			GSVertexSW d = Zero();
			d.x = b.x - a.x;
			d.y = b.y - a.y;
			d.z = b.z - a.z;
			for (int i = 0; i < 4; i++)
			{
				d.stqf[i] = b.stqf[i] - a.stqf[i];
				d.colour[i] = b.colour[i] - a.colour[i];
			}
			return d;
		}

		// Unindexed draws advance the vertex pointer instead, so a primitive's vertices sit at 0,
		// 1 and 2.
		constexpr uint16_t kZeroIndex[3] = {0, 1, 2};
	} // namespace

	// Call once per record: a second call would overwrite buffer, the destructor's only way to the
	// block. On failure no field changes, so a fresh record's destructor frees nothing.
	bool GSRasterizerData::AllocateBuffer(GSRingHeap& heap, int vcount, int icount)
	{
		// With 5 vertices the indices begin after 6 records, at byte 384 of buffer.
		const size_t even = (static_cast<size_t>(vcount) + 1) & ~size_t(1);
		const size_t payload = even * sizeof(GSVertexSW) + static_cast<size_t>(icount) * 4;
		uint8_t* header = static_cast<uint8_t*>(heap.Allocate(payload, 63, 8));
		if (!header)
			return false;
		*reinterpret_cast<uint32_t*>(header) = static_cast<uint32_t>(payload + 8);
		buffer = header + 8;
		vertices = reinterpret_cast<GSVertexSW*>(buffer);
		vertexCount = vcount;
		indices = reinterpret_cast<uint16_t*>(buffer + even * sizeof(GSVertexSW));
		indexCount = icount;
		return true;
	}

	GSRasterizerData::~GSRasterizerData()
	{
		if (buffer)
		{
			uint8_t* header = buffer - 8;
			GSRingHeap::Free(header, *reinterpret_cast<uint32_t*>(header));
		}
	}

	GSRasterizer::GSRasterizer(int threadIndex, int threadCount)
		: m_thread_index(threadIndex)
		, m_thread_count(std::max(threadCount, 1))
		, m_band_shift(GSRasterizerBandShift())
	{
		m_edge.buff = static_cast<SpanRecord*>(std::aligned_alloc(32, sizeof(SpanRecord) * kGSEdgeBufferRecords));
		if (!m_edge.buff)
		{
			ReportAssertionFailure(AssertionSource::GSRasterizer, 50, "GSRasterizer::GSRasterizer", "failed to allocate storage for m_edge.buff");
			std::abort();
		}
		const int bands = (2048 >> m_band_shift) + kGSRasterizerSpareBands;
		m_band_mine = static_cast<uint8_t*>(std::aligned_alloc(64, (static_cast<size_t>(bands) + 63) & ~size_t(63)));
		if (!m_band_mine)
			std::abort();
		// Bands are dealt out in turn: index 2 of 4 with 16-row bands owns rows 32 to 47, then 96
		// to 111.
		for (int b = 0; b < bands; b++)
			m_band_mine[b] = (b % m_thread_count) == m_thread_index ? 1 : 0;
		std::memset(static_cast<void*>(&m_local), 0, sizeof(m_local));
		m_flush_step = Zero();
	}

	GSRasterizer::~GSRasterizer()
	{
		std::free(m_band_mine);
		std::free(m_edge.buff);
	}

	// Returns y when its band is owned, otherwise the first row of the next owned band: with index
	// 2 of 4 and 16-row bands, 5 gives 32. The result may lie past the last row, so callers
	// compare it with their bottom. y must not be negative, as it indexes the band table.
	int GSRasterizer::FirstOwnRow(int y) const
	{
		int b = y >> m_band_shift;
		if (m_band_mine[b])
			return y;
		const int last = (2048 >> m_band_shift) + kGSRasterizerSpareBands - 1;
		while (b < last && !m_band_mine[b])
			b++;
		return b << m_band_shift;
	}

	// Expects an owned row. When y + 1 leaves the band, the other sets' bands are skipped in one
	// step: 47 + 3 * 16 + 1 = 96 for four sets of 16-row bands.
	int GSRasterizer::NextOwnRow(int y) const
	{
		if (m_band_mine[(y + 1) >> m_band_shift])
			return y + 1;
		return y + ((m_thread_count - 1) << m_band_shift) + 1;
	}

	// The routine pointers in params must already be selected, as set-up and span routines are
	// called without a null check; a null drawEdge turns antialiasing off.
	void GSRasterizer::Draw(GSRasterizerData& data)
	{
		if ((data.vertices && data.vertexCount == 0) || (data.indices && data.indexCount == 0))
			return;

		m_pixels_drawn = 0;
		m_setup_fn = reinterpret_cast<GSSetupPrimPtr>(data.params.setupPrim);
		m_span_fn = reinterpret_cast<GSDrawScanlinePtr>(data.params.drawScanline);
		m_edge_fn = reinterpret_cast<GSDrawScanlinePtr>(data.params.drawEdge);
		// Must precede the primitives: DrawSprite reads the key through m_local.params, which the
		// constructor zeroed.
		GSDrawScanline::PrepareLocalData(data.params, m_local);

		m_scissor = data.scissor;
		m_scissor_x[0] = m_scissor_x[2] = static_cast<float>(m_scissor.left);
		m_scissor_x[1] = m_scissor_x[3] = static_cast<float>(m_scissor.right);
		m_scissor_y[0] = m_scissor_y[2] = static_cast<float>(m_scissor.top);
		m_scissor_y[1] = m_scissor_y[3] = static_cast<float>(m_scissor.bottom);
		m_scan_mask = data.scanMask;

		const GSVertexSW* v = data.vertices;
		const uint16_t* index = data.indices;
		if (data.primClass == 0)
		{
			const GSRect& b = data.bounds;
			const GSRect& s = data.scissor;
			auto clampX = [&](int x) { return std::min(std::max(x, s.left), s.right); };
			auto clampY = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
			// Bounds that the clamp leaves unchanged spare DrawPoint its per-point test, so they
			// must enclose every point. A right bound of 700 against a scissor right of 640 turns
			// the test on.
			const bool inside = clampX(b.left) == b.left && clampX(b.right) == b.right && clampY(b.top) == b.top && clampY(b.bottom) == b.bottom;
			DrawPoint(v, index ? data.indexCount : data.vertexCount, index, !inside);
		}
		else
		{
			const int n = data.primClass == 1 ? 2 : data.primClass == 2 ? 3 : 2;
			// A trailing partial primitive is dropped.
			if (index)
			{
				for (int i = 0; i + n <= data.indexCount; i += n)
				{
					if (data.primClass == 1)
						DrawLine(v, index + i);
					else if (data.primClass == 2)
						DrawTriangle(v, index + i);
					else
						DrawSprite(v, index + i);
				}
			}
			else
			{
				for (int i = 0; i + n <= data.vertexCount; i += n)
				{
					if (data.primClass == 1)
						DrawLine(v + i, kZeroIndex);
					else if (data.primClass == 2)
						DrawTriangle(v + i, kZeroIndex);
					else
						DrawSprite(v + i, kZeroIndex);
				}
			}
		}
		m_pixel_sum += m_pixels_drawn;
	}

	// One set-up serves the whole buffer, so it must hold records of a single primitive; DrawLine
	// and DrawTriangle therefore end with a flush. Reserve may call this in mid-walk with
	// m_flush_step and m_flush_fn, which have to be set before the walk starts.
	void GSRasterizer::Flush(const GSVertexSW& step, GSDrawScanlinePtr fn)
	{
		if (m_edge.count > 0)
		{
			m_setup_fn(m_flush_vertices, m_flush_index, step, m_local);
			// An edge record counts as one pixel whatever its span length.
			const bool edge = fn == m_edge_fn && fn != m_span_fn;
			for (int i = 0; i < m_edge.count; i++)
			{
				const SpanRecord& r = m_edge.buff[i];
				const int pixels = r.Pixels();
				const int left = r.Left();
				const int top = r.Top();
				// Masked rows are buffered like others and dropped here. Mask 2 keeps odd rows, 3
				// keeps even ones.
				if (!PassesScanMask(top))
					continue;
				m_pixels_drawn += edge ? 1 : pixels;
				fn(pixels, left, top, r, m_local);
			}
		}
		m_edge.count = 0;
	}

	void GSRasterizer::DrawPoint(const GSVertexSW* v, int count, const uint16_t* index, bool scissorTest)
	{
		const GSVertexSW zero = Zero();
		for (int i = 0; i < count; i++)
		{
			const GSVertexSW& p = index ? v[index[i]] : v[i];
			const int x = Trunc(p.x + 0.5f);
			const int y = Trunc(p.y + 0.5f);
			if (scissorTest && !(m_scissor.left <= x && x < m_scissor.right && m_scissor.top <= y && y < m_scissor.bottom))
				continue;
			// The range check comes before IsOwnRow, which would otherwise index outside the band
			// table, and applies even without the scissor test.
			if (y < 0 || y >= 2048 || !IsOwnRow(y))
				continue;
			if (index)
				m_setup_fn(v, index + i, zero, m_local);
			else
				m_setup_fn(v + i, kZeroIndex, zero, m_local);
			if (PassesScanMask(y))
			{
				m_pixels_drawn += 1;
				m_span_fn(1, x, y, p, m_local);
			}
		}
	}

	void GSRasterizer::DrawLine(const GSVertexSW* v, const uint16_t* index)
	{
		const GSVertexSW& p0 = v[index[0]];
		const GSVertexSW& p1 = v[index[1]];
		const GSVertexSW step = Diff(p0, p1);
		const float dx = step.x, dy = step.y;
		// The bits follow the template parameters of DrawLinePixels: dx = 10, dy = -3 without an
		// edge routine gives 8 + 4 = 12.
		const int entry = 8 * (std::fabs(dx) >= std::fabs(dy)) + 4 * (dx >= 0) + 2 * (dy >= 0) + (m_edge_fn ? 1 : 0);
		m_flush_vertices = v;
		m_flush_index = index;
		m_flush_step = Zero();
		m_flush_fn = m_edge_fn ? m_edge_fn : m_span_fn;
		(this->*s_functions.line[entry])(p0, p1, step);
		Flush(m_flush_step, m_flush_fn);
	}

	void GSRasterizer::DrawSprite(const GSVertexSW* v, const uint16_t* index)
	{
		const GSVertexSW& p0 = v[index[0]];
		const GSVertexSW& p1 = v[index[1]];
		// The corners may come in any order. Each axis picks its lower vertex together with that
		// vertex's texture coordinate: (10, 40) and (30, 20) take left and S from the first, top
		// and T from the second.
		const bool xa = p0.x < p1.x, ya = p0.y < p1.y;
		const GSVertexSW& lx = xa ? p0 : p1;
		const GSVertexSW& ux = xa ? p1 : p0;
		const GSVertexSW& ly = ya ? p0 : p1;
		const GSVertexSW& uy = ya ? p1 : p0;
		const float lowerX = lx.x, lowerY = ly.y, upperX = ux.x, upperY = uy.y;
		const float lowerS = lx.stqf[0], lowerT = ly.stqf[1], upperS = ux.stqf[0], upperT = uy.stqf[1];

		// Left and top are inclusive, right and bottom exclusive: x from 10.25 to 13 covers pixels
		// 11 and 12.
		int left = static_cast<int>(std::ceil(lowerX));
		int top = static_cast<int>(std::ceil(lowerY));
		int right = static_cast<int>(std::ceil(upperX));
		int bottom = static_cast<int>(std::ceil(upperY));
		left = std::min(std::max(left, m_scissor.left), m_scissor.right);
		right = std::min(std::max(right, m_scissor.left), m_scissor.right);
		top = std::min(std::max(top, m_scissor.top), m_scissor.bottom);
		bottom = std::min(std::max(bottom, m_scissor.top), m_scissor.bottom);
		// Also guards the divisions below, since equal corner coordinates give equal bounds.
		if (left >= right || top >= bottom)
			return;

		GSVertexSW start = p1;
		start.x = lowerX;
		start.y = lowerY;
		start.stqf[0] = lowerS;
		start.stqf[1] = lowerT;

		const GSScanlineKey key(m_local.params->key);
		// Dithering changes 16-bit pixels, so a dithered 16-bit frame is no solid fill.
		const bool solid = !(m_scan_mask & 2) && key.prim == 3 && key.iip == 0 && key.tfx == 4 && key.abe == 0 &&
			key.ztst <= 1 && key.atst <= 1 && key.fge == 0 && key.date == 0 && !(key.dthe && key.fpsm == 2);
		if (solid)
		{
			if (m_thread_count == 1)
			{
				GSDrawScanline::FillRect(left, top, right, bottom, start, m_local);
				m_pixels_drawn += (right - left) * (bottom - top);
			}
			else
			{
				const int band = 1 << m_band_shift;
				int y = FirstOwnRow(top);
				while (y < bottom)
				{
					const int end = std::min(bottom, (y + band) & ~(band - 1));
					GSDrawScanline::FillRect(left, y, right, end, start, m_local);
					m_pixels_drawn += (right - left) * (end - y);
					y = end + ((m_thread_count - 1) << m_band_shift);
				}
			}
			return;
		}

		const float ds = (upperS - lowerS) / (upperX - lowerX);
		const float dt = (upperT - lowerT) / (upperY - lowerY);
		GSVertexSW step = Zero();
		step.stqf[0] = ds;
		// Moves S and T from the corner to the first pixel drawn, scissor cut included: left 11
		// with a corner at 10.25 adds 0.75 of ds.
		start.stqf[0] = MulAddF(static_cast<float>(left) - lowerX, ds, lowerS);
		start.stqf[1] = MulAddF(static_cast<float>(top) - lowerY, dt, lowerT);
		m_setup_fn(v, index, step, m_local);
		// Other threads' bands only step T, by the same additions as a whole
		// walk, so every row samples alike whoever draws it.
		const int band = 1 << m_band_shift;
		for (int y = top; y < bottom;)
		{
			const int own = FirstOwnRow(y);
			if (own >= bottom)
				break;
			for (; y < own; y++)
				start.stqf[1] += dt;
			const int end = std::min(bottom, (y + band) & ~(band - 1));
			for (; y < end; y++)
			{
				if (PassesScanMask(y))
				{
					m_pixels_drawn += right - left;
					m_span_fn(right - left, left, y, start, m_local);
				}
				// Masked rows step T too, so the mask does not shift the texture.
				start.stqf[1] += dt;
			}
		}
	}

	// Sorts the vertices by y, derives the attribute gradients and fills the rows in two sections
	// split at the middle vertex. With an edge routine it then walks the three sides for the
	// antialiased pixels.
	void GSRasterizer::DrawTriangle(const GSVertexSW* v, const uint16_t* index)
	{
		const GSVertexSW* t[3] = {&v[index[0]], &v[index[1]], &v[index[2]]};
		// Stable sort by y: equal rows keep their primitive order.
		if (t[1]->y < t[0]->y)
			std::swap(t[0], t[1]);
		if (t[2]->y < t[1]->y)
		{
			std::swap(t[1], t[2]);
			if (t[1]->y < t[0]->y)
				std::swap(t[0], t[1]);
		}
		const GSVertexSW& T0 = *t[0];
		const GSVertexSW& T1 = *t[1];
		const GSVertexSW& T2 = *t[2];
		const float y0 = T0.y, y1 = T1.y, y2 = T2.y;
		if (y0 == y1 && y1 == y2)
			return;
		// A triangle in none of this band set's rows is not set up: each set walks
		// every triangle of a draw. Edge pixels stay within a row of the spans.
		if (m_thread_count > 1)
		{
			const int top = std::max(static_cast<int>(std::ceil(y0)) - 2, m_scissor.top);
			const int bottom = std::min(static_cast<int>(std::ceil(y2)) + 2, m_scissor.bottom);
			if (top >= bottom || FirstOwnRow(top) >= bottom)
				return;
		}

		const GSVertexSW d01 = Diff(T0, T1), d02 = Diff(T0, T2), d12 = Diff(T1, T2);
		// Twice the signed area, zero for collinear vertices and negative when T1 lies right of
		// the side T0-T2: (0, 0), (10, 5), (0, 10) gives 0 * 5 - 10 * 10 = -100.
		const float C = d02.x * d01.y - d02.y * d01.x;
		if (C == 0)
			return;
		const bool R = C < 0;

		// A horizontal side makes s01 or s12 non-finite; the flat-top branch or an empty section
		// then keeps it unused.
		const float s01 = d01.x / d01.y, s02 = d02.x / d02.y, s12 = d12.x / d12.y;
		const float q0x = d01.x / C, q0y = d01.y / C, q2x = d02.x / C, q2y = d02.y / C;
		// Attribute change per pixel in x; gy is the same per row. Fed with x itself, gx gives 1:
		// for the triangle above, -0.05 * 0 + 0.1 * 10.
		auto gx = [&](float a01, float a02) { return q0y * a02 - q2y * a01; };
		auto gy = [&](float a01, float a02) { return q2x * a01 - q0x * a02; };
		const double gxz = double(q0y) * d02.z - double(q2y) * d01.z;
		const double gyz = double(q2x) * d01.z - double(q0x) * d02.z;
		GSVertexSW step = Zero(), dy = Zero();
		step.x = gx(d01.x, d02.x);
		step.y = gx(d01.y, d02.y);
		step.z = gxz;
		dy.z = gyz;
		for (int i = 0; i < 4; i++)
		{
			step.stqf[i] = gx(d01.stqf[i], d02.stqf[i]);
			step.colour[i] = gx(d01.colour[i], d02.colour[i]);
			dy.stqf[i] = gy(d01.stqf[i], d02.stqf[i]);
			dy.colour[i] = gy(d01.colour[i], d02.colour[i]);
		}

		const float sct = m_scissor_y[0], scb = m_scissor_y[1];
		// Tops are inclusive and bottoms exclusive, so the split row is drawn once: y of 0.5, 3.2
		// and 6 gives rows 1 to 3, then 4 and 5.
		const float t0 = std::max(std::ceil(y0), sct), t1 = std::max(std::ceil(y1), sct);
		const float b1 = std::min(std::ceil(y1), scb), b2 = std::min(std::ceil(y2), scb);

		m_flush_vertices = v;
		m_flush_index = index;
		m_edge.count = 0;

		// Computes each row afresh from the base vertex b instead of stepping from the row before,
		// so skipping other sets' rows changes no value. xl0 and xr0 are the side positions at
		// b.y.
		auto section = [&](float top, float bottom, const GSVertexSW& b, float xl0, float xr0, float sl, float sr) {
			if (!(top < bottom))
				return;
			const int end = static_cast<int>(bottom);
			for (int y = FirstOwnRow(static_cast<int>(top)); y < end; y = NextOwnRow(y))
			{
				const float f = static_cast<float>(y) - b.y;
				float xl = std::ceil(MulAddF(f, sl, xl0));
				float xr = std::ceil(MulAddF(f, sr, xr0));
				xl = std::max(xl, m_scissor_x[0]);
				xr = std::min(xr, m_scissor_x[1]);
				const int il = static_cast<int>(xl), ir = static_cast<int>(xr);
				if (ir - il <= 0)
					continue;
				Reserve(1);
				SpanRecord& r = m_edge.buff[m_edge.count++];
				// Measured from the clipped left end, so a span cut by the scissor keeps its
				// attributes.
				const float dx = static_cast<float>(il) - b.x;
				r.z = double(f) * dy.z + b.z + double(dx) * step.z;
				for (int i = 0; i < 4; i++)
				{
					r.stqf[i] = MulAddF(f, dy.stqf[i], b.stqf[i]) + dx * step.stqf[i];
					r.colour[i] = MulAddF(f, dy.colour[i], b.colour[i]) + dx * step.colour[i];
				}
				r.SetSpan(ir - il, il, y);
			}
		};

		m_flush_step = step;
		m_flush_fn = m_span_fn;
		if (y0 == y1)
		{
			const GSVertexSW& b = R ? T0 : T1;
			const GSVertexSW& o = R ? T1 : T0;
			section(t1, b2, b, b.x, o.x, R ? s02 : s12, R ? s12 : s02);
		}
		else
		{
			const float sl = R ? s02 : s01, sr = R ? s01 : s02;
			section(t0, b1, T0, T0.x, T0.x, sl, sr);
			// Both sides are advanced to T1's row, where one of them meets T1 itself.
			section(t1, b2, T1, MulAddF(d01.y, sl, T0.x), MulAddF(d01.y, sr, T0.x), R ? s02 : s12, R ? s12 : s02);
		}
		Flush(step, m_span_fn);

		if (!m_edge_fn)
			return;

		// A bias of 1 lets a point exactly on the side pass the > 0 test. Left sides and a flat
		// top get it, right sides and a flat bottom do not, matching the spans' rounding.
		const int b01 = (y0 == y1 || C >= 0) ? 1 : 0;
		const int b12 = (y1 != y2 && C >= 0) ? 1 : 0;
		const int b20 = C < 0 ? 1 : 0;
		const int32_t X0 = Trunc(16 * T0.x), Y0 = Trunc(16 * T0.y);
		const int32_t X1 = Trunc(16 * T1.x), Y1 = Trunc(16 * T1.y);
		const int32_t X2 = Trunc(16 * T2.x), Y2 = Trunc(16 * T2.y);
		auto edge = [R](int32_t xa, int32_t ya, int32_t xb, int32_t yb, int bias) {
			GSEdgeFunction e;
			// Vertices are in sixteenths but pixels are whole, hence the factor 16 on a and b and
			// not on c. Unsigned arithmetic wraps where signed overflow would be undefined.
			e.a = static_cast<int32_t>(16u * (uint32_t(yb) - uint32_t(ya)));
			e.b = static_cast<int32_t>(16u * (uint32_t(xa) - uint32_t(xb)));
			e.c = static_cast<int32_t>(uint32_t(xb) * uint32_t(ya) - uint32_t(xa) * uint32_t(yb));
			// Makes the inside positive for either winding. The bias is added afterwards, or it
			// would be negated too.
			if (R)
			{
				e.a = static_cast<int32_t>(0u - uint32_t(e.a));
				e.b = static_cast<int32_t>(0u - uint32_t(e.b));
				e.c = static_cast<int32_t>(0u - uint32_t(e.c));
			}
			e.c = static_cast<int32_t>(uint32_t(e.c) + uint32_t(bias));
			return e;
		};
		const GSEdgeFunction E01 = edge(X0, Y0, X1, Y1, b01);
		const GSEdgeFunction E12 = edge(X1, Y1, X2, Y2, b12);
		const GSEdgeFunction E20 = edge(X2, Y2, X0, Y0, b20);

		m_flush_step = Zero();
		m_flush_fn = m_edge_fn;
		auto walk = [&](const GSVertexSW& a, const GSVertexSW& b, const GSVertexSW& d, const GSEdgeFunction& ea,
						const GSEdgeFunction& eb, int bias) {
			const float dx = d.x, dyy = d.y;
			const bool xMajor = std::fabs(dx) >= std::fabs(dyy);
			// The table's last bit says whether the outside lies at lower coordinates on the minor
			// axis. A biased y-major side is a left one, so there it equals the bias. An x-major
			// side running down to the right has its right-hand area above it, which flips the
			// bit: dx = 10, dy = 5, bias 1 gives 16 + 8 + 4 + 2 + 0 = 30.
			const int F = (xMajor && dyy != 0 && (dx >= 0) == (dyy >= 0)) ? 1 : 0;
			const int entry = 16 * xMajor + 8 * (dx >= 0) + 4 * (dyy >= 0) + 2 * bias + (bias ^ F);
			(this->*s_functions.edge[entry])(a, b, d, ea, eb);
		};
		// Each side takes the inside tests of the other two and its own bias.
		walk(T0, T1, d01, E20, E12, b01);
		walk(T0, T2, d02, E12, E01, b20);
		walk(T1, T2, d12, E01, E20, b12);
		Flush(m_flush_step, m_edge_fn);
	}
} // namespace BRONTAL_ISA_NAMESPACE
