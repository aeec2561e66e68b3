#pragma once
// The one vector-ISA detector, shared by every family built once per level.

#include <cstdint>
#include <optional>
#include <string>

// 0 sse4, 1 avx, 2 avx2 (with FMA, BMI1 and BMI2, which the level-2 builds
// also use). OVERRIDE_VECTOR_ISA can lower the level, never raise it above what
// the processor runs.
int DetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint64_t xcr0,
	const std::optional<std::string>& overrideValue);
int DetectVectorIsaLevel();
