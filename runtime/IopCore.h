#pragma once
// Facade of the IOP side. Minimal stand-in until the IOP is built: 2 MiB of
// IOP RAM with a bump allocator, no RPC servers and no module loading.

#include <cstdint>
#include <string>
#include <vector>

namespace kw2x::iop
{
	// The stand-in's own types, kept apart from the emulated IOP's types of the
	// same names in runtime/iop/ until the runtime drives the real IOP.
	inline namespace standin
	{
	class IopHost;

	struct SifDmaTransfer
	{
		uint32_t source = 0;  // EE address
		uint32_t dest = 0;    // IOP address
		uint32_t size = 0;
		uint32_t attr = 0;
	};

	struct RpcRequest
	{
		uint32_t serverId = 0;
		uint32_t function = 0;
		std::vector<uint8_t> sendData;
		uint32_t receiveAddress = 0;
		uint32_t receiveSize = 0;
	};

	struct RpcResult
	{
		bool handled = false;
		int32_t status = 0;
		std::vector<uint8_t> receiveData;
	};

	struct ModuleLoadResult
	{
		bool ok = false;
		int32_t moduleId = -1;
		int32_t result = 0;
		std::string message;
	};

	struct ServiceCall
	{
		uint32_t serverId = 0;
		uint32_t function = 0;
		uint32_t arg = 0;
	};

	class IopCore
	{
	public:
		static constexpr uint32_t kRamSize = 0x200000;

		explicit IopCore(IopHost& host);
		~IopCore();

		void setThreaded(bool threaded) { m_threaded = threaded; }
		bool threaded() const { return m_threaded; }
		void startThread(uint64_t eeCycleTotal);
		void advance(uint64_t cycles);
		void reset();

		uint32_t allocIopMemory(uint32_t size, uint32_t alignment);
		bool freeIopMemory(uint32_t address);
		bool hasRpcServer(uint32_t serverId) const;
		bool isValidIopAddress(uint32_t address, uint32_t length) const;
		bool readIopMemory(uint32_t address, void* out, uint32_t length) const;
		bool writeIopMemory(uint32_t address, const void* bytes, uint32_t length);
		bool zeroIopMemory(uint32_t address, uint32_t length);

		void sifDmaToIop(const std::vector<SifDmaTransfer>& transfers, const uint8_t* rdram);
		void callRpc(const RpcRequest& request, RpcResult& result);
		ModuleLoadResult loadModule(const std::string& path, const uint8_t* args, uint32_t argLength);
		ModuleLoadResult loadModuleBuffer(uint32_t guestAddress, const uint8_t* args, uint32_t argLength);
		bool stopModule(int32_t moduleId, int32_t& result);
		int32_t dispatchToModuleServices(const ServiceCall& call);

		uint64_t resetCount() const { return m_resets; }
		uint64_t advancedCycles() const { return m_advanced; }
		uint64_t threadEeTime() const { return m_threadEeTime; }

	private:
		IopHost& m_host;
		std::vector<uint8_t> m_ram;
		uint32_t m_next = 0x100000;
		bool m_threaded = false;
		uint64_t m_resets = 0;
		uint64_t m_advanced = 0;
		uint64_t m_threadEeTime = 0;
	};

	// Publishes the core that asynchronous RPC submission uses.
	void setRpcSubmitCore(IopCore* core);
	IopCore* rpcSubmitCore();
	} // namespace standin
} // namespace kw2x::iop
