#pragma once
// One SIF RPC call as the IOP side sees it, and its answer. Addresses are EE
// addresses.

#include <cstdint>

namespace kw2x::iop
{
	struct RpcRequest
	{
		uint64_t callToken = 0;
		uint32_t clientAddress = 0;
		uint32_t serverAddress = 0;
		uint32_t serverWord4 = 0;
		uint32_t serverWord8 = 0;
		uint32_t sid = 0;
		uint32_t function = 0;
		uint32_t mode = 0; // bit 0: the caller does not wait
		uint32_t sendAddress = 0;
		uint32_t sendSize = 0;
		uint32_t receiveAddress = 0;
		uint32_t receiveSize = 0;
		uint32_t endFunction = 0;
		uint32_t endParam = 0;
	};

	struct RpcResult
	{
		bool handled = false;
		uint32_t replyAddress = 0;
		bool signalClient = false;
		bool signalClientAgain = false;
		uint32_t endFunctionDone = 0;
		uint32_t serverDone = 0;
		uint32_t eeCallback = 0;
		uint32_t eeCallbackArgs[4] = {};
		uint32_t eeCallbackExtra = 0;
	};

	// What the EE side knows of a SifCallRpc before it chooses where the
	// last five arguments came from: the register words and the stack words.
	struct EeRpcCallProbe
	{
		uint32_t sid = 0;
		uint32_t rpcNumber = 0;
		uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, sp0 = 0;
		bool registerLayoutValid = false;
		uint32_t sp16 = 0, sp20 = 0, sp24 = 0, sp28 = 0, sp32 = 0;
		bool stackLayoutValid = false;
	};

	// One EE-side SIF DMA transfer as the IOP side is told of it.
	struct SifDmaEvent
	{
		uint32_t direction = 0; // 0 EE to IOP, 1 IOP to EE
		uint32_t phase = 0;     // 0 before the copy, 1 after it
		uint32_t source = 0;
		uint32_t destination = 0;
		uint32_t size = 0;
	};
} // namespace kw2x::iop
