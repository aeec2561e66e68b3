// Primitive rasterisation and the per-pixel pipeline of the CPU back end.
#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/GSCpuPixelRow.h"
#include "runtime/gs/GSNumeric.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <smmintrin.h>

using gsnum::clampInt;
using gsnum::saturateToInt32;
using gsnum::saturateToInt64;

// Copies of the record and its context, so that a copy of the whole state
// is the pixel loop's own: stores to GS memory cannot alias it.
struct GSCpuBackend::DrawState
{
	GSDrawRecord rec;
	GSContextRegs ctx;
	int64_t ox;
	int64_t oy;
	uint32_t frameBase;
	uint32_t frameWidth;
	uint32_t zBase;
	// TEST fields.
	bool ate;
	uint32_t atst, aref, afail;
	bool date, datm;
	uint32_t ztst;
	// ALPHA fields.
	uint32_t alphaA, alphaB, alphaC, alphaD, alphaFix;
	// CLAMP fields.
	uint32_t wms, wmt, minu, maxu, minv, maxv;
	// The texture format's reader, picked once a draw.
	GSCachedReadFn texRead;
	// Texel fetch with wrapping and conversion, picked once a draw.
	TexelFetch fetch;
	// The four texels of a bilinear footprint, picked once a draw.
	TexelQuad quad;
	// FOGCOL as lanes R, G, B (and 0).
	__m128i fogColour;
	// The CLAMP wraps as one form, lanes u, u, v, v: ((c AND and) OR or)
	// within [low, high].
	__m128i wrapAnd, wrapOr, wrapLow, wrapHigh;
	// COLCLAMP: clamp the blended colour to 0-255, else keep its low byte.
	bool clampColour = true;
	// DTHE on a 16-bit frame: DIMX's step for (y AND 3, x AND 3) is added to
	// R, G and B before the clamp.
	bool dither = false;
	int32_t dimx[4][4] = {};
};

namespace
{
	uint32_t bits(uint64_t v, int lo, int n) { return static_cast<uint32_t>((v >> lo) & ((1ull << n) - 1)); }

	uint32_t packRgba(int32_t r, int32_t g, int32_t b, int32_t a)
	{
		return static_cast<uint32_t>(r & 255) | (static_cast<uint32_t>(g & 255) << 8)
			| (static_cast<uint32_t>(b & 255) << 16) | (static_cast<uint32_t>(a & 255) << 24);
	}

	// 5:5:5:1 to RGBA8 without low-bit fill; bit 15 becomes alpha 0x80.
	uint32_t expand16(uint32_t c)
	{
		return ((c & 0x1F) << 3) | (((c >> 5) & 0x1F) << 11) | (((c >> 10) & 0x1F) << 19) | ((c & 0x8000) ? 0x80000000u : 0u);
	}

	uint32_t pack16(uint32_t rgba)
	{
		return ((rgba >> 3) & 0x1F) | (((rgba >> 11) & 0x1F) << 5) | (((rgba >> 19) & 0x1F) << 10)
			| ((rgba >> 16) & 0x8000);
	}

	bool is16Bit(uint32_t psm) { return psm == 0x02 || psm == 0x0A || psm == 0x32 || psm == 0x3A; }

	bool isIndexedTexture(uint32_t psm) { return psm == 0x13 || psm == 0x14 || psm == 0x1B || psm == 0x24 || psm == 0x2C; }

	// Texel and vertex colour (lanes R, G, B, A) combined by TFX and TCC, the
	// four channels at once with the integer steps of each; every lane stays
	// within 0-255.
	[[gnu::always_inline]] inline __m128i textureFunction(const GSContextRegs& c, uint32_t texel, __m128i cv)
	{
		const int32_t a = _mm_extract_epi32(cv, 3);
		const __m128i ct = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(texel)));
		const __m128i top = _mm_set1_epi32(255);
		const __m128i modulated = _mm_srai_epi32(_mm_mullo_epi32(ct, cv), 7);
		const int32_t at = static_cast<int32_t>(texel >> 24);
		__m128i out;
		int32_t oa = a;
		switch (c.tfx)
		{
		case 0:
			out = _mm_min_epi32(modulated, top);
			if (c.tcc)
				oa = _mm_extract_epi32(out, 3);
			break;
		case 1:
			out = ct;
			if (c.tcc)
				oa = at;
			break;
		default:
			out = _mm_min_epi32(_mm_add_epi32(modulated, _mm_set1_epi32(a)), top);
			if (c.tcc)
				oa = c.tfx == 2 ? std::min(255, a + at) : at;
			break;
		}
		return _mm_insert_epi32(out, oa, 3);
	}

	[[gnu::always_inline]] inline void applyFog(const GSDrawRecord& rec, int32_t fog, int32_t& r, int32_t& g, int32_t& b)
	{
		if (!rec.prim.fge)
			return;
		const int32_t f = fog;
		r = r * f / 256 + ((rec.fcr * (255 - f)) >> 8);
		g = g * f / 256 + ((rec.fcg * (255 - f)) >> 8);
		b = b * f / 256 + ((rec.fcb * (255 - f)) >> 8);
	}

	[[gnu::always_inline]] inline bool alphaPasses(uint32_t atst, uint32_t aref, int32_t a)
	{
		const int32_t ref = static_cast<int32_t>(aref);
		switch (atst)
		{
		case 0: return false;
		case 1: return true;
		case 2: return a < ref;
		case 3: return a <= ref;
		case 4: return a == ref;
		case 5: return a >= ref;
		case 6: return a > ref;
		default: return a != ref;
		}
	}

	// Texture coordinate wrap by CLAMP mode, truncated to 16 bits.
	[[gnu::always_inline]] inline int32_t wrapCoord(int32_t c, uint32_t mode, int32_t size, int32_t mn, int32_t mx)
	{
		int32_t r;
		switch (mode)
		{
		case 0: r = c & (size - 1); break;
		case 1: r = std::clamp(c, 0, size - 1); break;
		case 2: r = mn <= mx ? std::clamp(c, mn, mx) : mn; break;
		default: r = (c & mn) | mx; break;
		}
		return static_cast<int32_t>(static_cast<uint16_t>(r));
	}

	// wrapCoord's four modes as masks and bounds for one coordinate.
	struct Wrap
	{
		int32_t andMask = -1, orMask = 0;
		int32_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
	};
	inline Wrap wrapOf(uint32_t mode, int32_t size, int32_t mn, int32_t mx)
	{
		Wrap w;
		switch (mode)
		{
		case 0: w.andMask = size - 1; break;
		case 1:
			w.low = 0;
			w.high = size - 1;
			break;
		case 2:
			if (mn <= mx)
			{
				w.low = mn;
				w.high = mx;
			}
			else
			{
				w.andMask = 0;
				w.orMask = mn;
			}
			break;
		default:
			w.andMask = mn;
			w.orMask = mx;
			break;
		}
		return w;
	}

	// Each lane wrapped as wrapCoord wraps it.
	[[gnu::always_inline]] inline __m128i wrapLanes(__m128i c, __m128i andMask, __m128i orMask, __m128i low, __m128i high)
	{
		const __m128i r = _mm_min_epi32(_mm_max_epi32(_mm_or_si128(_mm_and_si128(c, andMask), orMask), low), high);
		return _mm_and_si128(r, _mm_set1_epi32(0xFFFF));
	}
} // namespace

namespace
{
	constexpr uint32_t kAnyPsm = 0xFFFFFFFFu;

	// Pixels of row y through the format tables, one call a read or write:
	// the plain path.
	struct PlainTarget
	{
		static constexpr uint32_t kFixedPsm = kAnyPsm;
		uint8_t* memory;
		const GSPixelReadFn* reads;
		const GSPixelWriteFn* writes;
		uint32_t psm, zpsm, frameBase, zBase, width, y;

		PlainTarget(uint8_t* m, const GSPixelReadFn* r, const GSPixelWriteFn* w, uint32_t framePsm, uint32_t depthPsm,
			uint32_t fb, uint32_t zb, uint32_t bw, uint32_t row)
			: memory(m), reads(r), writes(w), psm(framePsm), zpsm(depthPsm), frameBase(fb), zBase(zb), width(bw), y(row)
		{
		}
		uint32_t readFrame(uint32_t x) const { return reads[psm & 63](memory, frameBase, width, x, y); }
		uint32_t readDepth(uint32_t x) const { return reads[zpsm & 63](memory, zBase, width, x, y); }
		void writeFrame(uint32_t x, uint32_t v) const { writes[psm & 63](memory, frameBase, width, x, y, v); }
		void writeDepth(uint32_t x, uint32_t v) const { writes[zpsm & 63](memory, zBase, width, x, y, v); }
	};

	// Row y of a frame in format F and a depth buffer in format Z, each
	// worked out once: a pixel's address is then stepped from the row's.
	template <uint32_t F, uint32_t Z>
	struct RowTarget
	{
		static constexpr uint32_t kFixedPsm = F;
		uint8_t* memory;
		gsmem::PixelRow<F> frame;
		gsmem::PixelRow<Z> depth;

		RowTarget(uint8_t* m, const GSPixelReadFn*, const GSPixelWriteFn*, uint32_t, uint32_t, uint32_t frameBase,
			uint32_t zBase, uint32_t width, uint32_t y)
			: memory(m), frame(frameBase, width, y), depth(zBase, width, y)
		{
		}
		uint32_t readFrame(uint32_t x) const { return frame.read(memory, x); }
		uint32_t readDepth(uint32_t x) const { return depth.read(memory, x); }
		void writeFrame(uint32_t x, uint32_t v) const { frame.write(memory, x, v); }
		void writeDepth(uint32_t x, uint32_t v) const { depth.write(memory, x, v); }
	};

	// Colour lanes R, G, B, A from four channels.
	inline __m128i colourLanes(int32_t r, int32_t g, int32_t b, int32_t a) { return _mm_setr_epi32(r, g, b, a); }

	// Lanes of 0-255 as RGBA8.
	inline uint32_t packBytes(__m128i v)
	{
		return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(v, v), v)));
	}

	// One pixel through the pipeline: scissor, fog, alpha test, destination
	// alpha test, depth test (unless the caller made it), blend, masks and the
	// writes. t holds row y; colour's lanes are R, G, B, A, each 0-255.
	template <class State, class Target>
	[[gnu::always_inline]] inline void plotWith(const State& s, const Target& t, int64_t x, int64_t y, uint32_t z,
		__m128i colour, int32_t fog, bool depthPassed = false)
	{
		const GSContextRegs& c = s.ctx;
		// Known at compile time for a row target, so the format tests fold away.
		constexpr uint32_t psm = Target::kFixedPsm;
		const uint32_t framePsm = psm == kAnyPsm ? c.psm : psm;
		if (x < c.scx0 || x > c.scx1 || y < c.scy0 || y > c.scy1)
			return;
		const uint32_t px = static_cast<uint32_t>(x);
		const int32_t a = _mm_extract_epi32(colour, 3);
		if (s.rec.prim.fge)
		{
			// c f / 256 + (fc (255 - f) >> 8) on R, G and B; every term is
			// non-negative, so the division is the shift.
			const __m128i f = _mm_set1_epi32(fog);
			const __m128i fogged = _mm_add_epi32(_mm_srli_epi32(_mm_mullo_epi32(colour, f), 8),
				_mm_srli_epi32(_mm_mullo_epi32(s.fogColour, _mm_sub_epi32(_mm_set1_epi32(255), f)), 8));
			colour = _mm_blend_epi16(fogged, colour, 0xC0);
		}
		bool writeFrame = true;
		bool writeDepth = true;
		bool rgbOnly = false;
		if (s.ate)
		{
			if (!alphaPasses(s.atst, s.aref, a))
			{
				switch (s.afail)
				{
				case 0: return;
				case 1: writeDepth = false; break;
				case 2: writeFrame = false; break;
				default:
					writeDepth = false;
					rgbOnly = framePsm == 0x00;
					break;
				}
			}
		}
		const bool needDest = (s.date && (framePsm == 0x00 || framePsm == 0x02 || framePsm == 0x0A))
			|| (writeFrame && (c.fbmsk != 0 || rgbOnly || s.rec.prim.abe));
		uint32_t dest = 0;
		if (needDest)
		{
			const uint32_t raw = t.readFrame(px);
			if (is16Bit(framePsm))
				dest = expand16(raw);
			else if (framePsm == 0x01)
				dest = (raw & 0xFFFFFF) | 0x80000000u;
			else
				dest = raw;
			if (s.date)
			{
				if (framePsm == 0x00 && ((raw >> 31) & 1) != static_cast<uint32_t>(s.datm))
					return;
				if ((framePsm == 0x02 || framePsm == 0x0A) && ((raw >> 15) & 1) != static_cast<uint32_t>(s.datm))
					return;
			}
		}
		switch (depthPassed ? 1 : s.ztst)
		{
		case 0: return;
		case 2:
			if (z < t.readDepth(px))
				return;
			break;
		case 3:
			if (z <= t.readDepth(px))
				return;
			break;
		default: break;
		}
		if (writeFrame)
		{
			if (s.rec.prim.abe && (s.rec.pabe == 0 || (a & 0x80)))
			{
				// D + ((A - B) C >> 7) on the three channels at once.
				const __m128i cd = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(dest)));
				auto pick = [&](uint32_t sel) { return sel == 0 ? colour : sel == 1 ? cd : _mm_setzero_si128(); };
				const int32_t cc = s.alphaC == 0 ? a : s.alphaC == 1 ? static_cast<int32_t>(dest >> 24) : static_cast<int32_t>(s.alphaFix);
				const __m128i scaled = _mm_srai_epi32(
					_mm_mullo_epi32(_mm_sub_epi32(pick(s.alphaA), pick(s.alphaB)), _mm_set1_epi32(cc)), 7);
				colour = _mm_blend_epi16(_mm_add_epi32(pick(s.alphaD), scaled), colour, 0xC0);
			}
			if (s.dither)
			{
				const int32_t d = s.dimx[y & 3][x & 3];
				colour = _mm_add_epi32(colour, _mm_setr_epi32(d, d, d, 0));
			}
			if (s.clampColour)
				colour = _mm_min_epi32(_mm_max_epi32(colour, _mm_setzero_si128()), _mm_set1_epi32(255));
			else
				colour = _mm_and_si128(colour, _mm_set1_epi32(255));
			uint32_t value = packBytes(colour);
			if (!rgbOnly && (c.fba & 1) && framePsm != 0x01)
				value |= 0x80000000u;
			value = (dest & c.fbmsk) | (value & ~c.fbmsk);
			if (rgbOnly)
				value = (value & 0xFFFFFF) | (dest & 0xFF000000u);
			if (is16Bit(framePsm))
				value = pack16(value);
			t.writeFrame(px, value);
		}
		if (writeDepth && c.zmsk == 0)
			t.writeDepth(px, z);
	}

	template <class State, class Target>
	[[gnu::always_inline]] inline void plotWith(const State& s, const Target& t, int64_t x, int64_t y, uint32_t z,
		int32_t r, int32_t g, int32_t b, int32_t a, int32_t fog)
	{
		plotWith(s, t, x, y, z, colourLanes(r, g, b, a), fog);
	}

	template <class T>
	struct Tag
	{
		using type = T;
	};

	// Calls f with the target type for the draw's frame and depth formats: a
	// row target for the usual pairs, the plain one otherwise.
	template <class F>
	void withTarget(bool fast, uint32_t psm, uint32_t zpsm, F&& f)
	{
		auto depthOf = [&](auto frame) {
			constexpr uint32_t P = decltype(frame)::value;
			switch (zpsm)
			{
			case 0x30: f(Tag<RowTarget<P, 0x30>>{}); return;
			case 0x31: f(Tag<RowTarget<P, 0x31>>{}); return;
			case 0x32: f(Tag<RowTarget<P, 0x32>>{}); return;
			case 0x3A: f(Tag<RowTarget<P, 0x3A>>{}); return;
			default: f(Tag<PlainTarget>{}); return;
			}
		};
		if (!fast)
		{
			f(Tag<PlainTarget>{});
			return;
		}
		switch (psm)
		{
		case 0x00: depthOf(std::integral_constant<uint32_t, 0x00>{}); return;
		case 0x01: depthOf(std::integral_constant<uint32_t, 0x01>{}); return;
		case 0x02: depthOf(std::integral_constant<uint32_t, 0x02>{}); return;
		case 0x0A: depthOf(std::integral_constant<uint32_t, 0x0A>{}); return;
		default: f(Tag<PlainTarget>{}); return;
		}
	}
} // namespace

void GSCpuBackend::draw(const GSDrawRecord& record)
{
	std::lock_guard<std::mutex> g(m_lock);
	settleReadback();
	if (!m_memory || record.count == 0)
		return;
	const GSContextRegs& c = record.context;
	const Wrap wu = wrapOf(bits(c.clamp, 0, 2), record.texWidth, static_cast<int32_t>(bits(c.clamp, 4, 10)),
		static_cast<int32_t>(bits(c.clamp, 14, 10)));
	const Wrap wv = wrapOf(bits(c.clamp, 2, 2), record.texHeight, static_cast<int32_t>(bits(c.clamp, 24, 10)),
		static_cast<int32_t>(bits(c.clamp, 34, 10)));
	DrawState s{record, c, c.ofx / 16, c.ofy / 16, c.fbp * 32, c.fbw ? c.fbw : 1u, c.zbp * 32,
		(c.test & 1) != 0, bits(c.test, 1, 3), bits(c.test, 4, 8), bits(c.test, 12, 2), bits(c.test, 14, 1) != 0,
		bits(c.test, 15, 1) != 0, bits(c.test, 17, 2), bits(c.alpha, 0, 2), bits(c.alpha, 2, 2),
		bits(c.alpha, 4, 2), bits(c.alpha, 6, 2), bits(c.alpha, 32, 8), bits(c.clamp, 0, 2), bits(c.clamp, 2, 2),
		bits(c.clamp, 4, 10), bits(c.clamp, 14, 10), bits(c.clamp, 24, 10), bits(c.clamp, 34, 10),
		gsCachedReadFunction(c.texPsm), texelFetch(c.texPsm), texelQuad(c.texPsm),
		_mm_setr_epi32(record.fcr, record.fcg, record.fcb, 0), _mm_setr_epi32(wu.andMask, wu.andMask, wv.andMask, wv.andMask),
		_mm_setr_epi32(wu.orMask, wu.orMask, wv.orMask, wv.orMask), _mm_setr_epi32(wu.low, wu.low, wv.low, wv.low),
		_mm_setr_epi32(wu.high, wu.high, wv.high, wv.high)};
	s.clampColour = (record.colclamp & 1) != 0;
	s.dither = (record.dthe & 1) != 0 && is16Bit(c.psm);
	for (int row = 0; row < 4; row++)
		for (int col = 0; col < 4; col++)
		{
			// Three-bit two's complement steps, -4 to 3.
			const int32_t step = static_cast<int32_t>((record.dimx >> (16 * row + 4 * col)) & 7);
			s.dimx[row][col] = step >= 4 ? step - 8 : step;
		}
	if (record.prim.tme && m_fastPaths && isIndexedTexture(c.texPsm))
		preparePalette(s);
	switch (record.prim.type)
	{
	case 0: drawPoint(s); break;
	case 1:
	case 2:
		if (record.count >= 2)
			drawLine(s);
		break;
	case 3:
	case 4:
	case 5:
		if (record.count >= 3)
			drawTriangle(s);
		break;
	case 6:
		if (record.count >= 2)
			drawSprite(s);
		break;
	default: break;
	}
}

void GSCpuBackend::drawPoint(const DrawState& s)
{
	const GSFrontEndVertex& p = s.rec.vertices[0];
	plot(s, saturateToInt32(p.x) - s.ox, saturateToInt32(p.y) - s.oy, static_cast<uint32_t>(saturateToInt64(p.z)),
		p.r, p.g, p.b, p.a, p.fog);
}

void GSCpuBackend::drawLine(const DrawState& s)
{
	const GSFrontEndVertex& p0 = s.rec.vertices[0];
	const GSFrontEndVertex& p1 = s.rec.vertices[1];
	int64_t x = saturateToInt32(p0.x) - s.ox;
	int64_t y = saturateToInt32(p0.y) - s.oy;
	const int64_t x1 = saturateToInt32(p1.x) - s.ox;
	const int64_t y1 = saturateToInt32(p1.y) - s.oy;
	const int64_t dx = std::llabs(x1 - x);
	const int64_t dy = std::llabs(y1 - y);
	const int64_t sx = x1 >= x ? 1 : -1;
	const int64_t sy = y1 >= y ? 1 : -1;
	int64_t steps = std::max(dx, dy);
	if (steps == 0)
		steps = 1;
	int64_t err = dx - dy;
	const bool iip = s.rec.prim.iip != 0;
	auto lerp = [](double c0, double c1, double t) { return (c1 - c0) * t + c0; };
	for (int64_t k = 0;; k++)
	{
		const double t = static_cast<double>(k) / static_cast<double>(steps);
		int32_t r = p1.r, g = p1.g, b = p1.b, a = p1.a;
		if (iip)
		{
			r = clampInt(saturateToInt32(lerp(p0.r, p1.r, t)), 0, 255);
			g = clampInt(saturateToInt32(lerp(p0.g, p1.g, t)), 0, 255);
			b = clampInt(saturateToInt32(lerp(p0.b, p1.b, t)), 0, 255);
			a = clampInt(saturateToInt32(lerp(p0.a, p1.a, t)), 0, 255);
		}
		const uint32_t z = static_cast<uint32_t>(saturateToInt64(lerp(p0.z, p1.z, t)));
		const int32_t fog = clampInt(saturateToInt32(lerp(p0.fog, p1.fog, t)), 0, 255);
		plot(s, x, y, z, r, g, b, a, fog);
		if (x == x1 && y == y1)
			break;
		const int64_t e2 = 2 * err;
		if (e2 >= -dy)
		{
			err -= dy;
			x += sx;
		}
		if (e2 <= dx)
		{
			err += dx;
			y += sy;
		}
	}
}

void GSCpuBackend::drawSprite(const DrawState& s)
{
	const GSFrontEndVertex& p0 = s.rec.vertices[0];
	const GSFrontEndVertex& p1 = s.rec.vertices[1];
	const GSContextRegs& c = s.ctx;
	// The pixels whose integer positions lie from the low edge up to, not
	// including, the high one.
	auto span = [](double a, double b, int64_t& first, int64_t& last) {
		first = saturateToInt64(std::ceil(std::min(a, b)));
		last = saturateToInt64(std::ceil(std::max(a, b))) - 1;
	};
	const double ax = static_cast<double>(p0.x) - static_cast<double>(s.ox);
	const double ay = static_cast<double>(p0.y) - static_cast<double>(s.oy);
	const double bx = static_cast<double>(p1.x) - static_cast<double>(s.ox);
	const double by = static_cast<double>(p1.y) - static_cast<double>(s.oy);
	int64_t minX, lastX, minY, lastY;
	span(ax, bx, minX, lastX);
	span(ay, by, minY, lastY);
	if (lastX < minX || lastY < minY || lastX < c.scx0 || minX > c.scx1 || lastY < c.scy0 || minY > c.scy1)
		return;
	const uint32_t z = static_cast<uint32_t>(saturateToInt64(p1.z));
	const int64_t x0 = std::max<int64_t>(minX, c.scx0), x1 = std::min<int64_t>(lastX, c.scx1);
	const int64_t y0 = std::max<int64_t>(minY, c.scy0), y1 = std::min<int64_t>(lastY, c.scy1);
	if (!s.rec.prim.tme)
	{
		uint32_t value;
		bool depth;
		if (flatFill(s, p1.r, p1.g, p1.b, p1.a, p1.fog, value, depth)
			&& (!depth || apartFromDepth(s, x0, y0, x1, y1)))
		{
			const uint32_t ux0 = static_cast<uint32_t>(x0), uy0 = static_cast<uint32_t>(y0);
			const uint32_t ux1 = static_cast<uint32_t>(x1), uy1 = static_cast<uint32_t>(y1);
			gsmem::fillRect(m_memory, c.psm, s.frameBase, s.frameWidth, ux0, uy0, ux1, uy1, value);
			// One depth for the whole sprite, on pages apart from the frame's.
			if (depth)
				gsmem::fillRect(m_memory, c.zpsm, s.zBase, s.frameWidth, ux0, uy0, ux1, uy1, z);
			return;
		}
		withTarget(m_fastPaths, c.psm, c.zpsm, [&](auto tag) {
			using Target = typename decltype(tag)::type;
			for (int64_t y = y0; y <= y1; y++)
			{
				const Target t(m_memory, m_readTable.data(), m_writeTable.data(), c.psm, c.zpsm, s.frameBase,
					s.zBase, s.frameWidth, static_cast<uint32_t>(y));
				for (int64_t x = x0; x <= x1; x++)
					plotWith(s, t, x, y, z, p1.r, p1.g, p1.b, p1.a, p1.fog);
			}
		});
		return;
	}
	const bool fst = s.rec.prim.fst != 0;
	const float tw = s.rec.texWidth;
	const float th = s.rec.texHeight;
	double uA, vA, uB, vB;
	if (fst)
	{
		uA = p0.u / 16.0;
		vA = p0.v / 16.0;
		uB = p1.u / 16.0;
		vB = p1.v / 16.0;
	}
	else
	{
		const float q0 = std::fabs(p0.q) <= 1e-8f ? 1.0f : p0.q;
		const float q1 = std::fabs(p1.q) <= 1e-8f ? 1.0f : p1.q;
		uA = p0.s / q0 * tw;
		vA = p0.t / q0 * th;
		uB = p1.s / q1 * tw;
		vB = p1.t / q1 * th;
	}
	// Texel coordinates run linearly from the first corner to the second and
	// are taken at each pixel's position.
	const double du = (uB - uA) / (bx - ax), dv = (vB - vA) / (by - ay);
	withTarget(m_fastPaths, c.psm, c.zpsm, [&](auto tag) {
		using Target = typename decltype(tag)::type;
		for (int64_t y = y0; y <= y1; y++)
		{
			const Target t(m_memory, m_readTable.data(), m_writeTable.data(), c.psm, c.zpsm, s.frameBase, s.zBase,
				s.frameWidth, static_cast<uint32_t>(y));
			const double V = vA + (static_cast<double>(y) - ay) * dv;
			for (int64_t x = x0; x <= x1; x++)
			{
				const double U = uA + (static_cast<double>(x) - ax) * du;
				uint32_t texel;
				if (fst)
					texel = sample(s, 0, 0, 1.0f, static_cast<uint32_t>(clampInt(saturateToInt32(std::floor(U * 16)), 0, 0xFFFF)),
						static_cast<uint32_t>(clampInt(saturateToInt32(std::floor(V * 16)), 0, 0xFFFF)));
				else
					texel = sample(s, static_cast<float>(U / tw), static_cast<float>(V / th), 1.0f, 0, 0);
				plotWith(s, t, x, y, z, textureFunction(c, texel, colourLanes(p1.r, p1.g, p1.b, p1.a)), p1.fog);
			}
		}
	});
}

// A triangle about the drawing offset: its box within the scissor, the
// determinant of its weights and what bounds their rounding.
struct GSCpuBackend::TriangleSetup
{
	// Stretches of a row decided by their two ends, where they can be.
	static constexpr int64_t kStretch = 8;

	const GSFrontEndVertex* v;
	double xs[3], ys[3];
	int64_t bx0, bx1, by0, by1;
	double det;
	double a0, a1, reach;
	// Each weight's line: 1 / k_i and d_i (rowEstimate); c_i is kLineAt[i].
	double lineAcross[3], lineDown[3];
	static constexpr double kLineAt[3] = {0, 0, 1};
	// Whether a pixel on edge i (opposite vertex i) is covered.
	bool holdsEdge[3];

	// The pixel at (cx, cy) against the edges, from weights 0 and 1 and the
	// third's own cross product, so that an edge through the pixel gives
	// exactly 0 on the 1/16 grid of vertex positions.
	[[gnu::always_inline]] bool covers(double w0, double w1, double cx, double cy) const
	{
		const double w2 = ((ys[0] - ys[1]) * (cx - xs[1]) + (xs[1] - xs[0]) * (cy - ys[1])) / det;
		auto in = [&](double w, int i) { return w > 0 || (w == 0 && holdsEdge[i]); };
		return in(w0, 0) && in(w1, 1) && in(w2, 2);
	}

	// False for a triangle too thin to cover a pixel.
	bool setUp(const DrawState& s)
	{
		v = s.rec.vertices;
		const GSContextRegs& c = s.ctx;
		for (int i = 0; i < 3; i++)
		{
			xs[i] = static_cast<double>(v[i].x) - static_cast<double>(s.ox);
			ys[i] = static_cast<double>(v[i].y) - static_cast<double>(s.oy);
		}
		const double minx = std::min({xs[0], xs[1], xs[2]}), maxx = std::max({xs[0], xs[1], xs[2]});
		const double miny = std::min({ys[0], ys[1], ys[2]}), maxy = std::max({ys[0], ys[1], ys[2]});
		bx0 = std::clamp<int64_t>(saturateToInt64(std::floor(minx)), c.scx0, c.scx1);
		bx1 = std::clamp<int64_t>(saturateToInt64(std::ceil(maxx)), c.scx0, c.scx1);
		by0 = std::clamp<int64_t>(saturateToInt64(std::floor(miny)), c.scy0, c.scy1);
		by1 = std::clamp<int64_t>(saturateToInt64(std::ceil(maxy)), c.scy0, c.scy1);
		det = (ys[1] - ys[2]) * (xs[0] - xs[2]) + (xs[2] - xs[1]) * (ys[0] - ys[2]);
		a0 = std::fabs(ys[1] - ys[2]);
		a1 = std::fabs(ys[2] - ys[0]);
		reach = std::max(std::fabs(static_cast<double>(bx0) - xs[2]), std::fabs(static_cast<double>(bx1) - xs[2]));
		// w_i = k_i (x - xs[2]) + d_i (y - ys[2]) + c_i.
		const double k0 = (ys[1] - ys[2]) / det, k1 = (ys[2] - ys[0]) / det;
		const double d0 = (xs[2] - xs[1]) / det, d1 = (xs[0] - xs[2]) / det;
		const double k[3] = {k0, k1, -k0 - k1};
		for (int i = 0; i < 3; i++)
			lineAcross[i] = 1.0 / k[i];
		lineDown[0] = d0;
		lineDown[1] = d1;
		lineDown[2] = -d0 - d1;
		// Left edges, and top edges lying flat, hold their pixels; right
		// and bottom edges leave them to the neighbour.
		const double across[3] = {k0, k1, (ys[0] - ys[1]) / det}, down[3] = {d0, d1, (xs[1] - xs[0]) / det};
		for (int i = 0; i < 3; i++)
			holdsEdge[i] = across[i] > 0 || (across[i] == 0 && down[i] > 0);
		return std::fabs(det) >= 0.001;
	}

	// The weights at the pixel's sample point, its integer position; false
	// outside the triangle.
	bool weights(int64_t px, int64_t py, double& w0, double& w1, double& w2) const
	{
		const double cx = static_cast<double>(px);
		const double cy = static_cast<double>(py);
		w0 = ((ys[1] - ys[2]) * (cx - xs[2]) + (xs[2] - xs[1]) * (cy - ys[2])) / det;
		w1 = ((ys[2] - ys[0]) * (cx - xs[2]) + (xs[0] - xs[2]) * (cy - ys[2])) / det;
		w2 = 1.0 - w0 - w1;
		return covers(w0, w1, cx, cy);
	}

	// The weights are linear in x and the computed ones stay within a
	// rounding bound of the true ones: a stretch whose two ends are clear of
	// an edge by far more than that bound lies wholly on one side of it.
	double edgeBound(int64_t py) const
	{
		const double cy = static_cast<double>(py);
		const double terms = (a0 * reach + std::fabs((xs[2] - xs[1]) * (cy - ys[2])) + a1 * reach
								 + std::fabs((xs[0] - xs[2]) * (cy - ys[2])))
			/ std::fabs(det);
		return 1e-12 * (1.0 + terms);
	}

	// Where the edges' lines put the triangle in row py, [lo, hi] with a
	// pixel to spare on each side; false when they leave nothing. Only an
	// estimate: what it cuts off is proven outside before it is skipped.
	[[gnu::always_inline]] bool rowEstimate(int64_t py, double clearOut, int64_t& lo, int64_t& hi) const
	{
		const double dy = static_cast<double>(py) - ys[2];
		double a = static_cast<double>(bx0), b = static_cast<double>(bx1);
		for (int i = 0; i < 3; i++)
		{
			const double at = (clearOut - kLineAt[i] - lineDown[i] * dy) * lineAcross[i] + xs[2];
			if (lineAcross[i] > 0)
				a = std::max(a, std::floor(at) - 1);
			else if (lineAcross[i] < 0)
				b = std::min(b, std::ceil(at) + 1);
		}
		if (!(a <= b))
			return false;
		lo = static_cast<int64_t>(a);
		hi = static_cast<int64_t>(b);
		return true;
	}
};

// The edge terms and the vertex attributes in pairs of doubles. Each lane
// takes the steps the scalar weights take, in the same order, so the
// results are the same bits.
struct GSCpuBackend::TriangleLanes
{
	__m128d edgeX, edgeY, detPair;
	__m128d zr[3], gb[3], af[3], uv[3], st[3], qq[3];

	explicit TriangleLanes(const TriangleSetup& t)
	{
		const double* xs = t.xs;
		const double* ys = t.ys;
		edgeX = _mm_setr_pd(ys[1] - ys[2], ys[2] - ys[0]);
		edgeY = _mm_setr_pd(xs[2] - xs[1], xs[0] - xs[2]);
		detPair = _mm_set1_pd(t.det);
		for (int i = 0; i < 3; i++)
		{
			const GSFrontEndVertex& v = t.v[i];
			zr[i] = _mm_setr_pd(v.z, v.r);
			gb[i] = _mm_setr_pd(v.g, v.b);
			af[i] = _mm_setr_pd(v.a, v.fog);
			uv[i] = _mm_setr_pd(v.u, v.v);
			st[i] = _mm_setr_pd(v.s, v.t);
			qq[i] = _mm_set1_pd(v.q);
		}
	}
};

// What a pixel's weights give: depth, colour, texture coordinates and fog.
struct GSCpuBackend::PixelAttributes
{
	double z, r = 0, g = 0, b = 0, a = 0, u = 0, v = 0, s = 0, t = 0, q = 0, fog = 0;
};

void GSCpuBackend::drawTriangle(const DrawState& s)
{
	TriangleSetup t;
	if (!t.setUp(s))
		return;
	const GSFrontEndVertex* v = s.rec.vertices;
	uint32_t flat;
	bool flatDepth;
	if (!s.rec.prim.tme && !s.rec.prim.iip && !s.rec.prim.fge
		&& flatFill(s, v[2].r, v[2].g, v[2].b, v[2].a, 0, flat, flatDepth) && !flatDepth)
	{
		fillFlatTriangle(s, t, flat);
		return;
	}
	// One copy of the loop per frame and depth format pair: rows worked out
	// once, pixels stepped along them. The plain target keeps the scalar steps.
	withTarget(m_fastPaths, s.ctx.psm, s.ctx.zpsm, [&](auto tag) {
		using Target = typename decltype(tag)::type;
		// 32-bit frames with the usual texture formats read their texels inline.
		if constexpr (Target::kFixedPsm == 0x00)
			if (s.rec.prim.tme)
				switch (s.ctx.texPsm)
				{
				case 0x00: shadeTriangle<Target, 0x00>(s, t); return;
				case 0x13: shadeTriangle<Target, 0x13>(s, t); return;
				case 0x14: shadeTriangle<Target, 0x14>(s, t); return;
				default: break;
				}
		shadeTriangle<Target, kAnyPsm>(s, t);
	});
}

// Runs of covered pixels along each row: a stretch is decided by its ends
// where it can be, the rest by the exact test pixel by pixel.
void GSCpuBackend::fillFlatTriangle(const DrawState& s, const TriangleSetup& t, uint32_t flat)
{
	const GSContextRegs& c = s.ctx;
	const int64_t n = t.bx1 - t.bx0 + 1;
	std::vector<uint8_t> in(static_cast<size_t>(n) + 1, 0);
	// 32-bit frames: an 8x8 block whose four corners are clear inside every
	// edge is inside at every pixel (the weights are linear), and is stored
	// whole; the row pass then leaves its pixels alone.
	const bool blocks = c.psm == 0x00 || c.psm == 0x30;
	std::vector<uint8_t> blockFull(static_cast<size_t>(n / 8 + 2), 0);
	const int64_t firstBlockX = (t.bx0 + 7) / 8 * 8;
	for (int64_t py = t.by0; py <= t.by1; py++)
	{
		if (blocks && (py % 8 == 0 || py == t.by0))
			storeFullBlocks(s, t, py - py % 8, firstBlockX, flat, blockFull);
		markCovered(t, py, blocks ? firstBlockX : std::numeric_limits<int64_t>::max(), firstBlockX, blockFull, in);
		fillRuns(s, t.bx0, py, in, flat);
	}
}

// The blocks of the band of rows from ty that lie wholly inside, stored and
// marked in full.
void GSCpuBackend::storeFullBlocks(const DrawState& s, const TriangleSetup& t, int64_t ty, int64_t firstBlockX,
	uint32_t flat, std::vector<uint8_t>& full)
{
	std::fill(full.begin(), full.end(), 0);
	if (ty < t.by0 || ty + 7 > t.by1)
		return;
	const double clear = std::max(t.edgeBound(ty), t.edgeBound(ty + 7));
	for (int64_t tx = firstBlockX; tx + 7 <= t.bx1; tx += 8)
	{
		bool inside = true;
		for (int corner = 0; corner < 4 && inside; corner++)
		{
			double w[3];
			t.weights(tx + (corner & 1) * 7, ty + (corner >> 1) * 7, w[0], w[1], w[2]);
			inside = w[0] > clear && w[1] > clear && w[2] > clear;
		}
		if (!inside)
			continue;
		full[static_cast<size_t>((tx - firstBlockX) / 8)] = 1;
		gsmem::fillRect(m_memory, s.ctx.psm, s.frameBase, s.frameWidth, static_cast<uint32_t>(tx),
			static_cast<uint32_t>(ty), static_cast<uint32_t>(tx + 7), static_cast<uint32_t>(ty + 7), flat);
	}
}

// in[k]: pixel bx0 + k of row py is covered and not stored with its block.
// Blocks start at blockStart (none when it is past the row); stretches keep to
// the block grid from firstBlockX, so that one lies in a single block column.
void GSCpuBackend::markCovered(const TriangleSetup& t, int64_t py, int64_t blockStart, int64_t firstBlockX,
	const std::vector<uint8_t>& full, std::vector<uint8_t>& in)
{
	const int64_t n = t.bx1 - t.bx0 + 1;
	const double bound = t.edgeBound(py);
	const double clearIn = bound, clearOut = -bound;
	for (int64_t k = 0; k < n;)
	{
		const int64_t x = t.bx0 + k;
		const int64_t next = x < firstBlockX ? firstBlockX : x + TriangleSetup::kStretch - (x - firstBlockX) % TriangleSetup::kStretch;
		const int64_t last = std::min(n - 1, next - t.bx0 - 1);
		if (x >= blockStart && full[static_cast<size_t>((x - firstBlockX) / 8)])
		{
			std::fill(in.begin() + k, in.begin() + last + 1, uint8_t(0));
			k = last + 1;
			continue;
		}
		double p[3], q[3];
		t.weights(t.bx0 + k, py, p[0], p[1], p[2]);
		t.weights(t.bx0 + last, py, q[0], q[1], q[2]);
		bool inside = true, outside = false;
		for (int i = 0; i < 3; i++)
		{
			inside = inside && p[i] > clearIn && q[i] > clearIn;
			outside = outside || (p[i] < clearOut && q[i] < clearOut);
		}
		for (int64_t j = k; j <= last; j++)
		{
			double w0, w1, w2;
			in[static_cast<size_t>(j)] = outside ? 0 : inside ? 1 : t.weights(t.bx0 + j, py, w0, w1, w2);
		}
		k = last + 1;
	}
	in[static_cast<size_t>(n)] = 0;
}

// Each run of marked pixels of row py stored as one rectangle; the zero
// after the last flag ends the last run.
void GSCpuBackend::fillRuns(const DrawState& s, int64_t bx0, int64_t py, const std::vector<uint8_t>& in, uint32_t flat)
{
	const int64_t n = static_cast<int64_t>(in.size()) - 1;
	const uint8_t* flags = in.data();
	for (int64_t k = 0; k < n;)
	{
		uint64_t eight;
		if (k + 8 <= n && (std::memcpy(&eight, flags + k, 8), eight == 0))
		{
			k += 8;
			continue;
		}
		if (!flags[k])
		{
			k++;
			continue;
		}
		const int64_t end = static_cast<const uint8_t*>(std::memchr(flags + k, 0, static_cast<size_t>(n + 1 - k))) - flags - 1;
		gsmem::fillRect(m_memory, s.ctx.psm, s.frameBase, s.frameWidth, static_cast<uint32_t>(bx0 + k),
			static_cast<uint32_t>(py), static_cast<uint32_t>(bx0 + end), static_cast<uint32_t>(py), flat);
		k = end + 1;
	}
}

namespace
{
	inline double lowLane(__m128d x) { return _mm_cvtsd_f64(x); }
	inline double highLane(__m128d x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
} // namespace

// The attributes at the pixel's centre; false when it lies outside. Packed:
// two attributes a step, else the scalar steps one by one.
template <bool Packed>
[[gnu::always_inline]] inline bool GSCpuBackend::interpolate(const DrawState& s, const TriangleSetup& t, const TriangleLanes& l, __m128d rowTerm,
	int64_t px, int64_t py, PixelAttributes& out)
{
	const bool iip = s.rec.prim.iip != 0;
	const bool tme = s.rec.prim.tme != 0;
	const bool fst = s.rec.prim.fst != 0;
	double w0, w1, w2;
	if constexpr (Packed)
	{
		const __m128d n = _mm_add_pd(_mm_mul_pd(l.edgeX, _mm_set1_pd(static_cast<double>(px) - t.xs[2])), rowTerm);
		const __m128d w = _mm_div_pd(n, l.detPair);
		w0 = lowLane(w);
		w1 = highLane(w);
		w2 = 1.0 - w0 - w1;
		if (!t.covers(w0, w1, static_cast<double>(px), static_cast<double>(py)))
			return false;
		const __m128d W0 = _mm_set1_pd(w0), W1 = _mm_set1_pd(w1), W2 = _mm_set1_pd(w2);
		auto mix2 = [&](const __m128d* e) {
			return _mm_add_pd(_mm_add_pd(_mm_mul_pd(W0, e[0]), _mm_mul_pd(W1, e[1])), _mm_mul_pd(W2, e[2]));
		};
		const __m128d vzr = mix2(l.zr), vaf = mix2(l.af);
		out.z = lowLane(vzr);
		out.r = highLane(vzr);
		out.a = lowLane(vaf);
		out.fog = highLane(vaf);
		if (iip)
		{
			const __m128d vgb = mix2(l.gb);
			out.g = lowLane(vgb);
			out.b = highLane(vgb);
		}
		if (tme && fst)
		{
			const __m128d vuv = mix2(l.uv);
			out.u = lowLane(vuv);
			out.v = highLane(vuv);
		}
		else if (tme)
		{
			const __m128d vst = mix2(l.st);
			out.s = lowLane(vst);
			out.t = highLane(vst);
			out.q = lowLane(mix2(l.qq));
		}
	}
	else
	{
		if (!t.weights(px, py, w0, w1, w2))
			return false;
		const GSFrontEndVertex* v = t.v;
		auto mix = [&](double a, double b, double cc) { return w0 * a + w1 * b + w2 * cc; };
		out.z = mix(v[0].z, v[1].z, v[2].z);
		if (iip)
		{
			out.r = mix(v[0].r, v[1].r, v[2].r);
			out.g = mix(v[0].g, v[1].g, v[2].g);
			out.b = mix(v[0].b, v[1].b, v[2].b);
			out.a = mix(v[0].a, v[1].a, v[2].a);
		}
		if (tme && fst)
		{
			out.u = mix(v[0].u, v[1].u, v[2].u);
			out.v = mix(v[0].v, v[1].v, v[2].v);
		}
		else if (tme)
		{
			out.s = mix(v[0].s, v[1].s, v[2].s);
			out.t = mix(v[0].t, v[1].t, v[2].t);
			out.q = mix(v[0].q, v[1].q, v[2].q);
		}
		if (s.rec.prim.fge)
			out.fog = mix(v[0].fog, v[1].fog, v[2].fog);
	}
	return true;
}

namespace
{
	// saturateToInt32 of each lane: NaN 0, the ends of the range beyond it.
	inline __m128i saturateLanes(__m128 x)
	{
		const __m128i whole = _mm_cvttps_epi32(x);
		const __m128i high = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
		const __m128i clipped = _mm_blendv_epi8(whole, _mm_set1_epi32(0x7FFFFFFF), high);
		return _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(x, x)), clipped);
	}
} // namespace

// Where a sample reads: U and V in lanes 0 and 1 throughout, each lane with
// the scalar steps.
struct GSCpuBackend::TexelAt
{
	__m128i at; // the texel (bilinear: the footprint's first) in lanes 0 and 1
	__m128 fraction; // bilinear: the weights across and down in lanes 0 and 1
};

[[gnu::always_inline]] inline GSCpuBackend::TexelAt GSCpuBackend::texelAt(const DrawState& s, float sCoord, float tCoord,
	float q, uint32_t u, uint32_t v)
{
	__m128 uv;
	if (s.rec.prim.fst)
		uv = _mm_div_ps(_mm_cvtepi32_ps(_mm_setr_epi32(static_cast<int>(u), static_cast<int>(v), 0, 0)), _mm_set1_ps(16.0f));
	else
	{
		const float qq = std::fabs(q) <= 1e-8f ? 1.0f : q;
		uv = _mm_mul_ps(_mm_div_ps(_mm_setr_ps(sCoord, tCoord, 0, 0), _mm_set1_ps(qq)),
			_mm_setr_ps(s.rec.texWidth, s.rec.texHeight, 0, 0));
	}
	if (!s.rec.bilinear)
		return {saturateLanes(uv), _mm_setzero_ps()};
	const __m128 centred = _mm_sub_ps(uv, _mm_set1_ps(0.5f));
	const __m128 below = _mm_floor_ps(centred);
	// The fractions, 0 where not finite.
	const __m128 fraction = _mm_sub_ps(centred, below);
	return {saturateLanes(below), _mm_and_ps(fraction, _mm_cmpord_ps(_mm_sub_ps(fraction, fraction), _mm_setzero_ps()))};
}

// What a covered pixel's attributes give, before anything of memory is read.
struct GSCpuBackend::PreparedPixel
{
	int64_t px;
	uint32_t z;
	int32_t fog;
	__m128i colour; // lanes R, G, B, A
	TexelAt texel;
};

[[gnu::always_inline]] inline void GSCpuBackend::preparePixel(const DrawState& s, const PixelAttributes& m, int64_t px,
	PreparedPixel& out)
{
	const GSFrontEndVertex* v = s.rec.vertices;
	out.px = px;
	out.z = static_cast<uint32_t>(saturateToInt64(m.z + 0.5));
	if (s.rec.prim.iip)
	{
		// Truncated after a clamp to 0-255, NaN to 0 (the maximum's second operand).
		auto channels = [](double x, double y) {
			return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(_mm_setr_pd(x, y), _mm_setzero_pd()), _mm_set1_pd(255.0)));
		};
		out.colour = _mm_unpacklo_epi64(channels(m.r, m.g), channels(m.b, m.a));
	}
	else
		out.colour = colourLanes(v[2].r, v[2].g, v[2].b, v[2].a);
	if (s.rec.prim.tme)
	{
		if (s.rec.prim.fst)
			out.texel = texelAt(s, 0, 0, 1.0f, static_cast<uint32_t>(clampInt(saturateToInt32(m.u), 0, 0xFFFF)),
				static_cast<uint32_t>(clampInt(saturateToInt32(m.v), 0, 0xFFFF)));
		else
			out.texel = texelAt(s, static_cast<float>(m.s), static_cast<float>(m.t), static_cast<float>(m.q), 0, 0);
	}
	// Fog is read only with FGE on.
	out.fog = s.rec.prim.fge ? clampInt(saturateToInt32(m.fog), 0, 255) : 0;
}

// The prepared pixel through the texture and TFX, then the per-pixel tests,
// blend and writes.
template <class Target, uint32_t TexPsm>
[[gnu::always_inline]] inline void GSCpuBackend::finishPixel(const DrawState& s, const Target& row, int64_t py,
	const PreparedPixel& p, QuadRows<TexPsm>* rows)
{
	const int64_t px = p.px;
	const uint32_t z = p.z;
	__m128i colour = p.colour;
	// A pixel that fails the depth test writes nothing whatever its colour:
	// only its texture reads are made, for what they leave in the page cache.
	const bool hidden = s.ztst == 0 || (s.ztst == 2 && z < row.readDepth(static_cast<uint32_t>(px)))
		|| (s.ztst == 3 && z <= row.readDepth(static_cast<uint32_t>(px)));
	if (s.rec.prim.tme)
	{
		const uint32_t texel = sampleAt<TexPsm>(s, p.texel, hidden, rows);
		if (hidden)
			return;
		colour = textureFunction(s.ctx, texel, colour);
	}
	if (hidden)
		return;
	plotWith(s, row, px, py, z, colour, p.fog, true);
}

// Row by row, each row's pixels stepped along it; stretches wholly outside
// an edge skipped as the exact test would.
namespace
{
	constexpr int kPreparedRun = 16;
}

// True when the stretch from x0 to x1 of the row (rowTerm) lies wholly
// outside one edge: both ends are clear outside it.
[[gnu::always_inline]] inline bool GSCpuBackend::stretchOutside(const TriangleSetup& t, const TriangleLanes& lanes,
	__m128d rowTerm, int64_t x0, int64_t x1, double clearOut)
{
	auto at = [&](int64_t x) {
		return _mm_div_pd(_mm_add_pd(_mm_mul_pd(lanes.edgeX, _mm_set1_pd(static_cast<double>(x) - t.xs[2])), rowTerm),
			lanes.detPair);
	};
	const __m128d p = at(x0), q = at(x1);
	const double p0 = lowLane(p), p1 = highLane(p), q0 = lowLane(q), q1 = highLane(q);
	const double p2 = 1.0 - p0 - p1, q2 = 1.0 - q0 - q1;
	return (p0 < clearOut && q0 < clearOut) || (p1 < clearOut && q1 < clearOut) || (p2 < clearOut && q2 < clearOut);
}

template <class Target, uint32_t TexPsm>
void GSCpuBackend::shadeTriangle(const DrawState& draw, const TriangleSetup& setup)
{
	constexpr bool packed = Target::kFixedPsm != kAnyPsm;
	// The loop's own copies, out of reach of its stores to GS memory.
	const DrawState s = draw;
	const TriangleSetup t = setup;
	const bool fast = m_fastPaths;
	// The texture's rows are the same for the whole triangle's footprints.
	QuadRows<TexPsm> rowMemo;
	QuadRows<TexPsm>* texRows = nullptr;
	if constexpr (TexPsm != kAnyPsm)
	{
		texRows = &rowMemo;
		rowMemo.apart = textureApart(s, t);
		// Only copies this triangle makes can stand for new ones.
		m_pageFresh = m_spareFresh = false;
	}
	const GSContextRegs& c = s.ctx;
	const TriangleLanes lanes(t);
	for (int64_t py = t.by0; py <= t.by1; py++)
	{
		const Target row(m_memory, m_readTable.data(), m_writeTable.data(), c.psm, c.zpsm, s.frameBase, s.zBase,
			s.frameWidth, static_cast<uint32_t>(py));
		const double clearOut = -t.edgeBound(py);
		const __m128d rowTerm = _mm_mul_pd(lanes.edgeY, _mm_set1_pd(static_cast<double>(py) - t.ys[2]));
		// The row's ends outside the triangle, found from the edges' lines and
		// proven as stretches are; the pixels left are tested one by one.
		int64_t first = t.bx0, last = t.bx1;
		bool spanned = false;
		auto outside = [&](int64_t x0, int64_t x1) { return stretchOutside(t, lanes, rowTerm, x0, x1, clearOut); };
		if (fast)
		{
			int64_t lo, hi;
			if (!t.rowEstimate(py, clearOut, lo, hi))
			{
				if (outside(t.bx0, t.bx1))
					continue;
			}
			else
			{
				if (lo > t.bx0 && outside(t.bx0, lo - 1))
					first = lo;
				if (hi < t.bx1 && outside(hi + 1, t.bx1))
					last = hi;
				spanned = first == lo && last == hi;
			}
		}
		int64_t stretchEnd = first - 1;
		// A run of the row's covered pixels is worked out, free of memory,
		// before any of them reads or writes it: the runs overlap in the
		// processor, and memory sees the pixels in their order.
		for (int64_t px = first; px <= last;)
		{
			PreparedPixel run[kPreparedRun];
			int n = 0;
			for (; px <= last && n < kPreparedRun; px++)
			{
				if (px > stretchEnd && fast && !spanned)
				{
					stretchEnd = std::min(last, px + TriangleSetup::kStretch - 1);
					if (outside(px, stretchEnd))
					{
						px = stretchEnd;
						continue;
					}
				}
				PixelAttributes m;
				if (interpolate<packed>(s, t, lanes, rowTerm, px, py, m))
					preparePixel(s, m, px, run[n++]);
			}
			for (int i = 0; i < n; i++)
				finishPixel<Target, TexPsm>(s, row, py, run[i], texRows);
		}
	}
}

uint32_t GSCpuBackend::applyTexa(const DrawState& s, uint32_t rgba, bool bit15Set, bool is16) const
{
	uint32_t alpha;
	if (is16 && bit15Set)
		alpha = s.rec.ta1;
	else if (s.rec.aem && (rgba & 0xFFFFFF) == 0)
		alpha = 0;
	else
		alpha = s.rec.ta0;
	return (rgba & 0xFFFFFF) | (alpha << 24);
}

uint32_t GSCpuBackend::clutLookup(const DrawState& s, uint32_t texel) const
{
	const GSContextRegs& c = s.ctx;
	const bool is16 = c.cpsm == 0x02 || c.cpsm == 0x0A;
	const bool four = c.texPsm == 0x14 || c.texPsm == 0x24 || c.texPsm == 0x2C;
	const uint32_t idx = four ? (texel & 15) : (texel & 255);
	const uint32_t off = (c.csa & (is16 ? 31u : 15u)) * 16;
	uint32_t entry = (off + idx) & (is16 ? 511u : 255u);
	if (c.csm == 0 && !is16 && (c.texPsm == 0x13 || c.texPsm == 0x1B))
	{
		const uint32_t g = off + (idx & 0xF0);
		entry = (g < 256 ? g : 240) | (idx & 15);
	}
	const uint32_t low = m_clut[entry & 511];
	const uint32_t high = m_clut[(entry + 256) & 511];
	switch (c.cpsm)
	{
	case 0x00: return (high << 16) | low;
	case 0x01: return applyTexa(s, ((high & 0xFF) << 16) | low, false, false);
	case 0x02:
	case 0x0A:
	{
		const uint32_t rgb = expand16(low) & 0xFFFFFF;
		return applyTexa(s, rgb, (low & 0x8000) != 0, true);
	}
	default: return 0xFFFF00FFu;
	}
}

uint32_t GSCpuBackend::fetchTexel(const DrawState& s, int32_t iu, int32_t iv)
{
	const GSContextRegs& c = s.ctx;
	const int32_t u = wrapCoord(iu, s.wms, s.rec.texWidth, static_cast<int32_t>(s.minu), static_cast<int32_t>(s.maxu));
	const int32_t v = wrapCoord(iv, s.wmt, s.rec.texHeight, static_cast<int32_t>(s.minv), static_cast<int32_t>(s.maxv));
	const uint32_t raw = s.texRead(m_pageCache, m_memory, c.tbp0, c.tbw, static_cast<uint32_t>(u), static_cast<uint32_t>(v));
	switch (c.texPsm)
	{
	case 0x00:
	case 0x30: return raw;
	case 0x01:
	case 0x31: return applyTexa(s, raw, false, false);
	case 0x02:
	case 0x0A:
	case 0x32:
	case 0x3A: return applyTexa(s, expand16(raw), (raw & 0x8000) != 0, true);
	case 0x13:
	case 0x14:
	case 0x1B:
	case 0x24:
	case 0x2C: return clutLookup(s, raw);
	default: return 0xFFFF00FFu;
	}
}

// A raw texel of format TexPsm as RGBA; indexed formats through the
// draw's palette.
template <uint32_t TexPsm>
uint32_t GSCpuBackend::convertTexel(const DrawState& s, uint32_t raw) const
{
	// The depth formats read as the colour formats of their widths, TEXA included.
	if constexpr (TexPsm == 0x00 || TexPsm == 0x30)
		return raw;
	else if constexpr (TexPsm == 0x01 || TexPsm == 0x31)
		return applyTexa(s, raw, false, false);
	else if constexpr (TexPsm == 0x02 || TexPsm == 0x0A || TexPsm == 0x32 || TexPsm == 0x3A)
		return applyTexa(s, expand16(raw), (raw & 0x8000) != 0, true);
	else
		return m_palette[raw & 255];
}

template <uint32_t TexPsm>
[[gnu::always_inline]] inline uint32_t GSCpuBackend::fetchTexelOf(const DrawState& s, int32_t iu, int32_t iv)
{
	const GSContextRegs& c = s.ctx;
	const __m128i at = wrapLanes(_mm_setr_epi32(iu, iu, iv, iv), s.wrapAnd, s.wrapOr, s.wrapLow, s.wrapHigh);
	const int32_t u = _mm_cvtsi128_si32(at), v = _mm_extract_epi32(at, 2);
	const uint32_t raw = gsmem::readCached<TexPsm>(m_pageCache, m_memory, c.tbp0, c.tbw, static_cast<uint32_t>(u),
		static_cast<uint32_t>(v));
	return convertTexel<TexPsm>(s, raw);
}

// The two texture rows a footprint last read, kept while the next ones are
// the same.
template <uint32_t TexPsm>
struct GSCpuBackend::QuadRows
{
	static constexpr gsmem::Layout kLayout = gsmem::kFormats[TexPsm & 63].layout;
	uint32_t v0 = 0xFFFFFFFFu, v1 = 0xFFFFFFFFu; // wrapped rows are below 65536
	gsmem::Row<kLayout> top{0, 0, 0}, bottom{0, 0, 0};
	// Nothing the triangle writes lies in its texture's pages.
	bool apart = false;
};

// A texel of format P at byte a through the page cache; with the texture
// apart from what the triangle writes, a page the triangle copied before is
// taken back from the spare, as a new copy would hold the same bytes.
template <uint32_t P>
[[gnu::always_inline]] inline uint32_t GSCpuBackend::readTexelApart(uint32_t a, bool high)
{
	const int64_t base = a & ~(gsmem::kPageSize - 1);
	if (m_pageCache->base != base)
	{
		std::swap(m_pageCache, m_sparePage);
		std::swap(m_pageFresh, m_spareFresh);
		if (!m_pageFresh || m_pageCache->base != base)
		{
			std::memcpy(m_pageCache->data, m_memory + base, gsmem::kPageSize);
			m_pageCache->base = base;
			m_pageFresh = true;
		}
	}
	return gsmem::extract<gsmem::kFormats[P].access>(m_pageCache->data + (a & (gsmem::kPageSize - 1)), high);
}

template <uint32_t TexPsm>
[[gnu::always_inline]] inline void GSCpuBackend::fetchQuadOf(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out)
{
	QuadRows<TexPsm> rows;
	fetchQuadAt<TexPsm>(s, iu, iv, out, rows);
}

// The four texels of a bilinear footprint from (iu, iv), each coordinate
// wrapped once, read in the order the single fetches read them.
template <uint32_t TexPsm>
[[gnu::always_inline]] inline void GSCpuBackend::fetchQuadAt(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out,
	QuadRows<TexPsm>& rows)
{
	const GSContextRegs& c = s.ctx;
	// Lanes iu, iu + 1, iv, iv + 1, the steps saturating, then wrapped.
	const __m128i base = _mm_setr_epi32(iu, iu, iv, iv);
	const __m128i at = wrapLanes(_mm_max_epi32(_mm_add_epi32(base, _mm_setr_epi32(0, 1, 0, 1)), base), s.wrapAnd,
		s.wrapOr, s.wrapLow, s.wrapHigh);
	const uint32_t u0 = static_cast<uint32_t>(_mm_cvtsi128_si32(at)), u1 = static_cast<uint32_t>(_mm_extract_epi32(at, 1));
	const uint32_t v0 = static_cast<uint32_t>(_mm_extract_epi32(at, 2)), v1 = static_cast<uint32_t>(_mm_extract_epi32(at, 3));
	// Two rows worked out once, two texels along each.
	constexpr gsmem::Layout layout = gsmem::kFormats[TexPsm].layout;
	if (v0 != rows.v0)
	{
		rows.top = gsmem::Row<layout>(c.tbp0, c.tbw, v0);
		rows.v0 = v0;
	}
	if (v1 != rows.v1)
	{
		rows.bottom = gsmem::Row<layout>(c.tbp0, c.tbw, v1);
		rows.v1 = v1;
	}
	const gsmem::Row<layout>& top = rows.top;
	const gsmem::Row<layout>& bottom = rows.bottom;
	auto read = [&](const gsmem::Row<layout>& row, uint32_t u) {
		bool high;
		const uint32_t a = gsmem::byteOf<layout>(row.index(u), high);
		if (rows.apart)
			return convertTexel<TexPsm>(s, readTexelApart<TexPsm>(a, high));
		return convertTexel<TexPsm>(s, gsmem::readCachedAt<TexPsm>(m_pageCache, m_memory, a, high));
	};
	out[0] = read(top, u0);
	out[1] = read(top, u1);
	out[2] = read(bottom, u0);
	out[3] = read(bottom, u1);
}

void GSCpuBackend::fetchQuad(const DrawState& s, int32_t iu, int32_t iv, uint32_t* out)
{
	const int32_t iu1 = gsnum::addSaturate(iu, 1), iv1 = gsnum::addSaturate(iv, 1);
	out[0] = (this->*s.fetch)(s, iu, iv);
	out[1] = (this->*s.fetch)(s, iu1, iv);
	out[2] = (this->*s.fetch)(s, iu, iv1);
	out[3] = (this->*s.fetch)(s, iu1, iv1);
}

GSCpuBackend::TexelQuad GSCpuBackend::texelQuad(uint32_t texPsm) const
{
	if (!m_fastPaths)
		return &GSCpuBackend::fetchQuad;
	switch (texPsm)
	{
	case 0x00: return &GSCpuBackend::fetchQuadOf<0x00>;
	case 0x01: return &GSCpuBackend::fetchQuadOf<0x01>;
	case 0x02: return &GSCpuBackend::fetchQuadOf<0x02>;
	case 0x0A: return &GSCpuBackend::fetchQuadOf<0x0A>;
	case 0x13: return &GSCpuBackend::fetchQuadOf<0x13>;
	case 0x14: return &GSCpuBackend::fetchQuadOf<0x14>;
	case 0x1B: return &GSCpuBackend::fetchQuadOf<0x1B>;
	case 0x24: return &GSCpuBackend::fetchQuadOf<0x24>;
	case 0x2C: return &GSCpuBackend::fetchQuadOf<0x2C>;
	case 0x30: return &GSCpuBackend::fetchQuadOf<0x30>;
	case 0x31: return &GSCpuBackend::fetchQuadOf<0x31>;
	case 0x32: return &GSCpuBackend::fetchQuadOf<0x32>;
	case 0x3A: return &GSCpuBackend::fetchQuadOf<0x3A>;
	default: return &GSCpuBackend::fetchQuad;
	}
}

// Every index's colour for the draw's CLUT state, kept while that state
// and the CLUT stay the same.
void GSCpuBackend::preparePalette(const DrawState& s)
{
	const GSContextRegs& c = s.ctx;
	const PaletteKey key{m_clutGeneration, c.texPsm, c.cpsm, c.csa, c.csm, s.rec.ta0, s.rec.ta1, s.rec.aem, true};
	if (key == m_paletteKey)
		return;
	for (uint32_t i = 0; i < 256; i++)
		m_palette[i] = clutLookup(s, i);
	m_paletteKey = key;
}

GSCpuBackend::TexelFetch GSCpuBackend::texelFetch(uint32_t texPsm) const
{
	if (!m_fastPaths)
		return &GSCpuBackend::fetchTexel;
	switch (texPsm)
	{
	case 0x00: return &GSCpuBackend::fetchTexelOf<0x00>;
	case 0x01: return &GSCpuBackend::fetchTexelOf<0x01>;
	case 0x02: return &GSCpuBackend::fetchTexelOf<0x02>;
	case 0x0A: return &GSCpuBackend::fetchTexelOf<0x0A>;
	case 0x13: return &GSCpuBackend::fetchTexelOf<0x13>;
	case 0x14: return &GSCpuBackend::fetchTexelOf<0x14>;
	case 0x1B: return &GSCpuBackend::fetchTexelOf<0x1B>;
	case 0x24: return &GSCpuBackend::fetchTexelOf<0x24>;
	case 0x2C: return &GSCpuBackend::fetchTexelOf<0x2C>;
	case 0x30: return &GSCpuBackend::fetchTexelOf<0x30>;
	case 0x31: return &GSCpuBackend::fetchTexelOf<0x31>;
	case 0x32: return &GSCpuBackend::fetchTexelOf<0x32>;
	case 0x3A: return &GSCpuBackend::fetchTexelOf<0x3A>;
	default: return &GSCpuBackend::fetchTexel;
	}
}

template <uint32_t TexPsm>
[[gnu::always_inline]] inline uint32_t GSCpuBackend::sample(const DrawState& s, float sCoord, float tCoord, float q, uint32_t u,
	uint32_t v, bool readsOnly)
{
	return sampleAt<TexPsm>(s, texelAt(s, sCoord, tCoord, q, u, v), readsOnly);
}

template <uint32_t TexPsm>
[[gnu::always_inline]] inline uint32_t GSCpuBackend::sampleAt(const DrawState& s, const TexelAt& p, bool readsOnly,
	QuadRows<TexPsm>* rows)
{
	const int32_t iu = _mm_cvtsi128_si32(p.at), iv = _mm_extract_epi32(p.at, 1);
	if (!s.rec.bilinear)
	{
		if constexpr (TexPsm == kAnyPsm)
			return (this->*s.fetch)(s, iu, iv);
		else
			return fetchTexelOf<TexPsm>(s, iu, iv);
	}
	const __m128 fraction = p.fraction;
	const float fu = _mm_cvtss_f32(fraction), fv = _mm_cvtss_f32(_mm_shuffle_ps(fraction, fraction, 1));
	uint32_t texels[4];
	if constexpr (TexPsm == kAnyPsm)
		(this->*s.quad)(s, iu, iv, texels);
	else if (rows)
		fetchQuadAt<TexPsm>(s, iu, iv, texels, *rows);
	else
		fetchQuadOf<TexPsm>(s, iu, iv, texels);
	if (readsOnly)
		return 0;
	const uint32_t A = texels[0], B = texels[1], C = texels[2], D = texels[3];
	if (!m_fastPaths)
	{
		uint32_t out = 0;
		for (int sh = 0; sh < 32; sh += 8)
		{
			const float a = static_cast<float>((A >> sh) & 255), b = static_cast<float>((B >> sh) & 255);
			const float c = static_cast<float>((C >> sh) & 255), d = static_cast<float>((D >> sh) & 255);
			const float top = a + (b - a) * fu;
			const float bottom = c + (d - c) * fu;
			const int32_t r = clampInt(saturateToInt32(std::round(top + (bottom - top) * fv)), 0, 255);
			out |= static_cast<uint32_t>(r) << sh;
		}
		return out;
	}
	// The four channels at once: the same single-precision steps lane by lane.
	auto channels = [](uint32_t t) { return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(t)))); };
	const __m128 a = channels(A), b = channels(B), c = channels(C), d = channels(D);
	const __m128 across = _mm_shuffle_ps(fraction, fraction, 0), down = _mm_shuffle_ps(fraction, fraction, 0x55);
	const __m128 top = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), across));
	const __m128 bottom = _mm_add_ps(c, _mm_mul_ps(_mm_sub_ps(d, c), across));
	const __m128 blend = _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), down));
	// Halves away from zero, then NaN to 0 and a clamp to 0-255.
	const __m128 sign = _mm_set1_ps(-0.0f);
	const __m128 t = _mm_round_ps(blend, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
	const __m128 away = _mm_cmpge_ps(_mm_andnot_ps(sign, _mm_sub_ps(blend, t)), _mm_set1_ps(0.5f));
	const __m128 step = _mm_and_ps(away, _mm_or_ps(_mm_and_ps(blend, sign), _mm_set1_ps(1.0f)));
	const __m128 r = _mm_min_ps(_mm_max_ps(_mm_add_ps(t, step), _mm_setzero_ps()), _mm_set1_ps(255.0f));
	const __m128i whole = _mm_cvttps_epi32(r);
	const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(whole, whole), _mm_setzero_si128());
	return static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
}

// The one frame value every pixel of a flat primitive gets, when nothing of
// the destination and no depth is read; false otherwise. depth: every pixel
// also writes its depth.
bool GSCpuBackend::flatFill(const DrawState& s, int32_t r, int32_t g, int32_t b, int32_t a, int32_t fog,
	uint32_t& value, bool& depth)
{
	const GSContextRegs& c = s.ctx;
	if (!m_fastPaths || s.date || s.rec.prim.abe || s.dither || c.fbmsk != 0 || s.ztst != 1 || c.scx0 > c.scx1
		|| c.scy0 > c.scy1)
		return false;
	applyFog(s.rec, fog, r, g, b);
	bool writeDepth = true;
	if (s.ate && !alphaPasses(s.atst, s.aref, a))
	{
		// Only a failure that drops the depth write alone keeps the frame write plain.
		if (s.afail == 1 || (s.afail == 3 && c.psm != 0x00))
			writeDepth = false;
		else
			return false;
	}
	depth = writeDepth && c.zmsk == 0;
	r = clampInt(r, 0, 255);
	g = clampInt(g, 0, 255);
	b = clampInt(b, 0, 255);
	a = clampInt(a, 0, 255);
	if ((c.fba & 1) && c.psm != 0x01)
		a |= 0x80;
	value = packRgba(r, g, b, a);
	if (is16Bit(c.psm))
		value = pack16(value);
	return true;
}

// Every page the draw's texture reads lies apart from the frame and depth
// pages of the triangle's box.
bool GSCpuBackend::textureApart(const DrawState& s, const TriangleSetup& t) const
{
	const GSContextRegs& c = s.ctx;
	// Wrapped texel coordinates stay below the size, or below 1024 in the
	// region modes.
	const uint32_t umax = std::max<uint32_t>(s.rec.texWidth - 1u, s.wms >= 2 ? 1023u : 0u);
	const uint32_t vmax = std::max<uint32_t>(s.rec.texHeight - 1u, s.wmt >= 2 ? 1023u : 0u);
	uint32_t t0, t1, f0, f1, z0, z1;
	const uint32_t x0 = static_cast<uint32_t>(t.bx0), y0 = static_cast<uint32_t>(t.by0);
	const uint32_t x1 = static_cast<uint32_t>(t.bx1), y1 = static_cast<uint32_t>(t.by1);
	return t.bx0 >= 0 && t.by0 >= 0 && gsmem::pageSpan(c.texPsm, c.tbp0, c.tbw, 0, 0, umax, vmax, t0, t1)
		&& gsmem::pageSpan(c.psm, s.frameBase, s.frameWidth, x0, y0, x1, y1, f0, f1)
		&& gsmem::pageSpan(c.zpsm, s.zBase, s.frameWidth, x0, y0, x1, y1, z0, z1) && (t1 < f0 || f1 < t0)
		&& (t1 < z0 || z1 < t0);
}

// The frame and depth pages of a rectangle are disjoint, so storing all of
// one and then all of the other leaves what the pixel-by-pixel order does.
bool GSCpuBackend::apartFromDepth(const DrawState& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1) const
{
	uint32_t f0, f1, z0, z1;
	const uint32_t ux0 = static_cast<uint32_t>(x0), uy0 = static_cast<uint32_t>(y0);
	const uint32_t ux1 = static_cast<uint32_t>(x1), uy1 = static_cast<uint32_t>(y1);
	return gsmem::pageSpan(s.ctx.psm, s.frameBase, s.frameWidth, ux0, uy0, ux1, uy1, f0, f1)
		&& gsmem::pageSpan(s.ctx.zpsm, s.zBase, s.frameWidth, ux0, uy0, ux1, uy1, z0, z1) && (f1 < z0 || z1 < f0);
}

void GSCpuBackend::plot(const DrawState& s, int64_t x, int64_t y, uint32_t z, int32_t r, int32_t g, int32_t b,
	int32_t a, int32_t fog)
{
	const PlainTarget t(m_memory, m_readTable.data(), m_writeTable.data(), s.ctx.psm, s.ctx.zpsm, s.frameBase,
		s.zBase, s.frameWidth, static_cast<uint32_t>(y));
	plotWith(s, t, x, y, z, r, g, b, a, fog);
}
