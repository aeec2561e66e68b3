/*
 * Turns the two coefficient scans and the sample clamp into finished lookup arrays while
 * compiling. ToStorageOrder passes the row and the column of a raster position through Permute, so
 * a decoder can store a coefficient straight where the transform expects it. The clip array holds
 * the clamp result for a sample shifted up by 384.
 */
#include "ipu/IpuTables.h"

namespace
{
	// The standard's scans as raster positions (row * 8 + column).
	constexpr std::array<uint8_t, 64> kZigzagRaster = {
		0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
		12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
		35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
		58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
	constexpr std::array<uint8_t, 64> kAlternateRaster = {
		0, 8, 16, 24, 1, 9, 2, 10, 17, 25, 32, 40, 48, 56, 57, 49,
		41, 33, 26, 18, 3, 11, 4, 12, 19, 27, 34, 42, 50, 58, 35, 43,
		51, 59, 20, 28, 5, 13, 6, 14, 21, 29, 36, 44, 52, 60, 37, 45,
		53, 61, 22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

	// The transform's storage order keeps frequencies 0, 2, 4, 6, 1, 3, 5, 7.
	constexpr uint8_t Permute(uint8_t x)
	{
		// Halves an even frequency and puts an odd one four places higher: 6 gives 3, and 3 gives
		// 1 + 4 = 5.
		return static_cast<uint8_t>((x >> 1) | ((x & 1) << 2));
	}

	constexpr std::array<uint8_t, 64> ToStorageOrder(const std::array<uint8_t, 64>& raster)
	{
		std::array<uint8_t, 64> s{};
		for (int k = 0; k < 64; k++)
			s[k] = static_cast<uint8_t>(8 * Permute(raster[k] >> 3) + Permute(raster[k] & 7));
		return s;
	}

	constexpr std::array<uint8_t, 1024> BuildClip()
	{
		std::array<uint8_t, 1024> c{};
		for (int i = 0; i < 1024; i++)
		{
			// Index 0 stands for sample -384 and index 1023 for 639.
			const int x = i - 384;
			c[i] = static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
		}
		return c;
	}
} // namespace

const std::array<int32_t, 32> kIpuNonLinearQuantiserScale = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22,
	24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
const std::array<uint8_t, 64> kIpuZigzagScan = ToStorageOrder(kZigzagRaster);
const std::array<uint8_t, 64> kIpuAlternateScan = ToStorageOrder(kAlternateRaster);
const std::array<uint8_t, 1024> kIpuSampleClip = BuildClip();
