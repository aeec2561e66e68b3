// A texture shuffle whose texture starts inside its target: the rewritten
// rectangle reads from where the texture starts, counted once, whatever region
// CLAMP gives the texture.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <memory>

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 FST = u64(1) << 8;

	class ShuffleRegionTest : public HwRendererTest
	{
	};

	TEST_F(ShuffleRegionTest, TheRewrittenTextureRectangleStartsWhereTheTextureLiesInItsTarget)
	{
		struct Case
		{
			const char* what;
			u64 clamp;
			// The region the lookup gave the source, in the target's pixels; none when empty.
			GSRect region;
			GSIntPair origin;
		};
		// CLAMP: clamp both ways; region repeat over u keeping all but bit 3, with 8 added (texels 8..63).
		const u64 clamp = 1 | (1 << 2);
		const u64 repeat = 3 | (1 << 2) | (u64(0x37) << 4) | (u64(8) << 14);
		const Case cases[] = {
			{"at the target's base", clamp, {0, 0, 0, 0}, {0, 0}},
			{"a page to the right", clamp, {64, 0, 128, 64}, {64, 0}},
			{"a page row down", clamp, {0, 32, 64, 96}, {0, 32}},
			{"a region repeat at the base", repeat, {8, 0, 64, 64}, {0, 0}},
			{"a region repeat a page to the right", repeat, {72, 0, 128, 64}, {64, 0}},
		};
		// A 32-bit target two pages wide and four pages tall at block 0, all valid.
		GIFRegTEX0 T = {};
		T.TBW = 2;
		T.PSM = PSMCT32;
		GSTextureCache::Target* rt = GSTextureCache::Target::Create(T, 128, 128, 1.0f, GSTextureCache::RenderTarget, false);
		ASSERT_NE(rt, nullptr);
		rt->valid_rect = {0, 0, 128, 128};
		for (const Case& c : cases)
		{
			WholeFrameScissor();
			// A 16-bit frame elsewhere, drawn in one 16 x 64 strip from the 16-bit view.
			Ctx().FRAME.U64 = Frame(64, 1, PSMCT16);
			Ctx().TEX0.U64 = u64(32) | (u64(1) << 14) | (u64(PSMCT16) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = c.clamp;
			Ctx().TEST.U64 = 0;
			auto src = std::make_unique<GSTextureCache::Source>(Ctx().TEX0, GIFRegTEXA{});
			src->from_target = rt;
			src->from_target_TEX0 = rt->TEX0;
			src->from_targets = true;
			src->samples_target_texture = true;
			src->unscaled_size = rt->unscaled_size;
			if (!c.region.empty())
			{
				src->region.SetX(static_cast<u32>(c.region.left), static_cast<u32>(c.region.right));
				src->region.SetY(static_cast<u32>(c.region.top), static_cast<u32>(c.region.bottom));
			}
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 16, 64);
			v[0].U = 8 * 16, v[0].V = 0;
			v[1].U = 24 * 16, v[1].V = 64 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, {0, 1});
			r->shuffle_info = {2, 0x00A, false};
			r->SetupTextureShuffle(rt, src.get());
			const GSVertexTrace& t = r->vertexTrace;
			const GSRect got{static_cast<int>(t.min.t.x), static_cast<int>(t.min.t.y), static_cast<int>(t.max.t.x), static_cast<int>(t.max.t.y)};
			// Lined up on 16 columns and halved in height as at the base, then moved to where the texture starts.
			const GSRect at_base{0, 0, 16, 32};
			const GSRect want{at_base.left + c.origin.x, at_base.top + c.origin.y, at_base.right + c.origin.x, at_base.bottom + c.origin.y};
			EXPECT_EQ(got, want) << c.what;
			ASSERT_EQ(r->vertex->tail, 2u) << c.what;
			EXPECT_EQ(r->vertex->buffer[0].U, want.left * 16) << c.what;
			EXPECT_EQ(r->vertex->buffer[1].V, want.bottom * 16) << c.what;
		}
	}
} // namespace
