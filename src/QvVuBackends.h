#pragma once
// The choice of what runs each vector unit's micro programs, and the
// callbacks through which the runtime reaches the port's VU layer.

#include <cstdint>
#include <string>

class QvRuntimeLink;
class KW2Runtime;
struct R5900Context;

bool qvSelectVuBackends(std::string* error);
void qvSetVuRuntime(QvRuntimeLink* runtime);
// The runtime the XGKICK packets go to (tests hand one over directly).
void qvSetVuKw2Runtime(KW2Runtime* runtime);

void qvRunVu1Program(uint32_t start, uint32_t top, uint32_t itop, uint32_t fbrst, uint64_t generation, uint32_t* vpuStat);
void qvContinueVu1Program(uint32_t top, uint32_t itop, uint32_t fbrst, uint64_t generation, uint32_t* vpuStat);
void qvVu0MicroCall(R5900Context* ctx, uint32_t start, uint64_t generation);
void qvSubmitXgkickPacket(void* user, const uint8_t* data, uint32_t size);

// What the last qvSelectVuBackends chose.
struct QvVuChoice
{
	bool qvvuInitialised = false;
	bool vu1Hooked = false; // VU1 reaches the VU layer
	bool vu0Hooked = false;
	bool vu1Recompiler = false;
	bool vu0Recompiler = false;
	int vu0Clamp = 0; // as printed
};
QvVuChoice qvVuChoice();

// The VU0 paths and diagnostics.
void qvVu0ChecksInit();
bool qvVu0InstrumentedCallsOn();
uint32_t qvVu0VerifyInterval();
bool qvVu0DirectMode();
void qvVu0DirectCall(R5900Context* ctx, uint32_t start);
void qvVu0VerifiedCall(R5900Context* ctx, uint32_t start);
void qvVu0SnapshotCall(R5900Context* ctx, uint32_t start);
void qvVu0InstrumentedCall(R5900Context* ctx, uint32_t start);
uint32_t& qvVu0CallCount();
uint64_t qvVu0VerifyMismatches();
void qvVu1TrackProgram(uint32_t start);
// Counters of the VU1 micro-memory generations seen (statistics).
uint64_t& qvVuMpgGenerations();
bool qvVuStatsEnabled();
// How many more new VU1 programs the statistics describe.
int32_t& qvVuStatsDiff();
