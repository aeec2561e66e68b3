#pragma once
// The GS options that the renderer subsystems read, and the renderer type.
// The GS thread builds GSConfig before it opens the GS and changes it only on
// that thread.

#include "GS/State/GSRegisterImages.h"

#include <optional>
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
	AsGameAsks = 2, // bilinear where the game asks for it
	Forced_But_Not_Sprite = 3,
};

struct GSOptions
{
	GSRendererType Renderer = GSRendererType::Auto;

	bool VSyncEnable = false;
	// Compared by the restart test; nothing sets it here.
	bool RestartOption = false;
	// Allows the Vulkan device's vertex-shader resource (index) buffer.
	bool DeviceOptionBit = false;
	u8 DeviceSelector = 0xFF;
	u8 DeviceOption2 = 1;
	// Optional boolean for the swap chain: negative is unset.
	s8 SwapChainOption = -1;
	float FramerateNTSC = 59.94f;
	float FrameratePAL = 50.0f;
	float ScalePercent = 100.0f;
	bool CasEnable = false;
	// 0..4: the filtered downsample's mode.
	u8 DownsampleMode = 0;
	// 0 off; otherwise upscaled targets read as palettes or textures are
	// brought to native scale (1..4).
	u8 NativeScalingMode = 0;
	// Cleared by the GS thread's mapping.
	u8 ClearedOptions[2] = {1, 3};
	bool UserHacks_AlignSpriteX = false;
	// 1: sprite texels re-aligned to pixels without filtering; 2 and above also pulls filtered sprites' far texels in.
	u8 UserHacks_RoundSprite = 0;
	bool UserHacks_DisableSafeFeatures = false;
	bool UserHacks_MergePPSprite = false;
	bool UserHacks_NativePaletteDraw = false;
	bool UserHacks_EstimateTextureRegion = false;
	bool DumpHwDrawConfig = false;
	// Texture dumping: on at all, mip levels too, and which textures.
	bool DumpTextures = false;
	bool DumpTextureMips = false;
	bool DumpNonPaletteTextures = true;
	bool DumpIndexedTextures = true;

	bool SoftwareAutoFlush = true;
	u8 AutoFlushLevel = 0;
	// Depth adjustment of the vertex kick for 32-bit depth buffers: 0 none,
	// 1 drop bits 8 to 15, 2 clear the top byte.
	u8 UserHacks_Depth32Mode = 0;
	bool HardwareMipmapping = false;
	// Installs the UV handlers that keep the packed-UV flag.
	bool UserHacks_TrackPackedUV = false;
	float UpscaleMultiplier = 1.0f;
	bool UserHacks_ReadTCOnClose = false;
	bool PCRTCAntiBlur = true;
	bool PCRTCOffsets = false; // display option bit 6
	bool PCRTCOverscan = false; // display option bit 7
	u8 InterlaceMode = 0; // 1 = off
	bool PaletteConversionOnGPU = false;
	bool UserHacks_DrawBuffering = false;
	bool UserHacks_NoTriangleGrouping = false;

	bool SaveInfo = false;
	bool SaveTransferImages = false;
	bool SaveDrawStats = false;
	bool DumpEnable = false; // dumping on at all
	s64 DumpDrawStart = 0; // first draw
	s64 DumpDrawCount = 5000; // draw count; negative is unlimited
	s64 DumpFrameStart = 0; // first frame
	s64 DumpFrameCount = -1; // frame count; negative is unlimited
	s64 DumpDrawInterval = 1; // draw interval
	s64 DumpFrameInterval = 1; // frame interval

	GSTextureFiltering TextureFiltering = GSTextureFiltering::AsGameAsks;
	std::string DrawDumpDirectoryHw;
	std::string DrawDumpDirectorySw;

	// Renderer, device and presentation options.
	std::string Adapter;
	u8 MaxAnisotropy = 0;
	u16 SoftwareRendererThreads = 2;
	u16 SWExtraThreadsHeight = 4;
	bool UserHacks_DisableRenderFixes = false;
	bool UserHacks_CPUFBConversion = false;
	bool UserHacks_DisableDepthSupport = false;
	bool UserHacks_DisablePartialInvalidation = false;
	s16 SkipDrawHookIndex = -1;
	s16 BeforeDrawHookIndex = -1;
	s16 MoveHandlerHookIndex = -1;
	u8 TexturePreloadLevel = 2;
	u8 TrilinearMode = 0;
	bool PreloadFrameData = false;
	u8 TextureInsideTargetLevel = 0;
	u8 CpuSpriteRenderSize = 0;
	u8 UserHacks_CPUCLUTRender = 0;
	u8 PaletteTargetOffsetMode = 0;
	bool LoadTextureReplacements = false;
	bool DumpReplaceableTextures = false;
	bool OsdShowGPU = false; // GPU timing
	bool OsdShowGPUStats = false;
	bool UseDebugDevice = false;
	bool UseBlitSwapChain = false;
	bool DisableShaderCache = false;
	bool DisableFramebufferFetch = false;
	bool DisableVertexShaderExpand = false;
	s8 OverrideTextureBarriers = -1; // -1 automatic, 0 off, 1 on
	u8 OverrideDepthFeedback = 0;
	bool SyncToHostRefreshRate = false;
	s8 ExclusiveFullscreenControl = -1;

	u8 AspectRatio = 1; // 0 stretch, 1 auto, 2 4:3, 3 16:9, 4 10:7
	u8 PresentFilter = 1; // 0 nearest, 1 bilinear, 2 sharp bilinear
	bool IntegerScaling = false;
	float StretchY = 100.0f;
	s32 Crop[4] = {}; // left, top, right, bottom
	// The half-pixel offset mode, 0..5: below 4 the hardware renderer corrects
	// vertex offsets when upscaling, 1 is the normal correction.
	u8 HalfPixelOffsetMode = 0;
	u8 CASMode = 0;
	u8 CasSharpness = 50;
	u8 PresentShader = 0;
	bool ShadeBoost = false;
	u8 ShadeBoostValues[4] = {50, 50, 50, 50}; // brightness, contrast, saturation, gamma
	bool FXAA = false;
	bool LinearMerge = false;
	bool DisableInterlaceOffset = false;
	bool SkipDuplicateFrames = true;
	bool SaveFrameStats = false;
	bool SaveAlpha = false;
	int PngCompressionLevel = 1; // zlib level of the PNG files the draw and texture dumps write

	u8 GSDumpCompression = 2; // 0 none, 1 LZMA, other Zstandard
	u8 ScreenshotSize = 0;
	u8 ScreenshotFormat = 0; // png, jpg, webp
	u8 ScreenshotQuality = 90;

	bool VideoCaptureAutoResolution = false;
	int CaptureWidth = 640;
	int CaptureHeight = 480;
	bool EnableVideoCapture = true;
	bool EnableVideoCaptureParameters = false;
	bool EnableAudioCapture = true;
	bool EnableAudioCaptureParameters = false;
	std::string CaptureVideoCodec;
	std::string CaptureContainer;
	std::string CaptureVideoArgs;
	int CaptureVideoBitrate = 6000;
	std::string CaptureAudioCodec;
	std::string AudioCaptureParameters;
	int CaptureAudioBitrate = 192;

	// Hardware-renderer emulation options.
	u8 BlendAccuracyLevel = 1; // 0..5
	u8 DitheringMode = 2; // 0 off, 3 forced
	bool ForceShaderBlending = false;
	bool ForceAlphaTestInShader = false;
	bool UseRasterizerOrderedViews = false;
	s32 TextureOffsetX = 0; // thousandths of a texel
	s32 TextureOffsetY = 0;
	u8 CpuSpriteRenderLevel = 0; // 0..2
	s32 SkipDrawFrom = 0;
	s32 SkipDrawUntil = 0;
	bool EvenTexelUV = false;
	// Texture coordinates far past the texture are brought near it before the draw.
	bool UserHacks_RewriteLargeST = false;
	// Draw dumps of the hardware renderer: targets, textures, depth; the displayed frames.
	bool SaveFrame = false;
	bool SaveRT = false;
	bool SaveTexture = false;
	bool SaveDepth = false;
	// Readbacks: keep the GPU busy after one ("Spin GPU During Readbacks"), and
	// busy-wait on the CPU for one instead of sleeping.
	bool HWSpinGPUForReadbacks = false;
	bool HWSpinCPUForReadbacks = false;

	// Texture cache: 1 forces linear filtering of uploads into upscaled targets, 2 disables it for render targets.
	u8 DirtyUploadFilter = 0;

	// Targets read back when the guest reads local memory: 0 as needed, 1 whole drawn areas, 2 and above never.
	u8 ReadbackMode = 0;

	// Texture replacements: loaded on the worker thread; every file loaded after a scan.
	bool AsyncReplacementLoading = true;
	bool PreloadReplacements = false;

	// Compares the options whose change needs a new device and renderer.
	bool RestartOptionsEqual(const GSOptions& other) const;
	bool operator==(const GSOptions& other) const { return RestartOptionsEqual(other); }

	bool ShouldDump(s64 drawNumber, s64 frameNumber) const;
};

extern GSOptions GSConfig;

// The emulator-wide record; the GS thread writes its GS member and the two
// aspect words.
struct EmulatorOptions
{
	GSOptions GS;
	u8 CurrentAspectRatio = 1;
	u8 CurrentAspectRatioSecond = 0;
};
extern EmulatorOptions EmulatorConfig;

// Empty for a negative value, else whether it is non-zero.
std::optional<bool> MakeOptionalBool(int value);
// Loads a stored word into the SSE control and status register.
void ApplyMxcsr(u32 value);

// True unless the current renderer is the software renderer (the null
// renderer counts as hardware).
bool GSIsHardwareRenderer();
void GSSetRendererType(GSRendererType type);
GSRendererType GSGetRendererType();
