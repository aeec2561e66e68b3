#pragma once
// Decoding of R5900 instruction words into fields and control-flow kind.

#include <cstdint>
#include <string>

namespace kw2gen
{
	enum class FlowKind : uint8_t
	{
		Sequential, // falls through to the next instruction
		Branch,     // conditional, PC-relative (may link, may be "likely")
		Jump,       // J
		Call,       // JAL
		JumpRegister, // JR
		CallRegister, // JALR
		Syscall,
		Eret,
	};

	struct Instruction
	{
		uint32_t address = 0;
		uint32_t word = 0;
		uint32_t op = 0, rs = 0, rt = 0, rd = 0, sa = 0, funct = 0;
		int32_t simm = 0;     // sign-extended 16-bit immediate
		uint32_t uimm = 0;    // zero-extended 16-bit immediate
		FlowKind flow = FlowKind::Sequential;
		bool likely = false;  // branch-likely: delay slot only when taken
		bool link = false;    // writes ra (or rd for JALR)
		uint32_t target = 0;  // Branch, Jump, Call

		bool hasDelaySlot() const { return flow != FlowKind::Sequential && flow != FlowKind::Syscall && flow != FlowKind::Eret; }
	};

	Instruction decode(uint32_t address, uint32_t word);
} // namespace kw2gen
