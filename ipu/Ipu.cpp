// The port interface: address decoding, FIFO ports, the event run and the log.
#include "ipu/IpuState.h"
#include "ipu/IpuTables.h"

#include <cstdarg>
#include <cstdio>

// Routes host reads and writes by address to the register block or to one of the two DMA channels,
// and lets the host push and pull FIFO quadwords directly. It works on the one global state g_ipu;
// qvipuInit has to run first, because it stores the host's callbacks and, through IpuReset, picks
// the worker that runs commands. A write can start a command or a transfer, whose later steps are
// scheduled as events and advance when the host calls qvipuRunCycles. Log lines are formatted here
// and handed to the host's callback.
IpuCore g_ipu = [] {
	IpuCore c{};
	c.dma_enabled = true;
	c.map_idec_quantiser_scale = true;
	c.cmd.command = 0xFFFFFFFF;
	return c;
}();

namespace
{
	constexpr uint32_t kRegisterPage = 0x10002000;
	constexpr uint32_t kFifoPorts = 0x10007000;
	constexpr uint32_t kIpu0Page = 0x1000B000;
	constexpr uint32_t kIpu1Page = 0x1000B400;

	void Log(int level, const char* format, va_list args)
	{
		// vsnprintf cuts a longer message at 1023 characters and still terminates it.
		char text[1024];
		std::vsnprintf(text, sizeof(text), format, args);
		if (g_ipu.config.onLog)
			g_ipu.config.onLog(g_ipu.config.context, level, text);
	}

	IpuDmaChannel* ChannelAt(uint32_t address, int& number)
	{
		if ((address & ~0xFFu) == kIpu0Page)
		{
			number = 3;
			// While the host drains IPU0 itself, this channel's registers read as zero and ignore
			// writes, so such a write can't undo what ArmHostDrainedIpu0 set.
			return g_ipu.ipu0_drained_by_host ? nullptr : &g_ipu.ipu0;
		}
		if ((address & ~0xFFu) == kIpu1Page)
		{
			number = 4;
			return &g_ipu.ipu1;
		}
		return nullptr;
	}

	uint32_t ReadChannel(const IpuDmaChannel& ch, uint32_t address)
	{
		switch (address & 0xF0)
		{
			case 0x00: return ch.chcr;
			case 0x10: return ch.madr;
			case 0x20: return ch.qwc & 0xFFFF;
			case 0x30: return ch.tadr;
			case 0x40: return ch.asr0;
			case 0x50: return ch.asr1;
			case 0x80: return ch.sadr;
			default: return 0;
		}
	}

	void WriteChannel(IpuDmaChannel& ch, int number, uint32_t address, uint32_t value)
	{
		switch (address & 0xF0)
		{
			// CHCR is the one register with side effects, as its start bit begins or stops a
			// transfer. The others are plain stores that also take effect in the middle of a
			// transfer.
			case 0x00: IpuDmaWriteChcr(number, value); break;
			case 0x10: ch.madr = value; break;
			case 0x20: ch.qwc = value & 0xFFFF; break;
			case 0x30: ch.tadr = value; break;
			case 0x40: ch.asr0 = value; break;
			case 0x50: ch.asr1 = value; break;
			case 0x80: ch.sadr = value; break;
			default: break;
		}
	}

	bool InRegisterPage(uint32_t address)
	{
		return (address & ~0xFFFu) == kRegisterPage;
	}

	void ArmHostDrainedIpu0()
	{
		// Clears the mode bits (0x00C) and sets the start bit (0x100). The channel then looks like
		// a running normal transfer, which is what makes IpuOutFifo::Write schedule the IPU0
		// event.
		g_ipu.ipu0.chcr = (g_ipu.ipu0.chcr & ~0x10Cu) | 0x100;
		g_ipu.ipu0.qwc = 0xFFFF;
	}

	// The port's IDEC option: the command's QSC through the current q_scale_type.
	void MapIdecQuantiserScale(uint32_t word)
	{
		// Has to run after the register write, which stores the raw QSC and refreshes q_scale_type
		// from IPU_CTRL. IDEC only schedules its first step, so the worker hasn't used the raw
		// value yet. With q_scale_type 0, a QSC of 5 becomes 10.
		if (!g_ipu.map_idec_quantiser_scale || (word >> 28) != 1)
			return;
		const uint32_t qsc = (word >> 16) & 0x1F;
		g_ipu.dec.quantiser_scale = g_ipu.dec.q_scale_type ? kIpuNonLinearQuantiserScale[qsc] : static_cast<int32_t>(qsc * 2);
	}
} // namespace

void IpuLogNotice(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	Log(0, format, args);
	va_end(args);
}

void IpuLog(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	Log(1, format, args);
	va_end(args);
}

void IpuLogVerbose(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	Log(2, format, args);
	va_end(args);
}

void IpuSetHostDrainsIpu0(bool on)
{
	g_ipu.ipu0_drained_by_host = on;
	if (on)
		ArmHostDrainedIpu0();
}

void IpuRearmHostDrainedIpu0()
{
	ArmHostDrainedIpu0();
}

extern "C" {

bool qvipuInit(const QvipuConfig* config)
{
	if (!config)
		return false;
	g_ipu.config = *config;
	std::memset(&g_ipu.regs, 0, sizeof(g_ipu.regs));
	g_ipu.ipu0 = {};
	g_ipu.ipu1 = {};
	g_ipu.sched = {};
	// The channels are already cleared here, so a deferred start left from before finds its start
	// bit clear and starts nothing.
	IpuSetDmaEnabled(true);
	g_ipu.map_idec_quantiser_scale = config->mapIdecQuantiserScale != 0;
	IpuScheduler::Reset();
	IpuReset();
	// Comes after ipu0 was cleared above, which would otherwise wipe the armed CHCR and QWC.
	IpuSetHostDrainsIpu0(config->ipu0DrainedByHost != 0);
	return true;
}

bool qvipuIsIpuAddress(uint32_t address)
{
	// The unsigned subtraction wraps for addresses below the ports, so one comparison checks both
	// bounds: 0x10006FFF gives 0xFFFFFFFF and fails.
	return InRegisterPage(address) || (address - kFifoPorts) < 32 || (address & ~0xFFu) == kIpu0Page ||
		(address & ~0xFFu) == kIpu1Page;
}

uint32_t qvipuRead32(uint32_t address)
{
	if (InRegisterPage(address))
		return IpuReadRegister32(address & 0xFF);
	int number = 0;
	if (const IpuDmaChannel* ch = ChannelAt(address, number))
		return ReadChannel(*ch, address);
	return 0;
}

uint64_t qvipuRead64(uint32_t address)
{
	if (InRegisterPage(address))
		return IpuReadRegister64(address & 0xFF);
	int number = 0;
	if (const IpuDmaChannel* ch = ChannelAt(address, number))
		return ReadChannel(*ch, address);
	return 0;
}

void qvipuWrite32(uint32_t address, uint32_t value)
{
	if (InRegisterPage(address))
	{
		// Only the low eight bits select a register, so the block repeats every 256 bytes through
		// the page.
		const uint32_t offset = address & 0xFF;
		IpuWriteRegister32(offset, value);
		if (offset == 0)
			MapIdecQuantiserScale(value);
		return;
	}
	int number = 0;
	if (IpuDmaChannel* ch = ChannelAt(address, number))
		WriteChannel(*ch, number, address, value);
}

void qvipuWrite64(uint32_t address, uint64_t value)
{
	if (InRegisterPage(address))
	{
		const uint32_t offset = address & 0xFF;
		IpuWriteRegister64(offset, value);
		if (offset == 0)
			MapIdecQuantiserScale(static_cast<uint32_t>(value));
		return;
	}
	int number = 0;
	if (IpuDmaChannel* ch = ChannelAt(address, number))
		WriteChannel(*ch, number, address, static_cast<uint32_t>(value));
}

uint32_t qvipuWriteInFifo(const void* source, uint32_t count)
{
	const uint8_t* s = static_cast<const uint8_t*>(source);
	uint32_t i = 0;
	// The room is tested here because WriteQuadword drops a quadword silently when the FIFO is
	// full. The result tells the host how many were taken.
	while (i < count && g_ipu.fifos.in.count < 8)
	{
		IpuInFifo::WriteQuadword(s + 16 * i);
		i++;
	}
	return i;
}

uint32_t qvipuReadOutFifo(void* destination, uint32_t count)
{
	if (count == 0)
		return 0;
	uint8_t* d = static_cast<uint8_t*>(destination);
	uint32_t i = 0;
	while (IpuOfc() != 0)
	{
		IpuOutFifo::ReadQuadword(d + 16 * i);
		i++;
		if (i == count)
			break;
	}
	// A command that stalled on a full output FIFO gets room again, after two cycles for each
	// quadword removed: eight quadwords give 16. An event already pending keeps its time.
	if (i > 0 && (IpuCtrl() & IPU_CTRL_BUSY) && g_ipu.cmd.output_stalled)
	{
		g_ipu.cmd.output_stalled = false;
		if (!IpuEventPending(kIpuEventCommand))
			IpuScheduler::Schedule(kIpuEventCommand, static_cast<int32_t>(2 * i));
	}
	return i;
}

uint32_t qvipuRunCycles(uint32_t maxEvents)
{
	// The limit counts events, including those folded by IpuOutputInBulk, not cycles.
	return IpuScheduler::Run(maxEvents);
}

void qvipuSetDmaEnabled(bool on)
{
	IpuSetDmaEnabled(on);
}

} // extern "C"
