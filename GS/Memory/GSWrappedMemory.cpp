/*
 * Reserves one address range and maps a single memory object into it again and again, so that byte
 * p and byte p + size are the same memory. The object's descriptor, guarded by a mutex, doubles as
 * the mark that a block exists. Freeing needs the same size and repeats as the allocation, and
 * must come before the next one.
 */
#include "GS/Memory/GSWrappedMemory.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
	std::mutex s_wrappedMutex;
	int s_wrappedFd = -1;
} // namespace

void* GSAllocateWrappedMemory(size_t size, size_t repeats)
{
	std::lock_guard lock(s_wrappedMutex);
	if (s_wrappedFd >= 0)
	{
		// The memory object is process-wide; a second block would share it.
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::GSWrappedMemory, __LINE__, "GSAllocateWrappedMemory", "Has no file mapping");
		return nullptr;
	}
	if (size == 0 || repeats == 0)
		return nullptr;

	const int fd = memfd_create("GS local memory", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
	{
		Log::ErrorPrintf("Failed to create file mapping of size %zu. WIN API ERROR:%u\n", size, unsigned(errno));
		if (fd >= 0)
			close(fd);
		return nullptr;
	}

	// Reserving the whole range first keeps the views adjacent and lets MAP_FIXED below replace
	// nothing but this reservation.
	void* reserved = mmap(nullptr, size * repeats, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (reserved == MAP_FAILED)
	{
		Log::ErrorPrintf("Failed to reserve VA space of size %zu. WIN API ERROR:%u\n", size, unsigned(errno));
		close(fd);
		return nullptr;
	}

	uint8_t* base = static_cast<uint8_t*>(reserved);
	for (size_t i = 0; i < repeats; i++)
	{
		// MAP_SHARED makes a write through one view show in the others. With more than one repeat,
		// size must be a multiple of the page size, or the second address is unaligned and the
		// mapping fails.
		void* view = mmap(base + i * size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
		if (view == MAP_FAILED)
		{
			Log::ErrorPrintf("Failed to map repeat %zu of size %zu.\n", i, size);
			// Removes the views made so far together with the rest of the reservation.
			munmap(base, size * repeats);
			Log::ErrorPrintf("Failed to reserve VA space of size %zu. WIN API ERROR:%u\n", size, unsigned(errno));
			close(fd);
			return nullptr;
		}
	}

	s_wrappedFd = fd;
	return base;
}

void GSFreeWrappedMemory(void* base, size_t size, size_t repeats)
{
	std::lock_guard lock(s_wrappedMutex);
	if (s_wrappedFd < 0)
	{
		// The system's own report: source, line and function as it names them.
		ReportAssertionFailure(AssertionSource::GSWrappedMemory, __LINE__, "GSFreeWrappedMemory", "Has a file mapping");
		return;
	}
	if (base)
		munmap(base, size * repeats);
	close(s_wrappedFd);
	s_wrappedFd = -1;
}
