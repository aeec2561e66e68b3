// Colour drawn over memory a depth target holds, keeping part of what is
// there, and depth drawn over a colour target's memory: the new target
// starts from the old one's pixels, which depth and colour formats lay out
// in different blocks of a page. Once the texture cache is read back, local
// memory equals the software renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class ColourOverDepthOnLavapipe : public LavapipeOnlyTest
	{
	protected:

		// As RunHW, the targets drawn at twice the resolution.
		std::vector<u8> RunHWUpscaled(const Stream& s)
		{
			upscale = 2.0f;
			std::vector<u8> out = RunHW(s);
			upscale = 1.0f;
			return out;
		}
	};

	constexpr u32 kPage = 0x100; // both buffers' page, block 0x2000

	bool Is16(u32 psm) { return TransferBits(psm) == 16; }

	// Noise a float depth buffer holds exactly: 32-bit values below 2^24.
	std::vector<u8> DepthNoise(u32 psm, int w, int h, u32 seed)
	{
		return Is16(psm) ? Noise(size_t(w) * h * 2, seed) : NoAlphaNoise(size_t(w) * h * 4, seed);
	}

	// Noise uploaded over 256 x 64 of the depth buffer, depth drawn over
	// (16, 8)-(112, 56) (with whole_pages over the two pages from 0 to 128
	// instead) and again over (40, 20)-(80, 44) with colour masked, then a
	// colour sprite of fpsm with mask fbmsk over (24, 12)-(100, 50), which
	// crosses block halves and a page edge of both layouts.
	Stream ColourOverDepth(u32 fpsm, u32 zpsm, u32 fbmsk, bool whole_pages = false)
	{
		Stream s = BaseSetup(fpsm, zpsm, 4);
		s.Upload(kPage * 32, 4, zpsm, 0, 0, 256, 64, DepthNoise(zpsm, 256, 64, 91));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, fpsm, 0xFFFFFFFFu));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, false));
		if (whole_pages)
			Sprite(s, 0, 0, 128, 64, 0x80808080u, 0x3456);
		else
			Sprite(s, 16, 8, 112, 56, 0x80808080u, 0x3456);
		Sprite(s, 40, 20, 80, 44, 0x80808080u, Is16(zpsm) ? 0xABCDu : 0xABCDEFu);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, fpsm, fbmsk));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x180, zpsm, true));
		Sprite(s, 24, 12, 100, 50, 0x5A3C9612u);
		return s;
	}

	// The reverse: noise uploaded over 256 x 64 of a colour buffer, colour
	// drawn over (16, 8)-(112, 56), then depth alone over (24, 12)-(100, 50)
	// of the same memory. The colour keeps alpha 0 in 32-bit formats, which
	// the float depth buffer could not hold exactly.
	Stream DepthOverColour(u32 fpsm, u32 zpsm)
	{
		Stream s = BaseSetup(fpsm, zpsm, 4);
		s.Upload(kPage * 32, 4, fpsm, 0, 0, 256, 64, DepthNoise(fpsm, 256, 64, 93));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, fpsm));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x180, zpsm, true));
		Sprite(s, 16, 8, 112, 56, 0x00A05A30u);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, fpsm, 0xFFFFFFFFu));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, false));
		Sprite(s, 24, 12, 100, 50, 0x80808080u, Is16(zpsm) ? 0x7E5Du : 0x5E3D1Cu);
		return s;
	}

	// A colour target of fpsm as DepthOverColour makes it, then the depth
	// test GEQUAL against it read as zpsm, depth not written: a sprite over
	// 256 x 64 of the frame at page 0 shows which depths lie below its own.
	Stream DepthTestOverColour(u32 fpsm, u32 zpsm)
	{
		Stream s = BaseSetup(PSMCT32, zpsm, 4);
		s.Upload(kPage * 32, 4, fpsm, 0, 0, 256, 64, DepthNoise(fpsm, 256, 64, 95));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, fpsm));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x180, zpsm, true));
		Sprite(s, 16, 8, 112, 56, 0x00A05A30u);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, zpsm, true));
		s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_GEQUAL));
		Sprite(s, 0, 0, 256, 64, 0x80C04020u, Is16(zpsm) ? 0x7000u : 0x700000u);
		return s;
	}

	struct Pair
	{
		const char* name;
		u32 fpsm, zpsm;
		// One mask per channel of the colour format, then part of one.
		u32 masks[5];
	};

	const Pair kPairs[] = {
		{"32", PSMCT32, PSMZ32, {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u, 0xF0000000u}},
		{"16", PSMCT16, PSMZ16, {0x000000F8u, 0x0000F800u, 0x00F80000u, 0x80000000u, 0x00001800u}},
		{"16s", PSMCT16S, PSMZ16S, {0x000000F8u, 0x0000F800u, 0x00F80000u, 0x80000000u, 0x00001800u}},
	};

	TEST_F(ColourOverDepthOnLavapipe, ColourWithAChannelMaskedKeepsTheDepthUnderAndAroundIt)
	{
		for (const Pair& p : kPairs)
			for (const u32 mask : p.masks)
			{
				const std::string name = std::string("colour_over_depth_") + p.name + "_" + std::to_string(mask);
				SCOPED_TRACE(name);
				const Stream s = ColourOverDepth(p.fpsm, p.zpsm, mask);
				ExpectMemoryEqual(name, RunSW(s, Isa::sse4, 0), RunHW(s), {p.fpsm, kPage * 32, 4, 256, 64});
			}
	}

	TEST_F(ColourOverDepthOnLavapipe, DepthOverAColourTargetKeepsTheColourAroundIt)
	{
		for (const Pair& p : kPairs)
		{
			const std::string name = std::string("depth_over_colour_") + p.name;
			SCOPED_TRACE(name);
			const Stream s = DepthOverColour(p.fpsm, p.zpsm);
			ExpectMemoryEqual(name, RunSW(s, Isa::sse4, 0), RunHW(s), {p.zpsm, kPage * 32, 4, 256, 64});
		}
	}

	// 24-bit depth drawn over a 32-bit colour target's memory keeps the alpha
	// byte the colour left there, inside the depth draw and around it.
	TEST_F(ColourOverDepthOnLavapipe, TwentyFourBitDepthOverColourKeepsTheColoursAlpha)
	{
		const u32 colours[] = {0x40A05A30u, 0xFF123456u};
		for (const u32 c : colours)
		{
			const std::string name = "z24_over_colour_" + std::to_string(c);
			SCOPED_TRACE(name);
			Stream s = BaseSetup(PSMCT32, PSMZ24, 4);
			s.Upload(kPage * 32, 4, PSMCT32, 0, 0, 256, 64, Noise(size_t(256) * 64 * 4, 97));
			s.Write(GIF_A_D_REG_FRAME_1, Frame(kPage, 4, PSMCT32));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x180, PSMZ24, true));
			Sprite(s, 16, 8, 112, 56, c);
			s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
			s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(kPage, PSMZ24, false));
			Sprite(s, 24, 12, 100, 50, 0x80808080u, 0x5E3D1Cu);
			ExpectMemoryEqual(name, RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, kPage * 32, 4, 256, 64});
		}
	}

	// The same-size pairs and a 16-bit depth read over 32-bit colour, whose
	// pixels lie at other places of the memory.
	TEST_F(ColourOverDepthOnLavapipe, TheDepthTestReadsAColourTargetsMemoryAsDepth)
	{
		struct Case
		{
			const char* name;
			u32 fpsm, zpsm;
		};
		const Case cases[] = {
			{"32", PSMCT32, PSMZ32},
			{"16", PSMCT16, PSMZ16},
			{"16s", PSMCT16S, PSMZ16S},
			{"16_over_32", PSMCT32, PSMZ16},
		};
		for (const Case& c : cases)
		{
			const std::string name = std::string("depth_test_over_colour_") + c.name;
			SCOPED_TRACE(name);
			const Stream s = DepthTestOverColour(c.fpsm, c.zpsm);
			ExpectMemoryEqual(name, RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 4, 256, 64});
		}
	}

	// Upscaled, the blocks are moved at the targets' scale. Pixels loaded from
	// local memory are filtered when scaled up, so the channel kept by the
	// colour draw lies over drawn depth alone.
	TEST_F(ColourOverDepthOnLavapipe, UpscaledTargetsMoveTheirBlocksToo)
	{
		for (const Pair& p : kPairs)
		{
			SCOPED_TRACE(p.name);
			const Stream colour = ColourOverDepth(p.fpsm, p.zpsm, p.masks[1], true);
			ExpectMemoryEqual(std::string("upscaled_colour_over_depth_") + p.name, RunSW(colour, Isa::sse4, 0), RunHWUpscaled(colour),
				{p.fpsm, kPage * 32, 4, 256, 64});
			const Stream depth = DepthOverColour(p.fpsm, p.zpsm);
			ExpectMemoryEqual(std::string("upscaled_depth_over_colour_") + p.name, RunSW(depth, Isa::sse4, 0), RunHWUpscaled(depth),
				{p.zpsm, kPage * 32, 4, 256, 64});
		}
	}
} // namespace
