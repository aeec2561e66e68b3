// Small sprites drawn on the CPU: which draws may be, what a target over
// their texture gives back to local memory first, and, with uploads still
// pending over that target, what the check writes back before the GPU draws
// and what it keeps.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <algorithm>
#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	// With PRIM bit 8 set, U and V are texel coordinates with four fraction bits, which is why 16
	// texels are written as 16 * 16 below.
	constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;

	// A 32-bit frame of 64 x 32 at block 0, depth masked, and a 16 x 16 8-bit
	// palette texture at block 0x1000.
	void SmallPaletteSprite(GSDrawingContext& c)
	{
		c.FRAME.U64 = Frame(0, 1, PSMCT32);
		// Bit 32 is ZMSK. Depth page 0x100 is block 0x2000, clear of both the frame and the
		// texture.
		c.ZBUF.U64 = 0x100 | (u64(1) << 32);
		c.TEST.U64 = 0;
		c.SCISSOR.U64 = Scissor(0, 63, 0, 31);
		c.XYOFFSET.U64 = 0;
		c.UpdateScissor();
		c.TEX0.U64 = 0;
		c.TEX0.TBP0 = 0x1000;
		c.TEX0.TBW = 1;
		c.TEX0.PSM = PSMT8;
		c.TEX0.CPSM = PSMCT32;
		// TW and TH are powers of two: 2^4 is 16 texels.
		c.TEX0.TW = c.TEX0.TH = 4;
	}

	// A 32-bit 64 x 32 colour target where the palette texture lies.
	GSTextureCache::Target* TargetOverTheTexture()
	{
		// In 32-bit pixels 64 x 32 is one page, blocks 0x1000 to 0x101F. The 16 x 16 8-bit texture
		// fills just the first of those blocks, which the target sees as its pixels (0,0)-(8,8).
		GIFRegTEX0 T = {};
		T.TBP0 = 0x1000;
		T.TBW = 1;
		T.PSM = PSMCT32;
		return GSTextureCache::Target::Create(T, 64, 32, 1.0f, GSTextureCache::RenderTarget, true);
	}

	TEST_F(HwRendererTest, CpuSpriteCheckWritesATargetBackOnlyOutsidePendingUploads)
	{
		constexpr u32 kOld = 0x11111111u, kGpu = 0xAABBCCDDu;
		struct Case
		{
			const char* what;
			GSRect pending; // laid out as the target
			// Pixel (0,0) shares the texture's block. Pixel (40,0) is in the same page but outside
			// the texture, and inside the upload of the third case, so the pair shows how far the
			// write-back reached.
			u32 at00, at40; // local memory at (0,0) and (40,0) afterwards
		};
		const Case cases[] = {
			{"no upload pending", GSRect{}, kGpu, kGpu},
			{"the texels lie in the upload: nothing written", GSRect{0, 0, 64, 32}, kOld, kOld},
			{"the texels lie beside the upload", GSRect{32, 0, 64, 32}, kGpu, kOld},
		};
		for (const Case& c : cases)
		{
			// Each case needs a new renderer, or the target and the memory left by the previous
			// one would decide the result.
			TearDown();
			SetUp();
			SmallPaletteSprite(Ctx());

			GSTextureCache::Target* t = TargetOverTheTexture();
			ASSERT_NE(t, nullptr);
			t->valid_rect = t->drawn_rect = GSRect{0, 0, 64, 32};
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			// The end block follows from the valid rectangle, so this comes after valid_rect is
			// set.
			t->RecomputeEndBlock();
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), kGpu);
			if (!c.pending.empty())
				t->dirty.push_back(GSDirtyRect(c.pending, PSMCT32, 1, 0xF, false));
			// 32 blocks of 256 bytes are the whole page, so both probed pixels start out as kOld.
			std::memset(r->mem.BlockPtr(0x1000), 0x11, 32 * 256);

			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 16);
			v[1].U = v[1].V = 16 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, {0, 1});
			r->drawRect = r->ComputeDrawRect();
			// The answer is 2 in all three cases, even where nothing is written: it tells that a
			// target lies over the texture, not that local memory changed.
			EXPECT_EQ(r->CanUseCpuSpriteRender(), 2) << c.what;

			// Pixels of a page are not stored row by row, so the probes go through the 32-bit
			// layout at the target's own base and width.
			const GSOffset off(0x1000, 1, PSMCT32);
			EXPECT_EQ(r->mem.vm32()[off.PixelIndex(0, 0)], c.at00) << c.what;
			EXPECT_EQ(r->mem.vm32()[off.PixelIndex(40, 0)], c.at40) << c.what;
			// The target still takes the upload when it is next used.
			EXPECT_EQ(t->dirty.size(), c.pending.empty() ? 0u : 1u) << c.what;
		}
	}

	// SetUp is virtual, so a test that calls TearDown and SetUp between cases gets the small
	// palette sprite's registers back as well.
	class CpuSpriteTest : public HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			SmallPaletteSprite(Ctx());
		}
		// U and V run one texel to a pixel. The draw rectangle is worked out from the new batch
		// before the question is put, so that no earlier sprite's area is used.
		int Ask(u64 prim, int w = 16, int h = 16)
		{
			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, w, h);
			v[1].U = static_cast<u16>(w * 16);
			v[1].V = static_cast<u16>(h * 16);
			Batch(prim, v, {0, 1});
			r->drawRect = r->ComputeDrawRect();
			return r->CanUseCpuSpriteRender();
		}
	};

	TEST_F(CpuSpriteTest, EligibilityOfSmallSprites)
	{
		struct Case
		{
			const char* what;
			void (*setup)(GSRendererHW& r, GSDrawingContext& c);
			u64 prim;
			int w;
			// 0 refuses the CPU, 1 allows it, and 2 is the answer when a target lies over the
			// texture.
			int answer;
		};
		// The first two rows are accepted; the others alter one condition each. The 100-pixel
		// sprite exceeds the 64 pixels of a 32-bit page, and the display circuit's fbp of 0 is the
		// frame's own base.
		const Case cases[] = {
			{"untextured 16 wide", [](GSRendererHW&, GSDrawingContext&) {}, Prim(GS_SPRITE), 16, 1},
			{"palette texture of the frame's width", [](GSRendererHW&, GSDrawingContext&) {}, Prim(GS_SPRITE, 0, true) | FST, 16, 1},
			{"wider than a page", [](GSRendererHW&, GSDrawingContext&) {}, Prim(GS_SPRITE), 100, 0},
			{"depth tested", [](GSRendererHW&, GSDrawingContext& c) { c.TEST.ZTE = 1, c.TEST.ZTST = ZTST_GEQUAL; }, Prim(GS_SPRITE), 16, 0},
			{"destination alpha tested", [](GSRendererHW&, GSDrawingContext& c) { c.TEST.DATE = 1; }, Prim(GS_SPRITE), 16, 0},
			{"the frame is displayed",
				[](GSRendererHW& r, GSDrawingContext&) {
					r.displayCircuits.circuits[1].enabled = true;
					r.displayCircuits.circuits[1].fbp = 0;
				},
				Prim(GS_SPRITE), 16, 0},
			{"the texture is the frame", [](GSRendererHW&, GSDrawingContext& c) { c.TEX0.TBP0 = 0; }, Prim(GS_SPRITE, 0, true) | FST, 16, 0},
			{"a 16-bit palette into a 32-bit frame", [](GSRendererHW&, GSDrawingContext& c) { c.TEX0.CPSM = PSMCT16; },
				Prim(GS_SPRITE, 0, true) | FST, 16, 0},
			{"a depth-format texture", [](GSRendererHW&, GSDrawingContext& c) { c.TEX0.PSM = PSMZ32; }, Prim(GS_SPRITE, 0, true) | FST, 16, 0},
			{"a texture shuffle is running", [](GSRendererHW& r, GSDrawingContext&) { r.channel_shuffle = true; }, Prim(GS_SPRITE), 16, 0},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			// The change is made after SetUp, which would otherwise overwrite it with the default
			// registers.
			c.setup(*r, Ctx());
			EXPECT_EQ(Ask(c.prim, c.w), c.answer) << c.what;
		}
	}

	TEST_F(CpuSpriteTest, ATargetOverTheTextureIsReadBackUnlessTheTextureWasJustUploaded)
	{
		GSTextureCache::Target* t = TargetOverTheTexture();
		ASSERT_NE(t, nullptr);
		t->valid_rect = GSRect{0, 0, 64, 32};
		t->RecomputeEndBlock();
		EXPECT_EQ(Ask(Prim(GS_SPRITE, 0, true) | FST), 2);

		// A transfer of the previous draw that wrote the texture's base: what local memory holds is current.
		GIFRegBITBLTBUF blit = {};
		blit.DBP = 0x1000;
		blit.DBW = 1;
		blit.DPSM = PSMT8;
		// The current draw is 40, so a transfer stamped 39 belongs to the draw just before it.
		GSState::gsDrawNumber = 40;
		r->transfers.clear();
		r->transfers.push_back(GSUploadRect{blit, 39, GSRect{0, 0, 16, 16}, 0, false});
		const GSRect area{0, 0, 16, 16};
		Batch(Prim(GS_SPRITE, 0, true) | FST, Sprite(0x80808080u), {0, 1});
		EXPECT_TRUE(r->IsTextureUploadedLastDraw(area));
		EXPECT_FALSE(r->IsTextureUploadedLastDraw(GSRect{32, 0, 48, 16})) << "elsewhere in the texture";
		r->transfers.back().drawNumber = 38;
		EXPECT_FALSE(r->IsTextureUploadedLastDraw(area)) << "an older transfer";
		// The number goes back to 39 so that the base, one page further on, is the sole mismatch.
		r->transfers.back().drawNumber = 39;
		r->transfers.back().blit.DBP = 0x1020;
		EXPECT_FALSE(r->IsTextureUploadedLastDraw(area)) << "another base";
	}

	// The draws here carry no texture. What is tested is where the setting sends them: the fake
	// device records a draw for the GPU, while the CPU path leaves its pixels in local memory.
	TEST_F(CpuSpriteTest, PaletteDrawsGoToLocalMemoryWithTheCpuSetting)
	{
		struct Case
		{
			u8 setting;
			u64 prim;
			std::vector<u16> idx;
			bool on_gpu;
		};
		GSVertex a = Vtx(0, 0), b = Vtx(16 * 16, 0), c = Vtx(0, 16 * 16);
		const Case cases[] = {
			{0, Prim(GS_SPRITE), {0, 1}, true},
			{1, Prim(GS_SPRITE), {0, 1}, false},
			// The second form takes no triangles.
			{2, Prim(GS_TRIANGLELIST), {0, 1, 2}, true},
		};
		for (const Case& k : cases)
		{
			TearDown();
			SetUp();
			GSConfig.UserHacks_CPUCLUTRender = k.setting;
			// Two indices mean a sprite, three the right triangle a, b, c with 16-pixel legs.
			const std::vector<GSVertex> v = k.idx.size() == 2 ? Sprite(0x80402010u, 0, 0, 0, 16, 16) : std::vector<GSVertex>{a, b, c};
			PrepareDraw(*r, k.prim, v, k.idx);
			r->Draw();
			EXPECT_EQ(!dev->draws.empty(), k.on_gpu) << int(k.setting);
			if (!k.on_gpu)
			{
				// Pixel (3,3) of the frame at block 0, one page wide, lies well inside the sprite
				// and must hold its exact colour, with no read back from a target asked for.
				EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(3, 3, 0, 1), 0x80402010u);
			}
		}
	}
} // namespace
