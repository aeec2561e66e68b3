// The C library's memory and string functions on guest memory. Every scan
// stays inside the region that holds its start: a string that reaches the
// end of RDRAM or of the scratchpad without a terminator ends there, and a
// block that reaches the end of the scratchpad stops there.

#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace kw2_stubs;

namespace
{
// Reads an argument register as the 32-bit guest value that the handlers treat as an address, size
// or character.
uint32_t word(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

// Hands back the pointer the guest passed, as the C functions do. It copies the whole register, so
// V0 matches A0 in full, and it relies on A0 still holding the argument.
void returnDestination(R5900Context* ctx)
{
	ctx->r[GPR_V0] = ctx->r[GPR_A0];
}

// A measured view of guest text. The length is taken once and does not follow later writes, so
// code that changes the text must not reuse it. With room 16, "abc" and its terminator give length
// 3 and terminated() true; 16 nonzero bytes give length 16 and terminated() false.
struct GuestString
{
	uint8_t* pointer = nullptr;
	uint32_t room = 0;
	uint32_t length = 0; // bytes before the terminator, or room without one

	bool valid() const { return pointer != nullptr; }
	bool terminated() const { return length < room; }
	std::string_view view() const { return {reinterpret_cast<const char*>(pointer), length}; }
};

// The scan is bounded by the room guestHostPtr reports, so missing terminators cannot carry it
// further. Callers check valid() first, because a bad address also leaves length 0 and would
// otherwise look like an empty string.
GuestString guestString(uint8_t* rdram, uint32_t address)
{
	GuestString s;
	s.pointer = guestHostPtr(rdram, address, &s.room);
	if (s.pointer)
		s.length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(s.pointer), s.room));
	return s;
}

// Logs both addresses with their validity, so one line shows which of the two was bad.
void pairError(const char* name, const char* first, uint32_t a, bool aValid, const char* second, uint32_t b, bool bValid)
{
	Log::ErrorPrintf("%s error: Invalid address provided. %s: 0x%x (host ptr valid: %d), %s: 0x%x (host ptr valid: %d)\n",
		name, first, a, aValid ? 1 : 0, second, b, bValid ? 1 : 0);
}

// Copies `length` bytes of src to dst and, when there is room, a terminator;
// padTo > length fills zeros up to padTo as strncpy does.
void copyString(const GuestString& dst, uint32_t offset, std::string_view src, uint32_t padTo, bool terminate)
{
	// An unterminated destination has length equal to room, so an append to it lands here and
	// writes nothing.
	if (offset >= dst.room)
		return;
	const uint32_t room = dst.room - offset;
	const uint32_t copied = std::min<uint32_t>(static_cast<uint32_t>(src.size()), room);
	std::memmove(dst.pointer + offset, src.data(), copied);
	uint32_t end = copied;
	if (padTo > end)
	{
		// Cannot go below zero: end is at most room and, inside this branch, less than padTo. For
		// "abc" with padTo 8 and room 6, this is 6 - 3 = 3 zeros.
		const uint32_t pad = std::min(padTo, room) - end;
		std::memset(dst.pointer + offset + end, 0, pad);
		end += pad;
	}
	// Text that fills the room exactly is left without a terminator rather than writing one byte
	// past it.
	if (terminate && end < room)
		dst.pointer[offset + end] = 0;
}

// Returns the difference of the first unequal bytes, not just its sign. Bytes are compared as
// unsigned, so 0x80 sorts above 'a'.
int compareBytes(std::string_view a, std::string_view b, size_t limit)
{
	const size_t common = std::min({a.size(), b.size(), limit});
	for (size_t i = 0; i < common; i++)
	{
		const int diff = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
		if (diff != 0)
			return diff;
	}
	// Has to come before the end-of-string test: "abc" and "abd" with limit 2 are equal here,
	// though both have a next byte. A limit of 0 also ends here with 0. With limit 5, "abc"
	// against "ab" goes on and yields 99 - 0.
	if (common == limit)
		return 0;
	// One string ended (at its terminator or its region's end): the other's
	// next byte is compared against 0.
	const int ca = common < a.size() ? static_cast<unsigned char>(a[common]) : 0;
	const int cb = common < b.size() ? static_cast<unsigned char>(b[common]) : 0;
	return ca - cb;
}

void compareHandler(const char* name, uint8_t* rdram, R5900Context* ctx, size_t limit)
{
	const uint32_t a = word(ctx, GPR_A0);
	const uint32_t b = word(ctx, GPR_A1);
	const GuestString s1 = guestString(rdram, a);
	const GuestString s2 = guestString(rdram, b);
	if (!s1.valid() || !s2.valid())
	{
		pairError(name, "Str1", a, s1.valid(), "Str2", b, s2.valid());
		// A bad first address gives 1, even when both are bad, and a bad second one alone gives
		// -1, so an unreadable string is never reported as equal.
		ctx->setResult(!s1.valid() ? 1 : -1);
		return;
	}
	ctx->setResult(compareBytes(s1.view(), s2.view(), limit));
}

// strchr and strrchr: the terminator itself can be found (c = 0).
void findCharHandler(const char* name, uint8_t* rdram, R5900Context* ctx, bool last)
{
	const uint32_t address = word(ctx, GPR_A0);
	const char c = static_cast<char>(word(ctx, GPR_A1) & 0xff);
	const GuestString s = guestString(rdram, address);
	if (!s.valid())
	{
		Log::ErrorPrintf("%s error: Invalid address provided: 0x%x\n", name, address);
		ctx->setResult(0);
		return;
	}
	// Counts the terminator only when there is one. "abc" gives span 4, so a search for 0 finds
	// index 3; an unterminated string has no 0 to find and the result is null.
	const uint32_t span = s.terminated() ? s.length + 1 : s.length;
	const std::string_view text(reinterpret_cast<const char*>(s.pointer), span);
	const size_t at = last ? text.rfind(c) : text.find(c);
	// The address is derived from the host pointer, whereas memchr adds the index to the address
	// the guest passed.
	ctx->setResult(at == std::string_view::npos ? 0 : static_cast<int32_t>(hostPtrToKw2Addr(rdram, s.pointer + at)));
}

// The shared body of strcpy, strncpy, strcat and strncat: append picks the starting offset,
// counted says whether A2 is a limit. For the uncounted pair A2 is read but has no effect.
void copyHandler(const char* name, uint8_t* rdram, R5900Context* ctx, bool append, bool counted)
{
	const uint32_t dstAddress = word(ctx, GPR_A0);
	const uint32_t srcAddress = word(ctx, GPR_A1);
	const uint32_t n = word(ctx, GPR_A2);
	const GuestString dst = guestString(rdram, dstAddress);
	const GuestString src = guestString(rdram, srcAddress);
	// Set before the checks, so a call with a bad address also returns its destination.
	returnDestination(ctx);
	if (!dst.valid() || !src.valid())
	{
		pairError(name, "Dest", dstAddress, dst.valid(), "Src", srcAddress, src.valid());
		return;
	}
	// The source is taken whole before the destination changes.
	std::string_view source = src.view();
	if (counted)
		source = source.substr(0, n);
	// A host copy makes overlap harmless: strcat(s, s) on "ab" appends the saved two bytes and
	// gives "abab", although the first byte written replaces the old terminator.
	const std::string copy(source);
	// Both append forms terminate. A counted plain copy pads instead: "abc" with n 5 gets two
	// zeros, while n 3 gets no terminator at all.
	if (append)
		copyString(dst, dst.length, copy, 0, true);
	else
		copyString(dst, 0, copy, counted ? n : 0, !counted);
}

// Calls step(host pointer, offset from the start, byte count) for successive pieces of a guest
// range. It stops silently at the end of the start's region or at an unmapped address, so a caller
// that needs the number of bytes handled must count them in step.
template <typename Step>
void chunked(uint8_t* rdram, uint32_t address, uint32_t size, Step step)
{
	uint32_t done = 0;
	while (done < size && inStartRegion(address, address + done))
	{
		uint32_t room = 0;
		uint8_t* p = guestHostPtr(rdram, address + done, &room);
		// A null pointer or zero room becomes chunk 0, which ends the walk; otherwise done would
		// stay put and the loop would not finish.
		const uint32_t chunk = p ? std::min(room, size - done) : 0;
		if (chunk == 0)
			return;
		step(p, done, chunk);
		done += chunk;
	}
}
} // namespace

void kw2_stubs::memchr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t s = word(ctx, GPR_A0);
	const auto c = static_cast<uint8_t>(word(ctx, GPR_A1));
	const uint32_t n = word(ctx, GPR_A2);
	int32_t found = 0;
	bool done = false;
	chunked(rdram, s, n, [&](uint8_t* p, uint32_t offset, uint32_t chunk) {
		// chunked has no early exit, so later pieces are skipped by this flag and the first hit
		// stands.
		if (done)
			return;
		if (const void* hit = std::memchr(p, c, chunk))
		{
			// Index within the piece plus the piece's offset: a hit at index 5 of a piece at
			// offset 0x100 is s + 0x105.
			found = static_cast<int32_t>(s + offset + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p));
			done = true;
		}
	});
	ctx->setResult(found);
}

// Takes the size from A1, since there is no fill value.
void kw2_stubs::memclr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t n = clampGuestSize(word(ctx, GPR_A1), "memclr");
	chunked(rdram, word(ctx, GPR_A0), n, [](uint8_t* p, uint32_t, uint32_t chunk) { std::memset(p, 0, chunk); });
	returnDestination(ctx);
}

void kw2_stubs::memset(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// Only the low byte counts: 0x1ff fills with 0xff.
	const auto c = static_cast<uint8_t>(word(ctx, GPR_A1));
	const uint32_t n = clampGuestSize(word(ctx, GPR_A2), "memset");
	chunked(rdram, word(ctx, GPR_A0), n, [c](uint8_t* p, uint32_t, uint32_t chunk) { std::memset(p, c, chunk); });
	returnDestination(ctx);
}

// Walks both ranges in step instead of using chunked, because their host pieces can end at
// different places. Overlap is handled within one piece only; memmove reads the whole source
// first.
void kw2_stubs::memcpy(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t dst = word(ctx, GPR_A0);
	const uint32_t src = word(ctx, GPR_A1);
	const uint32_t n = clampGuestSize(word(ctx, GPR_A2), "memcpy");
	uint32_t done = 0;
	while (done < n)
	{
		uint32_t dstRoom = 0;
		uint32_t srcRoom = 0;
		uint8_t* d = guestHostPtr(rdram, dst + done, &dstRoom);
		const uint8_t* s = guestHostPtr(rdram, src + done, &srcRoom);
		if (!d || !s || !inStartRegion(dst, dst + done) || !inStartRegion(src, src + done))
			break;
		const uint32_t chunk = std::min({n - done, dstRoom, srcRoom});
		if (chunk == 0)
			break;
		std::memmove(d, s, chunk);
		done += chunk;
	}
	returnDestination(ctx);
}

void kw2_stubs::memmove(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t dst = word(ctx, GPR_A0);
	const uint32_t src = word(ctx, GPR_A1);
	const uint32_t n = clampGuestSize(word(ctx, GPR_A2), "memmove");
	std::vector<uint8_t> buffer;
	// Reserves at most 1 MiB, so a huge size costs nothing up front; the buffer then grows with
	// the bytes really read.
	buffer.reserve(std::min<uint32_t>(n, 1u << 20));
	chunked(rdram, src, n, [&](uint8_t* p, uint32_t, uint32_t chunk) { buffer.insert(buffer.end(), p, p + chunk); });
	// Writes the number of bytes gathered, not n, so a source that ended early changes no more of
	// the destination than it supplied.
	chunked(rdram, dst, static_cast<uint32_t>(buffer.size()),
		[&](uint8_t* p, uint32_t offset, uint32_t chunk) { std::memcpy(p, buffer.data() + offset, chunk); });
	returnDestination(ctx);
}

void kw2_stubs::memcmp(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t a = word(ctx, GPR_A0);
	const uint32_t b = word(ctx, GPR_A1);
	const uint32_t n = clampGuestSize(word(ctx, GPR_A2), "memcmp");
	uint32_t done = 0;
	while (done < n)
	{
		uint32_t roomA = 0;
		uint32_t roomB = 0;
		const uint8_t* pa = inStartRegion(a, a + done) ? guestHostPtr(rdram, a + done, &roomA) : nullptr;
		const uint8_t* pb = inStartRegion(b, b + done) ? guestHostPtr(rdram, b + done, &roomB) : nullptr;
		if (!pa || !pb)
		{
			// A block that runs out first sorts lower: 1 if only the second ended, -1 if only the
			// first did, 0 if both did.
			ctx->setResult(pa ? 1 : pb ? -1 : 0);
			return;
		}
		const uint32_t chunk = std::min({n - done, roomA, roomB});
		for (uint32_t i = 0; i < chunk; i++)
		{
			if (pa[i] != pb[i])
			{
				ctx->setResult(static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]));
				return;
			}
		}
		done += chunk;
	}
	ctx->setResult(0);
}

void kw2_stubs::strcasecmp(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const std::string a = readGuestString(rdram, runtime, word(ctx, GPR_A0), 1024);
	const std::string b = readGuestString(rdram, runtime, word(ctx, GPR_A1), 1024);
	const size_t common = std::min(a.size(), b.size());
	for (size_t i = 0; i < common; i++)
	{
		// The cast matters: tolower is undefined for negative values other than EOF, which a
		// signed char above 0x7f would give.
		const int ca = std::tolower(static_cast<unsigned char>(a[i]));
		const int cb = std::tolower(static_cast<unsigned char>(b[i]));
		if (ca != cb)
		{
			ctx->setResult(ca - cb);
			return;
		}
	}
	// With the common part equal, the longer string is greater: "abc" against "ABCDE" gives 3 - 5
	// = -2.
	ctx->setResult(static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
}

void kw2_stubs::strcat(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	copyHandler("strcat", rdram, ctx, true, false);
}

void kw2_stubs::strncat(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// n limits the bytes taken from the source, not the final size: "abc" with n 2 adds "ab" and a
	// terminator, three bytes.
	copyHandler("strncat", rdram, ctx, true, true);
}

void kw2_stubs::strcpy(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	copyHandler("strcpy", rdram, ctx, false, false);
}

void kw2_stubs::strncpy(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	copyHandler("strncpy", rdram, ctx, false, true);
}

void kw2_stubs::strcmp(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	// No string reaches this limit, so equality is settled by both strings ending together.
	compareHandler("strcmp", rdram, ctx, SIZE_MAX);
}

void kw2_stubs::strncmp(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	compareHandler("strncmp", rdram, ctx, word(ctx, GPR_A2));
}

void kw2_stubs::strchr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	findCharHandler("strchr", rdram, ctx, false);
}

void kw2_stubs::strrchr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	findCharHandler("strrchr", rdram, ctx, true);
}

void kw2_stubs::strlen(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t address = word(ctx, GPR_A0);
	const GuestString s = guestString(rdram, address);
	if (!s.valid())
	{
		Log::ErrorPrintf("strlen error: Invalid address provided: 0x%x\n", address);
		ctx->setResult(0);
		return;
	}
	// Without a terminator this is the room up to the region's end.
	ctx->setResult(static_cast<int32_t>(s.length));
}

void kw2_stubs::strstr(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t a = word(ctx, GPR_A0);
	const uint32_t b = word(ctx, GPR_A1);
	const GuestString haystack = guestString(rdram, a);
	const GuestString needle = guestString(rdram, b);
	if (!haystack.valid() || !needle.valid())
	{
		pairError("strstr", "Haystack", a, haystack.valid(), "Needle", b, needle.valid());
		ctx->setResult(0);
		return;
	}
	// An empty needle matches at 0 and returns the start of the haystack.
	const size_t at = haystack.view().find(needle.view());
	ctx->setResult(at == std::string_view::npos ? 0
		: static_cast<int32_t>(hostPtrToKw2Addr(rdram, haystack.pointer + at)));
}
