// The recompiler units against the alternative interpreter: seeded random
// programs over the whole operation set, budgets, the program cache, the
// cache limit, kept host registers and exceptions out of a run.

#include "VuTestRig.h"
#include "common/VectorIsa.h"
#include "common/emitter/x86Emitter.h"
#include "vu/MicroVuUpperOps.h"
#include "vu/VuStateMemo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <xmmintrin.h>

using namespace vutest;

namespace
{
#ifdef __SANITIZE_ADDRESS__
	constexpr uint32_t kFuzzPrograms = 2000, kBudgetPrograms = 40;
#else
	constexpr uint32_t kFuzzPrograms = 10000, kBudgetPrograms = 200;
#endif

	struct Packets
	{
		std::vector<std::vector<uint8_t>> list;
		bool throwOnPacket = false;
		static void take(void* user, const uint8_t* b, uint32_t n)
		{
			auto* self = static_cast<Packets*>(user);
			if (self->throwOnPacket)
				throw std::runtime_error("sink failed");
			self->list.emplace_back(b, b + n);
		}
		Packets()
		{
			QvvuShim::ClearXgkickStaging();
			QvvuShim::SetXgkickSink(&take, this);
		}
		~Packets() { QvvuShim::SetXgkickSink(nullptr, nullptr); }
	};

	// Everything a run leaves behind.
	struct Outcome
	{
		VuRegisterFile file;
		uint32_t vpuStat = 0;
		std::vector<uint8_t> data;
		std::vector<std::vector<uint8_t>> packets;
		uint32_t interrupts = 0;
		std::vector<uint8_t> window; // VU1's VF and VI registers, which VU0 reaches through its window
	};

	std::string compareOutcomes(const Outcome& a, const Outcome& b)
	{
		std::string out = compareFiles(a.file, b.file);
		if (a.vpuStat != b.vpuStat)
			out += "VPU-STAT differs\n";
		if (a.data != b.data)
			out += "data memory differs\n";
		if (a.packets != b.packets)
			out += "XGKICK packets differ (" + std::to_string(a.packets.size()) + " vs " +
				std::to_string(b.packets.size()) + ")\n";
		if (a.interrupts != b.interrupts)
			out += "interrupts differ\n";
		if (a.window != b.window)
			out += "VU1's registers through VU0's window differ\n";
		return out;
	}

	std::string listing(const Program& p)
	{
		std::string out;
		char line[64];
		for (size_t i = 0; i + 1 < p.words.size(); i += 2)
		{
			std::snprintf(line, sizeof(line), "%04zx: %08x %08x\n", i * 4, p.words[i + 1], p.words[i]);
			out += line;
		}
		return out;
	}

	// Random legal pairs over the whole operation set: every upper and lower
	// encoding the tables define, short branches both ways, jumps through VI,
	// I immediates, XGKICK, and the E, M, D and T bits.
	struct RandomProgram
	{
		std::mt19937 rng;
		int unit;
		explicit RandomProgram(uint32_t seed, int u)
			: rng(seed)
			, unit(u)
		{
		}
		uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
		uint32_t reg() { return pick(32); }
		uint32_t vi() { return pick(16); }
		uint32_t dest() { return 1 + pick(15); }

		uint32_t upper()
		{
			static constexpr uint32_t kSpecial[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
				19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 44, 45,
				46, 47};
			if (pick(4) == 0)
				return vuUpperSpecial(kSpecial[pick(sizeof(kSpecial) / 4)], dest(), reg(), reg());
			return vuUpper(pick(48), dest(), reg(), reg(), reg());
		}

		uint32_t lower(uint32_t index, uint32_t pairs)
		{
			const int back = -static_cast<int>(std::min<uint32_t>(index, 6));
			const int ahead = static_cast<int>(std::min<uint32_t>(pairs - index, 6));
			const int offset = back + static_cast<int>(pick(static_cast<uint32_t>(ahead - back + 1)));
			static constexpr uint32_t kBranches[] = {VU_B, VU_BAL, VU_IBEQ, VU_IBNE, VU_IBLTZ, VU_IBGTZ, VU_IBLEZ,
				VU_IBGEZ};
			static constexpr uint32_t kImm15[] = {VU_IADDIU, VU_ISUBIU};
			static constexpr uint32_t kMemory[] = {VU_LQ, VU_SQ, VU_ILW, VU_ISW};
			static constexpr uint32_t kFlags[] = {VU_FCEQ, VU_FCAND, VU_FCOR, VU_FSEQ, VU_FSAND, VU_FSOR, VU_FMEQ,
				VU_FMAND, VU_FMOR, VU_FCGET, VU_FSSET, VU_FCSET};
			static constexpr uint32_t kInt[] = {VU_IADD, VU_ISUB, VU_IADDI, VU_IAND, VU_IOR};
			static constexpr uint32_t kExt[] = {VU_X_MOVE, VU_X_MR32, VU_X_LQI, VU_X_SQI, VU_X_LQD, VU_X_SQD,
				VU_X_DIV, VU_X_SQRT, VU_X_RSQRT, VU_X_WAITQ, VU_X_MTIR, VU_X_MFIR, VU_X_ILWR, VU_X_ISWR, VU_X_RNEXT,
				VU_X_RGET, VU_X_RINIT, VU_X_RXOR, VU_X_MFP, VU_X_XTOP, VU_X_XITOP, VU_X_XGKICK, VU_X_ESADD,
				VU_X_ERSADD, VU_X_ELENG, VU_X_ERLENG, VU_X_EATANxy, VU_X_EATANxz, VU_X_ESUM, VU_X_ESQRT, VU_X_ERSQRT,
				VU_X_ERCPR, VU_X_WAITP, VU_X_ESIN, VU_X_EATAN, VU_X_EEXP};
			switch (pick(16))
			{
				case 0: return VU_LOWER_NOP;
				case 1:
				case 2: return vuLower(kBranches[pick(8)], 0, vi(), vi(), offset);
				case 3: return vuLower(pick(2) ? VU_JR : VU_JALR, 0, vi(), vi(), 0);
				case 4: return vuLowerImm15(kImm15[pick(2)], vi(), vi(), pick(64));
				case 5: return vuLower(kMemory[pick(4)], dest(), pick(32), vi(), static_cast<int>(pick(64)) - 32);
				case 6: return vuLowerImm12(kFlags[pick(12)], vi(), vi(), pick(0x1000));
				case 7:
				case 8: return vuLowerInt(kInt[pick(5)], vi(), vi(), vi());
				default: return vuLowerExt(kExt[pick(sizeof(kExt) / 4)], dest(), reg(), reg());
			}
		}

		Program build(uint32_t pairs)
		{
			Program p;
			for (uint32_t i = 0; i < pairs; i++)
			{
				uint32_t up = upper();
				const uint32_t roll = pick(64);
				if (roll == 0)
					up |= VU_D_BIT;
				else if (roll == 1)
					up |= VU_T_BIT;
				else if (roll == 2)
					up |= VU_M_BIT;
				else if (roll == 3 && i > pairs / 2)
					up |= VU_E_BIT;
				if (pick(12) == 0)
				{
					const float f = std::ldexp(static_cast<float>(pick(2000)) - 1000.0f, static_cast<int>(pick(20)) - 10);
					p.pair(up | VU_I_BIT, bitsOf(f));
				}
				else
					p.pair(up, lower(i, pairs));
			}
			return p.end();
		}

		State start()
		{
			State s;
			std::normal_distribution<float> normal(0.0f, 8.0f);
			for (uint32_t r = 1; r < 32; r++)
				for (int l = 0; l < 4; l++)
					s.vf[r][l] = pick(8) == 0 ? static_cast<uint32_t>(rng()) : bitsOf(normal(rng));
			for (int r = 1; r < 16; r++)
				s.vi[r] = pick(4) == 0 ? (rng() & 0xffff) : pick(64);
			for (int l = 0; l < 4; l++)
				s.acc[l] = bitsOf(normal(rng));
			s.q = bitsOf(normal(rng));
			s.p = bitsOf(normal(rng));
			s.i = bitsOf(normal(rng));
			s.r = 0x3f800000u | (rng() & 0x7fffff);
			s.top = rng() & 0x3ff;
			s.itop = rng() & 0x3ff;
			s.data.resize(unitMemorySize(unit));
			for (uint32_t o = 0; o < s.data.size(); o += 4)
			{
				// GIF tags of a few quadwords keep XGKICK packets inside memory.
				const uint32_t v = (o % 16 == 0 && pick(2)) ? (pick(4) | (pick(2) << 15)) : bitsOf(normal(rng));
				std::memcpy(&s.data[o], &v, 4);
			}
			return s;
		}
	};

	Outcome runOn(bool recompiler, int unit, const Program& p, const State& s, uint32_t fbrst,
		const std::vector<uint32_t>& budgets)
	{
		Packets packets;
		AlternativeRig rig(unit, recompiler);
		rig.load(p, s);
		uint8_t* const window = reinterpret_cast<uint8_t*>(vu1Regs->vf);
		if (unit == 0)
		{
			// Something for VU0's window loads to find: VF1..VF31 of the state, reversed.
			for (int r = 1; r < 32; r++)
				std::memcpy(vu1Regs->vf[r].u, s.vf[32 - r], 16);
			for (int r = 1; r < 16; r++)
				vu1Regs->vi[r].u[0] = s.vi[16 - r];
		}
		QvvuShim::clearInterruptMask();
		vu0Regs->vi[kVuFbrst].u[0] = fbrst;
		rig.regs().vi[kVuTpc].u[0] = 0;
		const uint32_t busy = unit == 0 ? 0x1u : 0x100u;
		vu0Regs->vi[kVuVpuStat].u[0] |= busy;
		// Slices continue until the unit stops (or the last budget repeats out).
		for (size_t i = 0; i < budgets.size(); i++)
		{
			rig.cpu().Run(budgets[i]);
			if (!(vu0Regs->vi[kVuVpuStat].u[0] & busy))
				break;
		}
		QvvuShim::XgkickTransfer(vuGifUnit, 0, nullptr, 0, 0);
		Outcome o;
		o.file = rig.regs();
		o.vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
		o.data.assign(rig.data(), rig.data() + unitMemorySize(unit));
		o.packets = packets.list;
		o.interrupts = QvvuShim::interruptMask();
		if (unit == 0)
			o.window.assign(window, window + 0x400);
		return o;
	}

	// The block compiled for the program's first pair, in the program that start finds.
	const MicroBlock* compiledAtStart(const MicroVuState& m)
	{
		const MicroProgram* program = m.quickLookup[0].program;
		if (!program || !program->blocksByPc[0])
			return nullptr;
		for (const MicroBlockList::QuickKey& q : program->blocksByPc[0]->quickKeys)
			if (q.block->entry)
				return q.block;
		return nullptr;
	}

	// How many different statuses the first four pairs of the block a link
	// leads to read, when none of them stalls: one per set of the pending
	// FMAC entries retired by the time of the read.
	uint32_t statusesSeenAfter(const PipelineState& s)
	{
		std::set<uint32_t> seen;
		for (int32_t pair = 0; pair < 4; pair++)
		{
			uint32_t retired = 0;
			for (uint32_t i = 0; i < s.fmacCount; i++)
			{
				const uint32_t slot = (s.fmacRead + i) & 3;
				if (pair + 1 - s.fmac[slot].start >= 4)
					retired |= 1u << slot;
			}
			seen.insert(retired);
		}
		return static_cast<uint32_t>(seen.size());
	}

	void setClampLevel(int level)
	{
		vu0OverflowClamp = vu1OverflowClamp = level >= 1 ? 1 : 0;
	}
} // namespace

TEST(MicroVuFuzz, RandomProgramsMatchTheInterpreter)
{
	ensureQvvu();
	const uint8_t savedVex = x86Emitter::useVex;
	const bool hasVex = DetectVectorIsaLevel() >= 1;
	for (uint32_t n = 0; n < kFuzzPrograms; n++)
	{
		const int unit = static_cast<int>(n & 1);
		const uint32_t seed = 0x51000u + n;
		RandomProgram gen(seed, unit);
		const Program p = gen.build(8 + gen.pick(48));
		const State s = gen.start();
		const uint32_t fbrst = gen.pick(2) ? 0xc0cu : 0u;
		setClampLevel(static_cast<int>(n / 2 % 4));
		// Generated code in both encodings: legacy SSE and, where the processor has it, VEX.
		x86Emitter::useVex = (n & 8) && hasVex ? 1 : 0;
		const Outcome a = runOn(false, unit, p, s, fbrst, {3000});
		// The second run starts on the blocks and links the first one left.
		for (int pass = 0; pass < 2; pass++)
		{
			const Outcome b = runOn(true, unit, p, s, fbrst, {3000});
			const std::string diff = compareOutcomes(a, b);
			ASSERT_EQ(diff, "") << "seed " << seed << " unit " << unit << " vex " << int(x86Emitter::useVex)
								<< " pass " << pass << "\n"
								<< listing(p);
		}
	}
	x86Emitter::useVex = savedVex;
	setClampLevel(1);
}

// Hand-written programs for the cases a random program rarely hits, each
// run on both and compared whole.
TEST(MicroVuCorpus, NamedCasesMatchTheInterpreter)
{
	ensureQvvu();
	struct Case
	{
		const char* name;
		int unit;
		Program program;
		uint32_t fbrst;
	};
	const uint32_t add = vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3);
	std::vector<Case> cases;
	{
		// Flag reads one to five pairs after the arithmetic that sets them.
		for (int gap = 0; gap < 5; gap++)
		{
			Program p;
			p.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 1, 1, 3), VU_LOWER_NOP);
			p.nop(gap);
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 4, 0, 0xfff));
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FMAND, 5, 6, 0));
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FCGET, 7, 0, 0));
			cases.push_back({"flag window", gap & 1, p.end(), 0});
		}
	}
	{
		// Status reads inside the four cycles after the writes, across a block
		// end: writes up to four pairs before the end (so that one to four
		// different statuses are still to become visible behind it), a
		// divide's D bit and an FSSET among them, read by every pair of the
		// block behind a B, either side of an IBNE, and a JR (the jump cache).
		// Every branch goes to the pair after its delay slot.
		for (int unit : {0, 1})
			for (int gap = 0; gap < 4; gap++)
				for (int end = 0; end < 4; end++)
					for (int tail = 0; tail < 3; tail++) // writes on the branch and its slot, on the slot, on neither
					{
						Program p;
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 9, 0, static_cast<uint32_t>(7 + gap))); // for JR
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 0, end == 2 ? 1 : 0));
						p.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 1, 1, 2), vuLowerScalar(VU_X_DIV, 1, 0, 0, 0)); // zero, 0/0
						p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 3, 1, 4), vuLowerImm12(VU_FSSET, 0, 0, 0xf80));
						p.pair(vuUpper(VU_MUL, VU_DEST_X | VU_DEST_W, 4, 4, 5), VU_LOWER_NOP);
						p.nop(gap);
						const uint32_t branch = end == 0 ? vuLower(VU_B, 0, 0, 0, 1)
							: end == 1 || end == 2    ? vuLower(VU_IBNE, 0, 0, 8, 1)
													  : vuLower(VU_JR, 0, 0, 9, 0);
						p.pair(tail == 0 ? vuUpper(VU_SUB, VU_DEST_Y, 6, 5, 1) : VU_UPPER_NOP, branch);
						p.pair(tail < 2 ? vuUpper(VU_SUB, VU_DEST_XYZW, 7, 7, 7) : VU_UPPER_NOP, VU_LOWER_NOP); // delay slot
						for (uint32_t r = 10; r < 14; r++)
							p.pair(VU_UPPER_NOP, vuLowerImm12(r & 1 ? VU_FSOR : VU_FSAND, r, 0, r & 2 ? 0xfff : 0x3cf));
						p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSEQ, 14, 0, 0));
						p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 15, 0, 0xfff));
						cases.push_back({"status window across links", unit, p.end(), 0});
					}
		// A block whose first pair takes the interpreter's step (a D bit beside
		// an M bit) with a status becoming visible there, read by the block
		// after it: the link leaves through the dispatcher and back.
		for (int gap = 0; gap < 3; gap++)
		{
			Program p;
			p.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 1, 1, 2), VU_LOWER_NOP);
			p.nop(gap);
			p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 2));
			p.nop(2);
			p.pair(VU_UPPER_NOP | VU_M_BIT | VU_D_BIT, VU_LOWER_NOP); // the target
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 3, 0, 0xfff));
			p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 4), vuLowerImm12(VU_FSOR, 4, 0, 0));
			p.nop(3);
			p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSOR, 5, 0, 0));
			cases.push_back({"status through the step", 1, p.end(), 0});
		}
	}
	{
		// A divide read by MULq at each distance, with and without WAITQ.
		for (int gap = 0; gap < 8; gap++)
			for (bool wait : {false, true})
			{
				Program p;
				p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 1));
				if (wait)
					p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
				p.nop(gap);
				p.pair(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 1, 4), VU_LOWER_NOP);
				cases.push_back({"divide", 1, p.end(), 0});
			}
	}
	{
		// Each elementary function, then WAITP and MFP.
		for (uint32_t efu : {VU_X_ESADD, VU_X_ERSADD, VU_X_ELENG, VU_X_ERLENG, VU_X_EATANxy, VU_X_EATANxz, VU_X_ESUM,
				 VU_X_ESQRT, VU_X_ERSQRT, VU_X_ERCPR, VU_X_ESIN, VU_X_EATAN, VU_X_EEXP})
		{
			Program p;
			p.pair(VU_UPPER_NOP, vuLowerExt(efu, VU_DEST_X, 0, 5));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
			p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_XYZW, 6, 0));
			cases.push_back({"elementary", 1, p.end(), 0});
		}
	}
	{
		// RNEXT, RGET, RINIT, RXOR.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_RINIT, 0, 0, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_RNEXT, VU_DEST_XYZW, 7, 0));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_RXOR, 0, 0, 2));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_RGET, VU_DEST_X | VU_DEST_Y, 8, 0));
		cases.push_back({"random", 0, p.end(), 0});
	}
	{
		// A VI written just before the branch that tests it, and nested branches.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 3));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 1, 1, 1));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -2));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 0, 1, 2)); // a branch in the delay slot
		p.nop(3);
		cases.push_back({"vi delay", 1, p.end(), 0});
	}
	for (int unit : {0, 1})
	{
		// VI held in host registers across pairs, arithmetic with flags,
		// more VI than registers, a branch on them, memory that reads them,
		// results bound for VI0, and 16-bit wrap-around both ways.
		// IADD, ISUB, IAND, IOR as id, is, it.
		const auto intOp = [](uint32_t op, uint32_t id, uint32_t is, uint32_t it) { return vuLowerInt(op, it, is, id); };
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 1, 0, 1)); // 0 - 1 wraps to 0xffff
		p.pair(add, vuLowerImm15(VU_IADDIU, 2, 0, 0x7fff));
		p.pair(vuUpper(VU_MAX, VU_DEST_XYZW, 4, 1, 2), intOp(VU_IADD, 3, 2, 2)); // 0xfffe
		p.pair(vuUpperSpecial(VU_S_CLIP, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 1, 2), intOp(VU_IADD, 4, 3, 1));
		p.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 5, 1, 3), vuLowerImm15(VU_IADDIU, 5, 4, 3)); // wraps past 0xffff
		p.pair(VU_UPPER_NOP, intOp(VU_IADD, 0, 5, 4)); // to VI0: dropped
		p.pair(VU_UPPER_NOP, intOp(VU_IOR, 6, 0, 5));
		p.pair(VU_UPPER_NOP, intOp(VU_IAND, 7, 6, 1));
		p.pair(VU_UPPER_NOP, intOp(VU_ISUB, 8, 0, 7));
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADDI, 9, 8, static_cast<uint32_t>(-16)));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 0, 9, 5)); // to VI0: dropped
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 10, 0, 40));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 10, 10, 1)); // loop: the counter stays held
		p.pair(add, intOp(VU_IADD, 11, 11, 10));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBGTZ, 0, 0, 10, -3));
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADDI, 12, 11, 1)); // delay slot
		p.pair(VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_XYZW, 12, 10, 2));
		p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X, 13, 10, 2));
		p.pair(VU_UPPER_NOP, intOp(VU_IADD, 14, 13, 12));
		p.pair(VU_UPPER_NOP, intOp(VU_IADD, 15, 14, 14));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 15, 14, 1));
		p.pair(VU_UPPER_NOP, intOp(VU_ISUB, 15, 15, 15)); // delay slot
		p.nop(2);
		cases.push_back({"vi held", unit, p.end(), 0});
	}
	{
		// A transform loop whose pointers and counter stay in host registers:
		// LQI and SQI step them, LQD and SQD step down from 0 to 0xffff,
		// ILW and ISW address by them and a branch counts them down.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 100));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 300));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 6));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 4, 1)); // loop
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 4, 4, 5), vuLowerImm15(VU_ISUBIU, 3, 3, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_X | VU_DEST_W, 2, 5));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 3, -4));
		p.pair(VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_Y, 1, 2, -3)); // delay slot
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQD, VU_DEST_XYZW, 6, 5)); // VI6 0 - 1 wraps
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQD, VU_DEST_XYZW, 7, 6));
		p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_Y, 8, 2, -3));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_ILWR, VU_DEST_W, 9, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_ISWR, VU_DEST_Z, 8, 9));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 0, 8)); // VF0: only VI8 steps
		p.nop(2);
		cases.push_back({"vi held memory", 1, p.end(), 0});
	}
	for (int unit : {0, 1})
	{
		// Register moves on held registers: MR32 and MOVE in place and
		// into a register just written, MFIR of a held negative VI, MTIR
		// into a VI a branch then reads.
		Program p;
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 2), vuLowerImm15(VU_ISUBIU, 1, 0, 3)); // VI1 = 0xfffd
		p.pair(add, VU_LOWER_NOP);
		p.nop(4);
		// VF2 and VF3 held dirty.
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MR32, VU_DEST_X | VU_DEST_Z, 2, 2));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MR32, VU_DEST_W, 3, 3));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MOVE, VU_DEST_Y | VU_DEST_Z, 4, 2));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MOVE, VU_DEST_XYZW, 5, 5));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFIR, VU_DEST_Y, 6, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFIR, VU_DEST_XYZW, 7, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MTIR, 2, 8, 2)); // VI8 := VF2.z
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 8, 1, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MTIR, 1, 1, 7)); // delay slot: MTIR of y into VI1
		p.nop(2);
		cases.push_back({"moves held", unit, p.end(), 0});
	}
	for (int unit : {0, 1})
	{
		// Lower operations reading the upper one's destination in a loop with
		// held registers: stores, moves and MTIR see the old value; a lower
		// write of an upper source keeps the ordinary order.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 4));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 1, 1, 2), vuLowerImm15(VU_IADDIU, 2, 0, 40)); // loop
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 1, 1, 3), vuLowerExt(VU_X_MOVE, VU_DEST_XYZW, 4, 3));
		p.pair(vuUpper(VU_SUB, VU_DEST_X | VU_DEST_Z, 3, 2, 4), vuLowerExt(VU_X_MR32, VU_DEST_XYZW, 5, 4));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 3, 5, 5), vuLowerExt(VU_X_MTIR, 1, 6, 5)); // VI6 := old VF5.y
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 3, 4, 6), vuLowerExt(VU_X_MOVE, VU_DEST_Y | VU_DEST_W, 3, 6)); // writes a source
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 7, 5, 7), vuLower(VU_SQ, VU_DEST_XYZW, 2, 7, 3));
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 3, 7, 8), vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 8));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 1, 1, 1));
		p.nop();
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -10));
		p.nop();
		cases.push_back({"lower reads the upper destination", unit, p.end(), 0});
	}
	for (int unit : {0, 1})
	{
		// Flag reads, links and the VIF tops into VI registers held dirty,
		// read by the integer ops after them; the clip reads overwrite a held VI1.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 0xf0));
		p.pair(vuUpper(VU_SUB, VU_DEST_X | VU_DEST_Z, 1, 1, 3), vuLowerImm15(VU_IADDIU, 1, 0, 5));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 4), vuLowerImm12(VU_FMAND, 3, 2, 0));
		p.pair(vuUpperSpecial(VU_S_CLIP, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 2, 1), vuLowerImm12(VU_FMEQ, 4, 3, 0));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FMOR, 5, 2, 0));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 6, 0, 0xfff));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSOR, 6, 0, 0x001));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSEQ, 7, 0, 0x000));
		p.pair(VU_UPPER_NOP, vuLowerImm24(VU_FCAND, 0xffffff));
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 6, 1, 9)); // VI9 = VI1 + VI6
		p.pair(VU_UPPER_NOP, vuLowerImm24(VU_FCEQ, 0));
		p.pair(VU_UPPER_NOP, vuLowerImm24(VU_FCOR, 0xfff000));
		p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FCGET, 8, 0, 0));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 12, 0, 20)); // pair 13
		p.pair(VU_UPPER_NOP, vuLower(VU_BAL, 0, 10, 0, 2)); // to pair 17
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XTOP, 0, 13, 0)); // delay slot
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 13, 13, 100)); // skipped
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XITOP, 0, 14, 0));
		p.pair(VU_UPPER_NOP, vuLower(VU_JALR, 0, 12, 12, 0)); // to the old VI12, pair 20
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 14, 13, 15)); // delay slot
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IOR, 3, 4, 11)); // pair 20
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 10, 12, 11));
		p.pair(VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_XYZW, 11, 2, 1));
		cases.push_back({"flags held", unit, p.end(), 0});
	}
	{
		// VU0's window onto VU1's registers (bit 10 of the quadword address)
		// between pairs whose results stay held: stores into VU1's VF and VI
		// registers read back by loads, VU1's VF0, a stepping pointer that
		// crosses from data memory into the window, and data memory after.
		Program p;
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), vuLowerImm15(VU_IADDIU, 1, 0, 0x400));
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 3, 3, 4), vuLowerImm15(VU_IADDIU, 2, 0, 0x3ff));
		p.nop(3);
		p.pair(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 1, 4, 5)); // VU1's VF5
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_X | VU_DEST_W, 1, 6, 5));
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 1, 7, 0)); // VU1's VF0
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 1, 12, 4)); // the neighbours of VF5
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 1, 13, 6));
		p.pair(VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_X | VU_DEST_Z, 2, 1, 0x21)); // VU1's VI1
		p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_Z, 8, 1, 0x21));
		p.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X, 11, 1, 0x20));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 2, 4)); // 0x3ff, then 0x400 in the window
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_Y, 2, 3));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQD, VU_DEST_XYZW, 9, 2));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_ILWR, VU_DEST_X, 10, 2));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 4, 3, 11), vuLowerExt(VU_X_ISWR, VU_DEST_W, 10, 1));
		// Stores of the register the pair's upper operation writes: they store its old value.
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 1, 1, 3), vuLower(VU_SQ, VU_DEST_X | VU_DEST_Y, 1, 3, 7));
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 2, 4, 4), vuLowerExt(VU_X_SQD, VU_DEST_XYZW, 2, 4)); // 0x401, 0x400
		p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 2, 4, 4), vuLowerExt(VU_X_SQD, VU_DEST_XYZW, 2, 4)); // 0x3ff
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 14, 1, 7));
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_XYZW, 15, 1, 0));
		cases.push_back({"vu0 window", 0, p.end(), 0});
	}
	{
		// JR and JALR back and forth between two places through the jump cache.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 6)); // pair 6
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 20));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 3, 3, 1)); // pair 2: loop
		p.pair(VU_UPPER_NOP, vuLower(VU_JALR, 0, 4, 2, 0));
		p.nop(2);
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 3, -6)); // pair 6: back to 2 while VI3
		p.nop();
		cases.push_back({"jump cache", 1, p.end(), 0});
	}
	{
		// E, M, D and T bits, with and without their enables.
		for (uint32_t bit : {VU_E_BIT, VU_M_BIT, VU_D_BIT, VU_T_BIT})
			for (uint32_t fbrst : {0u, 0xc0cu})
				for (int unit : {0, 1})
				{
					Program p;
					p.pair(add, vuLowerImm15(VU_IADDIU, 1, 0, 1));
					p.pair(VU_UPPER_NOP | bit, vuLowerImm15(VU_IADDIU, 2, 0, 2));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 3));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 4, 0, 4));
					cases.push_back({"bits", unit, p.end(), fbrst});
				}
		// D and T bits inside a block, with a divide, an FMAC result and on
		// VU1 an XGKICK in flight: a set enable ends the program there drained.
		for (uint32_t bit : {VU_D_BIT, VU_T_BIT})
			for (uint32_t fbrst : {0u, 0xc0cu})
				for (int unit : {0, 1})
				{
					Program p;
					p.pair(add, vuLowerScalar(VU_X_DIV, 1, 0, 2, 1));
					p.pair(VU_UPPER_NOP, unit == 1 ? vuLowerExt(VU_X_XGKICK, 0, 0, 0) : VU_LOWER_NOP);
					p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 4, 2, 2) | bit, vuLowerImm15(VU_IADDIU, 2, 0, 2));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 3));
					cases.push_back({"debug stop", unit, p.end(), fbrst});
				}
		// The same bits on a branch taken or not: a stop leaves TPC at the target
		// or at the pair after the branch.
		for (uint32_t bit : {VU_D_BIT, VU_T_BIT})
			for (uint32_t fbrst : {0u, 0xc0cu})
				for (const uint32_t branch : {vuLower(VU_B, 0, 0, 0, 5), vuLower(VU_IBNE, 0, 0, 0, 5)})
					for (int unit : {0, 1})
					{
						Program p;
						p.pair(add, vuLowerScalar(VU_X_DIV, 1, 0, 2, 1));
						p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 2, 2, 4) | bit, branch);
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 2)); // delay slot
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 3));
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 4, 0, 4));
						p.end();
						p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 5)); // pair 7: the target
						cases.push_back({"debug stop", unit, p.end(), fbrst});
					}
	}
	{
		// I immediates in upper arithmetic.
		Program p;
		p.pair(vuUpper(VU_ADDi, VU_DEST_XYZW, 0, 1, 5) | VU_I_BIT, bitsOf(2.5f));
		p.pair(vuUpper(VU_MULi, VU_DEST_XYZW, 0, 5, 6) | VU_I_BIT, bitsOf(-0.5f));
		cases.push_back({"i bit", 1, p.end(), 0});
	}
	{
		// XGKICK of a packet that wraps past the end of data memory.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1022));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1));
		p.nop(20);
		cases.push_back({"xgkick wrap", 1, p.end(), 0});
	}
	// The numbers of statuses the blocks behind the links of the status window cases read.
	std::set<uint32_t> linkPatterns;
	for (size_t k = 0; k < cases.size(); k++)
	{
		const Case& c = cases[k];
		RandomProgram gen(0xc0de0u + static_cast<uint32_t>(k), c.unit);
		State s = gen.start();
		if (std::string(c.name) == "xgkick wrap")
		{
			const uint64_t tag = 4 | (1ull << 15) | (2ull << 58); // IMAGE, 4 quadwords
			std::memcpy(&s.data[1022 * 16], &tag, 8);
		}
		const Outcome a = runOn(false, c.unit, c.program, s, c.fbrst, {3000, 3000});
		Outcome b;
		for (int pass = 0; pass < 2; pass++)
		{
			b = runOn(true, c.unit, c.program, s, c.fbrst, {3000, 3000});
			ASSERT_EQ(compareOutcomes(a, b), "") << c.name << " case " << k << " pass " << pass << "\n"
												 << listing(c.program);
		}
		if (std::string(c.name) == "debug stop")
		{
			// The block at the start takes the D or T pair and the one after it.
			const MicroBlock* first = compiledAtStart(microVuState(c.unit));
			ASSERT_NE(first, nullptr) << "case " << k;
			EXPECT_GE(first->pairs.size(), 3u) << "case " << k;
		}
		if (std::string(c.name) == "status window across links")
		{
			const MicroProgram* program = microVuState(c.unit).quickLookup[0].program;
			ASSERT_NE(program, nullptr);
			for (const auto& list : program->blocksByPc)
				if (list)
					for (const MicroBlockList::QuickKey& q : list->quickKeys)
						for (const MicroBlockExit& e : q.block->exits)
							linkPatterns.insert(statusesSeenAfter(e.state));
		}
		if (std::string(c.name) == "xgkick wrap")
		{
			ASSERT_EQ(b.packets.size(), 1u);
			EXPECT_EQ(b.packets[0].size(), 80u);
		}
	}
	for (uint32_t n : {1u, 2u, 3u, 4u})
		EXPECT_TRUE(linkPatterns.count(n)) << n << " statuses behind a link";
}

// The multiply and add family runs as generated code in both units: each
// form's code in the compiled block lies in the unit's code cache, and the
// results match the interpreter with the clamps on and off (NaN inputs take
// the handler).
TEST(MicroVuNative, UpperArithmeticIsGeneratedAndMatches)
{
	ensureQvvu();
	const uint32_t forms[] = {vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), vuUpper(VU_SUB, VU_DEST_X | VU_DEST_Z, 2, 1, 3),
		vuUpper(VU_MUL, VU_DEST_Y, 1, 1, 1), vuUpper(VU_MADD, VU_DEST_XYZW, 2, 1, 4),
		vuUpper(VU_MSUB, VU_DEST_W, 2, 1, 5), vuUpper(VU_ADDbc + 2, VU_DEST_XYZW, 2, 1, 6),
		vuUpper(VU_MULbc + 3, VU_DEST_X | VU_DEST_Y, 2, 1, 7), vuUpper(VU_MULq, VU_DEST_XYZW, 0, 1, 8),
		vuUpper(VU_SUBi, VU_DEST_XYZW, 0, 1, 9), vuUpper(VU_MADDq, VU_DEST_XYZW, 0, 1, 10),
		vuUpperSpecial(VU_S_MULAbc + 1, VU_DEST_XYZW, 2, 1), vuUpperSpecial(VU_S_MADDAbc + 0, VU_DEST_XYZW, 2, 1),
		vuUpperSpecial(VU_S_MSUBAi, VU_DEST_XYZW, 0, 1), vuUpperSpecial(VU_S_ADDA, VU_DEST_XYZW, 2, 1),
		vuUpperSpecial(VU_S_MULA, VU_DEST_X | VU_DEST_Z, 2, 1), vuUpperSpecial(VU_S_ITOF0, VU_DEST_XYZW, 12, 1),
		vuUpperSpecial(VU_S_ITOF0 + 1, VU_DEST_X | VU_DEST_W, 12, 2), vuUpperSpecial(VU_S_ITOF0 + 3, VU_DEST_XYZW, 12, 1),
		vuUpperSpecial(VU_S_FTOI0, VU_DEST_XYZW, 12, 1), vuUpperSpecial(VU_S_FTOI0 + 2, VU_DEST_Y | VU_DEST_Z, 12, 2),
		vuUpperSpecial(VU_S_FTOI0 + 3, VU_DEST_XYZW, 12, 1), vuUpper(VU_MAX, VU_DEST_XYZW, 2, 1, 13),
		vuUpper(VU_MINIbc + 1, VU_DEST_X | VU_DEST_W, 2, 1, 13), vuUpper(VU_MAXi, VU_DEST_XYZW, 0, 1, 13)};
	MicroVuState& m = microVuState(1);
	for (int unit : {1, 0})
		for (int clamp = 0; clamp < 2; clamp++)
			for (uint32_t k = 0; k < sizeof(forms) / 4; k++)
				for (uint32_t seed = 0; seed < 20; seed++)
				{
					const MicroVuState& u = microVuState(unit);
					setClampLevel(clamp);
					Program p;
					p.pair(forms[k], VU_LOWER_NOP).pair(vuUpper(VU_ADD, VU_DEST_XYZW, 3, 4, 11), VU_LOWER_NOP);
					p.end();
					RandomProgram gen(0xa000u + seed * 37 + k, unit);
					State s = gen.start();
					// Overflowing and vanishing products; integers and floats past 2^31.
					if (seed % 4 == 1)
						s.vf[1][0] = s.vf[2][1] = bitsOf(3e38f);
					if (seed % 4 == 2)
						s.vf[1][2] = s.vf[2][2] = bitsOf(1e-30f);
					if (seed % 4 == 3)
					{
						s.vf[1][1] = bitsOf(-3e9f);
						s.vf[1][3] = bitsOf(2147483520.0f);
						s.vf[2][0] = 0x7fffffffu;
						s.vf[2][3] = 0x80000001u;
					}
					const Outcome a = runOn(false, unit, p, s, 0, {1000});
					for (int pass = 0; pass < 2; pass++)
					{
						const Outcome b = runOn(true, unit, p, s, 0, {1000});
						ASSERT_EQ(compareOutcomes(a, b), "")
							<< "unit " << unit << " form " << k << " seed " << seed << " clamp " << clamp;
					}
					const MicroBlock* block = compiledAtStart(u);
					ASSERT_NE(block, nullptr) << "form " << k;
					const uint8_t* const native = block->upperCode[0];
					EXPECT_TRUE(native >= u.codeCacheStart && native < u.codeCursor) << "unit " << unit << " form " << k;
				}
	setClampLevel(1);
	{
		// The lower integer arithmetic before a branch that reads its VI,
		// and the moves, also run as generated code.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 3));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 1, 1, 1)); // pair 1
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -2));
		p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 2, 1, 3));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MR32, VU_DEST_XYZW, 5, 1));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFIR, VU_DEST_Y, 6, 4));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MOVE, VU_DEST_X | VU_DEST_W, 7, 2));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQI, VU_DEST_X | VU_DEST_Z, 3, 5));
		p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQD, VU_DEST_XYZW, 8, 3));
		p.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_Y, 9, 3, -5));
		p.pair(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 3, 9, 1000));
		p.end();
		for (uint32_t seed = 0; seed < 10; seed++)
		{
			RandomProgram gen(0xb000u + seed, 1);
			State s = gen.start();
			s.vi[4] = 0x8000u + seed;
			s.vi[3] = seed == 0 ? 0 : 0xfffeu + seed; // the increments and decrements wrap
			const Outcome a = runOn(false, 1, p, s, 0, {1000});
			const Outcome b = runOn(true, 1, p, s, 0, {1000});
			ASSERT_EQ(compareOutcomes(a, b), "") << "seed " << seed;
		}
		const MicroBlock* block = compiledAtStart(m);
		ASSERT_NE(block, nullptr);
		const auto native = reinterpret_cast<const uint8_t*>(block->pairs[0].lowerOp);
		EXPECT_TRUE(native >= m.codeCacheStart && native < m.codeCursor);
	}
	{
		// Finite inputs stay in the generated code; a NaN input without the
		// clamp goes to the handler.
		static int fallbacks = 0;
		fallbacks = 0;
		uint8_t* const saved = x86Emitter::getCursor();
		x86Emitter::setCursor(m.codeCursor);
		const VuExecHandler add = microVuEmitUpperArithmetic(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), [] { fallbacks++; });
		m.codeCursor = x86Emitter::getCursor();
		x86Emitter::setCursor(saved);
		ASSERT_NE(add, nullptr);
		for (int l = 0; l < 4; l++)
		{
			vu1Regs->vf[1].f[l] = 1.5f * (l + 1);
			vu1Regs->vf[2].f[l] = -0.25f;
		}
		const uint32_t csr = _mm_getcsr();
		_mm_setcsr(0xffc0);
		add();
		EXPECT_EQ(fallbacks, 0);
		EXPECT_EQ(vu1Regs->vf[3].f[3], 5.75f);
		vu0OverflowClamp = 0;
		vu1Regs->vf[2].u[1] = 0x7fc00001u;
		add();
		EXPECT_EQ(fallbacks, 1);
		_mm_setcsr(csr);
		vu0OverflowClamp = 1;
	}
}

// Slices of any budget, continued until the unit stops, end as the
// interpreter's slices of the same budgets do.
TEST(MicroVuBudgets, SlicesMatchTheInterpreter)
{
	ensureQvvu();
	for (uint32_t n = 0; n < kBudgetPrograms; n++)
	{
		const int unit = static_cast<int>(n & 1);
		RandomProgram gen(0x77000u + n, unit);
		const Program p = gen.build(40);
		const State s = gen.start();
		std::vector<std::vector<uint32_t>> plans;
		for (uint32_t budget : {1u, 2u, 3u, 5u, 17u})
			plans.emplace_back(2000 / budget + 1, budget);
		std::vector<uint32_t>& random = plans.emplace_back();
		for (uint32_t total = 0; total < 2000;)
			total += random.emplace_back(1 + gen.pick(40));
		for (const std::vector<uint32_t>& plan : plans)
		{
			const Outcome a = runOn(false, unit, p, s, 0, plan);
			for (int pass = 0; pass < 2; pass++)
			{
				const Outcome b = runOn(true, unit, p, s, 0, plan);
				ASSERT_EQ(compareOutcomes(a, b), "") << "first budget " << plan[0] << " program " << n << " pass " << pass;
			}
		}
	}
}

TEST(MicroVuBudgets, SpentBudgetRunsNothing)
{
	ensureQvvu();
	AlternativeRig rec(1, true);
	State s;
	rec.load(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 5)).end(), s);
	rec.regs().vi[kVuTpc].u[0] = 0;
	vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
	const uint64_t blocks = microVuState(1).blocksCompiled;
	microVU1.Run(0);
	EXPECT_EQ(rec.regs().vi[1].u[0], 0u);
	EXPECT_EQ(rec.regs().cycle, 0u);
	EXPECT_EQ(microVuState(1).blocksCompiled, blocks);
	microVU1.Run(100);
	EXPECT_EQ(rec.regs().vi[1].u[0], 5u);
}

// The quick lookup serves a repeated start; changed micro memory is found
// again by its contents, and a return to the old contents reuses its program.
TEST(MicroVuProgramCache, QuickSlowAndReturningContents)
{
	ensureQvvu();
	// B differs in the immediate's high bits, which stay hashed under the I-bit option.
	const Program a = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end();
	const Program b = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x802)).end();
	auto run = [](const Program& p) {
		AlternativeRig rec(1, true);
		State s;
		rec.load(p, s);
		rec.run();
		return rec.regs().vi[1].u[0];
	};
	MicroVuState& m = microVuState(1);
	EXPECT_EQ(run(a), 1u);
	const uint32_t afterA = m.programCount;
	const uint64_t blocks = m.blocksCompiled;
	EXPECT_EQ(run(a), 1u);
	EXPECT_EQ(m.programCount, afterA);
	EXPECT_EQ(m.blocksCompiled, blocks);
	EXPECT_EQ(run(b), 0x802u);
	const uint32_t afterB = m.programCount;
	EXPECT_GT(afterB, afterA);
	EXPECT_EQ(run(a), 1u);
	EXPECT_EQ(m.programCount, afterB);
	EXPECT_EQ(m.programLists[0].front()->ranges.size(), 1u);
}

// The checks and statistics over the program lists, and freeing them: the
// program behind the front one is reported with the first word micro memory
// no longer holds; bad positions leave the record alone.
TEST(MicroVuProgramCache, ChecksStatisticsAndRelease)
{
	ensureQvvu();
	microVU1.Reset();
	const uint32_t lowerA = vuLowerImm15(VU_IADDIU, 1, 0, 1);
	const uint32_t lowerB = vuLowerImm15(VU_IADDIU, 1, 0, 0x802); // a hashed difference
	const Program a = Program().pair(VU_UPPER_NOP, lowerA).end();
	const Program b = Program().pair(VU_UPPER_NOP, lowerB).end();
	AlternativeRig rec(1, true);
	State s;
	for (const Program* p : {&a, &b})
	{
		rec.load(*p, s);
		rec.run();
	}
	ASSERT_EQ(rec.regs().vi[1].u[0], 0x802u);

	ProgramCheck front, back;
	ASSERT_TRUE(checkVu1Program(0, 0, front));
	EXPECT_EQ(front.listLength, 2u);
	EXPECT_GE(front.rangeCount, 1u);
	EXPECT_EQ(front.firstDiffWord, 0xffffffffu);
	ASSERT_TRUE(checkVu1Program(0, 1, back));
	EXPECT_EQ(back.listLength, 2u);
	EXPECT_EQ(back.firstDiffWord, 0u);
	EXPECT_EQ(back.programWord, lowerA);
	EXPECT_EQ(back.memoryWord, lowerB);

	struct Bad
	{
		uint32_t pc, n;
	};
	for (const Bad bad : {Bad{0x4000, 0}, Bad{0x7fff8, 0}, Bad{0, 2}, Bad{8, 0}})
	{
		ProgramCheck untouched;
		untouched.listLength = 77;
		EXPECT_FALSE(checkVu1Program(bad.pc, bad.n, untouched)) << bad.pc << " " << bad.n;
		EXPECT_EQ(untouched.listLength, 77u);
		EXPECT_EQ(untouched.firstDiffWord, 0xffffffffu);
	}

	const MicroVuState& m = microVuState(1);
	uint64_t used = 0;
	uint32_t programs = 0;
	vuCacheUsage(true, used, programs);
	EXPECT_EQ(used, static_cast<uint64_t>(m.codeCursor - m.codeCacheStart));
	EXPECT_GT(used, 0u);
	EXPECT_EQ(programs, 2u);
	uint64_t used1 = 0;
	uint32_t programs1 = 0;
	vu1CacheUsage(used1, programs1);
	EXPECT_EQ(used1, used);
	EXPECT_EQ(programs1, programs);
	VuCacheStatistics stats;
	stateMemoStatistics(stats);
	EXPECT_EQ(stats.usedBytes, used);
	EXPECT_EQ(stats.capacityBytes, static_cast<uint64_t>(m.codeCacheEnd - m.codeCacheStart));
	EXPECT_EQ(stats.programCount, 2u);
	EXPECT_EQ(stats.listedPrograms, 2u);
	EXPECT_EQ(stats.memoEntries, vuStateMemo().counters().entries);

	releaseProgramCache(microVuState(1));
	stateMemoStatistics(stats);
	EXPECT_EQ(stats.listedPrograms, 0u);
	EXPECT_FALSE(checkVu1Program(0, 0, front));
	EXPECT_EQ(m.quickLookup[0].program, nullptr);
	// The unit still runs: the program is made again.
	rec.load(a, s);
	rec.run();
	EXPECT_EQ(rec.regs().vi[1].u[0], 1u);
	ASSERT_TRUE(checkVu1Program(0, 0, front));
	EXPECT_EQ(front.listLength, 1u);
}

// A limit low enough to be passed inside runs and inside nested links: the
// unit resets mid-run, the run continues on fresh code with the same result,
// and the dispatchers come back byte for byte.
TEST(MicroVuCacheLimit, ResetsInsideRunsKeepResults)
{
	ensureQvvu();
	for (int unit = 0; unit < 2; unit++)
	{
		MicroVuState& m = microVuState(unit);
		const std::vector<uint8_t> dispatchers(m.dispatcherBase, m.codeCacheStart);
		uint8_t* const savedEnd = m.codeCacheEnd;
		microVuSetCacheEnd(unit, m.codeCacheStart + 0x2000);
		resetUnitCode(unit); // the code of earlier tests lies past the new limit
		const uint64_t resetsBefore = m.cacheResets;
		for (uint32_t n = 0; n < 300; n++)
		{
			RandomProgram gen(0x99000u + n, unit);
			const Program p = gen.build(56);
			const State s = gen.start();
			const Outcome a = runOn(false, unit, p, s, 0, {4000});
			for (int pass = 0; pass < 2; pass++)
			{
				const Outcome b = runOn(true, unit, p, s, 0, {4000});
				ASSERT_EQ(compareOutcomes(a, b), "") << "unit " << unit << " program " << n << " pass " << pass;
			}
			ASSERT_LE(m.codeCursor, m.codeCacheStart + 0x2000 + 0x10000);
		}
		EXPECT_GT(m.cacheResets, resetsBefore + 10);
		EXPECT_EQ(std::vector<uint8_t>(m.dispatcherBase, m.codeCacheStart), dispatchers);
		microVuSetCacheEnd(unit, savedEnd);
	}
}

// Loads canaries into the kept registers, calls f(cycles) and stores what
// the registers hold afterwards.
extern "C" void vutestCanaryCall(const uint64_t* in, uint64_t* out, void (*f)(uint32_t), uint32_t cycles);
asm(R"(
	.text
	.globl vutestCanaryCall
	.type vutestCanaryCall, @function
vutestCanaryCall:
	push %rbp
	push %rbx
	push %r12
	push %r13
	push %r14
	push %r15
	push %rsi
	mov %rdi, %r8
	mov 0(%r8), %rbx
	mov 8(%r8), %rbp
	mov 16(%r8), %r12
	mov 24(%r8), %r13
	mov 32(%r8), %r14
	mov 40(%r8), %r15
	mov %ecx, %edi
	call *%rdx
	pop %rax
	mov %rbx, 0(%rax)
	mov %rbp, 8(%rax)
	mov %r12, 16(%rax)
	mov %r13, 24(%rax)
	mov %r14, 32(%rax)
	mov %r15, 40(%rax)
	pop %r15
	pop %r14
	pop %r13
	pop %r12
	pop %rbx
	pop %rbp
	ret
	.size vutestCanaryCall, .-vutestCanaryCall
)");

namespace
{
	constexpr uint64_t kCanary[6] = {0x1111222233334444ull, 0x5555666677778888ull, 0x99990000aaaabbbbull,
		0xccccddddeeeeffffull, 0x0123456789abcdefull, 0xfedcba9876543210ull};
	bool g_caught = false;

	// No exception may cross the assembly caller: it is caught here.
	template <int Unit>
	void runUnit(uint32_t cycles)
	{
		try
		{
			if constexpr (Unit == 0)
				microVU0.Run(cycles);
			else
				microVU1.Run(cycles);
		}
		catch (const std::runtime_error&)
		{
			g_caught = true;
		}
	}

	// One run of the unit between canaries, under a rounding mode of the
	// caller's own: the kept registers and the caller's MXCSR must come back.
	// Gives whether the run threw.
	template <int Unit>
	bool runBetweenCanaries(uint32_t rounding, const char* when)
	{
		const uint32_t csr = _mm_getcsr();
		_mm_setcsr((csr & ~0x6000u) | rounding);
		const uint32_t callerCsr = _mm_getcsr();
		uint64_t out[6]{};
		g_caught = false;
		vutestCanaryCall(kCanary, out, &runUnit<Unit>, 1000);
		EXPECT_EQ(_mm_getcsr(), callerCsr);
		_mm_setcsr(csr);
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(out[i], kCanary[i]) << "register " << i << when;
		return g_caught;
	}
} // namespace

// The kept host registers and the caller's MXCSR survive a run, also one
// that an exception leaves; the exception reaches the caller of Run.
TEST(MicroVuHost, KeptRegistersAndExceptions)
{
	ensureQvvu();
	State s;
	// The status instances in r12d..r15d change on the way.
	const Program p = Program()
						  .pair(vuUpper(VU_SUB, VU_DEST_XYZW, 1, 1, 2), vuLowerImm15(VU_IADDIU, 2, 0, 3))
						  .pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 1))
						  .nop(4)
						  .pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 3, 0, 0xfff))
						  .end();
	s.data.resize(16384);
	const uint64_t tag = 1 | (1ull << 15) | (2ull << 58); // IMAGE, one quadword, end of packet
	std::memcpy(s.data.data(), &tag, 8);
	for (bool fail : {false, true})
	{
		Packets packets;
		packets.throwOnPacket = fail;
		AlternativeRig rec(1, true);
		rec.load(p, s);
		rec.regs().vi[kVuTpc].u[0] = 0;
		vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
		EXPECT_EQ(runBetweenCanaries<1>(0x2000u /* round down */, fail ? " after the exception" : ""), fail);
		EXPECT_EQ(rec.regs().vi[2].u[0], 3u);
		EXPECT_EQ(packets.list.size(), fail ? 0u : 1u);
		QvvuShim::SetXgkickSink(nullptr, nullptr);
	}
}

// The VIF1 worker's sync (vif1WorkerSync, wrapped by its linker name),
// failing while g_failSync is set.
extern "C" void __real__Z14vif1WorkerSyncj(uint32_t reason);
namespace
{
	bool g_failSync = false;
}
extern "C" void __wrap__Z14vif1WorkerSyncj(uint32_t reason)
{
	if (g_failSync)
		throw std::runtime_error("sync failed");
	__real__Z14vif1WorkerSyncj(reason);
}

// A sync that throws while VU0's code reaches VU1's registers through its
// window: the run ends, Run rethrows, the kept registers and MXCSR survive,
// and the next run of the same code finishes as the interpreter does.
TEST(MicroVuHost, WindowSyncExceptions)
{
	ensureQvvu();
	Program alone, shared;
	alone.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x401));
	alone.pair(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 1, 3, 0));
	alone.pair(VU_UPPER_NOP, vuLower(VU_LQ, VU_DEST_Y, 1, 6, 1));
	alone.end();
	// The upper operation writes the VF the store reads.
	shared.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x402));
	shared.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), vuLower(VU_SQ, VU_DEST_XYZW, 1, 3, 0));
	shared.pair(VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_X, 7, 1, 0));
	shared.end();
	RandomProgram gen(0x51c0u, 0);
	const State s = gen.start();
	for (const Program* p : {&alone, &shared})
	{
		const Outcome want = runOn(false, 0, *p, s, 0, {1000});
		microVU0.Reset();
		AlternativeRig rec(0, true);
		rec.load(*p, s);
		rec.regs().vi[kVuTpc].u[0] = 0;
		vu0Regs->vi[kVuVpuStat].u[0] |= 0x1;
		g_failSync = true;
		EXPECT_TRUE(runBetweenCanaries<0>(0x4000u /* round up */, ""));
		g_failSync = false;
		// The same code, now compiled, runs again to its end.
		EXPECT_EQ(compareOutcomes(want, runOn(true, 0, *p, s, 0, {1000})), "");
	}
}

// The compile-time pipeline against the interpreter's run-time one: from
// each block head a random program reaches, the planned block takes as many
// cycles as the interpreter's steps over the same pairs and leaves the state
// the interpreter's record then gives as a key.
TEST(MicroVuAnalysis, PlansMatchTheInterpretersSteps)
{
	ensureQvvu();
	uint32_t compared = 0;
	for (uint32_t n = 0; n < 300; n++)
	{
		const int unit = static_cast<int>(n & 1);
		RandomProgram gen(0x3a000u + n, unit);
		const Program p = gen.build(8 + gen.pick(40));
		AlternativeRig rig(unit, false);
		rig.load(p, gen.start());
		VuRegisterFile& r = rig.regs();
		QvvuShim::clearInterruptMask();
		vu0Regs->vi[kVuFbrst].u[0] = 0;
		vu0Regs->vi[kVuVpuStat].u[0] |= unit == 0 ? 0x1u : 0x100u;
		r.vi[kVuTpc].u[0] = 0;
		const uint32_t bytes = unitMemorySize(unit);
		BaseVUmicroCPU& cpu = rig.cpu();
		for (int head = 0; head < 200 && (vu0Regs->vi[kVuVpuStat].u[0] & (unit == 0 ? 0x1u : 0x100u)); head++)
		{
			const uint32_t pc = r.vi[kVuTpc].u[0] & (bytes - 1);
			PipelineState key;
			BlockPlan plan;
			if (copyPLState(r, unit == 0, key))
				planBlock(unit, rig.micro(), bytes, pc, key, 32, plan);
			const size_t steps = plan.pairs.empty() ? 1 : plan.pairs.size();
			const uint64_t before = r.cycle;
			r.vi[kVuTpc].u[0] = pc;
			// The status instance a read at each pair sees: the one of the FMAC entry retired last.
			std::vector<uint32_t> inForce;
			for (size_t i = 0; i < steps; i++)
			{
				cpu.StepOne();
				inForce.push_back((r.fmacReadPos + 3) & 3);
			}
			if (plan.pairs.empty())
				continue;
			for (size_t i = 0; i < plan.pairs.size(); i++)
			{
				if (plan.pairs[i].endsProgram)
					break;
				ASSERT_EQ(plan.pairs[i].statusLastInst, inForce[i]) << "program " << n << " block at " << pc << " pair " << i;
				if (plan.pairs[i].writesFlags)
				{
					ASSERT_EQ(plan.pairs[i].statusReadInst, (plan.pairs[i].statusWriteInst + 3) & 3);
				}
			}
			bool comparable = !plan.pairs.back().endsProgram;
			for (const PairInfo& pp : plan.pairs)
				comparable = comparable && !pp.kick && !pp.mBit;
			if (!comparable)
				continue;
			ASSERT_EQ(r.cycle - before, static_cast<uint64_t>(plan.exit.cur))
				<< "program " << n << " block at " << pc << "\n" << listing(p);
			PipelineState after;
			if (plan.end != kEndDispatch)
			{
				ASSERT_TRUE(copyPLState(r, unit == 0, after)) << "program " << n << " block at " << pc;
				const PipelineState planned = exitState(plan.exit);
				// A transfer the block may have left running can have ended; one
				// running when the block says it cannot is a fault.
				ASSERT_TRUE(planned.kickMayRun || !after.kickMayRun) << "program " << n << " block at " << pc;
				after.kickMayRun = planned.kickMayRun;
				ASSERT_TRUE(compareState(after, planned)) << "program " << n << " block at " << pc;
			}
			compared++;
		}
	}
	EXPECT_GT(compared, 1000u);
}

// Blocks are keyed by the pipeline state they are entered with: a loop
// head reached with a divide in flight and without gets a block for each,
// and the results match the interpreter.
TEST(MicroVuAnalysis, OneHeadGetsABlockPerEntryState)
{
	ensureQvvu();
	Program p;
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 3));
	p.pair(VU_UPPER_NOP, vuLowerScalar(VU_X_DIV, 1, 0, 2, 1)); // the divide runs into the loop
	p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 3, 4), vuLowerImm15(VU_ISUBIU, 1, 1, 1)); // pair 2: loop
	p.pair(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 4, 5), VU_LOWER_NOP);
	p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -3));
	p.nop();
	p.end();
	RandomProgram gen(0x3b000u, 1);
	const State s = gen.start();
	const Outcome a = runOn(false, 1, p, s, 0, {3000});
	for (int pass = 0; pass < 2; pass++)
	{
		const Outcome b = runOn(true, 1, p, s, 0, {3000});
		ASSERT_EQ(compareOutcomes(a, b), "") << "pass " << pass;
	}
	const MicroVuState& m = microVuState(1);
	const MicroProgram* program = m.quickLookup[0].program;
	ASSERT_NE(program, nullptr);
	ASSERT_NE(program->blocksByPc[2], nullptr);
	size_t compiled = 0;
	for (const MicroBlockList::QuickKey& q : program->blocksByPc[2]->quickKeys)
		compiled += q.block->entry != nullptr;
	EXPECT_GE(compiled, 2u);
	// The loop head is entered with and without the divide in flight.
	const MicroBlockList& head = *program->blocksByPc[2];
	EXPECT_EQ(head.looseCount + head.exactCount, head.size());
	EXPECT_GE(head.exactCount, 1u);
	ASSERT_NE(program->blocksByPc[0], nullptr);
	EXPECT_EQ(program->blocksByPc[0]->looseCount, program->blocksByPc[0]->size());
	EXPECT_EQ(program->blocksByPc[0]->exactCount, 0u);
}

// The divider's generated forms at the edges of the operand rule: zero and
// negative zero divisors, denormals, infinities, NaNs and negative roots,
// with the operand clamp on and off, in both units.
TEST(MicroVuDivider, EdgeOperandsMatchTheInterpreter)
{
	ensureQvvu();
	const uint32_t values[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xc0800000u, 0x00000001u, 0x807fffffu,
		0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f7fffffu, 0x40490fdbu};
	uint32_t k = 0;
	for (uint32_t op : {VU_X_DIV, VU_X_SQRT, VU_X_RSQRT})
		for (uint32_t a : values)
			for (uint32_t b : values)
			{
				const int unit = static_cast<int>(k & 1);
				setClampLevel(static_cast<int>(k++ / 2 % 2));
				Program p;
				p.pair(VU_UPPER_NOP, vuLowerScalar(op, 1, 2, 2, 1));
				p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITQ, 0, 0, 0));
				p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FSAND, 3, 0, 0xfff));
				p.end();
				State s;
				s.vf[1][2] = a;
				s.vf[2][1] = b;
				const Outcome want = runOn(false, unit, p, s, 0, {1000});
				for (int pass = 0; pass < 2; pass++)
				{
					const Outcome got = runOn(true, unit, p, s, 0, {1000});
					ASSERT_EQ(compareOutcomes(want, got), "") << std::hex << "op " << op << " a " << a << " b " << b;
				}
			}
	setClampLevel(1);
}

// ABS, CLIP, the outer product, the integer loads and stores and MTIR as
// generated code, at the edges: zero and negative zero, denormals,
// infinities, NaNs, the largest finite, with both clamps, in both units;
// addresses that wrap and, on VU0, that reach VU1's registers.
TEST(MicroVuNative, ListedOperationsAtTheEdges)
{
	ensureQvvu();
	const uint32_t values[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0xc0600000u, 0x00000001u, 0x807fffffu,
		0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f7fffffu, 0x5f000000u, 0x1f800000u};
	enum Check
	{
		kUpperOp,
		kLowerOp,
		kInBlock // XGKICK: in the block's own code
	};
	struct Form
	{
		uint32_t upper, lower;
		Check check;
	};
	const Form forms[] = {
		{vuUpperSpecial(VU_S_ABS, VU_DEST_XYZW, 3, 1), VU_LOWER_NOP, kUpperOp},
		{vuUpperSpecial(VU_S_ABS, VU_DEST_Y | VU_DEST_W, 3, 2), VU_LOWER_NOP, kUpperOp},
		{vuUpperSpecial(VU_S_CLIP, VU_DEST_XYZW, 2, 1), VU_LOWER_NOP, kUpperOp},
		{vuUpperSpecial(VU_S_CLIP, VU_DEST_XYZW, 1, 2), VU_LOWER_NOP, kUpperOp},
		{vuUpperSpecial(VU_S_OPMULA, VU_DEST_XYZW, 2, 1), VU_LOWER_NOP, kUpperOp},
		{vuUpper(VU_OPMSUB, VU_DEST_XYZW, 1, 2, 4), VU_LOWER_NOP, kUpperOp},
		{VU_UPPER_NOP, vuLower(VU_ILW, VU_DEST_Y | VU_DEST_Z, 5, 1, -3), kLowerOp},
		{VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_XYZW, 2, 1, 7), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ILWR, VU_DEST_X, 6, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ISWR, VU_DEST_Z | VU_DEST_W, 3, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_MTIR, 1, 2, 7, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 4, 1), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_SQD, VU_DEST_X | VU_DEST_W, 1, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerInt(VU_IADD, 2, 1, 3), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ESADD, 0, 0, 1), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ERSADD, 0, 0, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ELENG, 0, 0, 1), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ERLENG, 0, 0, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_ESUM, 0, 0, 1), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_ERCPR, 1, 1, 0, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_ESQRT, 2, 3, 0, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_ERSQRT, 1, 2, 0, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_ESIN, 1, 0, 0, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerScalar(VU_X_EATAN, 2, 3, 0, 0), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_EATANxy, 0, 0, 1), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_EATANxz, 0, 0, 2), kLowerOp},
		{VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 2), kInBlock},
	};
	// VI1 and VI2 as addresses: inside memory, wrapping, and VU0's window onto VU1 (bit 10 of the quadword).
	const uint32_t addresses[][2] = {{3, 9}, {0xffff, 0x3ff}, {0x400, 0x407}, {0x100, 0x4ff}};
	uint32_t k = 0;
	for (const Form& f : forms)
		for (int unit : {0, 1})
			for (uint32_t v = 0; v < sizeof(values) / 4; v++)
			{
				setClampLevel(static_cast<int>(k++ % 2));
				Program p;
				p.pair(f.upper, f.lower);
				// The flags and the VI written, read back while they are fresh.
				p.pair(VU_UPPER_NOP, vuLowerImm12(VU_FCGET, 8, 0, 0));
				p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 7, 1));
				p.nop();
				p.end();
				RandomProgram gen(0xed9e0u + k, unit);
				State s = gen.start();
				for (int l = 0; l < 4; l++)
				{
					s.vf[1][l] = values[(v + l) % (sizeof(values) / 4)];
					s.vf[2][l] = values[(v + 3 * l + 1) % (sizeof(values) / 4)] ^ (l == 3 ? 0x80000000u : 0);
				}
				s.vi[1] = addresses[v % 4][0];
				s.vi[2] = addresses[v % 4][1];
				s.vi[3] = 0xfffe;
				const Outcome want = runOn(false, unit, p, s, 0, {1000});
				for (int pass = 0; pass < 2; pass++)
				{
					const Outcome got = runOn(true, unit, p, s, 0, {1000});
					ASSERT_EQ(compareOutcomes(want, got), "")
						<< std::hex << "upper " << f.upper << " lower " << f.lower << " unit " << unit << " value " << v;
				}
				const MicroVuState& u = microVuState(unit);
				const MicroBlock* block = compiledAtStart(u);
				ASSERT_NE(block, nullptr);
				if (f.check == kInBlock)
					continue;
				const auto op = f.check == kUpperOp ? block->upperCode[0]
													: reinterpret_cast<const uint8_t*>(block->pairs[0].lowerOp);
				EXPECT_TRUE(op >= u.codeCacheStart && op < u.codeCursor)
					<< std::hex << "upper " << f.upper << " lower " << f.lower << " unit " << unit;
			}
	setClampLevel(1);
}

// A loop whose vector results pass from pair to pair in host registers:
// loads, the multiply and add chain with partial destinations, conversions,
// MAX, ABS and the outer product, integer steps and a branch between them,
// then stores and a DIV that read them back; NaN and infinite inputs with
// the operand clamp off take the handler in the middle of the chain.
TEST(MicroVuNative, HeldRegistersAcrossPairsMatch)
{
	ensureQvvu();
	Program p;
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 16));
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 3, 0, 6));
	p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_LQI, VU_DEST_XYZW, 5, 1)); // pair 2: loop
	p.pair(vuUpperSpecial(VU_S_MULAbc + 0, VU_DEST_XYZW, 5, 1), VU_LOWER_NOP);
	p.pair(vuUpperSpecial(VU_S_MADDAbc + 1, VU_DEST_X | VU_DEST_Y, 5, 2), vuLowerImm15(VU_ISUBIU, 3, 3, 1));
	p.pair(vuUpper(VU_MADDbc + 2, VU_DEST_X | VU_DEST_Y | VU_DEST_Z, 5, 3, 6), VU_LOWER_NOP);
	p.pair(vuUpper(VU_MUL, VU_DEST_W, 6, 6, 6), VU_LOWER_NOP);
	p.pair(vuUpperSpecial(VU_S_FTOI0 + 1, VU_DEST_Y | VU_DEST_W, 8, 6), VU_LOWER_NOP);
	p.pair(vuUpper(VU_MAX, VU_DEST_XYZW, 6, 5, 9), vuLowerImm15(VU_IADDIU, 4, 4, 2));
	p.pair(vuUpperSpecial(VU_S_ABS, VU_DEST_X | VU_DEST_Z, 10, 9), VU_LOWER_NOP);
	p.pair(vuUpperSpecial(VU_S_OPMULA, VU_DEST_XYZW, 9, 6), VU_LOWER_NOP);
	p.pair(vuUpper(VU_OPMSUB, VU_DEST_XYZW, 6, 9, 11), vuLowerExt(VU_X_SQI, VU_DEST_XYZW, 1, 8));
	p.pair(vuUpper(VU_ADD, VU_DEST_Z, 11, 10, 10), vuLowerScalar(VU_X_DIV, 6, 3, 11, 2));
	p.pair(vuUpper(VU_MULq, VU_DEST_XYZW, 0, 10, 12), vuLower(VU_IBNE, 0, 0, 3, -12));
	p.pair(vuUpper(VU_SUB, VU_DEST_Y, 12, 6, 12), VU_LOWER_NOP);
	p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_SQD, VU_DEST_X | VU_DEST_W, 12, 1));
	p.end();
	for (int unit : {1, 0})
		for (int clamp = 0; clamp < 2; clamp++)
			for (uint32_t seed = 0; seed < 12; seed++)
			{
				setClampLevel(clamp);
				RandomProgram gen(0xe1d0u + seed, unit);
				State s = gen.start();
				if (seed % 3 == 1)
					s.vf[2][1] = 0x7fc00000u; // NaN in the chain's second operand
				if (seed % 3 == 2)
					s.vf[3][2] = 0xff800000u;
				const Outcome want = runOn(false, unit, p, s, 0, {3000});
				for (int pass = 0; pass < 2; pass++)
				{
					const Outcome got = runOn(true, unit, p, s, 0, {3000});
					ASSERT_EQ(compareOutcomes(want, got), "") << "unit " << unit << " clamp " << clamp << " seed " << seed;
				}
			}
	setClampLevel(1);
}

// The generated state comparison against a byte compare: equal states,
// and states that differ in a single byte anywhere, the last one included.
TEST(MicroVuDispatchers, CompareStateFindsEveryByte)
{
	ensureQvvu();
	for (int unit = 0; unit < 2; unit++)
	{
		const MicroVuState& m = microVuState(unit);
		ASSERT_NE(m.compareStateFunc, nullptr);
		std::mt19937 rng(5u + static_cast<uint32_t>(unit));
		PipelineState a;
		auto* bytes = reinterpret_cast<uint8_t*>(&a);
		for (size_t i = 0; i < sizeof(a); i++)
			bytes[i] = static_cast<uint8_t>(rng());
		PipelineState b = a;
		EXPECT_EQ(m.compareStateFunc(&a, &b), 0);
		for (size_t i = 0; i < sizeof(a); i++)
		{
			b = a;
			reinterpret_cast<uint8_t*>(&b)[i] ^= static_cast<uint8_t>(1u << (i % 8));
			EXPECT_NE(m.compareStateFunc(&a, &b), 0) << "byte " << i;
			EXPECT_NE(m.compareStateFunc(&b, &a), 0) << "byte " << i;
		}
	}
}

// Runs f with canaries in every register a call may destroy (rax, rcx, rdx,
// rsi, rdi, r8-r11, xmm0-15) and rax = `rax`; stores what they hold after.
extern "C" void vutestCallKeeping(const uint64_t* in, uint64_t* out, const void* f, const void* rax);
asm(R"(
	.text
	.globl vutestCallKeeping
	.type vutestCallKeeping, @function
vutestCallKeeping:
	push %rbp
	mov %rsp, %rbp
	push %rsi
	push %rcx
	and $-16, %rsp
	mov %rdx, %rax
	push %rax
	push %rax
	movdqu 72(%rdi), %xmm0
	movdqu 88(%rdi), %xmm1
	movdqu 104(%rdi), %xmm2
	movdqu 120(%rdi), %xmm3
	movdqu 136(%rdi), %xmm4
	movdqu 152(%rdi), %xmm5
	movdqu 168(%rdi), %xmm6
	movdqu 184(%rdi), %xmm7
	movdqu 200(%rdi), %xmm8
	movdqu 216(%rdi), %xmm9
	movdqu 232(%rdi), %xmm10
	movdqu 248(%rdi), %xmm11
	movdqu 264(%rdi), %xmm12
	movdqu 280(%rdi), %xmm13
	movdqu 296(%rdi), %xmm14
	movdqu 312(%rdi), %xmm15
	mov -16(%rbp), %rax
	mov 8(%rdi), %rcx
	mov 16(%rdi), %rdx
	mov 24(%rdi), %rsi
	mov 40(%rdi), %r8
	mov 48(%rdi), %r9
	mov 56(%rdi), %r10
	mov 64(%rdi), %r11
	mov 32(%rdi), %rdi
	call *(%rsp)
	push %rdi
	mov -8(%rbp), %rdi
	mov %rax, 0(%rdi)
	mov %rcx, 8(%rdi)
	mov %rdx, 16(%rdi)
	mov %rsi, 24(%rdi)
	pop %rax
	mov %rax, 32(%rdi)
	mov %r8, 40(%rdi)
	mov %r9, 48(%rdi)
	mov %r10, 56(%rdi)
	mov %r11, 64(%rdi)
	movdqu %xmm0, 72(%rdi)
	movdqu %xmm1, 88(%rdi)
	movdqu %xmm2, 104(%rdi)
	movdqu %xmm3, 120(%rdi)
	movdqu %xmm4, 136(%rdi)
	movdqu %xmm5, 152(%rdi)
	movdqu %xmm6, 168(%rdi)
	movdqu %xmm7, 184(%rdi)
	movdqu %xmm8, 200(%rdi)
	movdqu %xmm9, 216(%rdi)
	movdqu %xmm10, 232(%rdi)
	movdqu %xmm11, 248(%rdi)
	movdqu %xmm12, 264(%rdi)
	movdqu %xmm13, 280(%rdi)
	movdqu %xmm14, 296(%rdi)
	movdqu %xmm15, 312(%rdi)
	mov %rbp, %rsp
	pop %rbp
	ret
	.size vutestCallKeeping, .-vutestCallKeeping
)");

// The routines generated beside the entry dispatcher: the wait keeps every
// register a call may destroy; the state copy records the state rax points
// at and destroys only rdx and xmm0..xmm5.
TEST(MicroVuDispatchers, WaitAndStateCopyKeepTheirRegisters)
{
	ensureQvvu();
	constexpr size_t kWords = 9 + 32;
	std::mt19937_64 rng(91);
	for (int unit = 0; unit < 2; unit++)
	{
		MicroVuState& m = microVuState(unit);
		uint64_t in[kWords], out[kWords];
		for (uint64_t& w : in)
			w = rng();
		vutestCallKeeping(in, out, reinterpret_cast<const void*>(m.waitMtvuFunc), nullptr);
		EXPECT_EQ(out[0], 0u) << "wait, unit " << unit << " rax";
		for (size_t i = 1; i < kWords; i++)
			EXPECT_EQ(out[i], in[i]) << "wait, unit " << unit << " word " << i;

		PipelineState s;
		for (size_t i = 0; i < sizeof(s); i++)
			reinterpret_cast<uint8_t*>(&s)[i] = static_cast<uint8_t>(rng());
		for (int wide = 0; wide < 2; wide++)
		{
			if (wide && DetectVectorIsaLevel() < 1)
				continue;
			const uint8_t savedVex = x86Emitter::useVex;
			x86Emitter::useVex = static_cast<uint8_t>(wide);
			resetUnitCode(unit);
			x86Emitter::useVex = savedVex;
			EXPECT_TRUE(compareState(m.lastPipelineState, PipelineState{}));
			vutestCallKeeping(in, out, m.copyPLStateFunc, &s);
			EXPECT_EQ(std::memcmp(&m.lastPipelineState, &s, sizeof(s)), 0) << "unit " << unit << " wide " << wide;
			EXPECT_EQ(out[0], reinterpret_cast<uint64_t>(&s));
			for (size_t i : {1, 3, 4, 5, 6, 7, 8})
				EXPECT_EQ(out[i], in[i]) << "copy, unit " << unit << " word " << i;
			for (size_t i = 9 + 12; i < kWords; i++)
				EXPECT_EQ(out[i], in[i]) << "copy, unit " << unit << " xmm word " << i;
		}
		resetUnitCode(unit);
	}
}

// An XGKICK in the middle of a VU1 program with the run suspended at every
// cycle around it: each suspension records the state the next run starts
// from, the second dispatcher (with no resume address) returns at once and
// leaves everything as it was, and the continued program ends as one
// uninterrupted run and as the interpreters do.
TEST(MicroVuDispatchers, XgkickMidProgramSuspendsAndResumes)
{
	ensureQvvu();
	Program p;
	p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), vuLowerImm15(VU_IADDIU, 1, 0, 0));
	p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 4, 2, 2), vuLowerImm15(VU_IADDIU, 2, 0, 16));
	p.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 5, 4, 1), vuLowerExt(VU_X_XGKICK, 0, 0, 1));
	p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 6, 5, 5), vuLower(VU_SQ, VU_DEST_XYZW, 4, 0, 2));
	p.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 7, 6, 4), vuLowerImm15(VU_IADDIU, 3, 3, 7));
	p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_XGKICK, 0, 0, 2));
	p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 8, 7, 6), vuLower(VU_SQ, VU_DEST_XYZW, 8, 0, 3));
	p.nop(3);
	p.end();
	RandomProgram gen(0x4b1c0u, 1);
	State s = gen.start();
	const uint64_t tags[2] = {3 | (1ull << 15) | (2ull << 58), 2 | (1ull << 15) | (2ull << 58)};
	std::memcpy(&s.data[0], &tags[0], 8);
	std::memcpy(&s.data[16 * 16], &tags[1], 8);

	const Outcome whole = runOn(true, 1, p, s, 0, {3000});
	ASSERT_EQ(whole.packets.size(), 2u);
	EXPECT_EQ(whole.packets[0].size(), 64u);
	EXPECT_EQ(whole.packets[1].size(), 48u);
	EXPECT_EQ(compareOutcomes(runOn(false, 1, p, s, 0, {3000}), whole), "");

	// The runtime's interpreter on registers and data memory.
	RuntimeRig rt(1);
	rt.load(p, s);
	rt.run(s);
	AlternativeRig rec(1, true);
	rec.load(p, s);
	rec.run();
	EXPECT_EQ(describeDifference(rt.read(), rec.read()), "");

	const MicroVuState& m = microVuState(1);
	// Every slice that ends before the program does, the XGKICKs' cycles among them.
	const uint64_t total = whole.file.cycle;
	ASSERT_GT(total, 10u);
	for (uint32_t first = 1; first < total; first++)
	{
		Packets packets;
		AlternativeRig rig(1, true);
		rig.load(p, s);
		QvvuShim::clearInterruptMask();
		vu0Regs->vi[kVuFbrst].u[0] = 0;
		rig.regs().vi[kVuTpc].u[0] = 0;
		vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
		microVU1.Run(first);
		ASSERT_NE(vu0Regs->vi[kVuVpuStat].u[0] & 0x100, 0u) << first;
		PipelineState key;
		if (copyPLState(rig.regs(), false, key))
		{
			EXPECT_TRUE(compareState(m.lastPipelineState, key)) << "after " << first << " cycles";
		}
		const VuRegisterFile before = rig.regs();
		EXPECT_EQ(m.xgResumeAddress, nullptr);
		uint64_t kept[6]{};
		vutestCanaryCall(kCanary, kept, [](uint32_t) { microVU1.StatusHook(); }, 0);
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(kept[i], kCanary[i]) << "register " << i << " through the second dispatcher";
		EXPECT_EQ(compareFiles(before, rig.regs()), "") << "after " << first << " cycles";
		microVU1.Run(3000);
		ASSERT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & 0x100, 0u) << first;
		EXPECT_TRUE(compareState(m.lastPipelineState, PipelineState{})) << "the program ended";
		QvvuShim::XgkickTransfer(vuGifUnit, 0, nullptr, 0, 0);
		Outcome o;
		o.file = rig.regs();
		o.vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
		o.data.assign(rig.data(), rig.data() + unitMemorySize(1));
		o.packets = packets.list;
		o.interrupts = QvvuShim::interruptMask();
		ASSERT_EQ(compareOutcomes(whole, o), "") << "first slice " << first;
		ASSERT_EQ(compareOutcomes(runOn(false, 1, p, s, 0, {first, 3000}), o), "") << "first slice " << first;
	}
}

// A start pair's block list: blocks entered with an empty pipeline form the
// loose chain, the others the exact chain, where a found block moves to the
// front; every block keeps its quick key and stays reachable.
TEST(MicroVuBlockLists, LooseAndExactChains)
{
	ensureQvvu();
	const MicroVuState& m = microVuState(1);
	MicroBlockList list;
	auto exact = [](uint8_t q) {
		PipelineState s{};
		s.fdivEnable = 1;
		s.fdivLatency = q;
		return s;
	};
	PipelineState loose{};
	loose.clamps = 3;
	PipelineState looseRing = loose;
	looseRing.fmacRead = looseRing.fmacWrite = 2;
	uint8_t code[8];
	MicroBlock* a = findOrAddBlock(list, m, exact(7), code);
	MicroBlock* b = findOrAddBlock(list, m, exact(9), code + 1);
	MicroBlock* c = findOrAddBlock(list, m, exact(13), code + 2);
	MicroBlock* l0 = findOrAddBlock(list, m, loose, code + 3);
	MicroBlock* l1 = findOrAddBlock(list, m, looseRing, code + 4);
	EXPECT_EQ(list.exactCount, 3u);
	EXPECT_EQ(list.looseCount, 2u);
	ASSERT_EQ(list.size(), 5u);
	EXPECT_EQ(list.quickKeys[4].key, microBlockQuickKey(looseRing));
	EXPECT_NE(microBlockQuickKey(loose), microBlockQuickKey(looseRing));
	EXPECT_EQ(list.looseHead, l0);
	EXPECT_EQ(list.looseTail, l1);
	EXPECT_EQ(l1->entry, code + 4);

	// The last of the exact chain moves to the front, its predecessor becomes the tail.
	EXPECT_EQ(findBlock(list, m, exact(13)), c);
	EXPECT_EQ(list.exactHead, c);
	EXPECT_EQ(list.exactTail, b);
	MicroBlock* d = findOrAddBlock(list, m, exact(21), code + 5);
	EXPECT_EQ(list.exactTail, d);
	EXPECT_EQ(b->next, d);
	const std::vector<MicroBlock*> order = {c, a, b, d};
	std::vector<MicroBlock*> walked;
	for (MicroBlock* x = list.exactHead; x; x = x->next)
		walked.push_back(x);
	EXPECT_EQ(walked, order);
	for (uint8_t q : {7, 9, 13, 21})
		EXPECT_NE(findBlock(list, m, exact(q)), nullptr) << int(q);
	EXPECT_EQ(findBlock(list, m, exact(8)), nullptr);
	// Loose states are found by their keys, with the whole state compared.
	EXPECT_EQ(findBlock(list, m, loose), l0);
	EXPECT_EQ(findBlock(list, m, looseRing), l1);
	PipelineState otherClamps = loose;
	otherClamps.clamps = 1;
	EXPECT_EQ(findBlock(list, m, otherClamps), nullptr);
	EXPECT_EQ(list.size(), 6u);
}

// Delay slots a block can only start in: the target pair of a branch whose
// delay slot holds another branch plays the second branch's delay slot, and
// a block cut right after a branch leaves its delay slot to the next one.
// Both are compiled as blocks entered in a delay slot that continue at the
// target the register file holds, and match the interpreter.
TEST(MicroVuBranches, BlocksEnteredInADelaySlot)
{
	ensureQvvu();
	const uint32_t add = vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 2);
	auto iadd = [](uint32_t vi, uint32_t n) { return vuLowerImm15(VU_IADDIU, vi, vi, n); };
	struct Case
	{
		const char* name;
		Program program;
		uint32_t delaySlotPc; // a block entered in its delay slot starts here
		uint32_t nestedPc = 0; // and one whose only pair is a branch in a delay slot, when not 0
	};
	std::vector<Case> cases;
	{
		// B to pair 10 with B to pair 20 in its delay slot: pair 10 runs, then 20.
		Program p;
		p.pair(add, iadd(1, 1)).pair(add, iadd(2, 1));
		p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 10 - 3));
		p.pair(add, vuLower(VU_B, 0, 0, 0, 20 - 4)); // delay slot
		p.nop(6);
		p.pair(add, iadd(3, 7)); // pair 10: the second branch's delay slot
		p.nop(9);
		p.pair(add, iadd(4, 9)); // pair 20
		cases.push_back({"branch in a delay slot", p.end(), 10 * 8, 3 * 8});
	}
	{
		// The same with JR in the delay slot and a loop around it.
		Program p;
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 20));
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 6, 0, 3)); // pair 1: loop
		p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 10 - 3));
		p.pair(add, vuLower(VU_JR, 0, 0, 5, 0)); // delay slot
		p.nop(6);
		p.pair(add, iadd(3, 7)); // pair 10
		p.nop(9);
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 7, 7, 1)); // pair 20
		p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 8, 7, 3));
		p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 8, 0, 1 - 23));
		p.nop();
		cases.push_back({"jump in a delay slot", p.end(), 10 * 8, 3 * 8});
	}
	{
		// BAL in the delay slot links past the first target; a conditional
		// branch there that is not taken leaves the first branch alone.
		for (const uint32_t inner : {vuLower(VU_BAL, 0, 15, 0, 20 - 4), vuLower(VU_IBNE, 0, 0, 0, 20 - 4)})
		{
			Program p;
			p.pair(add, iadd(1, 1)).pair(add, iadd(2, 1));
			p.pair(VU_UPPER_NOP, vuLower(VU_IBEQ, 0, 0, 0, 10 - 3));
			p.pair(add, inner); // delay slot
			p.nop(6);
			p.pair(add, iadd(3, 7)); // pair 10
			p.nop(9);
			p.pair(add, iadd(4, 9)); // pair 20
			cases.push_back({"link or condition in a delay slot", p.end(), 0, 3 * 8});
		}
	}
	{
		// A straight run whose 32nd pair is a branch: the block ends before its delay slot.
		Program p;
		for (int i = 0; i < 31; i++)
			p.pair(i % 3 ? VU_UPPER_NOP : add, iadd(1 + i % 5, 1));
		p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 40 - 32));
		p.pair(add, iadd(9, 2)); // pair 32: the delay slot
		p.nop(7);
		p.pair(add, iadd(10, 3)); // pair 40
		cases.push_back({"cut before a delay slot", p.end(), 32 * 8});
	}
	for (const Case& c : cases)
		for (int unit : {0, 1})
		{
			RandomProgram gen(0xde1a0u + static_cast<uint32_t>(unit), unit);
			const State s = gen.start();
			const Outcome a = runOn(false, unit, c.program, s, 0, {3000});
			for (int pass = 0; pass < 2; pass++)
			{
				const Outcome b = runOn(true, unit, c.program, s, 0, {3000});
				ASSERT_EQ(compareOutcomes(a, b), "") << c.name << " unit " << unit << " pass " << pass << "\n"
													 << listing(c.program);
			}
			const MicroProgram* program = microVuState(unit).quickLookup[0].program;
			ASSERT_NE(program, nullptr);
			for (const uint32_t pc : {c.delaySlotPc, c.nestedPc})
			{
				if (!pc)
					continue;
				const MicroBlockList* list = program->blocksByPc[pc / 8].get();
				ASSERT_NE(list, nullptr) << c.name << " unit " << unit << " pc " << pc;
				bool compiled = false;
				for (const MicroBlockList::QuickKey& q : list->quickKeys)
					compiled = compiled || (q.block->entryState.delaySlotEntry && q.block->entry);
				EXPECT_TRUE(compiled) << c.name << " unit " << unit << " pc " << pc;
			}
		}
}

// A subroutine called from three places returns through JR to each of them:
// its block keeps one jump-cache entry per return address, and the runs
// match the interpreter.
TEST(MicroVuBranches, JumpCacheKeepsEveryTarget)
{
	ensureQvvu();
	const uint32_t add = vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 2);
	Program p;
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 30));
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 7, 0, 3));
	for (uint32_t vi : {1, 2, 3}) // pairs 2, 5, 8: calls returning to 4, 7, 10
	{
		p.pair(VU_UPPER_NOP, vuLower(VU_JALR, 0, 15, 5, 0));
		p.nop();
		p.pair(add, vuLowerImm15(VU_IADDIU, vi, vi, 1));
	}
	p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 7, 7, 1)); // pair 11
	p.nop();
	p.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 7, 2 - 14));
	p.nop();
	p.end(); // pairs 15, 16
	while (p.words.size() < 30 * 2)
		p.nop();
	p.pair(add, vuLowerImm15(VU_IADDIU, 4, 4, 1)); // pair 30: the subroutine
	p.pair(VU_UPPER_NOP, vuLower(VU_JR, 0, 0, 15, 0));
	p.nop();
	for (int unit : {0, 1})
	{
		RandomProgram gen(0x1c0u + static_cast<uint32_t>(unit), unit);
		const State s = gen.start();
		const Outcome a = runOn(false, unit, p, s, 0, {3000});
		for (int pass = 0; pass < 2; pass++)
		{
			const Outcome b = runOn(true, unit, p, s, 0, {3000});
			ASSERT_EQ(compareOutcomes(a, b), "") << "unit " << unit << " pass " << pass << "\n" << listing(p);
		}
		EXPECT_EQ(a.file.vi[4].u[0], (s.vi[4] + 9) & 0xffff);
		const MicroProgram* program = microVuState(unit).quickLookup[0].program;
		ASSERT_NE(program, nullptr);
		ASSERT_NE(program->blocksByPc[30], nullptr);
		// The subroutine is entered with different pipeline states, a block for each.
		std::vector<uint32_t> targets;
		for (const MicroBlockList::QuickKey& q : program->blocksByPc[30]->quickKeys)
			for (uint32_t i = 0; q.block->jumpCache && i < unitMemorySize(unit) / 8; i++)
				if (q.block->jumpCache[i])
					targets.push_back(i);
		std::sort(targets.begin(), targets.end());
		targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
		EXPECT_EQ(targets, (std::vector<uint32_t>{4, 7, 10})) << "unit " << unit;
		size_t most = 0;
		for (const MicroBlockList::QuickKey& q : program->blocksByPc[30]->quickKeys)
		{
			size_t n = 0;
			for (uint32_t i = 0; q.block->jumpCache && i < unitMemorySize(unit) / 8; i++)
				n += q.block->jumpCache[i] != nullptr;
			most = std::max(most, n);
		}
		EXPECT_GE(most, 2u) << "one block returns to more than one place";
	}
}

// The limit is reached when the code ends exactly at it: the next compile
// resets the unit; code ending one byte below it compiles on.
TEST(MicroVuCacheLimit, CodeEndingAtTheLimitResets)
{
	ensureQvvu();
	MicroVuState& m = microVuState(1);
	uint8_t* const savedEnd = m.codeCacheEnd;
	for (const int below : {0, 1})
	{
		// Some code in the cache first: a fresh cache always compiles.
		AlternativeRig rec(1, true);
		State s;
		rec.load(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end(), s);
		rec.run();
		microVuSetCacheEnd(1, m.codeCursor + below);
		const uint64_t resets = m.cacheResets;
		rec.load(Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x802)).end(), s); // new code
		rec.run();
		EXPECT_EQ(rec.regs().vi[1].u[0], 0x802u);
		EXPECT_EQ(m.cacheResets, resets + (below ? 0 : 1)) << "code ending " << below << " bytes below the limit";
		microVuSetCacheEnd(1, savedEnd);
	}
}

// With the I-bit option the lower words of I-bit pairs stay out of a
// program's ranges and are read when the code runs: new I values reuse the
// program and give the interpreter's results. Without it they make a new one.
TEST(MicroVuProgramCache, IBitValuesOutsideTheRanges)
{
	ensureQvvu();
	const uint8_t savedHack = vuConfig.iBitHack;
	auto build = [](float a, float b) {
		Program p;
		p.pair(vuUpper(VU_ADDi, VU_DEST_XYZW, 0, 1, 2) | VU_I_BIT, bitsOf(a));
		p.pair(vuUpper(VU_MULi, VU_DEST_XYZW, 0, 2, 3) | VU_I_BIT, bitsOf(b));
		p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 4, 3, 2), vuLowerImm15(VU_IADDIU, 1, 0, 5));
		return p.end();
	};
	for (const uint8_t hack : {1, 0})
	{
		vuConfig.iBitHack = hack;
		microVU1.Reset();
		const MicroVuState& m = microVuState(1);
		RandomProgram gen(0x1b17u, 1);
		const State s = gen.start();
		for (const auto& [a, b] : {std::pair{2.5f, -0.5f}, std::pair{7.0f, 3.25f}, std::pair{2.5f, -0.5f}})
		{
			const Program p = build(a, b);
			const Outcome want = runOn(false, 1, p, s, 0, {3000});
			ASSERT_EQ(compareOutcomes(want, runOn(true, 1, p, s, 0, {3000})), "") << "iBitHack " << int(hack);
			EXPECT_EQ(want.file.vi[kVuI].u[0], bitsOf(b));
		}
		// One program for all three with the option, two without (the third returns to the first).
		EXPECT_EQ(m.programCount, hack ? 1u : 2u);
		if (!hack)
			continue;
		for (const auto& [start, end] : m.programLists[0].front()->ranges)
			for (const int32_t lower : {0, 8})
				EXPECT_TRUE(lower + 4 <= start || lower >= end) << "[" << start << ", " << end << ")";
	}
	vuConfig.iBitHack = savedHack;
	microVU1.Reset();
}

// With the I-bit option the immediates of LQ, SQ, ILW, ISW, IADDIU, ISUBIU
// and IADDI are read when the code runs: rewriting only them reuses the
// program and gives the interpreter's results (VU0's window included).
// Without the option new immediates make a new program.
TEST(MicroVuProgramCache, ImmediatesReadAtRunTime)
{
	ensureQvvu();
	const uint8_t savedHack = vuConfig.iBitHack;
	struct Case
	{
		const char* name;
		uint32_t (*lower)(uint32_t imm);
		uint32_t imms[3];
		uint32_t windowImm; // VU0: an immediate whose address falls in the window, or 0
	};
	const Case cases[] = {
		{"LQ", [](uint32_t v) { return vuLower(VU_LQ, VU_DEST_XYZW, 4, 2, static_cast<int>(v)); }, {5, 0x7f3, 5}, 0x401},
		{"SQ", [](uint32_t v) { return vuLower(VU_SQ, VU_DEST_X | VU_DEST_Z, 2, 3, static_cast<int>(v)); }, {5, 0x7f3, 5}, 0x402},
		{"ILW", [](uint32_t v) { return vuLower(VU_ILW, VU_DEST_Y, 4, 2, static_cast<int>(v)); }, {5, 0x7f3, 5}, 0x401},
		{"ISW", [](uint32_t v) { return vuLower(VU_ISW, VU_DEST_X | VU_DEST_W, 3, 2, static_cast<int>(v)); }, {5, 0x7f3, 5}, 0x402},
		{"IADDIU", [](uint32_t v) { return vuLowerImm15(VU_IADDIU, 4, 2, v); }, {5, 0x7ff, 5}, 0},
		{"ISUBIU", [](uint32_t v) { return vuLowerImm15(VU_ISUBIU, 4, 2, v); }, {5, 0x7ff, 5}, 0},
		{"IADDI", [](uint32_t v) { return vuLowerInt(VU_IADDI, 4, 2, v); }, {5, 0x19, 5}, 0},
	};
	for (const uint8_t hack : {1, 0})
		for (const int unit : {0, 1})
			for (const Case& c : cases)
			{
				vuConfig.iBitHack = hack;
				microVU0.Reset();
				microVU1.Reset();
				const MicroVuState& m = microVuState(unit);
				RandomProgram gen(0x1a1au + static_cast<uint32_t>(unit), unit);
				const State s = gen.start();
				std::vector<uint32_t> imms(std::begin(c.imms), std::end(c.imms));
				if (unit == 0 && c.windowImm)
					imms.insert(imms.begin() + 2, c.windowImm);
				for (const uint32_t imm : imms)
				{
					// The op in a block of its own and in a loop that runs it twice, VI2 its base.
					Program p;
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 3));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 2));
					p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 1, 3, 3), c.lower(imm));
					p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 5, 5, 1));
					p.pair(VU_UPPER_NOP, vuLowerImm12(VU_IBNE, 0, 5, static_cast<uint32_t>(-3) & 0x7ff));
					p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 6, 4, 4));
					const Program done = p.end();
					const Outcome want = runOn(false, unit, done, s, 0, {3000});
					ASSERT_EQ(compareOutcomes(want, runOn(true, unit, done, s, 0, {3000})), "")
						<< c.name << " unit " << unit << " immediate 0x" << std::hex << imm << " iBitHack " << int(hack);
				}
				// The return to the first immediate finds the program made for it.
				EXPECT_EQ(m.programCount, hack ? 1u : imms.size() - 1) << c.name << " unit " << unit;
			}
	vuConfig.iBitHack = savedHack;
	microVU0.Reset();
	microVU1.Reset();
}

// The first two bytes of those words also hold the base register (and
// IADDI's function bits): rewriting them makes a new program, while
// rewriting only the immediate still reuses the one made.
TEST(MicroVuProgramCache, RegisterBitsBesideRunTimeImmediatesAreChecked)
{
	ensureQvvu();
	const uint8_t savedHack = vuConfig.iBitHack;
	vuConfig.iBitHack = 1;
	struct Case
	{
		const char* name;
		uint32_t (*lower)(uint32_t is, uint32_t imm);
		uint32_t other; // a word differing only in the function bits of byte 0, or 0
	};
	const Case cases[] = {
		{"LQ", [](uint32_t is, uint32_t v) { return vuLower(VU_LQ, VU_DEST_XYZW, 4, is, static_cast<int>(v)); }, 0},
		{"SQ", [](uint32_t is, uint32_t v) { return vuLower(VU_SQ, VU_DEST_X | VU_DEST_Z, 3, is, static_cast<int>(v)); }, 0},
		{"ILW", [](uint32_t is, uint32_t v) { return vuLower(VU_ILW, VU_DEST_Y, 4, is, static_cast<int>(v)); }, 0},
		{"ISW", [](uint32_t is, uint32_t v) { return vuLower(VU_ISW, VU_DEST_X | VU_DEST_W, 3, is, static_cast<int>(v)); }, 0},
		{"IADDIU", [](uint32_t is, uint32_t v) { return vuLowerImm15(VU_IADDIU, 4, is, v); }, 0},
		{"ISUBIU", [](uint32_t is, uint32_t v) { return vuLowerImm15(VU_ISUBIU, 4, is, v); }, 0},
		{"IADDI", [](uint32_t is, uint32_t v) { return vuLowerInt(VU_IADDI, 4, is, v); }, vuLowerInt(VU_IADD, 4, 2, 5)},
	};
	struct Step
	{
		uint32_t is, imm, programs;
	};
	// The base register 2 holds 3, register 5 counts the loop down from 2.
	const Step steps[] = {{2, 5, 1}, {2, 7, 1}, {5, 5, 2}, {5, 9, 2}, {2, 5, 2}};
	for (const int unit : {0, 1})
		for (const Case& c : cases)
		{
			microVU0.Reset();
			microVU1.Reset();
			const MicroVuState& m = microVuState(unit);
			RandomProgram gen(0x2b2bu + static_cast<uint32_t>(unit), unit);
			const State s = gen.start();
			std::vector<std::pair<uint32_t, uint32_t>> words; // lower word, programs after it
			for (const Step& st : steps)
				words.emplace_back(c.lower(st.is, st.imm), st.programs);
			if (c.other)
				words.emplace_back(c.other, 3);
			for (size_t k = 0; k < words.size(); k++)
			{
				Program p;
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 2, 0, 3));
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 5, 0, 2));
				p.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 1, 3, 3), words[k].first);
				p.pair(VU_UPPER_NOP, vuLowerImm15(VU_ISUBIU, 5, 5, 1));
				p.pair(VU_UPPER_NOP, vuLowerImm12(VU_IBNE, 0, 5, static_cast<uint32_t>(-3) & 0x7ff));
				p.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 6, 4, 4));
				const Program done = p.end();
				const Outcome want = runOn(false, unit, done, s, 0, {3000});
				ASSERT_EQ(compareOutcomes(want, runOn(true, unit, done, s, 0, {3000})), "")
					<< c.name << " unit " << unit << " word 0x" << std::hex << words[k].first;
				EXPECT_EQ(m.programCount, words[k].second)
					<< c.name << " unit " << unit << " word 0x" << std::hex << words[k].first;
				if (unit == 1 && k == 2)
				{
					// The program made for base register 2 sees the rewritten word.
					ProgramCheck check;
					ASSERT_TRUE(checkVu1Program(0, 1, check));
					EXPECT_EQ(check.firstDiffWord, 4u) << c.name;
					EXPECT_EQ(check.memoryWord, words[k].first) << c.name;
				}
			}
		}
	vuConfig.iBitHack = savedHack;
	microVU0.Reset();
	microVU1.Reset();
}

// The series of ESIN and the EATAN forms at the inputs where the C
// library's powers and their products part (sine arguments of 4 and more go
// to the handler), and at the edges of the operand rule, with the operand
// clamp on and off.
TEST(MicroVuNative, SeriesMatchTheInterpreterAtTheirHardInputs)
{
	ensureQvvu();
	const uint32_t inputs[] = {0x40800000u, 0xc0800000u, 0x41000000u, 0x40a2b9a4u, 0xc0a2acadu, 0x407fffffu, 0x3f800000u,
		0xbf7fffffu, 0x40000000u, 0x3f000000u, 0x7f7fffffu, 0x00400000u, 0x80000000u, 0x7f800000u, 0xffc00000u,
		0x3fc90fdbu, 0x447a0000u};
	const uint32_t ops[] = {vuLowerScalar(VU_X_ESIN, 1, 0, 0, 0), vuLowerScalar(VU_X_ESIN, 1, 3, 0, 0),
		vuLowerScalar(VU_X_EATAN, 1, 1, 0, 0), vuLowerExt(VU_X_EATANxy, 0, 0, 1), vuLowerExt(VU_X_EATANxz, 0, 0, 1)};
	const size_t n = sizeof(inputs) / 4;
	for (uint32_t lower : ops)
		for (int clamp = 0; clamp < 2; clamp++)
			for (size_t k = 0; k < n; k++)
			{
				setClampLevel(clamp);
				Program p;
				p.pair(VU_UPPER_NOP, lower);
				p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_WAITP, 0, 0, 0));
				p.pair(VU_UPPER_NOP, vuLowerExt(VU_X_MFP, VU_DEST_XYZW, 6, 0));
				p.end();
				State s;
				s.data.resize(unitMemorySize(1));
				// x, y and z differ so that the pair forms meet each input as numerator and denominator.
				s.vf[1][0] = inputs[k];
				s.vf[1][1] = inputs[(k + 1) % n];
				s.vf[1][2] = inputs[(k + 5) % n];
				s.vf[1][3] = inputs[k];
				const Outcome want = runOn(false, 1, p, s, 0, {1000});
				const Outcome got = runOn(true, 1, p, s, 0, {1000});
				ASSERT_EQ(compareOutcomes(want, got), "")
					<< std::hex << "lower " << lower << " input " << inputs[k] << " clamp " << clamp;
				const MicroVuState& u = microVuState(1);
				const MicroBlock* block = compiledAtStart(u);
				ASSERT_NE(block, nullptr);
				const auto op = reinterpret_cast<const uint8_t*>(block->pairs[0].lowerOp);
				EXPECT_TRUE(op >= u.codeCacheStart && op < u.codeCursor) << std::hex << "lower " << lower;
			}
	setClampLevel(1);
}

// VU0's window onto VU1's registers keeps the held registers across its
// call of the VIF1 worker's sync, in a cache that was reset and refilled
// between two compiles of the same program.
TEST(MicroVuNative, Vu0WindowAcrossCacheResets)
{
	ensureQvvu();
	Program window;
	window.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), vuLowerImm15(VU_IADDIU, 1, 0, 0x401));
	window.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 3, 1, 4), vuLowerImm15(VU_IADDIU, 2, 0, 7));
	window.pair(VU_UPPER_NOP, vuLower(VU_SQ, VU_DEST_XYZW, 1, 3, 0));
	window.pair(vuUpper(VU_SUB, VU_DEST_XYZW, 4, 3, 5), vuLower(VU_LQ, VU_DEST_Y | VU_DEST_Z, 1, 6, 0));
	window.pair(VU_UPPER_NOP, vuLower(VU_ISW, VU_DEST_W, 2, 1, 0x20));
	window.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 5, 4, 7), vuLower(VU_ILW, VU_DEST_W, 8, 1, 0x20));
	window.pair(VU_UPPER_NOP, vuLowerInt(VU_IADD, 8, 2, 9));
	window.end();
	RandomProgram gen(0x7e5e7u, 0);
	const State s = gen.start();
	const Outcome want = runOn(false, 0, window, s, 0, {1000});
	for (int round = 0; round < 3; round++)
	{
		const Outcome got = runOn(true, 0, window, s, 0, {1000});
		ASSERT_EQ(compareOutcomes(want, got), "") << "round " << round;
		microVU0.Reset();
		// Other code where the first compile left its own.
		for (uint32_t n = 0; n < 4; n++)
		{
			RandomProgram other(0x7e5f0u + n + 4 * static_cast<uint32_t>(round), 0);
			const Program p = other.build(40);
			const State t = other.start();
			ASSERT_EQ(compareOutcomes(runOn(false, 0, p, t, 0, {3000}), runOn(true, 0, p, t, 0, {3000})), "");
		}
	}
}

// Calls of the unit interrupt (QvvuShim::RaiseInterrupt, wrapped by its
// linker name), with the raising unit's TPC at each call.
extern "C" void __real__ZN8QvvuShim14RaiseInterruptEj(uint32_t number);
namespace
{
	std::vector<std::pair<uint32_t, uint32_t>> g_raised; // number, TPC
}
extern "C" void __wrap__ZN8QvvuShim14RaiseInterruptEj(uint32_t number)
{
	const VuRegisterFile* r = number == 6 ? vu0Regs : number == 7 ? vu1Regs : nullptr;
	g_raised.emplace_back(number, r ? r->vi[kVuTpc].u[0] : 0u);
	__real__ZN8QvvuShim14RaiseInterruptEj(number);
}

// A D or T stop with its enable set raises the unit's interrupt once. The
// recompiler leaves it as a request that Run raises when the run is over
// (TPC back in pairs, the request cleared), also for a stop its dispatcher
// steps; the interpreter raises it in the step (TPC still in bytes).
TEST(MicroVuStops, InterruptRaisedOnceAfterTheRun)
{
	ensureQvvu();
	struct Case
	{
		const char* name;
		Program program;
		std::vector<uint32_t> budgets;
		uint32_t stopPair; // TPC after the stop, in pairs
	};
	for (int unit : {0, 1})
		for (uint32_t bit : {VU_D_BIT, VU_T_BIT})
		{
			std::vector<Case> cases;
			Program inBlock;
			inBlock.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 3), VU_LOWER_NOP).pair(VU_UPPER_NOP | bit, VU_LOWER_NOP);
			inBlock.nop(3).end();
			cases.push_back({"in a block", inBlock, {3000}, 2});
			// Cut between an E bit and its delay slot: the dispatcher steps the stop.
			Program stepped;
			stepped.pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP).pair(VU_UPPER_NOP | bit, VU_LOWER_NOP).nop(3);
			cases.push_back({"stepped", stepped, {1, 3000}, 2});
			for (const Case& c : cases)
				for (bool recompiler : {true, false})
				{
					AlternativeRig rig(unit, recompiler);
					RandomProgram gen(0x1e70u, unit);
					rig.load(c.program, gen.start());
					QvvuShim::clearInterruptMask();
					vu0Regs->vi[kVuFbrst].u[0] = 0xc0c;
					rig.regs().vi[kVuTpc].u[0] = 0;
					vu0Regs->vi[kVuVpuStat].u[0] |= unit == 0 ? 0x1u : 0x100u;
					g_raised.clear();
					const uint64_t stepped = microVuState(unit).pairsStepped;
					for (uint32_t budget : c.budgets)
						rig.cpu().Run(budget);
					const std::string what = std::string(c.name) + (recompiler ? " recompiler" : " interpreter") +
						" unit " + std::to_string(unit) + (bit == VU_D_BIT ? " D" : " T");
					const uint32_t number = unit == 0 ? 6 : 7;
					ASSERT_EQ(g_raised.size(), 1u) << what;
					EXPECT_EQ(g_raised[0].first, number) << what;
					EXPECT_EQ(g_raised[0].second, recompiler ? c.stopPair : c.stopPair * 8) << what;
					EXPECT_EQ(QvvuShim::interruptMask(), 1u << number) << what;
					EXPECT_EQ(rig.regs().runFlags & 4, 0u) << what;
					EXPECT_EQ(rig.regs().vi[kVuTpc].u[0], c.stopPair) << what;
					const uint32_t stop = (bit == VU_D_BIT ? 0x2u : 0x4u) << (unit == 0 ? 0 : 8);
					EXPECT_EQ(vu0Regs->vi[kVuVpuStat].u[0] & (unit == 0 ? 0xffu : 0xff00u), stop) << what;
					if (recompiler)
					{
						EXPECT_EQ(microVuState(unit).pairsStepped - stepped, std::string(c.name) == "stepped" ? 2u : 0u)
							<< what;
					}
				}
		}
	g_raised.clear();
}

// Branches in a branch's delay slot, D and T bits beside E and M bits, in an
// E bit's delay slot and in a branch's: whole runs match the interpreter
// without a pair through the interpreter's step, and so do runs stopped at
// every cycle and continued, each stop recording the state the register
// file holds.
TEST(MicroVuCorpus, NestedBranchesAndStopsAtEveryCycle)
{
	ensureQvvu();
	struct Case
	{
		std::string name;
		int unit;
		Program program;
		uint32_t fbrst;
	};
	const uint32_t add = vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 2);
	auto iadd = [](uint32_t vi, uint32_t n) { return vuLowerImm15(VU_IADDIU, vi, vi, n); };
	std::vector<Case> cases;
	// Outer branches to pair 10 from pair 2, inner ones to pair 20 from pair 3:
	// B, taken and untaken conditionals, JR (VI5 = 10) and the links.
	const std::pair<const char*, uint32_t> outer[] = {{"B", vuLower(VU_B, 0, 0, 0, 10 - 3)},
		{"IBEQ", vuLower(VU_IBEQ, 0, 0, 0, 10 - 3)}, {"IBNE", vuLower(VU_IBNE, 0, 0, 0, 10 - 3)},
		{"JR", vuLower(VU_JR, 0, 0, 5, 0)}, {"BAL", vuLower(VU_BAL, 0, 14, 0, 10 - 3)}};
	const std::pair<const char*, uint32_t> inner[] = {{"B", vuLower(VU_B, 0, 0, 0, 20 - 4)},
		{"BAL", vuLower(VU_BAL, 0, 15, 0, 20 - 4)}, {"JR", vuLower(VU_JR, 0, 0, 6, 0)},
		{"JALR", vuLower(VU_JALR, 0, 15, 6, 0)}, {"JALR self", vuLower(VU_JALR, 0, 6, 6, 0)},
		{"IBEQ", vuLower(VU_IBEQ, 0, 0, 0, 20 - 4)}, {"IBNE", vuLower(VU_IBNE, 0, 0, 0, 20 - 4)},
		{"IBLTZ", vuLower(VU_IBLTZ, 0, 0, 7, 20 - 4)}};
	for (const auto& [outerName, o] : outer)
		for (const auto& [innerName, n] : inner)
			for (int unit : {0, 1})
			{
				Program p;
				p.pair(add, vuLowerImm15(VU_IADDIU, 5, 0, 10)).pair(add, vuLowerImm15(VU_IADDIU, 6, 0, 20));
				p.pair(VU_UPPER_NOP, o);
				p.pair(add, n); // delay slot
				p.pair(add, iadd(1, 1)).nop(5);
				p.pair(add, iadd(3, 7)); // pair 10
				p.pair(add, iadd(4, 1)).end().nop(6);
				p.pair(add, iadd(8, 9)); // pair 20
				p.end();
				cases.push_back({std::string("nested ") + outerName + "/" + innerName, unit, p, 0});
			}
	for (int unit : {0, 1})
	{
		// Three branches in a row; then a branch whose target's pair is a branch too.
		Program p;
		p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, 10 - 1));
		p.pair(add, vuLower(VU_B, 0, 0, 0, 20 - 2));
		p.pair(add, vuLower(VU_B, 0, 0, 0, 30 - 3));
		p.end().nop(5);
		p.pair(add, vuLower(VU_IBEQ, 0, 0, 0, 25 - 11)); // pair 10
		p.end().nop(7);
		p.pair(add, iadd(2, 3)).end().nop(2); // pair 20
		p.pair(add, iadd(3, 3)).end(); // pair 25
		p.nop(2);
		p.pair(add, iadd(4, 3)).end(); // pair 30
		cases.push_back({"three branches", unit, p, 0});
	}
	for (uint32_t bit : {VU_D_BIT, VU_T_BIT})
		for (uint32_t fbrst : {0u, 0xc0cu})
			for (int unit : {0, 1})
			{
				const uint32_t mul = vuUpper(VU_MUL, VU_DEST_XYZW, 4, 2, 2);
				static constexpr const char* kWhere[] = {"beside E", "beside M", "in an E delay slot",
					"in a branch delay slot", "on a nested branch"};
				for (int where = 0; where < 5; where++)
				{
					Program p;
					p.pair(add, vuLowerScalar(VU_X_DIV, 1, 0, 2, 1));
					switch (where)
					{
						case 0: p.pair(mul | bit | VU_E_BIT, iadd(2, 2)); break;
						case 1: p.pair(mul | bit | VU_M_BIT, iadd(2, 2)); break;
						case 2: p.pair(mul | VU_E_BIT, iadd(2, 2)).pair(VU_UPPER_NOP | bit, iadd(3, 3)); break;
						case 3: p.pair(mul, vuLower(VU_IBEQ, 0, 0, 0, 5)).pair(VU_UPPER_NOP | bit, iadd(3, 3)); break;
						default:
							p.pair(mul, vuLower(VU_B, 0, 0, 0, 5)).pair(VU_UPPER_NOP | bit, vuLower(VU_B, 0, 0, 0, 5));
							break;
					}
					p.pair(VU_UPPER_NOP, iadd(4, 4)).pair(VU_UPPER_NOP, iadd(5, 5)).end();
					p.pair(VU_UPPER_NOP, iadd(6, 6)).end(); // pair 7 or 8: the targets
					p.pair(VU_UPPER_NOP, iadd(7, 7)).end();
					cases.push_back({std::string(bit == VU_D_BIT ? "D " : "T ") + kWhere[where], unit, p, fbrst});
				}
			}
	for (size_t k = 0; k < cases.size(); k++)
	{
		const Case& c = cases[k];
		RandomProgram gen(0x5e570u + static_cast<uint32_t>(k), c.unit);
		State s = gen.start();
		s.vi[7] = 0x8000; // IBLTZ takes it
		const MicroVuState& m = microVuState(c.unit);
		const Outcome whole = runOn(false, c.unit, c.program, s, c.fbrst, {3000, 3000});
		for (int pass = 0; pass < 2; pass++)
		{
			const uint64_t stepped = m.pairsStepped;
			const Outcome b = runOn(true, c.unit, c.program, s, c.fbrst, {3000, 3000});
			ASSERT_EQ(compareOutcomes(whole, b), "") << c.name << " unit " << c.unit << " pass " << pass << "\n"
													 << listing(c.program);
			EXPECT_EQ(m.pairsStepped, stepped) << c.name << " unit " << c.unit << ": pairs through the step";
		}
		// No block end carries a VI15 constant on, so no block is entered with one.
		const MicroProgram* program = m.quickLookup[0].program;
		ASSERT_NE(program, nullptr);
		for (const auto& list : program->blocksByPc)
			for (size_t q = 0; list && q < list->quickKeys.size(); q++)
			{
				const MicroBlock& block = *list->quickKeys[q].block;
				EXPECT_EQ(block.entryState.vi15ConstValid | block.entryState.vi15Const, 0) << c.name;
				for (const MicroBlockExit& e : block.exits)
					EXPECT_EQ(e.state.vi15ConstValid | e.state.vi15Const, 0) << c.name;
			}
		EXPECT_EQ(m.viConstants[15].valid, 0) << c.name;
		ASSERT_LT(whole.file.cycle, 200u) << c.name;
		for (uint32_t first = 1; first < whole.file.cycle; first++)
		{
			const Outcome a = runOn(false, c.unit, c.program, s, c.fbrst, {first, 3000, 3000});
			Packets packets;
			AlternativeRig rig(c.unit, true);
			rig.load(c.program, s);
			if (c.unit == 0)
				for (int r = 1; r < 32; r++)
				{
					std::memcpy(vu1Regs->vf[r].u, s.vf[32 - r], 16);
					if (r < 16)
						vu1Regs->vi[r].u[0] = s.vi[16 - r];
				}
			QvvuShim::clearInterruptMask();
			vu0Regs->vi[kVuFbrst].u[0] = c.fbrst;
			rig.regs().vi[kVuTpc].u[0] = 0;
			const uint32_t busy = c.unit == 0 ? 0x1u : 0x100u;
			vu0Regs->vi[kVuVpuStat].u[0] |= busy;
			rig.cpu().Run(first);
			PipelineState key;
			// The state the next run starts with (VU0's M bit cleared), recorded by the stop.
			VuRegisterFile next = rig.regs();
			next.runFlags &= ~2u;
			if ((vu0Regs->vi[kVuVpuStat].u[0] & busy) && copyPLState(next, c.unit == 0, key))
			{
				EXPECT_TRUE(compareState(m.lastPipelineState, key)) << c.name << " after " << first << " cycles";
			}
			for (int i = 0; i < 2 && (vu0Regs->vi[kVuVpuStat].u[0] & busy); i++)
				rig.cpu().Run(3000);
			QvvuShim::XgkickTransfer(vuGifUnit, 0, nullptr, 0, 0);
			Outcome o;
			o.file = rig.regs();
			o.vpuStat = vu0Regs->vi[kVuVpuStat].u[0];
			o.data.assign(rig.data(), rig.data() + unitMemorySize(c.unit));
			o.packets = packets.list;
			o.interrupts = QvvuShim::interruptMask();
			if (c.unit == 0)
				o.window.assign(reinterpret_cast<uint8_t*>(vu1Regs->vf), reinterpret_cast<uint8_t*>(vu1Regs->vf) + 0x400);
			ASSERT_EQ(compareOutcomes(a, o), "") << c.name << " unit " << c.unit << " first slice " << first << "\n"
												 << listing(c.program);
		}
	}
}
