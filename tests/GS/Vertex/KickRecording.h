#pragma once
// A GS state that keeps every draw it is handed, with register writes of the
// kick tests' own, and the check that two ways of kicking drew the same.

#include "GS/State/GSState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// g++ 12 with the sanitizers reports calls through member-function pointers
// as reads of uninitialised temporaries.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kicktest
{
	// One A+D quadword: the data and the register it goes to.
	struct AdQuad
	{
		u64 data;
		u8 addr;
	};

	// n A+D quadwords from quads, behind a PACKED tag of one A+D register, through path 2.
	inline void TransferAd(GSState& gs, const AdQuad* quads, u32 n, std::vector<u8>& packet)
	{
		packet.assign(16 * (n + 1), 0);
		const u64 tag = n | u64(1) << 60, regs = GIF_REG_A_D;
		std::memcpy(&packet[0], &tag, 8);
		std::memcpy(&packet[8], &regs, 8);
		for (u32 k = 0; k < n; k++)
		{
			std::memcpy(&packet[16 * (k + 1)], &quads[k].data, 8);
			packet[16 * (k + 1) + 8] = quads[k].addr;
		}
		gs.Transfer<2>(packet.data(), n + 1);
	}

	struct DrawRecord
	{
		u32 reason;
		u32 prim;
		std::vector<u16> indices;
		std::vector<GSVertex> vertices;
		GSRect rect;
	};

	class RecordingState final : public GSState
	{
	public:
		using DrawRecord = kicktest::DrawRecord;
		std::vector<DrawRecord> draws;
		bool coverageAlpha = false;

		void Draw() override
		{
			draws.push_back({flushReason, static_cast<u32>(currentPrim->PRIM), std::vector<u16>(index->buffer, index->buffer + index->count),
				std::vector<GSVertex>(vertex->buffer, vertex->buffer + vertex->tail), drawRect});
		}
		bool IsCoverageAlphaSupported() override { return coverageAlpha; }

		void Reg(u8 addr, u64 v)
		{
			GIFReg r;
			r.U64 = v;
			(this->*RegHandlers[addr])(&r);
		}
		void Prim(u32 type, u64 flags = 0) { Reg(GIF_A_D_REG_PRIM, type | flags); }
		static u64 Xyz(u32 x, u32 y, u32 z = 0) { return u64(x & 0xFFFF) | u64(y & 0xFFFF) << 16 | u64(z) << 32; }
		void XYZ2(u32 x, u32 y, u32 z = 0) { Reg(GIF_A_D_REG_XYZ2, Xyz(x, y, z)); }
		void XYZ3(u32 x, u32 y, u32 z = 0) { Reg(GIF_A_D_REG_XYZ3, Xyz(x, y, z)); }
		void PackedXYZ2(u32 x, u32 y, bool adc, u32 z = 0)
		{
			alignas(16) GIFPackedReg q = {};
			q.U64[0] = u64(x & 0xFFFF) | u64(y & 0xFFFF) << 32;
			q.U64[1] = u64(z) | u64(adc) << 47;
			(this->*PackedRegHandlers[GIF_REG_XYZ2])(&q, GIF_REG_XYZ2);
		}
		void Scissor(u32 x0, u32 x1, u32 y0, u32 y1) { Reg(GIF_A_D_REG_SCISSOR_1, u64(x0) | u64(x1) << 16 | u64(y0) << 32 | u64(y1) << 48); }
		// Pixel (x, y) in 1/16 pixel.
		void Pixel(int x, int y) { XYZ2(static_cast<u32>(x * 16), static_cast<u32>(y * 16)); }
		void FlushNow() { Flush(GSTRANSFER); }
	};

	// The same draws, vertex for vertex; label names the case.
	inline void ExpectSameDraws(const std::vector<DrawRecord>& fast, const std::vector<DrawRecord>& general, const std::string& label)
	{
		ASSERT_EQ(fast.size(), general.size()) << label;
		for (size_t d = 0; d < general.size(); d++)
		{
			const DrawRecord& f = fast[d];
			const DrawRecord& g = general[d];
			EXPECT_EQ(f.reason, g.reason) << label << " draw " << d;
			EXPECT_EQ(f.prim, g.prim) << label << " draw " << d;
			EXPECT_EQ(f.indices, g.indices) << label << " draw " << d;
			EXPECT_TRUE(f.rect == g.rect) << label << " draw " << d;
			ASSERT_EQ(f.vertices.size(), g.vertices.size()) << label << " draw " << d;
			EXPECT_EQ(0, std::memcmp(f.vertices.data(), g.vertices.data(), g.vertices.size() * sizeof(GSVertex))) << label << " draw " << d;
		}
	}
} // namespace kicktest
