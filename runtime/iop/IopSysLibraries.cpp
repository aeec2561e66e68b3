/*
 * Carries out the IOP's system library calls on the host, working directly on emulated memory:
 * text output, C string and memory functions, heap allocation and vertical-blank waits. An import
 * entry point takes the call's index, reads arguments from the guest's registers and leaves the
 * answer in v0; false means the index is not served, and v0 is then unchanged. The C functions go
 * through a table of handlers, the other libraries through switches. The sysmem and heaplib calls
 * draw on the same heap.
 */
#include "runtime/iop/IopSysLibraries.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/IopThreadManager.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		// Bounds the string walks, so a guest string with no terminator cannot keep a handler
		// reading on through memory.
		constexpr uint32_t kScanLimit = 0x100000;
		// No guest buffer is larger than IOP RAM; longer counts are clipped so
		// a stray length neither wraps nor keeps the IOP busy for hours.
		constexpr uint32_t kMaxSpan = kIopRamSize;

		bool memLogOn()
		{
			// Looked up once, on first use; a later change to the environment has no effect.
			static const bool on = envsw::present("KW2X_IOP_MEMLOG");
			return on;
		}

		uint32_t span(uint32_t n) { return std::min(n, kMaxSpan); }
	} // namespace

	bool IopSysLibraries::stdioImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		auto logText = [&](const char* tag, uint32_t address) {
			// The text is logged as it stands, with no % conversions, and its length becomes the
			// call's answer.
			const std::string t = m_memory.readString(address, 2048);
			m_host.log(1, std::string(tag) + t);
			return static_cast<uint32_t>(t.size());
		};
		switch (index)
		{
		case 4: r[v0] = logText("[IOP printf] ", r[a0]); return true;
		case 5:
		case 10: r[v0] = static_cast<uint32_t>(-1); return true;
		case 6:
			m_host.log(1, std::string("[IOP putchar] ") + static_cast<char>(r[a0] & 0xFF));
			r[v0] = r[a0] & 0xFF;
			return true;
		// One more than the text's length: "ok" answers 3.
		case 7: r[v0] = logText("[IOP puts] ", r[a0]) + 1; return true;
		case 8:
		case 13: r[v0] = 0; return true;
		// The text is in a1 here, since a0 holds the file descriptor, which is not used.
		case 9: r[v0] = logText("[IOP fdprintf] ", r[a1]); return true;
		case 11: r[v0] = r[a0] & 0xFF; return true;
		case 12: r[v0] = logText("[IOP fdputs] ", r[a0]); return true;
		case 14: r[v0] = logText("[IOP vfdprintf] ", r[a1]); return true;
		default: return false;
		}
	}

	// The sysclib calls, one handler a call, named after the call; each returns
	// the call's v0. (A namespace of its own: the names are the C library's.)
	namespace
	{
	namespace sysclib
	{
		// The index lets one handler serve two calls: strcat uses it to tell 20 from 28, where a2
		// is a limit.
		struct ClibCall
		{
			IopMemory& m;
			uint16_t index;
			uint32_t A0, A1, A2;
		};
		using ClibHandler = uint32_t (*)(const ClibCall&);

		// Bytes compare as unsigned, and a negative difference is returned in two's complement:
		// 0x01 against 0x80 gives -127, or 0xFFFFFF81.
		uint32_t byteDiff(uint8_t x, uint8_t y) { return static_cast<uint32_t>(static_cast<int32_t>(x) - static_cast<int32_t>(y)); }

		uint32_t scanLength(IopMemory& m, uint32_t a)
		{
			uint32_t n = 0;
			while (n < kScanLimit && m.read8(a + n))
				++n;
			return n;
		}

		// The bytes from `a` up to the terminator, or up to the first that is
		// (or, with stopInSet false, is not) in `set`.
		uint32_t scanSpan(IopMemory& m, uint32_t a, const std::string& set, bool stopInSet)
		{
			uint32_t i = 0;
			for (; i < kScanLimit; ++i)
			{
				const uint8_t c = m.read8(a + i);
				// The terminator ends the scan in both modes, so the result can be the offset of
				// the terminator itself; strpbrk has to allow for that.
				if (!c)
					break;
				// Stops when membership equals stopInSet. For the text "abc" and the set "ab",
				// false gives 2 and true gives 0.
				if ((set.find(static_cast<char>(c)) != std::string::npos) == stopInSet)
					break;
			}
			return i;
		}

		// setjmp, look_ctype_table, get_ctype_table, prnt, strtok, atob, strtok_r.
		uint32_t answerZero(const ClibCall&) { return 0; }
		// Follows the C rule that a longjmp value of 0 arrives as 1.
		uint32_t longjmp(const ClibCall& c) { return c.A1 ? c.A1 : 1; }
		// The mask keeps the argument within 0 to 255; std::toupper is undefined for other values
		// except EOF. The same holds for toLower.
		uint32_t toUpper(const ClibCall& c) { return static_cast<uint32_t>(std::toupper(static_cast<int>(c.A0 & 0xFF))); }
		uint32_t toLower(const ClibCall& c) { return static_cast<uint32_t>(std::tolower(static_cast<int>(c.A0 & 0xFF))); }

		uint32_t memchr(const ClibCall& c)
		{
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				if (c.m.read8(c.A0 + i) == (c.A1 & 0xFF))
					return c.A0 + i;
			return 0;
		}

		// memcmp and bcmp.
		uint32_t memcmp(const ClibCall& c)
		{
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
			{
				const uint8_t x = c.m.read8(c.A0 + i), y = c.m.read8(c.A1 + i);
				if (x != y)
					return byteDiff(x, y);
			}
			return 0;
		}

		uint32_t memcpy(const ClibCall& c)
		{
			// Copies upward one byte at a time, so an overlapping destination just above the
			// source repeats data: "abc" copied one byte up becomes "aaaa". memmove is the call
			// that handles overlap.
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				c.m.write8(c.A0 + i, c.m.read8(c.A1 + i));
			return c.A0;
		}

		uint32_t memmove(const ClibCall& c)
		{
			if (c.A2 && c.A2 <= kMaxSpan)
			{
				// The whole source is read before the first write, which is what makes overlapping
				// ranges come out right in either direction.
				std::vector<uint8_t> buf(c.A2);
				for (uint32_t i = 0; i < c.A2; ++i)
					buf[i] = c.m.read8(c.A1 + i);
				c.m.writeBlock(c.A0, buf.data(), buf.size());
			}
			return c.A0;
		}

		uint32_t memset(const ClibCall& c)
		{
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				c.m.write8(c.A0 + i, static_cast<uint8_t>(c.A1));
			return c.A0;
		}

		uint32_t bcopy(const ClibCall& c)
		{
			// The source comes first here, in a0, and the destination second, the reverse of
			// memcpy.
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				c.m.write8(c.A1 + i, c.m.read8(c.A0 + i));
			return 0;
		}

		uint32_t bzero(const ClibCall& c)
		{
			for (uint32_t i = 0, n = span(c.A1); i < n; ++i)
				c.m.write8(c.A0 + i, 0);
			return 0;
		}

		// sprintf and vsprintf copy the format unconverted.
		uint32_t sprintf(const ClibCall& c)
		{
			const std::string t = c.m.readString(c.A1, 4096);
			for (uint32_t i = 0; i < t.size(); ++i)
				c.m.write8(c.A0 + i, static_cast<uint8_t>(t[i]));
			// The terminator is written but not counted in the answer.
			c.m.write8(c.A0 + static_cast<uint32_t>(t.size()), 0);
			return static_cast<uint32_t>(t.size());
		}

		// strcat and strncat.
		uint32_t strcat(const ClibCall& c)
		{
			const uint32_t end = c.A0 + scanLength(c.m, c.A0);
			// For strncat the limit counts source bytes, and the terminator comes on top: adding
			// "cdef" to "ab" with a limit of 2 writes "cd" and a zero, three bytes in all.
			const uint32_t limit = c.index == 28 ? span(c.A2) : kScanLimit;
			uint32_t i = 0;
			for (; i < limit; ++i)
			{
				const uint8_t ch = c.m.read8(c.A1 + i);
				if (!ch)
					break;
				c.m.write8(end + i, ch);
			}
			c.m.write8(end + i, 0);
			return c.A0;
		}

		// strchr and index: the terminator matches 0.
		uint32_t strchr(const ClibCall& c)
		{
			for (uint32_t i = 0; i <= kScanLimit; ++i)
			{
				const uint8_t ch = c.m.read8(c.A0 + i);
				if (ch == (c.A1 & 0xFF))
					return c.A0 + i;
				if (!ch)
					break;
			}
			return 0;
		}

		// strrchr and rindex.
		uint32_t strrchr(const ClibCall& c)
		{
			uint32_t found = 0;
			for (uint32_t i = 0; i <= kScanLimit; ++i)
			{
				const uint8_t ch = c.m.read8(c.A0 + i);
				// Tested before the terminator check, so a search for 0 finds the terminator, as
				// in strchr.
				if (ch == (c.A1 & 0xFF))
					found = c.A0 + i;
				if (!ch)
					break;
			}
			return found;
		}

		// strcmp and strncmp.
		uint32_t strcmp(const ClibCall& c)
		{
			// With a strncmp count of 0 the loop does not run, and the strings compare equal.
			const uint32_t limit = c.index == 29 ? span(c.A2) : kScanLimit;
			for (uint32_t i = 0; i < limit; ++i)
			{
				const uint8_t x = c.m.read8(c.A0 + i), y = c.m.read8(c.A1 + i);
				if (x != y)
					return byteDiff(x, y);
				if (!x)
					break;
			}
			return 0;
		}

		uint32_t strcpy(const ClibCall& c)
		{
			for (uint32_t i = 0; i < kScanLimit; ++i)
			{
				// The byte is stored before it is tested, so the terminator is copied too.
				const uint8_t ch = c.m.read8(c.A1 + i);
				c.m.write8(c.A0 + i, ch);
				if (!ch)
					break;
			}
			return c.A0;
		}

		uint32_t strcspn(const ClibCall& c) { return scanSpan(c.m, c.A0, c.m.readString(c.A1, 4096), true); }

		uint32_t strspn(const ClibCall& c)
		{
			const std::string set = c.m.readString(c.A1, 4096);
			const uint32_t i = scanSpan(c.m, c.A0, set, false);
			return set.empty() ? 0 : i;
		}

		uint32_t strpbrk(const ClibCall& c)
		{
			const uint32_t i = scanSpan(c.m, c.A0, c.m.readString(c.A1, 4096), true);
			// The scan may have stopped at the terminator or at the limit. Reading the byte again
			// tells a real match, which is nonzero, from the end of the string.
			return i < kScanLimit && c.m.read8(c.A0 + i) ? c.A0 + i : 0;
		}

		uint32_t strlen(const ClibCall& c) { return scanLength(c.m, c.A0); }

		uint32_t strncpy(const ClibCall& c)
		{
			// Once the source has ended, the rest of the count is filled with zeros. "abc" with a
			// count of 5 gives three letters and two zeros; with a count of 2 it gives "ab" and no
			// terminator.
			bool ended = false;
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
			{
				uint8_t ch = 0;
				if (!ended)
				{
					ch = c.m.read8(c.A1 + i);
					ended = ch == 0;
				}
				c.m.write8(c.A0 + i, ch);
			}
			return c.A0;
		}

		uint32_t strstr(const ClibCall& c)
		{
			const std::string needle = c.m.readString(c.A1, 4096);
			if (needle.empty())
				return c.A0;
			const std::string hay = c.m.readString(c.A0, kScanLimit);
			const size_t at = hay.find(needle);
			// The host string starts at a0, so an offset in it is also the offset in guest memory.
			return at == std::string::npos ? 0 : c.A0 + static_cast<uint32_t>(at);
		}

		// strtol and strtoul; the end pointer goes to *a1.
		uint32_t strtol(const ClibCall& c)
		{
			const std::string t = c.m.readString(c.A0, 4096);
			char* end = nullptr;
			const int base = static_cast<int>(c.A2);
			// The C library accepts no other bases. For the rest the answer is 0 and end stays
			// null, so the stored end pointer is the start of the text.
			const bool validBase = base == 0 || (base >= 2 && base <= 36);
			uint32_t out = 0;
			if (c.index == 36)
				out = validBase ? static_cast<uint32_t>(std::strtol(t.c_str(), &end, base)) : 0;
			else
				out = validBase ? static_cast<uint32_t>(std::strtoul(t.c_str(), &end, base)) : 0;
			// Turns the host pointer back into a guest address: "12x" at 0x1000 in base 10 stores
			// 0x1002.
			if (c.A1)
				c.m.write32(c.A1, c.A0 + static_cast<uint32_t>(end ? end - t.c_str() : 0));
			return out;
		}

		uint32_t wmemcopy(const ClibCall& c)
		{
			// The count is in 32-bit words, not bytes, so a count of 3 moves 12 bytes. wmemset
			// counts the same way.
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				c.m.write32(c.A0 + i * 4, c.m.read32(c.A1 + i * 4));
			return c.A0;
		}

		uint32_t wmemset(const ClibCall& c)
		{
			for (uint32_t i = 0, n = span(c.A2); i < n; ++i)
				c.m.write32(c.A0 + i * 4, c.A1);
			return c.A0;
		}

		// The table's first slot is call 4, so a call's slot is its index minus 4. The order of
		// the entries is what ties a number to its handler.
		constexpr uint16_t kFirstClib = 4;
		// Index 39 is no call.
		constexpr std::array<ClibHandler, 40> kClibHandlers = {
			answerZero, // 4 setjmp
			longjmp,    // 5
			toUpper,    // 6 toupper
			toLower,    // 7 tolower
			answerZero, // 8 look_ctype_table
			answerZero, // 9 get_ctype_table
			memchr,     // 10
			memcmp,     // 11
			memcpy,     // 12
			memmove,    // 13
			memset,     // 14
			memcmp,     // 15 bcmp
			bcopy,      // 16
			bzero,      // 17
			answerZero, // 18 prnt
			sprintf,    // 19
			strcat,     // 20
			strchr,     // 21
			strcmp,     // 22
			strcpy,     // 23
			strcspn,    // 24
			strchr,     // 25 index
			strrchr,    // 26 rindex
			strlen,     // 27
			strcat,     // 28 strncat
			strcmp,     // 29 strncmp
			strncpy,    // 30
			strpbrk,    // 31
			strrchr,    // 32
			strspn,     // 33
			strstr,     // 34
			answerZero, // 35 strtok
			strtol,     // 36
			answerZero, // 37 atob
			strtol,     // 38 strtoul
			nullptr,    // 39
			wmemcopy,   // 40
			wmemset,    // 41
			sprintf,    // 42 vsprintf
			answerZero, // 43 strtok_r
		};
	} // namespace sysclib
	} // namespace

	bool IopSysLibraries::sysclibImport(uint16_t index, IopCpuState& s)
	{
		using namespace sysclib;
		// Refuses what lies below 4 or above 43, and the empty slot, so the lookup below never
		// leaves the table or calls a null handler.
		if (index < kFirstClib || index >= kFirstClib + kClibHandlers.size() || !kClibHandlers[index - kFirstClib])
			return false;
		const ClibCall call{m_memory, index, s.gpr[a0], s.gpr[a1], s.gpr[a2]};
		s.gpr[v0] = kClibHandlers[index - kFirstClib](call);
		return true;
	}

	bool IopSysLibraries::sysmemImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		IopHeap& heap = m_memory.heap();
		switch (index)
		{
		case 4:
		{
			// A mode of 2 in a0 passes a2 on as a requested address; for other modes a2 is
			// ignored.
			const uint32_t got = heap.allocate(r[a1], 16, r[a0] == 2 ? std::optional<uint32_t>(r[a2]) : std::nullopt);
			if (memLogOn())
				Log::WarningPrintf("[iopmem] AllocSysMemory(flags %u, size %u) -> %06x ra=%08x\n", r[a0], r[a1], got, r[ra]);
			r[v0] = got;
			return true;
		}
		case 5:
			if (memLogOn())
				Log::WarningPrintf("[iopmem] FreeSysMemory(%06x) ra=%08x\n", r[a0], r[ra]);
			r[v0] = heap.free(r[a0]) ? 0 : static_cast<uint32_t>(-1);
			return true;
		case 6: r[v0] = kIopRamSize; return true;
		case 7: r[v0] = heap.maxFreeBlock(); return true;
		case 8: r[v0] = heap.totalFree(); return true;
		case 9:
		{
			auto b = heap.findBlock(r[a0]);
			r[v0] = b ? b->start : 0;
			return true;
		}
		case 10:
		{
			auto b = heap.findBlock(r[a0]);
			// No block answers -1 here, while the address query above answers 0.
			r[v0] = b ? b->size : static_cast<uint32_t>(-1);
			return true;
		}
		case 14:
		{
			const std::string t = m_memory.readString(r[a0], 512);
			m_host.log(1, "[IOP Kprintf] " + t);
			r[v0] = static_cast<uint32_t>(t.size());
			return true;
		}
		case 15: r[v0] = 0; return true;
		default: return false;
		}
	}

	bool IopSysLibraries::vblankImport(uint16_t index, IopCpuState& s, uint64_t now)
	{
		if (index < 4 || index > 9)
			return false;
		if (index <= 7)
		{
			// Calls 4 and 6 wait for the start of a frame, 5 and 7 for the point kIopBlankCycles
			// into it. Calls 8 and 9 answer 0 without waiting.
			const uint64_t offset = (index == 5 || index == 7) ? kIopBlankCycles : 0;
			uint64_t target = (now / kIopFrameCycles) * kIopFrameCycles + offset;
			// The target must lie strictly in the future. With a frame of 1000 cycles and an
			// offset of 100, a wait at 1050 ends at 1100, and one at exactly 1100 ends at 2100.
			while (target <= now)
				target += kIopFrameCycles;
			m_threads.delayCurrentThreadUntil(target, s);
		}
		s.gpr[v0] = 0;
		return true;
	}

	bool IopSysLibraries::heaplibImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		IopHeap& heap = m_memory.heap();
		switch (index)
		{
		// A heap here is just a 16-byte block whose address serves as its handle. Memory for call
		// 6 comes from the shared heap whatever handle a0 holds, so call 5 releases the handle and
		// not the blocks allocated under it.
		case 4: r[v0] = heap.allocate(16, 16); return true;
		case 5:
			if (r[a0])
				heap.free(r[a0]);
			r[v0] = 0;
			return true;
		case 6:
			r[v0] = heap.allocate(r[a1], 16);
			if (memLogOn())
				Log::WarningPrintf("[iopmem] heaplib Malloc(%u) -> %06x ra=%08x\n", r[a1], r[v0], r[ra]);
			return true;
		case 7:
			if (memLogOn())
				Log::WarningPrintf("[iopmem] heaplib Free(%06x) ra=%08x\n", r[a1], r[ra]);
			// The block's address is in a1; the heap handle in a0 is not looked at.
			r[v0] = heap.free(r[a1]) ? 0 : static_cast<uint32_t>(-1);
			return true;
		case 8: r[v0] = heap.maxFreeBlock(); return true;
		case 11: r[v0] = 0; return true;
		case 15:
		{
			auto b = heap.findBlock(r[a0]);
			r[v0] = b ? b->size : static_cast<uint32_t>(-1);
			return true;
		}
		default: return false;
		}
	}
} // namespace kw2x::iop::detail
