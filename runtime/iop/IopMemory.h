#pragma once
// The IOP's address space: 2 MiB of RAM with its written-byte map, the
// scratchpad, the hardware registers with the interrupt controller, the SPU2
// register window and DMA channels (handed to the SPU2 through hooks), and the
// first-fit heap above the module arena.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw2x::iop
{
	struct IopSpu2Hooks
	{
		std::function<uint16_t(uint32_t address, uint64_t now)> registerRead16;
		std::function<void(uint32_t address, uint16_t value, uint64_t now)> registerWrite16;
		// core, host pointer into IOP RAM, IOP address & 0xFFFFFF, count of 16-bit units, direction bit, now
		std::function<void(int core, uint8_t* data, uint32_t address, uint32_t count, uint32_t direction, uint64_t now)> dmaStart;
		std::function<uint32_t(int core)> dmaAddress;
		std::function<void(uint64_t now)> advance;
		// Absolute IOP cycle of the next SPU2 event, all ones for none.
		std::function<uint64_t()> nextEventTime;
		uint64_t stepCycles = 0;
	};

	void setIopSpu2Hooks(const IopSpu2Hooks& hooks);
	const IopSpu2Hooks& installedIopSpu2Hooks();
	void signalSpu2DmaDone(int core);
	void signalSpu2Irq();
	// Bit 1: SPU2 interrupt, 2: core 0 DMA done, 4: core 1 DMA done.
	uint32_t takeSpu2Pending();
} // namespace kw2x::iop

namespace kw2x::iop::detail
{
	constexpr uint32_t kIopRamSize = 0x200000;
	constexpr uint32_t kIopHeapStart = 0x120000;
	constexpr uint32_t kIopHeapDefaultEnd = 0x1F0000;

	constexpr uint32_t kIopIStat = 0x1F801070;
	constexpr uint32_t kIopIMask = 0x1F801074;
	constexpr uint32_t kIopICtrl = 0x1F801078;

	struct IopHeapBlock
	{
		uint32_t start = 0;
		uint32_t size = 0;
	};

	struct IopDmaCompletion
	{
		uint32_t line = 0;
		uint64_t delay = 0;
		bool pending = false;
	};

	class IopMemory;
	class R3000CodeCache;

	class IopHeap
	{
	public:
		explicit IopHeap(IopMemory& memory);

		// 0 on failure; fixed places the block exactly there.
		uint32_t allocate(uint32_t size, uint32_t alignment, std::optional<uint32_t> fixed = std::nullopt);
		bool free(uint32_t address);
		std::optional<IopHeapBlock> findBlock(uint32_t address) const;
		uint32_t maxFreeBlock() const;
		uint32_t totalFree() const;

		uint32_t heapEnd() const { return m_end; }
		bool reuse() const { return m_reuse; }
		uint32_t cursor() const { return m_cursor; }
		const std::vector<IopHeapBlock>& blocks() const { return m_blocks; }

		void reset();
		// Re-reads the two settings (tests change them).
		void reloadSettings();

	private:
		void mark(uint32_t start, uint32_t size, uint8_t value);

		IopMemory& m_memory;
		std::vector<IopHeapBlock> m_blocks;
		uint32_t m_cursor = kIopHeapStart;
		uint32_t m_end = kIopHeapDefaultEnd;
		bool m_reuse = true;
	};

	class IopMemory
	{
	public:
		IopMemory();
		~IopMemory();
		IopMemory(const IopMemory&) = delete;
		IopMemory& operator=(const IopMemory&) = delete;

		// RAM is reached inline; everything else goes through the slow paths.
		uint8_t read8(uint32_t address)
		{
			const uint32_t p = physicalAddress(address);
			return p < kIopRamSize ? m_ram[p] : read8Slow(address);
		}
		uint16_t read16(uint32_t address)
		{
			const uint32_t p = physicalAddress(address);
			if (p <= kIopRamSize - 2)
				return static_cast<uint16_t>(m_ram[p] | (m_ram[p + 1] << 8));
			return read16Slow(address);
		}
		uint32_t read32(uint32_t address)
		{
			const uint32_t p = physicalAddress(address);
			if (!(p & 3) && p <= kIopRamSize - 4)
			{
				uint32_t v;
				__builtin_memcpy(&v, &m_ram[p], 4);
				return v;
			}
			return read32Slow(address);
		}
		void write8(uint32_t address, uint8_t value)
		{
			const uint32_t p = physicalAddress(address);
			if (p < kIopRamSize)
			{
				m_ram[p] = value;
				m_written[p] = 1;
				checkCodeWord(p);
				return;
			}
			write8Slow(address, value);
		}
		void write16(uint32_t address, uint16_t value)
		{
			const uint32_t p = physicalAddress(address);
			if (p <= kIopRamSize - 2)
			{
				m_ram[p] = static_cast<uint8_t>(value);
				m_ram[p + 1] = static_cast<uint8_t>(value >> 8);
				m_written[p] = m_written[p + 1] = 1;
				checkCodeWord(p);
				checkCodeWord(p + 1);
				return;
			}
			write16Slow(address, value);
		}
		void write32(uint32_t address, uint32_t value)
		{
			const uint32_t p = physicalAddress(address);
			if (!(p & 3) && p <= kIopRamSize - 4)
			{
				__builtin_memcpy(&m_ram[p], &value, 4);
				__builtin_memset(&m_written[p], 1, 4);
				checkCodeWord(p);
				return;
			}
			write32Slow(address, value);
		}

		std::string readString(uint32_t address, size_t maximum);
		static uint32_t physicalAddress(uint32_t address) { return address & 0x1FFFFFFF; }

		bool readBlock(uint32_t address, void* destination, uint64_t length) const;
		bool writeBlock(uint32_t address, const void* source, uint64_t length);
		bool zeroBlock(uint32_t address, uint64_t length);
		bool isRangeWritten(uint32_t address, uint64_t length) const;

		uint32_t readRegister(uint32_t address);
		void writeRegister(uint32_t address, uint32_t value);

		bool completeSpu2Dma(int core);
		IopDmaCompletion takeDmaCompletion();
		bool dmaCompletionPending() const { return m_dmaCompletion.pending; }

		void setClock(const uint64_t* cycle, const uint64_t* epoch)
		{
			m_cycle = cycle;
			m_epoch = epoch;
		}
		uint64_t now() const { return (m_cycle ? *m_cycle : 0) + (m_epoch ? *m_epoch : 0); }

		uint32_t iStat() const { return m_iStat; }
		uint32_t iMask() const { return m_iMask; }
		uint32_t iCtrl() const { return m_iCtrl; }
		void raiseInterruptStatus(uint32_t bits) { m_iStat |= bits; }

		IopHeap& heap() { return m_heap; }
		const IopHeap& heap() const { return m_heap; }

		uint8_t* ram() { return m_ram.data(); }
		const uint8_t* ram() const { return m_ram.data(); }
		const uint8_t* writtenMap() const { return m_written.data(); }
		uint8_t* writtenMap() { return m_written.data(); }

		// One byte per RAM word, set for words the interpreter has decoded. A
		// write to any of them drops every decoded block (the generation moves
		// on); writers that reach RAM through ram() call noteRamWritten.
		uint8_t* codeWords() { return m_code.data(); }
		uint32_t codeGeneration() const { return m_codeGeneration; }
		void markCode(uint32_t physical, uint32_t length);
		void codeWritten();
		void noteRamWritten(uint32_t physical, uint64_t length);
		R3000CodeCache& codeCache();

		void reset();

	private:
		void checkCodeWord(uint32_t p)
		{
			if (m_code[p >> 2]) [[unlikely]]
				codeWritten();
		}
		uint8_t read8Slow(uint32_t address);
		uint16_t read16Slow(uint32_t address);
		uint32_t read32Slow(uint32_t address);
		void write8Slow(uint32_t address, uint8_t value);
		void write16Slow(uint32_t address, uint16_t value);
		void write32Slow(uint32_t address, uint32_t value);

		struct RegisterHash
		{
			size_t operator()(uint32_t address) const;
		};

		bool spu2Hooked() const;
		void startSpu2Dma(uint32_t chcrAddress, uint32_t value);
		uint32_t storedRegister(uint32_t address) const;

		std::vector<uint8_t> m_ram;
		std::vector<uint8_t> m_written;
		std::vector<uint8_t> m_code;
		uint32_t m_codeLow = kIopRamSize / 4, m_codeHigh = 0; // words [low, high) may be marked
		uint32_t m_codeGeneration = 0;
		std::unique_ptr<R3000CodeCache> m_codeCache;
		std::array<uint8_t, 0x400> m_scratchpad{};
		std::unordered_map<uint32_t, uint32_t, RegisterHash> m_registers;
		IopHeap m_heap;
		uint32_t m_iStat = 0;
		uint32_t m_iMask = 0;
		uint32_t m_iCtrl = 1;
		IopDmaCompletion m_dmaCompletion;
		const uint64_t* m_cycle = nullptr;
		const uint64_t* m_epoch = nullptr;
		uint32_t m_spu2DmaEnd[2] = {};
	};
} // namespace kw2x::iop::detail
