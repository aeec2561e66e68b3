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
} // namespace kw2x::iop
