/*
 * Computes MD5 over data fed in pieces of any size. Update counts the bits, runs Transform on each
 * full 64-byte block and keeps the remainder in m_buffer; Final adds the padding and the length
 * and writes the state out. Final leaves the padded state behind, so Reset must come before the
 * next message.
 */
#include "common/MD5Digest.h"
#include "common/ByteOrder.h"

#include <array>
#include <cstring>

namespace
{
	constexpr std::array<uint32_t, 64> kSine = {{
		0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
		0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
		0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
		0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
		0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
		0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
		0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
		0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
	}};

	// Per round, the four rotations used in turn.
	constexpr std::array<std::array<uint32_t, 4>, 4> kShifts = {{
		{{7, 12, 17, 22}},
		{{5, 9, 14, 20}},
		{{4, 11, 16, 23}},
		{{6, 10, 15, 21}},
	}};

	inline uint32_t Rotl(uint32_t x, uint32_t n)
	{
		// n must lie between 1 and 31, as a shift by 32 is undefined; kShifts holds 4 to 23.
		return (x << n) | (x >> (32 - n));
	}
} // namespace

MD5Digest::MD5Digest()
{
	Reset();
}

void MD5Digest::Reset()
{
	m_state[0] = 0x67452301;
	m_state[1] = 0xefcdab89;
	m_state[2] = 0x98badcfe;
	m_state[3] = 0x10325476;
	m_bits[0] = 0;
	m_bits[1] = 0;
	std::memset(m_buffer, 0, sizeof(m_buffer));
}

void MD5Digest::Update(const void* data, uint32_t length)
{
	const uint8_t* in = static_cast<const uint8_t*>(data);
	// Bytes waiting in the buffer, taken from the bit count, so this must be read before the count
	// is advanced.
	uint32_t used = (m_bits[0] >> 3) & 63;

	const uint32_t low = m_bits[0] + (length << 3);
	// A sum smaller than before means the low word wrapped, so one is carried. The three bits that
	// length << 3 pushes out are added to the high word through length >> 29.
	if (low < m_bits[0])
		m_bits[1]++;
	m_bits[0] = low;
	m_bits[1] += length >> 29;

	if (used)
	{
		const uint32_t room = 64 - used;
		if (length < room)
		{
			std::memcpy(m_buffer + used, in, length);
			return;
		}
		std::memcpy(m_buffer + used, in, room);
		Transform(m_state, m_buffer);
		in += room;
		length -= room;
	}
	while (length >= 64)
	{
		Transform(m_state, in);
		in += 64;
		length -= 64;
	}
	std::memcpy(m_buffer, in, length);
}

void MD5Digest::Final(uint8_t out[16])
{
	uint8_t lengthBytes[8];
	ByteOrder::WriteLE32(lengthBytes, m_bits[0]);
	ByteOrder::WriteLE32(lengthBytes + 4, m_bits[1]);

	uint32_t used = (m_bits[0] >> 3) & 63;
	m_buffer[used++] = 0x80;
	// The last 8 bytes of the block hold the length. With 55 bytes waiting, the marker makes 56
	// and all fits; with 60 it makes 61, so this block is zero-filled and a further one carries
	// the length.
	if (used > 56)
	{
		std::memset(m_buffer + used, 0, 64 - used);
		Transform(m_state, m_buffer);
		used = 0;
	}
	std::memset(m_buffer + used, 0, 56 - used);
	std::memcpy(m_buffer + 56, lengthBytes, 8);
	Transform(m_state, m_buffer);

	for (int i = 0; i < 4; i++)
		ByteOrder::WriteLE32(out + i * 4, m_state[i]);
}

void MD5Digest::Transform(uint32_t state[4], const uint8_t block[64])
{
	uint32_t x[16];
	for (int i = 0; i < 16; i++)
		x[i] = ByteOrder::ReadLE32(block + i * 4);

	uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
	for (uint32_t i = 0; i < 64; i++)
	{
		const uint32_t round = i >> 4;
		uint32_t f, g;
		switch (round)
		{
			case 0:
				f = (b & c) | (~b & d);
				g = i;
				break;
			case 1:
				f = (d & b) | (~d & c);
				// g picks the message word for the step: i = 17 gives 86 & 15 = 6. Each round
				// visits all 16 words in its own order.
				g = (5 * i + 1) & 15;
				break;
			case 2:
				f = b ^ c ^ d;
				g = (3 * i + 5) & 15;
				break;
			default:
				f = c ^ (b | ~d);
				g = (7 * i) & 15;
				break;
		}
		// The old d is saved because the shuffle overwrites it before it becomes the new a.
		const uint32_t t = d;
		d = c;
		c = b;
		b = b + Rotl(a + f + kSine[i] + x[g], kShifts[round][i & 3]);
		a = t;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
}
