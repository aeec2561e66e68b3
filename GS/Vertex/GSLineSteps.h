#pragma once

#include <cstdint>

// How the GS steps a line (pixel units, offsets taken off): the pixels along
// its major axis that it covers, and the minor axis's error term at the first
// of them, which each step then moves by G.
struct GSLineSteps
{
	int i0 = 0, iE = 0;           // first and last pixel along the major axis
	int32_t R = 0, H = 0, G = 0;  // the error term's range, half range and step
	int32_t n = 0, E = 0;         // the first pixel's minor coordinate and error term
	float f = 0.0f;               // the first pixel's distance from the start, along the major axis
	bool empty = true;            // true when the line covers no pixel
};

// d_major and d_minor are the line's deltas along its axes as the caller
// computed them; s is +1 or -1, the major axis's direction.
GSLineSteps GSStartLineSteps(float x0, float y0, float x1, float y1, float d_major, float d_minor, bool x_major, int s);
