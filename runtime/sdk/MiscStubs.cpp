// Small SDK handlers: program exit, interrupt masking, file status, ioctl
// and the SDK's own printf.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/GuestPrintf.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <atomic>
#include <cstdio>

using namespace kw2_stubs;

namespace
{
// How many calls get a report; the counter itself keeps running after that.
constexpr uint32_t kImaskLines = 8;
std::atomic<uint32_t> g_imaskCalls{0};
} // namespace

// Only asks the runtime to stop and then returns to its caller, unlike the C function; guest code
// may go on until the request is acted on.
void kw2_stubs::exit(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
{
	if (runtime)
		runtime->requestStop();
	ctx->setResult(0);
}

void kw2_stubs::builtin_set_imask(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// fetch_add returns the old count in one atomic step, so calls from several threads cannot
	// both take the same report slot.
	if (g_imaskCalls.fetch_add(1) < kImaskLines)
	{
		static constexpr char kText[] = "kw2_stub builtin_set_imask";
		// Without a newline, as the reports always ran on.
		std::fputs(kText, stdout);
		qvLogRuntimeMessage(kText);
	}
	ctx->setResult(0);
}

// Does not look at the descriptor in A0. An address that maps gets 128 zero bytes and result 0,
// any other gets -1.
void kw2_stubs::fstat(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t record = ctx->gprWord(GPR_A1);
	if (!guestHostPtr(rdram, record))
	{
		ctx->setResult(-1);
		return;
	}
	static constexpr uint8_t zeros[128] = {};
	writeGuestBytes(rdram, nullptr, record, zeros, sizeof(zeros));
	ctx->setResult(0);
}

// Request 1 clears the word at a non-null argument. Other requests, and a null argument, succeed
// without touching guest memory.
void kw2_stubs::hvkIoctl(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t request = ctx->gprWord(GPR_A1);
	const uint32_t argument = ctx->gprWord(GPR_A2);
	if (request == 1 && argument != 0)
	{
		if (!guestHostPtr(rdram, argument))
		{
			ctx->setResult(-1);
			return;
		}
		writeGuestWord(rdram, argument, 0);
	}
	ctx->setResult(0);
}

void kw2_stubs::hvkPrintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t format = ctx->gprWord(GPR_A0);
	if (format == 0)
		return;
	GuestArgReader args(rdram, runtime, ctx, 1);
	std::string text = formatGuestPrintf(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	text.resize(std::min(text.size(), kGuestPrintfTextMax));
}
