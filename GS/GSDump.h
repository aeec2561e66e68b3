#pragma once
// The running GS dump: every consumed GIF packet is appended to it.

#include "GS/GSRegs.h"

#include <cstddef>

class GSDumpBase
{
public:
	virtual ~GSDumpBase() = default;

	// Appends one transfer packet: type byte 0, path byte, u32 size, the bytes.
	void Transfer(int index, const u8* mem, size_t size);

protected:
	virtual void AppendRawData(const void* data, size_t size) = 0;
	void AppendRawData(u8 v) { AppendRawData(&v, 1); }
};
