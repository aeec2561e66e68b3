// Texture-shuffle detection: a 16-bit frame drawn from a 16-bit view of a
// 32-bit surface, column group by column group, moves halves of pixels the
// GPU cannot reproduce by sampling.

#include "GS/Renderers/HW/GSRendererHW.h"
#include "GS/Util/GSUtil.h"

#include "common/Log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace
{
	struct QuadRects
	{
		GSRect p, t;
	};

	u32 Bpp(u32 psm) { return GSLocalMemory::PsmTable[psm & 63].bitsPerPixel; }

	class ShuffleDetector
	{
	public:
		ShuffleDetector(GSRendererHW& r, bool sprites) : r_(r), sprites_(sprites), step_(sprites ? 2 : 6) {}

		u32 Quads() const { return r_.indexQueue->count / step_; }

		// The integer rectangles of quad n; false when its vertices do not form one.
		bool Quad(u32 n, QuadRects& q) const
		{
			if ((n + 1) * step_ > r_.indexQueue->count)
				return false;
			GSVertex a, b;
			if (!r_.DetectQuadCorners(r_.vertexQueue->buffer, r_.indexQueue->buffer + n * step_, a, b))
				return false;
			GSState::GSRectF pos, tex;
			r_.GetVertexPairRects(a, b, pos, tex, true);
			GSState::SortRectPair(pos, tex, true);
			q.p = {static_cast<int>(pos.left), static_cast<int>(pos.top), static_cast<int>(pos.right) + 1, static_cast<int>(pos.bottom) + 1};
			const bool rx = tex.right < tex.left, ry = tex.bottom < tex.top;
			GSRect t = {static_cast<int>(std::floor(rx ? tex.right : tex.left)), static_cast<int>(std::floor(ry ? tex.bottom : tex.top)),
				static_cast<int>(std::floor(rx ? tex.left : tex.right)) + 1, static_cast<int>(std::floor(ry ? tex.top : tex.bottom)) + 1};
			if (rx)
				std::swap(t.left, t.right);
			if (ry)
				std::swap(t.top, t.bottom);
			q.t = t;
			return true;
		}

		bool IsBlockStepQuad(u32 n, const QuadRects& q) const
		{
			if (q.p.width() != 8 || q.p.height() != 8 || std::abs(q.t.width()) != 8 || std::abs(q.t.height()) != 8)
				return false;
			QuadRects nq;
			if (!Quad(n + 1, nq))
				return false;
			return std::abs(nq.p.left - q.p.left) == std::abs(nq.t.top - q.t.top) && std::abs(nq.p.top - q.p.top) == std::abs(nq.t.left - q.t.left);
		}

		// The only quad, one whole 8 x 8 block in both rectangles, read going forward.
		bool IsLoneBlock(const QuadRects& q) const
		{
			return Quads() == 1 && q.p.width() == 8 && q.p.height() == 8 && q.t.width() == 8 && q.t.height() == 8 &&
				   ((q.p.left | q.p.top | q.t.left | q.t.top) & 7) == 0;
		}

		bool IsNeighbourQuadAtGap(u32 n, const QuadRects& q, int gap) const
		{
			QuadRects nq;
			if (!Quad(n + 1, nq))
				return false;
			return (std::abs(nq.p.left - q.p.right) == gap && std::abs(nq.t.left - q.t.right) == gap) ||
				   (std::abs(q.p.left - nq.p.right) == gap && std::abs(q.t.left - nq.t.right) == gap);
		}

		GSTextureShuffleInfo Detect()
		{
			GSTextureShuffleInfo none;
			const GSDrawingContext& ctx = r_.Ctx();
			const u32 count = r_.indexQueue->count;
			const bool wholeQuads = sprites_ ? (count > 1 && count % 2 == 0) : (count > 5 && count % 6 == 0);
			if (!r_.Prim().TME || Bpp(ctx.FRAME.PSM) != 16 || !wholeQuads)
				return none;
			// A 16-bit view whose blocks lie in another order than the frame's (PSMCT16S against PSMCT16).
			if (Bpp(ctx.TEX0.PSM) == 16 && !GSUtil::HasSameSwizzleBits(ctx.FRAME.PSM, ctx.TEX0.PSM))
				return none;
			QuadRects q;
			u32 n = 0;
			if (!Quad(0, q))
				return none;
			if (q.p.width() == 8 && q.t.right == q.p.left && q.t.left == q.p.right)
			{
				n = 1;
				if (!Quad(1, q))
					return none;
			}
			const int pw = q.p.width(), ph = q.p.height();
			const int tw = std::abs(q.t.right - q.t.left), th = std::abs(q.t.bottom - q.t.top);
			const int off = std::abs(q.p.left - q.t.left) % 16;
			const u32 quads = Quads();
			const u32 fbmsk = static_cast<u32>(ctx.FRAME.FBMSK);
			const bool single = Bpp(ctx.TEX0.PSM) == 16 && pw == 2 && ph == 2 && tw == 1 && th == 1 && quads == 1;
			if (!single && (tw != pw || pw % 8 != 0))
				return none;

			u32 kind = 0;
			bool minuForm = false;
			if (Bpp(ctx.TEX0.PSM) == 32)
			{
				if (IsBlockStepQuad(n, q) && fbmsk == 0x0000FFFFu)
					kind = 7;
				else
					return none;
			}
			else if (single)
			{
				kind = 8;
			}
			else
			{
				const bool neighbour = quads == 1 || IsNeighbourQuadAtGap(n, q, 0) || IsNeighbourQuadAtGap(n, q, 8);
				// A lone block reading other rows steps across rather than swapping halves in place.
				const bool loneStep = IsLoneBlock(q) && q.t.top != q.p.top;
				if (off == 8 && neighbour && ctx.CLAMP.WMS != CLAMP_REGION_REPEAT && !loneStep)
					kind = 2;
				else if (off == 0 && neighbour && fbmsk != 0 && (fbmsk & (fbmsk + 1)) == 0 && ctx.FRAME.FBP * 32 != ctx.TEX0.TBP0 &&
						 r_.IsBlendOpaque() && !r_.vertexTrace.IsLinear())
					kind = 1;
				if (kind == 0 && ctx.CLAMP.WMS == CLAMP_REGION_REPEAT)
				{
					const u32 minu = static_cast<u32>(ctx.CLAMP.MINU), maxu = static_cast<u32>(ctx.CLAMP.MAXU);
					const u32 m8 = minu | 8;
					if (!(minu & 8) && (m8 & (m8 + 1)) == 0)
					{
						kind = 3;
						minuForm = true;
					}
					else if (maxu == 8)
						kind = 3;
					else if (minu == 15 && maxu % 16 == 0 && pw == 16 && q.p.left == static_cast<int>(maxu) && quads == 1)
						kind = 4;
				}
				if (kind == 0 && off == 0 && pw == 16 && tw == 16 && ((q.t.left < q.t.right) != (q.p.left < q.p.right)))
					kind = 5;
				if (kind == 0 && IsBlockStepQuad(n, q))
				{
					QuadRects a, b;
					kind = (Quad(n + 1, a) && Quad(n + 2, b) && b.p.top - a.p.bottom == 16) ? 9 : 6;
				}
				// What is left of a block-step draw flushed before its last block.
				if (kind == 0 && IsLoneBlock(q))
					kind = 6;
				if (kind == 0)
					return none;
			}

			// Routes: which halves the write reaches, from the 16-bit view of FBMSK.
			const u32 m = r_.cached_ctx.FRAME.FBMSK;
			const u32 m16 = ((m >> 3) & 0x1F) | (((m >> 11) & 0x1F) << 5) | (((m >> 19) & 0x1F) << 10) | (((m >> 31) & 1) << 15);
			bool lo = (m16 & 0xFF) != 0xFF, hi = (m16 >> 8) != 0xFF;
			bool lo_x = lo, hi_x = hi;
			if (pw <= 8)
			{
				const int rr = std::abs(q.p.left) % 16;
				lo_x = lo && rr != 0;
				lo = lo && rr != 8;
				hi_x = hi && rr != 0;
				hi = hi && rr != 8;
			}
			const bool across = off != 0 || kind == 5;
			u32 routes;
			if (kind == 3)
			{
				// Every texel read is in the half MAXU's 8 bit picks; lo and hi write the
				// red-green half, lo_x and hi_x the blue-alpha one.
				const u32 maxu = static_cast<u32>(ctx.CLAMP.MAXU);
				const bool read_ba = minuForm ? (maxu & 8) != 0 : maxu == 8;
				if (read_ba)
					routes = 0x002 * lo | 0x008 * hi | 0x040 * lo_x | 0x080 * hi_x;
				else
					routes = minuForm ? (0x001 * lo_x | 0x004 * hi_x | 0x010 * lo | 0x020 * hi) : 0;
			}
			else if (kind == 7)
				routes = 0x100;
			else if (kind == 8)
			{
				// One texel into one 2 x 2 spot: the halves are those of its column and the spot's.
				const bool from_ba = (std::abs(q.t.left) % 16) >= 8, to_ba = (std::abs(q.p.left) % 16) >= 8;
				const bool l = (m16 & 0xFF) != 0xFF, h = (m16 >> 8) != 0xFF;
				routes = from_ba ? (to_ba ? 0x040 * l | 0x080 * h : 0x002 * l | 0x008 * h) : (to_ba ? 0x001 * l | 0x004 * h : 0x010 * l | 0x020 * h);
			}
			else if (across)
				routes = 0x001 * lo_x | 0x002 * lo | 0x004 * hi_x | 0x008 * hi;
			else
				routes = 0x010 * lo | 0x020 * hi | 0x040 * lo_x | 0x080 * hi_x;

			if (ctx.FRAME.FBP * 32 == ctx.TEX0.TBP0 && kind != 8)
			{
				routes &= ~0x0F0u;
			}
			else if (off == 8 && pw >= 16 && kind != 4)
			{
				const int dp = q.p.left - ((q.p.left + 32) & ~63);
				const int dt = q.t.left - ((q.t.left + 32) & ~63);
				if ((dp == -8 && dt == 0) || (dp == 0 && dt == 8))
					routes &= ~(0x041u | 0x184u);
				else if ((dp == 8 && dt == 0) || (dp == 0 && dt == -8))
					routes &= ~(0x012u | 0x028u);
			}
			return {kind, routes, false};
		}

	private:
		GSRendererHW& r_;
		bool sprites_;
		u32 step_;
	};
} // namespace

GSTextureShuffleInfo GSRendererHW::DetectTextureShuffleTriangles()
{
	return ShuffleDetector(*this, false).Detect();
}

GSTextureShuffleInfo GSRendererHW::DetectTextureShuffleSprites()
{
	return ShuffleDetector(*this, true).Detect();
}
