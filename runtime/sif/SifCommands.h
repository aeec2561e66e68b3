#pragma once
// SIF command packets from the IOP to the game's command handlers.

#include <cstddef>
#include <cstdint>

class KW2Runtime;

namespace kw2_stubs
{
	// True when a guest call of the id's handler was queued.
	bool dispatchSifCommand(uint8_t* rdram, KW2Runtime* runtime, uint32_t commandId, const void* packet, size_t length);
}
