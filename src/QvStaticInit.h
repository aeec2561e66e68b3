#pragma once
// What runs before main, in one fixed order (QvStaticInitEntry.cpp holds the
// one initialiser of the executable that calls qvRunStaticInitialisers).

#include <cstdint>
#include <optional>
#include <string>

struct GameOverrideDescriptor;

// 0 sse4, 1 avx, 2 avx2.
int qvDetectVectorIsaLevelFrom(uint32_t maxLeaf, uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint64_t xcr0,
	const std::optional<std::string>& overrideValue);
int qvDetectVectorIsaLevel();
// The level detected before main, for the families built once per level.
int qvVectorIsaLevel();

const GameOverrideDescriptor& qvWeaponOverrideDescriptor(uint8_t region);
const GameOverrideDescriptor& qvGameOverrideDescriptor(uint8_t region);

void qvRunStaticInitialisers();
