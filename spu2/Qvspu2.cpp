/*
 * Drives the SPU2 by caller-supplied time stamps and carries its mixed output to a host audio
 * reader. Register accesses and qvspu2Advance bring the core up to the given time, do their work
 * and then publish any mixed frames; DMA calls only raise the clock before transferring.
 * Publishing passes the block to an optional callback and to a ring with one writer and one
 * reader. qvspu2Init must run first, as register, DMA and advance calls return at once until then.
 */
#include "spu2/Qvspu2.h"

#include "spu2/SPU2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

Qvspu2State qvspu2;

namespace
{
	// Storage of every ring ever made: a reader that loaded an older one may
	// still be copying from it, so none is freed before the process ends.
	std::mutex g_ringStorageMutex;
	std::vector<std::unique_ptr<Qvspu2RingStorage>> g_ringStorages;
	std::vector<std::unique_ptr<int16_t[]>> g_ringSamples;

	// Time never runs backwards: with the clock at 1000, a stamp of 900 leaves it alone and the
	// core is advanced to 1000.
	void advanceTo(uint64_t time)
	{
		uint64_t now = qvspu2.spu2Time.load(std::memory_order_relaxed);
		if (time > now)
		{
			qvspu2.spu2Time.store(time, std::memory_order_relaxed);
			now = time;
		}
		SPU2::AdvanceTime(now);
	}

	bool iopMapped(uint32_t address)
	{
		// The mask drops the segment bits, so 0xBF801C00 and 0x1F801C00 both count as IOP-mapped.
		return ((address & 0x1FFFFFFF) >> 16) == 0x1F80;
	}

	void setChannel(SPU2Core& c, uint32_t address, uint32_t halfwords, uint32_t chcr)
	{
		c.Madr() = address;
		// Block count in the high half, one word per block in the low half. 256 halfwords give
		// 0x00800001, and a single halfword still counts as one block.
		c.Bcr() = (std::max<uint32_t>(halfwords >> 1, 1) << 16) | 1;
		c.Chcr() = chcr;
	}

	// Copies core state into atomics so that qvspu2GetStats can read it from another thread
	// without touching the core. A voice is active while its envelope phase is not 0.
	void snapshotStatistics()
	{
		for (int c = 0; c < 2; ++c)
		{
			uint32_t active = 0;
			for (const SPU2Voice& v : SPU2::cores[c].voices)
				active += v.envelope.phase != 0;
			qvspu2.activeVoices[c].store(active, std::memory_order_relaxed);
			qvspu2.control[c].store(SPU2::cores[c].attrRegister, std::memory_order_relaxed);
		}
	}

	// Raises the clock without running the core, unlike advanceTo.
	void bumpTime(uint64_t time)
	{
		if (time > qvspu2.spu2Time.load(std::memory_order_relaxed))
			qvspu2.spu2Time.store(time, std::memory_order_relaxed);
	}
} // namespace

bool qvspu2Init(const Qvspu2Config& config)
{
	qvspu2.config = config;
	Qvspu2RingStorage* storage = nullptr;
	{
		std::lock_guard<std::mutex> lock(g_ringStorageMutex);
		auto s = std::make_unique<Qvspu2RingStorage>();
		s->capacity = config.ringFrames;
		if (config.ringFrames)
		{
			// Two samples per frame. The vector owns the array and the storage holds a bare
			// pointer to it, so both must live equally long. A capacity of 0 means no ring, and
			// reading and publishing test for it.
			g_ringSamples.push_back(std::make_unique<int16_t[]>(static_cast<size_t>(config.ringFrames) * 2));
			s->samples = g_ringSamples.back().get();
		}
		else
			s->samples = nullptr;
		storage = s.get();
		g_ringStorages.push_back(std::move(s));
	}
	// Pairs with the acquire load in qvspu2ReadFrames: a reader that sees the new pointer also
	// sees its capacity and samples.
	qvspu2.ring.storage.store(storage, std::memory_order_release);
	qvspu2.ring.writeIndex.exchange(0);
	qvspu2.ring.readIndex.exchange(0);
	qvspu2.framesMixed.store(0, std::memory_order_relaxed);
	qvspu2.framesDropped.store(0, std::memory_order_relaxed);
	qvspu2.irqCount.store(0, std::memory_order_relaxed);
	qvspu2.dmaCount[0].store(0, std::memory_order_relaxed);
	qvspu2.dmaCount[1].store(0, std::memory_order_relaxed);
	qvspu2.spu2Time.store(0, std::memory_order_relaxed);
	SPU2::Reset();
	snapshotStatistics();
	qvspu2.initialised = true;
	return true;
}

void qvspu2Advance(uint64_t time)
{
	if (!qvspu2.initialised)
		return;
	advanceTo(time);
	qvspu2PublishMixed();
}

uint64_t qvspu2NextEventTime()
{
	if (!qvspu2.initialised)
		return ~0ull;
	// All ones means that no DMA countdown is running. Otherwise the earliest end wins: a
	// dmaCountdownTime of 5000 with a dmaCountdown of 200 gives 5200.
	uint64_t next = ~0ull;
	for (const SPU2Core& c : SPU2::cores)
		if (c.dmaCountdown > 0)
			next = std::min(next, c.dmaCountdownTime + static_cast<uint64_t>(c.dmaCountdown));
	return next;
}

uint16_t qvspu2ReadRegister(uint32_t address, uint64_t time)
{
	if (!qvspu2.initialised)
		return 0;
	// The core catches up before the read, so the value belongs to the requested time; frames
	// mixed on the way are published below.
	advanceTo(time);
	const uint32_t a = address & 0x1FFFFFFF;
	uint16_t v;
	if (iopMapped(a))
		v = SPU2::ReadIopMappedRegister(a);
	else
		v = SPU2::ReadRegister(address);
	qvspu2PublishMixed();
	return v;
}

void qvspu2WriteRegister(uint32_t address, uint16_t value, uint64_t time)
{
	if (!qvspu2.initialised)
		return;
	advanceTo(time);
	const uint32_t a = address & 0x1FFFFFFF;
	if (iopMapped(a))
		SPU2::WriteIopMappedRegister(a, value);
	else
		SPU2::WriteRegister(a, value);
	qvspu2PublishMixed();
}

void qvspu2DmaRead(uint32_t core, void* host, uint32_t halfwords, uint32_t address, uint64_t time)
{
	if (!qvspu2.initialised || core > 1)
		return;
	bumpTime(time);
	// The channel registers are filled in before the transfer starts, so the core finds them
	// describing this one.
	setChannel(SPU2::cores[core], address, halfwords, 0x01000200);
	if (core == 0)
		SPU2::ReadDmaCore0(static_cast<uint16_t*>(host), halfwords);
	else
		SPU2::ReadDmaCore1(static_cast<uint16_t*>(host), halfwords);
	qvspu2PublishMixed();
}

void qvspu2DmaWrite(uint32_t core, void* host, uint32_t halfwords, uint32_t address, uint64_t time)
{
	if (!qvspu2.initialised || core > 1)
		return;
	bumpTime(time);
	// The control word differs from that of a read only in bit 0.
	setChannel(SPU2::cores[core], address, halfwords, 0x01000201);
	if (core == 0)
		SPU2::WriteDmaCore0(static_cast<uint16_t*>(host), halfwords);
	else
		SPU2::WriteDmaCore1(static_cast<uint16_t*>(host), halfwords);
	qvspu2PublishMixed();
}

uint32_t qvspu2DmaAddress(uint32_t core)
{
	return core != 0 ? SPU2::IopRegister(0x1F801500) : SPU2::IopRegister(0x1F8010C0);
}

uint32_t qvspu2Available()
{
	const uint64_t w = qvspu2.ring.writeIndex.load(std::memory_order_acquire);
	const uint64_t r = qvspu2.ring.readIndex.load(std::memory_order_acquire);
	// Both indices count frames since initialisation and are not reduced to the ring size, so
	// their difference is the fill level: 1003 written and 1000 read leaves 3.
	return static_cast<uint32_t>(w - r);
}

uint32_t qvspu2ReadFrames(int16_t* destination, uint32_t maxFrames)
{
	const Qvspu2RingStorage* s = qvspu2.ring.storage.load(std::memory_order_acquire);
	if (!s || s->capacity == 0)
		return 0;
	const uint64_t r = qvspu2.ring.readIndex.load(std::memory_order_relaxed);
	// Acquire makes the samples stored before this index visible; the reader's own index needs no
	// ordering.
	const uint64_t w = qvspu2.ring.writeIndex.load(std::memory_order_acquire);
	const uint32_t count = std::min(maxFrames, static_cast<uint32_t>(w - r));
	for (uint32_t i = 0; i < count; ++i)
	{
		// With a capacity of 1024, frame 1030 is in slot 6, at samples 12 and 13.
		const uint64_t slot = (r + i) % s->capacity;
		destination[2 * i] = s->samples[2 * slot];
		destination[2 * i + 1] = s->samples[2 * slot + 1];
	}
	// Stored only after the copy, since it gives the slots back to the writer.
	qvspu2.ring.readIndex.store(r + count, std::memory_order_release);
	return count;
}

// Discards frames as qvspu2ReadFrames would consume them, without copying. It moves the same
// readIndex, so both belong on the one reading thread.
uint32_t qvspu2SkipFrames(uint32_t maxFrames)
{
	const uint64_t r = qvspu2.ring.readIndex.load(std::memory_order_relaxed);
	const uint64_t w = qvspu2.ring.writeIndex.load(std::memory_order_acquire);
	const uint32_t count = std::min(maxFrames, static_cast<uint32_t>(w - r));
	qvspu2.ring.readIndex.store(r + count, std::memory_order_release);
	return count;
}

Qvspu2Stats* qvspu2GetStats(Qvspu2Stats* out, bool resetPeaks)
{
	*out = {};
	// Each value is loaded on its own, so together they are not one exact moment while mixing
	// runs.
	out->time = qvspu2.spu2Time.load(std::memory_order_relaxed);
	out->framesMixed = qvspu2.framesMixed.load(std::memory_order_relaxed);
	out->framesDropped = qvspu2.framesDropped.load(std::memory_order_relaxed);
	out->irqCount = qvspu2.irqCount.load(std::memory_order_relaxed);
	for (int c = 0; c < 2; ++c)
	{
		out->dmaCount[c] = qvspu2.dmaCount[c].load(std::memory_order_relaxed);
		out->activeVoices[c] = qvspu2.activeVoices[c].load(std::memory_order_relaxed);
		out->control[c] = qvspu2.control[c].load(std::memory_order_relaxed);
		out->peak[c] = qvspu2.peak[c].load(std::memory_order_relaxed);
	}
	if (resetPeaks)
	{
		qvspu2.peak[0].store(0, std::memory_order_relaxed);
		qvspu2.peak[1].store(0, std::memory_order_relaxed);
	}
	return out;
}

// Returns all zeros for a bad core or voice, or before initialisation. It reads the live voice
// without atomics, so call it from the thread that drives the core.
Qvspu2VoiceInfo* qvspu2QueryVoice(Qvspu2VoiceInfo* out, int32_t core, int32_t voice)
{
	*out = {};
	if (!qvspu2.initialised || core < 0 || core > 1 || voice < 0 || voice > 23)
		return out;
	const SPU2Voice& v = SPU2::cores[core].voices[voice];
	out->phase = v.envelope.phase;
	out->startAddress = v.startAddress;
	out->currentAddress = v.nextAddress;
	out->loopAddress = v.loopStartAddress;
	out->envelope = v.envelope.level;
	out->volumeLeft = v.volumeLeft.value;
	out->volumeRight = v.volumeRight.value;
	out->pitch = v.pitch;
	return out;
}

void qvspu2PublishMixed()
{
	snapshotStatistics();
	const uint32_t n = qvspu2.blockFrames;
	if (n == 0)
		return;
	qvspu2.framesMixed.fetch_add(n, std::memory_order_relaxed);
	// Cleared once taken, so that the next call does not publish the same block again.
	qvspu2.blockFrames = 0;
	const int16_t* block = &SPU2::outputBlock[0][0];
	for (uint32_t i = 0; i < 2 * n; ++i)
	{
		// Widened first, because the magnitude of -32768 does not fit in 16 bits; the store below
		// limits it to 32767. Even samples go to peak 0, odd ones to peak 1.
		const int32_t m = std::abs(static_cast<int32_t>(block[i]));
		std::atomic<int16_t>& peak = qvspu2.peak[i & 1];
		if (m > peak.load(std::memory_order_relaxed))
			peak.store(static_cast<int16_t>(std::min(m, 32767)), std::memory_order_relaxed);
	}
	// The callback gets the whole block even when the ring is full or absent.
	if (qvspu2.config.onSamples)
		qvspu2.config.onSamples(qvspu2.config.context, block, n);
	Qvspu2RingStorage* s = qvspu2.ring.storage.load(std::memory_order_relaxed);
	if (!s || s->capacity == 0)
		return;
	const uint64_t w = qvspu2.ring.writeIndex.load(std::memory_order_relaxed);
	const uint64_t r = qvspu2.ring.readIndex.load(std::memory_order_acquire);
	// The 32-bit arithmetic may wrap and still gives the right count. With 1900 written, 1000 read
	// and a capacity of 1024, 124 frames are free; of a block of 256, 124 are stored and 132
	// counted as dropped.
	const uint32_t free = static_cast<uint32_t>(r) - static_cast<uint32_t>(w) + s->capacity;
	const uint32_t count = std::min(n, free);
	for (uint32_t i = 0; i < count; ++i)
	{
		const uint64_t slot = (w + i) % s->capacity;
		s->samples[2 * slot] = block[2 * i];
		s->samples[2 * slot + 1] = block[2 * i + 1];
	}
	// Release publishes the samples written above; storing the index earlier would let the reader
	// copy slots not yet filled.
	qvspu2.ring.writeIndex.store(w + count, std::memory_order_release);
	qvspu2.framesDropped.fetch_add(n - count, std::memory_order_relaxed);
}
