#pragma once
// Decodes a whole VAG sound file (48-byte big-endian header, then 16-byte
// ADPCM blocks) to signed 16-bit mono samples for the host sound player. Its
// rounding differs from the SPU2 mixer's own decoder on purpose.

#include <cstdint>
#include <vector>

// True when the header was accepted, also when the data ends before the
// declared size (decoding stops after the last whole block).
bool decodeVagAdpcm(const uint8_t* data, uint32_t size, std::vector<int16_t>& samples, uint32_t& sampleRate);
