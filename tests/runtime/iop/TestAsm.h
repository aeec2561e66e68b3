/*
 * Packs R3000 machine words and lays them into emulated IOP memory, so a test can place guest code
 * without an assembler. The mnemonic functions take operands in assembly order and reorder them
 * for the packers R and I, while jumps and coprocessor words are built directly. put stores such
 * words in sequence, and importTable builds a library's import table from the stub words.
 */
#pragma once
// Encoders for the few R3000 instructions the hand-written test snippets use.

#include "runtime/iop/IopMemory.h"

#include <cstdint>
#include <initializer_list>

namespace iop_test::asm_
{
	// Operands are not masked, so a register number above 31 would spill into the next field.
	// addu(2, 3, 4) becomes R(3, 4, 2, 0, 0x21), which is 0x00641021.
	constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh, uint32_t fn)
	{
		return (rs << 21) | (rt << 16) | (rd << 11) | (sh << 6) | fn;
	}
	// The mask keeps a negative immediate out of the register fields: addiu(29, 29, -16) gives
	// 0x27BDFFF0.
	constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff); }

	constexpr uint32_t nop() { return 0; }
	constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 0x21); }
	constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return I(0x09, rs, rt, static_cast<uint32_t>(imm)); }
	constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return I(0x08, rs, rt, static_cast<uint32_t>(imm)); }
	constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return I(0x0f, 0, rt, imm); }
	constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return I(0x0d, rs, rt, imm); }
	constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return I(0x23, base, rt, static_cast<uint32_t>(off)); }
	constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return I(0x21, base, rt, static_cast<uint32_t>(off)); }
	constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return I(0x2b, base, rt, static_cast<uint32_t>(off)); }
	// Branch distances count instructions from the delay slot, so -1 branches to itself.
	constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t words) { return I(0x04, rs, rt, static_cast<uint32_t>(words)); }
	constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t words) { return I(0x05, rs, rt, static_cast<uint32_t>(words)); }
	constexpr uint32_t bltzal(uint32_t rs, int32_t words) { return I(0x01, rs, 0x10, static_cast<uint32_t>(words)); }
	// The top four bits of target are dropped; the CPU takes them from the delay slot's address.
	constexpr uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x3ffffff); }
	constexpr uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x3ffffff); }
	constexpr uint32_t jr(uint32_t rs) { return R(rs, 0, 0, 0, 0x08); }
	constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return R(rs, 0, rd, 0, 0x09); }
	constexpr uint32_t div(uint32_t rs, uint32_t rt) { return R(rs, rt, 0, 0, 0x1a); }
	constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return R(rs, rt, 0, 0, 0x1b); }
	constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (rt << 16) | (rd << 11); }
	constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
	constexpr uint32_t rfe() { return (0x10u << 26) | (16u << 21) | 0x10; }
	constexpr uint32_t syscall() { return 0x0c; }
	// An import stub: JR $ra, then the export index in an ADDIU to $zero.
	constexpr uint32_t stubJr() { return 0x03E00008; }
	// Runs in the delay slot of stubJr; a write to $zero has no effect, so the index is just data.
	constexpr uint32_t stubIndex(uint16_t index) { return 0x24000000u | index; }

	inline void put(kw2x::iop::detail::IopMemory& mem, uint32_t address, std::initializer_list<uint32_t> words)
	{
		for (uint32_t w : words)
		{
			mem.write32(address, w);
			address += 4;
		}
	}

	// An import table at address naming library (at most 8 bytes) with one stub
	// per index; returns the address of the first stub.
	inline uint32_t importTable(kw2x::iop::detail::IopMemory& mem, uint32_t address, const char* library,
		std::initializer_list<uint16_t> indices, uint16_t version = 0x0101)
	{
		mem.write32(address, 0x41E00000);
		mem.write32(address + 4, 0);
		mem.write16(address + 8, version);
		mem.write16(address + 10, 0);
		for (uint32_t i = 0; i < 8; ++i)
			mem.write8(address + 12 + i, 0);
		// The zeroed field pads a short name; a name of 8 characters fills it with no terminator.
		for (uint32_t i = 0; library[i] && i < 8; ++i)
			mem.write8(address + 12 + i, static_cast<uint8_t>(library[i]));
		uint32_t at = address + 20;
		for (uint16_t index : indices)
		{
			mem.write32(at, stubJr());
			mem.write32(at + 4, stubIndex(index));
			at += 8;
		}
		// Two zero words end the stubs. With no indices the returned address points at them,
		// otherwise stub k is at that address plus 8 * k.
		mem.write32(at, 0);
		mem.write32(at + 4, 0);
		return address + 20;
	}
} // namespace iop_test::asm_
