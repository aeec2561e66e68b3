// Draws that read the frame they draw into: one texel to a pixel, shifted
// onto pixels the draw writes later, through a region of the frame at
// another base, and from rows they do not write, blended or not, masked or
// not, under destination-alpha and alpha tests, into 32- and 16-bit frames,
// also at twice the resolution; and draws reading their frame while
// earlier wrapping sums are still held in the device's colour-clip texture.
// On lavapipe on each device route, against the software renderer, and on
// the device alone where a colour-clip texture takes the draw.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"
#include "tests/GS/Renderers/Vulkan/VulkanQuadDraws.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	enum class Route
	{
		fetch, // lavapipe as opened: framebuffer fetch
		barriers, // texture barriers without fetch
		none, // neither: the device draws from copies
	};
	constexpr Route kRoutes[] = {Route::fetch, Route::barriers, Route::none};

	class FeedbackOnLavapipe : public LavapipeOnlyTest
	{
	protected:

		void OpenFor(Route r)
		{
			Reopen([&](GSOptions& o) {
				o.DisableFramebufferFetch = r != Route::fetch;
				o.OverrideTextureBarriers = r == Route::none ? 0 : 1;
			});
			ASSERT_EQ(dev->Features().framebuffer_fetch, r == Route::fetch);
			ASSERT_EQ(dev->Features().texture_barrier, r != Route::none);
		}

		static const char* RouteName(Route r) { return r == Route::fetch ? "fetch" : r == Route::barriers ? "barriers" : "none"; }
	};

	// A textured sprite, one texel to a pixel from (u, v), at (x, y).
	void TexturedSprite(Stream& s, bool abe, int u, int v, int x, int y, int w, int h)
	{
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, abe, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(float(u), float(v))}, {GIF_A_D_REG_XYZ2, Xyz(float(x), float(y))},
			{GIF_A_D_REG_UV, Uv(float(u + w), float(v + h))}, {GIF_A_D_REG_XYZ2, Xyz(float(x + w), float(y + h))}});
	}

	// A frame of noise with its alpha kept at or below 0x80, drawn from a
	// texture of it, so that the frame is a target only the device holds.
	void NoiseFrame(Stream& s, u32 fpsm)
	{
		if (fpsm == PSMCT16)
			s.Upload(kTexBlock + 0x800, 4, PSMCT16, 0, 0, 256, 256, Noise(256 * 256 * 2, 71));
		else
			s.Upload(kTexBlock + 0x800, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 71, 0, 128));
		s.AD({{GIF_A_D_REG_ALPHA_1, 0}, {GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}});
		Blit(s, kTexBlock + 0x800, 4, fpsm, 8, 8, 0, 0, 0, 0, 256, 256);
	}

	enum class FrameRead
	{
		one_to_one, // each pixel its own texel
		shifted, // texels 8 right and 5 down, which the draw writes later
		region, // the frame a page row further on, overlapping the rows drawn
		apart, // rows the draw does not write
		apart_triangles, // the same, by overlapping triangles
		own_texel_triangles, // overlapping triangles, each pixel its own texel
	};

	// Overlapping triangles over rows 5..120, each pixel the texel 136 rows below it.
	void TrianglesReadingBelow(Stream& s, bool abe, int below = 136)
	{
		s.Write(GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, abe, false, true));
		auto vertex = [&](float x, float y) {
			s.AD({{GIF_A_D_REG_UV, Uv(x + 0.5f, y + float(below) + 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}});
		};
		for (int i = 0; i < 6; i++)
		{
			const float x = float(i * 19), y = float((i * 7) % 20);
			vertex(x + 3, y + 5), vertex(x + 130, y + 40), vertex(x + 40, y + 100);
		}
	}

	// A draw of the frame's own texels over the frame, Cs * As + Cd when
	// blended, the sums wrapping without the colour clamp.
	Stream FrameReadingFrame(FrameRead k, bool blend, u32 fpsm, bool clamp = true, u32 fbmsk = 0, u64 alpha = AlphaBlend(0, 2, 0, 1),
		bool date = false, int afail = -1)
	{
		Stream s = BaseSetup(fpsm, PSMZ32);
		NoiseFrame(s, fpsm);
		// Below, what the draw reads writes the alpha bit: where triangles overlap, the later ones fail.
		if (date)
			Sprite(s, 0, 128, 256, 256, 0x80604020u);
		if (fbmsk)
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, fpsm, fbmsk)}});
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}, {GIF_A_D_REG_ALPHA_1, alpha}, {GIF_A_D_REG_COLCLAMP, clamp ? 1u : 0u},
			{GIF_A_D_REG_PABE, 0}, {GIF_A_D_REG_DTHE, 0},
			{GIF_A_D_REG_TEST_1, TestReg(afail >= 0, 5, 0x40, afail >= 0 ? static_cast<u32>(afail) : 0, date, false, true, ZTST_ALWAYS)}});
		// A page row is 32 lines of a 32-bit frame and 64 of a 16-bit one; the
		// region's base is one page row on.
		const u32 tbp = k == FrameRead::region ? 4 * 32 : 0;
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, 4, fpsm, 8, 8, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}});
		if (k == FrameRead::one_to_one)
			TexturedSprite(s, blend, 0, 0, 0, 0, 256, 256);
		else if (k == FrameRead::shifted)
			TexturedSprite(s, blend, 8 + 16, 5 + 20, 16, 20, 200, 180);
		else if (k == FrameRead::region)
			TexturedSprite(s, blend, 0, 0, 0, 8, 256, 96);
		else if (k == FrameRead::apart)
			TexturedSprite(s, blend, 0, 136, 0, 8, 256, 100);
		else
			TrianglesReadingBelow(s, blend, k == FrameRead::apart_triangles ? 136 : 0);
		return s;
	}

	TEST_F(FeedbackOnLavapipe, DrawsReadingTheirOwnFrameMatchTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			FrameRead read;
			bool blend;
			u32 fpsm;
			bool clamp = true;
			u32 fbmsk = 0;
			u64 alpha = AlphaBlend(0, 2, 0, 1);
			bool barriers_only = false;
			// Drawn only where the frame's alpha bit is clear.
			bool date = false;
			// The alpha test GEQUAL 0x40 with this AFAIL.
			int afail = -1;
		};
		const Case cases[] = {
			{"one_to_one", FrameRead::one_to_one, false, PSMCT32},
			{"one_to_one_blended", FrameRead::one_to_one, true, PSMCT32},
			{"shifted", FrameRead::shifted, false, PSMCT32},
			{"shifted_blended", FrameRead::shifted, true, PSMCT32},
			{"region", FrameRead::region, false, PSMCT32},
			{"region_blended", FrameRead::region, true, PSMCT32},
			{"one_to_one_ct16", FrameRead::one_to_one, false, PSMCT16},
			{"one_to_one_blended_ct16", FrameRead::one_to_one, true, PSMCT16},
			{"shifted_blended_ct16", FrameRead::shifted, true, PSMCT16},
			{"region_blended_ct16", FrameRead::region, true, PSMCT16},
			{"apart", FrameRead::apart, false, PSMCT32},
			{"apart_blended", FrameRead::apart, true, PSMCT32},
			{"apart_blended_ct16", FrameRead::apart, true, PSMCT16},
			{"apart_triangles_blended", FrameRead::apart_triangles, true, PSMCT32},
			// (Cs - Cd) * As + Cs: the shader reads the frame as Cd too.
			{"one_to_one_shader_blended", FrameRead::one_to_one, true, PSMCT32, true, 0, AlphaBlend(0, 1, 0, 0)},
			{"shifted_shader_blended", FrameRead::shifted, true, PSMCT32, true, 0, AlphaBlend(0, 1, 0, 0)},
			{"apart_shader_blended", FrameRead::apart, true, PSMCT32, true, 0, AlphaBlend(0, 1, 0, 0)},
			// Without barriers overlapping triangles read Cd from a copy made before the draw.
			{"apart_triangles_shader_blended", FrameRead::apart_triangles, true, PSMCT32, true, 0, AlphaBlend(0, 1, 0, 0), true},
			{"apart_shader_blended_ct16", FrameRead::apart, true, PSMCT16, true, 0, AlphaBlend(0, 1, 0, 0)},
			{"one_to_one_date", FrameRead::one_to_one, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, true},
			{"apart_date", FrameRead::apart, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, true},
			{"apart_triangles_date", FrameRead::apart_triangles, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, true},
			{"apart_date_ct16", FrameRead::apart, true, PSMCT16, true, 0, AlphaBlend(0, 2, 0, 1), false, true},
			{"one_to_one_alpha_test_rgb_only", FrameRead::one_to_one, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, false, 3},
			{"apart_alpha_test_keep", FrameRead::apart, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, false, 0},
			{"apart_alpha_test_rgb_only", FrameRead::apart, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, false, 3},
			{"apart_triangles_alpha_test_fb_only", FrameRead::apart_triangles, true, PSMCT32, true, 0, AlphaBlend(0, 2, 0, 1), false, false, 1},
			{"apart_triangles_wrapping", FrameRead::apart_triangles, true, PSMCT32, false},
			// Overlapping triangles read their texels as the frame held them before the draw.
			{"own_texel_triangles_blended", FrameRead::own_texel_triangles, true, PSMCT32},
			{"own_texel_triangles_blended_ct16", FrameRead::own_texel_triangles, true, PSMCT16},
			// Masked bits kept from the frame, blended bits wrapping.
			{"apart_triangles_masked_unblended", FrameRead::apart_triangles, false, PSMCT32, true, 0x00F0F00Fu},
			{"apart_triangles_wrapping_masked", FrameRead::apart_triangles, true, PSMCT32, false, 0x00F0F00Fu, AlphaBlend(0, 2, 0, 2)},
			// Without barriers the host adds Cd of overlapping triangles after the
			// shader has merged the masked bits: only the barrier routes are exact.
			{"apart_triangles_masked_additive", FrameRead::apart_triangles, true, PSMCT32, true, 0x00F0F00Fu, AlphaBlend(0, 2, 0, 1), true},
		};
		for (const Route route : kRoutes)
		{
			OpenFor(route);
			for (const Case& c : cases)
			{
				if (c.barriers_only && route == Route::none)
					continue;
				const std::string name = std::string("feedback_") + c.name + "_" + RouteName(route);
				SCOPED_TRACE(name);
				const Stream s = FrameReadingFrame(c.read, c.blend, c.fpsm, c.clamp, c.fbmsk, c.alpha, c.date, c.afail);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				const std::vector<u8> hw = RunHW(s);
				// Triangles may differ on their edges.
				const bool tri = c.read == FrameRead::apart_triangles || c.read == FrameRead::own_texel_triangles;
				ExpectPicturesMatch(name, sw, hw, {c.fpsm, 0, 4, 256, 256, "frame"}, tri ? 5 : 0, c.blend ? 1 : 0);
			}
		}
	}

	// At twice the resolution the copies of what a draw reads are taken in the
	// target's scaled pixels.
	TEST_F(FeedbackOnLavapipe, UpscaledDrawsReadingTheirOwnFrameMatchTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			FrameRead read;
			bool blend;
			u32 fpsm;
		};
		const Case cases[] = {
			{"one_to_one_blended", FrameRead::one_to_one, true, PSMCT32},
			{"shifted_blended", FrameRead::shifted, true, PSMCT32},
			{"region_blended", FrameRead::region, true, PSMCT32},
			{"apart_blended", FrameRead::apart, true, PSMCT32},
			{"apart_blended_ct16", FrameRead::apart, true, PSMCT16},
		};
		for (const Route route : kRoutes)
		{
			OpenFor(route);
			for (const Case& c : cases)
			{
				const std::string name = std::string("feedback_x2_") + c.name + "_" + RouteName(route);
				SCOPED_TRACE(name);
				const Stream s = FrameReadingFrame(c.read, c.blend, c.fpsm);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				upscale = 2.0f;
				const std::vector<u8> hw = RunHW(s);
				upscale = 1.0f;
				ExpectPicturesMatch(name, sw, hw, {c.fpsm, 0, 4, 256, 256, "frame"}, 0, 1);
			}
		}
	}

	// Overlapping triangles adding texels to the frame with the colour clamp
	// off, then a sprite reading the frame: its texels must be the wrapped
	// sums, not the frame as it was before them.
	Stream WrappedSumsThenFrameRead(FrameRead k, u64 read_alpha)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		NoiseFrame(s, PSMCT32);
		s.Upload(kTexBlock, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 72, 0, 255));
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}, {GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 2, 0, 1)}, {GIF_A_D_REG_COLCLAMP, 0},
			{GIF_A_D_REG_PABE, 0}, {GIF_A_D_REG_DTHE, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)},
			{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 4, PSMCT32, 8, 8, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}});
		s.Write(GIF_A_D_REG_PRIM, PrimReg(3, false, true, false, true, false, true));
		auto vertex = [&](float x, float y) { s.AD({{GIF_A_D_REG_UV, Uv(x + 0.5f, y + 0.5f)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}}); };
		for (int i = 0; i < 6; i++)
		{
			const float x = float(i * 19), y = float((i * 41) % 70);
			vertex(x + 3, y + 5), vertex(x + 130, y + 60), vertex(x + 40, y + 180);
		}
		// The reading draw blends into the same frame, so the sums may stay held.
		// Apart, the region starts four page rows (128 lines) on.
		const u32 tbp = k == FrameRead::region ? 4 * 32 : k == FrameRead::apart ? 16 * 32 : 0;
		s.AD({{GIF_A_D_REG_ALPHA_1, read_alpha}, {GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, 4, PSMCT32, 8, 8, 1, 1)}});
		if (k == FrameRead::one_to_one)
			TexturedSprite(s, true, 0, 0, 0, 0, 256, 256);
		else if (k == FrameRead::shifted)
			TexturedSprite(s, true, 8 + 16, 5 + 20, 16, 20, 200, 180);
		else if (k == FrameRead::region)
			TexturedSprite(s, true, 0, 0, 0, 8, 256, 96);
		else
			TexturedSprite(s, true, 0, 0, 0, 8, 256, 100);
		return s;
	}

	TEST_F(FeedbackOnLavapipe, ADrawReadingFrameSumsHeldForWrappingReadsThemWrapped)
	{
		struct Case
		{
			const char* name;
			FrameRead read;
			u64 alpha;
		};
		const Case cases[] = {
			{"one_to_one_additive", FrameRead::one_to_one, AlphaBlend(0, 2, 0, 1)},
			{"shifted_additive", FrameRead::shifted, AlphaBlend(0, 2, 0, 1)},
			{"region_additive", FrameRead::region, AlphaBlend(0, 2, 0, 1)},
			{"region_lerp_fix", FrameRead::region, AlphaBlend(0, 1, 2, 1, 0x40)},
			{"region_apart_additive", FrameRead::apart, AlphaBlend(0, 2, 0, 1)},
		};
		for (const Route route : kRoutes)
		{
			OpenFor(route);
			for (const Case& c : cases)
			{
				const std::string name = std::string("held_sums_") + c.name + "_" + RouteName(route);
				SCOPED_TRACE(name);
				const Stream s = WrappedSumsThenFrameRead(c.read, c.alpha);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				const std::vector<u8> hw = RunHW(s);
				// Triangle edges may differ; the blend unit may round by one.
				ExpectPicturesMatch(name, sw, hw, {PSMCT32, 0, 4, 256, 256, "frame"}, 5, 1);
			}
		}
	}

	// On the device alone, without texture barriers: draws into a colour-clip
	// texture that read the target, through its texture or the frame mask,
	// from a copy of the target's current pixels.
	constexpr int kW = 32, kH = 32;

	using vktest::Quad;

	// Rows top..bottom of the target, texture coordinates over rows ttop..tbottom.
	Quad RowsQuad(int top, int bottom, int ttop, int tbottom, u32 rgba)
	{
		Quad q = {};
		for (int i = 0; i < 4; i++)
		{
			GSVertex& v = q.v[i];
			const bool right = i & 1, low = i & 2;
			v.ST[0] = right ? 1.0f : 0.0f;
			v.ST[1] = static_cast<float>(low ? tbottom : ttop) / kH;
			v.RGBA_U32 = rgba;
			v.Q = 1.0f;
			v.X = static_cast<u16>((right ? kW : 0) * 16);
			v.Y = static_cast<u16>((low ? bottom : top) * 16);
		}
		return q;
	}

	void Fill(GSDrawConfig& c, GSDrawConfig::PSConstantBuffer& cb, GSTexture* rt, const Quad& q, int top, int bottom)
	{
		vktest::FillConfig(c, cb, rt, q, kW, kH);
		c.drawarea = GSRect{0, top, kW, bottom};
		c.colormask.wrgba = 0xF;
		c.ps.colclip_hw = 1;
		c.require_one_barrier = true;
	}

	// Decal texels of the target's own rows.
	void SampleOwnRows(GSDrawConfig& c, int ttop, int tbottom)
	{
		c.tex = c.rt;
		c.tex_hazard = GSDrawConfig::TextureHazard::RT;
		c.ps.tfx = 1;
		c.ps.tcc = 1;
		c.vs.tme = 1;
		c.samplearea = GSRect{0, ttop, kW, tbottom};
	}

	TEST_F(FeedbackOnLavapipe, DrawsIntoAColourClipTextureReadTheTargetsCurrentPixels)
	{
		OpenFor(Route::none);
		std::vector<u32> init(kW * kH);
		for (int i = 0; i < kW * kH; i++)
			init[i] = i < kW * kH / 2 ? 0x80808080u : 0x80000000u | (static_cast<u32>(i) * 0x030507u & 0x7F7F7Fu);
		enum class Kind
		{
			texture, // the lower rows as the texture of the upper ones
			frame_mask, // low and high nibbles kept from the target
			texture_of_held_sums, // the lower rows after sums an earlier draw left held
		};
		for (const Kind k : {Kind::texture, Kind::frame_mask, Kind::texture_of_held_sums})
		{
			SCOPED_TRACE(static_cast<int>(k));
			GSTexture* rt = dev->CreateRenderTarget(kW, kH, GSTexture::Format::Color);
			ASSERT_TRUE(rt->Update(rt->GetRect(), init.data(), kW * 4));
			std::vector<u32> want = init;
			GSDrawConfig::PSConstantBuffer cb;
			// What the held texture has accumulated so far, which its resolve writes back.
			GSRect held_area = {};
			if (k == Kind::texture_of_held_sums)
			{
				// Cs + Cd over the lower rows, the sums kept in the colour-clip texture.
				const Quad add = RowsQuad(16, 32, 0, 0, 0x00C0B0A0u);
				GSDrawConfig c;
				Fill(c, cb, rt, add, 16, 32);
				c.require_one_barrier = false;
				c.blend.enable = 1;
				c.blend.src_factor = 14; // one
				c.blend.dst_factor = 14; // one
				c.blend.src_factor_alpha = 15;
				c.blend.dst_factor_alpha = 14;
				c.colclip_mode = GSDrawConfig::ColClipMode::ConvertOnly;
				dev->RenderHW(c);
				ASSERT_NE(dev->GetColorClipTexture(), nullptr);
				held_area = c.colclip_update_area;
				for (int i = kW * kH / 2; i < kW * kH; i++)
				{
					u32 w = want[i] & 0xFF000000u;
					for (int ch = 0; ch < 3; ch++)
						w |= ((((want[i] >> (ch * 8)) & 0xFF) + ((0x00C0B0A0u >> (ch * 8)) & 0xFF)) & 0xFF) << (ch * 8);
					want[i] = w;
				}
			}
			const Quad q = RowsQuad(0, 16, 16, 32, 0x80F0F0F0u);
			GSDrawConfig c;
			Fill(c, cb, rt, q, 0, 16);
			if (k == Kind::frame_mask)
			{
				c.ps.fbmask = 1;
				cb.FbMask[0] = 0x0F, cb.FbMask[1] = 0xF0, cb.FbMask[2] = 0x00, cb.FbMask[3] = 0x00;
				for (int i = 0; i < kW * kH / 2; i++)
					want[i] = (0x80F0F0F0u & ~0x0000F00Fu) | (init[i] & 0x0000F00Fu);
			}
			else
			{
				SampleOwnRows(c, 16, 32);
				for (int i = 0; i < kW * kH / 2; i++)
					want[i] = want[i + kW * kH / 2];
			}
			c.colclip_mode = dev->GetColorClipTexture() ? GSDrawConfig::ColClipMode::ResolveOnly : GSDrawConfig::ColClipMode::ConvertAndResolve;
			c.colclip_update_area = held_area;
			dev->RenderHW(c);
			EXPECT_EQ(dev->GetColorClipTexture(), nullptr);
			const std::vector<u32> px = ReadRGBA(rt);
			int wrong = 0;
			for (int i = 0; i < kW * kH; i++)
				if (px[i] != want[i] && wrong++ == 0)
					ADD_FAILURE() << "first at " << i % kW << "," << i / kW << std::hex << ": " << px[i] << " for " << want[i];
			EXPECT_EQ(wrong, 0);
			dev->Recycle(rt);
		}
	}
} // namespace
