// The mip levels and the estimated region of a textured draw.

#include "../swrenderer/SWStreams.h"
#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;
	constexpr u64 FST = u64(1) << 8;

	TEST_F(HwRendererTest, MipLevelsOfATrilinearDraw)
	{
		struct Case
		{
			u32 mxl, mmin, lcm;
			int k; // TEX1.K in sixteenths
			int want_min, want_max;
		};
		// The trace samples levels 1.49 to 2.2.
		const Case cases[] = {
			{3, 4, 0, 0, 2, 3}, // round(1.49 + 0.0625 + 0.01), ceil(2.2)
			{2, 4, 0, 0, 2, 2}, // limited by MXL
			{3, 5, 0, 0, 1, 3}, // odd MMIN takes floor
			{3, 4, 1, 40, 3, 3}, // LCM fixes the level at K rounded
		};
		r->mipmap = true;
		for (const Case& c : cases)
		{
			Ctx().TEX1.U64 = 0;
			Ctx().TEX1.MXL = c.mxl;
			Ctx().TEX1.MMIN = c.mmin;
			Ctx().TEX1.LCM = c.lcm;
			Ctx().TEX1.K = c.k;
			Ctx().TEX0.TW = Ctx().TEX0.TH = 8;
			Batch(Prim(GS_SPRITE, 0, true), Sprite(0x80808080), {0, 1});
			r->vertexTrace.lod[0] = 1.49f;
			r->vertexTrace.lod[1] = 2.2f;
			ASSERT_TRUE(r->IsMipMapActive()) << c.mxl;
			r->ComputeTextureLevels();
			EXPECT_EQ(r->lod[0], c.want_min) << c.mxl << " " << c.mmin << " " << c.lcm;
			EXPECT_EQ(r->lod[1], c.want_max) << c.mxl << " " << c.mmin << " " << c.lcm;
		}
	}

	TEST_F(HwRendererTest, EstimatedRegionOfALargeTextureSampledNearItsOrigin)
	{
		struct Case
		{
			bool estimate;
			u32 tw;
			float reach;
			bool want_region;
		};
		const Case cases[] = {
			{true, 10, 300.0f, true},
			{false, 10, 300.0f, false},
			{true, 8, 200.0f, false}, // textures below 512 texels are left alone
			{true, 10, 600.0f, false},
		};
		for (const Case& c : cases)
		{
			GSConfig.UserHacks_EstimateTextureRegion = c.estimate;
			Ctx().TEX0.TW = Ctx().TEX0.TH = c.tw;
			Ctx().CLAMP.U64 = 0;
			Batch(Prim(GS_SPRITE, 0, true) | FST, Sprite(0x80808080), {0, 1});
			r->vertexTrace.max.t.x = r->vertexTrace.max.t.y = c.reach;
			const GSRendererHW::TextureLevels t = r->ComputeTextureLevels();
			EXPECT_EQ(t.CLAMP.WMS == 2 && t.CLAMP.WMT == 2, c.want_region) << c.tw << " " << c.reach;
			if (c.want_region)
			{
				EXPECT_EQ(t.CLAMP.MINU, 0u);
				EXPECT_EQ(t.CLAMP.MAXU, 300u);
				EXPECT_EQ(t.CLAMP.MAXV, 300u);
			}
		}
	}

	TEST_F(HwRendererTest, EstimatedRegionOfAFixedMipLevelIsTheReachOnThatLevel)
	{
		// Level K = 1 fixed by LCM; 300 texels of level 0 are 150 of level 1.
		r->mipmap = true;
		GSConfig.UserHacks_EstimateTextureRegion = true;
		Ctx().TEX1.U64 = 0;
		Ctx().TEX1.MXL = 3;
		Ctx().TEX1.MMIN = 4;
		Ctx().TEX1.LCM = 1;
		Ctx().TEX1.K = 16;
		Ctx().TEX0.TW = Ctx().TEX0.TH = 10;
		Ctx().CLAMP.U64 = 0;
		Batch(Prim(GS_SPRITE, 0, true) | FST, Sprite(0x80808080), {0, 1});
		r->vertexTrace.max.t.x = r->vertexTrace.max.t.y = 300.0f;
		ASSERT_TRUE(r->IsMipMapActive());
		const GSRendererHW::TextureLevels t = r->ComputeTextureLevels();
		ASSERT_EQ(r->lod[0], 1);
		EXPECT_EQ(t.CLAMP.WMS, 2u);
		EXPECT_EQ(t.CLAMP.MAXU, 150u);
		EXPECT_EQ(t.CLAMP.MAXV, 150u);
	}

	TEST_F(HwRendererTest, AChannelShuffleReadsAlphaWhenItFetchesTheAlphaByte)
	{
		struct Case
		{
			const char* name;
			u64 clamp;
			float u, v; // the trace's first texel
			bool want_colour, want_alpha;
		};
		constexpr u64 rr = 3 | (3u << 2);
		const Case cases[] = {
			// Clamped: the byte follows the first texel's place in its page.
			{"clamp at (8, 2)", 1 | (1u << 2), 8.0f, 2.0f, false, true},
			{"clamp at (136, 66)", 1 | (1u << 2), 136.0f, 66.0f, false, true},
			{"clamp at (8, 0)", 1 | (1u << 2), 8.0f, 0.0f, true, false},
			{"clamp at (0, 2)", 1 | (1u << 2), 0.0f, 2.0f, true, false},
			// Region repeat with MAXU bit 3: MAXV bit 1 picks alpha.
			{"region repeat, MAXV bit 1", rr | (u64(8) << 14) | (u64(2) << 34), 0.0f, 0.0f, false, true},
			{"region repeat, MAXV clear", rr | (u64(8) << 14), 0.0f, 0.0f, true, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			PlainFrame();
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.PSM = PSMT8;
			Ctx().TEX0.TW = Ctx().TEX0.TH = 8;
			Ctx().TEX0.TCC = 1;
			Ctx().TEX0.TFX = TFX_DECAL;
			Ctx().CLAMP.U64 = c.clamp;
			// Sprites two lines high: a possible channel shuffle.
			Batch(Prim(GS_SPRITE, 0, true) | FST, Sprite(0x80808080, 0, 0, 0, 64, 2), {0, 1});
			ASSERT_TRUE(r->IsPossibleChannelShuffle());
			r->vertexTrace.min.t.x = c.u;
			r->vertexTrace.min.t.y = c.v;
			bool colour = false, alpha = false;
			r->NeededTextureChannels(colour, alpha);
			EXPECT_EQ(colour, c.want_colour);
			EXPECT_EQ(alpha, c.want_alpha);
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	TEST_F(HwRendererTest, HardwareMipmapsUploadTheLevelsAndChooseThemInTheShader)
	{
		for (const bool hw : {false, true})
		{
			TearDown();
			SetUp();
			GSConfig.HardwareMipmapping = hw;
			DropRenderer(); // one local memory at a time
			NewRenderer();
			r->mipmap = true;
			const swr::Stream s = swr::Mipmapped(5, false); // trilinear, levels 0 to 2
			Play(s.bytes);
			ASSERT_FALSE(dev->draws.empty());
			const GSDrawConfig& d = dev->draws.back();
			ASSERT_NE(d.tex, nullptr) << hw;
			EXPECT_EQ(d.ps.manual_lod, hw ? 1u : 0u);
			if (!hw)
				continue;
			EXPECT_EQ(d.sampler.triln, 3u); // linear between linear levels
			EXPECT_FLOAT_EQ(dev->psConstants.back().LODParams[0], -0.5f); // K
			EXPECT_FLOAT_EQ(dev->psConstants.back().LODParams[2], 0.0f);
			EXPECT_GE(dev->psConstants.back().LODParams[3], 1.0f);
			EXPECT_GE(d.tex->GetMipmapLevels(), 2u);
		}
	}
} // namespace

namespace
{
	using hwtest::HwRendererTest;

	// Levels uploaded from local memory are the GS's own: nothing may generate them over.
	TEST_F(HwRendererTest, UploadedLevelsAreNotGeneratedOver)
	{
		for (const u8 preload : {u8(0), u8(2)})
		{
			SCOPED_TRACE(int(preload));
			TearDown();
			SetUp();
			GSConfig.HardwareMipmapping = true;
			GSConfig.TexturePreloadLevel = preload;
			DropRenderer();
			NewRenderer();
			r->mipmap = true;
			const swr::Stream s = swr::Mipmapped(5, false);
			Play(s.bytes);
			ASSERT_FALSE(dev->draws.empty());
			const GSDrawConfig& d = dev->draws.back();
			ASSERT_NE(d.tex, nullptr);
			ASSERT_GE(d.tex->GetMipmapLevels(), 2u);
			EXPECT_FALSE(d.tex->GetNeedsMipmap());
		}
	}
} // namespace
