// What the frame target holds at 2x-5x under the options the program builds
// from its default settings: every upscaled pixel of a native pixel shows
// what the software renderer draws at that native pixel, for points, lines
// and sprites drawn texel for texel.

#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;

namespace
{
	struct Draws
	{
		const char* name;
		Stream stream;
		// The native pixels the check covers.
		GSRect area;
	};

	Stream Points()
	{
		Stream s = Background(BaseSetup());
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(250, 30, 60, 128)}, {GIF_A_D_REG_XYZ2, Xyz(20, 20)},
			{GIF_A_D_REG_XYZ2, Xyz(21, 20)}, {GIF_A_D_REG_XYZ2, Xyz(23, 22)}, {GIF_A_D_REG_RGBAQ, Rgbaq(40, 200, 90, 128)},
			{GIF_A_D_REG_XYZ2, Xyz(30, 25)}, {GIF_A_D_REG_XYZ2, Xyz(12, 31)}, {GIF_A_D_REG_XYZ2, Xyz(26.5f, 18.25f)},
			{GIF_A_D_REG_XYZ2, Xyz(16.75f, 27.5f)}});
		return s;
	}

	Stream Lines()
	{
		Stream s = Background(BaseSetup());
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(1)}, {GIF_A_D_REG_RGBAQ, Rgbaq(250, 250, 60, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10, 20)},
			{GIF_A_D_REG_XYZ2, Xyz(60, 20)}, {GIF_A_D_REG_XYZ2, Xyz(30, 4)}, {GIF_A_D_REG_XYZ2, Xyz(30, 40)},
			{GIF_A_D_REG_XYZ2, Xyz(10, 30.5f)}, {GIF_A_D_REG_XYZ2, Xyz(28, 30.5f)}, {GIF_A_D_REG_XYZ2, Xyz(40.25f, 24)},
			{GIF_A_D_REG_XYZ2, Xyz(40.25f, 42)}});
		// A strip turning corners shares its vertices between lines.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(2)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 250, 250, 128)}, {GIF_A_D_REG_XYZ2, Xyz(44, 8)},
			{GIF_A_D_REG_XYZ2, Xyz(58, 8)}, {GIF_A_D_REG_XYZ2, Xyz(58, 16)}, {GIF_A_D_REG_XYZ2, Xyz(48, 16)}});
		return s;
	}

	// Slanted lines every way round, some with ends off the pixel grid.
	Stream SlantedLines()
	{
		Stream s = Background(BaseSetup());
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(1)}, {GIF_A_D_REG_RGBAQ, Rgbaq(250, 120, 60, 128)}, {GIF_A_D_REG_XYZ2, Xyz(5, 50)},
			{GIF_A_D_REG_XYZ2, Xyz(60, 30.5f)}, {GIF_A_D_REG_XYZ2, Xyz(58, 4)}, {GIF_A_D_REG_XYZ2, Xyz(30.25f, 45)},
			{GIF_A_D_REG_XYZ2, Xyz(12, 6)}, {GIF_A_D_REG_XYZ2, Xyz(40, 20.75f)}, {GIF_A_D_REG_XYZ2, Xyz(3.5f, 44)},
			{GIF_A_D_REG_XYZ2, Xyz(9, 10)}});
		return s;
	}

	// A 16 x 16 texture of noise, REPEAT, point-sampled texel for texel from
	// UV (u0, u0).
	Stream TexelForTexel(float u0)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 16, 16, 77);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 4, 4, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_CLAMP_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(u0, u0)}, {GIF_A_D_REG_XYZ2, Xyz(20, 20)},
			{GIF_A_D_REG_UV, Uv(u0 + 16, u0 + 16)}, {GIF_A_D_REG_XYZ2, Xyz(36, 36)}});
		return s;
	}

	// Upscaled pixels of area whose colour is more than 2 off the native
	// pixel's in the software picture.
	int CountOff(const std::vector<u32>& sw, const std::vector<u32>& up, int pitch, int scale, const GSRect& area)
	{
		int off = 0;
		for (int y = area.top; y < area.bottom; y++)
			for (int x = area.left; x < area.right; x++)
				for (int j = 0; j < scale; j++)
					for (int i = 0; i < scale; i++)
					{
						const u32 a = sw[size_t(y) * 256 + x], b = up[size_t(y * scale + j) * pitch + x * scale + i];
						bool far = false;
						for (int c = 0; c < 24; c += 8)
							far |= std::abs(int((a >> c) & 0xFF) - int((b >> c) & 0xFF)) > 2;
						off += far;
					}
		return off;
	}

	TEST_F(ScalesLavapipe, UpscaledPixelsShowTheirNativePixel)
	{
		const Draws cases[] = {
			{"points", Points(), {8, 16, 34, 34}},
			{"lines", Lines(), {6, 2, 64, 44}},
			{"slanted_lines", SlantedLines(), {0, 0, 64, 56}},
			{"texel_for_texel_half_texel_start", TexelForTexel(0.5f), {16, 16, 40, 40}},
			{"texel_for_texel_whole_texel_start", TexelForTexel(0.0f), {16, 16, 40, 40}},
		};
		for (const ProgramSettings& p : kProgramSettings)
			for (int scale = 2; scale <= 5; scale++)
			{
				OpenWithProgramOptions(p, scale);
				for (const Draws& c : cases)
				{
					SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale) + "x under " + p.name);
					const std::vector<u32> sw = Pixels(RunSW(c.stream, Isa::sse4, 0), PSMCT32, 0, 4, 256, 256);
					std::vector<u32> up;
					int pitch = 0;
					RunHW(c.stream, false, [&](GSRendererHW&) {
						GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT32);
						ASSERT_NE(t, nullptr);
						ASSERT_EQ(t->scale, static_cast<float>(scale));
						pitch = t->texture->GetWidth();
						up = ReadRGBA(t->texture);
					});
					ASSERT_FALSE(up.empty());
					EXPECT_EQ(CountOff(sw, up, pitch, scale, c.area), 0);
				}
			}
	}
} // namespace
