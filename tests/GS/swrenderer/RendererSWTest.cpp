// The software renderer object: scanline keys of draws, the display read,
// reset, skipped draws, waits at page conflicts, destruction with queued draws.

#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/renderers/RendererTestSupport.h"
#include "DisplayReadout.h"
#include "SWStreams.h"

using namespace swr;

namespace
{
	using SW = isa_sse4::GSRendererSW;

	// Drives the software renderer with register writes and GIF streams, then inspects its state
	// from inside. The key tests prepare one draw on a renderer without worker threads and look at
	// what BuildScanlineParams makes of it, not at pixels. The others send whole streams through
	// Transfer and Flush and check textures, local memory, page use counts or the sync counter.
	// Registers keep their values between the steps of a test, so the steps depend on their order.
	// A test that lends its own regs to a renderer calls Destroy while they still exist.
	struct KeyFixture
	{
		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 0);
		// A typed view of the object that owner holds, so owner has to be declared first. The
		// reference cast throws std::bad_cast if the renderer is of another class.
		SW& sw = dynamic_cast<SW&>(*owner);
		GSPrivRegSet regs{};

		KeyFixture()
		{
			sw.privRegs = &regs;
			WriteAD(sw, GIF_A_D_REG_PRMODECONT, 1);
			WriteAD(sw, GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));
			WriteAD(sw, GIF_A_D_REG_ZBUF_1, 0x100);
			WriteAD(sw, GIF_A_D_REG_SCISSOR_1, Scissor(0, 255, 0, 255));
			WriteAD(sw, GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1));
		}
		// The body runs before any member is destroyed, so the renderer shuts down while regs,
		// which it points to, is still alive.
		~KeyFixture() { sw.Destroy(); }

		// The key of a draw, or nullopt when the draw is skipped.
		std::optional<GSScanlineKey> Key(u64 prim, const std::vector<GSVertex>& v, SW::SharedData* out = nullptr)
		{
			// Indices 0, 1, 2 and so on: each vertex is used once, in the order given.
			std::vector<u16> idx(v.size());
			for (size_t i = 0; i < v.size(); i++)
				idx[i] = static_cast<u16>(i);
			PrepareDraw(sw, prim, v, idx);
			// PrepareDraw has to come first, because the primitive class and the scissor below are
			// read from the state of the renderer.
			SW::SharedData d(sw);
			d.primClass = static_cast<int32_t>(sw.vertexTrace.primClass);
			d.scissor = sw.currentContext->scissorRect;
			d.bounds = GSRect{0, 0, 100, 100};
			if (!sw.BuildScanlineParams(d))
				return std::nullopt;
			if (out)
			{
				// Copies the parameters as raw bytes. d ends with this call, so the two pointers
				// are cleared in the copy and the caller gets plain values only.
				std::memcpy(static_cast<void*>(&out->params), &d.params, sizeof(d.params));
				out->params.palette = nullptr;
				out->params.ditherRows = nullptr;
			}
			return GSScanlineKey(d.params.key);
		}
	};

	// A right triangle with legs of 50 pixels, as positions count sixteenths of a pixel (800 /
	// 16). The first vertex takes a0 and the other two a1, so different values give the draw a
	// range of alphas, while z is the same at all three.
	std::vector<GSVertex> Tri(u32 a0 = 128, u32 a1 = 128, u32 z = 0)
	{
		return {Vtx(0, 0, a0, 0, 0, 1, z), Vtx(800, 0, a1, 0, 0, 1, z), Vtx(0, 800, a1, 0, 0, 1, z)};
	}
} // namespace

// Walks one fixture through the depth, destination-alpha and alpha tests. A key of nullopt means
// the draw is skipped; otherwise the key shows which tests are left for the span routine.
TEST(SWRendererKey, SkippedDrawsAndFoldedTests)
{
	KeyFixture f;
	// Depth test never passes: skipped.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 0));
	EXPECT_FALSE(f.Key(GS_TRIANGLELIST, Tri()));
	// 24-bit frame with the destination-alpha test: skipped even with depth writes.
	WriteAD(f.sw, GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT24));
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, true, false, true, 1));
	EXPECT_FALSE(f.Key(GS_TRIANGLELIST, Tri()));
	// Back to a frame with alpha, so that the results below come from the alpha and depth tests
	// alone.
	WriteAD(f.sw, GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT32));

	// Less becomes less-or-equal with the reference minus 1, greater
	// greater-or-equal with it plus 1, where the vertex alphas cannot decide it.
	SW::SharedData d(f.sw);
	// Alphas are integers, so a < 100 is the same as a <= 99: method 2 becomes 3 and the reference
	// 99. The vertices run from 0 to 255, which keeps the test from being decided in advance.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(true, 2, 100, 0, false, false, true, 1));
	std::optional<GSScanlineKey> k = f.Key(GS_TRIANGLELIST, Tri(0, 255), &d);
	ASSERT_TRUE(k);
	EXPECT_EQ(k->atst, 3u);
	EXPECT_EQ(d.params.alphaRef[0], 99);
	// The mirror case: a > 100 is a >= 101, so method 6 becomes 5 with reference 101.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(true, 6, 100, 0, false, false, true, 1));
	k = f.Key(GS_TRIANGLELIST, Tri(0, 255), &d);
	ASSERT_TRUE(k);
	EXPECT_EQ(k->atst, 5u);
	EXPECT_EQ(d.params.alphaRef[0], 101);
	EXPECT_EQ(k->ftest, 1u);
	// Less with AREF 0 never passes: folded into the masks, and nothing is left to write.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(true, 2, 0, 0, false, false, true, 1));
	// No alpha is below 0, so every pixel fails, and the fail action 0 keeps both frame and depth
	// as they are.
	EXPECT_FALSE(f.Key(GS_TRIANGLELIST, Tri(0, 255)));

	// Always-pass depth without writes: depth drops out of the key.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1));
	// Bit 32 of ZBUF masks depth writes. With the always-pass test nothing reads depth either, so
	// the key holds fixed depth fields (zpsm 3, ztst 0) whatever the buffer is, and draws that
	// differ only there can share a key.
	WriteAD(f.sw, GIF_A_D_REG_ZBUF_1, 0x100 | (1ull << 32));
	k = f.Key(GS_TRIANGLELIST, Tri());
	ASSERT_TRUE(k);
	EXPECT_EQ(k->zb(), 0u);
	EXPECT_EQ(k->zpsm, 3u);
	EXPECT_EQ(k->ztst, 0u);
	EXPECT_EQ(k->fwrite, 1u);
	// Depth written with an equal depth over the draw.
	WriteAD(f.sw, GIF_A_D_REG_ZBUF_1, 0x100);
	// All three vertices have depth 77, so one value serves the whole triangle; the key says so in
	// zequal.
	k = f.Key(GS_TRIANGLELIST, Tri(128, 128, 77));
	ASSERT_TRUE(k);
	EXPECT_EQ(k->zw, 1u);
	EXPECT_EQ(k->zequal, 1u);
	EXPECT_EQ(k->ztst, 1u);
}

// The notest flag needs both aligned edges and the absence of per-pixel tests; each condition is
// broken once.
TEST(SWRendererKey, SpritesWithoutTestsOnGroupBoundariesGetNotest)
{
	KeyFixture f;
	// Takes whole pixels and scales them by 16 to vertex units. The sprite is 16 rows high and
	// runs from x0 to x1.
	auto sprite = [&](u32 x0, u32 x1) {
		return f.Key(GS_SPRITE, {Vtx(x0 * 16, 0), Vtx(x1 * 16, 16 * 16)});
	};
	EXPECT_EQ(sprite(8, 64)->notest, 1u);
	// Only the left edge moves, from 8 to 9. The first group is then partly covered, so the span
	// needs its edge masks again.
	EXPECT_EQ(sprite(9, 64)->notest, 0u);
	// Depth method 2, greater or equal, has to be decided for each pixel, so even the aligned
	// sprite loses the flag.
	WriteAD(f.sw, GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2));
	EXPECT_EQ(sprite(8, 64)->notest, 0u) << "a depth test";
}

TEST(SWRendererKey, TextureFolding)
{
	// A 64 x 64 texture (both size exponents are 6) with function 0, modulate. Modulating
	// multiplies by the vertex colour and divides by 128, so 128 leaves the texel unchanged.
	KeyFixture f;
	WriteAD(f.sw, GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6, 1, 0));
	// Region repeat: the maximum stays inside the texture.
	WriteAD(f.sw, GIF_A_D_REG_CLAMP_1, 3 | (3u << 2) | (u64(0x0F) << 4) | (u64(0x3F1) << 14) | (u64(0x07) << 24) | (u64(0x2A5) << 34));
	SW::SharedData d(f.sw);
	std::optional<GSScanlineKey> k = f.Key(GS_SPRITE | (1 << 4) | (1 << 8), {Vtx(0, 0), Vtx(64 * 16, 64 * 16)}, &d);
	ASSERT_TRUE(k);
	EXPECT_EQ(k->tfx, 1u) << "modulating by 128 is decal";
	// The key stores the width exponent less 3. For a width of 64 the mask is 63, which turns
	// 0x3F1 into 0x31 and 0x2A5 into 0x25. In region repeat the minimum is an AND mask and the
	// maximum is ORed in, so bits beyond the texture must go.
	const int size = 1 << (k->tw + 3);
	EXPECT_EQ(d.params.uvMin[0], 0x0F);
	EXPECT_EQ(d.params.uvMax[0], 0x3F1 & (size - 1));
	EXPECT_EQ(d.params.uvMax[4], 0x2A5 & (size - 1));
	EXPECT_EQ(d.params.uvWrapMask[0], 0xFFFF);
	EXPECT_EQ(d.params.uvMinMax[2], 0x3F1 & (size - 1));
	// Constant level of detail at or above MXL: lcm and mmin 1.
	WriteAD(f.sw, GIF_A_D_REG_CLAMP_1, 0);
	// MXL is 2, the minification filter 5 blends between levels, and K is 0x20 with four fraction
	// bits, that is 2.0.
	WriteAD(f.sw, GIF_A_D_REG_TEX1_1, (2u << 2) | (5u << 6) | (u64(0x020) << 32));
	f.sw.mipmap = true;
	// No UV bit this time: the level of detail comes from Q, which only ST coordinates carry. Q is
	// 0.01 at every vertex, so the level is constant: log2(100) + 2 is about 8.6, clamped to MXL 2
	// with no fraction left to blend.
	k = f.Key(GS_TRIANGLELIST | (1 << 4), {Vtx(0, 0, 128, 0, 0, 0.01f), Vtx(800, 0, 128, 1, 0, 0.01f), Vtx(0, 800, 128, 0, 1, 0.01f)}, &d);
	ASSERT_TRUE(k);
	ASSERT_TRUE(f.sw.IsMipMapActive());
	{
		EXPECT_EQ(k->lcm, 1u);
		EXPECT_EQ(k->mmin, 1u);
		EXPECT_EQ(d.params.lodLevel[0], 2);
		EXPECT_EQ(d.params.lodFraction[0], 0);
	}
}

// The register holds sixteen 3-bit signed entries, one in each 4-bit field, so 4 reads as -4 and 7
// as -1. Each matrix row expands to 16 values: eight with every entry doubled, then eight with
// every entry followed by a zero.
TEST(SWRendererKey, DitherMatrix)
{
	alignas(16) int16_t t[64];
	GSExpandDitherMatrix(t, 0);
	for (int16_t v : t)
		EXPECT_EQ(v, 0);
	// Row 0: 3, -4, 1, 7 (= -1); row 3 column 3: 4 (= -4).
	GSExpandDitherMatrix(t, 0x3ull | (0x4ull << 4) | (0x1ull << 8) | (0x7ull << 12) | (0x4ull << 60));
	const int16_t row0[8] = {3, 3, -4, -4, 1, 1, -1, -1};
	const int16_t row1[8] = {3, 0, -4, 0, 1, 0, -1, 0};
	for (int i = 0; i < 8; i++)
	{
		EXPECT_EQ(t[i], row0[i]);
		EXPECT_EQ(t[8 + i], row1[i]);
	}
	// Matrix row 3 starts at 3 * 16 = 48 and column 3 at 3 * 2 = 6 within it. The second half of
	// the row starts at 56.
	EXPECT_EQ(t[48 + 6], -4);
	EXPECT_EQ(t[56 + 6], -4);
	EXPECT_EQ(t[56 + 7], 0);
}

namespace
{
	struct OutputFixture : fakegs::DeviceTest
	{
	};
} // namespace

TEST_F(OutputFixture, DisplayReadSplitsAtTheWrapAndCopes)
{
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 1);
	SW& sw = dynamic_cast<SW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	// An odd multiplier maps different indices to different 32-bit values, so no two words of
	// memory are equal and a pixel fetched from the wrong place shows up.
	for (u32 i = 0; i < GSLocalMemory::Size / 4; i++)
		reinterpret_cast<u32*>(sw.mem.memory)[i] = i * 2654435761u;
	GSDisplayCircuit& dc = sw.displayCircuits.circuits[0];
	dc.enabled = true;
	dc.fbp = 0;
	dc.fbw = 10;
	dc.psm = PSMCT32;
	// 640 pixels wide and crossing x = 2048: 64 pixels come from 1984 to 2047, the other 576 from
	// 0 to 575.
	dc.framebufferRect = GSRect{1984, 0, 2624, 16};
	float scale = 0;
	int y = 0;
	auto* tex = static_cast<fakegs::FakeTexture*>(sw.GetOutput(0, scale, y));
	ASSERT_NE(tex, nullptr);
	EXPECT_EQ(scale, 1.0f);
	EXPECT_EQ(tex->GetSize().x, 640);
	auto pixel = [&](int x, int yy) { return (sw.mem.*GSLocalMemory::PsmTable[PSMCT32].readPixel)(x, yy, 0, 10); };
	// Rows 0 and 7 are the first and last of one 8-row block, 15 is the last row of the rectangle.
	for (int row : {0, 7, 15})
	{
		EXPECT_EQ(*tex->Pixel(0, row), pixel(1984, row));
		EXPECT_EQ(*tex->Pixel(63, row), pixel(2047, row));
		EXPECT_EQ(*tex->Pixel(64, row), pixel(0, row)) << "the wrapped piece starts 256 bytes into the row";
		EXPECT_EQ(*tex->Pixel(639, row), pixel(575, row));
	}
	// The widest buffer is clipped to the staging rows; no read beyond them.
	dc.fbw = 63;
	dc.framebufferRect = GSRect{0, 0, 4032, 2100};
	tex = static_cast<fakegs::FakeTexture*>(sw.GetOutput(0, scale, y));
	ASSERT_NE(tex, nullptr);
	EXPECT_EQ(tex->GetSize().x, 2048);
	dc.fbw = 40;
	// Crosses 2048 in both directions at once, with a width of 40 * 64 = 2560 pixels. Only getting
	// a texture at all is checked.
	dc.framebufferRect = GSRect{1000, 1900, 3560, 2300};
	EXPECT_NE(sw.GetOutput(0, scale, y), nullptr);
	// Nothing to show.
	dc.fbw = 0;
	EXPECT_EQ(sw.GetOutput(0, scale, y), nullptr);
	dc.fbw = 10;
	dc.framebufferRect = GSRect{5, 5, 5, 100};
	EXPECT_EQ(sw.GetOutput(0, scale, y), nullptr);

	// Feedback: EXBP names circuit 1's buffer.
	GSDisplayCircuit& dc1 = sw.displayCircuits.circuits[1];
	dc1 = dc;
	dc1.framebufferRect = GSRect{0, 0, 640, 16};
	dc1.fbp = 70;
	regs.DISP[1].DISPFB.U64 = 70;
	regs.DISP[0].DISPFB.U64 = 3;
	// EXBP counts blocks while FBP counts pages of 32 blocks, hence 70 * 32. Circuit 0 is given
	// page 3 so that only circuit 1 matches.
	regs.EXTBUF.U64 = 70 * 32;
	GSTexture* fb = sw.GetFeedbackOutput(scale);
	EXPECT_NE(fb, nullptr);
	EXPECT_EQ(fb, sw.GetOutput(1, scale, y));
	sw.Destroy();
}

TEST(SWRenderer, ResetEmptiesTheTextureCacheAndSkipsAreCounted)
{
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
	SW& sw = dynamic_cast<SW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	Stream s = Textured(PSMCT32);
	s.Write(GIF_A_D_REG_FRAME_1, Frame(0, 4, PSMCT24));
	s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, true, false, true, 1));
	s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(50, 50)}});
	// The transfer size is in units of 16 bytes, the GIF quadword.
	sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
	sw.Flush(CONTEXTCHANGE);
	sw.Sync(0);
	// The count has to be above zero here, or the check after Reset would prove nothing.
	EXPECT_GT(sw.TextureCache()->TextureCount(), 0u);
	EXPECT_EQ(sw.SkippedDraws(), 1u) << "a 24-bit frame with the destination-alpha test";
	sw.Reset(true);
	EXPECT_EQ(sw.TextureCache()->TextureCount(), 0u);
	sw.Destroy();
}

namespace
{
	// A textured draw over most of the drawing space, its texture and frame
	// pages in use while it is queued.
	Stream Heavy(u32 texBlock)
	{
		// Frame pages 0 to 255, no depth writes, the texture above.
		Stream s = BaseSetup(PSMCT32, 0x30, 16);
		// The 1024 x 512 scissor covers 16 x 16 pages of 64 x 32 pixels, which gives the 256 frame
		// pages.
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, 1023, 0, 511)}, {GIF_A_D_REG_ZBUF_1, 0x100 | (1ull << 32)},
			{GIF_A_D_REG_TEX0_1, Tex0(texBlock, 1, PSMCT32, 6, 6)},
			{GIF_A_D_REG_TEX1_1, (1u << 5) | (1u << 6)}});
		// Four blended sprites on top of each other, so each result depends on the one before. The
		// scissor cuts their lower half, and ST up to 3 repeats the texture.
		for (int i = 0; i < 4; i++)
			s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(100, 100, 100, 100)},
				{GIF_A_D_REG_ST, St(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_ST, St(3, 3)}, {GIF_A_D_REG_XYZ2, Xyz(1024, 1024)}});
		return s;
	}

	// Runs check while the heavy draw is queued: the workers are held, so
	// it stays queued until the renderer itself waits for them.
	template <class Check>
	void WhileBusy(SW& sw, u32 texBlock, Check&& check)
	{
		// Needs a renderer made with worker threads. A failed ASSERT here leaves only this helper:
		// check is not run, but the calling test goes on.
		auto* list = dynamic_cast<isa_sse4::GSRasterizerList*>(sw.Rasterizer());
		ASSERT_NE(list, nullptr);
		// Has to precede the transfer; otherwise the workers could finish the draw before check
		// looks at it.
		list->HoldUntilSync();
		const Stream s = Heavy(texBlock);
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		ASSERT_FALSE(sw.Rasterizer()->IsSynced());
		check();
	}
} // namespace

TEST(SWRenderer, UploadsWaitOnlyForPagesOfQueuedDraws)
{
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 1);
	SW& sw = dynamic_cast<SW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	const u32 tex = 0x3000;
	GIFRegBITBLTBUF blit{};
	blit.DBP = tex;
	blit.DBW = 1;
	blit.DPSM = PSMCT32;
	// A page of the queued draw's texture: wait for every worker.
	WhileBusy(sw, tex, [&] {
		EXPECT_GT(sw.TexturePageUse(tex / 32), 0u);
		// An 8 x 8 upload lies within one page, 0x3000 / 32 = 384, which the queued draw still
		// samples. Writing it early would change what that draw sees.
		sw.InvalidateVideoMem(blit, GSRect{0, 0, 8, 8});
		EXPECT_TRUE(sw.Rasterizer()->IsSynced());
		EXPECT_TRUE(PageUsesClear(sw));
	});
	// A read-back of a page the draw only samples does not wait.
	GIFRegBITBLTBUF src{};
	src.SBP = tex;
	src.SBW = 1;
	src.SPSM = PSMCT32;
	WhileBusy(sw, tex, [&] {
		sw.InvalidateLocalMem(src, GSRect{0, 0, 8, 8});
		EXPECT_GT(sw.TexturePageUse(tex / 32), 0u) << "still queued";
		// One from the frame it draws into does.
		GIFRegBITBLTBUF frame{};
		// The base stays 0, so this reads page 0, which the queued draw writes. Its contents are
		// not final until the workers are done.
		frame.SBW = 16;
		sw.InvalidateLocalMem(frame, GSRect{0, 0, 8, 8});
		EXPECT_TRUE(sw.Rasterizer()->IsSynced());
	});
	sw.Sync(0);
	EXPECT_TRUE(PageUsesClear(sw));
	sw.Destroy();
}

// Destroys the renderer right after Flush, without a Sync. Local memory is read afterwards, while
// owner still holds the object, and must equal that of a run without worker threads.
TEST(SWRenderer, DestroyFinishesQueuedDraws)
{
	const Stream s = Heavy(0x3000);
	std::vector<u8> ref, got;
	for (int threads : {0, 3})
	{
		std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, threads);
		SW& sw = dynamic_cast<SW&>(*owner);
		GSPrivRegSet regs{};
		sw.privRegs = &regs;
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		sw.Destroy();
		(threads ? got : ref).assign(sw.mem.memory, sw.mem.memory + GSLocalMemory::Size);
	}
	EXPECT_TRUE(got == ref);
}

TEST_F(OutputFixture, CreateRendererBuildsTheSoftwareRendererOfTheLevel)
{
	InitFeatures();
	GSRegisterRendererSW();
	GSConfig.SoftwareRendererThreads = 3;
	GSPrivRegSet regs{};
	// The factory has to be registered before this call. The renderer keeps the address of regs,
	// so it is destroyed and released before the test returns.
	ASSERT_TRUE(GSCreateRenderer(GSRendererType::SW, &regs));
	GSRenderer* r = g_gs_renderer.get();
	const int level = GetGSProcessorFeatures().vectorIsa;
	const bool right = level == 2 ? dynamic_cast<isa_avx2::GSRendererSW*>(r) != nullptr
					   : level == 1 ? dynamic_cast<isa_avx::GSRendererSW*>(r) != nullptr
									: dynamic_cast<isa_sse4::GSRendererSW*>(r) != nullptr;
	EXPECT_TRUE(right);
	WithRenderer(*r, [](auto& sw) {
		EXPECT_EQ(dynamic_cast<const isa_sse4::GSRasterizerList*>(sw.Rasterizer()) ||
					  dynamic_cast<const isa_avx::GSRasterizerList*>(sw.Rasterizer()) ||
					  dynamic_cast<const isa_avx2::GSRasterizerList*>(sw.Rasterizer()),
			true);
	});
	// Entry 2 * 8 + 4 = 20 of the global table must be the converter of the same instruction set
	// as the renderer.
	EXPECT_EQ(g_gs_convert_vertex_table[2 * 8 + 4], level == 2 ? isa_avx2::GSRendererSW::s_converters[20]
													: level == 1 ? isa_avx::GSRendererSW::s_converters[20]
																 : isa_sse4::GSRendererSW::s_converters[20]);
	g_gs_renderer->Destroy();
	g_gs_renderer.reset();
	// The factory is global state; clearing it keeps it from reaching later tests.
	GSSetSoftwareRendererFactory(nullptr);
}

TEST(SWRendererPages, DrawsWaitOnlyWhenTheirPagesMeetQueuedDraws)
{
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
	SW& sw = dynamic_cast<SW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	// The counter is global and keeps growing, so each step compares it with its own value from
	// just before the new draw.
	auto syncs = [] { return g_perfmon.counters[GSPerfMon::SyncPoint]; };
	// Sampling a texture on pages nobody draws into: no wait.
	WhileBusy(sw, 0x3000, [&] {
		const double before = syncs();
		Stream s;
		// Block 0x3800 is page 448, outside both the frame pages 0 to 255 and the queued texture
		// at page 384.
		s.AD({{GIF_A_D_REG_TEX0_1, Tex0(0x3800, 1, PSMCT32, 6, 6)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(8, 8)}, {GIF_A_D_REG_XYZ2, Xyz(8, 8)}});
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		EXPECT_EQ(syncs(), before);
	});
	sw.Sync(0);
	// Sampling a page the queued draws render into: wait before the upload.
	WhileBusy(sw, 0x3000, [&] {
		const double before = syncs();
		Stream s;
		// Samples page 0 but draws at y = 400, in page row 12 (page 192). The wait therefore comes
		// from the queued draws, not from the draw reading its own output.
		s.AD({{GIF_A_D_REG_TEX0_1, Tex0(0, 16, PSMCT32, 6, 6)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 400)}, {GIF_A_D_REG_UV, Uv(8, 8)}, {GIF_A_D_REG_XYZ2, Xyz(8, 408)}});
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		EXPECT_EQ(syncs(), before + 1);
	});
	sw.Sync(0);
	// The same frame again, on pages already seen: draws into one target do not wait for each other.
	WhileBusy(sw, 0x3000, [&] {
		const double before = syncs();
		Stream s;
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6)}, {GIF_A_D_REG_XYZ2, Xyz(10, 10)}, {GIF_A_D_REG_XYZ2, Xyz(300, 300)}});
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		EXPECT_EQ(syncs(), before);
	});
	sw.Sync(0);
	// The queued draws' frame pages as the depth buffer of a new target: a wait after the upload.
	WhileBusy(sw, 0x3000, [&] {
		const double before = syncs();
		Stream s;
		// ZBUF 0 puts a writable depth buffer at page 0, on top of the frame that is being drawn.
		s.AD({{GIF_A_D_REG_ZBUF_1, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6)},
			{GIF_A_D_REG_XYZ2, Xyz(10, 10, 5)}, {GIF_A_D_REG_XYZ2, Xyz(20, 20, 5)}});
		sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		sw.Flush(CONTEXTCHANGE);
		EXPECT_EQ(syncs(), before + 1);
	});
	sw.Sync(0);
	EXPECT_TRUE(PageUsesClear(sw));
	sw.Destroy();
}

TEST_F(OutputFixture, DisplayReadoutMatchesTheCpuBackEnd)
{
	DisplayReadout d;
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
	SW& sw = dynamic_cast<SW&>(*owner);
	auto* tex = static_cast<fakegs::FakeTexture*>(d.Draw(sw));
	ASSERT_NE(tex, nullptr);
	ASSERT_GE(tex->GetSize().x, 512);
	// Compares at most 448 rows, and the next line demands 400, so a nearly empty output cannot
	// pass.
	const int h = std::min<int>(tex->GetSize().y, 448);
	ASSERT_GE(h, 400);
	d.ExpectMatches(h, [&](int x, int y) { return *tex->Pixel(x, y); });
	sw.Destroy();
}

TEST_F(OutputFixture, TexturesNotLookedUpForElevenFramesAreDropped)
{
	std::unique_ptr<GSRenderer> owner = MakeRenderer(Isa::sse4, 2);
	SW& sw = dynamic_cast<SW&>(*owner);
	GSPrivRegSet regs{};
	sw.privRegs = &regs;
	const Stream s = Textured(PSMCT32);
	sw.Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
	sw.Flush(CONTEXTCHANGE);
	ASSERT_GT(sw.TextureCache()->TextureCount(), 0u);
	// The draw above was the last lookup. Ten vertical syncs must leave the texture in the cache;
	// the one after the loop drops it.
	for (int frame = 0; frame < 10; frame++)
		sw.VSync(0, true, false);
	EXPECT_GT(sw.TextureCache()->TextureCount(), 0u);
	sw.VSync(0, true, false);
	EXPECT_EQ(sw.TextureCache()->TextureCount(), 0u);
	EXPECT_TRUE(sw.transfers.empty());
	EXPECT_TRUE(PageUsesClear(sw));
	sw.Destroy();
}
