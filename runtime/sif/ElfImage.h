#pragma once
// Reading a guest executable's loadable segments. Every loader of guest
// executables (the boot loader, the SIF's) checks the whole file first and
// copies only once every segment has a place, so a refused file leaves guest
// memory as it was.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class KW2Memory;

namespace kw2x::sif
{
	struct ElfSegment
	{
		uint32_t index = 0; // in the program-header table
		bool scratchpad = false;
		uint64_t target = 0; // offset in RDRAM or the scratchpad
		uint64_t memsz = 0;
		uint64_t offset = 0; // in the file
		uint64_t filesz = 0;
		uint32_t vaddr = 0;
		uint32_t flags = 0;
	};

	struct ElfImage
	{
		uint32_t entry = 0;
		std::vector<ElfSegment> segments; // in table order
	};

	// Checks the header (magic, class, byte order, machine, type, table entry
	// size and bounds) and every PT_LOAD segment (file bounds, filesz <= memsz,
	// placement, no overlap), copying nothing. Without a memory, addresses the
	// TLB would map are refused and RDRAM is taken as 32 MiB.
	bool planElfImage(std::istream& in, const KW2Memory* memory, ElfImage& image, std::string& error);

	// `length` bytes at `offset` of the file, or false.
	bool readElfBytes(std::istream& in, uint64_t offset, void* out, uint64_t length);

	// Copies a planned image's segments and clears their tails.
	bool copyElfImage(std::istream& in, const ElfImage& image, uint8_t* rdram, uint8_t* scratchpad, std::string& error);
} // namespace kw2x::sif
