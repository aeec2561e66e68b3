#pragma once
// Calls into parts of the program that this build does not have yet. Each one
// says that it is not available; none pretends to work.

#include <cstdint>
#include <string>

bool qvInstallPalFunctionTable(uint32_t tableBase, uint32_t slotCount, std::string* error);
