#pragma once
// Orders GIF packets of the three paths before they reach the GS side.

#include <cstdint>
#include <functional>
#include <vector>

class GifArbiter
{
public:
	using Sink = std::function<void(const uint8_t* bytes, uint32_t length)>;

	void setSink(Sink sink) { m_sink = std::move(sink); }
	bool hasSink() const { return static_cast<bool>(m_sink); }

	// Queues the packet; path-1 and path-2 packets go straight to the sink
	// when nothing is queued and direct forwarding is on.
	void submit(uint32_t path, const uint8_t* bytes, uint32_t length, uint32_t flag);
	// Sends the queued packets, stable-sorted by path, and empties the queue.
	void flush();
	size_t queuedCount() const { return m_queue.size(); }

private:
	struct Packet
	{
		uint32_t path;
		uint32_t flag;
		std::vector<uint8_t> bytes;
	};
	Sink m_sink;
	std::vector<Packet> m_queue;
};
