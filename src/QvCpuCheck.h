#pragma once
// The processor check that runs before anything else in the process. Its
// translation unit is built without SSE3 and later, and it calls nothing but
// the kernel, since the C library is not initialised yet.

#include <cstddef>
#include <cstdint>

extern "C" void qvEntryCpuCheck(int argc, char** argv, char** envp);

// Fills buffer with the missing features' names; true when none is missing.
bool qvProbeCpuFeatures(wchar_t* buffer, size_t capacity);
// The same for given CPUID results (leaf 0 EAX, leaf 1 ECX and EDX).
bool qvProbeCpuFeaturesFrom(uint32_t maxLeaf, uint32_t ecx, uint32_t edx, wchar_t* buffer, size_t capacity);
// Bounded append: at most capacity - 1 characters and a terminator.
void qvWideAppend(wchar_t* buffer, size_t capacity, const wchar_t* text);
// Writes one line to "brontal.log" beside the executable.
void qvWriteCpuCheckLog(const wchar_t* line);
// Whether the environment forces the failure (QV_CPUCHECK_FAIL is exactly "1").
bool qvCpuCheckForced(char** envp);
