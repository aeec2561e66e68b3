#pragma once
// The SDK DMA library: environment, send, sync and stall calls program the
// DMA controller's registers through the guest address space, which starts
// the transfers; the handlers then raise the completion interrupts. The
// handlers themselves are declared in runtime/sdk/SdkHandlers.h.
//
// Environment record (20 bytes): stall source, stall drain and MFIFO drain
// channel numbers (bytes 0-2), release cycle (byte 3, 0 = off), then the
// words for D_PCR, D_SQWC, D_RBOR and D_RBSR.

#include <cstdint>

class KW2Runtime;
struct R5900Context;

namespace kw2_stubs
{
	bool isDmaChannelBase(uint32_t value);
	// A channel base, a channel number, an address inside a channel block or
	// the address of a record holding a base (at +0 or +4); 0 otherwise.
	uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t value);
	int32_t startDmaTransfer(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool normalMode);
	int32_t syncDmaChannel(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
	// Forgets the pending syncs, the stored environment and the log count.
	void resetDmaLibraryState();
} // namespace kw2_stubs
