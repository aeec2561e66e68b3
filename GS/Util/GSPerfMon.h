/*
 * Accumulates event amounts through Put in counters and hands out values through Get from stats,
 * so a fresh Put does not show in Get until stats is written; Fillrate and SyncPoint share the
 * slots of TextureCopies and TextureUploads.
 */
#pragma once
// Counters of what the GS layer does, averaged per frame.

#include "GS/State/GSRegisterImages.h"

#include <string>

class GSPerfMon
{
public:
	enum Counter
	{
		Prim,
		Draw,
		DrawCalls,
		Readbacks,
		Swizzle,
		Unswizzle,
		TextureCopies,
		Fillrate = TextureCopies,
		TextureUploads,
		SyncPoint = TextureUploads,
		Barriers,
		RenderPasses,
		CounterLast = 13,
	};

	double counters[CounterLast] = {};
	double stats[CounterLast] = {};
	u64 frameCount = 0;
	u32 framesSinceUpdate = 0;

	void Reset();
	void EndFrame(bool skipped);
	void Update();
	void Put(Counter c, double v = 1) { counters[c] += v; }
	double Get(Counter c) const { return stats[c]; }

	static GSPerfMon Subtract(const GSPerfMon& a, const GSPerfMon& b);
	static void Dump(const GSPerfMon& values, const std::string& path, bool hardware);
};

extern GSPerfMon g_perfmon;
