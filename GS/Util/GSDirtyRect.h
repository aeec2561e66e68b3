#pragma once
// Rectangles of a render target written in a pixel format, converted when the
// target is read in another format.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

#include <vector>

class GSDirtyRect
{
public:
	GSRect rect = {0, 0, 0, 0};
	u32 psm = PSMCT32;
	u32 bw = 1;
	u32 rgba = 0xF;
	u32 requiresLinear = 0;

	GSDirtyRect() = default;
	GSDirtyRect(const GSRect& r, u32 psm, u32 bw, u32 rgba, bool requiresLinear);

	// psm is read from bits 20 to 25 of the word, as in TEX0 or FRAME.
	GSRect GetDirtyRect(u32 psmWord, bool align) const;
};

class GSDirtyRectList : public std::vector<GSDirtyRect>
{
public:
	GSRect GetDirtyRect(size_t i, u32 psmWord, const GSRect& clip, bool align) const;
	GSRect GetTotalRect(u32 psmWord, int width, int height) const;
	u32 GetDirtyChannels() const;
};

// 4-bit pixel access by nibble address.
inline u32 GSReadPixel4(const u8* buffer, u32 address)
{
	return (buffer[address >> 1] >> ((address & 1) << 2)) & 0x0F;
}

inline void GSWritePixel4(u8* buffer, u32 address, u32 value)
{
	u8& b = buffer[address >> 1];
	const int shift = (address & 1) << 2;
	b = static_cast<u8>((b & ~(0x0F << shift)) | ((value & 0x0F) << shift));
}
