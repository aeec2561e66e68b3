#pragma once
// Replacement texture files (PNG or DDS) loaded into a form the device uploads
// directly, and the PNG writer of texture dumps. Nothing here needs the cache.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/GSTexture.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ReplacementTexture
{
	struct MipLevel
	{
		u32 width = 0;
		u32 height = 0;
		u32 pitch = 0;
		std::vector<u8> data;
	};

	u32 width = 0;
	u32 height = 0;
	GSTexture::Format format = GSTexture::Format::Invalid;
	u8 alpha_min = 0;
	u8 alpha_max = 0;
	u32 pitch = 0; // per row of pixels, or of 4x4 blocks
	std::vector<u8> data;
	std::vector<MipLevel> mips;
};

struct DDSLayout
{
	using Converter = std::function<void(u32 width, u32 height, std::vector<u8>& data, u32& pitch)>;

	u32 block_size = 1;
	u32 bytes_per_block = 4;
	u32 width = 0;
	u32 height = 0;
	u32 level_count = 0;
	GSTexture::Format format = GSTexture::Format::Color;
	u64 first_level_offset = 0;
	u64 first_level_size = 0;
	u32 pitch = 0;
	Converter converter;
};

namespace GSTextureReplacements
{
	using ReplacementTextureLoader = bool (*)(const std::string& path, ReplacementTexture* out, bool only_base_level);

	// By the file name's whole extension, any case; null when none fits.
	ReplacementTextureLoader FindLoaderForFile(std::string_view path);
	u32 CountFullMipLevels(u32 width, u32 height);
	// The largest texture side the current device takes; loaders refuse bigger files before allocating.
	void SetDeviceTextureLimit(u32 max_dimension);
	u32 GetDeviceTextureLimit();
	// Lowest and highest alpha of the base level.
	void ComputeAlphaRange(ReplacementTexture* texture);
} // namespace GSTextureReplacements

bool LoadPNGReplacement(const std::string& path, ReplacementTexture* out, bool only_base_level);
bool LoadDDSReplacement(const std::string& path, ReplacementTexture* out, bool only_base_level);
bool ReadDDSHeader(std::FILE* fp, DDSLayout* layout);
bool SavePNGImage(const std::string& path, u32 width, u32 height, const u8* pixels, u32 pitch);
