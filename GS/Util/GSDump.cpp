// The GS dump base: file, header and packet records.

#include "GS/Util/GSDump.h"
#include "GS/State/GSState.h"

#include "common/FileUtil.h"
#include "common/Log.h"

// Turns the header, transfers and vertical blanks into one byte stream, passed through the virtual
// AppendRawData so that a derived writer decides how it is stored. The header has to be appended
// before the packets. If the file cannot be opened the object still exists, but Write does nothing
// and VSync reports completion at once.
GSDumpBase::GSDumpBase(std::string fn)
	: m_filename(std::move(fn))
{
	m_gs = FileUtil::OpenFile(m_filename, "wb", nullptr);
	if (!m_gs)
		Log::ErrorFmt("GSDump: Error failed to open {}", m_filename);
}

GSDumpBase::~GSDumpBase()
{
	// Derived destructors run before this one, so the file is still open while they finish.
	if (m_gs)
		std::fclose(m_gs);
}

void GSDumpBase::Write(const void* data, size_t size)
{
	if (!m_gs || size == 0)
		return;
	if (std::fwrite(data, 1, size, m_gs) != size)
		Log::ErrorFmt("GSDump: Error failed to write data");
}

void GSDumpBase::AddHeader(const std::string& serial, u32 crc, u32 width, u32 height, const u8* pixels, const GSFreezeData& fd,
	const GSPrivRegSet& regs)
{
	// Zero dimensions make screenshot_size 0, which also skips the pixel block below.
	if (!pixels)
		width = height = 0;
	const u32 state_size = fd.data && fd.size > 0 ? static_cast<u32>(fd.size) : 0;
	// Offsets count from the start of this structure, not from the marker: a 10-byte serial starts
	// at 36 and the screenshot at 46.
	const GSDumpHeader header = {
		9,
		state_size,
		sizeof(GSDumpHeader),
		static_cast<u32>(serial.size()),
		crc,
		width,
		height,
		static_cast<u32>(sizeof(GSDumpHeader) + serial.size()),
		width * height * 4,
	};
	const u32 marker = 0xFFFFFFFFu;
	// Leaves out the marker, this size word, the state and the registers; the state's length is in
	// state_size.
	const u32 header_size = static_cast<u32>(sizeof(header)) + header.serial_size + header.screenshot_size;
	AppendRawData(&marker, sizeof(marker));
	AppendRawData(&header_size, sizeof(header_size));
	AppendRawData(&header, sizeof(header));
	if (!serial.empty())
		AppendRawData(serial.data(), serial.size());
	if (header.screenshot_size)
		AppendRawData(pixels, header.screenshot_size);
	if (state_size)
		AppendRawData(fd.data, state_size);
	AppendRawData(&regs, sizeof(regs));
}

void GSDumpBase::Transfer(int index, const u8* mem, size_t size)
{
	if (size == 0)
		return;
	AppendRawData(static_cast<u8>(0));
	AppendRawData(static_cast<u8>(index));
	const u32 n = static_cast<u32>(size);
	AppendRawData(&n, sizeof(n));
	AppendRawData(mem, size);
}

bool GSDumpBase::VSync(int field, bool last, const GSPrivRegSet& regs)
{
	if (!m_gs)
		return true;
	AppendRawData(static_cast<u8>(3));
	AppendRawData(&regs, sizeof(regs));
	AppendRawData(static_cast<u8>(1));
	AppendRawData(static_cast<u8>(field));
	// The counter starts at 2, so it first turns negative on the third call with last set. The
	// total must also be even: if last is set from the first call, the fourth returns true.
	if (last)
		m_extra_frames--;
	m_frames++;
	return (m_frames & 1) == 0 && last && m_extra_frames < 0;
}
