// Channel starts, source-chain walks, completion and the pending DMAC
// interrupt list.
#include "runtime/CoreServices.h"
#include "runtime/DmaStats.h"
#include "runtime/KW2Memory.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
	// Mirrors the length of the pending interrupt list so that readers can test for work without
	// taking the mutex. It is one counter for the whole process, while the list belongs to a
	// KW2Memory.
	std::atomic<size_t> g_pendingInterruptCount{0};

	bool dmaSprBitEnabled()
	{
		static const bool on = envsw::onUnlessZero("KW2X_DMA_SPR_BIT");
		return on;
	}

	bool dmacDrainFast()
	{
		static const bool on = envsw::onUnlessZero("KW2X_DMAC_DRAIN_FAST");
		return on;
	}

	struct ChainStats
	{
		bool enabled = false;
		uint64_t kicks = 0;
		uint64_t tags = 0;
		uint64_t bytesById[8] = {};
		uint64_t segmentsById[8] = {};
		uint64_t tagDataBytes = 0;
		uint64_t largestChain = 0;
		int64_t windowStart = 0;
	};
	ChainStats g_chainStats;

	int64_t steadyNanos()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	bool inScratchpadWindow(uint32_t a) { return a >= 0x70000000u && a < 0x70004000u; }

	// Chains that collect more than guest memory holds are runaway loops.
	constexpr uint64_t kMaxChainBytes = 0x2000000;
	// The byte limit can't stop a loop of tags that carry no data, such as a next tag with QWC 0
	// that points at itself, so the number of tags is bounded too.
	constexpr uint32_t kMaxChainTags = 0x100000;
	int g_runawayReports = 0;
	int g_declinedReports = 0;
} // namespace

// Turns a DMA address with bit 31 set into one the rest of the code can place. 0xF0000010 just
// loses the bit and gives 0x70000010. 0x80001234 lies in no scratchpad window with or without the
// bit, so with the switch on it becomes 0x70001230, an aligned offset within 16 KB; with the
// switch off it becomes 0x1234 in main memory.
uint32_t fixDmaSprAddress(uint32_t a)
{
	if (!(a & 0x80000000u))
		return a;
	if (dmaSprBitEnabled() && !inScratchpadWindow(a) && !inScratchpadWindow(a & 0x7FFFFFFFu))
		return 0x70000000u | (a & 0x3FF0u);
	return a & 0x7FFFFFFFu;
}

// Runs after each counted VIF1 chain and returns until ten seconds have passed, so no timer is
// needed. Without chains the window grows longer, which is why the rates divide by the measured
// time and not by ten.
void reportChainStats()
{
	ChainStats& s = g_chainStats;
	const int64_t now = steadyNanos();
	if (now - s.windowStart < 10'000'000'000LL)
		return;
	const double t = static_cast<double>(now - s.windowStart) / 1e9;
	const double mb = 1024.0 * 1024.0;
	Log::WarningPrintf("[chainstats] %.1fs kicks=%llu (%.1f/s) tags=%llu maxChain=%lluKB\n", t,
		static_cast<unsigned long long>(s.kicks), static_cast<double>(s.kicks) / t, static_cast<unsigned long long>(s.tags),
		static_cast<unsigned long long>(s.largestChain / 1024));
	uint64_t total = s.tagDataBytes;
	for (uint64_t b : s.bytesById)
		total += b;
	Log::WarningPrintf("[chainstats]   total %.1f MB/s (%.2f MB/kick); tagdata %.1f MB/s\n",
		static_cast<double>(total) / t / mb, s.kicks ? static_cast<double>(total) / mb / static_cast<double>(s.kicks) : 0.0,
		static_cast<double>(s.tagDataBytes) / t / mb);
	static constexpr const char* kNames[8] = {"refe0", "cnt1", "next2", "ref3", "refs4", "call5", "ret6", "end7"};
	for (int id = 0; id < 8; id++)
	{
		// Besides keeping the report short, this keeps the average below from dividing by zero.
		if (!s.segmentsById[id])
			continue;
		const double kicks = s.kicks ? static_cast<double>(s.kicks) : 1.0;
		Log::WarningPrintf("[chainstats]   %-6s segs/kick=%.0f bytes/kick=%.0f avg=%.0f\n", kNames[id],
			static_cast<double>(s.segmentsById[id]) / kicks, static_cast<double>(s.bytesById[id]) / kicks,
			static_cast<double>(s.bytesById[id]) / static_cast<double>(s.segmentsById[id]));
	}
	std::fflush(stderr);
	// Resetting the record also clears its switch, so the switch is carried over; otherwise the
	// first report would be the last.
	const bool enabled = s.enabled;
	s = ChainStats{};
	s.enabled = enabled;
	s.windowStart = now;
}

void KW2Memory::initChainStatsFromEnvironment()
{
	g_chainStats = ChainStats{};
	g_chainStats.enabled = envsw::offUnlessSet("QV_CHAINSTATS");
	g_chainStats.windowStart = steadyNanos();
}

// Changes the counter alone. A zero published while the list still has entries would make
// takePendingDmacInterrupts skip them on its fast path.
void KW2Memory::publishPendingInterruptCount(size_t count)
{
	g_pendingInterruptCount.store(count, std::memory_order_release);
}

// D_STAT holds the channel status in bits 0 to 9 and the matching masks in bits 16 to 25. Bit 31
// is worked out afresh: it is set when some channel has both. With the mask of channel 1 set
// (0x00020000), ending channel 1 gives 0x80020002.
void KW2Memory::setDmaStatusBit(uint32_t channel)
{
	uint32_t c = storedRegister(kw2mem::D_STAT) | (1u << channel);
	if ((c >> 16) & c & 0x3FF)
		c |= 0x80000000u;
	else
		c &= ~0x80000000u;
	m_registers[kw2mem::D_STAT] = c;
}

// Clears STR and the held bit and sets the status before the interrupt is queued, so a handler
// that runs for it finds the channel already stopped. QWC keeps its value here; finishChannel is
// the variant that also zeroes it.
void KW2Memory::completeDmaChannel(uint32_t base, uint32_t channel)
{
	m_registers[base] = storedRegister(base) & ~0x100u;
	if (channel < 10)
		m_dmaHeld &= ~(1u << channel);
	setDmaStatusBit(channel);
	queueDmacInterrupt(channel);
}

void KW2Memory::finishChannel(uint32_t base, uint32_t channel)
{
	completeDmaChannel(base, channel);
	m_registers[base + 0x20] = 0;
}

// The counter is stored while the lock is held, so it can't fall out of step with the list. A
// channel queued twice gets two entries, one for each completion.
void KW2Memory::queueDmacInterrupt(uint32_t channel)
{
	std::lock_guard<std::mutex> lock(m_interruptMutex);
	m_pendingDmacInterrupts.push_back(channel);
	g_pendingInterruptCount.store(m_pendingDmacInterrupts.size(), std::memory_order_release);
}

// Hands the whole list over in queueing order and leaves it empty, so an entry is given out once.
// A zero count returns without the lock unless the fast path is switched off.
std::vector<uint32_t> KW2Memory::takePendingDmacInterrupts()
{
	if (g_pendingInterruptCount.load(std::memory_order_acquire) == 0 && dmacDrainFast())
		return {};
	std::lock_guard<std::mutex> lock(m_interruptMutex);
	std::vector<uint32_t> list;
	list.swap(m_pendingDmacInterrupts);
	g_pendingInterruptCount.store(0, std::memory_order_release);
	return list;
}

// A peek without the lock: the answer may be out of date by the time the caller acts, and
// takePendingDmacInterrupts settles what is really there.
bool KW2Memory::hasPendingDmacInterrupts() const
{
	return g_pendingInterruptCount.load(std::memory_order_acquire) != 0;
}

std::vector<PendingTransfer>* KW2Memory::queueForChannel(int channel)
{
	switch (channel)
	{
		case 0: return &pendingVif0;
		case 1: return &pendingVif1;
		case 2: return &pendingGif;
		default: return nullptr;
	}
}

// Records where the data lies without copying it, unlike a chain, whose bytes are collected up
// front. The queue is chosen by m_startingChannel, so outside a start, when that is -1, the call
// does nothing.
void KW2Memory::queuePendingTransfer(uint32_t address, uint32_t qwc)
{
	std::vector<PendingTransfer>* queue = queueForChannel(m_startingChannel);
	if (!queue)
		return;
	PendingTransfer t;
	// The second range is the scratchpad window with bit 31 still set, for addresses that did not
	// pass through fixDmaSprAddress.
	t.fromScratchpad = inScratchpadWindow(address) || (address >= 0xF0000000u && address < 0xF0004000u);
	t.address = address;
	t.qwc = qwc;
	queue->push_back(std::move(t));
}

// Carries out a guest's channel start. scratchpadDma gets the first try; after that channels 0 to
// 2 queue a transfer, either the collected bytes of a chain or a plain address and length, which
// the VIF1 worker or processPendingGifTransfers then consumes.
void KW2Memory::startDmaChannel(uint32_t base, uint32_t chcr)
{
	const uint32_t madr = fixDmaSprAddress(storedRegister(base + 0x10));
	const uint32_t qwc = storedRegister(base + 0x20);
	dmaStartCount++;
	const int channel = kw2mem::dmaChannelForBase(base);
	const uint32_t mod = (chcr >> 2) & 3;
	const bool stats = dmaStatsEnabled();
	if (stats && channel >= 0)
		dmaStats().starts[channel][mod]++;
	if (scratchpadDma(base, chcr))
		return;
	if (channel == 8 || channel == 9)
	{
		if (stats)
			dmaStats().drops[channel][mod]++;
		// Nothing was copied, but the channel must end: a guest waiting on
		// STR, D_STAT or the interrupt would wait forever otherwise.
		if (g_declinedReports < 8)
		{
			g_declinedReports++;
			Log::WarningPrintf("[dma] scratchpad channel %d start not carried out (MOD %u, MADR 0x%x, QWC %u): nothing copied\n",
				channel, mod, madr, qwc & 0xFFFF);
		}
		completeDmaChannel(base, static_cast<uint32_t>(channel));
		return;
	}
	if (channel < 0 || channel > 2)
		return;
	if ((channel == 1 || channel == 2) && !m_gsMemory)
		return;
	// queuePendingTransfer finds its queue through this member, so it must be set before the
	// transfer is queued and put back to -1 afterwards.
	m_startingChannel = channel;
	std::vector<PendingTransfer>* queue = queueForChannel(channel);
	if (mod == 1)
	{
		std::vector<uint8_t> buffer = acquireChainBuffer(base);
		// The walk appends, and its size limit counts what the buffer already holds, so it has to
		// start out empty.
		buffer.clear();
		walkSourceChain(base, channel, chcr, buffer);
		if (!buffer.empty())
		{
			PendingTransfer t;
			t.data = std::move(buffer);
			// The bytes now belong to the queue entry. A buffer that stayed empty is given back
			// for reuse instead.
			queue->push_back(std::move(t));
		}
		else
		{
			releaseChainBuffer(std::move(buffer));
		}
	}
	else if (qwc != 0)
	{
		queuePendingTransfer(madr, qwc);
	}
	m_startingChannel = -1;
	// A start that moves nothing (an empty chain, QWC 0) is done at once.
	if (queue->empty())
	{
		finishChannel(base, static_cast<uint32_t>(channel));
		return;
	}
	// With neither an arbiter nor a packet sink there is nobody to receive GIF data, so the
	// transfer stays queued.
	if (channel == 2 && !gifArbiter && !gifPacketSink)
		return;
	// The worker may turn the job down, in which case the transfers are processed on the calling
	// thread.
	if (!queueVif1WorkerJob(*this))
		processPendingGifTransfers();
}

// Starts the channels whose start was put off, lowest number first. CHCR is read again for each,
// so a channel whose STR has been cleared meanwhile is passed over.
void KW2Memory::startHeldDmaChannels()
{
	const uint32_t held = m_dmaHeld;
	// Cleared before the loop and not after it, so that a bit set again while the channels start
	// is kept for the next call.
	m_dmaHeld = 0;
	for (uint32_t channel = 0; channel < kw2mem::dmaChannelBases.size(); channel++)
	{
		const uint32_t base = kw2mem::dmaChannelBases[channel];
		const uint32_t chcr = storedRegister(base);
		if ((held & (1u << channel)) && (chcr & 0x100u))
			startDmaChannel(base, chcr);
	}
}

// Works out where a tag's data lies and where the next tag is. By default the data follows the tag
// and the next tag is 16 bytes on. For a tag at 0x1000 with QWC 2, the address after the data is
// 0x1030: cnt goes on there, while ref takes its data from addr and goes on at 0x1010. asp is the
// call depth, and asr0 and asr1 hold the return addresses.
SourceChainStep stepSourceChain(uint32_t id, uint32_t tadr, uint32_t qwc, uint32_t addr, uint32_t& asp,
	uint32_t& asr0, uint32_t& asr1)
{
	const uint32_t after = tadr + 16 + qwc * 16;
	SourceChainStep step{tadr + 16, tadr + 16, false};
	switch (id)
	{
		case 0: step.data = addr; step.ends = true; break;
		case 1: step.next = after; break;
		case 2: step.next = addr; break;
		case 3:
		case 4: step.data = addr; break;
		// The return address goes to the slot of the current depth. At depth 2 both are taken: the
		// jump is still made, but nothing is saved.
		case 5:
			step.next = addr;
			if (asp == 0)
			{
				asr0 = after;
				asp = 1;
			}
			else if (asp == 1)
			{
				asr1 = after;
				asp = 2;
			}
			break;
		// Returns to the address saved last and goes up one level. With no call open, ret ends the
		// chain and the next address stays on this tag.
		case 6:
			if (asp == 2)
			{
				step.next = asr1;
				asp = 1;
			}
			else if (asp == 1)
			{
				step.next = asr0;
				asp = 0;
			}
			else
			{
				step.next = tadr;
				step.ends = true;
			}
			break;
		// An end tag still moves the data that follows it; the next address stays on the tag, and
		// that is what TADR will show.
		default: step.next = tadr; step.ends = true; break;
	}
	return step;
}

// Follows the tags from TADR, appends their data to the buffer in transfer order and writes the
// final channel state back to the registers. It returns false only when the byte limit stopped it;
// a tag outside memory or the tag limit ends the walk with true.
bool KW2Memory::walkSourceChain(uint32_t base, int channel, uint32_t chcr, std::vector<uint8_t>& buffer)
{
	uint32_t tadr = fixDmaSprAddress(storedRegister(base + 0x30));
	uint32_t asr0 = storedRegister(base + 0x40);
	uint32_t asr1 = storedRegister(base + 0x50);
	uint32_t asp = (chcr >> 4) & 3;
	const bool tie = (chcr & 0x80) != 0;
	const bool tte = (channel == 0 || channel == 1) && (chcr & 0x40) != 0;
	const bool workerStats = vif1WorkerStatsEnabled();
	const bool verify = chainVerifyEnabled();
	const bool stats = dmaStatsEnabled();
	const bool chainStats = g_chainStats.enabled && channel == 1;
	const auto started = std::chrono::steady_clock::now();
	std::vector<ChainSegment> segments;
	// Starts from the present upper half of CHCR, so a walk that can't read even one tag writes
	// that half back unchanged.
	uint32_t lastTagHigh = chcr >> 16;
	uint32_t tagCount = 0;
	bool runaway = false;

	auto regionOf = [&](uint32_t a, uint8_t*& mem, uint64_t& size) {
		const bool spr = inScratchpadWindow(a) || ((a & 0x80000000u) && inScratchpadWindow(a & 0x7FFFFFFFu));
		mem = spr ? m_scratchpad.get() : m_rdram.get();
		size = spr ? kw2mem::kScratchpadSize : std::min<uint64_t>(m_rdramSize, kw2mem::kRdramSize);
	};

	while (tagCount < kMaxChainTags)
	{
		uint8_t* tagMem;
		uint64_t tagSize;
		regionOf(tadr, tagMem, tagSize);
		const uint64_t tagOffset = translateAddress(tadr);
		// The whole 16-byte tag must lie inside its memory, or the walk stops before reading it.
		if (!tagMem || tagOffset + 16 > tagSize)
			break;
		uint64_t tag;
		std::memcpy(&tag, tagMem + tagOffset, 8);
		// The tag holds QWC in bits 0 to 15, the ID in 28 to 30, the interrupt flag in 31 and the
		// address from 32 up. For example, 0x0010000030000004 is a ref of 4 quadwords at
		// 0x00100000.
		const uint32_t tqwc = static_cast<uint32_t>(tag & 0xFFFF);
		const uint32_t id = static_cast<uint32_t>((tag >> 28) & 7);
		const bool irq = (tag >> 31) & 1;
		uint32_t addr = static_cast<uint32_t>(tag >> 32);
		if (addr & 0x80000000u)
			addr = fixDmaSprAddress(addr);
		const uint64_t dataBytes = static_cast<uint64_t>(tqwc) * 16;
		// Tested before anything of this tag is appended, so the buffer never grows past the
		// limit.
		if (buffer.size() + dataBytes + (tte ? 8 : 0) > kMaxChainBytes)
		{
			runaway = true;
			break;
		}
		lastTagHigh = static_cast<uint32_t>((tag >> 16) & 0xFFFF);
		tagCount++;
		if (stats && channel == 1 && (tag >> 63) && id != 1 && id != 6 && id != 7)
			dmaStats().vif1SprTagAddr++;

		const auto [data, next, ends] = stepSourceChain(id, tadr, tqwc, addr, asp, asr0, asr1);

		if (tte)
		{
			// The upper half of the tag goes in ahead of its data, because with TTE set the VIF
			// reads it as commands that apply to what follows.
			buffer.insert(buffer.end(), tagMem + tagOffset + 8, tagMem + tagOffset + 16);
			if (chainStats)
				g_chainStats.tagDataBytes += 8;
		}
		if (tqwc != 0)
		{
			uint8_t* mem;
			uint64_t size;
			regionOf(data, mem, size);
			uint64_t offset = translateAddress(data);
			uint64_t remaining = dataBytes;
			// Data that runs past the end of its memory goes on from the start. With a size of
			// 0x4000, 32 bytes at offset 0x3FF0 are copied as 16 from the end and 16 from offset
			// 0.
			while (remaining > 0 && mem && size > 0)
			{
				if (offset >= size)
					offset = 0;
				const uint64_t piece = std::min(remaining, size - offset);
				// Noted before the insert, while the buffer's size is still the offset at which
				// this piece will begin.
				if (verify)
					segments.push_back(ChainSegment{mem + offset, static_cast<uint32_t>(piece),
						static_cast<uint32_t>(buffer.size()), id});
				buffer.insert(buffer.end(), mem + offset, mem + offset + piece);
				remaining -= piece;
				offset = 0;
			}
			if (chainStats)
			{
				g_chainStats.bytesById[id] += dataBytes;
				g_chainStats.segmentsById[id]++;
			}
		}
		// TADR moves on before the stop test, so after a stop by the interrupt flag it points to
		// the tag that would come next.
		tadr = next;
		if ((irq && tie) || ends)
			break;
	}

	if (runaway || tagCount >= kMaxChainTags)
	{
		if (g_runawayReports < 8)
		{
			g_runawayReports++;
			Log::WarningPrintf("[dma] chain on channel %d stopped after %u tags (%zu bytes collected) at TADR=0x%x: %s\n",
				channel, tagCount, buffer.size(), tadr, runaway ? "more data than guest memory holds" : "tag limit reached");
		}
	}
	if (stats && channel == 1)
	{
		dmaStats().vif1Chains++;
		dmaStats().vif1Tags += tagCount;
		dmaStats().vif1Bytes += buffer.size();
		if (tagCount >= kMaxChainTags)
			dmaStats().vif1TagLimit++;
	}
	if (chainStats)
	{
		g_chainStats.kicks++;
		g_chainStats.tags += tagCount;
		g_chainStats.largestChain = std::max<uint64_t>(g_chainStats.largestChain, buffer.size());
		reportChainStats();
	}
	setDmaChainSource(base, buffer.size());
	if (workerStats)
		addVif1WorkerCycles(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::chrono::steady_clock::now() - started).count()));
	if (verify && !buffer.empty())
		recordChainForVerify(buffer, std::move(segments));
	m_registers[base + 0x30] = tadr;
	m_registers[base + 0x40] = asr0;
	m_registers[base + 0x50] = asr1;
	// The upper half takes bits 16 to 31 of the last tag, bits 4 and 5 take the call depth, and
	// the other low bits are kept. CHCR 0x145 after an end tag at depth 0 becomes 0x70000145; STR
	// is still set and is cleared on completion.
	m_registers[base] = (lastTagHigh << 16) | (asp << 4) | (chcr & 0xFFCFu);
	return !runaway;
}
