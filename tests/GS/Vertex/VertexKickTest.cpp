// The vertex kick against a state machine whose renderer records every draw.

#include "KickRecording.h"

#include "GS/State/GSState.h"
#include "common/Assertions.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

// g++ 12 with the sanitizers reports calls through member-function pointers
// as reads of uninitialised temporaries.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace
{
	using kicktest::RecordingState;

	class VertexKick : public ::testing::Test
	{
	protected:
		GSOptions savedConfig = GSConfig;
		AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
		RecordingState gs;

		void SetUp() override
		{
			// PRIM writes carry all their bits.
			gs.Reg(GIF_A_D_REG_PRMODECONT, 1);
			gs.Scissor(0, 639, 0, 447);
			gs.Reg(GIF_A_D_REG_FRAME_1, u64(0) | u64(10) << 16);
			gs.Reg(GIF_A_D_REG_ZBUF_1, u64(0x100) | u64(1) << 32);
		}
		void TearDown() override
		{
			GSConfig = savedConfig;
			GSSetRendererType(GSRendererType::Auto);
			SetAssertionPrompt(savedPrompt);
		}
		std::vector<u16> DrawnIndices()
		{
			gs.FlushNow();
			std::vector<u16> all;
			for (const auto& d : gs.draws)
				all.insert(all.end(), d.indices.begin(), d.indices.end());
			gs.draws.clear();
			return all;
		}
	};
} // namespace

TEST_F(VertexKick, IndicesAndQueueWindowPerPrimitiveType)
{
	struct Case
	{
		u32 prim;
		int vertices;
		std::vector<u16> indices;
		u32 head, tail, next;
	};
	// Vertices on a diagonal-free zig-zag so that no triangle is degenerate.
	const Case cases[] = {
		{GS_POINTLIST, 3, {0, 1, 2}, 3, 3, 3},
		{GS_LINELIST, 5, {0, 1, 2, 3}, 4, 5, 4},
		{GS_LINESTRIP, 4, {0, 1, 1, 2, 2, 3}, 3, 4, 4},
		{GS_TRIANGLELIST, 4, {0, 1, 2}, 3, 4, 3},
		{GS_TRIANGLESTRIP, 5, {0, 1, 2, 1, 2, 3, 2, 3, 4}, 3, 5, 5},
		{GS_TRIANGLEFAN, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, 0, 5, 5},
		{GS_SPRITE, 5, {0, 1, 2, 3}, 4, 5, 4},
	};
	for (const Case& c : cases)
	{
		gs.Prim(c.prim);
		for (int i = 0; i < c.vertices; i++)
		{
			// A fan around (100, 100); the others zig-zag.
			if (c.prim == GS_TRIANGLEFAN)
				i == 0 ? gs.Pixel(100, 100) : gs.Pixel(100 + 20 * i, 100 + ((i & 1) ? 30 : -30) + i);
			else
				gs.Pixel(10 + 20 * i, (i & 1) ? 60 : 10);
		}
		EXPECT_EQ(gs.vertexQueue->head, c.head) << "prim " << c.prim;
		EXPECT_EQ(gs.vertexQueue->tail, c.tail) << "prim " << c.prim;
		EXPECT_EQ(gs.vertexQueue->next, c.next) << "prim " << c.prim;
		EXPECT_EQ(DrawnIndices(), c.indices) << "prim " << c.prim;
	}
}

TEST_F(VertexKick, SkippedPrimitivesAdcAndEmptyScissor)
{
	// ADC on every vertex of a line list: each pair is dropped.
	gs.Prim(GS_LINELIST);
	for (int i = 0; i < 6; i++)
		gs.PackedXYZ2(16 * (10 + i), 16 * 10, true);
	EXPECT_EQ(gs.vertexQueue->tail, gs.vertexQueue->head);
	EXPECT_TRUE(DrawnIndices().empty());
	// ADC only on the first vertex draws; only on the second drops the pair.
	gs.PackedXYZ2(160, 160, true);
	gs.PackedXYZ2(320, 160, false);
	gs.PackedXYZ2(160, 320, false);
	gs.PackedXYZ2(320, 320, true);
	EXPECT_EQ(DrawnIndices(), (std::vector<u16>{0, 1}));

	// ADC in a strip moves it on by one vertex per skipped segment.
	gs.Prim(GS_LINESTRIP);
	gs.PackedXYZ2(160, 160, false);
	gs.PackedXYZ2(320, 160, true);
	EXPECT_EQ(gs.vertexQueue->head, 1u);
	gs.PackedXYZ2(320, 320, false);
	EXPECT_EQ(DrawnIndices(), (std::vector<u16>{0, 1}));

	// An XYZ3 third vertex drops a list triangle and the oldest strip vertex.
	gs.Prim(GS_TRIANGLELIST);
	gs.Pixel(10, 10);
	gs.Pixel(50, 10);
	gs.XYZ3(16 * 10, 16 * 50);
	EXPECT_EQ(gs.vertexQueue->tail, gs.vertexQueue->head);
	gs.Prim(GS_TRIANGLESTRIP);
	gs.Pixel(10, 10);
	gs.Pixel(50, 10);
	gs.XYZ3(16 * 10, 16 * 50);
	gs.Pixel(60, 60);
	EXPECT_EQ(DrawnIndices(), (std::vector<u16>{0, 1, 2}));

	// Empty scissor: lists drop, strips advance, fans keep queuing.
	gs.Scissor(10, 5, 0, 447);
	gs.Prim(GS_TRIANGLELIST);
	gs.Pixel(10, 10);
	gs.Pixel(50, 10);
	gs.Pixel(10, 50);
	EXPECT_EQ(gs.vertexQueue->tail, gs.vertexQueue->head);
	gs.Prim(GS_TRIANGLESTRIP);
	for (int i = 0; i < 4; i++)
		gs.Pixel(10 + 20 * i, (i & 1) ? 60 : 10);
	EXPECT_EQ(gs.vertexQueue->head, 2u);
	gs.Prim(GS_TRIANGLEFAN);
	for (int i = 0; i < 4; i++)
		gs.Pixel(10 + 20 * i, (i & 1) ? 60 : 10);
	EXPECT_EQ(gs.vertexQueue->head, 0u);
	EXPECT_EQ(gs.vertexQueue->tail, 4u);
	EXPECT_TRUE(DrawnIndices().empty());
}

TEST_F(VertexKick, CullingRulesAndDrawRectangle)
{
	// A triangle with two equal vertices is dropped; a line of zero length is not.
	gs.Prim(GS_TRIANGLELIST);
	gs.Pixel(10, 10);
	gs.Pixel(10, 10);
	gs.Pixel(40, 40);
	EXPECT_TRUE(DrawnIndices().empty());
	gs.Prim(GS_LINELIST);
	gs.Pixel(10, 10);
	gs.Pixel(10, 10);
	EXPECT_EQ(DrawnIndices().size(), 2u);

	// At native scale a triangle that reaches no pixel centre is dropped.
	gs.nativeScaling = true;
	gs.Prim(GS_TRIANGLELIST);
	gs.XYZ2(17, 17);
	gs.XYZ2(30, 17);
	gs.XYZ2(17, 30);
	EXPECT_TRUE(DrawnIndices().empty());
	gs.nativeScaling = false;
	gs.XYZ2(17, 17);
	gs.XYZ2(30, 17);
	gs.XYZ2(17, 30);
	EXPECT_EQ(DrawnIndices().size(), 3u);

	// A one-pixel sprite and its rectangle; AA1 on a coverage renderer grows it.
	gs.nativeScaling = true;
	gs.Prim(GS_SPRITE);
	gs.XYZ2(16, 16);
	gs.XYZ2(32, 32);
	gs.FlushNow();
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].rect, (GSRect{1, 1, 2, 2}));
	gs.draws.clear();
	gs.coverageAlpha = true;
	gs.Prim(GS_TRIANGLELIST, 1u << 7);
	gs.Pixel(10, 10);
	gs.Pixel(20, 10);
	gs.Pixel(10, 20);
	gs.FlushNow();
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].rect, (GSRect{9, 9, 21, 21}));
	gs.draws.clear();

	// Points survive exactly inside the half-pixel-widened scissor.
	gs.coverageAlpha = false;
	gs.Reg(GIF_A_D_REG_XYOFFSET_1, u64(0x8000) | u64(0x8000) << 32);
	gs.Prim(GS_POINTLIST);
	for (u32 x : {0x8000u + 10231, 0x8000u + 10232, 0x8000u - 8, 0x8000u - 9})
		gs.XYZ2(x, 0x8000 + 100);
	EXPECT_EQ(DrawnIndices(), (std::vector<u16>{0, 1}));
}

TEST_F(VertexKick, FanCentreAndStripCompaction)
{
	// Culled fan triangles keep their vertices; the next kept one uses the centre.
	gs.Prim(GS_TRIANGLEFAN);
	gs.Pixel(50, 50);
	gs.Pixel(60, 90);
	gs.Pixel(60, 90);
	EXPECT_EQ(gs.vertexQueue->tail, 3u);
	EXPECT_EQ(gs.indexQueue->count, 0u);
	gs.Pixel(90, 60);
	gs.Pixel(95, 20);
	gs.FlushNow();
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].indices, (std::vector<u16>{0, 2, 3, 0, 3, 4}));
	gs.draws.clear();

	// A line strip whose middle segments lie outside the scissor moves the
	// next kept segment down to the first unreferenced place.
	gs.Scissor(0, 100, 0, 100);
	gs.Prim(GS_LINESTRIP);
	gs.Pixel(10, 10);
	gs.Pixel(20, 10);
	gs.Pixel(300, 300);
	gs.Pixel(400, 300);
	gs.Pixel(500, 300);
	gs.Pixel(20, 20);
	EXPECT_EQ(gs.vertexQueue->tail, 5u);
	gs.FlushNow();
	ASSERT_EQ(gs.draws.size(), 1u);
	const auto& d = gs.draws[0];
	EXPECT_EQ(d.indices, (std::vector<u16>{0, 1, 1, 2, 3, 4}));
	EXPECT_EQ(d.vertices[3].X, 500 * 16);
	EXPECT_EQ(d.vertices[4].X, 20 * 16);
}

TEST_F(VertexKick, FanPastSixteenBitIndicesDrawsItsOwnVertices)
{
	// A fan whose culled triangles queue more vertices than a 16-bit index
	// reaches must still draw each kept triangle from its centre, the vertex
	// before and the new one; with or without a triangle queued first.
	struct Pos
	{
		u16 x, y;
		bool operator==(const Pos&) const = default;
	};
	constexpr u32 culled = 70000;
	auto culledAt = [](u32 i) { return Pos{static_cast<u16>(16 * (1 + i % 600)), static_cast<u16>(16 * (1 + i / 600 % 400))}; };
	for (const bool keptFirst : {false, true})
	{
		SCOPED_TRACE(keptFirst ? "a triangle queued first" : "nothing queued first");
		const Pos c{16 * 50, 16 * 50}, v1{16 * 60, 16 * 90}, v2{16 * 90, 16 * 60}, a{16 * 95, 16 * 20}, b{16 * 20, 16 * 10};
		std::vector<std::array<Pos, 3>> expected;
		gs.Prim(GS_TRIANGLEFAN);
		gs.XYZ2(c.x, c.y);
		if (keptFirst)
		{
			gs.XYZ2(v1.x, v1.y);
			gs.XYZ2(v2.x, v2.y);
			expected.push_back({c, v1, v2});
		}
		// Vertices without a drawing kick only queue.
		for (u32 i = 0; i < culled; i++)
			gs.XYZ3(culledAt(i).x, culledAt(i).y);
		gs.XYZ2(a.x, a.y);
		gs.XYZ2(b.x, b.y);
		expected.push_back({c, culledAt(culled - 1), a});
		expected.push_back({c, a, b});
		gs.FlushNow();

		std::vector<std::array<Pos, 3>> drawn;
		for (const auto& d : gs.draws)
		{
			ASSERT_EQ(d.indices.size() % 3, 0u);
			for (size_t k = 0; k < d.indices.size(); k += 3)
			{
				std::array<Pos, 3> t;
				for (size_t j = 0; j < 3; j++)
				{
					ASSERT_LT(d.indices[k + j], d.vertices.size());
					const GSVertex& v = d.vertices[d.indices[k + j]];
					t[j] = {v.X, v.Y};
				}
				drawn.push_back(t);
			}
		}
		gs.draws.clear();
		ASSERT_EQ(drawn.size(), expected.size());
		for (size_t k = 0; k < drawn.size(); k++)
			for (size_t j = 0; j < 3; j++)
			{
				const Pos& got = drawn[k][j];
				const Pos& want = expected[k][j];
				EXPECT_TRUE(got == want) << "triangle " << k << " corner " << j << ": (" << got.x << ", " << got.y << ") for (" << want.x << ", " << want.y << ")";
			}
		EXPECT_LT(gs.vertexQueue->tail, 65536u);
	}
}

TEST_F(VertexKick, TripleDecodingAndQ)
{
	auto run = [&](u32 handler, u32 qBits, u32 zWord, u32 fog, u32 x = 160) {
		alignas(16) GIFPackedReg q[3] = {};
		const float s = 0.5f, t = 0.25f;
		std::memcpy(&q[0].U32[0], &s, 4);
		std::memcpy(&q[0].U32[1], &t, 4);
		q[0].U32[2] = qBits;
		q[1].U32[0] = 0x111;
		q[1].U32[1] = 0x22;
		q[1].U32[2] = 0x33;
		q[1].U32[3] = 0x44;
		q[2].U64[0] = u64(x) | u64(320 + x) << 32;
		q[2].U32[2] = zWord;
		q[2].U32[3] = fog;
		(gs.*gs.CurrentTripleHandlers[handler])(q, 3);
		return gs.vertexQueue->buffer[gs.vertexQueue->tail - 1];
	};
	gs.Prim(GS_POINTLIST);
	gs.currentVertex.FOG = 0x55;
	const GSVertex a = run(1, 0, 0xFFFFFFFF, 0);
	u32 qa;
	std::memcpy(&qa, &a.Q, 4);
	EXPECT_EQ(qa, 0x00800000u);
	u32 cq;
	std::memcpy(&cq, &gs.currentQ, 4);
	EXPECT_EQ(cq, 0u);
	EXPECT_EQ(a.Z, 0xFFFFFFFFu);
	EXPECT_EQ(a.FOG, 0x55u);
	EXPECT_EQ(a.RGBA_U32, 0x44332211u);
	EXPECT_EQ(a.X, 160);
	EXPECT_EQ(a.Y, 480);
	const GSVertex b = run(0, 0x80000000u, 0xABCDEF5u, 0x7A0u);
	u32 qb;
	std::memcpy(&qb, &b.Q, 4);
	EXPECT_EQ(qb, 0x80000000u);
	EXPECT_EQ(b.Z, 0xABCDEFu);
	EXPECT_EQ(b.FOG, 0x7Au);

	// Sprites with FST 0 carry the second vertex's Q on both corners.
	gs.FlushNow();
	gs.draws.clear();
	gs.Prim(GS_SPRITE);
	run(1, 0x3F800000u, 0, 0, 160);
	run(1, 0x40000000u, 0, 0, 480);
	EXPECT_EQ(gs.vertexQueue->buffer[0].Q, 2.0f);
	EXPECT_EQ(gs.vertexQueue->buffer[1].Q, 2.0f);
}

// The PACKED triple runs of the list primitives against the same vertices
// kicked one by one through the XYZ register handlers. The local memory is
// process-wide, so the two states run one after the other.
TEST(VertexKickRuns, TripleRunsMatchSingleVertexKicks)
{
	struct Case
	{
		u32 prim;
		u64 primFlags;
		bool fog;
		bool native;
		u32 offset;
		u32 vertices;
		bool buffering;
		u32 scissorX1 = 639;
	};
	const Case cases[] = {
		{GS_TRIANGLELIST, 0, false, true, 0, 90000, false},
		{GS_TRIANGLELIST, 0, true, false, 16 * 300, 12000, false},
		{GS_TRIANGLELIST, 1u << 3, false, true, 0, 12000, true},
		{GS_TRIANGLELIST, 0, false, true, 0, 3000, false, 0},
		{GS_SPRITE, 0, false, true, 0, 50000, false},
		{GS_SPRITE, 1u << 8, true, false, 16 * 50, 12000, false},
		{GS_SPRITE, 0, false, false, 0, 12000, true},
	};
	// The queue after each run.
	struct Snapshot
	{
		u32 head, tail, next, xyCount, count;
		std::array<s32, 16> ring;
		GSRect rect;
		std::array<u8, sizeof(GSVertex)> pending;
		u32 q;
		bool operator==(const Snapshot&) const = default;
	};
	const GSOptions savedConfig = GSConfig;
	const AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
	for (const Case& c : cases)
	{
		GSConfig.UserHacks_DrawBuffering = c.buffering;
		std::mt19937 rng(c.prim * 7 + c.fog + 2 * c.native);
		std::vector<GIFPackedReg> q(3 * c.vertices);
		for (u32 i = 0; i < c.vertices; i++)
		{
			GIFPackedReg* t = &q[3 * i];
			for (u32 k = 0; k < 4; k++)
				t[0].U32[k] = t[1].U32[k] = static_cast<u32>(rng());
			if (rng() % 8 == 0)
				t[0].U32[2] = 0;
			// Repeated positions, positions off the scissor and ADC bits.
			const u32 x = rng() % 8 == 0 && i > 0 ? q[3 * i - 1].U32[0] : c.offset + rng() % (16 * 720) - 16 * 20;
			const u32 y = rng() % 8 == 0 && i > 0 ? q[3 * i - 1].U32[1] : c.offset + rng() % (16 * 500) - 16 * 20;
			t[2].U32[0] = x & 0xFFFF;
			t[2].U32[1] = y & 0xFFFF;
			t[2].U32[2] = static_cast<u32>(rng());
			t[2].U32[3] = static_cast<u32>(rng()) & ~(rng() % 16 == 0 ? 0u : 1u << 15);
		}
		std::vector<u32> runs;
		for (u32 at = 0; at < c.vertices;)
		{
			runs.push_back(std::min<u32>(c.vertices - at, 1 + static_cast<u32>(rng() % 200)));
			at += runs.back();
		}

		auto kick = [&](bool triples, std::vector<Snapshot>& after, std::vector<RecordingState::DrawRecord>& draws) {
			auto gs = std::make_unique<RecordingState>();
			gs->Reg(GIF_A_D_REG_PRMODECONT, 1);
			gs->Scissor(c.scissorX1 == 0 ? 1 : 0, c.scissorX1, 0, 447);
			gs->Reg(GIF_A_D_REG_FRAME_1, u64(0) | u64(10) << 16);
			gs->Reg(GIF_A_D_REG_ZBUF_1, u64(0x100) | u64(1) << 32);
			gs->Reg(GIF_A_D_REG_XYOFFSET_1, u64(c.offset) | u64(c.offset) << 32);
			gs->Prim(c.prim, c.primFlags);
			gs->nativeScaling = c.native;
			gs->currentVertex.U = 0x123;
			gs->currentVertex.FOG = 0x45;
			const u8 xyzReg = c.fog ? GIF_REG_XYZF2 : GIF_REG_XYZ2;
			u32 at = 0;
			for (const u32 n : runs)
			{
				if (triples)
					(gs.get()->*gs->CurrentTripleHandlers[c.fog ? 0 : 1])(&q[3 * at], 3 * n);
				else
				{
					for (u32 i = at; i < at + n; i++)
					{
						const GIFPackedReg* t = &q[3 * i];
						std::memcpy(gs->currentVertex.ST, &t[0], 8);
						const u32 qv = t[0].U32[2] == 0 ? 0x00800000u : t[0].U32[2];
						std::memcpy(&gs->currentVertex.Q, &qv, 4);
						for (u32 k = 0; k < 4; k++)
							gs->currentVertex.RGBA[k] = static_cast<u8>(t[1].U32[k]);
						(gs.get()->*gs->PackedRegHandlers[xyzReg])(&t[2], xyzReg);
					}
					std::memcpy(&gs->currentQ, &q[3 * (at + n - 1)].U32[2], 4);
				}
				at += n;
				Snapshot s{gs->vertexQueue->head, gs->vertexQueue->tail, gs->vertexQueue->next, gs->vertexQueue->xyCount, gs->indexQueue->count, {}, gs->drawRect, {}, 0};
				std::memcpy(s.ring.data(), gs->vertexQueue->xyRing, sizeof(s.ring));
				std::memcpy(s.pending.data(), &gs->currentVertex, sizeof(GSVertex));
				std::memcpy(&s.q, &gs->currentQ, 4);
				after.push_back(s);
			}
			gs->FlushNow();
			draws = std::move(gs->draws);
		};
		std::vector<Snapshot> fast, general;
		std::vector<RecordingState::DrawRecord> fastDraws, generalDraws;
		kick(true, fast, fastDraws);
		kick(false, general, generalDraws);

		ASSERT_EQ(fast.size(), general.size());
		for (size_t i = 0; i < general.size(); i++)
			ASSERT_TRUE(fast[i] == general[i]) << "prim " << c.prim << " after run " << i;
		ASSERT_NO_FATAL_FAILURE(kicktest::ExpectSameDraws(fastDraws, generalDraws, "prim " + std::to_string(c.prim)));
		EXPECT_GE(generalDraws.size(), c.vertices > 30000 ? 2u : (c.scissorX1 == 0 ? 0u : 1u)) << "prim " << c.prim;
	}
	GSConfig = savedConfig;
	SetAssertionPrompt(savedPrompt);
}

TEST_F(VertexKick, VertexLimitFlushesAtEachLimit)
{
	struct Case
	{
		u32 prim;
		u32 limit;
	};
	for (const Case c : {Case{GS_POINTLIST, 16379}, Case{GS_TRIANGLELIST, 65532}, Case{GS_SPRITE, 32765}})
	{
		gs.Prim(c.prim);
		u32 i = 0;
		const u32 n = c.prim == GS_TRIANGLELIST ? 3 : (c.prim == GS_SPRITE ? 2 : 1);
		while (i + n < c.limit)
		{
			for (u32 k = 0; k < n; k++, i++)
				gs.XYZ2(16 * (10 + k * 20 + (i % 3)), 16 * (10 + (k == 2 ? 20 : 0) + (i % 5)));
		}
		EXPECT_TRUE(gs.draws.empty()) << "prim " << c.prim << " at " << gs.vertexQueue->tail;
		for (u32 k = 0; k < n; k++)
			gs.XYZ2(16 * (10 + k * 20), 16 * (10 + (k == 2 ? 20 : k)));
		ASSERT_EQ(gs.draws.size(), 1u) << "prim " << c.prim;
		EXPECT_EQ(gs.draws[0].reason, static_cast<u32>(VERTEXCOUNT));
		// The primitive that reaches the limit is drawn with the rest.
		EXPECT_GE(gs.draws[0].indices.size(), c.limit);
		EXPECT_LT(gs.draws[0].indices.size(), c.limit + n);
		gs.draws.clear();
	}
}

TEST_F(VertexKick, InvalidTypeQueuesNothing)
{
	gs.Prim(7);
	gs.Pixel(10, 10);
	gs.PackedXYZ2(16, 16, false);
	gs.XYZ3(32, 32);
	EXPECT_EQ(gs.vertexQueue->tail, gs.vertexQueue->head);
	EXPECT_EQ(gs.currentVertex.X, 32);
	EXPECT_TRUE(DrawnIndices().empty());
}

TEST_F(VertexKick, AutomaticFlushReasons)
{
	GSSetRendererType(GSRendererType::VK);
	GSConfig.AutoFlushLevel = 2;
	gs.ResetHandlers();
	// Textured, FST, sampling the frame buffer at FBP 0 over the area drawn.
	const u64 tex0 = u64(0) | u64(10) << 14 | u64(PSMCT32) << 20 | u64(9) << 26 | u64(9) << 30;
	gs.Reg(GIF_A_D_REG_TEX0_1, tex0);
	auto sprite = [&](int x0, int y0, int x1, int y1, int u0, int v0) {
		gs.Reg(GIF_A_D_REG_UV, u64(u0 * 16) | u64(v0 * 16) << 16);
		gs.Pixel(x0, y0);
		gs.Reg(GIF_A_D_REG_UV, u64((u0 + x1 - x0) * 16) | u64((v0 + y1 - y0) * 16) << 16);
		gs.Pixel(x1, y1);
	};
	gs.Prim(GS_SPRITE, (1u << 4) | (1u << 8));
	sprite(0, 0, 64, 32, 200, 200);
	sprite(0, 0, 64, 32, 10, 10);
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].reason, static_cast<u32>(AUTOFLUSH));
	gs.draws.clear();

	// A texture elsewhere never flushes.
	gs.FlushNow();
	gs.draws.clear();
	gs.Reg(GIF_A_D_REG_TEX0_1, tex0 | 0x2000);
	sprite(0, 0, 64, 32, 200, 200);
	sprite(0, 0, 64, 32, 10, 10);
	EXPECT_TRUE(gs.draws.empty());
	gs.FlushNow();
	gs.draws.clear();

	// Level 1 tests sprites only: a triangle sampling the frame joins the queue.
	GSConfig.AutoFlushLevel = 1;
	gs.ResetHandlers();
	gs.Reg(GIF_A_D_REG_TEX0_1, tex0);
	gs.Prim(GS_TRIANGLELIST, (1u << 4) | (1u << 8));
	for (int k = 0; k < 2; k++)
	{
		gs.Pixel(0, 0);
		gs.Pixel(64, 0);
		gs.Pixel(0, 32);
	}
	EXPECT_TRUE(gs.draws.empty());
	gs.FlushNow();
	gs.draws.clear();
	gs.Prim(GS_SPRITE, (1u << 4) | (1u << 8));
	sprite(0, 0, 64, 32, 200, 200);
	sprite(0, 0, 64, 32, 10, 10);
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].reason, static_cast<u32>(AUTOFLUSH));
}

TEST_F(VertexKick, HandlerTablesHoldTheMembersOfEachKey)
{
	using P = GSState::GSPackedRegHandler;
	using R = GSState::GSRegHandler;
	using B = GSState::GSBulkVertexHandler;
	auto check = [&](bool af) {
		auto row = [&]<u32 T>() {
			// The point tests in both tables, the invalid type in neither; the
			// sprite's no-kick cell is the line's.
			const bool d = T == 0 ? true : (T == 7 ? false : af);
			constexpr u32 nk = T == 6 ? 1 : T;
			EXPECT_EQ(gs.PackedXYZHandlers[T][0], d ? P(&GSState::PackedXYZF2Kick<T, 0, true>) : P(&GSState::PackedXYZF2Kick<T, 0, false>)) << T;
			EXPECT_EQ(gs.PackedXYZHandlers[T][1], P(&GSState::PackedXYZF2Kick<nk, 1, false>)) << T;
			EXPECT_EQ(gs.PackedXYZHandlers[T][2], d ? P(&GSState::PackedXYZ2Kick<T, 0, true>) : P(&GSState::PackedXYZ2Kick<T, 0, false>)) << T;
			EXPECT_EQ(gs.PackedXYZHandlers[T][3], P(&GSState::PackedXYZ2Kick<nk, 1, false>)) << T;
			EXPECT_EQ(gs.RegXYZHandlers[T][0], d ? R(&GSState::RegXYZF2Kick<T, 0, true>) : R(&GSState::RegXYZF2Kick<T, 0, false>)) << T;
			EXPECT_EQ(gs.RegXYZHandlers[T][1], R(&GSState::RegXYZF2Kick<nk, 1, false>)) << T;
			EXPECT_EQ(gs.RegXYZHandlers[T][2], d ? R(&GSState::RegXYZ2Kick<T, 0, true>) : R(&GSState::RegXYZ2Kick<T, 0, false>)) << T;
			EXPECT_EQ(gs.RegXYZHandlers[T][3], R(&GSState::RegXYZ2Kick<nk, 1, false>)) << T;
			EXPECT_EQ(gs.PackedTripleHandlers[0][T], d ? B(&GSState::PackedSTQRGBAXYZF2Kick<T, true>) : B(&GSState::PackedSTQRGBAXYZF2Kick<T, false>)) << T;
			EXPECT_EQ(gs.PackedTripleHandlers[1][T], d ? B(&GSState::PackedSTQRGBAXYZ2Kick<T, true>) : B(&GSState::PackedSTQRGBAXYZ2Kick<T, false>)) << T;
		};
		row.template operator()<0>();
		row.template operator()<1>();
		row.template operator()<2>();
		row.template operator()<3>();
		row.template operator()<4>();
		row.template operator()<5>();
		row.template operator()<6>();
		row.template operator()<7>();
	};
	gs.SetPrimHandlers();
	check(false);
	gs.SetPrimHandlersAutoFlush();
	check(true);
	// Re-pointing copies the row of the written type into the live entries.
	gs.Prim(GS_TRIANGLESTRIP);
	EXPECT_EQ(gs.RegHandlers[GIF_A_D_REG_XYZ2], gs.RegXYZHandlers[GS_TRIANGLESTRIP][2]);
	EXPECT_EQ(gs.PackedRegHandlers[GIF_REG_XYZF3], gs.PackedXYZHandlers[GS_TRIANGLESTRIP][1]);
	EXPECT_EQ(gs.CurrentTripleHandlers[1], gs.PackedTripleHandlers[1][GS_TRIANGLESTRIP]);
}

TEST_F(VertexKick, RegisterChangeDrawsTheQueueFirst)
{
	gs.Prim(GS_TRIANGLELIST);
	gs.Pixel(10, 10);
	gs.Pixel(50, 10);
	gs.Pixel(10, 50);
	gs.Reg(GIF_A_D_REG_TEST_1, 1 | (4 << 1));
	EXPECT_TRUE(gs.draws.empty());
	gs.Pixel(10, 10);
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].reason, static_cast<u32>(CONTEXTCHANGE));
	EXPECT_EQ(gs.draws[0].indices, (std::vector<u16>{0, 1, 2}));
	// The new triangle starts the next draw.
	gs.Pixel(50, 10);
	gs.Pixel(10, 50);
	gs.draws.clear();
	EXPECT_EQ(DrawnIndices(), (std::vector<u16>{0, 1, 2}));
}

TEST_F(VertexKick, InvalidMipLevelIsReportedOnce)
{
	static int reports;
	reports = 0;
	Log::SetHostCallback(LOGLEVEL_INFO, [](LogLevel, ConsoleColour, std::string_view line) {
		if (line.find("GS: Invalid guest lod setting") != std::string_view::npos)
			reports++;
	});
	GSSetRendererType(GSRendererType::VK);
	GSConfig.AutoFlushLevel = 2;
	gs.ResetHandlers();
	// Mipmapped with MXL 7 and no level at the frame's base: the search
	// reaches level 7 on every textured sprite.
	gs.Reg(GIF_A_D_REG_TEX0_1, u64(0x3000) | u64(10) << 14 | u64(9) << 26 | u64(9) << 30);
	gs.Reg(GIF_A_D_REG_TEX1_1, u64(7) << 2 | u64(2) << 6);
	gs.Reg(GIF_A_D_REG_MIPTBP1_1, u64(0x3100) | u64(0x3200) << 20 | u64(0x3300) << 40);
	gs.Reg(GIF_A_D_REG_MIPTBP2_1, u64(0x3400) | u64(0x3500) << 20 | u64(0x3600) << 40);
	gs.Prim(GS_SPRITE, (1u << 4) | (1u << 8));
	for (int i = 0; i < 6; i++)
	{
		gs.Pixel(10 * i, 0);
		gs.Pixel(10 * i + 8, 8);
	}
	Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
	EXPECT_EQ(reports, 1);
	EXPECT_TRUE(gs.draws.empty());
}

TEST_F(VertexKick, ANewDrawSlotTakesTheVerticesAfterARegisterChange)
{
	GSConfig.UserHacks_DrawBuffering = true;
	gs.Prim(GS_TRIANGLELIST);
	gs.Pixel(10, 10);
	gs.Pixel(50, 10);
	gs.Pixel(10, 50);
	// Another frame buffer: the next triangle goes into a slot of its own.
	gs.Reg(GIF_A_D_REG_FRAME_1, u64(40) | u64(10) << 16);
	gs.Pixel(200, 10);
	gs.Pixel(250, 10);
	gs.Pixel(200, 50);
	gs.FlushNow();
	ASSERT_EQ(gs.draws.size(), 2u);
	for (const auto& d : gs.draws)
		EXPECT_EQ(d.indices, (std::vector<u16>{0, 1, 2}));
	EXPECT_EQ(gs.draws[0].vertices[0].X, 10 * 16);
	EXPECT_EQ(gs.draws[1].vertices[0].X, 200 * 16);
}

TEST_F(VertexKick, RegisterFormsDecodeTheirFields)
{
	gs.Prim(GS_POINTLIST);
	auto last = [&] { return gs.vertexQueue->buffer[gs.vertexQueue->tail - 1]; };
	// A+D XYZF2: 24-bit Z and the fog byte; A+D XYZ2 keeps the fog and all of Z.
	gs.Reg(GIF_A_D_REG_XYZF2, u64(160) | u64(160) << 16 | u64(0xFFFFFF) << 32 | u64(0x80) << 56);
	EXPECT_EQ(last().Z, 0xFFFFFFu);
	EXPECT_EQ(last().FOG, 0x80u);
	gs.Reg(GIF_A_D_REG_XYZ2, u64(176) | u64(160) << 16 | u64(0xFEDCBA98) << 32);
	EXPECT_EQ(last().Z, 0xFEDCBA98u);
	EXPECT_EQ(last().FOG, 0x80u);
	// PACKED XYZF2: Z from bits 68-91 (not 64-67), F from 100-107; the
	// unused halves of the X and Y words change nothing.
	alignas(16) GIFPackedReg q = {};
	q.U64[0] = u64(192) | u64(0xFFFF) << 16 | u64(208) << 32 | u64(0xFFFF) << 48;
	q.U64[1] = u64(0xF) | u64(0xABCDEF) << 4 | u64(0x5A) << 36;
	(gs.*gs.PackedRegHandlers[GIF_REG_XYZF2])(&q, GIF_REG_XYZF2);
	EXPECT_EQ(last().X, 192);
	EXPECT_EQ(last().Y, 208);
	EXPECT_EQ(last().Z, 0xABCDEFu);
	EXPECT_EQ(last().FOG, 0x5Au);
	// A PACKED XYZF2 with ADC behaves as XYZF3: a point is placed and dropped.
	gs.FlushNow();
	gs.draws.clear();
	q.U64[1] |= u64(1) << 47;
	(gs.*gs.PackedRegHandlers[GIF_REG_XYZF2])(&q, GIF_REG_XYZF2);
	(gs.*gs.PackedRegHandlers[GIF_REG_XYZF3])(&q, GIF_REG_XYZF3);
	EXPECT_EQ(gs.vertexQueue->tail, gs.vertexQueue->head);
	EXPECT_TRUE(DrawnIndices().empty());
}

TEST_F(VertexKick, ResetDropsTheLocalMemoryCaches)
{
	for (u64 fbp = 1; fbp < 20; fbp++)
		gs.Reg(GIF_A_D_REG_FRAME_1, fbp | u64(10) << 16);
	EXPECT_GE(gs.mem.CachedRecordCount(), 19u);
	gs.Reset(false);
	// Only the records of the two contexts after the reset remain.
	EXPECT_LE(gs.mem.CachedRecordCount(), 2u);
	EXPECT_EQ(gs.env.CTXT[0].pixelOffset, gs.mem.GetPixelOffset(gs.env.CTXT[0].FRAME.U64, gs.env.CTXT[0].ZBUF.U64));
}

TEST_F(VertexKick, FillerChoiceAndPointsTestedAtLevelZero)
{
	using R = GSState::GSRegHandler;
	struct Case
	{
		GSRendererType renderer;
		u8 level;
		bool softwareAutoFlush;
		bool autoFlushFiller;
	};
	const Case cases[] = {
		{GSRendererType::VK, 0, true, false}, {GSRendererType::VK, 2, false, true},
		{GSRendererType::SW, 0, true, true}, {GSRendererType::SW, 2, false, false},
	};
	for (const Case& c : cases)
	{
		GSSetRendererType(c.renderer);
		GSConfig.AutoFlushLevel = c.level;
		GSConfig.SoftwareAutoFlush = c.softwareAutoFlush;
		gs.ResetHandlers();
		EXPECT_EQ(gs.RegXYZHandlers[GS_TRIANGLELIST][2],
			c.autoFlushFiller ? R(&GSState::RegXYZ2Kick<3, 0, true>) : R(&GSState::RegXYZ2Kick<3, 0, false>));
	}

	// The plain filler still tests textured points: the second point samples
	// the pixel the first one drew.
	GSSetRendererType(GSRendererType::VK);
	GSConfig.AutoFlushLevel = 0;
	gs.ResetHandlers();
	gs.Reg(GIF_A_D_REG_TEX0_1, u64(0) | u64(10) << 14 | u64(9) << 26 | u64(9) << 30);
	gs.Prim(GS_POINTLIST, (1u << 4) | (1u << 8));
	gs.Reg(GIF_A_D_REG_UV, u64(10 * 16) | u64(10 * 16) << 16);
	gs.Pixel(200, 10);
	gs.Reg(GIF_A_D_REG_UV, u64(200 * 16) | u64(10 * 16) << 16);
	gs.Pixel(300, 100);
	ASSERT_EQ(gs.draws.size(), 1u);
	EXPECT_EQ(gs.draws[0].reason, static_cast<u32>(AUTOFLUSH));
	EXPECT_EQ(gs.draws[0].indices.size(), 1u);
}
