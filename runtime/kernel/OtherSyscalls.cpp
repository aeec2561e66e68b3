// Kernel calls for memory, thread set-up, the system configuration, the TLB
// and the GS registers.

#include "runtime/R5900Context.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelSyscalls.h"
#include "common/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{
	// Implements guest calls that read their arguments from a0 onwards and answer mostly through
	// setResult. Guest pointers are translated by plainPointer, which also tells how many bytes
	// may be used from there, while the TLS blocks and boot records sit at fixed offsets in rdram.
	// The two configuration words are filled on first use and share g_configMutex. The TLS and
	// boot-mode state shares g_tableMutex and is set up again when a different rdram pointer
	// appears. Calls that need the current thread bind it to the scheduler before asking for it.
	constexpr uint32_t RamSize = 0x2000000;
	// SetupHeap caps the heap end here, below the TLS and boot-mode areas that this code writes
	// into guest RAM.
	constexpr uint32_t HeapLimit = 0x1f00000;
	// Holds 256 blocks of 256 bytes, 0x10000 in all, so the area ends exactly where BootModeBase
	// begins. Moving either constant or changing the block size must keep them apart.
	constexpr uint32_t TlsBase = 0x1f20000;
	constexpr uint32_t BootModeBase = 0x1f30000;
	constexpr uint32_t SyscallTableAddress = 0x80011f80;
	constexpr uint32_t GsPmode = 0x12000000;
	constexpr uint32_t GsSmode2 = 0x12000020;
	constexpr uint32_t GsImr = 0x12001010;

	// mode is only the host-side lookup key; word is what the guest finds in memory.
	struct BootModeRecord
	{
		uint32_t mode;
		uint64_t word;
	};
	constexpr BootModeRecord bootModes[] = {
		{1, 0x10000}, {3, 0x1030000}, {4, 0x40000}, {5, 0x1050000}, {6, 0x60000}, {7, 0x70000},
	};

	uint32_t arg(const R5900Context* ctx, uint32_t i) { return ctx->r[GPR_A0 + i].u32[0]; }

	// The plain guest address rule, with this runtime's scratchpad.
	uint8_t* plainPointer(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t& room)
	{
		return kw2_stubs::guestHostPtr(rdram, eeRuntime::scratchpad(runtime), address, &room);
	}

	// Fails without touching out if the address doesn't resolve or fewer than 4 bytes remain
	// there. memcpy avoids assuming that the host pointer is aligned.
	bool readPlainWord(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t& out)
	{
		uint32_t room = 0;
		const uint8_t* p = plainPointer(rdram, runtime, address, room);
		if (!p || room < 4)
			return false;
		std::memcpy(&out, p, 4);
		return true;
	}

	bool writePlainWord(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t value)
	{
		uint32_t room = 0;
		uint8_t* p = plainPointer(rdram, runtime, address, room);
		if (!p || room < 4)
			return false;
		std::memcpy(p, &value, 4);
		return true;
	}

	// Folds 0x80000000 to 0xBFFFFFFF onto physical addresses, so 0x80001234 and 0xA0001234 both
	// become 0x1234. Values outside that range are returned unchanged.
	uint32_t kernelSegmentMasked(uint32_t v) { return v >= 0x80000000u && v <= 0xBFFFFFFFu ? v & 0x1fffffffu : v; }

	void logGs(const std::string& line)
	{
		Log::InfoPrintf("%s\n", line.c_str());
		std::fflush(stdout);
		eeRuntime::logRuntimeMessage(line);
	}

	std::mutex g_configMutex;
	bool g_configReady = false;
	uint32_t g_configWord = 0;
	uint32_t g_configWord2 = 0;

	// The caller must hold g_configMutex. It does its work once; after that it returns at the
	// first test.
	void ensureConfig()
	{
		if (g_configReady)
			return;
		int32_t minutes = 0;
		const std::time_t now = std::time(nullptr);
		std::tm local{};
		if (localtime_r(&now, &local))
			minutes = static_cast<int32_t>(local.tm_gmtoff / 60);
		// The offset gets the top 11 bits of the word as a signed number, and -1024 to 1023 is
		// what fits. UTC+1 is 60 minutes: 60 << 21 is 0x7800000, giving 0x7812011 with the low
		// bits added.
		minutes = std::clamp(minutes, -1024, 1023);
		g_configWord = (static_cast<uint32_t>(minutes) << 21) | 0x12011;
		g_configWord2 = 0x1010000;
		g_configReady = true;
	}

	std::mutex g_tableMutex;
	uint8_t* g_bootModeRam = nullptr;
	struct TlsSlot
	{
		uint32_t address;
		uint64_t owner; // serial of the thread the block was zeroed for
	};
	std::unordered_map<int32_t, TlsSlot> g_tlsSlots;
	uint8_t* g_tlsRam = nullptr;
	uint32_t g_tlsCounter = 0;
} // namespace

namespace kw2_syscalls
{
	uint32_t osdConfigWord()
	{
		std::lock_guard<std::mutex> lock(g_configMutex);
		ensureConfig();
		return g_configWord;
	}

	uint32_t osdConfigWord2()
	{
		std::lock_guard<std::mutex> lock(g_configMutex);
		ensureConfig();
		return g_configWord2;
	}

	void GetMemorySize(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(static_cast<int32_t>(RamSize)); }

	void EndOfHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Without a runtime there is no heap to ask, so the fixed limit is returned.
		ctx->setResult(static_cast<int32_t>(runtime ? eeRuntime::guestHeapEnd(runtime) : HeapLimit));
	}

	void SetupHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Rounds the base up to 16 bytes, in 64 bits so that neither this nor adding the size can
		// wrap. Base 0x100001 with size 0x1000 gives a heap from 0x100010 to 0x101010.
		const uint64_t base = (static_cast<uint64_t>(arg(ctx, 0)) + 15) & ~uint64_t{15};
		const int32_t size = static_cast<int32_t>(arg(ctx, 1));
		// A size of zero or less, such as -1, asks for everything up to HeapLimit.
		uint64_t end = size > 0 ? base + static_cast<uint64_t>(size) : HeapLimit;
		end = std::min<uint64_t>(end, HeapLimit);
		if (end <= base)
			end = HeapLimit;
		if (!runtime)
			return ctx->setResult(static_cast<int32_t>(base));
		eeRuntime::setupGuestHeap(runtime, static_cast<uint32_t>(base), static_cast<uint32_t>(end));
		// Returns the base the runtime reports after set-up, not the locally rounded value.
		ctx->setResult(static_cast<int32_t>(eeRuntime::guestHeapBase(runtime)));
	}

	void SetupThread(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (!s)
			return ctx->setResult(-1);
		s->bindCallingThread(ctx, rdram);
		const uint32_t gp = arg(ctx, 0);
		const int32_t rawSize = static_cast<int32_t>(arg(ctx, 2));
		const uint32_t size = rawSize < 1 ? 0 : static_cast<uint32_t>(rawSize);
		// -1 puts the main stack at the top of RAM, above the carved stacks.
		const uint32_t stack = arg(ctx, 1) == 0xFFFFFFFFu ? RamSize - size : arg(ctx, 1);
		s->setupCurrentThread(stack, size, gp);
		// Returns the initial stack pointer: the stack's end rounded down to 16, less 16 bytes.
		// With stack -1 and size 0x10000, the stack starts at 0x1ff0000 and the result is
		// 0x1fffff0.
		const uint32_t top = static_cast<uint32_t>((static_cast<uint64_t>(stack) + size) & ~uint64_t{15}) - 16;
		ctx->setResult(static_cast<int32_t>(top));
	}

	void GetThreadTLS(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (!s || !rdram)
			return ctx->setResult(0);
		s->bindCallingThread(ctx, rdram);
		const EeThread* thread = s->currentThread();
		if (!thread)
			return ctx->setResult(0);
		const int32_t id = thread->id;
		std::lock_guard<std::mutex> lock(g_tableMutex);
		// The slots describe memory inside one rdram block. A different pointer means another
		// guest memory, so the old assignments are dropped and numbering restarts.
		if (g_tlsRam != rdram)
		{
			g_tlsSlots.clear();
			g_tlsCounter = 0;
			g_tlsRam = rdram;
		}
		auto it = g_tlsSlots.find(id);
		if (it == g_tlsSlots.end())
		{
			// Each slot is 256 bytes, so the third thread id to ask gets 0x1f20200. The mask keeps
			// the address below BootModeBase.
			const uint32_t slot = g_tlsCounter++ & 0xff;
			it = g_tlsSlots.emplace(id, TlsSlot{TlsBase + (slot << 8), 0}).first;
		}
		// A new thread under a deleted thread's id must not see its data.
		if (it->second.owner != thread->serial)
		{
			std::memset(rdram + it->second.address, 0, 256);
			it->second.owner = thread->serial;
		}
		ctx->setResult(static_cast<int32_t>(it->second.address));
	}

	void Copy(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint32_t dst = arg(ctx, 0);
		uint32_t src = arg(ctx, 1);
		uint64_t left = arg(ctx, 2);
		// Copies in pieces because either address may reach the end of its host region first. With
		// 0x30 bytes left and rooms of 0x10 and 0x100, the first piece is 0x10, then both
		// addresses are translated again.
		while (left > 0)
		{
			uint32_t roomD = 0, roomS = 0;
			uint8_t* d = plainPointer(rdram, runtime, dst, roomD);
			const uint8_t* p = plainPointer(rdram, runtime, src, roomS);
			// An address that doesn't resolve ends the copy; pieces already copied stay, and the
			// result is 0 either way.
			if (!d || !p)
				break;
			const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>({left, roomD, roomS}));
			// memmove allows source and destination to overlap within a piece.
			std::memmove(d, p, chunk);
			dst += chunk;
			src += chunk;
			left -= chunk;
		}
		ctx->setResult(0);
	}

	void GetEntryAddress(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint32_t word = 0;
		// Entries are 4 bytes apart, so number 4 is read from 0x80011f90. The value comes from
		// guest memory, not from the host's handler table, and is 0 if it can't be read.
		if (!readPlainWord(rdram, runtime, SyscallTableAddress + 4 * arg(ctx, 0), word))
			word = 0;
		ctx->setResult(static_cast<int32_t>(word));
	}

	void FindWordInRange(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// The start is rounded up and the end down, so only whole words inside the range are read:
		// 0x1001 to 0x1013 scans 0x1004, 0x1008 and 0x100c. In 64 bits, a start near the top of
		// the address space can't wrap to 0.
		const uint64_t start = (static_cast<uint64_t>(arg(ctx, 0)) + 3) & ~uint64_t{3};
		const uint64_t end = arg(ctx, 1) & ~uint32_t{3};
		const uint32_t wanted = kernelSegmentMasked(arg(ctx, 2));
		// Past 32 MB the scan would only revisit mirrors.
		const uint64_t limit = std::min<uint64_t>(end, start + RamSize);
		for (uint64_t a = start; a < limit; a += 4)
		{
			uint32_t word = 0;
			if (!readPlainWord(rdram, runtime, static_cast<uint32_t>(a), word))
				break;
			// Both sides are folded, so a search for 0x80001234 also finds a stored 0x1234. The
			// result is the address of the match, not the word.
			if (kernelSegmentMasked(word) == wanted)
				return ctx->setResult(static_cast<int32_t>(a));
		}
		ctx->setResult(0);
	}

	void QueryBootMode(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		if (!rdram)
			return ctx->setResult(0);
		std::lock_guard<std::mutex> lock(g_tableMutex);
		// The records are written once per rdram block, 16 bytes apart with the 8-byte word first;
		// zeroing the 4096 bytes beforehand leaves the gaps as zero.
		if (g_bootModeRam != rdram)
		{
			std::memset(rdram + BootModeBase, 0, 4096);
			for (size_t i = 0; i < std::size(bootModes); ++i)
				std::memcpy(rdram + BootModeBase + 16 * i, &bootModes[i].word, 8);
			g_bootModeRam = rdram;
		}
		const uint32_t mode = arg(ctx, 0) & 0xff;
		for (size_t i = 0; i < std::size(bootModes); ++i)
		{
			// The position in bootModes fixes the address: mode 4 is at index 2 and returns
			// 0x1f30020. Reordering the array therefore moves the guest's records. An unlisted
			// mode returns 0.
			if (bootModes[i].mode == mode)
				return ctx->setResult(static_cast<int32_t>(BootModeBase + 16 * i));
		}
		ctx->setResult(0);
	}

	void GetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (!writePlainWord(rdram, runtime, arg(ctx, 0), osdConfigWord()))
		{
			Log::ErrorPrintf("KW2 GetOsdConfigParam error: Invalid parameter address: 0x%x\n", arg(ctx, 0));
			return ctx->setResult(-1);
		}
		ctx->setResult(0);
	}

	void SetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint32_t word = 0;
		if (!readPlainWord(rdram, runtime, arg(ctx, 0), word))
		{
			Log::ErrorPrintf("KW2 SetOsdConfigParam error: Invalid parameter address: 0x%x\n", arg(ctx, 0));
			return ctx->setResult(-1);
		}
		// Out-of-range fields are replaced rather than rejected: bits 1-2 holding 3 become 0, and
		// bits 13-15 above 2 become 1. A word of 0x6006 is stored as 0x2000.
		if (((word >> 1) & 3) == 3)
			word &= ~(3u << 1);
		if (((word >> 13) & 7) > 2)
			word = (word & ~(7u << 13)) | (1u << 13);
		{
			std::lock_guard<std::mutex> lock(g_configMutex);
			// Must run before the store. Otherwise the first later ensureConfig would still see
			// g_configReady false and overwrite the guest's value with the defaults.
			ensureConfig();
			g_configWord = word;
		}
		ctx->setResult(0);
	}

	void GetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t address = arg(ctx, 0);
		// The word has just 4 bytes, so larger counts are cut to 4 and a count of 0 succeeds
		// without writing.
		const uint32_t count = std::min<uint32_t>(arg(ctx, 1), 4);
		const uint32_t word = osdConfigWord2();
		// Each byte is translated separately, lowest first, so the buffer needs no alignment. A
		// failure part way leaves the earlier bytes written.
		for (uint32_t i = 0; i < count; ++i)
		{
			uint32_t room = 0;
			uint8_t* p = plainPointer(rdram, runtime, address + i, room);
			if (!p || room < 1)
			{
				Log::ErrorPrintf("KW2 GetOsdConfigParam2 error: Invalid parameter address: 0x%x\n", address + i);
				return ctx->setResult(-1);
			}
			*p = static_cast<uint8_t>(word >> (8 * i));
		}
		ctx->setResult(0);
	}

	void SetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t address = arg(ctx, 0);
		const uint32_t count = std::min<uint32_t>(arg(ctx, 1), 4);
		uint32_t word = osdConfigWord2();
		for (uint32_t i = 0; i < count; ++i)
		{
			uint32_t room = 0;
			const uint8_t* p = plainPointer(rdram, runtime, address + i, room);
			if (!p || room < 1)
			{
				Log::ErrorPrintf("KW2 SetOsdConfigParam2 error: Invalid parameter address: 0x%x\n", address + i);
				return ctx->setResult(-1);
			}
			// Replaces byte i only, so a short count keeps the upper bytes: storing one byte 0x05
			// over 0x1010000 gives 0x1010005. Changes stay in the local word until all bytes have
			// been read, so a bad address leaves the stored word as it was.
			word = (word & ~(0xffu << (8 * i))) | (static_cast<uint32_t>(*p) << (8 * i));
		}
		{
			std::lock_guard<std::mutex> lock(g_configMutex);
			ensureConfig();
			g_configWord2 = word;
		}
		ctx->setResult(0);
	}

	void GsGetIMR(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint64_t* imr = eeRuntime::gsPrivRegister(runtime, GsImr);
		const uint64_t value = imr ? *imr : 0;
		char line[128];
		std::snprintf(line, sizeof line, "KW2 GsGetIMR: Returning IMR=0x%llx pc=0x%x ra=0x%x",
			static_cast<unsigned long long>(value), ctx->pc, ctx->r[GPR_RA].u32[0]);
		logGs(line);
		// The 64-bit value goes into the low half of v0 with the upper half cleared, and its top
		// 32 bits are repeated in v1. A value of 0x100000002 gives 1 in v1.
		ctx->r[GPR_V0].u64[0] = value;
		ctx->r[GPR_V0].u64[1] = 0;
		ctx->setGprWord(GPR_V1, static_cast<int32_t>(value >> 32));
	}

	void iGsGetIMR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { GsGetIMR(rdram, ctx, runtime); }

	void GsPutIMR(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint64_t* imr = eeRuntime::gsPrivRegister(runtime, GsImr);
		// The old value is read before the store because it is the call's result. If the register
		// isn't available, the write is dropped and 0 is returned.
		const uint64_t old = imr ? *imr : 0;
		const uint64_t value = ctx->r[GPR_A0].u64[0];
		if (imr)
			*imr = value;
		char line[128];
		std::snprintf(line, sizeof line, "KW2 GsPutIMR: old=0x%llx new=0x%llx", static_cast<unsigned long long>(old),
			static_cast<unsigned long long>(value));
		logGs(line);
		ctx->r[GPR_V0].u64[0] = old;
		ctx->r[GPR_V0].u64[1] = 0;
		ctx->setGprWord(GPR_V1, static_cast<int32_t>(old >> 32));
	}

	void iGsPutIMR(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) { GsPutIMR(rdram, ctx, runtime); }

	void GsSetCrt(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (uint64_t* smode2 = eeRuntime::gsPrivRegister(runtime, GsSmode2))
			*smode2 = (arg(ctx, 0) & 1) | ((arg(ctx, 2) << 1) & 2);
		if (uint64_t* pmode = eeRuntime::gsPrivRegister(runtime, GsPmode))
		{
			// Turns on bit 0 only when both low bits are clear, so a choice the guest has already
			// made is kept.
			if ((*pmode & 3) == 0)
				*pmode |= 1;
		}
		char line[128];
		std::snprintf(line, sizeof line, "KW2 GsSetCrt: interlaced=%u mode=0x%x ffmd=%u", arg(ctx, 0), arg(ctx, 1),
			arg(ctx, 2));
		logGs(line);
		ctx->setResult(0);
	}

	void GsSetVideoMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		char line[64];
		std::snprintf(line, sizeof line, "KW2 GsSetVideoMode: mode=0x%x", arg(ctx, 0));
		logGs(line);
	}

	void InitTLB(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t entries = eeRuntime::clearTlb(runtime);
		for (Cop0Reg r : {COP0_Index, COP0_EntryLo0, COP0_EntryLo1, COP0_Context, COP0_PageMask, COP0_EntryHi})
			ctx->cop0[r] = 0;
		// Random starts at the highest entry index, so 48 entries give 47; the zero test keeps the
		// subtraction from wrapping.
		ctx->cop0[COP0_Random] = entries ? entries - 1 : 0;
		ctx->setResult(0);
	}

	void RegisterExitHandler(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		EeScheduler* s = eeRuntime::scheduler(runtime);
		if (!s)
			return ctx->setResult(-1);
		// Must precede currentThreadId so that the handler is registered under the calling thread.
		s->bindCallingThread(ctx, rdram);
		eeRuntime::addExitHandler(runtime, s->currentThreadId(), arg(ctx, 0), arg(ctx, 1));
		ctx->setResult(0);
	}

	void SetSyscall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (runtime)
			eeRuntime::setSyscallOverride(runtime, rdram, static_cast<int32_t>(arg(ctx, 0)), arg(ctx, 1));
		ctx->setResult(0);
	}
} // namespace kw2_syscalls
