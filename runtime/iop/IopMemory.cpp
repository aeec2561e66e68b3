/*
 * Models the memory that emulated IOP code sees: RAM, scratchpad, hardware registers and the SPU2
 * register window, with a block heap laid over part of RAM. A slow-path access turns its address
 * into a physical one, tries the regions in turn and ends in the register store. RAM writes flag
 * bytes as written and, when they touch words marked as code, drop the marks and raise a
 * generation count. Setting the busy bit of an SPU2 DMA channel starts a hooked transfer or
 * schedules a timed completion. The hooks and pending SPU2 signals are global, shared by all
 * IopMemory objects.
 */
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/R3000CodeCache.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace kw2x::iop
{
	namespace
	{
		IopSpu2Hooks g_spu2Hooks;
		std::atomic<uint32_t> g_spu2Pending{0};
	} // namespace

	void setIopSpu2Hooks(const IopSpu2Hooks& hooks) { g_spu2Hooks = hooks; }
	const IopSpu2Hooks& installedIopSpu2Hooks() { return g_spu2Hooks; }
	void signalSpu2DmaDone(int core) { g_spu2Pending.fetch_or(core == 0 ? 2u : 4u); }
	void signalSpu2Irq() { g_spu2Pending.fetch_or(1u); }

	uint32_t takeSpu2Pending()
	{
		if (g_spu2Pending.load(std::memory_order_relaxed) == 0)
			return 0;
		// The exchange takes and clears all bits in one step, so a signal posted meanwhile is
		// either returned now or kept for the next call. The relaxed load above only makes the
		// idle case cheap.
		return g_spu2Pending.exchange(0);
	}
} // namespace kw2x::iop

namespace kw2x::iop::detail
{
	namespace
	{
		constexpr uint32_t kScratchStart = 0x1F800000;
		constexpr uint32_t kScratchEnd = 0x1F8003FF;
		constexpr uint32_t kSpu2Start = 0x1F900000;
		constexpr uint32_t kSpu2End = 0x1F9007FF;
		constexpr uint32_t kChcrBusy = 0x01000000;

		struct Spu2DmaChannel
		{
			uint32_t madr;
			uint32_t bcr;
			uint32_t chcr;
			uint32_t status;
			uint32_t line;
		};
		constexpr std::array<Spu2DmaChannel, 2> kSpu2Channels = {{
			{0x1F8010C0, 0x1F8010C4, 0x1F8010C8, 0x1F900344, 36},
			{0x1F801500, 0x1F801504, 0x1F801508, 0x1F900744, 40},
		}};

		bool memLogOn()
		{
			static const bool on = envsw::present("KW2X_IOP_MEMLOG");
			return on;
		}

		// Works for any nonzero alignment, not just powers of two: 0x120001 with 0x100 gives
		// 0x120100. The sum is 64 bits wide so that overflow can be reported instead of wrapping.
		uint32_t alignUp64(uint64_t value, uint32_t alignment, bool& overflow)
		{
			const uint64_t r = (value + alignment - 1) / alignment * alignment;
			overflow = r > 0xFFFFFFFFull;
			return static_cast<uint32_t>(r);
		}
	} // namespace

	// ---- heap ----

	IopHeap::IopHeap(IopMemory& memory) : m_memory(memory) { reloadSettings(); }

	// An end outside 0x120001 to 0x1EFFFF is ignored and the default stays. Blocks and cursor are
	// left alone, so existing blocks can lie beyond a lowered end.
	void IopHeap::reloadSettings()
	{
		m_end = kIopHeapDefaultEnd;
		if (auto v = envsw::value("KW2X_IOP_HEAP_END"))
		{
			const uint64_t end = envsw::unsignedInteger("KW2X_IOP_HEAP_END", 0, 16);
			if (!v->empty() && end >= 0x120001 && end <= 0x1EFFFF)
				m_end = static_cast<uint32_t>(end);
		}
		m_reuse = envsw::onUnlessZero("KW2X_IOP_HEAP_REUSE");
	}

	void IopHeap::reset()
	{
		m_blocks.clear();
		m_cursor = kIopHeapStart;
	}

	// Allocation sets the flags and free clears them, so isRangeWritten holds for a fresh block
	// before the guest has stored anything there.
	void IopHeap::mark(uint32_t start, uint32_t size, uint8_t value)
	{
		if (start >= kIopRamSize)
			return;
		const uint32_t n = std::min<uint32_t>(size, kIopRamSize - start);
		std::memset(m_memory.writtenMap() + start, value, n);
	}

	// First fit over an unsorted block list; 0 means failure. With m_reuse the search begins at
	// the heap start and can fill freed holes, otherwise at the cursor, which frees never move
	// back.
	uint32_t IopHeap::allocate(uint32_t requested, uint32_t alignment, std::optional<uint32_t> fixed)
	{
		if (memLogOn())
			Log::WarningPrintf("[iopmem] alloc req %u fixed %d cursor %06x free %u blocks %zu\n", requested,
				fixed ? 1 : 0, m_cursor, m_end - std::min(m_end, m_cursor), m_blocks.size());

		// Rounded in 64 bits: a request near 4 GiB must fail, not wrap to a tiny block.
		uint64_t size = (static_cast<uint64_t>(requested) + 15) & ~uint64_t{15};
		if (size == 0)
			size = 16;
		auto fail = [&]() -> uint32_t {
			if (memLogOn())
				Log::ErrorPrintf("[iopmem] ALLOC FAILED size %llu cursor %06x blocks %zu\n",
					static_cast<unsigned long long>(size), m_cursor, m_blocks.size());
			return 0;
		};
		if (size > m_end - kIopHeapStart)
			return fail();
		const uint32_t size32 = static_cast<uint32_t>(size);
		auto overlaps = [&](uint64_t a, const IopHeapBlock& b) {
			return a < static_cast<uint64_t>(b.start) + b.size && b.start < a + size;
		};

		if (fixed)
		{
			// A fixed request takes exactly this address or fails: alignment is not applied and
			// the cursor does not move.
			const uint64_t f = *fixed;
			if (f <= 0x11FFFF || f + size > m_end)
				return 0;
			for (const auto& b : m_blocks)
				if (overlaps(f, b))
					return 0;
			m_blocks.push_back({*fixed, size32});
			mark(*fixed, size32, 1);
			return *fixed;
		}

		alignment = std::max<uint32_t>(alignment, 4);
		const uint32_t start = m_reuse ? kIopHeapStart : m_cursor;
		bool overflow = false;
		uint64_t candidate = alignUp64(start, alignment, overflow);
		if (overflow)
			return fail();
		// Moving past one block can land on another already checked, so every move restarts the
		// scan. With blocks listed as 0x120100 and 0x120000, each 0x100 long, a candidate of
		// 0x120000 goes to 0x120100, then 0x120200.
		for (bool moved = true; moved;)
		{
			moved = false;
			for (const auto& b : m_blocks)
			{
				if (overlaps(candidate, b))
				{
					candidate = alignUp64(static_cast<uint64_t>(b.start) + b.size, alignment, overflow);
					if (overflow || candidate > m_end)
						return fail();
					moved = true;
					break;
				}
			}
		}
		// The first test keeps the unsigned subtraction from wrapping.
		if (candidate <= m_end && m_end - candidate >= size)
		{
			const uint32_t c = static_cast<uint32_t>(candidate);
			m_blocks.push_back({c, size32});
			mark(c, size32, 1);
			// max, because filling an earlier hole must not pull the cursor back.
			m_cursor = std::max<uint32_t>(m_cursor, c + size32);
			return c;
		}
		return fail();
	}

	// Only the exact start address matches. RAM contents stay; just the written flags are cleared.
	bool IopHeap::free(uint32_t address)
	{
		for (auto it = m_blocks.begin(); it != m_blocks.end(); ++it)
		{
			if (it->start != address)
				continue;
			if (memLogOn())
				Log::WarningPrintf("[iopmem] free %06x size %u\n", it->start, it->size);
			mark(it->start, it->size, 0);
			m_blocks.erase(it);
			return true;
		}
		return false;
	}

	std::optional<IopHeapBlock> IopHeap::findBlock(uint32_t address) const
	{
		for (const auto& b : m_blocks)
			if (b.start <= address && address - b.start < b.size)
				return b;
		return std::nullopt;
	}

	// Without reuse only the tail above the cursor counts. Otherwise p sweeps the sorted blocks as
	// the end of the space covered so far, and each gap before the next block competes with the
	// tail.
	uint32_t IopHeap::maxFreeBlock() const
	{
		if (!m_reuse)
			return m_cursor < m_end ? m_end - m_cursor : 0;
		auto sorted = m_blocks;
		std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
		uint64_t p = kIopHeapStart;
		uint64_t best = 0;
		for (const auto& b : sorted)
		{
			if (b.start > p)
				best = std::max<uint64_t>(best, b.start - p);
			p = std::max<uint64_t>(p, static_cast<uint64_t>(b.start) + b.size);
		}
		if (p < m_end)
			best = std::max<uint64_t>(best, m_end - p);
		return static_cast<uint32_t>(best);
	}

	uint32_t IopHeap::totalFree() const
	{
		if (!m_reuse)
			return maxFreeBlock();
		auto sorted = m_blocks;
		std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
		uint64_t p = kIopHeapStart;
		uint64_t total = 0;
		for (const auto& b : sorted)
		{
			// Gaps are cut at m_end, since blocks may lie beyond it after reloadSettings.
			if (b.start > p && p < m_end)
				total += std::min<uint64_t>(b.start, m_end) - p;
			p = std::max<uint64_t>(p, static_cast<uint64_t>(b.start) + b.size);
		}
		if (p < m_end)
			total += m_end - p;
		return static_cast<uint32_t>(total);
	}

	// ---- memory ----

	size_t IopMemory::RegisterHash::operator()(uint32_t address) const
	{
		uint32_t h = 2166136261u;
		for (int i = 0; i < 4; ++i)
		{
			h ^= (address >> (i * 8)) & 0xFF;
			h *= 16777619u;
		}
		return h;
	}

	// m_written has one flag per byte, m_code one per 32-bit word.
	IopMemory::IopMemory()
		: m_ram(kIopRamSize), m_written(kIopRamSize), m_code(kIopRamSize / 4), m_registers(8), m_heap(*this)
	{
		m_registers.max_load_factor(1.0f);
		reset();
	}

	IopMemory::~IopMemory() = default;

	R3000CodeCache& IopMemory::codeCache()
	{
		if (!m_codeCache)
			m_codeCache = std::make_unique<R3000CodeCache>();
		return *m_codeCache;
	}

	// Marks every word the range touches: p 0x1002 with length 4 gives words 0x400 and 0x401. The
	// range must lie inside RAM, as nothing is checked here. m_codeLow and m_codeHigh bracket the
	// marks, end exclusive.
	void IopMemory::markCode(uint32_t p, uint32_t length)
	{
		const uint32_t first = p >> 2, end = (p + length + 3) >> 2;
		std::memset(&m_code[first], 1, end - first);
		m_codeLow = std::min(m_codeLow, first);
		m_codeHigh = std::max(m_codeHigh, end);
	}

	// One hit drops all marks, not just that of the word written. Low at the maximum and high at 0
	// form an empty range that the next markCode can widen with min and max.
	void IopMemory::codeWritten()
	{
		if (m_codeHigh > m_codeLow)
			std::memset(&m_code[m_codeLow], 0, m_codeHigh - m_codeLow);
		m_codeLow = kIopRamSize / 4;
		m_codeHigh = 0;
		++m_codeGeneration;
	}

	void IopMemory::noteRamWritten(uint32_t p, uint64_t length)
	{
		if (!length || p >= kIopRamSize)
			return;
		const uint32_t first = std::max(p >> 2, m_codeLow);
		const uint32_t end = std::min(static_cast<uint32_t>(std::min<uint64_t>(p + length + 3, kIopRamSize) >> 2), m_codeHigh);
		if (first < end && std::memchr(&m_code[first], 1, end - first))
			codeWritten();
	}

	// Clearing RAM also removes any code in it, so codeWritten runs too. The global hooks and
	// pending SPU2 signals are not touched.
	void IopMemory::reset()
	{
		std::fill(m_ram.begin(), m_ram.end(), 0);
		std::fill(m_written.begin(), m_written.end(), 0);
		codeWritten();
		m_scratchpad.fill(0);
		m_registers.clear();
		m_heap.reset();
		m_iStat = 0;
		m_iMask = 0;
		m_iCtrl = 1;
		m_dmaCompletion = {};
		m_spu2DmaEnd[0] = m_spu2DmaEnd[1] = 0;
	}

	// Both are needed, as a byte write reads the halfword before writing it back; with either
	// missing the window acts as plain registers.
	bool IopMemory::spu2Hooked() const
	{
		const auto& h = installedIopSpu2Hooks();
		return h.registerRead16 && h.registerWrite16;
	}

	uint8_t IopMemory::read8Slow(uint32_t a)
	{
		const uint32_t p = physicalAddress(a);
		if (p < kIopRamSize)
			return m_ram[p];
		if (p >= kScratchStart && p <= kScratchEnd)
			return m_scratchpad[p - kScratchStart];
		if (p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
		{
			const uint16_t v = installedIopSpu2Hooks().registerRead16(p & ~1u, now());
			return static_cast<uint8_t>((p & 1) ? v >> 8 : v);
		}
		return static_cast<uint8_t>(readRegister(p & ~3u) >> ((p & 3) * 8));
	}

	uint16_t IopMemory::read16Slow(uint32_t a)
	{
		const uint32_t p = physicalAddress(a);
		if (p <= kIopRamSize - 2)
			return static_cast<uint16_t>(m_ram[p] | (m_ram[p + 1] << 8));
		if (!(p & 1) && p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
			return installedIopSpu2Hooks().registerRead16(p, now());
		return static_cast<uint16_t>(read8(a) | (read8(a + 1) << 8));
	}

	uint32_t IopMemory::read32Slow(uint32_t a)
	{
		const uint32_t p = physicalAddress(a);
		if (!(p & 3))
		{
			if (p <= kIopRamSize - 4)
			{
				uint32_t v;
				// A raw copy matches the byte order of the 8-bit and 16-bit paths only on a
				// little-endian host.
				std::memcpy(&v, &m_ram[p], 4);
				return v;
			}
			if (p >= kScratchStart && p <= kScratchEnd - 3)
			{
				uint32_t v;
				std::memcpy(&v, &m_scratchpad[p - kScratchStart], 4);
				return v;
			}
			if (p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
			{
				const auto& h = installedIopSpu2Hooks();
				return h.registerRead16(p, now()) | (static_cast<uint32_t>(h.registerRead16(p + 2, now())) << 16);
			}
			// Read once as a word: four byte reads of a live DMA address could mix two values.
			if ((p >= 0x1F801000 && p <= 0x1F9FFFFF) || (p >= 0x1D000000 && p <= 0x1D000FFF))
				return readRegister(p);
		}
		return read8(a) | (read8(a + 1) << 8) | (read8(a + 2) << 16) | (static_cast<uint32_t>(read8(a + 3)) << 24);
	}

	void IopMemory::write8Slow(uint32_t a, uint8_t v)
	{
		const uint32_t p = physicalAddress(a);
		if (p < kIopRamSize)
		{
			m_ram[p] = v;
			m_written[p] = 1;
			checkCodeWord(p);
			return;
		}
		if (p >= kScratchStart && p <= kScratchEnd)
		{
			m_scratchpad[p - kScratchStart] = v;
			return;
		}
		if (p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
		{
			const auto& h = installedIopSpu2Hooks();
			uint16_t half = h.registerRead16(p & ~1u, now());
			half = (p & 1) ? static_cast<uint16_t>((half & 0x00FF) | (v << 8)) : static_cast<uint16_t>((half & 0xFF00) | v);
			h.registerWrite16(p & ~1u, half, now());
			return;
		}
		// Merging with the current word limits the effect to one byte. With the interrupt status
		// at 0x0101, writing 0xFE to its low byte passes on 0x01FE, which clears bit 0 and keeps
		// bit 8.
		const uint32_t word = readRegister(p & ~3u);
		const uint32_t shift = (p & 3) * 8;
		writeRegister(p & ~3u, (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(v) << shift));
	}

	void IopMemory::write16Slow(uint32_t a, uint16_t v)
	{
		const uint32_t p = physicalAddress(a);
		if (p <= kIopRamSize - 2)
		{
			m_ram[p] = static_cast<uint8_t>(v);
			m_ram[p + 1] = static_cast<uint8_t>(v >> 8);
			m_written[p] = m_written[p + 1] = 1;
			// Both bytes are checked because an odd p such as 0x1003 spans two words.
			checkCodeWord(p);
			checkCodeWord(p + 1);
			return;
		}
		if (!(p & 1) && p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
		{
			installedIopSpu2Hooks().registerWrite16(p, v, now());
			return;
		}
		write8(a, static_cast<uint8_t>(v));
		write8(a + 1, static_cast<uint8_t>(v >> 8));
	}

	void IopMemory::write32Slow(uint32_t a, uint32_t v)
	{
		const uint32_t p = physicalAddress(a);
		if (p & 3)
		{
			for (uint32_t i = 0; i < 4; ++i)
				write8(a + i, static_cast<uint8_t>(v >> (i * 8)));
			return;
		}
		if (p <= kIopRamSize - 4)
		{
			std::memcpy(&m_ram[p], &v, 4);
			std::memset(&m_written[p], 1, 4);
			checkCodeWord(p);
			return;
		}
		if (p >= kScratchStart && p <= kScratchEnd - 3)
		{
			std::memcpy(&m_scratchpad[p - kScratchStart], &v, 4);
			return;
		}
		if (p >= kSpu2Start && p <= kSpu2End && spu2Hooked())
		{
			const auto& h = installedIopSpu2Hooks();
			h.registerWrite16(p, static_cast<uint16_t>(v), now());
			h.registerWrite16(p + 2, static_cast<uint16_t>(v >> 16), now());
			return;
		}
		writeRegister(p, v);
	}

	// Stops at a zero byte or after maximum characters, so a full 8-byte name needs no terminator.
	std::string IopMemory::readString(uint32_t address, size_t maximum)
	{
		std::string s;
		for (size_t i = 0; i < maximum; ++i)
		{
			const uint8_t c = read8(address + static_cast<uint32_t>(i));
			if (!c)
				break;
			s.push_back(static_cast<char>(c));
		}
		return s;
	}

	namespace
	{
		bool ramRange(uint32_t address, uint64_t length, uint32_t& p)
		{
			p = IopMemory::physicalAddress(address);
			// Comparing against the space left avoids an overflowing sum. p equal to the RAM size
			// passes with length 0, so callers must not index RAM before testing length.
			return p <= kIopRamSize && length <= kIopRamSize - p;
		}
	} // namespace

	bool IopMemory::readBlock(uint32_t address, void* destination, uint64_t length) const
	{
		uint32_t p;
		if (!ramRange(address, length, p) || (!destination && length))
			return false;
		if (length)
			std::memcpy(destination, &m_ram[p], length);
		return true;
	}

	bool IopMemory::writeBlock(uint32_t address, const void* source, uint64_t length)
	{
		uint32_t p;
		if (!ramRange(address, length, p) || (!source && length))
			return false;
		if (length)
		{
			std::memcpy(&m_ram[p], source, length);
			std::memset(&m_written[p], 1, length);
			noteRamWritten(p, length);
		}
		return true;
	}

	bool IopMemory::zeroBlock(uint32_t address, uint64_t length)
	{
		uint32_t p;
		if (!ramRange(address, length, p))
			return false;
		if (length)
		{
			std::memset(&m_ram[p], 0, length);
			std::memset(&m_written[p], 1, length);
			noteRamWritten(p, length);
		}
		return true;
	}

	bool IopMemory::isRangeWritten(uint32_t address, uint64_t length) const
	{
		uint32_t p;
		if (!ramRange(address, length, p))
			return false;
		for (uint64_t i = 0; i < length; ++i)
			if (!m_written[p + i])
				return false;
		return true;
	}

	uint32_t IopMemory::storedRegister(uint32_t address) const
	{
		auto it = m_registers.find(address);
		return it == m_registers.end() ? 0 : it->second;
	}

	uint32_t IopMemory::readRegister(uint32_t p)
	{
		const auto& h = installedIopSpu2Hooks();
		for (int core = 0; core < 2; ++core)
		{
			const auto& ch = kSpu2Channels[core];
			// While a transfer is busy the address comes live from the hook; afterwards the value
			// stored by completeSpu2Dma is used.
			if (p == ch.madr && (storedRegister(ch.chcr) & kChcrBusy) && h.dmaStart && h.dmaAddress)
				return h.dmaAddress(core);
		}
		auto it = m_registers.find(p);
		if (it != m_registers.end())
			return it->second;
		switch (p)
		{
		case kIopIStat: return m_iStat;
		case kIopIMask: return m_iMask;
		case kIopICtrl: return m_iCtrl;
		default: return 0;
		}
	}

	void IopMemory::writeRegister(uint32_t p, uint32_t v)
	{
		switch (p)
		{
		// Written zeros acknowledge: status 5 with 0xFFFFFFFE written leaves 4.
		case kIopIStat: m_iStat &= v; return;
		case kIopIMask: m_iMask = v; return;
		case kIopICtrl: m_iCtrl = v & 1; return;
		default: break;
		}
		// Stored before any start, so the busy bit is already visible if completion is signalled
		// from within the start hook.
		m_registers[p] = v;
		for (int core = 0; core < 2; ++core)
		{
			const auto& ch = kSpu2Channels[core];
			if (p != ch.chcr || !(v & kChcrBusy))
				continue;
			if (installedIopSpu2Hooks().dmaStart)
			{
				startSpu2Dma(p, v);
				return;
			}
			// Without a start hook no data moves: the transfer is shown as finished and only its
			// completion is delayed. A bcr of 0x00100010 gives 16 words times 16 blocks times 2,
			// or 512; 0x10 gives 32, raised to 64.
			m_registers[p] = v & ~kChcrBusy;
			m_registers[ch.status] = storedRegister(ch.status) | 0x80;
			const uint32_t bcr = storedRegister(ch.bcr);
			const uint64_t words = (bcr & 0xFFFF) ? (bcr & 0xFFFF) : 1;
			const uint64_t blocks = bcr < 0x10000 ? 1 : (bcr >> 16);
			m_dmaCompletion.line = ch.line;
			m_dmaCompletion.delay = std::max<uint64_t>(64, words * blocks * 2);
			m_dmaCompletion.pending = true;
			return;
		}
	}

	void IopMemory::startSpu2Dma(uint32_t chcrAddress, uint32_t value)
	{
		const int core = chcrAddress == kSpu2Channels[1].chcr ? 1 : 0;
		const auto& ch = kSpu2Channels[core];
		const uint32_t madr = storedRegister(ch.madr);
		const uint32_t bcr = storedRegister(ch.bcr);
		// A bcr of 0x00020010 means 2 blocks of 16 words, 128 bytes, passed on as 64 halfwords. A
		// zero in either half gives an empty transfer, unlike the fallback in writeRegister.
		const uint64_t length = static_cast<uint64_t>(bcr >> 16) * (bcr & 0xFFFF) * 4;
		m_spu2DmaEnd[core] = static_cast<uint32_t>((madr & 0xFFFFFF) + length);
		const uint32_t start = madr & 0x1FFFFE;
		const uint64_t n = std::min<uint64_t>(kIopRamSize - start, length);
		// The SPU2 writes through the pointer: decoded code there must go.
		noteRamWritten(start, n);
		installedIopSpu2Hooks().dmaStart(core, &m_ram[start], madr & 0xFFFFFF, static_cast<uint32_t>(n / 2), value & 1, now());
	}

	// Returns false unless the channel is busy, so a repeated completion has no effect. The range
	// is noted again because code there may have been decoded during the transfer, and start must
	// be read before the address register is overwritten.
	bool IopMemory::completeSpu2Dma(int core)
	{
		if (core < 0 || core > 1)
			return false;
		const auto& ch = kSpu2Channels[core];
		auto it = m_registers.find(ch.chcr);
		if (it == m_registers.end() || !(it->second & kChcrBusy))
			return false;
		it->second &= ~kChcrBusy;
		const auto& h = installedIopSpu2Hooks();
		const uint32_t start = storedRegister(ch.madr) & 0x1FFFFE;
		const uint32_t end = m_spu2DmaEnd[core] & 0x1FFFFF;
		if (end > start)
			noteRamWritten(start, end - start);
		m_registers[ch.madr] = h.dmaAddress ? h.dmaAddress(core) : m_spu2DmaEnd[core];
		return true;
	}

	// pending keeps its old value in the copy; the caller must test it, as line and delay persist
	// after being taken.
	IopDmaCompletion IopMemory::takeDmaCompletion()
	{
		IopDmaCompletion c = m_dmaCompletion;
		m_dmaCompletion.pending = false;
		return c;
	}
} // namespace kw2x::iop::detail
