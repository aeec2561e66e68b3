/*
 * Walks an indexed vertex list in plain loops and writes the lowest and highest position, colour
 * and texture coordinates into the trace passed in. The walk gathers raw extremes in local arrays;
 * only afterwards are they offset and scaled with the context the trace's owner currently points
 * to, so that context must be set before the call. The primitive class decides which vertex
 * supplies colour, depth, fog and Q.
 */
#pragma once
// A plain-C++ finder of the vertex-trace extremes, written from the walk
// rules alone; the vector finders of every level must agree with it bit for
// bit.

#include "GS/State/GSState.h"
#include "GS/Vertex/GSVertexTrace.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace hwtest
{
	inline void ScalarFindMinMax(GSVertexTrace& trace, u32 index, const GSVertex* vertices, const u16* indices, int count)
	{
		// The selector packs the class in bits 0-1, then one flag per bit: 0x29 is class 1 with
		// tme and colour set, iip and fst clear.
		const u32 cls = index & 3;
		const bool iip = (index >> 2) & 1, tme = (index >> 3) & 1, fst = (index >> 4) & 1, colour = (index >> 5) & 1;
		// Inverted seeds let the first value visited replace both ends; with no vertices they
		// survive into the results.
		u32 pmn[4] = {~0u, ~0u, ~0u, ~0u}, pmx[4] = {};
		u8 cmn[4] = {255, 255, 255, 255}, cmx[4] = {};
		float tmn[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, tmx[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
		bool nan[4] = {};

		auto pos = [&](u32 x, u32 y, u32 z, u32 f) {
			const u32 p[4] = {x, y, z, f};
			for (int i = 0; i < 4; i++)
			{
				pmn[i] = p[i] < pmn[i] ? p[i] : pmn[i];
				pmx[i] = p[i] > pmx[i] ? p[i] : pmx[i];
			}
		};
		auto col = [&](const GSVertex& v) {
			for (int i = 0; i < 4; i++)
			{
				cmn[i] = v.RGBA[i] < cmn[i] ? v.RGBA[i] : cmn[i];
				cmx[i] = v.RGBA[i] > cmx[i] ? v.RGBA[i] : cmx[i];
			}
		};
		auto tex = [&](const GSVertex& v, float q) {
			if (!tme)
				return;
			float t[4];
			if (fst)
			{
				t[0] = t[2] = static_cast<float>(v.U);
				t[1] = t[3] = static_cast<float>(v.V);
			}
			else
			{
				t[0] = v.ST[0] / q;
				t[1] = v.ST[1] / q;
				t[2] = t[3] = q;
			}
			for (int i = 0; i < 4; i++)
			{
				// A NaN component is recorded and kept out of the extremes, as when S and Q are
				// both zero.
				if (std::isnan(t[i]))
				{
					nan[i] = true;
					continue;
				}
				tmn[i] = t[i] < tmn[i] ? t[i] : tmn[i];
				tmx[i] = t[i] > tmx[i] ? t[i] : tmx[i];
			}
		};
		auto visit = [&](const GSVertex& v, bool c) {
			pos(v.X, v.Y, v.Z, v.FOG);
			tex(v, v.Q);
			if (c)
				col(v);
		};

		if (cls == GS_POINT_CLASS || (cls == GS_TRIANGLE_CLASS && iip))
		{
			for (int i = 0; i < count; i++)
				visit(vertices[indices[i]], colour);
		}
		else if (cls == GS_LINE_CLASS)
		{
			for (int i = 0; i + 1 < count; i += 2)
			{
				// Without iip a line takes its colour from its second vertex alone, so the first
				// must not widen the range.
				visit(vertices[indices[i]], colour && iip);
				visit(vertices[indices[i + 1]], colour);
			}
		}
		else if (cls == GS_TRIANGLE_CLASS)
		{
			for (int i = 0; i + 2 < count; i += 3)
			{
				visit(vertices[indices[i]], false);
				visit(vertices[indices[i + 1]], false);
				visit(vertices[indices[i + 2]], colour);
			}
		}
		else
		{
			for (int i = 0; i + 1 < count; i += 2)
			{
				const GSVertex& v0 = vertices[indices[i]];
				const GSVertex& v1 = vertices[indices[i + 1]];
				// Both corners use the second vertex's Z, fog and Q; the first vertex's own values
				// never count.
				pos(v0.X, v0.Y, v1.Z, v1.FOG);
				pos(v1.X, v1.Y, v1.Z, v1.FOG);
				tex(v0, v1.Q);
				tex(v1, v1.Q);
				if (colour)
					col(v1);
			}
		}

		const GSDrawingContext& ctx = *trace.owner->currentContext;
		const float off[2] = {static_cast<float>(static_cast<u32>(ctx.XYOFFSET.U64)), static_cast<float>(static_cast<u32>(ctx.XYOFFSET.U64 >> 32))};
		auto fin = [&](const u32* p, GSVertexTrace::Vec4& out) {
			// Positions are in sixteenths: X 32848 with offset 32768 gives 5.0.
			out.x = (static_cast<float>(p[0]) - off[0]) * (1.0f / 16);
			out.y = (static_cast<float>(p[1]) - off[1]) * (1.0f / 16);
			out.z = static_cast<float>(p[2]);
			out.w = static_cast<float>(p[3]);
		};
		fin(pmn, trace.min.p);
		fin(pmx, trace.max.p);
		if (colour)
		{
			trace.min.c = {cmn[0], cmn[1], cmn[2], cmn[3]};
			trace.max.c = {cmx[0], cmx[1], cmx[2], cmx[3]};
		}
		else
		{
			trace.min.c = trace.max.c = {0, 0, 0, 0};
		}
		if (!tme)
		{
			trace.min.t = trace.max.t = {0, 0, 0, 0};
			trace.stOverflowMask = 0;
			return;
		}
		float scale[4] = {1.0f / 16, 1.0f / 16, 1.0f, 1.0f};
		if (!fst)
		{
			scale[0] = static_cast<float>(1u << ctx.TEX0.TW);
			scale[1] = static_cast<float>(1u << ctx.TEX0.TH);
			u32 mask = 0;
			for (int i = 0; i < 4; i++)
				if (nan[i])
					mask |= 0xFu << (4 * i);
			// Each NaN component fills its own four bits, and bit 2 is then cleared: NaN in
			// components 0 and 1 gives 0xFF, stored as 0xFB.
			trace.stOverflowMask = mask & ~4u;
		}
		trace.min.t = {tmn[0] * scale[0], tmn[1] * scale[1], tmn[2] * scale[2], tmn[3] * scale[3]};
		trace.max.t = {tmx[0] * scale[0], tmx[1] * scale[1], tmx[2] * scale[2], tmx[3] * scale[3]};
	}
} // namespace hwtest
