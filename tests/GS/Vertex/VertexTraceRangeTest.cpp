// The range pass of the base vertex trace against a per-vertex scalar model:
// every field converted and offset one vertex at a time, then compared.

#include "tests/GS/State/StateFixture.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>

namespace
{
	// Holds what one run of the scalar model expects. The ranges are compared with memcmp, so
	// every byte counts, down to the sign of a zero.
	struct Model
	{
		GSVertexTrace::Range mn, mx;
		u32 overflow;
	};

	// Lane rules of the vector minimum and maximum: the new value wins only
	// when it compares below (above) the running one.
	float Min(float a, float b) { return a < b ? a : b; }
	// A NaN in a compares false, so the running value in b stays.
	float Max(float a, float b) { return a > b ? a : b; }

	// Folds the indexed vertices into running ranges, then copies out the groups the draw uses.
	// Colour and texture ranges that are switched off stay zero from m{}, whatever the loop
	// gathered.
	Model ScalarRanges(const GSVertex* v, const u16* idx, int count, bool colour, bool tme, bool fst, float ofx, float ofy, float tw, float th)
	{
		// With a count of 0 these seeds are the result, so an empty range has its minimum above
		// its maximum.
		s32 cmn[4] = {255, 255, 255, 255}, cmx[4] = {};
		// FLT_MAX is also a ceiling for the minimum: if every value is +infinity, none compares
		// below it and the minimum stays FLT_MAX, while the maximum becomes infinity.
		float pmn[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, pmx[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
		float tmn[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, tmx[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
		u32 overflow = 0;
		for (int i = 0; i < count; i++)
		{
			const GSVertex& e = v[idx[i]];
			for (int k = 0; k < 4; k++)
			{
				cmn[k] = std::min<s32>(cmn[k], e.RGBA[k]);
				cmx[k] = std::max<s32>(cmx[k], e.RGBA[k]);
			}
			// X, Y and the offset are in sixteenths of a pixel: X 33000 with offset 32768 gives
			// 232 / 16 = 14.5. An offset above X gives a negative position.
			const float p[4] = {(static_cast<float>(e.X) - ofx) / 16.0f, (static_cast<float>(e.Y) - ofy) / 16.0f, static_cast<float>(e.Z),
				static_cast<float>(e.FOG)};
			float t[4];
			if (fst)
			{
				t[0] = static_cast<float>(e.U) / 16.0f;
				t[1] = static_cast<float>(e.V) / 16.0f;
			}
			else
			{
				// The division comes first; scaling before it could round or overflow differently
				// and break the byte comparison.
				t[0] = e.ST[0] / e.Q * tw;
				t[1] = e.ST[1] / e.Q * th;
				// The negated test catches NaN as well as both infinities. The mask is needed
				// because a NaN leaves no mark in the ranges. Bit 0 is for S, bit 1 for T.
				for (int k = 0; k < 2; k++)
					if (!(std::fabs(t[k]) < INFINITY))
						overflow |= 1u << k;
			}
			t[2] = e.Q;
			t[3] = 0.0f;
			for (int k = 0; k < 4; k++)
			{
				// The new value must be the first argument. Swapped, a NaN would replace the
				// running value, and a zero of the other sign would replace an equal zero.
				pmn[k] = Min(p[k], pmn[k]);
				pmx[k] = Max(p[k], pmx[k]);
				tmn[k] = Min(t[k], tmn[k]);
				tmx[k] = Max(t[k], tmx[k]);
			}
		}
		Model m{};
		if (colour)
		{
			m.mn.c = {cmn[0], cmn[1], cmn[2], cmn[3]};
			m.mx.c = {cmx[0], cmx[1], cmx[2], cmx[3]};
		}
		m.mn.p = {pmn[0], pmn[1], pmn[2], pmn[3]};
		m.mx.p = {pmx[0], pmx[1], pmx[2], pmx[3]};
		if (tme)
		{
			m.mn.t = {tmn[0], tmn[1], tmn[2], tmn[3]};
			m.mx.t = {tmx[0], tmx[1], tmx[2], tmx[3]};
		}
		m.overflow = tme && !fst ? overflow : 0;
		return m;
	}

	float RandomFloat(std::mt19937& rng)
	{
		switch (rng() % 10)
		{
			case 0: return 0.0f;
			case 1: return -0.0f;
			case 2: return NAN;
			case 3: return rng() % 2 ? INFINITY : -INFINITY;
			case 4: return std::bit_cast<float>(static_cast<u32>(rng() & 0x807FFFFF)); // subnormal
			case 5: return std::bit_cast<float>(static_cast<u32>(rng())); // any pattern, huge ones too
			// The cast to signed comes before the subtraction, so results run from about -270.27
			// to 270.24.
			default: return static_cast<float>(static_cast<s32>(rng() % 20000) - 10000) / 37.0f;
		}
	}
} // namespace

TEST(VertexTraceRange, BaseFinderEqualsThePerVertexModel)
{
	// One renderer serves all rounds, so values left by an earlier round show up if the pass fails
	// to overwrite them.
	RecordingRenderer s;
	std::mt19937 rng(35);
	std::vector<GSVertex> v(512);
	std::vector<u16> idx(400);
	for (int round = 0; round < 400; round++)
	{
		// The low three bits of the round walk through all eight mode combinations: round 5 is
		// textured, with ST coordinates and decal.
		const bool tme = round & 1, fst = (round >> 1) & 1, decal = (round >> 2) & 1;
		for (GSVertex& e : v)
		{
			e.ST[0] = RandomFloat(rng);
			e.ST[1] = RandomFloat(rng);
			e.RGBA_U32 = static_cast<u32>(rng());
			e.Q = RandomFloat(rng);
			e.X = static_cast<u16>(rng());
			e.Y = static_cast<u16>(rng());
			// Z and fog beyond 2^24 round on conversion.
			e.Z = rng() % 2 ? static_cast<u32>(rng()) : static_cast<u32>(rng() % 4096);
			e.U = static_cast<u16>(rng() & 0x3FFF);
			e.V = static_cast<u16>(rng() & 0x3FFF);
			e.FOG = rng() % 4 == 0 ? static_cast<u32>(rng()) : static_cast<u32>(rng() & 0xFF);
		}
		const int count = round % 50 == 0 ? 0 : static_cast<int>(rng() % idx.size()) + 1;
		// Indices may repeat and leave vertices unused; an unused vertex must not widen a range.
		for (u16& i : idx)
			i = static_cast<u16>(rng() % v.size());

		s.currentPrim->TME = tme;
		s.currentPrim->FST = fst;
		GSDrawingContext& ctx = *s.currentContext;
		ctx.XYOFFSET.OFX = rng() & 0xFFFF;
		ctx.XYOFFSET.OFY = rng() & 0xFFFF;
		ctx.TEX0.TW = rng() % 11;
		ctx.TEX0.TH = rng() % 11;
		ctx.TEX0.TFX = decal ? TFX_DECAL : TFX_MODULATE;
		ctx.TEX0.TCC = 1;
		// A textured decal draw with TCC set takes colour and alpha from the texture, so zero
		// colour ranges are expected.
		const bool colour = !(tme && decal);

		GSVertexTrace::FindMinMaxBase(s.vertexTrace, v.data(), idx.data(), count);
		const Model m = ScalarRanges(v.data(), idx.data(), count, colour, tme, fst, static_cast<float>(ctx.XYOFFSET.OFX),
			static_cast<float>(ctx.XYOFFSET.OFY), static_cast<float>(1 << ctx.TEX0.TW), static_cast<float>(1 << ctx.TEX0.TH));
		ASSERT_EQ(0, std::memcmp(&s.vertexTrace.min, &m.mn, sizeof(m.mn))) << "round " << round;
		ASSERT_EQ(0, std::memcmp(&s.vertexTrace.max, &m.mx, sizeof(m.mx))) << "round " << round;
		ASSERT_EQ(s.vertexTrace.stOverflowMask, m.overflow) << "round " << round;
	}
}
