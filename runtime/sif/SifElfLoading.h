#pragma once
// ELF loading the SIF offers the EE: a guest path's host file, its segments
// copied into guest memory.

#include <cstdint>
#include <filesystem>
#include <string>

class KW2Runtime;
class KW2Memory;
struct R5900Context;

namespace kw2x::sif
{
	struct ElfLoadOut
	{
		uint32_t entry = 0;
		uint32_t gp = 0;
		uint32_t sp = 0;
	};

	std::string resolveGuestHostPath(const std::string& guestPath);
	bool loadElfSegments(const std::filesystem::path& hostPath, uint8_t* rdram, KW2Memory* memory, const std::string& filter,
		ElfLoadOut& out, std::string& error);
	int32_t sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t pathAddress,
		const std::string& filter, uint32_t recordAddress);
} // namespace kw2x::sif
