// Draw analysis, primitive shapes, the large-ST rewrite and the vertex trace.

#include "StateFixture.h"

#include "common/Log.h"

#include <array>
#include <cmath>
#include <string>

namespace
{
	// Puts small hand-built draws into a RecordingRenderer and checks what its analysis finds:
	// alpha and texture ranges, overlap and batches, rewritten coordinates, trace ranges and gap
	// coverage. Context registers are written before PrepareDraw, because the vertex trace it
	// leaves behind already depends on them; the analysis call under test follows and its results
	// are read from the renderer's members. Vertex positions are in sixteenths of a pixel, so
	// Vtx(16, 16) lies one pixel from the origin. Fields such as coverage outlast a draw and are
	// reset by hand.
	u64 Tex0(u32 psm, u32 tw, u32 th, u32 tfx, u32 tcc = 1)
	{
		return (u64(psm) << 20) | (u64(tw) << 26) | (u64(th) << 30) | (u64(tcc) << 34) | (u64(tfx) << 35);
	}
	// Flag bits of the GS PRIM register; they lie above the three bits of the primitive type and
	// can be or-ed onto it.
	constexpr u64 TME = 1 << 4, ABE = 1 << 6, AA1 = 1 << 7, FST = 1 << 8;

	// Each rectangle is left, top, right, bottom and becomes two corner vertices, so n rectangles
	// go with Iota(2n).
	std::vector<GSVertex> Sprites(std::initializer_list<std::array<u32, 4>> rects)
	{
		std::vector<GSVertex> v;
		for (const auto& r : rects)
		{
			v.push_back(Vtx(r[0], r[1]));
			v.push_back(Vtx(r[2], r[3]));
		}
		return v;
	}
	std::vector<u16> Iota(size_t n)
	{
		std::vector<u16> i(n);
		for (size_t k = 0; k < n; k++)
			i[k] = static_cast<u16>(k);
		return i;
	}
} // namespace

TEST(DrawAnalysis, AlphaRange)
{
	RecordingRenderer s;
	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT32, 6, 6, TFX_MODULATE);
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 128), Vtx(16, 16, 128)}, {0, 1});
	s.ComputeAlphaMinMax(0, 500);
	// The texture's alpha may be anything from 0 to 255, and modulating by a vertex alpha of 128
	// multiplies by one.
	EXPECT_EQ(s.vertexTrace.alpha.min, 0);
	EXPECT_EQ(s.vertexTrace.alpha.max, 255);
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 64), Vtx(16, 16, 64)}, {0, 1});
	s.ComputeAlphaMinMax(0, 500);
	// 255 * 64 / 128 is 127.5, cut to 127.
	EXPECT_EQ(s.vertexTrace.alpha.max, 127);

	// PSMCT24 stores no alpha, so TA0 supplies it, and DECAL passes the texture's alpha on: the
	// result is 128 whatever the vertices' 3 says.
	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT24, 6, 6, TFX_DECAL);
	s.env.TEXA.TA0 = 0x80;
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 3), Vtx(16, 16, 3)}, {0, 1});
	s.ComputeAlphaMinMax(0, 500);
	EXPECT_EQ(s.vertexTrace.alpha.min, 128);
	EXPECT_EQ(s.vertexTrace.alpha.max, 128);

	// For an antialiased line the vertex alphas 3 and 200 do not count; the range is fixed at 128.
	PrepareDraw(s, GS_LINELIST | AA1, {Vtx(0, 0, 3), Vtx(16, 16, 200)}, {0, 1});
	s.ComputeAlphaMinMax(0, 500);
	EXPECT_EQ(s.vertexTrace.alpha.min, 128);
	EXPECT_EQ(s.vertexTrace.alpha.max, 128);

	// The alpha test narrows the range.
	PrepareDraw(s, GS_SPRITE, {Vtx(0, 0, 10), Vtx(16, 16, 200)}, {0, 1});
	s.ClampAlphaRangeByTest(ATST_GEQUAL, 100);
	EXPECT_EQ(s.vertexTrace.alpha.min, 100);
	// Works on the range the previous call left, 100 to 200. LESS excludes the reference itself,
	// hence 149.
	s.ClampAlphaRangeByTest(ATST_LESS, 150);
	EXPECT_EQ(s.vertexTrace.alpha.max, 149);
}

TEST(DrawAnalysis, TryAlphaTest)
{
	RecordingRenderer s;
	// Alpha test on, GEQUAL, reference 0x80. The fail action bits stay 0, which is KEEP: a failing
	// pixel writes neither colour nor depth.
	s.env.CTXT[0].TEST.U64 = 1 | (ATST_GEQUAL << 1) | (0x80 << 4);
	struct Case
	{
		u32 amin, amax;
		bool answer;
		u32 fm, zm;
	};
	// The answer is true when the whole alpha range decides the test one way. All passing leaves
	// the masks at 0, all failing sets both completely, and a range on both sides of 0x80 gives
	// false with the masks untouched.
	const Case cases[] = {
		{0x80, 0xFF, true, 0, 0},
		{0, 0x7F, true, 0xFFFFFFFF, 0xFFFFFFFF},
		{0, 0xFF, false, 0, 0},
	};
	for (const Case& c : cases)
	{
		PrepareDraw(s, GS_SPRITE, {Vtx(0, 0, c.amin), Vtx(16, 16, c.amax)}, {0, 1});
		u32 fm = 0, zm = 0;
		EXPECT_EQ(s.TryAlphaTest(fm, zm), c.answer) << c.amin;
		EXPECT_EQ(fm, c.fm);
		EXPECT_EQ(zm, c.zm);
	}
}

TEST(DrawAnalysis, TextureRangeMipLevelsAndBlend)
{
	RecordingRenderer s;
	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT32, 8, 8, TFX_MODULATE);
	s.env.CTXT[0].SCISSOR.U64 = Scissor(0, 639, 0, 447);
	s.env.CTXT[0].UpdateScissor();
	// REPEAT over 250 .. 262 crosses a period: the whole width stays.
	std::vector<GSVertex> v = {Vtx(0, 0, 128, 250.0f / 256, 0.1f), Vtx(12 * 16, 16, 128, 262.0f / 256, 0.2f)};
	PrepareDraw(s, GS_SPRITE | TME, v, {0, 1});
	const GSState::GSTextureRange r = s.ComputeTextureRange(s.env.CTXT[0].TEX0, s.env.CTXT[0].CLAMP, false);
	// A TW of 8 means 256 texels, so 262 wraps to 6: the draw needs texels from both ends of the
	// texture.
	EXPECT_EQ(r.rect.left, 0);
	EXPECT_EQ(r.rect.right, 256);

	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT32, 8, 6, TFX_MODULATE);
	s.env.CTXT[0].MIPTBP1.TBP2 = 0x123;
	s.env.CTXT[0].MIPTBP1.TBW2 = 3;
	// Each level halves both sides, so the log2 sizes drop by the level: 8 - 2 = 6 and 6 - 2 = 4.
	// Address and buffer width come from MIPTBP1 instead.
	const GIFRegTEX0 l2 = s.GetTex0ForMipLevel(2);
	EXPECT_EQ(l2.TW, 6u);
	EXPECT_EQ(l2.TH, 4u);
	EXPECT_EQ(l2.TBP0, 0x123u);
	EXPECT_EQ(l2.TBW, 3u);
	{
		LogCapture log(LOGLEVEL_DEV);
		// Level 6 is the GS's highest. The sizes are still worked out, 8 - 7 = 1 for the width,
		// while the height stops at 0 instead of reaching -1.
		const GIFRegTEX0 l7 = s.GetTex0ForMipLevel(7);
		EXPECT_EQ(l7.TW, 1u);
		EXPECT_EQ(l7.TH, 0u);
		ASSERT_FALSE(log.lines.empty());
		EXPECT_NE(log.lines[0].find("GS: Invalid guest lod setting. Please report: "), std::string::npos);
	}

	// (Cs - Cd) * FIX + Cd: opaque only when FIX is 128.
	for (u32 fix : {128u, 127u})
	{
		// A FIX of 128 counts as 1.0, so Cd cancels out. At 127 a 128th of Cd remains and the
		// target still matters.
		s.env.CTXT[0].ALPHA.U64 = 0 | (1 << 2) | (2 << 4) | (1 << 6) | (u64(fix) << 32);
		PrepareDraw(s, GS_SPRITE | ABE, {Vtx(0, 0), Vtx(16, 16)}, {0, 1});
		EXPECT_EQ(s.IsBlendOpaque(), fix == 128);
	}
}

TEST(PrimitiveShape, SpriteOverlapScan)
{
	RecordingRenderer s;
	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 160, 160}, {160, 0, 320, 160}, {320, 0, 480, 160}}), Iota(6));
	// The answer is 2 for primitives that do not overlap and 1 for those that do. These three only
	// touch, so they also end up in a single batch.
	EXPECT_EQ(s.CheckPrimitiveOverlap(true, true), 2);
	ASSERT_EQ(s.batchSizes.size(), 1u);
	EXPECT_EQ(s.batchSizes[0], 3u);
	ASSERT_EQ(s.batchRects.size(), 1u);

	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 160, 160}, {16, 16, 176, 176}, {0, 0, 16, 16}}), Iota(6));
	EXPECT_EQ(s.CheckPrimitiveOverlap(false, false), 1);
	u32 limit = 1;
	EXPECT_EQ(s.CheckPrimitiveOverlap(false, false, 1.0f, &limit), 1);
	EXPECT_EQ(limit, 1u);

	// Touching edges do not overlap, unless coverage widens the boxes.
	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 160, 160}, {160, 0, 320, 160}}), Iota(4));
	EXPECT_EQ(s.GetSpriteOverlap(false), 2);
	s.coverage = true;
	EXPECT_EQ(s.CheckPrimitiveOverlap(false, false), 1);
	s.coverage = false;
}

TEST(PrimitiveShape, TrianglesAsRectanglesStripsAndFans)
{
	RecordingRenderer s;
	const std::vector<GSVertex> quad = {Vtx(0, 0), Vtx(16, 0), Vtx(0, 16), Vtx(16, 0), Vtx(0, 16), Vtx(16, 16)};
	PrepareDraw(s, GS_TRIANGLELIST, quad, Iota(6));
	EXPECT_TRUE(s.TrianglesFormRects(1));
	// Nine indices are three triangles, so the last one has no partner to form a rectangle with.
	PrepareDraw(s, GS_TRIANGLELIST, {Vtx(0, 0), Vtx(16, 0), Vtx(0, 16), Vtx(16, 0), Vtx(0, 16), Vtx(16, 16), Vtx(0, 0), Vtx(1, 0), Vtx(0, 1)}, Iota(9));
	EXPECT_FALSE(s.TrianglesFormRects(1));

	// A row of two quads in strip order is one primitive of 12 entries.
	const std::vector<GSVertex> row = {Vtx(0, 0), Vtx(0, 16), Vtx(16, 0), Vtx(16, 16), Vtx(32, 0), Vtx(32, 16)};
	PrepareDraw(s, GS_TRIANGLELIST, row, {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5});
	EXPECT_EQ(s.CheckPrimitiveOverlap(true, false), 2);
	ASSERT_EQ(s.batchSizes.size(), 1u);
	// Batch sizes count triangles, not index entries: 12 / 3 = 4.
	EXPECT_EQ(s.batchSizes[0], 4u);

	// Three triangles around one centre form one fan primitive.
	const std::vector<GSVertex> fan = {Vtx(1600, 1600), Vtx(3200, 1600), Vtx(3200, 3200), Vtx(1600, 3200), Vtx(0, 3200)};
	PrepareDraw(s, GS_TRIANGLELIST, fan, {0, 1, 2, 0, 2, 3, 0, 3, 4});
	EXPECT_EQ(s.CheckPrimitiveOverlap(true, false), 2);
	ASSERT_EQ(s.batchSizes.size(), 1u);
	EXPECT_EQ(s.batchSizes[0], 3u);

	// With coverage every triangle stands alone: the fan's triangles share edges and overlap.
	s.coverage = true;
	PrepareDraw(s, GS_TRIANGLELIST, fan, {0, 1, 2, 0, 2, 3, 0, 3, 4});
	EXPECT_EQ(s.CheckPrimitiveOverlap(true, false), 1);
	EXPECT_EQ(s.batchSizes.size(), 3u);
	s.coverage = false;
}

TEST(PrimitiveShape, SortRectPairSnapsToPixelCentres)
{
	GSState::GSRectF pos{10.5f, 2.0f, 4.0f, 8.0f};
	GSState::GSRectF tex{100.0f, 0.0f, 40.0f, 60.0f};
	EXPECT_FALSE(GSState::SortRectPair(pos, tex, false));
	// The ends 10.5 and 4 are swapped first; then the right edge goes from 10.5 to 10 and the
	// bottom from 8 to 7.
	EXPECT_EQ(pos, (GSState::GSRectF{4, 2, 10, 7}));
	EXPECT_FLOAT_EQ(tex.left, 40.0f);
	// The texture ends are swapped along with the position and shortened in proportion: 60 texels
	// over 6.5 pixels, cut to 6 pixels, end near 95.4.
	EXPECT_FLOAT_EQ(tex.right, 40.0f + 60.0f / 6.5f * 6.0f);
}

TEST(LargeST, PinsCoordinatesPerPrimitive)
{
	RecordingRenderer s;
	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT32, 8, 8, TFX_MODULATE);
	const float limit[4] = {1024, 1024, 1024, 1024};
	// Sprite, S/Q = 5000: S becomes Q x 1024.
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 128, 10000.0f, 0.5f, 2.0f), Vtx(16, 16, 128, 10000.0f, 0.5f, 2.0f)}, {0, 1});
	s.RewriteLargeST(limit, false);
	// Q stays 2 here, because T / Q is 0.25 and in range, and changing Q would move it.
	EXPECT_EQ(s.vertex->buffer[0].ST[0], 2048.0f);
	EXPECT_EQ(s.vertex->buffer[1].ST[0], 2048.0f);
	EXPECT_EQ(s.vertex->buffer[0].ST[1], 0.5f);
	// Both axes out of range: Q becomes 1 and S the limit.
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 128, 10000.0f, 9000.0f, 2.0f), Vtx(16, 16, 128, 10000.0f, 9000.0f, 2.0f)}, {0, 1});
	s.RewriteLargeST(limit, false);
	EXPECT_EQ(s.vertex->buffer[0].Q, 1.0f);
	// With 5000 and 4500 both axes are pinned, so no coordinate depends on the old Q any more.
	EXPECT_EQ(s.vertex->buffer[0].ST[0], 1024.0f);
	// A line reaching past both ends is pinned to 0.
	PrepareDraw(s, GS_LINELIST | TME, {Vtx(0, 0, 128, -3000.0f, 0), Vtx(16, 16, 128, 3000.0f, 0)}, {0, 1});
	s.RewriteLargeST(limit, false);
	EXPECT_EQ(s.vertex->buffer[0].ST[0], 0.0f);
	EXPECT_EQ(s.vertex->buffer[1].ST[0], 0.0f);
	// The trace is brought up to date as well; otherwise later analysis would still see the old
	// minimum of -3000.
	EXPECT_EQ(s.vertexTrace.min.t.x, 0.0f);
	// NaN is pinned even when the axis repeats.
	PrepareDraw(s, GS_LINELIST | TME, {Vtx(0, 0, 128, NAN, 0), Vtx(16, 16, 128, 2000.0f, 0)}, {0, 1});
	s.RewriteLargeST(limit, true);
	EXPECT_EQ(s.vertex->buffer[0].ST[0], 0.0f);
}

TEST(LargeST, TooManyIndicesLeaveTheDrawAlone)
{
	RecordingRenderer s;
	s.env.CTXT[0].TEX0.U64 = Tex0(PSMCT32, 8, 8, TFX_MODULATE);
	s.GrowVertexBuffer();
	PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 128, 1e6f, 0), Vtx(16, 16, 128, 1e6f, 0)}, {0, 1});
	// Forced by hand, as only two indices were prepared. 65536 is one more than the largest u16
	// value.
	s.index->count = 65536;
	LogCapture log(LOGLEVEL_DEV);
	const float limit[4] = {1024, 1024, 1024, 1024};
	s.RewriteLargeST(limit, false);
	EXPECT_EQ(s.vertex->buffer[0].ST[0], 1e6f);
	ASSERT_FALSE(log.lines.empty());
	EXPECT_NE(log.lines[0].find("Large ST detected but too many vertices to rewrite safely."), std::string::npos);
	// Takes the forced count back before the renderer goes away.
	s.index->count = 0;
}

TEST(VertexTrace, RangesEqualityAndLevelOfDetail)
{
	RecordingRenderer s;
	PrepareDraw(s, GS_SPRITE, {Vtx(0, 0, 10), Vtx(16, 32, 10)}, {0, 1});
	EXPECT_EQ(s.vertexTrace.min.p.y, 0.0f);
	EXPECT_EQ(s.vertexTrace.max.p.y, 2.0f);
	EXPECT_TRUE(s.vertexTrace.EqRGBA());
	// No indices: nothing changes.
	const u32 eq = s.vertexTrace.eq;
	s.vertexTrace.Update(s.vertex->buffer, s.index->buffer, 2, 0, GS_SPRITE_CLASS);
	EXPECT_EQ(s.vertexTrace.eq, eq);

	// Exact depth compare under GEQUAL.
	s.env.CTXT[0].TEST.U64 = (1 << 16) | (ZTST_GEQUAL << 17);
	// The depths differ by 1 just above 2^24, where a 32-bit float cannot hold both: 0x1000001
	// would round to 0x1000000. Equality therefore has to be decided on the integers.
	PrepareDraw(s, GS_SPRITE, {Vtx(0, 0, 0, 0, 0, 1, 0x1000001), Vtx(16, 16, 0, 0, 0, 1, 0x1000001), Vtx(32, 0, 0, 0, 0, 1, 0x1000000),
								Vtx(48, 16, 0, 0, 0, 1, 0x1000000)},
		Iota(4));
	EXPECT_FALSE(s.vertexTrace.EqZ());
	s.env.CTXT[0].TEST.U64 = 0;

	// Overflow warning once per trace.
	{
		LogCapture log(LOGLEVEL_DEV);
		for (int i = 0; i < 2; i++)
			PrepareDraw(s, GS_SPRITE | TME, {Vtx(0, 0, 0, 1, 1, 2e30f), Vtx(16, 16, 0, 1, 1, 2e30f)}, {0, 1});
		int warnings = 0;
		for (const std::string& l : log.lines)
			warnings += l.find("Vertex Trace: float overflow detected") != std::string::npos ? 1 : 0;
		EXPECT_EQ(warnings, 1);
	}

	// MXL 2, K 0, L 0, Q from 0.25 to 1: lod 0 .. 2, linear follows MMAG.
	s.env.CTXT[0].TEX1.U64 = (2 << 2) | (1 << 5);
	PrepareDraw(s, GS_TRIANGLELIST | TME, {Vtx(0, 0, 0, 0, 0, 0.25f), Vtx(16, 0, 0, 0, 0, 1.0f), Vtx(0, 16, 0, 0, 0, 0.5f)}, {0, 1, 2});
	EXPECT_NEAR(s.vertexTrace.lod[0], 0.0f, 0.01f);
	// The level is log2(1 / Q) when K and L are 0: Q 1 gives 0 and Q 0.25 gives 2, which is also
	// the MXL limit.
	EXPECT_NEAR(s.vertexTrace.lod[1], 2.0f, 0.01f);
	EXPECT_TRUE(s.vertexTrace.IsLinear());
}

TEST(PrimitiveShape, GapCoverageAndUniformStrips)
{
	RecordingRenderer s;
	// One sprite over a region starting at the origin covers its area.
	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 160, 160}}), Iota(2));
	s.ComputeGapCoverage();
	EXPECT_EQ(s.gapCoverage, 3);
	s.coverageRegion[0] = 5;
	s.ComputeGapCoverage();
	// Same sprite, but the region no longer starts at the origin and no strips match, so the
	// answer drops from 3 to 1.
	EXPECT_EQ(s.gapCoverage, 1);

	// Vertical strips of the expected width, stacked without gaps.
	s.coverageRegion[0] = 5;
	// In pixels, like drawRect: each sprite below is 128 / 16 = 8 wide and 256 / 16 = 16 high, and
	// three of them fill the 48 lines.
	s.expectedStripWidth = 8;
	s.drawRect = {0, 0, 8, 48}; // what the gap computation takes the strip width from
	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 128, 256}, {0, 256, 128, 512}, {0, 512, 128, 768}}), Iota(6));
	EXPECT_TRUE(s.SpritesFormUniformStrips());
	s.ComputeGapCoverage();
	// The region still starts at 5, as for the 1 above; the uniform strips make the difference.
	EXPECT_EQ(s.gapCoverage, 2);
	// A strip that starts well below the previous one's end breaks it.
	PrepareDraw(s, GS_SPRITE, Sprites({{0, 0, 128, 256}, {0, 512, 128, 768}}), Iota(4));
	// The first strip ends at 256 and the next starts at 512, a hole of 16 pixels.
	EXPECT_FALSE(s.SpritesFormUniformStrips());

	// Two triangles forming a quad cover their area too.
	s.coverageRegion[0] = 0;
	PrepareDraw(s, GS_TRIANGLELIST, {Vtx(0, 0), Vtx(16, 0), Vtx(0, 16), Vtx(16, 0), Vtx(0, 16), Vtx(16, 16)}, Iota(6));
	s.ComputeGapCoverage();
	EXPECT_EQ(s.gapCoverage, 3);
	GSVertex a, b;
	EXPECT_TRUE(s.DetectQuadCorners(s.vertex->buffer, s.index->buffer, a, b));
	// Checking sums accepts either diagonal in either order: opposite corners of this quad add up
	// to 16 on both axes.
	EXPECT_EQ(a.X + b.X, 16);
	EXPECT_EQ(a.Y + b.Y, 16);
}
