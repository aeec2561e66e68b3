// GIF packets of all three paths, path-3 deferral while VIF1 masks it, and
// delivery of the pending GIF, VIF0 and VIF1 transfers.
#include "runtime/CoreServices.h"
#include "runtime/GifArbiter.h"
#include "runtime/KW2Memory.h"

#include <algorithm>

namespace
{
	// Path 2 is inside a packet: one held whole, or an IMAGE that still owes
	// quadwords. Paths 1 and 3 wait until it ends.
	bool path2Busy(const KW2Memory& m) { return !m.path2Held.empty() || m.path2ImageRemaining != 0; }
} // namespace

void KW2Memory::submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t length, bool flushArbiter, uint32_t flag)
{
	if (!bytes || length < 16)
		return;
	vif1WorkerSync(4);
	// Path 2 itself passes, since its data is what ends the hold. Other packets are copied with
	// their arguments so that endPath2Hold can submit them again.
	if (path != 2 && path2Busy(*this))
	{
		path2Waiting.push_back({path, std::vector<uint8_t>(bytes, bytes + length), flushArbiter, flag, false});
		return;
	}
	if (path == 3)
	{
		// Only the bytes are kept: the flush request and flag are dropped, and this call returns
		// without flushing.
		if (path3Masked)
		{
			deferredPath3.emplace_back(bytes, bytes + length);
			return;
		}
		// Older deferred packets go first, so path 3 keeps its order.
		flushQueuedGifPackets(false);
	}
	if (gifArbiter)
		gifArbiter->submit(path, bytes, length, flag);
	else if (gifPacketSink)
		gifPacketSink(bytes, length);
	if (gifArbiter && flushArbiter)
		gifArbiter->flush();
}

void KW2Memory::flushQueuedGifPackets(bool flushArbiter)
{
	// While the mask is set the deferred packets stay where they are.
	if (path3Masked)
		return;
	std::vector<std::vector<uint8_t>> packets;
	packets.swap(deferredPath3);
	for (const std::vector<uint8_t>& p : packets)
	{
		if (p.size() < 16)
			continue;
		if (gifArbiter)
			gifArbiter->submit(3, p.data(), static_cast<uint32_t>(p.size()), 0);
		else if (gifPacketSink)
			gifPacketSink(p.data(), static_cast<uint32_t>(p.size()));
	}
	if (gifArbiter && flushArbiter)
		gifArbiter->flush();
}

// Expects path2ImageRemaining to be zero already. If it is not, the replayed packets go back into
// path2Waiting, which the swap has made a separate vector from the one being walked.
void KW2Memory::endPath2Hold()
{
	path2Held.clear();
	std::vector<WaitingGifPacket> waiting;
	waiting.swap(path2Waiting);
	for (const WaitingGifPacket& w : waiting)
	{
		// Each packet returns by the route it came from and meets the mask test again, so a path 3
		// packet may move on to deferredPath3.
		if (w.dmaPiece)
			deliverGifPiece(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()));
		else
			submitGifPacket(w.path, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), w.flushArbiter, w.flag);
	}
	if (gifArbiter)
		gifArbiter->flush();
}

// Unlike submitGifPacket, this never flushes the arbiter; the caller does so after its last piece.
void KW2Memory::deliverGifPiece(const uint8_t* bytes, uint32_t length)
{
	vif1WorkerSync(4);
	if (path2Busy(*this))
	{
		path2Waiting.push_back({3, std::vector<uint8_t>(bytes, bytes + length), false, 0, true});
		return;
	}
	if (path3Masked)
	{
		deferredPath3.emplace_back(bytes, bytes + length);
		return;
	}
	flushQueuedGifPackets(false);
	if (gifArbiter)
		gifArbiter->submit(3, bytes, length, 0);
	else if (gifPacketSink)
		gifPacketSink(bytes, length);
}

void KW2Memory::processPendingGifTransfers()
{
	vif1WorkerSync(5);
	const uint64_t rdramSize = std::min<uint64_t>(m_rdramSize, kw2mem::kRdramSize);

	// Walks an address entry in pieces that wrap at the end of its region.
	auto forEachPiece = [&](const PendingTransfer& t, auto&& visit) {
		// The product is formed in 64 bits and capped so that each piece length fits in 32 bits.
		uint64_t remaining = std::min<uint64_t>(static_cast<uint64_t>(t.qwc) * 16, 0xFFFFFFFFull);
		uint8_t* mem = t.fromScratchpad ? m_scratchpad.get() : m_rdram.get();
		const uint64_t size = t.fromScratchpad ? kw2mem::kScratchpadSize : rdramSize;
		if (!mem || size == 0)
			return;
		uint64_t offset = translateAddress(t.address);
		while (remaining >= 16)
		{
			// In a region of 0x4000 bytes, three quadwords from 0x3FF0 give 16 bytes there and
			// then 32 at offset 0. A start beyond the region also begins at 0.
			if (offset >= size)
				offset = 0;
			const uint64_t piece = std::min(remaining, size - offset);
			if (piece == 0)
				break;
			visit(mem + offset, offset, static_cast<uint32_t>(piece));
			offset += piece;
			remaining -= piece;
		}
	};

	if (!pendingGif.empty())
	{
		// Sets the FQC field, bits 24 to 28, which counts at most 16 quadwords. Entries of 10 and
		// 9 add up to 19, so 16 is stored as 0x10000000. A zero total leaves the register alone.
		uint64_t qwords = 0;
		for (const PendingTransfer& t : pendingGif)
		{
			qwords += t.data.empty() ? t.qwc : t.data.size() / 16;
			if (qwords >= 16)
			{
				qwords = 16;
				break;
			}
		}
		if (qwords != 0)
		{
			uint32_t& stat = m_registers[kw2mem::GIF_STAT];
			stat = (stat & ~0x1F000000u) | (static_cast<uint32_t>(qwords) << 24);
		}
	}

	std::vector<PendingTransfer> gif;
	// Transfers queued while these are processed wait for the next call.
	gif.swap(pendingGif);
	const bool hadGif = !gif.empty();
	for (PendingTransfer& t : gif)
	{
		if (!t.data.empty())
		{
			gsActivity = 1;
			gifPacketCount++;
			// No flush is asked for here, so these packets can still be ordered against those the
			// VIF channels produce below.
			submitGifPacket(3, t.data.data(), static_cast<uint32_t>(t.data.size()), false, 0);
		}
		else
		{
			forEachPiece(t, [&](const uint8_t* bytes, uint64_t, uint32_t length) {
				gsActivity = 1;
				gifPacketCount++;
				if (length >= 16)
					deliverGifPiece(bytes, length);
			});
		}
		// The buffer can be given up now, because submitGifPacket has copied the bytes or handed
		// them on.
		releaseChainBuffer(std::move(t.data));
	}

	// A VIF channel's queue: collected chains as they are, the rest piece by
	// piece from the scratchpad or RDRAM. True when there was any.
	using VifData = void (*)(KW2Memory&, const uint8_t*, uint32_t);
	using VifDma = void (*)(KW2Memory&, uint32_t, uint32_t);
	auto drainVif = [&](std::vector<PendingTransfer>& pending, VifData data, VifDma dma) {
		std::vector<PendingTransfer> queue;
		queue.swap(pending);
		for (PendingTransfer& t : queue)
		{
			if (!t.data.empty())
				data(*this, t.data.data(), static_cast<uint32_t>(t.data.size()));
			else
				forEachPiece(t, [&](const uint8_t* bytes, uint64_t offset, uint32_t length) {
					// The dma handler receives only an offset and a length, which cannot say which
					// memory is meant, so scratchpad pieces go by pointer.
					if (t.fromScratchpad)
						data(*this, bytes, length);
					else
						dma(*this, static_cast<uint32_t>(offset), length);
				});
			releaseChainBuffer(std::move(t.data));
		}
		return !queue.empty();
	};
	const bool hadVif0 = drainVif(pendingVif0, processVif0Data, processVif0Dma);
	const bool hadVif1 = drainVif(pendingVif1, processVif1Data, processVif1Dma);

	// Flushing after both VIF queues lets path 1 and 2 packets submitted meanwhile go ahead of
	// queued path 3 ones. The channels are finished after that, so completion follows delivery,
	// and only for channels that had entries.
	if (gifArbiter)
		gifArbiter->flush();
	if (hadGif)
		finishChannel(0x1000A000, 2);
	if (hadVif0)
		finishChannel(0x10008000, 0);
	if (hadVif1)
		finishChannel(0x10009000, 1);
}
