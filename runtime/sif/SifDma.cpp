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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

using namespace kw2x::sif;

namespace
{
	std::mutex g_transferMutex;
	uint32_t g_transferId = 0;
	std::atomic<int> g_otherDataRefusals{0};

	uint32_t nextTransferId()
	{
		std::lock_guard<std::mutex> lock(g_transferMutex);
		uint32_t id = g_transferId++;
		if (id == 0)
		{
			id = 1;
			g_transferId = 2;
		}
		return id;
	}

	struct DmaRecord
	{
		uint32_t source, destination, size;
	};

	// A module's argument block: at most 64 KiB, every byte in guest memory.
	bool readModuleArguments(uint8_t* rdram, uint32_t address, uint32_t length, std::vector<uint8_t>& out)
	{
		out.clear();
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
		logSifModuleEvent(event, r.id, name, 1);
		return r.id;
	}
} // namespace

namespace kw2_stubs
{
	void hvkSifSetDma(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t first = ctx->gprWord(GPR_A0), count = ctx->gprWord(GPR_A1);
		if (!first || count < 1 || count > 32)
		{
			ctx->setResult(0);
			return;
		}
		std::vector<DmaRecord> kept;
		for (uint32_t i = 0; i < count; ++i)
		{
			const uint8_t* record = eeHostRange(rdram, first + 16 * i, 16);
			if (!record)
			{
				ctx->setResult(0);
				return;
			}
			DmaRecord r;
			int32_t size;
			std::memcpy(&r.source, record, 4);
			std::memcpy(&r.destination, record + 4, 4);
			std::memcpy(&size, record + 8, 4);
			if (size <= 0)
				continue;
			r.size = static_cast<uint32_t>(size);
			if (r.size > 0x2000000 || !runtime || !kw2_stubs::guestRangeMapped(rdram, r.source, r.size) ||
				!runtime->isValidIopAddress(r.destination, r.size))
			{
				ctx->setResult(0);
				return;
			}
			kept.push_back(r);
		}
		std::vector<uint8_t> bytes;
		for (const DmaRecord& r : kept)
		{
			runtime->sifDmaToIop(rdram, {0, 0, r.source, r.destination, r.size});
			bytes.resize(r.size);
			if (!kw2_stubs::readGuestBytes(rdram, r.source, bytes.data(), r.size) || !runtime->writeIopMemory(r.destination, bytes.data(), r.size))
			{
				ctx->setResult(0);
				return;
			}
			runtime->sifDmaToIop(rdram, {0, 1, r.source, r.destination, r.size});
		}
		if (runtime)
			raiseDmacInterrupt(*runtime, rdram, 5);
		ctx->setResult(static_cast<int32_t>(nextTransferId()));
	}

	void hvkSifDmaStat(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(-1); }

	void hvkSifGetOtherData(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t receive = ctx->gprWord(GPR_A0), source = ctx->gprWord(GPR_A1), destination = ctx->gprWord(GPR_A2);
		const int32_t size = static_cast<int32_t>(ctx->gprWord(GPR_A3));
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
		if (eeHostRange(rdram, receive, 28))
		{
			writeEeWord(rdram, receive + 16, source);
			writeEeWord(rdram, receive + 20, destination);
			writeEeWord(rdram, receive + 24, n);
		}
		runtime->sifDmaToIop(rdram, {1, 1, source, destination, n});
		ctx->setResult(0);
	}

	void hvkSifAllocIopHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime ? static_cast<int32_t>(runtime->allocIopMemory(ctx->gprWord(GPR_A0), 64)) : 0);
	}

	void hvkSifAllocSysMemory(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime ? static_cast<int32_t>(runtime->allocIopMemory(ctx->gprWord(GPR_A1), 64)) : 0);
	}

	void hvkSifFreeIopHeap(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		ctx->setResult(runtime && runtime->freeIopMemory(ctx->gprWord(GPR_A0)) ? 0 : -1);
	}

	void hvkSifResetIop(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (runtime)
			runtime->resetIop();
		ctx->setResult(1);
	}

	void hvkRpcGetPacket(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(static_cast<int32_t>(ctx->gprWord(GPR_A0))); }
	void hvkSifSetIopAddr(uint8_t*, R5900Context* ctx, KW2Runtime*) { ctx->setResult(static_cast<int32_t>(ctx->gprWord(GPR_A1))); }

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

	void SifStopModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const int32_t id = static_cast<int32_t>(ctx->gprWord(GPR_A0));
		const uint32_t resultAddress = ctx->gprWord(GPR_A3);
		int32_t result = -1;
		const bool stopped = runtime && runtime->stopIopModule(id, result);
		QvModuleRecord record;
		const bool known = id > 0 && releaseSifModule(id, record);
		if (resultAddress)
			writeEeWord(rdram, resultAddress, static_cast<uint32_t>(stopped ? result : known ? 0 : -1));
		if (stopped || known)
			logSifModuleEvent(stopped ? "stop-emulated" : "stop", id, known ? record.name : std::string(), known ? record.refCount : 0);
		ctx->setResult(stopped || known ? 0 : -1);
	}
} // namespace kw2_syscalls
