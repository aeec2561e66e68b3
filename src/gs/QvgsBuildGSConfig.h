#pragma once
// The renderer options the GS thread makes of the port's settings record.

#include "src/gs/QvgsConfig.h"

#include "GS/Util/GSConfig.h"

// smaaPass: the device draws SMAA in its FXAA pass (Direct3D 11 only).
GSOptions qvgsBuildGSConfig(const QvgsConfig& config, bool smaaPass);
