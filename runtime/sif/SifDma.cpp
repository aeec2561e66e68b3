// SIF DMA between EE and IOP memory, IOP heap calls, the IOP reset, and
// module loading by path or from a buffer and stopping by id from the EE.

#include "runtime/CoreServices.h"
#include "runtime/IopCore.h"
#include "runtime/KW2Runtime.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/QvLoadedModules.h"
#include "common/Log.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

using namespace kw2x::sif;

namespace
{
	// Serves guest calls for SIF transfers, IOP heap blocks, the IOP reset and module loads and
	// stops. Handlers take guest arguments from the context's registers and answer through
	// setResult. Transfers pass through a host buffer and finish before the handler returns, so
	// none is left pending. A load goes to the runtime first and is recorded only when it yields a
	// usable id, while a stop goes to both the runtime and the record. The state kept here is the
	// transfer counter, guarded by its mutex, and a count that limits warnings.
	std::mutex g_transferMutex;
	uint32_t g_transferId = 0;
	std::atomic<int> g_otherDataRefusals{0};

	uint32_t nextTransferId()
	{
		std::lock_guard<std::mutex> lock(g_transferMutex);
		uint32_t id = g_transferId++;
		// Zero is hvkSifSetDma's answer for a refusal, so it is never handed out as an id. The
		// first call finds 0 and returns 1, the next returns 2, and the same step skips 0 when the
		// counter wraps after 0xFFFFFFFF.
		if (id == 0)
		{
			id = 1;
			g_transferId = 2;
		}
		return id;
	}

	// The guest's transfer record.
	struct GuestSifDmaRecord
	{
		uint32_t source = 0;      // EE address
		uint32_t destination = 0; // IOP address
		int32_t size = 0;         // bytes
		uint32_t attributes = 0;  // carried, not used
	};
	static_assert(sizeof(GuestSifDmaRecord) == 16);

	// hvkSifGetOtherData's a0: a finished transfer is reported in its last words.
	struct GuestSifReceiveData
	{
		uint32_t untouched[4];
		uint32_t iopSource, eeDestination, size;
	};
	static_assert(sizeof(GuestSifReceiveData) == 28);

	// A module's argument block: at most 64 KiB, every byte in guest memory.
	bool readModuleArguments(uint8_t* rdram, uint32_t address, uint32_t length, std::vector<uint8_t>& out)
	{
		out.clear();
		// No arguments is a success with an empty block, whatever the address holds.
		if (!length)
			return true;
		if (length > 0x10000 || !address || !rdram)
			return false;
		out.resize(length);
		return kw2_stubs::readGuestBytes(rdram, address, out.data(), length);
	}

	// The id a load gives the guest, or -1; a loaded module joins the SIF's records.
	int32_t registerLoadedModule(const kw2x::iop::IopModuleLoadResult& r, const std::string& name, const char* event)
	{
		if (!r.flag || r.id < 1)
			return -1;
		registerSifModuleName(name, r.id);
		// The 1 is a fixed value for the log line, not a count read back from the record.
		logSifModuleEvent(event, r.id, name, 1);
		return r.id;
	}
} // namespace

namespace kw2_stubs
{
	// Works in two passes: the first checks the records and keeps those with data, the second
	// copies them. A bad record therefore refuses the whole list before any byte moves. The answer
	// is 0 on refusal, otherwise a new transfer id.
	void hvkSifSetDma(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t first = ctx->gprWord(GPR_A0), count = ctx->gprWord(GPR_A1);
		if (!first || count < 1 || count > 32)
		{
			ctx->setResult(0);
			return;
		}
		std::vector<GuestSifDmaRecord> kept;
		for (uint32_t i = 0; i < count; ++i)
		{
			GuestSifDmaRecord r;
			const uint8_t* record = eeHostRange(rdram, first + sizeof r * i, sizeof r);
			if (!record)
			{
				ctx->setResult(0);
				return;
			}
			std::memcpy(&r, record, sizeof r);
			// An empty or negative record is skipped, not refused. A list made only of such
			// records still raises the interrupt and gets an id, even without a runtime.
			if (r.size <= 0)
				continue;
			const uint32_t size = static_cast<uint32_t>(r.size);
			// The size limit is 32 MiB. The null test on runtime must stay ahead of the IOP
			// address check that uses it.
			if (size > 0x2000000 || !runtime || !kw2_stubs::guestRangeMapped(rdram, r.source, size) ||
				!runtime->isValidIopAddress(r.destination, size))
			{
				ctx->setResult(0);
				return;
			}
			kept.push_back(r);
		}
		std::vector<uint8_t> bytes;
		for (const GuestSifDmaRecord& r : kept)
		{
			const uint32_t size = static_cast<uint32_t>(r.size);
			// The runtime is called on both sides of each copy, with 0 in the second field before
			// it and 1 after it.
			runtime->sifDmaToIop(rdram, {0, 0, r.source, r.destination, size});
			bytes.resize(size);
			// A failure here ends the list at once, and records copied earlier stay in IOP memory.
			if (!kw2_stubs::readGuestBytes(rdram, r.source, bytes.data(), size) || !runtime->writeIopMemory(r.destination, bytes.data(), size))
			{
				ctx->setResult(0);
				return;
			}
			runtime->sifDmaToIop(rdram, {0, 1, r.source, r.destination, size});
		}
		if (runtime)
			raiseDmacInterrupt(*runtime, rdram, 5);
		ctx->setResult(static_cast<int32_t>(nextTransferId()));
	}

	// The id is not looked at: hvkSifSetDma has finished its copies by the time it returns one, so
	// the answer is the same for every id.
	void hvkSifDmaStat(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(-1); }

	// Copies a3 bytes from IOP address a1 to EE address a2, then fills the record at a0. It
	// answers 0 on success and -1 on failure.
	void hvkSifGetOtherData(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t receive = ctx->gprWord(GPR_A0), source = ctx->gprWord(GPR_A1), destination = ctx->gprWord(GPR_A2);
		const int32_t size = static_cast<int32_t>(ctx->gprWord(GPR_A3));
		// Nothing to move counts as success, and the receive record is left as it was.
		if (size <= 0)
		{
			ctx->setResult(0);
			return;
		}
		const uint32_t n = static_cast<uint32_t>(size);
		if (n > 0x2000000)
		{
			if (g_otherDataRefusals.fetch_add(1) < 32)
				Log::WarningPrintf("hvkSifGetOtherData rejected oversized transfer size=0x%x\n", n);
			ctx->setResult(-1);
			return;
		}
		// This call precedes the range checks, so a transfer refused below has had the 0 call
		// without the matching 1 call.
		if (runtime)
			runtime->sifDmaToIop(rdram, {1, 0, source, destination, n});
		std::vector<uint8_t> bytes(n);
		if (!runtime || !runtime->isValidIopAddress(source, n) || !kw2_stubs::guestRangeMapped(rdram, destination, n) ||
			!runtime->readIopMemory(source, bytes.data(), n))
		{
			ctx->setResult(-1);
			return;
		}
		for (uint32_t i = 0; i < n; ++i)
		{
			uint8_t* p = eeHostPtr(rdram, destination + i);
			if (!p)
			{
				ctx->setResult(-1);
				return;
			}
			*p = bytes[i];
		}
		// The record is optional: if its 28 bytes are not all in guest memory it is skipped and
		// the transfer still succeeds. The three words land at offsets 16, 20 and 24.
		if (eeHostRange(rdram, receive, sizeof(GuestSifReceiveData)))
		{
			writeEeWord(rdram, receive + offsetof(GuestSifReceiveData, iopSource), source);
			writeEeWord(rdram, receive + offsetof(GuestSifReceiveData, eeDestination), destination);
			writeEeWord(rdram, receive + offsetof(GuestSifReceiveData, size), n);
		}
		runtime->sifDmaToIop(rdram, {1, 1, source, destination, n});
		ctx->setResult(0);
	}

	void hvkSifAllocIopHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime ? static_cast<int32_t>(runtime->allocIopMemory(ctx->gprWord(GPR_A0), 64)) : 0);
	}

	// Here the size comes from a1, where hvkSifAllocIopHeap takes it from a0.
	void hvkSifAllocSysMemory(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime ? static_cast<int32_t>(runtime->allocIopMemory(ctx->gprWord(GPR_A1), 64)) : 0);
	}

	void hvkSifFreeIopHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime && runtime->freeIopMemory(ctx->gprWord(GPR_A0)) ? 0 : -1);
	}

	// Answers 1 even when there is no runtime to reset.
	void hvkSifResetIop(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (runtime)
			runtime->resetIop();
		ctx->setResult(1);
	}

	void hvkRpcGetPacket(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(static_cast<int32_t>(ctx->gprWord(GPR_A0))); }
	void hvkSifSetIopAddr(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(static_cast<int32_t>(ctx->gprWord(GPR_A1))); }

	// The buffer has no path, so the name to record is built from the image in guest memory. Here
	// a1 is the length of the arguments, not of the image.
	void hvkSifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t image = ctx->gprWord(GPR_A0), length = ctx->gprWord(GPR_A1), argsAddress = ctx->gprWord(GPR_A2);
		if (!rdram || !image || !runtime)
		{
			ctx->setResult(-1);
			return;
		}
		const std::string name = makeIopBufferModuleName(rdram, image);
		std::vector<uint8_t> args;
		if (!readModuleArguments(rdram, argsAddress, length, args))
		{
			ctx->setResult(-1);
			return;
		}
		ctx->setResult(registerLoadedModule(
			runtime->loadIopModuleBuffer(image, args.empty() ? nullptr : args.data(), static_cast<uint32_t>(args.size())), name,
			"load-buffer-emulated"));
	}
} // namespace kw2_stubs

namespace kw2_syscalls
{
	void SifLoadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const std::string path = kw2_stubs::readGuestString(rdram, nullptr, ctx->gprWord(GPR_A0), 260);
		const uint32_t length = ctx->gprWord(GPR_A1), argsAddress = ctx->gprWord(GPR_A2);
		if (path.empty())
		{
			ctx->setResult(-1);
			return;
		}
		std::vector<uint8_t> args;
		if (!readModuleArguments(rdram, argsAddress, length, args) || !runtime)
		{
			ctx->setResult(-1);
			return;
		}
		ctx->setResult(registerLoadedModule(
			runtime->loadIopModule(path, args.empty() ? nullptr : args.data(), static_cast<uint32_t>(args.size())), path,
			"load-emulated"));
	}

	// Stops the module in the runtime and drops one reference from its record. Either one
	// succeeding is enough for the guest to see 0.
	void SifStopModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t id = static_cast<int32_t>(ctx->gprWord(GPR_A0));
		const uint32_t resultAddress = ctx->gprWord(GPR_A3);
		int32_t result = -1;
		const bool stopped = runtime && runtime->stopIopModule(id, result);
		QvModuleRecord record;
		// The release runs whether or not the runtime stopped the module. The record is filled
		// only when the id was known, hence the fallbacks in the log call.
		const bool known = id > 0 && releaseSifModule(id, record);
		// The module's own result is written if it was stopped, 0 if only the record knew it, and
		// -1 if neither did.
		if (resultAddress)
			writeEeWord(rdram, resultAddress, static_cast<uint32_t>(stopped ? result : known ? 0 : -1));
		if (stopped || known)
			logSifModuleEvent(stopped ? "stop-emulated" : "stop", id, known ? record.name : std::string(), known ? record.refCount : 0);
		ctx->setResult(stopped || known ? 0 : -1);
	}
} // namespace kw2_syscalls
