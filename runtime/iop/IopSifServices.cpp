/*
 * Carries out the sifcmd and sifman calls of IOP modules and runs the RPC servers those modules
 * register. Import arguments come from the guest's registers and stack, and the answer goes into
 * v0. Registration stores a server under its sid; an EE call for that sid later has its data
 * copied into the server's buffer, runs the guest function, and has the reply copied back. Servers
 * leave the table by their own removal call, by the address range of their code, or by a full
 * reset.
 */
#include "runtime/iop/IopSifServices.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/IopThreadManager.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;

		uint32_t rpcBudget()
		{
			// Read from the environment once, on first use. Zero or a value too large for 32 bits
			// falls back to the 400 million default.
			static const uint32_t budget = [] {
				const uint64_t v = envsw::unsignedInteger("KW2X_IOP_RPC_BUDGET", 0, 0);
				return v == 0 || v > 0xFFFFFFFFull ? 400'000'000u : static_cast<uint32_t>(v);
			}();
			return budget;
		}
	} // namespace

	uint32_t IopSifServices::takeTransferId()
	{
		const uint32_t id = m_nextTransferId;
		// Ids run from 1 to 0x7FFFFFFF and then start again at 1. They stay positive as signed
		// numbers and never become 0, which the send and DMA calls use for failure.
		m_nextTransferId = id >= 0x7FFFFFFF ? 1 : id + 1;
		return id;
	}

	void IopSifServices::reset()
	{
		m_servers.clear();
		m_nextTransferId = 1;
		m_sifInitialised = false;
	}

	bool IopSifServices::hasServer(uint32_t sid) const
	{
		auto it = m_servers.find(sid);
		// An entry registered with a null function counts as no server, the same test
		// runGuestRpcServer makes.
		return it != m_servers.end() && it->second.function != 0;
	}

	void IopSifServices::dropServersInRange(uint32_t base, uint32_t size)
	{
		for (auto it = m_servers.begin(); it != m_servers.end();)
		{
			// Compared as a physical address, so base must be physical too. The end is exclusive
			// and computed in 64 bits: base 0x10000 with size 0x1000 drops a function at 0x10FFC
			// and keeps one at 0x11000.
			const uint32_t p = IopMemory::physicalAddress(it->second.function);
			if (p >= base && uint64_t{p} < uint64_t{base} + size)
				it = m_servers.erase(it);
			else
				++it;
		}
	}

	bool IopSifServices::sifcmdImport(uint16_t index, IopCpuState& s)
	{
		if (index < 4 || index > 29)
			return false;
		uint32_t* r = s.gpr;
		const uint32_t sp0 = r[sp];
		switch (index)
		{
		case 12:
		case 13:
		{
			// Failure is set first, so each early return below reports 0.
			r[v0] = 0;
			const uint32_t cid = r[a0], packet = r[a1], size = r[a2], extraSrc = r[a3];
			// The fifth and sixth arguments are on the stack, above the 16 bytes the MIPS calling
			// convention reserves for a0 to a3.
			const uint32_t extraDst = m_memory.read32(sp0 + 16);
			const int32_t extraSize = static_cast<int32_t>(m_memory.read32(sp0 + 20));
			// The upper bound is the size of the local copy; the lower one leaves room for the
			// header and keeps size - 16 in the trace from wrapping.
			if (!packet || size < 16 || size > 112 || !m_memory.isRangeWritten(packet, size))
				return true;
			uint8_t copy[112] = {};
			m_memory.readBlock(packet, copy, size);
			const uint32_t extra = extraSize > 0 ? static_cast<uint32_t>(extraSize) : 0;
			if (extra)
			{
				// The extra data goes to the EE before the command, so it is in place when the
				// command arrives. If it cannot be copied, no command is sent.
				if (!extraSrc || !extraDst || !m_memory.isRangeWritten(extraSrc, extra) ||
					!m_host.writeEeMemory(extraDst, m_memory.ram() + IopMemory::physicalAddress(extraSrc), extra))
					return true;
			}
			// Replaces the first 12 bytes of the copy; the guest's own packet is left alone. A
			// size of 0x20 with 0x100 extra bytes gives a first word of 0x10020.
			const uint32_t header[3] = {size | (extra << 8), extraDst, cid};
			std::memcpy(copy, header, sizeof header);
			const bool delivered = m_host.sendSifCommandToEe(cid, copy, size);
			if (iopSyncTraceLevel() > 1)
			{
				uint32_t w[4] = {};
				std::memcpy(w, copy + 16, std::min<uint32_t>(16, size - 16));
				Log::WarningPrintf("[iop-sync] SendCmd cid=0x%x delivered=%d data=%08x %08x %08x %08x ra=0x%x\n", cid,
					delivered ? 1 : 0, w[0], w[1], w[2], w[3], r[ra]);
			}
			r[v0] = takeTransferId();
			return true;
		}
		case 17:
		{
			GuestRpcServer srv;
			srv.sid = r[a1];
			srv.serveData = r[a0];
			srv.function = r[a2];
			// Kept from the registering module, because the function must later run with that
			// module's global pointer.
			srv.gp = r[gp];
			srv.buffer = r[a3];
			srv.controlFunction = m_memory.read32(sp0 + 16);
			srv.controlBuffer = m_memory.read32(sp0 + 20);
			srv.queueData = m_memory.read32(sp0 + 24);
			// Registering a sid again replaces its earlier server.
			m_servers[srv.sid] = srv;
			if (srv.serveData)
			{
				m_memory.write32(srv.serveData + 32, srv.sid);
				m_memory.write32(srv.serveData + 40, srv.function);
				m_memory.write32(srv.serveData + 44, srv.buffer);
			}
			r[v0] = srv.serveData;
			return true;
		}
		case 19: r[v0] = r[a0]; return true;
		case 22:
			m_threads.sleepCurrentThread(s);
			r[v0] = 0;
			return true;
		case 23:
		{
			const int32_t size = static_cast<int32_t>(r[a3]);
			// The upper bound also limits the host allocation below. A size outside the range
			// copies nothing and answers 0.
			if (size < 1 || size > static_cast<int32_t>(kIopRamSize))
				return r[v0] = 0, true;
			std::vector<uint8_t> buf(static_cast<size_t>(size));
			const bool ok = m_host.readEeMemory(r[a1], buf.data(), buf.size()) && m_memory.writeBlock(r[a2], buf.data(), buf.size());
			r[v0] = ok ? 0 : static_cast<uint32_t>(-1);
			return true;
		}
		case 24:
			// Servers are removed by their serveData address, not by sid. The loop must stop after
			// erase, which invalidates the iterator.
			for (auto it = m_servers.begin(); it != m_servers.end(); ++it)
				if (it->second.serveData == r[a0])
				{
					m_servers.erase(it);
					break;
				}
			r[v0] = 0;
			return true;
		default: r[v0] = 0; return true;
		}
	}

	bool IopSifServices::sifmanImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		switch (index)
		{
		case 4:
		case 5:
			m_sifInitialised = true;
			r[v0] = 0;
			return true;
		case 7:
		{
			r[v0] = 0;
			const uint32_t array = r[a0], count = r[a1];
			// At most 32 entries of 16 bytes, which is exactly what the words array holds.
			if (!array || count < 1 || count > 32)
				return true;
			uint32_t words[32 * 4];
			if (!m_memory.readBlock(array, words, count * 16))
				return true;
			struct Transfer
			{
				uint32_t src, dst, size;
			};
			// The list is checked in full before anything is copied, so one bad entry cancels the
			// whole request. Entries with a size of zero or less are skipped.
			std::vector<Transfer> kept;
			uint32_t largest = 0;
			for (uint32_t i = 0; i < count; ++i)
			{
				const int32_t size = static_cast<int32_t>(words[i * 4 + 2]);
				if (size <= 0)
					continue;
				const Transfer t{words[i * 4], words[i * 4 + 1], static_cast<uint32_t>(size)};
				if (!m_memory.isRangeWritten(t.src, t.size))
					return true;
				kept.push_back(t);
				largest = std::max(largest, t.size);
			}
			std::vector<uint8_t> scratch(largest);
			// A trial read of each destination, its data discarded: an EE range that cannot be
			// read is found before the first write.
			for (const auto& t : kept)
				if (!m_host.readEeMemory(t.dst, scratch.data(), t.size))
					return true;
			for (const auto& t : kept)
			{
				if (!m_memory.readBlock(t.src, scratch.data(), t.size) || !m_host.writeEeMemory(t.dst, scratch.data(), t.size))
					return true;
			}
			r[v0] = takeTransferId();
			return true;
		}
		case 8: r[v0] = static_cast<uint32_t>(-1); return true;
		case 29: r[v0] = m_sifInitialised ? 1 : 0; return true;
		default: r[v0] = 0; return true;
		}
	}

	RpcResult IopSifServices::runGuestRpcServer(const RpcRequest& q, const uint8_t* sendBytes, uint32_t sendByteCount,
		IopGuestExecutor& executor)
	{
		RpcResult result;
		auto it = m_servers.find(q.sid);
		if (it == m_servers.end() || !it->second.function)
			return result;
		// A copy, not a reference: the guest function may register or remove servers while it
		// runs, which could leave a reference into the map dangling.
		const GuestRpcServer srv = it->second;

		if (iopSyncTraceLevel() > 1)
		{
			uint8_t peek[64] = {};
			const uint32_t n = std::min<uint32_t>(q.sendSize, 64);
			if (sendBytes)
				std::memcpy(peek, sendBytes, std::min(n, sendByteCount));
			else if (n && !m_host.readEeMemory(q.sendAddress, peek, n))
				std::memset(peek, 0, sizeof peek);
			std::string line = TextUtil::FormatToString("[iop-sync] Rpc sid=0x%x fn=0x%x mode=%u send=%u:", q.sid, q.function,
				q.mode, q.sendSize);
			// Rounded up, so 6 bytes sent are shown as two words; the unused bytes of peek are
			// zero.
			const uint32_t words = std::min<uint32_t>(16, (q.sendSize + 3) / 4);
			for (uint32_t i = 0; i < words; ++i)
			{
				uint32_t w;
				std::memcpy(&w, peek + i * 4, 4);
				line += TextUtil::FormatToString(" %08x", w);
			}
			Log::WriteLines(LOGLEVEL_WARNING, line);
		}

		const uint32_t b = srv.buffer;
		uint32_t n = q.sendSize;
		// Clips the copy to the room left before the end of IOP RAM. With the buffer 0x100 bytes
		// below the end, a send of 0x400 copies 0x100.
		if (n && b)
			n = std::min<uint32_t>(n, kIopRamSize - std::min<uint32_t>(b, kIopRamSize));
		if (n > 0 && b)
		{
			if (sendBytes)
				m_memory.writeBlock(b, sendBytes, std::min(n, sendByteCount));
			else
			{
				std::vector<uint8_t> buf(n);
				if (m_host.readEeMemory(q.sendAddress, buf.data(), n))
					m_memory.writeBlock(b, buf.data(), n);
			}
		}

		const uint32_t ret = executor.callWithBudget(srv.function, q.function, b, q.sendSize, 0, srv.gp, rpcBudget());
		// A function that returns 0 has its reply taken from the registered buffer.
		const uint32_t reply = ret ? ret : b;
		if (q.receiveAddress && q.receiveSize && reply)
		{
			const uint32_t p = IopMemory::physicalAddress(reply);
			if (p < kIopRamSize)
			{
				// The reply may not run past IOP RAM, and the rest of the receive buffer is
				// zeroed. With 0x20 bytes left and a receive size of 0x80, 0x20 are copied and
				// 0x60 cleared.
				const uint32_t m = std::min<uint32_t>(kIopRamSize - p, q.receiveSize);
				m_host.writeEeMemory(q.receiveAddress, m_memory.ram() + p, m);
				if (m < q.receiveSize)
					m_host.zeroEeMemory(q.receiveAddress + m, q.receiveSize - m);
			}
		}
		result.handled = true;
		result.replyAddress = q.receiveAddress;
		result.signalClient = result.signalClientAgain = true;
		result.serverDone = 1;
		return result;
	}
} // namespace kw2x::iop::detail
