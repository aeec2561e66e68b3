#pragma once
// A small read-only ISO9660 reader for the user's disc image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct QvIsoImage
{
	std::filesystem::path path;
	uint32_t rootExtent = 0;
	uint32_t rootSize = 0;
	uint64_t fileSize = 0;
};

struct QvIsoExtent
{
	uint32_t block = 0;
	uint32_t size = 0;
};

constexpr uint32_t kQvIsoBlockSize = 2048;
// No directory of a game disc comes near this; larger ones are refused.
constexpr uint32_t kQvIsoMaxDirectorySize = 4u * 1024 * 1024;
// Largest file the shell reads into memory from the image.
constexpr uint32_t kQvIsoMaxFileSize = 512u * 1024 * 1024;

bool qvIsoReadRange(const std::filesystem::path& path, uint64_t offset, void* buffer, size_t length);
bool qvIsoOpen(QvIsoImage& image, const std::filesystem::path& path, std::string* error = nullptr);
// None when the path is not a file in the image. When the image itself is
// malformed on the way, error (when given) receives the reason.
std::optional<QvIsoExtent> qvIsoFindFile(const QvIsoImage& image, const std::string& path, std::string* error = nullptr);
bool qvIsoReadFile(const QvIsoImage& image, const QvIsoExtent& extent, std::vector<uint8_t>& bytes, std::string* error = nullptr);
bool qvRegionFromSystemCnf(const std::string& text, uint8_t& region);
