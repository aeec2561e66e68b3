// The SDK's IPU set-up: reset, load the quantiser matrices and the colour
// table from the library's tables through the input FIFO, clear the
// thresholds. Every store goes through guest memory, so through the IPU's
// register hooks when they are installed.

#include "runtime/KW2Runtime.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/SdkHandlers.h"

namespace
{
	constexpr uint32_t kIpuCmd = 0x10002000;
	constexpr uint32_t kIpuCtrl = 0x10002010;
	constexpr uint32_t kIpuInFifo = 0x10007010;

	void setWhole(R5900Context* ctx, int64_t v)
	{
		ctx->r[GPR_V0].s64[0] = v;
		ctx->r[GPR_V0].u64[1] = 0;
	}
} // namespace

namespace kw2_stubs
{
	void hvkIpuInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (!runtime)
			return;
		if (!runtime->memory.rdram() && !runtime->memory.initialize(0x2000000))
		{
			setWhole(ctx, -1);
			return;
		}
		if (!runtime->syncCoreSubsystems())
		{
			setWhole(ctx, -1);
			return;
		}
		if (!rdram)
			rdram = runtime->memory.rdram();
		KW2Memory& mem = runtime->memory;
		const uint32_t tables = mpegLibraryWords().ipuTables;
		auto fifo = [&](uint32_t address) {
			const GuestReg128 q = KW2Runtime::guestRead128(runtime, rdram, ctx, address);
			mem.write128(kIpuInFifo, &q);
		};
		mem.write32(kIpuCtrl, 0x40000000);
		mem.write32(kIpuCmd, 0);
		for (uint32_t i = 0; i < 5; ++i)
			fifo(tables + 16 * i);
		for (int i = 0; i < 3; ++i)
			fifo(tables + 0x40);
		mem.write32(kIpuCmd, 0x50000000);
		mem.write32(kIpuCmd, 0x58000000);
		fifo(tables + 0x50);
		fifo(tables + 0x60);
		mem.write32(kIpuCmd, 0x60000000);
		mem.write32(kIpuCmd, 0x90000000);
		mem.write32(kIpuCtrl, 0x40000000);
		mem.write32(kIpuCmd, 0);
		setWhole(ctx, 0);
	}
} // namespace kw2_stubs
