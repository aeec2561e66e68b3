#pragma once
// Waiting for a point on the steady clock: a sleep to shortly before it, then
// a spin, so presents land on time without burning a core for the whole wait.

#include <cstdint>

int64_t qvgsSteadyNs();
// Sleeps (clock_nanosleep) until 2 ms before targetNs, then spins with PAUSE.
void qvgsWaitUntil(int64_t targetNs);
void qvgsSleepNs(int64_t ns);
