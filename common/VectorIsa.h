#pragma once
// The one vector-ISA detector, shared by every family built once per level
// and by the code generators that choose their encodings from it.

#include <cstdint>
#include <optional>
#include <string>

// What the processor and the system run, before any override.
struct VectorIsaFeatures
{
	int level = 0; // 0 sse4, 1 avx, 2 avx2 (with FMA, BMI1 and BMI2, which the level-2 builds also use)
	bool fma3 = false;
	bool bmi1 = false;
	bool bmi2 = false;
};
VectorIsaFeatures VectorIsaFeaturesFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint64_t xcr0);
VectorIsaFeatures HostVectorIsaFeatures();

// OVERRIDE_VECTOR_ISA's value (sse4, avx, avx2 or avx512f, any case) lowers the
// level, never raises it above what the processor runs; other values keep it.
int LowerVectorIsaLevel(int detected, const std::optional<std::string>& overrideValue);

int DetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint64_t xcr0,
	const std::optional<std::string>& overrideValue);
// The host's level with OVERRIDE_VECTOR_ISA applied.
int DetectVectorIsaLevel();
