#pragma once
// The hardware renderer on the CPU fake: a device that records every draw
// record it is handed, and a fixture that builds a renderer and a batch.

#include "GS/Renderers/HW/GSRendererHW.h"

#include "GS/Util/GSUtil.h"
#include "tests/GS/Renderers/Common/RendererTestSupport.h"
#include "tests/GS/State/StateFixture.h"

#include <functional>
#include <memory>
#include <vector>

namespace hwtest
{
	class RecordingDevice final : public fakegs::FakeDevice
	{
	public:
		std::vector<GSDrawConfig> draws;
		std::vector<GSDrawConfig::PSConstantBuffer> psConstants;
		std::vector<GSRect> depthCopies;

		void CopyDepthForSampling(GSTexture* src, const GSRect& area) override
		{
			depthCopies.push_back(area);
			fakegs::FakeDevice::CopyDepthForSampling(src, area);
		}

		struct Downsample
		{
			GSTexture* source;
			GSTexture* dest;
			u32 factor;
			GSVector4 clamp_min, rect;
		};
		std::vector<Downsample> downsamples;

		// The box filter of the device: each destination pixel averages factor x factor source pixels
		// from its own position times factor, never left of or above clamp_min.
		void FilteredDownsampleTexture(GSTexture* s, GSTexture* d, u32 factor, const GSVector4& clamp_min, const GSVector4& r) override
		{
			downsamples.push_back({s, d, factor, clamp_min, r});
			auto* st = static_cast<fakegs::FakeTexture*>(s);
			auto* dt = static_cast<fakegs::FakeTexture*>(d);
			st->Commit();
			dt->Commit();
			const int f = static_cast<int>(factor);
			if (f < 1 || st->Bpp() != 4 || dt->Bpp() != 4)
				return;
			for (int y = std::max(static_cast<int>(r.y), 0); y < std::min(static_cast<int>(r.w), dt->GetHeight()); y++)
				for (int x = std::max(static_cast<int>(r.x), 0); x < std::min(static_cast<int>(r.z), dt->GetWidth()); x++)
				{
					const int bx = std::max(x * f, static_cast<int>(clamp_min.x)), by = std::max(y * f, static_cast<int>(clamp_min.y));
					u32 sum[4] = {};
					for (int j = 0; j < f; j++)
						for (int i = 0; i < f; i++)
						{
							const u32 p = *st->Pixel(std::min(bx + i, st->GetWidth() - 1), std::min(by + j, st->GetHeight() - 1));
							for (int c = 0; c < 4; c++)
								sum[c] += (p >> (8 * c)) & 0xFF;
						}
					u32 out = 0;
					for (int c = 0; c < 4; c++)
						out |= ((sum[c] + static_cast<u32>(f * f) / 2) / static_cast<u32>(f * f)) << (8 * c);
					*dt->Pixel(x, y) = out;
				}
		}

		// Stands in for a wrapping-colour texture an earlier device draw left held.
		void HoldColorClip(GSTexture* t) { m_colclip_rt = t; }

		// Stands in for the pixels a draw writes, where a test needs them.
		std::function<void(const GSDrawConfig&)> onRender;

		void RenderHW(GSDrawConfig& config) override
		{
			// The draw lands on its targets' pending clears, as a device's render pass does.
			for (GSTexture* t : {config.rt, config.ds})
				if (t)
					static_cast<fakegs::FakeTexture*>(t)->Commit();
			if (onRender)
				onRender(config);
			draws.push_back(config);
			psConstants.push_back(config.cb_ps ? *config.cb_ps : GSDrawConfig::PSConstantBuffer());
		}
	};

	// Sprites of w x h sixteenths at (x, y), sampling texels (u, v) onwards one to one.
	inline void AddSprite(std::vector<GSVertex>& v, std::vector<u16>& idx, int x, int y, int w, int h, int u, int t, u32 rgba = 0x80808080u)
	{
		GSVertex a = {}, b = {};
		a.X = static_cast<u16>(x), a.Y = static_cast<u16>(y);
		b.X = static_cast<u16>(x + w), b.Y = static_cast<u16>(y + h);
		a.U = static_cast<u16>(u), a.V = static_cast<u16>(t);
		b.U = static_cast<u16>(u + w), b.V = static_cast<u16>(t + h);
		a.RGBA_U32 = b.RGBA_U32 = rgba;
		a.Q = b.Q = 1.0f;
		idx.push_back(static_cast<u16>(v.size()));
		v.push_back(a);
		idx.push_back(static_cast<u16>(v.size()));
		v.push_back(b);
	}

	class HwRendererTest : public ::testing::Test
	{
	protected:
		RecordingDevice* dev = nullptr;
		// The current renderer (g_gs_renderer, which the texture cache reaches too).
		GSRendererHW* r = nullptr;

		void NewRenderer()
		{
			g_gs_renderer = std::make_unique<GSRendererHW>();
			r = static_cast<GSRendererHW*>(g_gs_renderer.get());
		}
		void DropRenderer()
		{
			g_gs_renderer.reset();
			r = nullptr;
		}

		void SetUp() override
		{
			fakegs::ResetOptionsAndCapture();
			g_gs_device = std::make_unique<RecordingDevice>();
			dev = static_cast<RecordingDevice*>(g_gs_device.get());
			NewRenderer();
		}
		void TearDown() override
		{
			DropRenderer();
			if (g_gs_device)
				g_gs_device->Destroy();
			g_gs_device.reset();
			SetAssertionPrompt(nullptr);
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSConfig = GSOptions();
		}

		GSDevice::FeatureSupport& Features() { return dev->MutableFeatures(); }

		// A GIF stream's packets sent down PATH1, and what they leave pending drawn.
		void Play(const std::vector<u8>& gif)
		{
			r->privRegs = &privRegs;
			r->Transfer<1>(gif.data(), static_cast<u32>(gif.size() / 16));
			r->Flush(CONTEXTCHANGE);
		}
		GSPrivRegSet privRegs{};
		// The last device draw of a GIF stream played, and its pixel constants.
		const GSDrawConfig& LastDrawOf(const std::vector<u8>& gif)
		{
			Play(gif);
			EXPECT_FALSE(dev->draws.empty());
			return dev->draws.back();
		}
		const GSDrawConfig::PSConstantBuffer& Constants() const { return dev->psConstants.back(); }

		// Puts a batch in place as a flush presents it and takes the cached copies.
		void Batch(u64 prim, const std::vector<GSVertex>& v, const std::vector<u16>& idx)
		{
			PrepareDraw(*r, prim, v, idx);
			TakeContext();
		}
		void TakeContext()
		{
			const GSDrawingContext& c = *r->currentContext;
			r->cached_ctx.TEX0 = c.TEX0;
			r->cached_ctx.TEXA = r->currentEnv->TEXA;
			r->cached_ctx.CLAMP = c.CLAMP;
			r->cached_ctx.TEST = c.TEST;
			r->cached_ctx.FRAME = c.FRAME;
			r->cached_ctx.ZBUF = c.ZBUF;
		}
		GSDrawingContext& Ctx(int i = 0) { return r->env.CTXT[i]; }
		// A batch put in place and drawn.
		void Draw(u64 prim, const std::vector<GSVertex>& v, const std::vector<u16>& idx)
		{
			PrepareDraw(*r, prim, v, idx);
			r->Draw();
		}
		// The renderer back on its own register set after a draw from another one.
		void BackToOwnEnvironment()
		{
			r->currentEnv = &r->env;
			r->activePrim = &r->env.PRIM;
			r->UpdateContext();
		}
		// A 32-bit frame two pages wide at block 0 and a 128 x 128 texture, no offset: the
		// half-page grids the road merges.
		void HalfPageGridContext()
		{
			Ctx().FRAME.U64 = Frame(0, 2, PSMCT32);
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TW = Ctx().TEX0.TH = 7;
			Ctx().XYOFFSET.U64 = 0;
		}
		// The scissor of a 640 x 448 frame, with no drawing offset.
		void WholeFrameScissor()
		{
			Ctx().SCISSOR.U64 = Scissor(0, 639, 0, 447);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
		}
		// Circuit 0 shows width x height pixels of a 32-bit buffer fbw pages wide, unmagnified.
		GSDisplayCircuit& ShowOnCircuit0(u32 fbw = 10, int width = 640, int height = 448)
		{
			GSDisplayCircuit& c = r->displayCircuits.circuits[0];
			r->displayCircuits.videoMode = 1;
			c.enabled = true;
			c.fbw = fbw;
			c.psm = PSMCT32;
			c.displayRect = c.framebufferRect = {0, 0, width, height};
			c.magnification[0] = c.magnification[1] = 1;
			return c;
		}
		// A 32-bit 640-wide frame at block 0, depth writes masked, no tests.
		void PlainFrame()
		{
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32); // ZMSK
			Ctx().TEST.U64 = 0;
			WholeFrameScissor();
		}
		static GIFRegTEX0 Desc(u32 bp, u32 bw, u32 psm)
		{
			GIFRegTEX0 t = {};
			t.TBP0 = bp;
			t.TBW = bw;
			t.PSM = psm;
			return t;
		}
		// A target made straight in the cache, as an earlier draw would have left it.
		GSTextureCacheTarget* MakeTarget(u32 bp, u32 bw, u32 psm, int type, int w = 640, int h = 448);
		// The per-title hooks chosen by index (-1: none) and taken up by the renderer.
		void Select(int skip, int before, int move)
		{
			GSConfig.SkipDrawHookIndex = static_cast<s16>(skip);
			GSConfig.BeforeDrawHookIndex = static_cast<s16>(before);
			GSConfig.MoveHookIndex = static_cast<s16>(move);
			r->ApplyRenderSettings();
		}
		// A 640x448 target of buffer width 10 at bp, drawn and valid whole.
		GSTextureCacheTarget* WholeTarget(u32 bp, u32 psm, int type, float scale);

		// A GEQUAL-tested 32-bit depth buffer at zbp over a whole 640 x 448 frame.
		void DepthTestedFrame(u32 zbp)
		{
			Ctx().ZBUF.U64 = zbp | (u64(PSMZ32 & 0xF) << 24);
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_GEQUAL;
			WholeFrameScissor();
		}
		// A Gouraud triangle at depth z with its right angle at the frame's origin.
		void DrawDepthTriangle(u32 w, u32 h, u32 z)
		{
			PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3),
				{Vtx(0, 0, 10, 0, 0, 1, z), Vtx(w * 16, 0, 20, 0, 0, 1, z), Vtx(0, h * 16, 30, 0, 0, 1, z)}, {0, 1, 2});
			r->Draw();
		}
		// The frame at page 0 of a 10-page-wide target over depth at 0x100, drawn
		// whole with textures found inside targets: the depth texture it drew.
		GSTexture* DrawDepthTestedTargets()
		{
			GSConfig.TextureInsideTargetLevel = 1;
			r->UpdateSettings(GSConfig);
			Ctx().FRAME.U64 = Frame(0, 10, PSMCT32);
			DepthTestedFrame(0x100);
			DrawDepthTriangle(640, 448, 5);
			EXPECT_EQ(dev->draws.size(), 1u);
			GSTexture* const depth = dev->draws.empty() ? nullptr : dev->draws[0].ds;
			EXPECT_NE(depth, nullptr);
			return depth;
		}
		// The next draw, a small triangle with the frame moved fbp pages into its target.
		void DrawMovedFrame(u32 fbp)
		{
			GSState::gsDrawNumber++;
			Ctx().FRAME.U64 = Frame(fbp, 10, PSMCT32);
			Ctx().frameOffset = GSOffset(fbp * 32, 10, PSMCT32);
			DrawDepthTriangle(32, 16, 9);
		}

		// Two corners of a sprite with one colour and depth.
		static std::vector<GSVertex> Sprite(u32 rgba, u32 z = 0, int x0 = 0, int y0 = 0, int x1 = 64, int y1 = 64)
		{
			GSVertex a = {}, b = {};
			a.X = static_cast<u16>(x0 * 16);
			a.Y = static_cast<u16>(y0 * 16);
			b.X = static_cast<u16>(x1 * 16);
			b.Y = static_cast<u16>(y1 * 16);
			a.RGBA_U32 = b.RGBA_U32 = rgba;
			a.Z = b.Z = z;
			a.Q = b.Q = 1.0f;
			return {a, b};
		}
	};
} // namespace hwtest
