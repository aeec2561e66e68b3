// Unimplemented-stub reporter, the report-only handlers and the handlers of
// libraries that are not built yet.

#include "runtime/sdk/UnimplementedStub.h"

#include "runtime/R5900Context.h"
#include "common/Log.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace
{
// Counts calls per stub name and turns them into warnings, an exception or a quiet failure result.
// The generated handlers at the end pass their own name to the report-only wrapper, which calls
// the reporter and absorbs its exception. The counts are shared by all threads under one mutex,
// and handlers with the same name share a count.
constexpr uint32_t kReportedCalls = 8;

std::mutex& stubCountMutex()
{
	static std::mutex mutex;
	return mutex;
}

// Hold stubCountMutex while using the map or a reference into it.
std::unordered_map<std::string, uint32_t>& stubCounts()
{
	static std::unordered_map<std::string, uint32_t> counts;
	return counts;
}

// Lets the report be printed without a context; registers then show as 0.
uint32_t word(const R5900Context* ctx, uint32_t reg)
{
	return ctx ? ctx->gprWord(reg) : 0;
}

void setFailure(R5900Context* ctx)
{
	if (ctx)
		ctx->setResult(-1);
}
} // namespace

void kw2_stubs::reportUnimplementedStub(const char* name, uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const std::string stubName = name ? name : "unknown";
	uint32_t previous = 0;
	{
		// The lock covers just the count, so printing and throwing happen after it is released.
		std::lock_guard<std::mutex> lock(stubCountMutex());
		uint32_t& count = stubCounts()[stubName];
		previous = count;
		count = previous + 1;
	}
	if (previous + 1 <= kReportedCalls)
	{
		Log::WarningPrintf("Warning: Unimplemented KW2 stub called. name=%s PC=0x%x, RA=0x%x, Stub# guess (from $v0)=0x%x\n"
			"  Args: $a0=0x%x, $a1=0x%x, $a2=0x%x, $a3=0x%x\n",
			stubName.c_str(), ctx ? ctx->pc : 0u, word(ctx, GPR_RA), word(ctx, GPR_V0),
			word(ctx, GPR_A0), word(ctx, GPR_A1), word(ctx, GPR_A2), word(ctx, GPR_A3));
		throw std::runtime_error("Unimplemented KW2 stub called: " + stubName);
	}
	// True on the 9th call alone, when previous is 8; the 10th sees 9 and stays quiet.
	if (previous == kReportedCalls)
	{
		Log::WarningPrintf("Warning: Further calls to KW2 stub '%s' are suppressed after %u warnings\n",
			stubName.c_str(), kReportedCalls);
	}
	setFailure(ctx);
}

void kw2_stubs::runReportOnlyStub(const char* name, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	try
	{
		reportUnimplementedStub(name, rdram, ctx, runtime);
	}
	catch (const std::runtime_error& error)
	{
		// Translated code has nothing that could take this exception, so the
		// guest goes on with the failure result the quiet calls give.
		Log::WarningPrintf("[kw2_stubs] %s\n", error.what());
		setFailure(ctx);
	}
}

#define KW2_DEFINE_REPORT_ONLY(name) \
	void kw2_stubs::name(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) \
	{ \
		runReportOnlyStub(#name, rdram, ctx, runtime); \
	}
// Expands to one handler definition per name in the list, so adding a name there is enough to
// define its handler.
KW2_REPORT_ONLY_HANDLERS(KW2_DEFINE_REPORT_ONLY)

#define KW2_DEFINE_PENDING(name) \
	void kw2_pending::name(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime) \
	{ \
		kw2_stubs::runReportOnlyStub(#name, rdram, ctx, runtime); \
	}
KW2_PENDING_HANDLERS(KW2_DEFINE_PENDING)
