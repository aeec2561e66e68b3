/*
 * Loads a guest executable in two steps that share an ElfImage. planElfImage reads the headers,
 * asks placeGuestSegment where each segment lands and fills the image; copyElfImage then reads
 * each payload straight to its planned target. The copy does no bounds checks of its own, so it
 * must only get an image for which planning returned true, along with the same stream. Failures
 * return false and leave a message in the error string.
 */
#include "runtime/sif/ElfImage.h"
#include "common/TextUtil.h"
#include "common/ByteOrder.h"

#include "runtime/KW2Memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kw2x::sif
{
	// A short read counts as failure, though the bytes that did arrive are already in out.
	bool readElfBytes(std::istream& in, uint64_t offset, void* out, uint64_t length)
	{
		// An earlier read that hit the end leaves the stream's fail bit set, and seekg would then
		// fail too.
		in.clear();
		in.seekg(static_cast<std::streamoff>(offset));
		if (!in)
			return false;
		in.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
		return static_cast<uint64_t>(in.gcount()) == length;
	}

	namespace
	{
		bool fail(std::string& error, std::string message)
		{
			error = std::move(message);
			return false;
		}

		constexpr uint64_t kDefaultRdramSize = 0x2000000;
	} // namespace

	bool planElfImage(std::istream& in, const KW2Memory* memory, ElfImage& image, std::string& error)
	{
		// The image is emptied first and filled as checks pass, so after a failure it may hold an
		// entry and some of the segments.
		image = {};
		in.clear();
		in.seekg(0, std::ios::end);
		const std::streamoff end = in.tellg();
		if (end < 0)
			return fail(error, "Failed to read ELF file.");
		const uint64_t fileSize = static_cast<uint64_t>(end);
		if (fileSize < 52)
			return fail(error, "ELF file is too small: " + std::to_string(fileSize) + " bytes.");
		uint8_t header[52];
		if (!readElfBytes(in, 0, header, sizeof header))
			return fail(error, "Failed to read ELF header.");
		if (ByteOrder::ReadLE32(header) != 0x464c457fu)
			return fail(error, "Invalid ELF magic number");
		if (header[4] != 1 || header[5] != 1)
			return fail(error, "Unsupported ELF format (expected 32-bit little-endian).");
		if (ByteOrder::ReadLE16(header + 18) != 8 || ByteOrder::ReadLE16(header + 16) != 2)
			return fail(error, "Not a MIPS executable ELF file");
		const uint64_t phoff = ByteOrder::ReadLE32(header + 28);
		const uint64_t phentsize = ByteOrder::ReadLE16(header + 42);
		const uint64_t phnum = ByteOrder::ReadLE16(header + 44);
		// Entries may be larger than the 32 bytes read from each, since the loop steps by
		// phentsize. A table with no entries passes here and is refused later for having no
		// loadable segments.
		if (phnum != 0 && phentsize < 32)
			return fail(error, "Unsupported ELF program-header entry size: " + std::to_string(phentsize));
		// The fields were widened to 64 bits, so neither the product nor the sum can wrap and slip
		// under fileSize.
		if (phoff + phentsize * phnum > fileSize)
			return fail(error, "ELF program-header table is out of range.");
		image.entry = ByteOrder::ReadLE32(header + 24);

		const uint64_t rdramSize = memory ? memory->rdramSize() : kDefaultRdramSize;
		for (uint64_t i = 0; i < phnum; i++)
		{
			const std::string n = std::to_string(i);
			uint8_t ph[32];
			if (!readElfBytes(in, phoff + i * phentsize, ph, sizeof ph))
				return fail(error, "Failed to read ELF program header " + n);
			const uint32_t type = ByteOrder::ReadLE32(ph);
			const uint64_t offset = ByteOrder::ReadLE32(ph + 4);
			const uint32_t vaddr = ByteOrder::ReadLE32(ph + 8);
			const uint64_t filesz = ByteOrder::ReadLE32(ph + 16);
			const uint64_t memsz = ByteOrder::ReadLE32(ph + 20);
			const uint32_t flags = ByteOrder::ReadLE32(ph + 24);
			// Skipped entries still count in i, so the index stored in a segment and named in
			// errors is its table position, not its place in image.segments.
			if (type != 1 || memsz == 0)
				continue;
			if (filesz > memsz)
				return fail(error, "ELF segment " + n + " has filesz > memsz.");
			if (offset + filesz > fileSize)
				return fail(error, "ELF segment " + n + " exceeds file bounds.");
			const GuestSegmentPlacement place = placeGuestSegment(memory, vaddr, memsz);
			if (place.fault == GuestSegmentFault::Untranslatable)
				return fail(error, "Failed to translate ELF segment " + n + " virtual address 0x" + TextUtil::LowerHex(vaddr) + ": " + place.detail);
			if (place.fault != GuestSegmentFault::None)
				return fail(error, "ELF segment " + n + " exceeds " + (place.scratchpad ? "scratchpad" : "RDRAM") +
					" bounds (vaddr=0x" + TextUtil::LowerHex(vaddr) + " memsz=0x" + TextUtil::LowerHex(memsz) + ").");
			// copyElfImage adds target to the RDRAM pointer unchecked, so the whole of memsz, not
			// just filesz, has to fit here.
			if (!place.scratchpad && place.offset + memsz > rdramSize)
				return fail(error, "ELF segment " + n + " has no destination memory backing.");
			image.segments.push_back(
				ElfSegment{static_cast<uint32_t>(i), place.scratchpad, place.offset, memsz, offset, filesz, vaddr, flags});
		}
		if (image.segments.empty())
			return fail(error, "ELF contains no loadable PT_LOAD segments.");

		// Overlapping segments would silently overwrite each other.
		std::vector<const ElfSegment*> order;
		order.reserve(image.segments.size());
		for (const ElfSegment& seg : image.segments)
			order.push_back(&seg);
		// Sorts RDRAM segments before scratchpad ones, then by target. Comparing targets rather
		// than vaddr also catches two virtual addresses that land on the same memory.
		std::sort(order.begin(), order.end(), [](const ElfSegment* a, const ElfSegment* b) {
			return a->scratchpad != b->scratchpad ? a->scratchpad < b->scratchpad : a->target < b->target;
		});
		const ElfSegment* reach = nullptr; // the segment reaching furthest so far in its region
		for (const ElfSegment* seg : order)
		{
			// Segments that only touch are accepted: one at 0x1000 with memsz 0x800 ends at
			// 0x1800, so the next may start at 0x1800 but not at 0x17FF.
			if (reach && reach->scratchpad == seg->scratchpad && seg->target < reach->target + reach->memsz)
			{
				// Sorting by address loses the table order, so the message picks the higher index
				// as the one that overlaps.
				const ElfSegment* later = seg->index > reach->index ? seg : reach;
				const ElfSegment* earlier = later == seg ? reach : seg;
				return fail(error, "ELF segment " + std::to_string(later->index) + " overlaps segment " +
					std::to_string(earlier->index) + ".");
			}
			if (!reach || reach->scratchpad != seg->scratchpad || seg->target + seg->memsz > reach->target + reach->memsz)
				reach = seg;
		}
		return true;
	}

	bool copyElfImage(std::istream& in, const ElfImage& image, uint8_t* rdram, uint8_t* scratchpad, std::string& error)
	{
		// Both destinations are checked for every segment before the first byte is written.
		for (const ElfSegment& seg : image.segments)
			if (!(seg.scratchpad ? scratchpad : rdram))
				return fail(error, "ELF segment " + std::to_string(seg.index) + " has no destination memory backing.");
		for (const ElfSegment& seg : image.segments)
		{
			uint8_t* at = (seg.scratchpad ? scratchpad : rdram) + seg.target;
			if (seg.filesz && !readElfBytes(in, seg.offset, at, seg.filesz))
				return fail(error, "Failed to read ELF segment " + std::to_string(seg.index) + " payload.");
			// The part of memsz the file does not supply must read as zero: with filesz 0x300 and
			// memsz 0x500, the 0x200 bytes from offset 0x300 are cleared. With filesz 0 the read
			// is skipped and the whole segment is cleared.
			std::memset(at + seg.filesz, 0, static_cast<size_t>(seg.memsz - seg.filesz));
		}
		return true;
	}
} // namespace kw2x::sif
