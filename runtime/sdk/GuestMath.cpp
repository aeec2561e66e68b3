// Math, 64-bit division, rand, allocation and the reentrant C-library
// entry points.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/RecompiledCode.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"

#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

using namespace kw2_stubs;

namespace
{
// Runs guest C-library calls on the host: the handlers take arguments from the registers in
// R5900Context and put results back there. Integer arguments start at GPR_A0 and float arguments
// at f[12], with float results in f[0]. The allocation handlers go through small workers that are
// told their first argument register, so the _r forms reuse them from GPR_A1, one register after
// the reentrancy pointer. rand and srand share one atomic state; the other handlers keep nothing
// between calls here.
uint32_t word(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

// Writes both 64-bit halves of the register, so no stale upper half survives from earlier guest
// code.
void setWhole(R5900Context* ctx, uint32_t reg, uint64_t low)
{
	ctx->r[reg].u64[0] = low;
	ctx->r[reg].u64[1] = 0;
}

template <float (*F)(float)>
void unary(R5900Context* ctx)
{
	ctx->f[0] = F(ctx->f[12]);
}

// The guest's rand is the generator of the C library the game was built
// against, so guest results never depend on the host's: a 32-bit LCG
// (x * 214013 + 2531011) whose bits 16..30 are the result.
std::atomic<uint32_t> g_randState{1};

// Without a runtime the guest sees 0, which it reads as a failed allocation. `base` is the
// register of the first argument; workers with a second one read base + 1.
void allocResult(R5900Context* ctx, KW2Runtime* runtime, uint32_t (*alloc)(KW2Runtime*, R5900Context*, uint32_t),
	uint32_t base)
{
	ctx->setResult(runtime ? static_cast<int32_t>(alloc(runtime, ctx, base)) : 0);
}

uint32_t doMalloc(KW2Runtime* rt, R5900Context* ctx, uint32_t base)
{
	return rt->guestMalloc(word(ctx, base), 16);
}
uint32_t doCalloc(KW2Runtime* rt, R5900Context* ctx, uint32_t base)
{
	return rt->guestCalloc(word(ctx, base), word(ctx, base + 1), 16);
}
uint32_t doRealloc(KW2Runtime* rt, R5900Context* ctx, uint32_t base)
{
	return rt->guestRealloc(word(ctx, base), word(ctx, base + 1), 16);
}
uint32_t doMemalign(KW2Runtime* rt, R5900Context* ctx, uint32_t base)
{
	// memalign passes the alignment first and the size second, the reverse of the order
	// guestMalloc takes.
	return rt->guestMalloc(word(ctx, base + 1), word(ctx, base));
}

void doFree(R5900Context* ctx, KW2Runtime* runtime, uint32_t reg)
{
	const uint32_t address = word(ctx, reg);
	// Freeing null does nothing, as in C.
	if (runtime && address != 0)
		runtime->guestFree(address);
}
} // namespace

void kw2_stubs::__divdi3(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const int64_t dividend = ctx->r[GPR_A0].s64[0];
	const int64_t divisor = ctx->r[GPR_A1].s64[0];
	// Integer division by zero is undefined in C++ and can stop the host process, so the guest
	// gets zero in both result registers instead.
	if (divisor == 0)
	{
		setWhole(ctx, GPR_V0, 0);
		setWhole(ctx, GPR_V1, 0);
		return;
	}
	// The minimum divided by -1 does not fit in int64_t and is undefined in C++. The dividend
	// itself is the wrapped quotient, so it is returned without dividing.
	const uint64_t quotient = (dividend == std::numeric_limits<int64_t>::min() && divisor == -1)
		? static_cast<uint64_t>(dividend)
		: static_cast<uint64_t>(dividend / divisor);
	setWhole(ctx, GPR_V0, quotient);
	// GPR_V1 receives the quotient's upper 32 bits, zero-extended: a quotient of -1 leaves
	// 0xffffffffffffffff in GPR_V0 and 0xffffffff in GPR_V1.
	setWhole(ctx, GPR_V1, quotient >> 32);
}

void kw2_stubs::__ieee754_rem_pio2f(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const float x = ctx->f[12];
	const float twoOverPi = floatFromBits(0x3f22f983);
	const float halfPi = floatFromBits(0x3fc90fdb);
	// Finds the nearest multiple of pi/2. For x = 2.0 the product is about 1.273, so n is 1 and
	// the remainder about 2.0 - 1.5708 = 0.4292. A NaN takes the INT32_MIN branch and still leaves
	// a NaN remainder.
	const float rounded = std::nearbyint(x * twoOverPi);
	// Out of int32 range (and NaN) the conversion gives 0x80000000, as the
	// host's instruction does.
	const int32_t n = (rounded >= -2147483648.0f && rounded < 2147483648.0f) ? static_cast<int32_t>(rounded) : INT32_MIN;
	const float remainder = x - static_cast<float>(n) * halfPi;
	const uint32_t address = word(ctx, GPR_A0);
	writeGuestWord(rdram, address, floatBitsOf(remainder));
	// The guest expects two floats, head and tail. The head already holds the whole remainder, so
	// the tail is zero.
	writeGuestWord(rdram, address + 4, 0);
	ctx->setResult(n);
}

void kw2_stubs::__kernel_cosf(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// The argument arrives as head plus tail; both are summed before the host call.
	ctx->f[0] = std::cos(ctx->f[12] + ctx->f[13]);
}

void kw2_stubs::__kernel_sinf(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// A zero in GPR_A0 says that no tail was supplied, so whatever f[13] holds must be ignored.
	const float y = word(ctx, GPR_A0) != 0 ? ctx->f[13] : 0.0f;
	ctx->f[0] = std::sin(ctx->f[12] + y);
}

void kw2_stubs::abs(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const auto value = static_cast<int32_t>(word(ctx, GPR_A0));
	// Negating the minimum would overflow, so abs(0x80000000) saturates to 0x7fffffff.
	ctx->setResult(value == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
		: (value < 0 ? -value : value));
}

void kw2_stubs::atan(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	float x = ctx->f[12];
	// A zero in f[12] makes the bits of GPR_A0 the argument: 0x3f800000 there gives atan(1.0),
	// about 0.785. The result likewise goes out both as a float and as its bits in the integer
	// result.
	if (x == 0.0f)
		x = floatFromBits(word(ctx, GPR_A0));
	ctx->f[0] = std::atan(x);
	ctx->setResult(static_cast<int32_t>(floatBitsOf(ctx->f[0])));
}

void kw2_stubs::atan2(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->f[0] = std::atan2(ctx->f[12], ctx->f[14]);
}

void kw2_stubs::pow(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->f[0] = std::pow(ctx->f[12], ctx->f[14]);
}

void kw2_stubs::fabs(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// Clearing the sign bit also turns -0.0 into +0.0 and leaves a NaN's payload intact.
	ctx->f[0] = floatFromBits(floatBitsOf(ctx->f[12]) & 0x7fffffffu);
}

void kw2_stubs::ceil(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::ceilf>(ctx); }
void kw2_stubs::cos(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::cosf>(ctx); }
void kw2_stubs::exp(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::expf>(ctx); }
void kw2_stubs::floor(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::floorf>(ctx); }
void kw2_stubs::log(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::logf>(ctx); }
void kw2_stubs::log10(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::log10f>(ctx); }
void kw2_stubs::sin(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::sinf>(ctx); }
void kw2_stubs::sqrt(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::sqrtf>(ctx); }
void kw2_stubs::tan(uint8_t*, R5900Context* ctx, KW2Runtime*) { unary<::tanf>(ctx); }

void kw2_stubs::rand(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// A failed exchange reloads `state`, and the step is computed again, so concurrent callers
	// each advance the generator once. From state 1 the next state is 2745024, and its bits 16..30
	// give 41. Relaxed order is enough because no other data depends on the state.
	uint32_t state = g_randState.load(std::memory_order_relaxed);
	uint32_t next;
	do
		next = state * 214013u + 2531011u;
	while (!g_randState.compare_exchange_weak(state, next, std::memory_order_relaxed));
	ctx->setResult(static_cast<int32_t>((next >> 16) & 0x7fff));
}

void kw2_stubs::srand(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	// The seed becomes the state unchanged, so srand(1) restarts the sequence a fresh process
	// begins with.
	g_randState.store(word(ctx, GPR_A0), std::memory_order_relaxed);
	setWhole(ctx, GPR_V0, 0);
}

void kw2_stubs::malloc(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doMalloc, GPR_A0); }
void kw2_stubs::calloc(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doCalloc, GPR_A0); }
void kw2_stubs::realloc(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doRealloc, GPR_A0); }
void kw2_stubs::memalign(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doMemalign, GPR_A0); }
void kw2_stubs::free(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { doFree(ctx, runtime, GPR_A0); }
void kw2_stubs::malloc_r(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doMalloc, GPR_A1); }
void kw2_stubs::calloc_r(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doCalloc, GPR_A1); }
void kw2_stubs::realloc_r(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doRealloc, GPR_A1); }
void kw2_stubs::memalign_r(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { allocResult(ctx, runtime, doMemalign, GPR_A1); }
void kw2_stubs::free_r(uint8_t*, R5900Context* ctx, KW2Runtime* runtime) { doFree(ctx, runtime, GPR_A1); }

void kw2_stubs::mbtowc_r(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// GPR_A0 is left unread; the arguments proper start at GPR_A1.
	const uint32_t destination = word(ctx, GPR_A1);
	const uint32_t source = word(ctx, GPR_A2);
	const auto count = static_cast<int32_t>(word(ctx, GPR_A3));
	if (count <= 0 || source == 0)
	{
		ctx->setResult(0);
		return;
	}
	// A source address with no host bytes is an error (-1), unlike a null source or an empty
	// count, which give 0.
	const uint8_t* p = guestHostPtr(rdram, source);
	if (!p)
	{
		ctx->setResult(-1);
		return;
	}
	// Each byte counts as one whole character: 'A' stores the word 0x41 and returns 1, while a
	// null byte stores 0 and returns 0.
	const uint8_t c = *p;
	if (destination != 0)
		writeGuestWord(rdram, destination, c);
	ctx->setResult(c != 0 ? 1 : 0);
}
