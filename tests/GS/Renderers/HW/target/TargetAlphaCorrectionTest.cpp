// A host blend reading the frame's alpha reads it in 255ths, the GS in 128ths:
// the road lets the target take its alpha doubled (corrected) where all of it
// fits, and the blend converts the target before the draw reads it.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	constexpr u64 kLerpAd = 0 | (1 << 2) | (1 << 4) | (1 << 6); // (Cs - Cd) * Ad + Cd

	class TargetAlphaCorrectionTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
		static std::vector<GSVertex> Triangles(u32 rgba)
		{
			// Two triangles sharing the top edge, overlapping along it.
			const int xy[6][2] = {{0, 0}, {128, 0}, {0, 64}, {128, 64}, {0, 0}, {128, 0}};
			std::vector<GSVertex> v(6);
			for (int i = 0; i < 6; i++)
			{
				v[i] = {};
				v[i].X = static_cast<u16>(xy[i][0] * 16);
				v[i].Y = static_cast<u16>(xy[i][1] * 16);
				v[i].RGBA_U32 = rgba;
				v[i].Q = 1.0f;
			}
			return v;
		}
	};

	TEST_F(TargetAlphaCorrectionTest, AHostBlendReadingAdCorrectsATargetWhoseAlphaFits)
	{
		struct Case
		{
			const char* name;
			u32 left_alpha, right_alpha; // what the target holds, in two halves
			u32 draw_alpha;
			bool corrected;
		};
		const Case cases[] = {
			{"target and draw within one", 0x40, 0x80, 0x60, true},
			{"target above one", 0x40, 0xFF, 0x60, false},
			{"draw writing above one", 0x40, 0x80, 0xC0, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			Draw(Prim(GS_SPRITE), Sprite(c.left_alpha << 24 | 0x402010), {0, 1});
			Draw(Prim(GS_SPRITE), Sprite(c.right_alpha << 24 | 0x402010, 0, 64, 0, 128, 64), {0, 1});
			GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
			// Held plain, as a target keeps it once alpha above one went through it.
			t->alpha_corrected = false;
			GSTexture* const plain = t->texture;

			Ctx().ALPHA.U64 = kLerpAd;
			Draw(Prim(GS_TRIANGLELIST, 0, false, true), Triangles(c.draw_alpha << 24 | 0x8090A0), {0, 1, 2, 3, 4, 5});
			ASSERT_EQ(dev->draws.size(), 3u);
			const GSDrawConfig& d = dev->draws[2];
			// The host blend unit alone, reading Ad.
			EXPECT_TRUE(d.blend.enable);
			EXPECT_EQ(d.ps.blend_a | d.ps.blend_b | d.ps.blend_d, 0u);
			EXPECT_FALSE(d.blend_multi_pass.enable);
			EXPECT_EQ(d.ps.rta_correction, c.corrected ? 1u : 0u);
			EXPECT_EQ(t->alpha_corrected, c.corrected);
			EXPECT_EQ(d.rt, t->texture);
			EXPECT_EQ(t->texture != plain, c.corrected) << "the target's alpha is converted before the draw reads it";
		}
	}
} // namespace

namespace
{
	class AlphaOnlyDrawTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
		void Draw(const std::vector<GSVertex>& v, u64 prim)
		{
			PrepareDraw(*r, prim, v, {0, 1});
			r->Draw();
		}
	};

	TEST_F(AlphaOnlyDrawTest, ABlendKeepingColourTakesCorrectedAlphaOnlyWhereItReplacesAllOfIt)
	{
		struct Case
		{
			const char* name;
			int x1, y1; // the alpha-only draw's far corner
			bool corrected;
		};
		const Case cases[] = {
			{"over the whole target", 640, 64, true},
			{"over part of it", 320, 64, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			TearDown();
			SetUp();
			Draw(Sprite(0x40402010, 0, 0, 0, 128, 64), Prim(GS_SPRITE));
			GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
			t->alpha_corrected = false;
			GSTexture* const plain = t->texture;

			Ctx().ALPHA.U64 = 0 | (0 << 2) | (0 << 4) | (1 << 6); // (Cs - Cs) * As + Cd: colour kept, alpha written
			Draw(Sprite(0x60102030, 0, 0, 0, c.x1, c.y1), Prim(GS_SPRITE, 0, false, true));
			ASSERT_EQ(dev->draws.size(), 2u);
			const GSDrawConfig& d = dev->draws[1];
			EXPECT_EQ(d.colormask.wrgba, 8u);
			EXPECT_EQ(d.ps.rta_correction, c.corrected ? 1u : 0u);
			EXPECT_EQ(t->alpha_corrected, c.corrected);
			// Nothing of the old alpha is left to convert.
			EXPECT_EQ(t->texture, plain);
		}
	}
} // namespace
