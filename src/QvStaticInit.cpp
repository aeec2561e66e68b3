#include "src/QvStaticInit.h"

#include "common/VectorIsa.h"
#include "src/QvShellCalls.h"

#include "runtime/sdk/GameOverrides.h"

#include <array>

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
} // namespace

int qvDetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0,
	const std::optional<std::string>& overrideValue)
{
	return DetectVectorIsaLevelFrom(maxLeaf, ecx1, ebx7, xcr0, overrideValue);
}

int qvDetectVectorIsaLevel()
{
	return DetectVectorIsaLevel();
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
