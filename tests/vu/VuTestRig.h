// Runs one micro program on the runtime's interpreter or on the alternative
// interpreter's back ends from the same starting state, and reads back the
// architectural state for comparison.
#pragma once

#include "runtime/VuMicroInterpreter.h"
#include "shim/QvvuShim.h"
#include "vu/InterpVU.h"
#include "vu/MicroVU.h"
#include "vu/Qvvu.h"
#include "vu/VuRegisterFile.h"
#include "VuEncoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

namespace vutest
{
	// Copies the bits unchanged, so 1.0f becomes 0x3f800000. Comparing bits tells -0 from +0 and
	// lets a NaN equal itself, which comparing floats would not.
	inline uint32_t bitsOf(float f)
	{
		uint32_t u;
		std::memcpy(&u, &f, 4);
		return u;
	}
	inline float floatOf(uint32_t u)
	{
		float f;
		std::memcpy(&f, &u, 4);
		return f;
	}

	struct Program
	{
		std::vector<uint32_t> words; // lower, upper per pair
		// The arguments come upper first, but memory holds the lower word first. Each call adds
		// eight bytes, so a pair's index times eight is its byte address.
		Program& pair(uint32_t upper, uint32_t lower)
		{
			words.push_back(lower);
			words.push_back(upper);
			return *this;
		}
		Program& nop(int count = 1)
		{
			for (int i = 0; i < count; i++)
				pair(VU_UPPER_NOP, VU_LOWER_NOP);
			return *this;
		}
		// The last pair ends the program after its delay slot.
		Program& end()
		{
			pair(VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP);
			return nop();
		}
	};

	// Registers are held as raw bits so that both rigs can be loaded from and compared with the
	// same values. An empty data vector stands for data memory full of zeros when loaded.
	struct State
	{
		uint32_t vf[32][4]{};
		uint32_t vi[16]{};
		uint32_t acc[4]{};
		uint32_t q = 0x3f800000, p = 0, r = 0x3f800000, i = 0;
		uint32_t mac = 0, clip = 0, status = 0;
		uint32_t top = 0, itop = 0;
		std::vector<uint8_t> data;
		uint64_t cycle = 0;
		uint32_t pc = 0; // where the unit stopped, in pairs

		// VF0 is the constant register 0, 0, 0, 1, so even a default state has to carry 1.0 in its
		// w lane.
		State() { vf[0][3] = 0x3f800000; }
	};

	// Returns one line per difference, or an empty string when there is none. The cycle, pc, top
	// and itop members are not compared.
	inline std::string describeDifference(const State& a, const State& b)
	{
		std::string out;
		char line[160];
		for (int r = 0; r < 32; r++)
			for (int l = 0; l < 4; l++)
				if (a.vf[r][l] != b.vf[r][l])
				{
					std::snprintf(line, sizeof(line), "VF%d.%c %08x != %08x\n", r, "xyzw"[l], a.vf[r][l], b.vf[r][l]);
					out += line;
				}
		// VI0 is skipped, and only the low sixteen bits of the others count.
		for (int r = 1; r < 16; r++)
			if ((a.vi[r] & 0xffff) != (b.vi[r] & 0xffff))
			{
				std::snprintf(line, sizeof(line), "VI%d %04x != %04x\n", r, a.vi[r] & 0xffff, b.vi[r] & 0xffff);
				out += line;
			}
		for (int l = 0; l < 4; l++)
			if (a.acc[l] != b.acc[l])
			{
				std::snprintf(line, sizeof(line), "ACC.%c %08x != %08x\n", "xyzw"[l], a.acc[l], b.acc[l]);
				out += line;
			}
		// The masks limit the comparison to 16 bits of MAC, 24 of clip and 12 of status, so
		// differences above them are not reported.
		const struct
		{
			const char* name;
			uint32_t x, y;
		} scalars[] = {{"Q", a.q, b.q}, {"P", a.p, b.p}, {"R", a.r, b.r}, {"I", a.i, b.i},
			{"MAC", a.mac & 0xffff, b.mac & 0xffff}, {"clip", a.clip & 0xffffff, b.clip & 0xffffff},
			{"status", a.status & 0xfff, b.status & 0xfff}};
		for (const auto& s : scalars)
			if (s.x != s.y)
			{
				std::snprintf(line, sizeof(line), "%s %08x != %08x\n", s.name, s.x, s.y);
				out += line;
			}
		// Only the length both states share is compared, so a state with no data yields no data
		// differences. The four-byte step relies on sizes that are multiples of four, as both unit
		// memory sizes are.
		for (size_t o = 0; o < a.data.size() && o < b.data.size(); o += 4)
			if (std::memcmp(&a.data[o], &b.data[o], 4) != 0)
			{
				uint32_t x, y;
				std::memcpy(&x, &a.data[o], 4);
				std::memcpy(&y, &b.data[o], 4);
				std::snprintf(line, sizeof(line), "data[0x%zx] %08x != %08x\n", o, x, y);
				out += line;
			}
		return out;
	}

	// One size serves both micro and data memory of a unit: 4 KB for VU0 and 16 KB for VU1.
	inline uint32_t unitMemorySize(int unit) { return unit == 0 ? 4096u : 16384u; }

	// The runtime's interpreter, on buffers of its own.
	struct RuntimeRig
	{
		VuMicroInterpreter vu;
		VuMicroInterpreter window{1}; // VU0's view of VU1's registers, fresh from reset
		std::vector<uint8_t> micro, data;

		explicit RuntimeRig(int unit)
			: vu(unit)
			, micro(unitMemorySize(unit))
			, data(unitMemorySize(unit))
		{
			window.reset();
			if (unit == 0)
				vu.bindRegisterWindow(&window);
		}
		// For unit 0 the constructor hands the interpreter the address of the member window, so a
		// copied rig could be tied to another rig's window.
		RuntimeRig(const RuntimeRig&) = delete;
		RuntimeRig& operator=(const RuntimeRig&) = delete;

		void load(const Program& p, const State& s)
		{
			// Clearing first removes the tail of a longer program loaded earlier. A program larger
			// than micro memory is cut off at its end.
			std::fill(micro.begin(), micro.end(), 0);
			std::memcpy(micro.data(), p.words.data(), std::min(micro.size(), p.words.size() * 4));
			data = s.data;
			// Pads short starting data with zeros, or cuts long data, to the size of the unit's
			// memory.
			data.resize(micro.size());
			vu.reset();
			VuState& v = vu.state;
			for (int r = 0; r < 32; r++)
				for (int l = 0; l < 4; l++)
					v.vf[r][l] = floatOf(s.vf[r][l]);
			// This interpreter keeps VI registers signed, so 0xffff is stored as -1. read() masks
			// the value back to 0xffff.
			for (int r = 0; r < 16; r++)
				v.vi[r] = static_cast<int16_t>(s.vi[r]);
			for (int l = 0; l < 4; l++)
				v.acc[l] = floatOf(s.acc[l]);
			v.q = floatOf(s.q);
			v.p = floatOf(s.p);
			v.r = s.r;
			v.i = floatOf(s.i);
			v.mac = s.mac;
			v.clip = s.clip;
			v.status = s.status;
		}

		// The start address is in bytes. TOP and ITOP are taken from s on each run, whereas the
		// alternative rig stores them during load().
		void run(const State& s, uint32_t start = 0, uint32_t budget = 1000000)
		{
			vu.runMicroProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
				static_cast<uint32_t>(data.size()), nullptr, nullptr, start, s.top, s.itop, budget);
		}

		// Where an E bit stopped it, as MSCNT continues.
		void resume(const State& s, uint32_t budget = 1000000)
		{
			vu.continueMicroProgram(micro.data(), static_cast<uint32_t>(micro.size()), data.data(),
				static_cast<uint32_t>(data.size()), nullptr, nullptr, s.top, s.itop, budget);
		}

		State read() const
		{
			State s;
			const VuState& v = vu.state;
			for (int r = 0; r < 32; r++)
				for (int l = 0; l < 4; l++)
					s.vf[r][l] = bitsOf(v.vf[r][l]);
			for (int r = 0; r < 16; r++)
				s.vi[r] = static_cast<uint32_t>(v.vi[r]) & 0xffff;
			for (int l = 0; l < 4; l++)
				s.acc[l] = bitsOf(v.acc[l]);
			s.q = bitsOf(v.q);
			s.p = bitsOf(v.p);
			s.r = v.r;
			s.i = bitsOf(v.i);
			s.mac = v.mac;
			s.clip = v.clip;
			s.status = v.status;
			s.data = data;
			s.cycle = vu.cycle();
			// The interpreter counts in bytes and State in pairs of eight bytes, so a pc of 40 is
			// reported as 5.
			s.pc = v.pc / 8;
			return s;
		}
	};

	// The VU layer with both recompiler units, set up once per process; the
	// clamp switches are left as the suites expect them.
	inline void ensureQvvu()
	{
		// The static makes set-up run once, even with several threads calling. A failure is
		// remembered too, so each later call throws again without retrying. The clamp switches are
		// likewise set only on the first call.
		static const bool ready = [] {
			std::string error;
			VuBackendConfig config;
			const bool ok = qvvuInit(config, &error);
			vu0OverflowClamp = vu1OverflowClamp = 1;
			return ok;
		}();
		if (!ready)
			throw std::runtime_error("qvvuInit failed");
	}

	// The alternative interpreter through InterpVU0 or InterpVU1, or the
	// recompiler units through recMicroVU0 or recMicroVU1.
	struct AlternativeRig
	{
		// The rig owns no memory or registers: it works on the process-wide ones of its unit.
		// Loading a second rig therefore overwrites what the first one left, and read() has to
		// come before that.
		int unit;
		bool recompiler;
		explicit AlternativeRig(int u, bool rec = false)
			: unit(u)
			, recompiler(rec)
		{
			if (rec)
				ensureQvvu();
		}

		VuRegisterFile& regs() const { return unit == 0 ? *vu0Regs : *vu1Regs; }
		uint8_t* micro() const { return unit == 0 ? vuMemories.vu0Micro : vuMemories.vu1Micro; }
		uint8_t* data() const { return unit == 0 ? vuMemories.vu0Data : vuMemories.vu1Data; }
		BaseVUmicroCPU& cpu() const
		{
			// The cast gives both arms of the conditional the common base type, so that the result
			// can bind to the returned reference.
			if (recompiler)
				return unit == 0 ? static_cast<BaseVUmicroCPU&>(microVU0) : microVU1;
			if (unit == 0)
				return interpVU0;
			return interpVU1;
		}

		void load(const Program& p, const State& s)
		{
			// Registers are reset before anything is filled in, so whatever State does not carry
			// starts from the reset values and not from the previous test.
			qvvuResetRegisters();
			if (recompiler)
				cpu().Invalidate(0, 0); // micro memory is rewritten below
			else
				cpu().Reset();
			std::memset(micro(), 0, unitMemorySize(unit));
			std::memcpy(micro(), p.words.data(), std::min<size_t>(unitMemorySize(unit), p.words.size() * 4));
			std::memset(data(), 0, unitMemorySize(unit));
			if (!s.data.empty())
				std::memcpy(data(), s.data.data(), std::min<size_t>(unitMemorySize(unit), s.data.size()));
			VuRegisterFile& r = regs();
			for (int i = 0; i < 32; i++)
				for (int l = 0; l < 4; l++)
					r.vf[i].u[l] = s.vf[i][l];
			for (int i = 0; i < 16; i++)
				r.vi[i].u[0] = s.vi[i] & 0xffff;
			for (int l = 0; l < 4; l++)
				r.acc.u[l] = s.acc[l];
			// Q, P and the three flags live both in a numbered VI slot and in a field of their
			// own. Both copies are set so that they agree at the start; read() looks at the VI
			// slots.
			r.vi[kVuQ].u[0] = r.q.u[0] = s.q;
			r.vi[kVuP].u[0] = r.p.u[0] = s.p;
			r.vi[kVuR].u[0] = s.r;
			r.vi[kVuI].u[0] = s.i;
			r.vi[kVuMac].u[0] = r.macFlag = s.mac;
			r.vi[kVuClip].u[0] = r.clipFlag = s.clip;
			r.vi[kVuStatus].u[0] = r.statusFlag = s.status;
			vifRegisterImage[unit][kVifImageTop] = s.top;
			vifRegisterImage[unit][kVifImageItop] = s.itop;
		}

		// The start is in bytes and is stored as a pair index. The running bits of both units are
		// in VU0's register file, 0x1 for VU0 and 0x100 for VU1, and the unit's bit is set before
		// Run().
		void run(uint32_t start = 0, uint32_t cycles = 1000000)
		{
			VuRegisterFile& r = regs();
			r.vi[kVuTpc].u[0] = start / 8;
			vu0Regs->vi[kVuVpuStat].u[0] |= unit == 0 ? 0x1u : 0x100u;
			cpu().Run(cycles);
		}

		// The stored counter is in pairs, so it is multiplied by eight because run() divides
		// again: 5 becomes 40 and then 5.
		void resume(uint32_t cycles = 1000000) { run(regs().vi[kVuTpc].u[0] * 8, cycles); }

		State read() const
		{
			State s;
			const VuRegisterFile& r = regs();
			for (int i = 0; i < 32; i++)
				for (int l = 0; l < 4; l++)
					s.vf[i][l] = r.vf[i].u[l];
			for (int i = 0; i < 16; i++)
				s.vi[i] = r.vi[i].u[0] & 0xffff;
			for (int l = 0; l < 4; l++)
				s.acc[l] = r.acc.u[l];
			s.q = r.vi[kVuQ].u[0];
			s.p = r.vi[kVuP].u[0];
			s.r = r.vi[kVuR].u[0];
			s.i = r.vi[kVuI].u[0];
			s.mac = r.vi[kVuMac].u[0];
			s.clip = r.vi[kVuClip].u[0];
			s.status = r.vi[kVuStatus].u[0];
			s.data.assign(data(), data() + unitMemorySize(unit));
			s.cycle = r.cycle;
			s.pc = r.vi[kVuTpc].u[0];
			return s;
		}
	};
	// The first differing word of two register files, leaving out the words that
	// name host memory or only the interpreter's decoder scratch; empty when equal.
	inline std::string compareFiles(const VuRegisterFile& a, const VuRegisterFile& b)
	{
		// The excluded fields are cleared in local copies, so the caller's register files stay as
		// they were.
		VuRegisterFile x = a, y = b;
		x.code = y.code = 0;
		x.dataMemory = y.dataMemory = nullptr;
		x.microMemory = y.microMemory = nullptr;
		x.startPc = y.startPc = 0;
		const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
		const uint8_t* q = reinterpret_cast<const uint8_t*>(&y);
		for (size_t i = 0; i < sizeof(VuRegisterFile); i += 4)
			if (std::memcmp(p + i, q + i, 4) != 0)
			{
				uint32_t u, v;
				std::memcpy(&u, p + i, 4);
				std::memcpy(&v, q + i, 4);
				char line[96];
				std::snprintf(line, sizeof(line), "register file +0x%zx: %08x != %08x\n", i, u, v);
				return line;
			}
		return "";
	}

} // namespace vutest
