// Per-title hooks that draw on the device, on the Vulkan device on lavapipe,
// against the software renderer drawing the same GS traffic with no hook.

#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"
#include "tests/GS/Renderers/HW/support/HwStreams.h"

#include "GS/Memory/GSLocalMemory.h"

namespace
{
	using namespace hwlava;
	using hwstreams::Blit;
	using hwstreams::Zbuf;

	constexpr u32 kFbw = 2; // 128 x 64, four pages
	constexpr int kW = 128, kH = 64;
	constexpr u32 kBuffers = 0x100; // the three written buffers, 0x80 blocks apart

	class HookRunOnLavapipe : public HWOnLavapipe
	{
	public:
		std::vector<u8> RunWithHook(const Stream& s, int hook, const std::function<void(GSRendererHW&)>& before = {})
		{
			GSConfig.SkipDrawHookIndex = static_cast<s16>(hook);
			std::vector<u8> out = RunSettledHW(s, before);
			GSConfig.SkipDrawHookIndex = -1;
			return out;
		}
	};

	// Where each byte of the 32-bit buffer at block 0 lies in its 8-bit view
	// (twice as wide): every texel of the view written with its column, then
	// with its row, and the buffer's bytes read back.
	struct ByteMap
	{
		int u[4][kH][kW], v[4][kH][kW];
		ByteMap()
		{
			GSLocalMemory mem;
			for (int pass = 0; pass < 2; pass++)
			{
				for (int tv = 0; tv < 2 * kH; tv++)
					for (int tu = 0; tu < 2 * kW; tu++)
						mem.WritePixelT<PSMT8>(tu, tv, static_cast<u32>(pass ? tv : tu), 0, 2 * kFbw);
				for (int y = 0; y < kH; y++)
					for (int x = 0; x < kW; x++)
						for (int c = 0; c < 4; c++)
							(pass ? v : u)[c][y][x] = static_cast<int>((mem.ReadPixelT<PSMCT32>(x, y, 0, kFbw) >> (8 * c)) & 0xFF);
			}
		}
	};

	// A noise picture drawn into the 128 x 64 buffer at block 0; a CLUT of
	// noise; then channel shuffles, the k-th giving every pixel of the k-th
	// buffer the CLUT entry of its own byte channels[k] in the picture, under
	// fbmsk, in sprites of 4 x 2 pixels (the bytes of a channel run 4 pixels on).
	Stream ChannelRun(const ByteMap& m, const std::vector<int>& channels = {0, 1, 2}, u32 fbmsk = 0xFFFFFF)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, kFbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, kW - 1, 0, kH - 1)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x2000, PSMZ32, true)},
			{GIF_A_D_REG_TEST_1, 0}});
		UploadTexture(s, kTexBlock, kFbw, PSMCT32, kW, kH, 7);
		Blit(s, kTexBlock, kFbw, PSMCT32, 7, 6, 0, 0, 0, 0, kW, kH);
		UploadClut(s);
		for (size_t k = 0; k < channels.size(); k++)
		{
			const int c = channels[k];
			s.AD({{GIF_A_D_REG_FRAME_1, Frame((kBuffers + 0x80 * static_cast<u32>(k)) / 32, kFbw, PSMCT32, fbmsk)}, {GIF_A_D_REG_TEXFLUSH, 0},
				{GIF_A_D_REG_TEX0_1, Tex0(0, 2 * kFbw, PSMT8, 8, 7, 1, 1, kClutBlock, 0, 1)},
				{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
			for (int y = 0; y < kH; y += 2)
				for (int x = 0; x < kW; x += 4)
				{
					const int u = m.u[c][y][x], v = m.v[c][y][x];
					s.AD({{GIF_A_D_REG_UV, Uv(float(u), float(v))}, {GIF_A_D_REG_XYZ2, Xyz(float(x), float(y))},
						{GIF_A_D_REG_UV, Uv(float(u + 4), float(v + 2))}, {GIF_A_D_REG_XYZ2, Xyz(float(x + 4), float(y + 2))}});
				}
		}
		return s;
	}

	TEST_F(HookRunOnLavapipe, ChannelRunsMatchTheSoftwareRenderer)
	{
		if (SkipUnderSanitizers())
			GTEST_SKIP() << "lavapipe under a sanitizer";
		static const ByteMap m;
		// The sprites read their bytes exactly: each 4 x 2 group lies in its texels as it does on screen.
		for (int c = 0; c < 3; c++)
			for (int y = 0; y < kH; y++)
				for (int x = 0; x < kW; x++)
				{
					const int x0 = x & ~3, y0 = y & ~1;
					ASSERT_EQ(m.u[c][y][x], m.u[c][y0][x0] + x - x0) << c << " " << x << "," << y;
					ASSERT_EQ(m.v[c][y][x], m.v[c][y0][x0] + y - y0) << c << " " << x << "," << y;
				}
		const Stream s = ChannelRun(m);
		const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
		const std::vector<u8> hw = RunWithHook(s, 13);
		// The run gives the buffers alpha that varies with the picture.
		const std::vector<u32> first = Pixels(sw, PSMCT32, kBuffers, kFbw, kW, kH);
		int alphas[256] = {};
		for (u32 p : first)
			alphas[p >> 24] = 1;
		int distinct = 0;
		for (int a : alphas)
			distinct += a;
		EXPECT_GT(distinct, 32);
		ExpectMemoryEqual("channel_run", sw, hw, Area{PSMCT32, kBuffers, kFbw, kW, 3 * kH, "buffers"});

		// Every channel written through the palette, from the byte the coordinates pick.
		for (int c = 0; c < 4; c++)
		{
			SCOPED_TRACE(c);
			const Stream p = ChannelRun(m, {c}, 0);
			ExpectMemoryEqual("palette_run", RunSW(p, Isa::sse4, 0), RunWithHook(p, 13), Area{PSMCT32, kBuffers, kFbw, kW, kH, "buffer"});
		}
	}

	// A noise picture in the 128 x 64 buffer at block 0, then one sprite
	// reading the buffer's own 16-bit view one texel to a pixel, writing only
	// alpha, every pixel failing the alpha test with the frame kept. A texel's
	// alpha is TA1 (0x70) for its top bit, else TA0 (0x10): the low halves'
	// top bit is the picture's green top bit, the high halves' its alpha's.
	Stream SixteenBitViewIntoAlpha(u32 tfx, u32 vertex_alpha)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, kFbw);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, kW - 1, 0, kH - 1)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x2000, PSMZ32, true)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_TEXA, 0x10 | (u64(0x70) << 32)}});
		std::vector<u8> t = Noise(size_t(kW) * kH * 4, 11);
		s.Upload(kTexBlock, kFbw, PSMCT32, 0, 0, kW, kH, t);
		Blit(s, kTexBlock, kFbw, PSMCT32, 7, 6, 0, 0, 0, 0, kW, kH);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, kFbw, PSMCT32, 0xFFFFFF)}, {GIF_A_D_REG_TEST_1, TestReg(true, 0, 0, 1, false, false, false, 1)},
			{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(0, kFbw, PSMCT16, 7, 6, 1, tfx)},
			{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, vertex_alpha)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(float(kW), float(kH))},
			{GIF_A_D_REG_XYZ2, Xyz(float(kW), float(kH))}});
		return s;
	}

	TEST_F(HookRunOnLavapipe, SixteenBitViewReadIntoAlphaMatchesTheSoftwareRenderer)
	{
		if (SkipUnderSanitizers())
			GTEST_SKIP() << "lavapipe under a sanitizer";
		struct Case
		{
			const char* what;
			u32 tfx, vertex_alpha;
		};
		const Case cases[] = {{"decal", 1, 0x80}, {"modulate", 0, 0x40}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			const Stream s = SixteenBitViewIntoAlpha(c.tfx, c.vertex_alpha);
			const std::vector<u8> sw = RunSW(s, Isa::sse4, 0);
			const std::vector<u8> hw = RunWithHook(s, 6);
			const std::vector<u32> p = Pixels(sw, PSMCT32, 0, kFbw, kW, kH);
			int low = 0;
			for (u32 q : p)
				low += (q >> 24) == (c.tfx == 1 ? 0x10u : 0x08u);
			EXPECT_GT(low, kW * kH / 2) << "both alphas appear";
			EXPECT_LT(low, kW * kH) << "both alphas appear";
			ExpectMemoryEqual(std::string("view16_") + c.what, sw, hw, Area{PSMCT32, 0, kFbw, kW, kH, "frame"});
		}
	}

	// An 8 x 8 texture repeated every 32 pixels over an alpha-only frame:
	// with strips, as a game drew it for a 512-wide buffer in 16 quads, or
	// whole, as one sprite over a 640 x 448 frame of that width.
	Stream RepeatedPattern(bool strips)
	{
		Stream s = BaseSetup(PSMCT32, 0x30, 10);
		s.AD({{GIF_A_D_REG_SCISSOR_1, Scissor(0, strips ? 511 : 639, 0, 447)}, {GIF_A_D_REG_ZBUF_1, Zbuf(0x3000, PSMZ32, true)},
			{GIF_A_D_REG_TEST_1, 0}, {GIF_A_D_REG_CLAMP_1, 0}});
		UploadTexture(s, kTexBlock, 1, PSMCT32, 8, 8, 21);
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, strips ? 8 : 10, PSMCT32, 0xFFFFFF)}, {GIF_A_D_REG_TEXFLUSH, 0},
			{GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 3, 3, 1, 1)}, {GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)},
			{GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)}});
		const int quads = strips ? 16 : 1, w = strips ? 32 : 640;
		for (int i = 0; i < quads; i++)
			s.AD({{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(float(i * w), 0)}, {GIF_A_D_REG_UV, Uv(float(w / 4), 112)},
				{GIF_A_D_REG_XYZ2, Xyz(float(i * w + w), 448)}});
		return s;
	}

	TEST_F(HookRunOnLavapipe, PatternWidenedToTheDisplayIsTheOneDrawnWhole)
	{
		if (SkipUnderSanitizers())
			GTEST_SKIP() << "lavapipe under a sanitizer";
		const std::vector<u8> whole = RunSW(RepeatedPattern(false), Isa::sse4, 0);
		const std::vector<u8> hw = RunWithHook(RepeatedPattern(true), 11, [](GSRendererHW& r) {
			GSDisplayCircuit& c = r.displayCircuits.circuits[0];
			r.displayCircuits.videoMode = 1;
			r.displayCircuits.interlaced = 1;
			c.enabled = true;
			c.fbw = 10;
			c.psm = PSMCT32;
			c.displayRect = c.framebufferRect = {0, 0, 640, 448};
			c.magnification[0] = c.magnification[1] = 1;
		});
		ExpectMemoryEqual("wide_display", whole, hw, Area{PSMCT32, 0, 10, 640, 448, "frame"});
	}
} // namespace
