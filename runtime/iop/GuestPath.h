#pragma once
// Guest device paths ("host0:", "cdrom0:", "mc0:", "rom0:") taken apart, and
// the one checked translation of such a path to a host path under its root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kw2x::iop
{
	enum class GuestDeviceClass : int32_t
	{
		None = 0,
		Host = 1,
		Cdrom = 2,
		MemoryCard = 3,
		Rom0 = 4,
		Native = 5,
	};

	struct ParsedGuestPath
	{
		GuestDeviceClass deviceClass = GuestDeviceClass::None;
		std::string device;
		std::string path;
	};

	struct GuestDeviceRoots
	{
		std::filesystem::path hostFolder;
		std::filesystem::path discFolder;
		std::filesystem::path memoryCardFolder;
	};

	ParsedGuestPath parseGuestPath(std::string_view guestPath);
	void normalizeGuestRelativePath(std::string& rest);
	std::string moduleKeyFromParsedPath(const ParsedGuestPath& parsed);
	std::string moduleKeyFromGuestPath(std::string_view guestPath);

	// True with the normalised relative path when the rest stays below its
	// root: no root name, no root directory, no leading "..".
	bool checkRelativeGuestPath(std::string_view rest, std::filesystem::path& out);

	// True when `path`, lexically below `root`, stays below it on the host:
	// every link on the way exists and resolves below the root. A link that
	// leads nowhere is refused whatever it names.
	bool staysBeneathRoot(const std::filesystem::path& root, const std::filesystem::path& path);

	// Host, disc and memory-card paths only. Drive-letter paths and rom0: are
	// refused, as is any path that leaves its root through "..", an absolute
	// form or a symbolic link. Components that do not exist as written are
	// matched against the host folder without regard to case.
	bool translateGuestPathToHost(std::string_view guestPath, const GuestDeviceRoots& roots, std::filesystem::path& out);
} // namespace kw2x::iop
