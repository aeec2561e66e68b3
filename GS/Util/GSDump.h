#pragma once
// The running GS dump: a header with the serial, a preview and the starting
// state, then every consumed GIF packet and, per vertical blank, the
// privileged registers and the field. The writers store the same byte stream
// uncompressed, xz- or Zstandard-compressed.

#include "GS/State/GSRegisterImages.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

struct GSFreezeData;

struct GSDumpHeader
{
	u32 state_version;
	u32 state_size;
	u32 serial_offset;
	u32 serial_size;
	u32 crc;
	u32 screenshot_width;
	u32 screenshot_height;
	u32 screenshot_offset;
	u32 screenshot_size;
};
static_assert(sizeof(GSDumpHeader) == 36);

class GSDumpBase
{
public:
	virtual ~GSDumpBase();
	GSDumpBase(const GSDumpBase&) = delete;
	GSDumpBase& operator=(const GSDumpBase&) = delete;

	// Each opens fn plus its extension and writes the header; pixels may be
	// null (then width and height are taken as 0).
	static std::unique_ptr<GSDumpBase> CreateUncompressed(const std::string& fn, const std::string& serial, u32 crc, u32 width,
		u32 height, const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs);
	static std::unique_ptr<GSDumpBase> CreateXz(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height,
		const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs);
	static std::unique_ptr<GSDumpBase> CreateZst(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height,
		const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs);

	// Appends one transfer packet: type byte 0, path byte, u32 size, the bytes.
	void Transfer(int index, const u8* mem, size_t size);
	// Appends the vertical-blank records; true when the dump is complete.
	bool VSync(int field, bool last, const GSPrivRegSet& regs);

	const std::string& GetPath() const { return m_filename; }

protected:
	GSDumpBase() = default;
	explicit GSDumpBase(std::string fn);

	void AddHeader(const std::string& serial, u32 crc, u32 width, u32 height, const u8* pixels, const GSFreezeData& fd,
		const GSPrivRegSet& regs);
	// Writes to the file, logging a short write.
	void Write(const void* data, size_t size);

	virtual void AppendRawData(u8 v) { AppendRawData(&v, 1); }
	virtual void AppendRawData(const void* data, size_t size) = 0;

	std::FILE* m_gs = nullptr;
	std::string m_filename;
	int m_frames = 0;
	int m_extra_frames = 2;
};
