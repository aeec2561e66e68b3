// Draws the renderer issues on its own (per-title fixes, cache paths) and the
// vertex constants that map GS positions to device coordinates.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GSDevice.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>

namespace
{
	// Shared by every issued quad; only the GS thread draws.
	GSVertex s_hle_vertices[4];
	constexpr u16 s_hle_indices[6] = {0, 1, 2, 2, 1, 3};

	// Blend factors that read the shader's second output.
	bool UsesSecondOutput(u32 factor)
	{
		return factor == 4 || factor == 5 || factor == 10 || factor == 11;
	}
} // namespace

GSDrawConfig& GSRendererHW::BeginHLEHardwareDraw(GSTexture* rt, GSTexture* ds, float rt_scale, GSTexture* tex, float tex_scale,
	const GSRect& rect)
{
	GSDrawConfig& cfg = draw_config;
	GSDrawConfig::PSConstantBuffer* cb = cfg.cb_ps;
	cfg = GSDrawConfig();
	cb_ps = {};
	cfg.cb_ps = cb ? cb : &cb_ps;

	const s32 xs[4] = {rect.left, rect.right, rect.left, rect.right};
	const s32 ys[4] = {rect.top, rect.top, rect.bottom, rect.bottom};
	for (int i = 0; i < 4; i++)
	{
		GSVertex& v = s_hle_vertices[i];
		v = GSVertex();
		v.X = static_cast<u16>(xs[i] * 16);
		v.Y = static_cast<u16>(ys[i] * 16);
		v.U = static_cast<u16>(xs[i] * 16);
		v.V = static_cast<u16>(ys[i] * 16);
	}
	cfg.rt = rt;
	cfg.ds = ds;
	cfg.tex = tex;
	cfg.pal = nullptr;
	cfg.verts = s_hle_vertices;
	cfg.indices = s_hle_indices;
	cfg.nverts = 4;
	cfg.nindices = 6;
	cfg.indices_per_prim = 3;
	cfg.topology = GSDrawConfig::Topology::Triangle;

	const GSTexture* sized = rt ? rt : ds;
	const int w = sized ? sized->GetWidth() : 1, h = sized ? sized->GetHeight() : 1;
	cfg.scissor = cfg.drawarea = GSRect{0, 0, w, h};
	cfg.blend = GSDrawConfig::BlendState();
	cfg.vs.fst = 1;
	cfg.vs.iip = 1;
	cfg.vs.tme = tex != nullptr;
	cfg.colormask.wrgba = 0xF;
	cfg.depth.ztst = ZTST_ALWAYS;
	cfg.depth.zwe = 0;
	cfg.ps.iip = 1;
	cfg.ps.fst = 1;
	cfg.ps.tfx = tex ? 1 : 4;

	if (tex)
	{
		const float tw = static_cast<float>(tex->GetWidth()), th = static_cast<float>(tex->GetHeight());
		cfg.cb_ps->STScale[0] = cfg.cb_ps->STScale[1] = 1.0f;
		cfg.cb_ps->WH[0] = tw / tex_scale;
		cfg.cb_ps->WH[1] = th / tex_scale;
		// The quad's coordinates reach the shader already normalised to the
		// texture; the shader scales them by the ratio of the GS texture to
		// the source, which is one here.
		cfg.cb_ps->WH[2] = 1.0f;
		cfg.cb_ps->WH[3] = 1.0f;
		cfg.cb_vs.texture_scale[0] = 0.0625f / (tw / tex_scale);
		cfg.cb_vs.texture_scale[1] = 0.0625f / (th / tex_scale);
	}
	const float fw = static_cast<float>(w), fh = static_cast<float>(h);
	cfg.cb_vs.vertex_scale[0] = 2.0f * rt_scale / (16.0f * fw);
	// The devices' clip space has the top row at +1, as their own quads do.
	cfg.cb_vs.vertex_scale[1] = -2.0f * rt_scale / (16.0f * fh);
	cfg.cb_vs.vertex_offset[0] = 1.0f - 1.0f / fw;
	cfg.cb_vs.vertex_offset[1] = -(1.0f - 1.0f / fh);
	return cfg;
}

void GSRendererHW::EndHLEHardwareDraw(bool force_copy_on_hazard)
{
	GSDrawConfig& cfg = draw_config;
	const GSDevice::FeatureSupport& f = g_gs_device->Features();
	GSTexture* copy = nullptr;
	if (cfg.tex && (cfg.tex == cfg.rt || cfg.tex == cfg.ds))
	{
		if (!force_copy_on_hazard && cfg.tex == cfg.rt)
		{
			cfg.ps.tex_is_fb = 1;
			cfg.require_one_barrier = !f.framebuffer_fetch;
			cfg.tex = nullptr;
		}
		else if (!force_copy_on_hazard && cfg.tex == cfg.ds && !cfg.depth.zwe && f.depth_feedback)
		{
			// The bound depth buffer is sampled as it is.
		}
		else
		{
			GSTexture* aliased = cfg.tex;
			copy = g_gs_device->CreateTexture(aliased->GetWidth(), aliased->GetHeight(), 1, aliased->GetFormat(), true);
			if (!copy)
			{
				Log::ErrorFmt("HW: Texture allocation failure in EndHLEHardwareDraw()");
				return;
			}
			const GSRect area{std::max(cfg.drawarea.left, 0), std::max(cfg.drawarea.top, 0),
				std::min(cfg.drawarea.right, aliased->GetWidth()), std::min(cfg.drawarea.bottom, aliased->GetHeight())};
			g_gs_device->CopyRect(aliased, copy, area, static_cast<u32>(area.left), static_cast<u32>(area.top));
			cfg.tex = copy;
		}
	}
	cfg.ps.no_color = cfg.rt == nullptr;
	const bool second = cfg.blend.enable && (UsesSecondOutput(cfg.blend.src_factor) || UsesSecondOutput(cfg.blend.dst_factor) ||
												UsesSecondOutput(cfg.blend.src_factor_alpha) || UsesSecondOutput(cfg.blend.dst_factor_alpha));
	cfg.ps.no_color1 = !second;
	if (cfg.depth.zwe)
		ForgetDepthRangeOf(cfg.ds);
	g_gs_device->RenderHW(cfg);
	if (copy)
		g_gs_device->Recycle(copy);
}

GSRendererHW::VertexScale GSRendererHW::SetupVertexScaleAndOffset(const GSTextureCache::Target* rt, float scale, const GSIntPair& rt_size,
	const GSIntPair& unscaled_size)
{
	GSDrawConfig& cfg = draw_config;
	cfg.vs.tme = draw_uses_texture;
	cfg.vs.fst = Prim().FST;

	const u8 mode = GSConfig.HalfPixelOffsetMode;
	float sx, sy, ox, oy;
	if ((mode < 4 || shuffle_info.kind != 0) && scale > 1.0f)
	{
		const float W = static_cast<float>(rt_size.x), H = static_cast<float>(rt_size.y);
		sx = 2.0f * scale / (16.0f * W);
		sy = 2.0f * scale / (16.0f * H);
		ox = -1.0f / W;
		oy = -1.0f / H;
		(void)rt; // targets keep no adjustment of their own here
		const float t = GetHalfPixelOffsetAdjust();
		if (t > 1.0f)
		{
			ox *= t;
			oy *= t;
		}
	}
	else
	{
		const float W = static_cast<float>(unscaled_size.x), H = static_cast<float>(unscaled_size.y);
		sx = 2.0f / (16.0f * W);
		sy = 2.0f / (16.0f * H);
		if (mode >= 4)
		{
			// Half an upscaled pixel: the first upscaled pixel of each native
			// one is sampled where the GS samples, which is the one a read-back
			// takes and the one textures made of the target are read at.
			ox = -1.0f / (W * scale);
			oy = -1.0f / (H * scale);
			if (mode == 5 && PrimClass() == GS_SPRITE_CLASS && Prim().FST && draw_uses_texture && scale > 1.0f && vertex->tail > 1)
			{
				const GSVertex& v1 = vertex->buffer[1];
				const u32 ofx = static_cast<u32>(Ctx().XYOFFSET.OFX), ofy = static_cast<u32>(Ctx().XYOFFSET.OFY);
				const u32 dx = static_cast<u32>(v1.X) - ofx, dy = static_cast<u32>(v1.Y) - ofy;
				if (dx & 8)
					ox *= static_cast<float>(16 - (dx & 15)) * 0.125f * scale + 1.0f;
				if (dy & 8)
					oy *= static_cast<float>(16 - (dy & 15)) * 0.125f * scale + 1.0f;
			}
		}
		else
		{
			ox = -1.0f / W;
			oy = -1.0f / H;
		}
	}
	VertexScale out{sx, sy};
	if (PrimClass() == GS_POINT_CLASS)
	{
		// A point covers the GS pixel its position rounds to, all of its
		// upscaled pixels: the vertex goes to that pixel's corner, the point's
		// centre half a GS pixel further.
		const s32 ofx = static_cast<s32>(Ctx().XYOFFSET.OFX), ofy = static_cast<s32>(Ctx().XYOFFSET.OFY);
		for (u32 i = 0; i < vertex->tail; i++)
		{
			GSVertex& v = vertex->buffer[i];
			v.X = static_cast<u16>(ofx + (((static_cast<s32>(v.X) - ofx + 8) >> 4) << 4));
			v.Y = static_cast<u16>(ofy + (((static_cast<s32>(v.Y) - ofy + 8) >> 4) << 4));
		}
		ox = -8.0f * sx;
		oy = -8.0f * sy;
	}
	else if (PrimClass() == GS_LINE_CLASS)
	{
		out.line_x = static_cast<s32>(std::lround(8.0f + ox / sx));
		out.line_y = static_cast<s32>(std::lround(8.0f + oy / sy));
	}
	const float ofx = static_cast<float>(Ctx().XYOFFSET.OFX), ofy = static_cast<float>(Ctx().XYOFFSET.OFY);
	cfg.cb_vs.vertex_scale[0] = sx;
	// Mirrored in y: the devices' clip space has the top row at +1.
	cfg.cb_vs.vertex_scale[1] = -sy;
	cfg.cb_vs.vertex_offset[0] = ofx * sx + ox + 1.0f;
	cfg.cb_vs.vertex_offset[1] = -(ofy * sy + oy + 1.0f);
	cfg.vs.iip = !HasUniformVertexColor();
	return out;
}
