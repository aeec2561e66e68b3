#pragma once
// A host GPU texture as the GS code sees it, and its CPU-readable staging copy.
// Backends derive from both; the device pool hands textures out and takes
// them back.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

#include <string>

class GSTexture
{
public:
	enum class Type : u8
	{
		Texture = 0,
		DepthStencil = 1,
		RenderTarget = 2,
		Feedback = 4,
		Storage = 8,
	};

	enum class Format : u8
	{
		Invalid = 0,
		Color = 1,
		RGB10A2 = 2,
		RGBA16F = 3,
		RGBA16 = 4,
		DepthStencil = 5,
		Float32 = 6,
		UNorm8 = 7,
		UInt16 = 8,
		UInt32 = 9,
		PrimID = 10,
		BC1 = 11,
		BC2 = 12,
		BC3 = 13,
		BC7 = 14,
		Last = BC7,
	};

	enum class State : u8
	{
		Valid = 0,
		ClearPending = 1,
		Invalidated = 2,
	};

	struct GSMap
	{
		u8* bits = nullptr;
		int pitch = 0;
	};

	struct Size
	{
		s32 x = 0, y = 0;
		bool operator==(const Size&) const = default;
	};

	GSTexture();
	virtual ~GSTexture() = default;
	GSTexture(const GSTexture&) = delete;
	GSTexture& operator=(const GSTexture&) = delete;

	virtual void* GetNativeHandle() const = 0;
	// Uploads into one mip level; false when the level does not exist.
	virtual bool Update(const GSRect& r, const void* data, int pitch, int layer = 0) = 0;
	// A writable view of a rectangle (the whole level when r is null).
	virtual bool Map(GSMap& m, const GSRect* r = nullptr, int layer = 0) = 0;
	virtual void Unmap() = 0;
	virtual void GenerateMipmap() = 0;
	virtual bool IsStorageState() const { return (static_cast<u8>(m_type) & static_cast<u8>(Type::Storage)) != 0; }

	static u32 GetCompressedBytesPerBlock(Format format);
	static u32 GetCompressedBlockSize(Format format);
	static bool IsCompressedFormat(Format format) { return format >= Format::BC1 && format <= Format::BC7; }
	static bool IsColorOrFloatFormat(Format format) { return format == Format::Color || format == Format::Float32; }
	static u32 CalcUploadRowLengthFromPitchForFormat(Format format, u32 pitch);
	static u32 GetTransferSizeForFormat(u32 width, u32 height, Format format, u32 alignment);

	u32 GetCompressedBytesPerBlock() const { return GetCompressedBytesPerBlock(m_format); }
	u32 GetCompressedBlockSize() const { return GetCompressedBlockSize(m_format); }
	bool IsCompressedFormat() const { return IsCompressedFormat(m_format); }
	u32 CalcUploadPitch(u32 width) const;
	u32 CalcUploadRowLengthFromPitch(u32 pitch) const { return CalcUploadRowLengthFromPitchForFormat(m_format, pitch); }
	u32 CalcUploadSize(u32 height, u32 pitch) const;
	// Copies the block rows of height pixel rows between buffers of their own pitches.
	void CopyRowsForUpload(void* dst, const void* src, u32 src_pitch, u32 dst_pitch, u32 height) const;

	void GenerateMipmapsIfRequested();
	bool Save(const std::string& path);

	int GetWidth() const { return m_size.x; }
	int GetHeight() const { return m_size.y; }
	const Size& GetSize() const { return m_size; }
	GSRect GetRect() const { return GSRect{0, 0, m_size.x, m_size.y}; }
	u32 GetMipmapLevels() const { return m_mipmap_levels; }
	Type GetType() const { return m_type; }
	Format GetFormat() const { return m_format; }
	bool HasType(Type t) const { return (static_cast<u8>(m_type) & static_cast<u8>(t)) != 0; }
	bool IsRenderTarget() const { return HasType(Type::RenderTarget); }
	bool IsDepthStencil() const { return HasType(Type::DepthStencil); }
	bool IsRenderTargetOrDepthStencil() const { return IsRenderTarget() || IsDepthStencil(); }
	bool IsTexture() const { return m_type == Type::Texture; }

	State GetState() const { return m_state; }
	void SetState(State s) { m_state = s; }
	u32 GetLastFrameUsed() const { return m_last_frame_used; }
	void SetLastFrameUsed(u32 f) { m_last_frame_used = f; }
	bool GetNeedsMipmap() const { return m_needs_mipmaps_generated; }
	void SetNeedsMipmap(bool v) { m_needs_mipmaps_generated = v; }

	u32 GetClearColor() const { return m_clear_value; }
	float GetClearDepth() const;
	void SetClearColor(u32 c);
	void SetClearDepth(float d);
	u32 GetClearValue() const { return m_clear_value; }

	// The pool's estimate of the texture's memory.
	u64 GetMemUsage() const;

	// The device whose pool made the texture; null for one made directly.
	const class GSDevice* GetDevice() const { return m_device; }
	void SetDevice(const class GSDevice* device) { m_device = device; }

	// Differs for every texture and every time the pool hands one out again: what
	// was known of an earlier holder's contents does not carry over.
	u64 GetSerial() const { return m_serial; }
	void TakeNewSerial();

protected:
	Size m_size;
	u32 m_mipmap_levels = 0;
	Type m_type = Type::Texture;
	Format m_format = Format::Invalid;
	State m_state = State::Valid;
	u32 m_last_frame_used = 0;
	bool m_needs_mipmaps_generated = true;
	u32 m_clear_value = 0;
	const class GSDevice* m_device = nullptr;
	u64 m_serial = 0;
};

constexpr GSTexture::Type operator|(GSTexture::Type a, GSTexture::Type b)
{
	return static_cast<GSTexture::Type>(static_cast<u8>(a) | static_cast<u8>(b));
}

class GSDownloadTexture
{
public:
	GSDownloadTexture(u32 width, u32 height, GSTexture::Format format);
	virtual ~GSDownloadTexture() = default;
	GSDownloadTexture(const GSDownloadTexture&) = delete;
	GSDownloadTexture& operator=(const GSDownloadTexture&) = delete;

	virtual void CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch = true) = 0;
	virtual bool Map(const GSRect& read_rc) = 0;
	virtual void Unmap() = 0;
	virtual void Flush() = 0;

	u32 GetWidth() const { return m_width; }
	u32 GetHeight() const { return m_height; }
	GSTexture::Format GetFormat() const { return m_format; }
	bool NeedsFlush() const { return m_needs_flush; }
	bool IsMapped() const { return m_map_pointer != nullptr; }
	const u8* GetMapPointer() const { return m_map_pointer; }
	u32 GetMapPitch() const { return m_current_pitch; }

	u32 GetTransferPitch(u32 width, u32 pitch_align) const;
	void GetTransferSize(const GSRect& rc, u32* copy_offset, u32* copy_size, u32* copy_rows) const;

protected:
	u32 m_width;
	u32 m_height;
	GSTexture::Format m_format;
	const u8* m_map_pointer = nullptr;
	u32 m_current_pitch = 0;
	bool m_needs_flush = false;
};
