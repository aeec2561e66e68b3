// What the draw record says of a texture that is a part of the texture the
// device samples, on the fake device: a texture held as its own region, a
// texture inside a target at an offset, a texture smaller than the target it
// starts at, and whether a draw reading its own target reads in place.

#include "../swrenderer/SWStreams.h"
#include "HwStreams.h"
#include "HwTestSupport.h"

namespace
{
	using hwtest::HwRendererTest;
	using namespace hwstreams;

	u64 Clamp(u32 wms, u32 wmt, u32 minu = 0, u32 maxu = 0, u32 minv = 0, u32 maxv = 0)
	{
		return wms | (u64(wmt) << 2) | (u64(minu) << 4) | (u64(maxu) << 14) | (u64(minv) << 24) | (u64(maxv) << 34);
	}

	void TexturedSprite(Stream& s, u32 tbp, u32 tbw, u32 tw, u32 th, u64 clamp, int w, int h)
	{
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(tbp, tbw, PSMCT32, tw, th, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_CLAMP_1, clamp}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_UV, Uv(float(w), float(h))}, {GIF_A_D_REG_XYZ2, Xyz(float(w), float(h))}});
	}

	// A 64 x 64 texture in local memory read over 64 x 64 pixels.
	Stream FromMemory(u64 clamp)
	{
		Stream s = BaseSetup();
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 3);
		TexturedSprite(s, kTexBlock, 1, 6, 6, clamp, 64, 64);
		return s;
	}

	// A 512 x 64 picture drawn at width 8 at page 0, then a tw x th texture based at page tpage
	// of it read onto a frame at page 32.
	Stream FromTarget(u32 tpage, u32 tw, u32 th, u64 clamp)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 64, 7);
		Blit(s, 0x2000, 8, PSMCT32, 9, 6, 0, 0, 0, 0, 512, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 2, PSMCT32));
		TexturedSprite(s, tpage * 32, 8, tw, th, clamp, 64, 32);
		return s;
	}

	class SourceRegionRecord : public HwRendererTest
	{
	protected:
		void Start(float scale)
		{
			DropRenderer();
			GSConfig.UpscaleMultiplier = scale;
			GSConfig.TextureInsideTargetLevel = 1;
			NewRenderer();
		}
		// The last device draw of the stream.
		const GSDrawConfig& Run(const Stream& s)
		{
			return LastDrawOf(s.bytes);
		}
	};

	TEST_F(SourceRegionRecord, ThePartOfItsTextureASourceIsReachesTheRecord)
	{
		struct Case
		{
			const char* name;
			Stream stream;
			float scale;
			u32 region_rect, adjs, adjt;
			u32 wms, wmt;
			// STRange: with region_rect the region's first and last texels over the texture's
			// size; with adjs/adjt the texture's start in the target, in the texture's unscaled
			// texels, and the texture's size over the part's.
			float range[4];
		};
		const Case cases[] = {
			// Held as the region [16, 41) x [8, 31) alone: 25 x 23 texels.
			{"memory, region clamp", FromMemory(Clamp(2, 2, 16, 40, 8, 30)), 1.0f, 1, 0, 0, 1, 1, {16.0f / 25, 8.0f / 23, 40.0f / 25, 30.0f / 23}},
			// (u & 15) | 16 and (v & 7) | 8: the region [16, 32) x [8, 16).
			{"memory, region repeat", FromMemory(Clamp(3, 3, 15, 16, 7, 8)), 1.0f, 1, 0, 0, 0, 0, {1.0f, 1.0f, 31.0f / 16, 15.0f / 8}},
			{"memory, region clamp in u only", FromMemory(Clamp(2, 1, 16, 40)), 1.0f, 1, 0, 0, 1, 1, {16.0f / 25, 0.0f, 40.0f / 25, 63.0f / 64}},
			{"memory, clamp", FromMemory(Clamp(1, 1)), 1.0f, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
			// Page 10 of an 8-page-wide target: 128 right, 32 down.
			{"inside a target", FromTarget(10, 6, 5, Clamp(1, 1)), 1.0f, 0, 1, 1, 1, 1, {128, 32, 512.0f / 64, 64.0f / 32}},
			{"inside a target, upscaled", FromTarget(10, 6, 5, Clamp(1, 1)), 2.0f, 0, 1, 1, 1, 1, {128, 32, 512.0f / 64, 64.0f / 32}},
			// The region clamp moved into the target starts at 128 + 8: the texture still starts at 128.
			{"inside a target, region clamp", FromTarget(10, 6, 5, Clamp(2, 2, 8, 40, 4, 20)), 1.0f, 0, 1, 1, 2, 2,
				{128, 32, 512.0f / 33, 64.0f / 17}},
			// At the target's base, narrower than it: placed at 0, 64 of the 512 columns, the repeat
			// over 64 done in the shader.
			{"at a target's base, narrower", FromTarget(0, 6, 6, Clamp(0, 1)), 1.0f, 0, 1, 0, 3, 1, {0, 0, 512.0f / 64, 0}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Start(c.scale);
			const GSDrawConfig& d = Run(c.stream);
			ASSERT_NE(d.tex, nullptr);
			EXPECT_EQ(d.ps.region_rect, c.region_rect);
			EXPECT_EQ(d.ps.adjs, c.adjs);
			EXPECT_EQ(d.ps.adjt, c.adjt);
			if (c.region_rect || c.adjs || c.adjt)
			{
				EXPECT_EQ(d.ps.wms, c.wms);
				EXPECT_EQ(d.ps.wmt, c.wmt);
			}
			const float* got = Constants().STRange;
			if (c.adjs || c.adjt)
			{
				// In unscaled texels of the texture, and its size over the part's.
				const float tw = static_cast<float>(d.tex->GetWidth()) / c.scale, th = static_cast<float>(d.tex->GetHeight()) / c.scale;
				EXPECT_FLOAT_EQ(got[0] * tw, c.range[0]);
				EXPECT_FLOAT_EQ(got[1] * th, c.range[1]);
				if (c.adjs)
				{
					EXPECT_FLOAT_EQ(got[2], c.range[2] * tw / 512.0f);
				}
				if (c.adjt)
				{
					EXPECT_FLOAT_EQ(got[3], c.range[3] * th / 64.0f);
				}
			}
			else
				for (int i = 0; i < 4; i++)
					EXPECT_FLOAT_EQ(got[i], c.range[i]) << i;
		}
	}

	// A 512 x 128 picture drawn at width 8 at page 0, then a sprite with FRAME and TEX0 both at
	// page 10 reading texels (u, v) onward: each pixel reads its own only from (0, 0).
	Stream OwnTargetAtAnOffset(float u, float v)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 8);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		s.Write(GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 255));
		UploadTexture(s, 0x2000, 8, PSMCT32, 512, 128, 11);
		Blit(s, 0x2000, 8, PSMCT32, 9, 7, 0, 0, 0, 0, 512, 128);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(10, 8, PSMCT32));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(10 * 32, 8, PSMCT32, 8, 6, 1, 0)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(64, 64, 64, 128)},
			{GIF_A_D_REG_UV, Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(u + 64, v + 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		return s;
	}

	TEST_F(SourceRegionRecord, AFrameIsReadInPlaceOnlyWhereEachPixelReadsItsOwnTexel)
	{
		struct Case
		{
			const char* name;
			float u, v;
			bool in_place;
		};
		const Case cases[] = {
			{"its own pixels", 0, 0, true},
			// The texels are as far from the texture's start as the pixels from the target's: elsewhere.
			{"texels where the frame lies in the target", 128, 32, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			Start(1.0f);
			const GSDrawConfig& d = Run(OwnTargetAtAnOffset(c.u, c.v));
			EXPECT_EQ(d.ps.tex_is_fb != 0, c.in_place);
			if (!c.in_place)
			{
				// Sampled where the texture lies in the target.
				ASSERT_NE(d.tex, nullptr);
				EXPECT_EQ(d.ps.adjs, 1u);
				EXPECT_FLOAT_EQ(Constants().STRange[0] * static_cast<float>(d.tex->GetWidth()), 128.0f);
			}
		}
	}
} // namespace
