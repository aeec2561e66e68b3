// The rectangle fill against the reference span routine drawing the same
// solid sprite row by row, and its own corner cases.

#include "ScanlineHarness.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace swtest;

namespace
{
	// A solid sprite: no texture, no blending, flat colour.
	Draw SolidSprite(uint32_t fpsm, uint32_t zpsm, bool fwrite, bool zw, uint32_t frameMask, bool fba)
	{
		GSScanlineKey k(uint64_t(3) << 47 | kGSScanlineKeyStartLo);
		k.fpsm = fpsm;
		k.zpsm = zpsm;
		k.fwrite = fwrite;
		k.zw = zw;
		k.fba = fba;
		// The bits of a stored pixel that the format owns: all 32 for fpsm 0, the low 24 for 1,
		// the low 16 for 2.
		const uint32_t bits = fpsm == 0 ? 0xFFFFFFFF : fpsm == 1 ? 0x00FFFFFF : 0xFFFF;
		// rfb is set only when the mask keeps some of those bits and lets others through. Mask
		// 0xFF000000 sets it for fpsm 0, but not for fpsm 1, where the masked byte is outside the
		// pixel.
		k.rfb = (frameMask & bits) != 0 && (frameMask & bits) != bits;
		Draw d;
		d.key = k;
		d.frame = {64, fpsm == 2};
		d.depth = {9000, zpsm == 2};
		// A draw that doesn't write gets a full mask, so mask and key agree. With zw on, the depth
		// mask still protects the bits above a 24-bit or 16-bit depth value.
		d.frameMask = fwrite ? frameMask : 0xFFFFFFFF;
		d.depthMask = zw ? (zpsm == 1 ? 0xFF000000 : zpsm == 2 ? 0xFFFF0000 : 0) : 0xFFFFFFFF;
		return d;
	}

	GSVertexSW SpriteVertex(const uint32_t rgba[4], uint32_t z)
	{
		GSVertexSW v = Vertex();
		// Vertex colours carry a scale of 128, so 255 becomes 32640, which still fits a signed
		// 16-bit lane.
		for (int i = 0; i < 4; i++)
			v.colour[i] = float(rgba[i] * 128);
		v.stqu[3] = z;
		return v;
	}

	TEST(FillRect, MatchesTheReferenceOnSolidSprites)
	{
		// The fixed seed makes a failing round repeatable. All random values of a round are drawn
		// before the loop over the ISAs, so each copy gets the same draw and memory.
		std::mt19937 rng(7);
		auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
		Runner runner;
		std::vector<uint8_t> start(kLocalMemorySize), viaFill, viaSpans;
		for (int round = 0; round < 60; round++)
		{
			const uint32_t fpsm = uint32_t(pick(0, 2)), zpsm = uint32_t(pick(0, 2));
			const uint32_t masks[] = {0, 0xFF000000, uint32_t(rng()), 0xFFFFFFFF};
			uint32_t fmask = masks[pick(0, 3)];
			// Bits above the pixel format are forced into the mask whatever was picked, so neither
			// path may change them.
			if (fpsm == 1)
				fmask |= 0xFF000000;
			if (fpsm == 2)
				fmask |= 0xFFFF0000;
			Draw d = SolidSprite(fpsm, zpsm, pick(0, 4) != 0, pick(0, 1) != 0, fmask, pick(0, 3) == 0);
			const uint32_t rgba[4] = {uint32_t(pick(0, 255)), uint32_t(pick(0, 255)), uint32_t(pick(0, 255)), uint32_t(pick(0, 255))};
			// Colour and depth are given twice, in the draw and in the vertex. The two must agree,
			// or the fill and the spans could be drawing different sprites.
			for (int i = 0; i < 4; i++)
				d.flat[i] = int16_t(rgba[i]);
			// Keeps the depth within its format: the shift by 8 * zpsm leaves 32, 24 or 16 bits.
			d.spriteZ = uint32_t(rng()) & (0xFFFFFFFFu >> (8 * zpsm));
			const GSVertexSW v = SpriteVertex(rgba, d.spriteZ);
			const int l = pick(0, 60), t = pick(0, 60);
			// Right and bottom are exclusive and at least one past left and top, so the rectangle
			// is never empty.
			const int r = pick(l + 1, 64), b = pick(t + 1, 64);
			for (size_t i = 0; i < start.size(); i += 4)
			{
				const uint32_t x = uint32_t(rng());
				std::memcpy(&start[i], &x, 4);
			}
			std::vector<Span> spans;
			// One span per row, given as width, left edge and row.
			for (int y = t; y < b; y++)
				spans.push_back({r - l, l, y, v});
			for (Isa isa : kIsas)
			{
				if (!HostHas(isa))
					continue;
				viaFill = start;
				runner.Fill(isa, d, viaFill.data(), l, t, r, b, v);
				viaSpans = start;
				runner.Run(isa, d, viaSpans.data(), spans);
				ASSERT_TRUE(viaFill == viaSpans) << IsaName(isa) << " round " << round << " " << l << "," << t << "-" << r << ","
												 << b << " fpsm " << fpsm << " zpsm " << zpsm << " mask " << std::hex << fmask;
			}
		}
	}

	TEST(FillRect, CornerCases)
	{
		struct Case
		{
			uint32_t fpsm;
			uint32_t frameMask;
			bool fba;
			uint32_t rgba[4];
			uint32_t old, expect;
		};
		// With 16-bit frames, 255 in each colour gives 0x7FFF, and bit 15 comes from alpha or from
		// fba. With 32-bit frames, {1, 2, 3, 4} packs to 0x04030201, and mask 0xFF000000 keeps the
		// old 0xAB on top.
		const Case cases[] = {
			{2, 0xFFFF0000, false, {255, 255, 255, 255}, 0, 0xFFFF},
			{2, 0xFFFF0000, false, {255, 255, 255, 0}, 0, 0x7FFF},
			{2, 0xFFFF0000, true, {255, 255, 255, 0}, 0, 0xFFFF},
			{0, 0xFF000000, false, {1, 2, 3, 4}, 0xAB000000, 0xAB030201},
			{0, 0, false, {1, 2, 3, 4}, 0xAB000000, 0x04030201},
			{0, 0xFFFFFFFF, false, {1, 2, 3, 4}, 0x12345678, 0x12345678},
		};
		struct Rect
		{
			int l, t, r, b;
		};
		// Two whole blocks; a strip narrower than a block; a ragged rectangle.
		const Rect rects[] = {{8, 8, 24, 16}, {3, 0, 8, 64}, {5, 3, 61, 50}};
		for (const Case& c : cases)
			for (const Rect& rc : rects)
				for (Isa isa : kIsas)
				{
					if (!HostHas(isa))
						continue;
					Draw d = SolidSprite(c.fpsm, 0, true, false, c.frameMask, c.fba);
					d.frameMask = c.frameMask;
					std::vector<uint8_t> mem(kLocalMemorySize);
					for (int y = 0; y < kBufferRows; y++)
						for (int x = 0; x < kBufferWidth; x++)
							c.fpsm == 2 ? Write16(mem.data(), d.frame.Element(x, y), uint16_t(c.old)) : Write32(mem.data(), d.frame.Element(x, y), c.old);
					std::vector<uint8_t> before = mem;
					Runner runner;
					runner.Fill(isa, d, mem.data(), rc.l, rc.t, rc.r, rc.b, SpriteVertex(c.rgba, 0));
					for (int y = 0; y < kBufferRows; y++)
						for (int x = 0; x < kBufferWidth; x++)
						{
							const bool in = x >= rc.l && x < rc.r && y >= rc.t && y < rc.b;
							const uint32_t got = c.fpsm == 2 ? Read16(mem.data(), d.frame.Element(x, y)) : Read32(mem.data(), d.frame.Element(x, y));
							ASSERT_EQ(got, in ? c.expect : c.old) << IsaName(isa) << " " << x << "," << y;
						}
					// Only the frame changed: depth is masked off.
					for (int y = 0; y < kBufferRows; y++)
						for (int x = 0; x < kBufferWidth; x++)
						{
							// Puts each frame pixel back from the snapshot, so the whole-memory
							// compare below fails only on a write outside the frame.
							const uint32_t e = d.frame.Element(x, y);
							c.fpsm == 2 ? Write16(mem.data(), e, Read16(before.data(), e)) : Write32(mem.data(), e, Read32(before.data(), e));
						}
					ASSERT_TRUE(mem == before);
				}
	}

	TEST(FillRect, NegativeColourSaturates)
	{
		Draw d = SolidSprite(0, 0, true, false, 0, false);
		GSVertexSW v = Vertex();
		v.colour[0] = -1.0f;
		v.colour[1] = 40000.0f;
		std::vector<uint8_t> mem(kLocalMemorySize);
		Runner runner;
		runner.Fill(Isa::sse4, d, mem.data(), 0, 0, 1, 1, v);
		// Red and green both end at 0xFF: the negative value goes to the top of the range, not to
		// 0, and 40000 / 128 = 312 is cut to 255.
		EXPECT_EQ(Read32(mem.data(), d.frame.Element(0, 0)), 0x0000FFFFu);
	}
} // namespace
