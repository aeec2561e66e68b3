// What the CPU back end draws against values worked out by hand from the GS's
// rules: pixels are sampled at their integer positions, left and top edges
// hold their pixels and right and bottom edges do not, depth formats read as
// textures take TEXA's alpha, COLCLAMP 0 keeps the low byte of a blend, and
// DTHE adds DIMX's step on a 16-bit frame.

#include "runtime/gs/GSCpuBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
	// The texture and CLUT blocks lie well past the frame at block 0: with 256 bytes a block they
	// start at bytes 0x100000 and 0x200000, while a 64 x 64 frame of 32-bit pixels ends at 0x4000,
	// so no draw overwrites its own source.
	constexpr uint32_t kTexBlock = 0x1000, kClutBlock = 0x2000;
	constexpr uint8_t kTa0 = 0x55, kTa1 = 0x66;
	// DIMX rows 0-3: 4 2 5 3 / 0 6 1 7 / 5 3 4 2 / 1 7 0 6 (4-7 are -4 to -1).
	constexpr uint64_t kDimx = 0x6071'2435'7160'3524ull;
	// kDimx decoded by hand, indexed [y & 3][x & 3]. Each entry is a 3-bit two's complement
	// number, lowest nibble first: 4 reads as -4, 5 as -3. Change both constants together.
	constexpr int kSteps[4][4] = {{-4, 2, -3, 3}, {0, -2, 1, -1}, {-3, 3, -4, 2}, {1, -1, 0, -2}};

	struct Canvas
	{
		// Declared before the back end that is bound to its storage, so it is destroyed after it.
		// It must not be resized once bound.
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
		Canvas() { be->bindVram(mem.data(), static_cast<uint32_t>(mem.size())); }
	};

	// A 64-pixel-wide frame at block 0, depth tested ALWAYS and not written.
	GSDrawRecord record(uint8_t type, uint8_t psm = 0x00)
	{
		GSDrawRecord d;
		d.prim.type = type;
		d.count = type == 6 ? 2 : 3;
		d.context.fbw = 1;
		d.context.psm = psm;
		d.context.scx1 = 63;
		d.context.scy1 = 63;
		d.context.zbp = 100;
		d.context.zpsm = 0x30;
		d.context.zmsk = 1;
		d.context.test = 1u << 17;
		d.colclamp = 1;
		// All vertices get one colour, so a case that leaves them alone expects kFlat whichever
		// vertex supplies the flat colour: 0x10, 0x20, 0x30, 0x80 pack to 0x80302010.
		for (GSFrontEndVertex& v : d.vertices)
		{
			v.r = 0x10;
			v.g = 0x20;
			v.b = 0x30;
			v.a = 0x80;
		}
		return d;
	}

	void at(GSFrontEndVertex& v, float x, float y)
	{
		v.x = x;
		v.y = y;
	}

	// Nothing is masked here, so each channel must already be within 0 to 255.
	uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
	constexpr uint32_t kFlat = 0x80302010u;

	// The texels of the texture rows: unique per texel in every format.
	uint32_t raw32(int i, int j) { return 0x40000000u | uint32_t(j) << 16 | uint32_t(i) << 8 | uint32_t(i ^ j ^ 0x80); }
	// Bit 15 follows the column's parity, so neighbouring columns test both TEXA alphas. Texel (3,
	// 2) is stored as 0x9443.
	uint32_t raw16(int i, int j) { return uint32_t(i) | uint32_t(j) << 5 | uint32_t((i + j) & 31) << 10 | uint32_t(i & 1) << 15; }
	uint32_t clutColour(uint32_t k) { return 0x20000000u | k << 16 | (k ^ 0x5A) << 8 | (255 - k); }

	struct Texture
	{
		uint8_t psm;
		// Texel (i, j) as stored (an index for the CLUT formats) and as drawn by DECAL.
		uint32_t (*stored)(int i, int j);
		uint32_t (*drawn)(int i, int j);
	};
	// Over 16 x 16 texels this uses each of the 256 CLUT entries exactly once.
	uint32_t index8(int i, int j) { return uint32_t(i + 16 * j); }
	uint32_t index4(int i, int j) { return uint32_t(i + 3 * j) & 15; }
	// The stored top byte 0x40 differs from TA0, so a read that kept it would show as a mismatch.
	uint32_t as24(int i, int j) { return (raw32(i, j) & 0xFFFFFF) | uint32_t(kTa0) << 24; }
	// Each 5-bit channel moves up three bits with zeros below, so 31 becomes 248. Texel (3, 2),
	// stored as 0x9443, has bit 15 set and is drawn as 0x66281018.
	uint32_t as16(int i, int j)
	{
		const uint32_t v = raw16(i, j);
		return rgba((v & 31) << 3, ((v >> 5) & 31) << 3, ((v >> 10) & 31) << 3, (v & 0x8000) ? kTa1 : kTa0);
	}
	const Texture kTextures[] = {
		{0x00, raw32, raw32},
		{0x01, raw32, as24},
		{0x02, raw16, as16},
		{0x0A, raw16, as16},
		{0x13, index8, [](int i, int j) { return clutColour(index8(i, j)); }},
		{0x14, index4, [](int i, int j) { return clutColour(index4(i, j)); }},
		{0x1B, index8, [](int i, int j) { return clutColour(index8(i, j)); }},
		{0x24, index4, [](int i, int j) { return clutColour(index4(i, j)); }},
		{0x2C, index4, [](int i, int j) { return clutColour(index4(i, j)); }},
		{0x30, raw32, raw32},
		{0x31, raw32, as24},
		{0x32, raw16, as16},
		{0x3A, raw16, as16},
	};

	// Two Q = 1 ST triangles over 16 x 16 pixels whose S and T put each
	// pixel's position on its texel's centre.
	void drawTextured(Canvas& c, const Texture& t)
	{
		for (int j = 0; j < 16; j++)
			for (int i = 0; i < 16; i++)
				c.be->writePixel(t.psm, kTexBlock, 1, uint32_t(i), uint32_t(j), t.stored(i, j));
		for (uint32_t k = 0; k < 256; k++)
		{
			// Swaps bits 3 and 4 of the index, the order in which the CLUT's entries lie in
			// memory: entry 8 goes to h = 16, at (0, 1), and entry 16 to h = 8, at (8, 0). Without
			// the swap the indexed formats would look up wrong colours.
			const uint32_t h = (k & ~0x18u) | ((k & 8) << 1) | ((k & 0x10) >> 1);
			c.be->writePixel(0x00, kClutBlock, 1, h & 15, h / 16, clutColour(k));
		}
		GSDrawRecord d = record(3);
		d.context.tbp0 = kTexBlock;
		d.context.tbw = 1;
		d.context.texPsm = t.psm;
		// Base-2 logarithms of the 16-texel sides; keep them in step with texWidth and texHeight.
		d.context.tw = d.context.th = 4;
		d.texWidth = d.texHeight = 16;
		// DECAL with the texture's own alpha puts the texel in the frame unchanged, so the vertex
		// colour plays no part in the expected value.
		d.context.tfx = 1;
		d.context.tcc = 1;
		d.context.cbp = kClutBlock;
		d.context.cld = 1;
		d.ta0 = kTa0;
		d.ta1 = kTa1;
		d.prim.tme = 1;
		// Has to come after the CLUT writes above and before the draws, which look up the loaded
		// entries.
		c.be->loadClut(d.context, GSTexClutRegs{});
		const float corners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
		const int triangles[2][3] = {{0, 1, 2}, {1, 2, 3}};
		for (const int* tri : triangles)
		{
			for (int k = 0; k < 3; k++)
			{
				GSFrontEndVertex& v = d.vertices[k];
				at(v, corners[tri[k]][0], corners[tri[k]][1]);
				// The half texel puts pixel 5 at S = 5.5 / 16, the centre of texel 5. The last
				// pixel drawn, 15, lands on 15.5, still inside the texture.
				v.s = (corners[tri[k]][0] + 0.5f) / 16;
				v.t = (corners[tri[k]][1] + 0.5f) / 16;
				v.q = 1;
			}
			c.be->draw(d);
		}
	}

	// A flat 16 x 16 sprite at the origin.
	GSDrawRecord square(uint8_t psm, uint8_t r, uint8_t g, uint8_t b)
	{
		GSDrawRecord d = record(6, psm);
		at(d.vertices[0], 0, 0);
		at(d.vertices[1], 16, 16);
		// A flat sprite takes its colour from the second vertex; alpha stays at record's 0x80.
		d.vertices[1].r = r;
		d.vertices[1].g = g;
		d.vertices[1].b = b;
		return d;
	}

	void blendOver100(Canvas& c, uint64_t colclamp)
	{
		for (uint32_t y = 0; y < 16; y++)
			for (uint32_t x = 0; x < 16; x++)
				c.be->writePixel(0x00, 0, 1, x, y, rgba(100, 100, 100, 0));
		GSDrawRecord d = square(0x00, 200, 150, 60);
		d.prim.abe = 1;
		// FIX 0x80 counts as 1.0, so the sums are 300, 250 and 160. Only red passes 255, so only
		// red tells the two COLCLAMP modes apart.
		d.context.alpha = 0 | 2 << 2 | 2 << 4 | 1 << 6 | 0x80ull << 32; // Cs + Cd
		d.colclamp = colclamp;
		c.be->draw(d);
	}

	void ditheredSprite(Canvas& c, uint8_t psm, uint64_t colclamp)
	{
		// 2 and 254 sit close enough to the ends for a step to push them out of range, while 130
		// stays inside.
		GSDrawRecord d = square(psm, 2, 130, 254);
		d.dthe = 1;
		d.dimx = kDimx;
		d.colclamp = colclamp;
		c.be->draw(d);
	}

	uint32_t dithered16(int x, int y, bool clamp)
	{
		if (x >= 16 || y >= 16)
			return 0;
		const int step = kSteps[y & 3][x & 3];
		// The step is added before the low three bits are dropped. For 2 with step -4 the sum is
		// -2: clamped it gives 0, wrapped it gives 254 >> 3 = 31.
		auto channel = [&](int v) { return uint32_t(clamp ? std::clamp(v + step, 0, 255) : (v + step) & 255) >> 3; };
		return channel(2) | channel(130) << 5 | channel(254) << 10 | 0x8000u;
	}

	struct Case
	{
		std::string name;
		uint8_t psm; // the frame's format, read back as stored
		std::function<void(Canvas&)> draw;
		// Asked for every pixel of the 64 x 64 area, so it must return 0 wherever the draw should
		// leave the frame untouched.
		std::function<uint32_t(int x, int y)> want;
	};

	std::vector<Case> cases()
	{
		std::vector<Case> out;
		auto sprite = [](float x0, float y0, float x1, float y1) {
			// Captures by value because the returned function runs after this call's parameters
			// are gone.
			return [=](Canvas& c) {
				GSDrawRecord d = record(6);
				at(d.vertices[0], x0, y0);
				at(d.vertices[1], x1, y1);
				c.be->draw(d);
			};
		};
		auto triangle = [](float x0, float y0, float x1, float y1, float x2, float y2) {
			return [=](Canvas& c) {
				GSDrawRecord d = record(3);
				at(d.vertices[0], x0, y0);
				at(d.vertices[1], x1, y1);
				at(d.vertices[2], x2, y2);
				c.be->draw(d);
			};
		};
		auto where = [](bool in) { return in ? kFlat : 0u; };
		out.push_back({"sprite with half-pixel edges", 0x00, sprite(10.5f, 10.5f, 20.5f, 20.5f),
			[=](int x, int y) { return where(x >= 11 && x <= 20 && y >= 11 && y <= 20); }});
		// The corners are given right to left, so the draw must order them itself; column 20 and
		// row 8 lie on the excluded edges.
		out.push_back({"sprite with whole-pixel edges", 0x00, sprite(20, 5, 10, 8),
			[=](int x, int y) { return where(x >= 10 && x <= 19 && y >= 5 && y <= 7); }});
		out.push_back({"sprite of no width", 0x00, sprite(10, 10, 10, 20), [](int, int) { return 0u; }});
		// The long edge is x + y = 17. Pixel (1, 16) lies exactly on it and stays empty, while (1,
		// 15) is drawn.
		out.push_back({"triangle with half-pixel corners", 0x00, triangle(0.5f, 0.5f, 16.5f, 0.5f, 0.5f, 16.5f),
			[=](int x, int y) { return where(x >= 1 && y >= 1 && x + y < 17); }});
		// The slanted edge is x + 4y = 16, so row 1 ends at x = 11 and row 4 is empty.
		out.push_back({"triangle with a shallow right edge", 0x00, triangle(0, 0, 16, 0, 0, 4),
			[=](int x, int y) { return where(x >= 0 && y >= 0 && x + 4 * y < 16); }});
		out.push_back({"two triangles of a square cover each pixel once", 0x00,
			[](Canvas& c) {
				GSDrawRecord a = record(3);
				at(a.vertices[0], 0, 0);
				at(a.vertices[1], 16, 0);
				at(a.vertices[2], 16, 16);
				c.be->draw(a);
				GSDrawRecord b = record(3);
				at(b.vertices[0], 0, 0);
				at(b.vertices[1], 0, 16);
				at(b.vertices[2], 16, 16);
				// A different red on the last vertex, which colours the flat triangle, shows who
				// drew the diagonal. It is the first triangle's left edge, so x = y must keep
				// kFlat even though this one is drawn later.
				b.vertices[2].r = 0x99;
				c.be->draw(b);
			},
			[](int x, int y) { return x >= 16 || y >= 16 ? 0u : x >= y ? kFlat : (kFlat & ~0xFFu) | 0x99u; }});
		// The captured reference stays valid after the loop because it names an element of the
		// namespace-scope array.
		for (const Texture& t : kTextures)
			out.push_back({"Q = 1 ST triangles, texture format " + std::to_string(t.psm), 0x00,
				[&t](Canvas& c) { drawTextured(c, t); },
				[&t](int x, int y) { return x < 16 && y < 16 ? t.drawn(x, y) : 0u; }});
		out.push_back({"COLCLAMP 0 keeps a blend's low byte", 0x00, [](Canvas& c) { blendOver100(c, 0); },
			[](int x, int y) { return x < 16 && y < 16 ? rgba(300 & 255, 250, 160, 0x80) : 0u; }});
		out.push_back({"COLCLAMP 1 clamps a blend", 0x00, [](Canvas& c) { blendOver100(c, 1); },
			[](int x, int y) { return x < 16 && y < 16 ? rgba(255, 250, 160, 0x80) : 0u; }});
		out.push_back({"dither on a 16-bit frame, clamped", 0x02, [](Canvas& c) { ditheredSprite(c, 0x02, 1); },
			[](int x, int y) { return dithered16(x, y, true); }});
		out.push_back({"dither on a 16-bit frame, wrapped", 0x02, [](Canvas& c) { ditheredSprite(c, 0x02, 0); },
			[](int x, int y) { return dithered16(x, y, false); }});
		out.push_back({"no dither on a 32-bit frame", 0x00, [](Canvas& c) { ditheredSprite(c, 0x00, 0); },
			[](int x, int y) { return x < 16 && y < 16 ? rgba(2, 130, 254, 0x80) : 0u; }});
		return out;
	}
} // namespace

TEST(GSCpuBackendPixelRules, DrawsWhatTheHandValuesSay)
{
	for (const Case& c : cases())
	{
		// A new zeroed memory for each case keeps earlier draws out of the comparison.
		Canvas canvas;
		c.draw(canvas);
		int wrong = 0;
		std::string first;
		for (int y = 0; y < 64; y++)
			for (int x = 0; x < 64; x++)
			{
				const uint32_t got = canvas.be->readPixel(c.psm, 0, 1, uint32_t(x), uint32_t(y));
				const uint32_t want = c.want(x, y);
				// The count goes up only on a mismatch, and the text is kept for the first one in
				// row order, with both values in decimal.
				if (got != want && wrong++ == 0)
					first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) + " for "
						+ std::to_string(want);
			}
		EXPECT_EQ(wrong, 0) << c.name << "; the first at " << first;
	}
}
