#pragma once
// The EFU's power series as it evaluates them: double terms from the C
// library's pow, the linear term a single product, the sum rounded to single
// at the end. Each file that includes this gets its own copy, built with its
// own floating-point options (both users turn off contraction and folding).

#include <cmath>

namespace vuefu
{
	static inline float atanSeries(float t)
	{
		const double u = t;
		double acc = std::pow(u, 3) * -0.33329856395721436 + static_cast<double>(t * 0.9999993443489075f);
		acc += std::pow(u, 5) * 0.19946536421775818;
		acc += std::pow(u, 7) * -0.1390853375196457;
		acc += std::pow(u, 9) * 0.0964200422167778;
		acc += std::pow(u, 11) * -0.055909886956214905;
		acc += std::pow(u, 13) * 0.021861229091882706;
		acc += std::pow(u, 15) * -0.004054057877510786;
		const float narrowed = static_cast<float>(acc);
		return narrowed + 0.7853981852531433f;
	}

	static inline float sinSeries(float t)
	{
		const double u = t;
		double acc = std::pow(u, 3) * -0.16666656732559204 + static_cast<double>(t * 1.0f);
		acc += std::pow(u, 5) * 0.008333025500178337;
		acc += std::pow(u, 7) * -0.00019807413627859205;
		acc += std::pow(u, 9) * 2.601886990305502e-06;
		return static_cast<float>(acc);
	}

	// e^t as the fourth power of a series for e^(t/4), before the reciprocal
	// EEXP takes of it.
	static inline float expFourthPower(float t)
	{
		const double u = t;
		const float linear = t * 0.24999868869781494f + 1.0f;
		double acc = std::pow(u, 3) * 0.002591371303424239 + (u * u * 0.03125758469104767 + static_cast<double>(linear));
		acc += std::pow(u, 4) * 0.00017156200192403048;
		acc += std::pow(u, 5) * 5.430199962574989e-06;
		acc += std::pow(u, 6) * 6.906000180606497e-07;
		const float v = static_cast<float>(acc);
		return static_cast<float>(std::pow(static_cast<double>(v), 4));
	}
} // namespace vuefu
