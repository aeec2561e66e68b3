// GSState: pinning texture coordinates far outside the texture.

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include "common/Log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

// When S/Q or T/Q reaches the limit, gives the whole primitive one pinned coordinate on that axis.
// The result is built in the spare buffer with one vertex per index, because a vertex shared by
// two primitives may need different values in each. The trace is then recomputed to match. Draws
// with FST set are left alone, since they use U and V.
void GSState::RewriteLargeST(const float limit[4], bool respectClamp)
{
	const GIFRegPRIM& prim = *activePrim;
	if (!prim.TME || prim.FST)
		return;
	u32 n;
	bool sprite = false;
	switch (static_cast<u32>(vertexTrace.primClass))
	{
		case GS_POINT_CLASS: n = 1; break;
		case GS_LINE_CLASS: n = 2; break;
		case GS_TRIANGLE_CLASS: n = 3; break;
		case GS_SPRITE_CLASS: n = 2; sprite = true; break;
		default: return;
	}

	const GSDrawingContext& ctx = *currentContext;
	const float size[2] = {static_cast<float>(1 << ctx.TEX0.TW), static_cast<float>(1 << ctx.TEX0.TH)};
	bool part[2] = {true, true};
	// Pinning suits an axis that clamps; on a repeating axis it would select a different texel.
	if (respectClamp)
	{
		part[0] = ctx.CLAMP.WMS == CLAMP_CLAMP || ctx.CLAMP.WMS == CLAMP_REGION_CLAMP;
		part[1] = ctx.CLAMP.WMT == CLAMP_CLAMP || ctx.CLAMP.WMT == CLAMP_REGION_CLAMP;
	}

	const GSVertexTrace& vt = vertexTrace;
	const float r[4] = {std::fabs(vt.min.t.x / size[0]), std::fabs(vt.min.t.y / size[1]), std::fabs(vt.max.t.x / size[0]),
		std::fabs(vt.max.t.y / size[1])};
	bool go = vt.stOverflowMask != 0;
	for (int lane = 0; lane < (respectClamp ? 2 : 4); lane++)
		go |= part[lane & 1] && limit[lane] <= r[lane];
	if (!go)
		return;

	const u32 count = indexQueue->count;
	// Each index gets its own vertex below, and the new indices must fit in 16 bits.
	if (count >= 65536)
	{
		Log::DevWarningFmt("Large ST detected but too many vertices to rewrite safely.");
		return;
	}
	while (vertexCapacity < count)
		if (!GrowVertexBuffer())
			return;

	GSVertex* out = vertexQueue->spare;
	for (u32 i = 0; i + n <= count; i += n)
	{
		GSVertex v[3];
		for (u32 k = 0; k < n; k++)
			v[k] = vertexQueue->buffer[indexQueue->buffer[i + k]];
		bool rewritten[2] = {};
		float pinned[2] = {};
		for (int axis = 0; axis < 2; axis++)
		{
			bool low = false, high = false, nan = false;
			for (u32 k = 0; k < n; k++)
			{
				// Both corners of a sprite are divided by the Q of its second vertex.
				const float q = sprite ? v[1].Q : v[k].Q;
				const float t = v[k].ST[axis] / q;
				low |= t <= -limit[axis];
				high |= t >= limit[axis];
				nan |= std::isnan(t);
			}
			// With a limit of 1000, coordinates 3 and 1500 both become 1000. A primitive that
			// passes both limits, or contains a NaN, has no usable side and gets 0.
			pinned[axis] = (nan || (low && high)) ? 0.0f : (high ? limit[axis] : (low ? -limit[axis] : 0.0f));
			rewritten[axis] = nan || ((low || high) && part[axis]);
		}
		// Q can be replaced only when both axes are rewritten; otherwise the untouched axis still
		// needs its own Q.
		if (rewritten[0] && rewritten[1])
			for (u32 k = 0; k < n; k++)
				v[k].Q = 1.0f;
		for (int axis = 0; axis < 2; axis++)
		{
			if (!rewritten[axis])
				continue;
			// Multiplied by Q so that the later division yields the pinned value again.
			for (u32 k = 0; k < n; k++)
				v[k].ST[axis] = (sprite ? v[1].Q : v[k].Q) * pinned[axis];
		}
		for (u32 k = 0; k < n; k++)
			out[i + k] = v[k];
	}
	for (u32 i = 0; i < count; i++)
		indexQueue->buffer[i] = static_cast<u16>(i);
	std::swap(vertexQueue->buffer, vertexQueue->spare);
	vertexQueue->tail = count;

	GSVertexTrace& t = vertexTrace;
	t.min.t = {FLT_MAX, FLT_MAX, FLT_MAX, 0};
	t.max.t = {-FLT_MAX, -FLT_MAX, -FLT_MAX, 0};
	for (u32 i = 0; i < count; i++)
	{
		const GSVertex& v = vertexQueue->buffer[i];
		// Finds the second vertex of the pair: 4 and 5 both give 5. An odd entry at the end falls
		// back to itself.
		const u32 second = (i | 1) < count ? (i | 1) : i;
		const float q = sprite ? vertexQueue->buffer[second].Q : v.Q;
		const float s = v.ST[0] / q * size[0], tt = v.ST[1] / q * size[1];
		t.min.t = {std::min(t.min.t.x, s), std::min(t.min.t.y, tt), std::min(t.min.t.z, v.Q), 0};
		t.max.t = {std::max(t.max.t.x, s), std::max(t.max.t.y, tt), std::max(t.max.t.z, v.Q), 0};
	}
	// Bits 20 to 23 describe the texture coordinates and are recomputed from the new range, while
	// the other bits still hold because only S, T and Q changed.
	t.eq &= ~(0xFu << 20);
	const float mn[4] = {t.min.t.x, t.min.t.y, t.min.t.z, t.min.t.w};
	const float mx[4] = {t.max.t.x, t.max.t.y, t.max.t.z, t.max.t.w};
	for (int k = 0; k < 4; k++)
		if (mn[k] == mx[k])
			t.eq |= 1u << (20 + k);

	if (GSConfig.ShouldDump(static_cast<s64>(gsDrawNumber), static_cast<s64>(frameCounter)) && GSConfig.SaveInfo)
		DumpVertices(GetDrawDumpPath("%05d_vertices_st_rewrite.txt", static_cast<int>(gsDrawNumber)));
}
