/*
 * Mixes whole frames up to a target time, then counts down both cores' DMA against spu2Time. Each
 * frame raises sampleCounter, applies pending key changes and calls mixFunction, in that order. A
 * remainder shorter than a frame is left for the next call, because mixTime moves only by the
 * frames mixed.
 */
#include "spu2/SPU2.h"

#include "spu2/Qvspu2.h"

#include <algorithm>

namespace
{
	using namespace SPU2;

	constexpr int64_t kMaxBacklog = 3'686'400; // 100 ms

	void applyKeys(SPU2Core& c)
	{
		// Key off goes first, so a voice in both masks is released and then keyed on.
		for (uint32_t v = 0; v < 24; ++v)
			if (c.keyOffMask & (1u << v))
				c.voices[v].envelope.Release();
		c.keyOffMask = 0;
		if (c.keyOnMask)
			c.KeyOnVoices(c.keyOnMask);
		c.keyOnMask = 0;
	}

	void countDownDma(SPU2Core& c, uint64_t now)
	{
		if (c.dmaCountdown <= 0 || now == c.dmaCountdownTime)
			return;
		const int32_t consumed = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(c.dmaCountdown), now - c.dmaCountdownTime));
		c.dmaCountdownTime = now;
		c.dmaCountdown -= consumed;
		if (!c.autoDmaActive)
			c.Madr() += static_cast<uint32_t>(consumed) >> 1;
		if (c.dmaCountdown > 0)
			return;
		for (uint32_t k = 0; k < 2; ++k)
		{
			// Either core's countdown serves both flags. If the bit is already set in irqInfo, the
			// flag is dropped without a new signal.
			if (!dmaIrqPending[k])
				continue;
			dmaIrqPending[k] = 0;
			const uint16_t bit = static_cast<uint16_t>(4u << k);
			if (!(spdif.irqInfo & bit) && cores[k].irqEnable)
			{
				spdif.irqInfo |= bit;
				SignalIrq();
			}
		}
		if (!(c.autoDmaControl & (1u << c.index)) && c.dmaLength)
		{
			if (c.dmaIsRead)
				c.TransferDmaRead();
			else
				c.TransferDmaWrite();
		}
		// The transfer above may have set a new countdown; the DMA finishes only if none is
		// running.
		if (c.dmaCountdown <= 0)
		{
			c.Madr() = c.Tadr();
			FinishDma(c.index);
		}
	}
} // namespace

void SPU2::AdvanceTime(uint64_t target)
{
	// A signed 64-bit gap: a target in the past does nothing at all, and a
	// long stall is never aliased into a short one.
	int64_t n = static_cast<int64_t>(target - mixTime);
	if (n < 0)
		return;
	if (n > kMaxBacklog)
	{
		mixTime = target - kMaxBacklog;
		n = kMaxBacklog;
	}
	while (n >= kCyclesPerFrame)
	{
		++sampleCounter;
		mixTime += kCyclesPerFrame;
		applyKeys(cores[0]);
		applyKeys(cores[1]);
		mixFunction();
		n -= kCyclesPerFrame;
	}
	const uint64_t now = qvspu2.spu2Time.load(std::memory_order_relaxed);
	countDownDma(cores[0], now);
	countDownDma(cores[1], now);
}
