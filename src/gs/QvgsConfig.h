#pragma once
// How the GS thread is to render: the port's own settings record, turned into
// the renderer's options on the GS thread.

#include <cstdint>
#include <string>

struct QvgsConfig
{
	int32_t renderer = 0; // 0 Direct3D 11, 1 Direct3D 12, 2 Vulkan, 3 software
	int32_t upscale = 1;
	// Values the program picked, not the user: a CPU device draws without
	// them (upscale 1, no SMAA, no sharpening, a plain bilinear present), as
	// each costs it whole frames.
	bool upscaleByDefault = false;
	bool smaaByDefault = false;
	bool sharpenByDefault = false;
	bool sharpBilinearByDefault = false;
	int32_t textureFiltering = 2;
	int32_t anisotropy = 0;
	bool fxaa = false;
	bool smaa = false;
	bool textureReplacement = false;
	bool textureDump = false;
	bool deviceOption = false;
	int32_t aspect = 0; // 0 4:3, 1 16:9, 2 stretch
	bool vsync = true;
	bool linearPresent = true;
	bool sharpBilinear = false;
	int32_t casSharpness = 0;
	int32_t crop[4] = {};
	bool vertexShaderExpand = true;
	bool pcrtcAntiBlur = true;
	int32_t interlace = 0;
	int32_t upscaleOffsetMode = 4;
	int32_t downsampleMode = 2;
	std::string adapterName;
	bool useBasicRenderDriver = false;
	std::string resourcesDir;
	std::string cacheDir;
	bool disableShaderCache = false;
	int32_t gsQueueDepth = 1;
	bool resetPathAtPacketEnd = true;
	bool debugShaders = false;
};
