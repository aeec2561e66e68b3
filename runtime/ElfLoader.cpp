// Loading the guest's boot executable into guest memory.
#include "runtime/CoreServices.h"
#include "common/TextUtil.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sif/ElfImage.h"
#include "common/LogLine.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <zlib.h>

namespace
{
	bool fail(const std::string& message)
	{
		Log::Line(LOGLEVEL_WARNING) << message;
		return false;
	}

	std::string fileNameOf(const std::string& path)
	{
		const size_t slash = path.find_last_of("/\\");
		return slash == std::string::npos ? path : path.substr(slash + 1);
	}
} // namespace

// Reads the file in 16 KB pieces, so its size does not matter. crc is written only on success, and
// an empty file succeeds with 0.
bool elfFileCrc32(const std::string& path, uint32_t& crc)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	uLong c = crc32(0L, Z_NULL, 0);
	std::vector<char> chunk(16384);
	while (in.good())
	{
		in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
		// The last piece is usually short; only the bytes really read may enter the checksum.
		const std::streamsize got = in.gcount();
		c = crc32(c, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(got));
	}
	if (in.bad())
		return false;
	crc = static_cast<uint32_t>(c);
	return true;
}

// Loads the executable and sets up what depends on it: entry point, code regions, guest heap, ROM0
// profile and IOP. The overrides come last, when all of that is in place. A failure returns false
// and does not undo earlier steps.
bool KW2Runtime::loadELF(const std::string& path)
{
	setPathsFromElf(path);
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return fail("Failed to open ELF file: " + path);
	kw2x::sif::ElfImage image;
	std::string error;
	if (!kw2x::sif::planElfImage(in, &memory, image, error))
		return fail(error + " (" + path + ")");
	if (!kw2x::sif::copyElfImage(in, image, memory.rdram(), memory.scratchpad(), error))
		return fail(error + " (" + path + ")");
	const uint32_t entry = image.entry;
	initialContext.pc = entry;
	publishedPc = entry;

	// The heap is placed as if the image reached at least this address, even when its segments end
	// lower.
	uint64_t imageEnd = 0x100000;
	for (const kw2x::sif::ElfSegment& seg : image.segments)
	{
		qvLogRuntimeLine("Loading segment: 0x" + TextUtil::LowerHex(seg.vaddr) + " - 0x" + TextUtil::LowerHex(static_cast<uint64_t>(seg.vaddr) + seg.memsz) +
			" (filesz: 0x" + TextUtil::LowerHex(seg.filesz) + ", memsz: 0x" + TextUtil::LowerHex(seg.memsz) + ")");
		// Scratchpad segments take no room in main memory, so they don't push the heap up. memsz
		// counts here because it includes the zero-filled part.
		if (!seg.scratchpad && seg.target + seg.memsz > imageEnd)
			imageEnd = seg.target + seg.memsz;
		// Bit 0 marks an executable segment. Only its bytes from the file count as code, and a
		// segment whose end would not fit in 32 bits is not registered.
		if ((seg.flags & 1) && static_cast<uint64_t>(seg.vaddr) + seg.filesz < 0x100000000ull)
			memory.registerCodeRegion(seg.vaddr, static_cast<uint32_t>(seg.vaddr + seg.filesz));
	}

	// Leaves 4096 bytes after the image and rounds up to 16: an end of 0x123455 gives 0x124460. An
	// image too close to the end of the 32 MB gives 0x2000000.
	uint64_t start = imageEnd < 0x1fff001 ? imageEnd + 4096 : 0x2000000;
	start = (start + 15) & ~uint64_t(15);
	placeGuestHeapAfterImage(static_cast<uint32_t>(start));

	uint32_t crc = 0;
	const bool crcValid = elfFileCrc32(path, crc);
	// Not fatal: loading goes on with a checksum of 0, and crcValid tells the overrides not to
	// rely on it.
	if (!crcValid)
	{
		Log::Line(LOGLEVEL_ERROR) << "[kw2xIOP] failed to compute ELF CRC32 for '" << path << "'";
		crc = 0;
	}
	Rom0Device::ProfileRequest request{fileNameOf(path), entry, crc};
	std::string reason;
	if (!rom0.selectProfile(request, reason))
		return fail("[ROM0] failed to configure profile: " + reason);
	iopCore->reset();
	applyGameOverrides(*this, path, entry, crc, crcValid);
	qvLogRuntimeLine("ELF file loaded successfully. Entry point: 0x" + TextUtil::LowerHex(entry));
	return true;
}
