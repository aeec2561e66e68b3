#pragma once
// The emulated I/O processor: memory, the host-side kernel and libraries,
// loaded IRX modules, the clock, and the executor that runs R3000 code.

#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopRpc.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kw2x::iop
{
	class IopHost;

	struct IopModuleLoadResult
	{
		uint8_t flag = 1;
		int32_t id = -1;
		int32_t startResult = -1;
	};

	int iopSyncTraceLevel();
	bool iopSyncTraceEnabled();
} // namespace kw2x::iop

namespace kw2x::iop::detail
{
	class IopMemory;
	class IopThreadManager;
	class IopLibraryTable;
	class IopSifServices;

	// Through which host components call IOP guest functions.
	class IopGuestExecutor
	{
	public:
		virtual ~IopGuestExecutor() = default;
		virtual uint32_t call(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) = 0;
		virtual uint32_t callWithBudget(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
			uint32_t budget) = 0;
	};

	constexpr uint32_t kIopCallReturn = 0x1fffff04;
	constexpr uint32_t kDefaultCallBudget = 2'000'000;

	struct IopModuleRecord
	{
		int32_t id = 0;
		std::string path;
		std::string name;
		uint32_t base = 0, size = 0, entry = 0, gp = 0;
		bool resident = false;
	};

	class IopEmulator
	{
	public:
		explicit IopEmulator(IopHost& host);
		~IopEmulator();
		IopEmulator(const IopEmulator&) = delete;
		IopEmulator& operator=(const IopEmulator&) = delete;

		uint32_t allocate(uint32_t size, uint32_t alignment);
		bool free(uint32_t address);
		bool readMemory(uint32_t address, void* destination, uint64_t length);
		bool writeMemory(uint32_t address, const void* source, uint64_t length);
		bool zeroMemory(uint32_t address, uint64_t length);
		bool isValidAddress(uint32_t address, uint64_t length) const;

		IopModuleLoadResult loadModule(const std::string& path, const uint8_t* args, uint32_t argLength);
		IopModuleLoadResult loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argLength);
		bool stopModule(int32_t id, int32_t* result = nullptr);

		// sendBytes, when given, stands for the EE send buffer (an offloaded call's copy).
		RpcResult callRpcServer(const RpcRequest& request, const std::vector<uint8_t>* sendBytes = nullptr);
		bool hasRpcServer(uint32_t sid) const;
		void notifyHostWork();
		void reset();
		void advance(uint64_t eeCycles);
		uint64_t cycle() const;
		uint64_t instructionCount() const;

		class Impl;
		Impl& impl() { return *m_impl; }

	private:
		std::unique_ptr<Impl> m_impl;
	};
} // namespace kw2x::iop::detail
