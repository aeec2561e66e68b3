// The reference span routine on hand-made draws: each case states the pixels
// it must write, and every ISA copy, reference and generated, must write
// exactly the same memory.

#include "ScanlineHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace swtest;

namespace
{
	constexpr uint64_t kFwrite = 1ull << 32, kFtest = 1ull << 33, kRfb = 1ull << 34, kZw = 1ull << 35,
					   kZtest = 1ull << 36, kZoverflow = 1ull << 37, kZclamp = 1ull << 38, kNotest = 1ull << 56,
					   kEdge = 1ull << 49, kFba = 1ull << 45, kCclamp = 1ull << 44, kDate = 1ull << 20,
					   kDatm = 1ull << 43, kAbe = 1ull << 21, kPabe = 1ull << 30, kAa1 = 1ull << 31, kIip = 1ull << 11,
					   kFge = 1ull << 19, kFst = 1ull << 16, kTcc = 1ull << 15, kLtf = 1ull << 17, kLcm = 1ull << 53;

	constexpr uint64_t Field(uint64_t v, int bit) { return v << bit; }
	constexpr uint64_t Fpsm(uint64_t v) { return Field(v, 0); }
	constexpr uint64_t Zpsm(uint64_t v) { return Field(v, 2); }
	constexpr uint64_t Ztst(uint64_t v) { return Field(v, 4); }
	constexpr uint64_t Atst(uint64_t v) { return Field(v, 6); }
	constexpr uint64_t Afail(uint64_t v) { return Field(v, 9); }
	constexpr uint64_t Tfx(uint64_t v) { return Field(v, 12); }
	constexpr uint64_t Blend(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a << 22 | b << 24 | c << 26 | d << 28; }
	constexpr uint64_t Prim(uint64_t v) { return Field(v, 47); }
	constexpr uint64_t Mmin(uint64_t v) { return Field(v, 54); }

	// A flat, untextured triangle draw on a 32-bit frame and 32-bit depth.
	Draw BaseDraw(uint64_t key)
	{
		// The alpha test passes everything unless a case asks otherwise.
		if (((key >> 6) & 7) == 0)
			key |= Atst(1);
		Draw d;
		d.key = GSScanlineKey(key);
		d.frame = {0, (key & 3) == 2};
		d.depth = {4096, ((key >> 2) & 3) == 2};
		d.frameMask = (key & 3) == 1 ? 0xFF000000u : (key & 3) == 2 ? 0xFFFF0000u : 0;
		d.depthMask = ((key >> 2) & 3) == 1 ? 0xFF000000u : ((key >> 2) & 3) == 2 ? 0xFFFF0000u : 0;
		d.flat[0] = 10, d.flat[1] = 20, d.flat[2] = 30, d.flat[3] = 40;
		return d;
	}

	struct Memory
	{
		std::vector<uint8_t> bytes = std::vector<uint8_t>(kLocalMemorySize);
		uint8_t* data() { return bytes.data(); }
		uint32_t Frame32(const Draw& d, int x, int y) const { return Read32(bytes.data(), d.frame.Element(x, y)); }
		uint16_t Frame16(const Draw& d, int x, int y) const { return Read16(bytes.data(), d.frame.Element(x, y)); }
		uint32_t Depth32(const Draw& d, int x, int y) const { return Read32(bytes.data(), d.depth.Element(x, y)); }
		void SetFrame32(const Draw& d, int x, int y, uint32_t v) { Write32(bytes.data(), d.frame.Element(x, y), v); }
		void SetFrame16(const Draw& d, int x, int y, uint16_t v) { Write16(bytes.data(), d.frame.Element(x, y), v); }
		void SetDepth32(const Draw& d, int x, int y, uint32_t v) { Write32(bytes.data(), d.depth.Element(x, y), v); }
	};

	// Runs the spans on every ISA copy from the same starting memory; all
	// copies must agree byte for byte. Returns the result.
	Memory Draw_(const Draw& d, const Memory& start, const std::vector<Span>& spans)
	{
		Memory first;
		bool have = false;
		Runner runner;
		for (Isa isa : kIsas)
		{
			if (!HostHas(isa))
				continue;
			Memory m = start;
			runner.Run(isa, d, m.data(), spans);
			if (!have)
			{
				first = std::move(m);
				have = true;
			}
			else
				EXPECT_TRUE(m.bytes == first.bytes) << IsaName(isa) << " differs from sse4";
		}
		// The generated routine of every copy draws the same.
		for (Isa isa : kIsas)
		{
			if (!HostHas(isa))
				continue;
			Memory m = start;
			runner.RunGenerated(isa, d, m.data(), spans);
			EXPECT_TRUE(m.bytes == first.bytes) << "generated " << IsaName(isa) << " code differs from the reference";
		}
		return first;
	}

	Span S(int pixels, int left, int top, GSVertexSW v = Vertex()) { return {pixels, left, top, v}; }

	TEST(CDrawScanline, LaneMasksLimitTheSpan)
	{
		struct Case
		{
			int pixels, left;
		};
		for (const Case c : {Case{1, 6}, Case{9, 4}, Case{3, 13}, Case{17, 7}, Case{8, 8}})
		{
			const Draw d = BaseDraw(kFwrite | Tfx(4) | Fpsm(0));
			Memory start;
			for (int x = 0; x < 32; x++)
				start.SetFrame32(d, x, 5, 0xDEADBEEF);
			const Memory m = Draw_(d, start, {S(c.pixels, c.left, 5)});
			for (int x = 0; x < 32; x++)
			{
				const bool inside = x >= c.left && x < c.left + c.pixels;
				EXPECT_EQ(m.Frame32(d, x, 5), inside ? 0x281E140Au : 0xDEADBEEFu) << c.pixels << "@" << c.left << " x " << x;
			}
		}
	}

	TEST(CDrawScanline, NotestWritesWholeGroups)
	{
		const Draw d = BaseDraw(kFwrite | Tfx(4) | kNotest | Prim(3));
		const Memory m = Draw_(d, Memory(), {S(8, 8, 2)});
		for (int x = 8; x < 16; x++)
			EXPECT_EQ(m.Frame32(d, x, 2), 0x281E140Au);
		EXPECT_EQ(m.Frame32(d, 7, 2), 0u);
		EXPECT_EQ(m.Frame32(d, 16, 2), 0u);
	}

	TEST(CDrawScanline, DepthConversions)
	{
		struct Case
		{
			uint64_t key;
			double z;
			uint32_t stored;
		};
		const Case cases[] = {
			{kZoverflow, 4294967295.9, 0xFFFFFFFF},
			{kZoverflow, 2147483648.0, 0x80000000},
			{kZoverflow, 1234.25, 1234},
			{0, 1234.75, 1234},
			{0, 3e9, 0x80000000}, // out of range: the vector conversion's answer
			{kZclamp | Zpsm(1), 16777221.0, 0x00FFFFFF},
			{kZclamp | Zpsm(0), 16777221.0, 16777221},
		};
		for (const Case& c : cases)
		{
			const Draw d = BaseDraw(kZw | c.key | Tfx(4));
			GSVertexSW v = Vertex();
			v.z = c.z;
			const Memory m = Draw_(d, Memory(), {S(1, 3, 1, v)});
			const uint32_t got = m.Depth32(d, 3, 1);
			EXPECT_EQ((c.key & Zpsm(1)) ? got & 0xFFFFFF : got, c.stored) << c.z;
		}
	}

	TEST(CDrawScanline, DepthTestAndTheStoredTopByte)
	{
		struct Case
		{
			uint64_t ztst;
			uint32_t stored;
			double z;
			bool passes;
		};
		const Case cases[] = {
			{3, 500, 500, false},
			{2, 500, 500, true},
			{2, 501, 500, false},
			{3, 0x90000000u, 0xA0000000u, true}, // unsigned compare for 32-bit depth
		};
		for (const Case& c : cases)
		{
			const Draw d = BaseDraw(kZw | kZtest | Ztst(c.ztst) | kZoverflow | kFwrite | Tfx(4));
			Memory start;
			start.SetDepth32(d, 2, 0, c.stored);
			GSVertexSW v = Vertex();
			v.z = c.z;
			const Memory m = Draw_(d, start, {S(1, 2, 0, v)});
			EXPECT_EQ(m.Frame32(d, 2, 0), c.passes ? 0x281E140Au : 0u) << c.ztst << " " << c.stored;
		}
		// 24-bit depth keeps the stored top byte, with and without the test.
		for (uint64_t test : {uint64_t(0), kZtest | Ztst(2)})
		{
			Draw d = BaseDraw(kZw | test | Zpsm(1) | Tfx(4));
			Memory start;
			for (int x = 0; x < 8; x++)
				start.SetDepth32(d, x, 0, 0xAB000001);
			GSVertexSW v = Vertex();
			v.z = 0x123456;
			const Memory m = Draw_(d, start, {S(6, 1, 0, v)});
			EXPECT_EQ(m.Depth32(d, 0, 0), 0xAB000001u);
			for (int x = 1; x < 7; x++)
				EXPECT_EQ(m.Depth32(d, x, 0), 0xAB123456u) << x;
			EXPECT_EQ(m.Depth32(d, 7, 0), 0xAB000001u);
		}
	}

	// A textured draw with fst whose texture is an 8 x 8 ramp: texel (x, y)
	// has red x * 16 + y; both axes clamp.
	Draw Textured(uint64_t key)
	{
		Draw d = BaseDraw(kFwrite | kFst | Field(1, 39) | Field(1, 41) | key);
		d.levels.push_back({});
		for (int y = 0; y < 8; y++)
			for (int x = 0; x < 8; x++)
				d.levels[0].push_back(0xFF000000u | uint32_t(x * 16 + y));
		d.uvMin[0] = d.uvMin[1] = 0;
		d.uvMax[0] = d.uvMax[1] = 7;
		return d;
	}

	TEST(CDrawScanline, RegionRepeatWrapsTheCoordinate)
	{
		// 0x0125 with (c & 0xF0) | 3 is 0x23; a texture of width 1 << (tw + 3)
		// = 1024 texels keeps the coordinate in range. u is region repeat.
		Draw d = BaseDraw(kFwrite | kFst | Tfx(1) | kTcc | Field(7, 50) | Field(3, 39));
		d.levels.push_back(std::vector<uint32_t>(1024));
		d.levels[0][0x23] = 0x11223344;
		d.levels[0][0x125] = 0x55667788;
		d.uvMin[0] = 0x00F0;
		d.uvMax[0] = 0x0003;
		d.uvWrap[0] = true;
		GSVertexSW v = Vertex();
		v.stqf[0] = float(0x125 << 16);
		const Memory m = Draw_(d, Memory(), {S(1, 0, 0, v)});
		EXPECT_EQ(m.Frame32(d, 0, 0), 0x11223344u);
	}

	TEST(CDrawScanline, ConstantLevelOfDetailChoosesTheLevel)
	{
		// Level 1 of a two-level texture holds red 77, level 2 red 99.
		struct Case
		{
			uint64_t mmin;
			int32_t level;
			uint16_t fraction;
			uint32_t red;
		};
		// mmin 2 at level 1 with fraction 0x8000 mixes 77 and 99 halfway.
		for (const Case c : {Case{1, 1, 0, 77}, Case{1, 2, 0, 99}, Case{2, 1, 0x8000, 88}})
		{
			Draw d = BaseDraw(kFwrite | kFst | Tfx(1) | kTcc | kLcm | Mmin(c.mmin));
			d.levels = {std::vector<uint32_t>(64, 5), std::vector<uint32_t>(64, 77), std::vector<uint32_t>(64, 99)};
			d.uvMinMax[2] = d.uvMinMax[3] = 7;
			d.lodLevel = c.level;
			d.lodFraction = c.fraction;
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0)});
			EXPECT_EQ(m.Frame32(d, 0, 0) & 0xFF, c.red) << c.mmin << " " << c.level;
		}
	}

	TEST(CDrawScanline, ComputedLevelOfDetailRoundsOrBlends)
	{
		// q = 1 gives log2q 0, so L is the bias: 1.5 levels.
		struct Case
		{
			uint64_t mmin;
			uint32_t red;
		};
		for (const Case c : {Case{1, 99}, Case{2, 88}})
		{
			Draw d = BaseDraw(kFwrite | Tfx(1) | kTcc | Mmin(c.mmin));
			d.levels = {std::vector<uint32_t>(64, 5), std::vector<uint32_t>(64, 77), std::vector<uint32_t>(64, 99)};
			d.uvMinMax[2] = d.uvMinMax[3] = 7;
			d.lodBias = float(0x18000);
			d.lodScale = -65536.0f;
			d.maxLod = 2 * 65536.0f - (c.mmin == 2 ? 1 : 0);
			GSVertexSW v = Vertex();
			v.stqf[2] = 1.0f;
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0, v)});
			EXPECT_EQ(m.Frame32(d, 0, 0) & 0xFF, c.red) << c.mmin;
		}
	}

	TEST(CDrawScanline, BilinearFilterOfASpriteRow)
	{
		// Half a texel right and down of texel (2, 3): the mean of four texels.
		Draw d = Textured(Tfx(1) | kTcc | kLtf | Prim(3));
		GSVertexSW v = Vertex();
		v.stqf[0] = float((2 << 16) + 0x8000);
		v.stqf[1] = float((3 << 16) + 0x8000);
		const Memory m = Draw_(d, Memory(), {S(1, 0, 0, v)});
		// (2,3)=35, (3,3)=51, (2,4)=36, (3,4)=52
		EXPECT_EQ(m.Frame32(d, 0, 0) & 0xFF, 43u);
	}

	TEST(CDrawScanline, TextureFunctions)
	{
		struct Case
		{
			uint64_t key;
			float r, a;
			uint32_t texel;
			uint32_t expect; // red and alpha bytes as stored
		};
		const Case cases[] = {
			{Tfx(0) | kTcc, 16384, 16384, 0x80000064, 0x80000064}, // 1.0 keeps the texel
			{Tfx(0) | kTcc, 32640, 32640, 0xFF0000FF, 0xFF0000FF}, // 508 saturates to 255
			{Tfx(0) | kTcc, 8192, 8192, 0xFF0000FF, 0x7F00007F}, // 127
			{Tfx(2), 16384, 8192, 0x00000064, 0x400000A4}, // highlight: 100 + 64
			{Tfx(1), 16384, 8192, 0xFF000064, 0x40000064}, // decal without tcc: vertex alpha
		};
		for (const Case& c : cases)
		{
			Draw d = Textured(c.key | kIip);
			d.levels[0].assign(64, c.texel);
			GSVertexSW v = Vertex();
			v.colour[0] = c.r;
			v.colour[3] = c.a;
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0, v)});
			EXPECT_EQ(m.Frame32(d, 0, 0) & 0xFF0000FF, c.expect) << std::hex << c.key;
		}
	}

	TEST(CDrawScanline, FogMixesTowardsTheFogColour)
	{
		struct Case
		{
			float f;
			uint32_t fogColour, red;
		};
		for (const Case c : {Case{32640, 0, 199}, Case{16384, 0, 100}, Case{0, 7, 7}, Case{32640, 7, 199}})
		{
			Draw d = BaseDraw(kFwrite | Tfx(4) | kIip | kFge);
			d.fogColour = c.fogColour;
			GSVertexSW v = Vertex();
			v.colour[0] = 200 * 128;
			v.stqf[3] = c.f;
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0, v)});
			EXPECT_EQ(m.Frame32(d, 0, 0) & 0xFF, c.red) << c.f;
		}
	}

	TEST(CDrawScanline, AlphaTestAndItsFailModes)
	{
		struct Case
		{
			uint64_t key;
			bool frame, depth; // written
			uint32_t frameAlpha; // stored alpha byte when written
		};
		// Vertex alpha 64 against reference 100 with "less or equal": passes;
		// with "greater or equal": fails.
		const Case cases[] = {
			{Atst(3) | Afail(0), true, true, 0x40},
			{Atst(5) | Afail(0), false, false, 0},
			{Atst(0) | Afail(0), false, false, 0},
			{Atst(5) | Afail(1), true, false, 0x40},
			{Atst(5) | Afail(2), false, true, 0},
			{Atst(5) | Afail(3), true, false, 0xEE}, // keeps the stored alpha byte
		};
		for (const Case& c : cases)
		{
			Draw d = BaseDraw(kFwrite | kFtest | kRfb | kZw | Tfx(4) | kIip | c.key);
			d.key.atst = (c.key >> 6) & 7;
			d.alphaRef = 100;
			Memory start;
			start.SetFrame32(d, 0, 0, 0xEE000000);
			start.SetDepth32(d, 0, 0, 5);
			GSVertexSW v = Vertex();
			v.colour[0] = 50 * 128;
			v.colour[3] = 64 * 128;
			v.z = 9;
			const Memory m = Draw_(d, start, {S(1, 0, 0, v)});
			EXPECT_EQ(m.Frame32(d, 0, 0), c.frame ? (c.frameAlpha << 24 | 50) : 0xEE000000u) << std::hex << c.key;
			EXPECT_EQ(m.Depth32(d, 0, 0), c.depth ? 9u : 5u) << std::hex << c.key;
		}
		// afail 3 on a 16-bit frame writes the whole pixel, alpha bit included.
		Draw d = BaseDraw(kFwrite | kFtest | kRfb | kZw | Fpsm(2) | Tfx(4) | kIip | Atst(5) | Afail(3));
		d.alphaRef = 100;
		Memory start;
		start.SetDepth32(d, 0, 0, 5);
		GSVertexSW v = Vertex();
		v.colour[3] = 255 * 128;
		v.colour[0] = 255 * 128;
		v.z = 9;
		d.alphaRef = 256;
		const Memory m = Draw_(d, start, {S(1, 0, 0, v)});
		EXPECT_EQ(m.Frame16(d, 0, 0), 0x801Fu);
		EXPECT_EQ(m.Depth32(d, 0, 0), 5u);
	}

	TEST(CDrawScanline, DestinationAlphaTest)
	{
		for (uint64_t datm : {uint64_t(0), kDatm})
		{
			Draw d = BaseDraw(kFwrite | kFtest | kRfb | kDate | datm | Tfx(4));
			Memory start;
			for (int x = 0; x < 4; x++)
				start.SetFrame32(d, x, 0, x & 1 ? 0x80000000u : 0);
			const Memory m = Draw_(d, start, {S(4, 0, 0)});
			for (int x = 0; x < 4; x++)
			{
				const bool kept = (x & 1) == (datm ? 1 : 0);
				EXPECT_EQ(m.Frame32(d, x, 0), kept ? 0x281E140Au : (x & 1 ? 0x80000000u : 0)) << x;
			}
		}
		// A 24-bit frame makes no test.
		Draw d = BaseDraw(kFwrite | kFtest | kRfb | kDate | Fpsm(1) | Tfx(4));
		Memory start;
		start.SetFrame32(d, 0, 0, 0x80000000u);
		EXPECT_EQ(Draw_(d, start, {S(1, 0, 0)}).Frame32(d, 0, 0), 0x801E140Au);
	}

	TEST(CDrawScanline, Blending)
	{
		struct Case
		{
			uint64_t key;
			uint32_t src, dst, srcAlpha, red;
		};
		const Case cases[] = {
			{Blend(0, 1, 0, 1), 200, 100, 64, 150},
			{Blend(0, 1, 0, 1), 100, 200, 64, 150},
			{Blend(0, 1, 0, 1), 100, 200, 63, 150}, // floor(-49.2) = -50
			{Blend(2, 2, 0, 1), 100, 200, 64, 200}, // A = B: the destination
			{Blend(0, 1, 1, 1) | Fpsm(1), 100, 30, 64, 100}, // 24-bit: A - B + D unscaled
			{Blend(0, 2, 3, 2), 100, 30, 64, 0}, // C = 3 scales by zero
			{Blend(0, 1, 2, 1) | kPabe, 200, 100, 127, 200}, // below 128: the source
			{Blend(0, 1, 2, 1) | kPabe, 200, 100, 128, 150}, // fixed alpha 64
		};
		for (const Case& c : cases)
		{
			Draw d = BaseDraw(kFwrite | kRfb | kAbe | Tfx(4) | kIip | c.key);
			d.alphaFix = 64 << 7;
			Memory start;
			start.SetFrame32(d, 0, 0, c.dst | 0x11000000u);
			GSVertexSW v = Vertex();
			v.colour[0] = float(c.src * 128);
			v.colour[3] = float(c.srcAlpha * 128);
			const Memory m = Draw_(d, start, {S(1, 0, 0, v)});
			const uint32_t px = m.Frame32(d, 0, 0);
			EXPECT_EQ(px & 0xFF, c.red) << std::hex << c.key << " alpha " << c.srcAlpha;
			if (c.key & Fpsm(1))
			{
				EXPECT_EQ(px >> 24, 0x11u);
			}
			else if (c.key & kPabe)
			{
				EXPECT_EQ(px >> 24, c.srcAlpha); // the source alpha either way
			}
		}
		// aa1 without abe, operands all 3: the source colour with alpha 128.
		Draw d = BaseDraw(kFwrite | kAa1 | Tfx(4) | kIip | Blend(3, 3, 3, 3));
		GSVertexSW v = Vertex();
		v.colour[0] = 90 * 128;
		v.colour[3] = 20 * 128;
		EXPECT_EQ(Draw_(d, Memory(), {S(1, 0, 0, v)}).Frame32(d, 0, 0), 0x8000005Au);
	}

	TEST(CDrawScanline, EdgeCoverageAndOneGroup)
	{
		Draw d = BaseDraw(kFwrite | kAa1 | kEdge | Tfx(4) | kIip | Blend(3, 3, 3, 3));
		GSVertexSW v = Vertex();
		const uint32_t coverage = 0x7FFF; // >> 9 = 63
		std::memcpy(&v.x, &coverage, 4);
		v.colour[0] = 90 * 128;
		const Memory m = Draw_(d, Memory(), {S(1, 2, 0, v)});
		EXPECT_EQ(m.Frame32(d, 2, 0), 0x3F00005Au);
		EXPECT_EQ(m.Frame32(d, 3, 0), 0u);
	}

	TEST(CDrawScanline, ClampWrapFbaAndPacking)
	{
		// Gouraud red starts at 250 and steps by +10 per pixel: pixel 1 has 260.
		for (uint64_t cclamp : {uint64_t(0), kCclamp})
		{
			Draw d = BaseDraw(kFwrite | Tfx(4) | kIip | cclamp);
			d.grad.r = 10 * 128;
			GSVertexSW v = Vertex();
			v.colour[0] = 250 * 128;
			const Memory m = Draw_(d, Memory(), {S(2, 0, 0, v)});
			EXPECT_EQ(m.Frame32(d, 1, 0) & 0xFF, cclamp ? 255u : 4u);
		}
		// -3 through dither on a 16-bit frame: wraps to 253 or clamps to 0.
		for (uint64_t cclamp : {uint64_t(0), kCclamp})
		{
			Draw d = BaseDraw(kFwrite | Tfx(4) | Fpsm(2) | Field(1, 46) | cclamp);
			d.flat[0] = 1;
			d.dither[0][0] = -4;
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0)});
			EXPECT_EQ(m.Frame16(d, 0, 0) & 0x1F, cclamp ? 0u : 253u >> 3);
		}
		// 16-bit packing of R 0xC0, G 0x40, B 0x80, A 0xFF, and its decode.
		{
			Draw d = BaseDraw(kFwrite | Tfx(4) | Fpsm(2));
			d.flat[0] = 0xC0, d.flat[1] = 0x40, d.flat[2] = 0x80, d.flat[3] = 0xFF;
			EXPECT_EQ(Draw_(d, Memory(), {S(1, 0, 0)}).Frame16(d, 0, 0), 0xC118u);
			// A = B, D = 1 copies the decoded destination colour back; the alpha
			// stays the source's (40: bit 15 clear).
			Draw b = BaseDraw(kFwrite | kRfb | kAbe | Tfx(4) | Fpsm(2) | Blend(2, 2, 0, 1));
			Memory start;
			start.SetFrame16(b, 0, 0, 0xC118);
			EXPECT_EQ(Draw_(b, start, {S(1, 0, 0)}).Frame16(b, 0, 0), 0x4118u);
			// The destination alpha bit decodes to 128 (1.0) or 0 as the factor.
			for (uint16_t stored : {uint16_t(0x8000), uint16_t(0)})
			{
				Draw f = BaseDraw(kFwrite | kRfb | kAbe | Tfx(4) | Fpsm(2) | Blend(0, 2, 1, 2));
				f.flat[0] = 0xF8, f.flat[1] = f.flat[2] = f.flat[3] = 0;
				Memory m0;
				m0.SetFrame16(f, 0, 0, stored);
				EXPECT_EQ(Draw_(f, m0, {S(1, 0, 0)}).Frame16(f, 0, 0), stored ? 0x1Fu : 0u);
			}
		}
		// fba on 32-bit sets bit 31, on 24-bit does nothing.
		for (uint64_t fpsm : {0ull, 1ull})
		{
			Draw d = BaseDraw(kFwrite | Tfx(4) | kFba | Fpsm(fpsm));
			const Memory m = Draw_(d, Memory(), {S(1, 0, 0)});
			EXPECT_EQ(m.Frame32(d, 0, 0), fpsm ? 0x001E140Au : 0xA81E140Au);
		}
		// fpsm 3 stores nothing.
		Draw d = BaseDraw(kFwrite | Tfx(4) | Fpsm(3));
		EXPECT_EQ(Draw_(d, Memory(), {S(4, 0, 0)}).bytes, Memory().bytes);
	}

	TEST(CDrawScanline, GouraudColourStopsAtZero)
	{
		// Red 250 - 10x reaches 0 at x = 25; the step keeps it there.
		Draw d = BaseDraw(kFwrite | Tfx(4) | kIip);
		d.grad.r = -10 * 128;
		GSVertexSW v = Vertex();
		v.colour[0] = 250 * 128;
		const Memory m = Draw_(d, Memory(), {S(40, 0, 0, v)});
		for (int x = 0; x < 40; x++)
			EXPECT_EQ(m.Frame32(d, x, 0) & 0xFF, uint32_t(std::max(250 - 10 * x, 0))) << x;
	}
} // namespace
