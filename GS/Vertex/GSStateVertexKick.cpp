// The vertex kick: vertex-position register handlers per primitive type, the
// PACKED STQ/RGBA/XYZ fast path, the automatic flush test and the handler
// tables, which take the A+D runs of the chosen vector level.

#include "GS/State/GSState.h"
#include "common/ByteOrder.h"
#include "GS/Vertex/GSStateADRun.h"
#include "GS/Vertex/GSVertexCull.h"

#include "common/Log.h"
#include "common/VectorIsa.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <immintrin.h>

namespace
{
	// Per primitive type: vertices per primitive, class, vertex limit.
	struct PrimTraits
	{
		u32 n;
		u32 cls;
		u32 limit;
	};
	constexpr PrimTraits kPrim[8] = {
		{1, 0, 16379}, {2, 1, 16379}, {2, 1, 16379}, {3, 2, 65532},
		{3, 2, 65532}, {3, 2, 65532}, {2, 3, 32765}, {0, 7, 0},
	};
	constexpr u32 PrimClass(u32 prim) { return kPrim[prim & 7].cls; }

	constexpr u32 kPrimPoint = 0, kPrimLineStrip = 2, kPrimTriList = 3, kPrimTriStrip = 4, kPrimTriFan = 5, kPrimSprite = 6, kPrimInvalid = 7;

	struct Box
	{
		s32 x0, y0, x1, y1;
		bool Empty() const { return x1 <= x0 || y1 <= y0; }
		// Clamps every coordinate into r, lower bound first.
		Box ClampedTo(const Box& r) const
		{
			auto c = [](s32 v, s32 lo, s32 hi) { v = v < lo ? lo : v; return v > hi ? hi : v; };
			return {c(x0, r.x0, r.x1), c(y0, r.y0, r.y1), c(x1, r.x0, r.x1), c(y1, r.y0, r.y1)};
		}
		// A zero width or height becomes one.
		Box Widened() const
		{
			Box b = *this;
			if (b.x0 == b.x1)
				b.x1++;
			if (b.y0 == b.y1)
				b.y1++;
			return b;
		}
	};

	Box FromRect(const GSRect& r) { return {r.left, r.top, r.right, r.bottom}; }

	// Float to int with a defined answer for NaN and values out of range.
	s32 TruncToInt(float v)
	{
		if (!(v >= -2147483648.0f && v < 2147483648.0f))
			return std::numeric_limits<s32>::min();
		return static_cast<s32>(v);
	}
	s32 RoundToInt(float v) { return TruncToInt(std::round(v)); }

	float AsFloat(u32 bits)
	{
		float f;
		std::memcpy(&f, &bits, 4);
		return f;
	}

	// Channels a format stores: R 1, G 2, B 4, A 8.
	u32 ChannelMask(u32 psm)
	{
		switch (psm)
		{
			case PSMCT24: case PSMZ24: return 7;
			case PSMT8H: case PSMT4HL: case PSMT4HH: return 8;
			default: return 15;
		}
	}
	u32 FrameChannelMask(u32 psm, u32 fbmsk)
	{
		u32 m = ChannelMask(psm);
		for (u32 c = 0; c < 4; c++)
			if (((fbmsk >> (8 * c)) & 0xFF) == 0xFF)
				m &= ~(1u << c);
		return m;
	}
	// Two formats at one base block write some bits of a word in common.
	bool SharesBitsAtSameBase(u32 a, u32 b)
	{
		auto is24 = [](u32 p) { return p == PSMCT24 || p == PSMZ24; };
		auto isHigh = [](u32 p) { return p == PSMT8H || p == PSMT4HL || p == PSMT4HH; };
		if ((is24(a) && isHigh(b)) || (is24(b) && isHigh(a)))
			return false;
		if ((a == PSMT4HL && b == PSMT4HH) || (a == PSMT4HH && b == PSMT4HL))
			return false;
		return true;
	}

	bool s_lodReported = false;

	// The vertex kick's view of a GSState; every step reads the queues anew, so
	// a flush that makes another slot current is followed.
	template <u32 prim>
	struct Kick
	{
		static constexpr u32 n = kPrim[prim].n;
		static constexpr bool strip = prim == kPrimLineStrip || prim == kPrimTriStrip;
		static constexpr bool fan = prim == kPrimTriFan;
		static constexpr bool triangle = PrimClass(prim) == 2;
		static constexpr bool sprite = prim == kPrimSprite;

		// Flush of a register change the queued draw cannot take.
		static void ContextChange(GSState& s, bool skip)
		{
			// A vertex without a drawing kick only flushes for a new primitive
			// class or offset; the class is the live PRIM's, since one no-kick
			// handler serves lines and sprites.
			if (skip && PrimClass(s.drawEnv.PRIM.PRIM) == PrimClass(s.env.PRIM.PRIM) && !(s.dirtyFlags & DIRTY_XYOFFSET))
				return;
			if (s.dirtyFlags && s.indexQueue->count > 0 && s.IsContextChangeFlushNeeded())
			{
				s.drawSlots[s.currentSlot].context.dirtyFlags = s.dirtyFlags;
				s.drawSlots[s.currentSlot].context.drawRect = s.drawRect;
				if (!s.SelectDrawSlot())
				{
					s.FlushDrawSlots(false, false, CONTEXTCHANGE);
					s.CompactDrawSlots();
				}
			}
		}

		static void GrowthTest(GSState& s)
		{
			if (s.vertexQueue->tail >= s.vertexCapacity && !s.GrowVertexBuffer())
				s.DropQueuedDraw();
		}

		static void SkipPrimitive(GSState& s)
		{
			GSVertexQueue& v = *s.vertexQueue;
			if constexpr (strip)
			{
				v.head++;
				GrowthTest(s);
			}
			else if constexpr (fan)
			{
				// Culled fan triangles queue without a flush; at the vertex
				// limit the vertex the next triangle needs moves down to the
				// first place no index refers to, so indices stay 16 bits.
				if (v.tail >= kPrim[prim].limit)
				{
					const u32 to = s.indexQueue->count == 0 ? v.head + 1 : v.next;
					if (to + 1 < v.tail)
					{
						v.buffer[to] = v.buffer[v.tail - 1];
						v.tail = to + 1;
					}
				}
				GrowthTest(s);
			}
			else
				v.tail = v.head;
		}

		// Texel of a vertex at level d; queued vertices round, the current one truncates.
		static void Texel(const GSState& s, const GSVertex& v, int d, bool queued, s32& u, s32& t)
		{
			if (s.activePrim->FST)
			{
				u = (v.U >> 4) >> d;
				t = (v.V >> 4) >> d;
				return;
			}
			const GIFRegTEX0& TEX0 = s.currentContext->TEX0;
			auto m = [](float x) { return x > 1.0f ? 1.0f : x; };
			const float fu = static_cast<float>(1u << TEX0.TW) * m(v.ST[0] / v.Q);
			const float fv = static_cast<float>(1u << TEX0.TH) * m(v.ST[1] / v.Q);
			u = (queued ? RoundToInt(fu) : TruncToInt(fu)) >> d;
			t = (queued ? RoundToInt(fv) : TruncToInt(fv)) >> d;
		}

		static void Pixel(const GSState& s, const GSVertex& v, s32& x, s32& y)
		{
			x = (static_cast<s32>(v.X) - static_cast<s32>(s.contextOffset[0])) >> 4;
			y = (static_cast<s32>(v.Y) - static_cast<s32>(s.contextOffset[1])) >> 4;
		}

		// 1/16-texel coordinates of the sprite patterns; Q 0 counts as 2^-126.
		static s32 U16(const GSState& s, const GSVertex& v, float q)
		{
			if (s.activePrim->FST)
				return v.U;
			if (q == 0.0f)
				q = std::numeric_limits<float>::min();
			return TruncToInt(v.ST[0] / q * static_cast<float>(1u << s.currentContext->TEX0.TW) * 16.0f);
		}
		static s32 V16(const GSState& s, const GSVertex& v, float q)
		{
			if (s.activePrim->FST)
				return v.V;
			if (q == 0.0f)
				q = std::numeric_limits<float>::min();
			return TruncToInt(v.ST[1] / q * static_cast<float>(1u << s.currentContext->TEX0.TH) * 16.0f);
		}

		static bool IsAutoFlushExemptSprite(const GSState& s)
		{
			const GSDrawingContext& c = *s.currentContext;
			const GSVertex* buf = s.vertexQueue->buffer;
			const GSVertex& s0 = buf[s.indexQueue->buffer[0]];
			const GSVertex& s1 = buf[s.indexQueue->buffer[1]];
			const GSVertex& cv = s.currentVertex;
			const u32 fpsm = c.FRAME.PSM, tpsm = c.TEX0.PSM;
			const u32 fb = GSLocalMemory::PsmTable[fpsm].bitsPerPixel, tb = GSLocalMemory::PsmTable[tpsm].bitsPerPixel;
			const s32 ox = static_cast<s32>(s.contextOffset[0]), oy = static_cast<s32>(s.contextOffset[1]);
			auto x16 = [ox](const GSVertex& v) { return static_cast<s32>(v.X) - ox; };
			auto y16 = [oy](const GSVertex& v) { return static_cast<s32>(v.Y) - oy; };
			auto spans128 = [&]() {
				const float q = s1.Q;
				return std::abs(x16(s1) - x16(s0)) == 128 && std::abs(y16(s1) - y16(s0)) == 128 &&
					std::abs(U16(s, s1, q) - U16(s, s0, q)) == 128 && std::abs(V16(s, s1, q) - V16(s, s0, q)) == 128;
			};
			const u32 fmask = FrameChannelMask(fpsm, static_cast<u32>(c.FRAME.FBMSK));
			if (fb == 16 && tb == 16)
				return std::abs(U16(s, cv, cv.Q) - x16(cv)) == std::abs(U16(s, s0, s0.Q) - x16(s0));
			if (fb == 16 && tb == 32)
				return fmask == 12 && spans128() && (std::min(x16(s0), x16(s1)) & 128);
			if (fb == 32 && tb == 16)
				return fmask == 8 && spans128() && !(std::min(U16(s, s0, s1.Q), U16(s, s1, s1.Q)) & 128);
			const GSRect& r = s.drawRect;
			if (tpsm == PSMT8 && r.right - r.left <= 64 &&
				(r.bottom - r.top <= 64 || (c.TEX0.TBW == 2 * c.FRAME.FBW && GSLocalMemory::IsPageAligned(fpsm, r))))
			{
				const GSVertex& w0 = buf[0];
				const GSVertex& w1 = buf[1];
				return (std::abs(static_cast<s32>(w1.Y) - static_cast<s32>(w0.Y)) >> 4) == 2 ||
					(std::abs(static_cast<s32>(w1.X) - static_cast<s32>(w0.X)) >> 4) == 8 || c.CLAMP.WMS >= 2 || c.CLAMP.WMT >= 2;
			}
			return false;
		}

		// The level of the texture that a target of this context sits at, and the
		// target's format; none when no written target is sampled.
		struct SampledTarget
		{
			int level;
			u32 psm;
		};
		static std::optional<SampledTarget> FindSampledTarget(const GSDrawingContext& c, int first, int last)
		{
			const GIFRegTEX0& TEX0 = c.TEX0;
			const GSPsmInfo& finfo = GSLocalMemory::PsmTable[c.FRAME.PSM];
			const u32 fbmsk = static_cast<u32>(c.FRAME.FBMSK);
			const u32 fbp = static_cast<u32>(c.FRAME.FBP) * 32, zbp = static_cast<u32>(c.ZBUF.ZBP) * 32;
			const bool zbOnlyNever = c.TEST.ATE == 1 && c.TEST.ATST == ATST_NEVER;
			u32 tbp = 0;
			for (int d = first; d <= last; d++)
			{
				switch (d)
				{
					case 0: tbp = static_cast<u32>(TEX0.TBP0); break;
					case 1: tbp = static_cast<u32>(c.MIPTBP1.TBP1); break;
					case 2: tbp = static_cast<u32>(c.MIPTBP1.TBP2); break;
					case 3: tbp = static_cast<u32>(c.MIPTBP1.TBP3); break;
					case 4: tbp = static_cast<u32>(c.MIPTBP2.TBP4); break;
					case 5: tbp = static_cast<u32>(c.MIPTBP2.TBP5); break;
					case 6: tbp = static_cast<u32>(c.MIPTBP2.TBP6); break;
					default:
						if (!s_lodReported)
						{
							s_lodReported = true;
							Log::ErrorFmt("GS: Invalid guest lod setting. Please report: https://github.com/brontal/brontal/issues");
						}
						tbp = static_cast<u32>(TEX0.TBP0);
						break;
				}
				if (tbp == fbp)
				{
					const bool written = !(zbOnlyNever && c.TEST.AFAIL == AFAIL_ZB_ONLY) && (fbmsk & finfo.channelMask) != finfo.channelMask;
					if (!written)
						return std::nullopt;
					return SampledTarget{d, static_cast<u32>(c.FRAME.PSM)};
				}
				if (tbp == zbp)
				{
					if (c.ZBUF.ZMSK != 0 || (zbOnlyNever && c.TEST.AFAIL != AFAIL_ZB_ONLY))
						return std::nullopt;
					return SampledTarget{d, static_cast<u32>(c.ZBUF.PSM)};
				}
			}
			return std::nullopt;
		}

		// Whether the queued draws wrote where the pending primitive samples.
		static bool QueuedDrawsWroteSampledArea(GSState& s, const Box& T, const Box& scissor)
		{
			const GSDrawingContext& c = *s.currentContext;
			const GIFRegTEX0& TEX0 = c.TEX0;
			const GSPsmInfo& tinfo = GSLocalMemory::PsmTable[TEX0.PSM];
			const GSPsmInfo& finfo = GSLocalMemory::PsmTable[c.FRAME.PSM];
			const GSVertex* buf = s.vertexQueue->buffer;
			const s32 pw = tinfo.pageSize.x, ph = tinfo.pageSize.y;
			if (finfo.bitsPerPixel == tinfo.bitsPerPixel && c.FRAME.FBW == TEX0.TBW)
			{
				const bool flip = tinfo.isDepth != finfo.isDepth;
				const s32 hx = finfo.pageSize.x / 2, hy = finfo.pageSize.y / 2;
				for (s32 i = static_cast<s32>(s.indexQueue->count) - static_cast<s32>(n); i >= 0; i -= static_cast<s32>(n))
				{
					Box R{0, 0, 0, 0};
					for (u32 k = 0; k < n; k++)
					{
						s32 x, y;
						Pixel(s, buf[s.indexQueue->buffer[i + k]], x, y);
						if (flip)
						{
							if (sprite && ((i + k) & 1))
							{
								x = ((x - 1) ^ hx) + 1;
								y = ((y - 1) ^ hy) + 1;
							}
							else
							{
								x ^= hx;
								y ^= hy;
							}
						}
						R = k == 0 ? Box{x, y, x, y} : Box{std::min(R.x0, x), std::min(R.y0, y), std::max(R.x1, x), std::max(R.y1, y)};
					}
					if (!T.ClampedTo(R.Widened()).ClampedTo(scissor).Empty())
						return true;
				}
				return false;
			}

			const u32 fw = static_cast<u32>(c.FRAME.FBW) * 64 / static_cast<u32>(finfo.pageSize.x);
			const u32 tw = static_cast<u32>(TEX0.TBW) * 64 / static_cast<u32>(pw);
			if (fw != tw && (T.y1 / ph > 1 || fw < tw))
				return true;
			auto pages = [](const Box& b, s32 w, s32 h) {
				return Box{(b.x0 & ~(w - 1)) / w, (b.y0 & ~(h - 1)) / h, ((b.x1 + w - 1) & ~(w - 1)) / w, ((b.y1 + h - 1) & ~(h - 1)) / h};
			};
			const Box tp = pages(T, pw, ph);
			const Box fp = pages(FromRect(s.drawRect), finfo.pageSize.x, finfo.pageSize.y);
			return !fp.ClampedTo(tp).Empty();
		}

		// Whether the pending primitive samples what the queued ones draw.
		static bool CheckAutoFlush(GSState& s)
		{
			const GSDrawingContext& c = *s.currentContext;
			const GIFRegTEX0& TEX0 = c.TEX0;
			const GIFRegTEX1& TEX1 = c.TEX1;
			const GSPsmInfo& tinfo = GSLocalMemory::PsmTable[TEX0.PSM];
			const GSPsmInfo& finfo = GSLocalMemory::PsmTable[c.FRAME.PSM];
			const u32 fbmsk = static_cast<u32>(c.FRAME.FBMSK);

			if (!(ChannelMask(TEX0.PSM) & FrameChannelMask(c.FRAME.PSM, fbmsk | ~finfo.channelMask)))
				return false;
			if constexpr (sprite)
			{
				if (s.indexQueue->count >= 2 && IsAutoFlushExemptSprite(s))
					return false;
			}

			const bool mipmap = TEX1.MXL != 0 && TEX1.MMIN >= 2 && TEX1.MMIN <= 5;
			const s32 K = static_cast<s32>(TEX1.K);
			int first = 0, last = 0;
			if (mipmap)
			{
				if (TEX1.LCM == 0)
					last = static_cast<int>(TEX1.MXL);
				else
				{
					auto lim = [&](int v) { return v < 0 ? 0 : (v > static_cast<int>(TEX1.MXL) ? static_cast<int>(TEX1.MXL) : v); };
					first = lim(K >> 4);
					last = lim((K + 15) >> 4);
				}
			}

			const std::optional<SampledTarget> target = FindSampledTarget(c, first, last);
			if (!target)
				return false;
			const int d = target->level;
			const u32 basePsm = target->psm;
			if (!SharesBitsAtSameBase(basePsm, static_cast<u32>(TEX0.PSM)))
				return false;

			// The pending primitive at level d.
			const GSVertex* buf = s.vertexQueue->buffer;
			const GSVertexQueue& vq = *s.vertexQueue;
			const GSVertex* pending[3] = {&s.currentVertex, nullptr, nullptr};
			int count = 1;
			if constexpr (n == 2)
				pending[count++] = &buf[vq.tail - 1];
			else if constexpr (fan)
			{
				pending[count++] = &buf[vq.head];
				pending[count++] = &buf[vq.tail - 1];
			}
			else if constexpr (n == 3)
			{
				pending[count++] = &buf[vq.tail - 2];
				pending[count++] = &buf[vq.tail - 1];
			}
			Box T{0, 0, 0, 0}, P{0, 0, 0, 0};
			int lodMin = std::numeric_limits<int>::max(), lodMax = std::numeric_limits<int>::min();
			for (int i = 0; i < count; i++)
			{
				s32 u, v, x, y;
				Texel(s, *pending[i], d, i > 0, u, v);
				Pixel(s, *pending[i], x, y);
				if (i == 0)
				{
					T = {u, v, u, v};
					P = {x, y, x, y};
				}
				else
				{
					T = {std::min(T.x0, u), std::min(T.y0, v), std::max(T.x1, u), std::max(T.y1, v)};
					P = {std::min(P.x0, x), std::min(P.y0, y), std::max(P.x1, x), std::max(P.y1, y)};
				}
				if (mipmap)
				{
					float lod = static_cast<float>(K) / 16.0f;
					if (TEX1.LCM == 0 && !s.activePrim->FST)
						lod -= std::log2(std::fabs(pending[i]->Q)) * static_cast<float>(1 << TEX1.L);
					lodMin = std::min(lodMin, static_cast<int>(TruncToInt(std::floor(lod))));
					lodMax = std::max(lodMax, static_cast<int>(TruncToInt(std::ceil(lod))));
				}
			}
			if (mipmap && (d < lodMin || d > lodMax))
				return false;
			T = T.Widened();
			P = P.Widened();
			const Box scissor = FromRect(c.scissorRect);
			if (P.ClampedTo(scissor).Empty())
				return false;

			s32 lu, lv;
			Texel(s, buf[s.indexQueue->buffer[s.indexQueue->count - 1]], d, true, lu, lv);

			const GIFRegCLAMP& CL = c.CLAMP;
			auto region = [](u32 wm, s32 mn, s32 mx, s32& a, s32& b, s32& l) {
				s32 lo, hi;
				if (wm == CLAMP_REGION_CLAMP)
				{
					lo = mn;
					hi = mx;
				}
				else if (wm == CLAMP_REGION_REPEAT)
				{
					lo = mx;
					hi = mx | mn;
				}
				else
					return;
				for (s32* p : {&a, &b, &l})
				{
					*p = *p < lo ? lo : *p;
					*p = *p > hi ? hi : *p;
				}
			};
			region(static_cast<u32>(CL.WMS), static_cast<s32>(CL.MINU) >> d, static_cast<s32>(CL.MAXU) >> d, T.x0, T.x1, lu);
			region(static_cast<u32>(CL.WMT), static_cast<s32>(CL.MINV) >> d, static_cast<s32>(CL.MAXV) >> d, T.y0, T.y1, lv);

			if (tinfo.isDepth == finfo.isDepth && T.ClampedTo(FromRect(s.drawRect)).Empty())
				return false;
			if (s.textureFlushSeen)
				return true;

			const s32 pw = tinfo.pageSize.x, ph = tinfo.pageSize.y;
			if (((lu ^ T.x0) & ~(pw - 1)) == 0 && ((lv ^ T.y0) & ~(ph - 1)) == 0)
				return false;

			return QueuedDrawsWroteSampledArea(s, T, scissor);
		}

		// Gate of the automatic flush step; strips and fans of the register
		// families test only every second triangle.
		template <bool evenRule>
		static bool AutoFlushGate(const GSState& s)
		{
			if (s.indexQueue->count == 0 || s.vertexQueue->tail - s.vertexQueue->head + 1 < n)
				return false;
			if constexpr (evenRule && (prim == kPrimTriStrip || prim == kPrimTriFan))
			{
				if ((s.indexQueue->count & 1) && !s.textureFlushSeen)
					return false;
			}
			if (!s.activePrim->TME)
				return false;
			if constexpr (!sprite)
			{
				if (GSConfig.AutoFlushLevel == 1)
					return false;
			}
			return true;
		}

		// The automatic flush: draws the queued primitives first when the
		// pending one samples what they draw.
		template <bool evenRule>
		static void TestAutoFlush(GSState& s)
		{
			if (AutoFlushGate<evenRule>(s) && CheckAutoFlush(s))
				s.Flush(AUTOFLUSH);
		}

		// Cull test of a complete primitive; box gets the rectangle in 1/16 pixel
		// when the primitive stays. The rectangle lives in scalars and is
		// stored once, so no step reads back a part of a wider store.
		static bool Culled(GSState& s, Box& box)
		{
			const GSVertexQueue& v = *s.vertexQueue;
			const s32* e0 = v.xyRing[(v.xyCount - 1) & 3];
			const s32* e1 = v.xyRing[(v.xyCount - 2) & 3];
			const s32* e2 = fan ? v.xyHalf : v.xyRing[(v.xyCount - 3) & 3];
			s32 x0 = e0[0], y0 = e0[1], x1 = e0[0], y1 = e0[1];
			auto add = [&](const s32* e) {
				x0 = std::min(x0, e[0]);
				y0 = std::min(y0, e[1]);
				x1 = std::max(x1, e[0]);
				y1 = std::max(y1, e[1]);
			};
			if constexpr (n >= 2)
				add(e1);
			if constexpr (n >= 3)
				add(e2);
			if constexpr (triangle || sprite)
			{
				if (s.nativeScaling)
				{
					x0 = (x0 + 15) & ~15;
					y0 = (y0 + 15) & ~15;
					x1 = ((x1 - 1) & ~15) + 1;
					y1 = ((y1 - 1) & ~15) + 1;
				}
				else
				{
					if ((x1 & 15) == 0)
						x1 -= 1;
					if ((y1 & 15) == 0)
						y1 -= 1;
				}
				if (s.activePrim->AA1 && s.IsCoverageAlphaSupported())
				{
					x0 -= 16;
					y0 -= 16;
					x1 += 16;
					y1 += 16;
				}
				if (x1 <= x0 || y1 <= y0)
					return true;
			}
			if constexpr (triangle)
			{
				auto same = [](const s32* a, const s32* b) { return a[0] == b[0] && a[1] == b[1]; };
				if (same(e0, e1) || same(e1, e2) || same(e0, e2))
					return true;
			}
			const s32* f = s.currentContext->scissorFixed;
			const Box c = Box{x0, y0, x1 + 1, y1 + 1}.ClampedTo(Box{f[0], f[1], f[2], f[3]});
			if (c.Empty())
				return true;
			box = {x0, y0, x1, y1};
			return false;
		}

		static void Snapshot(GSState& s)
		{
			std::memcpy(static_cast<void*>(&s.drawEnv.PRIM), &s.env.PRIM, GSDrawingEnvironment::PrimToPabeBytes);
			const u32 ctxt = static_cast<u32>(s.env.PRIM.CTXT);
			s.drawEnv.CTXT[ctxt] = s.env.CTXT[ctxt];
			s.dirtyFlags = 0;
			s.drawContextIndex = static_cast<s32>(ctxt);
			if (GSConfig.UserHacks_DrawBuffering)
				s.StoreSlotContext();
		}

		// A decoded vertex under an invalid PRIM only takes the pending slot.
		template <bool auto_flush, bool evenRule, bool adjustDepth>
		static void QueueVertex(GSState& s, bool skip)
		{
			if constexpr (prim == kPrimInvalid)
				s.vertexQueue->tail = s.vertexQueue->head;
			else
				KickVertex<auto_flush, evenRule, adjustDepth>(s, skip);
		}

		// Steps after the decoding: overlap, automatic flush, append, assembly.
		template <bool auto_flush, bool evenRule, bool adjustDepth>
		static void KickVertex(GSState& s, bool skip)
		{
			// The overlap test only ever runs for the first primitive of a fresh slot.
			if (GSConfig.UserHacks_DrawBuffering && s.slotFresh && s.IsQueuedPrimitiveOverlap(n))
				s.Flush(CONTEXTCHANGE);
			if constexpr (auto_flush)
			{
				if (!skip)
					TestAutoFlush<evenRule>(s);
			}
			if constexpr (adjustDepth)
			{
				// The mode is tested first: it is off in nearly every run.
				const auto mode = GSConfig.UserHacks_Depth32Mode;
				if ((mode == 1 || mode == 2) && GSIsHardwareRenderer() &&
					GSLocalMemory::PsmTable[s.currentContext->ZBUF.PSM].bitsPerPixel == 32)
				{
					u32& z = s.currentVertex.Z;
					if (mode == 1)
						z = ((z >> 8) & 0x00FFFF00) | (z & 0xFF);
					else
						z &= 0x00FFFFFF;
				}
			}

			{
				GSVertexQueue& v = *s.vertexQueue;
				const u32 t = v.tail;
				v.buffer[t] = s.currentVertex;
				s32* e = v.xyRing[v.xyCount & 3];
				e[0] = e[2] = static_cast<s32>(s.currentVertex.X) - static_cast<s32>(s.contextOffset[0]);
				e[1] = e[3] = static_cast<s32>(s.currentVertex.Y) - static_cast<s32>(s.contextOffset[1]);
				if constexpr (fan)
				{
					if (t == v.head)
						std::memcpy(v.xyHalf, e, sizeof(v.xyHalf));
				}
				v.xyCount++;
				v.tail = t + 1;
				if (v.tail - v.head < n)
					return;
			}

			Box box;
			if (skip || s.scissorEmpty || Culled(s, box))
			{
				SkipPrimitive(s);
				return;
			}

			const bool firstPrimitive = s.indexQueue->count == 0;
			if (firstPrimitive)
				Snapshot(s);
			GrowthTest(s);

			GSVertexQueue& v = *s.vertexQueue;
			GSIndexQueue& q = *s.indexQueue;
			if constexpr (strip)
			{
				if (v.next < v.head)
				{
					for (u32 k = 0; k < n; k++)
						v.buffer[v.next + k] = v.buffer[v.head + k];
					v.tail = v.next + n;
					v.head = v.next;
				}
			}
			const u32 h = v.head;
			u16* idx = q.buffer + q.count;
			if constexpr (prim == kPrimPoint)
			{
				idx[0] = static_cast<u16>(h);
				v.head = v.next = h + 1;
			}
			else if constexpr (prim == kPrimLineStrip)
			{
				idx[0] = static_cast<u16>(h);
				idx[1] = static_cast<u16>(h + 1);
				v.head = h + 1;
				v.next = h + 2;
			}
			else if constexpr (prim == kPrimTriStrip)
			{
				idx[0] = static_cast<u16>(h);
				idx[1] = static_cast<u16>(h + 1);
				idx[2] = static_cast<u16>(h + 2);
				v.head = h + 1;
				v.next = h + 3;
			}
			else if constexpr (fan)
			{
				idx[0] = static_cast<u16>(h);
				idx[1] = static_cast<u16>(v.tail - 2);
				idx[2] = static_cast<u16>(v.tail - 1);
				v.next = v.tail;
			}
			else
			{
				for (u32 k = 0; k < n; k++)
					idx[k] = static_cast<u16>(h + k);
				v.head = v.next = h + n;
				if constexpr (sprite)
				{
					if (!s.env.PRIM.FST)
						v.buffer[h].Q = v.buffer[h + 1].Q;
				}
			}
			q.count += n;

			const Box p{box.x0 >> 4, box.y0 >> 4, (box.x1 >> 4) + 1, (box.y1 >> 4) + 1};
			GSRect& r = s.drawRect;
			if (firstPrimitive)
				r = {p.x0, p.y0, p.x1, p.y1};
			else
				r = {std::min(r.left, p.x0), std::min(r.top, p.y0), std::max(r.right, p.x1), std::max(r.bottom, p.y1)};
			const Box c = FromRect(r).ClampedTo(FromRect(s.currentContext->scissorRect));
			r = {c.x0, c.y0, c.x1, c.y1};

			if (v.tail >= kPrim[prim].limit)
				s.Flush(VERTEXCOUNT);
		}
	};

	inline u64 Bits(const void* p, int word) { return ByteOrder::ReadLE64(static_cast<const u8*>(p) + 8 * word); }
} // namespace

// ---------------------------------------------------------------------------
// Register families

template <u32 prim, u32 adc, bool auto_flush>
void GSState::PackedXYZ2Kick(const GIFPackedReg* r, u32 desc)
{
	(void)desc;
	const u64 lo = Bits(r, 0), hi = Bits(r, 1);
	const bool skip = adc || ((hi >> 47) & 1);
	Kick<prim>::ContextChange(*this, skip);
	currentVertex.X = static_cast<u16>(lo);
	currentVertex.Y = static_cast<u16>(lo >> 32);
	currentVertex.Z = static_cast<u32>(hi);
	Kick<prim>::template QueueVertex<auto_flush, true, false>(*this, skip);
}

template <u32 prim, u32 adc, bool auto_flush>
void GSState::PackedXYZF2Kick(const GIFPackedReg* r, u32 desc)
{
	(void)desc;
	const u64 lo = Bits(r, 0), hi = Bits(r, 1);
	const bool skip = adc || ((hi >> 47) & 1);
	Kick<prim>::ContextChange(*this, skip);
	currentVertex.X = static_cast<u16>(lo);
	currentVertex.Y = static_cast<u16>(lo >> 32);
	currentVertex.Z = static_cast<u32>(hi >> 4) & 0xFFFFFF;
	currentVertex.FOG = static_cast<u32>(hi >> 36) & 0xFF;
	Kick<prim>::template QueueVertex<auto_flush, true, false>(*this, skip);
}

template <u32 prim, u32 adc, bool auto_flush>
void GSState::RegXYZ2Kick(const GIFReg* r)
{
	Kick<prim>::ContextChange(*this, adc);
	const u64 v = r->U64;
	currentVertex.X = static_cast<u16>(v);
	currentVertex.Y = static_cast<u16>(v >> 16);
	currentVertex.Z = static_cast<u32>(v >> 32);
	Kick<prim>::template QueueVertex<auto_flush, true, false>(*this, adc);
}

template <u32 prim, u32 adc, bool auto_flush>
void GSState::RegXYZF2Kick(const GIFReg* r)
{
	Kick<prim>::ContextChange(*this, adc);
	const u64 v = r->U64;
	currentVertex.X = static_cast<u16>(v);
	currentVertex.Y = static_cast<u16>(v >> 16);
	currentVertex.Z = static_cast<u32>(v >> 32) & 0xFFFFFF;
	currentVertex.FOG = static_cast<u32>(v >> 56);
	Kick<prim>::template QueueVertex<auto_flush, true, false>(*this, adc);
}

// ---------------------------------------------------------------------------
// PACKED STQ, RGBA, XYZ runs

namespace
{
	// The cull test on the corners of one primitive as (x, y, x, y) vectors
	// (p2 repeats p1 for sprites).
	template <u32 n>
	inline bool KeptBox(__m128i p0, __m128i p1, __m128i p2, bool native, __m128i fixedLo, __m128i fixedHi, __m128i& box)
	{
		const __m128i lo = _mm_min_epi32(_mm_min_epi32(p0, p1), p2), hi = _mm_max_epi32(_mm_max_epi32(p0, p1), p2);
		__m128i same = _mm_setzero_si128();
		// No two corners at one position: each (x, y) pair is one 64-bit lane.
		if constexpr (n == 3)
			same = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi64(p0, p1), _mm_cmpeq_epi64(p1, p2)), _mm_cmpeq_epi64(p0, p2));
		return KeptRect<n>(_mm_blend_epi16(lo, hi, 0xF0), same, native, fixedLo, fixedHi, box);
	}

	// Triangle and sprite lists: while a vertex needs nothing but appending,
	// culling and indexing, the queue state stays in locals.
	template <u32 prim, bool auto_flush, bool fog>
	struct ListRun
	{
		using K = Kick<prim>;
		static constexpr u32 n = K::n;

		static bool Allowed(const GSState& s) { return s.ListRunAllowed(K::sprite, auto_flush); }

		// Queues whole primitives from r[i] on, then the triples of a last
		// partial one; returns the index of the first triple left to the
		// general steps (a primitive begun before, the first primitive drawn,
		// a growth or the vertex limit). Positions and rectangles are (x0, y0, x1, y1)
		// vectors.
		static u32 Run(GSState& s, const GIFPackedReg* r, u32 i, u32 count, u32& lastQ)
		{
			GSVertexQueue& v = *s.vertexQueue;
			GSIndexQueue& q = *s.indexQueue;
			if (v.tail != v.head)
				return i;
			GSVertex* const buf = v.buffer;
			u16* const ib = q.buffer;
			u32 tail = v.tail, next = v.next, xyc = v.xyCount, cnt = q.count;
			// A draw whose extremes are kept takes the run's in; the texels
			// at the end, from its vertices, which lie in order, each indexed once.
			const u32 runFrom = tail;
			const u32 keptForm = cnt == 0 ? 0 : s.CatchUpDrawBounds();
			const bool boundsKept = keptForm != 0;
			__m128i pmn = _mm_set1_epi32(-1), pmx = _mm_setzero_si128(), cmn = pmn, cmx = pmx;
			const u32 bound = std::min(s.vertexCapacity, kPrim[prim].limit);
			const s32 ox = static_cast<s32>(s.contextOffset[0]), oy = static_cast<s32>(s.contextOffset[1]);
			const GSDrawingContext& ctx = *s.currentContext;
			const s32* f = ctx.scissorFixed;
			const GSRect& sc = ctx.scissorRect;
			const __m128i off = _mm_setr_epi32(ox, oy, ox, oy);
			// An empty scissor is one no box meets.
			const __m128i fixedLo = _mm_setr_epi32(f[0], f[1], f[0], f[1]);
			const __m128i fixedHi = s.scissorEmpty ? _mm_set1_epi32(std::numeric_limits<s32>::min()) : _mm_setr_epi32(f[2], f[3], f[2], f[3]);
			const __m128i upperOne = _mm_setr_epi32(0, 0, 1, 1);
			// The clamp to the scissor commutes with the union, so the
			// rectangle, stored clamped, is clamped once at the end.
			__m128i rect = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.drawRect));
			const bool native = s.nativeScaling;
			const bool spriteQ = K::sprite && !s.env.PRIM.FST;
			u64 vtail;
			std::memcpy(&vtail, &s.currentVertex.U, 8);
			if constexpr (fog)
				vtail &= 0xFFFFFFFFu;
			const __m128i uvFog = _mm_set_epi64x(static_cast<s64>(vtail), 0);
			const __m128i zero = _mm_setzero_si128();
			// One triple as the two halves of a vertex.
			auto decode = [&](const GIFPackedReg* t, __m128i& half0, __m128i& half1, bool fixQ = true) {
				const __m128i* p = reinterpret_cast<const __m128i*>(t);
				__m128i a = _mm_loadu_si128(p);
				const __m128i c = _mm_loadu_si128(p + 1);
				const __m128i d = _mm_loadu_si128(p + 2);
				// +0.0 would divide S and T by zero; -0.0 stays.
				if (fixQ)
					a = _mm_or_si128(a, _mm_and_si128(_mm_cmpeq_epi32(a, zero), _mm_setr_epi32(0, 0, 0x00800000, 0)));
				half0 = _mm_blend_epi16(_mm_shuffle_epi32(a, _MM_SHUFFLE(2, 2, 1, 0)),
					_mm_shuffle_epi8(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1)), 0x30);
				if constexpr (fog)
				{
					// Z and FOG sit 4 bits up in the upper lanes.
					const __m128i z = _mm_blend_epi16(d, _mm_srli_epi32(d, 4), 0xF0);
					half1 = _mm_or_si128(_mm_shuffle_epi8(z, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 10, -1, -1, -1, -1, -1, 12, -1, -1, -1)), uvFog);
				}
				else
					half1 = _mm_or_si128(_mm_shuffle_epi8(d, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1)), uvFog);
				return d;
			};
			const __m128i posPick = _mm_setr_epi8(0, 1, -1, -1, 4, 5, -1, -1, 0, 1, -1, -1, 4, 5, -1, -1);
			// One triple into the vertex buffer; its position, as the ring holds it.
			// The ring takes the last positions when the run ends.
			auto put = [&](const GIFPackedReg* t, u32 at, __m128i& half0, __m128i& half1, bool fixQ = true) {
				const __m128i d = decode(t, half0, half1, fixQ);
				_mm_store_si128(reinterpret_cast<__m128i*>(&buf[at]), half0);
				_mm_store_si128(reinterpret_cast<__m128i*>(&buf[at]) + 1, half1);
				return _mm_sub_epi32(_mm_shuffle_epi8(d, posPick), off);
			};

			const u32 first = i;
			for (; i + 3 * n <= count && tail + n < bound; i += 3 * n)
			{
				const GIFPackedReg* t = r + i;
				const u32 h = tail;
				__m128i a0, a1, b0, b1, c0 = zero, c1 = zero;
				// A Q of +0.0 is rare: the primitive's are tested together.
				auto qOf = [t](u32 k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 3 * k)); };
				const __m128i qs = n == 3 ? _mm_min_epu32(_mm_min_epu32(qOf(0), qOf(1)), qOf(2)) : _mm_min_epu32(qOf(0), qOf(1));
				const bool fixQ = _mm_extract_epi32(qs, 2) == 0;
				const __m128i p0 = put(t, h, a0, a1, fixQ);
				const __m128i p1 = put(t + 3, h + 1, b0, b1, fixQ);
				const __m128i p2 = n == 3 ? put(t + 6, h + 2, c0, c1, fixQ) : p1;
				const __m128i half0 = n == 3 ? c0 : b0;
				tail = h + n;

				__m128i box;
				const bool kept = KeptBox<n>(p0, p1, p2, native, fixedLo, fixedHi, box);
				const u32 adc = reinterpret_cast<const u32*>(t + 3 * (n - 1) + 2)[3] & 0x8000;
				if (!kept || adc)
				{
					tail = h;
					continue;
				}

				if (cnt == 0)
				{
					// The first primitive of a draw takes the snapshot.
					tail = h;
					break;
				}
				if constexpr (n == 3)
				{
					const u32 i01 = h | (h + 1) << 16;
					std::memcpy(&ib[cnt], &i01, 4);
					ib[cnt + 2] = static_cast<u16>(h + 2);
				}
				else
				{
					const u32 i01 = h | (h + 1) << 16;
					std::memcpy(&ib[cnt], &i01, 4);
				}
				next = tail;
				if (spriteQ)
				{
					const u32 qb = static_cast<u32>(_mm_extract_epi32(half0, 3));
					std::memcpy(&buf[h].Q, &qb, 4);
				}
				cnt += n;
				if (boundsKept)
				{
					// The extremes of the lanes a fresh pass takes; the sprite's
					// rewritten Q lies in a byte nothing reads.
					const __m128i pa = PositionLanes(a1), pb = PositionLanes(b1), pc = n == 3 ? PositionLanes(c1) : pb;
					const __m128i lo1 = _mm_min_epu32(_mm_min_epu32(pa, pb), pc);
					const __m128i hi1 = _mm_max_epu32(_mm_max_epu32(pa, pb), pc);
					pmn = _mm_min_epu32(pmn, lo1);
					pmx = _mm_max_epu32(pmx, hi1);
					const __m128i lo0 = _mm_min_epu8(_mm_min_epu8(a0, b0), n == 3 ? c0 : b0);
					const __m128i hi0 = _mm_max_epu8(_mm_max_epu8(a0, b0), n == 3 ? c0 : b0);
					cmn = _mm_min_epu8(cmn, lo0);
					cmx = _mm_max_epu8(cmx, hi0);
				}
				const __m128i pb = _mm_add_epi32(_mm_srai_epi32(box, 4), upperOne);
				rect = _mm_blend_epi16(_mm_min_epi32(rect, pb), _mm_max_epi32(rect, pb), 0xF0);
			}
			if (boundsKept && cnt != q.count)
			{
				MergeRunBounds(q.bounds, pmn, pmx, cmn, cmx, cnt);
				if (keptForm & 1)
					GSVertexTrace::TakeInTexels(q.bounds, buf + runFrom, tail - runFrom, keptForm & 0xFF);
			}
			if (cnt != q.count)
				rect = _mm_min_epi32(_mm_max_epi32(rect, _mm_setr_epi32(sc.left, sc.top, sc.left, sc.top)), _mm_setr_epi32(sc.right, sc.bottom, sc.right, sc.bottom));
			const u32 head = tail;
			// A last partial primitive only appends.
			if (i + 3 * n > count && tail + n < bound)
			{
				for (; i + 3 <= count; i += 3)
				{
					__m128i half0, half1;
					put(r + i, tail++, half0, half1);
				}
			}
			v.head = head;
			v.tail = tail;
			v.next = next;
			const u32 queued = (i - first) / 3;
			for (u32 k = 1; k <= std::min(queued, 4u); k++)
			{
				const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i - 3 * k + 2));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(v.xyRing[(xyc + queued - k) & 3]), _mm_sub_epi32(_mm_shuffle_epi8(d, posPick), off));
			}
			v.xyCount = xyc + queued;
			q.count = cnt;
			_mm_storeu_si128(reinterpret_cast<__m128i*>(&s.drawRect), rect);
			if (i != first)
			{
				__m128i half0, half1;
				decode(r + i - 3, half0, half1);
				lastQ = r[i - 3].U32[2];
				_mm_store_si128(reinterpret_cast<__m128i*>(&s.currentVertex), half0);
				_mm_store_si128(reinterpret_cast<__m128i*>(&s.currentVertex) + 1, half1);
			}
			return i;
		}
	};

	template <u32 prim, bool auto_flush, bool fog>
	void TripleRun(GSState& s, const GIFPackedReg* r, u32 count)
	{
		Kick<prim>::ContextChange(s, false);
		u32 lastQ = 0;
		for (u32 i = 0; i + 3 <= count; i += 3, r += 3)
		{
			if constexpr (prim == kPrimTriList || prim == kPrimSprite)
			{
				if (ListRun<prim, auto_flush, fog>::Allowed(s))
				{
					const u32 j = ListRun<prim, auto_flush, fog>::Run(s, r - i, i, count, lastQ);
					r += j - i;
					i = j;
					if (i + 3 > count)
						break;
				}
			}
			// Each half of the pending vertex is stored whole, so the kick's
			// copy of it reads back what was just stored without a stall.
			const u64 st = Bits(r, 0), q = Bits(r, 1);
			lastQ = static_cast<u32>(q);
			// +0.0 would divide S and T by zero; -0.0 stays.
			const u32 qv = lastQ == 0 ? 0x00800000u : lastQ;
			const u64 c0 = Bits(r + 1, 0), c1 = Bits(r + 1, 1);
			const u32 rgba = static_cast<u32>(c0 & 0xFF) | static_cast<u32>((c0 >> 24) & 0xFF00) |
				(static_cast<u32>(c1 & 0xFF) << 16) | (static_cast<u32>((c1 >> 32) & 0xFF) << 24);
			const u64 lo = Bits(r + 2, 0), hi = Bits(r + 2, 1);
			const u64 xy = (lo & 0xFFFF) | ((lo >> 16) & 0xFFFF0000u);
			u64 tail;
			std::memcpy(&tail, &s.currentVertex.U, 8);
			u64 z;
			if constexpr (fog)
			{
				z = (hi >> 4) & 0xFFFFFF;
				tail = (tail & 0xFFFFFFFFu) | (((hi >> 36) & 0xFF) << 32);
			}
			else
				z = hi & 0xFFFFFFFFu;
			const __m128i half0 = _mm_set_epi64x(static_cast<s64>(rgba | (u64(qv) << 32)), static_cast<s64>(st));
			const __m128i half1 = _mm_set_epi64x(static_cast<s64>(tail), static_cast<s64>(xy | (z << 32)));
			_mm_store_si128(reinterpret_cast<__m128i*>(&s.currentVertex), half0);
			_mm_store_si128(reinterpret_cast<__m128i*>(&s.currentVertex) + 1, half1);
			Kick<prim>::template QueueVertex<auto_flush, false, true>(s, (hi >> 47) & 1);
		}
		s.currentQ = AsFloat(lastQ);
	}
} // namespace

bool GSState::ListRunAllowed(bool sprite, bool autoFlush) const
{
	if (GSConfig.UserHacks_DrawBuffering && slotFresh)
		return false;
	if (autoFlush && activePrim->TME && (sprite || GSConfig.AutoFlushLevel != 1))
		return false;
	// Coverage alpha asks the renderer per primitive.
	if (activePrim->AA1)
		return false;
	const auto mode = GSConfig.UserHacks_Depth32Mode;
	return !((mode == 1 || mode == 2) && GSIsHardwareRenderer() && GSLocalMemory::PsmTable[currentContext->ZBUF.PSM].bitsPerPixel == 32);
}

u32 GSState::CatchUpDrawBounds()
{
	const GIFRegPRIM& prim = drawEnv.PRIM;
	const GSDrawingContext& ctx = drawEnv.CTXT[prim.CTXT];
	if (vertexTrace.findMinMax[GSVertexTrace::Selector(prim, ctx, PrimClass(prim.PRIM))] != &GSVertexTrace::FindMinMaxBase)
		return 0;
	const u32 form = GSVertexTrace::TextureForm(prim, ctx);
	GSVertexTrace::TakeIn(indexQueue->bounds, vertexQueue->buffer, indexQueue->buffer, indexQueue->count, form);
	return form | 0x100;
}

template <u32 prim, bool auto_flush>
void GSState::PackedSTQRGBAXYZF2Kick(const GIFPackedReg* r, u32 count)
{
	TripleRun<prim, auto_flush, true>(*this, r, count);
}

template <u32 prim, bool auto_flush>
void GSState::PackedSTQRGBAXYZ2Kick(const GIFPackedReg* r, u32 count)
{
	TripleRun<prim, auto_flush, false>(*this, r, count);
}

// ---------------------------------------------------------------------------
// Handler tables

namespace
{
	int VertexRunLevel(const GSState& s)
	{
		static const int detected = DetectVectorIsaLevel();
		return s.vertexRunLevel < 0 ? detected : std::min(s.vertexRunLevel, detected);
	}

	GSState::GSADRunHandler ADRunHandlerOfLevel(int level, u32 prim, bool autoFlush)
	{
		switch (level)
		{
			case 2: return isa_avx2::ADRunHandler(prim, autoFlush);
			case 1: return isa_avx::ADRunHandler(prim, autoFlush);
			default: return isa_sse4::ADRunHandler(prim, autoFlush);
		}
	}

	template <u32 T, bool af>
	void FillRow(GSState& s)
	{
		// The point carries the test in both tables; no-kick members and the
		// invalid type never test; the sprite's no-kick member is the line's.
		constexpr bool drawAf = T == 0 ? true : (T == 7 ? false : af);
		constexpr u32 noKick = T == 6 ? 1 : T;
		s.PackedXYZHandlers[T][0] = &GSState::PackedXYZF2Kick<T, 0, drawAf>;
		s.PackedXYZHandlers[T][1] = &GSState::PackedXYZF2Kick<noKick, 1, false>;
		s.PackedXYZHandlers[T][2] = &GSState::PackedXYZ2Kick<T, 0, drawAf>;
		s.PackedXYZHandlers[T][3] = &GSState::PackedXYZ2Kick<noKick, 1, false>;
		s.RegXYZHandlers[T][0] = &GSState::RegXYZF2Kick<T, 0, drawAf>;
		s.RegXYZHandlers[T][1] = &GSState::RegXYZF2Kick<noKick, 1, false>;
		s.RegXYZHandlers[T][2] = &GSState::RegXYZ2Kick<T, 0, drawAf>;
		s.RegXYZHandlers[T][3] = &GSState::RegXYZ2Kick<noKick, 1, false>;
		s.PackedTripleHandlers[0][T] = &GSState::PackedSTQRGBAXYZF2Kick<T, drawAf>;
		s.PackedTripleHandlers[1][T] = &GSState::PackedSTQRGBAXYZ2Kick<T, drawAf>;
		s.ADRunHandlers[T] = ADRunHandlerOfLevel(VertexRunLevel(s), T, drawAf);
	}

	template <bool af>
	void FillRows(GSState& s)
	{
		FillRow<0, af>(s);
		FillRow<1, af>(s);
		FillRow<2, af>(s);
		FillRow<3, af>(s);
		FillRow<4, af>(s);
		FillRow<5, af>(s);
		FillRow<6, af>(s);
		FillRow<7, af>(s);
	}
} // namespace

void GSState::SetPrimHandlers()
{
	FillRows<false>(*this);
}

void GSState::SetPrimHandlersAutoFlush()
{
	FillRows<true>(*this);
}
