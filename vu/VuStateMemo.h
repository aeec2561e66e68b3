#pragma once
// Remembers, per VU1 micro-memory content, which cached program each start
// PC ran, so a return to contents seen before restores the quick lookups
// without comparing micro memory again.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct MicroProgram;

struct MicroMemoryKey
{
	uint64_t first = 0, second = 0;
	bool operator==(const MicroMemoryKey&) const = default;
};

MicroMemoryKey hashMicroMemory(const uint8_t* micro16k);
MicroMemoryKey hashMicroMemoryScalar(const uint8_t* micro16k);
MicroMemoryKey hashMicroMemoryAes(const uint8_t* micro16k);
bool hashMicroMemoryUsesAes();

struct VuStateMemoCounters
{
	uint64_t codeChanges = 0, tableRestored = 0, stale = 0, newState = 0, entriesRestored = 0, verifyBad = 0,
			 costTicks = 0;
	uint64_t entries = 0;
};

class VuStateMemo
{
public:
	VuStateMemo();
	bool enabled() const { return m_enabled; }
	void setEnabled(bool on, bool verify);
	// VU1 micro memory changed.
	void step();
	void clear();
	VuStateMemoCounters counters() const;

private:
	struct MemoEntry
	{
		std::vector<std::pair<uint16_t, MicroProgram*>> table;
		uint64_t cursor = 0;
		std::vector<uint8_t> snapshot;
	};
	struct KeyHash
	{
		size_t operator()(const MicroMemoryKey& k) const { return k.first ^ (k.second * 0x9E3779B97F4A7C15ull); }
	};
	bool m_enabled;
	bool m_verify;
	std::unordered_map<MicroMemoryKey, std::unique_ptr<MemoEntry>, KeyHash> m_states;
	MemoEntry* m_current = nullptr;
	uint64_t m_currentCursor = 0;
	uint32_t m_currentProgramCount = 0;
	VuStateMemoCounters m_counters;
};

VuStateMemo& vuStateMemo();
