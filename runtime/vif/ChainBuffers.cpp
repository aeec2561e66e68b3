/*
 * Recycles the byte buffers that hold copied DMA chains and, when verification is on, checks
 * whether their source memory changed before release. A caller takes a buffer with
 * acquireChainBuffer, fills it, may register its segments with recordChainForVerify, and hands it
 * back through releaseChainBuffer, which compares first and pools the storage second. The pool and
 * the verify registry are separate singletons, each with its own mutex, while the size hints are
 * atomics read and written without a lock.
 */
#include "runtime/vif/ChainBuffers.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace
{
	constexpr size_t kPoolLimit = 8;
	constexpr size_t kMinPooled = 4096;
	constexpr size_t kMaxPooled = 0x10000000;
	constexpr int64_t kReportNs = 10'000'000'000LL;
	constexpr const char* kTagNames[8] = {"refe0", "cnt1", "next2", "ref3", "refs4", "call5", "ret6", "end7"};

	chainbuf::Switches& switchStore()
	{
		static chainbuf::Switches s{envsw::onUnlessZero("KW2X_CHAIN_POOL"), envsw::offUnlessSet("KW2X_CHAIN_VERIFY")};
		return s;
	}

	int64_t steadyNanos()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
	}

	struct ChainBufferPool
	{
		std::mutex lock;
		std::vector<std::vector<uint8_t>> buffers;
		std::atomic<uint64_t> hints[3] = {};
	};
	ChainBufferPool& pool()
	{
		static ChainBufferPool p;
		return p;
	}

	// Two channel bases have a hint of their own and any other base shares slot 0, so the chain
	// sizes of one of the two do not steer the reservation of the other.
	size_t hintSlot(uint32_t channelBase)
	{
		switch (channelBase)
		{
			case 0x10009000: return 1;
			case 0x1000A000: return 2;
			default: return 0;
		}
	}

	struct VerifyEntry
	{
		std::vector<ChainSegment> segments;
		int64_t recorded = 0;
	};

	struct ChainVerifyRegistry
	{
		ChainVerifyRegistry() : entries(8)
		{
			entries.max_load_factor(1.0f);
			lastReport = steadyNanos();
		}
		std::mutex lock;
		std::unordered_map<uint64_t, VerifyEntry> entries;
		chainbuf::VerifyStats stats;
		double latencySum = 0;
		double latencyMax = 0;
		int64_t lastReport = 0;
	};
	ChainVerifyRegistry& registry()
	{
		static ChainVerifyRegistry r;
		return r;
	}
	// Constructed before main, as the registry's report clock starts then.
	[[maybe_unused]] ChainVerifyRegistry& g_registryAtStart = registry();
} // namespace

namespace chainbuf
{
	const Switches& switches() { return switchStore(); }
	void overrideSwitches(const Switches& s) { switchStore() = s; }

	size_t pooledBuffers()
	{
		std::lock_guard<std::mutex> lock(pool().lock);
		return pool().buffers.size();
	}

	void clearPool()
	{
		std::lock_guard<std::mutex> lock(pool().lock);
		pool().buffers.clear();
		// With the hints at zero, the next acquire on a channel reserves just the 4096-byte
		// minimum.
		for (auto& h : pool().hints)
			h = 0;
	}

	VerifyStats verifyStats()
	{
		std::lock_guard<std::mutex> lock(registry().lock);
		return registry().stats;
	}

	// Entries not yet verified are dropped too, so releasing their buffers later finds no record
	// and counts no job.
	void resetVerify()
	{
		ChainVerifyRegistry& r = registry();
		std::lock_guard<std::mutex> lock(r.lock);
		r.entries.clear();
		r.stats = VerifyStats{};
		r.latencySum = r.latencyMax = 0;
		r.lastReport = steadyNanos();
	}
} // namespace chainbuf

// Picks the pooled buffer with the largest capacity and replaces it if it is still too small for
// the expected chain. The result is empty, and with the pool switched off it has no reserved
// storage either.
std::vector<uint8_t> acquireChainBuffer(uint32_t channelBase)
{
	std::vector<uint8_t> buffer;
	ChainBufferPool& p = pool();
	if (chainbuf::switches().pool)
	{
		std::lock_guard<std::mutex> lock(p.lock);
		if (!p.buffers.empty())
		{
			size_t best = 0;
			for (size_t i = 1; i < p.buffers.size(); i++)
				if (p.buffers[i].capacity() > p.buffers[best].capacity())
					best = i;
			buffer = std::move(p.buffers[best]);
			// The last element fills the gap, so removal moves one vector at most; the test keeps
			// a vector from being moved onto itself.
			if (best != p.buffers.size() - 1)
				p.buffers[best] = std::move(p.buffers.back());
			p.buffers.pop_back();
		}
	}
	else
		return buffer;
	buffer.clear();
	const uint64_t hint = p.hints[hintSlot(channelBase)].load(std::memory_order_relaxed);
	// The last chain size plus an eighth plus 4096: a hint of 80000 asks for 80000 + 10000 + 4096
	// = 94096 bytes. A hint of 0 asks for 4096, which is still large enough to be pooled on
	// release.
	const uint64_t wanted = hint + hint / 8 + 4096;
	if (buffer.capacity() < wanted)
	{
		// This allocation happens after the pool lock is given up, so a large reservation does not
		// hold up other threads. The undersized storage is freed when fresh goes out of scope.
		std::vector<uint8_t> fresh;
		fresh.reserve(wanted);
		buffer.swap(fresh);
	}
	return buffer;
}

void releaseChainBuffer(std::vector<uint8_t>&& buffer)
{
	// Verification has to come first, because it needs the buffer's bytes and its address; after
	// clear() and the return to the pool, another thread could be refilling both. It runs with the
	// pool switched off as well.
	if (chainbuf::switches().verify && !buffer.empty())
		verifyChainBuffer(buffer.data());
	if (!chainbuf::switches().pool)
		return;
	const size_t capacity = buffer.capacity();
	if (capacity < kMinPooled || capacity > kMaxPooled)
		return;
	buffer.clear();
	ChainBufferPool& p = pool();
	std::lock_guard<std::mutex> lock(p.lock);
	// When the pool is full the vector stays with the caller, cleared but still owning its
	// storage.
	if (p.buffers.size() < kPoolLimit)
		p.buffers.push_back(std::move(buffer));
}

void setDmaChainSource(uint32_t channelBase, uint64_t bytesCollected)
{
	// The latest size replaces the previous one, even when it is smaller. Relaxed order is enough,
	// as the number stands alone and publishes no other data.
	pool().hints[hintSlot(channelBase)].store(bytesCollected, std::memory_order_relaxed);
}

bool chainVerifyEnabled() { return chainbuf::switches().verify; }

void recordChainForVerify(const std::vector<uint8_t>& buffer, std::vector<ChainSegment>&& segments)
{
	if (buffer.empty())
		return;
	ChainVerifyRegistry& r = registry();
	VerifyEntry entry{std::move(segments), steadyNanos()};
	std::lock_guard<std::mutex> lock(r.lock);
	// The key is the address of the vector's storage. Moving the vector keeps that address, but
	// growing it before release would lose the record. A second record for the same address
	// replaces the first.
	r.entries[reinterpret_cast<uint64_t>(buffer.data())] = std::move(entry);
}

// Takes the entry out under the lock, compares without it, then locks again to merge the totals,
// so long comparisons do not block threads that record chains. A buffer without a record is
// ignored.
void verifyChainBuffer(const uint8_t* data)
{
	ChainVerifyRegistry& r = registry();
	VerifyEntry entry;
	{
		std::lock_guard<std::mutex> lock(r.lock);
		auto it = r.entries.find(reinterpret_cast<uint64_t>(data));
		if (it == r.entries.end())
			return;
		entry = std::move(it->second);
		r.entries.erase(it);
	}
	const int64_t now = steadyNanos();
	chainbuf::VerifyStats add;
	bool changed = false;
	for (const ChainSegment& s : entry.segments)
	{
		const uint32_t id = s.tag & 7;
		add.segments[id]++;
		add.bytes[id] += s.length;
		// One differing byte marks the whole segment: a change in a 64-byte segment adds 64 to
		// changedBytes. A segment with no source is counted but not compared.
		if (s.source && std::memcmp(s.source, data + s.offset, s.length) != 0)
		{
			add.changedSegments[id]++;
			add.changedBytes[id] += s.length;
			changed = true;
		}
	}
	std::lock_guard<std::mutex> lock(r.lock);
	chainbuf::VerifyStats& st = r.stats;
	st.jobs++;
	if (changed)
		st.jobsWithChange++;
	const double latency = static_cast<double>(now - entry.recorded) / 1e6;
	r.latencySum += latency;
	r.latencyMax = std::max(r.latencyMax, latency);
	for (int id = 0; id < 8; id++)
	{
		st.segments[id] += add.segments[id];
		st.changedSegments[id] += add.changedSegments[id];
		st.bytes[id] += add.bytes[id];
		st.changedBytes[id] += add.changedBytes[id];
	}
	// The interval is tested only when a job is verified, so a quiet stretch prints nothing. After
	// a report the totals restart, and verifyStats then covers the time since that report.
	if (now - r.lastReport <= kReportNs)
		return;
	Log::WarningPrintf("[chainverify] jobs=%llu jobsWithChange=%llu kick->done latency avg=%.2fms max=%.2fms\n",
		static_cast<unsigned long long>(st.jobs), static_cast<unsigned long long>(st.jobsWithChange),
		st.jobs ? r.latencySum / static_cast<double>(st.jobs) : 0.0, r.latencyMax);
	for (int id = 0; id < 8; id++)
	{
		if (!st.segments[id])
			continue;
		Log::WarningPrintf("[chainverify]   %-6s segs=%llu changed=%llu bytes=%llu changedBytes=%llu\n", kTagNames[id],
			static_cast<unsigned long long>(st.segments[id]), static_cast<unsigned long long>(st.changedSegments[id]),
			static_cast<unsigned long long>(st.bytes[id]), static_cast<unsigned long long>(st.changedBytes[id]));
	}
	std::fflush(stderr);
	st = chainbuf::VerifyStats{};
	r.latencySum = r.latencyMax = 0;
	r.lastReport = now;
}
