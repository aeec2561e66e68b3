#include "src/QvStaticInit.h"

#include "common/EnvironmentSwitches.h"
#include "src/QvText.h"
#include "src/QvUnavailable.h"

#include "runtime/sdk/GameOverrides.h"

#include <array>
#include <cpuid.h>

namespace
{
	int g_vectorIsaLevel = 0;

	// The CRC32 of the releases' boot executables is not known to this build;
	// 0 compares as "any", so name and entry point pick the release.
	constexpr std::array<GameOverrideDescriptor, 2> kWeaponDescriptors = {{
		{"Brontal TQRA-20517 weapons", "TQRA_205.17", 0x146F30, 0, &qvApplyWeaponOverridesUs},
		{"Brontal TQRE-31640 weapons", "TQRE_316.40", 0x146F10, 0, &qvApplyWeaponOverridesPal},
	}};
	constexpr std::array<GameOverrideDescriptor, 2> kGameDescriptors = {{
		{"Brontal TQRA-20517", "TQRA_205.17", 0x146F30, 0, &qvApplyGameOverridesUs},
		{"Brontal TQRE-31640", "TQRE_316.40", 0x146F10, 0, &qvApplyGameOverridesPal},
	}};

	uint64_t readXcr0()
	{
		uint32_t lo = 0, hi = 0;
		asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		return (static_cast<uint64_t>(hi) << 32) | lo;
	}
} // namespace

int qvDetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0,
	const std::optional<std::string>& overrideValue)
{
	const bool avx = (ecx1 & (1u << 28)) && (ecx1 & (1u << 27)) && (xcr0 & 0x6) == 0x6;
	const bool avx2 = avx && maxLeaf >= 7 && (ebx7 & (1u << 5));
	int level = avx2 ? 2 : (avx ? 1 : 0);
	if (overrideValue)
	{
		if (qvEqualsNoCase(*overrideValue, "avx2") || qvEqualsNoCase(*overrideValue, "avx512f"))
			level = 2;
		else if (qvEqualsNoCase(*overrideValue, "avx"))
			level = 1;
		else if (qvEqualsNoCase(*overrideValue, "sse4"))
			level = 0;
	}
	return level;
}

int qvDetectVectorIsaLevel()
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
	const uint64_t xcr0 = (ecx1 & (1u << 27)) ? readXcr0() : 0;
	return qvDetectVectorIsaLevelFrom(maxLeaf, ecx1, ebx7, xcr0, envsw::value("OVERRIDE_VECTOR_ISA"));
}

int qvVectorIsaLevel()
{
	return g_vectorIsaLevel;
}

const GameOverrideDescriptor& qvWeaponOverrideDescriptor(uint8_t region)
{
	return kWeaponDescriptors[region == 1 ? 1 : 0];
}

const GameOverrideDescriptor& qvGameOverrideDescriptor(uint8_t region)
{
	return kGameDescriptors[region == 1 ? 1 : 0];
}

void qvRunStaticInitialisers()
{
	// The US function-table fill comes first; it belongs to the translated code.
	qvRegisterUsFunctionTable();
	// The two weapons descriptors, then the two full ones (US before European):
	// the ELF loader applies matches in registration order.
	for (const GameOverrideDescriptor& d : kWeaponDescriptors)
		registerGameOverride(d);
	for (const GameOverrideDescriptor& d : kGameDescriptors)
		registerGameOverride(d);
	// The per-level families pick their entry points from this when created.
	g_vectorIsaLevel = qvDetectVectorIsaLevel();
}
