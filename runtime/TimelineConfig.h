#pragma once
// Timeline recording set up by the run loop from QV_TIMELINE, QV_TL_START
// and QV_TL_END.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct TimelineConfig
{
	static constexpr uint64_t kCapacity = 8388608; // records
	static constexpr uint64_t kRecordBytes = 24;

	std::string path; // at most 511 characters
	int64_t startNs = 0; // absolute steady-clock times
	int64_t endNs = 0;
	std::unique_ptr<uint8_t[]> records;
	std::atomic<bool> recording{false};
};
TimelineConfig& timelineConfig();
// Reads the switches and allocates the buffer; true when recording is on.
bool setupTimelineConfig();
