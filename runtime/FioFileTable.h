#pragma once
// Descriptor table of the file system calls. Minimal stand-in until the IOP
// side is built: open files behind an interface, descriptors from 3.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// Destroying an open file flushes and closes it.
class IKW2OpenFile
{
public:
	virtual ~IKW2OpenFile() = default;
	virtual int32_t write(const void* bytes, uint32_t count) = 0;
};

class FioFileTable
{
public:
	~FioFileTable() { clear(); }

	int32_t add(std::unique_ptr<IKW2OpenFile> file)
	{
		std::lock_guard<std::mutex> lock(mutex);
		const int32_t fd = nextDescriptor < 3 ? 3 : nextDescriptor;
		nextDescriptor = fd + 1;
		files[fd] = std::move(file);
		return fd;
	}
	int32_t write(int32_t fd, const void* bytes, uint32_t count)
	{
		std::lock_guard<std::mutex> lock(mutex);
		auto it = files.find(fd);
		if (it == files.end() || !it->second)
			return -1;
		return it->second->write(bytes, count);
	}
	// Closes every open file.
	void clear()
	{
		std::map<int32_t, std::unique_ptr<IKW2OpenFile>> open;
		{
			std::lock_guard<std::mutex> lock(mutex);
			open.swap(files);
			nextDescriptor = 3;
		}
		// Destroyed outside the lock: closing may take a while.
	}

	std::mutex mutex;
	std::map<int32_t, std::unique_ptr<IKW2OpenFile>> files;
	int32_t nextDescriptor = 3;
};
