// The draw extremes the A+D vertex runs keep while they queue, against the
// base finder walking the queued indices afresh: after every run, and in
// every draw the flush submits.

#include "KickRecording.h"

#include "GS/State/GSState.h"
#include "common/Assertions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace
{
	class BoundsState final : public GSState
	{
	public:
		u32 draws = 0, compared = 0, mismatches = 0;
		// Each draw's rectangle and index count.
		std::vector<std::array<s32, 5>> shapes;

		void Draw() override
		{
			draws++;
			shapes.push_back({drawRect.left, drawRect.top, drawRect.right, drawRect.bottom, static_cast<s32>(indexQueue->count)});
			// The submit step rewrites S, T and Q of these before the draw.
			const GIFRegPRIM& p = *activePrim;
			if (p.TME && !p.FST && (p.PRIM == GS_SPRITE || vertexTrace.EqZ()))
				return;
			GSVertexTrace fresh(this);
			GSVertexTrace::FindMinMaxBase(fresh, vertexQueue->buffer, indexQueue->buffer, static_cast<int>(indexQueue->count));
			compared++;
			if (std::memcmp(&fresh.min, &vertexTrace.min, sizeof(fresh.min)) != 0 || std::memcmp(&fresh.max, &vertexTrace.max, sizeof(fresh.max)) != 0 ||
				fresh.stOverflowMask != vertexTrace.stOverflowMask)
				mismatches++;
		}
		bool IsCoverageAlphaSupported() override { return false; }

		void Reg(u8 addr, u64 v)
		{
			GIFReg r;
			r.U64 = v;
			(this->*RegHandlers[addr])(&r);
		}

		// Whether the kept extremes, brought up to the last index, are those
		// of a fresh pass; the bytes past RGBA and the sprites' rewritten Q
		// are read by nothing.
		bool KeptEqualsFresh(bool& kept) const
		{
			const GIFRegPRIM& p = drawEnv.PRIM;
			const u32 form = GSVertexTrace::TextureForm(p, drawEnv.CTXT[p.CTXT]);
			kept = indexQueue->bounds.count == indexQueue->count && indexQueue->count > 0;
			GSVertexBounds a = indexQueue->bounds, b;
			GSVertexTrace::TakeIn(a, vertexQueue->buffer, indexQueue->buffer, indexQueue->count, form);
			GSVertexTrace::TakeIn(b, vertexQueue->buffer, indexQueue->buffer, indexQueue->count, form);
			return std::memcmp(a.pmin, b.pmin, sizeof(a.pmin)) == 0 && std::memcmp(a.pmax, b.pmax, sizeof(a.pmax)) == 0 &&
				std::memcmp(a.cmin + 8, b.cmin + 8, 4) == 0 && std::memcmp(a.cmax + 8, b.cmax + 8, 4) == 0 &&
				std::memcmp(a.uvmin, b.uvmin, sizeof(a.uvmin)) == 0 && std::memcmp(a.uvmax, b.uvmax, sizeof(a.uvmax)) == 0 &&
				std::memcmp(a.tmin, b.tmin, sizeof(a.tmin)) == 0 && std::memcmp(a.tmax, b.tmax, sizeof(a.tmax)) == 0 && a.finite == b.finite;
		}
	};

	struct Result
	{
		std::vector<std::array<s32, 5>> shapes;
		u32 draws, compared, mismatches;
	};

	using Quad = kicktest::AdQuad;

	float RandomFloat(std::mt19937& rng)
	{
		switch (rng() % 12)
		{
			case 0: return 0.0f;
			case 1: return -0.0f;
			case 2: return std::numeric_limits<float>::quiet_NaN();
			case 3: return rng() % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
			case 4: return std::bit_cast<float>(static_cast<u32>(rng() & 0x807FFFFF)); // subnormal
			case 5: return std::bit_cast<float>(static_cast<u32>(rng())); // any pattern
			default: return static_cast<float>(static_cast<s32>(rng() % 20000) - 10000) / 37.0f;
		}
	}
	u64 TwoFloats(std::mt19937& rng)
	{
		return u64(std::bit_cast<u32>(RandomFloat(rng))) | u64(std::bit_cast<u32>(RandomFloat(rng))) << 32;
	}
} // namespace

TEST(DrawBounds, KeptExtremesEqualAFreshPassOverEveryDraw)
{
	constexpr u64 IIP = 1u << 3, TME = 1u << 4, ABE = 1u << 6, FST = 1u << 8;
	struct Case
	{
		u32 prim;
		u64 flags;
		u32 vertices;
		bool buffering;
	};
	const Case cases[] = {
		// The vertex limit and the buffer's growth.
		{GS_TRIANGLELIST, 0, 70000, false},
		{GS_TRIANGLELIST, IIP | TME | ABE, 9000, true},
		{GS_TRIANGLELIST, TME, 9000, false},
		{GS_TRIANGLELIST, TME | FST | ABE, 9000, true},
		{GS_TRIANGLELIST, TME, 9000, true},
		{GS_SPRITE, 0, 9000, false},
		{GS_SPRITE, TME, 9000, true},
		{GS_SPRITE, TME | FST, 9000, false},
		{GS_TRIANGLESTRIP, TME, 4000, true},
		{GS_TRIANGLEFAN, 0, 4000, false},
		{GS_LINELIST, TME | FST, 4000, false},
		{GS_LINESTRIP, 0, 4000, false},
		{GS_POINTLIST, TME, 4000, false},
	};
	const GSOptions savedConfig = GSConfig;
	const AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
	for (const Case& c : cases)
	{
		const std::string label = "prim " + std::to_string(c.prim) + " flags " + std::to_string(c.flags);
		GSConfig.UserHacks_DrawBuffering = c.buffering;
		std::mt19937 rng(c.prim * 31 + static_cast<u32>(c.flags) + c.vertices);
		// Each vertex: some of its other registers, then a position; now and
		// then an offset, a scissor, a depth test or a texture that may
		// flush or move the draw to another slot.
		std::vector<Quad> stream;
		for (u32 i = 0; i < c.vertices; i++)
		{
			const u32 others = rng() % 16;
			if (others & 1)
				stream.push_back({u64(rng()) | (rng() % 8 == 0 ? 0 : TwoFloats(rng) & ~u64(0xFFFFFFFFu)), GIF_A_D_REG_RGBAQ});
			if (others & 2)
				stream.push_back({TwoFloats(rng), GIF_A_D_REG_ST});
			if (others & 4)
				stream.push_back({u64(rng()), GIF_A_D_REG_UV});
			if (others & 8)
				stream.push_back({u64(rng()) << 32, GIF_A_D_REG_FOG});
			switch (rng() % 96)
			{
				case 0: stream.push_back({u64(rng() % 4) << 4 | u64(rng() % 4) << 36, GIF_A_D_REG_XYOFFSET_1}); break;
				case 1: stream.push_back({u64(rng() % 64) | u64(400 + rng() % 240) << 16 | u64(rng() % 64) << 32 | u64(300 + rng() % 148) << 48, GIF_A_D_REG_SCISSOR_1}); break;
				case 2: stream.push_back({u64(1) << 16 | u64(rng() % 4) << 17, GIF_A_D_REG_TEST_1}); break;
				case 3: stream.push_back({u64(rng() % 3) * 0x800 | u64(rng() % 8) << 26 | u64(rng() % 8) << 30 | u64(1) << 34, GIF_A_D_REG_TEX0_1}); break;
				default: break;
			}
			// Positions off the scissor, repeated ones, and all three forms.
			const u32 x = rng() % (16 * 720) - 16 * 20, y = rng() % (16 * 500) - 16 * 20;
			const u64 xyz = rng() % 8 == 0 && !stream.empty() ? stream.back().data : (u64(x & 0xFFFF) | u64(y & 0xFFFF) << 16 | u64(rng()) << 32);
			const u32 form = rng() % 32;
			stream.push_back({xyz, static_cast<u8>(form == 0 ? GIF_A_D_REG_XYZ3 : form < 12 ? GIF_A_D_REG_XYZF2 : GIF_A_D_REG_XYZ2)});
		}

		// parsed: runs of A+D packets with register writes now and then;
		// otherwise every quadword through the register handlers.
		auto kick = [&](bool parsed, u32& kept, u32& maxSlots) {
			auto gs = std::make_unique<BoundsState>();
			std::mt19937 pick(c.vertices);
			gs->Reg(GIF_A_D_REG_PRMODECONT, 1);
			gs->Reg(GIF_A_D_REG_SCISSOR_1, u64(639) << 16 | u64(447) << 48);
			gs->Reg(GIF_A_D_REG_FRAME_1, u64(10) << 16);
			gs->Reg(GIF_A_D_REG_ZBUF_1, 0x100);
			gs->Reg(GIF_A_D_REG_TEST_1, u64(1) << 16 | u64(2) << 17);
			gs->Reg(GIF_A_D_REG_ALPHA_1, u64(1) << 2);
			gs->Reg(GIF_A_D_REG_TEX0_1, u64(6) << 26 | u64(6) << 30 | u64(1) << 34);
			gs->Reg(GIF_A_D_REG_PRIM, c.prim | c.flags);
			std::vector<u8> packet;
			for (size_t at = 0; at < stream.size();)
			{
				const u32 n = static_cast<u32>(std::min<size_t>(stream.size() - at, 1 + pick() % 300));
				// A run now and then goes through the register handlers alone.
				if (!parsed || pick() % 8 == 0)
				{
					for (u32 k = 0; k < n; k++)
						gs->Reg(stream[at + k].addr, stream[at + k].data);
				}
				else
				{
					kicktest::TransferAd(*gs, &stream[at], n, packet);
				}
				at += n;
				bool runKept = false;
				if (!gs->KeptEqualsFresh(runKept))
				{
					ADD_FAILURE() << label << " after quadword " << at;
					break;
				}
				kept += runKept;
				maxSlots = std::max<u32>(maxSlots, static_cast<u32>(gs->slotCount));
			}
			gs->Flush(GSTRANSFER);
			// The local memory is process-wide: one state at a time.
			return Result{gs->shapes, gs->draws, gs->compared, gs->mismatches};
		};
		u32 kept = 0, maxSlots = 1, unusedKept = 0, unusedSlots = 1;
		const Result gs = kick(true, kept, maxSlots);
		const Result reference = kick(false, unusedKept, unusedSlots);
		EXPECT_TRUE(gs.shapes == reference.shapes) << label;
		EXPECT_EQ(gs.mismatches + reference.mismatches, 0u) << label;
		EXPECT_GE(gs.draws, 2u) << label;
		// The submit step rewrites the texels of every such sprite draw.
		if (!(c.prim == GS_SPRITE && (c.flags & TME) && !(c.flags & FST)))
		{
			EXPECT_GE(gs.compared, 1u) << label;
		}
		// The lists' runs keep the extremes themselves; the others leave them to the flush.
		if (c.prim == GS_TRIANGLELIST || c.prim == GS_SPRITE)
		{
			EXPECT_GE(kept, 10u) << label;
		}
		if (c.buffering && c.prim == GS_TRIANGLELIST && (c.flags & ABE))
		{
			EXPECT_GE(maxSlots, 2u) << label;
		}
	}
	GSConfig = savedConfig;
	SetAssertionPrompt(savedPrompt);
}

TEST(DrawBounds, PackedTripleListRunsKeepTheExtremesOfAFreshPass)
{
	constexpr u64 TME = 1u << 4, FST = 1u << 8;
	struct Case
	{
		u32 prim;
		u64 flags;
		u64 regs; // STQ, RGBA, XYZF2 or XYZ2
	};
	const Case cases[] = {
		{GS_TRIANGLELIST, 0, 0x412},
		{GS_TRIANGLELIST, TME, 0x512},
		{GS_TRIANGLELIST, TME | FST, 0x412},
		{GS_SPRITE, 0, 0x512},
		{GS_SPRITE, TME, 0x412},
		{GS_SPRITE, TME | FST, 0x512},
	};
	const GSOptions savedConfig = GSConfig;
	const AssertionPromptFunction savedPrompt = SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
	for (const Case& c : cases)
	{
		const std::string label = "prim " + std::to_string(c.prim) + " flags " + std::to_string(c.flags);
		std::mt19937 rng(c.prim * 7 + static_cast<u32>(c.flags));
		auto gs = std::make_unique<BoundsState>();
		gs->Reg(GIF_A_D_REG_PRMODECONT, 1);
		gs->Reg(GIF_A_D_REG_SCISSOR_1, u64(639) << 16 | u64(447) << 48);
		gs->Reg(GIF_A_D_REG_FRAME_1, u64(10) << 16);
		gs->Reg(GIF_A_D_REG_ZBUF_1, 0x100);
		gs->Reg(GIF_A_D_REG_TEX0_1, u64(6) << 26 | u64(6) << 30 | u64(1) << 34);
		u32 kept = 0;
		std::vector<u8> packet;
		for (int tag = 0; tag < 200; tag++)
		{
			// Loops of whole and partial primitives, positions off the
			// scissor and repeated, ADC now and then.
			const u32 nloop = 1 + rng() % 40;
			packet.assign(16 * (1 + 3 * nloop), 0);
			const u64 t = nloop | u64(1) << 46 | u64(c.prim | c.flags) << 47 | u64(3) << 60;
			std::memcpy(&packet[0], &t, 8);
			std::memcpy(&packet[8], &c.regs, 8);
			for (u32 k = 0; k < nloop; k++)
			{
				u8* q = &packet[16 * (1 + 3 * k)];
				const u64 st = TwoFloats(rng), qw = std::bit_cast<u32>(RandomFloat(rng));
				std::memcpy(q, &st, 8);
				std::memcpy(q + 8, &qw, 8);
				for (int j = 0; j < 4; j++)
					q[16 + 4 * j] = static_cast<u8>(rng());
				const u64 xy = u64((rng() % (16 * 720) - 16 * 20) & 0xFFFF) | u64((rng() % (16 * 500) - 16 * 20) & 0xFFFF) << 32;
				const u64 z = u64(rng()) | u64(rng() % 64 == 0) << 47;
				std::memcpy(q + 32, &xy, 8);
				std::memcpy(q + 40, &z, 8);
				if (rng() % 8 == 0 && k > 0)
					std::memcpy(q + 32, q + 32 - 48, 16);
			}
			gs->Transfer<2>(packet.data(), 1 + 3 * nloop);
			bool runKept = false;
			if (!gs->KeptEqualsFresh(runKept))
			{
				ADD_FAILURE() << label << " after tag " << tag;
				break;
			}
			kept += runKept;
		}
		gs->Flush(GSTRANSFER);
		EXPECT_EQ(gs->mismatches, 0u) << label;
		EXPECT_GE(gs->draws, 1u) << label;
		// Most tags end with the draw's extremes up to its last index.
		EXPECT_GE(kept, 100u) << label << " draws " << gs->draws;
	}
	GSConfig = savedConfig;
	SetAssertionPrompt(savedPrompt);
}
