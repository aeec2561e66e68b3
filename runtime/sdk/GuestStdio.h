#pragma once
// Guest stdio on host files: a guest FILE pointer is a small handle that
// maps to a host FILE. Guest paths reach the host only through
// translateGuestStdioPath.

#include "runtime/devices/SaveStaging.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace kw2_stubs
{
	// The host file behind a handle, or null (handle 0 is never a file).
	std::FILE* lookupGuestFile(uint32_t handle);

	// Tests: the repeated reports' counts forgotten.
	void resetGuestStdioReportsForTesting();

	// Sets the next handle to hand out (tests use it to reach the wrap).
	void setNextGuestFileHandle(uint32_t handle);

	// Flushes and closes every file the guest left open and empties the
	// table; returns how many there were. The process calls it before it ends.
	size_t closeAllGuestFiles(OpenSaveEnd end = OpenSaveEnd::Commit);

	struct GuestDeviceRoots
	{
		std::filesystem::path hostFolder;
		std::filesystem::path discFolder;
		std::filesystem::path memoryCardFolder;
	};

	// The runtime's current host folders.
	GuestDeviceRoots currentGuestDeviceRoots();

	// A guest path ("host0:", "host:", "cdrom0:", "cdrom:", "mc0:", or no
	// device at all, which means the disc) becomes a host path below the
	// device's folder. Anything else is refused: other devices, host drive
	// paths, absolute or rooted rests, ".." elements, and paths that leave
	// the folder through a link. `onDisc` tells whether the path names the
	// disc, which is never written.
	bool translateGuestStdioPath(std::string_view guestPath, const GuestDeviceRoots& roots, std::filesystem::path& out,
		bool* onDisc = nullptr);

	// A fopen mode the guest may pass on: r, w or a, then at most "+", "b"
	// and "t" in any order.
	bool isPlainFileMode(std::string_view mode);
} // namespace kw2_stubs
