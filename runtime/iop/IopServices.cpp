/*
 * Answers EE remote calls on the host in place of three IOP modules. A handler takes the request,
 * reads its block from EE memory where it needs one, has the IopHost do the work, and writes reply
 * words to the caller's receive buffer. Errors in a memory-card call travel in the reply word,
 * while the returned RpcResult still says the call was handled. The counters are guarded by each
 * service's own mutex, which is released before the host is called.
 */
#include "runtime/iop/IopServices.h"
#include "common/TextUtil.h"

#include "runtime/iop/IopHost.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kw2x::iop::detail
{
	namespace
	{
		constexpr std::array<uint32_t, 2> kMcservSids = {0x80000400, 0x80000480};
		constexpr std::array<std::string_view, 2> kMcservModules = {"mcserv", "xmcserv"};
		constexpr std::array<uint32_t, 1> kDbcmanSids = {0x80001300};
		constexpr std::array<std::string_view, 3> kDbcmanModules = {"dbcman", "dbcm", "dbcmserv"};
		constexpr std::array<uint32_t, 1> kLibSdSids = {0x80000701};
		constexpr std::array<std::string_view, 1> kLibSdModules = {"libsd"};

		constexpr uint32_t kVersionCheck = 0x80001363;
		constexpr uint32_t kReportedVersion = 0x310;

		enum class McWork
		{
			Init, GetInfo, Open, Close, Seek, Read, Write, Flush, Chdir, GetDir, SetFileInfo, Delete, Format, Unformat,
			Reply1024, Reply0,
		};
		// How much of the request is read before dispatch: 48 bytes for Short, 1044 for Long. None
		// belongs to Init, which is answered without reading a block.
		enum class McBlock
		{
			None, Short, Long,
		};
		// One operation under its number in each of two numberings. handleRpc remembers which
		// column matched, because reply and info sizes differ between them.
		struct McFunction
		{
			uint32_t family1;
			uint32_t family0; // 0: none
			McWork work;
			McBlock block;
		};
		// No number occurs twice, within a column or across the two, so the search order does not
		// matter; a new row must keep that. For example, 2 and 0x71 both select Open.
		constexpr std::array<McFunction, 16> kMcFunctions = {{
			{0xFE, 0x70, McWork::Init, McBlock::None},
			{1, 0x78, McWork::GetInfo, McBlock::Short},
			{2, 0x71, McWork::Open, McBlock::Long},
			{3, 0x72, McWork::Close, McBlock::Short},
			{4, 0x75, McWork::Seek, McBlock::Short},
			{5, 0x73, McWork::Read, McBlock::Short},
			{6, 0x74, McWork::Write, McBlock::Short},
			{10, 0x7A, McWork::Flush, McBlock::Short},
			{12, 0x7B, McWork::Chdir, McBlock::Long},
			{13, 0x76, McWork::GetDir, McBlock::Long},
			{14, 0x7C, McWork::SetFileInfo, McBlock::Long},
			{15, 0x79, McWork::Delete, McBlock::Long},
			{16, 0x77, McWork::Format, McBlock::Short},
			{17, 0x80, McWork::Unformat, McBlock::Short},
			{18, 0, McWork::Reply1024, McBlock::Long},
			{20, 0, McWork::Reply0, McBlock::Short},
		}};

		RpcResult answered(const RpcRequest& request)
		{
			RpcResult r;
			r.handled = true;
			r.replyAddress = request.receiveAddress;
			return r;
		}

		bool writeEe(IopHost& host, uint32_t address, const void* bytes, uint64_t length)
		{
			// The sum is taken in 64 bits, so a range that runs past the 32-bit address space is
			// refused instead of wrapping. Four bytes at 0xFFFFFFFC just fit; at 0xFFFFFFFE they
			// do not.
			if (static_cast<uint64_t>(address) + length > 0x100000000ull)
				return false;
			return host.writeEeMemory(address, bytes, length);
		}

		int32_t word(const uint8_t* block, size_t offset)
		{
			// memcpy avoids alignment and aliasing trouble in a byte buffer. There is no bounds
			// check, so the caller must keep offset + 4 inside the block.
			int32_t v;
			std::memcpy(&v, block + offset, 4);
			return v;
		}

	} // namespace

	// ---- MCSERV ----

	std::span<const uint32_t> McservService::sids() const { return kMcservSids; }
	std::span<const std::string_view> McservService::moduleNames() const { return kMcservModules; }

	int32_t McservService::card(int32_t op, int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4)
	{
		McHostRequest r;
		r.words[0] = op;
		r.words[1] = a0;
		r.words[2] = a1;
		r.words[3] = a2;
		r.words[4] = a3;
		r.words[5] = a4;
		return m_host.memoryCardOperation(r);
	}

	void McservService::logUnknownRpc(const RpcRequest& q)
	{
		{
			// The lock covers the counter alone. After 32 lines the log stays silent until
			// resetStats, so a guest that repeats an unknown call cannot flood it.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_unknownRpcLogs >= 32)
				return;
			++m_unknownRpcLogs;
		}
		m_host.log(2, "MCSERV unknown RPC sid=0x" + TextUtil::LowerHex(q.sid) + " function=0x" + TextUtil::LowerHex(q.function) + " send=0x" +
				TextUtil::LowerHex(q.sendAddress) + " size=0x" + TextUtil::LowerHex(q.sendSize));
	}

	void McservService::resetStats()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_unknownRpcLogs = 0;
		}
		// Operation 0 is also what an Init call sends, so resetting the counters reaches the
		// host's memory-card code as well.
		card(0);
	}

	void McservService::dumpStats(std::vector<ServiceStatRecord>& out)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		out.push_back({"unknown_rpc_logs", m_unknownRpcLogs, false});
	}

	RpcResult McservService::handleRpc(const RpcRequest& q)
	{
		const RpcResult result = answered(q);
		const McFunction* fn = nullptr;
		int family = 1;
		for (const McFunction& f : kMcFunctions)
		{
			if (f.family1 == q.function)
			{
				fn = &f;
				family = 1;
				break;
			}
			// The test for nonzero keeps function 0 from matching the rows that have no second
			// number.
			if (f.family0 && f.family0 == q.function)
			{
				fn = &f;
				family = 0;
				break;
			}
		}
		// A missing receive buffer, or one under four bytes, gets no reply word; the call still
		// counts as handled.
		auto reply = [&](int32_t value) {
			if (q.receiveAddress && q.receiveSize >= 4)
				writeEe(m_host, q.receiveAddress, &value, 4);
		};
		if (!fn)
		{
			logUnknownRpc(q);
			reply(-5);
			return result;
		}
		if (fn->work == McWork::Init)
		{
			const int32_t words[3] = {card(0), 0x205, 0x206};
			// Whole words that fit, at most three for family 1 and one for family 0. A family 1
			// buffer of 10 bytes gives min(2, 3) = 2 words, so 8 bytes are written.
			const uint32_t count = std::min<uint32_t>(q.receiveSize / 4, family == 1 ? 3 : 1);
			if (q.receiveAddress && count)
				writeEe(m_host, q.receiveAddress, words, count * 4u);
			return result;
		}

		const size_t blockSize = fn->block == McBlock::Short ? 48 : 1044;
		std::vector<uint8_t> block(blockSize);
		// The size is checked before the read, so every offset decoded below lies inside the
		// block. Bytes sent beyond blockSize are ignored.
		if (!q.sendAddress || q.sendSize < blockSize || !m_host.readEeMemory(q.sendAddress, block.data(), blockSize))
		{
			reply(-5);
			return result;
		}
		const uint8_t* b = block.data();
		int32_t value = 0;
		if (fn->block == McBlock::Short)
		{
			// These eight words fill the first 32 bytes. The 16 bytes left in the block can carry
			// inline data for Write.
			const int32_t fd = word(b, 0), port = word(b, 4), slot = word(b, 8), size = word(b, 12), offset = word(b, 16),
						  origin = word(b, 20), buffer = word(b, 24), info = word(b, 28);
			// Runs before the card operation, so whatever the host stores there survives. The
			// later info + 144 lies inside the 192 bytes cleared for family 1, but beyond the 64
			// of family 0, which passes 0 instead.
			auto clearInfo = [&] {
				if (info)
					m_host.zeroEeMemory(static_cast<uint32_t>(info), family == 1 ? 192 : 64);
			};
			switch (fn->work)
			{
			case McWork::GetInfo:
				clearInfo();
				value = info ? card(1, port, slot, info, info + 4, family == 1 ? info + 144 : 0) : card(1, port, slot);
				break;
			case McWork::Close: value = card(3, fd); break;
			case McWork::Seek: value = card(4, fd, offset, origin); break;
			case McWork::Flush: value = card(7, fd); break;
			case McWork::Read:
				clearInfo();
				value = card(5, fd, buffer, std::max(size, 0));
				break;
			case McWork::Write:
			{
				// Write reuses the word that Seek takes as its origin: here it counts data bytes
				// held in the request itself, from offset 32. With 3 inline bytes and a size of
				// 100, two card writes are made, and if they return 3 and 100 the reply is 103.
				const int32_t inlineCount = origin;
				int32_t first = 0;
				if (inlineCount >= 1 && inlineCount <= 16)
				{
					first = card(6, fd, static_cast<int32_t>(q.sendAddress + 32), inlineCount);
					// A failed inline part ends the call before the main buffer is written, and
					// its error becomes the reply.
					if (first < 0)
					{
						value = first;
						break;
					}
				}
				const int32_t second = card(6, fd, buffer, std::max(size, 0));
				value = second < 0 ? second : first + second;
				break;
			}
			case McWork::Format: value = card(12, port, slot); break;
			case McWork::Unformat: value = card(13, port, slot); break;
			case McWork::Reply0: value = 0; break;
			default: break;
			}
		}
		else
		{
			const int32_t port = word(b, 0), slot = word(b, 4), mode = word(b, 8), extra = word(b, 16);
			// An EE address inside the caller's own block, not in the local copy. The name starts
			// after five words, which leaves 1024 of the 1044 bytes for it.
			const int32_t name = static_cast<int32_t>(q.sendAddress + 20);
			switch (fn->work)
			{
			// Bit 0x40 turns the open into operation 14, which is not given the mode; a mode of
			// 0x42 therefore goes there, and 0x02 goes to operation 2.
			case McWork::Open: value = (mode & 0x40) ? card(14, port, slot, name) : card(2, port, slot, name, mode); break;
			case McWork::Chdir: value = card(8, port, slot, name, extra); break;
			case McWork::GetDir: value = 0; break;
			case McWork::SetFileInfo: value = card(10, port, slot, name); break;
			case McWork::Delete: value = card(11, port, slot, name); break;
			case McWork::Reply1024: value = 1024; break;
			default: break;
			}
		}
		reply(value);
		return result;
	}

	// ---- dbcman ----

	std::span<const uint32_t> DbcmanService::sids() const { return kDbcmanSids; }
	std::span<const std::string_view> DbcmanService::moduleNames() const { return kDbcmanModules; }

	void DbcmanService::resetStats()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_unknownRpcLogs = 0;
		m_versionQueries = 0;
		m_failedVersionReplies = 0;
	}

	void DbcmanService::dumpStats(std::vector<ServiceStatRecord>& out)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		out.push_back({"reported_version", kReportedVersion, true});
		out.push_back({"version_queries", m_versionQueries, false});
		out.push_back({"failed_version_replies", m_failedVersionReplies, false});
		out.push_back({"unknown_rpc_logs", m_unknownRpcLogs, false});
	}

	RpcResult DbcmanService::handleRpc(const RpcRequest& q)
	{
		if (q.sid != kDbcmanSids[0])
			return {};
		const RpcResult result = answered(q);
		// With nowhere to write a reply, the call is accepted without being counted or logged.
		if (!q.receiveAddress || !q.receiveSize)
			return result;
		if (q.function == kVersionCheck)
		{
			const uint32_t reply[4] = {kReportedVersion, kReportedVersion, kReportedVersion, kReportedVersion};
			// Rounded down to whole words and capped at 16 bytes: a 10-byte buffer receives 8.
			// Under four bytes the length is 0, and the query counts as a failed reply.
			const uint32_t length = 4 * std::min<uint32_t>(q.receiveSize / 4, 4);
			const bool ok = length != 0 && writeEe(m_host, q.receiveAddress, reply, length);
			bool first = false;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				// Sampled under the lock before the increment, so one query after each reset
				// writes the log line even if several arrive together.
				first = m_versionQueries == 0;
				++m_versionQueries;
				if (!ok)
					++m_failedVersionReplies;
			}
			if (first)
				m_host.log(1, "[DBCMAN:HLE] check-version reply=0x" + TextUtil::LowerHex(kReportedVersion));
			return result;
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_unknownRpcLogs >= 32)
				return result;
			++m_unknownRpcLogs;
		}
		m_host.log(1, "[DBCMAN:stub] sid=0x" + TextUtil::LowerHex(q.sid) + " rpc=0x" + TextUtil::LowerHex(q.function) + " send=0x" + TextUtil::LowerHex(q.sendAddress) +
				" sendSize=0x" + TextUtil::LowerHex(q.sendSize) + " recv=0x" + TextUtil::LowerHex(q.receiveAddress) + " recvSize=0x" + TextUtil::LowerHex(q.receiveSize));
		return result;
	}

	// ---- libsd ----

	std::span<const uint32_t> LibSdService::sids() const { return kLibSdSids; }
	std::span<const std::string_view> LibSdService::moduleNames() const { return kLibSdModules; }

	RpcResult LibSdService::handleRpc(const RpcRequest& q)
	{
		if (q.sid != kLibSdSids[0])
			return {};
		// The host is given the two EE ranges as address and size pairs. No data is written to the
		// receive buffer here.
		m_host.soundRpc(q.sid, q.function, {q.sendAddress, q.sendSize}, {q.receiveAddress, q.receiveSize});
		return answered(q);
	}
} // namespace kw2x::iop::detail
