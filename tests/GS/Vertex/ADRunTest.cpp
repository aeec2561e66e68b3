// A+D streams through the GIF parser's vertex runs against the same
// quadwords written one by one through the register handlers. The local
// memory is process-wide, so the two states run one after the other.

#include "KickRecording.h"

#include "GS/State/GSState.h"
#include "GS/Vertex/GSStateADRun.h"
#include "common/Assertions.h"
#include "common/EnvironmentSwitches.h"
#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace
{
	using kicktest::DrawRecord;
	using kicktest::RecordingState;

	// The queue and the pending vertex after a run.
	struct Snapshot
	{
		u32 head, tail, next, xyCount, count, dirty;
		s32 slot;
		std::array<s32, 16> ring;
		GSRect rect;
		std::array<u8, sizeof(GSVertex)> pending;
		bool uvWritten;
		bool operator==(const Snapshot&) const = default;
	};

	Snapshot Take(const GSState& s)
	{
		Snapshot n{s.vertex->head, s.vertex->tail, s.vertex->next, s.vertex->xyCount, s.index->count, s.dirtyRegs, s.currentSlot, {}, s.drawRect, {},
			s.packedUvWritten};
		std::memcpy(n.ring.data(), s.vertex->xyRing, sizeof(n.ring));
		std::memcpy(n.pending.data(), &s.pendingVertex, sizeof(GSVertex));
		return n;
	}

	using Quad = kicktest::AdQuad;
} // namespace

namespace
{
	// The stream in the given runs, from the state `prepare` leaves, through
	// the parser's A+D runs or register by register: the state after each run
	// and the draws.
	struct Kicked
	{
		std::vector<Snapshot> after;
		std::vector<DrawRecord> draws;
	};
	template <typename Prepare>
	Kicked Kick(const Prepare& prepare, const std::vector<Quad>& stream, const std::vector<u32>& runs, bool parsed)
	{
		Kicked k;
		auto gs = std::make_unique<RecordingState>();
		prepare(*gs);
		size_t at = 0;
		std::vector<u8> packet;
		for (const u32 n : runs)
		{
			if (parsed)
				kicktest::TransferAd(*gs, &stream[at], n, packet);
			else
				for (u32 i = 0; i < n; i++)
					gs->Reg(stream[at + i].addr & 0x7F, stream[at + i].data);
			at += n;
			k.after.push_back(Take(*gs));
		}
		gs->Flush(GSTRANSFER);
		k.draws = std::move(gs->draws);
		return k;
	}

	// The runs leave the state the register writes leave after every run,
	// and draw the same; the number of draws.
	template <typename Prepare>
	size_t ExpectRunsMatchRegisterWrites(const Prepare& prepare, const std::vector<Quad>& stream, const std::vector<u32>& runs,
		const std::string& label)
	{
		const Kicked fast = Kick(prepare, stream, runs, true), general = Kick(prepare, stream, runs, false);
		EXPECT_EQ(fast.after.size(), general.after.size()) << label;
		for (size_t i = 0; i < general.after.size() && i < fast.after.size(); i++)
			if (!(fast.after[i] == general.after[i]))
			{
				ADD_FAILURE() << label << " after run " << i;
				break;
			}
		kicktest::ExpectSameDraws(fast.draws, general.draws, label);
		return general.draws.size();
	}
} // namespace

TEST(ADRuns, RunsMatchRegisterWrites)
{
	struct Case
	{
		u32 prim;
		u64 primFlags;
		bool native;
		u32 offset;
		u32 vertices;
		bool buffering;
		bool autoFlush = false;
		u32 scissorX1 = 639;
	};
	constexpr u64 TME = 1u << 4, FST = 1u << 8;
	const Case cases[] = {
		// Crosses the vertex limit and the buffer growth.
		{GS_TRIANGLELIST, 0, true, 0, 70000, false},
		{GS_TRIANGLELIST, 0, false, 16 * 300, 12000, true},
		{GS_TRIANGLELIST, TME, true, 0, 6000, false, true},
		{GS_TRIANGLELIST, 0, true, 0, 3000, false, false, 0},
		{GS_SPRITE, 0, true, 0, 40000, false},
		{GS_SPRITE, FST, false, 16 * 50, 12000, true},
		{GS_SPRITE, TME, true, 0, 6000, false, true},
		{GS_TRIANGLESTRIP, 0, true, 0, 8000, false},
		{GS_TRIANGLEFAN, 0, true, 0, 8000, true},
		{GS_LINELIST, 0, true, 0, 4000, false},
		{GS_POINTLIST, 0, true, 0, 4000, false},
	};
	const GSOptions savedConfig = GSConfig;
	const AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
	for (const Case& c : cases)
	{
		GSConfig.UserHacks_DrawBuffering = c.buffering;
		std::mt19937 rng(c.prim * 13 + c.vertices + c.buffering);
		// Each vertex: some of its other registers in any order, then a
		// position; now and then a register of the drawing environment.
		std::vector<Quad> stream;
		u64 lastXyz = 0;
		for (u32 i = 0; i < c.vertices; i++)
		{
			u8 others[4] = {GIF_A_D_REG_RGBAQ, GIF_A_D_REG_ST, GIF_A_D_REG_UV, GIF_A_D_REG_FOG};
			std::shuffle(std::begin(others), std::end(others), rng);
			const u32 n = rng() % 5;
			for (u32 k = 0; k < n; k++)
			{
				u64 v = u64(rng()) | u64(rng()) << 32;
				if (others[k] == GIF_A_D_REG_RGBAQ && rng() % 8 == 0)
					v &= 0xFFFFFFFFu; // Q of zero
				stream.push_back({v, others[k]});
			}
			if (rng() % 64 == 0)
			{
				// Same or changed depth test, or a texture register.
				if (rng() % 2)
					stream.push_back({u64(1) << 16 | u64(rng() % 4) << 17, GIF_A_D_REG_TEST_1});
				else
					stream.push_back({u64(rng() % 2) << 14 | u64(6) << 26 | u64(6) << 30, GIF_A_D_REG_TEX0_1});
			}
			// Repeated positions and positions off the scissor.
			const u32 x = c.offset + rng() % (16 * 720) - 16 * 20, y = c.offset + rng() % (16 * 500) - 16 * 20;
			u64 xyz = rng() % 8 == 0 ? lastXyz : (u64(x & 0xFFFF) | u64(y & 0xFFFF) << 16 | u64(rng()) << 32);
			lastXyz = xyz;
			const u32 form = rng() % 32;
			const u8 reg = form == 0 ? GIF_A_D_REG_XYZ3 : form == 1 ? GIF_A_D_REG_XYZF3 : form < 12 ? GIF_A_D_REG_XYZF2 : GIF_A_D_REG_XYZ2;
			stream.push_back({xyz, reg});
		}
		std::vector<u32> runs;
		for (size_t at = 0; at < stream.size();)
		{
			runs.push_back(static_cast<u32>(std::min<size_t>(stream.size() - at, 1 + rng() % 300)));
			at += runs.back();
		}

		auto prepare = [&](RecordingState& gs) {
			if (c.autoFlush)
				gs.SetPrimHandlersAutoFlush();
			gs.Reg(GIF_A_D_REG_PRMODECONT, 1);
			gs.Reg(GIF_A_D_REG_SCISSOR_1, u64(c.scissorX1 == 0 ? 1 : 0) | u64(c.scissorX1) << 16 | u64(447) << 48);
			gs.Reg(GIF_A_D_REG_FRAME_1, u64(0) | u64(10) << 16);
			gs.Reg(GIF_A_D_REG_ZBUF_1, u64(0x100) | u64(1) << 32);
			gs.Reg(GIF_A_D_REG_XYOFFSET_1, u64(c.offset) | u64(c.offset) << 32);
			gs.Reg(GIF_A_D_REG_TEX0_1, u64(6) << 26 | u64(6) << 30);
			gs.Reg(GIF_A_D_REG_PRIM, c.prim | c.primFlags);
			gs.nativeScaling = c.native;
		};
		const std::string label = "prim " + std::to_string(c.prim);
		EXPECT_GE(ExpectRunsMatchRegisterWrites(prepare, stream, runs, label), c.scissorX1 == 0 ? 0u : 2u) << label;
	}
	GSConfig = savedConfig;
	SetAssertionPrompt(savedPrompt);
}

// A textured sprite and flat sprites after it in one A+D packet are two
// draws: the PRIM write between them changes TME. Nothing writes PRMODECONT,
// so PRIM's attributes count as they do after the GS's reset.
TEST(ADRuns, PrimWriteBetweenSpritesSplitsTheDraw)
{
	const Quad stream[] = {
		{u64(6) | u64(1) << 4 | u64(1) << 8, GIF_A_D_REG_PRIM},
		{0, GIF_A_D_REG_UV},
		{u64(32 << 4) | u64(32 << 4) << 16, GIF_A_D_REG_XYZ2},
		{u64(64 << 4) | u64(64 << 4) << 16, GIF_A_D_REG_UV},
		{u64(96 << 4) | u64(96 << 4) << 16, GIF_A_D_REG_XYZ2},
		{6, GIF_A_D_REG_PRIM},
		{0x800000FF, GIF_A_D_REG_RGBAQ},
		{u64(120 << 4) | u64(32 << 4) << 16, GIF_A_D_REG_XYZ2},
		{u64(200 << 4) | u64(96 << 4) << 16, GIF_A_D_REG_XYZ2},
	};
	for (const bool parsed : {false, true})
	{
		auto gs = std::make_unique<RecordingState>();
		gs->Reg(GIF_A_D_REG_SCISSOR_1, u64(639) << 16 | u64(447) << 48);
		gs->Reg(GIF_A_D_REG_FRAME_1, u64(10) << 16);
		gs->Reg(GIF_A_D_REG_ZBUF_1, u64(1) << 32);
		gs->Reg(GIF_A_D_REG_TEST_1, u64(1) << 17);
		gs->Reg(GIF_A_D_REG_TEX0_1, u64(1) << 14 | u64(6) << 26 | u64(6) << 30 | u64(1) << 34 | u64(1) << 35);
		if (parsed)
		{
			std::vector<u8> packet(16 * (std::size(stream) + 1), 0);
			const u64 tag = std::size(stream) | u64(1) << 15 | u64(1) << 60, regs = GIF_REG_A_D;
			std::memcpy(&packet[0], &tag, 8);
			std::memcpy(&packet[8], &regs, 8);
			for (size_t k = 0; k < std::size(stream); k++)
			{
				std::memcpy(&packet[16 * (k + 1)], &stream[k].data, 8);
				packet[16 * (k + 1) + 8] = stream[k].addr;
			}
			gs->Transfer<2>(packet.data(), static_cast<u32>(std::size(stream) + 1));
		}
		else
		{
			for (const Quad& q : stream)
				gs->Reg(q.addr, q.data);
		}
		gs->Flush(GSTRANSFER);
		const char* how = parsed ? "parsed" : "register writes";
		ASSERT_EQ(gs->draws.size(), 2u) << how;
		EXPECT_EQ(gs->draws[0].indices.size(), 2u) << how;
		EXPECT_EQ(gs->draws[1].indices.size(), 2u) << how;
	}
}

// The runs of every vector level the processor runs take the same streams as
// the register handlers do, whatever the register pattern: each vertex
// register in any order, the Q values the runs rewrite (+0.0, -0.0, NaN, the
// infinities), every position form, and registers that end a run.
TEST(ADRuns, EveryVectorLevelMatchesRegisterWrites)
{
	constexpr u64 TME = 1u << 4, FST = 1u << 8;
	struct Case
	{
		u32 prim;
		u64 primFlags;
		bool native;
		u32 offset;
		bool buffering;
		bool autoFlush;
	};
	const Case cases[] = {
		{GS_TRIANGLELIST, 0, true, 0, false, false},
		{GS_TRIANGLELIST, TME, false, 16 * 300, true, true},
		{GS_SPRITE, TME, true, 0, false, false},
		{GS_SPRITE, TME | FST, false, 16 * 50, true, false},
		{GS_TRIANGLESTRIP, 0, true, 0, false, false},
	};
	constexpr u32 kQ[] = {0, 0x80000000u, 0x7FC00000u, 0xFF800001u, 0x7F800000u, 0xFF800000u, 0x3F800000u, 0x40400000u};
	const GSOptions savedConfig = GSConfig;
	const AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
	const int host = DetectVectorIsaLevel();
	// The runs under qemu's processor models say which level the model has.
	if (const std::optional<std::string> expected = envsw::value("BRONTAL_EXPECTED_VECTOR_ISA"))
	{
		EXPECT_EQ(std::to_string(host), *expected);
	}
	for (int level = 0; level <= host; level++)
	{
		for (const Case& c : cases)
		{
			const std::string label = "level " + std::to_string(level) + " prim " + std::to_string(c.prim) + " flags " + std::to_string(c.primFlags);
			GSConfig.UserHacks_DrawBuffering = c.buffering;
			std::mt19937 rng(c.prim * 7 + static_cast<u32>(c.primFlags) + c.offset);
			std::vector<Quad> stream;
			for (u32 i = 0; i < 6000; i++)
			{
				const u8 others[] = {GIF_A_D_REG_RGBAQ, GIF_A_D_REG_ST, GIF_A_D_REG_UV, GIF_A_D_REG_FOG};
				for (u32 k = rng() % 4; k > 0; k--)
				{
					const u8 reg = others[rng() % 4];
					u64 v = u64(rng()) | u64(rng()) << 32;
					if (reg == GIF_A_D_REG_RGBAQ)
						v = (v & 0xFFFFFFFFu) | u64(kQ[rng() % std::size(kQ)]) << 32;
					// The address's top bit is no part of it.
					stream.push_back({v, static_cast<u8>(reg | (rng() % 16 == 0 ? 0x80 : 0))});
				}
				switch (rng() % 80)
				{
					case 0: stream.push_back({u64(1) << 16 | u64(rng() % 4) << 17, GIF_A_D_REG_TEST_1}); break;
					case 1: stream.push_back({(c.offset + u64(rng() % 3) * 16) | u64(c.offset) << 32, GIF_A_D_REG_XYOFFSET_1}); break;
					case 2: stream.push_back({0, GIF_A_D_REG_NOP}); break;
					default: break;
				}
				const u32 x = c.offset + rng() % (16 * 720) - 16 * 20, y = c.offset + rng() % (16 * 500) - 16 * 20;
				const u64 xyz = rng() % 8 == 0 && i > 0 ? stream.back().data : (u64(x & 0xFFFF) | u64(y & 0xFFFF) << 16 | u64(rng()) << 32);
				const u8 forms[] = {GIF_A_D_REG_XYZ2, GIF_A_D_REG_XYZ2, GIF_A_D_REG_XYZ2 | 0x80, GIF_A_D_REG_XYZF2, GIF_A_D_REG_XYZF2 | 0x80, GIF_A_D_REG_XYZ3, GIF_A_D_REG_XYZF3};
				stream.push_back({xyz, forms[rng() % std::size(forms)]});
			}
			std::vector<u32> runs;
			for (size_t at = 0; at < stream.size(); at += runs.back())
				runs.push_back(static_cast<u32>(std::min<size_t>(stream.size() - at, 1 + rng() % 200)));

			auto prepare = [&](RecordingState& gs) {
				gs.vertexRunLevel = level;
				if (c.autoFlush)
					gs.SetPrimHandlersAutoFlush();
				else
					gs.SetPrimHandlers();
				gs.Reg(GIF_A_D_REG_PRMODECONT, 1);
				gs.Reg(GIF_A_D_REG_SCISSOR_1, u64(639) << 16 | u64(447) << 48);
				gs.Reg(GIF_A_D_REG_FRAME_1, u64(10) << 16);
				gs.Reg(GIF_A_D_REG_ZBUF_1, u64(0x100) | u64(1) << 32);
				gs.Reg(GIF_A_D_REG_XYOFFSET_1, u64(c.offset) | u64(c.offset) << 32);
				gs.Reg(GIF_A_D_REG_TEX0_1, u64(6) << 26 | u64(6) << 30);
				gs.Reg(GIF_A_D_REG_PRIM, c.prim | c.primFlags);
				gs.nativeScaling = c.native;
				// The level's own runs are the ones the parser calls.
				const GSState::GSADRunHandler own = level == 2 ? isa_avx2::ADRunHandler(c.prim, c.autoFlush)
					: level == 1 ? isa_avx::ADRunHandler(c.prim, c.autoFlush) : isa_sse4::ADRunHandler(c.prim, c.autoFlush);
				EXPECT_EQ(gs.CurrentADRunHandler, own) << label;
			};
			EXPECT_GE(ExpectRunsMatchRegisterWrites(prepare, stream, runs, label), 2u) << label;
		}
	}
	GSConfig = savedConfig;
	SetAssertionPrompt(savedPrompt);
}
