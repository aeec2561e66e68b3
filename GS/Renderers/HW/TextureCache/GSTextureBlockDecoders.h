#pragma once
// Decoders of one 4x4 block of BC1, BC2, BC3 and BC7 data into RGBA8 texels
// (R in the lowest byte). They measure the alpha of compressed replacement
// textures; nothing is uploaded from them.

#include "GS/State/GSRegisterImages.h"

// Texel (c, r) goes to dst + (y + r) * pitch + (x + c) * 4. alpha_table gives
// each texel's alpha; the fourth colour of a three-colour block is
// transparent black, as the device samples it.
void DecompressBC1Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst, const u8 alpha_table[16]);
void DecompressBC2Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst);
void DecompressBC3Block(u32 x, u32 y, u32 pitch, const u8* block, u8* dst);
// Sixteen consecutive texels; false (and sixteen zero texels) for a block with no mode.
bool DecompressBC7Block(const u8* block, u32* dst);
