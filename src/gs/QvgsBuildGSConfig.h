#pragma once
// The renderer options the GS thread makes of the port's settings record.

#include "src/gs/QvgsConfig.h"

#include "GS/GSConfig.h"

GSOptions qvgsBuildGSConfig(const QvgsConfig& config);
