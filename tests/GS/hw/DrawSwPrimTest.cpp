// The software-primitive routine of every vector level against the software
// renderer: each batch of a fixture stream drawn straight into local memory
// by the hardware renderer leaves the memory the software renderer leaves.

#include "../swrenderer/SWStreams.h"
#include "HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

using namespace swr;

namespace
{
	class SwPrimTest : public hwtest::HwRendererTest
	{
	protected:
		// Every batch goes to the routine from the skip hook, which then drops the GPU draw.
		std::vector<u8> RunSwPrim(const Stream& s, int level)
		{
			NewRenderer();
			r->PopulateForIsaLevel(level);
			r->mipmap = true; // as the software renderer runs
			r->skip_draw_hook = [](GSRendererHW& hw, int& skip) {
				skip = hw.sw_prim_render(hw, true, true) ? 1 : 0;
				return true;
			};
			Play(s.bytes);
			std::vector<u8> out(r->mem.memory, r->mem.memory + GSLocalMemory::Size);
			DropRenderer();
			return out;
		}
	};

	TEST_F(SwPrimTest, EveryLevelDrawsWhatTheSoftwareRendererDraws)
	{
		DropRenderer(); // one local memory at a time
		for (const NamedStream& ns : AllStreams())
		{
			for (const Isa isa : kIsas)
			{
				if (!HostHas(isa))
					continue;
				const std::vector<u8> ref = RunSW(ns.stream, isa, 0);
				const std::vector<u8> got = RunSwPrim(ns.stream, static_cast<int>(isa));
				size_t first = 0;
				while (first < ref.size() && ref[first] == got[first])
					first++;
				EXPECT_EQ(first, ref.size()) << ns.name << " " << IsaName(isa) << ": first difference at byte " << first;
				EXPECT_TRUE(dev->draws.empty()) << ns.name;
			}
		}
		NewRenderer();
	}
} // namespace

namespace
{
	class SwPrimCases : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			PlainFrame();
		}
		u32 Pixel(int x, int y) { return r->mem.ReadPixelT<PSMCT32>(x, y, 0, 10); }
	};

	TEST_F(SwPrimCases, BatchesThatWriteNothingAreDeclinedUntouched)
	{
		struct Case
		{
			const char* what;
			void (*setup)(GSDrawingContext& c);
		};
		const Case cases[] = {
			{"every frame bit masked, depth masked", [](GSDrawingContext& c) { c.FRAME.FBMSK = 0xFFFFFFFF; }},
			{"24-bit frame with DATE", [](GSDrawingContext& c) { c.FRAME.PSM = PSMCT24; c.TEST.DATE = 1; }},
			{"depth test NEVER", [](GSDrawingContext& c) { c.TEST.ZTE = 1; c.TEST.ZTST = ZTST_NEVER; c.ZBUF.ZMSK = 0; }},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			c.setup(Ctx());
			Batch(Prim(GS_SPRITE), Sprite(0x80FFFFFF, 0, 0, 0, 16, 16), {0, 1});
			const size_t transfers = r->transfers.size();
			EXPECT_FALSE(r->sw_prim_render(*r, true, true)) << c.what;
			EXPECT_EQ(Pixel(4, 4), 0u) << c.what;
			EXPECT_EQ(r->transfers.size(), transfers) << c.what;
		}
	}

	TEST_F(SwPrimCases, DrawnBatchIsRecordedAsAnUploadOverItsBox)
	{
		// One point: a 1 x 1 box.
		Batch(Prim(GS_POINTLIST), {Vtx(5 * 16, 7 * 16)}, {0});
		const size_t before = r->transfers.size();
		ASSERT_TRUE(r->sw_prim_render(*r, false, true));
		ASSERT_EQ(r->transfers.size(), before + 1);
		const GSUploadRect& t = r->transfers.back();
		EXPECT_EQ(t.rect, (GSRect{5, 7, 6, 8}));
		EXPECT_EQ(t.type, 0);
		EXPECT_EQ(t.blit.DBW, 10u);
		EXPECT_EQ(Pixel(5, 7) & 0xFFFFFF, 0x808080u);

		// A horizontal line: a one-pixel-high box. Without the transfer flag nothing is recorded.
		Batch(Prim(GS_LINELIST), {Vtx(0, 3 * 16), Vtx(256 * 16, 3 * 16)}, {0, 1});
		ASSERT_TRUE(r->sw_prim_render(*r, false, true));
		EXPECT_EQ(r->transfers.back().rect, (GSRect{0, 3, 256, 4}));
		const size_t n = r->transfers.size();
		ASSERT_TRUE(r->sw_prim_render(*r, false, false));
		EXPECT_EQ(r->transfers.size(), n);
	}

	TEST_F(SwPrimCases, WrittenChannelsChooseTheInvalidatedLayout)
	{
		struct Case
		{
			u32 fbmsk;
			u32 dirty_channels; // bit 0 red .. bit 3 alpha
		};
		const Case cases[] = {{0xFF000000u, 7}, {0x00FFFFFFu, 8}, {0x0000FFFFu, 15}};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// A target holding the frame; the software draw makes its copy stale.
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 32, 32), {0, 1});
			r->Draw();
			GSTextureCache::Target* t = g_texture_cache->targets[GSTextureCache::RenderTarget][g_texture_cache->targets[0].Begin()];
			ASSERT_TRUE(t->dirty.empty());
			Ctx().FRAME.FBMSK = c.fbmsk;
			Batch(Prim(GS_SPRITE), Sprite(0x80FFFFFF, 0, 0, 0, 16, 16), {0, 1});
			ASSERT_TRUE(r->sw_prim_render(*r, true, false)) << std::hex << c.fbmsk;
			ASSERT_FALSE(t->dirty.empty()) << std::hex << c.fbmsk;
			EXPECT_EQ(t->dirty.GetDirtyChannels(), c.dirty_channels) << std::hex << c.fbmsk;
		}
	}
} // namespace

namespace
{
	TEST_F(SwPrimCases, SmallSpriteDrawsGoToTheCpuWhenTheSettingAsks)
	{
		struct Case
		{
			u8 size, level;
			u32 fbw;
			bool cpu;
		};
		const Case cases[] = {
			{0, 1, 1, false}, // off
			{4, 1, 8, false}, // wider than the limit
			{4, 1, 32, true}, // 32 always qualifies
			{4, 1, 2, true},
			{4, 0, 2, false}, // level 0 takes textured sprites only
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			GSConfig.CpuSpriteRenderSize = c.size;
			GSConfig.CpuSpriteRenderLevel = c.level;
			Ctx().FRAME.FBW = c.fbw;
			PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
			r->Draw();
			EXPECT_EQ(dev->draws.empty(), c.cpu) << int(c.size) << " " << int(c.level) << " " << c.fbw;
			EXPECT_EQ(r->mem.ReadPixelT<PSMCT32>(3, 3, 0, c.fbw) == 0x80402010u, c.cpu) << c.fbw;
		}
		// Once the frame has a target that is not stale, the GPU keeps drawing it.
		TearDown();
		SetUp();
		GSConfig.CpuSpriteRenderLevel = 1;
		Ctx().FRAME.FBW = 2;
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 16, 16), {0, 1});
		r->Draw();
		GSConfig.CpuSpriteRenderSize = 4;
		PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80FFFFFF, 0, 0, 0, 16, 16), {0, 1});
		r->Draw();
		EXPECT_EQ(dev->draws.size(), 2u);
	}
} // namespace
