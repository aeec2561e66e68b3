/*
 * Builds a random but legal draw from a seeded generator. MakeDraw picks the key fields first,
 * derives the masks and the dependent flags from them, then fills in textures, gradients and spans
 * that fit the finished key. That order matters, because later values such as coordinate ranges,
 * depth limits and span alignment read earlier choices. Values are kept small or dyadic so that
 * copies stepping four or eight pixels can be compared exactly.
 */
#pragma once
// Random draws built by the software renderer's key rules (the start word,
// mmin never 3, the rfb, ftest, fst and notest rules), with random texture
// levels, palettes and spans. Gradients are chosen so that every
// interpolated value is exact in both group widths.

#include "ScanlineHarness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace swtest
{
	// Every random choice comes from one engine in call order, so a seed reproduces its draw;
	// adding or moving a call changes all that follows it.
	struct Fuzz
	{
		std::mt19937 rng;
		explicit Fuzz(uint32_t seed)
			: rng(seed)
		{
		}
		int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
		// True for the lowest percent values out of 100: Bit(85) holds for 0 to 84.
		bool Bit(int percent = 50) { return Int(0, 99) < percent; }
		uint32_t U32() { return uint32_t(rng()); }
	};

	struct FuzzDraw
	{
		Draw draw;
		std::vector<Span> spans;
		bool computedLod = false;
	};

	inline FuzzDraw MakeDraw(Fuzz& f)
	{
		FuzzDraw out;
		Draw& d = out.draw;
		const uint32_t prim = uint32_t(f.Int(0, 3));
		GSScanlineKey k(uint64_t(prim) << 47 | kGSScanlineKeyStartLo);
		const bool sprite = prim == 3;

		k.fpsm = uint32_t(f.Int(0, 2));
		k.zpsm = uint32_t(f.Int(0, 2));
		k.fwrite = f.Bit(85);
		k.zw = f.Bit();
		k.ztest = f.Bit();
		if (k.ztest)
			k.ztst = uint32_t(f.Int(0, 3));
		k.zoverflow = f.Bit(30);
		k.zclamp = f.Bit(30);
		// Goes together with the zero depth gradient further down, so it is drawn only for a depth
		// that does not change.
		k.zequal = !sprite && f.Bit(20);
		k.atst = f.Bit(60) ? 1 : uint32_t(f.Int(0, 7));
		k.afail = uint32_t(f.Int(0, 3));
		k.iip = f.Bit();
		k.tfx = uint32_t(f.Int(0, 4));
		k.tcc = f.Bit();
		k.fge = f.Bit(30);
		k.date = f.Bit(20);
		k.datm = f.Bit();
		k.aa1 = f.Bit(15);
		k.cclamp = f.Bit();
		k.fba = f.Bit(20);
		k.dthe = f.Bit(30);
		if (f.Bit(40))
		{
			k.abe = 1;
			k.blendA = uint32_t(f.Int(0, 3));
			k.blendB = uint32_t(f.Int(0, 3));
			k.blendC = uint32_t(f.Int(0, 3));
			k.blendD = uint32_t(f.Int(0, 3));
			k.pabe = f.Bit(20);
		}

		const bool textured = k.tfx != 4;
		if (textured)
		{
			k.tw = uint32_t(f.Int(0, 3));
			k.ltf = f.Bit();
			k.tlu = f.Bit(30);
			k.mmin = f.Bit(40) ? uint32_t(f.Int(1, 2)) : 0;
			k.fst = f.Bit();
			// A sprite without mipmapping is forced to fixed-point coordinates, and fixed-point
			// coordinates with mipmapping force lcm.
			if (sprite && !k.mmin)
				k.fst = 1;
			if (k.fst && k.mmin)
				k.lcm = 1;
			else if (k.mmin)
				k.lcm = f.Bit(30);
			k.wms = uint32_t(f.Int(0, 3));
			k.wmt = uint32_t(f.Int(0, 3));
		}

		// Frame and depth masks as the renderer converts them.
		uint32_t fmask = 0;
		// One draw in ten masks everything, one in ten uses a random mask, and the rest mask
		// nothing beyond what the format adds.
		const int maskKind = f.Int(0, 9);
		if (maskKind == 0)
			fmask = 0xFFFFFFFF;
		else if (maskKind == 1)
			fmask = f.U32();
		if (k.fpsm == 1)
			fmask |= 0xFF000000;
		if (k.fpsm == 2)
			fmask = 0xFFFF0000 | (fmask & 0xFFFF);
		// Tested after the format bits are merged in, so a random mask that covers the stored bits
		// also turns frame writes off.
		if (fmask == 0xFFFFFFFF)
			k.fwrite = 0;
		const uint32_t formatBits = k.fpsm == 0 ? 0xFFFFFFFF : k.fpsm == 1 ? 0x00FFFFFF : 0xFFFF;
		// Only bits the format stores count. For fpsm 1 without a user mask, fmask is FF000000,
		// which misses 00FFFFFF, so this is not partial.
		const bool partialMask = (fmask & formatBits) != 0 && (fmask & formatBits) != formatBits;

		// Destination alpha is left out for fpsm 1, whose format stores no alpha.
		k.ftest = k.atst != 1 || (k.date && k.fpsm != 1);
		const bool blendReadsDest = k.abe && (k.blendA == 1 || k.blendB == 1 || k.blendC == 1 || k.blendD == 1);
		// The old pixel must be read whenever the result depends on it: for the destination test,
		// blending, a failed alpha test with afail 3, or a partly masked write.
		k.rfb = k.date || blendReadsDest || (k.atst != 1 && k.afail == 3) || partialMask;
		k.notest = sprite && !k.ztest && !k.ftest && f.Bit(50);
		d.key = k;

		d.frame = {uint32_t(f.Int(0, 8000)), k.fpsm == 2};
		// Depth far from the frame, sometimes right at the top of memory.
		d.depth = {uint32_t(f.Bit(20) ? 16383 - 64 : f.Int(8400, 16000)), k.zpsm == 2};
		if (d.depth.half)
			d.depth.block = std::min<uint32_t>(d.depth.block, 16383 - 32);
		d.frameMask = fmask;
		d.depthMask = k.zw ? (k.zpsm == 1 ? 0xFF000000 : k.zpsm == 2 ? 0xFFFF0000 : 0) : 0xFFFFFFFF;
		d.alphaRef = f.Int(0, 255);
		d.alphaFix = uint16_t(f.Int(0, 255) << 7);
		d.fogColour = f.U32() & 0xFFFFFF;
		for (auto& row : d.dither)
			for (auto& e : row)
				e = int16_t(f.Int(-4, 3));

		// Texture: square, 8 << tw texels, with mip levels.
		const int n = 8 << k.tw;
		const int top = k.mmin ? f.Int(1, 3) : 0;
		if (textured)
		{
			for (int lvl = 0; lvl <= top; lvl++)
			{
				// Each level keeps the full width of n texels and only the rows shrink. With n =
				// 8, level 3 is 8 by 1.
				std::vector<uint32_t> img(size_t(n) * size_t(std::max(n >> lvl, 1)));
				// With tlu a texel is a palette index, so it is limited to 0 to 255.
				for (auto& t : img)
					t = k.tlu ? (f.U32() & 0xFF) : f.U32();
				d.levels.push_back(std::move(img));
			}
			for (auto& p : d.palette)
				p = f.U32();
			for (int c = 0; c < 2; c++)
			{
				const int mode = c ? int(k.wmt) : int(k.wms);
				const int a = f.Int(0, n - 1), b = f.Int(0, n - 1);
				// With uvWrap set the pair is a mask and a value to OR in, otherwise a lower and
				// an upper limit. Mode 0 with n = 8 uses 7 and 0, which turns coordinate 9 into 1.
				switch (mode)
				{
					case 0: d.uvMin[c] = int16_t(n - 1), d.uvMax[c] = 0, d.uvWrap[c] = true; break;
					case 1: d.uvMin[c] = 0, d.uvMax[c] = int16_t(n - 1); break;
					case 2: d.uvMin[c] = int16_t(std::min(a, b)), d.uvMax[c] = int16_t(std::max(a, b)); break;
					default: d.uvMin[c] = int16_t(a & (n - 1)), d.uvMax[c] = int16_t(b), d.uvWrap[c] = true; break;
				}
			}
			d.uvMinMax[0] = uint16_t(d.uvMin[0]);
			d.uvMinMax[1] = uint16_t(d.uvMin[1]);
			d.uvMinMax[2] = uint16_t(d.uvMax[0]);
			d.uvMinMax[3] = uint16_t(d.uvMax[1]);
			d.lodScale = -float(65536 << f.Int(0, 3));
			d.lodBias = float(f.Int(-32, 64) * 4096);
			// The level is 16.16 fixed point. With mmin 2 the next level is sampled as well, so
			// the limit stays just under top: top 2 gives 131071, whose whole part is 1.
			d.maxLod = float(top * 65536 - (k.mmin == 2 ? 1 : 0));
			d.lodLevel = f.Int(0, k.mmin == 2 ? top - 1 : top);
			d.lodFraction = uint16_t(f.U32());
			out.computedLod = k.mmin && !k.lcm;
		}

		// Gradients: small integers (and dyadic q) keep every sum exact.
		Gradient& g = d.grad;
		g.z = k.zequal ? 0 : float(f.Int(-2000, 2000));
		g.si = f.Int(-40000, 40000);
		g.ti = f.Int(-40000, 40000);
		g.s = float(f.Int(-30000, 30000));
		g.t = float(f.Int(-30000, 30000));
		g.q = float(f.Int(-64, 64)) / 65536.0f;
		g.f = float(f.Int(-100, 100));
		g.r = int16_t(f.Int(-100, 100));
		g.g = int16_t(f.Int(-100, 100));
		g.b = int16_t(f.Int(-100, 100));
		g.a = int16_t(f.Int(-100, 100));
		// Flat colour without a texture has no fraction bits, so it is limited to 8 bits here;
		// otherwise it goes up to 255 * 128.
		const bool flat8 = k.tfx == 4 && !k.iip;
		for (auto& c : d.flat)
			c = int16_t(flat8 ? f.Int(0, 255) : f.Int(0, 32640));
		// Largest depth of the format: 32 bits for zpsm 0, 24 for 1 and 16 for 2.
		const uint32_t zmax = 0xFFFFFFFFu >> (8 * k.zpsm);
		d.spriteZ = f.U32() & zmax;
		d.spriteFog = uint16_t(f.Int(0, 32640));

		const bool edge = k.aa1 && f.Bit(50);
		if (edge)
		{
			// Draw the edge routine's key: zw cleared, edge set.
			d.key = GSScanlineKey(k.EdgeKey());
		}
		const int rows = f.Int(1, 4);
		for (int r = 0; r < rows; r++)
		{
			Span s{};
			s.top = f.Int(0, kBufferRows - 1);
			if (edge)
			{
				s.pixels = 1;
				s.left = f.Int(0, kBufferWidth - 1);
			}
			else if (d.key.notest)
			{
				// Without tests the span covers whole groups, so start and length are multiples of
				// 8, which suits four lanes as well.
				s.left = 8 * f.Int(0, 4);
				s.pixels = 8 * f.Int(1, (kBufferWidth - s.left) / 8);
			}
			else
			{
				s.left = f.Int(0, kBufferWidth - 2);
				s.pixels = f.Int(1, std::min(40, kBufferWidth - s.left));
			}
			GSVertexSW& v = s.v;
			v = Vertex();
			if (edge)
			{
				// An edge pixel carries its coverage as raw integer bits in x, so it is copied in
				// rather than converted.
				const uint32_t cov = f.U32() & 0xFFFF;
				std::memcpy(&v.x, &cov, 4);
			}
			else
				v.x = float(s.left);
			v.y = float(s.top);
			const double zlimit = k.zoverflow ? 4294000000.0 : 2147000000.0;
			// The steps of 2 and the margin of 150000 keep depth whole and inside the limit while
			// the gradient, at most 2000 a pixel, moves it along the span.
			v.z = k.zequal ? double(f.U32()) + 0.5 : double(f.Int(200000, int(zlimit / 2))) * 2.0 - 150000.0;
			if (k.zequal && !k.zoverflow)
				v.z = std::fmod(v.z, 2147483647.0);
			if (k.fst)
			{
				v.stqf[0] = float(f.Int(-(n << 16), (n << 16) * 2));
				v.stqf[1] = float(f.Int(-(n << 16), (n << 16) * 2));
			}
			else
			{
				// q starts between 0.5 and 2, and its gradient is below 0.001 a pixel, so the
				// division by q stays clear of zero.
				v.stqf[2] = 1.0f + float(f.Int(-32, 64)) / 64.0f;
				// Clearing the low 8 bits leaves spare mantissa bits, so that adding gradient
				// steps does not round.
				v.stqf[0] = float(f.Int(-(n << 16), (n << 16) * 2) & ~0xFF);
				v.stqf[1] = float(f.Int(-(n << 16), (n << 16) * 2) & ~0xFF);
			}
			// Fog and colour stay in range over the group-aligned extent.
			v.stqf[3] = float(f.Int(8000, 24000)) + 0.25f;
			for (auto& c : v.colour)
				c = float(f.Int(8000, 24000)) + 0.75f;
			out.spans.push_back(s);
		}
		return out;
	}
} // namespace swtest
