// How the batch reaches the GPU: points, lines or triangles, expanded into
// quads by the vertex shader where the device can, on the CPU otherwise.

#include "GS/Renderers/HW/GSRendererHW.h"

#include <cstring>

namespace
{
	bool EqQ(const GSVertexTrace& vt) { return (vt.eq >> 22) & 1; }
} // namespace

void GSRendererHW::SetupVertexConstants(float scale, float cx, float cy, bool deferred, bool no_aa1)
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
	const u8 mode = GSConfig.HalfPixelOffset;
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
