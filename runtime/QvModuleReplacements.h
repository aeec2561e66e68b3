#pragma once
// Host replacements of the game's own module and USB-input library
// functions. The modules they look up are the SIF's records
// (runtime/sif/QvLoadedModules): its module loading registers them and its
// stop handler releases them.

#include "runtime/RecompiledFunction.h"

#include <cstdint>
#include <string>

constexpr int32_t kQvNoSuchModule = -202;

std::string qvNormalizeModuleName(const std::string& path);
std::string qvModuleBaseName(const std::string& path);

// The loaded module's id, by exact name first, then by base name.
int32_t qvFindLoadedModule(const std::string& name);

void qvHleSifSearchModuleByName(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifUnloadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifLoadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleSifStopModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
void qvHleLgkbmInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

// The guest address of the keyboard and mouse library's state record
// (release data; QvAddrs word 13 in the port).
void qvSetLgkbmStateAddress(uint32_t address);
