// The IPU0 (output) and IPU1 (input) DMA channels.
#include "ipu/IpuState.h"

namespace
{
	// Moves quadwords between host memory and the FIFOs: IPU0 empties the output FIFO and IPU1
	// fills the input FIFO, as one block or along a chain of tags. A CHCR write with the start bit
	// kStr starts a channel, or records the start while DMA is off. Each scheduler event then runs
	// one step, which either schedules the next or waits until FIFO traffic wakes the channel. The
	// steps also wake a command that stalled on a FIFO, through the flags in g_ipu.cmd. The last
	// event clears the start bit and reports the channel as done.
	constexpr uint32_t kStr = 0x100;

	// Mode 0 moves one block, 1 follows a chain, and 2 keeps IPU1 from running. IpuDmaWriteChcr
	// turns 3 into 1.
	uint32_t Mod(const IpuDmaChannel& ch)
	{
		return (ch.chcr >> 2) & 3;
	}

	void* IpuTranslateDmaAddress(uint32_t address, bool write)
	{
		const QvipuConfig& c = g_ipu.config;
		if (!c.translateAddress)
			return nullptr;
		// Tells the host how many bytes must be reachable from the address. At a channel's current
		// MADR that is up to 128, the most one FIFO step moves; for other addresses, such as a
		// tag's, it is one quadword.
		uint32_t span = 16;
		if (address == g_ipu.ipu0.madr && write)
			span = 16 * std::max<uint32_t>(1, std::min<uint32_t>(g_ipu.ipu0.qwc, 8));
		else if (address == g_ipu.ipu1.madr && !write && g_ipu.ipu1.qwc != 0)
			span = 16 * std::min<uint32_t>(g_ipu.ipu1.qwc, 8);
		return c.translateAddress(c.context, address, span, write);
	}

	void IpuDmaInterrupt(int channel)
	{
		if (g_ipu.config.onDmaDone)
			g_ipu.config.onDmaDone(g_ipu.config.context, channel);
	}

	bool TakeTag(IpuDmaChannel& ch, const char* name, const uint8_t* tag)
	{
		if (!tag)
		{
			IpuLogVerbose("%s BUSERR", name);
			IpuDmaInterrupt(15);
			return false;
		}
		uint32_t w0;
		std::memcpy(&w0, tag, 4);
		// The tag's upper half replaces that of CHCR, so the tag ID can be read from bits 28-30
		// and its interrupt bit from bit 31, while mode and start bit stay. A first word of
		// 0x30000008 means ID 3 with eight quadwords.
		ch.chcr = (ch.chcr & 0xFFFF) | (w0 & 0xFFFF0000);
		ch.qwc = w0 & 0xFFFF;
		return true;
	}

	// Applies a tag ID; true when the chain ends.
	bool FollowTag(IpuDmaChannel& ch, uint32_t id)
	{
		switch (id)
		{
			case 0: ch.tadr += 16; return true;           // refe
			case 1: ch.madr = ch.tadr + 16; ch.tadr += 16; return false; // cnt
			case 2: // next
			{
				// MADR holds the tag's address word at this point, which for this ID is where the
				// next tag lies. It is saved before MADR is pointed at the data behind the current
				// tag.
				const uint32_t next = ch.madr;
				ch.madr = ch.tadr + 16;
				ch.tadr = next;
				return false;
			}
			case 3:                                      // ref
			case 4: ch.tadr += 16; return false;         // refs
			case 5:                                      // call
			case 6: return true;                         // ret
			default: ch.madr = ch.tadr + 16; return true; // end
		}
	}

	void UpdateTagAddress(IpuDmaChannel& ch)
	{
		// For a cnt tag the next tag follows the data, so TADR moves along with MADR. A tag at
		// 0x1000 with two quadwords puts MADR at 0x1010; after the copy both are 0x1030.
		if ((ch.chcr & kStr) && Mod(ch) == 1 && ((ch.chcr >> 28) & 7) == 1)
			ch.tadr = ch.madr;
	}

	void Ipu0DmaTransfer()
	{
		IpuDmaChannel& ch = g_ipu.ipu0;
		IpuCommandState& cmd = g_ipu.cmd;
		const uint32_t ofc = IpuOfc();
		if (ofc == 0)
		{
			// Nothing to move yet. The stalled command can go on at once, and IpuOutFifo::Write
			// schedules this channel when output arrives.
			if (cmd.output_stalled)
			{
				cmd.output_stalled = false;
				IpuContinueCommand();
			}
			IpuScheduler::SetEventMask(kIpuEventIpu0, true);
			return;
		}
		if (!(ch.chcr & kStr) || IpuEventPending(kIpuEventIpu0) || ch.qwc == 0)
		{
			IpuLog("How??");
			if (cmd.output_stalled)
			{
				cmd.output_stalled = false;
				if (!IpuEventPending(kIpuEventCommand))
					IpuScheduler::Schedule(kIpuEventCommand, static_cast<int32_t>(2 * ofc));
			}
			return;
		}
		// With eight quadwords in the FIFO and a QWC of 3, three are moved. The bound of 8 also
		// matches the span that was translated.
		const uint32_t n = std::min({ofc, ch.qwc, 8u});
		void* dest = IpuTranslateDmaAddress(ch.madr, true);
		if (!dest)
		{
			// Nowhere to write: a bus error, and nothing moves.
			IpuLogVerbose("%s BUSERR", "IPU0");
			IpuDmaInterrupt(15);
			return;
		}
		IpuOutFifo::ReadBlock(dest, n);
		ch.madr += 16 * n;
		ch.qwc -= n;
		// This last event moves no data: Ipu0DmaEvent sees a QWC of zero and ends the transfer.
		// While QWC is left nothing is scheduled, as the next FIFO write does that.
		if (ch.qwc == 0)
			IpuScheduler::Schedule(kIpuEventIpu0, static_cast<int32_t>(2 * n));
		IpuScheduler::SetEventMask(kIpuEventIpu0, true);
		if ((IpuCtrl() & IPU_CTRL_BUSY) && cmd.output_stalled)
		{
			cmd.output_stalled = false;
			if (!IpuEventPending(kIpuEventCommand))
				IpuScheduler::Schedule(kIpuEventCommand, static_cast<int32_t>(2 * n));
		}
	}

	void Ipu1DmaTransfer()
	{
		IpuDmaChannel& ch = g_ipu.ipu1;
		Ipu1DmaStatus& st = g_ipu.ipu1_status;
		IpuCommandState& cmd = g_ipu.cmd;
		if (!(ch.chcr & kStr) || Mod(ch) == 2)
		{
			IpuLog("IPU1 running when IPU1 DMA disabled! CHCR %x QWC %x", ch.chcr, ch.qwc);
			IpuScheduler::SetEventMask(kIpuEventIpu1, true);
			return;
		}
		if (!g_ipu.fifos.in.input_requested)
		{
			// Parks the channel: no event is pending, and the marker in delay lets
			// IpuInFifo::ReadQuadword or Clear recognise the waiting channel and schedule it
			// again.
			g_ipu.sched.delay[kIpuEventIpu1] = kIpu1WaitMarker;
			IpuScheduler::SetEventMask(kIpuEventIpu1, true);
			if (cmd.input_stalled)
			{
				cmd.input_stalled = false;
				if (!IpuEventPending(kIpuEventCommand))
					IpuScheduler::Schedule(kIpuEventCommand, 8);
			}
			return;
		}
		bool tag_read = false;
		if (!st.transfer_active)
		{
			if (st.chain_finished)
				IpuLog("IPU1 DMA Somehow reading tag when finished??");
			const uint8_t* tag = static_cast<const uint8_t*>(IpuTranslateDmaAddress(ch.tadr, false));
			if (!TakeTag(ch, "IPU1", tag))
				return;
			uint32_t addr;
			std::memcpy(&addr, tag + 4, 4);
			// FollowTag takes the target of a next tag from MADR, so this store has to come before
			// the call.
			ch.madr = addr;
			if (ch.chcr & 0x40)
				IpuLog("TTE?");
			st.chain_finished = FollowTag(ch, (ch.chcr >> 28) & 7);
			// With bit 7 of CHCR set, a tag carrying the interrupt bit ends the chain after its
			// own data.
			if ((ch.chcr & 0x80) && (ch.chcr & 0x80000000u))
				st.chain_finished = true;
			// A tag without data leaves the transfer inactive, so the next event either reads
			// another tag or ends the chain.
			if (ch.qwc != 0)
				st.transfer_active = true;
			tag_read = true;
		}
		int32_t n = 0;
		int32_t w = 0;
		bool waiting = false;
		if (st.transfer_active)
		{
			const void* source = IpuTranslateDmaAddress(ch.madr, false);
			if (!source)
			{
				// Retrying cannot make the address readable: the transfer ends
				// here as a bus error, with one line and one report.
				IpuLogVerbose("ipu1dma NULL!");
				ch.chcr &= ~kStr;
				st.transfer_active = false;
				st.chain_finished = true;
				g_ipu.sched.pending_mask &= ~(1u << kIpuEventIpu1);
				g_ipu.sched.stall_mask &= ~(1u << kIpuEventIpu1);
				IpuDmaInterrupt(15);
				return;
			}
			else
			{
				// The clamp keeps the count within the signed parameter; WriteBlock takes only
				// what fits and returns how much that was.
				n = IpuInFifo::WriteBlock(source, static_cast<int32_t>(std::min<uint32_t>(ch.qwc, 0x10000)));
				ch.madr += 16 * static_cast<uint32_t>(n);
				ch.qwc -= static_cast<uint32_t>(n);
				UpdateTagAddress(ch);
				if (ch.qwc == 0)
					st.transfer_active = false;
				// Data went in and more is to come, so the channel parks until the FIFO runs low.
				// If nothing fitted or the chain is through, the timed event below is used
				// instead.
				if (n > 0 && (!st.chain_finished || st.transfer_active))
				{
					g_ipu.sched.delay[kIpuEventIpu1] = kIpu1WaitMarker;
					IpuScheduler::SetEventMask(kIpuEventIpu1, true);
					w = n;
					waiting = true;
				}
			}
		}
		if (!waiting)
		{
			// At least four quadwords are charged, plus one for a tag. A final block of eight read
			// with its tag costs 9 units, or 18 cycles; a tag without data costs 5, or 10 cycles.
			const int32_t d = std::max<int32_t>(n, 4) + (tag_read ? 1 : 0);
			if (!IpuEventPending(kIpuEventIpu1))
				IpuScheduler::Schedule(kIpuEventIpu1, 2 * d);
			w = d;
		}
		if (cmd.input_stalled && g_ipu.fifos.in.count >= 1)
		{
			cmd.input_stalled = false;
			if (!IpuEventPending(kIpuEventCommand))
				IpuScheduler::Schedule(kIpuEventCommand, 2 * w);
		}
	}

	void Ipu0DmaStart()
	{
		IpuDmaChannel& ch = g_ipu.ipu0;
		IpuScheduler::SetEventMask(kIpuEventIpu0, false);
		Ipu0DmaTransfer();
		// IpuDmaWriteChcr turns a QWC of zero into 0x10000. If that still stands after the first
		// step, nothing was moved and the channel ends at once.
		if (ch.qwc == 0x10000)
		{
			ch.chcr &= ~kStr;
			ch.qwc = 0;
			IpuDmaInterrupt(3);
		}
	}

	void Ipu1DmaStart()
	{
		IpuDmaChannel& ch = g_ipu.ipu1;
		Ipu1DmaStatus& st = g_ipu.ipu1_status;
		IpuScheduler::SetEventMask(kIpuEventIpu1, false);
		if (Mod(ch) != 1)
		{
			// Outside chain mode the one block is also the last, so no tag is read.
			st.transfer_active = true;
			st.chain_finished = true;
		}
		else if (ch.qwc != 0)
		{
			st.transfer_active = true;
			const uint32_t id = (ch.chcr >> 28) & 7;
			// A chain started with QWC set first moves that data without reading a tag. The tag ID
			// already in CHCR (0 or 7), or the interrupt bit together with bit 7, says whether it
			// is the chain's last.
			st.chain_finished = id == 0 || id == 7 || ((ch.chcr & 0x80000000u) && (ch.chcr & 0x80));
		}
		else
		{
			st.transfer_active = false;
			st.chain_finished = false;
		}
		Ipu1DmaTransfer();
	}

	void StartChannel(int channel)
	{
		if (channel == 3)
			Ipu0DmaStart();
		else
			Ipu1DmaStart();
	}
} // namespace

void IpuDmaWriteChcr(int channel, uint32_t value)
{
	IpuDmaChannel& ch = channel == 3 ? g_ipu.ipu0 : g_ipu.ipu1;
	const int event = channel == 3 ? kIpuEventIpu0 : kIpuEventIpu1;
	if (ch.chcr & kStr)
	{
		// A running channel ignores a write that keeps the start bit. One that clears it only
		// stops the channel, with its event and any deferred start, and the other bits of the
		// value are not stored.
		if (value & kStr)
			return;
		ch.chcr &= ~kStr;
		g_ipu.sched.pending_mask &= ~(1u << event);
		g_ipu.sched.stall_mask &= ~(1u << event);
		g_ipu.deferred_starts &= ~(1u << channel);
		return;
	}
	ch.chcr = value;
	if (Mod(ch) == 3)
		ch.chcr = (ch.chcr & ~0xCu) | 0x4;
	if (!(ch.chcr & kStr))
		return;
	// Zero stands for 65536 quadwords in normal mode. ReadChannel masks the count to 16 bits, so
	// it still reads back as 0.
	if (Mod(ch) == 0 && ch.qwc == 0)
		ch.qwc = 0x10000;
	if (g_ipu.dma_enabled)
		StartChannel(channel);
	else
		g_ipu.deferred_starts |= 1u << channel;
}

void IpuSetDmaEnabled(bool on)
{
	const bool was = g_ipu.dma_enabled;
	g_ipu.dma_enabled = on;
	// Only the change from off to on replays deferred starts, IPU0 before IPU1.
	if (was || !on)
		return;
	for (int channel : {3, 4})
	{
		if (g_ipu.deferred_starts & (1u << channel))
		{
			g_ipu.deferred_starts &= ~(1u << channel);
			const IpuDmaChannel& ch = channel == 3 ? g_ipu.ipu0 : g_ipu.ipu1;
			if (ch.chcr & kStr)
				StartChannel(channel);
		}
	}
}

void Ipu0DmaEvent()
{
	if (g_ipu.ipu0.qwc > 0)
	{
		Ipu0DmaTransfer();
		return;
	}
	g_ipu.ipu0.chcr &= ~kStr;
	IpuDmaInterrupt(3);
	IpuScheduler::SetEventMask(kIpuEventIpu0, false);
}

void Ipu1DmaEvent()
{
	const Ipu1DmaStatus& st = g_ipu.ipu1_status;
	if (st.chain_finished && !st.transfer_active)
	{
		g_ipu.ipu1.chcr &= ~kStr;
		IpuDmaInterrupt(4);
		IpuScheduler::SetEventMask(kIpuEventIpu1, false);
		return;
	}
	Ipu1DmaTransfer();
}

// Does up to eight such rounds in one call and leaves the clock, the event slots and the channel
// as the separate events would have. On false nothing has been changed, so the output can still go
// through the FIFO step by step.
bool IpuOutputInBulk(const uint8_t* source, uint32_t quadwords)
{
	// Each round: the command's event puts eight quadwords in the empty FIFO
	// and IPU0's event, due one cycle later (none if its mask was clear),
	// moves them and wakes the command 16 cycles on. With no other event
	// pending nothing can run between the rounds, and each takes all eight
	// while QWC covers the output.
	IpuScheduler& s = g_ipu.sched;
	IpuDmaChannel& ch = g_ipu.ipu0;
	IpuOutFifo& f = g_ipu.fifos.out;
	const QvipuConfig& c = g_ipu.config;
	const uint32_t rounds = quadwords / 8;
	// The last condition keeps the host's event limit. The running command event is already
	// counted, so six rounds (48 quadwords) fold 11 more: six IPU0 transfers and five command
	// wake-ups.
	if (!s.dispatching || s.current_event != kIpuEventCommand || s.pending_mask != 0 || g_ipu.ipu0_drained_by_host ||
		!g_ipu.dma_enabled || !c.translateAddress || !(ch.chcr & kStr) || ch.qwc < quadwords || quadwords % 8 != 0 ||
		rounds == 0 || rounds > 8 || IpuOfc() != 0 || f.read_position != f.write_position ||
		!(IpuCtrl() & IPU_CTRL_BUSY) || 2 * rounds - 1 > s.budget)
		return false;
	void* destinations[8];
	for (uint32_t r = 0; r < rounds; r++)
	{
		// Every destination is translated before the first copy, so a failure in a later round
		// leaves no partial output.
		destinations[r] = c.translateAddress(c.context, ch.madr + 128 * r, 128, true);
		if (!destinations[r])
			return false;
	}
	for (uint32_t r = 0; r < rounds; r++)
		std::memcpy(destinations[r], source + 128 * r, 128);
	// The ring holds the last round's quadwords, as after the rounds.
	const uint8_t* lastRound = source + 128 * (rounds - 1);
	// The ring positions need no update, because eight quadwords are 32 words, a full turn.
	for (int32_t q = 0; q < 8; q++)
		std::memcpy(f.words + ((f.write_position + 4 * q) & 31), lastRound + 16 * q, 16);
	// Schedule shortens a delay of 1 to 0 while IPU0's mask bit is clear, so the first transfer
	// may fall in the current cycle. Later rounds find the bit set by the transfer before them.
	const uint32_t first = ((s.stall_mask >> kIpuEventIpu0) & 1) ? 1 : 0;
	// Each further round takes 16 cycles to wake the command and one for IPU0. Six rounds with the
	// mask bit set end at now + 1 + 85.
	const uint64_t lastTransfer = s.now + first + 17 * (rounds - 1);
	s.start_cycle[kIpuEventIpu0] = rounds == 1 ? s.now : lastTransfer - 1;
	s.delay[kIpuEventIpu0] = rounds == 1 ? first : 1;
	s.now = lastTransfer;
	ch.madr += 16 * quadwords;
	ch.qwc -= quadwords;
	s.stall_mask |= 1u << kIpuEventIpu0;
	// The same closing event that Ipu0DmaTransfer schedules after eight quadwords, at 2 * 8
	// cycles.
	if (ch.qwc == 0)
	{
		s.pending_mask |= 1u << kIpuEventIpu0;
		s.start_cycle[kIpuEventIpu0] = lastTransfer;
		s.delay[kIpuEventIpu0] = 16;
	}
	s.pending_mask |= 1u << kIpuEventCommand;
	s.start_cycle[kIpuEventCommand] = lastTransfer;
	s.delay[kIpuEventCommand] = 16;
	g_ipu.cmd.output_stalled = false;
	s.folded += 2 * rounds - 1;
	return true;
}

void Ipu1DmaStatusReset()
{
	// This pair means idle, with no data under way and no tag left to read.
	g_ipu.ipu1_status.transfer_active = false;
	g_ipu.ipu1_status.chain_finished = true;
}
