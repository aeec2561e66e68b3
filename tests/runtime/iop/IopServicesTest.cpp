/*
 * Drives the host-side RPC services directly, with no IOP machine involved. A request names a
 * service id, a function and buffers in the fake host's EE memory; the service reads its arguments
 * there, may call the host, and writes the reply to the receive address. CardHost records the card
 * and sound calls that reach it, so a test can compare both the reply and what was asked of the
 * host. Statistics and log limits live in the service object and last until resetStats.
 */
#include "FakeHost.h"

#include "runtime/iop/IopServices.h"

#include <gtest/gtest.h>

using namespace kw2x::iop;
using namespace kw2x::iop::detail;

namespace
{
	// Records memory-card operations and answers each with its own code + 10.
	struct CardHost : iop_test::FakeHost
	{
		std::vector<McHostRequest> cards;
		std::vector<std::pair<uint32_t, uint32_t>> sounds;
		int32_t answer = 0;
		bool useAnswer = false;
		// The default answer reveals which operation was asked for: a reply of 11 means operation
		// 1. With useAnswer set, each call gets the same fixed answer, which is how failures are
		// simulated.
		int32_t memoryCardOperation(const McHostRequest& r) override
		{
			cards.push_back(r);
			return useAnswer ? answer : r.words[0] + 10;
		}
		void soundRpc(uint32_t sid, uint32_t function, EeBufferRef, EeBufferRef) override { sounds.emplace_back(sid, function); }
		void put32(uint32_t a, uint32_t v) { std::memcpy(&ee[a], &v, 4); }
	};

	RpcRequest request(uint32_t sid, uint32_t function, uint32_t send, uint32_t sendSize, uint32_t recv, uint32_t recvSize)
	{
		RpcRequest q;
		q.sid = sid;
		q.function = function;
		q.sendAddress = send;
		q.sendSize = sendSize;
		q.receiveAddress = recv;
		q.receiveSize = recvSize;
		return q;
	}

	constexpr uint32_t kSend = 0x1000, kRecv = 0x3000, kInfo = 0x5000;
} // namespace

TEST(IopServices, DbcmanVersionCheck)
{
	CardHost host;
	DbcmanService s(host);
	// A guard word just past the 8-byte reply; it has to survive.
	host.put32(kRecv + 8, 0xdead);
	auto r = s.handleRpc(request(0x80001300, 0x80001363, 0, 0, kRecv, 8));
	EXPECT_TRUE(r.handled);
	EXPECT_EQ(r.replyAddress, kRecv);
	EXPECT_FALSE(r.signalClient);
	EXPECT_EQ(host.ee32(kRecv), 0x310u);
	EXPECT_EQ(host.ee32(kRecv + 4), 0x310u);
	EXPECT_EQ(host.ee32(kRecv + 8), 0xdeadu);
	// Three bytes cannot hold a word, so the reply fails. The call still counts as a query.
	s.handleRpc(request(0x80001300, 0x80001363, 0, 0, kRecv, 3));
	std::vector<ServiceStatRecord> stats;
	s.dumpStats(stats);
	EXPECT_EQ(stats[1].value, 2u); // queries
	EXPECT_EQ(stats[2].value, 1u); // one failed reply (room for no word)
	// Two queries have been made, but the line is logged once.
	EXPECT_EQ(std::count_if(host.logs.begin(), host.logs.end(),
				  [](const auto& l) { return l.second == "[DBCMAN:HLE] check-version reply=0x310"; }),
		1);
	// Resetting the statistics also lets the line be logged again.
	s.resetStats();
	s.handleRpc(request(0x80001300, 0x80001363, 0, 0, kRecv, 4));
	EXPECT_TRUE(host.logged(1, "[DBCMAN:HLE] check-version"));
	EXPECT_EQ(host.logs.size(), 2u);

	// Of these 40 calls 32 are logged, so a client that polls cannot flood the log.
	for (int i = 0; i < 40; ++i)
		s.handleRpc(request(0x80001300, 5, 0x10, 0x20, kRecv, 4));
	s.handleRpc(request(0x80001300, 6, 0, 0, 0, 0)); // no receive buffer: no line
	EXPECT_EQ(host.logs.size(), 2u + 32u);
	EXPECT_EQ(host.logs.back().second, "[DBCMAN:stub] sid=0x80001300 rpc=0x5 send=0x10 sendSize=0x20 recv=0x3000 recvSize=0x4");
	EXPECT_FALSE(s.handleRpc(request(0x80001301, 5, 0, 0, kRecv, 4)).handled);
}

TEST(IopServices, LibSdPassesEveryFunctionToTheHost)
{
	CardHost host;
	LibSdService s(host);
	EXPECT_TRUE(s.handleRpc(request(0x80000701, 0x1234, kSend, 4, kRecv, 4)).handled);
	// An id one lower belongs to another service: it is not handled and does not reach the host.
	EXPECT_FALSE(s.handleRpc(request(0x80000700, 0x1234, kSend, 4, kRecv, 4)).handled);
	ASSERT_EQ(host.sounds.size(), 1u);
	EXPECT_EQ(host.sounds[0], std::make_pair(0x80000701u, 0x1234u));
}

TEST(IopServices, McservCardOperations)
{
	CardHost host;
	McservService s(host);
	// 48-byte block: fd, port, slot, size, offset, origin/inline, buffer, info, inline data
	auto shortBlock = [&](int32_t fd, int32_t port, int32_t slot, int32_t size, int32_t offset, int32_t origin, uint32_t buffer,
						  uint32_t info) {
		const int32_t w[8] = {fd, port, slot, size, offset, origin, static_cast<int32_t>(buffer), static_cast<int32_t>(info)};
		std::memcpy(&host.ee[kSend], w, sizeof w);
	};
	// The reply word is filled with a marker before the call, so a service that writes nothing
	// would return 0x77777777 rather than an old answer.
	auto call = [&](uint32_t fn, uint32_t sendSize, uint32_t recvSize = 4) {
		host.cards.clear();
		host.put32(kRecv, 0x77777777);
		s.handleRpc(request(0x80000400, fn, kSend, sendSize, kRecv, recvSize));
		return static_cast<int32_t>(host.ee32(kRecv));
	};

	// GetInfo: family 1 clears 192 bytes and passes info + 144; family 0 clears 64 and passes 0.
	std::memset(&host.ee[kInfo], 0xff, 256);
	shortBlock(0, 1, 2, 0, 0, 0, 0, kInfo);
	EXPECT_EQ(call(1, 48), 11);
	ASSERT_EQ(host.cards.size(), 1u);
	EXPECT_EQ(host.cards[0].words[5], static_cast<int32_t>(kInfo + 144));
	// Bytes 0 to 191 are cleared, and byte 192 still holds its fill.
	EXPECT_EQ(host.ee[kInfo + 191], 0);
	EXPECT_EQ(host.ee[kInfo + 192], 0xff);
	std::memset(&host.ee[kInfo], 0xff, 256);
	// Function 0x78 is the family 0 form of the same query, run on the same argument block.
	call(0x78, 48);
	EXPECT_EQ(host.cards[0].words[5], 0);
	EXPECT_EQ(host.ee[kInfo + 63], 0);
	EXPECT_EQ(host.ee[kInfo + 64], 0xff);

	// Write with 16 inline bytes and size 0: two writes, the sum of their answers.
	shortBlock(3, 0, 0, 0, 0, 16, 0x9000, 0);
	// Each write answers 6 + 10, and two of them make 32. The inline bytes are sent first, from
	// offset 32 of the block, and the main buffer follows even with size 0.
	EXPECT_EQ(call(6, 48), 32);
	ASSERT_EQ(host.cards.size(), 2u);
	EXPECT_EQ(host.cards[0].words[2], static_cast<int32_t>(kSend + 32));
	EXPECT_EQ(host.cards[0].words[3], 16);
	EXPECT_EQ(host.cards[1].words[3], 0);
	host.useAnswer = true;
	host.answer = -4;
	EXPECT_EQ(call(6, 48), -4);
	EXPECT_EQ(host.cards.size(), 1u); // a failed first part is the reply
	host.useAnswer = false;

	// Open with mode 0x40 makes a folder; a short block or an unknown number gives -5.
	const int32_t open[3] = {0, 0, 0x40};
	std::memcpy(&host.ee[kSend], open, sizeof open);
	// The block is 20 bytes of fields and 1024 of name. Operation 14 answers 24, which shows that
	// the open became a folder creation.
	EXPECT_EQ(call(2, 1044), 24);
	EXPECT_EQ(host.cards[0].words[0], 14);
	EXPECT_EQ(host.cards[0].words[3], static_cast<int32_t>(kSend + 20));
	// One byte short of the block: the request is refused before the host is asked.
	EXPECT_EQ(call(2, 1043), -5);
	EXPECT_TRUE(host.cards.empty());
	EXPECT_EQ(call(0x7D, 48), -5);
	EXPECT_TRUE(host.logged(2, "MCSERV unknown RPC sid=0x80000400 function=0x7d send=0x1000 size=0x30"));
	EXPECT_EQ(call(18, 1044), 1024);
	EXPECT_EQ(call(13, 1044), 0);

	// Init: 0xFE writes the result and 0x205 for a receive size of 8.
	host.put32(kRecv + 4, 0);
	host.put32(kRecv + 8, 0x99);
	// The receive size of 8 takes the result and the version word; the third word keeps its 0x99.
	call(0xFE, 0, 8);
	EXPECT_EQ(host.ee32(kRecv), 10u);
	EXPECT_EQ(host.ee32(kRecv + 4), 0x205u);
	EXPECT_EQ(host.ee32(kRecv + 8), 0x99u);

	// The list is emptied first, so the one entry found afterwards comes from the reset itself:
	// operation 0, the same one that Init used.
	host.cards.clear();
	s.resetStats();
	ASSERT_EQ(host.cards.size(), 1u); // a reset re-initialises the cards
	EXPECT_EQ(host.cards[0].words[0], 0);
}
