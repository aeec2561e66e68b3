// Draws sampling a target that holds its alpha in the corrected form (128
// stored as 255) as their texture: the texels' alpha must reach the draw in
// the GS's units. On lavapipe against the software renderer.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	constexpr u32 kOtherPage = 0x40; // a second 256-wide frame, clear of the first

	class CorrectedSourceOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A frame of noise of alpha 0..128, made a target by a sprite over one corner.
	Stream MakeTarget()
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32);
		s.Upload(0, 4, PSMCT32, 0, 0, 256, 256, NoiseWithAlpha(256 * 256, 57, 0, 128));
		s.AD({{GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_PABE, 0}, {GIF_A_D_REG_DTHE, 0},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ZTST_ALWAYS)}});
		Sprite(s, 240, 240, 256, 256, 0x40203040);
		return s;
	}

	enum class ReadKind
	{
		other_frame, // the whole target copied into another buffer
		own_frame, // its top half copied into its bottom half
		blended, // blended into another buffer by the texels' alpha
	};

	Stream ReadingDraw(ReadKind k)
	{
		Stream s;
		s.AD({{GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true)}});
		if (k != ReadKind::own_frame)
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(kOtherPage, 4, PSMCT32)}});
		if (k == ReadKind::blended)
		{
			// What the texels blend over.
			Sprite(s, 0, 0, 256, 256, 0x80204060);
			s.AD({{GIF_A_D_REG_ALPHA_1, AlphaBlend(0, 1, 0, 1)}});
		}
		const int y = k == ReadKind::own_frame ? 128 : 0, h = k == ReadKind::own_frame ? 128 : 256;
		Blit(s, 0, 4, PSMCT32, 8, 8, 0, 0, 0, y, 256, h);
		if (k == ReadKind::blended)
		{
			// Blit's PRIM has no ABE: the same texels again, blended.
			s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, true, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
				{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(256, 256)}, {GIF_A_D_REG_XYZ2, Xyz(256, 256)}});
		}
		return s;
	}

	TEST_F(CorrectedSourceOnLavapipe, TexelsOfACorrectedTargetMatchTheSoftwareRenderer)
	{
		enum class Device
		{
			as_opened, // lavapipe's rasterization-order access: framebuffer fetch
			barriers_only, // texture barriers, no framebuffer fetch
			no_barriers, // neither: the device draws from a copy of what the draw reads
		};
		struct Case
		{
			const char* name;
			ReadKind kind;
			u32 frame_page;
			Device device;
		};
		const Case cases[] = {
			{"other_frame", ReadKind::other_frame, kOtherPage, Device::as_opened},
			{"blended", ReadKind::blended, kOtherPage, Device::as_opened},
			// Fetch reaches only each pixel's own texel, not the half the draw reads.
			{"own_frame_with_fetch", ReadKind::own_frame, 0, Device::as_opened},
			{"own_frame_with_barriers", ReadKind::own_frame, 0, Device::barriers_only},
			{"own_frame_through_a_copy", ReadKind::own_frame, 0, Device::no_barriers},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			if (c.device == Device::barriers_only)
				Reopen([](GSOptions& o) { o.DisableFramebufferFetch = true; });
			else if (c.device == Device::no_barriers)
				Reopen([](GSOptions& o) {
					o.DisableFramebufferFetch = true;
					o.OverrideTextureBarriers = 0;
				});
			const GSDevice::FeatureSupport& f = g_gs_device->Features();
			EXPECT_EQ(f.framebuffer_fetch, c.device == Device::as_opened);
			EXPECT_EQ(f.texture_barrier, c.device != Device::no_barriers);
			const Stream first = MakeTarget(), second = ReadingDraw(c.kind);
			Stream whole = first;
			whole.bytes.insert(whole.bytes.end(), second.bytes.begin(), second.bytes.end());
			const std::vector<u8> sw = RunSW(whole, Isa::sse4, 0);
			GSDrawConfig seen;
			const std::vector<u8> hw = RunHWWithCorrectedTarget(first, second, seen);
			// Only the blend unit rounds: plain copies are byte-equal.
			ExpectPicturesMatch(std::string("corrected_source_") + c.name, sw, hw, {PSMCT32, c.frame_page * 32, 4, 256, 256, "frame"}, 0,
				c.kind == ReadKind::blended ? 1 : 0);
			EXPECT_EQ(seen.ps.rta_source_correction, 1u);
		}
	}
} // namespace
