/*
 * Cuts a word into all the fields at once, whether or not its format has them, then sets flow
 * kind, flags and target from the opcode; a word that matches no case, unknown ones included,
 * stays Sequential.
 */
#include "tools/kw2gen/Instruction.h"

namespace kw2gen
{
	Instruction decode(uint32_t address, uint32_t word)
	{
		Instruction i;
		i.address = address;
		i.word = word;
		i.op = word >> 26;
		i.rs = (word >> 21) & 31;
		i.rt = (word >> 16) & 31;
		i.rd = (word >> 11) & 31;
		i.sa = (word >> 6) & 31;
		i.funct = word & 63;
		i.uimm = word & 0xffff;
		i.simm = static_cast<int16_t>(word & 0xffff);
		// The offset counts words from the delay slot, and unsigned arithmetic lets a negative one
		// wrap: -1 at 0x1000 gives 0x1004 - 4 = 0x1000, the branch itself.
		const uint32_t branchTarget = address + 4 + (static_cast<uint32_t>(i.simm) << 2);

		switch (i.op)
		{
			case op::SPECIAL:
				if (i.funct == special::JR)
					i.flow = FlowKind::JumpRegister;
				else if (i.funct == special::JALR)
				{
					i.flow = FlowKind::CallRegister;
					i.link = true;
				}
				else if (i.funct == special::SYSCALL)
					i.flow = FlowKind::Syscall;
				break;
			case op::REGIMM:
				// Traps and MTSAB/MTSAH fall outside both ranges. In the rt values let through,
				// bit 1 means likely and bit 4 link, so BGEZALL (19) sets both.
				if (i.rt <= regimm::BGEZL || (i.rt >= regimm::BLTZAL && i.rt <= regimm::BGEZALL))
				{
					i.flow = FlowKind::Branch;
					i.likely = (i.rt & 2) != 0;
					i.link = (i.rt & 16) != 0;
					i.target = branchTarget;
				}
				break;
			case op::J:
			case op::JAL:
				i.flow = i.op == op::J ? FlowKind::Jump : FlowKind::Call;
				i.link = i.op == op::JAL;
				i.target = ((address + 4) & 0xf0000000u) | ((word & 0x03ffffff) << 2);
				break;
			case op::BEQ: case op::BNE: case op::BLEZ: case op::BGTZ:
			case op::BEQL: case op::BNEL: case op::BLEZL: case op::BGTZL:
				i.flow = FlowKind::Branch;
				i.likely = i.op >= op::BEQL;
				i.target = branchTarget;
				break;
			case op::COP0:
				if (i.rs == cop::CO && i.funct == cop::ERET)
					i.flow = FlowKind::Eret;
				break;
			case op::COP1: // BC1F, BC1T, BC1FL, BC1TL
				if (i.rs == cop::BC && i.rt < 4)
				{
					i.flow = FlowKind::Branch;
					i.likely = (i.rt & 2) != 0;
					i.target = branchTarget;
				}
				break;
			default:
				break;
		}
		return i;
	}
} // namespace kw2gen
