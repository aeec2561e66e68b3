#pragma once
// The 16-byte constants compiled VU code reads from one block, addressed by
// their offsets from its start.

#include <cstdint>

struct MicroVuConstants
{
	struct alignas(16) Vector
	{
		uint32_t w[4];
	};
	Vector absMask;      // 0x7FFFFFFF
	Vector signMask;     // 0x80000000
	Vector maxFloat;     // 0x7F7FFFFF, the largest finite
	Vector exponentMask; // 0x7F800000
	Vector one;          // 1.0
	Vector half;         // 0.5
	Vector below2p127;   // the word below 2^127
	Vector laneReverse;  // bytes 3, 2, 1, 0 of each word: w first
	Vector int32MaxAsFloat; // 0x4EFFFFFF, the float below 2^31
	// The fixed-point scales of FTOI4/12/15 and ITOF4/12/15, in that order.
	Vector ftoi[3];
	Vector itof[3];
};

extern const MicroVuConstants kMicroVuConstants;
