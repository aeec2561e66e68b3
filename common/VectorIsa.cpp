#include "common/VectorIsa.h"
#include "common/TextUtil.h"

#include "common/EnvironmentSwitches.h"

#include <cpuid.h>
#include <string_view>

namespace
{
	uint64_t ReadXcr0()
	{
		uint32_t lo = 0, hi = 0;
		asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		return (static_cast<uint64_t>(hi) << 32) | lo;
	}

	struct OverrideName
	{
		const char* name;
		int level;
	};
	constexpr OverrideName kOverrideNames[] = {{"avx512f", 2}, {"avx2", 2}, {"avx", 1}, {"sse4", 0}};
} // namespace

VectorIsaFeatures VectorIsaFeaturesFrom(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0)
{
	constexpr uint32_t kAvx2 = 1u << 5, kBmi1 = 1u << 3, kBmi2 = 1u << 8, kFma = 1u << 12;
	VectorIsaFeatures f;
	const bool avx = (ecx1 & (1u << 28)) && (ecx1 & (1u << 27)) && (xcr0 & 0x6) == 0x6;
	// FMA works on the AVX registers: no use without the system saving them.
	f.fma3 = avx && (ecx1 & kFma);
	f.bmi1 = maxLeaf >= 7 && (ebx7 & kBmi1);
	f.bmi2 = maxLeaf >= 7 && (ebx7 & kBmi2);
	// Everything the level-2 objects are compiled with (-mavx2 -mfma -mbmi -mbmi2).
	const bool avx2 = avx && f.fma3 && f.bmi1 && f.bmi2 && maxLeaf >= 7 && (ebx7 & kAvx2);
	f.level = avx2 ? 2 : (avx ? 1 : 0);
	return f;
}

VectorIsaFeatures HostVectorIsaFeatures()
{
	unsigned int a = 0, b = 0, c = 0, d = 0;
	__cpuid(0, a, b, c, d);
	const uint32_t maxLeaf = a;
	__cpuid(1, a, b, c, d);
	const uint32_t ecx1 = c;
	uint32_t ebx7 = 0;
	if (maxLeaf >= 7)
	{
		__cpuid_count(7, 0, a, b, c, d);
		ebx7 = b;
	}
	// XGETBV exists only when the OS enabled it (OSXSAVE).
	const uint64_t xcr0 = (ecx1 & (1u << 27)) ? ReadXcr0() : 0;
	return VectorIsaFeaturesFrom(maxLeaf, ecx1, ebx7, xcr0);
}

int LowerVectorIsaLevel(int detected, const std::optional<std::string>& overrideValue)
{
	if (!overrideValue)
		return detected;
	for (const OverrideName& n : kOverrideNames)
	{
		// A build the processor cannot run would die on its first instruction.
		if (TextUtil::EqualNoCase(*overrideValue, n.name))
			return n.level < detected ? n.level : detected;
	}
	return detected;
}

int DetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0,
	const std::optional<std::string>& overrideValue)
{
	return LowerVectorIsaLevel(VectorIsaFeaturesFrom(maxLeaf, ecx1, ebx7, xcr0).level, overrideValue);
}

int DetectVectorIsaLevel()
{
	return LowerVectorIsaLevel(HostVectorIsaFeatures().level, envsw::value("OVERRIDE_VECTOR_ISA"));
}
