// Depth drawn into memory that a later draw reads as a texture: the texture
// comes from the depth target, or, where the depth format holds no alpha,
// from the colour target at the same base holding the alpha, into which the
// depth target's colour bits are copied first. Depth and colour formats place
// a page's blocks differently, so that copy moves each block to where its
// address lies. The picture drawn from the texture and local memory once the
// texture cache is read back equal the software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class DepthSourceOnLavapipe : public LavapipeOnlyTest
	{
	};

	constexpr u32 kPage = 0x100; // the depth buffer, block 0x2000
	constexpr u32 kOut = 0x180;  // the frame the texture is drawn into

	bool Is16(u32 psm) { return TransferBits(psm) == 16; }

	// cpsm: the colour format of the same pixel size as zpsm. Noise a float
	// depth buffer holds exactly over 256 x 64; depth of zpsm drawn as a grid
	// of 12 x 12 sprites of their own depth over (16, 8)-(112, 56), so that
	// every block holds other values; with alpha_over, alpha 0x40 alone drawn
	// over (8, 4)-(120, 60) as cpsm; then the 256 x 64 texels read as tpsm,
	// one to a pixel, into the frame at kOut.
	Stream DepthReadAsTexture(u32 cpsm, u32 zpsm, u32 tpsm, bool alpha_over)
	{
		Stream s = BaseSetup(cpsm, zpsm, 4);
		s.Upload(kPage * 32, 4, cpsm, 0, 0, 256, 64, Is16(cpsm) ? Noise(256 * 64 * 2, 71) : NoAlphaNoise(256 * 64 * 4, 71));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, cpsm, 0xFFFFFFFFu));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, false));
		for (int j = 0; j < 4; j++)
			for (int i = 0; i < 8; i++)
			{
				const u32 h = (u32(i) * 0x9E3779B1u) ^ (u32(j) * 0x85EBCA77u) ^ 0x5A5A5Au;
				Sprite(s, 16 + i * 12, 8 + j * 12, 28 + i * 12, 20 + j * 12, 0x80808080u, Is16(zpsm) ? (h & 0xFFFF) : (h & 0xFFFFFF));
			}
		if (alpha_over)
		{
			s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, cpsm, Is16(cpsm) ? 0x00FFFFFFu : 0x00FFFFFFu));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x1C0, zpsm, true));
			Sprite(s, 8, 4, 120, 60, 0x40A05A30u);
		}
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kOut, 4, cpsm));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x1C0, zpsm, true));
		Blit(s, kPage * 32, 4, tpsm, 8, 6, 0, 0, 0, 0, 256, 64);
		return s;
	}

	TEST_F(DepthSourceOnLavapipe, DepthReadAsATextureEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			u32 cpsm, zpsm, tpsm;
			bool alpha_over;
		};
		const Case cases[] = {
			// Alpha from the colour target, colour bits from the 24-bit depth.
			{"z24_under_alpha_as_z32", PSMCT32, PSMZ24, PSMZ32, true},
			{"z32_as_z32", PSMCT32, PSMZ32, PSMZ32, false},
			{"z24_as_z24", PSMCT32, PSMZ24, PSMZ24, false},
			{"z16_as_z16", PSMCT16, PSMZ16, PSMZ16, false},
			{"z16s_as_z16s", PSMCT16S, PSMZ16S, PSMZ16S, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = DepthReadAsTexture(c.cpsm, c.zpsm, c.tpsm, c.alpha_over);
			ExpectMemoryEqual(std::string("depth_read_as_texture_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s), {c.cpsm, kOut * 32, 4, 256, 64});
		}
	}

	// Noise uploaded over 256 x 64 of a 32-bit colour buffer and colour drawn
	// over (16, 8)-(112, 56) of it; then a draw testing depth of zpsm against
	// that memory without writing depth (ZMSK set): the depth target is made
	// from the colour target, which stays, rather than giving the colour
	// target up as a draw writing depth of another pixel size would.
	Stream DepthTestedOverColour(u32 zpsm)
	{
		Stream s = BaseSetup(PSMCT32, zpsm, 4);
		s.Upload(kPage * 32, 4, PSMCT32, 0, 0, 256, 64, NoAlphaNoise(256 * 64 * 4, 73));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, PSMCT32));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x1C0, zpsm, true));
		Sprite(s, 16, 8, 112, 56, 0x00A05A30u);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, true));
		s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_GEQUAL));
		Sprite(s, 0, 0, 256, 64, 0x80C04020u, Is16(zpsm) ? 0x7000u : 0x700000u);
		return s;
	}

	TEST_F(DepthSourceOnLavapipe, DepthTestedButNotWrittenIsMadeFromTheColourTargetUnderIt)
	{
		for (const u32 zpsm : {PSMZ16, PSMZ16S, PSMZ32})
		{
			SCOPED_TRACE(zpsm);
			const Stream s = DepthTestedOverColour(zpsm);
			bool colour_kept = false, depth_made = false;
			const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW&) {
				colour_kept = g_texture_cache->FindTargetByBP(kPage * 32, PSMCT32) != nullptr;
				depth_made = g_texture_cache->FindTargetByBP(kPage * 32, zpsm) != nullptr;
			});
			EXPECT_TRUE(colour_kept);
			EXPECT_TRUE(depth_made);
			ExpectMemoryEqual("depth_tested_over_colour_" + std::to_string(zpsm), RunSW(s, Isa::sse4, 0), hw, {PSMCT32, 0, 4, 256, 64});
		}
	}
} // namespace
