/*
 * Implements the guest's DMA library calls by programming the controller registers through
 * KW2Memory. Send and sync first reduce their channel argument to a register base address, which
 * also keys the table of pending syncs. A send writes the channel registers, lets leftover queued
 * work run and then raises completion interrupts; a later sync consumes the entry the send left
 * behind. The environment calls validate and pack a 20-byte record into the controller registers
 * and keep a copy for reading back. Guest arguments arrive in a0 to a2, and the handlers put their
 * result in the context.
 */
#include "runtime/sdkgraphics/DmaLibrary.h"
#include "common/TextUtil.h"

#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/vif/Vif1Worker.h"
#include "common/Log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{
	constexpr uint32_t D_CTRL = 0x1000E000, D_PCR = 0x1000E020, D_SQWC = 0x1000E030, D_RBSR = 0x1000E040,
					   D_RBOR = 0x1000E050, D_STADR = 0x1000E060;
	constexpr size_t kEnvSize = 20;
	constexpr uint32_t kMaxLoggedSends = 64;

	// D_CTRL codes of the channels that can be a stall source, a stall
	// drain or an MFIFO drain.
	struct ChannelCode
	{
		uint8_t channel;
		uint8_t code;
	};
	constexpr ChannelCode kStallSource[] = {{5, 1}, {8, 2}, {3, 3}};
	constexpr ChannelCode kStallDrain[] = {{1, 1}, {2, 2}, {6, 3}};
	constexpr ChannelCode kMfifoDrain[] = {{1, 2}, {2, 3}};

	// Returns 0 for a channel not in the table, which the D_CTRL fields take as no channel
	// selected.
	template <size_t N>
	uint32_t codeOf(const ChannelCode (&table)[N], uint32_t channel)
	{
		for (const ChannelCode& c : table)
			if (c.channel == channel)
				return c.code;
		return 0;
	}

	// Guards g_storedDmaEnv, while g_sendMutex guards the pending syncs and the log count. The two
	// are never held together here, so no lock order is needed.
	std::mutex g_envMutex;
	std::array<uint8_t, kEnvSize> g_storedDmaEnv{};
	std::mutex g_sendMutex;
	// Keyed by channel base. A send sets the entry to 1 rather than adding to it, so two sends
	// before a sync still need only one sync.
	std::unordered_map<uint32_t, int32_t> g_pendingDmaSyncs;
	uint32_t g_loggedDmaSends = 0;

	uint32_t arg(const R5900Context* ctx, uint32_t reg) { return ctx->gprWord(reg); }

	int channelNumber(uint32_t base)
	{
		return kw2mem::dmaChannelForBase(base);
	}
} // namespace

bool kw2_stubs::isDmaChannelBase(uint32_t value)
{
	return kw2mem::dmaChannelForBase(value) >= 0;
}

// Tries the cheapest readings first and touches guest memory last. For example, 2 gives the base
// of channel 2, and 0x1000A010 is masked to 0x1000A000.
uint32_t kw2_stubs::resolveDmaChannel(uint8_t* rdram, uint32_t value)
{
	if (isDmaChannelBase(value))
		return value;
	if (value < 10)
		return kw2mem::dmaChannelBases[value];
	if (isDmaChannelBase(value & ~0xFFu))
		return value & ~0xFFu;
	if (!rdram)
		return 0;
	uint32_t room = 0;
	const uint8_t* p = guestHostPtr(rdram, value, &room);
	if (!p || room < 4)
		return 0;
	uint32_t word;
	std::memcpy(&word, p, 4);
	if (isDmaChannelBase(word))
		return word;
	// Checked separately so that a record with only four readable bytes can still match at +0.
	if (room < 8)
		return 0;
	std::memcpy(&word, p + 4, 4);
	return isDmaChannelBase(word) ? word : 0;
}

int32_t kw2_stubs::startDmaTransfer(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool normalMode)
{
	if (!runtime)
		return -1;
	const uint32_t channel = resolveDmaChannel(rdram, arg(ctx, GPR_A0));
	if (!channel)
		return -1;
	KW2Memory& memory = runtime->memory;
	const uint32_t a1 = arg(ctx, GPR_A1);
	const uint32_t a2 = arg(ctx, GPR_A2);
	// The channel takes a physical address; a scratchpad address keeps its
	// 0x70000000 window, through either of its segments.
	const kw2_stubs::GuestPlace place = kw2_stubs::mapGuestAddress(a1);
	const uint32_t address = place.region == kw2_stubs::GuestRegion::Scratchpad ? 0x70000000u + place.offset : a1 & 0x1FFFFFFF;
	// The CHCR write below replaces the whole register, so the tag transfer bit the guest set
	// earlier is carried over.
	const uint32_t tte = memory.readIoRegister(channel) & 0x40u;
	uint32_t qwc = 0;
	uint32_t madr = 0;
	uint32_t chcr;
	if (normalMode)
	{
		// A count that fits the 16-bit QWC register is in quadwords; a larger one is taken as
		// bytes and rounded up, so 0x12345 becomes 0x1235. The 64-bit sum keeps values near
		// 0xFFFFFFFF from wrapping.
		if (a2 == 0)
			qwc = 0;
		else if (a2 <= 0xFFFF)
			qwc = a2;
		else
			qwc = static_cast<uint32_t>(std::min<uint64_t>((static_cast<uint64_t>(a2) + 15) / 16, 0xFFFF));
		madr = address;
		chcr = 0x181 | tte;
	}
	else
		chcr = 0x185 | tte;
	// CHCR must be written last because its 0x100 bit starts the transfer. In chain mode QWC and
	// MADR are zero, so the channel begins by fetching the tag at TADR.
	memory.writeIoRegister(channel + 0x20, qwc);
	memory.writeIoRegister(channel + 0x10, madr);
	memory.writeIoRegister(channel + 0x30, address);
	memory.writeIoRegister(channel, chcr);
	// Only what the worker did not take runs here: waiting on queued work
	// would lose the overlap the worker is for.
	if (!memory.pendingGif.empty() || !memory.pendingVif0.empty() || !memory.pendingVif1.empty())
		memory.processPendingGifTransfers();
	std::vector<uint32_t> interrupts = memory.takePendingDmacInterrupts();
	const int number = channelNumber(channel);
	// If memory reported no interrupt but a channel from 0 to 2 has already stopped, its
	// completion is added here. A channel still running gets none from this call.
	if (interrupts.empty() && !(memory.readIoRegister(channel) & 0x100u) && number >= 0 && number <= 2)
		interrupts.push_back(static_cast<uint32_t>(number));
	{
		std::lock_guard<std::mutex> lock(g_sendMutex);
		g_pendingDmaSyncs[channel] = 1;
		if (g_loggedDmaSends < kMaxLoggedSends)
		{
			g_loggedDmaSends++;
			qvLogRuntimeLine("[hvkDmaSend] ch=0x" + TextUtil::LowerHex(channel) + " madr=0x" + TextUtil::LowerHex(madr) + " qwc=0x" + TextUtil::LowerHex(qwc) + " tadr=0x"
				+ TextUtil::LowerHex(address) + " chcr=0x" + TextUtil::LowerHex(chcr));
			uint32_t room = 0;
			const uint8_t* tag = rdram ? guestHostPtr(rdram, address, &room) : nullptr;
			if (!normalMode && (number == 1 || number == 2) && tag && room >= 16)
			{
				// Low half of the DMA tag: 0x0020000070000004 logs as qwc 4, id 7, irq 0 and addr
				// 0x200000.
				uint64_t t;
				uint32_t w2, w3;
				std::memcpy(&t, tag, 8);
				std::memcpy(&w2, tag + 8, 4);
				std::memcpy(&w3, tag + 12, 4);
				qvLogRuntimeLine("[hvkDmaSend:head] ch=0x" + TextUtil::LowerHex(channel) + " tagQwc=0x" + TextUtil::LowerHex(t & 0xFFFF) + " id=0x"
					+ TextUtil::LowerHex((t >> 28) & 7) + " irq=0x" + TextUtil::LowerHex((t >> 31) & 1) + " addr=0x" + TextUtil::LowerHex((t >> 32) & 0x7FFFFFFF)
					+ " w2=0x" + TextUtil::LowerHex(w2) + " w3=0x" + TextUtil::LowerHex(w3));
			}
		}
	}
	// g_sendMutex is released by now, since it is not recursive and an interrupt could lead back
	// into a send or sync.
	for (uint32_t c : interrupts)
		raiseDmacInterrupt(*runtime, rdram, c);
	return 0;
}

// With a nonzero mode, the first call after a send answers 1 whatever the channel's state, and
// later calls report the CHCR start bit. Mode 0 waits and answers 0.
int32_t kw2_stubs::syncDmaChannel(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!runtime)
		return -1;
	const uint32_t channel = resolveDmaChannel(rdram, arg(ctx, GPR_A0));
	if (!channel)
		return -1;
	const uint32_t mode = arg(ctx, GPR_A1);
	bool found = false;
	{
		std::lock_guard<std::mutex> lock(g_sendMutex);
		auto it = g_pendingDmaSyncs.find(channel);
		if (it != g_pendingDmaSyncs.end() && it->second != 0)
		{
			found = true;
			if (--it->second == 0)
				g_pendingDmaSyncs.erase(it);
		}
	}
	// A blocking sync answers "done" only once the chain has run.
	if (mode == 0)
		vif1WorkerSync(kSyncSync);
	const uint32_t chcr = runtime->memory.readIoRegister(channel);
	if (found)
		return mode == 0 ? 0 : 1;
	return (mode != 0 && (chcr & 0x100u)) ? 1 : 0;
}

void kw2_stubs::resetDmaLibraryState()
{
	{
		std::lock_guard<std::mutex> lock(g_envMutex);
		g_storedDmaEnv.fill(0);
	}
	std::lock_guard<std::mutex> lock(g_sendMutex);
	g_pendingDmaSyncs.clear();
	g_loggedDmaSends = 0;
}

void kw2_stubs::hvkDmaReset(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (runtime)
	{
		KW2Memory& m = runtime->memory;
		// D_CTRL comes first so the controller is disabled while the others are cleared; the write
		// after the loop enables it again.
		for (uint32_t reg : {D_CTRL, D_PCR, D_SQWC, D_RBOR, D_RBSR, D_STADR})
			m.writeIoRegister(reg, 0);
		m.writeIoRegister(D_CTRL, 1);
	}
	{
		std::lock_guard<std::mutex> lock(g_envMutex);
		g_storedDmaEnv.fill(0);
	}
	ctx->setResult(0);
}

// Nothing is written until the whole record passes. Results -1 to -4 name the first byte out of
// range, and -1 also covers an unreadable record or no runtime.
void kw2_stubs::hvkDmaPutEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	uint32_t room = 0;
	const uint8_t* p = rdram ? guestHostPtr(rdram, arg(ctx, GPR_A0), &room) : nullptr;
	if (!p || room < kEnvSize || !runtime)
	{
		ctx->setResult(-1);
		return;
	}
	std::array<uint8_t, kEnvSize> env;
	std::memcpy(env.data(), p, kEnvSize);
	if (env[0] > 9 || env[1] > 9 || env[2] > 9 || env[3] > 6)
	{
		ctx->setResult(env[0] > 9 ? -1 : env[1] > 9 ? -2 : env[2] > 9 ? -3 : -4);
		return;
	}
	KW2Memory& m = runtime->memory;
	uint32_t ctrl = m.readIoRegister(D_CTRL);
	// Stall source is bits 4-5, stall drain bits 6-7, MFIFO drain bits 2-3. Record bytes 8, 2, 1,
	// 3 give 0x20, 0x80 and 0x08, then 0x202 for the release cycle: 0x2AA in all, with the enable
	// bit left as it was.
	ctrl &= ~(0x3u << 4 | 0x3u << 6 | 0x3u << 2);
	ctrl |= codeOf(kStallSource, env[0]) << 4 | codeOf(kStallDrain, env[1]) << 6 | codeOf(kMfifoDrain, env[2]) << 2;
	// Zero only turns release off and leaves the old cycle field; 1 to 6 are stored as 0 to 5 in
	// bits 8-10.
	if (env[3] == 0)
		ctrl &= ~0x2u;
	else
		ctrl = (ctrl & ~0x700u) | ((env[3] - 1u) << 8) | 0x2u;
	uint32_t words[4];
	std::memcpy(words, env.data() + 4, 16);
	m.writeIoRegister(D_CTRL, ctrl);
	m.writeIoRegister(D_PCR, words[0]);
	m.writeIoRegister(D_SQWC, words[1]);
	m.writeIoRegister(D_RBOR, words[2]);
	m.writeIoRegister(D_RBSR, words[3]);
	{
		std::lock_guard<std::mutex> lock(g_envMutex);
		g_storedDmaEnv = env;
	}
	ctx->setResult(0);
}

// Returns the last record accepted by hvkDmaPutEnv, or zeros after a reset, not the live
// registers. The result is a0 even when nothing could be written there.
void kw2_stubs::hvkDmaGetEnv(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t a0 = arg(ctx, GPR_A0);
	uint32_t room = 0;
	uint8_t* p = rdram ? guestHostPtr(rdram, a0, &room) : nullptr;
	if (p && room >= kEnvSize)
	{
		std::lock_guard<std::mutex> lock(g_envMutex);
		std::memcpy(p, g_storedDmaEnv.data(), kEnvSize);
	}
	ctx->setResult(static_cast<int32_t>(a0));
}

void kw2_stubs::hvkDmaGetChan(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(static_cast<int32_t>(resolveDmaChannel(rdram, arg(ctx, GPR_A0))));
}

// Chain send: a1 points at the first tag and a2 is not used.
void kw2_stubs::hvkDmaSend(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(startDmaTransfer(rdram, ctx, runtime, false));
}

void kw2_stubs::hvkDmaSendN(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(startDmaTransfer(rdram, ctx, runtime, true));
}

void kw2_stubs::hvkDmaSync(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	ctx->setResult(syncDmaChannel(rdram, ctx, runtime));
}

// Returns the previous stall address; passing 0xFFFFFFFF reads it without changing it.
void kw2_stubs::hvkDmaPutStallAddr(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (!runtime)
	{
		ctx->setResult(0);
		return;
	}
	const uint32_t a0 = arg(ctx, GPR_A0);
	const uint32_t old = runtime->memory.readIoRegister(D_STADR);
	if (a0 != 0xFFFFFFFFu)
		runtime->memory.writeIoRegister(D_STADR, a0);
	ctx->setResult(static_cast<int32_t>(old));
}
