#pragma once
// The SMAA lookup tables, computed at build time by tools/smaatex: the area
// table (160 x 560, two bytes a texel) and the search table (64 x 16, one).

#include <cstdint>

extern const uint8_t qvgsSmaaAreaTex[179200];
extern const uint8_t qvgsSmaaSearchTex[1024];
