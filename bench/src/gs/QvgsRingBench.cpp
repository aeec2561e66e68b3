// The GS command ring against plain copies: bulk 1 MiB GIF chunks to a
// consumer that reads every byte, as a ratio to memcpy of the same bytes, and
// small pushes against a mutex-guarded copy queue with its own consumer.

#include "src/gs/QvgsRing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	class Summer final : public QvgsRing::Consumer
	{
	public:
		uint64_t sum = 0;
		bool consume(const QvgsPacketHeader& h, const uint8_t* payload) override
		{
			if (h.kind == static_cast<uint32_t>(QvgsPacketKind::Exit))
				return false;
			uint64_t s = 0;
			for (uint32_t i = 0; i < h.payloadBytes; i += 8)
			{
				uint64_t w;
				std::memcpy(&w, payload + i, 8);
				s += w;
			}
			sum += s;
			return true;
		}
	};

	void ringPushes(benchmark::State& state, uint32_t bytes)
	{
		auto ring = std::make_unique<QvgsRing>();
		if (!ring->allocate())
		{
			state.SkipWithError("no ring");
			return;
		}
		ring->reset();
		ring->open();
		Summer summer;
		std::thread consumer([&] { ring->drain(summer); });
		const std::vector<uint8_t> payload(bytes, 3);
		for (auto _ : state)
			ring->push(1, 1, bytes / 16, payload.data(), bytes);
		ring->close();
		consumer.join();
		benchmark::DoNotOptimize(summer.sum);
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
	}

	void copyBaseline(benchmark::State& state, uint32_t bytes)
	{
		const std::vector<uint8_t> payload(bytes, 3);
		std::vector<uint8_t> target(bytes);
		for (auto _ : state)
		{
			std::memcpy(target.data(), payload.data(), bytes);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
	}

	// A byte queue under one mutex, drained by its own thread.
	class MutexQueue
	{
	public:
		explicit MutexQueue(size_t capacity)
			: m_buffer(capacity)
		{
		}
		void push(const uint8_t* bytes, size_t n)
		{
			for (;;)
			{
				{
					std::lock_guard lock(m_lock);
					if (m_used + n <= m_buffer.size())
					{
						for (size_t i = 0; i < n; i++)
							m_buffer[(m_head + m_used + i) % m_buffer.size()] = bytes[i];
						m_used += n;
						return;
					}
				}
				std::this_thread::yield();
			}
		}
		// Reads what is there; false once stopped and empty.
		bool drain(uint64_t& sum)
		{
			std::lock_guard lock(m_lock);
			for (; m_used > 0; m_used--, m_head = (m_head + 1) % m_buffer.size())
				sum += m_buffer[m_head];
			return !m_stop;
		}
		void stop()
		{
			std::lock_guard lock(m_lock);
			m_stop = true;
		}

	private:
		std::mutex m_lock;
		std::vector<uint8_t> m_buffer;
		size_t m_head = 0, m_used = 0;
		bool m_stop = false;
	};

	void mutexBaseline(benchmark::State& state, uint32_t bytes)
	{
		MutexQueue queue(1 << 20);
		uint64_t sum = 0;
		std::thread consumer([&] {
			while (queue.drain(sum))
				std::this_thread::yield();
		});
		// The same 16-byte header the ring writes, then the payload.
		std::vector<uint8_t> packet(16 + bytes, 3);
		for (auto _ : state)
			queue.push(packet.data(), packet.size());
		queue.stop();
		consumer.join();
		benchmark::DoNotOptimize(sum);
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
	}
} // namespace

BENCHMARK_CAPTURE(copyBaseline, 1MiB, 1u << 20)->Name("Bulk1MiB/baseline");
BENCHMARK_CAPTURE(ringPushes, 1MiB, 1u << 20)->Name("Bulk1MiB/ring");
BENCHMARK_CAPTURE(mutexBaseline, 16, 16u)->Name("Push16/baseline");
BENCHMARK_CAPTURE(ringPushes, 16, 16u)->Name("Push16/ring");
BENCHMARK_CAPTURE(mutexBaseline, 64, 64u)->Name("Push64/baseline");
BENCHMARK_CAPTURE(ringPushes, 64, 64u)->Name("Push64/ring");
BENCHMARK_CAPTURE(mutexBaseline, 256, 256u)->Name("Push256/baseline");
BENCHMARK_CAPTURE(ringPushes, 256, 256u)->Name("Push256/ring");

BENCHMARK_MAIN();
