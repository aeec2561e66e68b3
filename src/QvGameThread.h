#pragma once
// The game thread and the event-pump probe.

#include "src/QvRuntimeLink.h"

#include <atomic>
#include <vector>

struct QvGameThreadStart
{
	QvRuntimeLink* runtime = nullptr;
	std::atomic<bool>* stopFlag = nullptr;
};

// Takes ownership of the start record.
void qvGameThreadMain(QvGameThreadStart* start);

std::atomic<bool>& qvPumpProbeStop();
void qvPumpProbeThreadMain();
void qvPumpProbeLoop();
// Prints a latency summary and empties the list when it has 100 samples or more.
void qvPumpProbeReport(std::vector<double>& samples);
// The probe's event carries the steady-clock time of posting, in nanoseconds.
uint64_t qvPumpProbeNowNs();
