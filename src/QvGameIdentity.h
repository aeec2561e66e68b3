#pragma once
// The two releases of the game and the one-time choice between them.

#include <array>
#include <cstdint>
#include <string>

enum QvGameRegion : uint8_t
{
	QvRegionUs = 0,
	QvRegionPal = 1,
};

struct QvAddrs
{
	std::array<uint32_t, 72> words{};
};

// Fixed guest words of the game's MPEG library, the same in both releases:
// the current handle, the nine record pointers, the word Reset clears and the
// IPU set-up's seven quadwords.
struct QvMpegLibraryWords
{
	uint32_t currentHandle = 0x1717BC;
	uint32_t recordTable = 0x171800;
	std::array<uint32_t, 9> records = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90, 0x171AB8, 0x171B20, 0x171B88,
		0x171BF0};
	uint32_t resetWord = 0x171904;
	uint32_t ipuTables = 0x1721E0;
};

constexpr uint32_t kQvFunctionTableBase = 0x140000;
constexpr uint32_t kQvFunctionTableEnd = 0x514000;
constexpr uint32_t kQvFunctionTableSlots = (kQvFunctionTableEnd - kQvFunctionTableBase) / 4;
constexpr uint32_t kQvPalCodeEnd = 0x513FD4;

const char* qvGameTitle(uint8_t region);
const char* qvDiscSerial(uint8_t region);
const char* qvBootElfName(uint8_t region);
const char* qvDiscWorkDirName(uint8_t region);
uint32_t qvExpectedElfChecksum(uint8_t region);

QvGameRegion qvChosenRegion();
bool qvIsPal();
const QvAddrs* qvAddrs();
const QvMpegLibraryWords& qvMpegLibraryWords();
bool qvChooseGameRegion(uint8_t region, std::string* error = nullptr);

// The CRC-32 of the game's button atlas (its 16384 texel bytes and its 1024
// palette bytes as both releases ship them); false while not known.
bool qvButtonAtlasChecksums(uint32_t& data, uint32_t& palette);

// Tests replace the identity values and the address records, which are data
// of the build, with their own; nothing else calls these.
void qvSetIdentityValuesForTesting(uint32_t us, uint32_t pal);
void qvSetAddrRecordsForTesting(const QvAddrs& us, const QvAddrs& pal);
void qvResetRegionChoiceForTesting();
void qvSetButtonAtlasChecksumsForTesting(bool known, uint32_t data = 0, uint32_t palette = 0);
void qvSetMpegLibraryWordsForTesting(const QvMpegLibraryWords& words);
