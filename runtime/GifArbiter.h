#pragma once
// Orders GIF packets of the three paths and hands each to the GS bridge's
// hook and, as the hooks allow, to the runtime's own GS front end.

#include "runtime/gs/GSHostHooks.h"

#include <cstdint>
#include <functional>
#include <vector>

struct GifPacketRecord
{
	uint8_t path = 0;
	uint8_t path2DirectHl = 0;
	uint8_t path3Image = 0;
	std::vector<uint8_t> bytes;
};

class GifArbiter
{
public:
	using Sink = std::function<void(const uint8_t* bytes, uint32_t length)>;

	GifArbiter();

	void setSink(Sink sink) { m_sink = std::move(sink); }
	bool hasSink() const { return static_cast<bool>(m_sink); }

	// PATH1 and PATH2 packets go out at once while nothing is queued (unless
	// KW2X_GIF_DIRECT is 0); everything else waits for flush.
	void submit(uint8_t path, const uint8_t* bytes, uint32_t length, bool directHl);
	// Orders the queue (each path keeps its own order), delivers and empties it.
	void flush();
	// Hook first, then the sink when the hooks let the front end see the packet.
	void deliver(uint8_t path, const uint8_t* bytes, uint32_t length);
	size_t queuedCount() const { return m_queue.size(); }

	// Whether a packet writes SIGNAL, FINISH or LABEL through A+D; the
	// exhaustive walk is the check of the shortcut.
	static bool scanForSignal(const uint8_t* bytes, uint32_t length, bool exhaustive);

	// Wall time the packet callback took on the VIF1 worker, for its statistics.
	using CallbackTimer = void (*)(uint64_t nanoseconds);
	static void setWorkerCallbackTimer(CallbackTimer timer, bool (*onWorkerThread)());

private:
	Sink m_sink;
	std::vector<GifPacketRecord> m_queue;
};
