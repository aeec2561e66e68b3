#pragma once
// The EE side's records of the IOP modules it loaded through the SIF, by id
// and by normalised name.

#include <cstdint>
#include <string>
#include <vector>

namespace kw2x::sif
{
	struct QvModuleRecord
	{
		int32_t id = 0;
		std::string name;
		std::string key;
		int32_t refCount = 0;
		bool loaded = false;
	};

	int32_t registerSifModuleName(const std::string& name, int32_t id);
	void logSifModuleEvent(const std::string& event, int32_t id, const std::string& path, int32_t refCount);
	bool findSifModule(int32_t id, QvModuleRecord& out);
	// Drops one reference of a registered id; false when the id is unknown.
	bool releaseSifModule(int32_t id, QvModuleRecord& after);
	std::vector<std::string> loadedSifModuleNames(size_t limit);
	// Every record, in registration order.
	std::vector<QvModuleRecord> sifModuleRecords();
	// Removes a record and its name entry; false when the id is unknown.
	bool forgetSifModule(int32_t id);
	void clearSifModules();
	std::string makeIopBufferModuleName(uint8_t* rdram, uint32_t address);
} // namespace kw2x::sif
