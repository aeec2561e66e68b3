#pragma once
// The command ring between any number of producer threads and the one GS
// thread: 16-byte headers with their payloads in a 32 MiB ring, published by
// position words that both sides sleep on with atomic wait and notify.

#include <atomic>
#include <cstdint>
#include <mutex>

enum class QvgsPacketKind : uint32_t
{
	Filler = 0,
	Gif = 1,
	Vsync = 2,
	WriteCsr = 3,
	GifSoftReset = 4,
	ResetGraphics = 5,
	Resize = 6,
	Config = 7,
	Fence = 8,
	Readback = 9,
	RunFunction = 10,
	Exit = 11,
	// The end of a frame whose vsync was dropped: counts the frame, presents nothing.
	FrameEnd = 12,
};

struct QvgsPacketHeader
{
	uint32_t kind;
	uint32_t payloadBytes;
	uint32_t argA;
	uint32_t argB;
};
static_assert(sizeof(QvgsPacketHeader) == 16);

enum QvgsEvent : int32_t
{
	QvgsEventVsyncBegin = 2,
	QvgsEventBeforeVsync = 3,
	QvgsEventVsyncEnd = 4,
	QvgsEventThrottleBegin = 5,
	QvgsEventThrottleEnd = 6,
	QvgsEventRingFull = 7,
	QvgsEventRingRoom = 8,
	QvgsEventVsyncQueued = 9,
};

using QvgsEventCallback = void (*)(int32_t event, uint64_t argument);

class QvgsRing
{
public:
	static constexpr uint64_t kBytes = 0x2000000;
	static constexpr uint64_t kMask = kBytes - 1;

	// What the draining thread does with each packet (fillers never reach it).
	class Consumer
	{
	public:
		virtual ~Consumer() = default;
		// False ends the drain once this packet is consumed.
		virtual bool consume(const QvgsPacketHeader& header, const uint8_t* payload) = 0;
	};

	QvgsRing() = default;
	~QvgsRing();
	QvgsRing(const QvgsRing&) = delete;
	QvgsRing& operator=(const QvgsRing&) = delete;

	// Makes the storage once; false when it cannot be had.
	bool allocate();
	// Restarts every position at 0; only while closed and nothing drains.
	void reset();
	// Accepts producers.
	void open();
	// Stops accepting and queues Exit behind everything accepted, under the
	// producer lock, so nothing lands behind it. False when not open.
	bool close();
	bool isOpen() const { return m_open.load(std::memory_order_acquire); }

	// Queues one packet; false (nothing queued) when the ring is not open.
	// Waits without a time-out while the ring lacks room.
	bool push(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length);
	// Runs on the consumer thread until the consumer answers false.
	void drain(Consumer& consumer);

	void setNotifyAlways(bool on) { m_notifyAlways.store(on, std::memory_order_relaxed); }
	void setEventCallback(QvgsEventCallback callback) { m_events.store(callback, std::memory_order_release); }
	QvgsEventCallback eventCallback() const { return m_events.load(std::memory_order_acquire); }
	// Time the consumer slept for packets since the last call (kept only
	// while an event callback is set).
	int64_t takeIdleNs();

	uint64_t publishedPosition() const { return m_published.load(std::memory_order_acquire); }
	uint64_t readPosition() const { return m_read.load(std::memory_order_acquire); }
	// Wake-ups sent by either side, for the flag protocol's tests.
	uint64_t notifications() const { return m_notifications.load(std::memory_order_relaxed); }

private:
	bool pushLocked(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length);
	void raise(int32_t event);
	void publish();

	alignas(64) std::atomic<uint64_t> m_published{0};
	alignas(64) std::atomic<uint64_t> m_read{0};
	alignas(64) std::atomic<int32_t> m_consumerWaiting{0};
	alignas(64) std::atomic<int32_t> m_producerWaiting{0};
	alignas(64) uint8_t* m_ring = nullptr;
	std::mutex m_producerLock;
	uint64_t m_write = 0; // under m_producerLock
	std::atomic<bool> m_open{false}; // changed under m_producerLock
	std::atomic<bool> m_notifyAlways{false};
	std::atomic<QvgsEventCallback> m_events{nullptr};
	std::atomic<uint64_t> m_notifications{0};
	int64_t m_idleNs = 0; // consumer thread only
};
