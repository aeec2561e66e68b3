// Colour conversion, thresholds, the sign offset, RGB16 packing with dither,
// vector quantisation, and the CSC, PACK and SETTH commands.
#include "IpuBits.h"
#include "IpuMpeg.h"

#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <random>

using namespace ipu_test;

namespace
{
	// Checks the IPU's pixel path in two layers. The first tests call the conversion, threshold,
	// dither and quantisation kernels directly on the macroblock record g_ipu.dec.mb and the table
	// beside it, so what a call sees is whatever the test last stored there. Conversion and
	// dithering are repeated for the instruction set builds that the CPU can run. The later tests
	// send whole commands through the fixture's Host, as a bit stream, FIFO writes or DMA, and
	// compare the output with the same reference functions.
	struct Build
	{
		void (*yuvToRgb)();
		void (*dither)(const uint8_t*, uint16_t*, int);
	};

	std::vector<Build> Builds()
	{
		std::vector<Build> b{{&isa_sse4::IpuYuvToRgb, &isa_sse4::IpuDither}};
		if (DetectVectorIsaLevel() >= 1)
			b.push_back({&isa_avx::IpuYuvToRgb, &isa_avx::IpuDither});
		// The AVX2 entry pairs its own conversion with the AVX dither, so on such a CPU that
		// dither is tested twice.
		if (DetectVectorIsaLevel() >= 2)
			b.push_back({&isa_avx2::IpuYuvToRgb, &isa_avx::IpuDither});
		return b;
	}

	void FillMacroblock(uint8_t y, uint8_t cb, uint8_t cr)
	{
		// The record is 384 bytes: 256 luma, then 64 Cb at 256 and 64 Cr at 320, one chroma sample
		// for each 2 x 2 pixels.
		std::memset(g_ipu.dec.mb.mb8, y, 256);
		std::memset(g_ipu.dec.mb.mb8 + 256, cb, 64);
		std::memset(g_ipu.dec.mb.mb8 + 320, cr, 64);
	}

	std::array<uint8_t, 4> Pixel(int i)
	{
		const uint8_t* p = g_ipu.dec.mb.rgb32 + 4 * i;
		return {p[0], p[1], p[2], p[3]};
	}

	class IpuColourTest : public testing::Test
	{
	protected:
		Host host;
		void SetUp() override { host.Init(); }
	};
} // namespace

TEST_F(IpuColourTest, ConversionVectors)
{
	struct Case
	{
		uint8_t y, cb, cr;
		std::array<uint8_t, 4> rgba;
	};
	// Luma 16 is black, and 0 and 15 must clamp to it instead of wrapping. Luma 128 gives 130
	// because the 112 steps above black are scaled by about 1.164.
	const Case cases[] = {
		{16, 128, 128, {0, 0, 0, 0x80}}, {0, 128, 128, {0, 0, 0, 0x80}}, {15, 128, 128, {0, 0, 0, 0x80}},
		{17, 128, 128, {1, 1, 1, 0x80}}, {128, 128, 128, {130, 130, 130, 0x80}}, {235, 128, 128, {255, 255, 255, 0x80}},
		{255, 128, 128, {255, 255, 255, 0x80}}, {81, 90, 240, {254, 0, 0, 0x80}}, {145, 54, 34, {0, 255, 1, 0x80}},
		{41, 240, 110, {0, 0, 255, 0x80}},
	};
	for (const Build& b : Builds())
	{
		for (const Case& c : cases)
		{
			FillMacroblock(c.y, c.cb, c.cr);
			b.yuvToRgb();
			EXPECT_EQ(Pixel(0), c.rgba) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
			// Pixels 0 and 255 are the two ends of the macroblock, so a kernel that stops short
			// fails here.
			EXPECT_EQ(Pixel(255), c.rgba);
		}
	}
}

TEST_F(IpuColourTest, EveryInputMatchesTheIntegerFormula)
{
	// One macroblock per chroma pair, with the 256 luma values across it.
	for (const Build& b : Builds())
	{
		// The SSE4 build sees all 256 Cb values. The others take every third, 0 to 255, which is
		// 86 values and about a third of the work.
		for (int cb = 0; cb < 256; cb += (b.yuvToRgb == &isa_sse4::IpuYuvToRgb ? 1 : 3))
		{
			for (int cr = 0; cr < 256; cr++)
			{
				uint8_t* mb8 = g_ipu.dec.mb.mb8;
				// 167 is odd, so i * 167 modulo 256 gives each luma value exactly once (0, 167,
				// 78, ...) while neighbouring pixels differ widely.
				for (int i = 0; i < 256; i++)
					mb8[i] = static_cast<uint8_t>((i * 167) & 0xFF);
				std::memset(mb8 + 256, cb, 64);
				std::memset(mb8 + 320, cr, 64);
				b.yuvToRgb();
				uint8_t want[1024];
				YuvToRgb32(mb8, want);
				ASSERT_EQ(std::memcmp(want, g_ipu.dec.mb.rgb32, 1024), 0) << cb << " " << cr;
			}
		}
		// Chroma that differs in every 2 x 2 block.
		std::mt19937 rng(3);
		for (int n = 0; n < 200; n++)
		{
			for (uint8_t& v : g_ipu.dec.mb.mb8)
				v = static_cast<uint8_t>(rng());
			b.yuvToRgb();
			uint8_t want[1024];
			YuvToRgb32(g_ipu.dec.mb.mb8, want);
			ASSERT_EQ(std::memcmp(want, g_ipu.dec.mb.rgb32, 1024), 0);
		}
	}
}

TEST_F(IpuColourTest, ThresholdsAndSignOffset)
{
	struct Case
	{
		uint16_t th0, th1;
		std::array<uint8_t, 3> rgb;
		std::array<uint8_t, 4> after;
	};
	// A pixel becomes all zero, alpha included, when R, G and B are all below th0. Otherwise alpha
	// becomes 0x40 when all three are below th1. Both comparisons are strict: with th0 = 10, (9,
	// 9, 10) survives because one component reaches 10. With th1 = 20, (9, 19, 9) passes th0
	// through its 19 and then gets 0x40.
	const Case cases[] = {
		{0, 0, {5, 5, 5}, {5, 5, 5, 0x80}},
		{0, 256, {255, 255, 255}, {255, 255, 255, 0x40}},
		{256, 0, {255, 255, 255}, {0, 0, 0, 0}},
		{10, 0, {9, 9, 9}, {0, 0, 0, 0}},
		{10, 0, {9, 9, 10}, {9, 9, 10, 0x80}},
		{10, 20, {9, 19, 9}, {9, 19, 9, 0x40}},
		{511, 511, {255, 0, 255}, {0, 0, 0, 0}},
	};
	for (const Case& c : cases)
	{
		g_ipu.dec.th0 = c.th0;
		g_ipu.dec.th1 = c.th1;
		for (int i = 0; i < 256; i++)
		{
			uint8_t* p = g_ipu.dec.mb.rgb32 + 4 * i;
			p[0] = c.rgb[0], p[1] = c.rgb[1], p[2] = c.rgb[2], p[3] = 0x80;
		}
		IpuApplyThresholds();
		EXPECT_EQ(Pixel(17), c.after) << c.th0 << " " << c.th1;
	}
	// This works on what the last threshold case left, pixels of four zeros. The colours move from
	// 0 to 0x80 and alpha must stay 0.
	IpuApplySignOffset();
	EXPECT_EQ(Pixel(3), (std::array<uint8_t, 4>{0x80, 0x80, 0x80, 0}));
}

TEST_F(IpuColourTest, PackingWithAndWithoutDither)
{
	for (const Build& b : Builds())
	{
		uint8_t* rgb = g_ipu.dec.mb.rgb32;
		uint16_t out[256];
		struct Case
		{
			int pixel;
			uint8_t r, a;
			int dither;
			uint16_t word;
		};
		// Without dither a component loses its low three bits, so 7 packs to 0 and 8 to 1. Only
		// alpha 0x40 sets bit 15. With dither, 255 at pixel 3 must stay 31 and not carry into
		// green, and 5 at row 1, column 2 becomes 1, which takes an offset of at least 3.
		const Case cases[] = {
			{0, 7, 0x80, 0, 0}, {0, 8, 0x80, 0, 1}, {0, 255, 0x80, 0, 31}, {0, 0, 0x40, 0, 0x8000}, {0, 0, 0x41, 0, 0},
			{0, 3, 0x80, 1, 0}, {3, 255, 0x80, 1, 31}, {16 + 2, 5, 0x80, 1, 1},
		};
		for (const Case& c : cases)
		{
			std::memset(rgb, 0, 1024);
			rgb[4 * c.pixel] = c.r;
			rgb[4 * c.pixel + 3] = c.a;
			b.dither(rgb, out, c.dither);
			EXPECT_EQ(out[c.pixel], c.word) << c.pixel << " " << int(c.r);
		}
		std::mt19937 rng(5);
		for (int n = 0; n < 100; n++)
		{
			// Every fourth byte is alpha and is drawn from 0x40 and 0x80 only. A fully random
			// alpha would hit 0x40, the value that sets bit 15, about once in 256 pixels.
			for (int i = 0; i < 1024; i++)
				rgb[i] = static_cast<uint8_t>((i & 3) == 3 ? ((rng() & 1) ? 0x40 : 0x80) : rng());
			for (const int dither : {0, 1})
			{
				uint16_t want[256];
				PackRgb16(rgb, want, dither != 0);
				b.dither(rgb, out, dither);
				ASSERT_EQ(std::memcmp(want, out, 512), 0);
			}
		}
	}
}

TEST_F(IpuColourTest, VectorQuantisation)
{
	uint16_t px[256] = {};
	std::memset(g_ipu.dec.vq_clut, 0, sizeof(g_ipu.dec.vq_clut));
	// With a table of zeros every entry is equally far, so the tie must go to index 0.
	px[0] = 0x7FFF;
	EXPECT_EQ(IpuVectorQuantize(px, 0, 0), 0);
	for (int i = 0; i < 16; i++)
		g_ipu.dec.vq_clut[i] = static_cast<uint16_t>(i * 2); // red 0, 2, 4, ...
	px[1] = 3; // equally far from entries 1 and 2
	EXPECT_EQ(IpuVectorQuantize(px, 0, 1), 1);
	px[2] = 10 | 0x8000; // bit 15 ignored: entry 5
	EXPECT_EQ(IpuVectorQuantize(px, 0, 2), 5);
	// Entries 3 and 5 now both match exactly, and the lower index wins again.
	g_ipu.dec.vq_clut[3] = 10;
	EXPECT_EQ(IpuVectorQuantize(px, 0, 2), 3);
}

TEST_F(IpuColourTest, CscAndPackCommands)
{
	// MBC 0 ends at once.
	host.Command(0x70000000);
	// PACK with a count of 0 also finishes without input, which makes the second interrupt.
	host.Command(0x80000000);
	EXPECT_EQ(host.interrupts, 2);
	EXPECT_EQ(IpuCtrl() & IPU_CTRL_BUSY, 0u);
	// Two CSC macroblocks at a bit position of 4, in bulk and one quadword at a time.
	std::mt19937 rng(11);
	std::vector<uint8_t> raw(2 * 384);
	for (uint8_t& v : raw)
		v = static_cast<uint8_t>(rng());
	Bits b;
	// Four bits in front of the data put every following byte across a byte boundary. The BCLR
	// below, with 4 in its low bits, starts the reader behind them.
	b("1010");
	for (uint8_t v : raw)
		b.Value(v, 8);
	const auto stream = b.Quadwords();
	for (const bool rgb16 : {false, true})
	{
		for (const bool trickle : {false, true})
		{
			host.Init(-1, trickle);
			host.Command(0x00000004);
			// The low bits hold the macroblock count, bit 27 selects RGB16 and bit 26 dither.
			// Dither is set in both formats, but the RGB32 output is expected to be unchanged by
			// it.
			const uint32_t word = 0x70000002 | (rgb16 ? 1u << 27 : 0) | (1u << 26);
			// Two macroblocks of 256 pixels are 2048 bytes or 128 quadwords as RGB32, and half of
			// that as RGB16.
			const auto out = RunCommand(host, stream, word, rgb16 ? 64 : 128, trickle);
			ASSERT_EQ(out.size(), rgb16 ? 1024u : 2048u);
			for (int mb = 0; mb < 2; mb++)
			{
				uint8_t rgb[1024];
				YuvToRgb32(raw.data() + 384 * mb, rgb);
				if (rgb16)
				{
					uint16_t want[256];
					PackRgb16(rgb, want, true);
					EXPECT_EQ(std::memcmp(want, out.data() + 512 * mb, 512), 0) << trickle;
				}
				else
				{
					EXPECT_EQ(std::memcmp(rgb, out.data() + 1024 * mb, 1024), 0) << trickle;
				}
			}
			EXPECT_EQ(host.interrupts, 2);
		}
	}
	// PACK to 4-bit indices: even pixels nearest entry 1, odd ones entry 2.
	host.Init();
	uint8_t clut[32] = {};
	const uint16_t entries[3] = {0, 0x001F, 0x7C00};
	std::memcpy(clut, entries, sizeof(entries));
	qvipuWriteInFifo(clut, 2);
	host.Command(0x60000000);
	std::vector<uint8_t> pixels(1024 + 16);
	for (int i = 0; i < 256; i++)
	{
		uint8_t* p = pixels.data() + 4 * i;
		p[0] = (i & 1) ? 0 : 255;
		p[2] = (i & 1) ? 255 : 0;
		p[3] = 0x80;
	}
	const auto indices = RunCommand(host, pixels, 0x80000001, 8, false);
	ASSERT_EQ(indices.size(), 128u);
	// Two pixels share a byte with the earlier one in the low nibble, so indices 1 and 2 read as
	// 0x21.
	for (uint8_t v : indices)
		ASSERT_EQ(v, 0x21);
	// PACK to RGB16 keeps alpha 0x40 as bit 15.
	host.Init();
	for (int i = 0; i < 256; i++)
		pixels[4 * i + 3] = (i == 7) ? 0x40 : 0x41;
	const auto words = RunCommand(host, pixels, 0x88000001, 32, false);
	// A packed pixel takes 2 bytes, so pixels 7 and 8 start at bytes 14 and 16.
	uint16_t w7, w8;
	std::memcpy(&w7, words.data() + 14, 2);
	std::memcpy(&w8, words.data() + 16, 2);
	EXPECT_EQ(w7 & 0x8000, 0x8000);
	EXPECT_EQ(w8 & 0x8000, 0);
}

TEST_F(IpuColourTest, CscOutputStallResumesAtTheSameQuadword)
{
	uint8_t filler[16 * 5] = {};
	IpuOutFifo::Write(filler, 5); // room for 3
	std::vector<uint8_t> raw(384 + 16);
	for (size_t i = 0; i < raw.size(); i++)
		raw[i] = static_cast<uint8_t>(i * 7);
	host.Put(0x40000, raw.data(), raw.size());
	host.StartIpu1Normal(0x40000, static_cast<uint32_t>(raw.size() / 16));
	qvipuWrite32(kCmd, 0x70000001);
	host.Run();
	// The step counts output quadwords already written: the three that fitted beside the filler.
	EXPECT_EQ(g_ipu.cmd.step, 3);
	EXPECT_TRUE(g_ipu.cmd.output_stalled);
	uint8_t got[16 * 8];
	// This read removes the 5 filler quadwords and the first 3 of pixels, leaving all 8 places
	// free.
	EXPECT_EQ(qvipuReadOutFifo(got, 8), 8u);
	host.Run();
	EXPECT_EQ(qvipuReadOutFifo(got, 8), 8u);
	uint8_t want[1024];
	YuvToRgb32(raw.data(), want);
	// The second batch must start at quadword 3, byte 48. Restarting the macroblock or losing the
	// stalled quadword would shift the data.
	EXPECT_EQ(std::memcmp(got, want + 48, 16 * 8), 0);
}
