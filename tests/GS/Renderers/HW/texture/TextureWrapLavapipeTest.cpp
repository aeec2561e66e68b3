// A repeating texture read out of a target of another size, through the
// hardware renderer on lavapipe: the texels repeat over the size TEX0 gives,
// as the software renderer repeats them, not over the target's texture.

#include "tests/GS/Renderers/HW/support/HwStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwstreams;

namespace
{
	class TextureWrapOnLavapipe : public LavapipeOnlyTest
	{
	protected:
		// Local memory after the stream drawn at twice the GS resolution and read back.
		std::vector<u8> RunUpscaled(const Stream& s)
		{
			upscale = 2.0f;
			std::vector<u8> out = RunHW(s);
			upscale = 1.0f;
			return out;
		}
	};

	constexpr u32 kTargetPage = 0x100; // block 0x2000

	// A 128 x 64 target drawn in four colours of 32 x 32, then read as a tw x th texture
	// repeated over a w x h sprite of the frame at block 0.
	Stream RepeatOutOfTarget(u32 tw_log, u32 th_log, int w, int h, u64 clamp)
	{
		Stream s = BaseSetup(PSMCT32, PSMZ32, 4);
		s.Write(GIF_A_D_REG_ZBUF_1, Zbuf(0x100, PSMZ32, true));
		s.Write(GIF_A_D_REG_FRAME_1, Frame(kTargetPage, 2, PSMCT32));
		const u32 colours[4] = {0x800000FFu, 0x8000FF00u, 0x80FF0000u, 0x8000FFFFu};
		for (int i = 0; i < 4; i++)
			for (int y = 0; y < 2; y++)
				Sprite(s, i * 32, y * 32, i * 32 + 32, y * 32 + 32, colours[(i + y) & 3]);
		s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
		s.Write(GIF_A_D_REG_CLAMP_1, clamp);
		Blit(s, kTargetPage * 32, 2, PSMCT32, tw_log, th_log, 0, 0, 0, 0, w, h);
		return s;
	}

	TEST_F(TextureWrapOnLavapipe, ARepeatOverASmallerTextureThanItsTargetEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Stream stream;
		};
		constexpr u64 repeat = 0, clamp_v = 1u << 2;
		const Case cases[] = {
			// 64 x 64 texels of the 128 x 64 target, repeated across 128 x 64.
			{"repeat_u", RepeatOutOfTarget(6, 6, 128, 64, clamp_v)},
			// 32 x 32 repeated both ways across 128 x 128.
			{"repeat_both", RepeatOutOfTarget(5, 5, 128, 128, repeat)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			ExpectMemoryEqual(c.name, RunSW(c.stream, Isa::sse4, 0), RunHW(c.stream), {PSMCT32, 0, 4, 256, 128});
		}
		// Upscaled, the repeat still runs over GS texels: the blocks of one colour read back as they are.
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::string(c.name) + " upscaled");
			ExpectMemoryEqual(std::string(c.name) + "_x2", RunSW(c.stream, Isa::sse4, 0), RunUpscaled(c.stream), {PSMCT32, 0, 4, 256, 128});
		}
	}
} // namespace
