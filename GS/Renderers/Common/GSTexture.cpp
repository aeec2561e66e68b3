// Texture and download-texture bases: format arithmetic and saving to PNG.

#include "GS/Renderers/Common/GSTexture.h"
#include "GS/Renderers/Common/GSDevice.h"

#include "GS/Util/GSConfig.h"
#include "GS/Util/GSPng.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

namespace
{
	// Bytes per texel, or per 4x4 block for the compressed formats. Depth
	// counts 4 here although its storage takes 8.
	constexpr u8 s_bytesPerUnit[] = {1, 4, 4, 8, 8, 4, 4, 1, 2, 4, 4, 8, 16, 16, 16};
	// The table is indexed by the numeric value of Format, so a format added to the enum without
	// an entry stops the build here. Only the count is checked; the entries must still follow the
	// enum's order.
	static_assert(std::size(s_bytesPerUnit) == static_cast<size_t>(GSTexture::Format::Last) + 1);

	// What a transfer buffer must hold per texel: depth with stencil is
	// stored in 8 bytes.
	u32 TransferBytesPerUnit(GSTexture::Format format)
	{
		return format == GSTexture::Format::DepthStencil ? 8 : GSTexture::GetCompressedBytesPerBlock(format);
	}
} // namespace

GSTexture::GSTexture()
{
	TakeNewSerial();
}

void GSTexture::TakeNewSerial()
{
	// One counter serves all textures, and it is atomic so that concurrent callers cannot draw the
	// same number. Incrementing before the read makes the first serial 1, which leaves 0 as the
	// value of a field not yet set.
	static std::atomic<u64> next{0};
	m_serial = ++next;
}

u32 GSTexture::GetCompressedBytesPerBlock(Format format)
{
	const size_t i = static_cast<size_t>(format);
	if (i >= std::size(s_bytesPerUnit))
	{
		ReportAssertionFailure(AssertionSource::GSTexture, __LINE__, "GSTexture::GetCompressedBytesPerBlock",
			"Invalid texture format");
		// A nonzero fallback matters because CalcUploadRowLengthFromPitchForFormat divides by this
		// result.
		return 1;
	}
	return s_bytesPerUnit[i];
}

u32 GSTexture::GetCompressedBlockSize(Format format)
{
	return IsCompressedFormat(format) ? 4 : 1;
}

u32 GSTexture::CalcUploadRowLengthFromPitchForFormat(Format format, u32 pitch)
{
	const u32 unit = GetCompressedBytesPerBlock(format);
	// Rounds a partial unit up, then turns blocks back into texels: a BC1 pitch of 20 gives (20 +
	// 7) / 8 = 3 blocks, so a row length of 12.
	const u32 units = (pitch + unit - 1) / unit;
	return IsCompressedFormat(format) ? units * 4 : units;
}

u32 GSTexture::GetTransferSizeForFormat(u32 width, u32 height, Format format, u32 alignment)
{
	const u32 unit = TransferBytesPerUnit(format);
	const bool bc = IsCompressedFormat(format);
	const u32 rowUnits = bc ? (width + 3) >> 2 : width;
	const u32 rows = bc ? (height + 3) >> 2 : height;
	// The mask works only for a nonzero power-of-two alignment. A Color row 100 texels wide takes
	// 400 bytes, which an alignment of 256 raises to 512.
	const u32 pitch = (rowUnits * unit + alignment - 1) & ~(alignment - 1);
	return pitch * rows;
}

u32 GSTexture::CalcUploadPitch(u32 width) const
{
	if (IsCompressedFormat())
		return ((width + 3) >> 2) * GetCompressedBytesPerBlock();
	return width * GetCompressedBytesPerBlock();
}

u32 GSTexture::CalcUploadSize(u32 height, u32 pitch) const
{
	return pitch * (IsCompressedFormat() ? (height + 3) >> 2 : height);
}

void GSTexture::GenerateMipmapsIfRequested()
{
	// Compressed and single-level textures leave here with their flag still set; for the others
	// the flag drops first, so a second call does nothing until SetNeedsMipmap(true).
	if (!m_needs_mipmaps_generated || m_mipmap_levels <= 1 || IsCompressedFormat())
		return;
	m_needs_mipmaps_generated = false;
	GenerateMipmap();
}

float GSTexture::GetClearDepth() const
{
	return std::bit_cast<float>(m_clear_value);
}

void GSTexture::SetClearColor(u32 c)
{
	// Colour and depth clears share this one field, depth as raw float bits, so the latest setter
	// decides which getter gives a meaningful value. No GPU work is issued here.
	m_clear_value = c;
	m_state = State::ClearPending;
}

void GSTexture::SetClearDepth(float d)
{
	m_clear_value = std::bit_cast<u32>(d);
	m_state = State::ClearPending;
}

u64 GSTexture::GetMemUsage() const
{
	// Mip levels are not counted, and each format but UNorm8 counts as 4 bytes a texel. Widening
	// before the multiplication keeps large sizes from overflowing 32 bits.
	return static_cast<u64>(m_size.x) * static_cast<u64>(m_size.y) * (m_format == Format::UNorm8 ? 1u : 4u);
}

bool GSTexture::Save(const std::string& path)
{
	if (m_format == Format::DepthStencil || m_format == Format::Float32 || m_format == Format::PrimID)
	{
		GSTexture* temp = g_gs_device ? g_gs_device->CreateRenderTargetPlain(GetWidth(), GetHeight(), Format::Color, false, true) : nullptr;
		if (!temp)
		{
			Log::ErrorFmt("Failed to allocate {}x{} texture for depth conversion", GetWidth(), GetHeight());
			return false;
		}
		// The copy is in Color format, so the nested Save takes the direct path below and the
		// recursion ends after one level.
		g_gs_device->StretchRectConvertToSize(this, temp, false);
		const bool ok = temp->Save(path);
		// The temporary goes back to the pool whether or not the save succeeded.
		g_gs_device->Recycle(temp);
		return ok;
	}

	GSPng::Format kind;
	if (m_format == Format::Color)
		kind = GSConfig.SaveAlpha ? GSPng::RGB_A_PNG : GSPng::RGB_PNG;
	else if (m_format == Format::UNorm8)
		kind = GSPng::R8I_PNG;
	else
	{
		Log::ErrorFmt("Format {} not saved to image", static_cast<int>(m_format));
		return false;
	}

	std::unique_ptr<GSDownloadTexture> dl(
		g_gs_device ? g_gs_device->CreateDownloadTexture(static_cast<u32>(GetWidth()), static_cast<u32>(GetHeight()), m_format) : nullptr);
	if (!dl)
	{
		Log::ErrorFmt("(GSTexture) DownloadTexture() failed.");
		return false;
	}
	const GSRect rc = GetRect();
	// The order matters: the copy is recorded, Flush completes it, and only then does Map make the
	// pointer and pitch used below available.
	dl->CopyFromTexture(rc, this, rc, 0, true);
	dl->Flush();
	if (!dl->Map(rc))
	{
		Log::ErrorFmt("(GSTexture) DownloadTexture() failed.");
		return false;
	}
	return GSPng::Save(kind, path, dl->GetMapPointer(), GetWidth(), GetHeight(), static_cast<int>(dl->GetMapPitch()),
		GSConfig.PngCompressionLevel, false);
}

GSDownloadTexture::GSDownloadTexture(u32 width, u32 height, GSTexture::Format format)
	: m_width(width), m_height(height), m_format(format)
{
}

u32 GSDownloadTexture::GetTransferPitch(u32 width, u32 pitch_align) const
{
	const u32 units = GSTexture::IsCompressedFormat(m_format) ? (width + 3) >> 2 : width;
	const u32 bytes = units * TransferBytesPerUnit(m_format);
	return (bytes + pitch_align - 1) & ~(pitch_align - 1);
}

// Yields the byte offset of the rectangle's first unit, the bytes in one row (not the total) and
// the number of rows. m_current_pitch must already be set. For BC1 with a pitch of 256, the
// rectangle (4, 8)-(12, 16) gives offset 2 * 256 + 8 = 520, size 16 and 2 rows.
void GSDownloadTexture::GetTransferSize(const GSRect& rc, u32* copy_offset, u32* copy_size, u32* copy_rows) const
{
	const bool bc = GSTexture::IsCompressedFormat(m_format);
	const u32 s = bc ? 2 : 0, f = bc ? 3 : 0;
	const u32 unit = TransferBytesPerUnit(m_format);
	*copy_offset = ((static_cast<u32>(rc.top) + f) >> s) * m_current_pitch + unit * ((static_cast<u32>(rc.left) + f) >> s);
	*copy_size = unit * ((static_cast<u32>(rc.right) + f - static_cast<u32>(rc.left)) >> s);
	*copy_rows = (static_cast<u32>(rc.bottom) - static_cast<u32>(rc.top) + f) >> s;
}
