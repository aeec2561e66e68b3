#pragma once
// Descriptor table of the guest's file calls: host files and in-memory rom0
// files behind small descriptor numbers from 3 up.

#include "runtime/devices/SaveStaging.h"
#include "runtime/iop/GuestPath.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Rom0Device;

// Destroying an open file flushes and closes it.
class IKW2OpenFile
{
public:
	virtual ~IKW2OpenFile() = default;
	virtual int64_t read(void*, uint64_t) { return -1; }
	virtual int64_t write(const void* bytes, uint64_t count) = 0;
	virtual int64_t seek(int64_t, int32_t) { return -1; }
	// Closes it; false when what was written could not be kept. What was
	// written reaches the file whole or not at all.
	virtual bool close() { return true; }
	// Closes it at shutdown, by the rule for a save left open.
	virtual bool end(OpenSaveEnd) { return close(); }
};

class HostOpenFile final : public IKW2OpenFile
{
public:
	// With a staging path the stream writes that copy, which takes the
	// file's place when it is closed.
	HostOpenFile(std::FILE* stream, std::string hostPath, std::string stagingPath = {})
		: m_stream(stream), m_hostPath(std::move(hostPath)), m_stagingPath(std::move(stagingPath))
	{
	}
	~HostOpenFile() override;
	int64_t read(void* buffer, uint64_t length) override;
	int64_t write(const void* bytes, uint64_t length) override;
	int64_t seek(int64_t offset, int32_t whence) override;
	bool close() override;
	bool end(OpenSaveEnd how) override;

private:
	std::FILE* m_stream = nullptr;
	std::string m_hostPath;
	std::string m_stagingPath;
};

class MemoryOpenFile final : public IKW2OpenFile
{
public:
	explicit MemoryOpenFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
	int64_t read(void* buffer, uint64_t length) override;
	int64_t write(const void*, uint64_t) override { return -1; }
	int64_t seek(int64_t offset, int32_t whence) override;

private:
	std::vector<uint8_t> m_bytes;
	uint64_t m_position = 0;
};

namespace FioOpenFlags
{
	constexpr uint32_t Read = 0x0001;
	constexpr uint32_t Write = 0x0002;
	constexpr uint32_t Append = 0x0100;
	constexpr uint32_t Create = 0x0200;
	constexpr uint32_t Truncate = 0x0400;
	constexpr uint32_t Exclusive = 0x0800;
} // namespace FioOpenFlags

struct FioOpenFileEntry
{
	std::unique_ptr<IKW2OpenFile> file;
	std::string device;
	std::string guestPath;
};

class FioFileTable
{
public:
	~FioFileTable() { clear(); }

	int32_t open(std::string_view guestPath, uint32_t flags, const kw2x::iop::GuestDeviceRoots& roots, const Rom0Device& rom0);
	// Enters an already open file (the C library's own streams).
	int32_t add(std::unique_ptr<IKW2OpenFile> file, std::string device = {}, std::string guestPath = {});
	int64_t read(int32_t fd, void* buffer, uint64_t length);
	int64_t write(int32_t fd, const void* bytes, uint64_t length);
	int64_t seek(int32_t fd, int64_t offset, int32_t whence);
	int32_t close(int32_t fd);
	// Closes every open file; at shutdown, by the rule for a save left open.
	void clear(OpenSaveEnd end = OpenSaveEnd::Commit);

	std::mutex mutex;
	std::map<int32_t, FioOpenFileEntry> files;
	int32_t nextDescriptor = 3;

private:
	int32_t insert(FioOpenFileEntry entry);
};
