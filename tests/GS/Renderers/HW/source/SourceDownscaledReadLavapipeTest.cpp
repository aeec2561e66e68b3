// A reduction kept at native scale that reads an upscaled target, on lavapipe:
// the scale-1 copy it reads must hold each texel where the target does, so
// memory equals the software renderer's and the native-resolution run's.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class DownscaledReadOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A pattern drawn into the 256 x 256 target at page 0, then halved in two sprites into the
	// frame at page 64.
	Stream HalvedTarget(u32 psm)
	{
		Stream s = BaseSetup(psm, 0x30, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32));
		// Drawn, so the target is upscaled: a colour per column, then green per row.
		for (int x = 0; x < 256; x++)
			Sprite(s, x, 0, x + 1, 256, (u32(x * 37) & 0xFF) | ((u32(x * 11) & 0xFF) << 16) | 0x80000000u);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, psm, 0xFFFF00FFu));
		for (int y = 0; y < 256; y++)
			Sprite(s, 0, y, 256, y + 1, (u32(y * 13) & 0xFF) << 8);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(64, 4, psm));
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, 4, psm, 8, 8, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(128, 256)}, {GIF_A_D_REG_XYZ2, Xyz(64, 128)},
			{GIF_A_D_REG_UV, Uv(128, 0)}, {GIF_A_D_REG_XYZ2, Xyz(64, 0)}, {GIF_A_D_REG_UV, Uv(256, 256)}, {GIF_A_D_REG_XYZ2, Xyz(128, 128)}});
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, psm));
		return s;
	}

	TEST_F(DownscaledReadOnLavapipe, HalvedTargetReadsTheTexelsItsNativeRunReads)
	{
		for (const u32 psm : {u32(PSMCT32), u32(PSMCT24)})
		{
			SCOPED_TRACE(psm);
			const Stream s = HalvedTarget(psm);
			const Area frame{psm, 64 * 32, 4, 128, 128, "halved"};
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> native = RunHW(s);
			ExpectMemoryEqual("halved_native", sw, native, frame);
			GSConfig.NativeScalingMode = 1;
			upscale = 2.0f;
			const std::vector<u8> kept = RunHW(s);
			upscale = 3.0f;
			const std::vector<u8> kept3 = RunHW(s);
			upscale = 1.0f;
			GSConfig.NativeScalingMode = 0;
			ExpectMemoryEqual("halved_kept_native_x2", native, kept, frame);
			ExpectMemoryEqual("halved_kept_native_x3", native, kept3, frame);
		}
	}
} // namespace
