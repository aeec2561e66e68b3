// Hardware draws on lavapipe: small TFX draws read back and compared with a
// per-pixel model of what the GS computes for them.

#include "VulkanDeviceTestSupport.h"
#include "VulkanQuadDraws.h"

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/GSDrawConfig.h"

#include <algorithm>
#include <string_view>
#include <cmath>

using Format = GSTexture::Format;

namespace
{
	using VKDraw = vktest::VulkanDeviceTest;


	constexpr int W = 32, H = 32;

	using vktest::FillConfig;
	using vktest::MakeQuad;
	using vktest::Quad;

	u8 Channel(u32 c, int i)
	{
		return static_cast<u8>(c >> (i * 8));
	}

	struct DrawCase
	{
		const char* name;
		u32 tfx;       // 4: no texture
		bool tcc;
		u32 vertex;    // the vertex colour
		u32 texel;     // the texture's colour
		u32 atst;      // 0 none, 2 GEQUAL
		float aref;
		bool blend;    // source alpha over the target
		u32 expected;  // inside the rectangle
	};

	// Clear colour of the target and a model of each case's result.
	constexpr u32 Clear = 0xFF102030u;

	u32 Modulate(u32 c, u32 t, bool tcc)
	{
		u32 out = 0;
		for (int i = 0; i < 3; i++)
			out |= std::min<u32>(255u, (Channel(c, i) * Channel(t, i)) >> 7) << (i * 8);
		const u32 a = tcc ? std::min<u32>(255u, (Channel(c, 3) * Channel(t, 3)) >> 7) : Channel(c, 3);
		return out | (a << 24);
	}

	// Source alpha as the GS reads it, 0x80 being one, through the second blend source.
	u32 BlendSecondSource(u32 src, u32 dst)
	{
		const float a = Channel(src, 3) / 128.0f;
		u32 out = 0;
		for (int i = 0; i < 3; i++)
			out |= static_cast<u32>(std::lround(std::min(255.0f, Channel(src, i) * a + Channel(dst, i) * (1.0f - a)))) << (i * 8);
		return out | (static_cast<u32>(Channel(src, 3)) << 24);
	}

	u32 BlendOver(u32 src, u32 dst)
	{
		const float a = Channel(src, 3) / 255.0f;
		u32 out = 0;
		for (int i = 0; i < 3; i++)
			out |= static_cast<u32>(std::lround(Channel(src, i) * a + Channel(dst, i) * (1.0f - a))) << (i * 8);
		return out | (static_cast<u32>(std::lround(Channel(src, 3) * 1.0f)) << 24);
	}

	class VKDrawCases : public VKDraw
	{
	protected:
		void RunSmallDraws();
		void RunTargetRead();
		void RunSoftwareBlendAndDATE();
		void RunAlphaFailModes();
		void RunShaderSwitches();
	};

	void VKDrawCases::RunSmallDraws()
	{
		const DrawCase cases[] = {
			{"flat", 4, true, 0x80C86432u, 0, 0, 0, false, 0x80C86432u},
			{"decal", 1, true, 0x80FFFFFFu, 0x40A0B0C0u, 0, 0, false, 0x40A0B0C0u},
			{"decal keeps vertex alpha", 1, false, 0x22FFFFFFu, 0x40A0B0C0u, 0, 0, false, 0x22A0B0C0u},
			{"modulate", 0, true, 0x80406080u, 0x80FF8040u, 0, 0, false, Modulate(0x80406080u, 0x80FF8040u, true)},
			{"alpha test fails", 4, true, 0x30FFFFFFu, 0, 2, 100.0f, false, Clear},
			{"alpha test passes", 4, true, 0x70FFFFFFu, 0, 2, 100.0f, false, 0x70FFFFFFu},
			{"blend over", 4, true, 0x80FF0000u, 0, 0, 0, true, BlendOver(0x80FF0000u, Clear)},
			{"blend by the second source", 4, true, 0x40FF0000u, 0, 0, 0, true, BlendSecondSource(0x40FF0000u, Clear)},
		};
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 4, 4, 1, Format::Color));
		for (const DrawCase& dc : cases)
		{
			SCOPED_TRACE(dc.name);
			const std::vector<u32> texels(16, dc.texel);
			ASSERT_TRUE(tex->Update(tex->GetRect(), texels.data(), 16));
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			dev->ClearRenderTarget(rt, Clear);
			const Quad q = MakeQuad(8, 8, 24, 24, dc.vertex);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.ps.tfx = dc.tfx;
			c.ps.tcc = dc.tcc;
			if (dc.tfx != 4)
			{
				c.tex = tex.get();
				c.vs.tme = 1;
			}
			c.ps.atst = dc.atst;
			cb.FogColor_AREF[3] = dc.aref;
			if (dc.blend)
			{
				const bool second = std::string_view(dc.name) == "blend by the second source";
				c.blend.enable = 1;
				c.blend.src_factor = second ? 10 : 6; // source alpha
				c.blend.dst_factor = second ? 11 : 7; // one minus source alpha
				c.blend.src_factor_alpha = 14; // one
				c.blend.dst_factor_alpha = 15; // zero
			}
			dev->RenderHW(c);
			EXPECT_EQ(c.colclip_mode, GSDrawConfig::ColClipMode::NoModify);
			const std::vector<u32> px = ReadRGBA(rt);
			for (int y = 0; y < H; y++)
			{
				for (int x = 0; x < W; x++)
				{
					const bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
					const u32 want = inside ? dc.expected : Clear;
					const u32 got = px[y * W + x];
					for (int i = 0; i < 4; i++)
						ASSERT_LE(std::abs(int(Channel(got, i)) - int(Channel(want, i))), 1)
							<< x << "," << y << std::hex << " got " << got << " want " << want;
				}
			}
			dev->Recycle(rt);
		}
	}

	// A decal draw whose texture is its own target reads the target back: by a
	// copy without texture barriers, through the feedback loop with them.
	void VKDrawCases::RunTargetRead()
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		std::vector<u32> init(W * H);
		for (int i = 0; i < W * H; i++)
			init[i] = 0xFF000000u | (i * 0x010305u);
		ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
		const Quad q = MakeQuad(8, 8, 24, 24, 0x80808080u);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.ps.tfx = 0; // modulate by 0x80: the target's own colour
		c.ps.tcc = 1;
		c.ps.tex_is_fb = 1;
		c.tex = rt;
		c.vs.tme = 1;
		c.require_one_barrier = true;
		c.drawarea = GSRect{8, 8, 24, 24};
		dev->RenderHW(c);
		EXPECT_EQ(ReadRGBA(rt), init);
		dev->Recycle(rt);
	}

	// Blending in the shader, ((A - B) * C >> 7) + D, and the destination-alpha
	// test on the target's alpha bit, both reading the target while drawing.
	void VKDrawCases::RunSoftwareBlendAndDATE()
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		std::vector<u32> init(W * H);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				init[y * W + x] = x < W / 2 ? 0x00204090u : 0xFF204090u;
		ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
		const u32 src = 0x40C0A080u;
		const Quad q = MakeQuad(0, 0, W, H, src);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.ps.blend_a = 0; // source colour
		c.ps.blend_b = 1; // target colour
		c.ps.blend_c = 0; // source alpha
		c.ps.blend_d = 1; // target colour
		c.ps.date = 5;    // only where the target's alpha bit is clear
		c.require_one_barrier = true;
		dev->RenderHW(c);
		u32 want = Channel(src, 3) << 24;
		for (int i = 0; i < 3; i++)
		{
			const int cs = Channel(src, i), cd = Channel(init[0], i);
			const int v = static_cast<int>(std::floor((cs - cd) * Channel(src, 3) / 128.0)) + cd;
			want |= static_cast<u32>(std::clamp(v, 0, 255)) << (i * 8);
		}
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[4 * W + 4], want) << std::hex << px[4 * W + 4];
		EXPECT_EQ(px[4 * W + 28], 0xFF204090u) << std::hex << px[4 * W + 28];
		dev->Recycle(rt);
	}

	// A failed alpha test that keeps the target's alpha (RGB_ONLY) or its
	// whole colour (ZB_ONLY) reads it back while drawing.
	void VKDrawCases::RunAlphaFailModes()
	{
		for (const u32 afail : {2u, 3u})
		{
			SCOPED_TRACE(afail);
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			const std::vector<u32> init(W * H, 0x11223344u);
			ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
			const Quad q = MakeQuad(0, 0, 16, 16, 0x20C0B0A0u);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.ps.atst = 2; // GEQUAL 0x40: alpha 0x20 fails
			cb.FogColor_AREF[3] = 64.0f;
			c.ps.afail = afail;
			c.require_one_barrier = true;
			dev->RenderHW(c);
			const u32 p = ReadRGBA(rt)[4 * W + 4];
			EXPECT_EQ(p, afail == 2 ? 0x11223344u : 0x11C0B0A0u) << std::hex << p;
			dev->Recycle(rt);
		}
	}

	TEST_F(VKDrawCases, SmallDrawsMatchThePerPixelModel)
	{
		RunSmallDraws();
		RunTargetRead();
		RunSoftwareBlendAndDATE();
		RunAlphaFailModes();
	}

	// Each setting the device can be forced to: the same draws, the same pixels, no validation message.
	TEST_F(VKDrawCases, EachKnobSettingDrawsTheSame)
	{
		struct Knob
		{
			const char* name;
			u8 texture_barriers;
			bool no_framebuffer_fetch;
			uint16_t forced_off;
		};
		const Knob knobs[] = {
			{"texture barriers", 1, false, 0},
			{"texture barriers as pipeline barriers", 1, true, 0},
			{"pipeline barriers without feedback-loop layout", 1, true, VK_OPT_FEEDBACK_LOOP_LAYOUT},
			{"no provoking vertex or line rasterization", 0, false, VK_OPT_PROVOKING_VERTEX | VK_OPT_LINE_RASTERIZATION},
		};
		for (const Knob& k : knobs)
		{
			SCOPED_TRACE(k.name);
			Close();
			GSConfig.OverrideTextureBarriers = k.texture_barriers;
			GSConfig.DisableFramebufferFetch = k.no_framebuffer_fetch;
			GSDeviceVK::s_forced_off_extensions = k.forced_off;
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			EXPECT_EQ(dev->Features().texture_barrier, k.texture_barriers != 0);
			if (k.no_framebuffer_fetch)
			{
				EXPECT_FALSE(dev->Features().framebuffer_fetch);
			}
			RunSmallDraws();
			RunTargetRead();
			RunSoftwareBlendAndDATE();
			RunAlphaFailModes();
			RunShaderSwitches();
			if (HasFailure())
				break;
		}
	}

	// The GS blend, ((A - B) * C >> 7) + D, per channel; C of 128 is one.
	u32 GSBlend(u32 src, u32 dst, int a, int b, int c, int d, int fix, bool round_up = false)
	{
		const int as = Channel(src, 3), ad = Channel(dst, 3);
		const int cv = c == 0 ? as : c == 1 ? ad : fix;
		u32 out = static_cast<u32>(as) << 24;
		for (int i = 0; i < 3; i++)
		{
			const int in[3] = {Channel(src, i), Channel(dst, i), 0};
			const double part = (in[a] - in[b]) * cv / 128.0;
			const int v = static_cast<int>(round_up ? std::ceil(part) : std::floor(part)) + in[d];
			out |= static_cast<u32>(std::clamp(v, 0, 255)) << (i * 8);
		}
		return out;
	}

	enum class Source : u8
	{
		None,
		Columns, // 4 x 4, one colour a column
		Mips,    // 16 x 16 with three levels of their own colour
		Depth,   // a depth texture
	};

	constexpr u32 s_columns[4] = {0xFF0000FFu, 0x8000FF00u, 0x40FF0000u, 0x20A0B0C0u};
	constexpr u32 s_levels[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};

	struct SwitchCase
	{
		const char* name;
		Source source;
		u32 target;   // the target's colour before the draw
		u32 vertex;
		void (*setup)(GSDrawConfig&, GSDrawConfig::PSConstantBuffer&);
		u32 expected; // at the probe, the rectangle's centre unless given
		int probe_x = 12;
		bool palette = false;
		u32 z = 0; // the depth source's integer Z, 0x80000000 unless given
	};

	// A 256-entry palette of distinct colours.
	u32 PaletteEntry(u32 i)
	{
		return (i ^ 0x5Au) | ((255u - i) << 8) | (((i * 3u) & 0xFFu) << 16) | 0x80000000u;
	}

	// A 16-bit GS pixel: five bits a channel and the alpha bit.
	u32 Expand16(u32 v, u8 ta0, u8 ta1)
	{
		return ((v & 0x1Fu) << 3) | (((v >> 5) & 0x1Fu) << 11) | (((v >> 10) & 0x1Fu) << 19) | (static_cast<u32>((v & 0x8000u) ? ta1 : ta0) << 24);
	}
	u32 Pack16(u32 c)
	{
		return (Channel(c, 0) >> 3) | ((Channel(c, 1) >> 3) << 5) | ((Channel(c, 2) >> 3) << 10) | (Channel(c, 3) >= 0x80 ? 0x8000u : 0u);
	}
	// A shuffle of one half of a texel: the 16-bit pixel, modulated, written to both halves.
	u32 Shuffle(u32 texel, bool high, u32 vertex, u8 ta0, u8 ta1)
	{
		const u32 pixel = Expand16(high ? texel >> 16 : texel & 0xFFFFu, ta0, ta1);
		const u32 v = Pack16(Modulate(vertex, pixel, true));
		return v | (v << 16);
	}
	u32 Halves(u32 half)
	{
		return half | (half << 16);
	}

	constexpr u8 ShuffleTA0 = 0x00, ShuffleTA1 = 0x80;
	void ShuffleSetup(GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb)
	{
		c.ps.shuffle = 1;
		c.ps.tfx = 0;
		cb.TA_MaxDepth_Af[0] = ShuffleTA0 / 255.0f;
		cb.TA_MaxDepth_Af[1] = ShuffleTA1 / 255.0f;
	}

	void ShaderBlend(GSDrawConfig& c, int a, int b, int cc, int d)
	{
		c.ps.blend_a = a;
		c.ps.blend_b = b;
		c.ps.blend_c = cc;
		c.ps.blend_d = d;
		c.require_one_barrier = b == 1 || d == 1 || a == 1 || cc == 1;
	}

	void HardwareBlend(GSDrawConfig& c, u32 op, u32 src, u32 dst)
	{
		c.blend.enable = 1;
		c.blend.op = op;
		c.blend.src_factor = src;
		c.blend.dst_factor = dst;
		c.blend.src_factor_alpha = 14;
		c.blend.dst_factor_alpha = 15;
	}

	// Switches of the pixel shader, each drawn over a 16 x 16 rectangle and
	// compared with what the GS would write.
	void VKDrawCases::RunShaderSwitches()
	{
		const SwitchCase cases[] = {
			{"the subtracted part rounds up", Source::None, 0, 0x40FF7F01u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { ShaderBlend(c, 0, 2, 0, 2), c.ps.round_inv = 1; },
				GSBlend(0x40FF7F01u, 0, 0, 2, 0, 2, 0, true)},
			{"per-pixel blending leaves a low alpha unblended", Source::None, 0xFF204090u, 0x40C0A080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { ShaderBlend(c, 0, 1, 0, 1), c.ps.pabe = 1; }, 0x40C0A080u},
			{"per-pixel blending blends a high alpha", Source::None, 0xFF204090u, 0x90C0A080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { ShaderBlend(c, 0, 1, 0, 1), c.ps.pabe = 1; },
				GSBlend(0x90C0A080u, 0xFF204090u, 0, 1, 0, 1, 0)},
			// Antialiasing without coverage: every pixel covered, alpha 0x80 blended and written.
			{"a fixed alpha of one", Source::None, 0xFF204090u, 0x40402010u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { ShaderBlend(c, 0, 2, 0, 1), c.ps.fixed_one_a = 1; },
				GSBlend(0x80402010u, 0xFF204090u, 0, 2, 0, 1, 0)},
			{"FIX comes over 128", Source::None, 0xFF204090u, 0x80C0A080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShaderBlend(c, 0, 1, 2, 1), cb.TA_MaxDepth_Af[3] = 0x40 / 128.0f; },
				GSBlend(0x80C0A080u, 0xFF204090u, 0, 1, 2, 1, 0x40)},
			{"a 24-bit frame reads alpha one", Source::None, 0x00204090u, 0x80C0A080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { ShaderBlend(c, 0, 1, 1, 1), c.ps.dst_fmt = 1; }, 0x80C0A080u},
			{"a 16-bit frame keeps five bits and the alpha bit", Source::None, 0, 0x90FF7F0Fu,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.dst_fmt = 2; }, 0x80F87808u},
			{"Cd * (1 + As) in hardware", Source::None, 0xFF404040u, 0x40102030u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 0, 2, 4), c.ps.blend_hw = 1; }, 0x40606060u},
			{"Cd * As past one in hardware", Source::None, 0xFF404040u, 0xC0102030u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 0, 2, 4), c.ps.blend_hw = 2; }, 0xC0606060u},
			{"Cd * Af past one in hardware", Source::None, 0xFF404040u, 0x20102030u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) {
					HardwareBlend(c, 0, 2, 4), c.ps.blend_hw = 2, c.ps.blend_c = 2, cb.TA_MaxDepth_Af[3] = 0xC0 / 128.0f;
				},
				0x20606060u},
			{"Cs * Ad in hardware", Source::None, 0x40FFFFFFu, 0x80402010u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 0, 8, 15), c.ps.blend_hw = 3; },
				GSBlend(0x80402010u, 0x40FFFFFFu, 0, 2, 1, 2, 0)},
			{"a high alpha mixed with the hardware's subtraction", Source::None, 0xFF202020u, 0xC0402010u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) {
					ShaderBlend(c, 0, 2, 0, 2), HardwareBlend(c, 1, 14, 4), c.ps.blend_mix = 1, c.ps.blend_hw = 1;
				},
				GSBlend(0xC0402010u, 0xFF202020u, 0, 1, 0, 1, 0)},
			{"the texture-coordinate offset", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { c.ps.tcoffsethack = 1, cb.TCOffsetHack[0] = 0.25f; }, s_columns[2]},
			{"the GS's own level of detail", Source::Mips, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) {
					c.ps.manual_lod = 1, c.sampler.key = 0x2C;
					const float lod[4] = {1.0f, 1.0f, 0.0f, 2.0f};
					std::copy(std::begin(lod), std::end(lod), cb.LODParams);
				},
				s_levels[1]},
			// Texels 1 and 2 under pixel 15; region repeat with mask 1 makes texel 2 texel 0.
			// Weight 6/16 of texel 0, each step rounding down as the GS's does.
			{"bilinear filtering wraps each texel", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) {
					c.ps.ltf = 1, c.ps.wms = 3, c.ps.wmt = 1;
					const float minmax[4] = {1.0f, 3.0f, 0.0f, 0.0f};
					std::copy(std::begin(minmax), std::end(minmax), cb.MinMax);
				},
				0xAF009F5Fu, 15},
			// A source whose alpha is stored with 0x80 as one reads 0xFF as 0x80, 0x80 as 0x40.
			{"a source of corrected alpha read at the GS's scale", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.rta_source_correction = 1; }, 0x800000FFu, 9},
			{"a source of corrected alpha of one half", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.rta_source_correction = 1; }, 0x4000FF00u},
			{"a corrected alpha fetched as the index", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.rta_source_correction = 1, c.ps.channel = 4; }, 0x40404040u},
			{"the green channel fetched", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.channel = 2; }, 0xFFFFFFFFu},
			{"the alpha channel fetched", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.channel = 4; }, 0x80808080u},
			{"a 32-bit depth read as colour", Source::Depth, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.depth_fmt = 1; }, 0x80000000u},
			{"a 16-bit depth read as colour", Source::Depth, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.depth_fmt = 2; }, 0x80080808u, 12, false, 0x8421},
			// Shuffles: column 0 is 0xFF0000FF, column 1 0x8000FF00, column 3 0x20A0B0C0.
			{"a shuffle of the low half, modulated", Source::Columns, 0, 0x80404040u, ShuffleSetup,
				Shuffle(s_columns[1], false, 0x80404040u, ShuffleTA0, ShuffleTA1)},
			{"a shuffle of the high half", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShuffleSetup(c, cb), c.ps.process_ba = 1; },
				Shuffle(s_columns[0], true, 0x80808080u, ShuffleTA0, ShuffleTA1), 9},
			{"a shuffle written to the low half only", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShuffleSetup(c, cb), c.ps.write_rg = 1; },
				Shuffle(s_columns[0], false, 0x80808080u, ShuffleTA0, ShuffleTA1) & 0xFFFFu, 9},
			{"a half copied over the other keeps its bytes", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShuffleSetup(c, cb), c.ps.tfx = 1, c.ps.shuffle_same = 1, c.ps.process_ba = 1; },
				Halves(s_columns[3] >> 16), 21},
			{"a half moved across keeps its bytes", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShuffleSetup(c, cb), c.ps.tfx = 1, c.ps.shuffle_across = 1; },
				Halves(s_columns[3] & 0xFFFFu), 21},
			{"a real 16-bit source packed into both halves", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) { ShuffleSetup(c, cb), c.ps.tfx = 1, c.ps.real16src = 1; },
				Halves(Pack16(s_columns[1]))},
			{"each colour channel through the palette", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.channel = 5, c.ps.pal_fmt = 1; },
				(PaletteEntry(0) & 0xFFu) | (PaletteEntry(0xFF) & 0xFF00u) | (PaletteEntry(0) & 0xFF0000u) | 0xFF000000u, 12, true},
			{"the colour channels without a palette", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.channel = 5; }, (s_columns[2] & 0xFFFFFFu) | 0xFF000000u, 17},
			{"green and blue bits make the index", Source::Columns, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) {
					c.ps.channel = 6, c.ps.pal_fmt = 1;
					const s32 shuffle[4] = {0xF0, 0, 0x0F, 4}; // blue mask and shift, green mask and shift
					std::copy(std::begin(shuffle), std::end(shuffle), cb.ChannelShuffle);
				},
				PaletteEntry(0xAB), 21, true},
			{"a depth's low byte through the palette, its high byte into green", Source::Depth, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.depth_palette_low = 1, c.ps.pal_fmt = 1; },
				(PaletteEntry(0xF0) & ~0xFF00u) | ((((PaletteEntry(0xF0) >> 8) & 0xFFu) + 2 * 36) << 8), 12, true, 0x02F0},
			{"a depth's high byte through the palette", Source::Depth, 0, 0x80808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { c.ps.depth_palette_high = 1, c.ps.pal_fmt = 1; }, PaletteEntry(0x56), 12,
				true, 0x5612},
			// Halves for a second pass that doubles.
			{"Cd * (1 + As) halved", Source::None, 0xFF404040u, 0x40102030u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 0, 2, 4), c.ps.blend_hw = 4; }, 0x40303030u},
			{"Cs * As + Cd * (1 - As) halved with As past one", Source::None, 0xFF404040u, 0xC0808080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 1, 14, 4), c.ps.blend_hw = 5; },
				(GSBlend(0xC0808080u, 0xFF404040u, 0, 1, 0, 1, 0) >> 1 & 0x007F7F7Fu) | 0xC0000000u},
			{"Cd * As + Cs * (1 - As) halved with As past one", Source::None, 0xFF808080u, 0xC0404040u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) { HardwareBlend(c, 2, 14, 4), c.ps.blend_hw = 6; },
				(GSBlend(0xC0404040u, 0xFF808080u, 1, 0, 0, 0, 0) >> 1 & 0x007F7F7Fu) | 0xC0000000u},
			{"a mixed blend whose D the hardware adds drops C past one", Source::None, 0xFF202020u, 0xC0402010u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer&) {
					ShaderBlend(c, 0, 2, 0, 2), HardwareBlend(c, 0, 14, 14), c.ps.blend_mix = 1, c.ps.blend_hw = 2;
				},
				0xC0604030u},
			{"a mixed blend subtracting Cd * FIX in hardware", Source::None, 0xFF202020u, 0x80C0A080u,
				[](GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb) {
					ShaderBlend(c, 0, 2, 2, 2), HardwareBlend(c, 1, 14, 4), c.ps.blend_mix = 1, c.ps.blend_hw = 3;
					cb.TA_MaxDepth_Af[3] = 0x40 / 128.0f;
				},
				GSBlend(0x80C0A080u, 0xFF202020u, 0, 1, 2, 2, 0x40)},
		};
		std::unique_ptr<GSTexture> columns(dev->CreateSurface(GSTexture::Type::Texture, 4, 4, 1, Format::Color));
		std::vector<u32> texels(16);
		for (int i = 0; i < 16; i++)
			texels[i] = s_columns[i % 4];
		ASSERT_TRUE(columns->Update(columns->GetRect(), texels.data(), 16));
		std::unique_ptr<GSTexture> palette(dev->CreateSurface(GSTexture::Type::Texture, 256, 1, 1, Format::Color));
		std::vector<u32> entries(256);
		for (u32 i = 0; i < 256; i++)
			entries[i] = PaletteEntry(i);
		ASSERT_TRUE(palette->Update(palette->GetRect(), entries.data(), 256 * 4));
		std::unique_ptr<GSTexture> mips(dev->CreateSurface(GSTexture::Type::Texture, 16, 16, 3, Format::Color));
		for (int l = 0; l < 3; l++)
		{
			const int sz = 16 >> l;
			const std::vector<u32> px(sz * sz, s_levels[l]);
			ASSERT_TRUE(mips->Update(GSRect{0, 0, sz, sz}, px.data(), sz * 4, l));
		}
		for (const SwitchCase& sc : cases)
		{
			SCOPED_TRACE(sc.name);
			GSTexture* depth = nullptr;
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			const std::vector<u32> init(W * H, sc.target);
			ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
			const Quad q = MakeQuad(8, 8, 24, 24, sc.vertex);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			if (sc.source != Source::None)
			{
				c.ps.tfx = 1;
				c.ps.tcc = 1;
				c.vs.tme = 1;
				c.tex = sc.source == Source::Columns ? columns.get() : mips.get();
			}
			if (sc.source == Source::Depth)
			{
				// 0x80000000 as a 32-bit Z; its low half 0x8421 as RGB5A1 in the 16-bit case.
				depth = dev->CreateDepthStencil(4, 4);
				dev->ClearDepth(depth, sc.z ? static_cast<float>(sc.z) * 0x1p-32f : 0.5f);
				c.tex = depth;
			}
			if (sc.palette)
				c.pal = palette.get();
			sc.setup(c, cb);
			dev->RenderHW(c);
			const u32 got = ReadRGBA(rt)[12 * W + sc.probe_x];
			const u32 want = sc.expected;
			// The shader's integer steps are exact; the hardware blend may round either way.
			const int tolerance = c.blend.enable ? 1 : 0;
			for (int i = 0; i < 4; i++)
				EXPECT_LE(std::abs(int(Channel(got, i)) - int(Channel(want, i))), tolerance) << std::hex << "got " << got << " want " << want;
			dev->Recycle(rt);
			if (depth)
				dev->Recycle(depth);
		}
	}

	TEST_F(VKDrawCases, ShaderSwitchesMatchThePerPixelModel)
	{
		RunShaderSwitches();
	}

	// The depth test in the shader reads the bound depth as an input attachment:
	// strips of GEQUAL and GREATER against a depth of one half.
	TEST_F(VKDraw, ShaderDepthTestKeepsOnlyTheNearerPixels)
	{
		struct Knob
		{
			const char* name;
			bool no_framebuffer_fetch;
			uint16_t forced_off;
		};
		const Knob knobs[] = {{"framebuffer fetch", false, 0}, {"pipeline barriers", true, VK_OPT_FEEDBACK_LOOP_LAYOUT}};
		struct Strip
		{
			u32 ztst;
			u32 z;
			bool drawn;
		};
		const Strip strips[] = {{2, 0x40000000u, false}, {2, 0x80000000u, true}, {3, 0x80000000u, false}, {3, 0xC0000000u, true}};
		for (const Knob& k : knobs)
		{
			SCOPED_TRACE(k.name);
			Close();
			GSConfig.OverrideTextureBarriers = 1;
			GSConfig.DisableFramebufferFetch = k.no_framebuffer_fetch;
			GSDeviceVK::s_forced_off_extensions = k.forced_off;
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			GSTexture* ds = dev->CreateDepthStencil(W, H);
			dev->ClearRenderTarget(rt, 0);
			dev->ClearDepth(ds, 0.5f);
			for (int i = 0; i < 4; i++)
			{
				const Quad q = MakeQuad(i * 8, 0, i * 8 + 8, H, 0xFF00FF00u, strips[i].z);
				GSDrawConfig c;
				GSDrawConfig::PSConstantBuffer cb;
				FillConfig(c, cb, rt, q);
				c.ds = ds;
				c.depth.ztst = 1;
				c.ps.ztst = strips[i].ztst;
				c.require_one_barrier = true;
				dev->RenderHW(c);
			}
			const std::vector<u32> px = ReadRGBA(rt);
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(px[16 * W + i * 8 + 4], strips[i].drawn ? 0xFF00FF00u : 0u) << i;
			dev->Recycle(rt);
			dev->Recycle(ds);
		}
	}

	// The shader's depth: clamped to the format's largest value, floored to the GS's integer Z.
	TEST_F(VKDraw, ShaderDepthIsClampedAndFloored)
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		for (const bool floor_z : {false, true})
		{
			SCOPED_TRACE(floor_z);
			dev->ClearDepth(ds, 0.0f);
			Quad q = MakeQuad(8, 8, 24, 24, 0xFFFFFFFFu, 0x80000000u);
			if (floor_z)
			{
				// Z runs from 0 to 48 down the rectangle: 1.5 past a step at each pixel centre.
				q.v[0].Z = q.v[1].Z = 0;
				q.v[2].Z = q.v[3].Z = 48;
			}
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.ds = ds;
			c.depth.ztst = 1;
			c.depth.zwe = 1;
			c.ps.zclamp = !floor_z;
			c.ps.zfloor = floor_z;
			cb.TA_MaxDepth_Af[2] = 0.25f;
			dev->RenderHW(c);
			const std::vector<u8> depth = Read(ds, ds->GetRect());
			for (int y = 8; y < 24; y++)
			{
				float z;
				std::memcpy(&z, &depth[(y * W + 12) * 4], 4);
				if (floor_z)
					ASSERT_EQ(z * 0x1p32f, std::floor((y - 8 + 0.5f) * 3.0f)) << y;
				else
					ASSERT_EQ(z, 0.25f) << y;
			}
		}
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// The depth test keeps the nearer of two overlapping rectangles.
	TEST_F(VKDraw, DepthTestKeepsTheNearerRectangle)
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		dev->ClearRenderTarget(rt, 0);
		dev->ClearDepth(ds, 0.0f);
		const Quad near_quad = MakeQuad(0, 0, 16, 16, 0xFF0000FFu, 0x80000000u);
		const Quad far_quad = MakeQuad(8, 8, 24, 24, 0xFF00FF00u, 0x40000000u);
		for (const Quad* q : {&near_quad, &far_quad})
		{
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, *q);
			c.ds = ds;
			c.depth.ztst = 2; // greater or equal
			c.depth.zwe = 1;
			dev->RenderHW(c);
		}
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[4 * W + 4], 0xFF0000FFu);
		EXPECT_EQ(px[12 * W + 12], 0xFF0000FFu) << "the overlap stays with the nearer one";
		EXPECT_EQ(px[20 * W + 20], 0xFF00FF00u);
		EXPECT_EQ(px[28 * W + 28], 0u);
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// Destination alpha by stencil: only pixels whose alpha passes DATM are drawn.
	TEST_F(VKDraw, StencilDestinationAlphaDrawsWhereDATMPasses)
	{
		// Framebuffer fetch takes the stencil away; without it every device here has one.
		Close();
		GSConfig.DisableFramebufferFetch = true;
		ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
		ASSERT_FALSE(dev->Features().framebuffer_fetch);
		ASSERT_TRUE(dev->Features().stencil_buffer);
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		// Left half alpha 0, right half alpha 0xFF.
		std::vector<u32> init(W * H);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				init[y * W + x] = x < W / 2 ? 0x00000000u : 0xFF000000u;
		ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
		dev->ClearDepth(ds, 0.0f);
		const Quad q = MakeQuad(0, 0, W, H, 0x80FFFFFFu);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.ds = ds;
		c.destination_alpha = GSDrawConfig::DestinationAlphaMode::Stencil;
		c.datm = 0; // pixels with alpha bit 0 pass
		c.depth.date = 1;
		dev->RenderHW(c);
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[4 * W + 4], 0x80FFFFFFu);
		EXPECT_EQ(px[4 * W + 28], 0xFF000000u);
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// Samplers without the LOD clamp reach the small levels (max LOD 1000, not
	// 0.25): a 16 x 16 texture drawn over 4 x 4 pixels samples its level 2.
	TEST_F(VKDraw, TrilinearSamplersReachTheSmallLevelsUnlessClamped)
	{
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 16, 16, 3, Format::Color));
		const u32 level_colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
		for (int l = 0; l < 3; l++)
		{
			const int s = 16 >> l;
			const std::vector<u32> px(s * s, level_colours[l]);
			ASSERT_TRUE(tex->Update(GSRect{0, 0, s, s}, px.data(), s * 4, l));
		}
		for (const u8 sel : {u8(0x2C), u8(0x6C)})
		{
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			const Quad q = MakeQuad(0, 0, 4, 4, 0x80808080u);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.ps.tfx = 1;
			c.ps.tcc = 1;
			c.ps.iip = 1;
			c.tex = tex.get();
			c.vs.tme = 1;
			c.sampler.key = sel;
			dev->RenderHW(c);
			const u32 p = ReadRGBA(rt)[1 * W + 1];
			if (sel == 0x2C)
				EXPECT_GT(Channel(p, 2), 200) << std::hex << p;
			else
				EXPECT_GT(Channel(p, 0), 150) << std::hex << p;
			dev->Recycle(rt);
		}
	}

	// Destination alpha by primitive tracking gives the stencil's answer.
	TEST_F(VKDraw, PrimitiveTrackingDestinationAlphaMatchesTheStencil)
	{
		if (!dev->Features().primitive_id)
			GTEST_SKIP() << "no primitive ID";
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		std::vector<u32> init(W * H);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				init[y * W + x] = x < W / 2 ? 0x00000000u : 0xFF000000u;
		ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
		const Quad q = MakeQuad(0, 0, W, H, 0x80FFFFFFu);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.destination_alpha = GSDrawConfig::DestinationAlphaMode::PrimIDTracking;
		c.datm = 0;
		c.ps.date = 1;
		dev->RenderHW(c);
		EXPECT_EQ(c.ps.date, 3u);
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[4 * W + 4], 0x80FFFFFFu);
		EXPECT_EQ(px[4 * W + 28], 0xFF000000u);
		dev->Recycle(rt);
	}

	// Colour clip off: sums past 255 wrap, through the 16-bit colour-clip target.
	TEST_F(VKDraw, ColourClipWrapsAdditiveBlends)
	{
		// Cs + Cd, and Cd * (1 + As) with the shader writing one as the source factor:
		// a factor, not a colour, on the colour-clip target too.
		for (const bool factor : {false, true})
		for (const bool colclip : {false, true})
		{
			SCOPED_TRACE(testing::Message() << (factor ? "Cd * (1 + As)" : "Cs + Cd") << (colclip ? " colour clip" : ""));
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			const std::vector<u32> init(W * H, 0xFF808080u);
			ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), W * 4));
			const Quad q = MakeQuad(8, 8, 24, 24, 0x80808080u);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.drawarea = GSRect{8, 8, 24, 24};
			c.blend.enable = 1;
			c.blend.src_factor = 14; // one
			c.blend.dst_factor = 14; // one
			c.blend.src_factor_alpha = 15;
			c.blend.dst_factor_alpha = 14;
			c.colormask.wrgba = 7;
			if (factor)
			{
				c.blend.src_factor = 2; // Cd
				c.blend.dst_factor = 4; // As through the second source
				c.ps.blend_hw = 1;
			}
			if (colclip)
			{
				c.ps.colclip_hw = 1;
				c.colclip_mode = GSDrawConfig::ColClipMode::ConvertAndResolve;
			}
			dev->RenderHW(c);
			EXPECT_EQ(c.colclip_mode, GSDrawConfig::ColClipMode::NoModify);
			EXPECT_EQ(dev->GetColorClipTexture(), nullptr);
			const std::vector<u32> px = ReadRGBA(rt);
			EXPECT_EQ(px[12 * W + 12], colclip ? 0xFF000000u : 0xFFFFFFFFu) << std::hex << px[12 * W + 12];
			EXPECT_EQ(px[2 * W + 2], 0xFF808080u);
			dev->Recycle(rt);
		}
	}

	// Sprites expanded in the vertex shader from their two corners.
	TEST_F(VKDraw, SpritesExpandFromTheirCorners)
	{
		if (!dev->Features().vs_expand)
			GTEST_SKIP() << "no vertex-shader expansion";
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		const Quad q = MakeQuad(4, 4, 12, 12, 0xFF00FF00u);
		const GSVertex corners[2] = {q.v[0], q.v[3]};
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.verts = corners;
		c.nverts = 2;
		c.nindices = 6;
		c.indices = nullptr;
		c.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite);
		dev->RenderHW(c);
		const std::vector<u32> px = ReadRGBA(rt);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				ASSERT_EQ(px[y * W + x], (x >= 4 && x < 12 && y >= 4 && y < 12) ? 0xFF00FF00u : 0u) << x << "," << y;
		dev->Recycle(rt);
	}

	// A draw with only a depth target writes depth, and a line draw its row.
	TEST_F(VKDraw, DepthOnlyAndLineDraws)
	{
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		dev->ClearDepth(ds, 0.0f);
		const Quad q = MakeQuad(0, 0, 16, 16, 0xFFFFFFFFu, 0x80000000u);
		{
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, nullptr, q);
			c.ds = ds;
			c.depth.ztst = 1;
			c.depth.zwe = 1;
			c.colormask.wrgba = 0;
			dev->RenderHW(c);
		}
		const std::vector<u8> depth = Read(ds, ds->GetRect());
		float inside, outside;
		std::memcpy(&inside, &depth[(4 * W + 4) * 4], 4);
		std::memcpy(&outside, &depth[(20 * W + 20) * 4], 4);
		EXPECT_FLOAT_EQ(inside, 0.5f);
		EXPECT_FLOAT_EQ(outside, 0.0f);

		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		Quad line = MakeQuad(2, 10, 30, 10, 0xFF00FFFFu);
		line.indices[0] = 0;
		line.indices[1] = 1;
		// Pixel centres: the line runs along row 10.
		line.v[0].Y = line.v[1].Y = 10 * 16 + 8;
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, line);
		c.topology = GSDrawConfig::Topology::Line;
		c.nindices = 2;
		c.indices_per_prim = 2;
		dev->RenderHW(c);
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[10 * W + 16], 0xFF00FFFFu);
		EXPECT_EQ(px[20 * W + 16], 0u);
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// A colour-only draw after a colour-and-depth one into the same targets
	// keeps the render pass open and leaves the depth alone.
	TEST_F(VKDraw, ADrawLackingTheDepthTargetKeepsThePassOpen)
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		dev->ClearRenderTarget(rt, 0);
		dev->ClearDepth(ds, 0.0f);
		const Quad a = MakeQuad(0, 0, 16, 16, 0xFF0000FFu, 0x80000000u);
		const Quad b = MakeQuad(8, 8, 24, 24, 0xFF00FF00u);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, a);
		c.ds = ds;
		c.depth.ztst = 1;
		c.depth.zwe = 1;
		dev->RenderHW(c);
		const VkRenderPass open = dev->GetCurrentRenderPass();
		ASSERT_NE(open, VK_NULL_HANDLE);
		GSDrawConfig d;
		GSDrawConfig::PSConstantBuffer db;
		FillConfig(d, db, rt, b);
		d.depth.ztst = 0;
		const double passes = g_perfmon.counters[GSPerfMon::RenderPasses];
		dev->RenderHW(d);
		EXPECT_EQ(dev->GetCurrentRenderPass(), open);
		EXPECT_EQ(g_perfmon.counters[GSPerfMon::RenderPasses], passes);
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[4 * W + 4], 0xFF0000FFu);
		EXPECT_EQ(px[12 * W + 12], 0xFF00FF00u);
		EXPECT_EQ(px[20 * W + 20], 0xFF00FF00u);
		const std::vector<u8> depth = Read(ds, ds->GetRect());
		float z;
		std::memcpy(&z, &depth[(20 * W + 20) * 4], 4);
		EXPECT_EQ(z, 0.0f);
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// Region clamp holds the coordinates inside the region, region repeat masks them.
	TEST_F(VKDraw, RegionWrapModesKeepTexturesInTheirRegion)
	{
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 4, 4, 1, Format::Color));
		std::vector<u32> texels(16);
		for (int i = 0; i < 16; i++)
			texels[i] = (i % 4) < 2 ? 0xFF0000FFu : 0xFFFF0000u;
		ASSERT_TRUE(tex->Update(tex->GetRect(), texels.data(), 16));
		struct WrapCase
		{
			u32 wms;
			float minmax[4];
		};
		// Clamp to the left half; repeat with mask 1 and no fixed bits.
		const WrapCase cases[] = {{2, {0.0f, 0.0f, 0.25f, 1.0f}}, {3, {1.0f, 3.0f, 0.0f, 0.0f}}};
		for (const WrapCase& wc : cases)
		{
			SCOPED_TRACE(wc.wms);
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			const Quad q = MakeQuad(0, 0, 16, 16, 0x80808080u);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.ps.tfx = 1;
			c.ps.tcc = 1;
			c.ps.iip = 1;
			c.ps.wms = wc.wms;
			std::copy(std::begin(wc.minmax), std::end(wc.minmax), cb.MinMax);
			c.tex = tex.get();
			c.vs.tme = 1;
			dev->RenderHW(c);
			const std::vector<u32> px = ReadRGBA(rt);
			for (int x = 0; x < 16; x++)
				ASSERT_EQ(px[2 * W + x], 0xFF0000FFu) << x;
			dev->Recycle(rt);
		}
	}

	// A point draw lights the pixel under the point, with the point size the constants give.
	TEST_F(VKDraw, PointsDrawTheirPixel)
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		Quad q = MakeQuad(20, 20, 20, 20, 0xFFFF00FFu);
		q.v[0].X = q.v[0].Y = 20 * 16 + 8;
		q.indices[0] = 0;
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.topology = GSDrawConfig::Topology::Point;
		c.nverts = 1;
		c.nindices = 1;
		c.indices_per_prim = 1;
		c.cb_vs.point_size[0] = c.cb_vs.point_size[1] = 1.0f;
		dev->RenderHW(c);
		const std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[20 * W + 20], 0xFFFF00FFu);
		EXPECT_EQ(px[20 * W + 22], 0u);
		dev->Recycle(rt);
	}

	TEST_F(VKDraw, PipelinesAreMadeOncePerKey)
	{
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		const Quad q = MakeQuad(0, 0, 8, 8, 0xFFFFFFFFu);
		for (int i = 0; i < 3; i++)
		{
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			dev->RenderHW(c);
		}
		EXPECT_EQ(dev->GetTFXPipelineCount(), 1u);
		dev->Recycle(rt);
	}
} // namespace

namespace
{
	// Triangles and lines expanded by the vertex shader. Antialiased, their alpha
	// is their coverage, 0x80 inside, falling off across a one-pixel fringe.
	TEST_F(VKDraw, ExpandedPrimitivesCoverTheirPixels)
	{
		Close();
		GSConfig.OverrideTextureBarriers = 1;
		GSConfig.DeviceOptionBit = true;
		ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
		if (!dev->Features().vs_expand)
			GTEST_SKIP() << "no vertex-shader expansion";
		auto alpha = [](u32 p) { return static_cast<int>(p >> 24); };

		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		dev->ClearRenderTarget(rt, 0);
		Quad tri = MakeQuad(4, 4, 28, 28, 0xFF00FF00u);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, tri);
		c.nindices = 3;
		c.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::TriangleAA1);
		c.ps.aa1 = 2;
		// Half a pixel, as the renderer passes it.
		c.cb_vs.point_size[0] = 1.0f / W;
		c.cb_vs.point_size[1] = 1.0f / H;
		dev->RenderHW(c);
		std::vector<u32> px = ReadRGBA(rt);
		EXPECT_EQ(px[8 * W + 8], 0x8000FF00u) << std::hex << px[8 * W + 8];
		// Half a pixel above the top edge and left of the left edge: half covered.
		for (const u32 p : {px[3 * W + 12], px[12 * W + 3]})
		{
			EXPECT_NEAR(alpha(p), 64, 3) << std::hex << p;
			EXPECT_EQ(p & 0xFFFFFFu, 0x00FF00u) << std::hex << p;
		}
		// Past the fringe, and beyond the long edge, nothing is drawn.
		EXPECT_EQ(px[1 * W + 12], 0u);
		EXPECT_EQ(px[20 * W + 20], 0u);

		// A line on a pixel boundary covers the rows on both sides by half.
		dev->ClearRenderTarget(rt, 0);
		Quad line = MakeQuad(2, 10, 30, 10, 0xFF0000FFu);
		const u16 quad[6] = {0, 1, 6, 1, 6, 7};
		std::copy(std::begin(quad), std::end(quad), line.indices);
		GSDrawConfig l;
		GSDrawConfig::PSConstantBuffer lcb;
		FillConfig(l, lcb, rt, line);
		l.nverts = 2;
		l.indices_per_prim = 6;
		l.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::LineAA1);
		l.ps.aa1 = 1;
		l.cb_vs.point_size[0] = 1.0f / W;
		l.cb_vs.point_size[1] = 1.0f / H;
		l.cb_vs.line_aa1_width = 1.0f;
		lcb.LineCovScale = 1.0f;
		dev->RenderHW(l);
		px = ReadRGBA(rt);
		for (const int y : {9, 10})
		{
			EXPECT_NEAR(alpha(px[y * W + 16]), 64, 3) << y << std::hex << " " << px[y * W + 16];
			EXPECT_EQ(px[y * W + 16] & 0xFFFFFFu, 0x0000FFu);
		}
		EXPECT_EQ(px[8 * W + 16], 0u);
		EXPECT_EQ(px[11 * W + 16], 0u);

		// Without antialiasing, a line through pixel centres one pixel wide: its row alone.
		dev->ClearRenderTarget(rt, 0);
		line.v[0].Y = line.v[1].Y = 10 * 16 + 8;
		l.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Line);
		l.ps.aa1 = 0;
		l.cb_vs.point_size[0] = 1.0f / W;
		l.cb_vs.point_size[1] = 1.0f / H;
		dev->RenderHW(l);
		px = ReadRGBA(rt);
		for (int x = 2; x < 30; x++)
		{
			ASSERT_EQ(px[10 * W + x], 0xFF0000FFu) << x;
			ASSERT_EQ(px[9 * W + x] | px[11 * W + x], 0u) << x;
		}
		dev->Recycle(rt);
	}

	// The texture cache moves data within one target when the device can copy
	// between regions of one image: Vulkan can, depth included.
	TEST_F(VKDraw, DepthCopiesWithinOneTarget)
	{
		EXPECT_FALSE(dev->Features().no_copy_within_texture);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		dev->ClearDepth(ds, 0.25f);
		const Quad q = MakeQuad(0, 0, 8, 8, 0xFFFFFFFFu, 0x80000000u);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, nullptr, q);
		c.ds = ds;
		c.depth.zwe = 1;
		c.colormask.wrgba = 0;
		dev->RenderHW(c);
		dev->CopyRect(ds, ds, GSRect{0, 0, 16, 8}, 16, 24);
		const std::vector<u8> bytes = Read(ds, ds->GetRect());
		for (int y = 0; y < H; y++)
		{
			for (int x = 0; x < W; x++)
			{
				float z;
				std::memcpy(&z, &bytes[(y * W + x) * 4], 4);
				const bool drawn = x < 8 && y < 8;
				const bool copied_drawn = x >= 16 && x < 24 && y >= 24;
				ASSERT_EQ(z, (drawn || copied_drawn) ? 0.5f : 0.25f) << x << "," << y;
			}
		}
		dev->Recycle(ds);
	}

	// A colour texture holding depth writes its four bytes as the draw's Z.
	TEST_F(VKDraw, AColourTextureOfDepthWritesItsBytesAsZ)
	{
		std::unique_ptr<GSTexture> tex(dev->CreateSurface(GSTexture::Type::Texture, 4, 4, 1, Format::Color));
		const std::vector<u32> texels(16, 0x00123400u);
		ASSERT_TRUE(tex->Update(tex->GetRect(), texels.data(), 16));
		GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
		GSTexture* ds = dev->CreateDepthStencil(W, H);
		dev->ClearRenderTarget(rt, 0);
		dev->ClearDepth(ds, 0.0f);
		const Quad q = MakeQuad(8, 8, 24, 24, 0x80808080u);
		GSDrawConfig c;
		GSDrawConfig::PSConstantBuffer cb;
		FillConfig(c, cb, rt, q);
		c.ds = ds;
		c.tex = tex.get();
		c.vs.tme = 1;
		c.ps.tfx = 1;
		c.ps.tcc = 1;
		c.ps.depth_fmt = 3;
		c.depth.ztst = 1;
		c.depth.zwe = 1;
		dev->RenderHW(c);
		const std::vector<u8> depth = Read(ds, ds->GetRect());
		float inside, outside;
		std::memcpy(&inside, &depth[(12 * W + 12) * 4], 4);
		std::memcpy(&outside, &depth[(2 * W + 2) * 4], 4);
		EXPECT_EQ(inside, static_cast<float>(0x00123400u) * 0x1p-32f);
		EXPECT_EQ(outside, 0.0f);
		dev->Recycle(rt);
		dev->Recycle(ds);
	}

	// A texture squeezed four times across: anisotropic filtering keeps the
	// sharp level where plain filtering picks the level four times smaller, and
	// with the GS's own level of detail it keeps that level.
	TEST_F(VKDraw, AnisotropicDrawsKeepTheSharpLevel)
	{
		constexpr u32 levels[5] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu, 0xFFFFFFFFu};
		struct Run
		{
			bool aniso;
			bool manual; // the GS's own level 1
			int level;
		};
		for (const Run& run : {Run{false, false, 2}, Run{true, false, 0}, Run{true, true, 1}})
		{
			SCOPED_TRACE(testing::Message() << run.aniso << run.manual);
			Close();
			GSConfig.MaxAnisotropy = 16;
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			std::unique_ptr<GSTexture> mips(dev->CreateSurface(GSTexture::Type::Texture, 16, 16, 5, Format::Color));
			for (int l = 0; l < 5; l++)
			{
				const int sz = 16 >> l;
				const std::vector<u32> px(sz * sz, levels[l]);
				ASSERT_TRUE(mips->Update(GSRect{0, 0, sz, sz}, px.data(), sz * 4, l));
			}
			GSTexture* rt = dev->CreateRenderTarget(W, H, Format::Color);
			dev->ClearRenderTarget(rt, 0);
			const Quad q = MakeQuad(8, 8, 12, 24, 0x80808080u);
			GSDrawConfig c;
			GSDrawConfig::PSConstantBuffer cb;
			FillConfig(c, cb, rt, q);
			c.tex = mips.get();
			c.vs.tme = 1;
			c.ps.tfx = 1;
			c.ps.tcc = 1;
			c.ps.sw_aniso = run.aniso;
			c.sampler.key = 0x24; // bilinear, nearest level
			if (run.manual)
			{
				c.ps.manual_lod = 1;
				const float lod[4] = {1.0f, 0.0f, 0.0f, 4.0f};
				std::copy(std::begin(lod), std::end(lod), cb.LODParams);
			}
			dev->RenderHW(c);
			const u32 got = ReadRGBA(rt)[16 * W + 10];
			EXPECT_EQ(got, levels[run.level]) << std::hex << got;
			dev->Recycle(rt);
		}
	}
} // namespace
