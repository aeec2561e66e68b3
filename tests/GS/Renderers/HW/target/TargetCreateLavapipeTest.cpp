// A draw that needs nothing of what its frame held gets a new target that
// loads nothing: older targets drawn over the same memory must not lose what
// they hold outside the draw, and a later draw reading those pixels must see
// them. Once the texture cache is read back, local memory equals the software
// renderer's byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TargetCreateOnLavapipe : public LavapipeOnlyTest
	{
	};

	const u64 kHalfAndHalf = AlphaBlend(0, 1, 0, 1); // (Cs - Cd) * As + Cd

	// A sprite blended half and half with the frame.
	void BlendedSprite(Stream& s, const GSRect& r, u32 rgba)
	{
		s.AD({{GIF_A_D_REG_ALPHA_1, kHalfAndHalf}, {GIF_A_D_REG_PRIM, PrimReg(6, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24)},
			{GIF_A_D_REG_XYZ2, Xyz(float(r.left), float(r.top), 0x10)}, {GIF_A_D_REG_XYZ2, Xyz(float(r.right), float(r.bottom), 0x10)},
			{GIF_A_D_REG_ALPHA_1, 0}});
	}

	// A 256 x h picture drawn at width 4 from a texture, so that only the GPU holds it.
	Stream Picture(int h, bool depth_written = false)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, !depth_written));
		UploadPicture(s, kTexBlock, PSMCT32, 91);
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, h, 0x3456);
		return s;
	}

	// Drawn over at width fbw by an opaque w x h copy: the old target is given up or cut; then a
	// blended sprite over (bx0, by0, bx1, by1) at the same width reads what is there.
	Stream OverwriteThenBlend(u32 fbw, int w, int h, GSRect blend)
	{
		Stream s = Picture(64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, fbw, PSMCT32));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 64, 64, 0, 0, w, h, 0x4567);
		BlendedSprite(s, blend, 0x408010F0u);
		return s;
	}

	// A picture two page rows high, then an opaque copy of one page row's w x h at the frame
	// base fbp_page (its middle, or a row below it): the new target starts inside the old one.
	Stream InsideATallerTarget(u32 fbp_page, int w, int h, bool blend_after)
	{
		Stream s = Picture(64);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(fbp_page, 4, PSMCT32));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 32, 128, 0, 0, w, h, 0x4567);
		if (blend_after)
		{
			BlendedSprite(s, GSRect{0, 0, 256, 32}, 0x4040E020u);
		}
		return s;
	}

	// One page row drawn at a row below the frame base, then a copy over the row above at the
	// base (opaque, or blended with the frame), h rows high: the older target starts inside the new one.
	Stream BelowTheNewTarget(int h, bool blended = false)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		UploadPicture(s, kTexBlock, PSMCT32, 93);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(4, 4, PSMCT32));
		Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 0, 0, 0, 256, 32, 0x3456);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		if (blended)
			BlendedSprite(s, GSRect{0, 0, 256, h}, 0x40C02010u);
		else
			Blit(s, kTexBlock, 4, PSMCT32, 8, 8, 0, 64, 0, 0, 256, h, 0x4567);
		return s;
	}

	// Depth written over 256 x 64 at width 4, then depth written over one page row at its
	// middle (the next page row's base); then colour drawn over all of it where the depth held is
	// at least 0x200000, depth not written.
	Stream DepthInsideATallerTarget(int h)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32, 0xFFFFFFFFu));
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, false));
		Sprite(s, 0, 0, 256, 64, 0x80808080u, 0x123456);
		Sprite(s, 64, 16, 192, 48, 0x80808080u, 0x345678);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x104, PSMZ32, false));
		Sprite(s, 0, 0, 256, h, 0x80808080u, 0x0000FF);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 3)}});
		Sprite(s, 0, 0, 256, 64, 0x80204060u, 0x200000);
		return s;
	}

	TEST_F(TargetCreateOnLavapipe, ATargetMadeWithNothingToKeepLosesNoPixelsOfTheTargetsBefore)
	{
		struct Case
		{
			const char* name;
			Stream stream;
			Area area;
		};
		const Case cases[] = {
			{"narrower_then_blended_beside", OverwriteThenBlend(2, 16, 64, {16, 0, 64, 64}), {PSMCT32, 0, 4, 256, 128}},
			{"narrower_then_blended_over", OverwriteThenBlend(2, 16, 32, {0, 0, 128, 64}), {PSMCT32, 0, 4, 256, 128}},
			{"one_page_wide_then_blended", OverwriteThenBlend(1, 64, 32, {0, 0, 64, 64}), {PSMCT32, 0, 4, 256, 128}},
			{"middle_of_a_taller_target", InsideATallerTarget(4, 256, 16, false), {PSMCT32, 0, 4, 256, 128}},
			{"middle_of_a_taller_target_blended", InsideATallerTarget(4, 256, 16, true), {PSMCT32, 0, 4, 256, 128}},
			{"row_below_the_new_target", BelowTheNewTarget(32), {PSMCT32, 0, 4, 256, 128}},
			{"row_below_the_new_target_short", BelowTheNewTarget(16), {PSMCT32, 0, 4, 256, 128}},
			{"row_below_the_new_target_into_it", BelowTheNewTarget(48), {PSMCT32, 0, 4, 256, 128}},
			{"row_below_the_new_target_blended_into_it", BelowTheNewTarget(48, true), {PSMCT32, 0, 4, 256, 128}},
			{"depth_middle_of_a_taller_target", DepthInsideATallerTarget(32), {PSMCT32, 0, 4, 256, 64}},
			{"depth_middle_of_a_taller_target_short", DepthInsideATallerTarget(16), {PSMCT32, 0, 4, 256, 64}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), c.area);
		}
	}
} // namespace
