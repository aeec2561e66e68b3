#pragma once
// Whether a disc image is one of the two supported releases, and extraction
// of its boot and IOP files into the work folder.

#include "src/QvGameIdentity.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct QvDiscCheck
{
	bool usable = false;
	QvGameRegion region = QvRegionUs;
	std::string message;
	// For the log and the terminal when the image cannot be used: its path and
	// the system's reason (the message keeps to the user's words).
	std::string detail;
};

uint32_t qvElfChecksum(std::vector<uint8_t> bytes);
QvDiscCheck qvCheckDiscImage(const std::filesystem::path& image);
bool qvIdentifyElf(const std::filesystem::path& path, uint8_t& region, std::string* message = nullptr);
std::filesystem::path qvExtractDiscFiles(const std::filesystem::path& image, const std::filesystem::path& workFolder,
	std::string* error = nullptr);

// The relative paths extracted after SYSTEM.CNF and the boot file.
const std::vector<const char*>& qvDiscIopFiles();
