// The command ring's producer and consumer sides.

#include "src/gs/QvgsRing.h"

#include "common/FailureSeams.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace
{
	// Carries packets from many producers, serialized by a lock, to the one thread in drain.
	// Positions only grow and are masked when memory is touched, so their difference is the number
	// of bytes in use. Each side publishes its position and wakes the other only if that one has
	// announced it is waiting.
	int64_t steadyNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}
} // namespace

QvgsRing::~QvgsRing()
{
	std::free(m_ring);
}

bool QvgsRing::allocate()
{
	if (m_ring)
		return true;
	if (FailureSeams::shouldFail(FailureSeams::Kind::Allocation))
		return false;
	m_ring = static_cast<uint8_t*>(std::aligned_alloc(64, kBytes));
	return m_ring != nullptr;
}

// Not for use while drain runs, since drain keeps its own copy of the read position.
void QvgsRing::reset()
{
	std::lock_guard lock(m_producerLock);
	m_write = 0;
	m_read.store(0);
	m_published.store(0);
}

void QvgsRing::open()
{
	std::lock_guard lock(m_producerLock);
	m_open.store(true, std::memory_order_release);
}

bool QvgsRing::close()
{
	std::lock_guard lock(m_producerLock);
	// Only the first close gets past this. The Exit packet goes through pushLocked because push
	// already refuses, and the lock makes it the last packet in the ring.
	if (!m_open.exchange(false))
		return false;
	pushLocked(static_cast<uint32_t>(QvgsPacketKind::Exit), 0, 0, nullptr, 0);
	return true;
}

void QvgsRing::raise(int32_t event)
{
	if (QvgsEventCallback cb = eventCallback())
		cb(event, 0);
}

bool QvgsRing::push(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length)
{
	std::lock_guard lock(m_producerLock);
	if (!m_open.load(std::memory_order_relaxed) || !m_ring)
		return false;
	return pushLocked(kind, argA, argB, payload, length);
}

bool QvgsRing::pushLocked(uint32_t kind, uint32_t argA, uint32_t argB, const void* payload, uint32_t length)
{
	// A payload of 20 bytes is rounded to 32 and takes 48 with its header, which keeps each packet
	// on a 16-byte boundary.
	const uint64_t rounded = (static_cast<uint64_t>(length) + 15) & ~uint64_t(15);
	const uint64_t size = rounded + 16;
	if (size > kBytes)
		return false;
	for (;;)
	{
		const uint64_t offset = m_write & kMask;
		const uint64_t room = kBytes - offset;
		// A packet that does not fit before the end waits only for the filler's
		// room: waiting for filler and packet together could ask for more than
		// the ring holds.
		const uint64_t needed = size <= room ? size : room;

		bool waited = false;
		uint64_t read = m_read.load(std::memory_order_acquire);
		// The left side is the free space: with the writer 4096 bytes ahead it is kBytes - 4096.
		while (read - m_write + kBytes < needed)
		{
			if (!waited)
				raise(QvgsEventRingFull);
			waited = true;
			// The flag goes up before the position is read again. The consumer moves its position
			// before it tests the flag, so one of the two notices the other and no wake is lost.
			m_producerWaiting.exchange(1);
			read = m_read.load();
			if (read - m_write + kBytes < needed)
			{
				m_read.wait(read);
				read = m_read.load(std::memory_order_acquire);
			}
		}
		if (waited)
		{
			m_producerWaiting.store(0);
			raise(QvgsEventRingRoom);
		}

		if (size > room)
		{
			// With 32 bytes left and a packet of 48, the filler claims 16 bytes of payload and the
			// next pass writes at offset 0.
			const QvgsPacketHeader filler{static_cast<uint32_t>(QvgsPacketKind::Filler), static_cast<uint32_t>(room - 16), 0, 0};
			std::memcpy(m_ring + offset, &filler, sizeof(filler));
			m_write += room;
			// Published at once: the packet may need the space the consumer
			// frees by stepping over it.
			publish();
			continue;
		}

		if (length)
			std::memcpy(m_ring + offset + 16, payload, length);
		// The consumer sees the rounded length, not the one passed in.
		const QvgsPacketHeader header{kind, static_cast<uint32_t>(rounded), argA, argB};
		std::memcpy(m_ring + offset, &header, sizeof(header));
		m_write += size;
		publish();
		return true;
	}
}

void QvgsRing::publish()
{
	m_published.exchange(m_write);
	if (m_notifyAlways.load(std::memory_order_relaxed) || m_consumerWaiting.load())
	{
		m_notifications.fetch_add(1, std::memory_order_relaxed);
		m_published.notify_one();
	}
}

void QvgsRing::drain(Consumer& consumer)
{
	uint64_t pos = m_read.load(std::memory_order_relaxed);
	for (;;)
	{
		uint64_t published = m_published.load(std::memory_order_acquire);
		if (pos == published)
		{
			const bool timed = eventCallback() != nullptr;
			const int64_t start = timed ? steadyNs() : 0;
			for (;;)
			{
				// The same handshake as in pushLocked with the roles exchanged: announce first,
				// then look again.
				m_consumerWaiting.exchange(1);
				published = m_published.load();
				if (published != pos)
					break;
				m_published.wait(published);
			}
			m_consumerWaiting.store(0);
			if (timed)
				m_idleNs += steadyNs() - start;
		}

		QvgsPacketHeader header;
		const uint64_t offset = pos & kMask;
		std::memcpy(&header, m_ring + offset, sizeof(header));
		bool more = true;
		if (header.kind != static_cast<uint32_t>(QvgsPacketKind::Filler))
			more = consumer.consume(header, m_ring + offset + 16);
		// Advanced only after consume returns, because the payload is read in place and a producer
		// may overwrite it from then on.
		pos += static_cast<uint64_t>(header.payloadBytes) + 16;
		m_read.exchange(pos);
		if (m_notifyAlways.load(std::memory_order_relaxed) || m_producerWaiting.load())
		{
			m_notifications.fetch_add(1, std::memory_order_relaxed);
			m_read.notify_all();
		}
		if (!more)
			return;
	}
}

int64_t QvgsRing::takeIdleNs()
{
	// Read and reset are two steps, so an idle time added between them would be lost; the thread
	// that runs drain can call this without that.
	const int64_t v = m_idleNs;
	m_idleNs = 0;
	return v;
}
