#pragma once
// The IOP side of the SIF: sifcmd and sifman imports, the RPC servers that
// loaded modules register, and IOP-to-EE command packets and DMA.

#include "runtime/iop/IopCpu.h"
#include "runtime/iop/IopRpc.h"

#include <cstdint>
#include <unordered_map>

namespace kw2x::iop
{
	class IopHost;
}

namespace kw2x::iop::detail
{
	class IopMemory;
	class IopThreadManager;
	class IopGuestExecutor;

	struct GuestRpcServer
	{
		uint32_t sid = 0, serveData = 0, function = 0, gp = 0, buffer = 0, controlFunction = 0, controlBuffer = 0, queueData = 0;
	};

	class IopSifServices
	{
	public:
		IopSifServices(IopHost& host, IopMemory& memory, IopThreadManager& threads)
			: m_host(host), m_memory(memory), m_threads(threads)
		{
		}

		bool sifcmdImport(uint16_t index, IopCpuState& state);
		bool sifmanImport(uint16_t index, IopCpuState& state);
		// sendBytes, when given, stands for the EE send buffer.
		RpcResult runGuestRpcServer(const RpcRequest& request, const uint8_t* sendBytes, uint32_t sendByteCount,
			IopGuestExecutor& executor);
		bool hasServer(uint32_t sid) const;
		void dropServersInRange(uint32_t base, uint32_t size);
		void reset();

	private:
		uint32_t takeTransferId();

		IopHost& m_host;
		IopMemory& m_memory;
		IopThreadManager& m_threads;
		std::unordered_map<uint32_t, GuestRpcServer> m_servers;
		uint32_t m_nextTransferId = 1;
		bool m_sifInitialised = false;
	};
} // namespace kw2x::iop::detail
