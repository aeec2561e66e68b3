#pragma once
// Incremental MD5 (RFC 1321). The shader and pipeline caches key on it.

#include <cstdint>

class MD5Digest
{
public:
	MD5Digest();

	void Reset();
	void Update(const void* data, uint32_t length);
	// Writes the 16-byte digest. The state is not reset.
	void Final(uint8_t out[16]);

private:
	static void Transform(uint32_t state[4], const uint8_t block[64]);

	uint32_t m_state[4];
	uint32_t m_bits[2];
	uint8_t m_buffer[64];
};
