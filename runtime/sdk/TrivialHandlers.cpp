// Handlers with a constant result. ret0, ret1 and reta0 replace a whole
// guest function, so they also return to the caller; the shared constant
// handlers are called from translated code, which continues by itself.

#include "runtime/sdk/SdkHandlers.h"

#include "runtime/R5900Context.h"

namespace
{
void returnToCaller(R5900Context* ctx)
{
	ctx->pc = ctx->gprWord(GPR_RA);
}
} // namespace

void kw2_stubs::ret0(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(0);
	returnToCaller(ctx);
}

void kw2_stubs::ret1(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(1);
	returnToCaller(ctx);
}

void kw2_stubs::reta0(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(static_cast<int32_t>(ctx->gprWord(GPR_A0)));
	returnToCaller(ctx);
}

void kw2_stubs::stubReturnZero(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(0);
}

void kw2_stubs::stubReturnOne(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(1);
}

void kw2_stubs::stubReturnTwo(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(2);
}

void kw2_stubs::stubNoOp(uint8_t*, R5900Context*, KW2Runtime*)
{
}

// No disc drive to ask: a DVD is always reported.
void kw2_stubs::hvkCdGetDiskType(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(0x14);
}

void kw2_stubs::hvkPadGetModVersion(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->setResult(0x200);
}
