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
		const uint32_t branchTarget = address + 4 + (static_cast<uint32_t>(i.simm) << 2);

		switch (i.op)
		{
			case 0: // SPECIAL
				if (i.funct == 8)
					i.flow = FlowKind::JumpRegister;
				else if (i.funct == 9)
				{
					i.flow = FlowKind::CallRegister;
					i.link = true;
				}
				else if (i.funct == 12)
					i.flow = FlowKind::Syscall;
				break;
			case 1: // REGIMM
				if (i.rt < 4 || (i.rt >= 16 && i.rt < 20))
				{
					i.flow = FlowKind::Branch;
					i.likely = (i.rt & 2) != 0;
					i.link = (i.rt & 16) != 0;
					i.target = branchTarget;
				}
				break;
			case 2:
			case 3:
				i.flow = i.op == 2 ? FlowKind::Jump : FlowKind::Call;
				i.link = i.op == 3;
				i.target = ((address + 4) & 0xf0000000u) | ((word & 0x03ffffff) << 2);
				break;
			case 4: case 5: case 6: case 7:
			case 20: case 21: case 22: case 23:
				i.flow = FlowKind::Branch;
				i.likely = i.op >= 20;
				i.target = branchTarget;
				break;
			case 16: // COP0
				if (i.rs == 16 && i.funct == 24)
					i.flow = FlowKind::Eret;
				break;
			case 17: // COP1: BC1F, BC1T, BC1FL, BC1TL
				if (i.rs == 8 && i.rt < 4)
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
