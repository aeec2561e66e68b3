#include "runtime/iop/IopSysLibraries.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/IopThreadManager.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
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
		constexpr uint32_t kScanLimit = 0x100000;
		// No guest buffer is larger than IOP RAM; longer counts are clipped so
		// a stray length neither wraps nor keeps the IOP busy for hours.
		constexpr uint32_t kMaxSpan = kIopRamSize;

		bool memLogOn()
		{
			static const bool on = envsw::present("KW2X_IOP_MEMLOG");
			return on;
		}

		uint32_t span(uint32_t n) { return std::min(n, kMaxSpan); }
	} // namespace

	bool IopSysLibraries::stdioImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		auto logText = [&](const char* tag, uint32_t address) {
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
		case 7: r[v0] = logText("[IOP puts] ", r[a0]) + 1; return true;
		case 8:
		case 13: r[v0] = 0; return true;
		case 9: r[v0] = logText("[IOP fdprintf] ", r[a1]); return true;
		case 11: r[v0] = r[a0] & 0xFF; return true;
		case 12: r[v0] = logText("[IOP fdputs] ", r[a0]); return true;
		case 14: r[v0] = logText("[IOP vfdprintf] ", r[a1]); return true;
		default: return false;
		}
	}

	bool IopSysLibraries::sysclibImport(uint16_t index, IopCpuState& s)
	{
		if (index < 4 || index > 43 || index == 39)
			return false;
		uint32_t* r = s.gpr;
		IopMemory& m = m_memory;
		auto strLen = [&](uint32_t a) {
			uint32_t n = 0;
			while (n < kScanLimit && m.read8(a + n))
				++n;
			return n;
		};
		auto diff = [](uint8_t x, uint8_t y) { return static_cast<uint32_t>(static_cast<int32_t>(x) - static_cast<int32_t>(y)); };
		const uint32_t A0 = r[a0], A1 = r[a1], A2 = r[a2];
		uint32_t& out = r[v0];
		switch (index)
		{
		case 4: case 8: case 9: case 18: case 35: case 37: case 43: out = 0; break;
		case 5: out = A1 ? A1 : 1; break;
		case 6: out = static_cast<uint32_t>(std::toupper(static_cast<int>(A0 & 0xFF))); break;
		case 7: out = static_cast<uint32_t>(std::tolower(static_cast<int>(A0 & 0xFF))); break;
		case 10:
		{
			out = 0;
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				if (m.read8(A0 + i) == (A1 & 0xFF))
				{
					out = A0 + i;
					break;
				}
			break;
		}
		case 11:
		case 15:
		{
			out = 0;
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
			{
				const uint8_t x = m.read8(A0 + i), y = m.read8(A1 + i);
				if (x != y)
				{
					out = diff(x, y);
					break;
				}
			}
			break;
		}
		case 12:
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				m.write8(A0 + i, m.read8(A1 + i));
			out = A0;
			break;
		case 13:
		{
			if (A2 && A2 <= kMaxSpan)
			{
				std::vector<uint8_t> buf(A2);
				for (uint32_t i = 0; i < A2; ++i)
					buf[i] = m.read8(A1 + i);
				m.writeBlock(A0, buf.data(), buf.size());
			}
			out = A0;
			break;
		}
		case 14:
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				m.write8(A0 + i, static_cast<uint8_t>(A1));
			out = A0;
			break;
		case 16:
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				m.write8(A1 + i, m.read8(A0 + i));
			out = 0;
			break;
		case 17:
			for (uint32_t i = 0, n = span(A1); i < n; ++i)
				m.write8(A0 + i, 0);
			out = 0;
			break;
		case 19:
		case 42:
		{
			const std::string t = m.readString(A1, 4096);
			for (uint32_t i = 0; i < t.size(); ++i)
				m.write8(A0 + i, static_cast<uint8_t>(t[i]));
			m.write8(A0 + static_cast<uint32_t>(t.size()), 0);
			out = static_cast<uint32_t>(t.size());
			break;
		}
		case 20:
		case 28:
		{
			const uint32_t end = A0 + strLen(A0);
			const uint32_t limit = index == 28 ? span(A2) : kScanLimit;
			uint32_t i = 0;
			for (; i < limit; ++i)
			{
				const uint8_t c = m.read8(A1 + i);
				if (!c)
					break;
				m.write8(end + i, c);
			}
			m.write8(end + i, 0);
			out = A0;
			break;
		}
		case 21:
		case 25:
		{
			out = 0;
			for (uint32_t i = 0; i <= kScanLimit; ++i)
			{
				const uint8_t c = m.read8(A0 + i);
				if (c == (A1 & 0xFF))
				{
					out = A0 + i;
					break;
				}
				if (!c)
					break;
			}
			break;
		}
		case 22:
		case 29:
		{
			out = 0;
			const uint32_t limit = index == 29 ? span(A2) : kScanLimit;
			for (uint32_t i = 0; i < limit; ++i)
			{
				const uint8_t x = m.read8(A0 + i), y = m.read8(A1 + i);
				if (x != y)
				{
					out = diff(x, y);
					break;
				}
				if (!x)
					break;
			}
			break;
		}
		case 23:
			for (uint32_t i = 0; i < kScanLimit; ++i)
			{
				const uint8_t c = m.read8(A1 + i);
				m.write8(A0 + i, c);
				if (!c)
					break;
			}
			out = A0;
			break;
		case 24:
		case 31:
		case 33:
		{
			const std::string set = m.readString(A1, 4096);
			uint32_t i = 0;
			out = index == 31 ? 0 : 0;
			for (; i < kScanLimit; ++i)
			{
				const uint8_t c = m.read8(A0 + i);
				if (!c)
					break;
				const bool inSet = set.find(static_cast<char>(c)) != std::string::npos;
				if (index == 24 && inSet)
					break;
				if (index == 33 && !inSet)
					break;
				if (index == 31 && inSet)
				{
					out = A0 + i;
					break;
				}
			}
			if (index != 31)
				out = (index == 33 && set.empty()) ? 0 : i;
			break;
		}
		case 26:
		case 32:
		{
			out = 0;
			for (uint32_t i = 0; i <= kScanLimit; ++i)
			{
				const uint8_t c = m.read8(A0 + i);
				if (c == (A1 & 0xFF))
					out = A0 + i;
				if (!c)
					break;
			}
			break;
		}
		case 27: out = strLen(A0); break;
		case 30:
		{
			bool ended = false;
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
			{
				uint8_t c = 0;
				if (!ended)
				{
					c = m.read8(A1 + i);
					ended = c == 0;
				}
				m.write8(A0 + i, c);
			}
			out = A0;
			break;
		}
		case 34:
		{
			const std::string needle = m.readString(A1, 4096);
			if (needle.empty())
			{
				out = A0;
				break;
			}
			const std::string hay = m.readString(A0, kScanLimit);
			const size_t at = hay.find(needle);
			out = at == std::string::npos ? 0 : A0 + static_cast<uint32_t>(at);
			break;
		}
		case 36:
		case 38:
		{
			const std::string t = m.readString(A0, 4096);
			char* end = nullptr;
			const int base = static_cast<int>(A2);
			const bool validBase = base == 0 || (base >= 2 && base <= 36);
			if (index == 36)
				out = validBase ? static_cast<uint32_t>(std::strtol(t.c_str(), &end, base)) : 0;
			else
				out = validBase ? static_cast<uint32_t>(std::strtoul(t.c_str(), &end, base)) : 0;
			if (A1)
				m.write32(A1, A0 + static_cast<uint32_t>(end ? end - t.c_str() : 0));
			break;
		}
		case 40:
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				m.write32(A0 + i * 4, m.read32(A1 + i * 4));
			out = A0;
			break;
		case 41:
			for (uint32_t i = 0, n = span(A2); i < n; ++i)
				m.write32(A0 + i * 4, A1);
			out = A0;
			break;
		default: out = 0; break;
		}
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
			const uint64_t offset = (index == 5 || index == 7) ? kIopBlankCycles : 0;
			uint64_t target = (now / kIopFrameCycles) * kIopFrameCycles + offset;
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
