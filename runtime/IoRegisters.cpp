// Reads and writes of the hardware register window.
#include "runtime/CoreServices.h"
#include "runtime/KW2Memory.h"

namespace
{
	constexpr uint32_t IPU_CMD = 0x10002000;
	constexpr uint32_t IPU_CTRL = 0x10002010;
	constexpr uint32_t IPU_BP = 0x10002020;
	constexpr uint32_t IPU_TOP = 0x10002030;
	constexpr uint32_t VIF1_STAT = 0x10003C00;
	constexpr uint32_t VIF1_FBRST = 0x10003C10;
	constexpr uint32_t VIF1_ERR = 0x10003C20;

	// VIF1 register writes that keep an image word, with the bits they keep.
	struct VifImageRule
	{
		uint32_t address;
		uint32_t index;
		uint32_t mask;
	};
	// The masks trim what the image keeps: writing 0x12345 to 0x10003C40 stores 0x2345 in
	// VIF_CYCLE, while m_registers holds the full word.
	constexpr VifImageRule kVif1ImageRules[] = {
		{0x10003C40, VIF_CYCLE, 0xFFFF}, {0x10003C50, VIF_MODE, 0x3}, {0x10003C60, VIF_NUM, 0xFF},
		{0x10003C70, VIF_MASK, 0xFFFFFFFF}, {0x10003C80, VIF_CODE, 0xFFFFFFFF}, {0x10003C90, VIF_ITOPS, 0x3FF},
		{0x10003CA0, VIF_BASE, 0x3FF}, {0x10003CB0, VIF_OFST, 0x3FF}, {0x10003CC0, VIF_TOPS, 0x3FF},
		{0x10003CD0, VIF_ITOP, 0x3FF}, {0x10003CE0, VIF_TOP, 0x3FF},
	};
} // namespace

uint32_t KW2Memory::readIoRegister(uint32_t address)
{
	const IoRegisterHooks& hooks = ioRegisterHooks();
	// Claimed addresses bypass everything below; without a read32 hook they read as 0.
	if (hooks.claim && hooks.claim(address))
		return hooks.read32 ? hooks.read32(address) : 0;
	if (address == kw2mem::D_STAT && hooks.beforeDmaStatusRead)
		hooks.beforeDmaStatusRead();
	if (address == kw2mem::D_STAT || (address >= 0x10009000u && address < 0x1000A100u))
		vif1WorkerPoll();

	bool timer;
	const uint32_t timerValue = readTimerRegister(address, timer);
	if (timer)
		return timerValue;

	if (address >= 0x12000000u && address < 0x12002000u)
		return readGsPriv32(address);

	// These exact matches must precede the range test below, which answers 0 for the rest of the
	// IPU block.
	if (address == IPU_CMD || address == IPU_BP || address == IPU_TOP)
		return m_registers[address];
	if (address == IPU_CTRL)
		return m_registers[address] & ~0x80000000u;
	if (address >= 0x10002001u && address <= 0x1000202Fu)
		return 0;

	if (address == kw2mem::GIF_STAT)
	{
		vif1WorkerSync(2);
		// The low four bits are built from live state and the others come from storage: GIF_MODE 5
		// with PATH3 masked and GIF_CTRL 0 reads as 7 there.
		return (path3Masked ? 2u : 0u) | (storedRegister(kw2mem::GIF_CTRL) & 8u) | (storedRegister(kw2mem::GIF_MODE) & 5u)
			| (storedRegister(kw2mem::GIF_STAT) & ~0xFu);
	}

	if (address >= 0x10000000u && address < 0x10010000u)
	{
		// DMAE reads as set until the game writes D_CTRL, so that a
		// read-modify-write of it cannot switch DMA off by accident.
		if (address == kw2mem::D_CTRL)
			return hasStoredRegister(address) ? storedRegister(address) : 1u;
		if (address >= 0x10008000u && address < 0x1000F000u && (address & 0xFF) == 0)
		{
			// Reading a channel control word can change it: unless the transfer is still busy,
			// queued or held, the start bit is cleared in storage too, so 0x101 reads as 0x001
			// from then on.
			uint32_t& stored = m_registers[address];
			if ((address == 0x10009000u || address == 0x1000A000u) && isVif1ChannelBusy(address))
				return stored | 0x100u;
			const int channel = kw2mem::dmaChannelForBase(address);
			// A start that is still queued or waits for DMAE has not finished.
			if (channel >= 0 && (stored & 0x100u))
			{
				const std::vector<PendingTransfer>* queue = queueForChannel(channel);
				if ((queue && !queue->empty()) || (m_dmaHeld & (1u << channel)))
					return stored;
			}
			stored &= ~0x100u;
			return stored;
		}
		if (address >= 0x10000200u && address < 0x10000300u)
			return 0;
		if (address >= 0x1000F200u && address < 0x1000F260u)
		{
			if (address == 0x1000F230u)
				return 0x00060000u;
			if (address == 0x1000F240u)
				return 0xF0000002u;
			return 0;
		}
	}
	return storedRegister(address);
}

// Tells whether the address has handling here. A word that reaches the end is stored even when the
// answer is false.
bool KW2Memory::writeIoRegister(uint32_t address, uint32_t value)
{
	const IoRegisterHooks& hooks = ioRegisterHooks();
	if (hooks.claim && hooks.claim(address))
	{
		if (hooks.write32)
			hooks.write32(address, value);
		return true;
	}
	if ((address == kw2mem::D_CTRL || address == kw2mem::D_ENABLEW) && hooks.dmaEnableChanged)
	{
		// The hook runs before the write is stored, so the new half comes from value and the other
		// from storage. DMA counts as enabled when D_CTRL bit 0 is set and D_ENABLEW bit 16 is
		// clear.
		const uint32_t ctrl = address == kw2mem::D_CTRL ? value : storedRegister(kw2mem::D_CTRL, 1);
		const uint32_t enablew = address == kw2mem::D_ENABLEW ? value : storedRegister(kw2mem::D_ENABLEW, 0);
		hooks.dmaEnableChanged((ctrl & 1) != 0 && (enablew & 0x10000) == 0);
	}
	if (writeTimerRegister(address, value))
		return true;
	if (address >= 0x12000000u && address < 0x12002000u)
	{
		m_registers[address] = value;
		writeGsPriv32(address, value);
		gsPrivWriteCount++;
		return true;
	}
	if (address >= IPU_CMD && address <= IPU_TOP)
	{
		if (address == IPU_CTRL)
		{
			m_registers[address] = value & ~0x80000000u;
			// Bit 30 resets the other three IPU words; bit 31 is never stored.
			if (value & 0x40000000u)
			{
				m_registers[IPU_CMD] = 0;
				m_registers[IPU_BP] = 0;
				m_registers[IPU_TOP] = 0;
			}
		}
		else
		{
			m_registers[address] = value;
		}
		return true;
	}
	if (address == kw2mem::D_STAT)
	{
		const uint32_t s = storedRegister(kw2mem::D_STAT);
		// A 1 clears a channel's CIS and BEIS, and flips a mask bit.
		uint32_t next = (s & 0x7C007C00u) | ((s ^ value) & 0x03FF0000u) | (s & ~value & 0x83FFu);
		// Bit 31 is worked out afresh from the channels' new status and mask bits. With 0x00020006
		// stored, writing 0x00040000 flips a second mask bit on and gives 0x80060006; writing 2
		// leaves no masked-in status and gives 0x00020004.
		if (s & ~value & ((s ^ value) >> 16) & 0x3FFu)
			next |= 0x80000000u;
		m_registers[address] = next;
		return true;
	}

	m_registers[address] = value;
	if (address >= 0x10003C00u && address < 0x10003E00u)
	{
		vifRegWriteCount++;
		if (address != VIF1_STAT && address != VIF1_ERR)
			vif1WorkerSync(1);
		if (address == VIF1_FBRST)
		{
			if (value & 1)
			{
				// The mask state is saved before the reset clears it. Queued GIF packets are
				// flushed last, once the mask and the PATH2 hold are gone.
				const bool wasMasked = path3Masked;
				vif1Regs.fill(0);
				vif1DirectRemaining = 0;
				vif1DirectHl = false;
				path2ImageRemaining = 0;
				path2ImageHl = false;
				endPath2Hold();
				vif1FifoCarry.clear();
				path3Masked = false;
				if (wasMasked)
					flushQueuedGifPackets(true);
			}
			if (value & 8)
				vif1Regs[VIF_STAT] &= ~0x3F00u;
		}
		else if (address == 0x10003C30u)
		{
			vif1Regs[VIF_MARK] = value & 0xFFFF;
			vif1Regs[VIF_STAT] &= ~0x40u;
		}
		else
		{
			for (const VifImageRule& rule : kVif1ImageRules)
				if (rule.address == address)
					vif1Regs[rule.index] = value & rule.mask;
		}
		return true;
	}
	if (address >= 0x10003800u && address < 0x10003A00u)
	{
		vifRegWriteCount++;
		return true;
	}
	if (address >= 0x10008000u && address < 0x1000F000u)
	{
		// D_CTRL is already stored here, so channels held while DMA was off start with the enable
		// bit visible.
		if (address == kw2mem::D_CTRL && (value & 1) && m_dmaHeld)
			startHeldDmaChannels();
		const int channel = kw2mem::dmaChannelForBase(address);
		// Only a write to a register whose low address byte is 0, with bit 8 set, can start a
		// transfer; other words in this range are just stored.
		if ((address & 0xFF) != 0 || !(value & 0x100u))
		{
			if (channel >= 0 && (address & 0xFF) == 0)
				m_dmaHeld &= ~(1u << channel); // the game stopped the channel
			return true;
		}
		// A D_CTRL that was never written counts as enabled. Once bit 0 is written as 0, starts
		// are remembered in m_dmaHeld until it is set again.
		if (hasStoredRegister(kw2mem::D_CTRL) && !(storedRegister(kw2mem::D_CTRL) & 1))
		{
			if (channel >= 0)
				m_dmaHeld |= 1u << channel; // ignored while DMA is disabled
			return true;
		}
		if (channel >= 0)
			m_dmaHeld &= ~(1u << channel);
		startDmaChannel(address, value);
		return true;
	}
	if (address >= 0x10000000u && address < 0x10010000u)
		return address < 0x10000100u || (address >= 0x10000200u && address < 0x10000300u);
	return false;
}
