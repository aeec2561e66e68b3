// The plain span routine, the rectangle fill and the per-draw local set-up.
// The span routine evaluates every key field at run time; it draws the keys
// the generator leaves to it and is the oracle generated code is measured against.

#include "common/ByteOrder.h"
#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		constexpr int N = GSDrawScanline::kLanes;
		constexpr bool kWide = N == 8;

		// The SIMD conversions: NaN and out-of-range values give 0x80000000.
		inline int32_t TruncF(float f) { return _mm_cvttss_si32(_mm_set_ss(f)); }
		inline int32_t TruncD(double d) { return _mm_cvttsd_si32(_mm_set_sd(d)); }
		inline int64_t TruncD64(double d) { return _mm_cvttsd_si64(_mm_set_sd(d)); }
		inline int32_t RoundD(double d) { return _mm_cvtsd_si32(_mm_set_sd(d)); }
		inline int32_t RoundF(float f) { return _mm_cvtss_si32(_mm_set_ss(f)); }

		inline int32_t Sra32(int32_t v, uint32_t n) { return v >> std::min<uint32_t>(n, 31); }
		inline uint16_t Srl16(uint16_t v, uint32_t n) { return n >= 16 ? 0 : static_cast<uint16_t>(v >> n); }
		inline int16_t W(int v) { return static_cast<int16_t>(v); }
		inline int16_t Sat8(int16_t v) { return static_cast<int16_t>(std::clamp<int>(v, 0, 255)); }
		// High half of the signed product of two words.
		inline int16_t MulHi(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t(a) * int32_t(b)) >> 16); }
		// Texture modulation: floor(c * t / 16384).
		inline int16_t Mul(int16_t c, int16_t t) { return MulHi(c, W(t << 2)); }

		// Byte offset of lane i from its group's address.
		constexpr uint32_t LaneOffset(int i) { return (i & 1) * 4 + ((i >> 1) & 1) * 16 + (i >> 2) * 32; }

		// Lane i is all ones in the left mask of skip k when i < k, in the
		// right mask of r (-N < r <= 0) when i >= N + r.
		inline void LaneMask(uint32_t* m, int skip, int r)
		{
			for (int i = 0; i < N; i++)
				m[i] = (i < skip || i >= N + r) ? 0xFFFFFFFFu : 0;
		}

#if BRONTAL_VECTOR_ISA >= 2
		inline uint32_t FrameMask(const GSScanlineParams& p, int) { return p.frameMask; }
		inline uint32_t DepthMask(const GSScanlineParams& p, int) { return p.depthMask; }
		inline uint32_t FogRB(const GSScanlineParams& p, int) { return p.fogColourRB; }
		inline uint32_t FogGA(const GSScanlineParams& p, int) { return p.fogColourGA; }
		inline uint32_t SpriteZ(const GSScanlineLocalData& l, int) { return l.spriteConst.z; }
		inline uint16_t SpriteF(const GSScanlineLocalData& l, int) { return static_cast<uint16_t>(l.spriteConst.f); }
		inline double ZStep(const GSScanlineLocalData& l) { return l.groupStep.z; }
		inline uint16_t FStep(const GSScanlineLocalData& l) { return static_cast<uint16_t>(l.groupStep.f); }
		inline uint32_t CStep(const GSScanlineLocalData& l, int k) { return l.groupStep.c[k]; }
		inline int16_t DitherWord(const int16_t* row, int i, int w) { return row[2 * (i & 3) + w]; }
		inline int StepI(const GSScanlineLocalData& l, int k) { return l.groupStep.stq.i[k]; }
		inline float StepF(const GSScanlineLocalData& l, int k) { return l.groupStep.stq.f[k]; }
#else
		inline uint32_t FrameMask(const GSScanlineParams& p, int i) { return p.frameMask[i]; }
		inline uint32_t DepthMask(const GSScanlineParams& p, int i) { return p.depthMask[i]; }
		inline uint32_t FogRB(const GSScanlineParams& p, int i) { return p.fogColourRB[i]; }
		inline uint32_t FogGA(const GSScanlineParams& p, int i) { return p.fogColourGA[i]; }
		inline uint32_t SpriteZ(const GSScanlineLocalData& l, int i) { return l.spriteConst.z[i]; }
		inline uint16_t SpriteF(const GSScanlineLocalData& l, int i) { return static_cast<uint16_t>(l.spriteConst.f[2 * i]); }
		inline double ZStep(const GSScanlineLocalData& l) { return l.groupStep.z[0]; }
		inline uint16_t FStep(const GSScanlineLocalData& l) { return static_cast<uint16_t>(l.groupStep.f[0]); }
		inline uint32_t CStep(const GSScanlineLocalData& l, int k)
		{
			uint32_t v;
			std::memcpy(&v, &l.groupStep.c[2 * k], 4);
			return v;
		}
		inline int16_t DitherWord(const int16_t* row, int i, int w) { return row[2 * i + w]; }
		inline int StepI(const GSScanlineLocalData& l, int k) { return l.groupStep.stq.i[k]; }
		inline float StepF(const GSScanlineLocalData& l, int k) { return l.groupStep.stq.f[k]; }
#endif

		// Never fused: every copy computes the level alike.
		inline float MulAdd(float a, float b, float c) { return a * b + c; }

		struct Colour
		{
			int16_t r[N], g[N], b[N], a[N];
		};

		struct Span
		{
			GSScanlineKey key;
			const GSScanlineParams* p;
			const GSScanlineLocalData* l;
			int top;
			uint32_t tm[N] = {};
			const GSScanlineOffsets* row;
			const GSScanlineOffsets* col;
			double z[N] = {};
			uint32_t zconst = 0;
			uint16_t fog[N] = {};
			int32_t si[N] = {}, ti[N] = {};
			float sf[N] = {}, tf[N] = {}, qf[N] = {};
			uint16_t vf0 = 0;
			Colour c = {};
			uint16_t coverage = 0;
			// Destination colour and factor persist across groups that do not form them.
			Colour dst = {};
			int16_t factor[N] = {};
			uint32_t fd[N] = {};
		};

		inline int16_t Wrap(int16_t c, int16_t lo, int16_t hi, uint16_t mask)
		{
			if (mask == 0xFFFF)
				return W((c & lo) | hi);
			return std::min(std::max(c, lo), hi);
		}

		struct LevelInput
		{
			int32_t u[N], v[N];
			uint32_t level[N];
			int16_t loU[N], loV[N], hiU[N], hiV[N];
		};

		// Wrap, fetch and bilinear filter of one level.
		void FetchLevel(const Span& s, const LevelInput& in, bool spriteRow, Colour& out)
		{
			const GSScanlineKey& k = s.key;
			const GSScanlineParams& p = *s.p;
			const uint32_t pitchShift = static_cast<uint32_t>(k.tw) + 3;
			for (int i = 0; i < N; i++)
			{
				const uint16_t mu = p.uvWrapMask[i & 3];
				const uint16_t mv = p.uvWrapMask[4 + (i & 3)];
				const int16_t x = W(in.u[i] >> 16);
				const int16_t y = W(in.v[i] >> 16);
				const int16_t x0 = Wrap(x, in.loU[i], in.hiU[i], mu);
				const int16_t y0 = Wrap(y, in.loV[i], in.hiV[i], mv);
				const uint8_t* image = static_cast<const uint8_t*>(p.textureLevels[in.level[i]]);
				auto texel = [&](int16_t tx, int16_t ty) {
					const uint32_t addr = uint32_t(uint16_t(tx)) + (uint32_t(uint16_t(ty)) << pitchShift);
					if (k.tlu)
						return p.palette[image[addr]];
					return ByteOrder::ReadLE32(image + 4 * size_t(addr));
				};
				auto split = [](uint32_t t, int16_t* w) {
					w[0] = W(t & 0xFF);
					w[1] = W((t >> 8) & 0xFF);
					w[2] = W((t >> 16) & 0xFF);
					w[3] = W(t >> 24);
				};
				int16_t c00[4];
				split(texel(x0, y0), c00);
				if (k.ltf)
				{
					const int16_t uf = W((in.u[i] & 0xFFFF) >> 12);
					const int16_t vf = spriteRow ? W(s.vf0) : W((in.v[i] & 0xFFFF) >> 12);
					const int16_t x1 = Wrap(W(x + 1), in.loU[i], in.hiU[i], mu);
					const int16_t y1 = Wrap(W(y + 1), in.loV[i], in.hiV[i], mv);
					int16_t c01[4], c10[4], c11[4];
					split(texel(x1, y0), c01);
					split(texel(x0, y1), c10);
					split(texel(x1, y1), c11);
					auto lerp = [](int16_t a, int16_t b, int16_t f) { return W(a + (W(W(b - a) * f) >> 4)); };
					for (int w = 0; w < 4; w++)
					{
						const int16_t t = lerp(c00[w], c01[w], uf);
						const int16_t b = lerp(c10[w], c11[w], uf);
						c00[w] = lerp(t, b, vf);
					}
				}
				out.r[i] = c00[0];
				out.g[i] = c00[1];
				out.b[i] = c00[2];
				out.a[i] = c00[3];
			}
		}

		void SampleTexture(const Span& s, Colour& t)
		{
			const GSScanlineKey& k = s.key;
			const GSScanlineParams& p = *s.p;
			const GSScanlineLocalData& l = *s.l;
			LevelInput in;
			for (int i = 0; i < N; i++)
			{
				if (k.fst)
				{
					in.u[i] = s.si[i];
					in.v[i] = s.ti[i];
				}
				else
				{
					in.u[i] = TruncF(s.sf[i] / s.qf[i]);
					in.v[i] = TruncF(s.tf[i] / s.qf[i]);
				}
			}
			if (!k.mmin)
			{
				for (int i = 0; i < N; i++)
				{
					in.level[i] = 0;
					in.loU[i] = p.uvMin[i & 3];
					in.loV[i] = p.uvMin[4 + (i & 3)];
					in.hiU[i] = p.uvMax[i & 3];
					in.hiV[i] = p.uvMax[4 + (i & 3)];
					if (k.ltf && !k.fst)
					{
						in.u[i] -= 0x8000;
						in.v[i] -= 0x8000;
					}
				}
				FetchLevel(s, in, k.prim == 3, t);
				return;
			}

			uint16_t frac[N];
			for (int i = 0; i < N; i++)
			{
				if (k.lcm)
				{
					in.level[i] = static_cast<uint32_t>(p.lodLevel[i]);
					in.loU[i] = W(l.lodUvMin[i & 3]);
					in.loV[i] = W(l.lodUvMin[4 + (i & 3)]);
					in.hiU[i] = W(l.lodUvMax[i & 3]);
					in.hiV[i] = W(l.lodUvMax[4 + (i & 3)]);
					frac[i] = p.lodFraction[2 * i];
				}
				else
				{
					uint32_t qb;
					std::memcpy(&qb, &s.qf[i], 4);
					const uint32_t mb = (qb & 0x007FFFFF) | 0x3F800000;
					float m;
					std::memcpy(&m, &mb, 4);
					const float e = static_cast<float>(static_cast<int32_t>((qb << 1) >> 24) - 127);
					constexpr float c0 = 0.204446f, c1 = -1.0491306f, c2 = 2.2833028f;
					const float log2q = (MulAdd(c0, m, c1) * m + c2) * (m - 1.0f) + e;
					float lod = MulAdd(log2q, p.lodScale[i], p.lodBias[i]);
					lod = _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(lod), _mm_setzero_ps()), _mm_set_ss(p.maxLod[i])));
					int32_t li = RoundF(lod);
					if (k.mmin == 1)
						li += 0x8000;
					in.level[i] = static_cast<uint32_t>(li) >> 16;
					frac[i] = static_cast<uint16_t>(li & 0xFFFF);
					in.loU[i] = W(Srl16(p.uvMinMax[0], in.level[i]));
					in.loV[i] = W(Srl16(p.uvMinMax[1], in.level[i]));
					in.hiU[i] = W(Srl16(p.uvMinMax[2], in.level[i]));
					in.hiV[i] = W(Srl16(p.uvMinMax[3], in.level[i]));
				}
				in.u[i] = Sra32(in.u[i], in.level[i]);
				in.v[i] = Sra32(in.v[i], in.level[i]);
			}
			LevelInput second = in;
			if (k.ltf)
			{
				for (int i = 0; i < N; i++)
				{
					in.u[i] -= 0x8000;
					in.v[i] -= 0x8000;
				}
			}
			FetchLevel(s, in, false, t);
			if (k.mmin != 2)
				return;

			for (int i = 0; i < N; i++)
			{
				second.level[i] += 1;
				second.u[i] >>= 1;
				second.v[i] >>= 1;
				second.loU[i] = W(uint16_t(second.loU[i]) >> 1);
				second.loV[i] = W(uint16_t(second.loV[i]) >> 1);
				second.hiU[i] = W(uint16_t(second.hiU[i]) >> 1);
				second.hiV[i] = W(uint16_t(second.hiV[i]) >> 1);
				if (k.ltf)
				{
					second.u[i] -= 0x8000;
					second.v[i] -= 0x8000;
				}
			}
			Colour t2;
			FetchLevel(s, second, false, t2);
			for (int i = 0; i < N; i++)
			{
				const int16_t f = W(frac[i] >> 1);
				auto mix = [f](int16_t a, int16_t b) { return W(a + MulHi(W((b - a) << 1), f)); };
				t.r[i] = mix(t.r[i], t2.r[i]);
				t.g[i] = mix(t.g[i], t2.g[i]);
				t.b[i] = mix(t.b[i], t2.b[i]);
				t.a[i] = mix(t.a[i], t2.a[i]);
			}
		}

		bool AllDisabled(const uint32_t* m)
		{
			for (int i = 0; i < N; i++)
				if (m[i] != 0xFFFFFFFFu)
					return false;
			return true;
		}

		// The depth of each lane as the draw writes it.
		void SourceDepth(const Span& s, uint32_t* zs)
		{
			const GSScanlineKey& k = s.key;
			const bool sprite = k.prim == 3;
			for (int i = 0; i < N; i++)
			{
				uint32_t v;
				if (sprite)
					v = SpriteZ(*s.l, i);
				else if (k.zequal)
					v = s.zconst;
				else if (k.zoverflow)
					v = static_cast<uint32_t>(RoundD(s.z[i] + (-2147483648.0 - 1048575.0 / 2097152.0))) + 0x80000000u;
				else
					v = static_cast<uint32_t>(TruncD(s.z[i]));
				if (!sprite && k.zclamp)
					v = std::min(v, 0xFFFFFFFFu >> (8 * k.zpsm));
				zs[i] = v;
			}
		}

		// Reads the depth buffer and disables the lanes that fail the test;
		// false when none is left.
		bool TestDepth(Span& s, const uint32_t* zs, const uint8_t* zbase, uint32_t* zd)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				// A 16-bit pixel alone: the word after it belongs to another row,
				// which another rasterizer thread may be drawing.
				zd[i] = k.zpsm == 2 ? ByteOrder::ReadLE16(zbase + LaneOffset(i)) : ByteOrder::ReadLE32(zbase + LaneOffset(i));
				bool pass;
				if (k.zpsm == 0)
					pass = k.ztst == 2 ? zs[i] >= zd[i] : k.ztst == 3 ? zs[i] > zd[i] : true;
				else
				{
					const int32_t a = static_cast<int32_t>(zs[i]);
					const int32_t b = static_cast<int32_t>(k.zpsm == 1 ? zd[i] & 0x00FFFFFF : k.zpsm == 2 ? zd[i] & 0xFFFF : zd[i]);
					pass = k.ztst == 2 ? a >= b : k.ztst == 3 ? a > b : true;
				}
				if (!pass)
					s.tm[i] = 0xFFFFFFFFu;
			}
			return !AllDisabled(s.tm);
		}

		// The texture function's alpha (and green, which shares its word), and coverage.
		void TextureFunctionAlpha(const Span& s, const Colour& t, Colour& c)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				const int16_t ca = W(uint16_t(c.a[i]) >> 7);
				switch (k.tfx)
				{
					case 0:
						c.g[i] = Sat8(Mul(s.c.g[i], t.g[i]));
						c.a[i] = k.tcc ? Sat8(Mul(s.c.a[i], t.a[i])) : ca;
						break;
					case 1:
						c.g[i] = t.g[i];
						c.a[i] = k.tcc ? t.a[i] : ca;
						break;
					case 2:
						c.g[i] = t.g[i];
						c.a[i] = k.tcc ? W(std::min(255, ca + t.a[i])) : ca;
						break;
					case 3:
						c.g[i] = t.g[i];
						c.a[i] = k.tcc ? t.a[i] : ca;
						break;
					default:
						if (k.iip)
						{
							c.g[i] = W(uint16_t(c.g[i]) >> 7);
							c.a[i] = ca;
						}
						break;
				}
				if (k.aa1)
				{
					const int16_t cov = k.edge ? W(s.coverage) : 128;
					if (!k.abe || c.a[i] == 128)
						c.a[i] = cov;
				}
			}
		}

		// What the frame and depth writes keep of the buffers.
		struct WriteMasks
		{
			uint32_t fm[N] = {}, zm[N] = {};
		};

		// Failing lanes lose what the fail mode says; false when the test
		// disables every lane.
		bool TestAlpha(Span& s, const Colour& c, WriteMasks& m)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				const int32_t a = c.a[i];
				const int32_t ref = s.p->alphaRef[i & 3];
				bool fail;
				switch (k.atst)
				{
					case 0: fail = true; break;
					case 2:
					case 3: fail = a > ref; break;
					case 4: fail = a != ref; break;
					case 5:
					case 6: fail = a < ref; break;
					default: fail = a == ref; break;
				}
				if (!fail)
					continue;
				switch (k.afail)
				{
					case 0: s.tm[i] = 0xFFFFFFFFu; break;
					case 1: m.zm[i] = 0xFFFFFFFFu; break;
					case 2: m.fm[i] = 0xFFFFFFFFu; break;
					default:
						m.zm[i] = 0xFFFFFFFFu;
						m.fm[i] |= 0xFF000000u;
						break;
				}
			}
			return !(k.afail == 0 && AllDisabled(s.tm));
		}

		// The texture function's red and blue (green too where the function
		// adds the highlight), then fog.
		void TextureFunctionColour(const Span& s, const Colour& t, Colour& c)
		{
			const GSScanlineKey& k = s.key;
			const GSScanlineParams& p = *s.p;
			for (int i = 0; i < N; i++)
			{
				const int16_t h = W(uint16_t(s.c.a[i]) >> 7);
				switch (k.tfx)
				{
					case 0:
						c.r[i] = Sat8(Mul(s.c.r[i], t.r[i]));
						c.b[i] = Sat8(Mul(s.c.b[i], t.b[i]));
						break;
					case 1:
						c.r[i] = t.r[i];
						c.b[i] = t.b[i];
						break;
					case 2:
					case 3:
						c.r[i] = Sat8(W(Mul(s.c.r[i], t.r[i]) + h));
						c.g[i] = Sat8(W(Mul(s.c.g[i], t.g[i]) + h));
						c.b[i] = Sat8(W(Mul(s.c.b[i], t.b[i]) + h));
						break;
					default:
						if (k.iip)
						{
							c.r[i] = W(uint16_t(c.r[i]) >> 7);
							c.b[i] = W(uint16_t(c.b[i]) >> 7);
						}
						break;
				}
				if (k.fge)
				{
					const int16_t f = W(k.prim == 3 ? SpriteF(*s.l, i) : s.fog[i]);
					auto fog = [f](int16_t x, int16_t fc) { return W(fc + MulHi(W((x - fc) << 1), f)); };
					c.r[i] = fog(c.r[i], W(FogRB(p, i) & 0xFFFF));
					c.b[i] = fog(c.b[i], W(FogRB(p, i) >> 16));
					c.g[i] = fog(c.g[i], W(FogGA(p, i) & 0xFFFF));
				}
			}
		}

		// Disables the lanes whose destination alpha bit is not the one the test wants.
		bool TestDestinationAlpha(Span& s)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				const uint32_t bit = k.fpsm == 0 ? s.fd[i] >> 31 : (s.fd[i] >> 15) & 1;
				if (bit != k.datm)
					s.tm[i] = 0xFFFFFFFFu;
			}
			return !AllDisabled(s.tm);
		}

		// Whole pairs of 32-bit lanes where either lane writes: the values
		// already hold what the masks keep.
		void StorePairs(uint8_t* base, const uint32_t* v, const bool* write)
		{
			for (int i = 0; i < N; i += 2)
			{
				if (write[i] || write[i + 1])
				{
					ByteOrder::WriteLE32(base + LaneOffset(i), v[i]);
					ByteOrder::WriteLE32(base + LaneOffset(i + 1), v[i + 1]);
				}
			}
		}

		// The lanes that write, in a 32-, 24- or 16-bit format (0, 1, 2).
		void StoreLanes(uint8_t* base, const uint32_t* v, const bool* write, uint32_t format)
		{
			for (int i = 0; i < N; i++)
			{
				if (!write[i])
					continue;
				uint8_t* at = base + LaneOffset(i);
				if (format == 0)
					ByteOrder::WriteLE32(at, v[i]);
				else if (format == 1)
					ByteOrder::WriteLE32(at, (ByteOrder::ReadLE32(at) & 0xFF000000u) | (v[i] & 0x00FFFFFFu));
				else if (format == 2)
					ByteOrder::WriteLE16(at, static_cast<uint16_t>(v[i]));
			}
		}

		// Writes the depth of the lanes that write it; where the buffer was
		// read, pairs of lanes are written whole with the masked bytes kept.
		void WriteDepth(const Span& s, const uint32_t* zs, const uint32_t* zd, const uint32_t* zm, const bool* zwr,
			uint8_t* zbase)
		{
			const GSScanlineKey& k = s.key;
			if (k.ztest && k.zpsm <= 1)
			{
				uint32_t merged[N];
				for (int i = 0; i < N; i++)
				{
					uint32_t keep = 0;
					for (int b = 0; b < 4; b++)
						if (zm[i] & (0x80u << (8 * b)))
							keep |= 0xFFu << (8 * b);
					merged[i] = (zs[i] & ~keep) | (zd[i] & keep);
				}
				StorePairs(zbase, merged, zwr);
				return;
			}
			StoreLanes(zbase, zs, zwr, k.zpsm);
		}

		// The destination colour as the blend reads it.
		void UnpackDestination(Span& s)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				const uint32_t d = s.fd[i];
				if (k.fpsm <= 1)
				{
					s.dst.r[i] = W(d & 0xFF);
					s.dst.g[i] = W((d >> 8) & 0xFF);
					s.dst.b[i] = W((d >> 16) & 0xFF);
					s.dst.a[i] = W(d >> 24);
				}
				else if (k.fpsm == 2)
				{
					s.dst.r[i] = W((d & 0x1F) << 3);
					s.dst.g[i] = W((d & 0x3E0) >> 2);
					s.dst.b[i] = W(((d & 0x7C00) >> 10) << 3);
					s.dst.a[i] = (d & 0x8000) ? 128 : 0;
				}
			}
		}

		// (A - B) * C + D, per lane; PABE keeps the source where its alpha's top bit is clear.
		void Blend(Span& s, Colour& c)
		{
			const GSScanlineKey& k = s.key;
			const uint32_t A = k.blendA, B = k.blendB, C = k.blendC, D = k.blendD;
			const bool needDst = (A != B && (A == 1 || B == 1 || C == 1)) || D == 1;
			if (needDst)
				UnpackDestination(s);
			for (int i = 0; i < N; i++)
			{
				if (A != B)
				{
					// C = 3 names no factor: it blends by zero.
					s.factor[i] = C == 0 ? W(c.a[i] << 7) : C == 1 ? W(s.dst.a[i] << 7) : C == 2 ? W(s.p->alphaFix[2 * (i & 3)]) : 0;
				}
				const int16_t srcA = c.a[i];
				int16_t* src[4] = {&c.r[i], &c.g[i], &c.b[i], &c.a[i]};
				const int16_t dst[4] = {s.dst.r[i], s.dst.g[i], s.dst.b[i], s.dst.a[i]};
				int16_t out[4];
				for (int w = 0; w < 4; w++)
				{
					const int16_t sv = *src[w];
					auto term = [&](uint32_t op, bool isB) -> int16_t {
						if (op == 0)
							return sv;
						if (op == 1)
							return dst[w];
						if (op == 3 && !isB)
							return sv;
						return 0;
					};
					if (A == B)
						out[w] = D == 0 || D == 3 ? sv : D == 1 ? dst[w] : 0;
					else
					{
						int16_t v = W(term(A, false) - term(B, true));
						if (!(k.fpsm == 1 && C == 1))
							v = MulHi(W(v << 2), s.factor[i]);
						const int16_t dterm = D == 0 ? sv : D == 1 ? dst[w] : 0;
						out[w] = W(v + dterm);
					}
				}
				const bool take = !k.pabe || (srcA & 0x80);
				if (take)
				{
					c.r[i] = out[0];
					c.g[i] = out[1];
					c.b[i] = out[2];
				}
				c.a[i] = (k.fpsm == 1 && !k.pabe) ? out[3] : srcA;
			}
		}

		void Dither(const Span& s, Colour& c)
		{
			const int16_t* rbRow = s.p->ditherRows + 16 * (s.top & 3);
			const int16_t* gaRow = rbRow + 8;
			for (int i = 0; i < N; i++)
			{
				c.r[i] = W(c.r[i] + DitherWord(rbRow, i, 0));
				c.b[i] = W(c.b[i] + DitherWord(rbRow, i, 1));
				c.g[i] = W(c.g[i] + DitherWord(gaRow, i, 0));
				c.a[i] = W(c.a[i] + DitherWord(gaRow, i, 1));
			}
		}

		// The colour in the frame's format, the masked bits from the frame.
		void PackColour(const Span& s, const Colour& c, const uint32_t* fm, uint32_t* X)
		{
			const GSScanlineKey& k = s.key;
			for (int i = 0; i < N; i++)
			{
				int16_t w[4] = {c.r[i], c.g[i], c.b[i], c.a[i]};
				uint32_t x = 0;
				for (int j = 0; j < 4; j++)
				{
					if (!k.cclamp)
						w[j] = W(w[j] & 0xFF);
					x |= uint32_t(Sat8(w[j])) << (8 * j);
				}
				if (k.fba && k.fpsm != 1)
					x |= 0x80000000u;
				if (k.fpsm == 2)
					x = ((x & 0x8000F800u) >> 16) | ((x & 0x00F800F8u) >> 9) | ((x & 0x8000F800u) >> 6) | ((x & 0x00F800F8u) >> 3);
				if (k.rfb)
					x = (x & ~fm[i]) | (s.fd[i] & fm[i]);
				X[i] = x;
			}
		}

		void WriteFrame(const Span& s, const uint32_t* X, const bool* fw, uint8_t* fbase)
		{
			const GSScanlineKey& k = s.key;
			if (k.rfb && k.fpsm <= 1)
				StorePairs(fbase, X, fw);
			else
				StoreLanes(fbase, X, fw, k.fpsm);
		}

		// One group of the span; returns early where a test disables every lane.
		void DrawGroup(Span& s)
		{
			const GSScanlineKey k = s.key;
			const GSScanlineParams& p = *s.p;
			const bool fb = k.fb() != 0;
			uint8_t* const mem = p.localMemory;

			uint32_t zs[N] = {}, zd[N] = {};
			if (k.zb())
				SourceDepth(s, zs);
			const uint32_t za = (s.row->depth + s.col->depth) & 0x1FFFFF;
			uint8_t* const zbase = mem + 2 * size_t(za);
			if (k.ztest && !TestDepth(s, zs, zbase, zd))
				return;

			Colour t = {};
			if (fb && k.tfx != 4)
				SampleTexture(s, t);
			Colour c = s.c;
			if (fb)
				TextureFunctionAlpha(s, t, c);

			WriteMasks m;
			for (int i = 0; i < N; i++)
			{
				if (k.fwrite)
					m.fm[i] = FrameMask(p, i);
				if (k.zw)
					m.zm[i] = DepthMask(p, i);
			}
			const bool atest = k.afail == 0 || (k.afail == 1 && k.zw) || (k.afail == 2 && k.fwrite) || (k.afail == 3 && (k.zw || k.fpsm != 1));
			if (atest && k.atst != 1 && !TestAlpha(s, c, m))
				return;
			if (k.fwrite)
				TextureFunctionColour(s, t, c);

			const uint32_t fa = (s.row->frame + s.col->frame) & 0x1FFFFF;
			uint8_t* const fbase = mem + 2 * size_t(fa);
			if (fb && k.rfb)
			{
				for (int i = 0; i < N; i++)
					s.fd[i] = k.fpsm == 2 ? ByteOrder::ReadLE16(fbase + LaneOffset(i)) : ByteOrder::ReadLE32(fbase + LaneOffset(i));
			}
			if (k.date && (k.fpsm == 0 || k.fpsm == 2) && !TestDestinationAlpha(s))
				return;

			// Lanes a test disabled write nothing.
			bool fw[N], zwr[N];
			for (int i = 0; i < N; i++)
			{
				if (!k.notest)
				{
					if (k.fwrite)
						m.fm[i] |= s.tm[i];
					if (k.zw)
						m.zm[i] |= s.tm[i];
				}
				fw[i] = k.notest || m.fm[i] != 0xFFFFFFFFu;
				zwr[i] = k.notest || m.zm[i] != 0xFFFFFFFFu;
			}
			if (k.zw)
				WriteDepth(s, zs, zd, m.zm, zwr, zbase);
			if (!k.fwrite)
				return;

			if (k.abe || k.aa1)
				Blend(s, c);
			if (k.fpsm == 2 && k.dthe)
				Dither(s, c);
			uint32_t X[N];
			PackColour(s, c, m.fm, X);
			WriteFrame(s, X, fw, fbase);
		}
	} // namespace

	GSDrawScanline::GSDrawScanline()
	{
		// A second pipeline (the hardware renderer's software path) must not
		// wipe the routines of one that is still alive.
		if (GSScanlineCodeArea::AddPipeline() == 0)
			GSScanlineCodeArea::Reset();
		BRONTAL_ASSERT(GSScanlineCodeArea::Current() != nullptr, "no code area for the software renderer");
	}

	GSDrawScanline::~GSDrawScanline()
	{
		GSScanlineCodeArea::RemovePipeline();
		if (const size_t used = GSScanlineCodeArea::UsedSize())
			Log::DevInfoFmt("SW JIT generated {} bytes of code", used);
	}

	bool GSDrawScanline::SelectDrawFunctions(GSScanlineParams& params)
	{
		const GSScanlineKey key(params.key);
		GSDrawScanlinePtr span = m_drawScanline.Find(key.key);
		if (!span)
			return false;
		params.drawScanline = reinterpret_cast<void*>(span);
		if (key.aa1)
		{
			GSDrawScanlinePtr edge = m_drawScanline.Find(key.EdgeKey());
			if (!edge)
				return false;
			params.drawEdge = reinterpret_cast<void*>(edge);
		}
		else
			params.drawEdge = nullptr;
		GSSetupPrimPtr setup = m_setupPrim.Find(key.SetupPrimKey());
		params.setupPrim = reinterpret_cast<void*>(setup);
		return setup != nullptr;
	}

	void GSDrawScanline::ResetCodeCache()
	{
		Log::WarningFmt("GS Software JIT cache overflow, resetting.");
		m_setupPrim.ClearCode();
		m_drawScanline.ClearCode();
		GSScanlineCodeArea::Reset();
	}

	void GSDrawScanline::PrepareLocalData(const GSScanlineParams& params, GSScanlineLocalData& local)
	{
		local.params = &params;
		const GSScanlineKey key(params.key);
		if (!key.lcm || !key.mmin)
			return;
		const uint32_t level = static_cast<uint32_t>(params.lodLevel[0]);
		uint16_t w[4];
		for (int j = 0; j < 4; j++)
			w[j] = Srl16(params.uvMinMax[j], level);
		for (size_t i = 0; i < std::size(local.lodUvMin); i++)
		{
			const bool v = (i & 7) >= 4;
			local.lodUvMin[i] = v ? w[1] : w[0];
			local.lodUvMax[i] = v ? w[3] : w[2];
		}
	}

	void GSDrawScanline::CDrawScanline(int pixels, int left, int top, const GSVertexSW& v, GSScanlineLocalData& local)
	{
		CDrawScanlineKeyed(pixels, left, top, v, local, local.params->key);
	}

	void GSDrawScanline::CDrawScanlineKeyed(int pixels, int left, int top, const GSVertexSW& v, GSScanlineLocalData& local, uint64_t key)
	{
		if (g_gsCountReferenceSpans.load(std::memory_order_relaxed))
			g_gsReferenceSpanEntries.fetch_add(1, std::memory_order_relaxed);
		Span s;
		s.p = local.params;
		s.l = &local;
		s.key = GSScanlineKey(key);
		s.top = top;
		const GSScanlineKey k = s.key;
		const GSScanlineParams& p = *s.p;

		int skip = 0;
		if (!k.notest)
		{
			skip = left & (N - 1);
			pixels += skip;
			LaneMask(s.tm, skip, std::min(pixels - N, 0));
		}
		int steps = pixels - N;
		s.row = &p.rowOffsets[top];
		s.col = p.columnOffsets + (kWide ? (left & ~7) >> 2 : left >> 2);

		const auto& ls = local.laneStart[skip];
		const bool sprite = k.prim == 3;
		if (!sprite)
		{
			if (k.fwrite && k.fge)
			{
				const uint16_t f = static_cast<uint16_t>(TruncF(v.stqf[3]));
				for (int i = 0; i < N; i++)
					s.fog[i] = static_cast<uint16_t>(f + ls.f[2 * i]);
			}
			if (k.zb())
			{
				if (k.zequal)
					s.zconst = static_cast<uint32_t>(TruncD64(v.z));
				else
					for (int i = 0; i < N; i++)
						s.z[i] = v.z + static_cast<double>(ls.z[i]);
			}
		}
		if (k.fb())
		{
			if (k.edge)
			{
				uint32_t cov;
				std::memcpy(&cov, &v.x, 4);
				s.coverage = static_cast<uint16_t>((cov & 0xFFFF) >> 9);
			}
			if (k.tfx != 4)
			{
				for (int i = 0; i < N; i++)
				{
					if (k.fst)
					{
						s.si[i] = static_cast<int32_t>(uint32_t(TruncF(v.stqf[0])) + uint32_t(ls.s.i[i]));
						s.ti[i] = TruncF(v.stqf[1]);
						if (!(sprite && !k.mmin))
							s.ti[i] = static_cast<int32_t>(uint32_t(s.ti[i]) + uint32_t(ls.t.i[i]));
					}
					else
					{
						s.sf[i] = v.stqf[0] + ls.s.f[i];
						s.tf[i] = v.stqf[1] + ls.t.f[i];
						s.qf[i] = v.stqf[2] + ls.q[i];
					}
				}
				if (k.fst && sprite && !k.mmin && k.ltf)
					s.vf0 = static_cast<uint16_t>((uint32_t(s.ti[0]) & 0xFFFF) >> 12);
			}
			if (!(k.tfx == 1 && k.tcc))
			{
				for (int i = 0; i < N; i++)
				{
					if (k.iip)
					{
						s.c.r[i] = W(TruncF(v.colour[0]) + ls.rb[2 * i]);
						s.c.b[i] = W(TruncF(v.colour[2]) + ls.rb[2 * i + 1]);
						s.c.g[i] = W(TruncF(v.colour[1]) + ls.ga[2 * i]);
						s.c.a[i] = W(TruncF(v.colour[3]) + ls.ga[2 * i + 1]);
					}
					else
					{
						s.c.r[i] = local.flatColour.rb[2 * i];
						s.c.b[i] = local.flatColour.rb[2 * i + 1];
						s.c.g[i] = local.flatColour.ga[2 * i];
						s.c.a[i] = local.flatColour.ga[2 * i + 1];
					}
				}
			}
		}

		// The step of each attribute. Eight lanes are two groups of four that
		// step as the 4-lane copies do: the lower half follows the upper, and the
		// upper steps once more.
		const double zStep = ZStep(local);
		const uint16_t fStep = FStep(local);
		const uint32_t rbStep = CStep(local, 0), gaStep = CStep(local, 1);
		auto colourStep = [](int16_t x, uint32_t d) { return std::max<int16_t>(W(x + int16_t(d)), 0); };
		auto stepLanes = [&](int from, int to, int src) {
			for (int i = from; i < to; i++)
			{
				const int j = i + src;
				if (!sprite)
				{
					if (k.zb() && !k.zequal)
						s.z[i] = s.z[j] + zStep;
					if (k.fwrite && k.fge)
						s.fog[i] = static_cast<uint16_t>(s.fog[j] + fStep);
				}
				if (k.fb() && k.tfx != 4)
				{
					if (k.fst)
					{
						s.si[i] = static_cast<int32_t>(uint32_t(s.si[j]) + uint32_t(StepI(local, 0)));
						if (!(sprite && !k.mmin))
							s.ti[i] = static_cast<int32_t>(uint32_t(s.ti[j]) + uint32_t(StepI(local, 1)));
					}
					else
					{
						s.sf[i] = s.sf[j] + StepF(local, 0);
						s.tf[i] = s.tf[j] + StepF(local, 1);
						s.qf[i] = s.qf[j] + StepF(local, 2);
					}
				}
				if (k.iip && !(k.tfx == 1 && k.tcc))
				{
					s.c.r[i] = colourStep(s.c.r[j], rbStep);
					s.c.b[i] = colourStep(s.c.b[j], rbStep >> 16);
					s.c.g[i] = colourStep(s.c.g[j], gaStep);
					s.c.a[i] = colourStep(s.c.a[j], gaStep >> 16);
				}
			}
		};
		// A span starting in the lower half has its upper half one step on.
		if (kWide && skip < 4)
			stepLanes(4, 8, -4);

		for (;;)
		{
			DrawGroup(s);

			if (k.edge || steps <= 0)
				return;
			s.col += N / 4;
			steps -= N;
			if (kWide)
			{
				stepLanes(0, 4, 4);
				stepLanes(4, 8, -4);
			}
			else
				stepLanes(0, 4, 0);
			if (!k.notest)
				LaneMask(s.tm, 0, std::min(steps, 0));
		}
	}

	void GSDrawScanline::FillRect(int left, int top, int right, int bottom, const GSVertexSW& v, const GSScanlineLocalData& local)
	{
		const GSScanlineParams& p = *local.params;
		const GSScanlineKey k(p.key);
		uint8_t* const mem = p.localMemory;

		auto fill = [&](const uint64_t* desc, uint32_t value, uint32_t mask32, bool half) {
			GSScanlineAddressing a;
			std::memcpy(&a, desc, sizeof(a));
			const uint32_t mask = half ? mask32 & 0xFFFF : mask32;
			const uint32_t val = half ? value & 0xFFFF : value;
			const size_t esize = half ? 2 : 4;
			auto pixel = [&](int x, int y) {
				uint8_t* at = mem + esize * size_t(a.Element(x, y));
				if (half)
				{
					uint16_t old = 0;
					if (mask)
						std::memcpy(&old, at, 2);
					ByteOrder::WriteLE16(at, static_cast<uint16_t>((val & ~mask) | (old & mask)));
				}
				else
					ByteOrder::WriteLE32(at, mask ? (val & ~mask) | (ByteOrder::ReadLE32(at) & mask) : val);
			};
			const int bw = half ? 16 : 8;
			const int il = (left + bw - 1) & ~(bw - 1), ir = right & ~(bw - 1);
			const int it = (top + 7) & ~7, ib = bottom & ~7;
			if (il >= ir || it >= ib)
			{
				for (int y = top; y < bottom; y++)
					for (int x = left; x < right; x++)
						pixel(x, y);
				return;
			}
			for (int y = top; y < it; y++)
				for (int x = left; x < right; x++)
					pixel(x, y);
			for (int y = ib; y < bottom; y++)
				for (int x = left; x < right; x++)
					pixel(x, y);
			for (int y = it; y < ib; y++)
			{
				for (int x = left; x < il; x++)
					pixel(x, y);
				for (int x = ir; x < right; x++)
					pixel(x, y);
			}
			const uint32_t rep = half ? val * 0x10001u : val;
			const uint32_t mrep = half ? mask * 0x10001u : mask;
			for (int y = it; y < ib; y += 8)
			{
				for (int x = il; x < ir; x += bw)
				{
					uint8_t* block = mem + esize * size_t(a.Element(x, y));
#if BRONTAL_VECTOR_ISA >= 2
					const __m256i vv = _mm256_set1_epi32(static_cast<int>(rep));
					const __m256i mm = _mm256_set1_epi32(static_cast<int>(mrep));
					for (int j = 0; j < 256; j += 32)
					{
						__m256i* q = reinterpret_cast<__m256i*>(block + j);
						if (mask)
							_mm256_storeu_si256(q, _mm256_or_si256(_mm256_andnot_si256(mm, vv), _mm256_and_si256(_mm256_loadu_si256(q), mm)));
						else
							_mm256_storeu_si256(q, vv);
					}
#else
					const __m128i vv = _mm_set1_epi32(static_cast<int>(rep));
					const __m128i mm = _mm_set1_epi32(static_cast<int>(mrep));
#if BRONTAL_VECTOR_ISA >= 1
					if (!mask)
					{
						const __m256i wide = _mm256_set1_epi32(static_cast<int>(rep));
						for (int j = 0; j < 256; j += 32)
							_mm256_storeu_si256(reinterpret_cast<__m256i*>(block + j), wide);
						continue;
					}
#endif
					for (int j = 0; j < 256; j += 16)
					{
						__m128i* q = reinterpret_cast<__m128i*>(block + j);
						if (mask)
							_mm_storeu_si128(q, _mm_or_si128(_mm_andnot_si128(mm, vv), _mm_and_si128(_mm_loadu_si128(q), mm)));
						else
							_mm_storeu_si128(q, vv);
					}
#endif
				}
			}
		};

		const uint32_t zmask = DepthMask(p, 0);
		if (zmask != 0xFFFFFFFFu)
			fill(p.depthAddressing, v.stqu[3], zmask, k.zpsm == 2);

		const uint32_t fmask = FrameMask(p, 0);
		if (fmask != 0xFFFFFFFFu)
		{
			uint32_t col = 0;
			for (int j = 0; j < 4; j++)
				col |= std::min(static_cast<uint32_t>(TruncF(v.colour[j])) >> 7, 255u) << (8 * j);
			if (k.fba)
				col |= 0x80000000u;
			if (k.fpsm == 2)
				col = ((col & 0xFF) >> 3) | (((col >> 8) & 0xFF) >> 3) << 5 | (((col >> 16) & 0xFF) >> 3) << 10 | ((col >> 31) << 15);
			fill(p.frameAddressing, col, fmask, k.fpsm == 2);
		}
	}
} // namespace BRONTAL_ISA_NAMESPACE
