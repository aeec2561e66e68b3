// How the batch reaches the GPU: points, lines or triangles, expanded into
// quads by the vertex shader where the device can, on the CPU otherwise.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Vertex/GSLineSteps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
	bool EqQ(const GSVertexTrace& vt) { return (vt.eq >> 22) & 1; }

	GSVertex LerpVertex(const GSVertex& a, const GSVertex& b, double t, bool flat)
	{
		GSVertex r = b;
		for (int i = 0; i < 2; i++)
			r.ST[i] = static_cast<float>(a.ST[i] + (b.ST[i] - a.ST[i]) * t);
		r.Q = static_cast<float>(a.Q + (b.Q - a.Q) * t);
		if (!flat)
			for (int i = 0; i < 4; i++)
				r.RGBA[i] = static_cast<u8>(std::clamp(std::lround(a.RGBA[i] + (b.RGBA[i] - a.RGBA[i]) * t), 0l, 255l));
		r.Z = static_cast<u32>(std::clamp(std::llround(a.Z + (static_cast<double>(b.Z) - a.Z) * t), 0ll, 0xFFFFFFFFll));
		r.U = static_cast<u16>(std::lround(a.U + (b.U - a.U) * t));
		r.V = static_cast<u16>(std::lround(a.V + (b.V - a.V) * t));
		r.FOG = static_cast<u32>(std::lround(a.FOG + (static_cast<double>(b.FOG) - a.FOG) * t));
		return r;
	}

	// A slanted line as the runs of GS pixels of one row (x-major) or column
	// its steps make, each a line along the major axis from its first pixel
	// to the pixel after its last, appended to out; false when it has none.
	bool SplitIntoRuns(const GSVertex& a, const GSVertex& b, s32 ofx, s32 ofy, bool flat, std::vector<GSVertex>& out)
	{
		const float x0 = (static_cast<s32>(a.X) - ofx) / 16.0f, y0 = (static_cast<s32>(a.Y) - ofy) / 16.0f;
		const float x1 = (static_cast<s32>(b.X) - ofx) / 16.0f, y1 = (static_cast<s32>(b.Y) - ofy) / 16.0f;
		const float dx = x1 - x0, dy = y1 - y0;
		const bool x_major = std::fabs(dx) >= std::fabs(dy);
		const float dM = x_major ? dx : dy, dN = x_major ? dy : dx;
		const int s = dM >= 0 ? 1 : -1;
		const bool minor_positive = dN >= 0;
		const GSLineSteps l = GSStartLineSteps(x0, y0, x1, y1, dM, dN, x_major, s);
		if (l.empty)
			return false;
		const float M0 = x_major ? x0 : y0;
		const s32 R = l.R, H = l.H, G = l.G;
		const int i0 = l.i0, iE = l.iE;
		s32 n = l.n, E = l.E;
		const auto emit = [&](int first, int last, int minor) {
			const int lo = std::min(first, last), hi = std::max(first, last) + 1;
			for (const int m : {lo, hi})
			{
				GSVertex v = LerpVertex(a, b, (static_cast<double>(m) - M0) / dM, flat);
				const s32 px = x_major ? m : minor, py = x_major ? minor : m;
				v.X = static_cast<u16>(ofx + px * 16);
				v.Y = static_cast<u16>(ofy + py * 16);
				out.push_back(v);
			}
		};
		int run = i0;
		for (int i = i0;; i += s)
		{
			if (i == iE)
			{
				emit(run, i, n);
				break;
			}
			const s32 before = n;
			E = static_cast<s32>(static_cast<u32>(E) + static_cast<u32>(G));
			if (minor_positive && E >= H)
			{
				E -= R;
				n++;
			}
			else if (!minor_positive && E < -H)
			{
				E += R;
				n--;
			}
			if (n != before)
			{
				emit(run, i, before);
				run = i + s;
			}
		}
		return true;
	}
} // namespace

void GSRendererHW::CentreUpscaledLines(const VertexScale& vs)
{
	// No shift asked: the lines stay as the GS gave them.
	if (vs.line_x == 0 && vs.line_y == 0)
		return;
	const s32 ofx = static_cast<s32>(Ctx().XYOFFSET.OFX), ofy = static_cast<s32>(Ctx().XYOFFSET.OFY);
	const bool flat = !Prim().IIP;
	// A slanted line steps between rows, which a widened line cannot follow:
	// it is drawn as the runs of its steps.
	std::vector<GSVertex> lines;
	lines.reserve(index->count);
	for (u32 i = 0; i + 1 < index->count; i += 2)
	{
		const GSVertex& a = vertex->buffer[index->buffer[i]];
		const GSVertex& b = vertex->buffer[index->buffer[i + 1]];
		if ((a.X == b.X || a.Y == b.Y) || !SplitIntoRuns(a, b, ofx, ofy, flat, lines))
		{
			lines.push_back(a);
			lines.push_back(b);
		}
	}
	if (lines.size() > 0xFFFF)
		return;
	const u32 n = static_cast<u32>(lines.size());
	while (vertexCapacity < n)
		GrowVertexBuffer();
	GSVertex* v = vertex->buffer;
	u16* idx = index->buffer;
	std::copy(lines.begin(), lines.end(), v);
	for (u32 i = 0; i < n; i++)
		idx[i] = static_cast<u16>(i);
	index->count = n;
	// A line along an axis lies in one row (column) of GS pixels, the one its
	// coordinate rounds to: it goes there, to the middle of its upscaled rows.

	const auto centre = [](u16& c, s32 of, s32 shift) { c = static_cast<u16>(of + (((static_cast<s32>(c) - of + 8) >> 4) << 4) + shift); };
	// Along its major axis the GS draws a line from its first pixel up to its
	// last, which it leaves out; a line drawn backwards covers the pixel after
	// its lower end to its upper end. The device draws it forwards, from the
	// pixel after each end (a flat line keeps its second vertex's colour).
	for (u32 i = 0; i + 1 < n; i += 2)
	{
		GSVertex& a = v[i];
		GSVertex& b = v[i + 1];
		const int dx = static_cast<int>(b.X) - static_cast<int>(a.X), dy = static_cast<int>(b.Y) - static_cast<int>(a.Y);
		const bool x_major = std::abs(dx) >= std::abs(dy);
		if (x_major ? dx < 0 : dy < 0)
		{
			if (flat)
				a.RGBA_U32 = b.RGBA_U32;
			std::swap(a, b);
			// A pixel on along the line itself.
			const int major = std::abs(x_major ? dx : dy), minor = x_major ? -dy : -dx;
			const int step = static_cast<int>(std::lround(16.0 * minor / major));
			const int sx = x_major ? 16 : step, sy = x_major ? step : 16;
			a.X = static_cast<u16>(a.X + sx);
			b.X = static_cast<u16>(b.X + sx);
			a.Y = static_cast<u16>(a.Y + sy);
			b.Y = static_cast<u16>(b.Y + sy);
		}
		if (a.Y == b.Y)
		{
			centre(a.Y, ofy, vs.line_y);
			centre(b.Y, ofy, vs.line_y);
		}
		else if (a.X == b.X)
		{
			centre(a.X, ofx, vs.line_x);
			centre(b.X, ofx, vs.line_x);
		}
	}
	vertex->head = vertex->tail = vertex->next = n;
}

void GSRendererHW::SetupVertexConstants(float scale, float cx, float cy, bool deferred, bool no_aa1)
{
	SetupVertexConstants(scale, cx, cy, deferred, no_aa1, VertexScale{});
}

void GSRendererHW::SetupVertexConstants(float scale, float cx, float cy, bool deferred, bool no_aa1, const VertexScale& vs)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	GSVertex* v = vertex->buffer;
	u16* idx = index->buffer;

	if (GSConfig.EvenTexelUV && !packedUvWritten && draw_uses_texture && Prim().FST && shuffle_info.kind == 0)
	{
		for (u32 i = 0; i < vertex->tail; i++)
		{
			v[i].U &= 0x3FEF;
			v[i].V &= 0x3FEF;
		}
	}

	const bool upscaled = !GSConfig.UserHacks_DisableSafeFeatures && !(scale == 1.0f);
	const bool aa1 = !no_aa1 && Prim().AA1 && f.coverage_alpha;
	const float px = 16.0f * cx, py = 16.0f * cy;

	auto pointData = [&] {
		if (deferred)
		{
			draw_copy_vertices.assign(v, v + vertex->tail);
			draw_copy_indices.assign(idx, idx + index->count);
			cfg.verts = draw_copy_vertices.data();
			cfg.indices = draw_copy_indices.data();
		}
		else
		{
			cfg.verts = v;
			cfg.indices = idx;
		}
		cfg.nverts = vertex->tail;
		cfg.nindices = index->count;
	};
	auto expandLineIndices = [&] {
		const u32 lines = index->count / 2;
		for (u32 i = lines; i-- > 0;)
		{
			const u16 a = idx[2 * i], b = idx[2 * i + 1];
			u16* o = idx + 6 * i;
			o[0] = static_cast<u16>(4 * a);
			o[1] = static_cast<u16>(4 * a + 1);
			o[2] = static_cast<u16>(4 * b + 2);
			o[3] = static_cast<u16>(4 * a + 1);
			o[4] = static_cast<u16>(4 * b + 2);
			o[5] = static_cast<u16>(4 * b + 3);
		}
		index->count *= 3;
		cfg.topology = GSDrawConfig::Topology::Triangle;
		cfg.indices_per_prim = 6;
	};

	// The third scale factor is the target's: a textured draw's was set with its source.
	if (cb_ps.ScaleFactor[1] != 0.0f)
		cb_ps.ScaleFactor[2] = scale;
	switch (PrimClass())
	{
		case GS_POINT_CLASS:
			cfg.topology = GSDrawConfig::Topology::Point;
			cfg.indices_per_prim = 1;
			if (!upscaled || f.point_expand)
			{
				cfg.vs.point_size = 1;
				cfg.cb_vs.point_size[0] = cfg.cb_vs.point_size[1] = scale;
			}
			else if (f.vs_expand)
			{
				cfg.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Point);
				cfg.topology = GSDrawConfig::Topology::Triangle;
				cfg.cb_vs.point_size[0] = px;
				cfg.cb_vs.point_size[1] = py;
				cfg.verts = v;
				cfg.indices = idx;
				cfg.nverts = vertex->tail;
				cfg.nindices = index->count * 6;
				cfg.indices_per_prim = 6;
				return;
			}
			break;
		case GS_LINE_CLASS:
			cfg.topology = GSDrawConfig::Topology::Line;
			cfg.indices_per_prim = 2;
			if (aa1)
			{
				cfg.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::LineAA1);
				cfg.cb_vs.point_size[0] = px;
				cfg.cb_vs.point_size[1] = py;
				if (scale == 1.0f)
				{
					cfg.cb_vs.line_aa1_width = 1.0f;
					cb_ps.LineCovScale = 1.0f;
				}
				else
				{
					const float w = 1.0f / scale + 0.5f;
					cfg.cb_vs.line_aa1_width = w;
					cb_ps.LineCovScale = w / (2.0f / scale);
				}
				expandLineIndices();
			}
			else if (upscaled)
			{
				// The device widens a line about its vertices: across its
				// major axis they move to the middle of the upscaled rows.
				CentreUpscaledLines(vs);
				v = vertex->buffer;
				idx = index->buffer;
				if (f.line_expand)
				{
					// The device draws the lines that wide.
					cfg.line_expand = true;
					cb_ps.ScaleFactor[2] = scale;
				}
				else if (f.vs_expand)
				{
					cfg.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Line);
					cfg.cb_vs.point_size[0] = px;
					cfg.cb_vs.point_size[1] = py;
					expandLineIndices();
				}
			}
			break;
		case GS_TRIANGLE_CLASS:
			if (aa1)
			{
				cfg.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::TriangleAA1);
				cfg.cb_vs.point_size[0] = px;
				cfg.cb_vs.point_size[1] = py;
			}
			cfg.topology = GSDrawConfig::Topology::Triangle;
			cfg.indices_per_prim = 3;
			if (q_div && EqQ(vertexTrace) && vertex->tail > 0)
			{
				const float q = v[0].Q;
				for (u32 i = 0; i < vertex->tail; i++)
				{
					v[i].ST[0] /= q;
					v[i].ST[1] /= q;
					v[i].Q /= q;
				}
			}
			break;
		case GS_SPRITE_CLASS:
			if (f.vs_expand && !q_div)
			{
				cfg.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
				cfg.topology = GSDrawConfig::Topology::Triangle;
				pointData();
				cfg.nindices = index->count * 3;
				cfg.indices_per_prim = 6;
				return;
			}
			ExpandSpritesToTriangles();
			cfg.topology = GSDrawConfig::Topology::Triangle;
			cfg.indices_per_prim = 6;
			v = vertex->buffer;
			idx = index->buffer;
			break;
		default: break;
	}
	pointData();
}

void GSRendererHW::ExpandSpritesToTriangles()
{
	const u32 count = vertex->tail;
	while (vertexCapacity < count * 2)
		if (!GrowVertexBuffer())
		{
			index->count = 0; // the draw is dropped
			return;
		}
	GSVertex* v = vertex->buffer;
	u16* idx = index->buffer;
	const bool divide = Prim().TME && !Prim().FST && q_div;
	for (u32 k = count / 2; k-- > 0;)
	{
		const GSVertex v0 = v[idx[2 * k]];
		const GSVertex v1 = v[idx[2 * k + 1]];
		GSVertex c[4] = {v1, v1, v1, v1};
		const GSVertex* xs[4] = {&v0, &v1, &v0, &v1};
		const GSVertex* ys[4] = {&v0, &v0, &v1, &v1};
		for (int i = 0; i < 4; i++)
		{
			c[i].X = xs[i]->X;
			c[i].ST[0] = xs[i]->ST[0];
			c[i].U = xs[i]->U;
			c[i].Y = ys[i]->Y;
			c[i].ST[1] = ys[i]->ST[1];
			c[i].V = ys[i]->V;
			if (divide)
			{
				c[i].ST[0] /= v1.Q;
				c[i].ST[1] /= v1.Q;
				c[i].Q = 1.0f;
			}
		}
		std::memcpy(&v[4 * k], c, sizeof(c));
		u16* o = idx + 6 * k;
		const u16 b = static_cast<u16>(4 * k);
		o[0] = b;
		o[1] = static_cast<u16>(b + 1);
		o[2] = static_cast<u16>(b + 2);
		o[3] = static_cast<u16>(b + 1);
		o[4] = static_cast<u16>(b + 2);
		o[5] = static_cast<u16>(b + 3);
	}
	vertex->head = vertex->tail = vertex->next = count * 2;
	index->count = count * 3;
}

GSRendererHW::TexOffset GSRendererHW::GetHalfPixelTextureOffset(float source_scale)
{
	TexOffset o;
	const u8 mode = GSConfig.HalfPixelOffsetMode;
	if ((mode != 2 && mode != 3) || GSConfig.UpscaleMultiplier == 1.0f || downscale_draw || source_scale == 1.0f || shuffle_info.kind != 0)
		return o;
	const GSVertex& v0 = vertex->buffer[0];
	if (!Prim().FST)
	{
		if (EqQ(vertexTrace))
		{
			o.x = v0.Q * 0.5f / static_cast<float>(1u << cached_ctx.TEX0.TW);
			o.y = v0.Q * 0.5f / static_cast<float>(1u << cached_ctx.TEX0.TH);
		}
		return o;
	}
	const bool linear = vertexTrace.IsLinear();
	if (linear && v0.U == 16)
	{
		o.x = o.y = mode == 2 ? 16.0f - 16.0f / source_scale : 16.0f;
		return o;
	}
	if (!linear && v0.U == 8)
	{
		o.x = o.y = mode == 2 ? 8.0f - 8.0f / source_scale : 8.0f;
		return o;
	}
	if (vertexTrace.min.p.x == -0.5f)
		o.x = o.y = 8.0f;
	return o;
}
