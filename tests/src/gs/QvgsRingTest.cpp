// The command ring with a recording consumer: packet layout at the ring's
// end, fillers, payload rounding, many producers, the flag protocol, close.

#include "src/gs/QvgsRing.h"

#include "common/FailureSeams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
	// Both consumers take every kind but Exit as data, so one value serves all test packets.
	constexpr uint32_t kTestKind = 100;

	struct Received
	{
		QvgsPacketHeader header;
		std::vector<uint8_t> payload;
	};

	class Recorder final : public QvgsRing::Consumer
	{
	public:
		std::vector<Received> packets;
		// Copies the payload, since the tests compare it only after drain has returned. The list
		// has no lock, so read it only once the consumer is joined or has run on the test's own
		// thread.
		bool consume(const QvgsPacketHeader& h, const uint8_t* payload) override
		{
			if (h.kind == static_cast<uint32_t>(QvgsPacketKind::Exit))
				return false;
			packets.push_back({h, std::vector<uint8_t>(payload, payload + h.payloadBytes)});
			return true;
		}
	};

	// One ring with its consumer thread for the whole test.
	class RingTest : public ::testing::Test
	{
	protected:
		std::unique_ptr<QvgsRing> ring = std::make_unique<QvgsRing>();
		Recorder recorder;
		std::thread consumer;

		void SetUp() override
		{
			ASSERT_TRUE(ring->allocate());
			ring->reset();
			ring->open();
		}
		// Optional. A test that pushes more than kBytes in total starts it first, so that room is
		// freed as it pushes; the others let finish() drain.
		void startConsumer()
		{
			consumer = std::thread([this] { ring->drain(recorder); });
		}
		void finish()
		{
			// Closing comes before the join or the drain, because drain ends at Exit.
			ring->close();
			if (consumer.joinable())
				consumer.join();
			else
				ring->drain(recorder);
		}
		void TearDown() override
		{
			// Also covers a test that a failed ASSERT left early: destroying a joinable
			// std::thread would terminate the program.
			if (ring->isOpen() || consumer.joinable())
				finish();
		}
		bool push(uint32_t argA, const std::vector<uint8_t>& payload)
		{
			return ring->push(kTestKind, argA, 0, payload.data(), static_cast<uint32_t>(payload.size()));
		}
	};

	std::vector<uint8_t> bytes(size_t n, uint8_t seed)
	{
		std::vector<uint8_t> v(n);
		// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, the
		// pattern repeats only after 256 bytes, so a payload shifted by a few bytes does not
		// match.
		for (size_t i = 0; i < n; i++)
			v[i] = static_cast<uint8_t>(seed + i * 7);
		return v;
	}
} // namespace

TEST_F(RingTest, PayloadLengthsRoundToWholeQwords)
{
	struct Case
	{
		uint32_t length;
		uint32_t payloadBytes;
	};
	const Case cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {4095, 4096}};
	uint64_t expectedEnd = 0;
	for (const Case& c : cases)
	{
		ASSERT_TRUE(push(c.length, bytes(c.length, 3)));
		// The 16 is the packet header. The ends run 16, 48, 80, 128 and 4240.
		expectedEnd += c.payloadBytes + 16;
	}
	EXPECT_EQ(ring->publishedPosition(), expectedEnd);
	finish();
	ASSERT_EQ(recorder.packets.size(), std::size(cases));
	for (size_t i = 0; i < std::size(cases); i++)
	{
		const Received& r = recorder.packets[i];
		EXPECT_EQ(r.header.payloadBytes, cases[i].payloadBytes);
		EXPECT_EQ(r.header.argA, cases[i].length);
		const std::vector<uint8_t> want = bytes(cases[i].length, 3);
		// Compares just the bytes pushed; the padding up to the next 16 is not checked.
		EXPECT_TRUE(std::equal(want.begin(), want.end(), r.payload.begin()));
	}
}

TEST_F(RingTest, PacketEndingAtTheRingEndNeedsNoFiller)
{
	startConsumer();
	// 4080 bytes and the 16-byte header end at 4096, which leaves exactly room bytes before the
	// ring's end.
	ASSERT_TRUE(push(1, bytes(4096 - 16, 1)));
	const uint64_t room = QvgsRing::kBytes - 4096;
	ASSERT_TRUE(push(2, bytes(room - 16, 2)));
	EXPECT_EQ(ring->publishedPosition(), QvgsRing::kBytes);
	// The next packet starts at offset 0 without a filler.
	ASSERT_TRUE(push(3, bytes(32, 3)));
	// Positions keep counting past kBytes instead of wrapping; 48 is the header and 32 bytes.
	EXPECT_EQ(ring->publishedPosition(), QvgsRing::kBytes + 48);
	finish();
	ASSERT_EQ(recorder.packets.size(), 3u);
	EXPECT_EQ(recorder.packets[1].payload, bytes(room - 16, 2));
}

TEST_F(RingTest, PacketSixteenBytesTooLongGoesBehindAFiller)
{
	startConsumer();
	ASSERT_TRUE(push(1, bytes(4096 - 16, 1)));
	const uint64_t room = QvgsRing::kBytes - 4096;
	// With its header this packet needs room + 16 bytes, 16 more than are left.
	const std::vector<uint8_t> big = bytes(room, 9);
	ASSERT_TRUE(push(2, big));
	// The filler takes the rest of the ring, the packet begins at offset 0.
	EXPECT_EQ(ring->publishedPosition(), 4096 + room + room + 16);
	finish();
	// The filler is not handed to the consumer.
	ASSERT_EQ(recorder.packets.size(), 2u);
	EXPECT_EQ(recorder.packets[1].header.argA, 2u);
	EXPECT_EQ(recorder.packets[1].payload, big);
}

TEST_F(RingTest, NothingLandsBehindExitAndClosedPushesAreRefused)
{
	ASSERT_TRUE(push(1, bytes(16, 1)));
	EXPECT_TRUE(ring->close());
	EXPECT_FALSE(ring->close());
	EXPECT_FALSE(push(2, bytes(16, 2)));
	ring->drain(recorder);
	ASSERT_EQ(recorder.packets.size(), 1u);
	EXPECT_EQ(ring->readPosition(), ring->publishedPosition());
}

TEST_F(RingTest, NoWakeUpsWhileNeitherSideWaits)
{
	// 100 packets of 80 bytes are 8000 bytes, and nothing drains until finish(), so neither side
	// has to wait for the other.
	for (int i = 0; i < 100; i++)
		ASSERT_TRUE(push(static_cast<uint32_t>(i), bytes(64, 0)));
	finish();
	EXPECT_EQ(recorder.packets.size(), 100u);
	EXPECT_EQ(ring->notifications(), 0u);
}

TEST(QvgsRing, FailedAllocationIsReported)
{
	QvgsRing ring;
	FailureSeams::Scoped failFirst(FailureSeams::Kind::Allocation, 1);
	EXPECT_FALSE(ring.allocate());
	EXPECT_FALSE(ring.push(kTestKind, 0, 0, nullptr, 0));
}

namespace
{
	// Each packet carries its producer, its number and bytes derived from both.
	void fillPayload(std::vector<uint8_t>& v, uint32_t producer, uint32_t seq)
	{
		// The last constant keeps producer 0, packet 0 from starting at zero, a state the shifts
		// and xors below would never leave.
		uint32_t x = producer * 0x9E3779B9u ^ (seq * 0x85EBCA6Bu) ^ 0x1234567u;
		for (uint8_t& b : v)
		{
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			b = static_cast<uint8_t>(x);
		}
	}

	class Checker final : public QvgsRing::Consumer
	{
	public:
		uint32_t next[4] = {};
		uint64_t bad = 0;
		std::vector<uint8_t> want;
		bool consume(const QvgsPacketHeader& h, const uint8_t* payload) override
		{
			if (h.kind == static_cast<uint32_t>(QvgsPacketKind::Exit))
				return false;
			const uint32_t producer = h.argA, seq = h.argB;
			// The range test comes first and guards the index. The expected number advances even
			// on a mismatch, so after one lost packet the later ones of that producer count as bad
			// too.
			if (producer >= 4 || seq != next[producer]++)
			{
				bad++;
				return true;
			}
			uint32_t length;
			// The header holds only the rounded length, so the producer puts the exact one in the
			// first four bytes.
			std::memcpy(&length, payload, 4);
			want.assign(length, 0);
			fillPayload(want, producer, seq);
			// Those four bytes overwrote the pattern and are left out; testing length < 4 first
			// keeps length - 4 from wrapping.
			if (length < 4 || std::memcmp(payload + 4, want.data() + 4, length - 4) != 0)
				bad++;
			return true;
		}
	};
} // namespace

TEST(QvgsRingProducers, FourProducersArriveOnceInOrderAndIntact)
{
	auto ring = std::make_unique<QvgsRing>();
	ASSERT_TRUE(ring->allocate());
	ring->reset();
	ring->open();
	Checker checker;
	std::thread consumer([&] { ring->drain(checker); });

	constexpr uint32_t kPackets = 120;
	std::vector<std::thread> producers;
	for (uint32_t p = 0; p < 4; p++)
		producers.emplace_back([&, p] {
			// Fixed seeds give the same lengths on each run; only the interleaving varies.
			std::mt19937 rng(p + 1);
			std::vector<uint8_t> payload;
			for (uint32_t seq = 0; seq < kPackets; seq++)
			{
				// Mostly small, some 1 MiB, so packets straddle the ring's end.
				const uint32_t length = seq % 17 == 5 ? (1u << 20) : 4 + rng() % 60000;
				payload.assign(length, 0);
				fillPayload(payload, p, seq);
				std::memcpy(payload.data(), &length, 4);
				ASSERT_TRUE(ring->push(kTestKind, p, seq, payload.data(), length));
			}
		});
	// Producers finish before the close, so no push is refused.
	for (std::thread& t : producers)
		t.join();
	ring->close();
	consumer.join();
	EXPECT_EQ(checker.bad, 0u);
	for (uint32_t p = 0; p < 4; p++)
		EXPECT_EQ(checker.next[p], kPackets);
	// More than one ring's worth was published, so the packets did pass the ring's end.
	EXPECT_GT(ring->publishedPosition(), QvgsRing::kBytes);
}

TEST(QvgsRingProducers, CloseWhileProducersPushHangsNone)
{
	auto ring = std::make_unique<QvgsRing>();
	ASSERT_TRUE(ring->allocate());
	ring->reset();
	ring->open();
	Recorder recorder;
	std::thread consumer([&] { ring->drain(recorder); });
	std::vector<std::thread> producers;
	std::atomic<int> refused{0};
	for (int p = 0; p < 4; p++)
		producers.emplace_back([&] {
			const std::vector<uint8_t> payload(256 * 1024, 1);
			// Up to 400 MiB across the four producers, so they are likely still pushing when the
			// close comes.
			for (int i = 0; i < 400; i++)
				if (!ring->push(kTestKind, 0, 0, payload.data(), static_cast<uint32_t>(payload.size())))
				{
					refused++;
					return;
				}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ring->close();
	// The joins are the real check: a producer left waiting for room would hang here.
	for (std::thread& t : producers)
		t.join();
	consumer.join();
	EXPECT_EQ(ring->readPosition(), ring->publishedPosition());
}
