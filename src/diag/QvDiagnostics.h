#pragma once
// The developer tools: each stays off unless an environment variable (or
// "--sample") turns it on. Messages go to standard error.

#include "runtime/RecompiledFunction.h"

#include <cstdint>
#include <string>
#include <vector>

struct QvAddrs;

// Seconds since the process started, on the steady clock.
double qvSecondsSinceStart();

// Timeline hooks on six game functions (QvAddrs words 27, 31, 32, 28, 29, 30).
void qvInstallTimelineHooks(KW2Runtime* runtime);

// Stack sampler: every interval seconds, the stacks of the other threads.
void qvStartStackSampler(int intervalSeconds, int depth, const std::string& output);

// Sampling profiler over [start, start + duration) seconds.
void qvStartProfiler(double startSeconds, double durationSeconds, const std::string& output);
// QV_PROFILE's "start,duration", with the defaults 0 and 20.
void qvParseProfileSetting(const std::string& text, double* start, double* duration);

// Parity log: one CSV row per frame.
void qvParityLogFrame(uint8_t* rdram);

// Memory pokes, peeks, teleports, listings and kill-all, once per frame.
void qvDebugTick(uint8_t* rdram);
uint32_t qvFindPlayerObject(uint8_t* rdram);
void qvKillAll(uint8_t* rdram);
void qvScanActors(uint8_t* rdram, double t);

// Watches and the crash filter.
void qvListWatchTick(uint8_t* rdram);
void qvVecWatchTick(uint8_t* rdram, double t);
void qvVecHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvInstallCrashTrace();
// With the crash filter on, gives the calling thread an alternate signal
// stack, so that the filter can report a stack overflow there.
void qvInstallThreadSignalStack();

// Developer function hooks.
void qvInstallDebugHooks(KW2Runtime* runtime);
void qvReturnZeroHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

// Tests replace the address table the tools read and the debug clock.
void qvDiagSetAddrsForTesting(const QvAddrs* addrs);
void qvDiagSetClockForTesting(double (*clock)());
// Forgets every parsed setting and list, so a test can set new variables.
void qvDiagResetForTesting();
