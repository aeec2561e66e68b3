/*
 * Keeps a process-wide list of ROM profiles behind a mutex and serves small files from a map keyed
 * by normalised name. Selecting a profile empties the device, puts the built-in version file back,
 * scores a copy of the list against the executable's identity and installs the files of the one
 * best match. Lookups normalise the requested name just as installation does, so case, slash style
 * and a rom0: prefix make no difference.
 */
#include "runtime/Rom0Device.h"
#include "common/TextUtil.h"

#include <mutex>

namespace
{
	struct ProfileRegistry
	{
		std::mutex mutex;
		std::vector<RomProfile> profiles;
	};

	// Built on first use, so a profile can be registered even during static initialisation.
	ProfileRegistry& romProfileRegistry()
	{
		static ProfileRegistry registry;
		return registry;
	}

	constexpr std::string_view kRomVersion = "0200AC20040614";
} // namespace

void registerRomProfile(RomProfile profile)
{
	ProfileRegistry& r = romProfileRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.profiles.push_back(std::move(profile));
}

void clearRomProfiles()
{
	ProfileRegistry& r = romProfileRegistry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.profiles.clear();
}

std::string Rom0Device::normaliseName(std::string_view name)
{
	// The prefix goes first, then leading separators: rom0:\DIR\File ends up as dir/file.
	if (name.size() >= 5 && TextUtil::EqualNoCase(name.substr(0, 5), "rom0:"))
		name.remove_prefix(5);
	while (!name.empty() && (name.front() == '/' || name.front() == '\\'))
		name.remove_prefix(1);
	std::string out(name);
	for (char& c : out)
		c = c == '\\' ? '/' : TextUtil::ToLowerAscii(c);
	return out;
}

void Rom0Device::installDefaultFiles() { m_files["romver"] = std::vector<uint8_t>(kRomVersion.begin(), kRomVersion.end()); }

void Rom0Device::installFiles(const std::unordered_map<std::string, std::vector<uint8_t>>& files)
{
	for (const auto& [name, bytes] : files)
		m_files[normaliseName(name)] = bytes;
}

bool Rom0Device::fileSize(std::string_view name, uint64_t& size) const
{
	size = 0;
	const auto it = m_files.find(normaliseName(name));
	if (it == m_files.end())
		return false;
	size = it->second.size();
	return true;
}

bool Rom0Device::readFile(std::string_view name, std::vector<uint8_t>& out) const
{
	out.clear();
	const auto it = m_files.find(normaliseName(name));
	if (it == m_files.end())
		return false;
	out = it->second;
	return true;
}

bool Rom0Device::selectProfile(const ElfIdentity& identity, std::string& error)
{
	m_lastRequest = identity;
	m_files.clear();
	m_activeProfileName.clear();
	m_activeProfileGroup.clear();
	installDefaultFiles();

	// Copied under the lock, so best and tie can point into a list that a concurrent registration
	// cannot reallocate.
	std::vector<RomProfile> profiles;
	{
		ProfileRegistry& r = romProfileRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		profiles = r.profiles;
	}

	const RomProfile* best = nullptr;
	const RomProfile* tie = nullptr;
	int bestScore = -1;
	for (const RomProfile& p : profiles)
	{
		int score = 0;
		if (!p.elfName.empty())
		{
			if (!TextUtil::EqualNoCase(p.elfName, identity.fileName))
				continue;
			++score;
		}
		if (p.entryPc != 0)
		{
			if (p.entryPc != identity.entryPc)
				continue;
			++score;
		}
		if (p.elfCrc32 != 0)
		{
			if (p.elfCrc32 != identity.crc32)
				continue;
			++score;
		}
		// Only profiles whose set fields all matched get here, so the score is the number of set
		// fields, 0 to 3. Starting from -1 lets a profile with no set fields win as the fallback,
		// and a higher score discards an earlier tie.
		if (score > bestScore)
		{
			best = &p;
			bestScore = score;
			tie = nullptr;
		}
		else if (score == bestScore && best)
			tie = &p;
	}
	// No match is not an error: the built-in files stay and the active name is empty.
	if (!best)
		return true;
	if (tie)
	{
		error = "ambiguous ROM profiles '" + best->group + ":" + best->name + "' and '" + tie->group + ":" + tie->name + "'";
		return false;
	}
	installFiles(best->files);
	m_activeProfileName = best->name;
	m_activeProfileGroup = best->group;
	return true;
}
