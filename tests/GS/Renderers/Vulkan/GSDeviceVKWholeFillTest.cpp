// A draw that fills all of its targets with one colour and depth becomes their
// clear, loaded by the next pass, on lavapipe: no draw call is made for it, and
// the pixels and depths it leaves are those the draw leaves. Any other draw is
// drawn.

#include "VulkanDeviceTestSupport.h"

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Util/GSPerfMon.h"

using Format = GSTexture::Format;

namespace
{
	using VKWholeFill = vktest::VulkanDeviceTest;

	constexpr int W = 32, H = 32;
	constexpr u32 kOld = 0xFF102030u;     // the target before the fill
	constexpr u32 kPassed = 0xFF00FF00u;  // a depth probe that passed
	constexpr u32 kFill = 0x80C86432u;

	struct Geometry
	{
		GSVertex v[4] = {};
		u16 indices[6] = {0, 1, 2, 1, 2, 3};
	};

	// A rectangle in pixels of one colour and depth, as a quad of two triangles.
	Geometry Rect(int l, int t, int r, int b, u32 rgba, u32 z)
	{
		Geometry g;
		const int xs[4] = {l, r, l, r}, ys[4] = {t, t, b, b};
		for (int i = 0; i < 4; i++)
		{
			g.v[i].RGBA_U32 = rgba;
			g.v[i].Q = 1.0f;
			g.v[i].X = static_cast<u16>(xs[i] * 16);
			g.v[i].Y = static_cast<u16>(ys[i] * 16);
			g.v[i].Z = z;
		}
		return g;
	}

	// half_pixel: the GS's sample points, at whole coordinates, on the pixel centres, as the
	// renderer maps them: a rectangle's left and top edges run through the first centres.
	void Config(GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb, GSTexture* rt, GSTexture* ds, const Geometry& g, bool half_pixel = false)
	{
		c.rt = rt;
		c.ds = ds;
		c.verts = g.v;
		c.nverts = 4;
		c.indices = g.indices;
		c.nindices = 6;
		c.indices_per_prim = 6;
		c.topology = GSDrawConfig::Topology::Triangle;
		c.scissor = GSRect{0, 0, W, H};
		c.drawarea = GSRect{0, 0, W, H};
		c.cb_vs.vertex_scale[0] = 2.0f / (16.0f * W);
		c.cb_vs.vertex_scale[1] = -2.0f / (16.0f * H);
		c.cb_vs.vertex_offset[0] = half_pixel ? 1.0f - 1.0f / W : 1.0f;
		c.cb_vs.vertex_offset[1] = half_pixel ? -1.0f + 1.0f / H : -1.0f;
		c.cb_vs.max_depth = 0xFFFFFFFFu;
		c.cb_ps = &cb;
		cb.WH[2] = cb.WH[3] = 1.0f;
		c.ps.tfx = 4;
		c.ps.no_color1 = 1;
		c.colormask.wrgba = 0xF;
		c.depth.ztst = 1; // always
		c.depth.zwe = ds ? 1 : 0;
	}

	TEST_F(VKWholeFill, AFillOfAllItsTargetsIsTheirClearAndAnyOtherDrawIsDrawn)
	{
		struct Case
		{
			const char* name;
			int right;         // of the fill; W is the whole width
			u32 z, max_depth;  // of the fill
			bool half_pixel;
			bool sprite;       // two vertices the vertex shader expands
			void (*change)(GSDrawConfig&);
			bool cleared;      // no draw call is made
		};
		const auto none = [](GSDrawConfig&) {};
		const Case cases[] = {
			{"quad", W, 0x00123456u, 0xFFFFFFFFu, false, false, none, true},
			{"quad on the GS's sample points", W, 0x7FFFFF80u, 0xFFFFFFFFu, true, false, none, true},
			{"sprite", W, 0x00123456u, 0xFFFFFFFFu, false, true, none, true},
			{"depth above the format's", W, 0xFFFFFFFFu, 0x00FFFFFFu, false, false, none, true},
			{"without depth written", W, 0x00123456u, 0xFFFFFFFFu, false, false, [](GSDrawConfig& c) { c.depth.zwe = 0; }, true},
			{"a column short", W - 1, 0x00123456u, 0xFFFFFFFFu, false, false, none, false},
			{"blended", W, 0x00123456u, 0xFFFFFFFFu, false, false,
				[](GSDrawConfig& c) {
					c.blend.enable = 1;
					c.blend.src_factor = 6;  // source alpha
					c.blend.dst_factor = 7;  // one minus source alpha
					c.blend.src_factor_alpha = 14;
					c.blend.dst_factor_alpha = 15;
				},
				false},
			{"alpha corrected", W, 0x00123456u, 0xFFFFFFFFu, false, false, [](GSDrawConfig& c) { c.ps.rta_correction = 1; }, false},
			{"fogged", W, 0x00123456u, 0xFFFFFFFFu, false, false, [](GSDrawConfig& c) { c.ps.fog = 1; }, false},
			{"green masked", W, 0x00123456u, 0xFFFFFFFFu, false, false, [](GSDrawConfig& c) { c.colormask.wrgba = 0xD; }, false},
			{"depth tested", W, 0x00123456u, 0xFFFFFFFFu, false, false, [](GSDrawConfig& c) { c.depth.ztst = 2; }, false},
		};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.name);
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			GSTexture* ds = dev->CreateDepthStencil(W, H);
			dev->ClearRenderTarget(rt, kOld);
			dev->ClearDepth(ds, 0.0f);
			Geometry fill = Rect(0, 0, k.right, H, kFill, k.z);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			Config(c, cb, rt, ds, fill, k.half_pixel);
			c.cb_vs.max_depth = k.max_depth;
			if (k.sprite)
			{
				fill.v[1] = fill.v[3];
				c.nverts = 2;
				c.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
			}
			k.change(c);
			const double calls = g_perfmon.counters[GSPerfMon::DrawCalls];
			dev->RenderHW(c);
			EXPECT_EQ(g_perfmon.counters[GSPerfMon::DrawCalls] - calls, k.cleared ? 0.0 : 1.0);

			// The depth left, probed by depth only: equal passes "greater or equal" on the left
			// half and fails "greater" on the right half.
			const u32 stored = std::min(k.z, k.max_depth);
			for (const bool left : {true, false})
			{
				const Geometry probe = Rect(left ? 0 : W / 2, 0, left ? W / 2 : W, H, kPassed, stored);
				GSDrawConfig p;
				GSDrawConfig::PSConstantBuffer pcb;
				Config(p, pcb, rt, ds, probe);
				p.drawarea = GSRect{left ? 0 : W / 2, 0, left ? W / 2 : W, H};
				p.depth.ztst = left ? 2 : 3;
				p.depth.zwe = 0;
				dev->RenderHW(p);
			}
			// The pixels of the fills whose colour is the vertex's, drawn or cleared: the probes
			// pass over the old depth of 0 everywhere, over the fill's depth on the left half only.
			if (c.blend.enable || c.ps.rta_correction || c.ps.fog || c.colormask.wrgba != 0xF || c.depth.ztst != 1)
			{
				dev->Recycle(rt);
				dev->Recycle(ds);
				continue;
			}
			const std::vector<u32> px = ReadRGBA(rt);
			ASSERT_EQ(px.size(), static_cast<size_t>(W * H));
			int wrong = 0;
			for (int y = 0; y < H; y++)
				for (int x = 0; x < W; x++)
					wrong += px[y * W + x] != (x < k.right && c.depth.zwe && x >= W / 2 ? kFill : kPassed);
			EXPECT_EQ(wrong, 0);
			dev->Recycle(rt);
			dev->Recycle(ds);
		}
	}
} // namespace
