#pragma once
// The EE side's registry of IOP modules loaded through the SIF, and the ELF
// loading the SIF offers the EE.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class KW2Runtime;
class KW2Memory;
struct R5900Context;

namespace kw2x::sif
{
	struct SifModuleRecord
	{
		int32_t id = 0;
		std::string name;
		std::string key;
		int32_t refCount = 0;
		bool loaded = false;
	};

	struct ElfLoadOut
	{
		uint32_t entry = 0;
		uint32_t gp = 0;
		uint32_t sp = 0;
	};

	int32_t registerSifModuleName(const std::string& name, int32_t id);
	void logSifModuleEvent(const std::string& event, int32_t id, const std::string& path, int32_t refCount);
	bool findSifModule(int32_t id, SifModuleRecord& out);
	// Drops one reference of a registered id; false when the id is unknown.
	bool releaseSifModule(int32_t id, SifModuleRecord& after);
	std::vector<std::string> loadedSifModuleNames(size_t limit);
	// Every record, in registration order.
	std::vector<SifModuleRecord> sifModuleRecords();
	// Removes a record and its name entry; false when the id is unknown.
	bool forgetSifModule(int32_t id);
	void clearSifModules();
	std::string makeIopBufferModuleName(uint8_t* rdram, uint32_t address);

	std::string resolveGuestHostPath(const std::string& guestPath);
	bool loadElfSegments(const std::filesystem::path& hostPath, uint8_t* rdram, KW2Memory* memory, const std::string& filter,
		ElfLoadOut& out, std::string& error);
	int32_t sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t pathAddress,
		const std::string& filter, uint32_t recordAddress);
	void zeroGuestBytes(uint8_t* rdram, uint32_t address, uint32_t count);
} // namespace kw2x::sif
