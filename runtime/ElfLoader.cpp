// Loading the guest's boot executable into guest memory.
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "common/LogLine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
	constexpr std::array<uint32_t, 256> makeCrcTable()
	{
		std::array<uint32_t, 256> t{};
		for (uint32_t i = 0; i < 256; i++)
		{
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
			t[i] = c;
		}
		return t;
	}
	constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

	uint32_t le32(const uint8_t* p)
	{
		uint32_t v;
		std::memcpy(&v, p, 4);
		return v;
	}

	uint16_t le16(const uint8_t* p)
	{
		uint16_t v;
		std::memcpy(&v, p, 2);
		return v;
	}

	std::string hex(uint64_t v)
	{
		char buf[24];
		std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
		return buf;
	}

	void logLine(const std::string& text)
	{
		Log::WriteLines(LOGLEVEL_INFO, text);
		qvLogRuntimeMessage(text);
	}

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

bool elfFileCrc32(const std::string& path, uint32_t& crc)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	uint32_t c = 0xffffffffu;
	std::vector<char> chunk(16384);
	while (in.good())
	{
		in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
		const std::streamsize got = in.gcount();
		for (std::streamsize i = 0; i < got; i++)
			c = kCrcTable[(c ^ static_cast<uint8_t>(chunk[static_cast<size_t>(i)])) & 0xff] ^ (c >> 8);
	}
	if (in.bad())
		return false;
	crc = ~c;
	return true;
}

bool KW2Runtime::loadELF(const std::string& path)
{
	setPathsFromElf(path);
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return fail("Failed to open ELF file: " + path);
	in.seekg(0, std::ios::end);
	const std::streamoff endPos = in.tellg();
	if (endPos < 0)
		return fail("Failed to open ELF file: " + path);
	const uint64_t fileSize = static_cast<uint64_t>(endPos);
	if (fileSize < 52)
		return fail("ELF file is too small: " + path);
	uint8_t header[52];
	in.seekg(0);
	if (!in.read(reinterpret_cast<char*>(header), sizeof(header)))
		return fail("Failed to read ELF header from: " + path);
	if (le32(header) != 0x464c457fu)
		return fail("Invalid ELF magic number");
	if (header[4] != 1 || header[5] != 1)
		return fail("Unsupported ELF format (expected 32-bit little-endian).");
	if (le16(header + 18) != 8 || le16(header + 16) != 2)
		return fail("Not a MIPS executable ELF file");
	const uint32_t entry = le32(header + 24);
	const uint64_t phoff = le32(header + 28);
	const uint64_t phentsize = le16(header + 42);
	const uint64_t phnum = le16(header + 44);
	if (phnum != 0 && phentsize < 32)
		return fail("Unsupported ELF program-header entry size: " + std::to_string(phentsize));
	if (phoff + phentsize * phnum > fileSize)
		return fail("ELF program-header table is out of range.");

	initialContext.pc = entry;
	publishedPc = entry;

	// Every header is checked and placed before any bytes are copied, so
	// that overlaps can be found on the sorted placements.
	struct Segment
	{
		uint64_t index;
		bool scratchpad;
		uint64_t target;
		uint64_t memsz;
		uint64_t offset;
		uint64_t filesz;
		uint32_t vaddr;
		uint32_t flags;
	};
	std::vector<Segment> segments;
	for (uint64_t i = 0; i < phnum; i++)
	{
		const std::string n = std::to_string(i);
		const uint64_t position = phoff + i * phentsize;
		if (position + 32 > fileSize)
			return fail("ELF program header " + n + " is out of range.");
		uint8_t ph[32];
		in.clear();
		in.seekg(static_cast<std::streamoff>(position));
		if (!in.read(reinterpret_cast<char*>(ph), sizeof(ph)))
			return fail("Failed to read ELF program header " + n);
		const uint32_t type = le32(ph);
		const uint64_t offset = le32(ph + 4);
		const uint32_t vaddr = le32(ph + 8);
		const uint64_t filesz = le32(ph + 16);
		const uint64_t memsz = le32(ph + 20);
		const uint32_t flags = le32(ph + 24);
		if (type != 1 || memsz == 0)
			continue;
		if (filesz > memsz)
			return fail("ELF segment " + n + " has filesz > memsz.");
		if (offset + filesz > fileSize)
			return fail("ELF segment " + n + " exceeds file bounds.");
		const GuestSegmentPlacement place = placeGuestSegment(&memory, vaddr, memsz);
		const bool scratchpad = place.scratchpad;
		const uint64_t target = place.offset;
		if (place.fault == GuestSegmentFault::Untranslatable)
			return fail("Failed to translate ELF segment " + n + " virtual address 0x" + hex(vaddr) + ": " + place.detail);
		if (place.fault != GuestSegmentFault::None)
			return fail("ELF segment " + n + " exceeds " + (scratchpad ? "scratchpad" : "RDRAM") + " bounds (vaddr=0x"
				+ hex(vaddr) + " memsz=0x" + hex(memsz) + ").");
		const uint8_t* region = scratchpad ? memory.scratchpad() : memory.rdram();
		if (!region || (!scratchpad && target + memsz > memory.rdramSize()))
			return fail("ELF segment " + n + " has no destination memory backing.");
		segments.push_back(Segment{i, scratchpad, target, memsz, offset, filesz, vaddr, flags});
	}

	// Overlapping segments would silently overwrite each other.
	{
		std::vector<const Segment*> order;
		order.reserve(segments.size());
		for (const Segment& seg : segments)
			order.push_back(&seg);
		std::sort(order.begin(), order.end(), [](const Segment* a, const Segment* b) {
			return a->scratchpad != b->scratchpad ? a->scratchpad < b->scratchpad : a->target < b->target;
		});
		const Segment* reach = nullptr; // the segment reaching furthest so far in this region
		for (const Segment* seg : order)
		{
			if (reach && reach->scratchpad == seg->scratchpad && seg->target < reach->target + reach->memsz)
			{
				const Segment* later = seg->index > reach->index ? seg : reach;
				const Segment* earlier = later == seg ? reach : seg;
				return fail("ELF segment " + std::to_string(later->index) + " overlaps segment " +
					std::to_string(earlier->index) + ".");
			}
			if (!reach || reach->scratchpad != seg->scratchpad ||
				seg->target + seg->memsz > reach->target + reach->memsz)
				reach = seg;
		}
	}

	uint64_t imageEnd = 0x100000;
	bool loaded = false;
	for (const Segment& seg : segments)
	{
		const std::string n = std::to_string(seg.index);
		uint8_t* region = seg.scratchpad ? memory.scratchpad() : memory.rdram();
		in.clear();
		in.seekg(static_cast<std::streamoff>(seg.offset));
		if (seg.filesz && !in.read(reinterpret_cast<char*>(region + seg.target), static_cast<std::streamsize>(seg.filesz)))
			return fail("Failed to read ELF segment " + n + " payload.");
		std::memset(region + seg.target + seg.filesz, 0, static_cast<size_t>(seg.memsz - seg.filesz));
		logLine("Loading segment: 0x" + hex(seg.vaddr) + " - 0x" + hex(static_cast<uint64_t>(seg.vaddr) + seg.memsz) +
			" (filesz: 0x" + hex(seg.filesz) + ", memsz: 0x" + hex(seg.memsz) + ")");
		if (!seg.scratchpad && seg.target + seg.memsz > imageEnd)
			imageEnd = seg.target + seg.memsz;
		if ((seg.flags & 1) && static_cast<uint64_t>(seg.vaddr) + seg.filesz < 0x100000000ull)
			memory.registerCodeRegion(seg.vaddr, static_cast<uint32_t>(seg.vaddr + seg.filesz));
		loaded = true;
	}
	if (!loaded)
		return fail("ELF contains no loadable PT_LOAD segments.");

	uint64_t start = imageEnd < 0x1fff001 ? imageEnd + 4096 : 0x2000000;
	start = (start + 15) & ~uint64_t(15);
	placeGuestHeapAfterImage(static_cast<uint32_t>(start));

	uint32_t crc = 0;
	const bool crcValid = elfFileCrc32(path, crc);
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
	logLine("ELF file loaded successfully. Entry point: 0x" + hex(entry));
	return true;
}
