/*
 * Runs VIF0 and VIF1 command streams by reading a 32-bit code, applying it to registers, VU memory
 * or the GIF, and stepping over the code and its data. The range runners report where a command
 * was cut off, and runFifo keeps those bytes for the next 16-byte store. DIRECT data works
 * differently: the count still owed lives in KW2Memory and is used up before another code is read.
 * submitVif1Direct turns that data into path 2 packets and keeps its own state for packets that
 * end in a later call. Ranges must arrive in stream order, because this state persists between
 * calls.
 */
#include "common/ByteOrder.h"
#include "runtime/vif/VifInterpreter.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/DmaStats.h"
#include "runtime/KW2Memory.h"
#include "runtime/GifTag.h"
#include "runtime/vif/Vif1Worker.h"
#include "runtime/vif/VifUnpack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
	constexpr uint32_t kStatMrk = 1u << 6;
	// Set when TOPS was last loaded with BASE + OFST, clear when it was loaded with BASE alone.
	constexpr uint32_t kStatDbf = 1u << 7;
	constexpr uint32_t kStatInt = 1u << 11;
	// A FIFO carry longer than any command (UNPACK of 256 V4-32 vectors) is
	// a broken stream, not a command in progress.
	constexpr size_t kMaxFifoCarry = 0x2000;

	// STMASK, STROW and STCOL: the words after the code go to their
	// registers. The bytes taken, or 0 when the command is cut short.
	uint32_t storeMaskRowCol(uint32_t* regs, uint32_t cmd, const uint8_t* at, uint32_t left)
	{
		// Here and below, left counts from the code word, so STMASK needs 4 + 4 bytes and the
		// other two 4 + 16. The length is tested before a register is written, so a cut command
		// leaves them as they were and can be run again in full.
		if (cmd == 0x20)
		{
			if (left < 8)
				return 0;
			regs[VIF_MASK] = ByteOrder::ReadLE32(at + 4);
			return 8;
		}
		if (left < 20)
			return 0;
		const uint32_t first = cmd == 0x30 ? VIF_R0 : VIF_C0;
		for (uint32_t i = 0; i < 4; i++)
			regs[first + i] = ByteOrder::ReadLE32(at + 4 + 4 * i);
		return 20;
	}

	// Both the getter and the override go through this flag. Without it in the override, a later
	// first call of the getter would read the environment and undo the override.
	std::once_flag g_mpgSkipOnce;
	bool g_mpgSkipSame = true;
	void readMpgSkip() { g_mpgSkipSame = envsw::onUnlessZero("KW2X_MPG_SKIP_SAME"); }

	struct DumpSettings
	{
		std::string folder;
		double delaySeconds = 0;
		uint32_t maxDumps = 400;
		uint32_t written = 0;
		// Taken when the settings are first asked for, so the delay counts from the first VIF1
		// range of at least four bytes and not from program start.
		std::chrono::steady_clock::time_point created;
	};
	DumpSettings* dumpSettings()
	{
		// The initializer runs once, and the object is never freed, so the pointer stays valid for
		// the life of the process.
		static DumpSettings* settings = [] {
			auto* s = new DumpSettings;
			s->folder = envsw::value("KW2X_VIF1_DUMP").value_or("");
			s->delaySeconds = envsw::real("KW2X_VIF1_DUMP_AFTER", 0.0);
			s->maxDumps = static_cast<uint32_t>(envsw::unsignedInteger("KW2X_VIF1_DUMP_MAX", 400));
			s->created = std::chrono::steady_clock::now();
			return s;
		}();
		return settings;
	}

	// Writes one numbered file per range until the limit is reached. It is called before the range
	// is interpreted, so the memory images saved with the first file show the state which that
	// range started from.
	void maybeDump(KW2Memory& memory, const uint8_t* data, uint32_t length)
	{
		DumpSettings* s = dumpSettings();
		if (s->folder.empty() || s->written >= s->maxDumps)
			return;
		const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->created).count();
		if (elapsed < s->delaySeconds)
			return;
		char name[32];
		std::snprintf(name, sizeof(name), "/vif1_%05u.bin", s->written);
		writeVif1Dump(s->folder + name, data, length);
		// Tested before the counter moves, so the scratchpad and VU1 code images are written once,
		// next to file 00000.
		if (s->written == 0)
		{
			if (memory.scratchpad())
				writeVif1Dump(s->folder + "/spr.bin", memory.scratchpad(), kw2mem::kScratchpadSize);
			if (memory.vu1MicroMemory())
				writeVif1Dump(s->folder + "/vu1code.bin", memory.vu1MicroMemory(), 0x4000);
		}
		s->written++;
	}

	// Where an interpretation stopped: the end of the range, or a command
	// cut off by it (which a FIFO keeps for its next store).
	struct RunResult
	{
		uint32_t cutAt = 0;
		bool cut = false;
	};

	// Invariant: pos never passes length. A command that does not fit returns before pos moves,
	// which keeps the unsigned length - pos from wrapping.
	RunResult runVif1Range(KW2Memory& memory, const uint8_t* data, uint32_t length)
	{
		RunResult result;
		if (length < 4)
			return result;
		// The sync comes before the dump and before this function touches VIF1 registers or VU1
		// memory.
		vif1WorkerSync(kSyncOther);
		maybeDump(memory, data, length);
		const bool stats = dmaStatsEnabled();
		if (stats)
			dmaStats().vif1Bytes += length;
		uint32_t* regs = memory.vif1Regs.data();
		uint32_t pos = 0;
		auto cutHere = [&](uint32_t at) {
			result.cut = true;
			result.cutAt = at;
			return result;
		};
		while (true)
		{
			// Quadwords owed by an earlier DIRECT come first, since they are data and would
			// otherwise be decoded as command codes. With 6 owed and 64 bytes left, 4 are sent, 2
			// stay owed and the range ends.
			if (memory.vif1DirectRemaining != 0)
			{
				const uint32_t left = length - pos;
				if (left < 16)
					return result;
				const uint32_t take = std::min(memory.vif1DirectRemaining, left / 16);
				submitVif1Direct(memory, data + pos, take * 16, memory.vif1DirectHl);
				memory.vif1DirectRemaining -= take;
				pos += take * 16;
				continue;
			}
			if (length - pos < 4)
				return result;
			const uint32_t code = ByteOrder::ReadLE32(data + pos);
			regs[VIF_CODE] = code;
			regs[VIF_NUM] = (code >> 16) & 0xFF;
			// The top bit of a code only raises the INT status here. The command itself still
			// runs, with that bit masked out of cmd.
			if (code & 0x80000000u)
				regs[VIF_STAT] |= kStatInt;
			const uint32_t cmd = (code >> 24) & 0x7F;
			const uint32_t imm = code & 0xFFFF;
			const uint32_t left = length - pos;
			uint32_t advance = 4;
			if (cmd >= 0x60)
			{
				const bool legacy = vifunpack::switches().legacy;
				const uint32_t size = legacy ? vifunpack::legacyDataSize(code, regs[VIF_CYCLE])
				                             : vifunpack::dataSize(code, regs[VIF_CYCLE]);
				const bool fits = static_cast<uint64_t>(size) + 4 <= left;
				if (stats)
				{
					dmaStats().unpackFormats[cmd & 0xF]++;
					if (cmd & 0x10)
						dmaStats().unpackMasked++;
					// The counters judge size by the legacy rule whichever decoder runs, so their
					// meaning does not change with the switch.
					if (vifunpack::legacyDataSize(code, regs[VIF_CYCLE]) + 4ull <= left)
						dmaStats().unpackQw += ((code >> 16) & 0xFF) ? (code >> 16) & 0xFF : 256;
					else
						dmaStats().unpackDropped++;
				}
				// Returning before any VU memory is written lets a FIFO run the same UNPACK again
				// from its code word once more data has arrived.
				if (!fits)
					return cutHere(pos);
				if (memory.vu1DataMemory())
				{
					if (legacy)
						vif1UnpackLegacy(memory.vu1DataMemory(), 0x4000, regs, code, data + pos + 4, size);
					else if (vifunpack::switches().checkEvery)
						checkVif1Unpack(memory.vu1DataMemory(), 0x4000, regs, code, data + pos + 4, size);
					else
						vif1Unpack(memory.vu1DataMemory(), 0x4000, regs, code, data + pos + 4, size, true);
				}
				advance += size;
			}
			else
			{
				switch (cmd)
				{
					case 0x00: break;
					case 0x01: regs[VIF_CYCLE] = imm; break;
					// OFST also restarts double buffering: TOPS goes back to BASE and DBF is
					// cleared, so the next program start sees the BASE buffer.
					case 0x02:
						regs[VIF_OFST] = imm & 0x3FF;
						regs[VIF_TOPS] = regs[VIF_BASE] & 0x3FF;
						regs[VIF_STAT] &= ~kStatDbf;
						break;
					case 0x03: regs[VIF_BASE] = imm & 0x3FF; break;
					case 0x04: regs[VIF_ITOPS] = imm & 0x3FF; break;
					case 0x05:
						regs[VIF_MODE] = imm & 3;
						if (stats)
							dmaStats().stmod[imm & 3]++;
						break;
					case 0x06:
					{
						const bool was = memory.path3Masked;
						memory.path3Masked = (imm >> 15) & 1;
						// Only the change from masked to unmasked flushes the queue. Repeating an
						// unmask has no effect.
						if (was && !memory.path3Masked)
							memory.flushQueuedGifPackets(true);
						break;
					}
					case 0x07:
						regs[VIF_MARK] = imm;
						regs[VIF_STAT] |= kStatMrk;
						break;
					case 0x10:
					case 0x11:
					case 0x13: break;
					case 0x14:
					case 0x15:
					case 0x17:
					{
						// The program gets the TOPS and ITOPS from before the switch, so both are
						// read first. With BASE 0 and OFST 0x100, successive starts get top 0,
						// 0x100, 0, while TOPS already names the other buffer for the UNPACKs that
						// follow.
						const uint32_t top = regs[VIF_TOPS] & 0x3FF;
						const uint32_t itop = regs[VIF_ITOPS] & 0x3FF;
						const bool dbf = regs[VIF_STAT] & kStatDbf;
						regs[VIF_TOPS] = (dbf ? regs[VIF_BASE] : regs[VIF_BASE] + regs[VIF_OFST]) & 0x3FF;
						regs[VIF_STAT] ^= kStatDbf;
						regs[VIF_TOP] = top;
						regs[VIF_ITOP] = itop;
						if (cmd == 0x17)
						{
							if (stats)
								dmaStats().mscnt++;
							// The callback is the fallback, called only when kw2Vif1Mscnt returns
							// false. The start commands below use the same arrangement.
							if (!kw2Vif1Mscnt(top, itop) && memory.vu1ContinueCallback)
								memory.vu1ContinueCallback(top, itop);
						}
						else
						{
							if (stats)
								dmaStats().mscal++;
							// The immediate counts 8-byte instructions, so 0x10 starts at byte
							// 0x80.
							const uint32_t start = imm * 8;
							if (!kw2Vif1Mscal(start, top, itop) && memory.vu1StartCallback)
								memory.vu1StartCallback(start, top, itop);
						}
						break;
					}
					case 0x20:
					case 0x30:
					case 0x31:
						advance = storeMaskRowCol(regs, cmd, data + pos, left);
						if (!advance)
							return cutHere(pos);
						break;
					case 0x4A:
					{
						const uint32_t num = ((code >> 16) & 0xFF) ? (code >> 16) & 0xFF : 256;
						const uint32_t size = 8 * num;
						uint8_t* micro = memory.vu1MicroMemory();
						if (micro && imm < 2048)
						{
							const uint32_t at = imm * 8;
							// An upload that runs past the end of micro memory is clipped, not
							// wrapped: at 0x3FF8 only 8 bytes are copied. The stream still
							// advances by the full size below.
							const uint32_t copy = std::min(size, 0x4000 - at);
							if (static_cast<uint64_t>(copy) + 4 <= left)
							{
								const bool same = std::memcmp(micro + at, data + pos + 4, copy) == 0;
								// With skipping on, an upload of identical bytes leaves
								// vu1CodeGeneration alone. With it off, the counter moves for
								// identical bytes too.
								if (!(same && vifinterp::mpgSkipSame()))
								{
									std::memcpy(micro + at, data + pos + 4, copy);
									memory.vu1CodeGeneration.fetch_add(1);
								}
								if (vif1WorkerStatsEnabled())
									countVif1Mpg(same);
							}
						}
						if (stats)
							dmaStats().mpg++;
						advance = 4 + size;
						if (advance > left)
							return cutHere(pos);
						break;
					}
					case 0x50:
					case 0x51:
					{
						// A zero immediate means 65536 quadwords. An immediate of 10 with 64 data
						// bytes present sends 4 and leaves 6 owed for the next range.
						const uint32_t size = imm ? imm : 65536;
						const uint32_t avail = (left - 4) / 16;
						const uint32_t take = std::min(size, avail);
						const bool hl = cmd == 0x51;
						if (stats)
						{
							dmaStats().direct++;
							dmaStats().directQw += size;
						}
						if (size > avail)
						{
							memory.vif1DirectRemaining = size - take;
							memory.vif1DirectHl = hl;
						}
						if (take)
							submitVif1Direct(memory, data + pos + 4, take * 16, hl);
						// This is not reported as a cut, because the owed count already carries
						// the command on. Keeping its bytes in a FIFO carry as well would send
						// them twice.
						if (size > avail)
							return result;
						advance = 4 + take * 16;
						break;
					}
					default:
						if (stats)
							dmaStats().unknownVif++;
						break;
				}
			}
			pos += advance;
		}
	}

	// VIF0 follows the same walk as VIF1 with a smaller command set, 4 KB memories and the legacy
	// size rule for UNPACK.
	RunResult runVif0Range(KW2Memory& memory, const uint8_t* data, uint32_t length)
	{
		RunResult result;
		uint32_t* regs = memory.vif0Regs.data();
		uint32_t pos = 0;
		auto cutHere = [&](uint32_t at) {
			result.cut = true;
			result.cutAt = at;
			return result;
		};
		while (length - pos >= 4)
		{
			const uint32_t code = ByteOrder::ReadLE32(data + pos);
			regs[VIF_CODE] = code;
			regs[VIF_NUM] = (code >> 16) & 0xFF;
			if (code & 0x80000000u)
				regs[VIF_STAT] |= kStatInt;
			const uint32_t cmd = (code >> 24) & 0x7F;
			const uint32_t imm = code & 0xFFFF;
			const uint32_t left = length - pos;
			uint32_t advance = 4;
			if (cmd >= 0x60)
			{
				const uint32_t size = vifunpack::legacyDataSize(code, regs[VIF_CYCLE]);
				if (static_cast<uint64_t>(size) + 4 > left)
					return cutHere(pos);
				const uint32_t format = cmd & 0xF;
				uint8_t* vu = memory.vu0DataMemory();
				if (vu && (format & 3) == 0)
				{
					const uint32_t components = (format >> 2) + 1;
					const uint32_t cl = std::max<uint32_t>(regs[VIF_CYCLE] & 0xFF, 1);
					const uint32_t wl = std::max<uint32_t>((regs[VIF_CYCLE] >> 8) & 0xFF, 1);
					const uint32_t num = ((code >> 16) & 0xFF) ? (code >> 16) & 0xFF : 256;
					const uint32_t base = imm + ((imm >> 15) & 1 ? regs[VIF_TOPS] : 0);
					const uint8_t* in = data + pos + 4;
					uint32_t used = 0;
					for (uint32_t i = 0; i < num; i++)
					{
						const uint32_t ci = i % wl;
						const bool skipping = cl >= wl;
						if (!skipping && ci >= cl)
							continue; // fill cycles write nothing here
						// Index i maps to a quadword offset. With CL 4 and WL 2, vectors 0 to 3
						// land at offsets 0, 1, 4 and 5.
						const uint32_t offset = skipping ? (i / wl) * cl + ci : i;
						const uint32_t address = ((base + offset) & 0x3FF) * 16;
						const uint32_t bytes = components * 4;
						if (used + bytes > size)
							break;
						// The address wraps at 1024 quadwords, but VU0 data memory has 256. A
						// vector beyond that is not stored, yet its bytes still count as used so
						// the following ones stay aligned.
						if (address + 16 <= 0x1000)
							std::memcpy(vu + address, in + used, bytes);
						used += bytes;
					}
				}
				advance += size;
			}
			else
			{
				switch (cmd)
				{
					case 0x00:
					case 0x10:
					case 0x11:
					case 0x13: break;
					case 0x01: regs[VIF_CYCLE] = imm; break;
					case 0x04: regs[VIF_ITOPS] = imm & 0x3FF; break;
					case 0x05: regs[VIF_MODE] = imm & 3; break;
					case 0x07:
						regs[VIF_MARK] = imm;
						regs[VIF_STAT] |= kStatMrk;
						break;
					case 0x20:
					case 0x30:
					case 0x31:
						advance = storeMaskRowCol(regs, cmd, data + pos, left);
						if (!advance)
							return cutHere(pos);
						break;
					case 0x4A:
					{
						const uint32_t num = ((code >> 16) & 0xFF) ? (code >> 16) & 0xFF : 256;
						const uint32_t size = 8 * num;
						const uint32_t at = (imm & 0x1FF) * 8;
						// The start is at most 0xFF8, so the subtraction cannot wrap, and the copy
						// is clipped at the end of VU0 micro memory.
						const uint32_t copy = std::min(size, 0x1000 - at);
						uint8_t* micro = memory.vu0MicroMemory();
						if (micro && static_cast<uint64_t>(copy) + 4 <= left)
						{
							std::memcpy(micro + at, data + pos + 4, copy);
							memory.vu0CodeGeneration.fetch_add(1);
						}
						advance = 4 + size;
						if (advance > left)
							return cutHere(pos);
						break;
					}
					// Ends the range without marking a cut, so a FIFO keeps nothing of it and its
					// next store begins with a fresh code.
					default: return result; // VIF0 has none of the others
				}
			}
			pos += advance;
		}
		return result;
	}

	// Joins 16-byte stores until a command is complete. A STROW code in the last word of a store
	// is cut at byte 12, so 4 bytes are kept; the next store makes 20, exactly what it needs.
	void runFifo(std::vector<uint8_t>& carry, const uint8_t* bytes16, KW2Memory& memory,
		RunResult (*run)(KW2Memory&, const uint8_t*, uint32_t))
	{
		if (carry.empty())
		{
			const RunResult r = run(memory, bytes16, 16);
			if (r.cut)
				carry.assign(bytes16 + r.cutAt, bytes16 + 16);
			return;
		}
		carry.insert(carry.end(), bytes16, bytes16 + 16);
		std::vector<uint8_t> range;
		// The swap leaves the carry empty while the range runs. Only the part from the cut command
		// on is put back, so commands already completed do not run twice.
		range.swap(carry);
		const RunResult r = run(memory, range.data(), static_cast<uint32_t>(range.size()));
		if (r.cut && range.size() - r.cutAt < kMaxFifoCarry)
			carry.assign(range.begin() + r.cutAt, range.end());
	}
} // namespace

namespace vifinterp
{
	void runVif1(KW2Memory& memory, const uint8_t* data, uint32_t length)
	{
		if (data)
			runVif1Range(memory, data, length);
	}
	void runVif0(KW2Memory& memory, const uint8_t* data, uint32_t length)
	{
		if (data)
			runVif0Range(memory, data, length);
	}

	bool mpgSkipSame()
	{
		std::call_once(g_mpgSkipOnce, readMpgSkip);
		return g_mpgSkipSame;
	}
	void overrideMpgSkipSame(bool on)
	{
		std::call_once(g_mpgSkipOnce, readMpgSkip);
		g_mpgSkipSame = on;
	}
} // namespace vifinterp

void processVif1Fifo(KW2Memory& memory, const uint8_t* bytes16)
{
	runFifo(memory.vif1FifoCarry, bytes16, memory, runVif1Range);
}

void processVif0Fifo(KW2Memory& memory, const uint8_t* bytes16)
{
	runFifo(memory.vif0FifoCarry, bytes16, memory, runVif0Range);
}

namespace
{
	// The packet that DIRECT data ends inside: where its tag is and how many
	// quadwords it still owes; owed 0 when the data ends on a packet boundary.
	struct Path2Cut
	{
		uint32_t tagAt = 0;
		uint32_t owed = 0;
		bool image = false;
	};

	// Walks packet by packet from tag to tag, so the data must begin at a GIF tag. A packet of 5
	// quadwords with 3 present gives owed 2.
	Path2Cut findPath2Cut(const uint8_t* data, uint32_t length)
	{
		uint64_t offset = 0;
		while (offset + 16 <= length)
		{
			const GifTag tag = GifTag::at(data + offset);
			const uint64_t after = length - offset - 16;
			const uint64_t payload = tag.payloadBytes();
			if (after < payload)
				return {static_cast<uint32_t>(offset), static_cast<uint32_t>((payload - after) / 16), tag.mode() == GifTag::kImage};
			offset += 16 + payload;
		}
		return {};
	}
	// The held tag with `loops` loops from loop `from` on: the primitive only
	// with the first, the end of packet only with the last.
	uint64_t heldTagFor(uint64_t tag, uint32_t from, uint32_t loops)
	{
		// For a tag of 10 loops, from 4 and loops 3 give a count of 3 with both flags cleared.
		// From 7 and loops 3 reach the end, so the end-of-packet bit stays as the original had it.
		const uint32_t nloop = static_cast<uint32_t>(tag & 0x7FFF);
		uint64_t t = (tag & ~0x7FFFull) | loops;
		if (from)
			t &= ~(1ull << 46);
		if (from + loops < nloop)
			t &= ~(1ull << 15);
		return t;
	}

	// Sends the whole loops held so far, stopping before a loop that sets Q
	// (a PACKED ST, an A+D or REGLIST write of RGBAQ): from there on the
	// packet waits for its end. REGLIST loops go out in quadwords, so an odd
	// count of registers goes out two loops at a time.
	void sendHeldLoops(KW2Memory& memory)
	{
		std::vector<uint8_t>& held = memory.path2Held;
		if (!memory.path2Streaming || held.size() < 16)
			return;
		const GifTag gt = GifTag::at(held.data());
		const bool reglist = gt.flg() == GifTag::kReglist;
		const uint32_t nreg = gt.nreg();
		const uint32_t entrySize = reglist ? 8 : 16;
		// The first 16 bytes of the held buffer are the original tag, which stays there between
		// calls. Only loop data after it is counted here and erased below.
		const uint32_t have = static_cast<uint32_t>((held.size() - 16) / entrySize);
		uint32_t loops = have / nreg;
		for (uint32_t e = 0; e < loops * nreg; e++)
		{
			const uint32_t d = gt.descriptor(e % nreg);
			const uint8_t* q = held.data() + 16 + entrySize * e;
			const bool setsQ = reglist ? d == 0x1 : (d == 0x2 || (d == 0xE && q[8] == 0x01));
			if (setsQ)
			{
				loops = e / nreg;
				// Once cleared, later calls return at the top and the data gathers until the
				// packet is complete. Whole loops before this one still go out now.
				memory.path2Streaming = false;
				break;
			}
		}
		// With 3 registers and 5 whole loops, 15 entries would end in half a quadword, so 4 loops
		// go out as 6 quadwords. Zero loops give an even product, so the decrement cannot wrap.
		if (reglist && ((loops * nreg) & 1))
			loops--;
		if (!loops)
			return;
		const size_t bytes = size_t{entrySize} * loops * nreg;
		std::vector<uint8_t> packet(held.begin(), held.begin() + 16 + static_cast<long>(bytes));
		const uint64_t t = heldTagFor(gt.lo, memory.path2LoopsSent, loops);
		std::memcpy(packet.data(), &t, 8);
		held.erase(held.begin() + 16, held.begin() + 16 + static_cast<long>(bytes));
		memory.path2LoopsSent += loops;
		memory.submitGifPacket(2, packet.data(), static_cast<uint32_t>(packet.size()), true, memory.path2ImageHl);
	}
} // namespace

// path2ImageRemaining has two meanings. While path2Held has bytes it counts what the held packet
// still needs; with path2Held empty it counts the rest of an IMAGE whose start was already sent.
void submitVif1Direct(KW2Memory& memory, const uint8_t* data, uint32_t length, bool hl)
{
	while (length >= 16)
	{
		if (!memory.path2Held.empty())
		{
			// A reset of VIF1 forgets what was owed.
			if (memory.path2ImageRemaining == 0)
			{
				memory.endPath2Hold();
				continue;
			}
			const uint32_t k = std::min(length / 16, memory.path2ImageRemaining);
			memory.path2Held.insert(memory.path2Held.end(), data, data + k * 16);
			memory.path2ImageRemaining -= k;
			data += k * 16;
			length -= k * 16;
			if (memory.path2ImageRemaining == 0)
			{
				// The rest of the packet goes out under one tag, so its registers
				// keep their order and a SIGNAL or FINISH in it is seen.
				std::vector<uint8_t> packet;
				// The swap empties path2Held before the packet is submitted. If loops went out
				// earlier, the tag is rewritten to cover only the remaining ones.
				packet.swap(memory.path2Held);
				if (memory.path2LoopsSent)
				{
					const uint64_t tag = ByteOrder::ReadLE64(packet.data());
					const uint64_t t = heldTagFor(tag, memory.path2LoopsSent,
						static_cast<uint32_t>(tag & 0x7FFF) - memory.path2LoopsSent);
					std::memcpy(packet.data(), &t, 8);
				}
				const bool heldHl = memory.path2ImageHl;
				memory.path2ImageHl = false;
				memory.submitGifPacket(2, packet.data(), static_cast<uint32_t>(packet.size()), true, heldHl);
				memory.endPath2Hold();
			}
			else
				sendHeldLoops(memory);
			continue;
		}
		if (memory.path2ImageRemaining == 0)
		{
			const Path2Cut cut = findPath2Cut(data, length);
			if (cut.owed && !cut.image)
			{
				// Complete packets ahead of the cut one go out first to keep the order. Holding
				// starts exactly at the cut packet's tag, which sendHeldLoops relies on.
				if (cut.tagAt)
					memory.submitGifPacket(2, data, cut.tagAt, true, hl);
				memory.path2Held.assign(data + cut.tagAt, data + (length & ~15u));
				memory.path2ImageRemaining = cut.owed;
				memory.path2ImageHl = hl;
				memory.path2LoopsSent = 0;
				memory.path2Streaming = true;
				sendHeldLoops(memory);
				return;
			}
			// Data that ends on a packet boundary or inside an IMAGE goes out as it is. For an
			// IMAGE, the missing quadwords are noted so later data can be given a tag of its own.
			memory.submitGifPacket(2, data, length, true, hl);
			const uint32_t missing = countMissingImageQwords(data, length);
			if (missing)
			{
				memory.path2ImageRemaining = missing;
				memory.path2ImageHl = hl;
			}
			return;
		}
		const uint32_t k = std::min(length / 16, memory.path2ImageRemaining);
		std::vector<uint8_t> packet((k + 1) * 16, 0);
		// Builds an IMAGE tag for the continuation, with end of packet only on the last piece. If
		// 60 quadwords are missing and 16 arrive, they go out with a loop count of 16 and no end
		// bit, leaving 44.
		uint64_t tag = k | (2ull << 58);
		if (k == memory.path2ImageRemaining)
			tag |= 1ull << 15;
		std::memcpy(packet.data(), &tag, 8);
		std::memcpy(packet.data() + 16, data, k * 16);
		const bool imageHl = memory.path2ImageHl;
		memory.submitGifPacket(2, packet.data(), static_cast<uint32_t>(packet.size()), true, imageHl);
		memory.path2ImageRemaining -= k;
		if (memory.path2ImageRemaining == 0)
		{
			memory.path2ImageHl = false;
			memory.endPath2Hold(); // the other paths waited for the IMAGE's end
		}
		data += k * 16;
		length -= k * 16;
	}
}

uint32_t countMissingImageQwords(const uint8_t* data, uint32_t length)
{
	if (!data || length < 16)
		return 0;
	uint64_t offset = 0;
	while (offset + 16 <= length)
	{
		const GifTag tag = GifTag::at(data + offset);
		const uint64_t after = length - offset - 16;
		const uint64_t payload = tag.payloadBytes();
		if (tag.mode() == GifTag::kImage && after < payload)
			return static_cast<uint32_t>((payload - after) / 16);
		// Stops at a cut packet that is not an IMAGE, and when no full tag fits behind the current
		// packet.
		if (after < payload || length - offset < payload + 32)
			return 0;
		offset += 16 + payload;
	}
	return 0;
}

void writeVif1Dump(const std::string& path, const uint8_t* data, uint32_t length)
{
	std::FILE* f = std::fopen(path.c_str(), "wb");
	if (!f)
		return;
	if (length)
		std::fwrite(data, 1, length, f);
	std::fclose(f);
}
