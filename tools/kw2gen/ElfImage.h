#pragma once
// A 32-bit little-endian MIPS executable as the generator needs it: loaded
// bytes by address, function symbols and the data words that may point at code.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kw2gen
{
	struct ElfSymbol
	{
		std::string name;
		uint32_t address = 0;
		uint32_t size = 0;
		bool function = false;
	};

	struct ElfSection
	{
		std::string name;
		uint32_t address = 0;
		uint32_t size = 0;
		bool executable = false;
		bool allocated = false;
		bool noBits = false;
		std::vector<uint8_t> bytes;
	};

	class ElfImage
	{
	public:
		// Throws std::runtime_error with the reason when the file is not a
		// 32-bit little-endian MIPS executable or is malformed.
		static ElfImage load(const std::string& path);

		std::optional<uint32_t> word(uint32_t address) const;
		bool isCode(uint32_t address) const;

		uint32_t entry = 0;
		std::vector<ElfSection> sections;
		std::vector<ElfSymbol> symbols;
	};
} // namespace kw2gen
