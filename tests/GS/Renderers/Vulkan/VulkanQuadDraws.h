#pragma once
// Rectangles in pixels drawn as two triangles through the device's hardware draw.

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/Common/GSTexture.h"

namespace vktest
{
	struct Quad
	{
		GSVertex v[4];
		u16 indices[6] = {0, 1, 2, 1, 2, 3};
	};

	// A rectangle in pixels as two triangles, colour and texture coordinates 0..1.
	inline Quad MakeQuad(int l, int t, int r, int b, u32 rgba, u32 z = 0)
	{
		Quad q = {};
		const int xs[4] = {l, r, l, r}, ys[4] = {t, t, b, b};
		const float ss[4] = {0, 1, 0, 1}, ts[4] = {0, 0, 1, 1};
		for (int i = 0; i < 4; i++)
		{
			GSVertex& v = q.v[i];
			v.ST[0] = ss[i];
			v.ST[1] = ts[i];
			v.RGBA_U32 = rgba;
			v.Q = 1.0f;
			v.X = static_cast<u16>(xs[i] * 16);
			v.Y = static_cast<u16>(ys[i] * 16);
			v.Z = z;
		}
		return q;
	}

	// A plain triangle draw of q into a w x h target rt at the GS's pixel scale, depth test always.
	inline void FillConfig(GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb, GSTexture* rt, const Quad& q, int w = 32, int h = 32)
	{
		c.rt = rt;
		c.verts = q.v;
		c.nverts = 4;
		c.indices = q.indices;
		c.nindices = 6;
		c.indices_per_prim = 3;
		c.topology = GSDrawConfig::Topology::Triangle;
		c.scissor = GSRect{0, 0, w, h};
		c.drawarea = GSRect{0, 0, w, h};
		c.cb_vs.vertex_scale[0] = 2.0f / (16.0f * w);
		c.cb_vs.vertex_scale[1] = -2.0f / (16.0f * h);
		c.cb_vs.vertex_offset[0] = 1.0f;
		c.cb_vs.vertex_offset[1] = -1.0f;
		c.cb_vs.max_depth = 0xFFFFFFFFu;
		c.cb_ps = &cb;
		// The textures are the size TEX0 gives: coordinates and bounds need no scaling.
		cb.WH[2] = cb.WH[3] = 1.0f;
		cb.STScale[0] = cb.STScale[1] = 1.0f;
		c.ps.tfx = 4;
		c.ps.iip = 0;
		c.vs.iip = 0;
		c.depth.ztst = 1;
	}
} // namespace vktest
