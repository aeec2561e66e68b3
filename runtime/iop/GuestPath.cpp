/*
 * Parses guest file names such as "cdrom0:\DIR\FILE.BIN;1" into a device class and a relative
 * path, and maps them to files beneath the host folder set for that device. Translation runs in a
 * fixed order: parse, reject paths that climb out, match each element against the host without
 * regard to case, then check the result, links included, against the root. Module keys are derived
 * from the same parse.
 */
#include "runtime/iop/GuestPath.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace kw2x::iop
{
	namespace
	{
		namespace fs = std::filesystem;

		struct DevicePrefix
		{
			std::string_view prefix;
			GuestDeviceClass deviceClass;
			std::string_view device;
		};

		// The colon is part of each prefix, so no entry is a prefix of another and their order
		// does not matter.
		constexpr std::array<DevicePrefix, 6> kPrefixes = {{
			{"host0:", GuestDeviceClass::Host, "host0"},
			{"host:", GuestDeviceClass::Host, "host"},
			{"cdrom0:", GuestDeviceClass::Cdrom, "cdrom0"},
			{"cdrom:", GuestDeviceClass::Cdrom, "cdrom"},
			{"mc0:", GuestDeviceClass::MemoryCard, "mc0"},
			{"rom0:", GuestDeviceClass::Rom0, "rom0"},
		}};

		// The entry of `folder` whose name equals `name` without regard to
		// case; the smallest such name when several do.
		bool findIgnoringCase(const fs::path& folder, const std::string& name, fs::path& found)
		{
			std::error_code ec;
			fs::directory_iterator it(folder, ec);
			if (ec)
				return false;
			std::string best;
			for (const fs::directory_iterator end; it != end; it.increment(ec))
			{
				// A read error ends the scan, but a match found before it still counts.
				if (ec)
					break;
				const std::string candidate = it->path().filename().string();
				if (TextUtil::EqualNoCase(candidate, name) && (best.empty() || candidate < best))
					best = candidate;
			}
			if (best.empty())
				return false;
			found = folder / best;
			return true;
		}

		// Compares whole elements, so "/data/mc2" is not under "/data/mc" as a string comparison
		// would claim. The root itself counts as under it.
		bool isUnder(const fs::path& path, const fs::path& root)
		{
			auto p = path.begin();
			for (auto r = root.begin(); r != root.end(); ++r, ++p)
			{
				// A trailing slash on the root yields an empty last element that the path need not
				// have.
				if (r->empty())
					continue;
				if (p == path.end() || *p != *r)
					return false;
			}
			return true;
		}
	} // namespace

	void normalizeGuestRelativePath(std::string& rest)
	{
		std::replace(rest.begin(), rest.end(), '\\', '/');
		const size_t first = rest.find_first_not_of('/');
		rest.erase(0, first == std::string::npos ? rest.size() : first);
		if (rest.empty())
			return;
		// Strips a version suffix only when digits alone follow the last semicolon: "A.BIN;1"
		// becomes "A.BIN", while "A;" and "A;1b" stay as they are.
		const size_t semi = rest.rfind(';');
		if (semi == std::string::npos || semi + 1 == rest.size())
			return;
		for (size_t i = semi + 1; i < rest.size(); ++i)
			if (!std::isdigit(static_cast<unsigned char>(rest[i])))
				return;
		rest.resize(semi);
	}

	ParsedGuestPath parseGuestPath(std::string_view input)
	{
		ParsedGuestPath out;
		if (input.empty())
			return out;
		// Only the comparison uses the lower-case copy; the path is cut from input and keeps its
		// case.
		const std::string lower = TextUtil::ToLowerAscii(input);
		size_t restAt = 0;
		bool matched = false;
		for (const DevicePrefix& p : kPrefixes)
			if (std::string_view(lower).substr(0, p.prefix.size()) == p.prefix)
			{
				out.deviceClass = p.deviceClass;
				out.device = std::string(p.device);
				restAt = p.prefix.size();
				matched = true;
				break;
			}
		if (!matched)
		{
			// A drive path needs a separator after the colon and is kept as written, without
			// normalising. "C:x" falls through to the colon test below and is not recognised.
			if (input.size() >= 3 && std::isalpha(static_cast<unsigned char>(input[0])) && input[1] == ':' &&
				(input[2] == '/' || input[2] == '\\'))
			{
				out.deviceClass = GuestDeviceClass::Native;
				out.device = "native";
				out.path = std::string(input);
				return out;
			}
			if (input.find(':') != std::string_view::npos)
				return out;
			// A name without any device is taken to be on the disc.
			out.deviceClass = GuestDeviceClass::Cdrom;
			out.device = "cdrom0";
		}
		out.path = std::string(input.substr(restAt));
		normalizeGuestRelativePath(out.path);
		return out;
	}

	// Reduces a path to its lower-case file name without ".irx": "cdrom0:\MODULES\ABC.IRX;1" gives
	// "abc".
	std::string moduleKeyFromParsedPath(const ParsedGuestPath& parsed)
	{
		if (parsed.deviceClass == GuestDeviceClass::None)
			return {};
		std::string p = parsed.path;
		// Needed for drive paths, which parseGuestPath leaves with their backslashes.
		std::replace(p.begin(), p.end(), '\\', '/');
		const size_t slash = p.rfind('/');
		std::string key = slash == std::string::npos ? p : p.substr(slash + 1);
		key = TextUtil::ToLowerAscii(key);
		// The size test keeps a file named just ".irx" from becoming an empty key.
		if (key.size() > 4 && key.compare(key.size() - 4, 4, ".irx") == 0)
			key.resize(key.size() - 4);
		return key;
	}

	std::string moduleKeyFromGuestPath(std::string_view guestPath) { return moduleKeyFromParsedPath(parseGuestPath(guestPath)); }

	bool checkRelativeGuestPath(std::string_view rest, fs::path& out)
	{
		out.clear();
		// Normalising folds "a/../b" into "b", so any ".." that survives would climb above the
		// root.
		const fs::path normal = fs::path(std::string(rest)).lexically_normal();
		if (normal.is_absolute() || normal.has_root_name() || normal.has_root_directory())
			return false;
		for (const fs::path& element : normal)
			if (element == "..")
				return false;
		// A drive-like first element ("C:x") is a root name elsewhere.
		const std::string text = normal.generic_string();
		if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
			return false;
		// "." names the root folder itself and is returned as an empty path, with success.
		out = normal == "." ? fs::path() : normal;
		return true;
	}

	// Tests the spelling first, then follows the links on disk, because a path that looks
	// contained can still lead elsewhere.
	bool staysBeneathRoot(const fs::path& root, const fs::path& path)
	{
		const fs::path base = root.lexically_normal();
		const fs::path relative = path.lexically_normal().lexically_relative(base);
		if (relative.empty() || *relative.begin() == "..")
			return false;
		std::error_code ec;
		fs::path canonicalRoot = fs::weakly_canonical(base, ec);
		if (ec)
			canonicalRoot = base;
		fs::path at = base;
		for (const fs::path& element : relative)
		{
			if (element.empty() || element == ".")
				continue;
			at /= element;
			// symlink_status looks at the link itself; status would follow it and hide that it is
			// one.
			const fs::file_status own = fs::symlink_status(at, ec);
			if (ec || !fs::exists(own))
				break; // nothing further exists, so no link either
			if (!fs::is_symlink(own))
				continue;
			// A link counts only for what it leads to now. One that leads
			// nowhere is refused: a file created through it could land anywhere.
			if (!fs::exists(fs::status(at, ec)) || ec)
				return false;
			const fs::path target = fs::canonical(at, ec);
			if (ec || !isUnder(target, canonicalRoot))
				return false;
		}
		// Resolves the whole path once more; weakly_canonical accepts a missing tail, so files yet
		// to be created can pass.
		const fs::path canonical = fs::weakly_canonical(path, ec);
		return !ec && isUnder(canonical, canonicalRoot);
	}

	// out is empty whenever this returns false.
	bool translateGuestPathToHost(std::string_view guestPath, const GuestDeviceRoots& roots, fs::path& out)
	{
		out.clear();
		const ParsedGuestPath parsed = parseGuestPath(guestPath);
		const fs::path* root = nullptr;
		switch (parsed.deviceClass)
		{
		case GuestDeviceClass::Host: root = &roots.hostFolder; break;
		case GuestDeviceClass::Cdrom: root = &roots.discFolder; break;
		case GuestDeviceClass::MemoryCard: root = &roots.memoryCardFolder; break;
		default: return false; // rom0: lives in memory; drive paths would leave every root
		}
		// An empty folder means the device has no host location.
		if (root->empty())
			return false;
		fs::path relative;
		if (!checkRelativeGuestPath(parsed.path, relative))
			return false;

		const fs::path base = root->lexically_normal();
		fs::path result = base;
		// Once an element is missing on the host, later ones are appended as the guest spelled
		// them. With only "data" present, "DATA/New.bin" becomes "data/New.bin", which suits a
		// file about to be created.
		bool onHost = true;
		for (const fs::path& element : relative)
		{
			if (element.empty() || element == ".")
				continue;
			fs::path next = result / element;
			if (onHost)
			{
				std::error_code ec;
				// An exact match wins over one that differs in case. A dangling link counts as
				// present here and is left to staysBeneathRoot, which refuses it.
				if (!fs::exists(fs::symlink_status(next, ec)))
				{
					fs::path found;
					if (findIgnoringCase(result, element.string(), found))
						next = found;
					else
						onHost = false;
				}
			}
			result = std::move(next);
		}

		if (!staysBeneathRoot(base, result))
			return false;
		out = result.lexically_normal();
		return true;
	}
} // namespace kw2x::iop
