#pragma once
// Waiting for a point on the steady clock: a sleep to shortly before it, then
// a spin, so presents land on time without burning a core for the whole wait.
// Closing the GS thread ends every wait at once, so that no pacing setting
// can hold up shutdown.

#include <cstdint>

int64_t qvgsSteadyNs();
// Sleeps until 2 ms before targetNs, then spins with PAUSE.
void qvgsWaitUntil(int64_t targetNs);
void qvgsSleepNs(int64_t ns);

// From now until qvgsAllowWaits, every wait returns at once.
void qvgsInterruptWaits();
void qvgsAllowWaits();

// The pacing switches, bounded to what a run can use.
struct QvgsPacingSwitches
{
	double fakeFifoHz = 0.0;      // 0: off
	double presentFps = 0.0;      // 0: off
	int64_t presentSleepUs = 0;   // 0: off
	long stallEvery = 0;          // 0: off
	long stallMs = 0;
};
QvgsPacingSwitches qvgsBoundPacingSwitches(double fakeFifoHz, double presentFps, int64_t presentSleepUs,
	long stallEvery, long stallMs);
