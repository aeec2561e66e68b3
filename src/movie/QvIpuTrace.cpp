// Logging wrappers around the game's movie and stream functions, switched on
// by QV_IPU_TRACE. A slot holds a plain function, so wrapper k knows its
// record only by being wrapper k.

#include "src/movie/QvMovieHooks.h"

#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/R5900Context.h"
#include "src/patches/QvPatchHooks.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace
{
	// One limit for the records, the stream counters and the wrappers, because the same index k
	// selects from all three.
	constexpr size_t kMaxRecords = 32;
	constexpr uint64_t kEveryCallUpTo = 40;
	constexpr int kWordStreamRead = 43;
	constexpr int kWordFileReadAsync = 44;
	constexpr int kWordFilePoll = 45;

	struct BuiltIn
	{
		const char* name;
		int word;
	};
	constexpr std::array<BuiltIn, 9> kBuiltIns = {{{"movieOpen", 36}, {"stOpen", 42}, {"stRead", 43},
		{"fileReadAsync", 44}, {"filePoll", 45}, {"feed", 39}, {"inputEnd", 38}, {"audioFull", 40},
		{"audioFeed", 41}}};

	struct TraceRecord
	{
		uint32_t address;
		const char* name;
		RecompiledFunction wrapped;
		uint64_t calls;
	};

	// Bytes read from the stream a record last saw. lastReported starts at a value no ordinary
	// total has, so a stream that is empty from the start is still reported once, with total 0.
	struct StreamCounters
	{
		uint32_t lastStream = 0;
		uint32_t total = 0;
		uint32_t lastReported = 0xFFFFFFFF;
	};

	// The full capacity is reserved up front, so adding a record never moves the others, and the
	// reference traceCall holds across the wrapped call stays valid.
	std::vector<TraceRecord>& records()
	{
		static std::vector<TraceRecord> table = [] {
			std::vector<TraceRecord> t;
			t.reserve(kMaxRecords);
			return t;
		}();
		return table;
	}
	// A deque leaves its elements in place when it grows, so the c_str pointers kept in the
	// records stay good. Short strings in a vector would move with it.
	std::deque<std::string> g_names;
	std::array<StreamCounters, kMaxRecords> g_streams{};

	void traceCall(size_t k, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		TraceRecord& rec = records()[k];
		const uint64_t n = ++rec.calls;
		// Logs the first 40 calls, then only those whose number is a power of two: 64, 128, 256
		// and so on. n & (n - 1) clears the lowest set bit, which leaves 0 just for powers of two.
		const bool due = n <= kEveryCallUpTo || (n & (n - 1)) == 0;
		// Arguments are read before the call because the wrapped function may overwrite these
		// registers.
		const uint32_t a0 = qvLow(ctx, GPR_A0), a1 = qvLow(ctx, GPR_A1), a2 = qvLow(ctx, GPR_A2),
					   a3 = qvLow(ctx, GPR_A3), ra = qvLow(ctx, GPR_RA);
		char suffix[160] = "";
		if (rec.address == qvWord(kWordFileReadAsync) || rec.address == qvWord(kWordFilePoll))
		{
			const uint32_t dev = qvGuestRead32(rdram, a0 + 8);
			const uint32_t vt = qvGuestRead32(rdram, dev + 4);
			std::snprintf(suffix, sizeof(suffix), " dev=0x%x vt=0x%x +28=0x%x +38=0x%x h=0x%x", dev, vt,
				qvGuestRead32(rdram, vt + 0x28), qvGuestRead32(rdram, vt + 0x38), qvGuestRead32(rdram, a0 + 12));
		}
		rec.wrapped(rdram, ctx, runtime);
		const uint32_t v0 = qvLow(ctx, GPR_V0);
		if (rec.address == qvWord(kWordStreamRead))
		{
			StreamCounters& s = g_streams[k];
			if (a0 != s.lastStream)
			{
				s.lastStream = a0;
				s.lastReported = 0xFFFFFFFF;
				s.total = 0;
			}
			// Signed, so that a negative result adds nothing to the byte total.
			const int32_t r = static_cast<int32_t>(v0);
			if (r > 0)
				s.total += static_cast<uint32_t>(r);
			// Repeated empty reads at the same total are reported once; new bytes arm the report
			// again.
			if (r == 0 && s.total != s.lastReported)
			{
				s.lastReported = s.total;
				Log::WarningPrintf("[ipu-trace] stream 0x%x returned 0 after 0x%x bytes\n", a0, s.total);
			}
		}
		if (due)
			Log::WarningPrintf("[ipu-trace] %s#%llu(a0=0x%x a1=0x%x a2=0x%x a3=0x%x) %s v0=0x%x ra=0x%x%s\n", rec.name,
				static_cast<unsigned long long>(n), a0, a1, a2, a3, ctx->pc == ra ? "->" : "(yield)", v0, ra, suffix);
	}

	template <size_t K>
	void qvIpuTraceWrapper(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		traceCall(K, rdram, ctx, runtime);
	}

	template <size_t... K>
	constexpr std::array<RecompiledFunction, sizeof...(K)> makeWrappers(std::index_sequence<K...>)
	{
		return {&qvIpuTraceWrapper<K>...};
	}
	constexpr std::array<RecompiledFunction, kMaxRecords> kWrappers = makeWrappers(std::make_index_sequence<kMaxRecords>{});
} // namespace

void qvIpuTraceInstall(KW2Runtime* rt)
{
	const auto value = envsw::value("QV_IPU_TRACE");
	if (!value || value->empty())
		return;
	struct Entry
	{
		uint32_t address;
		const char* name;
	};
	std::vector<Entry> list;
	// The built-in functions come first, so they take the slots ahead of addresses from the
	// variable when the table fills up.
	for (const BuiltIn& b : kBuiltIns)
		list.push_back({qvWord(b.word), b.name});
	const char* p = value->c_str();
	while (*p)
	{
		// Numbers are hexadecimal, separated by commas or blanks. "1,2f0040" yields 1, which adds
		// no address, then 0x2f0040, which does. Text that is no number ends the list.
		char* end = nullptr;
		const unsigned long x = std::strtoul(p, &end, 16);
		if (end == p)
			break;
		if (x > 1)
			list.push_back({static_cast<uint32_t>(x), nullptr});
		p = end;
		if (*p == ',')
			++p;
	}
	auto& table = records();
	for (const Entry& e : list)
	{
		if (table.size() >= kMaxRecords)
			break;
		if (!hasRecompiledFunction(rt, e.address))
			continue;
		const char* name = e.name;
		if (!name)
		{
			char buf[16];
			std::snprintf(buf, sizeof(buf), "0x%x", e.address);
			name = g_names.emplace_back(buf).c_str();
		}
		// The record is stored before the wrapper goes in, since wrapper k reads record k as soon
		// as it is called. After the push the new index is size - 1.
		table.push_back({e.address, name, lookupRecompiledFunction(rt, e.address), 0});
		replaceRecompiledFunction(rt, e.address, kWrappers[table.size() - 1]);
	}
	Log::WarningPrintf("[ipu-trace] tracing %zu functions\n", table.size());
}

void qvIpuTraceResetForTesting()
{
	// clear() keeps the capacity, so the guarantee that records do not move outlives a reset.
	records().clear();
	g_streams.fill(StreamCounters{});
}

size_t qvIpuTraceRecordCount() { return records().size(); }
