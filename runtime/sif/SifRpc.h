#pragma once
// The EE side of SIF RPC: the client and server tables shared by the RPC
// client and the EE-side servers and queues, and the clamped guest copies.

#include "runtime/RecompiledFunction.h"
#include "runtime/iop/IopRpc.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kw2x::sif
{
	// The guest's own RPC structures, read and written in place: 32-bit words
	// at these offsets.
	struct GuestRpcClient
	{
		uint32_t packet, requestId, semaphore, mode, rpcNumber, buffer, secondBuffer, endFunction, endParam, server;
	};
	static_assert(sizeof(GuestRpcClient) == 40);

	struct GuestRpcServer
	{
		uint32_t sid, function, buffer, sendSize, secondFunction, secondBuffer, secondSize, client, packet, rpcNumber,
			receiveAddress, receiveSize, replyMode, replyId, next, unused60, queue;
	};
	static_assert(sizeof(GuestRpcServer) == 68);

	struct GuestRpcQueue
	{
		uint32_t thread, unused4, firstServer, unused12, unused16, nextQueue;
	};
	static_assert(sizeof(GuestRpcQueue) == 24);

	struct RpcClientEntry
	{
		bool busy = false;
		uint32_t lastRpcNumber = 0;
		uint32_t sid = 0;
	};

	struct RpcServerEntry
	{
		uint32_t sid = 0;
		uint32_t server = 0; // guest address of the server structure
	};

	struct RpcTables
	{
		std::mutex mutex;
		std::unordered_map<uint32_t, RpcClientEntry> clients; // by client address
		std::unordered_map<uint32_t, RpcServerEntry> servers;  // by sid
		// Blocks this side made for sids the IOP serves; they live as long as the tables.
		std::unordered_map<uint32_t, uint32_t> boundBlocks; // sid -> block
		uint32_t nextRequestId = 1;
		bool initialised = false;
		uint32_t queueHead = 0;
	};

	RpcTables& rpcTables();

	// What an offloaded call carries to its completion.
	struct OffloadedRpc
	{
		uint32_t client = 0, server = 0, sid = 0, rpcNumber = 0, mode = 0, sendAddress = 0, sendSize = 0, receiveAddress = 0,
				 receiveSize = 0, endFunction = 0, endParam = 0, semaphore = 0, gp = 0, pc = 0, ra = 0;
	};

	void rpcCopyGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t count);
	void rpcZeroGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t count);
} // namespace kw2x::sif

namespace kw2_syscalls
{
	void finishOffloadedRpc(KW2Runtime* runtime, uint8_t* rdram, const kw2x::sif::OffloadedRpc& call,
		const kw2x::iop::RpcResult& result);
}
