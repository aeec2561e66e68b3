// A small palette sprite over a target with uploads still pending: what the
// check writes back to local memory before the GPU draws, and what it keeps.

#include "HwTestSupport.h"

#include <algorithm>
#include <cstring>

namespace
{
	using hwtest::HwRendererTest;

	constexpr u64 FST = u64(1) << 8;

	TEST_F(HwRendererTest, CpuSpriteCheckWritesATargetBackOnlyOutsidePendingUploads)
	{
		constexpr u32 kOld = 0x11111111u, kGpu = 0xAABBCCDDu;
		struct Case
		{
			const char* what;
			GSRect pending; // laid out as the target
			u32 at00, at40; // local memory at (0,0) and (40,0) afterwards
		};
		const Case cases[] = {
			{"no upload pending", GSRect{}, kGpu, kGpu},
			{"the texels lie in the upload: nothing written", GSRect{0, 0, 64, 32}, kOld, kOld},
			{"the texels lie beside the upload", GSRect{32, 0, 64, 32}, kGpu, kOld},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(1) << 32);
			Ctx().TEST.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 31);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().TEX0.U64 = 0;
			Ctx().TEX0.TBP0 = 0x1000;
			Ctx().TEX0.TBW = 1;
			Ctx().TEX0.PSM = PSMT8;
			Ctx().TEX0.CPSM = PSMCT32;
			Ctx().TEX0.TW = Ctx().TEX0.TH = 4;

			GIFRegTEX0 T = {};
			T.TBP0 = 0x1000;
			T.TBW = 1;
			T.PSM = PSMCT32;
			GSTextureCache::Target* t = GSTextureCache::Target::Create(T, 64, 32, 1.0f, GSTextureCache::RenderTarget, true);
			ASSERT_NE(t, nullptr);
			t->valid_rect = t->drawn_rect = GSRect{0, 0, 64, 32};
			t->valid_rgb = t->valid_alpha_low = t->valid_alpha_high = true;
			t->RecomputeEndBlock();
			auto* tex = static_cast<fakegs::FakeTexture*>(t->texture);
			tex->Commit();
			std::fill(reinterpret_cast<u32*>(tex->bytes.data()), reinterpret_cast<u32*>(tex->bytes.data() + tex->bytes.size()), kGpu);
			if (!c.pending.empty())
				t->dirty.push_back(GSDirtyRect(c.pending, PSMCT32, 1, 0xF, false));
			std::memset(r->mem.BlockPtr(0x1000), 0x11, 32 * 256);

			std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 16);
			v[1].U = v[1].V = 16 * 16;
			Batch(Prim(GS_SPRITE, 0, true) | FST, v, {0, 1});
			r->drawRect = r->ComputeDrawRect();
			EXPECT_EQ(r->CanUseCpuSpriteRender(), 2) << c.what;

			const GSOffset off(0x1000, 1, PSMCT32);
			EXPECT_EQ(r->mem.vm32()[off.PixelIndex(0, 0)], c.at00) << c.what;
			EXPECT_EQ(r->mem.vm32()[off.PixelIndex(40, 0)], c.at40) << c.what;
			// The target still takes the upload when it is next used.
			EXPECT_EQ(t->dirty.size(), c.pending.empty() ? 0u : 1u) << c.what;
		}
	}
} // namespace
