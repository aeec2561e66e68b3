// The rasterizer's spans, points, sprites and bands, against tables worked out
// by hand, in every ISA copy.

#include "RasterizerKit.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

using namespace swr;

namespace
{
	// Every test body below is compiled and run once for each type in Kits, which it sees as K.
	template <class K>
	class RasterizerTest : public KitTest<K>
	{
	};
	TYPED_TEST_SUITE(RasterizerTest, Kits);

	using Span = std::tuple<int, int, int>; // left, top, pixels
	// Leaves out only the set-ups and keeps the order of the calls, so comparing with a table also
	// checks the order in which rows are drawn.
	std::vector<Span> Spans(const std::vector<Call>& calls)
	{
		std::vector<Span> s;
		for (const Call& c : calls)
			if (c.kind != Call::Setup)
				s.emplace_back(c.left, c.top, c.pixels);
		return s;
	}
	constexpr GSRect kScissor16{0, 0, 16, 16};
	constexpr GSRect kScissor64{0, 0, 64, 64};
} // namespace

TYPED_TEST(RasterizerTest, TriangleFillRule)
{
	using K = TypeParam;
	// Centres on the left and top edges are inside, on the right and bottom edges outside.
	const std::vector<Span> want{{0, 0, 4}, {0, 1, 3}, {0, 2, 2}, {0, 3, 1}};
	// The three orders are rotations: each corner comes first once while the winding stays the
	// same, so the spans must not change.
	for (const auto& order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 2, 0}})
	{
		// The slanted edge is x + y = 4. On row 1 the centre at x = 3 lies on it and is outside,
		// which leaves x 0 to 2, three pixels.
		const GSVertexSW p[3] = {K::V(0, 0), K::V(4, 0), K::V(0, 4)};
		const std::vector<GSVertexSW> v{p[order[0]], p[order[1]], p[order[2]]};
		const std::vector<Call> calls = K::Draw(2, v, kScissor16);
		EXPECT_EQ(Spans(calls), want);
		ASSERT_FALSE(calls.empty());
		EXPECT_EQ(calls[0].kind, Call::Setup) << "one set-up before the spans";
		EXPECT_EQ(K::Only(calls, Call::Setup).size(), 1u);
	}
	// Flat bottom: only the upper section.
	EXPECT_EQ(Spans(K::Draw(2, {K::V(2, 0), K::V(0, 4), K::V(4, 4)}, kScissor16)),
		(std::vector<Span>{{2, 1, 1}, {1, 2, 2}, {1, 3, 3}}));
	// Degenerate triangles draw nothing, not even a set-up.
	EXPECT_TRUE(K::Draw(2, {K::V(0, 3), K::V(4, 3), K::V(9, 3)}, kScissor16).empty());
	// These corners span four rows but lie on one diagonal, so the area is zero although the
	// height is not.
	EXPECT_TRUE(K::Draw(2, {K::V(0, 0), K::V(2, 2), K::V(4, 4)}, kScissor16, 0, true).empty());
}

TYPED_TEST(RasterizerTest, TriangleStartValuesComeFromThePlane)
{
	using K = TypeParam;
	// The corners fix the plane z = 100x + 200y, from 800 / 8 and 1600 / 8. Colour goes by 1024 /
	// 8 = 128 across and 2048 / 8 = 256 down.
	std::vector<GSVertexSW> v{K::V(0, 0, 0), K::V(8, 0, 800), K::V(0, 8, 1600)};
	for (int i = 0; i < 3; i++)
		v[i].colour[0] = float(i * 1024);
	const std::vector<Call> calls = K::Draw(2, v, kScissor16);
	const Call& setup = calls.at(0);
	// The set-up carries the change per pixel in x, so x itself steps by 1.
	EXPECT_FLOAT_EQ(setup.v.x, 1.0f);
	EXPECT_NEAR(setup.v.z, 100.0, 1e-9);
	EXPECT_NEAR(setup.v.colour[0], 128.0f, 1e-3);
	for (const Call& c : K::Only(calls, Call::Span))
	{
		// A span at left 2, top 3 must start at 200 + 600 = 800.
		EXPECT_NEAR(c.v.z, 100.0 * c.left + 200.0 * c.top, 1e-6);
		EXPECT_NEAR(c.v.colour[0], 128.0f * float(c.left) + 256.0f * float(c.top), 1e-2);
	}
}

TYPED_TEST(RasterizerTest, PointsRoundToTheNearestCentre)
{
	using K = TypeParam;
	EXPECT_EQ(Spans(K::Draw(0, {K::V(3.5f, 2.49f)}, kScissor16)), (std::vector<Span>{{4, 2, 1}}));
	// Column 0 is expected here, not -1: x + 0.5 is -0.2, which gives 0 when cut towards zero.
	EXPECT_EQ(Spans(K::Draw(0, {K::V(-0.7f, 0)}, kScissor16)), (std::vector<Span>{{0, 0, 1}}));
	// Outside the scissor (the bounds say so): nothing.
	std::vector<Call> calls;
	{
		Calls().clear();
		typename K::Data d;
		std::vector<GSVertexSW> v{K::V(20, 3), K::V(5, 5)};
		d.primClass = 0;
		d.vertices = v.data();
		d.vertexCount = 2;
		d.scissor = kScissor16;
		// The bounds hold both points, with right and bottom one past them, and reach beyond the
		// scissor's right edge at 16.
		d.bounds = GSRect{5, 3, 21, 6};
		d.params.setupPrim = reinterpret_cast<void*>(&RecordSetup<typename K::Local>);
		d.params.drawScanline = reinterpret_cast<void*>(&RecordSpan<typename K::Local>);
		typename K::Rasterizer r(0, 1);
		r.Draw(d);
		// The vector owns the vertices and, declared after d, is destroyed before it, so d must
		// let go of the pointer first.
		d.vertices = nullptr;
		calls = Calls();
	}
	EXPECT_EQ(Spans(calls), (std::vector<Span>{{5, 5, 1}}));
}

TYPED_TEST(RasterizerTest, SpritesCoverCeilToCeil)
{
	using K = TypeParam;
	GSVertexSW a = K::V(10.2f, 5), b = K::V(2, 1);
	a.stqf[0] = 1000;
	b.stqf[0] = 200;
	a.stqf[1] = 50;
	b.stqf[1] = 10;
	const std::vector<Call> calls = K::Draw(3, {a, b}, kScissor16);
	// Columns run from ceil(2) = 2 up to but not including ceil(10.2) = 11, nine pixels. Rows 1 to
	// 4 are drawn, since the bottom at 5 is outside.
	EXPECT_EQ(Spans(calls), (std::vector<Span>{{2, 1, 9}, {2, 2, 9}, {2, 3, 9}, {2, 4, 9}}));
	const std::vector<Call> spans = K::Only(calls, Call::Span);
	// s starts at the vertex of smaller x; t steps per row.
	EXPECT_FLOAT_EQ(spans[0].v.stqf[0], 200.0f);
	EXPECT_FLOAT_EQ(spans[0].v.stqf[1], 10.0f);
	// t changes by (50 - 10) / (5 - 1) = 10 per row, so the fourth row has 10 + 3 * 10 = 40.
	EXPECT_FLOAT_EQ(spans[3].v.stqf[1], 40.0f);
	EXPECT_FLOAT_EQ(K::Only(calls, Call::Setup)[0].v.stqf[0], 800.0f / (10.2f - 2.0f));
}

TYPED_TEST(RasterizerTest, BandsAndScanMasks)
{
	using K = TypeParam;
	// Bands are 1 << 2 = 4 rows high; the shift in the row check below must match this value.
	GSConfig.SWExtraThreadsHeight = 2;
	const std::vector<GSVertexSW> tri{K::V(0, 0), K::V(64, 0), K::V(0, 64)};
	const std::vector<GSVertexSW> line{K::V(2.2f, 0.5f), K::V(9.7f, 60.5f)};
	const std::vector<GSVertexSW> sprite{K::V(1, 1), K::V(30, 63)};
	for (uint32_t cls : {1u, 2u, 3u})
	{
		const auto& v = cls == 1 ? line : cls == 2 ? tri : sprite;
		const std::vector<Call> all = K::Draw(cls, v, kScissor64);
		ASSERT_FALSE(all.empty());
		for (int n : {2, 3})
		{
			// Shared by all n rasterizers, so a row drawn by two of them fails to insert. With
			// that, the size check after the loop shows that no row was lost.
			std::set<int> seen;
			for (int i = 0; i < n; i++)
				for (const Span& s : Spans(K::Draw(cls, v, kScissor64, 0, false, i, n)))
				{
					const int y = std::get<1>(s);
					// Row 13 is in band 3, which with three rasterizers belongs to number 0.
					EXPECT_EQ((y >> 2) % n, i) << "class " << cls << " row " << y;
					EXPECT_TRUE(seen.insert(y).second);
				}
			EXPECT_EQ(seen.size(), Spans(all).size()) << "class " << cls;
		}
		for (uint8_t mask : {2, 3})
		{
			int pixels = 0;
			const std::vector<Span> kept = Spans(K::Draw(cls, v, kScissor64, 0, false, 0, 1, mask, {}, &pixels));
			int sum = 0;
			for (const Span& s : kept)
			{
				// Mask 2 leaves the odd rows and mask 3 the even ones.
				EXPECT_NE(std::get<1>(s) & 1, mask & 1);
				sum += std::get<2>(s);
			}
			EXPECT_EQ(pixels, sum) << "dropped rows are not counted";
		}
	}
}

TYPED_TEST(RasterizerTest, IndexCountsAndPartialPrimitives)
{
	using K = TypeParam;
	const std::vector<GSVertexSW> v{K::V(0, 0), K::V(4, 0), K::V(0, 4), K::V(8, 8)};
	int pixels = -1;
	// Four indices of triangles: the trailing one is dropped.
	EXPECT_EQ(Spans(K::Draw(2, v, kScissor16, 0, false, 0, 1, 0, {0, 1, 2, 3}, &pixels)).size(), 4u);
	// The rows of the one whole triangle add up to 4 + 3 + 2 + 1.
	EXPECT_EQ(pixels, 10);
	// Four vertices without indices: the same.
	EXPECT_EQ(Spans(K::Draw(2, v, kScissor16)).size(), 4u);
}

TYPED_TEST(RasterizerTest, DitheredSixteenBitSpritesTakeTheSpanPath)
{
	using K = TypeParam;
	// An untextured flat sprite: the solid fill, unless dithering changes its 16-bit pixels.
	GSScanlineKey key(uint64_t(kGSScanlineKeyStartLo) | (uint64_t(3) << 47));
	key.fpsm = 2;
	key.fwrite = 1;
	key.dthe = 1;
	const std::vector<Call> calls = K::Draw(3, {K::V(0, 0), K::V(8, 4)}, kScissor16, key.key);
	EXPECT_EQ(Spans(calls), (std::vector<Span>{{0, 0, 8}, {0, 1, 8}, {0, 2, 8}, {0, 3, 8}}));
	// A scan mask keeps even a solid sprite on the span path.
	key.dthe = 0;
	// The last argument is scan mask 2, so of rows 0 to 3 only 1 and 3 remain, each at full width.
	EXPECT_EQ(Spans(K::Draw(3, {K::V(0, 0), K::V(8, 4)}, kScissor16, key.key, false, 0, 1, 2)),
		(std::vector<Span>{{0, 1, 8}, {0, 3, 8}}));
}
