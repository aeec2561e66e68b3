#include "common/VectorIsa.h"
#include "common/TextUtil.h"

#include "common/EnvironmentSwitches.h"

#include <cctype>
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
} // namespace

int DetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0,
	const std::optional<std::string>& overrideValue)
{
	constexpr uint32_t kAvx2 = 1u << 5, kBmi1 = 1u << 3, kBmi2 = 1u << 8, kFma = 1u << 12;
	const bool avx = (ecx1 & (1u << 28)) && (ecx1 & (1u << 27)) && (xcr0 & 0x6) == 0x6;
	// Everything the level-2 objects are compiled with (-mavx2 -mfma -mbmi -mbmi2).
	const bool avx2 = avx && (ecx1 & kFma) && maxLeaf >= 7 &&
		(ebx7 & (kAvx2 | kBmi1 | kBmi2)) == (kAvx2 | kBmi1 | kBmi2);
	const int detected = avx2 ? 2 : (avx ? 1 : 0);
	int level = detected;
	if (overrideValue)
	{
		if (TextUtil::EqualNoCase(*overrideValue, "avx2") || TextUtil::EqualNoCase(*overrideValue, "avx512f"))
			level = 2;
		else if (TextUtil::EqualNoCase(*overrideValue, "avx"))
			level = 1;
		else if (TextUtil::EqualNoCase(*overrideValue, "sse4"))
			level = 0;
	}
	// A build the processor cannot run would die on its first instruction.
	return level < detected ? level : detected;
}

int DetectVectorIsaLevel()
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
	return DetectVectorIsaLevelFrom(maxLeaf, ecx1, ebx7, xcr0, envsw::value("OVERRIDE_VECTOR_ISA"));
}
