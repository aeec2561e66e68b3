#pragma once
// SMAA in the Direct3D 11 device's FXAA pass.

bool qvgsSetSmaa(bool on);
bool qvgsSmaaEnabled();
void qvgsSetSmaaThreshold(float value);
float qvgsSmaaThreshold();
// Whether the current device draws SMAA in its FXAA pass.
bool qvgsDeviceHasSmaaPass();
// Installs the replacement on the current device (Direct3D 11 only).
void qvgsInstallSmaaHook();
