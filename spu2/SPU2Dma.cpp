/*
 * Moves data between host memory and sound RAM by block DMA, by a streamed input and by single
 * halfwords through the data port. StartDmaWrite copies its first part at once, while StartDmaRead
 * only sets a countdown and leaves the copying to TransferDmaRead. Transfer steps charge 24 units
 * of countdown per halfword, and FinishDma reports the end. The input stream is paced by the mixer
 * instead: reading an input pair also refills the buffer half that is not being played. Block
 * transfers mark interrupt hits as pending, whereas input reads and the data port raise theirs
 * directly.
 */
#include "spu2/SPU2.h"

#include "spu2/Qvspu2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace SPU2
{
	namespace
	{
		// Memory from std::aligned_alloc has to go back through std::free; the default deleter
		// would use delete.
		struct ScratchFree
		{
			void operator()(uint16_t* p) const { std::free(p); }
		};
		std::unique_ptr<uint16_t, ScratchFree> dmaScratch;
		std::once_flag dmaScratchOnce;
	} // namespace
} // namespace SPU2

namespace
{
	using namespace SPU2;

	constexpr uint32_t kScratchHalfwords = kDmaScratchBytes / 2;

	// A transfer without a host buffer runs inside the scratch buffer and
	// wraps at its end instead of running past it.
	bool inScratch(const uint16_t* p)
	{
		// The scratch buffer is null until DmaHostPointer first runs, and until then every pointer
		// counts as ordinary host memory.
		const uint16_t* s = dmaScratch.get();
		return s && p >= s && p < s + kScratchHalfwords;
	}

	uint16_t* advance(uint16_t* p, uint32_t halfwords)
	{
		// Host pointers move linearly. Scratch pointers wrap at 0x400000 halfwords: offset
		// 0x3FFFF0 plus 0x20 becomes offset 0x10.
		if (!inScratch(p))
			return p + halfwords;
		const uint16_t* s = dmaScratch.get();
		return dmaScratch.get() + (static_cast<uint32_t>(p - s) + halfwords) % kScratchHalfwords;
	}

	// Copies n halfwords between host memory and sound RAM.
	void copyToRam(uint32_t ramAddress, const uint16_t* host, uint32_t n)
	{
		// Only the host side wraps here, so the caller must split a range that crosses the end of
		// sound RAM.
		while (n)
		{
			uint32_t chunk = n;
			// With 0x10 halfwords left in the scratch buffer, a copy of 0x100 takes 0x10, then
			// 0xF0 from its beginning.
			if (inScratch(host))
				chunk = std::min<uint32_t>(chunk, kScratchHalfwords - static_cast<uint32_t>(host - dmaScratch.get()));
			std::memcpy(&soundRam[ramAddress], host, chunk * 2);
			ramAddress += chunk;
			n -= chunk;
			host = advance(const_cast<uint16_t*>(host), chunk);
		}
	}

	void copyFromRam(uint16_t* host, uint32_t ramAddress, uint32_t n)
	{
		while (n)
		{
			uint32_t chunk = n;
			if (inScratch(host))
				chunk = std::min<uint32_t>(chunk, kScratchHalfwords - static_cast<uint32_t>(host - dmaScratch.get()));
			std::memcpy(host, &soundRam[ramAddress], chunk * 2);
			ramAddress += chunk;
			n -= chunk;
			host = advance(host, chunk);
		}
	}

	// The interrupt tests of a transfer block: strictly inside [start, end1)
	// without a wrap; above start or below end2 with one.
	void flagTransferIrqs(uint32_t start, uint32_t end1, uint32_t end2, bool wrapped)
	{
		// Either core may watch any address, so both are tested whichever one transfers. For a
		// part from 0x5000 to 0x5100, addresses 0x5001 to 0x50FF hit and 0x5000 itself does not.
		for (uint32_t k = 0; k < 2; ++k)
		{
			const SPU2Core& c = cores[k];
			if (!c.irqEnable)
				continue;
			const bool hit = wrapped ? (c.irqAddress > start || c.irqAddress < end2)
			                         : (c.irqAddress > start && c.irqAddress < end1);
			if (hit)
				FlagDmaIrq(k);
		}
	}
} // namespace

void SPU2::InvalidateBlocks(uint32_t start, uint32_t end)
{
	// Rounds outwards to whole blocks: the range 0x2805 to 0x2811 clears entries 0x500 to 0x502.
	const uint32_t last = std::min<uint32_t>((end + 7) >> 3, kBlockCacheEntries);
	for (uint32_t i = start >> 3; i < last; ++i)
		blockCache[i].valid = 0;
}

uint16_t* SPU2::DmaHostPointer(uint32_t address)
{
	// Allocates and zeroes the buffer on first use only, so data written by one transfer is still
	// there for a later one.
	std::call_once(dmaScratchOnce, [] {
		void* p = std::aligned_alloc(32, kDmaScratchBytes);
		std::memset(p, 0, kDmaScratchBytes);
		dmaScratch.reset(static_cast<uint16_t*>(p));
	});
	// Keeps the address within 8 MiB and turns bytes into halfwords: 0x801234 becomes 0x1234, then
	// index 0x91A.
	return dmaScratch.get() + ((address & 0x7FFFFF) >> 1);
}

void SPU2::RaiseCoreIrq(uint32_t core)
{
	const uint16_t bit = static_cast<uint16_t>(4u << core);
	// The bit in irqInfo is a latch, bit 2 for core 0 and bit 3 for core 1. While it is set,
	// further hits signal nothing.
	if (!(spdif.irqInfo & bit) && cores[core].irqEnable)
	{
		spdif.irqInfo |= bit;
		SignalIrq();
	}
}

void SPU2::SignalIrq()
{
	// The interrupt is counted even when no callback is installed.
	qvspu2.irqCount.fetch_add(1, std::memory_order_relaxed);
	if (qvspu2.config.onIrq)
		qvspu2.config.onIrq(qvspu2.config.context);
}

void SPU2::FlagDmaIrq(uint32_t core)
{
	dmaIrqPending[core] = 1;
}

void SPU2::TestIrq(uint32_t address)
{
	for (uint32_t k = 0; k < 2; ++k)
		if (cores[k].irqEnable && cores[k].irqAddress == address)
			RaiseCoreIrq(k);
}

void SPU2::ReadDmaCore0(uint16_t* buffer, uint32_t halfwords)
{
	AdvanceTime(qvspu2.spu2Time.load(std::memory_order_relaxed));
	cores[0].StartDmaRead(buffer, halfwords);
}
void SPU2::ReadDmaCore1(uint16_t* buffer, uint32_t halfwords)
{
	AdvanceTime(qvspu2.spu2Time.load(std::memory_order_relaxed));
	cores[1].StartDmaRead(buffer, halfwords);
}
void SPU2::WriteDmaCore0(uint16_t* buffer, uint32_t halfwords)
{
	AdvanceTime(qvspu2.spu2Time.load(std::memory_order_relaxed));
	cores[0].StartDmaWrite(buffer, halfwords);
}
void SPU2::WriteDmaCore1(uint16_t* buffer, uint32_t halfwords)
{
	AdvanceTime(qvspu2.spu2Time.load(std::memory_order_relaxed));
	cores[1].StartDmaWrite(buffer, halfwords);
}

void SPU2::FinishDma(uint32_t core)
{
	SPU2Core& c = cores[core];
	c.EndDmaStatus();
	// Bit 24 of CHCR marks a channel still in progress. It is cleared before the callback, so the
	// callback sees the channel stopped, and a repeated call neither counts nor reports the
	// transfer again.
	if (c.Chcr() & 0x01000000)
	{
		qvspu2.dmaCount[core].fetch_add(1, std::memory_order_relaxed);
		c.Chcr() &= ~0x01000000u;
		if (qvspu2.config.onDmaDone)
			qvspu2.config.onDmaDone(qvspu2.config.context, core);
	}
}
void SPU2::FinishDmaCore0()
{
	FinishDma(0);
}
void SPU2::FinishDmaCore1()
{
	FinishDma(1);
}

void SPU2Core::EndDmaStatus()
{
	if (dmaMode != 0)
		status |= 0x80;
	status &= ~0x400;
	// Makes the address the transfer reached the starting point of the next one.
	transferAddress = activeTransferAddress;
}

void SPU2Core::StartDmaRead(uint16_t* buffer, uint32_t halfwords)
{
	const uint64_t now = qvspu2.spu2Time.load(std::memory_order_relaxed);
	SPU2::AdvanceTime(now);
	activeTransferAddress = transferAddress & 0xFFFFF;
	dmaReadBuffer = buffer;
	dmaLength = halfwords;
	dmaIsRead = 1;
	dmaCountdownTime = now;
	// Nothing is copied yet. The wait covers the first part, at most 256 halfwords: a read of 1000
	// sets 256 * 24 = 6144.
	dmaCountdown = static_cast<int32_t>(std::min<uint32_t>(halfwords, 256) * 24);
	status = static_cast<uint16_t>((status & ~0x80) | 0x400);
	Tadr() = Madr() + 2 * halfwords;
}

void SPU2Core::StartDmaWrite(uint16_t* buffer, uint32_t halfwords)
{
	const uint64_t now = qvspu2.spu2Time.load(std::memory_order_relaxed);
	dmaBuffer = buffer;
	// A new transfer replaces the memory side of the one before and of an
	// input stream: continuing their lengths from this buffer would read past
	// its end.
	if (halfwords < 2 || (autoDmaControl & (1u << index)))
		dmaLength = 0;
	if (halfwords < 2 || !(autoDmaControl & (1u << index)))
		inputDataLeft = 0;
	// A transfer of 0 or 1 halfwords moves no data, but it still sets a short countdown.
	if (halfwords < 2)
	{
		dmaCountdown = 24;
		status &= ~0x80;
		dmaCountdownTime = now;
		return;
	}
	activeTransferAddress = transferAddress & 0xFFFFF;
	if (autoDmaControl & (1u << index))
	{
		SPU2::AdvanceTime(now);
		inputDataProgress = 0;
		Tadr() = Madr() + 2 * halfwords;
		// A stream needs at least one whole block. A shorter one copies nothing and only sets a
		// countdown, 2400 for 100 halfwords.
		if (halfwords >= 256)
		{
			inputDataLeft = halfwords;
			// If no half is free, the first fill waits until the mixer crosses into the other half
			// and feedInput releases one.
			if (inputPositionWrite != 0xFFFF)
				FillAutoDmaInput();
			autoDmaActive = 1;
			return;
		}
		inputDataLeft = 0;
		dmaCountdown = static_cast<int32_t>(halfwords * 24);
		dmaCountdownTime = now;
		return;
	}
	SPU2::AdvanceTime(now);
	dmaLength = halfwords;
	dmaIsRead = 0;
	dmaCountdown = 0;
	status = static_cast<uint16_t>((status & ~0x80) | 0x400);
	dmaCountdownTime = now;
	Tadr() = Madr() + 2 * halfwords;
	TransferDmaWrite();
	status = static_cast<uint16_t>((status & ~0x80) | 0x400);
}

void SPU2Core::TransferDmaWrite()
{
	// Without a host buffer the transfer runs in the scratch buffer, at the offset given by MADR.
	if (!dmaBuffer)
		dmaBuffer = SPU2::DmaHostPointer(Madr());
	const uint32_t start = activeTransferAddress;
	// Parts grow with the length left, so long transfers need fewer steps: 2400 halfwords give 256
	// + 100 = 356.
	const uint32_t n = std::min(dmaLength, 256 + dmaLength / 24);
	const uint32_t end = start + n;
	const bool wrapped = end > SPU2::kSoundRamHalfwords;
	const uint32_t end1 = wrapped ? SPU2::kSoundRamHalfwords : end;
	const uint32_t end2 = wrapped ? end - SPU2::kSoundRamHalfwords : 0;
	const uint32_t oldLength = dmaLength;

	// Voices would otherwise keep playing samples decoded from the overwritten data.
	SPU2::InvalidateBlocks(start, end1);
	copyToRam(start, dmaBuffer, end1 - start);
	uint32_t final = end1;
	// A part of 0x100 from 0xFFF80 puts 0x80 halfwords at the top of RAM and 0x80 at address 0.
	// Setting the active address to 0 here makes the subtractions below count only the second
	// piece, as the first is already taken off.
	if (wrapped)
	{
		dmaBuffer = advance(dmaBuffer, end1 - start);
		dmaLength -= end1 - start;
		activeTransferAddress = 0;
		// The wrapped part invalidates what it overwrites too.
		SPU2::InvalidateBlocks(0, end2);
		copyToRam(0, dmaBuffer, end2);
		final = end2;
	}
	flagTransferIrqs(start, end1, end2, wrapped);
	dmaBuffer = advance(dmaBuffer, final - activeTransferAddress);
	dmaLength -= final - activeTransferAddress;
	// Charges for what was just moved, 356 * 24 = 8544 in the example above, so the last part has
	// its wait too.
	dmaCountdown = static_cast<int32_t>((oldLength - dmaLength) * 24);
	// A part that ends exactly at 0x100000 is not treated as wrapped; the mask turns its end into
	// address 0.
	activeTransferAddress = transferAddress = final & 0xFFFFF;
}

void SPU2Core::TransferDmaRead()
{
	if (!dmaReadBuffer)
		dmaReadBuffer = SPU2::DmaHostPointer(Madr());
	const uint32_t start = activeTransferAddress;
	// The size of the countdown, whatever its sign, enlarges the part: -240 adds 10 halfwords to
	// the 256.
	const uint32_t n = std::min<uint32_t>(dmaLength, 256 + static_cast<uint32_t>(std::abs(dmaCountdown / 24)));
	const uint32_t end = start + n;
	const bool wrapped = end > SPU2::kSoundRamHalfwords;
	const uint32_t end1 = wrapped ? SPU2::kSoundRamHalfwords : end;
	const uint32_t end2 = wrapped ? end - SPU2::kSoundRamHalfwords : 0;

	copyFromRam(dmaReadBuffer, start, end1 - start);
	uint32_t final = end1;
	if (wrapped)
	{
		dmaReadBuffer = advance(dmaReadBuffer, end1 - start);
		dmaLength -= end1 - start;
		activeTransferAddress = 0;
		copyFromRam(dmaReadBuffer, 0, end2);
		final = end2;
	}
	flagTransferIrqs(start, end1, end2, wrapped);
	dmaReadBuffer = advance(dmaReadBuffer, final - activeTransferAddress);
	dmaLength -= final - activeTransferAddress;
	// Sets the wait for the next part in advance. When nothing is left, a final 24 still separates
	// the last copy from the end.
	dmaCountdown = dmaLength ? static_cast<int32_t>(std::min<uint32_t>(dmaLength, 256) * 24) : 24;
	activeTransferAddress = transferAddress = final & 0xFFFFF;
}

void SPU2Core::FillAutoDmaInput()
{
	if (inputPositionWrite == 0xFFFF)
		return;
	// Drops the upper bits that feedInput sets when the stream has run dry, keeping the two enable
	// bits.
	autoDmaControl &= 3;
	const uint32_t half = inputPositionWrite & 0x100;
	bool left = !(inputPositionWrite & 0x80);
	// One half takes 0x100 halfwords for left and 0x100 for right. If left is already in place,
	// only right is copied.
	uint32_t size = std::min<uint32_t>(inputDataLeft, 0x200);
	if (!left)
		size = std::min<uint32_t>(size, 0x100);
	if (!dmaBuffer)
	{
		dmaBuffer = SPU2::DmaHostPointer(Madr());
		inputDataProgress = 0;
	}
	// Whole blocks of 0x100 only: a stream's tail shorter than that would be
	// read past the end of its source, and would keep the stream from ever
	// completing, so it is dropped.
	while (size >= 0x100 && inputDataLeft >= 0x100)
	{
		// For core 1, second half, right channel: 0x2000 + 0x400 + 0x100 + 0x200 = 0x2700.
		const uint32_t destination = 0x2000 + 0x400 * index + half + (left ? 0 : 0x200);
		copyToRam(destination, advance(dmaBuffer, inputDataProgress), 0x100);
		left = !left;
		// This counts bytes, while the three counts around it are in halfwords.
		inputDataTransferred += 0x200;
		inputDataProgress += 0x100;
		inputDataLeft -= 0x100;
		inputPositionWrite += 0x80;
		size -= 0x100;
	}
	if (inputDataLeft < 0x100)
		inputDataLeft = 0;
	// Bit 7 is clear again once right has been written, so the half is complete. If only left
	// arrived, the position stays and a later fill continues with right.
	if (!(inputPositionWrite & 0x80))
		inputPositionWrite = 0xFFFF;
}

namespace
{
	// Steps 3, 5 and 6 of reading one input pair, at buffer position p.
	void feedInput(SPU2Core& c, uint32_t p)
	{
		// MADR moves by at most 0x180 bytes per call, so one block of 0x200 takes two calls:
		// 0x180, then 0x80. The transfer finishes only when every copied byte is accounted for and
		// no data is left.
		if (c.inputDataTransferred)
		{
			const uint32_t k = std::min<uint32_t>(c.inputDataTransferred, 0x180);
			c.inputDataTransferred -= k;
			c.Madr() += k;
			if (!c.inputDataTransferred && !c.inputDataLeft)
				FinishDma(c.index);
		}
		// In this mode core 0's buffer position runs at double speed, so the half boundaries come
		// twice as often.
		if (c.index == 0 && playMode == 2)
			p = (2 * p) & 0x1FF;
		// Playback entering one half frees the other for writing. The positions 0x80 and 0x180
		// free nothing, but give an unfinished half another chance to be filled.
		if (p == 0x100)
			c.inputPositionWrite = 0;
		else if (p == 0)
			c.inputPositionWrite = 0x100;
		else if (p != 0x80 && p != 0x180)
			return;
		if (c.inputDataLeft >= 0x100)
		{
			c.FillAutoDmaInput();
			c.autoDmaActive = 1;
			if (c.inputDataLeft < 0x100)
				c.inputDataLeft = 0;
		}
		else if (c.autoDmaControl & (1u << c.index))
			c.autoDmaControl |= 0xFFFC;
	}
} // namespace

void SPU2Core::ReadInput(SPU2StereoPair& out)
{
	const uint32_t p = SPU2::capturePosition;
	for (uint32_t k = 0; k < 2; ++k)
	{
		const SPU2Core& c = SPU2::cores[k];
		// Ignoring bit 9 makes one test cover both channels: core 0 at position 0x10 matches
		// 0x2010 and 0x2210.
		if (c.irqEnable && 0x2000 + 0x400 * index + p == (c.irqAddress & ~0x200u))
			SPU2::RaiseCoreIrq(k);
	}
	// When core 0's input is not played, out stays untouched, so the caller must initialise it.
	// The stream is still fed below.
	if (!(index == 0 && (SPU2::playMode & 2)))
	{
		out.left = static_cast<int16_t>(SPU2::soundRam[0x2000 + 0x400 * index + p]);
		out.right = static_cast<int16_t>(SPU2::soundRam[0x2200 + 0x400 * index + p]);
	}
	feedInput(*this, p);
}

void SPU2Core::ReadInputBypass(SPU2StereoPair& out)
{
	// Each frame takes two halfwords per channel, so one pass through the buffer lasts 256 frames.
	// The offset is even, which keeps a + 1 inside the buffer.
	const uint32_t a = (2u * SPU2::capturePosition) & 0x1FF;
	const uint32_t l = SPU2::soundRam[0x2000 + 0x400 * index + a] | (static_cast<uint32_t>(SPU2::soundRam[0x2000 + 0x400 * index + a + 1]) << 16);
	const uint32_t r = SPU2::soundRam[0x2200 + 0x400 * index + a] | (static_cast<uint32_t>(SPU2::soundRam[0x2200 + 0x400 * index + a + 1]) << 16);
	if (index == 1)
	{
		// Core 1 keeps the upper 16 bits of each 32-bit sample; core 0 passes on all 32.
		out.left = static_cast<int32_t>(l) >> 16;
		out.right = static_cast<int32_t>(r) >> 16;
	}
	else
	{
		out.left = static_cast<int32_t>(l);
		out.right = static_cast<int32_t>(r);
	}
	feedInput(*this, a);
}

void SPU2Core::WriteDataPort(uint16_t value)
{
	activeTransferAddress = transferAddress;
	for (uint32_t k = 0; k < 2; ++k)
	{
		SPU2Core& c = SPU2::cores[k];
		const uint16_t bit = static_cast<uint16_t>(4u << k);
		// Uses the same latch as RaiseCoreIrq, and tests the exact address before the value is
		// stored.
		if (c.irqEnable && activeTransferAddress == c.irqAddress && !(SPU2::spdif.irqInfo & bit))
		{
			SPU2::spdif.irqInfo |= bit;
			SPU2::SignalIrq();
		}
	}
	const uint32_t a = activeTransferAddress & 0xFFFFF;
	if (a >= SPU2::kCachedAreaStart)
		SPU2::blockCache[a >> 3].valid = 0;
	SPU2::soundRam[a] = value;
	activeTransferAddress = transferAddress = (a + 1) & 0xFFFFF;
}

void SPU2Core::WriteAutoDmaControl(uint16_t value)
{
	// This value is a command: it acts on core 1 whichever core received it, and is not stored as
	// the control value.
	if (value == 0x7FFF)
	{
		// The older register layout's reset of core 1.
		SPU2Core& c = SPU2::cores[1];
		c.reverbEnable = 0;
		c.reverbStart = 0x7FFF8;
		c.reverbEnd = 0x7FFFF;
		for (SPU2Voice& v : c.voices)
		{
			v.volumeLeft.reg = v.volumeRight.reg = 0;
			v.volumeLeft.value = v.volumeRight.value = 0;
			v.envelope.level = 0;
			v.envelope.phase = 0;
			v.pitch = 0;
			v.startAddress = v.loopStartAddress = v.nextAddress = 0x6FFFF;
			v.pitchModulated = 0;
		}
		return;
	}
	autoDmaControl = value;
	// Clearing both enable bits drops the rest of a running stream. The input buffers are zeroed
	// because the mixer goes on reading them and would repeat the old sound.
	if (!(value & 3) && autoDmaActive)
	{
		autoDmaActive = 0;
		inputDataLeft = 0;
		inputDataTransferred = 0;
		dmaCountdown = 0;
		std::memset(&SPU2::soundRam[(index << 10) + 0x2000], 0, 0x200 * 2);
		std::memset(&SPU2::soundRam[(index << 10) + 0x2200], 0, 0x200 * 2);
	}
}
