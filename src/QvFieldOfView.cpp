/*
 * Scales each half-angle's tangent by 16:9, giving about 87.1 and 72.7 degrees.
 */
#include "src/QvFieldOfView.h"

#include <cmath>

float qvDefaultWorldFov()
{
	return 2.0f * std::atan(std::tan(0.49087384f) * 1.7777778f) * (180.0f / 3.1415927f);
}

float qvDefaultWeaponFov()
{
	return 2.0f * std::atan(std::tan(0.3926991f) * 1.7777778f) * (180.0f / 3.1415927f);
}
