/*
 * Loads an ELF file whole, checks its header and copies out its sections and named symbols, so
 * that later lookups by address need no file. Loading first gathers all section headers, because
 * names and symbol strings are found through other sections, then builds the sections and finally
 * the symbols. Malformed input ends in an exception, and no partial image is returned. The lookups
 * scan the sections in file order, and the first match decides.
 */
#include "tools/kw2gen/ElfImage.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kw2gen
{
	namespace
	{
		template <typename T>
		T readAt(const std::vector<uint8_t>& file, uint64_t offset)
		{
			// The sum is formed in 64 bits, so an offset near the top of the 32-bit range cannot
			// wrap round and pass.
			if (offset + sizeof(T) > file.size())
				throw std::runtime_error("truncated ELF file");
			T v;
			std::memcpy(&v, file.data() + offset, sizeof(T));
			return v;
		}

		constexpr uint32_t SHT_SYMTAB = 2;
		constexpr uint32_t SHT_NOBITS = 8;
		constexpr uint32_t SHF_ALLOC = 2;
		constexpr uint32_t SHF_EXECINSTR = 4;
		constexpr uint8_t STT_FUNC = 2;
	} // namespace

	ElfImage ElfImage::load(const std::string& path)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in)
			throw std::runtime_error("cannot open " + path);
		std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// An ELF32 header is 52 bytes long, so the fixed header reads below stay inside the file.
		// The literal is split because E would otherwise be read as part of the hex escape.
		if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0)
			throw std::runtime_error(path + ": not an ELF file");
		if (file[4] != 1 || file[5] != 1)
			throw std::runtime_error(path + ": not a 32-bit little-endian ELF file");
		if (readAt<uint16_t>(file, 18) != 8)
			throw std::runtime_error(path + ": not a MIPS ELF file");

		ElfImage image;
		image.entry = readAt<uint32_t>(file, 24);
		const uint32_t shoff = readAt<uint32_t>(file, 32);
		const uint16_t shentsize = readAt<uint16_t>(file, 46);
		const uint16_t shnum = readAt<uint16_t>(file, 48);
		const uint16_t shstrndx = readAt<uint16_t>(file, 50);
		// Larger header entries are accepted, since shentsize serves as the stride; smaller ones
		// would lack the last field read, at offset 36.
		if (shnum == 0 || shentsize < 40 || shstrndx >= shnum)
			throw std::runtime_error(path + ": no section headers");

		struct Raw
		{
			uint32_t name, type, flags, addr, offset, size, link, entsize;
		};
		std::vector<Raw> raws(shnum);
		for (uint32_t i = 0; i < shnum; ++i)
		{
			const uint64_t h = uint64_t(shoff) + uint64_t(i) * shentsize;
			raws[i] = {readAt<uint32_t>(file, h), readAt<uint32_t>(file, h + 4), readAt<uint32_t>(file, h + 8),
				readAt<uint32_t>(file, h + 12), readAt<uint32_t>(file, h + 16), readAt<uint32_t>(file, h + 20),
				readAt<uint32_t>(file, h + 24), readAt<uint32_t>(file, h + 36)};
		}
		auto sectionBytes = [&](const Raw& r) {
			// Such a section takes up no room in the file, so its offset and size are not checked
			// against it.
			if (r.type == SHT_NOBITS)
				return std::vector<uint8_t>();
			if (uint64_t(r.offset) + r.size > file.size())
				throw std::runtime_error(path + ": section past the end of the file");
			return std::vector<uint8_t>(file.begin() + r.offset, file.begin() + r.offset + r.size);
		};
		const std::vector<uint8_t> shstr = sectionBytes(raws[shstrndx]);
		auto stringAt = [](const std::vector<uint8_t>& table, uint32_t off) {
			std::string s;
			for (uint32_t i = off; i < table.size() && table[i]; ++i)
				s.push_back(static_cast<char>(table[i]));
			return s;
		};

		for (const Raw& r : raws)
		{
			ElfSection s;
			s.name = stringAt(shstr, r.name);
			s.address = r.addr;
			s.size = r.size;
			s.allocated = (r.flags & SHF_ALLOC) != 0;
			s.executable = (r.flags & SHF_EXECINSTR) != 0;
			s.noBits = r.type == SHT_NOBITS;
			// Other sections keep their size but have no bytes.
			if (s.allocated)
				s.bytes = sectionBytes(r);
			image.sections.push_back(std::move(s));
		}

		for (const Raw& r : raws)
		{
			if (r.type != SHT_SYMTAB || r.link >= raws.size())
				continue;
			const std::vector<uint8_t> syms = sectionBytes(r);
			const std::vector<uint8_t> strs = sectionBytes(raws[r.link]);
			// Entries are 16 bytes, and the first is the reserved null symbol, so reading starts
			// at 16. An incomplete last entry is ignored.
			for (uint64_t off = 16; off + 16 <= syms.size(); off += 16)
			{
				ElfSymbol sym;
				sym.name = stringAt(strs, readAt<uint32_t>(syms, off));
				sym.address = readAt<uint32_t>(syms, off + 4);
				sym.size = readAt<uint32_t>(syms, off + 8);
				sym.function = (syms[off + 12] & 0xf) == STT_FUNC;
				if (!sym.name.empty())
					image.symbols.push_back(std::move(sym));
			}
		}
		return image;
	}

	std::optional<uint32_t> ElfImage::word(uint32_t address) const
	{
		for (const ElfSection& s : sections)
		{
			// All four bytes must lie in one section with stored contents. With a section at
			// 0x1000 of size 0x10, 0x100c is found and 0x100d is not.
			if (!s.allocated || s.noBits || address < s.address || uint64_t(address) + 4 > uint64_t(s.address) + s.size)
				continue;
			uint32_t v;
			std::memcpy(&v, s.bytes.data() + (address - s.address), 4);
			return v;
		}
		return std::nullopt;
	}

	bool ElfImage::isCode(uint32_t address) const
	{
		// Only the executable flag and the range count, with the end excluded; alignment is not
		// considered.
		for (const ElfSection& s : sections)
			if (s.executable && address >= s.address && uint64_t(address) < uint64_t(s.address) + s.size)
				return true;
		return false;
	}
} // namespace kw2gen
