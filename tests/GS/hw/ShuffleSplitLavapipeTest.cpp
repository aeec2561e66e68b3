// Channel shuffles a game draws page by page over one target, through the
// hardware renderer on lavapipe: held back and drawn once over the whole
// target, or drawn page by page, the two leave local memory alike; and a
// read-back that comes before any later draw still finds the shuffled pixels
// in local memory.

#include "LavapipeStreamSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <cstring>
#include <random>

using namespace hwlava;

namespace
{
	class SplitShuffleStreamOnLavapipe : public LavapipeOnlyTest
	{
	};

	// A shaded frame fbw pages wide and one page high at block 0.
	Stream ShadedFrame(u32 fbw)
	{
		const float w = float(64 * fbw);
		Stream s = BaseSetup(PSMCT32, 0x30, fbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 64 * fbw - 1, 0, 31)}, {GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(1) << 32)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_PRIM, PrimReg(4, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(10, 20, 30, 0x40)},
			{GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(200, 20, 130, 0x10)}, {GIF_A_D_REG_XYZ2, Xyz(w, 0)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(10, 220, 30, 0x70)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}, {GIF_A_D_REG_RGBAQ, Rgbaq(90, 20, 230, 0x20)},
			{GIF_A_D_REG_XYZ2, Xyz(w, 32)}});
		return s;
	}

	// Then each page
	// drawn into itself through its 8-bit view with a palette, row pair by row pair.
	Stream PageShuffles(u32 fbw, u32 fbmsk)
	{
		Stream s = ShadedFrame(fbw);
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
				GSConfig.TextureInsideTargetLevel = inside;
				bool active = false;
				u32 absorbed = 0;
				mem[inside] = RunHW(s, false, [&](GSRendererHW& r) {
					active = r.split_shuffle.active;
					absorbed = r.split_shuffle.draws;
				});
				GSConfig.TextureInsideTargetLevel = 0;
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
		u32 shuffle_fbw = 0; // the width the shuffle sees the pages at; 0 is the frame's
	};

	// What a fetch of channel (1 red to 4 alpha) of the texel read writes over the pixel held, through
	// the palette the streams upload.
	u32 Fetched(u32 read, u32 held, u32 channel, u32 fbmsk)
	{
		static const std::vector<u8> clut = Noise(256 * 4, 99);
		const u32 index = (read >> (8 * (channel - 1))) & 0xFF;
		// The palette as uploaded: entries 8-15 and 16-23 of every 32 swap places.
		const u32 at = (index & ~0x18u) | ((index & 8) << 1) | ((index & 16) >> 1);
		u32 entry;
		std::memcpy(&entry, &clut[at * 4], 4);
		entry &= 0x7FFFFFFFu;
		return (entry & ~fbmsk) | (held & fbmsk);
	}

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
		const u32 sw = f.shuffle_fbw ? f.shuffle_fbw : fbw;
		for (u32 k = 0; k < fbw; k++)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, sw, PSMCT32, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * sw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)}, {GIF_A_D_REG_CLAMP_1, FetchClamp(f)},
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
			// The pages shuffled as a buffer of another width: the target keeps the width of the
			// 32-bit pixels it holds.
			{"red_four_pages_wide", 1, false, false, true, 1, 4},
			{"green_two_pages_wide", 2, false, true, true, 1, 2},
			{"blue_sixteen_pages_wide", 3, true, false, true, 1, 16},
		};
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
					wrong += after[i] != Fetched(before[i], before[i], f.channel, fbmsk);
				ASSERT_EQ(wrong, 0) << f.name << ": not a fetch of one channel";
				for (const float scale : {1.0f, 2.0f})
					for (const int inside : {0, 1})
					{
						const std::string name = std::string(f.name) + "_" + std::to_string(fbmsk != 0) + "_" + std::to_string(int(scale)) + "x_" +
												 std::to_string(inside);
						SCOPED_TRACE(name);
						GSConfig.TextureInsideTargetLevel = inside;
						upscale = scale;
						bool active = false;
						u32 absorbed = 0, channel = 0, width = 0;
						const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
							active = r.split_shuffle.active;
							absorbed = r.split_shuffle.draws;
							channel = r.split_shuffle.deferred_target ? r.split_shuffle.deferred_config.ps.channel : r.draw_config.ps.channel;
							if (const GSTextureCache::Target* t = g_texture_cache->FindTargetByBP(0, PSMCT32))
								width = static_cast<u32>(t->TEX0.TBW);
						});
						GSConfig.TextureInsideTargetLevel = 0;
						EXPECT_TRUE(active);
						EXPECT_EQ(absorbed, inside ? 0u : 7u);
						EXPECT_EQ(channel, f.channel);
						EXPECT_EQ(width, 8u);
						ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 8, 512, 32 * f.rows, "shuffled"});
					}
			}
	}
} // namespace

namespace
{
	constexpr u32 kDepthPage = 16;
	// The depth of the fetching sprites: a test passes where the depth held is below or at it.
	constexpr u32 kFetchDepth = 0x800000;

	// ZBUF of the depth at kDepthPage: 32-bit, written or not.
	u64 DepthAt(bool zmsk, u32 page = 0) { return u64(kDepthPage + page) | (u64(0) << 24) | (u64(zmsk) << 32); }

	// A frame 8 pages wide and its depth of 8 x 8 blocks of random depths below 2^24; then, page by
	// page, the frame drawn with a channel of the depth through the palette, the depth tested as
	// ztst (1 always, 2 greater or equal, 3 greater) asks at the frame's page and written with zwrite,
	// read shift pages on from the frame's.
	Stream DepthFetch(const Fetch& f, u32 fbmsk, u32 ztst, bool zwrite, u32 shift, bool shuffle = true)
	{
		constexpr u32 fbw = 8;
		Stream s = BaseSetup(PSMCT32, 0x30, fbw);
		UploadTexture(s, 0x2000, fbw, PSMCT32, 512, 32, 71);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 511, 0, 31)}, {GIF_A_D_REG_ZBUF_1, DepthAt(true)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}, {GIF_A_D_REG_FRAME_1, Frame(0, fbw, PSMCT32)},
			{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0x2000, fbw, PSMCT32, 10, 5, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(512, 32)}, {GIF_A_D_REG_XYZ2, Xyz(512, 32)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, fbw, PSMCT32, 0xFFFFFFFFu)}, {GIF_A_D_REG_ZBUF_1, DepthAt(false)},
			{GIF_A_D_REG_PRIM, PrimReg(6)}});
		std::mt19937 rng(5);
		for (float y = 0; y < 32; y += 8)
			for (float x = 0; x < 512; x += 8)
			{
				const u32 z = rng() & 0xFFFFFF;
				s.AD({{GIF_A_D_REG_XYZ2, Xyz(x, y, z)}, {GIF_A_D_REG_XYZ2, Xyz(x + 8, y + 8, z)}});
			}
		UploadClut(s);
		for (u32 k = 0; shuffle && k + shift < fbw; k++)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, fbw, PSMCT32, fbmsk)}, {GIF_A_D_REG_ZBUF_1, DepthAt(!zwrite, k)},
				{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ztst)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(32 * (kDepthPage + k + shift), 2 * fbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)},
				{GIF_A_D_REG_CLAMP_1, FetchClamp(f)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			for (float y = 0; y < 32; y += 2)
			{
				const bool rotated = (((int(y) / 2) & 1) != 0) != f.high_v;
				for (float x = 0; x < 64; x += 8)
				{
					// Depth blocks lie half a page across and down from colour ones.
					const float u = float(int(2 * x) ^ 64) + (rotated ? 4.0f : 0.0f), v = float(int(2 * y) ^ 32);
					s.AD({{GIF_A_D_REG_UV, Uv(u, v)}, {GIF_A_D_REG_XYZ2, Xyz(x, y, kFetchDepth)}, {GIF_A_D_REG_UV, Uv(u + 8, v + 2)},
						{GIF_A_D_REG_XYZ2, Xyz(x + 8, y + 2, kFetchDepth)}});
				}
			}
		}
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, 1, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, DepthAt(true)}});
		return s;
	}

	// A channel of the depth fetched the way games do, the depth tested, written or neither and
	// read where the frame is drawn or a page on: held back or page by page, the hardware renderer
	// leaves what the software renderer draws.
	TEST_F(SplitShuffleStreamOnLavapipe, EachDepthChannelFetchedByPagesEqualsTheSoftwareRenderer)
	{
		struct Case
		{
			const char* name;
			Fetch f;
			u32 ztst;
			bool zwrite;
			u32 shift;
		};
		const Case cases[] = {
			{"red_always", {"red", 1, false, false, true}, 1, false, 0},
			{"green_always", {"green", 2, false, true, true}, 1, false, 0},
			{"alpha_tested_greater_a_page_on", {"alpha", 4, true, true, true}, 3, false, 1},
			{"red_written", {"red", 1, false, false, true}, 1, true, 0},
			{"red_a_page_on", {"red", 1, false, false, true}, 1, false, 1},
			{"green_tested_a_page_on", {"green", 2, false, true, true}, 2, false, 1},
			{"blue_written_a_page_on", {"blue", 3, true, false, true}, 1, true, 1},
			// Tested where it is read and not written: the draw samples the depth it tests.
			{"green_tested", {"green", 2, false, true, true}, 2, false, 0},
			{"alpha_tested_greater", {"alpha", 4, true, true, true}, 3, false, 0},
		};
		for (const Case& c : cases)
			for (const u32 fbmsk : {0u, 0xFF00FFFFu})
			{
				const Stream s = DepthFetch(c.f, fbmsk, c.ztst, c.zwrite, c.shift);
				const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
				{
					// Every pixel of the pages drawn that passes the test becomes the palette entry its depth's byte names.
					const std::vector<u8> unshuffled = RunSW(DepthFetch(c.f, fbmsk, c.ztst, c.zwrite, c.shift, false), Isa::sse4, 0);
					const std::vector<u32> before = Pixels(unshuffled, PSMCT32, 0, 8, 512, 32);
					const std::vector<u32> depth = Pixels(unshuffled, PSMZ32, 32 * kDepthPage, 8, 512, 32);
					const std::vector<u32> after = Pixels(sw, PSMCT32, 0, 8, 512, 32);
					int wrong = 0;
					for (size_t i = 0; i < before.size(); i++)
					{
						const int x = int(i % 512), y = int(i / 512);
						const u32 z = depth[i];
						const bool pass = c.ztst == 1 || (c.ztst == 2 && kFetchDepth >= z) || (c.ztst == 3 && kFetchDepth > z);
						if (x >= 64 * int(8 - c.shift) || !pass)
							wrong += after[i] != before[i];
						else
							wrong += after[i] != Fetched(depth[size_t(y) * 512 + x + 64 * c.shift], before[i], c.f.channel, fbmsk);
					}
					ASSERT_EQ(wrong, 0) << c.name << ": not a fetch of one channel";
				}
				for (const float scale : {1.0f, 2.0f})
					for (const int inside : {0, 1})
					{
						const std::string name = std::string("depth_") + c.name + "_" + std::to_string(fbmsk != 0) + "_" + std::to_string(int(scale)) +
												 "x_" + std::to_string(inside);
						SCOPED_TRACE(name);
						GSConfig.TextureInsideTargetLevel = inside;
						upscale = scale;
						bool active = false, from_depth = false, ds_bound = false, copied = false, bound_read = false;
						u32 absorbed = 0, channel = 0;
						const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
							const GSRendererHW::SplitShuffleRecord& sp = r.split_shuffle;
							active = sp.active;
							absorbed = sp.draws;
							const GSDrawConfig& d = sp.deferred_target ? sp.deferred_config : r.draw_config;
							channel = d.ps.channel;
							from_depth = sp.source_target && sp.source_target->type == GSTextureCache::DepthStencil;
							ds_bound = d.ds != nullptr;
							copied = d.tex && d.tex != sp.source_target->texture;
							bound_read = d.tex && d.tex == d.ds;
						});
						GSConfig.TextureInsideTargetLevel = 0;
						EXPECT_TRUE(active);
						EXPECT_EQ(absorbed, inside ? 0u : 7u - c.shift);
						EXPECT_EQ(channel, c.f.channel);
						EXPECT_TRUE(from_depth);
						// Tested or written, the depth is bound as it is read.
						EXPECT_EQ(ds_bound, c.ztst != 1 || c.zwrite);
						// Written, or read pages away from the frame: what the draw reads is a copy.
						if (c.zwrite || c.shift)
						{
							EXPECT_TRUE(copied);
						}
						// Tested, not written, at the frame's page: the draw samples the depth it tests.
						EXPECT_EQ(bound_read, c.ztst != 1 && !c.zwrite && !c.shift);
						ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 8, 512, 32, "shuffled"});
					}
			}
	}

	// The frame and depth of DepthFetch, then one sprite over the frame that reads the depth as its
	// texture and tests against it, the depth not written.
	Stream PlainDepthRead(u32 ztst)
	{
		Stream s = DepthFetch({"red", 1, false, false, true}, 0, 1, false, 0, false);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, 8, PSMCT32)}, {GIF_A_D_REG_ZBUF_1, DepthAt(true)},
			{GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, ztst)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(32 * kDepthPage, 8, PSMZ32, 10, 5, 1, 1)}, {GIF_A_D_REG_TEX1_1, 0}, {GIF_A_D_REG_CLAMP_1, 1 | (1 << 2)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0, kFetchDepth)}, {GIF_A_D_REG_UV, Uv(512, 32)},
			{GIF_A_D_REG_XYZ2, Xyz(512, 32, kFetchDepth)}});
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, 1, PSMCT32)}});
		return s;
	}

	// A plain draw that samples the depth it tests: on a device that samples it in place in the
	// feedback-loop layout and on one that reads a copy, what the software renderer draws.
	TEST_F(SplitShuffleStreamOnLavapipe, PlainDrawSamplingTheDepthItTestsEqualsTheSoftwareRenderer)
	{
		for (const bool fbfetch : {true, false})
		{
			Close();
			GSConfig.DisableFramebufferFetch = !fbfetch;
			ASSERT_TRUE(Open());
			// Lavapipe offers both forms: framebuffer fetch leaves the feedback-loop layout unused.
			ASSERT_EQ(dev->SamplesBoundDepthInPlace(), !fbfetch);
			for (const u32 ztst : {2u, 3u})
				for (const float scale : {1.0f, 2.0f})
				{
					const std::string name =
						"plain_depth_read_" + std::to_string(ztst) + "_" + std::to_string(fbfetch) + "_" + std::to_string(int(scale)) + "x";
					SCOPED_TRACE(name);
					const Stream s = PlainDepthRead(ztst);
					const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
					ASSERT_NE(Pixels(sw, PSMCT32, 0, 8, 512, 32), Pixels(RunSW(PlainDepthRead(0), Isa::sse4, 0), PSMCT32, 0, 8, 512, 32))
						<< "the draw changes the frame";
					upscale = scale;
					bool bound_read = false;
					const std::vector<u8> hw = RunHW(s, false, [&](GSRendererHW& r) {
						bound_read = r.draw_config.tex && r.draw_config.tex == r.draw_config.ds;
					});
					EXPECT_TRUE(bound_read);
					ExpectMemoryEqual(name, sw, hw, {PSMCT32, 0, 8, 512, 32, "drawn"});
				}
		}
	}
} // namespace

namespace
{
	using namespace swr;
	constexpr u32 kFbw = 8; // eight pages side by side, 512 x 32

	class SplitShuffleOnLavapipe : public vktest::VulkanDeviceTest
	{
	public:
		using vktest::VulkanDeviceTest::SetUp;
		using vktest::VulkanDeviceTest::TearDown;
		// Local memory after the stream and then the read-back.
		std::vector<u8> RunHW(const Stream& s, bool vsync_first)
		{
			return hwlava::RunSettledHW(s, {}, [&](GSRendererHW& r) {
				if (vsync_first)
					r.VSync(0, false, false);
			});
		}
	};

	// The shaded frame eight pages wide; then (with shuffle) each page drawn
	// into itself through its 8-bit view; then (with after) a draw elsewhere.
	Stream Shuffled(bool shuffle, bool after)
	{
		Stream s = ShadedFrame(kFbw);
		if (shuffle)
		{
			UploadClut(s);
			for (u32 k = 0; k < kFbw; k++)
			{
				s.AD({{GIF_A_D_REG_FRAME_1, Frame(k, kFbw, PSMCT32)}, {GIF_A_D_REG_TEXFLUSH, 0},
					{GIF_A_D_REG_TEX0_1, Tex0(32 * k, 2 * kFbw, PSMT8, 10, 10, 1, 1, kClutBlock, 0, 1)},
					{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
					{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(64, 2)}, {GIF_A_D_REG_XYZ2, Xyz(64, 2)}});
			}
		}
		if (after)
		{
			s.AD({{GIF_A_D_REG_FRAME_1, Frame(0x100, kFbw, PSMCT32)}, {GIF_A_D_REG_PRIM, PrimReg(4, true)},
				{GIF_A_D_REG_RGBAQ, Rgbaq(1, 2, 3, 4)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(5, 6, 7, 8)},
				{GIF_A_D_REG_XYZ2, Xyz(64, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 32)}});
		}
		return s;
	}

	TEST_F(SplitShuffleOnLavapipe, AReadBackBeforeAnyLaterDrawHoldsTheShuffledPixels)
	{
		const std::vector<u32> plain = Pixels(RunHW(Shuffled(false, false), false), PSMCT32, 0, kFbw, 512, 32);
		const std::vector<u32> ended = Pixels(RunHW(Shuffled(true, true), false), PSMCT32, 0, kFbw, 512, 32);
		ASSERT_NE(ended, plain) << "the shuffle changes the frame";
		// Nothing follows the run: the read-back, or the frame's end, draws it first.
		EXPECT_EQ(Pixels(RunHW(Shuffled(true, false), false), PSMCT32, 0, kFbw, 512, 32), ended);
		EXPECT_EQ(Pixels(RunHW(Shuffled(true, false), true), PSMCT32, 0, kFbw, 512, 32), ended);
	}
} // namespace
