// The runtime's CPU back end and the software renderer draw the same pixels,
// bit for bit, where the GS's own rules decide them: edges at half pixels,
// right and bottom edges, shared edges, texel-centred Q = 1 ST triangles in
// every texture format, COLCLAMP and dither.

#include "SWStreams.h"

using namespace swr;

namespace
{
	// Builds register streams for cases where rasterization and colour rules fix each pixel
	// exactly, then draws them with both the software renderer and the CPU back end. Each builder
	// starts from BaseSetup and appends register writes, whose order matters because a write
	// affects the vertices and primitives after it. The test gathers the streams with their frame
	// format, reads back a 256 x 256 area from both memories and allows no difference.
	Stream Edges()
	{
		Stream s = BaseSetup();
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 10, 20, 128)}, {GIF_A_D_REG_XYZ2, Xyz(10.5f, 10.5f)},
			{GIF_A_D_REG_XYZ2, Xyz(20.5f, 20.5f)}, {GIF_A_D_REG_XYZ2, Xyz(30, 5)}, {GIF_A_D_REG_XYZ2, Xyz(30, 25)}});
		auto triangle = [&](float x0, float y0, float x1, float y1, float x2, float y2, u32 r) {
			// The colour is written just before the last vertex, so the first two still carry the
			// preceding one. A flat triangle that took its colour from either of them would show
			// the wrong red.
			s.AD({{GIF_A_D_REG_PRIM, PrimReg(3)}, {GIF_A_D_REG_XYZ2, Xyz(x0, y0)}, {GIF_A_D_REG_XYZ2, Xyz(x1, y1)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(r, 90, 30, 128)}, {GIF_A_D_REG_XYZ2, Xyz(x2, y2)}});
		};
		triangle(40.5f, 0.5f, 56.5f, 0.5f, 40.5f, 16.5f, 11);
		triangle(60, 0, 76, 0, 60, 4, 22);
		// This triangle and the next share the diagonal from (80, 0) to (96, 16). Their different
		// reds show which of the two owns each pixel on it.
		triangle(80, 0, 96, 0, 96, 16, 33);
		triangle(80, 0, 80, 16, 96, 16, 44);
		triangle(100.3125f, 3.75f, 140.5f, 20.1875f, 101.0625f, 60.4375f, 55);
		triangle(140.5f, 20.1875f, 101.0625f, 60.4375f, 150.25f, 70.5f, 66);
		return s;
	}

	// 16 x 16 texels on two triangles whose S and T put each pixel on its texel's centre.
	Stream TexelCentred(u32 psm)
	{
		Stream s = BaseSetup();
		UploadClut(s);
		UploadTexture(s, kTexBlock, 1, psm, 16, 16, psm + 7);
		const bool pal = HasPalette(psm);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, psm, 4, 4, 1, 1, pal ? kClutBlock : 0, 0, pal ? 1 : 0)},
			{GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_TEXA, 0x55 | (0x66ull << 32)}, {GIF_A_D_REG_PRIM, PrimReg(4, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128, 1.0f)}});
		const float corners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
		// The four corners form a strip of two triangles. Pixel 8 + k gets S = (k + 0.5) / 16,
		// which times 16 texels is k + 0.5, the centre of texel k, so both renderers must fetch
		// the same texel.
		for (const auto& c : corners)
			s.AD({{GIF_A_D_REG_ST, St((c[0] + 0.5f) / 16, (c[1] + 0.5f) / 16)}, {GIF_A_D_REG_XYZ2, Xyz(c[0] + 8, c[1] + 8)}});
		return s;
	}

	Stream Blends(u64 colclamp)
	{
		Stream s = BaseSetup();
		// The first sprite lays down the destination colour. COLCLAMP and ALPHA_1 follow it and
		// precede the smaller, blended sprite, so that they apply to that one.
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(100, 100, 100, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(64, 64)}, {GIF_A_D_REG_COLCLAMP, colclamp}, {GIF_A_D_REG_ALPHA_1, 0x68 | (0x80ull << 32)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 150, 60, 128)},
			{GIF_A_D_REG_XYZ2, Xyz(8, 8)}, {GIF_A_D_REG_XYZ2, Xyz(40, 40)}});
		return s;
	}

	Stream Dithered(u32 fpsm, u64 colclamp)
	{
		Stream s = BaseSetup(fpsm);
		// Channels such as 2, 3, 253 and 254 lie close to the ends of the range, where a dither
		// offset can leave 0 to 255 and COLCLAMP decides the outcome.
		s.AD({{GIF_A_D_REG_DIMX, 0x6071243571603524ull}, {GIF_A_D_REG_DTHE, 1}, {GIF_A_D_REG_COLCLAMP, colclamp},
			{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_RGBAQ, Rgbaq(2, 130, 254, 128)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(32, 32)}, {GIF_A_D_REG_RGBAQ, Rgbaq(253, 3, 128, 128)}, {GIF_A_D_REG_XYZ2, Xyz(32, 0)},
			{GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		return s;
	}
} // namespace

TEST(CpuBackendAgreement, DrawsTheSoftwareRenderersPixels)
{
	struct Case
	{
		std::string name;
		Stream stream;
		u32 fpsm;
	};
	std::vector<Case> cases = {{"edges", Edges(), PSMCT32}, {"COLCLAMP 0", Blends(0), PSMCT32}, {"COLCLAMP 1", Blends(1), PSMCT32},
		{"dither clamped", Dithered(PSMCT16, 1), PSMCT16}, {"dither wrapped", Dithered(PSMCT16, 0), PSMCT16},
		{"dither on a 32-bit frame", Dithered(PSMCT32, 0), PSMCT32}};
	for (const TextureCase& t : kTexturePsms)
		cases.push_back({std::string("texels of ") + t.name, TexelCentred(t.psm), PSMCT32});
	cases.push_back({"texels of Z_24", TexelCentred(PSMZ24), PSMCT32});
	cases.push_back({"texels of Z_16S", TexelCentred(PSMZ16S), PSMCT32});
	for (const Case& c : cases)
	{
		const std::vector<u32> sw = Pixels(RunSW(c.stream, Isa::sse4, 0), c.fpsm, 0, 4, 256, 256);
		const std::vector<u32> cpu = Pixels(RunCpu(c.stream), c.fpsm, 0, 4, 256, 256);
		std::string first;
		size_t drawn = 0;
		for (u32 p : sw)
			drawn += p != 0;
		// Two blank frames would also agree, so enough pixels must be non-zero. The texel strip
		// covers 16 x 16 = 256 pixels, which leaves room for some texels that read as zero.
		EXPECT_GT(drawn, 200u) << c.name;
		EXPECT_EQ(CountDifferent(sw, cpu, 256, 0, &first), 0) << c.name << ": the first " << first;
	}
}
