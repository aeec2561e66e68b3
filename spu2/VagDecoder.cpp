/*
 * Turns a VAG file into PCM: it checks the header, then rebuilds 28 samples from each block by
 * adding a scaled 4-bit residual to a prediction from the last two outputs. That history runs on
 * across blocks, so they must be decoded in order. A refused header leaves both outputs untouched.
 */
#include "spu2/VagDecoder.h"
#include "common/ByteOrder.h"

#include <algorithm>

namespace
{
	constexpr uint32_t kHeaderBytes = 48;
	constexpr uint32_t kBlockBytes = 16;
	constexpr uint32_t kMagic = 0x56414770; // "VAGp"

	struct Predictor
	{
		int32_t a;
		int32_t b;
	};
	constexpr Predictor kPredictors[5] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

	uint32_t be32(const uint8_t* p)
	{
		return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
	}
} // namespace

bool decodeVagAdpcm(const uint8_t* data, uint32_t size, std::vector<int16_t>& samples, uint32_t& sampleRate)
{
	if (!data || size < kHeaderBytes)
		return false;
	if (be32(data) != kMagic && ByteOrder::ReadLE32(data) != kMagic)
		return false;
	sampleRate = be32(data + 16);
	if (sampleRate == 0)
		sampleRate = 44100;
	// Bytes to blocks, rounded up: 17 bytes count as 2 blocks.
	const uint32_t declared = (be32(data + 12) + 15) >> 4;
	// Room for the blocks present, not for what the size field claims.
	const uint32_t present = (size - kHeaderBytes) / kBlockBytes;
	const uint32_t blocks = std::min(declared, present);
	samples.clear();
	samples.reserve(static_cast<size_t>(blocks) * 28);

	int32_t s1 = 0, s2 = 0;
	for (uint32_t i = 0; i < blocks; ++i)
	{
		const uint8_t* block = data + kHeaderBytes + static_cast<size_t>(i) * kBlockBytes;
		const uint8_t h = block[0];
		int32_t shift = h & 0x0F;
		if (shift > 12)
			shift = 9;
		// Filter numbers 5 to 7 have no table entry and use no prediction.
		const Predictor p = (h & 0x70) <= 0x40 ? kPredictors[(h >> 4) & 7] : kPredictors[0];
		for (int j = 0; j < 28; ++j)
		{
			const uint8_t byte = block[2 + j / 2];
			const int32_t nibble = (j & 1) ? byte >> 4 : byte & 0x0F;
			// Sign-extends the nibble, so 15 becomes -1 and 8 becomes -8; at shift 0, -8 scales to
			// -32768.
			int32_t x = static_cast<int32_t>(static_cast<uint32_t>((nibble ^ 8) - 8) << (12 - shift));
			// The division truncates towards zero: 6032 / 64 gives 94, but -5968 / 64 gives -93.
			x += (p.a * s1 + p.b * s2 + 32) / 64;
			x = std::clamp(x, -32768, 32767);
			samples.push_back(static_cast<int16_t>(x));
			s2 = s1;
			s1 = x;
		}
	}
	return true;
}
