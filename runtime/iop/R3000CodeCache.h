#pragma once
// Decoded R3000 code: each block is the run of plain instructions from one pc
// up to a branch and its delay slot, decoded once into handler and operands.
// Blocks live until a write reaches a word any of them decoded (IopMemory's
// code generation moves on), then all of them go at once.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kw2x::iop::detail
{
	struct R3000Op
	{
		const void* handler;
		uint32_t imm;
		uint8_t kind;
		uint8_t d; // destination; 32 is a sink for writes to $zero
		uint8_t s;
		uint8_t t;
	};

	struct R3000Block
	{
		uint32_t pc;
		uint32_t count;      // instructions, without the closing op
		uint32_t firstReads; // registers the first instruction reads, as a mask
		uint32_t pad;
		R3000Op ops[1];      // count + 1: the last one ends the block
	};

	class R3000CodeCache
	{
	public:
		static constexpr uint32_t kMaxInstructions = 64;

		R3000CodeCache();
		~R3000CodeCache();

		R3000Block* find(uint32_t pc) const
		{
			const uint32_t p = pc & 0x1fffffff;
			if (R3000Block* const* page = m_pages[p >> kPageShift].get())
			{
				R3000Block* b = page[(p >> 2) & (kPageWords - 1)];
				if (b && b->pc == pc)
					return b;
			}
			return nullptr;
		}
		R3000Block* insert(uint32_t pc, const R3000Op* ops, uint32_t count, uint32_t firstReads);
		void clear();

		uint32_t generation = 0;

	private:
		static constexpr uint32_t kPageShift = 12;
		static constexpr uint32_t kPageWords = 1u << (kPageShift - 2);
		static constexpr size_t kChunkBytes = 256 * 1024;
		// Overlapping blocks (one per entry point) could grow without end.
		static constexpr size_t kMaxChunks = 128;

		std::array<std::unique_ptr<R3000Block*[]>, (0x200000 >> kPageShift)> m_pages;
		std::vector<std::unique_ptr<uint8_t[]>> m_chunks;
		size_t m_used = kChunkBytes;
	};
} // namespace kw2x::iop::detail
