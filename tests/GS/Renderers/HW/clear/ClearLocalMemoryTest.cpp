// Clears written into local memory: whole-page fills against pixel-by-pixel
// writes through the format's own pixel functions.

#include "tests/GS/Renderers/HW/support/HwTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"

#include <random>

namespace
{
	using hwtest::HwRendererTest;

	u32 Pack16(u32 c) { return ((c >> 3) & 0x1F) | ((c >> 6) & 0x3E0) | ((c >> 9) & 0x7C00) | ((c >> 16) & 0x8000); }

	TEST_F(HwRendererTest, ClearLocalMemoryRectMatchesPixelWrites)
	{
		struct Case
		{
			u32 psm, fbmsk;
			GSRect rect;
		};
		const Case cases[] = {
			{PSMCT32, 0, {0, 0, 128, 96}},
			{PSMCT32, 0xFF000000u, {0, 0, 128, 40}},
			{PSMCT32, 0x00FF00F0u, {0, 0, 64, 32}},
			{PSMCT24, 0, {0, 0, 192, 64}},
			{PSMCT16, 0x80000000u, {0, 0, 128, 70}},
			{PSMCT32, 0, {1, 0, 64, 32}},
			{PSMZ32, 0, {0, 3, 64, 40}},
			// 16-bit depth takes the value's low half, not a packed colour.
			{PSMZ16, 0, {0, 0, 128, 70}},
		};
		std::mt19937 rng(5);
		GSLocalMemory& m = r->mem;
		std::vector<u8> initial(GSLocalMemory::Size), fast(GSLocalMemory::Size);
		for (const Case& c : cases)
		{
			for (u8& b : initial)
				b = static_cast<u8>(rng());
			const u32 colour = 0x80A0C0E0u, bp = 0x40, bw = 3;
			r->cached_ctx.FRAME.FBMSK = c.fbmsk;
			std::memcpy(m.memory, initial.data(), initial.size());
			r->ClearLocalMemoryRect(GSOffset(bp, bw, c.psm), c.rect, colour);
			std::memcpy(fast.data(), m.memory, fast.size());

			std::memcpy(m.memory, initial.data(), initial.size());
			u32 psm = c.psm, mask = c.fbmsk;
			if (psm == PSMCT32 && mask == 0xFF000000u)
				psm = PSMCT24;
			const GSPsmInfo& info = GSLocalMemory::PsmTable[psm];
			for (int y = c.rect.top; y < c.rect.bottom; y++)
				for (int x = c.rect.left; x < c.rect.right; x++)
				{
					const u32 old = (m.*info.readPixel)(x, y, bp, bw);
					u32 v;
					if (info.isDepth && info.formatClass == 2)
						v = colour & 0xFFFF;
					else if (info.formatClass == 2)
						v = (Pack16(colour) & ~Pack16(mask)) | (old & Pack16(mask));
					else
						v = (colour & ~mask) | (old & mask);
					(m.*info.writePixel)(x, y, v, bp, bw);
				}
			EXPECT_EQ(0, std::memcmp(fast.data(), m.memory, fast.size())) << "psm " << c.psm << " mask " << std::hex << c.fbmsk;
		}
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, SharedFrameAndDepthKeepOneWrite)
	{
		struct Case
		{
			u32 fpsm, zpsm, colour, z;
			GSRect rect;
			bool result, noColour, noDepth;
			u32 written = 0; // 0: every channel of the frame format
		};
		const Case cases[] = {
			// Zero colour and depth of different sizes: only the colour is drawn.
			{PSMCT32, PSMZ16, 0, 0, {0, 0, 64, 32}, true, false, true},
			// Colour bits above what a 16-bit Z holds: the colour is drawn.
			{PSMCT32, PSMZ16, 0x80808080u, 5, {0, 0, 64, 32}, true, false, true},
			// Colour written below bit 16 reaches fewer bits than a 24-bit Z stores: only depth.
			{PSMCT32, PSMZ24, 0x8000, 5, {0, 0, 64, 32}, true, true, false, 0x0000FFFFu},
			// Not page-aligned in x.
			{PSMCT32, PSMZ32, 0x80808080u, 5, {8, 0, 64, 32}, false, false, false},
		};
		for (const Case& c : cases)
		{
			Ctx().FRAME.U64 = Frame(4, 1, c.fpsm);
			Ctx().ZBUF.U64 = 4 | (u64(c.zpsm) << 24);
			Batch(Prim(GS_SPRITE), Sprite(c.colour, c.z), {0, 1});
			r->drawRect = c.rect;
			bool noColour = false, noDepth = false;
			const u32 written = c.written ? c.written : GSLocalMemory::PsmTable[c.fpsm].channelMask;
			EXPECT_EQ(r->KeepOneOfSharedWrites(noColour, noDepth, written), c.result) << c.fpsm << " " << c.zpsm;
			EXPECT_EQ(noColour, c.noColour) << c.fpsm << " " << c.zpsm;
			EXPECT_EQ(noDepth, c.noDepth) << c.fpsm << " " << c.zpsm;
		}
	}

	TEST_F(HwRendererTest, ASplitClearPastTheLastBlockCountsAcrossTheWrap)
	{
		// Two pages from the last page of local memory: 511 and then 0.
		Ctx().FRAME.U64 = Frame(511, 1, PSMCT32);
		Ctx().ZBUF.U64 = 0;
		Batch(Prim(GS_SPRITE), Sprite(0, 0, 0, 0, 64, 64), {0, 1});
		u32 pages = 0;
		r->ContinueSplitClear({0, 0, 64, 64}, pages);
		EXPECT_EQ(pages, 2u);
		r->ContinueSplitClear({0, 0, 64, 32}, pages);
		EXPECT_EQ(pages, 1u);
	}
} // namespace

namespace
{
	TEST_F(HwRendererTest, ASmallBlendedSpriteIsWrittenIntoLocalMemory)
	{
		GSLocalMemory& m = r->mem;
		const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
		auto texel = [](int x, int y) { return static_cast<u32>((x * 16) | ((y * 16) << 8) | (((x + y) * 7) << 16) | (u32(x * 8) << 24)); };
		auto frame = [](int x, int y) { return static_cast<u32>(((x * y) & 0xFF) | (0x40u << 8) | (u32(255 - x * 4) << 16) | (0x80u << 24)); };
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
			{
				(m.*c32.writePixel)(x, y, texel(x, y), 0x1000, 1);
				(m.*c32.writePixel)(x, y, frame(x, y), 0, 1);
			}
		Ctx().FRAME.U64 = Frame(0, 1, PSMCT32);
		Ctx().TEX0.U64 = 0;
		Ctx().TEX0.TBP0 = 0x1000;
		Ctx().TEX0.TBW = 1;
		Ctx().TEX0.PSM = PSMCT32;
		Ctx().TEX0.TW = Ctx().TEX0.TH = 4;
		Ctx().TEX0.TCC = 1;
		Ctx().ALPHA.U64 = 0;
		Ctx().ALPHA.A = 0, Ctx().ALPHA.B = 1, Ctx().ALPHA.C = 0, Ctx().ALPHA.D = 1;
		Ctx().XYOFFSET.U64 = 0;
		r->env.COLCLAMP.CLAMP = 1;
		std::vector<GSVertex> v = Sprite(0x80808080u, 0, 0, 0, 16, 16);
		v[1].U = v[1].V = 256;
		Batch(Prim(GS_SPRITE, 0, true, true) | (1u << 8), v, {0, 1});
		r->CpuSpriteRender();
		EXPECT_TRUE(dev->draws.empty());
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
			{
				const u32 t = texel(x, y), f = frame(x, y);
				const int as = static_cast<int>(t >> 24);
				u32 want = t & 0xFF000000u;
				for (int k = 0; k < 3; k++)
				{
					const int cs = static_cast<int>((t >> (8 * k)) & 0xFF), cd = static_cast<int>((f >> (8 * k)) & 0xFF);
					want |= static_cast<u32>(std::clamp((((cs - cd) * as) >> 7) + cd, 0, 255)) << (8 * k);
				}
				ASSERT_EQ((m.*c32.readPixel)(x, y, 0, 1), want) << x << "," << y;
			}
	}
} // namespace

namespace
{
	// Clears on the draw road that no target holds go straight into local memory.
	class RoadClearTest : public hwtest::HwRendererTest
	{
	protected:
		void SetUp() override
		{
			HwRendererTest::SetUp();
			Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
			Ctx().ZBUF.U64 = 0x100 | (u64(PSMZ32 & 0xF) << 24); // depth written, always passing
			Ctx().TEST.U64 = 0;
			Ctx().TEST.ZTE = 1;
			Ctx().TEST.ZTST = ZTST_ALWAYS;
			Ctx().ALPHA.U64 = 0;
			Ctx().SCISSOR.U64 = Scissor(0, 255, 0, 255);
			Ctx().XYOFFSET.U64 = 0;
			Ctx().UpdateScissor();
			Ctx().frameOffset = GSOffset(0, 4, PSMCT32);
			Ctx().zOffset = GSOffset(0x100 * 32, 4, PSMZ32);
			// Each draw stands for one flushed by the registers of the draw after it.
			r->flushReason = CONTEXTCHANGE;
		}
		void Draw(u64 prim, const std::vector<GSVertex>& v)
		{
			PrepareDraw(*r, prim, v, {0, 1});
			r->Draw();
		}
		u32 Pixel(int x, int y) { return (r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(x, y, 0, 4); }
		u32 Depth(int x, int y) { return (r->mem.*GSLocalMemory::PsmTable[PSMZ32].readPixel)(x, y, 0x100 * 32, 4); }
	};

	TEST_F(RoadClearTest, PageRowClearsNoTargetHoldsSkipTheGpu)
	{
		struct Case
		{
			const char* what;
			void (*setup)(GSDrawingContext& c);
			int bottom, right;
			bool local;
		};
		const Case cases[] = {
			{"whole width, ending on a page row", [](GSDrawingContext&) {}, 256, 256, true},
			{"ending one line short of a page row", [](GSDrawingContext&) {}, 255, 256, true},
			{"ending inside a page row", [](GSDrawingContext&) {}, 240, 256, false},
			{"narrower than the frame by more than a page", [](GSDrawingContext&) {}, 256, 128, false},
			{"blending that reads the frame", [](GSDrawingContext& c) { c.ALPHA.A = 0; c.ALPHA.B = 1; c.ALPHA.C = 0; c.ALPHA.D = 1; }, 256, 256,
				false},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			c.setup(Ctx());
			std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
			const bool abe = Ctx().ALPHA.D == 1;
			Draw(Prim(GS_SPRITE, 0, false, abe), Sprite(0x80402010, 0x1234, 0, 0, c.right, c.bottom));
			EXPECT_EQ(dev->draws.empty(), c.local) << c.what;
			if (c.local)
			{
				EXPECT_EQ(Pixel(0, 0), 0x80402010u) << c.what;
				EXPECT_EQ(Pixel(c.right - 1, c.bottom - 1), 0x80402010u) << c.what;
				EXPECT_EQ(Pixel(0, c.bottom), 0x55555555u) << c.what; // nothing past the rectangle
				EXPECT_EQ(Depth(17, 100), 0x1234u) << c.what;
				EXPECT_EQ(g_texture_cache->targets[0].Begin(), g_texture_cache->targets[0].End()) << c.what;
			}
		}
	}

	TEST_F(RoadClearTest, APartPageDepthClearKeepsTheDepthSwizzle)
	{
		// ZBUF names Z_32 by its low bits only, as the register takes it.
		Ctx().ZBUF.U64 = 0x100;
		Ctx().zOffset = GSOffset(0x100 * 32, 4, static_cast<u32>(Ctx().ZBUF.PSM));
		std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0x1234, 0, 0, 200, 32));
		EXPECT_TRUE(dev->draws.empty());
		for (int x : {0, 63, 64, 199})
			EXPECT_EQ(Depth(x, 31), 0x1234u) << x;
		EXPECT_EQ(Depth(200, 0), 0x55555555u);
		EXPECT_EQ(Depth(255, 31), 0x55555555u);
	}

	TEST_F(RoadClearTest, ADepthTargetMadeAfterALocalDepthClearLoadsIt)
	{
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0x1234, 0, 0, 256, 256));
		ASSERT_TRUE(dev->draws.empty());
		// A depth-tested draw then makes the depth target: the cleared depth is loaded into it, not dropped.
		Ctx().TEST.ZTST = ZTST_GEQUAL;
		dev->stretchSelectors.clear();
		PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10, 0, 0, 1, 0x2000), Vtx(64 * 16, 0, 20, 0, 0, 1, 0x2000),
			Vtx(0, 64 * 16, 30, 0, 0, 1, 0x2000)}, {0, 1, 2});
		r->Draw();
		ASSERT_EQ(dev->draws.size(), 1u);
		ASSERT_NE(dev->draws[0].ds, nullptr);
		const GSTextureCache::Target* ds = g_texture_cache->targets[GSTextureCache::DepthStencil][g_texture_cache->targets[1].Begin()];
		EXPECT_TRUE(ds->dirty.empty());
		bool loaded = false;
		for (const ShaderConvertSelector& sel : dev->stretchSelectors)
			loaded |= IsColorToDepthShader(sel.Shader());
		EXPECT_TRUE(loaded);
	}

	TEST_F(RoadClearTest, AClearOverATargetIsDrawnAndOneOverASourceDropsIt)
	{
		// The frame holds a drawn target: the clear goes to the GPU and keeps target and memory apart.
		Draw(Prim(GS_SPRITE), Sprite(0x80102030, 0, 0, 0, 100, 100));
		ASSERT_EQ(dev->draws.size(), 1u);
		Draw(Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 256, 256));
		EXPECT_EQ(dev->draws.size(), 2u);

		// A source read from local memory the clear then overwrites is stale.
		TearDown();
		SetUp();
		constexpr u64 TME = u64(1) << 4, FST = u64(1) << 8;
		Ctx().FRAME.U64 = Frame(0x40, 4, PSMCT32);
		Ctx().frameOffset = GSOffset(0x40 * 32, 4, PSMCT32);
		Ctx().TEX0.U64 = u64(0) | (u64(4) << 14) | (u64(PSMCT32) << 20) | (u64(6) << 26) | (u64(6) << 30) | (u64(1) << 34);
		Ctx().CLAMP.U64 = 1 | (1 << 2);
		std::vector<GSVertex> v = Sprite(0x80402010, 0, 0, 0, 32, 30);
		v[1].U = 64 * 16;
		v[1].V = 64 * 16;
		Draw(Prim(GS_SPRITE) | TME | FST, v);
		ASSERT_EQ(g_texture_cache->source_map.all_sources.size(), 1u);
		Ctx().FRAME.U64 = Frame(0, 4, PSMCT32);
		Ctx().frameOffset = GSOffset(0, 4, PSMCT32);
		Ctx().ZBUF.ZMSK = 1;
		const size_t before = dev->draws.size();
		Draw(Prim(GS_SPRITE), Sprite(0x80FFFFFF, 0, 0, 0, 256, 64));
		EXPECT_EQ(dev->draws.size(), before);
		EXPECT_TRUE(g_texture_cache->source_map.all_sources.empty());
		EXPECT_EQ(Pixel(10, 10), 0x80FFFFFFu);
	}
} // namespace

namespace
{
	TEST_F(RoadClearTest, AClearDrawnPageByPageIsClearedWhole)
	{
		for (const bool orphaned : {false, true})
		{
			TearDown();
			SetUp();
			std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
			Ctx().ZBUF.ZMSK = 1;
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 1023);
			Ctx().UpdateScissor();
			// Each part is drawn with its own context while the next part's context is already set.
			const int parts = 3;
			for (int p = 0; p < parts; p++)
			{
				GSDrawingContext part = Ctx();
				part.FRAME.U64 = Frame(static_cast<u32>(p), 1, PSMCT32);
				part.frameOffset = GSOffset(static_cast<u32>(p) * 32, 1, PSMCT32);
				const bool last = p == parts - 1;
				Ctx().FRAME.U64 = Frame(last ? 0x100 : static_cast<u32>(p + 1), 1, PSMCT32);
				if (last)
					Ctx().TEST.ZTST = ZTST_GEQUAL; // the next draw is something else
				PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x80402010, 0, 0, 0, 64, 32), {0, 1});
				r->currentContext = &part;
				if (orphaned && last)
				{
					// Instead of the last part, something else is drawn.
					PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(320, 0, 20), Vtx(0, 320, 30)}, {0, 1, 2});
					r->currentContext = &part;
					part.FRAME.U64 = Frame(0x80, 1, PSMCT32);
					part.frameOffset = GSOffset(0x80 * 32, 1, PSMCT32);
				}
				r->Draw();
				r->currentContext = &Ctx();
			}
			const int cleared_rows = orphaned ? 64 : 96;
			const GSPsmInfo& c32 = GSLocalMemory::PsmTable[PSMCT32];
			for (int y : {0, 31, 32, 63, 64, 95})
				EXPECT_EQ((r->mem.*c32.readPixel)(5, y, 0, 1), y < cleared_rows ? 0x80402010u : 0x55555555u) << orphaned << " row " << y;
			EXPECT_EQ(r->split_clear_pages, 0u) << orphaned;
		}
	}
} // namespace

namespace
{
	// Parts held back are written later as one colour: the blended colour when
	// the blend reads no target, else no blended part is held back. A part
	// writing another colour than the parts held ends them.
	TEST_F(RoadClearTest, ABlendedClearDrawnPageByPageIsDrawnWhereItStands)
	{
		struct Case
		{
			const char* what;
			u64 alpha;
			u32 blended;     // bit p: part p blends
			bool pabe, fba;
			bool orphaned;   // something else is drawn instead of the last part
			size_t draws;
			bool written[2]; // the first two parts' pages in local memory
			u32 colour[2];   // written there
		};
		constexpr u64 overTarget = 0x44;              // (Cs - Cd) * As + Cd
		constexpr u64 halved = 0xA8 | (u64(64) << 32); // (Cs - 0) * FIX + 0, FIX one half
		constexpr u64 byAlpha = 0x88;                 // (Cs - 0) * As + 0
		const Case cases[] = {
			{"every part blended", overTarget, 7, false, false, false, 3, {false, false}, {0, 0}},
			{"every part blended, the last replaced", overTarget, 7, false, false, true, 3, {false, false}, {0, 0}},
			{"only the last part blended", overTarget, 4, false, false, false, 1, {true, true}, {0x40402010u, 0x40402010u}},
			{"halved without the target, the last replaced", halved, 7, false, false, true, 1, {true, true}, {0x40201008u, 0x40201008u}},
			{"plain parts, the last halved", halved, 4, false, false, false, 1, {true, true}, {0x40402010u, 0x40402010u}},
			// The same vertex colour through another blend: each run keeps its own colour.
			{"the middle part halved", halved, 2, false, false, false, 0, {true, true}, {0x40402010u, 0x40201008u}},
			{"the first part halved", halved, 1, false, false, false, 0, {true, true}, {0x40201008u, 0x40402010u}},
			// A source alpha below 0x80 is not blended under PABE.
			{"per-pixel blend enable, alpha 0x40", halved, 7, true, false, true, 1, {true, true}, {0x40402010u, 0x40402010u}},
			// The blend weighs by the vertex alpha; FBA sets the top bit of what is written.
			{"weighed by alpha, FBA on", byAlpha, 7, false, true, true, 1, {true, true}, {0xC0201008u, 0xC0201008u}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
			Ctx().ZBUF.ZMSK = 1;
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 2047);
			Ctx().UpdateScissor();
			const int parts = 3;
			for (int p = 0; p < parts; p++)
			{
				// Parts of 1024 lines, 32 pages each.
				const bool blends = (c.blended >> p) & 1;
				Ctx().ALPHA.U64 = blends ? c.alpha : 0;
				Ctx().FBA.FBA = c.fba;
				r->env.PABE.PABE = c.pabe;
				GSDrawingContext part = Ctx();
				part.FRAME.U64 = Frame(static_cast<u32>(p) * 32, 1, PSMCT32);
				part.frameOffset = GSOffset(static_cast<u32>(p) * 32 * 32, 1, PSMCT32);
				const bool last = p == parts - 1;
				Ctx().FRAME.U64 = Frame(last ? 0x180 : static_cast<u32>(p + 1) * 32, 1, PSMCT32);
				if (last)
					Ctx().TEST.ZTST = ZTST_GEQUAL;
				const u64 abe = blends ? u64(1) << 6 : 0;
				PrepareDraw(*r, Prim(GS_SPRITE) | abe, Sprite(0x40402010, 0, 0, 0, 64, 1024), {0, 1});
				r->currentContext = &part;
				if (c.orphaned && last)
				{
					PrepareDraw(*r, Prim(GS_TRIANGLELIST) | (u64(1) << 3), {Vtx(0, 0, 10), Vtx(320, 0, 20), Vtx(0, 320, 30)}, {0, 1, 2});
					r->currentContext = &part;
					part.FRAME.U64 = Frame(0x100, 1, PSMCT32);
					part.frameOffset = GSOffset(0x100 * 32, 1, PSMCT32);
				}
				r->Draw();
				r->currentContext = &Ctx();
			}
			r->FlushSplitClear();
			EXPECT_EQ(r->split_clear_pages, 0u) << c.what;
			EXPECT_EQ(dev->draws.size(), c.draws) << c.what;
			for (int p = 0; p < 2; p++)
				for (int y : {0, 1023})
					EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(5, y, static_cast<u32>(p) * 32 * 32, 1),
						c.written[p] ? c.colour[p] : 0x55555555u)
						<< c.what << " part " << p << " row " << y;
		}
	}
} // namespace

namespace
{
	// The depth written with a clear drawn page by page is held with it: a part
	// writing another depth ends the parts held before it.
	TEST_F(RoadClearTest, ADepthClearedPageByPageKeepsEachPartsDepth)
	{
		struct Case
		{
			const char* what;
			u32 z[3];
		};
		const Case cases[] = {
			{"one depth", {0x1234, 0x1234, 0x1234}},
			{"the middle part deeper", {0x1234, 0x5678, 0x1234}},
		};
		for (const Case& c : cases)
		{
			TearDown();
			SetUp();
			std::memset(r->mem.memory, 0x55, GSLocalMemory::Size);
			Ctx().SCISSOR.U64 = Scissor(0, 63, 0, 2047);
			Ctx().UpdateScissor();
			constexpr int parts = 3;
			constexpr u32 zbase = 0x100;
			for (int p = 0; p < parts; p++)
			{
				// Parts of 1024 lines, 32 pages of colour and 32 of depth each.
				GSDrawingContext part = Ctx();
				part.FRAME.U64 = Frame(static_cast<u32>(p) * 32, 1, PSMCT32);
				part.frameOffset = GSOffset(static_cast<u32>(p) * 32 * 32, 1, PSMCT32);
				part.ZBUF.ZBP = zbase + static_cast<u32>(p) * 32;
				part.zOffset = GSOffset((zbase + static_cast<u32>(p) * 32) * 32, 1, PSMZ32);
				const bool last = p == parts - 1;
				Ctx().FRAME.U64 = Frame(last ? 0x180 : static_cast<u32>(p + 1) * 32, 1, PSMCT32);
				Ctx().ZBUF.ZBP = zbase + static_cast<u32>(p + 1) * 32;
				PrepareDraw(*r, Prim(GS_SPRITE), Sprite(0x40402010, c.z[p], 0, 0, 64, 1024), {0, 1});
				r->currentContext = &part;
				r->Draw();
				r->currentContext = &Ctx();
			}
			r->FlushSplitClear();
			EXPECT_EQ(r->split_clear_pages, 0u) << c.what;
			EXPECT_TRUE(dev->draws.empty()) << c.what;
			for (int p = 0; p < parts; p++)
				for (int y : {0, 1023})
				{
					const u32 fbp = static_cast<u32>(p) * 32, zbp = zbase + static_cast<u32>(p) * 32;
					EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(5, y, fbp * 32, 1), 0x40402010u) << c.what << " part " << p;
					EXPECT_EQ((r->mem.*GSLocalMemory::PsmTable[PSMZ32].readPixel)(5, y, zbp * 32, 1), c.z[p]) << c.what << " part " << p << " row " << y;
				}
		}
	}
} // namespace
