// Memory that no draw touches reads back bit-equal at every scale: a
// one-pixel checkerboard under a colour and a depth target that two one-pixel
// sprites draw into. On lavapipe.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class UntouchedMemoryOnLavapipe : public LavapipeOnlyTest
	{
	};

	constexpr u32 kDepthBlock = 0x2000; // ZBP 0x100
	constexpr u32 kColour[2] = {0x7F123456u, 0x00EDCBA9u};
	constexpr u32 kSprite = 0x40302010u;
	struct Point
	{
		int x, y;
	};
	constexpr Point kSprites[] = {{10, 10}, {200, 150}};

	struct DepthCase
	{
		const char* name;
		u32 zpsm;
		u32 checker[2];
		u32 z; // the sprites' depth
	};
	const DepthCase kDepths[] = {
		{"z16", PSMZ16, {0x1234u, 0xEDCBu}, 0x1111u},
		{"z24", PSMZ24, {0x123456u, 0xABCDEFu}, 0x111111u},
		{"z32", PSMZ32, {0x00123456u, 0x00ABCDEFu}, 0x00111111u},
	};

	bool IsSprite(int x, int y)
	{
		for (const Point& p : kSprites)
			if (p.x == x && p.y == y)
				return true;
		return false;
	}

	std::vector<u8> Checker(u32 psm, const u32 (&v)[2])
	{
		const size_t bytes = TransferBits(psm) / 8;
		std::vector<u8> out;
		for (int y = 0; y < 256; y++)
			for (int x = 0; x < 256; x++)
				for (size_t b = 0; b < bytes; b++)
					out.push_back(static_cast<u8>(v[(x + y) & 1] >> (8 * b)));
		return out;
	}

	Stream CheckerUnderSprites(const DepthCase& d)
	{
		Stream s = BaseSetup(PSMCT32, d.zpsm);
		s.Upload(0, 4, PSMCT32, 0, 0, 256, 256, Checker(PSMCT32, kColour));
		s.Upload(kDepthBlock, 4, d.zpsm, 0, 0, 256, 256, Checker(d.zpsm, d.checker));
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, d.zpsm)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}});
		for (const Point& p : kSprites)
			Sprite(s, p.x, p.y, p.x + 1, p.y + 1, kSprite, d.z);
		return s;
	}

	// Pixels of a buffer that differ from the checkerboard (or, at the sprites, from what they drew).
	int Changed(const std::vector<u8>& mem, u32 psm, u32 bp, const u32 (&checker)[2], u32 drawn, u32 mask, std::string& first)
	{
		const std::vector<u32> px = Pixels(mem, psm, bp, 4, 256, 256);
		int n = 0;
		for (int y = 0; y < 256; y++)
			for (int x = 0; x < 256; x++)
			{
				const u32 want = (IsSprite(x, y) ? drawn : checker[(x + y) & 1]) & mask;
				const u32 got = px[size_t(y) * 256 + x] & mask;
				if (got != want && n++ == 0)
				{
					char text[96];
					std::snprintf(text, sizeof(text), "(%d,%d) %08x, not %08x", x, y, got, want);
					first = text;
				}
			}
		return n;
	}
} // namespace

TEST_F(UntouchedMemoryOnLavapipe, ACheckerboardUnderTwoSpritesReadsBackAsUploadedAtEveryScale)
{
	for (float scale : {1.0f, 2.0f, 3.0f})
		for (const DepthCase& d : kDepths)
		{
			SCOPED_TRACE(std::string(d.name) + " at scale " + std::to_string(scale));
			upscale = scale;
			float colourScale = 0, depthScale = 0;
			const std::vector<u8> hw = RunHW(CheckerUnderSprites(d), false, [&](GSRendererHW&) {
				// The sprites went to targets on the GPU, at the scale asked for.
				if (const GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT32))
					colourScale = t->scale;
				if (const GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(kDepthBlock, d.zpsm))
					depthScale = t->scale;
			});
			EXPECT_EQ(colourScale, scale);
			EXPECT_EQ(depthScale, scale);
			std::string first;
			EXPECT_EQ(Changed(hw, PSMCT32, 0, kColour, kSprite, 0xFFFFFFFFu, first), 0) << "colour, first " << first;
			const u32 zmask = d.zpsm == PSMZ16 ? 0xFFFFu : d.zpsm == PSMZ24 ? 0xFFFFFFu : 0xFFFFFFFFu;
			EXPECT_EQ(Changed(hw, d.zpsm, kDepthBlock, d.checker, d.z, zmask, first), 0) << "depth, first " << first;
		}
}

// A depth clear holds its value bit for bit, also above 2^24 where drawn depth
// rounds through the float depth buffer; a sprite drawn after it changes its
// own pixel only.
TEST_F(UntouchedMemoryOnLavapipe, ADepthClearReadsBackBitEqualAtEveryScale)
{
	struct Case
	{
		const char* name;
		u32 zpsm;
		u32 clear;
	};
	const Case cases[] = {
		{"z32_above_2_24", PSMZ32, 0x7FFFFFFFu},
		{"z32_top", PSMZ32, 0xFFFFFFFFu},
		{"z24", PSMZ24, 0xABCDEFu},
		{"z16", PSMZ16, 0xBEEFu},
	};
	for (float scale : {1.0f, 2.0f})
		for (const Case& c : cases)
			for (int later : {0, 1, 2})
			{
				// 1: a one-pixel sprite after the clear; 2: first a sprite over the
				// whole buffer whose depth test fails everywhere, so that the buffer's
				// drawn area covers cleared depth no draw changed.
				const bool sprite = later != 0;
				SCOPED_TRACE(std::string(c.name) + (later == 2 ? " under a failing draw" : "") + (sprite ? " and a sprite" : "") + " at scale " +
							 std::to_string(scale));
				upscale = scale;
				Stream s = BaseSetup(PSMCT32, c.zpsm);
				s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, c.zpsm)}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}});
				// The clear in two halves, two draws: an alpha test that always
				// passes changes the registers between them.
				Sprite(s, 0, 0, 256, 128, 0x00000000u, c.clear);
				s.Write(GIF_A_D_REG_TEST_1, TestReg(true, 1, 0, 0, false, false, true, 1));
				Sprite(s, 0, 128, 256, 256, 0x00000000u, c.clear);
				if (later == 2)
				{
					s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 3));
					Sprite(s, 0, 0, 256, 256, kSprite, 0x1111u);
				}
				if (sprite)
				{
					s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1));
					Sprite(s, 10, 10, 11, 11, kSprite, 0x1111u);
				}
				const std::vector<u8> hw = RunHW(s);
				const u32 zmask = c.zpsm == PSMZ16 ? 0xFFFFu : c.zpsm == PSMZ24 ? 0xFFFFFFu : 0xFFFFFFFFu;
				const std::vector<u32> z = Pixels(hw, c.zpsm, kDepthBlock, 4, 256, 256);
				int wrong = 0;
				std::string first;
				for (int y = 0; y < 256; y++)
					for (int x = 0; x < 256; x++)
					{
						const u32 want = (sprite && x == 10 && y == 10 ? 0x1111u : c.clear) & zmask;
						const u32 got = z[size_t(y) * 256 + x] & zmask;
						if (got != want && wrong++ == 0)
							first = "(" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(got) + ", not " + std::to_string(want);
					}
				EXPECT_EQ(wrong, 0) << first;
			}
}
