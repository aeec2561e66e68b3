#include "src/QvGameIdentity.h"

#include "common/Log.h"


#include <cstdio>

// Fills the function table with the European release's code (QvKw2RuntimeLink.cpp).
bool qvInstallPalFunctionTable(uint32_t tableBase, uint32_t slotCount, std::string* error);

namespace
{
	struct QvReleaseIdentity
	{
		const char* title;
		const char* serial;
		const char* bootElf;
		const char* workDir;
	};

	constexpr std::array<QvReleaseIdentity, 2> kReleases = {{
		{"Brontal (USA)", "TQRA-20517", "TQRA_205.17", "disc"},
		{"Brontal (Europe)", "TQRE-31640", "TQRE_316.40", "disc_pal"},
	}};

	// The checksums of the genuine boot executables. The releases' executables
	// are not part of this build, so their values are not known here; 0 stands
	// for "unknown" and never matches (see qvElfChecksumMatches).
	std::array<uint32_t, 2> g_identity = {0u, 0u};

	// The releases' guest-address records come with the game patches; this build
	// has none, so both are empty and the region choice refuses them.
	std::array<QvAddrs, 2> g_addrRecords{};

	// The button atlas's checksums come from the game's data, which this build
	// does not have: unknown, so no texture is taken for the game's atlas.
	struct AtlasChecksums
	{
		bool known;
		uint32_t data;
		uint32_t palette;
	};
	AtlasChecksums g_atlasChecksums = {false, 0u, 0u};

	QvMpegLibraryWords g_mpegWords{};

	bool g_chosen = false;
	QvGameRegion g_region = QvRegionUs;
	const QvAddrs* g_addrs = nullptr;

	size_t index(uint8_t region) { return region == 1 ? 1 : 0; }

	bool fail(const std::string& text, std::string* error)
	{
		if (error)
			*error = text;
		Log::WarningPrintf("[qv] %s\n", text.c_str());
		return false;
	}
} // namespace

const char* qvGameTitle(uint8_t region) { return kReleases[index(region)].title; }
const char* qvDiscSerial(uint8_t region) { return kReleases[index(region)].serial; }
const char* qvBootElfName(uint8_t region) { return kReleases[index(region)].bootElf; }
const char* qvDiscWorkDirName(uint8_t region) { return kReleases[index(region)].workDir; }
uint32_t qvExpectedElfChecksum(uint8_t region) { return g_identity[index(region)]; }

QvGameRegion qvChosenRegion() { return g_region; }
bool qvIsPal() { return g_region == QvRegionPal; }
const QvAddrs* qvAddrs() { return g_addrs; }
const QvMpegLibraryWords& qvMpegLibraryWords() { return g_mpegWords; }

bool qvChooseGameRegion(uint8_t region, std::string* error)
{
	const QvGameRegion wanted = region == 1 ? QvRegionPal : QvRegionUs;
	if (g_chosen)
	{
		if (wanted == g_region)
			return true;
		return fail("the game region is already chosen; it cannot change while running", error);
	}

	const QvAddrs record = g_addrRecords[index(wanted)];
	for (size_t i = 0; i <= 68; ++i)
	{
		if (record.words[i] == 0)
		{
			return fail(std::string("internal error: the guest address table for ") + qvDiscSerial(wanted) + " is incomplete",
				error);
		}
	}

	if (wanted == QvRegionPal)
	{
		const bool covered = kQvPalCodeEnd >= kQvFunctionTableBase &&
							 (kQvPalCodeEnd - kQvFunctionTableBase) / 4 <= kQvFunctionTableSlots &&
							 kQvPalCodeEnd <= kQvFunctionTableEnd;
		if (!covered)
		{
			char text[320];
			std::snprintf(text, sizeof(text),
				"internal error: the function table (0x%X..0x%X, %u slots) does not cover the PAL code (end 0x%X); "
				"the US code must be generated with a table that covers it",
				kQvFunctionTableBase, kQvFunctionTableEnd, kQvFunctionTableSlots, kQvPalCodeEnd);
			return fail(text, error);
		}
		std::string fillError;
		if (!qvInstallPalFunctionTable(kQvFunctionTableBase, kQvFunctionTableSlots, &fillError))
			return fail(fillError, error);
		Log::InfoPrintf("[qv] function table: PAL code installed (%u of %u slots)\n",
			(kQvPalCodeEnd - kQvFunctionTableBase) / 4, kQvFunctionTableSlots);
	}

	g_region = wanted;
	g_addrs = &g_addrRecords[index(wanted)];
	g_chosen = true;
	Log::InfoPrintf("[qv] game: %s - %s (%s)\n", qvGameTitle(wanted), qvDiscSerial(wanted), qvBootElfName(wanted));
	return true;
}

bool qvButtonAtlasChecksums(uint32_t& data, uint32_t& palette)
{
	data = g_atlasChecksums.data;
	palette = g_atlasChecksums.palette;
	return g_atlasChecksums.known;
}

void qvSetButtonAtlasChecksumsForTesting(bool known, uint32_t data, uint32_t palette)
{
	g_atlasChecksums = {known, data, palette};
}

void qvSetIdentityValuesForTesting(uint32_t us, uint32_t pal)
{
	g_identity = {us, pal};
}

void qvSetAddrRecordsForTesting(const QvAddrs& us, const QvAddrs& pal)
{
	g_addrRecords = {us, pal};
}

void qvSetMpegLibraryWordsForTesting(const QvMpegLibraryWords& words)
{
	g_mpegWords = words;
}

void qvResetRegionChoiceForTesting()
{
	g_chosen = false;
	g_region = QvRegionUs;
	g_addrs = nullptr;
}
