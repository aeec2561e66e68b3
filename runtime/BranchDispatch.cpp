// Guest branches to register targets and to empty slots, and the report
// printed when control reaches an address without a function.
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/RecompiledCode.h"
#include "runtime/sdk/GuestMemoryAccess.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace
{
	// Guards only the printing of the missing-target report. The text is built before the lock is
	// taken, so formatting does not hold up other threads.
	std::mutex g_reportMutex;
	std::mutex g_dumpMutex;
	std::mutex g_reportedMutex;
	// Targets already reported, guarded by g_reportedMutex. Entries are not removed here, so a
	// target is reported at most once per process.
	std::unordered_set<uint32_t> g_reportedTargets;

	bool missingDumpEnabled()
	{
		// The static is initialised on the first call, so later changes to the environment have no
		// effect.
		static const bool on = envsw::present("KW2X_MISSING_DUMP");
		return on;
	}

	struct Words
	{
		bool readable = false;
		uint32_t w[4] = {};
	};

	// Reads four words at a guest address. On failure, readable stays false and the words stay
	// zero, so callers must test readable to tell this from real zeros.
	Words readWords(uint8_t* rdram, uint32_t address)
	{
		Words r;
		// RDRAM offsets only: the dumps name what lies in guest RAM.
		if (static_cast<uint64_t>(address) + 16 > 0x2000000u)
			return r;
		const uint8_t* words = kw2_stubs::guestBlockPtr(rdram, nullptr, address, 16, 0);
		if (!words)
			return r;
		std::memcpy(r.w, words, 16);
		r.readable = true;
		return r;
	}

	void appendHex(std::string& s, const char* label, uint32_t v)
	{
		char buf[48];
		std::snprintf(buf, sizeof(buf), "%s0x%x", label, v);
		s += buf;
	}

	void appendWords(std::string& s, const char* name, const Words& w)
	{
		s += ' ';
		s += name;
		s += "Readable=";
		s += w.readable ? "yes" : "no";
		static constexpr const char* kOffsets[] = {"0", "4", "8", "c"};
		// Wrapping the literal in std::string compares text, not pointers. The vtable block thus
		// prints as "vtableReadable=yes vtbl[0]=0x...", while other blocks use their name for both
		// parts.
		const std::string prefix = std::string(name == std::string("vtable") ? "vtbl" : name);
		for (int i = 0; i < 4; i++)
			appendHex(s, (" " + prefix + "[" + kOffsets[i] + "]=").c_str(), w.w[i]);
	}

	constexpr const char* kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4",
		"t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
} // namespace

// Returns true only when a called function came back to returnAddress and the caller can carry on
// inline. On false the caller must leave, with ctx->pc holding the place to resume.
bool KW2Runtime::dispatchGuestBranch(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
	uint32_t source, uint32_t returnAddress, GuestBranchKind kind, const char* name)
{
	ctx->pc = target;
	GuestBranchRecord& rec = guestBranchHistory[guestBranchHistoryNext % 128];
	// The ring keeps the last 128 branches. Recording comes before the yield check, so branches
	// that yield or miss are in the history too.
	rec = GuestBranchRecord{source, target, ctx->r[GPR_RA].u32[0], ctx->r[GPR_SP].u32[0], static_cast<uint8_t>(kind)};
	guestBranchHistoryNext++;

	// The callee has not run yet and pc already holds the target, so resuming from pc loses
	// nothing.
	if (runtime && runtime->schedulerWantsYield(8))
	{
		guestUnwindFlag = 1;
		return false;
	}
	const bool isCall = kind == GuestBranchKind::DirectCall || kind == GuestBranchKind::IndirectCall;
	const bool known = hasRecompiledFunction(runtime, target);
	// Jumps, and calls with no function to run, continue at the target by unwinding.
	if (!isCall || !known)
	{
		if (!known)
			reportMissingTarget(runtime, rdram, ctx, target, source, kind, name);
		ctx->pc = target;
		guestUnwindFlag = 1;
		return false;
	}
	RecompiledFunction f = lookupRecompiledFunction(runtime, target);
	const uint32_t remembered = ctx->pc;
	f(rdram, ctx, runtime);
	if (runtime && runtime->stopRequested())
		return false;
	if (ctx->pc == 0 || guestUnwindFlag)
		return false;
	// A callee that leaves pc at its own entry counts as having returned normally. With target
	// 0x200000 and returnAddress 0x100008, a pc still at 0x200000 becomes 0x100008.
	if (ctx->pc == remembered)
	{
		ctx->pc = returnAddress;
		return true;
	}
	if (ctx->pc == returnAddress)
		return true;
	// The callee ended at some other address, so callers unwind and execution continues from that
	// pc.
	guestUnwindFlag = 1;
	return false;
}

void KW2Runtime::reportMissingTarget(KW2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
	uint32_t source, GuestBranchKind kind, const char* name)
{
	// In this function the policy is only printed; it does not change what happens next.
	const int32_t policy = runtime ? runtime->m_missingPolicy : 1;
	if (runtime)
		runtime->m_missingReported.store(true, std::memory_order_release);
	bool first;
	{
		// Each address is reported once, so a thread that keeps coming back
		// to it cannot flood the log.
		std::lock_guard<std::mutex> lock(g_reportedMutex);
		first = g_reportedTargets.insert(target).second;
	}
	const uint32_t pc = ctx->pc;
	const uint32_t ra = ctx->r[GPR_RA].u32[0];
	const uint32_t sp = ctx->r[GPR_SP].u32[0];
	const uint32_t gp = ctx->r[GPR_GP].u32[0];
	const uint32_t a0 = ctx->r[GPR_A0].u32[0];
	const uint32_t s0 = ctx->r[GPR_S0].u32[0];

	if (first)
	{
		const Words a0Words = readWords(rdram, a0);
		const Words s0Words = readWords(rdram, s0);
		Words record;
		// The second word of the s0 block is followed as a pointer, as is the first word of the a0
		// block below. Zero pointers are not followed and print as unreadable.
		if (s0Words.readable && s0Words.w[1] != 0)
			record = readWords(rdram, s0Words.w[1]);
		Words vtable;
		if (a0Words.readable && a0Words.w[0] != 0)
			vtable = readWords(rdram, a0Words.w[0]);

		std::string history = "[guest-branch:history] last guest branches (oldest first):";
		char buf[160];
		for (uint32_t i = 0; i < 128; i++)
		{
			// The next slot to be written holds the oldest entry once the ring is full, so
			// counting up from it gives oldest first.
			const GuestBranchRecord& r = guestBranchHistory[(guestBranchHistoryNext + i) % 128];
			if (r.target == 0)
				continue;
			std::snprintf(buf, sizeof(buf), "\n  %s 0x%x -> 0x%x ra=0x%x sp=0x%x", guestBranchKindName(r.kind), r.source,
				r.target, r.ra, r.sp);
			history += buf;
		}
		std::string line = "[guest-branch:missing-target] kind=";
		line += guestBranchKindName(static_cast<uint8_t>(kind));
		line += " op=";
		line += (name && *name) ? name : "<unknown>";
		appendHex(line, " source=", source);
		appendHex(line, " target=", target);
		appendHex(line, " pc=", pc);
		appendHex(line, " ra=", ra);
		appendHex(line, " sp=", sp);
		appendHex(line, " gp=", gp);
		appendHex(line, " a0=", a0);
		appendHex(line, " a1=", ctx->r[GPR_A1].u32[0]);
		appendHex(line, " a2=", ctx->r[GPR_A2].u32[0]);
		appendHex(line, " a3=", ctx->r[GPR_A3].u32[0]);
		appendHex(line, " s0=", s0);
		appendHex(line, " s1=", ctx->r[GPR_S1].u32[0]);
		appendHex(line, " v0=", ctx->r[GPR_V0].u32[0]);
		appendHex(line, " v1=", ctx->r[GPR_V1].u32[0]);
		appendWords(line, "a0", a0Words);
		appendWords(line, "s0", s0Words);
		appendWords(line, "record", record);
		appendWords(line, "vtable", vtable);
		line += " codeRegion=";
		line += (runtime && runtime->memory.isInCodeRegion(target)) ? "yes" : "no";
		line += " policy=" + std::to_string(policy);
		line += " trace=";
		line += recentLookupTrace();
		std::lock_guard<std::mutex> lock(g_reportMutex);
		Log::WarningPrintf("%s\n%s\n", history.c_str(), line.c_str());
	}

	if (first && missingDumpEnabled() && rdram)
	{
		std::string dump;
		char buf[96];
		std::snprintf(buf, sizeof(buf), "[missing-dump] target=0x%x source=0x%x pc=0x%x ra=0x%x sp=0x%x", target, source, pc, ra, sp);
		dump += buf;
		for (int reg = 1; reg < 32; reg++)
		{
			const uint32_t v = ctx->r[reg].u32[0];
			std::snprintf(buf, sizeof(buf), "\n  %s=0x%x", kRegNames[reg], v);
			dump += buf;
			// Only aligned values that could be RAM pointers are followed. The upper bound leaves
			// room for the 128 bytes printed: 0x1ffff7c + 0x80 is still below 0x2000000. The stack
			// pointer is left out because the stack is scanned separately below.
			if (v >= 0x1000 && v < 0x1ffff80 && (v & 3) == 0 && reg != GPR_SP)
			{
				dump += " :";
				for (uint32_t w = 0; w < 32; w++)
				{
					// Starts a new row every eight words, labelled with hex byte offsets +0, +20,
					// +40 and +60.
					if (w % 8 == 0)
					{
						std::snprintf(buf, sizeof(buf), "\n      +%x:", w * 4);
						dump += buf;
					}
					uint32_t word = 0;
					kw2_stubs::readGuestBytes(rdram, v + w * 4, &word, 4);
					std::snprintf(buf, sizeof(buf), " %x", word);
					dump += buf;
				}
			}
		}
		dump += "\n  stack (words that point into guest code, offset from sp):";
		// Scans up to 256 words upward from sp, stopping early at the end of RAM. Aligned words in
		// the code range are likely return addresses, which gives a rough call chain.
		for (uint32_t off = 0; off < 1024; off += 4)
		{
			const uint64_t at = static_cast<uint64_t>(sp) + off;
			if (at + 4 > 0x2000000u)
				break;
			uint32_t word = 0;
			kw2_stubs::readGuestBytes(rdram, static_cast<uint32_t>(at), &word, 4);
			if ((word & 3) == 0 && word >= 0x140000 && word < 0x55a674)
			{
				std::snprintf(buf, sizeof(buf), " +%x=0x%x", off, word);
				dump += buf;
			}
		}
		std::lock_guard<std::mutex> lock(g_dumpMutex);
		Log::WarningPrintf("%s\n", dump.c_str());
	}
	ctx->pc = target;
}
