// EE-side RPC servers and their queues, kept in guest memory and found by
// SifCallRpc through the server table.

#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/SifRpc.h"
#include "common/Log.h"

#include <cstdio>
#include <iostream>

using namespace kw2x::sif;

namespace
{
	// Keeps the guest's RPC servers and queues as linked lists inside guest memory, with the sid
	// table and the head of the queue list on the host side. SifSetRpcQueue empties a queue and
	// appends it to the queue list; SifRegisterRpc then appends servers to it and publishes each
	// one by sid, which is how SifCallRpc finds it. The removal calls unlink an entry by rewriting
	// the link before it. All list changes happen under the table mutex. Since the links are guest
	// data and may form a loop, each walk stops after this many steps or at an unmapped address.
	constexpr int kMaxLinks = 1024;
	// Address 0 counts as unmapped here, so an absent queue or the end of a list fails the same
	// test as a bad pointer.
	bool maps(uint8_t* rdram, uint32_t address, uint32_t size) { return address && eeHostRange(rdram, address, size); }
} // namespace

namespace kw2_syscalls
{
	void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t server = ctx->gprWord(GPR_A0), sid = ctx->gprWord(GPR_A1), function = ctx->gprWord(GPR_A2),
					   buffer = ctx->gprWord(GPR_A3), sp = ctx->gprWord(GPR_SP);
		if (!rdram || !maps(rdram, server, sizeof(GuestRpcServer)))
		{
			ctx->setResult(-1);
			return;
		}
		// The first four arguments come in a0..a3; the other three stand on the caller's stack
		// from sp+16 on.
		const uint32_t second = readEeWord(rdram, sp + 16), secondBuffer = readEeWord(rdram, sp + 20),
					   queue = readEeWord(rdram, sp + 24);
		writeEeWord(rdram, server, sid);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, function), function);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, buffer), buffer);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, sendSize), 0);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, secondFunction), second);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, secondBuffer), secondBuffer);
		// Clears eight words, offsets 24 to 52, so nothing from an earlier call remains in the
		// structure.
		for (uint32_t off = offsetof(GuestRpcServer, secondSize); off <= offsetof(GuestRpcServer, replyId); off += 4)
			writeEeWord(rdram, server + off, 0);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, queue), queue);
		writeEeWord(rdram, server + offsetof(GuestRpcServer, next), 0);

		RpcTables& t = rpcTables();
		{
			std::lock_guard<std::mutex> lock(t.mutex);
			// A server without a usable queue is not linked anywhere but still enters the table
			// below, so calls by sid reach it.
			if (maps(rdram, queue, sizeof(GuestRpcQueue)))
			{
				uint32_t at = readEeWord(rdram, queue + offsetof(GuestRpcQueue, firstServer));
				if (!at)
					writeEeWord(rdram, queue + offsetof(GuestRpcQueue, firstServer), server);
				else
					for (int step = 0; step < kMaxLinks && at != server && maps(rdram, at, sizeof(GuestRpcServer)); ++step)
					{
						const uint32_t next = readEeWord(rdram, at + offsetof(GuestRpcServer, next));
						if (next == 0)
						{
							writeEeWord(rdram, at + offsetof(GuestRpcServer, next), server);
							break;
						}
						at = next;
					}
			}
			// A second registration of the same sid replaces the first one in the table.
			t.servers[sid] = {sid, server};
			// Clients that were bound to this sid before the server existed have a server word of
			// 0; they are filled in here and need not bind again.
			for (const auto& [client, entry] : t.clients)
				if (entry.sid == sid && maps(rdram, client, sizeof(GuestRpcClient)))
				{
					writeEeWord(rdram, client + offsetof(GuestRpcClient, server), server);
					writeEeWord(rdram, client + offsetof(GuestRpcClient, buffer), buffer);
					writeEeWord(rdram, client + offsetof(GuestRpcClient, secondBuffer), secondBuffer);
				}
		}
		char text[80];
		std::snprintf(text, sizeof text, "[SifRegisterRpc] sid=0x%x sd=0x%x", sid, server);
		Log::WriteLines(LOGLEVEL_INFO, text);
		qvLogRuntimeMessage(text);
		ctx->setResult(0);
	}

	void SifRemoveRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t server = ctx->gprWord(GPR_A0), queue = ctx->gprWord(GPR_A1);
		// A result of 0 means that nothing was removed; on success the result is the server's
		// address.
		if (!rdram || !maps(rdram, queue, sizeof(GuestRpcQueue)) || !server)
		{
			ctx->setResult(0);
			return;
		}
		std::lock_guard<std::mutex> lock(rpcTables().mutex);
		const bool serverMaps = maps(rdram, server, sizeof(GuestRpcServer));
		// Read before any link is changed. For A -> B -> C and server B this is C, so A's link
		// becomes C and B's own link becomes 0. An unmapped server gives 0, and the list then ends
		// at the entry before it.
		const uint32_t after = serverMaps ? readEeWord(rdram, server + offsetof(GuestRpcServer, next)) : 0;
		if (readEeWord(rdram, queue + offsetof(GuestRpcQueue, firstServer)) == server)
		{
			writeEeWord(rdram, queue + offsetof(GuestRpcQueue, firstServer), after);
			if (serverMaps)
				writeEeWord(rdram, server + offsetof(GuestRpcServer, next), 0);
			ctx->setResult(static_cast<int32_t>(server));
			return;
		}
		uint32_t at = readEeWord(rdram, queue + offsetof(GuestRpcQueue, firstServer));
		for (int step = 0; step < kMaxLinks && maps(rdram, at, sizeof(GuestRpcServer)); ++step)
		{
			const uint32_t next = readEeWord(rdram, at + offsetof(GuestRpcServer, next));
			if (next == server)
			{
				writeEeWord(rdram, at + offsetof(GuestRpcServer, next), after);
				if (serverMaps)
					writeEeWord(rdram, server + offsetof(GuestRpcServer, next), 0);
				ctx->setResult(static_cast<int32_t>(server));
				return;
			}
			at = next;
		}
		ctx->setResult(0);
	}

	void SifSetRpcQueue(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t queue = ctx->gprWord(GPR_A0), thread = ctx->gprWord(GPR_A1);
		if (!rdram || !maps(rdram, queue, sizeof(GuestRpcQueue)))
		{
			ctx->setResult(-1);
			return;
		}
		writeEeWord(rdram, queue, thread);
		// Clears the five words after the thread, the first server and the next queue among them,
		// so the queue starts empty and unlinked.
		for (uint32_t off = 4; off < sizeof(GuestRpcQueue); off += 4)
			writeEeWord(rdram, queue + off, 0);
		RpcTables& t = rpcTables();
		std::lock_guard<std::mutex> lock(t.mutex);
		// The first queue becomes the host-side head; later ones are linked through the nextQueue
		// word of the last queue.
		if (!t.queueHead)
			t.queueHead = queue;
		else
		{
			uint32_t at = t.queueHead;
			for (int step = 0; step < kMaxLinks && at != queue && maps(rdram, at, sizeof(GuestRpcQueue)); ++step)
			{
				const uint32_t next = readEeWord(rdram, at + offsetof(GuestRpcQueue, nextQueue));
				if (next == 0)
				{
					writeEeWord(rdram, at + offsetof(GuestRpcQueue, nextQueue), queue);
					break;
				}
				at = next;
			}
		}
		ctx->setResult(0);
	}

	void SifRemoveRpcQueue(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t queue = ctx->gprWord(GPR_A0);
		if (!queue)
		{
			ctx->setResult(0);
			return;
		}
		RpcTables& t = rpcTables();
		std::lock_guard<std::mutex> lock(t.mutex);
		const uint32_t after = maps(rdram, queue, sizeof(GuestRpcQueue)) ? readEeWord(rdram, queue + offsetof(GuestRpcQueue, nextQueue)) : 0;
		// The head has no queue before it, so removing it moves queueHead instead of a guest link.
		// The removed queue keeps its own link word, which SifSetRpcQueue clears when the queue is
		// set up again.
		if (t.queueHead == queue)
		{
			t.queueHead = after;
			ctx->setResult(static_cast<int32_t>(queue));
			return;
		}
		uint32_t at = t.queueHead;
		for (int step = 0; step < kMaxLinks && maps(rdram, at, sizeof(GuestRpcQueue)); ++step)
		{
			const uint32_t next = readEeWord(rdram, at + offsetof(GuestRpcQueue, nextQueue));
			if (next == queue)
			{
				writeEeWord(rdram, at + offsetof(GuestRpcQueue, nextQueue), after);
				ctx->setResult(static_cast<int32_t>(queue));
				return;
			}
			at = next;
		}
		// Reached when the queue is not in the list; nothing has been changed.
		ctx->setResult(0);
	}
} // namespace kw2_syscalls
