#pragma once
// Release-specific overrides: host code that runs once after the boot
// executable of one release has been loaded. Descriptors are registered by
// static registration objects before main; the ELF loader applies every
// match through applyGameOverrides (declared in runtime/CoreServices.h).

#include <cstdint>
#include <string>
#include <string_view>

class KW2Runtime;

struct GameOverrideDescriptor
{
	const char* name = nullptr;    // display name; null or empty shows "unnamed"
	const char* elfName = nullptr; // boot executable's file name; null or empty matches any
	uint32_t entryPc = 0;          // 0 matches any entry point
	uint32_t crc32 = 0;            // CRC-32 of the file; 0 matches any file
	void (*apply)(KW2Runtime& runtime) = nullptr;
};

// Appends a copy; a descriptor without apply is refused with a message.
void registerGameOverride(const GameOverrideDescriptor& descriptor);

// Applies every registered descriptor that matches the executable, in
// registration order.
void applyGameOverrides(KW2Runtime& runtime, const std::string& elfPath, uint32_t entryPc, uint32_t crc32, bool crcValid);

// Puts the registry's handler of `handlerName` into the function-table
// slot of `address`. False (with a message) when the name binds nothing or
// the address has no slot.
bool patchFunctionByHandlerName(KW2Runtime& runtime, uint32_t address, std::string_view handlerName);

// Registers its descriptor when constructed (during static initialisation).
struct GameOverrideRegistration
{
	explicit GameOverrideRegistration(const GameOverrideDescriptor& descriptor) { registerGameOverride(descriptor); }
};
