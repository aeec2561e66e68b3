// The vector finders of the three levels against the scalar finder, and the
// walk rules on small batches.

#include "ScalarFindMinMax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
	// Checks the finders that each instruction-set level puts into the 64-entry function table of
	// a GSVertexTrace. The first test gives the same random batch to the scalar finder and to the
	// table entry of the same index, then compares the extremes and the overflow mask. The second
	// walks hand-made batches in a fixed sequence, where later steps rely on the mask and texture
	// size left by earlier ones. The finders are handed the trace alone and take offset and
	// texture size from the GSState it was built on, so the tests set those in the current context
	// first.
	struct TraceOwner final : GSState
	{
		void Draw() override {}
	};

	using Populate = void (*)(GSVertexTrace&);
	struct Level
	{
		const char* name;
		Populate populate;
		const char* cpu;
	};
	const Level kLevels[] = {
		{"sse4", isa_sse4::PopulateVertexTraceFindMinMax, "sse4.1"},
		{"avx", isa_avx::PopulateVertexTraceFindMinMax, "avx"},
		{"avx2", isa_avx2::PopulateVertexTraceFindMinMax, "avx2"},
	};
	// The builtin accepts only a string literal, so l.cpu cannot be passed on and is matched by
	// name instead. A name other than avx2 or avx falls through to the SSE4.1 check.
	bool Runs(const Level& l)
	{
		__builtin_cpu_init();
		if (std::strcmp(l.cpu, "avx2") == 0)
			return __builtin_cpu_supports("avx2");
		if (std::strcmp(l.cpu, "avx") == 0)
			return __builtin_cpu_supports("avx");
		return __builtin_cpu_supports("sse4.1");
	}

	u32 VerticesPerPrim(u32 cls) { return cls == GS_TRIANGLE_CLASS ? 3 : cls == GS_POINT_CLASS ? 1 : 2; }

	float Special(std::mt19937& rng)
	{
		static const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
			-std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e30f, -1e-30f, FLT_MAX};
		return values[rng() % std::size(values)];
	}

	class VertexTraceFinder : public ::testing::Test
	{
	protected:
		TraceOwner gs;
		GSVertexTrace& trace = gs.vertexTrace;

		void Run(GSVertexTraceFindMinMax f, const std::vector<GSVertex>& v, const std::vector<u16>& idx)
		{
			f(trace, v.data(), idx.data(), static_cast<int>(idx.size()));
		}
		// Comparing bytes instead of floats lets NaNs of the same bit pattern match and tells -0
		// from +0, neither of which == would do.
		void ExpectSame(const GSVertexTrace& a, const GSVertexTrace& b, const std::string& what)
		{
			EXPECT_EQ(0, std::memcmp(&a.min, &b.min, sizeof(a.min))) << what;
			EXPECT_EQ(0, std::memcmp(&a.max, &b.max, sizeof(a.max))) << what;
			EXPECT_EQ(a.stOverflowMask, b.stOverflowMask) << what;
		}
	};

	TEST_F(VertexTraceFinder, EveryLevelEqualsTheScalarFinderOnRandomBatches)
	{
		std::mt19937 rng(1234);
		gs.currentContext->XYOFFSET.U64 = 0x1230ull | (0x0450ull << 32);
		gs.currentContext->TEX0.TW = 8;
		gs.currentContext->TEX0.TH = 3;
		for (const Level& level : kLevels)
		{
			if (!Runs(level))
				continue;
			GSVertexTrace vec(&gs);
			level.populate(vec);
			for (u32 index = 0; index < 64; index++)
			{
				for (int round = 0; round < 12; round++)
				{
					// One to nine whole primitives of the class in the low two bits of index, so a
					// triangle batch has 3 to 27 indices. Indices are drawn from n + 3 vertices,
					// so repeated and unreferenced vertices both occur.
					const u32 n = VerticesPerPrim(index & 3) * (1 + rng() % 9);
					std::vector<GSVertex> v(n + 3);
					for (GSVertex& x : v)
					{
						x.ST[0] = (rng() % 5 == 0) ? Special(rng) : static_cast<float>(static_cast<int>(rng() % 20000) - 10000) / 7.0f;
						x.ST[1] = (rng() % 5 == 0) ? Special(rng) : static_cast<float>(rng() % 4096) / 3.0f;
						x.Q = (rng() % 6 == 0) ? Special(rng) : 0.25f + static_cast<float>(rng() % 100) / 16.0f;
						x.RGBA_U32 = rng();
						x.X = static_cast<u16>(rng());
						x.Y = static_cast<u16>(rng());
						// About a quarter of the depths take the largest value, where a signed
						// conversion would give -1.
						x.Z = (rng() % 4 == 0) ? 0xFFFFFFFFu : rng();
						x.U = static_cast<u16>(rng() & 0x3FFF);
						x.V = static_cast<u16>(rng() & 0x3FFF);
						x.FOG = rng() & 0xFF;
					}
					std::vector<u16> idx(n);
					for (u16& i : idx)
						i = static_cast<u16>(rng() % v.size());
					// ref is new in each round while vec still holds the extremes of the round
					// before, so an entry that did not reset them would differ here.
					GSVertexTrace ref(&gs);
					// Some entries leave the mask as it was. Starting both from the same non-zero
					// value shows a mask that is kept or cleared where the scalar finder does the
					// opposite.
					vec.stOverflowMask = ref.stOverflowMask = 0x5A5A;
					hwtest::ScalarFindMinMax(ref, index, v.data(), idx.data(), static_cast<int>(n));
					vec.findMinMax[index](vec, v.data(), idx.data(), static_cast<int>(n));
					ExpectSame(ref, vec, std::string(level.name) + " entry " + std::to_string(index));
				}
			}
		}
	}

	// Entry index: 32 colour + 16 FST + 8 TME + 4 IIP + class.
	constexpr u32 Entry(u32 cls, bool iip, bool tme, bool fst, bool colour)
	{
		return cls + 4 * iip + 8 * tme + 16 * fst + 32 * colour;
	}

	GSVertex V(u16 x, u16 y, u32 z, u32 rgba = 0, float s = 0, float t = 0, float q = 1)
	{
		GSVertex v = {};
		v.X = x;
		v.Y = y;
		v.Z = z;
		v.RGBA_U32 = rgba;
		v.ST[0] = s;
		v.ST[1] = t;
		v.Q = q;
		return v;
	}

	TEST_F(VertexTraceFinder, WalkRules)
	{
		for (const Level& level : kLevels)
		{
			if (!Runs(level))
				continue;
			SCOPED_TRACE(level.name);
			level.populate(trace);
			// The previous level's pass ends with TW at 2 and an offset of 0x100, so these must be
			// zeroed again. With TW and TH at 0 the scale is 1, and the expected ST values are
			// plainly S / Q.
			gs.currentContext->XYOFFSET.U64 = 0;
			gs.currentContext->TEX0.TW = 0;
			gs.currentContext->TEX0.TH = 0;

			// One point: the odd tail of the point walk; Z and fog converted as unsigned.
			GSVertex p = V(32, 48, 0xFFFFFFFFu, 0x01020304);
			p.FOG = 255;
			Run(trace.findMinMax[Entry(GS_POINT_CLASS, false, false, false, true)], {p}, {0});
			// 0xFFFFFFFF has no exact float and rounds up to 2^32. X is in sixteenths, so 32
			// becomes 2.0, and red is the low byte of 0x01020304.
			EXPECT_EQ(trace.min.p.z, 4294967296.0f);
			EXPECT_EQ(trace.max.p.w, 255.0f);
			EXPECT_EQ(trace.max.p.x, 2.0f);
			EXPECT_EQ(trace.min.c.r, 4);
			EXPECT_EQ(trace.max.c.a, 1);

			// Flat triangle: colour of the third vertex only; Gouraud: all three.
			const std::vector<GSVertex> tri = {V(0, 0, 0, 0), V(16, 0, 0, 0), V(0, 16, 0, 0xFFFFFFFFu)};
			Run(trace.findMinMax[Entry(GS_TRIANGLE_CLASS, false, false, false, true)], tri, {0, 1, 2});
			EXPECT_EQ(trace.min.c.r, 255);
			EXPECT_EQ(trace.max.c.a, 255);
			Run(trace.findMinMax[Entry(GS_TRIANGLE_CLASS, true, false, false, true)], tri, {0, 1, 2});
			EXPECT_EQ(trace.min.c.g, 0);
			EXPECT_EQ(trace.max.c.g, 255);

			// Sprite: the first corner takes the second's Z, and both divide by the second Q.
			const std::vector<GSVertex> spr = {V(0, 0, 0, 0, 1.0f, 1.0f, 1.0f), V(160, 160, 100, 0, 4.0f, 2.0f, 2.0f)};
			// S gives 1 / 2 = 0.5 and 4 / 2 = 2. Dividing the first corner by its own Q of 1 would
			// raise the minimum to 1.
			Run(trace.findMinMax[Entry(GS_SPRITE_CLASS, false, true, false, true)], spr, {0, 1});
			EXPECT_EQ(trace.min.p.z, 100.0f);
			EXPECT_EQ(trace.max.p.z, 100.0f);
			EXPECT_EQ(trace.min.t.x, 0.5f);
			EXPECT_EQ(trace.max.t.x, 2.0f);
			EXPECT_EQ(trace.min.t.z, 2.0f);
			EXPECT_EQ(trace.max.t.w, 2.0f);

			// S = 0, Q = 0 is NaN: the lane keeps its value and the mask is set; S = 1, Q = 0 is +inf.
			Run(trace.findMinMax[Entry(GS_POINT_CLASS, false, true, false, true)], {V(0, 0, 0, 0, 0.0f, 0.5f, 0.0f), V(0, 0, 0, 0, 1.0f, 0.5f, 0.0f)}, {0, 1});
			EXPECT_NE(trace.stOverflowMask, 0u);
			EXPECT_EQ(trace.max.t.x, std::numeric_limits<float>::infinity());
			// Infinity is not below the starting FLT_MAX, so neither vertex lowers the minimum.
			EXPECT_EQ(trace.min.t.x, FLT_MAX);

			// Every vertex NaN in S/Q: the untouched extremes scale to infinities with TW > 0.
			gs.currentContext->TEX0.TW = 2;
			Run(trace.findMinMax[Entry(GS_POINT_CLASS, false, true, false, false)], {V(0, 0, 0, 0, 0.0f, 0.0f, 0.0f)}, {0});
			// TW = 2 multiplies by 4, which overflows FLT_MAX to infinity and leaves the minimum
			// above the maximum.
			EXPECT_EQ(trace.min.t.x, std::numeric_limits<float>::infinity());
			EXPECT_EQ(trace.max.t.x, -std::numeric_limits<float>::infinity());
			const u32 nanMask = trace.stOverflowMask;
			EXPECT_NE(nanMask, 0u);

			// UV form keeps the previous mask; no texture clears it.
			GSVertex uv = V(0, 0, 0);
			uv.U = 0x48;
			uv.V = 0x10;
			Run(trace.findMinMax[Entry(GS_POINT_CLASS, false, true, true, false)], {uv}, {0});
			EXPECT_EQ(trace.stOverflowMask, nanMask);
			// 0x48 is 72 sixteenths, or 4.5 texels, and z carries the unscaled 72. TW is still 2
			// but does not scale the UV form.
			EXPECT_EQ(trace.min.t.x, 4.5f);
			EXPECT_EQ(trace.max.t.z, 72.0f);
			Run(trace.findMinMax[Entry(GS_POINT_CLASS, false, false, true, false)], {uv}, {0});
			EXPECT_EQ(trace.stOverflowMask, 0u);

			// An offset beyond X gives a negative x; untraced colour stays zero.
			gs.currentContext->XYOFFSET.U64 = 0x100;
			// The offset is 16.0 and the X values are 8.0 and 9.0, so the results are -8 and -7;
			// an unsigned subtraction would wrap to a large positive number.
			Run(trace.findMinMax[Entry(GS_SPRITE_CLASS, false, false, false, false)], {V(0x80, 0, 0, 0xFFFFFFFFu), V(0x90, 0, 0, 0xFFFFFFFFu)}, {0, 1});
			EXPECT_EQ(trace.min.p.x, -8.0f);
			EXPECT_EQ(trace.max.c.r, 0);
		}
	}
} // namespace
