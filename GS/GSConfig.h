#pragma once
// The GS options that the state machine reads, and the renderer type. The
// bridge fills GSConfig before it opens the GS and changes it only on the GS
// thread.

#include "GS/GSRegs.h"

#include <string>

enum class GSRendererType : u8
{
	DX11 = 3,
	Null = 11,
	OGL = 12,
	SW = 13,
	VK = 14,
	DX12 = 15,
	Metal = 17,
	Auto = 255,
};

enum class GSTextureFiltering : u8
{
	Nearest = 0,
	Forced = 1,
	PS2 = 2,
	Forced_But_Not_Sprite = 3,
};

struct GSOptions
{
	GSRendererType Renderer = GSRendererType::Auto;

	bool AutoFlushSW = true;
	u8 UserHacks_AutoFlushLevel = 0;
	// Depth adjustment of the vertex kick for 32-bit depth buffers: 0 none,
	// 1 drop bits 8 to 15, 2 clear the top byte.
	u8 UserHacks_Depth32Mode = 0;
	bool HWMipmap = false;
	// Installs the UV handlers that keep the packed-UV flag.
	bool UserHacks_TrackPackedUV = false;
	float UpscaleMultiplier = 1.0f;
	bool UserHacks_ReadTCOnClose = false;
	bool PCRTCAntiBlur = true;
	bool PCRTCOffsets = false; // display option bit 6
	bool PCRTCOverscan = false; // display option bit 7
	u8 InterlaceMode = 0; // 1 = off
	bool GPUPaletteConversion = false;
	bool UserHacks_DrawBuffering = false;
	bool UserHacks_NoTriangleGrouping = false;

	bool SaveInfo = false;
	bool SaveTransferImages = false;
	bool SaveDrawStats = false;
	bool DumpGSData = false; // dumping on at all
	s64 SaveN = 0; // first draw
	s64 SaveL = 5000; // draw count
	s64 SaveB = 0; // first frame
	s64 SaveNF = 1000000; // frame count
	s64 SaveBy = 1; // draw interval

	GSTextureFiltering TextureFiltering = GSTextureFiltering::PS2;
	std::string HWDumpDirectory;
	std::string SWDumpDirectory;

	bool ShouldDump(s64 drawNumber, s64 frameNumber) const;
};

extern GSOptions GSConfig;

// True unless the current renderer is the software renderer (the null
// renderer counts as hardware).
bool GSIsHardwareRenderer();
void GSSetRendererType(GSRendererType type);
GSRendererType GSGetRendererType();
