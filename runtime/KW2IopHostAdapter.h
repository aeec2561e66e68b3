#pragma once
// The runtime's side of the IOP host interface: EE memory, the EE heap and
// scratch rings, host files, memory cards, sound and the log, and the batch
// through which the IOP thread hands SIF commands and RPC completions to the
// EE thread.

#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopRpc.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class KW2Runtime;
struct R5900Context;

namespace kw2x::iop
{
	class IopCore;
}

class KW2IopHostAdapter : public kw2x::iop::IopHost
{
public:
	explicit KW2IopHostAdapter(KW2Runtime& runtime);
	~KW2IopHostAdapter() override;

	bool readEeMemory(uint32_t address, void* destination, uint64_t length) override;
	bool writeEeMemory(uint32_t address, const void* source, uint64_t length) override;
	bool zeroEeMemory(uint32_t address, uint64_t length) override;
	bool translateEeAddress(uint32_t address, uint32_t& offset) override;
	bool readIopMemory(uint32_t address, void* destination, uint64_t length) override;
	bool writeIopMemory(uint32_t address, const void* source, uint64_t length) override;
	bool zeroIopMemory(uint32_t address, uint64_t length) override;
	bool translateIopAddress(uint32_t address, uint32_t& physical) override;
	uint32_t allocEeScratch(int32_t kind) override;
	uint32_t allocEeHeap(uint32_t size, uint32_t alignment) override;
	void freeEeHeap(uint32_t address) override;
	void soundRpc(uint32_t sid, uint32_t function, kw2x::iop::EeBufferRef send, kw2x::iop::EeBufferRef receive) override;
	std::string hostRootForDevice(int32_t kind) override;
	std::string resolveHostPath(std::string_view guestPath) override;
	uint64_t openHostFile(std::string_view hostPath) override;
	bool hostFileSize(uint64_t handle, uint64_t& size) override;
	bool readHostFile(uint64_t handle, uint64_t offset, void* buffer, uint64_t length, uint64_t& bytesRead) override;
	void closeHostFile(uint64_t handle) override;
	int32_t memoryCardOperation(const kw2x::iop::McHostRequest& request) override;
	bool hasEeFunction(uint32_t address) override;
	bool callEeFunction(const uint32_t args[6], int32_t* result) override;
	bool sendSifCommandToEe(uint32_t commandId, const void* packet, uint64_t length) override;
	void log(int32_t level, std::string_view text) override;

	// Stores the flag; true also publishes the adapter (never withdrawn).
	void setThreaded(bool threaded);
	bool threaded() const { return m_threaded.load(std::memory_order_acquire); }
	void postToEe(std::function<void()> closure);
	void drainToEe();
	size_t pendingEeWork();

	std::recursive_mutex& callMutex() { return m_callMutex; }
	// The guest RAM the EE operations address from the calling thread.
	uint8_t* currentEeRam() { return eeRdram(); }

private:
	friend class IopHostCallScope;
	struct QueuedEeWork
	{
		uint32_t commandId = 0;
		std::vector<uint8_t> bytes;
		std::function<void()> closure;
	};
	struct HostFileEntry
	{
		std::FILE* stream = nullptr;
		uint64_t size = 0;
	};

	uint8_t* eeRdram();
	uint8_t* boundOrOwnRdram();
	void queue(QueuedEeWork work);

	KW2Runtime& m_runtime;
	std::atomic<bool> m_threaded{false};
	std::mutex m_batchMutex;
	std::vector<QueuedEeWork> m_batch;
	bool m_drainPosted = false;
	std::recursive_mutex m_callMutex;
	// Written under the call-scope mutex, read by the IOP thread too.
	std::atomic<R5900Context*> m_boundContext{nullptr};
	std::atomic<uint8_t*> m_boundRdram{nullptr};
	uint64_t m_boundToken = 0;
	uint64_t m_nextToken = 1;
	std::mutex m_fileMutex;
	std::unordered_map<uint64_t, HostFileEntry> m_files;
	uint64_t m_nextHandle = 1;
};

// Locks the adapter for one synchronous IOP call and binds a guest context
// and RAM base; the previous binding comes back when the scope ends.
class IopHostCallScope
{
public:
	IopHostCallScope(KW2IopHostAdapter* adapter, R5900Context* ctx, uint8_t* rdram);
	~IopHostCallScope();
	IopHostCallScope(const IopHostCallScope&) = delete;
	IopHostCallScope& operator=(const IopHostCallScope&) = delete;
	uint64_t token() const { return m_token; }

private:
	KW2IopHostAdapter* m_adapter;
	R5900Context* m_prevContext = nullptr;
	uint8_t* m_prevRdram = nullptr;
	uint64_t m_prevToken = 0;
	uint64_t m_token = 0;
};

// The adapter that the EE-thread drain and RPC submission use, or null.
KW2IopHostAdapter* publishedIopHostAdapter();
void drainIopHostAdapter();

// Offers a nowait RPC to the IOP thread; the completion then runs on the EE
// thread at the next drain. False (the completion dropped) when it cannot be
// offloaded: the caller makes the call synchronously.
bool kw2IopRpcSubmit(const kw2x::iop::RpcRequest& request, std::function<void(const kw2x::iop::RpcResult&)> completion);

// The two EE scratch rings' counters, shared with SifInitRpc's reset.
void resetEeScratchRings();
