/*
 * Carries requests from the emulated IOP to the EE and the host: memory on both sides, files,
 * memory card, sound and SIF commands. With threading on, SIF commands and closures collect in a
 * batch that one scheduler event announces, and drainToEe runs them in order; with it off,
 * commands are dispatched at once. kw2IopRpcSubmit goes the other way, queueing an RPC in the core
 * and bringing its completion back through the same batch. Both it and the drain hook find the
 * adapter through a global pointer, which setThreaded(true) publishes. IopHostCallScope binds the
 * RDRAM that the memory helpers prefer during a call.
 */
#include "runtime/KW2IopHostAdapter.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FileSystemCalls.h"
#include "runtime/FunctionTable.h"
#include "runtime/IopCore.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeKernelServices.h"
#include "runtime/kernel/EeKernelTypes.h"
#include "runtime/devices/McCard.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/SifCommands.h"
#include "common/LogLine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <iostream>

namespace
{
	// Null until setThreaded(true) runs. The release store pairs with the acquire load in
	// publishedIopHostAdapter, so a thread that sees the pointer also sees what was written before
	// it.
	std::atomic<KW2IopHostAdapter*> g_published{nullptr};
	// Counts allocations, not bytes; allocEeScratch reduces it to a slot number. Relaxed order is
	// enough because each caller just needs a different count.
	std::atomic<uint32_t> g_scratch64{0};
	std::atomic<uint32_t> g_scratch128{0};

	// Totals run from the first drain and are not cleared when a report is printed; windowStart
	// alone moves, to space the reports.
	struct DrainStats
	{
		uint64_t drains = 0, items = 0, largest = 0;
		std::chrono::steady_clock::time_point windowStart{};
		bool started = false;
	};

	bool drainStatsEnabled()
	{
		// Read once, on the first drain with work, so a later change of the switch has no effect.
		static const bool on = envsw::offUnlessSet("KW2X_IOP_THREAD_STATS");
		return on;
	}
} // namespace

KW2IopHostAdapter* publishedIopHostAdapter() { return g_published.load(std::memory_order_acquire); }

void drainIopHostAdapter()
{
	if (KW2IopHostAdapter* adapter = publishedIopHostAdapter())
		adapter->drainToEe();
}

// Restarts both rings at slot 0, so slots handed out earlier are handed out again and zeroed.
void resetEeScratchRings()
{
	g_scratch64.store(0, std::memory_order_relaxed);
	g_scratch128.store(0, std::memory_order_relaxed);
}

KW2IopHostAdapter::KW2IopHostAdapter(KW2Runtime& runtime) : m_runtime(runtime) {}

KW2IopHostAdapter::~KW2IopHostAdapter()
{
	KW2IopHostAdapter* self = this;
	// The exchange clears the pointer only if it still names this adapter; one published later by
	// another instance stays in place.
	g_published.compare_exchange_strong(self, nullptr);
	std::lock_guard<std::mutex> lock(m_fileMutex);
	for (auto& [handle, entry] : m_files)
		if (entry.stream)
			std::fclose(entry.stream);
	m_files.clear();
}

uint8_t* KW2IopHostAdapter::eeRdram()
{
	// The binding belongs to the EE caller's IopHostCallScope, so the IOP thread, which can run
	// alongside that call, skips it and uses the runtime's RDRAM.
	if (!kw2x::iop::IopCore::isIopThread())
		if (uint8_t* bound = m_boundRdram.load(std::memory_order_acquire))
			return bound;
	return m_runtime.memory.rdram();
}

// Unlike eeRdram, this takes the binding on whichever thread asks.
uint8_t* KW2IopHostAdapter::boundOrOwnRdram()
{
	uint8_t* bound = m_boundRdram.load(std::memory_order_acquire);
	return bound ? bound : m_runtime.memory.rdram();
}

bool KW2IopHostAdapter::readEeMemory(uint32_t address, void* destination, uint64_t length)
{
	// A null destination passes only with length 0. The address must still map even then, so an
	// empty read also tells whether the address is usable.
	if (!destination && length)
		return false;
	const uint8_t* p = kw2x::sif::eeHostRange(eeRdram(), address, length);
	if (!p)
		return false;
	if (length)
		std::memcpy(destination, p, length);
	return true;
}

bool KW2IopHostAdapter::writeEeMemory(uint32_t address, const void* source, uint64_t length)
{
	if (!source && length)
		return false;
	uint8_t* p = kw2x::sif::eeHostRange(eeRdram(), address, length);
	if (!p)
		return false;
	if (length)
		std::memcpy(p, source, length);
	return true;
}

bool KW2IopHostAdapter::zeroEeMemory(uint32_t address, uint64_t length)
{
	uint8_t* p = kw2x::sif::eeHostRange(eeRdram(), address, length);
	if (!p)
		return false;
	if (length)
		std::memset(p, 0, length);
	return true;
}

bool KW2IopHostAdapter::translateEeAddress(uint32_t address, uint32_t& offset)
{
	// An RDRAM offset only: the scratchpad has none.
	offset = 0;
	const kw2_stubs::GuestPlace place = kw2_stubs::mapGuestAddress(address);
	if (!m_runtime.memory.rdram() || place.region != kw2_stubs::GuestRegion::Rdram)
		return false;
	offset = place.offset;
	return true;
}

bool KW2IopHostAdapter::readIopMemory(uint32_t address, void* destination, uint64_t length)
{
	return m_runtime.iopCore && m_runtime.iopCore->readIopMemory(address, destination, length);
}

bool KW2IopHostAdapter::writeIopMemory(uint32_t address, const void* source, uint64_t length)
{
	return m_runtime.iopCore && m_runtime.iopCore->writeIopMemory(address, source, length);
}

bool KW2IopHostAdapter::zeroIopMemory(uint32_t address, uint64_t length)
{
	return m_runtime.iopCore && m_runtime.iopCore->zeroIopMemory(address, length);
}

bool KW2IopHostAdapter::translateIopAddress(uint32_t address, uint32_t& physical)
{
	physical = 0;
	// Length 0 asks about the address alone, not about a range after it.
	if (!m_runtime.iopCore || !m_runtime.iopCore->isValidIopAddress(address, 0))
		return false;
	// Drops the top three segment bits, so an accepted 0x80001000 and 0xa0001000 both give
	// 0x00001000.
	physical = address & 0x1fffffffu;
	return true;
}

// Hands out slots from a ring with no free: the 1024th following request of the same kind gets the
// same slot again (the 512th for 128-byte slots), so a caller must be done with it by then.
uint32_t KW2IopHostAdapter::allocEeScratch(int32_t kind)
{
	uint8_t* rdram = boundOrOwnRdram();
	if (!rdram)
		return 0;
	uint32_t address = 0, size = 0;
	if (kind == 1)
	{
		// Count 1025 gives slot 1, address 0x1f00040. The 1024 slots of 64 bytes end exactly at
		// 0x1f10000, where the other ring begins. Both slot counts are powers of two, so the
		// 32-bit counter wraps without a jump in the sequence.
		address = 0x1f00000 + (g_scratch64.fetch_add(1, std::memory_order_relaxed) % 1024) * 64;
		size = 64;
	}
	else
	{
		address = 0x1f10000 + (g_scratch128.fetch_add(1, std::memory_order_relaxed) % 512) * 128;
		size = 128;
	}
	if (uint8_t* p = kw2x::sif::eeHostRange(rdram, address, size))
		std::memset(p, 0, size);
	return address;
}

uint32_t KW2IopHostAdapter::allocEeHeap(uint32_t size, uint32_t alignment) { return m_runtime.guestMalloc(size, alignment); }
void KW2IopHostAdapter::freeEeHeap(uint32_t address) { m_runtime.guestFree(address); }

void KW2IopHostAdapter::soundRpc(uint32_t sid, uint32_t function, kw2x::iop::EeBufferRef send, kw2x::iop::EeBufferRef receive)
{
	uint8_t* rdram = eeRdram();
	// Address 0 means no buffer, and a range that does not map also arrives as null.
	uint8_t* s = send.address ? kw2x::sif::eeHostRange(rdram, send.address, send.size) : nullptr;
	uint8_t* r = receive.address ? kw2x::sif::eeHostRange(rdram, receive.address, receive.size) : nullptr;
	m_runtime.hostAudio.onSoundRpc(sid, function, s, send.size, r, receive.size);
}

std::string KW2IopHostAdapter::hostRootForDevice(int32_t kind)
{
	const RuntimePaths& p = runtimePaths();
	switch (kind)
	{
	case 1: return p.cdRoot.string();
	case 2: return p.cdImage.string();
	case 3: return p.hostRoot.string();
	case 4: return p.memoryCardRoot.string();
	default: return p.elfDirectory.string();
	}
}

std::string KW2IopHostAdapter::resolveHostPath(std::string_view guestPath)
{
	std::filesystem::path host;
	// An empty result means no translation; openHostFile turns that into handle 0.
	if (!kw2x::iop::translateGuestPathToHost(guestPath, currentGuestDeviceRoots(), host))
		return {};
	return host.string();
}

uint64_t KW2IopHostAdapter::openHostFile(std::string_view hostPath)
{
	if (hostPath.empty())
		return 0;
	const std::filesystem::path path{std::string(hostPath)};
	std::error_code ec;
	if (std::filesystem::is_directory(path, ec))
		return 0;
	const uintmax_t size = std::filesystem::file_size(path, ec);
	if (ec)
		return 0;
	std::FILE* stream = std::fopen(path.c_str(), "rb");
	if (!stream)
		return 0;
	std::lock_guard<std::mutex> lock(m_fileMutex);
	uint64_t handle = m_nextHandle++;
	// Handle 0 is the failure value, so it is skipped, as is any handle still open after the
	// counter wraps.
	while (handle == 0 || m_files.count(handle))
		handle = m_nextHandle++;
	m_files[handle] = {stream, static_cast<uint64_t>(size)};
	return handle;
}

bool KW2IopHostAdapter::hostFileSize(uint64_t handle, uint64_t& size)
{
	std::lock_guard<std::mutex> lock(m_fileMutex);
	const auto it = m_files.find(handle);
	if (it == m_files.end() || !it->second.stream)
	{
		size = 0;
		return false;
	}
	// This is the size recorded at open; later growth of the file does not show.
	size = it->second.size;
	return true;
}

bool KW2IopHostAdapter::readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length, uint64_t& bytesRead)
{
	bytesRead = 0;
	if (!buffer && length)
		return false;
	// The lock spans seek and read, because both use the stream's one position and closeHostFile
	// must not remove the entry in between.
	std::lock_guard<std::mutex> lock(m_fileMutex);
	const auto it = m_files.find(handle);
	// The offset becomes a signed off_t, so larger values would turn negative.
	if (it == m_files.end() || !it->second.stream || offset > static_cast<uint64_t>(INT64_MAX))
		return false;
	std::FILE* f = it->second.stream;
	if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
		return false;
	if (length == 0)
		return true;
	bytesRead = std::fread(buffer, 1, length, f);
	// A short read at the end of the file is a success: 64 bytes asked at offset 90 of a 100-byte
	// file give bytesRead 10 and true. Only a stream error fails, and it is cleared so that the
	// next read is judged afresh.
	if (bytesRead < length && std::ferror(f))
	{
		std::clearerr(f);
		return false;
	}
	return true;
}

void KW2IopHostAdapter::closeHostFile(uint64_t handle)
{
	std::FILE* stream = nullptr;
	{
		std::lock_guard<std::mutex> lock(m_fileMutex);
		const auto it = m_files.find(handle);
		if (it == m_files.end())
			return;
		stream = it->second.stream;
		// Once erased under the lock, no reader can find the stream, so it can be closed after the
		// lock is released.
		m_files.erase(it);
	}
	if (stream)
		std::fclose(stream);
}

int32_t KW2IopHostAdapter::memoryCardOperation(const kw2x::iop::McHostRequest& request)
{
	uint32_t words[5];
	// words[0] selects the command; words 1 to 5 are its arguments.
	for (int i = 0; i < 5; ++i)
		words[i] = static_cast<uint32_t>(request.words[1 + i]);
	// The card library's own result of this command, not the context's v0.
	return mcRunIopRequest(boundOrOwnRdram(), request.words[0], words);
}

bool KW2IopHostAdapter::hasEeFunction(uint32_t address) { return hasRecompiledFunction(&m_runtime, address); }

bool KW2IopHostAdapter::callEeFunction(const uint32_t*, int32_t* result)
{
	if (result)
		*result = 0;
	return false;
}

// Unthreaded, the result is that of the dispatch. Threaded, true means only that the command was
// queued.
bool KW2IopHostAdapter::sendSifCommandToEe(uint32_t commandId, const void* packet, uint64_t length)
{
	if (!threaded())
		return kw2_stubs::dispatchSifCommand(boundOrOwnRdram(), &m_runtime, commandId, packet, length);
	if (!packet || length < 16 || length > 112)
		return false;
	QueuedEeWork work;
	work.commandId = commandId;
	// Copied because the command is dispatched later, when the caller's packet may be gone.
	work.bytes.assign(static_cast<const uint8_t*>(packet), static_cast<const uint8_t*>(packet) + length);
	queue(std::move(work));
	return true;
}

void KW2IopHostAdapter::log(int32_t level, std::string_view text)
{
	const char* tag = level == 2 ? "[kw2xIOP:warning]" : level == 3 ? "[kw2xIOP:error]" : "[kw2xIOP]";
	Log::Line(LOGLEVEL_WARNING) << tag << ' ' << text;
}

void KW2IopHostAdapter::setThreaded(bool threaded)
{
	// Switching threading off leaves the adapter published and the hook installed, so queued work
	// can still be drained.
	m_threaded.store(threaded, std::memory_order_release);
	if (threaded)
	{
		g_published.store(this, std::memory_order_release);
		eeKernelServices().drainIopHostAdapter = &drainIopHostAdapter;
	}
}

void KW2IopHostAdapter::queue(QueuedEeWork work)
{
	bool post = false;
	{
		std::lock_guard<std::mutex> lock(m_batchMutex);
		m_batch.push_back(std::move(work));
		// Only the first item of a batch posts an event: three items queued before a drain cause
		// one event, and that drain takes all three.
		post = !m_drainPosted;
		m_drainPosted = true;
	}
	if (post)
	{
		EeEvent event;
		event.kind = EeEventKind::HostWork;
		event.a = EeHostWorkIop;
		event.b = 0;
		m_runtime.postSchedulerEvent(event);
	}
}

void KW2IopHostAdapter::postToEe(std::function<void()> closure)
{
	QueuedEeWork work;
	work.closure = std::move(closure);
	queue(std::move(work));
}

size_t KW2IopHostAdapter::pendingEeWork()
{
	std::lock_guard<std::mutex> lock(m_batchMutex);
	return m_batch.size();
}

void KW2IopHostAdapter::drainToEe()
{
	std::vector<QueuedEeWork> batch;
	{
		std::lock_guard<std::mutex> lock(m_batchMutex);
		batch.swap(m_batch);
		// Cleared in the same locked step as the swap. Otherwise an item added in between would
		// miss this batch and post no event, and would wait until something else caused a drain.
		m_drainPosted = false;
	}
	if (batch.empty())
		return;
	if (drainStatsEnabled())
	{
		static DrainStats stats;
		const auto now = std::chrono::steady_clock::now();
		if (!stats.started)
		{
			stats.started = true;
			stats.windowStart = now;
		}
		++stats.drains;
		stats.items += batch.size();
		stats.largest = std::max<uint64_t>(stats.largest, batch.size());
		if (now - stats.windowStart >= std::chrono::seconds(5))
		{
			Log::WarningPrintf("[iop-thread] EE drains %llu, SIF commands %llu, max batch %llu\n",
				static_cast<unsigned long long>(stats.drains), static_cast<unsigned long long>(stats.items),
				static_cast<unsigned long long>(stats.largest));
			stats.windowStart = now;
		}
	}
	uint8_t* rdram = m_runtime.memory.rdram();
	// Runs without the lock, so a closure may queue more work; that lands in a new batch with its
	// own event.
	for (QueuedEeWork& work : batch)
	{
		// An item without a closure is a SIF command.
		if (work.closure)
			work.closure();
		else
			kw2_stubs::dispatchSifCommand(rdram, &m_runtime, work.commandId, work.bytes.data(), work.bytes.size());
	}
}

IopHostCallScope::IopHostCallScope(KW2IopHostAdapter* adapter, R5900Context* ctx, uint8_t* rdram) : m_adapter(adapter)
{
	if (!m_adapter)
		return;
	// Held until the destructor, so the binding cannot be replaced by another thread's scope
	// during the call. The previous values are saved only after locking, and put back before
	// unlocking.
	m_adapter->m_callMutex.lock();
	m_prevContext = m_adapter->m_boundContext;
	m_prevRdram = m_adapter->m_boundRdram;
	m_prevToken = m_adapter->m_boundToken;
	m_token = m_adapter->m_nextToken++;
	// Token 0 is skipped when the counter wraps.
	if (m_token == 0)
		m_token = m_adapter->m_nextToken++;
	m_adapter->m_boundContext = ctx;
	m_adapter->m_boundRdram = rdram;
	m_adapter->m_boundToken = m_token;
}

IopHostCallScope::~IopHostCallScope()
{
	if (!m_adapter)
		return;
	m_adapter->m_boundContext = m_prevContext;
	m_adapter->m_boundRdram = m_prevRdram;
	m_adapter->m_boundToken = m_prevToken;
	m_adapter->m_callMutex.unlock();
}

// False means nothing was queued and the completion will not run, so the caller still has to make
// the call itself.
bool kw2IopRpcSubmit(const kw2x::iop::RpcRequest& request, std::function<void(const kw2x::iop::RpcResult&)> completion)
{
	kw2x::iop::IopCore* core = kw2x::iop::rpcSubmitCore();
	KW2IopHostAdapter* adapter = publishedIopHostAdapter();
	if (!core || !adapter || !completion)
		return false;
	if (!core->canOffloadRpc(request.sid))
		return false;
	kw2x::iop::QueuedRpc entry;
	entry.request = request;
	if (request.sendSize)
	{
		// The guest chooses the size: only a range that lies in its memory is
		// worth a copy, so the check comes before the allocation. The server's
		// buffer lies in IOP RAM, which bounds what the IOP side can take.
		const uint8_t* src = kw2x::sif::eeHostRange(adapter->currentEeRam(), request.sendAddress, request.sendSize);
		if (!src)
			return false;
		const uint32_t copied = std::min<uint32_t>(request.sendSize, kw2x::iop::detail::kIopRamSize);
		try
		{
			entry.sendBytes.assign(src, src + copied);
		}
		catch (const std::bad_alloc&)
		{
			return false; // the call then runs synchronously, without a copy
		}
	}
	// The core calls this with the result, and it only posts: the caller's completion runs later,
	// in drainToEe. The adapter is held by plain pointer and must outlive the queued call.
	entry.completion = [adapter, completion = std::move(completion)](kw2x::iop::RpcResult result) {
		adapter->postToEe([completion, result] { completion(result); });
	};
	return core->enqueueRpc(std::move(entry));
}
