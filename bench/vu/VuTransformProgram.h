/*
 * Supplies the microprogram, vertex data and matrix, and starts the backends. A caller copies
 * program() to the start of micro memory, fills data memory with fillData() and loads the rows of
 * kMatrix into vf1 to vf4 before a run. The program and the data agree only through the shared
 * vertex count and quadword addresses.
 */
#pragma once
// The VU1 transform-and-kick program the benchmarks run: a matrix transform,
// perspective divide and fixed-point conversion per vertex, then XGKICK of
// the packet.

#include "tests/vu/VuEncoder.h"
#include "vu/Qvvu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vubench
{
	// The backends with their default configuration, once per process.
	inline void setUpBackends()
	{
		static const bool ready = [] {
			std::string error;
			return qvvuInit(VuBackendConfig{}, &error);
		}();
		if (!ready)
			std::abort();
	}

	constexpr uint32_t kVertices = 100;
	// In quadwords: input fills 16 to 115, the tag sits at 128 and output follows at 129 to 228.
	// More than 112 vertices would run the input into the tag.
	constexpr uint32_t kInput = 16, kTag = 128;

	std::vector<uint32_t> program()
	{
		std::vector<uint32_t> w;
		auto pair = [&](uint32_t upper, uint32_t lower) {
			w.push_back(lower);
			w.push_back(upper);
		};
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, kInput));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, kTag + 1));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, kVertices));
		pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 4, 0, kTag));
		const uint32_t loop = static_cast<uint32_t>(w.size() / 2);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 5, 1));
		// The accumulator sums row times component: vf1 by x, vf2 by y, vf3 by z; the last step
		// adds vf4 by w and writes vf6.
		pair(vuUpperSpecial(VU_S_MULAbc + 0, VU_DEST_XYZW, 5, 1), VU_LOWER_NOP);
		pair(vuUpperSpecial(VU_S_MADDAbc + 1, VU_DEST_XYZW, 5, 2), VU_LOWER_NOP);
		pair(vuUpperSpecial(VU_S_MADDAbc + 2, VU_DEST_XYZW, 5, 3), VU_LOWER_NOP);
		pair(vuUpper(VU_MADDbc + 3, VU_DEST_XYZW, 5, 4, 6), VU_LOWER_NOP);
		// Q = vf0.w / vf6.w, and vf0.w is the constant 1. WAITQ keeps MULq from using an older
		// quotient.
		pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 0, 3, 6, 3));
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
		pair(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 6, 7), vuLowerImm15(VU_ISUBIU, 3, 3, 1));
		// FTOI0 + 1 is FTOI4, with four fraction bits: 1.5 becomes 24.
		pair(vuUpperSpecial(VU_S_FTOI0 + 1, VU_DEST_XYZW, 8, 7), VU_LOWER_NOP);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 8));
		// Must be computed just before the branch is appended: loop is 4 and the branch is pair
		// 14, so back is -11.
		const int back = static_cast<int>(loop) - static_cast<int>(w.size() / 2) - 1;
		pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 3, back));
		pair(VU_UPPER_NOP, VU_LOWER_NOP);
		pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 4));
		pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
		pair(VU_UPPER_NOP, VU_LOWER_NOP);
		return w;
	}

	void fillData(uint8_t* data)
	{
		std::memset(data, 0, 16384);
		for (uint32_t v = 0; v < kVertices; v++)
		{
			const float p[4] = {float(v), float(v) * 0.5f + 1.0f, 10.0f + float(v % 7), 1.0f};
			std::memcpy(data + (kInput + v) * 16, p, 16);
		}
		const uint64_t tag = kVertices | (1ull << 15) | (1ull << 60); // PACKED, one register, end of packet
		std::memcpy(data + kTag * 16, &tag, 8);
	}

	// The transformed w is 0.5 * z + 2; with z from 10 to 16 it runs from 7 to 10, so the divide
	// never meets zero.
	const float kMatrix[4][4] = {{1.0f, 0.1f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.2f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.5f},
		{3.0f, 4.0f, 5.0f, 2.0f}};

} // namespace vubench
