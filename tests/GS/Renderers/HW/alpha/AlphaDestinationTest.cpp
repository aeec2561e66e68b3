// Destination alpha test: proofs from the target's alpha, the method chosen
// per device, the record it fills, and the fallbacks when the stencil
// buffer cannot be made.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;
	using DA = GSDrawConfig::DestinationAlphaMode;

	// Draw fills the registers and a fresh draw record without issuing a draw; a test then calls
	// the renderer's own steps on it: ResolveDateFromTargetAlpha, or Choose followed by SetupDate.
	// Feature flags must be set before those steps, and record fields after Draw, which wipes
	// them.
	class DateTest : public HwRendererTest
	{
	protected:
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> rt;
		// Owns the depth texture SetupDate makes for the stencil; the record itself has only a raw
		// pointer to it.
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> holder;

		void SetUp() override
		{
			HwRendererTest::SetUp();
			rt.reset(dev->CreateRenderTarget(64, 64, GSTexture::Format::Color));
		}
		void TearDown() override
		{
			// The deleter hands both textures back to the device, so they go before the base
			// fixture is torn down.
			holder.reset();
			rt.reset();
			HwRendererTest::TearDown();
		}
		// The vertex alpha lands in the top byte of the colour. The batch is one sprite, so a test
		// that needs overlap sets prims_overlap by hand afterwards.
		void Draw(u32 datm, u32 alpha, u32 fbmsk = 0, bool fba = false)
		{
			Ctx().TEST.U64 = 0;
			Ctx().TEST.DATE = 1;
			Ctx().TEST.DATM = datm;
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32, fbmsk);
			Ctx().FBA.FBA = fba;
			Batch(Prim(GS_SPRITE), Sprite(alpha << 24), {0, 1});
			// A new record drops barrier flags and methods left by an earlier call, so one test
			// can call Draw repeatedly; the pointers to the constants and the target must then be
			// put back.
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.rt = rt.get();
			r->draw_config.colormask.wrgba = r->FrameColourMask();
		}
		GSDateSelection Choose()
		{
			// The range 0 to 255 says nothing about the target's alpha, so the choice rests on the
			// device's features and the draw.
			GSDateSelection d;
			d.date = true;
			int amin = 0, amax = 255;
			r->ChooseDateMethod(d, amin, amax);
			return d;
		}
	};

	// DATM 0 passes target alpha below 128, DATM 1 the rest. A range on one side of 128 decides
	// the test for every pixel, unless an overlapping primitive can write alpha on the other side:
	// with DATM 0 over 0..127, a draw alpha of 0xFF keeps the test and 0x10 drops it.
	TEST_F(DateTest, TargetAlphaDecidesOrSkips)
	{
		struct Case
		{
			u32 datm;
			int amin, amax;
			bool overlap;
			u32 drawAlpha;
			// skip is the return value, meaning no pixel can pass and the draw can go; keep is
			// whether d.date is still set afterwards, which it also is for a skipped draw.
			bool skip, keep;
		};
		const Case cases[] = {
			{1, 0, 127, true, 0x80, true, true}, // every pixel fails
			{0, 0, 127, false, 0xFF, false, false}, // every pixel passes and stays so
			{0, 0, 127, true, 0xFF, false, true}, // earlier primitives may raise alpha
			{0, 0, 127, true, 0x10, false, false}, // the draw keeps alpha below 128
			{0, 128, 255, true, 0x10, true, true},
			{0, 0, 255, true, 0x10, false, true},
			{1, 128, 255, false, 0x10, false, false},
			{1, 128, 255, true, 0x10, false, true},
			{1, 128, 255, true, 0xFF, false, false},
			{1, 0, 255, true, 0xFF, false, true},
		};
		for (const Case& c : cases)
		{
			Draw(c.datm, c.drawAlpha);
			r->prims_overlap = c.overlap;
			GSDateSelection d;
			d.date = true;
			EXPECT_EQ(r->ResolveDateFromTargetAlpha(d, c.amin, c.amax), c.skip) << c.datm << " " << c.amin << ".." << c.amax << " " << c.overlap;
			EXPECT_EQ(d.date, c.keep) << c.datm << " " << c.amin << ".." << c.amax << " " << c.overlap << " alpha " << c.drawAlpha;
		}
	}

	// The stencil and primitive IDs are offered as well, to show that framebuffer fetch wins over
	// both whatever the mode, mask or overlap.
	TEST_F(DateTest, FramebufferFetchMakesEveryDateFull)
	{
		Features().framebuffer_fetch = true;
		Features().stencil_buffer = true;
		Features().primitive_id = true;
		for (u32 datm : {0u, 1u})
			for (u32 fbmsk : {0u, 0xFF000000u})
				for (bool overlap : {false, true})
				{
					Draw(datm, 0x40, fbmsk, true);
					r->prims_overlap = overlap;
					GSDateSelection d = Choose();
					r->SetupDate(d, false, holder);
					EXPECT_EQ(r->draw_config.destination_alpha, DA::Full) << datm << fbmsk << overlap;
					// The shader's value carries the mode: 5 for DATM 0 and 6 for DATM 1.
					EXPECT_EQ(r->draw_config.ps.date, 5 + datm);
					EXPECT_TRUE(r->draw_config.require_full_barrier);
				}
	}

	TEST_F(DateTest, PrimitiveIdsWhereTheMethodStepsChooseThem)
	{
		Features().primitive_id = true;
		Features().stencil_buffer = true;
		Draw(0, 0x40);
		GSDateSelection d = Choose();
		EXPECT_TRUE(d.date_primid);
		r->SetupDate(d, true, holder);
		EXPECT_EQ(r->draw_config.destination_alpha, DA::PrimIDTracking);
		EXPECT_EQ(r->draw_config.ps.date, 1u);
		EXPECT_EQ(r->draw_config.datm, 2);

		// With barriers a small sprite draw reads the frame instead.
		Features().texture_barrier = true;
		// Primitive IDs are still on, so the barrier is preferred to them here. Draw has cleared
		// the record, so the full barrier expected below was requested by Choose itself.
		Draw(0, 0x40);
		r->prims_overlap = true;
		d = Choose();
		EXPECT_FALSE(d.date_primid);
		EXPECT_TRUE(d.date_barrier);
		EXPECT_TRUE(r->draw_config.require_full_barrier);
		// Without primitive IDs and barriers the stencil with one primitive is left.
		Features().texture_barrier = false;
		Features().primitive_id = false;
		Draw(0, 0x40);
		d = Choose();
		EXPECT_TRUE(d.date_one);
	}

	// When no stencil can be made, a barrier already required leads to Full, otherwise primitive
	// IDs take over, and with neither the test is turned off.
	TEST_F(DateTest, StencilFallbacksWhenTheDepthBufferCannotBeMade)
	{
		struct Case
		{
			const char* text;
			bool oneBarrier, primid;
			DA want;
		};
		const Case cases[] = {
			{"HW: Depth buffer creation failed for Stencil Date. Fallback to Full.", true, false, DA::Full},
			{"HW: Depth buffer creation failed for Stencil Date. Fallback to PrimIDTracking.", false, true, DA::PrimIDTracking},
			{"HW: Depth buffer creation failed for Stencil Date.", false, false, DA::Off},
		};
		Features().stencil_buffer = true;
		for (const Case& c : cases)
		{
			// Each case expects exactly one renderer message, so the messages of the case before
			// must be gone.
			fakegs::ResetOptionsAndCapture();
			Features().primitive_id = c.primid;
			Draw(0, 0x40);
			// Set after Draw, which would have reset it with the rest of the record.
			r->draw_config.require_one_barrier = c.oneBarrier;
			GSDateSelection d;
			d.date = true;
			d.date_one = true;
			dev->failNextSurfaces = 2; // the pool purges and retries once
			r->SetupDate(d, false, holder);
			EXPECT_EQ(r->draw_config.destination_alpha, c.want) << c.text;
			EXPECT_EQ(r->draw_config.ds, nullptr);
			std::vector<std::string> lines;
			{
				std::lock_guard lock(fakegs::LogMutex());
				for (const std::string& l : fakegs::LogLines())
					if (l.find("HW: ") != std::string::npos)
						lines.push_back(l);
			}
			ASSERT_EQ(lines.size(), 1u) << c.text;
			EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
			// The text of the Off case is also the start of the other two, so finding it is not
			// enough there: the message must name no fallback.
			EXPECT_EQ(lines[0].find("Fallback"), c.want == DA::Off ? std::string::npos : lines[0].find("Fallback")) << lines[0];
		}
		// When it can be made it is the record's depth and the stencil test is on.
		Features().primitive_id = false;
		Draw(1, 0x40);
		GSDateSelection d;
		d.date = true;
		d.date_one = true;
		r->SetupDate(d, false, holder);
		EXPECT_EQ(r->draw_config.destination_alpha, DA::StencilOne);
		EXPECT_NE(r->draw_config.ds, nullptr);
		EXPECT_EQ(r->draw_config.ds, holder.get());
		EXPECT_TRUE(r->draw_config.depth.date);
		EXPECT_TRUE(r->draw_config.depth.date_one);
	}

	// Sprites that do not overlap never read each other's pixels, so one barrier before the draw
	// is enough; overlapping ones need a barrier between batches.
	TEST_F(DateTest, AFullBarrierOnSpritesThatDoNotOverlapIsOneBarrier)
	{
		Features().texture_barrier = true;
		Draw(0, 0x40);
		r->prims_overlap = false;
		r->draw_config.require_full_barrier = true;
		r->FinalizeBarriers(1.0f);
		EXPECT_FALSE(r->draw_config.require_full_barrier);
		EXPECT_TRUE(r->draw_config.require_one_barrier);
		r->prims_overlap = true;
		// Requested again because the first call turned it into a single barrier.
		r->draw_config.require_full_barrier = true;
		r->FinalizeBarriers(1.0f);
		EXPECT_TRUE(r->draw_config.require_full_barrier);
		// The record points at the renderer's own list rather than holding a copy, so the list
		// must stay unchanged while the record is used.
		EXPECT_EQ(r->draw_config.drawlist, &r->batchSizes);
		EXPECT_FALSE(r->batchSizes.empty());
		// Framebuffer fetch needs neither.
		Features().framebuffer_fetch = true;
		r->FinalizeBarriers(1.0f);
		EXPECT_FALSE(r->draw_config.require_full_barrier);
		EXPECT_FALSE(r->draw_config.require_one_barrier);
	}
} // namespace

namespace
{
	class OrderedViewsTest : public DateTest
	{
	};

	TEST_F(OrderedViewsTest, OrderedViewsReplaceFullBarriers)
	{
		GSConfig.UseRasterizerOrderedViews = true;
		Features().rov = true;
		Features().texture_barrier = true;
		// Overlapping sprites: a draw list of two batches.
		std::vector<GSVertex> v = Sprite(0x80000000u, 0, 0, 0, 32, 32);
		// The sprites cover 0..32 and 16..48 and share the square 16..32, so they cannot go in one
		// batch.
		std::vector<GSVertex> w = Sprite(0x80000000u, 0, 16, 16, 48, 48);
		v.insert(v.end(), w.begin(), w.end());
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32, 0xFF000000u);
		Ctx().TEST.U64 = 0;
		Batch(Prim(GS_SPRITE), v, {0, 1, 2, 3});
		r->draw_config = GSDrawConfig();
		r->draw_config.cb_ps = &r->cb_ps;
		r->draw_config.colormask.wrgba = r->FrameColourMask();
		r->prims_overlap = true;
		r->draw_config.require_full_barrier = true;
		r->draw_config.ps.tex_is_fb = 1;
		// A host blend (Cs - Cd) * As + Cd kept for the shader.
		r->saved_blend_selector = 0 | (1 << 2) | (0 << 4) | (1 << 6);
		r->draw_config.blend.key = 0xFE5401u;
		// Builds the batch list and settles the barriers, which ChooseOrderedViews then replaces.
		r->FinalizeBarriers(1.0f);
		ASSERT_GE(r->batchSizes.size(), 2u);
		r->ChooseOrderedViews(rt.get(), nullptr, nullptr);
		const GSDrawConfig& c = r->draw_config;
		EXPECT_TRUE(c.ps.rov_color);
		// The frame mask 0xFF000000 moves into the shader: FbMask is 255 for alpha, which is kept,
		// and 0 for red, while the fixed colour mask opens to all four channels.
		EXPECT_TRUE(c.ps.fbmask);
		EXPECT_EQ(r->cb_ps.FbMask[3], 255);
		EXPECT_EQ(r->cb_ps.FbMask[0], 0);
		EXPECT_EQ(c.colormask.wrgba, 0xF);
		// The fixed blend is switched off and the shader gets the saved selector, 0x44: two bits
		// per term, giving 1 (Cd) for both B and D.
		EXPECT_FALSE(c.blend.enable);
		EXPECT_EQ(c.ps.blend_b, 1u);
		EXPECT_EQ(c.ps.blend_d, 1u);
		EXPECT_FALSE(c.require_full_barrier);
		EXPECT_FALSE(c.require_one_barrier);

		// Without the setting the barriers stay.
		GSConfig.UseRasterizerOrderedViews = false;
		// The device still offers ordered views and the draw still reads the frame, so the setting
		// alone keeps them out.
		r->draw_config = GSDrawConfig();
		r->draw_config.require_full_barrier = true;
		r->draw_config.ps.tex_is_fb = 1;
		r->ChooseOrderedViews(rt.get(), nullptr, nullptr);
		EXPECT_TRUE(r->draw_config.require_full_barrier);
		EXPECT_FALSE(r->draw_config.ps.rov_color);
	}
} // namespace

namespace
{
	class OrderedColClipTest : public DateTest
	{
	};

	// The hardware colour clip moves into the shader with ordered views; a
	// wrapped sum the device still holds is resolved first.
	TEST_F(OrderedColClipTest, HardwareColourClipMovesIntoTheShaderResolvingAHeldTexture)
	{
		GSConfig.UseRasterizerOrderedViews = true;
		Features().rov = true;
		Features().texture_barrier = true;
		for (const bool held : {false, true})
		{
			SCOPED_TRACE(held ? "a colour-clip texture held" : "none held");
			std::vector<GSVertex> v = Sprite(0x80000000u, 0, 0, 0, 32, 32);
			std::vector<GSVertex> w = Sprite(0x80000000u, 0, 16, 16, 48, 48);
			v.insert(v.end(), w.begin(), w.end());
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
			Ctx().TEST.U64 = 0;
			Batch(Prim(GS_SPRITE), v, {0, 1, 2, 3});
			r->draw_config = GSDrawConfig();
			r->draw_config.cb_ps = &r->cb_ps;
			r->draw_config.colormask.wrgba = 0xF;
			r->prims_overlap = true;
			// Both passes share one renderer, so the list from the first must not carry over into
			// the second.
			r->batchSizes.clear();
			r->draw_config.require_full_barrier = true;
			r->draw_config.ps.tex_is_fb = 1;
			r->draw_config.ps.colclip_hw = 1;
			GSTexture* cc = held ? g_gs_device->CreateRenderTarget(64, 64, GSTexture::Format::RGBA16) : nullptr;
			dev->HoldColorClip(cc);
			r->FinalizeBarriers(1.0f);
			r->ChooseOrderedViews(rt.get(), nullptr, nullptr);
			const GSDrawConfig& c = r->draw_config;
			EXPECT_TRUE(c.ps.rov_color);
			// The hardware clip gives way to the shader's own colclip, whether or not a texture is
			// held; only the resolve mode depends on that.
			EXPECT_EQ(c.ps.colclip_hw, 0u);
			EXPECT_EQ(c.ps.colclip, 1u);
			EXPECT_EQ(c.colclip_mode, held ? GSDrawConfig::ColClipMode::EarlyResolve : GSDrawConfig::ColClipMode::NoModify);
			// The device must let go of the texture before it is recycled, or it would keep a
			// pointer to one already handed back.
			dev->HoldColorClip(nullptr);
			if (cc)
				g_gs_device->Recycle(cc);
		}
	}
} // namespace
