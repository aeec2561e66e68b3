#pragma once
// The disc as the SDK's CD/DVD functions see it: loose files of the
// extracted folder, which receive sector numbers on first lookup, and the
// disc image for every other sector.

#include <cstdint>
#include <filesystem>
#include <string>

struct LooseCdFile
{
	std::filesystem::path hostPath;
	uint32_t size = 0;        // bytes; 0xFFFFFFFF for 4 GiB or more
	uint32_t firstLbn = 0;
	uint32_t sectorCount = 0; // at least 1
};

// The guest's records of the CD calls, little-endian; BCD where noted. Plain
// bytes: a record read from guest memory may be copied in part.
struct GuestCdFileRecord // hvkCdSearchFile's answer
{
	uint32_t lsn;
	uint32_t size; // bytes; 0xFFFFFFFF for 4 GiB or more
	char name[16]; // at most 15 characters of the file name
	uint8_t date[8];
};
static_assert(sizeof(GuestCdFileRecord) == 32);

struct GuestCdLocation // all BCD
{
	uint8_t minute;
	uint8_t second;
	uint8_t sector;
	uint8_t track; // written 0, never read
};
static_assert(sizeof(GuestCdLocation) == 4);

struct GuestCdClock // all but status and pad BCD
{
	uint8_t status;
	uint8_t second;
	uint8_t minute;
	uint8_t hour;
	uint8_t pad;
	uint8_t day;
	uint8_t month; // 1 to 12
	uint8_t year;  // two digits
};
static_assert(sizeof(GuestCdClock) == 8);

struct GuestCdReadChainEntry
{
	uint32_t lbn;
	uint32_t sectors;
	uint32_t buffer; // guest address
	uint32_t unused;
};
static_assert(sizeof(GuestCdReadChainEntry) == 16);

struct GuestCdReadMode // hvkCdStStart's a1
{
	uint8_t tryCount;
	uint8_t spindle;
	uint8_t dataPattern;
	uint8_t pad;
};
static_assert(sizeof(GuestCdReadMode) == 4);

constexpr uint32_t kCdSectorBytes = 2048;
constexpr uint32_t kCdFirstLooseLbn = 0x100000;
constexpr uint32_t kCdNoEnd = 0xFFFFFFFFu;

// Drive words shared by the read, search and stream functions.
extern int32_t cdLastError;
extern uint32_t cdReadLbn;
extern uint32_t cdEndLbn;

std::string normalizeCdPath(const std::string& path);
std::string stripCdVersionSuffix(const std::string& name);
std::string looseNameKey(const std::string& name);
// Throws std::runtime_error for a path that normalises to nothing.
std::string cdLoosePathKeyFromRelative(const std::filesystem::path& relative);

std::filesystem::path cdLooseRoot();
std::filesystem::path cdHostPathFor(const std::string& guestPath);

// Finds (and on first use numbers) the loose file of a guest path; sets
// cdLastError. Paths that would leave the loose-file root are not found.
bool lookupLooseCdFile(const std::string& guestPath, LooseCdFile& out);
// The loose file owning lbn, or null.
const LooseCdFile* looseCdFileForLbn(uint32_t lbn);

// Reads sectors from the loose file that owns lbn, or from the image; sets
// cdLastError. byteCount is the caller's room at destination.
bool readCdSectors(uint32_t lbn, uint32_t sectorCount, uint8_t* destination, uint64_t byteCount);
bool isCdLbnReadable(uint32_t lbn);
// True when every sector of [lbn, lbn + count) lies in one loose file or
// inside the image.
bool isCdRangeReadable(uint32_t lbn, uint32_t count);
bool discImageSectorCount(uint64_t& out);

// Tests start from a fresh disc: no loose files, numbering from the start.
void resetCdDiscForTesting();
