// The line walkers and the antialiased edge walkers, against tables worked out
// by hand, in every ISA copy.

#include "RasterizerKit.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace swr;

namespace
{
	// Draws single lines, triangles and edges and compares the emitted pixels, their order,
	// coverage and interpolated values with fixed tables. Most cases go through K::Draw, which
	// returns the recorded calls; K::Only and Pixels reduce these to the part under test. The edge
	// tables instead call one walker directly through Edge and read the rasterizer's edge buffer.
	// Each case is a typed test and so runs once for every type in Kits.
	template <class K>
	class WalkerTest : public KitTest<K>
	{
	};
	TYPED_TEST_SUITE(WalkerTest, Kits);

	using Pixel = std::tuple<int, int, uint32_t>; // x, y, coverage
	constexpr GSRect kScissor{0, 0, 64, 64};

	// Set-up calls are dropped and the drawing order is kept, so a comparison also checks the
	// walking direction. Without coverage the third element is 0, which matches Row's default.
	std::vector<Pixel> Pixels(const std::vector<Call>& calls, bool coverage)
	{
		std::vector<Pixel> out;
		for (const Call& c : calls)
			if (c.kind != Call::Setup)
				out.emplace_back(c.left, c.top, coverage ? c.Coverage() : 0);
		return out;
	}
	// Both ends are included and x1 may lie below x0: Row(6, 3, 5) gives x = 6, 5, 4, 3, the order
	// of a line drawn leftwards.
	std::vector<Pixel> Row(int x0, int x1, int y, uint32_t cov = 0)
	{
		std::vector<Pixel> out;
		for (int x = x0; x1 >= x0 ? x <= x1 : x >= x1; x += x1 >= x0 ? 1 : -1)
			out.emplace_back(x, y, cov);
		return out;
	}

	// Walks one edge with the given table entry on a fresh rasterizer.
	template <class K>
	std::vector<Pixel> Edge(int entry, GSVertexSW p0, GSVertexSW p1, GSEdgeFunction ea = {0, 0, 1}, GSEdgeFunction eb = {0, 0, 1},
		std::vector<GSVertexSW>* records = nullptr, uint64_t key = 0)
	{
		using R = typename K::Rasterizer;
		R r(0, 1);
		// Static, so calls with the same K share it; the key is therefore written again on every
		// call.
		alignas(32) static std::remove_const_t<std::remove_reference_t<decltype(*r.m_local.params)>> params{};
		params.key = key;
		r.m_local.params = &params;
		r.m_scissor = kScissor;
		GSVertexSW step = K::V(p1.x - p0.x, p1.y - p0.y, p1.z - p0.z);
		const auto walk = R::s_functions.edge[entry];
		(r.*walk)(p0, p1, step, ea, eb);
		std::vector<Pixel> out;
		// The records are read straight from the edge buffer after the walk, which suits edges
		// short enough to fit in it.
		for (int i = 0; i < r.m_edge.count; i++)
		{
			const SpanRecord& v = r.m_edge.buff[i];
			out.emplace_back(v.Left(), v.Top(), v.Coverage());
			if (records)
				records->push_back(v);
		}
		return out;
	}
} // namespace

TYPED_TEST(WalkerTest, LineDiamondRule)
{
	using K = TypeParam;
	auto line = [](float x0, float y0, float x1, float y1) { return Pixels(K::Draw(1, {K::V(x0, y0), K::V(x1, y1)}, kScissor), false); };
	EXPECT_EQ(line(2, 5, 6, 5), Row(2, 5, 5));
	EXPECT_EQ(line(6, 5, 2, 5), Row(6, 3, 5));
	// The pixel holding the end point is drawn only if the line leaves its diamond, |dx| + |dy| <
	// 0.5 around the centre. An end at 6.4 is still inside, so the row stops at 5; 6.5 reaches the
	// corner and pixel 6 is drawn.
	EXPECT_EQ(line(2, 5, 6.4f, 5), Row(2, 5, 5));
	EXPECT_EQ(line(2, 5, 6.5f, 5), Row(2, 6, 5));
	EXPECT_EQ(line(2, 5, 6.6f, 5), Row(2, 6, 5));
	// The end is off centre by 0.3 + 0.3 = 0.6, outside the diamond of pixel 7, so that pixel is
	// drawn.
	EXPECT_EQ(line(2, 5, 7.3f, 5.3f), Row(2, 7, 5));
	EXPECT_EQ(std::get<0>(line(2.4f, 5.3f, 9, 5.3f).front()), 3);
	EXPECT_EQ(std::get<0>(line(2.4f, 5.0f, 9, 5.0f).front()), 2);
	// Both this start and the next lie exactly on the diamond's border, 0.25 + 0.25 = 0.5. Below
	// the centre the pixel is skipped, above it the pixel is drawn.
	EXPECT_EQ(std::get<0>(line(2.25f, 5.25f, 9, 5.25f).front()), 3);
	EXPECT_EQ(std::get<0>(line(2.25f, 4.75f, 9, 4.75f).front()), 2);
	EXPECT_EQ(line(2, 5, 3, 5), Row(2, 2, 5));
	EXPECT_EQ(line(2, 5, 2.5f, 5), Row(2, 2, 5));
	// Zero length: no record, so no set-up either.
	EXPECT_TRUE(K::Draw(1, {K::V(2, 5), K::V(2, 5)}, kScissor).empty());
	EXPECT_TRUE(K::Draw(1, {K::V(2, 5), K::V(2, 5)}, kScissor, 0, true).empty());
}

TYPED_TEST(WalkerTest, YMajorLineFollowsTheMinorAxis)
{
	using K = TypeParam;
	const std::vector<Call> calls = K::Only(K::Draw(1, {K::V(2, 2), K::V(3, 8)}, kScissor), Call::Span);
	// x grows by 1/6 per row and rounds to the nearest column, so the tie 2.5 at row 5 goes to
	// column 3. Row 8 holds the end point and is left out.
	EXPECT_EQ(Pixels(calls, false), (std::vector<Pixel>{{2, 2, 0}, {2, 3, 0}, {2, 4, 0}, {3, 5, 0}, {3, 6, 0}, {3, 7, 0}}));
	const float xs[] = {2.0f, 2.0f + 1.0f / 6, 2.0f + 2.0f / 6, 2.5f, 2.0f + 4.0f / 6, 2.0f + 5.0f / 6};
	for (size_t i = 0; i < calls.size(); i++)
	{
		EXPECT_NEAR(calls[i].v.x, xs[i], 1e-5);
		EXPECT_FLOAT_EQ(calls[i].v.y, float(2 + i));
	}
}

TYPED_TEST(WalkerTest, AntialiasedLineCoverage)
{
	using K = TypeParam;
	auto aa = [](float y) { return Pixels(K::Draw(1, {K::V(2, y), K::V(6, y)}, kScissor, 0, true), true); };
	std::vector<Pixel> want;
	for (int x = 2; x <= 5; x++)
	{
		want.emplace_back(x, 5, 0xFFFF);
		want.emplace_back(x, 6, 0);
	}
	EXPECT_EQ(aa(5), want);
	want.clear();
	for (int x = 2; x <= 5; x++)
	{
		// A quarter of a row below the centre, row 5 keeps three quarters, 49152, and row 6 gets
		// the rest, 65535 - 49152 = 16383. At 4.75 the neighbour is row 4 instead.
		want.emplace_back(x, 5, 49152);
		want.emplace_back(x, 6, 16383);
	}
	EXPECT_EQ(aa(5.25f), want);
	want.clear();
	for (int x = 2; x <= 5; x++)
	{
		want.emplace_back(x, 5, 49152);
		want.emplace_back(x, 4, 16383);
	}
	EXPECT_EQ(aa(4.75f), want);

	// Row 5 in another thread's band: the ordinary line writes nothing, the
	// antialiased one keeps its row-6 neighbours only when row 6 is owned.
	GSConfig.SWExtraThreadsHeight = 1;
	EXPECT_TRUE(K::Draw(1, {K::V(2, 5), K::V(6, 5)}, kScissor, 0, false, 1, 2).empty());
	std::vector<Pixel> row6;
	for (int x = 2; x <= 5; x++)
		row6.emplace_back(x, 6, 0);
	// Bands of 2 rows: rows 4-5 go to thread 0, rows 6-7 to thread 1.
	EXPECT_EQ(Pixels(K::Draw(1, {K::V(2, 5), K::V(6, 5)}, kScissor, 0, true, 1, 2), true), row6);
}

TYPED_TEST(WalkerTest, LineClampsDepthAndColour)
{
	using K = TypeParam;
	GSVertexSW a = K::V(2, 5, -100), b = K::V(6, 5, 1e12);
	a.colour[0] = -50;
	b.colour[0] = 60000;
	a.stqf[0] = -7;
	a.stqf[3] = -5;
	b.stqf[3] = 90000;
	for (uint64_t key : {uint64_t(0), uint64_t(4)})
	{
		const std::vector<Call> calls = K::Only(K::Draw(1, {a, b}, kScissor, key | (uint64_t(1) << 47)), Call::Span);
		ASSERT_EQ(calls.size(), 4u);
		EXPECT_EQ(calls.front().v.z, 0.0);
		// The last pixel is x = 5, three quarters along: z is about 7.5e11 and red 44987.5, both
		// past their limits. Key 4 selects 24-bit depth, so its limit is 0xFFFFFF; colour and fog
		// stop at 255 * 128 = 32640.
		EXPECT_EQ(calls.back().v.z, key ? 16777215.0 : 4294967295.0);
		EXPECT_EQ(calls.front().v.colour[0], 0.0f);
		EXPECT_EQ(calls.back().v.colour[0], 32640.0f);
		EXPECT_EQ(calls.front().v.stqf[3], 0.0f);
		EXPECT_EQ(calls.back().v.stqf[3], 32640.0f);
		EXPECT_EQ(calls.front().v.stqf[0], -7.0f) << "s, t and q are not clamped";
	}
}

TYPED_TEST(WalkerTest, AntialiasedEdgeTables)
{
	using K = TypeParam;
	std::vector<GSVertexSW> recs;
	// At x = 2 the edge is at y = 3.25 - 0.5 * 0.25 = 3.125, so row 3 gets 0.875 * 65535 = 57343.
	// Entry 30 below writes the next row with the complement, 8191.
	EXPECT_EQ(Edge<K>(29, K::V(2.5f, 3.25f), K::V(6.5f, 4.25f), {0, 0, 1}, {0, 0, 1}, &recs),
		(std::vector<Pixel>{{2, 3, 57343}, {3, 3, 40959}, {4, 3, 24575}, {5, 3, 8191}, {6, 4, 57343}, {7, 4, 40959}}));
	const float ys[] = {3.125f, 3.375f, 3.625f, 3.875f, 4.125f, 4.375f};
	for (size_t i = 0; i < recs.size(); i++)
		EXPECT_FLOAT_EQ(recs[i].y, ys[i]);
	EXPECT_EQ(Edge<K>(30, K::V(2.5f, 3.25f), K::V(6.5f, 4.25f)),
		(std::vector<Pixel>{{2, 4, 8191}, {3, 4, 24575}, {4, 4, 40959}, {5, 4, 57343}, {6, 5, 8191}, {7, 5, 24575}}));
	EXPECT_EQ(Edge<K>(28, K::V(2, 3), K::V(5, 3)), Row(2, 5, 3, 0xFFFF));
	EXPECT_EQ(Edge<K>(31, K::V(2, 3), K::V(5, 3)), Row(2, 5, 2, 0));
	// This edge steps by rows: at y = 1, x is 3.25 + 0.5 / 3 = 3.4167, which gives column 3 a
	// coverage of 0.5833 * 65535 = 38228.
	EXPECT_EQ(Edge<K>(7, K::V(3.25f, 1.5f), K::V(2.25f, 4.5f)),
		(std::vector<Pixel>{{3, 1, 38228}, {3, 2, 60073}, {2, 3, 16383}, {2, 4, 38228}, {2, 5, 60073}}));
	EXPECT_TRUE(Edge<K>(28, K::V(2, 3), K::V(2, 3)).empty());
	// The other edges' functions reject pixels: x > 4 only.
	EXPECT_EQ(Edge<K>(28, K::V(2, 3), K::V(8, 3), {16, 0, -4 * 16}), Row(5, 8, 3, 0xFFFF));
}

TYPED_TEST(WalkerTest, AntialiasedTriangleDrawsBodyThenEdges)
{
	using K = TypeParam;
	const std::vector<Call> calls = K::Draw(2, {K::V(4, 4), K::V(40, 10), K::V(12, 30)}, kScissor, 0, true);
	const auto setups = K::Only(calls, Call::Setup);
	EXPECT_EQ(setups.size(), 2u) << "one set-up for the body, one for the edges";
	const auto edges = K::Only(calls, Call::Edge);
	ASSERT_FALSE(edges.empty());
	for (const Call& c : edges)
		EXPECT_LE(c.Coverage(), 0xFFFFu);
	// Edge pixels come after every span.
	size_t lastSpan = 0, firstEdge = calls.size();
	for (size_t i = 0; i < calls.size(); i++)
	{
		if (calls[i].kind == Call::Span)
			lastSpan = i;
		if (calls[i].kind == Call::Edge && firstEdge == calls.size())
			firstEdge = i;
	}
	EXPECT_LT(lastSpan, firstEdge);
}

TYPED_TEST(WalkerTest, LongAntialiasedLinesFlushTheEdgeBuffer)
{
	using K = TypeParam;
	const GSRect scissor{0, 0, 2048, 2048};
	for (float len : {2047.0f, 1025.0f, 2046.5f})
	{
		int pixels = 0;
		const std::vector<Call> calls = K::Draw(1, {K::V(0.25f, 7.3f), K::V(len, 1900.6f)}, scissor, 0, true, 0, 1, 0, {}, &pixels);
		const auto edges = K::Only(calls, Call::Edge);
		// Two records per step along the 2047-pixel major axis: more than one buffer.
		EXPECT_GT(edges.size(), size_t(kGSEdgeBufferRecords)) << len;
		EXPECT_EQ(pixels, int(edges.size()));
		// Records stay in pairs across the flushes: both pixels of a step share its major coordinate.
		const bool xMajor = len > 2000;
		size_t broken = 0;
		for (size_t i = 1; i < edges.size(); i += 2)
			broken += xMajor ? edges[i].left != edges[i - 1].left : edges[i].top != edges[i - 1].top;
		EXPECT_EQ(broken, 0u) << len;
	}
	// A triangle with long edges: three passes that overflow one buffer.
	int pixels = 0;
	const std::vector<Call> tri = K::Draw(2, {K::V(0.5f, 0.5f), K::V(2047.5f, 3.5f), K::V(5.5f, 2047.5f)}, scissor, 0, true, 0, 1, 0, {}, &pixels);
	EXPECT_GT(K::Only(tri, Call::Edge).size(), size_t(kGSEdgeBufferRecords));
}
