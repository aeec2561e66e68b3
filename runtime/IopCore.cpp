#include "runtime/IopCore.h"

#include <atomic>
#include <cstring>

namespace kw2x::iop
{
	namespace
	{
		std::atomic<IopCore*> g_rpcSubmitCore{nullptr};
	}

	void standin::setRpcSubmitCore(IopCore* core) { g_rpcSubmitCore.store(core, std::memory_order_release); }
	IopCore* standin::rpcSubmitCore() { return g_rpcSubmitCore.load(std::memory_order_acquire); }

	IopCore::IopCore(IopHost& host)
		: m_host(host)
		, m_ram(kRamSize, 0)
	{
	}

	IopCore::~IopCore()
	{
		if (rpcSubmitCore() == this)
			setRpcSubmitCore(nullptr);
	}

	void IopCore::startThread(uint64_t eeCycleTotal)
	{
		if (m_threaded)
			m_threadEeTime = eeCycleTotal;
	}

	void IopCore::advance(uint64_t cycles) { m_advanced += cycles; }

	void IopCore::reset()
	{
		m_next = 0x100000;
		m_resets++;
	}

	uint32_t IopCore::allocIopMemory(uint32_t size, uint32_t alignment)
	{
		if (alignment == 0 || (alignment & (alignment - 1)) != 0)
			alignment = 64;
		const uint64_t start = (static_cast<uint64_t>(m_next) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
		if (size == 0 || start + size > kRamSize)
			return 0;
		m_next = static_cast<uint32_t>(start + size);
		return static_cast<uint32_t>(start);
	}

	bool IopCore::freeIopMemory(uint32_t address) { return address != 0 && address < kRamSize; }

	bool IopCore::hasRpcServer(uint32_t) const { return false; }

	bool IopCore::isValidIopAddress(uint32_t address, uint32_t length) const
	{
		return static_cast<uint64_t>(address) + length <= kRamSize;
	}

	bool IopCore::readIopMemory(uint32_t address, void* out, uint32_t length) const
	{
		if (!isValidIopAddress(address, length) || (!out && length))
			return false;
		if (length)
			std::memcpy(out, m_ram.data() + address, length);
		return true;
	}

	bool IopCore::writeIopMemory(uint32_t address, const void* bytes, uint32_t length)
	{
		if (!isValidIopAddress(address, length) || (!bytes && length))
			return false;
		if (length)
			std::memcpy(m_ram.data() + address, bytes, length);
		return true;
	}

	bool IopCore::zeroIopMemory(uint32_t address, uint32_t length)
	{
		if (!isValidIopAddress(address, length))
			return false;
		std::memset(m_ram.data() + address, 0, length);
		return true;
	}

	void IopCore::sifDmaToIop(const std::vector<SifDmaTransfer>& transfers, const uint8_t* rdram)
	{
		if (!rdram)
			return;
		for (const SifDmaTransfer& t : transfers)
		{
			const uint32_t src = t.source & 0x1ffffff;
			if (static_cast<uint64_t>(src) + t.size <= 0x2000000)
				writeIopMemory(t.dest, rdram + src, t.size);
		}
	}

	void IopCore::callRpc(const RpcRequest&, RpcResult& result)
	{
		result = RpcResult{};
	}

	ModuleLoadResult IopCore::loadModule(const std::string& path, const uint8_t*, uint32_t)
	{
		ModuleLoadResult r;
		r.message = "no IOP module loader: " + path;
		return r;
	}

	ModuleLoadResult IopCore::loadModuleBuffer(uint32_t, const uint8_t*, uint32_t)
	{
		ModuleLoadResult r;
		r.message = "no IOP module loader";
		return r;
	}

	bool IopCore::stopModule(int32_t, int32_t& result)
	{
		result = -1;
		return false;
	}

	int32_t IopCore::dispatchToModuleServices(const ServiceCall&) { return 0; }
} // namespace kw2x::iop
