// The sound library's remote-call interface. When the IOP serves the sound
// driver's RPC server, commands go to it; otherwise the few transfer
// commands the game depends on are simulated here.

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/HandlerRegistry.h"
#include "runtime/sdk/SdkHandlers.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace kw2_stubs;

namespace
{
// Routes sound driver commands either over SIF RPC or to a small host-side model of voice and
// block transfers. The init handler must run first: it allocates one guest memory block, binds it
// to the server and clears the transfer model. Each later command tries the RPC path, which builds
// its arguments in that guest block and reads the reply back from guest memory. When no binding
// exists, or a needed address does not translate, the command falls through to the local model,
// which tracks positions and status but moves no sample data.
constexpr uint32_t kSoundServerId = 0x80000701;
constexpr uint32_t kClientBlockSize = 512;
// Each failed attempt waits at least 2 ms, so a server that never answers holds init for 4 seconds
// or more.
constexpr uint32_t kBindAttempts = 2000;

// Local transfers finish at once, so done starts as 1 and is set to 1 again by each new transfer.
struct VoiceTransfer
{
	uint32_t address = 0;
	uint32_t size = 0;
	uint32_t offset = 0;
	uint16_t mode = 0;
	uint8_t done = 1;
};

// start and current are 24-bit addresses, while position is a byte offset from start and stays
// below size while a transfer is set up.
struct BlockTransfer
{
	uint32_t start = 0;
	uint32_t size = 0;
	uint32_t current = 0;
	uint32_t position = 0;
	uint16_t mode = 0;
	uint8_t active = 0;
	uint8_t loop = 0;
};

// One entry per core in voice and block, both changed under the mutex. The client block is
// allocated once and kept for later inits.
struct SdRemoteState
{
	std::mutex mutex;
	VoiceTransfer voice[2];
	BlockTransfer block[2];
	uint32_t client = 0;
	bool bound = false;
	bool switchRead = false;
	bool remoteAllowed = true;
};

SdRemoteState& sdState()
{
	static SdRemoteState state;
	return state;
}

// The caller must hold the mutex. The binding, the client address and the switch value survive, as
// they do not belong to a transfer.
void resetLocked(SdRemoteState& state)
{
	for (int core = 0; core < 2; core++)
	{
		state.voice[core] = VoiceTransfer{};
		state.block[core] = BlockTransfer{};
	}
}

uint32_t sdRemoteReadWord(uint8_t* rdram, uint32_t address)
{
	return readGuestWord(rdram, address);
}

void sdRemoteWriteWord(uint8_t* rdram, uint32_t address, uint32_t value)
{
	writeGuestWord(rdram, address, value);
}

// The source is a 64-byte array, so length must not exceed 64.
void zeroGuest(uint8_t* rdram, uint32_t address, uint32_t length)
{
	static constexpr uint8_t zeros[64] = {};
	writeGuestBytes(rdram, nullptr, address, zeros, length);
}

// Bits 0 to 23 hold the current address and bit 24 tells that a looping transfer is in its second
// half. With start 0x1000, size 0x800 and position 0x400, a looping block gives 0x1001400.
uint32_t blockStatus(const BlockTransfer& b)
{
	uint32_t status = (b.start + b.position) & 0xffffff;
	if (b.loop && b.size >= 2 && b.position >= b.size / 2)
		status |= 0x1000000;
	return status;
}

// The system call is reached through the registry, so the sound library
// follows whatever the SIF side binds under that name.
void callSyscallByName(const char* name, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (auto handler = resolveHandlerByName(name))
		(*handler)(rdram, ctx, runtime);
}

// Works on a copy of the context, so the game's registers survive the call; callers take the reply
// from the receive buffer instead. The stack pointer is moved to a zeroed area of the client
// block, which makes arguments passed on the stack read as zero.
void sdRemoteCallRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t function, uint32_t send,
	uint32_t sendSize, uint32_t receive, uint32_t receiveSize)
{
	const uint32_t client = sdState().client;
	R5900Context call = *ctx;
	call.setGprWord(GPR_A0, static_cast<int32_t>(client));
	call.setGprWord(GPR_A1, static_cast<int32_t>(function));
	call.setGprWord(GPR_A2, 0);
	call.setGprWord(GPR_A3, static_cast<int32_t>(send));
	call.setGprWord(GPR_T0, static_cast<int32_t>(sendSize));
	call.setGprWord(GPR_T1, static_cast<int32_t>(receive));
	call.setGprWord(GPR_T2, static_cast<int32_t>(receiveSize));
	call.setGprWord(GPR_T3, 0);
	zeroGuest(rdram, client + 256, 64);
	call.setGprWord(GPR_SP, static_cast<int32_t>(client + 256));
	callSyscallByName("SifCallRpc", rdram, &call, runtime);
}

// Returns false without touching guest memory when the command has to be handled locally. On true
// the result register has been set.
bool sdRemoteViaRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	SdRemoteState& state = sdState();
	if (!state.bound || !rdram || !guestHostPtr(rdram, state.client))
		return false;
	const uint32_t command = ctx->gprWord(GPR_A1);
	const uint32_t a2 = ctx->gprWord(GPR_A2);
	const uint32_t a3 = ctx->gprWord(GPR_A3);
	const uint32_t t0 = ctx->gprWord(GPR_T0);
	const uint32_t t1 = ctx->gprWord(GPR_T1);
	const uint32_t t2 = ctx->gprWord(GPR_T2);
	const uint32_t t3 = ctx->gprWord(GPR_T3);
	// The client block is shared out by offset: RPC client data at 0, this 64-byte argument and
	// reply area at 128, and the call's stack area at 256.
	const uint32_t s = state.client + 128;
	const bool queryBlock = command == 0x8130 || command == 0x81a0 || command == 0x81b0;
	const bool setBlock = command == 0x8140;
	const bool batch = command == 0x81c0 || command == 0x81d0;
	const bool ranged = command >= 0x9000 && command <= 0x90f0;
	// The send buffer is checked before anything is written, so a bad pointer still leaves the
	// local path a clean start.
	const uint32_t send = queryBlock ? a3 : (batch || ranged) ? a2 : s;
	if (!guestHostPtr(rdram, send))
		return false;

	zeroGuest(rdram, s, 64);
	const uint32_t words[7] = {s, a2, a3, t0, t1, t2, t3};
	writeGuestBytes(rdram, nullptr, s, words, sizeof(words));
	int32_t result = 0;
	if (queryBlock)
	{
		sdRemoteCallRpc(rdram, ctx, runtime, a2 | command, a3, 64, s, 64);
		result = static_cast<int32_t>(sdRemoteReadWord(rdram, s));
	}
	else if (setBlock)
	{
		sdRemoteCallRpc(rdram, ctx, runtime, a2 | command, s, 64, a3, 64);
	}
	else if (batch)
	{
		// The batch starts with an 8-byte header that takes the count at offset 2, followed by 8
		// bytes per entry: 3 entries send 32 bytes. The reply goes to t0 if the caller gave one,
		// otherwise to the scratch area with a result of 0.
		const uint16_t count = static_cast<uint16_t>(a3);
		writeGuestBytes(rdram, nullptr, a2 + 2, &count, 2);
		if (command == 0x81d0)
			sdRemoteWriteWord(rdram, a2 + 4, t2);
		if (t0 != 0)
			sdRemoteCallRpc(rdram, ctx, runtime, command, a2, a3 * 8 + 8, t0, t1);
		else
			sdRemoteCallRpc(rdram, ctx, runtime, command, a2, a3 * 8 + 8, s, 4);
		result = t0 != 0 ? static_cast<int32_t>(sdRemoteReadWord(rdram, t0)) : 0;
	}
	else if (ranged)
	{
		sdRemoteCallRpc(rdram, ctx, runtime, command, a2, a3, s, 16);
		result = static_cast<int32_t>(sdRemoteReadWord(rdram, s));
	}
	else
	{
		sdRemoteCallRpc(rdram, ctx, runtime, command, s, 64, s, 16);
		result = static_cast<int32_t>(sdRemoteReadWord(rdram, s));
	}
	ctx->setResult(result);
	return true;
}

int32_t localCommand(uint8_t* rdram, R5900Context* ctx)
{
	const uint32_t command = ctx->gprWord(GPR_A1);
	const uint32_t core = ctx->gprWord(GPR_A2) & 1;
	const uint32_t mode = ctx->gprWord(GPR_A3);
	const uint32_t sp = ctx->gprWord(GPR_SP);
	// A zero register means the argument is looked up in the caller's stack slot instead.
	const auto argument = [&](uint32_t reg, uint32_t stackOffset) {
		const uint32_t value = ctx->gprWord(reg);
		return value != 0 ? value : sdRemoteReadWord(rdram, sp + stackOffset);
	};
	const uint32_t address = argument(GPR_T0, 16);
	const uint32_t size = argument(GPR_T1, 20);
	const uint32_t offset = argument(GPR_T2, 24);

	SdRemoteState& state = sdState();
	std::lock_guard<std::mutex> lock(state.mutex);
	VoiceTransfer& voice = state.voice[core];
	BlockTransfer& block = state.block[core];
	switch (command)
	{
		case 0x80d0:
			voice = {address, size, offset, static_cast<uint16_t>(mode), 1};
			return (mode & 0x8) ? 0 : static_cast<int32_t>(offset);
		case 0x80e0:
			// Mode 2 in the low bits stops the transfer. The status is taken before the block is
			// cleared, so the caller still learns where it ended.
			if ((mode & 3) == 2)
			{
				const uint32_t status = blockStatus(block);
				block = BlockTransfer{};
				return static_cast<int32_t>(status);
			}
			if (address == 0 || size == 0)
				return -1;
			block.start = address & 0xffffff;
			block.size = size;
			block.mode = static_cast<uint16_t>(mode);
			block.active = 1;
			block.loop = (mode >> 4) & 1;
			block.current = (offset != 0 ? offset : address) & 0xffffff;
			// A start point outside the buffer falls back to its beginning. Address 0x100000, size
			// 0x2000 and offset 0x100800 give position 0x800; offset 0x103000 gives 0.
			block.position = ((block.current - block.start) & 0xffffff) < size ? (block.current - block.start) & 0xffffff : 0;
			return 0;
		case 0x80f0:
			return voice.done ? 1 : 0;
		case 0x8100:
			// Each query moves a running transfer on by 1 KB, so a game that
			// polls a double-buffered stream sees it cross halves and wrap.
			if (block.active && block.size != 0)
				block.position = (block.position + 1024) % block.size;
			return static_cast<int32_t>(blockStatus(block));
		default:
			return 0;
	}
}

// Sleeping may end early or late, so the deadline is checked again after each step.
void sleepTwoMilliseconds()
{
	const auto deadline = std::chrono::high_resolution_clock::now() + std::chrono::nanoseconds(2000000);
	while (std::chrono::high_resolution_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

void resetSdRemoteState()
{
	SdRemoteState& state = sdState();
	std::lock_guard<std::mutex> lock(state.mutex);
	resetLocked(state);
}

void kw2_stubs::hvkSdRemoteInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	SdRemoteState& state = sdState();
	state.bound = false;
	if (!state.switchRead)
	{
		state.remoteAllowed = envsw::onUnlessZero("KW2X_SDR_REMOTE");
		state.switchRead = true;
	}
	if (state.remoteAllowed && (!runtime || runtime->hasIopRpcServer(kSoundServerId)))
	{
		// Without a runtime there is nothing to allocate from; a zero client then skips the bind
		// and leaves commands to the local model.
		if (state.client == 0 && runtime)
			state.client = runtime->guestMalloc(kClientBlockSize, 64);
		if (state.client != 0)
		{
			for (uint32_t attempt = 0; attempt < kBindAttempts; attempt++)
			{
				R5900Context call = *ctx;
				call.setGprWord(GPR_A0, static_cast<int32_t>(state.client));
				call.setGprWord(GPR_A1, static_cast<int32_t>(kSoundServerId));
				call.setGprWord(GPR_A2, 0);
				callSyscallByName("SifBindRpc", rdram, &call, runtime);
				// Binding has succeeded once the server pointer, at offset 36 of the client data,
				// is no longer zero.
				if (sdRemoteReadWord(rdram, state.client + 36) != 0)
				{
					state.bound = true;
					break;
				}
				sleepTwoMilliseconds();
			}
		}
	}
	resetSdRemoteState();
	ctx->setResult(0);
}

void kw2_stubs::hvkSdRemote(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	if (sdRemoteViaRpc(rdram, ctx, runtime))
		return;
	ctx->setResult(localCommand(rdram, ctx));
}
