// The EE side of SIF commands: the guest's command handlers, the register
// files, the command buffers and the delivery of IOP packets.

#include "runtime/sif/SifCommands.h"

#include "runtime/CoreServices.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/SifRpc.h"
#include "common/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <unordered_map>

namespace
{
	struct SifCommandHandlerEntry
	{
		uint32_t function = 0;
		uint32_t data = 0;
	};

	// The mutex guards every other member. The two register maps are separate, so the same number
	// can hold a different value in each.
	struct SifCommandState
	{
		std::mutex mutex;
		std::unordered_map<uint32_t, SifCommandHandlerEntry> handlers;
		std::unordered_map<uint32_t, uint32_t> registers;
		std::unordered_map<uint32_t, uint32_t> softwareRegisters;
		uint32_t commandBuffer = 0;
		uint32_t systemCommandBuffer = 0;
	};

	// Built on the first call, so it already exists when g_clearedAtStart resets it during static
	// initialisation.
	SifCommandState& state()
	{
		static SifCommandState s;
		return s;
	}

	// Sets one of the command buffers from a0 and returns the one before.
	void setBuffer(R5900Context* ctx, uint32_t SifCommandState::*buffer)
	{
		// The member pointer lets one body serve both buffers. Reading the old value and storing
		// the new one under a single lock keeps two setters from returning the same old address.
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		const uint32_t old = s.*buffer;
		s.*buffer = ctx->gprWord(GPR_A0);
		ctx->setResult(static_cast<int32_t>(old));
	}

	// The caller holds the SIF mutex.
	void clearSifTables(SifCommandState& s)
	{
		s.handlers.clear();
		s.registers.clear();
		s.softwareRegisters.clear();
		s.commandBuffer = 0;
		s.systemCommandBuffer = 0;
		// Register 4 has a nonzero start value, so it must be set after the clear; a register with
		// no entry reads as 0.
		s.registers[4] = 0x20000;
		s.registers[0x80000000u] = 0;
		s.registers[0x80000001u] = 0;
		s.registers[0x80000002u] = 0;
	}

	// Uses find rather than operator[], so reading an unknown register does not add an entry.
	uint32_t lookup(const std::unordered_map<uint32_t, uint32_t>& map, uint32_t key)
	{
		const auto it = map.find(key);
		return it == map.end() ? 0 : it->second;
	}

	// Returns the value before the write: setting a fresh register to 5 and then to 9 returns 0
	// and then 5. The caller must hold the mutex across the call.
	uint32_t exchange(std::unordered_map<uint32_t, uint32_t>& map, uint32_t key, uint32_t value)
	{
		const uint32_t old = lookup(map, key);
		map[key] = value;
		return old;
	}

	// Atomic because hvkSifSendCmd counts its messages without taking the SIF mutex.
	std::atomic<int> g_sendCmdMessages{0};

	// Before main runs, as at every start of the run loop.
	const bool g_clearedAtStart = [] {
		resetSifState();
		return true;
	}();
} // namespace

// Takes the mutex itself, so it must not be called with the lock held: std::mutex is not
// recursive.
void resetSifState()
{
	SifCommandState& s = state();
	std::lock_guard<std::mutex> lock(s.mutex);
	clearSifTables(s);
}

// Copies an IOP packet into guest memory and queues a call to the handler registered for
// commandId. True means the call was queued, not that the handler has run. The handler gets the
// copy's guest address in a0 and its registered data word in a1.
bool kw2_stubs::dispatchSifCommand(uint8_t* rdram, KW2Runtime* runtime, uint32_t commandId, const void* packet, size_t length)
{
	// Lengths from 16 to 112 bytes are accepted, both ends included.
	if (!rdram || !runtime || !packet || length < 16 || length > 112)
		return false;
	SifCommandHandlerEntry entry;
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		const auto it = s.handlers.find(commandId);
		if (it == s.handlers.end() || !it->second.function)
			return false;
		// The entry is copied so the lock can be released before the allocation and the queueing.
		// Removing the handler after this point does not change the call being built.
		entry = it->second;
	}
	// Checked before the allocation, so refusing here leaves no block to free.
	if (!hasRecompiledFunction(runtime, entry.function) || !runtime->scheduler())
		return false;
	// The guest block must outlive this function, since the handler reads it later. Until the
	// frame is queued, each failure path below has to free it.
	const uint32_t block = runtime->guestMalloc(static_cast<uint32_t>(length), 16);
	if (!block)
		return false;
	uint8_t* host = kw2x::sif::eeHostRange(rdram, block, length);
	if (!host)
	{
		runtime->guestFree(block);
		return false;
	}
	std::memcpy(host, packet, length);
	try
	{
		EeCallFrame frame;
		frame.kind = EeCallFrameKind::SifCommand;
		frame.tag = commandId;
		frame.context = runtime->initialContext;
		frame.context.pc = entry.function;
		frame.context.setGprWord(GPR_A0, static_cast<int32_t>(block));
		frame.context.setGprWord(GPR_A1, static_cast<int32_t>(entry.data));
		frame.context.setGprWord(GPR_A2, 0);
		frame.context.setGprWord(GPR_A3, 0);
		frame.context.setGprWord(GPR_SP, 0);
		frame.context.setGprWord(GPR_RA, 0);
		// Hands the block over to the queued call, which frees it when its continuation runs. The
		// lambda captures by value because this function's locals are gone by then.
		frame.continuation = [runtime, block](const R5900Context&, R5900Context&) { runtime->guestFree(block); };
		runtime->scheduler()->queueGuestCall(std::move(frame));
	}
	catch (...)
	{
		// If building or queueing the frame throws, the block is released here and the exception
		// becomes a plain false.
		runtime->guestFree(block);
		return false;
	}
	return true;
}

namespace kw2_stubs
{
	void hvkSifAddCmdHandler(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		// Registering an id again replaces its handler and data. A function address of 0 is stored
		// too, but dispatchSifCommand treats it as no handler.
		s.handlers[ctx->gprWord(GPR_A0)] = {ctx->gprWord(GPR_A1), ctx->gprWord(GPR_A2)};
		ctx->setResult(0);
	}

	void hvkSifRemoveCmdHandler(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		// Erasing an id that was never registered does nothing, and the result is still 0.
		s.handlers.erase(ctx->gprWord(GPR_A0));
		ctx->setResult(0);
	}

	void hvkSifInitCmd(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(0); }

	void hvkSifExitCmd(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		// Drops the handlers and both buffer addresses and puts the registers back to their start
		// values, so the guest has to register its handlers again afterwards.
		resetSifState();
		ctx->setResult(0);
	}

	void hvkSifSetCmdBuffer(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		setBuffer(ctx, &SifCommandState::commandBuffer);
	}

	void hvkSifSetSysCmdBuffer(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		setBuffer(ctx, &SifCommandState::systemCommandBuffer);
	}

	void hvkSifGetDataTable(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ctx->setResult(static_cast<int32_t>(s.commandBuffer));
	}

	void hvkSifGetReg(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ctx->setResult(static_cast<int32_t>(lookup(s.registers, ctx->gprWord(GPR_A0))));
	}

	void hvkSifSetReg(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ctx->setResult(static_cast<int32_t>(exchange(s.registers, ctx->gprWord(GPR_A0), ctx->gprWord(GPR_A1))));
	}

	void hvkSifGetSreg(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ctx->setResult(static_cast<int32_t>(lookup(s.softwareRegisters, ctx->gprWord(GPR_A0))));
	}

	void hvkSifSetSreg(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		SifCommandState& s = state();
		std::lock_guard<std::mutex> lock(s.mutex);
		ctx->setResult(static_cast<int32_t>(exchange(s.softwareRegisters, ctx->gprWord(GPR_A0), ctx->gprWord(GPR_A1))));
	}
} // namespace kw2_stubs

namespace kw2_syscalls
{
	// Handles a send by copying its extra data within guest memory and logging the call. The
	// result is 1 whether or not anything was copied.
	void hvkSifSendCmd(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t id = ctx->gprWord(GPR_A0), packet = ctx->gprWord(GPR_A1), size = ctx->gprWord(GPR_A2),
					   extraSource = ctx->gprWord(GPR_A3), sp = ctx->gprWord(GPR_SP);
		uint32_t extraDest = 0, extraSize = 0;
		if (rdram)
		{
			// The last two arguments come from the guest stack. A stack word that is unmapped
			// reads as 0, which makes the copy below be skipped.
			extraDest = kw2x::sif::readEeWord(rdram, sp + 16);
			extraSize = kw2x::sif::readEeWord(rdram, sp + 20);
		}
		if (extraSize && extraSource && extraDest)
			kw2x::sif::rpcCopyGuestBytes(rdram, extraDest, extraSource, extraSize);
		// fetch_add returns the count before the increment, so the values 0 to 4 pass and five
		// calls are logged.
		if (g_sendCmdMessages.fetch_add(1) < 5)
		{
			char text[128];
			std::snprintf(text, sizeof text, "[hvkSifSendCmd] cid=0x%x packet=0x%x psize=0x%x extra=0x%x\n", id, packet, size,
				extraDest);
			Log::WriteLines(LOGLEVEL_INFO, text);
			qvLogRuntimeMessage(text);
		}
		ctx->setResult(1);
	}
} // namespace kw2_syscalls
