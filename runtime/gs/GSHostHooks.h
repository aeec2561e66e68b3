#pragma once
// The GS bridge's hooks into the GIF path: a packet callback, a vsync callback,
// whether the runtime's CPU back end may skip drawing, and the local memory of
// the renderer that draws.

#include "runtime/gs/GSRasterBackend.h"

#include <cstdint>
#include <vector>

struct GSHostHooks
{
	void (*packetCallback)(uint8_t path, const uint8_t* bytes, uint32_t length) = nullptr;
	void (*vsyncCallback)(uint64_t vblankCount, uint32_t oddField) = nullptr;
	uint8_t skipCpuBackendDraw = 0;
	uint8_t active = 0;
	// With a local-to-host transfer open in the renderer that draws: writes
	// what it drew in the transfer's rectangle back to its local memory,
	// copies that memory out with the transfer's registers and closes the
	// transfer there. False when no such transfer is open.
	bool (*localToHost)(std::vector<uint8_t>& memory, GSTransferSetup& setup) = nullptr;
};

// Publishes a copy of the record. Packets in flight keep the record they
// loaded; every record published stays valid for the life of the process.
void setGSHostHooks(const GSHostHooks& hooks);
// The current record (all zero until set); never null.
const GSHostHooks* gsHostHooks();
// Gives the guest kernel's vblank handling its view of the hooks; called once
// before the game thread starts.
void installGSHostHookServices();
