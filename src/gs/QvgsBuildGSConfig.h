#pragma once
// The renderer options the GS thread makes of the port's settings record.

#include "src/gs/QvgsConfig.h"

#include "GS/Util/GSConfig.h"

// smaaPass: the device draws SMAA in its FXAA pass (the device a Direct3D 11 choice opens).
GSOptions qvgsBuildGSConfig(const QvgsConfig& config, bool smaaPass);
