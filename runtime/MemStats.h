#pragma once
// Counts of slow-path guest memory accesses, printed every 10 seconds when
// QV_MEMSTATS is on.

#include <cstdint>

// QV_MEMSTATS, read during static initialisation.
bool memStatsEnabled();
void recordGuestMemAccess(uint32_t address, bool store, uint32_t size);
const char* classifyGuestAddress(uint32_t address);
void reportMemStats();
// The count recorded for one access key (tests and diagnostics).
uint64_t memStatsCount(uint32_t address, bool store, uint32_t size);
