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
	constexpr int kMaxLinks = 1024;
	bool maps(uint8_t* rdram, uint32_t address, uint32_t size) { return address && eeHostRange(rdram, address, size); }
} // namespace

namespace kw2_syscalls
{
	void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t server = ctx->gprWord(GPR_A0), sid = ctx->gprWord(GPR_A1), function = ctx->gprWord(GPR_A2),
					   buffer = ctx->gprWord(GPR_A3), sp = ctx->gprWord(GPR_SP);
		if (!rdram || !maps(rdram, server, 68))
		{
			ctx->setResult(-1);
			return;
		}
		const uint32_t second = readEeWord(rdram, sp + 16), secondBuffer = readEeWord(rdram, sp + 20),
					   queue = readEeWord(rdram, sp + 24);
		writeEeWord(rdram, server, sid);
		writeEeWord(rdram, server + 4, function);
		writeEeWord(rdram, server + 8, buffer);
		writeEeWord(rdram, server + 12, 0);
		writeEeWord(rdram, server + 16, second);
		writeEeWord(rdram, server + 20, secondBuffer);
		for (uint32_t off = 24; off <= 52; off += 4)
			writeEeWord(rdram, server + off, 0);
		writeEeWord(rdram, server + 64, queue);
		writeEeWord(rdram, server + 56, 0);

		RpcTables& t = rpcTables();
		{
			std::lock_guard<std::mutex> lock(t.mutex);
			if (maps(rdram, queue, 24))
			{
				uint32_t at = readEeWord(rdram, queue + 8);
				if (!at)
					writeEeWord(rdram, queue + 8, server);
				else
					for (int step = 0; step < kMaxLinks && at != server && maps(rdram, at, 68); ++step)
					{
						const uint32_t next = readEeWord(rdram, at + 56);
						if (next == 0)
						{
							writeEeWord(rdram, at + 56, server);
							break;
						}
						at = next;
					}
			}
			t.servers[sid] = server;
			for (const auto& [client, entry] : t.clients)
				if (entry.sid == sid && maps(rdram, client, 40))
				{
					writeEeWord(rdram, client + 36, server);
					writeEeWord(rdram, client + 20, buffer);
					writeEeWord(rdram, client + 24, secondBuffer);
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
		if (!rdram || !maps(rdram, queue, 24) || !server)
		{
			ctx->setResult(0);
			return;
		}
		std::lock_guard<std::mutex> lock(rpcTables().mutex);
		const bool serverMaps = maps(rdram, server, 68);
		const uint32_t after = serverMaps ? readEeWord(rdram, server + 56) : 0;
		if (readEeWord(rdram, queue + 8) == server)
		{
			writeEeWord(rdram, queue + 8, after);
			if (serverMaps)
				writeEeWord(rdram, server + 56, 0);
			ctx->setResult(static_cast<int32_t>(server));
			return;
		}
		uint32_t at = readEeWord(rdram, queue + 8);
		for (int step = 0; step < kMaxLinks && maps(rdram, at, 68); ++step)
		{
			const uint32_t next = readEeWord(rdram, at + 56);
			if (next == server)
			{
				writeEeWord(rdram, at + 56, after);
				if (serverMaps)
					writeEeWord(rdram, server + 56, 0);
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
		if (!rdram || !maps(rdram, queue, 24))
		{
			ctx->setResult(-1);
			return;
		}
		writeEeWord(rdram, queue, thread);
		for (uint32_t off = 4; off <= 20; off += 4)
			writeEeWord(rdram, queue + off, 0);
		RpcTables& t = rpcTables();
		std::lock_guard<std::mutex> lock(t.mutex);
		if (!t.queueHead)
			t.queueHead = queue;
		else
		{
			uint32_t at = t.queueHead;
			for (int step = 0; step < kMaxLinks && at != queue && maps(rdram, at, 24); ++step)
			{
				const uint32_t next = readEeWord(rdram, at + 20);
				if (next == 0)
				{
					writeEeWord(rdram, at + 20, queue);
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
		const uint32_t after = maps(rdram, queue, 24) ? readEeWord(rdram, queue + 20) : 0;
		if (t.queueHead == queue)
		{
			t.queueHead = after;
			ctx->setResult(static_cast<int32_t>(queue));
			return;
		}
		uint32_t at = t.queueHead;
		for (int step = 0; step < kMaxLinks && maps(rdram, at, 24); ++step)
		{
			const uint32_t next = readEeWord(rdram, at + 20);
			if (next == queue)
			{
				writeEeWord(rdram, at + 20, after);
				ctx->setResult(static_cast<int32_t>(queue));
				return;
			}
			at = next;
		}
		ctx->setResult(0);
	}
} // namespace kw2_syscalls
