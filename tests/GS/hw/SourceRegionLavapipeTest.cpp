// Textures that are a part of the texture the hardware renderer samples,
// through the hardware renderer on lavapipe against the software renderer:
// a texture lying inside a wider target at a page offset, and a texture read
// from local memory through a region clamp or repeat, which the texture cache
// holds as the region alone. Clamping, repeating, the region modes, ST
// coordinates and linear filtering all wrap where the GS wraps.

#include "HwStreams.h"
#include "LavapipeStreamSupport.h"
#include "SourceReadStreams.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class SourceRegionOnLavapipe : public LavapipeOnlyTest
	{
	protected:
		void TearDown() override
		{
			GSConfig.TextureInsideTargetLevel = 0;
			HWOnLavapipe::TearDown();
		}
		// Local memory after the stream, with textures found inside targets.
		std::vector<u8> RunInside(const Stream& s, float scale = 1.0f)
		{
			GSConfig.TextureInsideTargetLevel = 1;
			std::vector<u8> out = RunHWAt(s, scale);
			GSConfig.TextureInsideTargetLevel = 0;
			return out;
		}
	};

	// A 512 x 64 noise picture drawn at width 8 into the target at page 0, then a 64 x 32
	// texture based at page 10 of it (128 pixels right, 32 down) read over a 128 x 64 sprite
	// of a frame two pages wide at page 32.
	Stream InsideTarget(const SpriteRead& r)
	{
		Stream s = NoiseInTarget(6, 47);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 2, PSMCT32));
		ReadSprite(s, r, 10 * 32, 8, 6, 5, 128, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT32));
		return s;
	}

	const Area kInsideFrame{PSMCT32, 32 * 32, 2, 128, 64, "read"};

	TEST_F(SourceRegionOnLavapipe, ATextureInsideATargetWrapsAtItsOwnEdgesAsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			SpriteRead read;
			bool upscaled_too;
		};
		const Case cases[] = {
			// Texels past 63 and 31 take the texture's last column and row, not the target's next ones.
			{"clamp_at_the_edge", {Clamp(1, 1)}, true},
			{"repeat", {Clamp(0, 0), false, 0, 16, 8, 144, 72}, true},
			{"region_clamp", {Clamp(2, 2, 8, 40, 4, 20)}, false},
			// u: (u & 15) | 16, v: (v & 7) | 8.
			{"region_repeat", {Clamp(3, 3, 15, 16, 7, 8)}, true},
			{"region_repeat_u_clamp_v", {Clamp(3, 1, 7, 40)}, false},
			// Normalised coordinates are fractions of the texture, not of the target.
			{"st_clamp", {Clamp(1, 1), true}, true},
			{"st_repeat", {Clamp(0, 0), true, 0, 16, 8, 144, 72}, false},
			{"st_region_clamp", {Clamp(2, 2, 8, 40, 4, 20), true}, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = InsideTarget(c.read);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			ExpectMemoryEqual(c.name, sw, RunInside(s), kInsideFrame);
			// Upscaled, the picture and the texture are drawn at twice the GS resolution.
			if (c.upscaled_too)
				ExpectMemoryEqual(std::string(c.name) + "_x2", sw, RunInside(s, 2.0f), kInsideFrame);
		}
	}

	TEST_F(SourceRegionOnLavapipe, LinearFilteringAtTheEdgeOfATextureInsideATarget)
	{
		struct Case
		{
			const char* name;
			SpriteRead read;
		};
		// 64 x 32 texels magnified onto 128 x 64 pixels: the last pixels' taps reach past the edge.
		const Case cases[] = {
			{"clamp", {Clamp(1, 1), false, kLinear, 0, 0, 64, 32}},
			{"repeat", {Clamp(0, 0), false, kLinear, 0, 0, 64, 32}},
			{"region_clamp", {Clamp(2, 2, 8, 40, 4, 20), false, kLinear, 0, 0, 64, 32}},
			{"st_clamp", {Clamp(1, 1), true, kLinear, 0, 0, 64, 32}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = InsideTarget(c.read);
			ExpectPicturesMatch(std::string("linear_") + c.name, RunSW(s, Isa::sse4, 0), RunInside(s), kInsideFrame);
		}
	}

	// A 64 x 64 noise texture in local memory read through a region of it over a 64 x 64 sprite of
	// the frame: the texture cache holds the region alone, from its first texel.
	Stream OwnRegion(const SpriteRead& r)
	{
		Stream s = Background(BaseSetup());
		UploadTexture(s, kTexBlock, 1, PSMCT32, 64, 64, 53);
		ReadSprite(s, r, kTexBlock, 1, 6, 6, 64, 64);
		return s;
	}

	TEST_F(SourceRegionOnLavapipe, ATextureHeldAsItsRegionReadsTheRegionsTexelsAsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			SpriteRead read;
			bool exact;
		};
		const Case cases[] = {
			{"region_clamp", {Clamp(2, 2, 16, 40, 8, 30), false, 0, 0, 0, 64, 64}, true},
			// u: (u & 15) | 16, v: (v & 7) | 8.
			{"region_repeat", {Clamp(3, 3, 15, 16, 7, 8), false, 0, 0, 0, 64, 64}, true},
			{"region_clamp_u_repeat_v", {Clamp(2, 3, 16, 40, 7, 8), false, 0, 0, 0, 64, 64}, true},
			{"st_region_clamp", {Clamp(2, 2, 16, 40, 8, 30), true, 0, 0, 0, 64, 64}, true},
			{"st_region_repeat", {Clamp(3, 3, 15, 16, 7, 8), true, 0, 0, 0, 64, 64}, true},
			// Masks that are no run of low bits, and fixed bits inside the mask: the reachable
			// texels have gaps, which no plain repeat over the region gives.
			// u: (u & 5) | 16, v: (v & 6) | 8.
			{"region_repeat_sparse_mask", {Clamp(3, 3, 5, 16, 6, 8), false, 0, 0, 0, 64, 64}, true},
			// u: (u & 15) | 20, v: (v & 7) | 12.
			{"region_repeat_fix_inside_mask", {Clamp(3, 3, 15, 20, 7, 12), false, 0, 0, 0, 64, 64}, true},
			{"st_region_repeat_sparse_mask", {Clamp(3, 3, 5, 16, 6, 8), true, 0, 0, 0, 64, 64}, true},
			{"region_repeat_u_sparse_clamp_v", {Clamp(3, 2, 9, 32, 8, 30), false, 0, 0, 0, 64, 64}, true},
			// 32 x 32 texels magnified onto 64 x 64 pixels, filtered across the region's edges.
			{"linear_region_clamp", {Clamp(2, 2, 16, 40, 8, 30), false, kLinear, 12, 4, 44, 36}, false},
			{"linear_region_repeat", {Clamp(3, 3, 15, 16, 7, 8), false, kLinear, 0, 0, 32, 32}, false},
			{"linear_region_repeat_sparse_mask", {Clamp(3, 3, 5, 16, 6, 8), false, kLinear, 0, 0, 32, 32}, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = OwnRegion(c.read);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunHW(s);
			if (c.exact)
				ExpectMemoryEqual(c.name, sw, hw, {PSMCT32, 0, 4, 64, 64});
			else
				ExpectPicturesMatch(c.name, sw, hw, {PSMCT32, 0, 4, 64, 64});
		}
	}

	// A 512 x 128 noise picture drawn at width 8 into the target at page 0, then a sprite drawn
	// with FRAME and TEX0 both at page 10 (128 pixels right, 32 down in the target), reading
	// texels (u, v) onward for its 64 x 32 pixels. Only where (u, v) is (0, 0) does each pixel
	// read its own.
	Stream OwnTargetAtAnOffset(float u, float v)
	{
		Stream s = NoiseInTarget(7, 59);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(10, 8, PSMCT32));
		// Halved colour: a pixel reading its own texel is told from one reading another.
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(10 * 32, 8, PSMCT32, 8, 6, 1, 0)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(64, 64, 64, 128)},
			{GIF_A_D_REG_UV, Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(u + 64, v + 32)}, {GIF_A_D_REG_XYZ2, Xyz(64, 32)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT32));
		return s;
	}

	TEST_F(SourceRegionOnLavapipe, ADrawReadingItsOwnTargetAtAnOffsetReadsTheTexelsTheGSReads)
	{
		struct Case
		{
			const char* name;
			float u, v;
		};
		const Case cases[] = {
			{"its_own_pixels", 0, 0},
			// Texels as far from the texture's start as the pixels are from the target's.
			{"texels_where_the_frame_lies_in_the_target", 128, 32},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = OwnTargetAtAnOffset(c.u, c.v);
			ExpectMemoryEqual(c.name, RunSW(s, Isa::sse4, 0), RunInside(s), {PSMCT32, 0, 8, 512, 128});
		}
	}

	// A 128 x 64 noise picture drawn at width 2 into the target at page 0, then read through a
	// 256 x 128 texture at the same base, which the target is the top-left part of, over a
	// 128 x 64 sprite of a frame at page 32.
	Stream LargerTextureThanItsTarget(const SpriteRead& r)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 2);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		UploadTexture(s, 0x2000, 2, PSMCT32, 128, 64, 61);
		Blit(s, 0x2000, 2, PSMCT32, 7, 6, 0, 0, 0, 0, 128, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(32, 2, PSMCT32));
		ReadSprite(s, r, 0, 2, 8, 7, 128, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 2, PSMCT32));
		return s;
	}

	TEST_F(SourceRegionOnLavapipe, ATargetReadThroughALargerTextureIsReadWhereTheGSReads)
	{
		struct Case
		{
			const char* name;
			SpriteRead read;
		};
		const Case cases[] = {
			// Normalised coordinates are fractions of the 256 x 128 texture, not of the target.
			{"st", {Clamp(1, 1), true}},
			{"st_halved", {Clamp(1, 1), true, 0, 0, 0, 64, 32}},
			// Bounds are texels of the texture, whatever the target's size.
			{"region_clamp", {Clamp(2, 2, 8, 100, 4, 50)}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = LargerTextureThanItsTarget(c.read);
			ExpectMemoryEqual(std::string("larger_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s), kInsideFrame);
		}
	}

	// A 256 x 64 noise picture drawn at width 4 into the target at page 0, then a sprite over
	// (0, 0)-(64, 64) of the same frame reading its texels from (128, 0) through a region clamp.
	Stream OwnTargetThroughARegionClamp(u64 clamp)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		UploadTexture(s, 0x2000, 4, PSMCT32, 256, 64, 67);
		Blit(s, 0x2000, 4, PSMCT32, 8, 6, 0, 0, 0, 0, 256, 64);
		ReadSprite(s, {clamp, false, 0, 128, 0, 192, 64}, 0, 4, 8, 6, 64, 64);
		return s;
	}

	TEST_F(SourceRegionOnLavapipe, ADrawReadingItsOwnTargetThroughARegionClampReadsTheRegion)
	{
		struct Case
		{
			const char* name;
			u64 clamp;
		};
		const Case cases[] = {
			{"region_clamp", Clamp(2, 2, 128, 191, 0, 63)},
			{"region_clamp_narrower", Clamp(2, 2, 136, 180, 8, 40)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = OwnTargetThroughARegionClamp(c.clamp);
			ExpectMemoryEqual(c.name, RunSW(s, Isa::sse4, 0), RunHW(s), {PSMCT32, 0, 4, 256, 64});
		}
	}
	// A 256 x 64 noise picture drawn at width 4 into the target at page 0, then read through
	// TEX0 at its base by three sprites side by side on a frame at page 64, each with its own
	// CLAMP: the texture the first makes is found again by the others.
	Stream OneTargetThroughSeveralClamps(const SpriteRead (&reads)[3])
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		UploadTexture(s, 0x2000, 4, PSMCT32, 256, 64, 71);
		Blit(s, 0x2000, 4, PSMCT32, 8, 6, 0, 0, 0, 0, 256, 64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(64, 4, PSMCT32));
		for (int i = 0; i < 3; i++)
		{
			const SpriteRead& r = reads[i];
			const float x = 64.0f * static_cast<float>(i);
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, 4, PSMCT32, 8, 6, 1, 1)}, {GIF_A_D_REG_TEX1_1, r.tex1},
				{GIF_A_D_REG_CLAMP_1, r.clamp}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}, {GIF_A_D_REG_UV, Uv(r.u0, r.v0)}, {GIF_A_D_REG_XYZ2, Xyz(x, 0)},
				{GIF_A_D_REG_UV, Uv(r.u1, r.v1)}, {GIF_A_D_REG_XYZ2, Xyz(x + 64, 64)}});
		}
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		return s;
	}

	TEST_F(SourceRegionOnLavapipe, ATextureFoundAgainForAnotherClampReadsTheTexelsOfThatClamp)
	{
		struct Case
		{
			const char* name;
			SpriteRead reads[3];
		};
		const SpriteRead plain{Clamp(1, 1), false, 0, 0, 0, 64, 64};
		const SpriteRead right{Clamp(2, 2, 128, 191, 0, 63), false, 0, 128, 0, 192, 64};
		const SpriteRead inner{Clamp(2, 2, 8, 40, 4, 20), false, 0, 0, 0, 64, 64};
		const SpriteRead repeat{Clamp(3, 3, 15, 32, 7, 8), false, 0, 0, 0, 64, 64};
		const Case cases[] = {
			{"region_then_others", {right, inner, plain}},
			{"plain_then_regions", {plain, right, inner}},
			{"region_repeat_then_clamps", {repeat, inner, right}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = OneTargetThroughSeveralClamps(c.reads);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			ExpectMemoryEqual(c.name, sw, RunHW(s), {PSMCT32, 64 * 32, 4, 192, 64});
			upscale = 2.0f;
			ExpectMemoryEqual(std::string(c.name) + "_x2", sw, RunHW(s), {PSMCT32, 64 * 32, 4, 192, 64});
			upscale = 1.0f;
		}
	}

	// The mipmapped triangle of three levels (64, 32 and 16 texels square) read through a region
	// of them, the levels sampled by the device: each level's region is the first's shifted.
	Stream MipmappedRegion(u64 clamp, u32 mmin)
	{
		// MXL 2, MMAG linear, K = -0.5 levels.
		return ThreeLevelTriangle((2u << 2) | (1u << 5) | (u64(mmin) << 6) | (u64(0xFF8) << 32), clamp, 73);
	}

	TEST_F(SourceRegionOnLavapipe, TheLevelsOfATextureHeldAsItsRegionReadTheLevelsRegions)
	{
		struct Case
		{
			const char* name;
			u64 clamp;
			u32 mmin;
		};
		const Case cases[] = {
			// Odd bounds: level 1 reaches texels 8 to 20 of u and 4 to 25 of v.
			{"region_clamp", Clamp(2, 2, 17, 41, 9, 51), 4},
			{"region_clamp_trilinear", Clamp(2, 2, 17, 41, 9, 51), 5},
			// u: (u & 15) | 16, v: (v & 7) | 40; level 1: (u & 7) | 8, (v & 3) | 20.
			{"region_repeat", Clamp(3, 3, 15, 16, 7, 40), 4},
			{"region_repeat_sparse_trilinear", Clamp(3, 3, 13, 16, 6, 40), 5},
			{"region_clamp_u_repeat_v", Clamp(2, 3, 17, 41, 7, 40), 4},
			// The same in perspective without levels (MMIN linear): the filter's weights as the GS's.
			{"region_repeat_one_level", Clamp(3, 3, 15, 16, 7, 40), 1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Stream s = MipmappedRegion(c.clamp, c.mmin);
			// As many pixels off as the whole texture read through its levels (0.1%): filter edges.
			ExpectPicturesMatch(std::string("mip_") + c.name, RunSW(s, Isa::sse4, 0), RunHW(s, true), {PSMCT32, 0, 4, 256, 256}, 2);
		}
	}
} // namespace
