/*
 * Declares the interface for IOP modules that are answered on the host, and the three services
 * that implement it. A service publishes the server ids and module names it stands for, and
 * handleRpc takes the calls. Each service holds the host by reference, so the host must outlive
 * it.
 */
#pragma once
// The IOP modules the host answers itself: the memory-card server, the sound
// library's remote calls and the version-check server.

#include "runtime/iop/IopRpc.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw2x::iop
{
	class IopHost;
}

namespace kw2x::iop::detail
{
	struct ServiceStatRecord
	{
		std::string name;
		uint64_t value = 0;
		bool flag = false;
	};

	class IopService
	{
	public:
		virtual ~IopService() = default;
		virtual std::string_view name() const = 0;
		virtual std::span<const uint32_t> sids() const = 0;
		virtual std::span<const std::string_view> moduleNames() const = 0;
		virtual void resetStats() = 0;
		// An optional hook, like onSifDma: the three services below keep the defaults, which
		// answer 0 and do nothing.
		virtual int32_t tryHandleOnEe(const EeRpcCallProbe&) { return 0; }
		// A default-constructed result is how the dbcman and libsd services turn down a sid that
		// is not theirs.
		virtual RpcResult handleRpc(const RpcRequest& request) = 0;
		virtual void onSifDma(const SifDmaEvent&) {}
		virtual void dumpStats(std::vector<ServiceStatRecord>& out) = 0;
	};

	class McservService final : public IopService
	{
	public:
		explicit McservService(IopHost& host) : m_host(host) {}
		std::string_view name() const override { return "MCSERV"; }
		std::span<const uint32_t> sids() const override;
		std::span<const std::string_view> moduleNames() const override;
		void resetStats() override;
		RpcResult handleRpc(const RpcRequest& request) override;
		void dumpStats(std::vector<ServiceStatRecord>& out) override;

	private:
		int32_t card(int32_t op, int32_t a0 = 0, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0, int32_t a4 = 0);
		void logUnknownRpc(const RpcRequest& request);

		IopHost& m_host;
		std::mutex m_mutex;
		// Guarded by m_mutex. It stops at 32, since it counts the lines logged and not the calls
		// received.
		uint32_t m_unknownRpcLogs = 0;
	};

	class DbcmanService final : public IopService
	{
	public:
		explicit DbcmanService(IopHost& host) : m_host(host) {}
		std::string_view name() const override { return "dbcman"; }
		std::span<const uint32_t> sids() const override;
		std::span<const std::string_view> moduleNames() const override;
		void resetStats() override;
		RpcResult handleRpc(const RpcRequest& request) override;
		void dumpStats(std::vector<ServiceStatRecord>& out) override;

	private:
		IopHost& m_host;
		std::mutex m_mutex;
		uint32_t m_unknownRpcLogs = 0;
		uint64_t m_versionQueries = 0;
		// A subset of m_versionQueries: a query whose reply could not be written raises both.
		uint64_t m_failedVersionReplies = 0;
	};

	// Holds no counters, so it needs no mutex, and its reset and dump have nothing to do.
	class LibSdService final : public IopService
	{
	public:
		explicit LibSdService(IopHost& host) : m_host(host) {}
		std::string_view name() const override { return "libsd"; }
		std::span<const uint32_t> sids() const override;
		std::span<const std::string_view> moduleNames() const override;
		void resetStats() override {}
		RpcResult handleRpc(const RpcRequest& request) override;
		void dumpStats(std::vector<ServiceStatRecord>&) override {}

	private:
		IopHost& m_host;
	};
} // namespace kw2x::iop::detail
