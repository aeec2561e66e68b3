#pragma once
// The renderer options the GS thread makes of the port's settings record.

#include "src/gs/QvgsConfig.h"

#include "GS/Util/GSConfig.h"

// smaaPass: the device draws SMAA in its FXAA pass (the device a Direct3D 11 choice opens).
// cpuDevice: the device draws on the processor; the values the program picked
// give way to the cheapest picture.
GSOptions qvgsBuildGSConfig(const QvgsConfig& config, bool smaaPass, bool cpuDevice = false);
