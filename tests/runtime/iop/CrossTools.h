/*
 * Reads little-endian fields from a byte buffer and turns a 32-bit ELF image into a list of its
 * section headers. The header table is bounds-checked first, then walked twice, because names can
 * be looked up only once the string table's own header has been read.
 */
#pragma once
// Helpers for tests that build MIPS code with the cross toolchain at test time
// and run it under qemu-mipsel.

#include "support/TestSupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace iop_test
{
	using testsupport::haveTool;
	using testsupport::readBytes;
	using testsupport::readFile;
	using testsupport::run;
	using testsupport::TempDir;
	using testsupport::writeFile;

	inline uint32_t le32(const std::vector<uint8_t>& b, size_t off)
	{
		// Only the top byte needs the cast: as a plain int, 0x80 << 24 would not fit.
		return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
	}
	inline uint16_t le16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

	struct ElfSection
	{
		std::string name;
		uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0;
	};

	inline std::vector<ElfSection> elfSections(const std::vector<uint8_t>& b)
	{
		std::vector<ElfSection> out;
		if (b.size() < 52)
			return out;
		const uint32_t shoff = le32(b, 32);
		const uint16_t shentsize = le16(b, 46), shnum = le16(b, 48), shstrndx = le16(b, 50);
		// The sum is 64-bit, so a huge offset cannot wrap round and pass. An Elf32 section header
		// takes 40 bytes.
		if (!shoff || shentsize < 40 || shoff + uint64_t{shnum} * shentsize > b.size())
			return out;
		for (uint32_t i = 0; i < shnum; ++i)
		{
			const size_t h = shoff + i * shentsize;
			ElfSection s;
			// Holds the name's string table offset as decimal text until the second pass replaces
			// it; with shstrndx out of range it stays a number.
			s.name = std::to_string(le32(b, h));
			s.type = le32(b, h + 4);
			s.flags = le32(b, h + 8);
			s.addr = le32(b, h + 12);
			s.offset = le32(b, h + 16);
			s.size = le32(b, h + 20);
			s.link = le32(b, h + 24);
			s.info = le32(b, h + 28);
			out.push_back(s);
		}
		if (shstrndx < out.size())
		{
			const uint32_t strOff = out[shstrndx].offset;
			for (auto& s : out)
			{
				size_t at = strOff + std::stoul(s.name);
				std::string n;
				while (at < b.size() && b[at])
					n.push_back(static_cast<char>(b[at++]));
				s.name = n;
			}
		}
		return out;
	}
} // namespace iop_test
