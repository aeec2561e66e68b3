/*
 * Serves the guest's file calls through descriptors that lead to host streams or to byte arrays in
 * memory. Opening resolves the guest path, then picks a memory copy for rom0, a staged stream when
 * the write bit is set, or a plain stream for reading, and enters the result in the table. Reads,
 * writes and seeks find the entry and run with the table's mutex held. Closing and clearing take
 * entries out under the mutex but finish the files after releasing it, so a slow commit does not
 * block other descriptors. A descriptor call that fails returns -1.
 */
#include "runtime/FioFileTable.h"

#include "runtime/Rom0Device.h"
#include "runtime/devices/McCard.h"
#include "runtime/devices/SaveStaging.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

HostOpenFile::~HostOpenFile() { close(); }

// May be called again: a second call finds no stream and returns true. The destructor relies on
// this after an explicit close, so a failed commit is reported just once.
bool HostOpenFile::close()
{
	if (!m_stream)
		return true;
	// The member is emptied before the stream is handed on, so no later call can close it twice.
	std::FILE* stream = std::exchange(m_stream, nullptr);
	if (!m_stagingPath.empty())
		return commitStagedFile(stream, m_stagingPath, m_hostPath);
	// fclose writes out buffered bytes, so its result can be the first sign of a failed write.
	return std::fclose(stream) == 0;
}

// The choice in how matters just for an open staged file; a plain stream, or one already closed,
// takes the ordinary close.
bool HostOpenFile::end(OpenSaveEnd how)
{
	if (!m_stream || m_stagingPath.empty())
		return close();
	return endStagedFile(std::exchange(m_stream, nullptr), m_stagingPath, m_hostPath, how);
}

int64_t HostOpenFile::read(void* buffer, uint64_t length)
{
	// A null buffer is accepted when the length is zero.
	if ((!buffer && length) || !m_stream)
		return -1;
	const size_t got = std::fread(buffer, 1, length, m_stream);
	// A short count without the error flag means end of file, so the bytes got are returned, 0
	// when none are left.
	if (got < length && std::ferror(m_stream))
	{
		// The flag would otherwise stay set and make a later short read at end of file look like
		// an error.
		std::clearerr(m_stream);
		return -1;
	}
	return static_cast<int64_t>(got);
}

int64_t HostOpenFile::write(const void* bytes, uint64_t length)
{
	if ((!bytes && length) || !m_stream)
		return -1;
	if (!m_stagingPath.empty())
	{
		// Never past what the file's device holds.
		const uint64_t room = stagedWriteRoom(m_stream);
		// A full device is an error, but a nearly full one gives a short write: 100 bytes with
		// room for 40 writes 40 and returns 40.
		if (length && room == 0)
			return -1;
		length = std::min(length, room);
		noteStagedWrite(m_stream);
	}
	const size_t put = std::fwrite(bytes, 1, length, m_stream);
	if (put < length && std::ferror(m_stream))
	{
		std::clearerr(m_stream);
		return -1;
	}
	return static_cast<int64_t>(put);
}

int64_t HostOpenFile::seek(int64_t offset, int32_t whence)
{
	// Offsets stay within 32 signed bits because fseek takes a long, which is 32 bits wide on some
	// hosts.
	if (!m_stream || offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max())
		return -1;
	const long before = std::ftell(m_stream);
	if (std::fseek(m_stream, static_cast<long>(offset), whence) != 0)
	{
		// A failed seek leaves the position where it was.
		if (before >= 0)
			std::fseek(m_stream, before, SEEK_SET);
		return -1;
	}
	const long at = std::ftell(m_stream);
	// A result past 2147483647 is undone: from that position, an offset of 1 with whence 1 lands
	// on 2147483648, so the old position is restored and -1 returned.
	if (at < 0 || at > std::numeric_limits<int32_t>::max())
	{
		if (before >= 0)
			std::fseek(m_stream, before, SEEK_SET);
		return -1;
	}
	return at;
}

int64_t MemoryOpenFile::read(void* buffer, uint64_t length)
{
	if (!buffer && length)
		return -1;
	// The comparison keeps the unsigned subtraction from wrapping. With 10 bytes and the position
	// at 8, a read of 5 returns 2 and the next returns 0.
	const uint64_t left = m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
	const uint64_t count = length < left ? length : left;
	if (count)
		std::memcpy(buffer, m_bytes.data() + m_position, count);
	m_position += count;
	return static_cast<int64_t>(count);
}

int64_t MemoryOpenFile::seek(int64_t offset, int32_t whence)
{
	int64_t base = 0;
	switch (whence)
	{
	case 0: base = 0; break;
	case 1: base = static_cast<int64_t>(m_position); break;
	case 2: base = static_cast<int64_t>(m_bytes.size()); break;
	default: return -1;
	}
	// The end itself is a valid target, anything beyond it is not, and a refused seek leaves the
	// position alone. In 10 bytes, whence 2 with offset -3 gives 7.
	const int64_t target = base + offset;
	if (target < 0 || target > static_cast<int64_t>(m_bytes.size()))
		return -1;
	m_position = static_cast<uint64_t>(target);
	return target;
}

namespace
{
	// Create makes a missing file and leaves an existing one's bytes; only Truncate empties it.
	const char* streamMode(uint32_t flags, bool exists)
	{
		using namespace FioOpenFlags;
		const uint32_t access = flags & 3;
		if (access == 0 || access == 1)
			return "rb";
		if (access == 2)
		{
			if (flags & Append)
				return "ab";
			// "r+b" cannot make a file, so Create on a missing one needs "wb"; on an existing one
			// it falls to "r+b", which keeps the bytes.
			if ((flags & Truncate) || ((flags & Create) && !exists))
				return "wb";
			return "r+b";
		}
		if (flags & Truncate)
			return "w+b";
		if (flags & Append)
			return "a+b";
		return "r+b";
	}
} // namespace

// Nothing enters the table until the file has been opened, so a failed open uses up no descriptor.
int32_t FioFileTable::open(std::string_view guestPath, uint32_t flags, const kw2x::iop::GuestDeviceRoots& roots,
	const Rom0Device& rom0)
{
	using namespace FioOpenFlags;
	using kw2x::iop::GuestDeviceClass;
	const kw2x::iop::ParsedGuestPath parsed = kw2x::iop::parseGuestPath(guestPath);
	if (parsed.deviceClass == GuestDeviceClass::None)
		return -1;

	FioOpenFileEntry entry;
	entry.device = parsed.device;
	entry.guestPath = std::string(guestPath);
	if (parsed.deviceClass == GuestDeviceClass::Rom0)
	{
		// The access bits must be exactly 1 here; 0, which streamMode takes as reading, is refused
		// for rom0.
		if ((flags & 3) != 1 || (flags & (Create | Truncate)))
			return -1;
		std::vector<uint8_t> bytes;
		if (!rom0.readFile(parsed.path, bytes))
			return -1;
		entry.file = std::make_unique<MemoryOpenFile>(std::move(bytes));
		return insert(std::move(entry));
	}

	// A card holds only names its directory entries can.
	if (parsed.deviceClass == GuestDeviceClass::MemoryCard && !mcPathFitsTheCard(parsed.path))
		return -1;
	fs::path host;
	if (!kw2x::iop::translateGuestPathToHost(guestPath, roots, host))
		return -1;
	std::error_code ec;
	const fs::file_status status = fs::status(host, ec);
	bool exists = false;
	if (ec)
	{
		// A missing file or parent directory just means that the file does not exist yet; other
		// errors, such as denied access, end the open.
		if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
			return -1;
	}
	else
		exists = fs::exists(status);
	if (exists && (flags & Create) && (flags & Exclusive))
		return -1;

	const std::string narrow = host.string();
	// A file opened with write access is written in a staging copy that
	// takes its place whole at close; copies a killed run left beside the
	// file go first.
	const bool saves = parsed.deviceClass == GuestDeviceClass::Host || parsed.deviceClass == GuestDeviceClass::MemoryCard;
	const uint64_t capacity = parsed.deviceClass == GuestDeviceClass::MemoryCard ? kMcCardCapacity : kNoCapacity;
	// Host and MemoryCard paths are cleaned up on a read-only open too, other devices just when
	// writing.
	if (saves || (flags & Write))
		removeStaleStagingCopies(host);
	if (flags & Write)
	{
		// Flags 0x203 on a missing file would get "r+b" from streamMode, which fails without a
		// file, so "w+b" is used to create it for both reading and writing.
		const bool createBoth = !exists && (flags & Create) && (flags & 3) == 3 && !(flags & (Append | Truncate));
		fs::path staging;
		std::FILE* stream = openStagedFile(host, createBoth ? "w+b" : streamMode(flags, exists), staging, capacity);
		if (!stream)
			return -1;
		entry.file = std::make_unique<HostOpenFile>(stream, narrow, staging.string());
		return insert(std::move(entry));
	}
	std::FILE* stream = openRegularFile(host, streamMode(flags, exists), capacity);
	if (!stream)
		return -1;
	entry.file = std::make_unique<HostOpenFile>(stream, narrow);
	return insert(std::move(entry));
}

int32_t FioFileTable::add(std::unique_ptr<IKW2OpenFile> file, std::string device, std::string guestPath)
{
	if (!file)
		return -1;
	FioOpenFileEntry entry;
	entry.file = std::move(file);
	entry.device = std::move(device);
	entry.guestPath = std::move(guestPath);
	return insert(std::move(entry));
}

int32_t FioFileTable::insert(FioOpenFileEntry entry)
{
	std::lock_guard<std::mutex> lock(mutex);
	// Numbers below 3 are left to the standard streams. Closed numbers are not reused until clear:
	// after 3 and 4 are opened and 3 is closed, the next is 5.
	const int32_t fd = nextDescriptor < 3 ? 3 : nextDescriptor;
	nextDescriptor = fd + 1;
	files[fd] = std::move(entry);
	return fd;
}

int64_t FioFileTable::read(int32_t fd, void* buffer, uint64_t length)
{
	// Held through the read itself, so another thread's close cannot destroy the file in the
	// middle of it.
	std::lock_guard<std::mutex> lock(mutex);
	const auto it = files.find(fd);
	return it == files.end() || !it->second.file ? -1 : it->second.file->read(buffer, length);
}

int64_t FioFileTable::write(int32_t fd, const void* bytes, uint64_t length)
{
	std::lock_guard<std::mutex> lock(mutex);
	const auto it = files.find(fd);
	return it == files.end() || !it->second.file ? -1 : it->second.file->write(bytes, length);
}

int64_t FioFileTable::seek(int32_t fd, int64_t offset, int32_t whence)
{
	std::lock_guard<std::mutex> lock(mutex);
	const auto it = files.find(fd);
	return it == files.end() || !it->second.file ? -1 : it->second.file->seek(offset, whence);
}

int32_t FioFileTable::close(int32_t fd)
{
	// Declared outside the locked block so that the commit and the destructor run with the mutex
	// free. The descriptor is gone even when the commit fails and -1 is returned.
	std::unique_ptr<IKW2OpenFile> closing;
	{
		std::lock_guard<std::mutex> lock(mutex);
		const auto it = files.find(fd);
		if (it == files.end())
			return -1;
		closing = std::move(it->second.file);
		files.erase(it);
	}
	return !closing || closing->close() ? 0 : -1;
}

void FioFileTable::clear(OpenSaveEnd end)
{
	std::map<int32_t, FioOpenFileEntry> closing;
	{
		std::lock_guard<std::mutex> lock(mutex);
		// The swap empties the table at once. Numbering then restarts at 3, so a descriptor kept
		// from before may come to name a new file.
		closing.swap(files);
		nextDescriptor = 3;
	}
	for (auto& [fd, entry] : closing)
		if (entry.file)
			entry.file->end(end);
}
