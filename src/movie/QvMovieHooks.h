#pragma once
// Hooks on the game's movie player: pacing of its picture step by the movie
// clock, and the end of input for a disc stream that has run dry; the IPU
// call tracing beside them.

#include "runtime/RecompiledFunction.h"
#include "src/movie/QvIpuBridge.h"

#include <cstddef>
#include <cstdint>

class QvRuntimeLink;

void qvMovieHooksInstall(QvRuntimeLink* runtime);
void qvMovieHooksInstallFor(KW2Runtime* runtime);

void qvMoviePaceHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvMovieStreamStallHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvMovieInputEndHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

void qvIpuTraceInstall(KW2Runtime* runtime);

// For tests: the stall state, and the bridge's flag without an IPU start.
uint32_t qvMovieLastStalledStream();
int32_t qvMovieStallCount();
void qvMovieResetForTesting();
void qvIpuSetEnabledForTesting(bool enabled);
void qvIpuTraceResetForTesting();
size_t qvIpuTraceRecordCount();
