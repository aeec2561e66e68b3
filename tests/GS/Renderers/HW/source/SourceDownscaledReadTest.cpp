// A draw kept at native scale that reads an upscaled target reads a copy of
// the area it samples at scale 1, laid out as the target is, and samples it
// as a texture of scale 1.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include "GS/Renderers/Common/GS.h"

namespace
{
	class DownscaledReadTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
		// Every upscaled pixel of the target a value of its own.
		static void Seed(GSTexture* tex)
		{
			auto* t = static_cast<fakegs::FakeTexture*>(tex);
			t->Commit();
			for (int y = 0; y < t->GetHeight(); y++)
				for (int x = 0; x < t->GetWidth(); x++)
					*t->Pixel(x, y) = static_cast<u32>((x * 7) & 0xFF) | (static_cast<u32>((y * 5) & 0xFF) << 8) |
									  (static_cast<u32>((x + y) & 0xFF) << 16) | 0x40000000u;
		}
	};

	TEST_F(DownscaledReadTest, ReadsACopyAtScaleOne)
	{
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		enum class Copy
		{
			None,
			Filtered,
			Stretched,
		};
		struct Case
		{
			const char* what;
			u8 native;
			float src_scale;
			u32 psm; // of the source target and TEX0
			u8 hpo;
			Copy copy;
		};
		const Case cases[] = {
			{"no native scaling: the target is sampled upscaled", 0, 2.0f, PSMCT32, 0, Copy::None},
			{"whole scale: averaged down", 1, 2.0f, PSMCT32, 0, Copy::Filtered},
			{"whole scale, the program's half-pixel mode: averaged from the first pixel on", 1, 2.0f, PSMCT32, 4, Copy::Filtered},
			{"three times: averaged down", 1, 3.0f, PSMCT32, 0, Copy::Filtered},
			{"fractional scale: stretched", 1, 1.5f, PSMCT32, 0, Copy::Stretched},
			{"depth: stretched", 1, 2.0f, PSMZ32, 0, Copy::Stretched},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UpscaleMultiplier = 2.0f;
			GSConfig.NativeScalingMode = c.native;
			GSConfig.HalfPixelOffsetMode = c.hpo;
			r->UpdateSettings(GSConfig);
			const bool depth = c.psm == PSMZ32;
			GSTextureCache::Target* st = WholeTarget(0x2800, c.psm, depth ? GSTextureCache::DepthStencil : GSTextureCache::RenderTarget, c.src_scale);
			ASSERT_NE(st, nullptr) << c.what;
			if (!depth)
				Seed(st->texture);
			Ctx().TEX0.U64 = u64(0x2800) | (u64(10) << 14) | (u64(c.psm) << 20) | (u64(8) << 26) | (u64(8) << 30) | (u64(1) << 34);
			Ctx().CLAMP.U64 = 1 | (1 << 2);
			// 256 x 256 texels onto 160 x 160 pixels in two sprites: a slight reduction.
			std::vector<GSVertex> v = Sprite(0x80808080, 0, 0, 0, 80, 160);
			v[1].U = 128 * 16;
			v[1].V = 256 * 16;
			std::vector<GSVertex> w = Sprite(0x80808080, 0, 80, 0, 160, 160);
			w[0].U = 128 * 16;
			w[1].U = 256 * 16;
			w[1].V = 256 * 16;
			v.insert(v.end(), w.begin(), w.end());
			dev->stretchSelectors.clear();
			PrepareDraw(*r, Prim(GS_SPRITE) | TME | FST, v, {0, 1, 2, 3});
			r->Draw();
			ASSERT_EQ(dev->draws.size(), 1u) << c.what;
			const GSDrawConfig& d = dev->draws[0];
			const float* sf = dev->psConstants[0].ScaleFactor;
			if (c.copy == Copy::None)
			{
				EXPECT_EQ(d.tex, st->texture) << c.what;
				EXPECT_TRUE(dev->downsamples.empty()) << c.what;
				EXPECT_FLOAT_EQ(sf[1], 1.0f / c.src_scale) << c.what;
				continue;
			}
			ASSERT_NE(d.tex, nullptr) << c.what;
			EXPECT_NE(d.tex, st->texture) << c.what;
			EXPECT_EQ(d.tex->GetWidth(), 640) << c.what << ": the copy is the target at native size";
			EXPECT_EQ(d.tex->GetHeight(), 448) << c.what;
			EXPECT_EQ(d.tex->IsDepthStencil(), st->texture->IsDepthStencil()) << c.what;
			EXPECT_FLOAT_EQ(sf[0], 1.0f / 16.0f) << c.what << ": sampled at scale 1";
			EXPECT_FLOAT_EQ(sf[1], 1.0f) << c.what;
			// The sample area is in the copy's pixels: the texels read and one beyond.
			EXPECT_LE(d.samplearea.right, 258) << c.what;
			EXPECT_GE(d.samplearea.right, 256) << c.what;
			if (c.copy == Copy::Filtered)
			{
				ASSERT_EQ(dev->downsamples.size(), 1u) << c.what;
				const auto& ds = dev->downsamples[0];
				EXPECT_EQ(ds.source, st->texture) << c.what;
				EXPECT_EQ(ds.dest, d.tex) << c.what;
				EXPECT_EQ(ds.factor, static_cast<u32>(c.src_scale)) << c.what;
				// Every mode draws a native pixel's first upscaled pixel where the GS samples it.
				EXPECT_FLOAT_EQ(ds.clamp_min.x, 0.0f) << c.what;
				EXPECT_FLOAT_EQ(ds.clamp_min.y, 0.0f) << c.what;
				EXPECT_LE(ds.rect.x, 0.0f) << c.what;
				EXPECT_LE(ds.rect.y, 0.0f) << c.what;
				EXPECT_GE(ds.rect.z, 256.0f) << c.what;
				EXPECT_GE(ds.rect.w, 256.0f) << c.what;
				EXPECT_LE(ds.rect.z, 258.0f) << c.what << ": only what the draw reads";
				// Native texel (x, y) of the copy holds the mean of the target's pixels over it.
				const int f = static_cast<int>(c.src_scale);
				for (const GSIntPair p : {GSIntPair{10, 20}, GSIntPair{200, 3}, GSIntPair{255, 255}})
				{
					for (int ch = 0; ch < 3; ch++)
					{
						u32 sum = 0;
						for (int j = 0; j < f; j++)
							for (int i = 0; i < f; i++)
								sum += (*static_cast<fakegs::FakeTexture*>(st->texture)->Pixel(p.x * f + i, p.y * f + j) >> (8 * ch)) & 0xFF;
						const u32 got = (*static_cast<fakegs::FakeTexture*>(d.tex)->Pixel(p.x, p.y) >> (8 * ch)) & 0xFF;
						EXPECT_EQ(got, (sum + static_cast<u32>(f * f) / 2) / static_cast<u32>(f * f)) << c.what << " at " << p.x << "," << p.y;
					}
				}
			}
			else
			{
				EXPECT_TRUE(dev->downsamples.empty()) << c.what;
				ASSERT_FALSE(dev->stretchSelectors.empty()) << c.what;
				const ShaderConvertSelector sel = dev->stretchSelectors.back();
				EXPECT_EQ(sel.Shader(), depth ? ShaderConvert::DEPTH_COPY : ShaderConvert::COPY) << c.what;
				if (!depth)
				{
					// A fractional copy takes the pixel at the texel's own position.
					const u32 want = *static_cast<fakegs::FakeTexture*>(st->texture)->Pixel(static_cast<int>(100 * c.src_scale), static_cast<int>(40 * c.src_scale));
					const u32 got = *static_cast<fakegs::FakeTexture*>(d.tex)->Pixel(100, 40);
					EXPECT_EQ(got & 0xFF, want & 0xFF) << c.what;
				}
			}
		}
	}
} // namespace
