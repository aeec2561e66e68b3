/*
 * Packets for the GS are either passed straight through or copied into a queue that flush puts in
 * path order. Both routes end in deliver, which runs the host hook's callback and then the sink.
 * While the hooks skip CPU drawing, the sink gets only packets in which scanForSignal finds a
 * signal register. The timer pointers are atomics because other threads may set them; the queue
 * has no lock, so submit and flush on one arbiter must not overlap.
 */
#include "runtime/GifArbiter.h"
#include "runtime/GifTag.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
	bool gifDirectEnabled()
	{
		// Read once, on the first call; later changes to the switch have no effect.
		static const bool on = envsw::onUnlessZero("KW2X_GIF_DIRECT");
		return on;
	}

	bool scanCheckEnabled()
	{
		static const bool on = envsw::offUnlessSet("KW2X_GIF_SCAN_CHECK");
		return on;
	}

	std::atomic<GifArbiter::CallbackTimer> g_timer{nullptr};
	std::atomic<bool (*)()> g_onWorker{nullptr};

	bool isSignalRegister(uint8_t r) { return r == 0x60 || r == 0x61 || r == 0x62; }
} // namespace

GifArbiter::GifArbiter() { installGSHostHookServices(); }

void GifArbiter::setWorkerCallbackTimer(CallbackTimer timer, bool (*onWorkerThread)())
{
	// The predicate is stored before the timer. deliver loads the timer first, so seeing a new
	// timer guarantees seeing its predicate too.
	g_onWorker.store(onWorkerThread, std::memory_order_release);
	g_timer.store(timer, std::memory_order_release);
}

void GifArbiter::submit(uint8_t path, const uint8_t* bytes, uint32_t length, bool directHl)
{
	if (!bytes || length < 16 || !m_sink)
		return;
	// The queue must be empty, or this packet would overtake those submitted earlier. The bytes
	// are used in place here, while queued packets are copied.
	if (path != 3 && m_queue.empty() && gifDirectEnabled())
	{
		deliver(path, bytes, length);
		return;
	}
	GifPacketRecord r;
	r.path = path;
	r.path2DirectHl = path == 2 && directHl ? 1 : 0;
	// Only the first tag decides whether the packet counts as IMAGE.
	r.path3Image = path == 3 && GifTag::at(bytes).mode() == GifTag::kImage ? 1 : 0;
	r.bytes.assign(bytes, bytes + length);
	m_queue.push_back(std::move(r));
}

void GifArbiter::flush()
{
	if (!m_sink || m_queue.empty())
		return;
	// The records move to a local vector because the order lists point into it; a submit made
	// during delivery cannot relocate them.
	std::vector<GifPacketRecord> queue;
	queue.swap(m_queue);
	// Path 1 first. Then PATH2 before PATH3, except that a PATH3 IMAGE packet
	// goes ahead of a PATH2 DIRECTHL one; each path keeps its submission order,
	// so an IMAGE packet queued behind a plain PATH3 one waits with it.
	std::vector<const GifPacketRecord*> p2, p3, order;
	order.reserve(queue.size());
	for (uint8_t path : {uint8_t(0), uint8_t(1)})
		for (const GifPacketRecord& r : queue)
			if (r.path == path)
				order.push_back(&r);
	for (const GifPacketRecord& r : queue)
	{
		if (r.path == 2)
			p2.push_back(&r);
		else if (r.path == 3)
			p3.push_back(&r);
	}
	// With path 2 holding DIRECTHL A then plain B, and path 3 holding IMAGE X, plain Y, IMAGE Z,
	// the result is X, A, B, Y, Z: Y stops Z from passing B.
	size_t i2 = 0, i3 = 0;
	while (i2 < p2.size())
	{
		if (p2[i2]->path2DirectHl && i3 < p3.size() && p3[i3]->path3Image)
			order.push_back(p3[i3++]);
		else
			order.push_back(p2[i2++]);
	}
	while (i3 < p3.size())
		order.push_back(p3[i3++]);
	// Numbers above 3 name no GIF path; they go last, smaller first.
	std::vector<const GifPacketRecord*> rest;
	for (const GifPacketRecord& r : queue)
		if (r.path > 3)
			rest.push_back(&r);
	std::stable_sort(rest.begin(), rest.end(), [](const GifPacketRecord* a, const GifPacketRecord* b) { return a->path < b->path; });
	order.insert(order.end(), rest.begin(), rest.end());
	for (const GifPacketRecord* r : order)
		if (!r->bytes.empty())
			deliver(r->path, r->bytes.data(), static_cast<uint32_t>(r->bytes.size()));
}

void GifArbiter::deliver(uint8_t path, const uint8_t* bytes, uint32_t length)
{
	// One record per packet: a swap on another thread takes effect at the next one.
	const GSHostHooks* hooks = gsHostHooks();
	if (hooks->packetCallback)
	{
		const CallbackTimer timer = g_timer.load(std::memory_order_acquire);
		bool (*onWorker)() = g_onWorker.load(std::memory_order_acquire);
		if (timer && onWorker && onWorker())
		{
			const auto start = std::chrono::steady_clock::now();
			hooks->packetCallback(path, bytes, length);
			timer(static_cast<uint64_t>(
				std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
		}
		else
			hooks->packetCallback(path, bytes, length);
		// This is tested only when a callback exists; without one, every packet reaches the sink.
		if (hooks->skipCpuBackendDraw)
		{
			const bool found = scanForSignal(bytes, length, false);
			// The exhaustive result is only logged on a mismatch; the fast one still decides.
			if (scanCheckEnabled())
			{
				const bool full = scanForSignal(bytes, length, true);
				if (full != found)
					Log::ErrorPrintf("[gif-arbiter] SCAN MISMATCH size=%u fast=%d\n", length, found ? 1 : 0);
			}
			if (!found)
				return;
		}
	}
	m_sink(bytes, length);
}

bool GifArbiter::scanForSignal(const uint8_t* bytes, uint32_t length, bool exhaustive)
{
	if (!bytes)
		return false;
	const uint64_t q = length / 16;
	uint64_t c = 0;
	while (c < q)
	{
		const GifTag tag = GifTag::at(bytes + c * 16);
		const uint64_t nloop = tag.nloop();
		const uint64_t nreg = tag.nreg();
		const uint64_t next = c + 1;
		if (tag.flg() != GifTag::kPacked)
		{
			// Only PACKED data is searched for A+D, so other payloads are stepped over whole.
			c = next + tag.payloadBytes() / 16;
			continue;
		}
		bool usesAd = false;
		for (uint32_t i = 0; i < nreg; i++)
			if (tag.descriptor(i) == 0xE)
				usesAd = true;
		if (!usesAd && !exhaustive)
		{
			// Three loops of four registers fill 12 quadwords, so a tag at 0 puts the next at 13.
			// A payload running past the end leaves no further tag to read.
			if (q - next < nloop * nreg)
				return false;
			c = next + nloop * nreg;
			continue;
		}
		uint64_t at = next;
		for (uint64_t loop = 0; loop < nloop; loop++)
			for (uint64_t i = 0; i < nreg; i++, at++)
			{
				if (at >= q)
					return false;
				// An A+D quadword holds the value in its low eight bytes and the register address
				// in byte 8.
				if (tag.descriptor(static_cast<uint32_t>(i)) == 0xE && isSignalRegister(bytes[at * 16 + 8]))
					return true;
			}
		c = at;
	}
	return false;
}
