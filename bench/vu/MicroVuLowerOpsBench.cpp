// The recompiled units against the alternative interpreter on loops built of
// lower operations: VU0's loads and stores with flag reads, a BAL
// subroutine and integer steps between them, and VU1's sine and arctangent
// series read back through WAITP and MFP.

#include "VuTransformProgram.h"
#include "shim/QvvuShim.h"
#include "tests/vu/VuEncoder.h"
#include "vu/InterpVU.h"
#include "vu/MicroVU.h"
#include "vu/Qvvu.h"
#include "vu/VuRegisterFile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	void setUp() { vubench::setUpBackends(); }

	struct Code
	{
		std::vector<uint32_t> words;
		// The lower word goes first because a VU instruction keeps it at the lower address. Branch
		// offsets below count these pairs from the one after the branch, so a pair inserted
		// between a branch and its target means a new offset.
		void pair(uint32_t upper, uint32_t lower)
		{
			words.push_back(lower);
			words.push_back(upper);
		}
		void lower(uint32_t l) { pair(VU_UPPER_NOP, l); }
	};

	// Reads quadwords 16 to 76 and writes 100 to 160, so repeated runs see the same input. The
	// pass count in integer register 3 starts at 60 and falls inside the subroutine, so the loop's
	// end depends on BAL and JR.
	std::vector<uint32_t> flagLoop()
	{
		Code c;
		c.lower(vuLowerImm15(VU_IADDIU, 1, 0, 16));
		c.lower(vuLowerImm15(VU_IADDIU, 2, 0, 100));
		c.lower(vuLowerImm15(VU_IADDIU, 3, 0, 60));
		c.lower(VU_LOWER_NOP);
		c.lower(vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 5, 1)); // pair 4: loop
		// LQI has already advanced register 1, so ILW reads the quadword after the one in vf5: 17
		// on the first pass, 76 on the last.
		c.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 1, 5, 6), vuLower(VU_ILW, VU_DEST_X, 6, 1, 0));
		c.pair(vuUpperSpecial(VU_S_CLIP, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 1, 6), vuLowerInt(VU_IADD, 6, 7, 7));
		c.lower(vuLowerImm12(VU_FMAND, 8, 7, 0));
		c.lower(vuLowerImm12(VU_FSAND, 9, 0, 0xff));
		c.lower(vuLowerImm12(VU_FCGET, 10, 0, 0));
		// The target is 10 + 1 + 7 = 18. Register 11 receives the address of pair 12, past the
		// delay slot, for JR to return to.
		c.lower(vuLower(VU_BAL, 0, 11, 0, 7)); // to pair 18
		c.lower(vuLowerInt(VU_IADD, 10, 9, 12)); // delay slot
		c.lower(vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 6)); // pair 12: back from the subroutine
		// SQI has advanced register 2, so this word lands where the next pass's SQI overwrites it;
		// the last pass leaves it in quadword 160.
		c.lower(vuLower(VU_ISW, VU_DEST_X, 12, 2, 0));
		// 14 + 1 - 11 = 4, the LQI.
		c.lower(vuLower(VU_IBNE, 0, 0, 3, -11));
		c.lower(VU_LOWER_NOP);
		c.pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
		c.lower(VU_LOWER_NOP);
		c.lower(vuLowerImm15(VU_ISUBIU, 3, 3, 1)); // pair 18: the subroutine
		c.lower(vuLower(VU_JR, 0, 0, 11, 0));
		c.lower(VU_LOWER_NOP);
		return c.words;
	}

	// Reads quadwords 16 to 115, exactly those that fill() writes, and stores from 400 on, which
	// lies beyond VU0's 256 quadwords: this program needs VU1.
	std::vector<uint32_t> seriesLoop()
	{
		Code c;
		c.lower(vuLowerImm15(VU_IADDIU, 1, 0, 16));
		c.lower(vuLowerImm15(VU_IADDIU, 2, 0, 400));
		c.lower(vuLowerImm15(VU_IADDIU, 3, 0, 100));
		c.lower(vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 5, 1)); // pair 3: loop
		c.lower(vuLowerScalar(VU_X_ESIN, 5, 0, 0, 0));
		// MFP does not wait for the unit that computes P, so without WAITP it could copy an
		// earlier result.
		c.lower(vuLowerExt(VU_X_WAITP, 0, 0, 0));
		c.lower(vuLowerExt(VU_X_MFP, VU_DEST_X, 6, 0));
		c.lower(vuLowerScalar(VU_X_EATAN, 5, 1, 0, 0));
		c.lower(vuLowerExt(VU_X_WAITP, 0, 0, 0));
		c.lower(vuLowerExt(VU_X_MFP, VU_DEST_Y, 6, 0));
		c.lower(vuLowerExt(VU_X_EATANxy, 0, 0, 5));
		c.lower(vuLowerExt(VU_X_WAITP, 0, 0, 0));
		c.lower(vuLowerExt(VU_X_MFP, VU_DEST_Z, 6, 0));
		c.lower(vuLowerImm15(VU_ISUBIU, 3, 3, 1));
		c.lower(vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 6));
		c.lower(vuLower(VU_IBNE, 0, 0, 3, -13));
		c.lower(VU_LOWER_NOP);
		c.pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
		c.lower(VU_LOWER_NOP);
		return c.words;
	}

	void fill(uint8_t* data, uint32_t bytes)
	{
		std::memset(data, 0, bytes);
		for (uint32_t q = 16; q < 116; q++)
		{
			// For q = 16 this gives about -0.09, 0.388, 1.1 and 1. The first value stays within
			// about -0.25 to 0.24.
			const float v[4] = {0.01f * float(q % 50) - 0.25f, 0.5f - 0.007f * float(q % 70), 1.0f + 0.1f * float(q % 5), 1.0f};
			std::memcpy(data + q * 16, v, 16);
		}
	}

	// unit picks the registers and memories, cpu the backend that runs, so both must mean the same
	// VU.
	void runOn(benchmark::State& state, int unit, BaseVUmicroCPU& cpu, const std::vector<uint32_t>& code)
	{
		setUp();
		qvvuResetRegisters();
		VuRegisterFile& r = unit == 0 ? *vu0Regs : *vu1Regs;
		uint8_t* micro = unit == 0 ? vuMemories.vu0Micro : vuMemories.vu1Micro;
		uint8_t* data = unit == 0 ? vuMemories.vu0Data : vuMemories.vu1Data;
		const uint32_t bytes = unit == 0 ? 4096 : 16384;
		std::memset(micro, 0, bytes);
		std::memcpy(micro, code.data(), code.size() * 4);
		cpu.Reset();
		const float scale[4] = {2.0f, -0.5f, 0.25f, 1.0f};
		uint64_t cycles = 0;
		for (auto _ : state)
		{
			state.PauseTiming();
			fill(data, bytes);
			std::memcpy(r.vf[1].f, scale, 16);
			const uint64_t before = r.cycle;
			state.ResumeTiming();
			for (int run = 0; run < 8; run++)
			{
				r.vi[kVuTpc].u[0] = 0;
				// VU0's VPU_STAT holds the running bits of both units: bit 0 for VU0, bit 8 for
				// VU1.
				vu0Regs->vi[kVuVpuStat].u[0] |= unit == 0 ? 0x1u : 0x100u;
				cpu.Run(0x10000);
			}
			cycles += r.cycle - before;
		}
		// Items are emulated cycles, so the reported rate is VU cycles per second and the two
		// backends compare directly.
		state.SetItemsProcessed(static_cast<int64_t>(cycles));
	}

	void flagsInterpreted(benchmark::State& state) { runOn(state, 0, interpVU0, flagLoop()); }
	void flagsRecompiled(benchmark::State& state) { runOn(state, 0, microVU0, flagLoop()); }
	void seriesInterpreted(benchmark::State& state) { runOn(state, 1, interpVU1, seriesLoop()); }
	void seriesRecompiled(benchmark::State& state) { runOn(state, 1, microVU1, seriesLoop()); }
} // namespace

BENCHMARK(flagsInterpreted)->Name("VuLowerOpsVu0Flags/baseline");
BENCHMARK(flagsRecompiled)->Name("VuLowerOpsVu0Flags/recompiled");
BENCHMARK(seriesInterpreted)->Name("VuLowerOpsVu1Series/baseline");
BENCHMARK(seriesRecompiled)->Name("VuLowerOpsVu1Series/recompiled");

BENCHMARK_MAIN();
