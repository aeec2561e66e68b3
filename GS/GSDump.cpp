// The running GS dump's packet writer.

#include "GS/GSDump.h"

void GSDumpBase::Transfer(int index, const u8* mem, size_t size)
{
	if (size == 0)
		return;
	AppendRawData(static_cast<u8>(0));
	AppendRawData(static_cast<u8>(index));
	const u32 n = static_cast<u32>(size);
	AppendRawData(&n, sizeof(n));
	AppendRawData(mem, size);
}
