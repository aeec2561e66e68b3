// The A+D vertex runs of the GIF parser: the vertex registers of an A+D
// packet go into the queue without their register handlers while nothing but
// appending, culling and indexing acts on a vertex. Built once per vector level.

#include "GS/Vertex/GSStateADRun.h"
#include "GS/Vertex/GSVertexCull.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE
{
namespace
{
#define AD_STEP [[gnu::always_inline]] inline

	constexpr u32 kPrimTriList = 3, kPrimSprite = 6;
	// Vertices of a primitive and the vertex limit, per primitive type.
	constexpr u32 kVertices[8] = {1, 2, 2, 3, 3, 3, 2, 0};
	constexpr u32 kLimit[8] = {16379, 16379, 16379, 65532, 65532, 65532, 32765, 0};

	AD_STEP __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
	AD_STEP __m128i FirstHalf(const GSVertex* v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); }
	AD_STEP __m128i SecondHalf(const GSVertex* v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v) + 1); }
	AD_STEP void Store(GSVertex* v, __m128i h0, __m128i h1)
	{
		_mm_store_si128(reinterpret_cast<__m128i*>(v), h0);
		_mm_store_si128(reinterpret_cast<__m128i*>(v) + 1, h1);
	}

	// a with the dwords of mask taken from b.
	template <int mask>
	AD_STEP __m128i BlendDwords(__m128i a, __m128i b)
	{
#if BRONTAL_VECTOR_ISA >= 2
		return _mm_blend_epi32(a, b, mask);
#else
		constexpr int words = (mask & 1 ? 3 : 0) | (mask & 2 ? 12 : 0) | (mask & 4 ? 48 : 0) | (mask & 8 ? 192 : 0);
		return _mm_blend_epi16(a, b, words);
#endif
	}

	// The registers' effects on the pending vertex, kept as its first half h0
	// (S, T, RGBA, Q) and its second half h1 (X, Y, Z, U, V, FOG); q is the
	// register's quadword.
	AD_STEP __m128i TakeXYZ2(__m128i h1, const u8* q) { return BlendDwords<3>(h1, Load(q)); }
	AD_STEP __m128i TakeXYZF2(__m128i h1, const u8* q)
	{
		// Z is 24 bits and FOG the top byte.
		const __m128i v = _mm_shuffle_epi8(Load(q), _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, 7, -1, -1, -1));
		return BlendDwords<11>(h1, v);
	}
	AD_STEP __m128i TakeST(__m128i h0, const u8* q) { return BlendDwords<3>(h0, Load(q)); }
	AD_STEP __m128i TakeRGBAQ(__m128i h0, const u8* q)
	{
		u32 qv;
		std::memcpy(&qv, q + 4, 4);
		// A Q of +0.0 becomes 1.0 and a NaN the largest float; -0.0 and the
		// infinities stay. The test takes both rare forms and the zeros at once.
		if ((qv << 1) - 1u >= 0xFF000000u) [[unlikely]]
		{
			if (qv == 0)
				qv = 0x3F800000u;
			else if ((qv & 0x7F800000) == 0x7F800000 && (qv & 0x007FFFFF) != 0)
				qv = 0x7F7FFFFF;
			u32 rgba;
			std::memcpy(&rgba, q, 4);
			return _mm_insert_epi64(h0, static_cast<s64>(rgba | (u64(qv) << 32)), 1);
		}
		return _mm_unpacklo_epi64(h0, Load(q));
	}
	AD_STEP __m128i TakeFOG(__m128i h1, const u8* q)
	{
		return BlendDwords<8>(h1, _mm_shuffle_epi8(Load(q), _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, -1, -1)));
	}
	AD_STEP __m128i TakeUV(__m128i h1, const u8* q)
	{
		return BlendDwords<4>(h1, _mm_and_si128(_mm_shuffle_epi32(Load(q), _MM_SHUFFLE(0, 0, 0, 0)), _mm_set1_epi32(0x3FFF3FFF)));
	}

	// A vertex's second half as the unsigned lanes X, Y, Z, FOG.
	AD_STEP __m128i CornerLanes(__m128i half1) { return _mm_shuffle_epi8(half1, _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 4, 5, 6, 7, 12, 13, 14, 15)); }

	// The cull test on corners as CornerLanes; lo and hi get the corners'
	// extremes, which are the draw's extremes' part of the primitive.
	template <u32 n>
	AD_STEP bool KeptCorners(__m128i p0, __m128i p1, __m128i p2, __m128i off, bool native, __m128i fixedLo, __m128i fixedHi, __m128i& lo, __m128i& hi, __m128i& box)
	{
		lo = _mm_min_epu32(_mm_min_epu32(p0, p1), p2);
		hi = _mm_max_epu32(_mm_max_epu32(p0, p1), p2);
		__m128i same = _mm_setzero_si128();
		if constexpr (n == 3)
		{
			same = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi64(p0, p1), _mm_cmpeq_epi64(p1, p2)), _mm_cmpeq_epi64(p0, p2));
			same = _mm_unpacklo_epi64(same, same);
		}
		return KeptRect<n>(_mm_sub_epi32(_mm_unpacklo_epi64(lo, hi), off), same, native, fixedLo, fixedHi, box);
	}

	// The steps of an A+D run. The pending vertex lives in h0 and h1, loaded
	// in 64-bit pieces after a handler wrote it and stored whole.
	//
	// Triangle and sprite lists whose vertices need nothing but appending,
	// culling and indexing keep the queue and the extremes of the primitives
	// they index, which give the draw's rectangle, in these members; next
	// stays at head in a list, and a primitive's corners are read back from
	// the queue. An empty scissor becomes one no box meets, and a draw without
	// primitives a bound of zero, so its first primitive takes the general
	// steps. Skipping the context-change step is sound while no register is
	// dirty or nothing is queued, and only a handler or a flush changes either.
	template <u32 prim, bool auto_flush>
	struct ADRun
	{
		static constexpr u32 n = kVertices[prim];
		static constexpr bool list = prim == kPrimTriList || prim == kPrimSprite;

		GSState& s;
		__m128i h0, h1;
		bool uvTrack = false;

		bool fast = false;
		GSVertex* buf = nullptr;
		u16* ip = nullptr;
		GSVertexBounds* bounds = nullptr;
		u32 head = 0, tail = 0, xyc = 0, bound = 0;
		// The ring count at the load.
		u32 xycStart = 0;
		// The draw's extremes are kept, and its texture form when they take texels.
		bool boundsKept = false;
		u32 texForm = 0;
		bool native = false, spriteQ = false;
		s32 (*xr)[4] = nullptr;
		__m128i off, fixedLo, fixedHi;
		// The position (X, Y, Z, FOG) and first-half byte extremes of the
		// primitives indexed since the load.
		__m128i pmn, pmx, cmn, cmx;

		// What the fast steps keep in registers: the next free slot, the slot
		// that completes a primitive, the first slot a kept primitive leaves
		// to the general steps, the indices of the primitive begun, the
		// vertices of culled primitives, which left no slot, and copies of
		// the members they read, which no store of theirs can reach.
		struct Fast
		{
			GSVertex* vp;
			GSVertex* done;
			GSVertex* lim;
			u16* ip;
			u64 idx;
			u32 lost;
			__m128i h0, h1, pmn, pmx, cmn, cmx;
			__m128i off, fixedLo, fixedHi;
			bool native, spriteQ, uvTrack;
		};

		explicit ADRun(GSState& state)
			: s(state)
		{
			const __m128i z = _mm_setzero_si128();
			h0 = h1 = off = fixedLo = fixedHi = pmn = pmx = cmn = cmx = z;
			LoadPending();
			uvTrack = s.RegHandlers[GIF_A_D_REG_UV] == &GSState::HandleRegUV<true>;
			Load();
		}

		AD_STEP void LoadPending()
		{
			u64 p[4];
			std::memcpy(p, &s.currentVertex, sizeof(p));
			h0 = _mm_set_epi64x(static_cast<s64>(p[1]), static_cast<s64>(p[0]));
			h1 = _mm_set_epi64x(static_cast<s64>(p[3]), static_cast<s64>(p[2]));
		}
		AD_STEP void StorePending() { Store(&s.currentVertex, h0, h1); }

		AD_STEP __m128i* Ring(u32 i) const { return reinterpret_cast<__m128i*>(xr[i & 3]); }

		// Whether the ring took the position of buf[at] at this offset: only
		// the general steps follow another.
		AD_STEP bool SameCorner(u32 at, u32 ring) const
		{
			const __m128i c = CornerLanes(SecondHalf(&buf[at]));
			const __m128i e = _mm_sub_epi32(_mm_unpacklo_epi64(c, c), off);
			return _mm_movemask_epi8(_mm_cmpeq_epi32(e, _mm_loadu_si128(Ring(ring)))) == 0xFFFF;
		}

		AD_STEP void Load()
		{
			if constexpr (list)
			{
				const GSVertexQueue& v = *s.vertexQueue;
				GSIndexQueue& q = *s.indexQueue;
				fast = s.ListRunAllowed(prim == kPrimSprite, auto_flush) && (s.dirtyFlags == 0 || q.count == 0) && v.next == v.head;
				if (!fast)
					return;
				buf = v.buffer;
				ip = q.buffer + q.count;
				head = v.head;
				tail = v.tail;
				xyc = v.xyCount;
				xycStart = xyc;
				xr = s.vertexQueue->xyRing;
				bound = q.count == 0 ? 0 : std::min(s.vertexCapacity, kLimit[prim]);
				const s32 ox = static_cast<s32>(s.contextOffset[0]), oy = static_cast<s32>(s.contextOffset[1]);
				off = _mm_setr_epi32(ox, oy, ox, oy);
				if ((tail - head >= 1 && !SameCorner(tail - 1, xyc - 1)) || (tail - head >= 2 && !SameCorner(tail - 2, xyc - 2)))
				{
					fast = false;
					return;
				}
				const s32* f = s.currentContext->scissorFixed;
				fixedLo = _mm_setr_epi32(f[0], f[1], f[0], f[1]);
				fixedHi = s.scissorEmpty ? _mm_set1_epi32(std::numeric_limits<s32>::min()) : _mm_setr_epi32(f[2], f[3], f[2], f[3]);
				native = s.nativeScaling;
				spriteQ = prim == kPrimSprite && !s.env.PRIM.FST;
				LoadBounds();
			}
		}

		AD_STEP void LoadBounds()
		{
			const u32 kept = s.indexQueue->count == 0 ? 0 : s.CatchUpDrawBounds();
			boundsKept = kept != 0;
			texForm = (kept & 1) ? (kept & 0xFF) : 0;
			bounds = &s.indexQueue->bounds;
			pmn = cmn = _mm_set1_epi32(-1);
			pmx = cmx = _mm_setzero_si128();
		}

		// end: the first quadword the fast steps did not take since the queue was loaded.
		AD_STEP void Save(const u8* end)
		{
			if (!fast)
				return;
			GSVertexQueue& v = *s.vertexQueue;
			v.head = head;
			v.tail = tail;
			v.next = head;
			v.xyCount = xyc;
			SaveRing(end);
			const u32 c = static_cast<u32>(ip - s.indexQueue->buffer);
			if (c != s.indexQueue->count)
			{
				// The run's extremes: its primitives took their corners at one offset.
				const __m128i box = Rounded(_mm_sub_epi32(_mm_unpacklo_epi64(pmn, pmx), off), native);
				const __m128i pb = _mm_add_epi32(_mm_srai_epi32(box, 4), _mm_setr_epi32(0, 0, 1, 1));
				// The clamp to the scissor commutes with the union, and the
				// rectangle is stored clamped.
				__m128i rect = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.drawRect));
				rect = _mm_blend_epi16(_mm_min_epi32(rect, pb), _mm_max_epi32(rect, pb), 0xF0);
				const GSRect& sc = s.currentContext->scissorRect;
				rect = _mm_min_epi32(_mm_max_epi32(rect, _mm_setr_epi32(sc.left, sc.top, sc.left, sc.top)), _mm_setr_epi32(sc.right, sc.bottom, sc.right, sc.bottom));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(&s.drawRect), rect);
				if (boundsKept)
					SaveBounds(c);
			}
			s.indexQueue->count = c;
		}

		// The run's extremes into the draw's.
		AD_STEP void SaveBounds(u32 c)
		{
			MergeRunBounds(*bounds, pmn, pmx, cmn, cmx, c);
		}

		// Every position since the load went into the queue: the ring's newest
		// four are the last position writes before end.
		AD_STEP void SaveRing(const u8* end)
		{
			const __m128i posPick = _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 0, 1, -1, -1, 2, 3, -1, -1);
			const u32 m = std::min(xyc - xycStart, 4u);
			const u8* p = end;
			for (u32 j = 0; j < m; j++)
			{
				do
					p -= 16;
				while ((p[8] & 0x7F) != GIF_A_D_REG_XYZ2 && (p[8] & 0x7F) != GIF_A_D_REG_XYZF2);
				_mm_storeu_si128(Ring(xyc - 1 - j), _mm_sub_epi32(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), posPick), off));
			}
		}

		// The indices of a primitive at head, one lane of 16 bits each.
		static u64 Indices(u32 h) { return h | u64(h + 1) << 16 | (n == 3 ? u64(h + 2) << 32 : 0); }

		AD_STEP Fast Enter() const
		{
			Fast f;
			f.vp = buf + tail;
			f.done = buf + head + (n - 1);
			// The first primitive drawn, a growth and the vertex limit take
			// the general steps: a primitive completed at lim or past it.
			f.lim = buf + (bound == 0 ? 0 : bound - 1);
			f.ip = ip;
			f.idx = Indices(head);
			f.lost = 0;
			f.h0 = h0;
			f.h1 = h1;
			f.pmn = pmn;
			f.pmx = pmx;
			f.cmn = cmn;
			f.cmx = cmx;
			f.off = off;
			f.fixedLo = fixedLo;
			f.fixedHi = fixedHi;
			f.native = native;
			f.spriteQ = spriteQ;
			f.uvTrack = uvTrack;
			return f;
		}
		AD_STEP void Leave(const Fast& f)
		{
			const u32 t = static_cast<u32>(f.vp - buf);
			xyc += t - tail + f.lost;
			tail = t;
			const u32 h = static_cast<u32>(f.done - buf) - (n - 1);
			// The slots of culled primitives were taken again, so the kept
			// primitives' vertices since the entry are the slots up to head:
			// their texels go in at once, in the order of their indices.
			if (texForm && h != head)
				GSVertexTrace::TakeInTexels(*bounds, buf + head, h - head, texForm);
			head = h;
			ip = f.ip;
			h0 = f.h0;
			h1 = f.h1;
			pmn = f.pmn;
			pmx = f.pmx;
			cmn = f.cmn;
			cmx = f.cmx;
		}

		// The position in f.h1 completes the primitive of the slots
		// done - (n - 1) up to done; false when the general steps take it.
		AD_STEP bool Complete(Fast& f)
		{
			const __m128i n1 = f.h1;
			GSVertex* const h = f.vp - (n - 1);
			const __m128i c0 = CornerLanes(SecondHalf(h));
			const __m128i c1 = n == 3 ? CornerLanes(SecondHalf(h + 1)) : c0;
			__m128i lo, hi, box;
			if (!KeptCorners<n>(CornerLanes(n1), c0, c1, f.off, f.native, f.fixedLo, f.fixedHi, lo, hi, box))
			{
				f.vp = h;
				f.lost += n;
				return true;
			}
			if (f.vp >= f.lim)
				return false;
			Store(f.vp, f.h0, n1);
			if constexpr (n == 3)
			{
				std::memcpy(f.ip, &f.idx, 8);
				f.idx += 0x0003000300030003ull;
			}
			else
			{
				const u32 i01 = static_cast<u32>(f.idx);
				std::memcpy(f.ip, &i01, 4);
				f.idx += 0x00020002u;
			}
			f.ip += n;
			// The other corners' first halves, read before the sprite's Q is
			// written into one.
			__m128i cl = _mm_min_epu8(f.h0, FirstHalf(h)), ch = _mm_max_epu8(f.h0, FirstHalf(h));
			if constexpr (n == 3)
			{
				cl = _mm_min_epu8(cl, FirstHalf(h + 1));
				ch = _mm_max_epu8(ch, FirstHalf(h + 1));
			}
			f.cmn = _mm_min_epu8(f.cmn, cl);
			f.cmx = _mm_max_epu8(f.cmx, ch);
			f.pmn = _mm_min_epu32(f.pmn, lo);
			f.pmx = _mm_max_epu32(f.pmx, hi);
			if (prim == kPrimSprite && f.spriteQ)
			{
				const u32 qb = static_cast<u32>(_mm_extract_epi32(f.h0, 3));
				std::memcpy(&h->Q, &qb, 4);
			}
			f.vp++;
			f.done = f.vp + (n - 1);
			return true;
		}

		// Quadwords from q on while the fast steps take them; returns the
		// first one not taken, which is a position for the general steps, end,
		// or (other set) a register of no vertex. A function of its own, with
		// no call inside, so that its state stays in registers; without SLP
		// vectorisation the pointers stay scalars. The loop starts a 64-byte
		// line: where its branches fall in the lines moved its speed by a
		// sixth as unrelated code grew.
		[[gnu::noinline]] __attribute__((optimize("no-tree-slp-vectorize", "no-jump-tables", "align-loops=64"))) const u8* FastSteps(const u8* q, const u8* const end, bool& other)
		{
			Fast f = Enter();
			for (; q != end; q += 16)
			{
				// Without jump tables the switch is a tree of compares, whose
				// branches follow a stream's register pattern for less than an
				// indirect jump through a table costs. A position goes into h1
				// at once: when the general steps take it, its handler writes
				// the same fields again.
				switch (q[8] & 0x7F)
				{
					case GIF_A_D_REG_XYZ2: f.h1 = TakeXYZ2(f.h1, q); break;
					case GIF_A_D_REG_XYZF2: f.h1 = TakeXYZF2(f.h1, q); break;
					case GIF_A_D_REG_RGBAQ: f.h0 = TakeRGBAQ(f.h0, q); continue;
					case GIF_A_D_REG_ST: f.h0 = TakeST(f.h0, q); continue;
					case GIF_A_D_REG_UV:
						f.h1 = TakeUV(f.h1, q);
						if (f.uvTrack)
							s.packedUvWritten = false;
						continue;
					case GIF_A_D_REG_FOG: f.h1 = TakeFOG(f.h1, q); continue;
					default:
						other = true;
						Leave(f);
						return q;
				}
				if (f.vp != f.done)
				{
					Store(f.vp, f.h0, f.h1);
					f.vp++;
				}
				else if (!Complete(f))
					break;
			}
			Leave(f);
			return q;
		}

		// The vertex registers other than the positions; false for any other.
		AD_STEP bool TakeAttribute(u32 addr, const u8* q)
		{
			switch (addr)
			{
				case GIF_A_D_REG_RGBAQ: h0 = TakeRGBAQ(h0, q); return true;
				case GIF_A_D_REG_ST: h0 = TakeST(h0, q); return true;
				case GIF_A_D_REG_UV:
					h1 = TakeUV(h1, q);
					if (uvTrack)
						s.packedUvWritten = false;
					return true;
				case GIF_A_D_REG_FOG: h1 = TakeFOG(h1, q); return true;
				default: return false;
			}
		}

		// A position write through its register handler.
		AD_STEP void General(const u8* q)
		{
			Save(q);
			StorePending();
			const GSState::GSRegHandler handler = s.RegHandlers[q[8] & 0x7F];
			(s.*handler)(reinterpret_cast<const GIFReg*>(q));
			LoadPending();
			Load();
		}

		// Takes quadwords from data[k] on up to the first one of another
		// register; returns its index, or count.
		AD_STEP u32 Run(const u8* data, u32 k, u32 count)
		{
			const u8* const end = data + 16 * count;
			const u8* q = data + 16 * k;
			bool other = false;
			while (q != end)
			{
				bool fastSteps = false;
				if constexpr (list)
				{
					fastSteps = fast;
					if (fastSteps)
					{
						q = FastSteps(q, end, other);
						if (other || q == end)
							break;
					}
				}
				if (!fastSteps)
				{
					const u32 addr = q[8] & 0x7F;
					if (addr != GIF_A_D_REG_XYZ2 && addr != GIF_A_D_REG_XYZF2)
					{
						if (!TakeAttribute(addr, q))
						{
							other = true;
							break;
						}
						q += 16;
						continue;
					}
				}
				General(q);
				q += 16;
			}
			Save(q);
			StorePending();
			return other ? static_cast<u32>((q - data) / 16) : count;
		}
	};

#undef AD_STEP

	template <u32 prim, bool auto_flush>
	u32 ADVertexRun(GSState& s, const u8* data, u32 k, u32 count)
	{
		ADRun<prim, auto_flush> run(s);
		return run.Run(data, k, count);
	}

	template <bool af>
	constexpr GSState::GSADRunHandler kRuns[8] = {
		&ADVertexRun<0, af>, &ADVertexRun<1, af>, &ADVertexRun<2, af>, &ADVertexRun<3, af>,
		&ADVertexRun<4, af>, &ADVertexRun<5, af>, &ADVertexRun<6, af>, &ADVertexRun<7, af>,
	};
} // namespace

GSState::GSADRunHandler ADRunHandler(u32 prim, bool autoFlush)
{
	return autoFlush ? kRuns<true>[prim & 7] : kRuns<false>[prim & 7];
}
} // namespace BRONTAL_ISA_NAMESPACE
