#pragma once
// The register images of one drawing context and their derived data.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

#include <string>

class GSDrawingContext
{
public:
	// Register images, in this order (Reset and the context copies rely on it).
	GIFRegXYOFFSET XYOFFSET;
	GIFRegTEX0 TEX0;
	GIFRegTEX1 TEX1;
	GIFRegCLAMP CLAMP;
	GIFRegMIPTBP1 MIPTBP1;
	GIFRegMIPTBP2 MIPTBP2;
	GIFRegSCISSOR SCISSOR;
	GIFRegALPHA ALPHA;
	GIFRegTEST TEST;
	GIFRegFBA FBA;
	GIFRegFRAME FRAME;
	GIFRegZBUF ZBUF;

	// Derived data.
	GSRect scissorRect = {}; // pixels, (SCAX0, SCAY0, SCAX1 + 1, SCAY1 + 1)
	s32 scissorFixed[4] = {}; // 1/16 pixel, widened by half a pixel
	u32 offsetVector[4] = {}; // OFX, OFY, OFX, OFY
	GSOffset frameOffset;
	GSOffset zOffset;
	const GSPixelOffsetFZ* pixelOffset = nullptr;

	static constexpr int RegisterCount = 12;

	void Reset();
	void UpdateScissor();
	GIFRegTEX0 GetSizeAdjustedTEX0(const float uv[4], bool linear, bool mipmap) const;
	void Dump(const std::string& path) const;
};
