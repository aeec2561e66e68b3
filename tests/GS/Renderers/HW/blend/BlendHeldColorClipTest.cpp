// A wrapping-colour texture the device still holds after a draw: what the
// next blend asks of it, and the memory traffic over its frame, read-backs,
// frame ends and teardown that resolve it into the frame's target first.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using CM = GSDrawConfig::ColClipMode;

	class HeldColorClipTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}

		// A drawn frame at block 0 whose wrapped sums the device holds.
		GSTexture* DrawAndHold(bool other_size = false)
		{
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80102030), {0, 1});
			r->Draw();
			r->draw_config.colclip_frame.U64 = Frame(0, 10, PSMCT32);
			r->draw_config.colclip_update_area = GSRect{0, 0, 32, 16};
			// Of the target's size: one of another size is resolved by the next blend.
			const GSTexture::Size size = dev->draws.back().rt->GetSize();
			GSTexture* cc = g_gs_device->CreateRenderTarget(size.x, size.y * (other_size ? 2 : 1), GSTexture::Format::RGBA16);
			dev->HoldColorClip(cc);
			dev->stretchSelectors.clear();
			return cc;
		}

		// A local-to-local move of 8 x 8 pixels from sbp to block 0x3400.
		static void MoveFrom(GSRendererHW& h, u32 sbp)
		{
			h.env.BITBLTBUF.U64 = sbp | (u64(10) << 16) | (u64(0x3400) << 32) | (u64(1) << 48);
			h.env.TRXPOS.U64 = 0;
			h.env.TRXREG.U64 = 8 | (u64(8) << 32);
			h.env.TRXDIR.XDIR = 2;
			h.Move();
		}

		size_t Resolves() const
		{
			size_t n = 0;
			for (const ShaderConvertSelector& sel : dev->stretchSelectors)
				n += sel == ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15);
			return n;
		}
	};

	TEST_F(HeldColorClipTest, TrafficReadBacksFrameEndsAndTeardownResolveItFirst)
	{
		GIFRegBITBLTBUF far = {}, frame = {};
		far.DBP = far.SBP = 0x3000;
		far.DBW = far.SBW = 1;
		frame.DBW = frame.SBW = 10;
		const GSRect some{0, 0, 8, 8};
		const struct
		{
			const char* what;
			std::function<void(GSRendererHW&)> event;
			bool resolves;
		} events[] = {
			{"read-back of the cache", [](GSRendererHW& h) { h.ReadbackTextureCache(); }, true},
			{"vsync", [](GSRendererHW& h) { h.VSync(0, true, false); }, true},
			{"soft reset", [](GSRendererHW& h) { h.Reset(false); }, true},
			{"purge", [](GSRendererHW& h) { h.PurgeTextureCache(true, true, true); }, true},
			{"upload into the frame", [&](GSRendererHW& h) { h.InvalidateVideoMem(frame, some); }, true},
			{"read of the frame", [&](GSRendererHW& h) { h.InvalidateLocalMem(frame, some, false); }, true},
			{"upload elsewhere", [&](GSRendererHW& h) { h.InvalidateVideoMem(far, some); }, false},
			{"read elsewhere", [&](GSRendererHW& h) { h.InvalidateLocalMem(far, some, false); }, false},
			{"move out of the frame", [&](GSRendererHW& h) { MoveFrom(h, 0); }, true},
			{"move elsewhere", [&](GSRendererHW& h) { MoveFrom(h, 0x3000); }, false},
			{"destroy", [](GSRendererHW& h) { h.Destroy(); }, true},
		};
		for (const auto& e : events)
		{
			SCOPED_TRACE(e.what);
			TearDown();
			SetUp();
			GSTexture* cc = DrawAndHold();
			e.event(*r);
			EXPECT_EQ(dev->GetColorClipTexture() == nullptr, e.resolves);
			EXPECT_EQ(Resolves(), e.resolves ? 1u : 0u);
			if (dev->GetColorClipTexture())
				dev->HoldColorClip(nullptr), g_gs_device->Recycle(cc);
		}
		// The renderer going away leaves nothing for the next one to draw into.
		TearDown();
		SetUp();
		DrawAndHold();
		DropRenderer();
		EXPECT_EQ(dev->GetColorClipTexture(), nullptr);
		EXPECT_EQ(Resolves(), 1u);
		NewRenderer();
	}

	TEST_F(HeldColorClipTest, ABlendGoingOnInAHeldTextureNeitherConvertsNorStartsAgain)
	{
		Features().texture_barrier = false;
		struct Case
		{
			bool held, next_blends;
			CM mode;
			// Held at another size than the target: resolved first.
			bool other_size = false;
		};
		const Case cases[] = {
			{false, false, CM::ConvertAndResolve},
			{false, true, CM::ConvertOnly},
			{true, false, CM::ResolveOnly},
			{true, true, CM::NoModify},
			{true, true, CM::ConvertOnly, true},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "held " << c.held << ", next draw blends " << c.next_blends);
			TearDown();
			SetUp();
			Features().texture_barrier = false;
			GSTexture* cc = c.held ? DrawAndHold(c.other_size) : nullptr;
			// Cs * FIX + Cd with the colour clamp off, overlapping: the host
			// adds, the sums wrap in the colour-clip texture.
			r->env.COLCLAMP.CLAMP = 0;
			Ctx().ALPHA.U64 = 0;
			Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 2, Ctx().ALPHA.C = 2, Ctx().ALPHA.D = 1, Ctx().ALPHA.FIX = 0x80;
			std::vector<GSVertex> v(3);
			for (int i = 0; i < 3; i++)
			{
				v[i].X = static_cast<u16>((i & 1) * 512);
				v[i].Y = static_cast<u16>((i >> 1) * 512);
				v[i].RGBA_U32 = 0x80406080u;
			}
			PrepareDraw(*r, Prim(GS_TRIANGLELIST, 0, false, true), v, {0, 1, 2});
			// Drawn from its own environment while the live one holds the next draw.
			r->drawEnv.CopyRegisters(r->env);
			r->drawEnv.COLCLAMP = r->env.COLCLAMP;
			r->currentEnv = &r->drawEnv;
			r->currentPrim = &r->drawEnv.PRIM;
			r->UpdateContext();
			TakeContext();
			r->env.PRIM.U64 = c.next_blends ? Prim(GS_SPRITE, 0, false, true) : Prim(GS_SPRITE);
			r->prims_overlap = true;
			const GSDrawConfig held_record = r->draw_config;
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.rt = held_record.rt;
			r->draw_config.colormask.wrgba = 0xF;
			GSDateSelection date;
			bool corrected = false;
			// The live registers name the next draw: a context change flushed this one.
			r->flushReason = CONTEXTCHANGE;
			r->SetupBlending(0, 255, date, true, false, corrected);
			r->flushReason = FLUSH_NONE;
			EXPECT_EQ(r->draw_config.colclip_mode, c.mode);
			EXPECT_TRUE(r->draw_config.ps.colclip_hw);
			EXPECT_EQ(Resolves(), c.other_size ? 1u : 0u);
			BackToOwnEnvironment();
			if (dev->GetColorClipTexture())
				dev->HoldColorClip(nullptr), g_gs_device->Recycle(cc);
		}
	}

	TEST_F(HeldColorClipTest, ADrawReadingTheHeldFramesPagesResolvesItFirst)
	{
		const struct
		{
			const char* what;
			u32 fbp;
			bool tme;
			u32 tbp;
			bool resolves;
		} cases[] = {
			{"untextured, same frame", 0, false, 0, false},
			{"texture elsewhere", 0, true, 0x3000, false},
			{"texture at the frame's base", 0, true, 0, true},
			// Sources and copies of the target are made from its plain pixels.
			{"texture a page row into the frame", 0, true, 10 * 32, true},
			{"another frame", 0x80, false, 0, true},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			TearDown();
			SetUp();
			GSTexture* cc = DrawAndHold();
			Ctx().FRAME.U64 = Frame(c.fbp, 10, PSMCT32);
			Ctx().TEX0.U64 = c.tbp | (u64(10) << 14) | (u64(6) << 26) | (u64(6) << 30);
			Batch(Prim(GS_SPRITE, 0, c.tme, true), Sprite(0x80102030), {0, 1});
			r->ResolvePendingColorClip();
			EXPECT_EQ(dev->GetColorClipTexture() == nullptr, c.resolves);
			EXPECT_EQ(Resolves(), c.resolves ? 1u : 0u);
			if (dev->GetColorClipTexture())
				dev->HoldColorClip(nullptr), g_gs_device->Recycle(cc);
		}
	}
} // namespace
