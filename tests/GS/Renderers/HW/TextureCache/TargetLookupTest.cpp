// Which cached target stands for the area a draw writes.

#include "LookupFixture.h"

#include "GS/Util/GSConfig.h"

namespace texcache
{
	namespace
	{
		class TargetLookup : public LookupTest
		{
		protected:
			TC::Target* Find(const GIFRegTEX0& TEX0, int type, bool preserve = true, const GSRect& rect = {0, 0, 64, 64}, bool used = true)
			{
				return tc().LookupTarget({.TEX0 = TEX0, .size = {64, 64}, .scale = 1.0f, .type = type, .used = used, .preserve_rgb = preserve,
					.preserve_alpha = preserve, .draw_rect = rect});
			}
		};
	} // namespace

	TEST_F(TargetLookup, MostRecentlyUsedAtTheBaseWins)
	{
		TC::Target* older = AddTarget(TC::RenderTarget, 0x100, 1, PSMCT32, 64, 64);
		TC::Target* newer = AddTarget(TC::RenderTarget, 0x100, 1, PSMCT32, 64, 64);
		newer->readbacks_since_draw = 3;
		TC::Target* t = Find(Tex0(0x100, 1, PSMCT32), TC::RenderTarget);
		ASSERT_EQ(t, newer);
		EXPECT_EQ(t->readbacks_since_draw, 0);
		EXPECT_TRUE(t->used);
		(void)older;
	}

	// A depth lookup that finds only a colour target at its base makes a depth target from it.
	TEST_F(TargetLookup, DepthFromColourCopiesOrCarriesThePendingClear)
	{
		struct Case
		{
			bool cleared;
			bool preserve;
		};
		for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}})
		{
			SCOPED_TRACE(testing::Message() << "cleared " << c.cleared << " preserve " << c.preserve);
			tc().RemoveAll(true, true, true);
			dev->stretchSelectors.clear();
			TC::Target* colour = AddTarget(TC::RenderTarget, 0x200, 1, PSMCT32, 64, 64);
			if (c.cleared)
				g_gs_device->ClearRenderTarget(colour->texture, 0x80402010u);
			else
				Fill(colour->texture, 0x11223344u);
			TC::Target* z = Find(Tex0(0x200, 1, PSMZ32), TC::DepthStencil, c.preserve, GSRect{0, 0, 64, 64});
			ASSERT_NE(z, nullptr);
			EXPECT_EQ(z->type, TC::DepthStencil);
			EXPECT_NE(z, colour);
			EXPECT_EQ(z->TEX0.PSM, PSMZ32);
			const bool converted = std::any_of(dev->stretchSelectors.begin(), dev->stretchSelectors.end(),
				[](const ShaderConvertSelector& s) { return s.Shader() == ShaderConvert::RGBA8_TO_DEPTH32; });
			if (c.cleared)
			{
				EXPECT_FALSE(converted);
				EXPECT_EQ(z->texture->GetState(), GSTexture::State::ClearPending);
				EXPECT_FLOAT_EQ(z->texture->GetClearDepth(), static_cast<float>(0x80402010u * 0x1p-32));
			}
			else
				EXPECT_EQ(converted, c.preserve);
		}
	}

	// A 32-bit target made from a 16-bit one of the other type reads the 16-bit pixels two to one.
	TEST_F(TargetLookup, ThirtyTwoBitFromSixteenHalvesWidthOrHeight)
	{
		struct Case
		{
			u32 z_bw;
			int valid_w;
			GSRect expected_valid;
		};
		for (const Case c : {Case{2, 128, {0, 0, 64, 64}}, Case{1, 64, {0, 0, 64, 32}}})
		{
			SCOPED_TRACE(c.z_bw);
			tc().RemoveAll(true, true, true);
			TC::Target* z = AddTarget(TC::DepthStencil, 0x300, c.z_bw, PSMZ16, c.valid_w, 64);
			z->valid_rgb = true;
			TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(0x300, 1, PSMCT32), .size = {64, 64}, .scale = 1.0f, .type = TC::RenderTarget,
				.used = false, .draw_rect = {0, 0, 1, 1}});
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(t->type, TC::RenderTarget);
			EXPECT_EQ(t->TEX0.TBW, 1u);
			EXPECT_EQ(t->valid_rect, c.expected_valid);
		}
	}

	// A colour target the depth lookup drops while the draw's source samples it leaves the texture to the source.
	TEST_F(TargetLookup, DroppedTargetLeavesItsTextureToTheSource)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x500, 2, PSMCT16, 128, 128);
		GSTexture* tex = t->texture;
		TC::Source* src = tc().CreateSource({.TEX0 = Tex0(0x500, 2, PSMCT16, 7, 7), .CLAMP = Clamp(), .dst = t});
		ASSERT_NE(src, nullptr);
		ASSERT_TRUE(src->samples_target_texture);
		const u64 bytes = TC::TextureBytes(tex);
		EXPECT_EQ(tc().LookupTarget({.TEX0 = Tex0(0x500, 4, PSMZ32), .size = {256, 128}, .scale = 1.0f, .type = TC::DepthStencil, .used = false,
			.preserve_rgb = false, .preserve_alpha = false, .draw_rect = {0, 0, 256, 128}, .src = src}),
			nullptr);
		EXPECT_TRUE(tc().targets[TC::RenderTarget].empty());
		ASSERT_TRUE(InCache(src));
		EXPECT_EQ(src->texture, tex);
		EXPECT_FALSE(src->shared_texture);
		EXPECT_EQ(tc().target_memory_usage, 0u);
		EXPECT_EQ(tc().source_memory_usage, bytes);
		tc().RemoveAll(true, true, true);
		EXPECT_EQ(tc().source_memory_usage, 0u);
	}

	// A target made from one of the other type converts by the bit depths of both formats.
	TEST_F(TargetLookup, ConversionFromTheOtherTypeFollowsTheBitDepths)
	{
		struct Case
		{
			int from_type;
			u32 from_psm;
			u32 req_psm;
			ShaderConvert expected;
		};
		const Case cases[] = {
			{TC::RenderTarget, PSMCT32, PSMZ24, ShaderConvert::RGBA8_TO_DEPTH24},
			{TC::RenderTarget, PSMCT16, PSMZ16, ShaderConvert::RGB5A1_TO_DEPTH16},
			// Pixels of another size lie elsewhere in memory: the new target loads them from local memory.
			{TC::RenderTarget, PSMCT32, PSMZ16, ShaderConvert::RGB5A1_TO_DEPTH16},
			{TC::DepthStencil, PSMZ16, PSMCT16, ShaderConvert::DEPTH16_TO_RGB5A1},
			{TC::DepthStencil, PSMZ32, PSMCT32, ShaderConvert::DEPTH32_TO_RGBA8},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "from " << c.from_psm << " to " << c.req_psm);
			tc().RemoveAll(true, true, true);
			dev->stretchSelectors.clear();
			TC::Target* m = AddTarget(c.from_type, 0x200, 1, c.from_psm, 64, 64);
			Fill(m->texture, 0x11223344u);
			const int type = 1 - c.from_type;
			TC::Target* t = Find(Tex0(0x200, 1, c.req_psm), type, true, GSRect{0, 0, 64, 64}, false);
			ASSERT_NE(t, nullptr);
			ASSERT_NE(t, m);
			EXPECT_EQ(t->type, type);
			ASSERT_FALSE(dev->stretchSelectors.empty());
			EXPECT_EQ(dev->stretchSelectors.front().Shader(), c.expected);
		}
	}

	// The pending clear of a depth target becomes the new colour target's; the deepest value stays the largest colour.
	TEST_F(TargetLookup, ColourFromAClearedDepthTarget)
	{
		struct Case
		{
			float depth;
			u32 colour;
		};
		for (const Case c : {Case{1.0f, 0xFFFFFFFFu}, Case{0.5f, 0x80000000u}, Case{0.0f, 0u}})
		{
			SCOPED_TRACE(c.depth);
			tc().RemoveAll(true, true, true);
			TC::Target* z = AddTarget(TC::DepthStencil, 0x200, 1, PSMZ32, 64, 64);
			g_gs_device->ClearDepth(z->texture, c.depth);
			TC::Target* t = Find(Tex0(0x200, 1, PSMCT32), TC::RenderTarget);
			ASSERT_NE(t, nullptr);
			ASSERT_EQ(t->texture->GetState(), GSTexture::State::ClearPending);
			EXPECT_EQ(t->texture->GetClearColor(), c.colour);
		}
	}

	// A target a lookup or a new target drops while the draw's source was made from it: the source lives on with its texture.
	TEST_F(TargetLookup, DroppedTargetsLeaveTheDrawsSourceAlive)
	{
		GSConfig.TextureInsideTargetLevel = 1;
		r->UpdateSettings(GSConfig);
		for (const bool by_new_target : {false, true})
		{
			SCOPED_TRACE(by_new_target);
			tc().RemoveAll(true, true, true);
			TC::Target* t = by_new_target ? AddTarget(TC::RenderTarget, 32, 1, PSMCT32, 64, 32) : AddTarget(TC::RenderTarget, 0, 10, PSMCT32, 640, 448);
			GSTexture* tex = t->texture;
			TC::Source* src = tc().CreateSource({.TEX0 = by_new_target ? Tex0(32, 1, PSMCT32, 6, 5) : Tex0(0, 10, PSMCT32, 10, 9), .CLAMP = Clamp(),
				.dst = t});
			ASSERT_NE(src, nullptr);
			ASSERT_TRUE(src->samples_target_texture);
			if (by_new_target)
			{
				// Starts a page inside the new target, which the draw covers whole: dropped without a copy.
				ASSERT_NE(tc().CreateTarget({.TEX0 = Tex0(0, 1, PSMCT32), .size = {64, 96}, .valid_size = {64, 96}, .scale = 1.0f,
					.type = TC::RenderTarget, .preserve_target = false, .draw_rect = {0, 0, 64, 96}, .src = src}),
					nullptr);
			}
			else
			{
				// Drawn long ago with data still to load, under a draw that keeps nothing of it.
				t->last_draw = GSState::gsDrawNumber - 10;
				t->dirty.push_back(GSDirtyRect(GSRect{0, 0, 64, 32}, PSMCT32, 10, 15, false));
				EXPECT_EQ(tc().LookupTarget({.TEX0 = Tex0(320, 10, PSMCT32), .size = {640, 32}, .scale = 1.0f, .type = TC::RenderTarget,
					.preserve_rgb = false, .preserve_alpha = false, .draw_rect = {0, 0, 640, 32}, .src = src}),
					nullptr);
			}
			bool held = false;
			for (u16 i = tc().targets[TC::RenderTarget].Begin(); i != tc().targets[TC::RenderTarget].End(); i = tc().targets[TC::RenderTarget].Next(i))
				held |= tc().targets[TC::RenderTarget][i] == t;
			EXPECT_FALSE(held);
			ASSERT_TRUE(InCache(src));
			EXPECT_EQ(src->texture, tex);
			EXPECT_FALSE(src->shared_texture);
			EXPECT_EQ(src->from_target, nullptr);
		}
		tc().RemoveAll(true, true, true);
		EXPECT_EQ(tc().source_memory_usage, 0u);
		EXPECT_EQ(tc().target_memory_usage, 0u);
	}

	TEST_F(TargetLookup, DisabledDepthSupportNeverLooksAtTheOtherType)
	{
		for (const bool disabled : {false, true})
		{
			SCOPED_TRACE(disabled);
			tc().RemoveAll(true, true, true);
			GSConfig.UserHacks_DisableDepthSupport = disabled;
			r->UpdateSettings(GSConfig);
			AddTarget(TC::RenderTarget, 0x200, 1, PSMCT32, 64, 64);
			TC::Target* z = Find(Tex0(0x200, 1, PSMZ32), TC::DepthStencil);
			EXPECT_EQ(z == nullptr, disabled);
		}
	}

	// A draw one page row down inside a larger target is found only when targets may hold others.
	TEST_F(TargetLookup, InsideALargerTargetOnlyWithTheLevelSet)
	{
		for (const u8 level : {u8(0), u8(1)})
		{
			SCOPED_TRACE(int(level));
			tc().RemoveAll(true, true, true);
			GSConfig.TextureInsideTargetLevel = level;
			r->UpdateSettings(GSConfig);
			TC::Target* big = AddTarget(TC::RenderTarget, 0x0, 10, PSMCT32, 640, 448);
			TC::Target* t = tc().LookupTarget({.TEX0 = Tex0(10 * 32, 10, PSMCT32), .size = {640, 32}, .scale = 1.0f, .type = TC::RenderTarget,
				.draw_rect = {0, 0, 640, 32}});
			EXPECT_EQ(t, level == 1 ? big : nullptr);
		}
	}
} // namespace texcache

namespace texcache
{
	// A new target that takes over an older one the draw's source samples moves the source onto it,
	// with the region starting where the older one now lies.
	TEST_F(LookupTest, SourceFollowsTheTargetThatSwallowsItsOwn)
	{
		struct Case
		{
			TC::SourceRegion region;
			GSRect expected;
		};
		TC::SourceRegion set;
		set.SetX(8, 40);
		set.SetY(4, 20);
		for (const Case& c : {Case{TC::SourceRegion{}, GSRect{0, 32, 64, 64}}, Case{set, GSRect{8, 36, 40, 52}}})
		{
			SCOPED_TRACE(c.region.bits);
			tc().RemoveAll(true, true, true);
			TC::Target* t = AddTarget(TC::RenderTarget, 32, 1, PSMCT32, 64, 32);
			TC::Source* src = tc().CreateSource({.TEX0 = Tex0(32, 1, PSMCT32, 6, 5), .CLAMP = Clamp(), .dst = t});
			ASSERT_NE(src, nullptr);
			src->region = c.region;
			TC::Target* dst = tc().CreateTarget({.TEX0 = Tex0(0, 1, PSMCT32), .size = {64, 96}, .valid_size = {64, 96}, .scale = 1.0f,
				.type = TC::RenderTarget, .draw_rect = {0, 0, 8, 8}, .src = src});
			ASSERT_NE(dst, nullptr);
			ASSERT_TRUE(InCache(src));
			EXPECT_EQ(src->from_target, dst);
			EXPECT_EQ(src->texture, dst->texture);
			EXPECT_EQ(src->region.GetRect(64, 32), c.expected);
		}
		tc().RemoveAll(true, true, true);
	}
} // namespace texcache

namespace texcache
{
	// An older target of another format that a new target cuts from the top gets a new texture; the draw's
	// source sampling the old one keeps it.
	TEST_F(LookupTest, SourceKeepsTheTextureOfATargetCutByANewOne)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 31, 1, PSMCT16, 64, 128);
		GSTexture* old = t->texture;
		TC::Source* src = tc().CreateSource({.TEX0 = Tex0(31, 1, PSMCT16, 6, 7), .CLAMP = Clamp(), .dst = t});
		ASSERT_NE(src, nullptr);
		ASSERT_TRUE(src->shared_texture);
		TC::Target* dst = tc().CreateTarget({.TEX0 = Tex0(0, 1, PSMCT32), .size = {64, 64}, .valid_size = {64, 64}, .scale = 1.0f,
			.type = TC::RenderTarget, .draw_rect = {0, 0, 8, 8}, .src = src});
		ASSERT_NE(dst, nullptr);
		ASSERT_EQ(t->TEX0.TBP0, 63u);
		EXPECT_NE(t->texture, old);
		EXPECT_EQ(src->texture, old);
		EXPECT_FALSE(src->shared_texture);
		// The pool hands out a new texture, not the source's.
		GSTexture* fresh = g_gs_device->CreateRenderTarget(old->GetWidth(), old->GetHeight(), GSTexture::Format::Color, false, true);
		EXPECT_NE(fresh, old);
		g_gs_device->Recycle(fresh);
		tc().RemoveAll(true, true, true);
		EXPECT_EQ(tc().target_memory_usage, 0u);
		EXPECT_EQ(tc().source_memory_usage, 0u);
	}
} // namespace texcache

namespace texcache
{
	// A source with its own copy of the target a new one takes over keeps that copy.
	TEST_F(LookupTest, SourceWithItsOwnCopyKeepsItWhenItsTargetIsTakenOver)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 32, 1, PSMCT32, 64, 32);
		TC::Source* src = tc().CreateSource({.TEX0 = Tex0(32, 1, PSMT8, 6, 5), .CLAMP = Clamp(), .dst = t});
		ASSERT_NE(src, nullptr);
		ASSERT_FALSE(src->shared_texture);
		GSTexture* copy = src->texture;
		TC::Target* dst = tc().CreateTarget({.TEX0 = Tex0(0, 1, PSMCT32), .size = {64, 96}, .valid_size = {64, 96}, .scale = 1.0f,
			.type = TC::RenderTarget, .draw_rect = {0, 0, 8, 8}, .src = src});
		ASSERT_NE(dst, nullptr);
		ASSERT_TRUE(InCache(src));
		EXPECT_EQ(src->texture, copy);
		EXPECT_NE(src->texture, dst->texture);
		EXPECT_EQ(src->from_target, dst);
		tc().RemoveAll(true, true, true);
		EXPECT_EQ(tc().target_memory_usage, 0u);
		EXPECT_EQ(tc().source_memory_usage, 0u);
	}
} // namespace texcache

namespace texcache
{
	// A target dropped into a newer one that holds it: a source sampling it takes its texture, one with its own copy keeps the copy.
	TEST_F(LookupTest, SourcesOfATargetMergedIntoAnother)
	{
		GSConfig.TextureInsideTargetLevel = 1;
		r->UpdateSettings(GSConfig);
		for (const u32 psm : {PSMCT32, PSMT8})
		{
			SCOPED_TRACE(psm);
			tc().RemoveAll(true, true, true);
			TC::Target* t = AddTarget(TC::RenderTarget, 0, 1, PSMCT32, 64, 96);
			TC::Target* m = AddTarget(TC::RenderTarget, 32, 1, PSMCT32, 64, 32);
			GSTexture* mtex = m->texture;
			TC::Source* src = tc().CreateSource({.TEX0 = Tex0(32, 1, psm, 6, 5), .CLAMP = Clamp(), .dst = m});
			ASSERT_NE(src, nullptr);
			GSTexture* before = src->texture;
			tc().CopyNewerOverlappingTargets(t, src);
			ASSERT_TRUE(InCache(src));
			EXPECT_EQ(src->from_target, t);
			EXPECT_FALSE(src->shared_texture);
			EXPECT_EQ(src->texture, psm == PSMCT32 ? mtex : before);
			EXPECT_EQ(tc().target_memory_usage, TC::TextureBytes(t->texture) + TC::TextureBytes(src->texture));
		}
		tc().RemoveAll(true, true, true);
	}
} // namespace texcache

namespace texcache
{
	// Switching a target's alpha form gives it a new texture; a source sampling the target follows it.
	TEST_F(LookupTest, SourcesFollowATargetWhoseAlphaIsConverted)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x100, 1, PSMCT32, 64, 32);
		t->alpha_max = 0x80;
		TC::Source* src = tc().CreateSource({.TEX0 = Tex0(0x100, 1, PSMCT32, 6, 5), .CLAMP = Clamp(), .dst = t});
		ASSERT_NE(src, nullptr);
		ASSERT_TRUE(src->shared_texture);
		for (const bool correct : {true, false})
		{
			SCOPED_TRACE(correct);
			GSTexture* old = t->texture;
			if (correct)
				t->RTACorrect();
			else
				t->RTADecorrect();
			EXPECT_NE(t->texture, old);
			EXPECT_EQ(src->texture, t->texture);
		}
		tc().RemoveAll(true, true, true);
	}
} // namespace texcache

namespace texcache
{
	// A target resized to a new texture: a source sampling it follows, one with its own copy keeps it.
	TEST_F(LookupTest, SourcesFollowAResizedTarget)
	{
		TC::Target* t = AddTarget(TC::RenderTarget, 0x100, 1, PSMCT32, 64, 32);
		TC::Source* shared = tc().CreateSource({.TEX0 = Tex0(0x100, 1, PSMCT32, 6, 5), .CLAMP = Clamp(), .dst = t});
		TC::Source* own = tc().CreateSource({.TEX0 = Tex0(0x100, 1, PSMT8, 6, 5), .CLAMP = Clamp(), .dst = t});
		ASSERT_TRUE(shared && own);
		ASSERT_TRUE(shared->shared_texture);
		GSTexture* copy = own->texture;
		ASSERT_TRUE(tc().ResizeTexture(t, 64, 64, true, false, {}, false));
		EXPECT_EQ(shared->texture, t->texture);
		EXPECT_EQ(shared->unscaled_size, (GSIntPair{64, 64}));
		EXPECT_EQ(own->texture, copy);
		tc().RemoveAll(true, true, true);
	}
} // namespace texcache
