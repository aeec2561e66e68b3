// Channel shuffles a game draws page by page over one target, through the
// hardware renderer on lavapipe: held back and drawn once over the whole
// target, or drawn page by page, the two leave local memory alike.

#include "LavapipeStreamSupport.h"

#include <cstring>

using namespace hwlava;

namespace
{
	class SplitShuffleStreamOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A shaded frame fbw pages wide and one page high at block 0; then each page
	// drawn into itself through its 8-bit view with a palette, row pair by row pair.
	Stream PageShuffles(u32 fbw, u32 fbmsk)
	{
		const float w = float(64 * fbw);
		Stream s = BaseSetup(PSMCT32, 0x30, fbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 64 * fbw - 1, 0, 31)}, {GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 0x40)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 20, 130, 0x10)}, {GIF_A_D_REG_XYZ2, Xyz(w, 0)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(10, 220, 30, 0x70)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 20, 230, 0x20)},
			{GIF_A_D_REG_XYZ2, Xyz(w, 32)}});
		UploadClut(s);
		for (u32 k = 0; k < fbw; k++)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, fbw, PSMCT32, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * fbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			for (float y = 0; y < 32; y += 2)
				s.AD({{GIF_A_D_REG_UV, Uv(0, y)}, {GIF_A_D_REG_XYZ2, Xyz(0, y)}, {GIF_A_D_REG_UV, Uv(64, y + 2)}, {GIF_A_D_REG_XYZ2, Xyz(64, y + 2)}});
		}
		return s;
	}

	// Every page after the first reads a source first decoded from local memory and then
	// turned into the target: it still looks its indices up in the palette.
	TEST_F(SplitShuffleStreamOnLavapipe, PageByPageEqualsOneDrawOverTheTarget)
	{
		for (const u32 fbmsk : {0u, 0xFF00FFFFu})
		{
			SCOPED_TRACE(fbmsk);
			const Stream s = PageShuffles(8, fbmsk);
			std::vector<u8> mem[2];
			for (const int inside : {0, 1})
			{
				GSConfig.UserHacks_TextureInsideRt = inside;
				bool active = false;
				u32 absorbed = 0;
				mem[inside] = RunHW(s, false, [&](GSRendererHW& r) {
					active = r.split_shuffle.active;
					absorbed = r.split_shuffle.draws;
				});
				GSConfig.UserHacks_TextureInsideRt = 0;
				EXPECT_TRUE(active) << inside;
				// Held back, the seven later pages go into the first page's draw; page by page none do.
				EXPECT_EQ(absorbed, inside ? 0u : 7u);
			}
			const Stream plain = PageShuffles(8, 0xFFFFFFFFu);
			ASSERT_NE(Pixels(mem[0], PSMCT32, 0, 8, 512, 32), Pixels(RunHW(plain), PSMCT32, 0, 8, 512, 32)) << "the shuffle changes the frame";
			ExpectMemoryEqual("split_pages_" + std::to_string(fbmsk != 0), mem[0], mem[1], {PSMCT32, 0, 8, 512, 32, "shuffled"});
		}
	}
} // namespace

namespace
{
	// A channel a game fetches from a 32-bit target through its 8-bit view: where its bytes lie in
	// each 8 x 2 pixel column, and how the draw tells it.
	struct Fetch
	{
		const char* name;
		u32 channel; // the channel the split must decode
		bool high_u; // blue and alpha: the right half of the column's 16 x 4 bytes
		bool high_v; // green and alpha: its lower two rows
		bool region; // the half is chosen by region repeat (the game's form), else by the coordinates
		int rows = 1; // page rows of the frame; the shuffle covers the first
	};

	// CLAMP: region repeat picks the half with the fixed bits and, with bit 3 of u masked off,
	// turns the 8 texels a sprite reads where the bytes of the column lie rotated by 4.
	u64 FetchClamp(const Fetch& f)
	{
		if (!f.region)
			return 1 | (1 << 2);
		u64 c = 3 | (u64(0x3F7) << 4) | (u64(f.high_u ? 8 : 0) << 14);
		if (f.high_v)
			c |= (u64(3) << 2) | (u64(0x3FD) << 24) | (u64(2) << 34);
		else
			c |= u64(1) << 2;
		return c;
	}

	// A frame fbw pages wide, then page by page every 8 x 2 column of its first page row drawn with its own
	// channel through the palette: one 8-wide sprite per column, two 4-wide ones where the bytes lie
	// rotated and no region repeat turns them.
	Stream ChannelFetch(u32 fbw, const Fetch& f, u32 fbmsk)
	{
		const float w = float(64 * fbw), h = float(32 * f.rows);
		Stream s = BaseSetup(PSMCT32, 0x30, fbw);
		// Noise copied into the frame: both renderers hold the same bytes before the shuffle.
		UploadTexture(s, 0x2000, fbw, PSMCT32, 64 * int(fbw), 32 * f.rows, 71);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 64 * fbw - 1, 0, 32 * f.rows - 1)}, {GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_FRAME_1, Frame(0, fbw, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(0x2000, fbw, PSMCT32, 10, 7, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(w, h)}, {GIF_A_D_REG_XYZ2, Xyz(w, h)}});
		UploadClut(s);
		const float hu = f.high_u ? 8.0f : 0.0f, hv = f.high_v ? 2.0f : 0.0f;
		for (u32 k = 0; k < fbw; k++)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, fbw, PSMCT32, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * fbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)}, {GIF_A_D_REG_CLAMP_1, FetchClamp(f)},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			for (float y = 0; y < 32; y += 2)
			{
				// Odd columns of a block hold red and blue rotated, even ones green and alpha.
				const bool odd = (int(y) / 2) & 1;
				const bool rotated = odd != f.high_v;
				for (float x = 0; x < 64; x += 8)
				{
					const float u = 2 * x + (f.region ? 0.0f : hu), v = 2 * y + (f.region ? 0.0f : hv);
					if (!rotated)
						s.AD({{GIF_A_D_REG_UV, Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}, {GIF_A_D_REG_UV, Uv(u + 8, v + 2)},
							{GIF_A_D_REG_XYZ2, Xyz(x + 8, y + 2)}});
					else if (f.region)
						s.AD({{GIF_A_D_REG_UV, Uv(u + 4, v)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}, {GIF_A_D_REG_UV, Uv(u + 12, v + 2)},
							{GIF_A_D_REG_XYZ2, Xyz(x + 8, y + 2)}});
					else
						s.AD({{GIF_A_D_REG_UV, Uv(u + 4, v)}, {GIF_A_D_REG_XYZ2, Xyz(x, y)}, {GIF_A_D_REG_UV, Uv(u + 8, v + 2)},
							{GIF_A_D_REG_XYZ2, Xyz(x + 4, y + 2)}, {GIF_A_D_REG_UV, Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(x + 4, y)},
							{GIF_A_D_REG_UV, Uv(u + 4, v + 2)}, {GIF_A_D_REG_XYZ2, Xyz(x + 8, y + 2)}});
				}
			}
		}
		return s;
	}

	// Each page's channel fetched the way games do: held back and drawn once over the target,
	// or page by page, the hardware renderer leaves what the software renderer draws.
	TEST_F(SplitShuffleStreamOnLavapipe, EachChannelFetchedByPagesEqualsTheSoftwareRenderer)
	{
		const Fetch fetches[] = {
			{"red", 1, false, false, true},
			{"green", 2, false, true, true},
			{"blue", 3, true, false, true},
			{"alpha", 4, true, true, true},
			{"red_by_coordinates", 1, false, false, false},
			{"green_by_coordinates", 2, false, true, false},
			{"blue_by_coordinates", 3, true, false, false},
			{"alpha_by_coordinates", 4, true, true, false},
			// The target goes on below the pages shuffled: what it holds there stays.
			{"red_of_two_page_rows", 1, false, false, true, 2},
			{"alpha_of_two_page_rows", 4, true, true, true, 2},
		};
		const std::vector<u8> clut = Noise(256 * 4, 99);
		for (const Fetch& f : fetches)
			for (const u32 fbmsk : {0u, 0xFF00FFFFu})
			{
				// The stream fetches one channel: every pixel becomes the palette entry its own byte names.
				const Stream s = ChannelFetch(8, f, fbmsk);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				const std::vector<u32> before = Pixels(RunSW(ChannelFetch(8, f, 0xFFFFFFFFu), Isa::sse4, 0), PSMCT32, 0, 8, 512, 32);
				const std::vector<u32> after = Pixels(sw, PSMCT32, 0, 8, 512, 32);
				int wrong = 0;
				for (size_t i = 0; i < before.size(); i++)
				{
					const u32 index = (before[i] >> (8 * (f.channel - 1))) & 0xFF;
					u32 entry;
					// The palette as uploaded: entries 8-15 and 16-23 of every 32 swap places.
					const u32 at = (index & ~0x18u) | ((index & 8) << 1) | ((index & 16) >> 1);
					std::memcpy(&entry, &clut[at * 4], 4);
					entry &= 0x7FFFFFFFu;
					wrong += after[i] != ((entry & ~fbmsk) | (before[i] & fbmsk));
				}
				ASSERT_EQ(wrong, 0) << f.name << ": not a fetch of one channel";
				for (const float scale : {1.0f, 2.0f})
					for (const int inside : {0, 1})
					{
						const std::string name = std::string(f.name) + "_" + std::to_string(fbmsk != 0) + "_" + std::to_string(int(scale)) + "x_" +
												 std::to_string(inside);
						SCOPED_TRACE(name);
						GSConfig.UserHacks_TextureInsideRt = inside;
						upscale = scale;
						bool active = false;
						u32 absorbed = 0, channel = 0;
						const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
							active = r.split_shuffle.active;
							absorbed = r.split_shuffle.draws;
							channel = r.split_shuffle.deferred_target ? r.split_shuffle.deferred_config.ps.channel : r.draw_config.ps.channel;
						});
						GSConfig.UserHacks_TextureInsideRt = 0;
						EXPECT_TRUE(active);
						EXPECT_EQ(absorbed, inside ? 0u : 7u);
						EXPECT_EQ(channel, f.channel);
						ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 8, 512, 32 * f.rows, "shuffled"});
					}
			}
	}
} // namespace
