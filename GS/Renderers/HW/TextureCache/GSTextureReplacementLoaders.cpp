// Replacement files: PNG through libpng, DDS read here.

#include "GS/Renderers/HW/TextureCache/GSTextureReplacementLoaders.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/HW/TextureCache/GSTextureBlockDecoders.h"

#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/Image.h"
#include "common/Png.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

namespace
{
	// The GS's full alpha; the opaque forms of a file get it.
	constexpr u8 GS_OPAQUE_ALPHA = 0x80;
	// The DDS header's own bound on a side; the device's limit is checked on top of it.
	constexpr u32 MAX_REPLACEMENT_DIMENSION = 32767;

	// The current device's largest texture side, set by the GS thread before work reaches the worker.
	std::atomic<u32> s_device_texture_limit{16384};

	struct LoaderEntry
	{
		const char* extension;
		GSTextureReplacements::ReplacementTextureLoader loader;
	};
	// Searched in order by FindLoaderForFile, which is also how the folder scan picks its
	// candidates, so a new file type needs a row here and a loader with the same signature.
	constexpr std::array<LoaderEntry, 2> s_loaders = {{
		{"png", LoadPNGReplacement},
		{"dds", LoadDDSReplacement},
	}};

	// Copies instead of casting, since p may point at any offset in a byte buffer. The value is
	// taken in the host's byte order, which matches the little-endian DDS file on a little-endian
	// host.
	u32 Read32(const u8* p)
	{
		u32 v;
		std::memcpy(&v, p, 4);
		return v;
	}

	// ---- DDS converters: rows of width pixels, pitch bytes apart ----

	void SwapRedBlue(u32 width, u32 height, std::vector<u8>& data, u32 pitch, int alpha)
	{
		for (u32 y = 0; y < height; y++)
		{
			u8* row = data.data() + size_t(y) * pitch;
			for (u32 x = 0; x < width; x++)
			{
				// Works on 4-byte pixels only: a pixel stored as B, G, R, A becomes R, G, B, A. A
				// negative alpha keeps the file's byte; any other value overwrites it, as 0x80
				// does for files that declare no alpha.
				std::swap(row[x * 4], row[x * 4 + 2]);
				if (alpha >= 0)
					row[x * 4 + 3] = static_cast<u8>(alpha);
			}
		}
	}

	void SetAlpha(u32 width, u32 height, std::vector<u8>& data, u32 pitch, u8 alpha)
	{
		for (u32 y = 0; y < height; y++)
		{
			u8* row = data.data() + size_t(y) * pitch;
			for (u32 x = 0; x < width; x++)
				row[x * 4 + 3] = alpha;
		}
	}

	void ExpandBGRToRGBA(u32 width, u32 height, std::vector<u8>& data, u32& pitch)
	{
		// Pixels grow from 3 to 4 bytes, so a second buffer is needed. With width 2, the row 10 20
		// 30 40 50 60 (hex) becomes 30 20 10 80 60 50 40 80, and pitch changes from the file's
		// value to a tight 8.
		std::vector<u8> out(size_t(width) * height * 4);
		for (u32 y = 0; y < height; y++)
		{
			const u8* src = data.data() + size_t(y) * pitch;
			u8* dst = out.data() + size_t(y) * width * 4;
			for (u32 x = 0; x < width; x++)
			{
				dst[x * 4] = src[x * 3 + 2];
				dst[x * 4 + 1] = src[x * 3 + 1];
				dst[x * 4 + 2] = src[x * 3];
				dst[x * 4 + 3] = GS_OPAQUE_ALPHA;
			}
		}
		data = std::move(out);
		pitch = width * 4;
	}

	struct UncompressedDDSFormat
	{
		// Matched field for field against the file's pixel format. The masks apply to a
		// little-endian word, so a red mask of 0x00ff0000 means that red is the third byte in
		// memory and has to trade places with blue.
		u32 flags, bits, r, g, b, a;
		int kind; // 0 swap keep alpha, 1 swap opaque, 2 opaque, 3 BGR, 4 as is
	};
	constexpr std::array<UncompressedDDSFormat, 5> s_uncompressed_dds = {{
		{0x41, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, 0},
		{0x40, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, 1},
		{0x40, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0, 2},
		{0x40, 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, 3},
		{0x41, 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000, 4},
	}};

	struct CompressedDDSFormat
	{
		u32 fourcc;
		u32 dxgi;
		GSTexture::Format format;
		u32 bytes_per_block;
		bool needs_bc7;
	};
	constexpr u32 FourCC(const char (&s)[5]) { return u32(s[0]) | (u32(s[1]) << 8) | (u32(s[2]) << 16) | (u32(s[3]) << 24); }
	constexpr std::array<CompressedDDSFormat, 6> s_compressed_dds = {{
		{FourCC("DXT1"), 71, GSTexture::Format::BC1, 8, false},
		{FourCC("DXT2"), 74, GSTexture::Format::BC2, 16, false},
		{FourCC("DXT3"), 74, GSTexture::Format::BC2, 16, false},
		{FourCC("DXT4"), 77, GSTexture::Format::BC3, 16, false},
		{FourCC("DXT5"), 77, GSTexture::Format::BC3, 16, false},
		{0, 98, GSTexture::Format::BC7, 16, true},
	}};

	bool DeviceSamples(bool bc7)
	{
		if (!g_gs_device)
			return false;
		return bc7 ? g_gs_device->Features().bptc_textures : g_gs_device->Features().dxt_textures;
	}
} // namespace

GSTextureReplacements::ReplacementTextureLoader GSTextureReplacements::FindLoaderForFile(std::string_view path)
{
	const std::string_view extension = GetImageFileExtension(path);
	for (const LoaderEntry& e : s_loaders)
	{
		if (TextUtil::EqualNoCase(extension, e.extension))
			return e.loader;
	}
	return nullptr;
}

void GSTextureReplacements::SetDeviceTextureLimit(u32 max_dimension)
{
	// Zero falls back to 16384. Relaxed order is enough because the number stands alone: no other
	// data is published through it.
	s_device_texture_limit.store(max_dimension ? max_dimension : 16384, std::memory_order_relaxed);
}

u32 GSTextureReplacements::GetDeviceTextureLimit()
{
	return s_device_texture_limit.load(std::memory_order_relaxed);
}

u32 GSTextureReplacements::CountFullMipLevels(u32 width, u32 height)
{
	// The longer side decides: 256x64 gives bit_width(256) = 9 levels, 5x3 gives 3 (5, 2, 1). A
	// size of 0x0 counts as one level.
	return static_cast<u32>(std::bit_width(std::max(std::max(width, height), 1u)));
}

void GSTextureReplacements::ComputeAlphaRange(ReplacementTexture* rtex)
{
	if (!GSTexture::IsCompressedFormat(rtex->format))
	{
		const GSMinMax32 mm = GSFindMinMax32(reinterpret_cast<const u32*>(rtex->data.data()), static_cast<int>(rtex->width),
			static_cast<int>(rtex->height), static_cast<int>(rtex->pitch));
		rtex->alpha_min = mm.min;
		rtex->alpha_max = mm.max;
		return;
	}

	static constexpr u8 opaque[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
	const u32 block_bytes = rtex->format == GSTexture::Format::BC1 ? 8 : 16;
	const u32 blocks_x = (rtex->width + 3) / 4, blocks_y = (rtex->height + 3) / 4;
	u32 lowest = 0xFFFFFFFFu, highest = 0;
	for (u32 by = 0; by < blocks_y; by++)
	{
		for (u32 bx = 0; bx < blocks_x; bx++)
		{
			const size_t at = size_t(by) * rtex->pitch + size_t(bx) * block_bytes;
			// A block that would run past the data is left out of the range instead of being read.
			if (at + block_bytes > rtex->data.size())
				continue;
			const u8* block = rtex->data.data() + at;
			u32 texels[16];
			u8* out = reinterpret_cast<u8*>(texels);
			switch (rtex->format)
			{
				case GSTexture::Format::BC1: DecompressBC1Block(0, 0, 16, block, out, opaque); break;
				case GSTexture::Format::BC2: DecompressBC2Block(0, 0, 16, block, out); break;
				case GSTexture::Format::BC3: DecompressBC3Block(0, 0, 16, block, out); break;
				default: DecompressBC7Block(block, texels); break;
			}
			// Whole texels are compared, which works because alpha is the top byte: 0x7FFFFFFF is
			// below 0x80000000 whatever the colours are. The shift after the loops then leaves the
			// alpha.
			for (u32 t : texels)
			{
				lowest = std::min(lowest, t);
				highest = std::max(highest, t);
			}
		}
	}
	rtex->alpha_min = static_cast<u8>(lowest >> 24);
	rtex->alpha_max = static_cast<u8>(highest >> 24);
}

bool LoadPNGReplacement(const std::string& path, ReplacementTexture* out, bool)
{
	out->mips.clear();
	out->data.clear();
	FileUtil::ManagedCFilePtr fp = FileUtil::OpenManagedFile(path, "rb", nullptr);
	if (!fp)
		return false;
	// The reader works on the open file, so fp has to outlive it. The header is judged before the
	// pixel buffer is allocated, so an oversized or cut-short file costs no memory for its
	// picture.
	PNGReader reader(fp.get());
	// No picture wider than the format's own cap reaches a device, whatever the device takes.
	const u32 limit = std::min(GSTextureReplacements::GetDeviceTextureLimit(), PNG_MAX_DIMENSION);
	switch (reader.ReadHeader(GS_OPAQUE_ALPHA, limit))
	{
		case PNGReader::Header::Ok: break;
		case PNGReader::Header::TooLarge:
			Log::ErrorFmt("Replacement texture {} is {}x{}, larger than the device's {}x{}", path, reader.Width(), reader.Height(), limit,
				limit);
			return false;
		case PNGReader::Header::CutShort:
			Log::ErrorFmt("Replacement texture {} is cut short: {} bytes cannot hold a {}x{} picture", path,
				FileUtil::GetOpenFileSize(fp.get()), reader.Width(), reader.Height());
			return false;
		default: return false;
	}
	out->width = reader.Width();
	out->height = reader.Height();
	out->format = GSTexture::Format::Color;
	out->pitch = out->width * 4;
	out->data.assign(size_t(out->height) * out->pitch, 0);
	if (!reader.ReadRows(out->data.data(), out->pitch))
	{
		out->data.clear();
		return false;
	}
	return true;
}

// Fills layout from the header and reports whether the file can be used. Layout has to be freshly
// constructed: a pixel format that needs no conversion leaves converter as it was. The file
// position afterwards is just past what was read, so the caller seeks to first_level_offset. On
// false, layout may be half filled.
bool ReadDDSHeader(std::FILE* fp, DDSLayout* layout)
{
	u8 magic[4];
	u8 h[124];
	if (std::fread(magic, 1, 4, fp) != 4 || Read32(magic) != FourCC("DDS ") || std::fread(h, 1, sizeof(h), fp) != sizeof(h))
		return false;
	// Offsets below are from the start of the file, as the format describes them.
	const auto field = [&h](u32 file_offset) { return Read32(h + file_offset - 4); };
	if (field(4) < 124)
		return false;
	const u32 flags = field(8);
	// field takes offsets that count the 4 magic bytes, while h starts after them: field(16) reads
	// h + 12.
	const u32 height = field(12), width = field(16);
	// The bound keeps the later 32-bit sums in range: 32767 pixels of 4 bytes make a row of
	// 131068. Flag 0x800000 marks a depth, and volume textures are refused.
	if (width < 1 || width > MAX_REPLACEMENT_DIMENSION || height < 1 || height > MAX_REPLACEMENT_DIMENSION || (flags & 0x800000))
		return false;
	layout->width = width;
	layout->height = height;
	// A declared count beyond the full chain is cut to it: no level is smaller than 1 x 1.
	const u32 full_chain = GSTextureReplacements::CountFullMipLevels(width, height);
	if (flags & 0x20000)
		layout->level_count = field(28) ? std::min(field(28), full_chain) : full_chain;
	else
		layout->level_count = 1;

	u64 header_end = 128;
	const u32 pf_flags = field(80);
	if (pf_flags & 0x4)
	{
		const u32 fourcc = field(84);
		u32 dxgi = 0;
		if (fourcc == FourCC("DX10"))
		{
			u8 ext[20];
			// Only a plain 2D texture (dimension 3) with an array size of 1 is accepted. The
			// extension's 20 bytes move the pixels from offset 128 to 148.
			if (std::fread(ext, 1, sizeof(ext), fp) != sizeof(ext) || Read32(ext + 4) != 3 || Read32(ext + 12) != 1)
				return false;
			dxgi = Read32(ext);
			header_end = 148;
		}
		const CompressedDDSFormat* found = nullptr;
		for (const CompressedDDSFormat& f : s_compressed_dds)
		{
			// A dxgi number takes precedence over the FourCC. 77 stops at the DXT4 row, which
			// describes the same layout as DXT5. The test for a nonzero fourcc keeps a file whose
			// FourCC is 0 from matching the BC7 row, which is reached by its dxgi number only.
			if (dxgi ? f.dxgi == dxgi : (f.fourcc != 0 && f.fourcc == fourcc))
			{
				found = &f;
				break;
			}
		}
		if (!found || !DeviceSamples(found->needs_bc7))
			return false;
		layout->format = found->format;
		layout->block_size = 4;
		layout->bytes_per_block = found->bytes_per_block;
	}
	else
	{
		if (field(76) != 32 || field(84) != 0)
			return false;
		const u32 bits = field(88), r = field(92), g = field(96), b = field(100), a = field(104);
		const UncompressedDDSFormat* found = nullptr;
		for (const UncompressedDDSFormat& f : s_uncompressed_dds)
		{
			if (f.flags == pf_flags && f.bits == bits && f.r == r && f.g == g && f.b == b && f.a == a)
			{
				found = &f;
				break;
			}
		}
		if (!found)
			return false;
		layout->format = GSTexture::Format::Color;
		layout->block_size = 1;
		layout->bytes_per_block = bits / 8;
		switch (found->kind)
		{
			case 0: layout->converter = [](u32 w, u32 hh, std::vector<u8>& d, u32& p) { SwapRedBlue(w, hh, d, p, -1); }; break;
			case 1: layout->converter = [](u32 w, u32 hh, std::vector<u8>& d, u32& p) { SwapRedBlue(w, hh, d, p, GS_OPAQUE_ALPHA); }; break;
			case 2: layout->converter = [](u32 w, u32 hh, std::vector<u8>& d, u32& p) { SetAlpha(w, hh, d, p, GS_OPAQUE_ALPHA); }; break;
			case 3: layout->converter = ExpandBGRToRGBA; break;
			default: break;
		}
	}

	// With block_size 1 this is simply the width in pixels. A 256-pixel BC1 row is 64 blocks of 8
	// bytes, 512 in all.
	const u32 blocks_x = std::max((width + layout->block_size - 1) / layout->block_size, 1u);
	const u32 blocks_y = std::max((height + layout->block_size - 1) / layout->block_size, 1u);
	const u32 row_bytes = blocks_x * layout->bytes_per_block;
	if ((flags & 0x8) && (flags & 0x80000))
	{
		// A pitch shorter than one row would have the converters and the upload read past each row.
		if (field(20) < row_bytes)
			return false;
		layout->pitch = field(20);
	}
	else
		layout->pitch = row_bytes;
	// 64-bit, because a declared pitch times up to 32767 rows can exceed 32 bits.
	layout->first_level_size = u64(blocks_y) * layout->pitch;
	layout->first_level_offset = header_end;

	const int64_t file_size = FileUtil::GetOpenFileSize(fp);
	// The whole base level has to lie within the file, so the caller does not allocate
	// first_level_size on the header's word alone.
	return file_size >= 0 && static_cast<u64>(file_size) > layout->first_level_offset &&
	       layout->first_level_offset + layout->first_level_size <= static_cast<u64>(file_size);
}

bool LoadDDSReplacement(const std::string& path, ReplacementTexture* out, bool only_base_level)
{
	FileUtil::ManagedCFilePtr fp = FileUtil::OpenManagedFile(path, "rb", nullptr);
	if (!fp)
		return false;
	DDSLayout layout;
	if (!ReadDDSHeader(fp.get(), &layout) || FileUtil::FSeek64(fp.get(), static_cast<int64_t>(layout.first_level_offset), SEEK_SET) != 0)
		return false;
	const int64_t file_size = FileUtil::GetOpenFileSize(fp.get());

	out->format = layout.format;
	out->width = layout.width;
	out->height = layout.height;
	out->pitch = layout.pitch;
	// Only the base level is held to this; smaller levels round up to whole blocks, so 2x2 takes
	// one.
	if (GSTexture::IsCompressedFormat(layout.format) && ((layout.width % 4) != 0 || (layout.height % 4) != 0))
	{
		Log::ErrorFmt("Invalid dimensions for DDS texture {}. For compressed textures of this format, the width/height of the first "
					  "mip level must be a multiple of {}.",
			path, 4);
		return false;
	}

	const u32 limit = GSTextureReplacements::GetDeviceTextureLimit();
	if (layout.width > limit || layout.height > limit)
	{
		Log::ErrorFmt("Replacement texture {} is {}x{}, larger than the device's {}x{}", path, layout.width, layout.height, limit, limit);
		return false;
	}
	out->data.resize(layout.first_level_size);
	if (std::fread(out->data.data(), 1, out->data.size(), fp.get()) != out->data.size())
		return false;
	// The converter may change out->pitch: a tight 24-bit row of 256 pixels goes from 768 to 1024
	// bytes.
	if (layout.converter)
		layout.converter(layout.width, layout.height, out->data, out->pitch);

	out->mips.clear();
	if (only_base_level)
		return true;
	// Counted in bytes of the file, so it uses layout's sizes and not those of the converted data.
	u64 offset = layout.first_level_offset + layout.first_level_size;
	for (u32 level = 1; level < layout.level_count; level++)
	{
		ReplacementTexture::MipLevel mip;
		mip.width = std::max(layout.width >> level, 1u);
		mip.height = std::max(layout.height >> level, 1u);
		// Smaller levels are taken as tightly packed even when the header declares a pitch for the
		// base.
		mip.pitch = std::max((mip.width + layout.block_size - 1) / layout.block_size, 1u) * layout.bytes_per_block;
		const u64 size = u64(std::max((mip.height + layout.block_size - 1) / layout.block_size, 1u)) * mip.pitch;
		// A level the file does not hold ends the chain before anything is allocated for it.
		if (offset + size > static_cast<u64>(file_size))
			break;
		mip.data.resize(size);
		// A short read, like a level past the end, keeps the levels already loaded and still
		// counts as success.
		if (std::fread(mip.data.data(), 1, mip.data.size(), fp.get()) != mip.data.size())
			break;
		offset += size;
		if (layout.converter)
			layout.converter(mip.width, mip.height, mip.data, mip.pitch);
		out->mips.push_back(std::move(mip));
	}
	return true;
}

// pitch may exceed width * 4; DumpTexture relies on this to write a rectangle out of a larger
// buffer.
bool SavePNGImage(const std::string& path, u32 width, u32 height, const u8* pixels, u32 pitch)
{
	FileUtil::ManagedCFilePtr fp = FileUtil::OpenManagedFile(path, "wb", nullptr);
	if (!fp)
		return false;
	PNGRows rows;
	rows.pixels = pixels;
	rows.pitch = pitch;
	const bool ok = WritePNG(fp.get(), width, height, PNGLayout{}, std::clamp(GSConfig.PngCompressionLevel, 0, 9), rows);
	// Buffered bytes may fail to reach the disk only at close, so fclose counts towards the
	// result. release() keeps the managed pointer from closing twice, and testing ok last closes
	// the file even after a failed write.
	return std::fclose(fp.release()) == 0 && ok;
}
