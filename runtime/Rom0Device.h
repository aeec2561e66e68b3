#pragma once
// The rom0: device: the boot ROM's small files held in memory, a built-in
// ROMVER and whatever the ROM profile chosen for the boot executable brings.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ElfIdentity
{
	std::string fileName;
	uint32_t entryPc = 0;
	uint32_t crc32 = 0;
};

struct RomProfile
{
	std::string name;
	std::string group;
	std::string elfName; // empty matches any
	uint32_t entryPc = 0; // 0 matches any
	uint32_t elfCrc32 = 0; // 0 matches any
	std::unordered_map<std::string, std::vector<uint8_t>> files;
};

// The profiles the device chooses from; empty unless someone registers one.
void registerRomProfile(RomProfile profile);
void clearRomProfiles();

class Rom0Device
{
public:
	using ProfileRequest = ElfIdentity;

	Rom0Device() { installDefaultFiles(); }

	static std::string normaliseName(std::string_view name);

	void installDefaultFiles();
	void installFiles(const std::unordered_map<std::string, std::vector<uint8_t>>& files);
	bool fileSize(std::string_view name, uint64_t& size) const;
	bool readFile(std::string_view name, std::vector<uint8_t>& out) const;

	// False (with the reason) when two profiles fit the executable equally well.
	bool selectProfile(const ElfIdentity& identity, std::string& error);

	const std::string& activeProfileName() const { return m_activeProfileName; }
	const std::string& activeProfileGroup() const { return m_activeProfileGroup; }
	size_t fileCount() const { return m_files.size(); }
	// The identity of the last selection (for the loader's own checks).
	const ElfIdentity& lastRequest() const { return m_lastRequest; }

private:
	std::unordered_map<std::string, std::vector<uint8_t>> m_files;
	std::string m_activeProfileName;
	std::string m_activeProfileGroup;
	ElfIdentity m_lastRequest;
};
