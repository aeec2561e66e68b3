#pragma once
// The registry of IOP modules the runtime has loaded, and the host
// replacements of the game's own module and USB-input library functions.

#include "runtime/RecompiledFunction.h"

#include <cstdint>
#include <string>
#include <vector>

struct QvModuleRecord
{
	int32_t id = 0;
	std::string path; // as the game passed it
	std::string name; // normalised, lower case: the name map's key
	int32_t referenceCount = 0;
	bool loaded = false;
};

constexpr int32_t kQvNoSuchModule = -202;

std::string qvNormalizeModuleName(const std::string& path);
std::string qvModuleBaseName(const std::string& path);

// The modules are those the SIF's registry holds (runtime/sif/SifModules):
// its module loading registers them and its stop handler releases them.
int32_t qvFindLoadedModule(const std::string& name);
std::vector<QvModuleRecord> qvLoadedModulesSnapshot();
void qvClearLoadedModulesForTesting();

void qvHleSifSearchModuleByName(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifUnloadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifLoadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifStopModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleLgkbmInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

// The guest address of the keyboard and mouse library's state record
// (release data; QvAddrs word 13 in the port).
void qvSetLgkbmStateAddress(uint32_t address);
