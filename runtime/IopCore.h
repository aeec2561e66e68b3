#pragma once
// The one facade through which the runtime drives the emulated IOP: memory,
// modules, SIF RPC, DMA notification, reset and the clock, either on the
// caller's thread or on the IOP's own thread that follows the EE.

#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopRpc.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kw2x::iop
{
	class IopHost;

	namespace detail
	{
		class IopService;
	}

	struct QueuedRpc
	{
		RpcRequest request;
		std::vector<uint8_t> sendBytes;
		std::function<void(RpcResult)> completion;
		uint64_t enqueuedNs = 0;
	};

	class IopCore
	{
	public:
		explicit IopCore(IopHost& host);
		~IopCore();
		IopCore(const IopCore&) = delete;
		IopCore& operator=(const IopCore&) = delete;

		void setThreaded(bool threaded);
		bool threaded() const;
		bool threadRunning() const;
		void startThread(uint64_t eeCycleTotal);
		void advance(uint64_t eeCycles);
		void reset();

		uint32_t allocIopMemory(uint32_t size, uint32_t alignment);
		bool freeIopMemory(uint32_t address);
		bool isValidIopAddress(uint32_t address, uint64_t length) const;
		bool readIopMemory(uint32_t address, void* destination, uint64_t length);
		bool writeIopMemory(uint32_t address, const void* source, uint64_t length);
		bool zeroIopMemory(uint32_t address, uint64_t length);
		void sifDmaToIop(const SifDmaEvent& transfer);

		// True on the IOP thread (set when it starts, never cleared).
		static bool isIopThread();

		bool hasRpcServer(uint32_t sid);
		bool canOffloadRpc(uint32_t sid);
		bool enqueueRpc(QueuedRpc entry);
		void runQueuedRpcs();
		RpcResult callRpc(const RpcRequest& request);
		int32_t dispatchToModuleServices(const EeRpcCallProbe& call);
		void clearOffloadCache();

		IopModuleLoadResult loadModule(const std::string& path, const uint8_t* args, uint32_t argLength);
		IopModuleLoadResult loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength);
		bool stopModule(int32_t id, int32_t* result = nullptr);

		// Inspection for the runtime's diagnostics and for tests.
		detail::IopService* serviceForSid(uint32_t sid);
		const std::vector<std::string>& moduleMessages() const;
		const std::string& serviceMapError() const;
		uint64_t targetEeCycles() const;
		uint64_t doneEeCycles() const;
		uint64_t eeCalls() const;
		int32_t queuedRpcCount() const;
		uint64_t iopCycle();
		// EE cycles handed to advance and resets done, over the core's life.
		uint64_t advancedCycles() const;
		uint64_t resetCount() const;
		detail::IopEmulator& machine();

		struct IopCoreState;

	private:
		class EeLock;
		static void* threadEntry(void* self);
		void threadMain();
		void stopThread();
		void registerServiceModules();
		void rebuildServiceMap();
		void reportModuleFallback(const std::string& path, bool fallback);
		void recordRpcStats(const RpcRequest& request, bool handled, uint64_t waitNs, uint64_t runNs, uint64_t instructions,
			bool async);

		std::unique_ptr<IopCoreState> m;
	};

	// The core that offloaded RPC submission uses, or null.
	void setRpcSubmitCore(IopCore* core);
	IopCore* rpcSubmitCore();
} // namespace kw2x::iop
