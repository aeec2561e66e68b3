// Guest pointer translation and the shared guest-memory helpers.

#include "runtime/sdk/GuestMemoryAccess.h"

#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "common/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace
{
// Turns 32-bit guest addresses into host pointers and builds the block, byte, word and string
// helpers on top. mapGuestAddress holds the rule: it yields a region, an offset and the room left
// before that stretch ends, and guestHostPtr adds the matching base. Copy loops ask again when the
// room runs out, with inStartRegion keeping them from crossing between RDRAM and scratchpad. Some
// helpers fall back to the runtime's memory byte by byte when no host pointer exists. The
// device-transfer helpers mask addresses themselves, and size clamping counts its warnings under a
// mutex.
constexpr uint32_t kScratchpadStart = 0x70000000;
constexpr uint32_t kClampLines = 16;
// Half-open physical ranges: the first address of a pair is a device, the second is not.
constexpr std::pair<uint32_t, uint32_t> kDeviceWindows[] = {
	{0x10000000, 0x10010000}, {0x11000000, 0x11010000}, {0x12000000, 0x12002000}, {0x1fc00000, 0x20000000}};

// Whether the runtime's memory may stand in for a missing host pointer: only
// where the rule finds RDRAM or the scratchpad, or a page the runtime's TLB
// maps onto RDRAM; never a device.
bool runtimeHoldsBytes(KW2Runtime& runtime, uint32_t address)
{
	if (kw2_stubs::mapGuestAddress(address).region != kw2_stubs::GuestRegion::None)
		return true;
	// Below this address a miss in the mapping rule is final; only higher addresses are put to the
	// runtime's translation.
	if (address < 0xc0000000u)
		return false;
	try
	{
		// Translation may throw for an unmapped page, which counts as holding no bytes. A result
		// outside RDRAM is refused too.
		return runtime.memory.translateAddress(address) < kw2_stubs::kGuestRdramSize;
	}
	catch (const std::exception&)
	{
		return false;
	}
}

std::mutex& clampMutex()
{
	static std::mutex mutex;
	return mutex;
}

// Callers must hold clampMutex while they touch the map.
std::map<std::string, uint32_t>& clampCounts()
{
	static std::map<std::string, uint32_t> counts;
	return counts;
}
} // namespace

uint8_t* kw2_stubs::guestHostPtr(uint8_t* rdram, uint32_t address, uint32_t* room)
{
	return guestHostPtr(rdram, kw2ScratchpadBase, address, room);
}

kw2_stubs::GuestPlace kw2_stubs::mapGuestAddress(uint32_t address)
{
	GuestPlace place;
	// Plain RDRAM, directly, through the 0x20000000 window or through kseg0
	// and kseg1: the common case, below every device window.
	if ((address < 0x40000000u || address - 0x80000000u < 0x40000000u) && (address & 0x1fffffffu) < kGuestRdramSize)
	{
		place.region = GuestRegion::Rdram;
		// 0x00100000, 0x20100000, 0x80100000 and 0xa0100000 all become physical 0x100000.
		place.physical = address & 0x1fffffffu;
		place.offset = place.physical;
		place.room = kGuestRdramSize - place.offset;
		return place;
	}
	// Dropping the top bit lets the scratchpad answer at a second address: 0xf0000010 becomes
	// 0x70000010, offset 0x10.
	const uint32_t unmapped = address & 0x7fffffffu;
	if (unmapped >= kScratchpadStart && unmapped < kScratchpadStart + kGuestScratchpadSize)
	{
		place.region = GuestRegion::Scratchpad;
		place.offset = unmapped - kScratchpadStart;
		place.physical = unmapped;
		place.room = kGuestScratchpadSize - place.offset;
		return place;
	}
	const bool window2 = address >= 0x20000000u && address < 0x40000000u;
	if (address < 0x20000000u)
		place.physical = address;
	else if (window2 || (address >= 0x80000000u && address < 0xc0000000u))
		place.physical = address & 0x1fffffffu;
	else
		return place; // nothing lives there: never a stand-in offset
	// The hardware registers, the VU memory window, the GS's privileged
	// registers and the boot ROM are devices, not RDRAM: host code gets no
	// bytes for them (the 0x20000000 window reaches RDRAM only).
	place.offset = place.physical & (kGuestRdramSize - 1);
	// Beyond RDRAM's size the offset has wrapped, so physical 0x02000010 gives offset 0x10. The
	// mask works only while the size is a power of two.
	place.room = kGuestRdramSize - place.offset;
	if (!window2)
		for (const auto& [low, high] : kDeviceWindows)
		{
			if (place.physical >= low && place.physical < high)
				return GuestPlace{GuestRegion::None, 0, 0, place.physical, false};
			// Physical 0x1fb00000 has 0x500000 bytes before its mirror ends, but the range at
			// 0x1fc00000 cuts the room to 0x100000.
			if (place.physical < low && low - place.physical < place.room)
				place.room = low - place.physical; // a mirror stops where a device begins
		}
	place.region = GuestRegion::Rdram;
	// Pointer lookups accept a mirror; locateGuestBlock uses this flag to refuse it.
	place.mirrored = place.physical >= kGuestRdramSize;
	return place;
}

uint8_t* kw2_stubs::guestHostPtr(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, uint32_t* room)
{
	// Cleared before the checks, so every failure leaves a room of 0.
	if (room)
		*room = 0;
	// A null RDRAM base fails scratchpad addresses as well, even when a scratchpad base is given.
	if (!rdram)
		return nullptr;
	const GuestPlace place = mapGuestAddress(address);
	uint8_t* base = place.region == GuestRegion::Rdram ? rdram : place.region == GuestRegion::Scratchpad ? scratchpad : nullptr;
	if (!base)
		return nullptr;
	if (room)
		*room = place.room;
	return base + place.offset;
}

kw2_stubs::GuestBlock kw2_stubs::locateGuestBlock(uint32_t address, uint32_t size)
{
	// The block must lie in one unmirrored stretch. A size of 0 passes here; guestBlockPtr is what
	// rejects it.
	const GuestPlace place = mapGuestAddress(address);
	if (place.region == GuestRegion::None || place.mirrored || size > place.room)
		return {};
	return {place.region, place.offset};
}

uint8_t* kw2_stubs::guestBlockPtr(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, uint32_t size, uint32_t alignment)
{
	// An alignment of 0 means no demand, and the test comes first so that the modulo never divides
	// by zero.
	if (!rdram || size == 0 || (alignment && address % alignment != 0))
		return nullptr;
	const GuestBlock block = locateGuestBlock(address, size);
	switch (block.region)
	{
		case GuestRegion::Scratchpad: return scratchpad ? scratchpad + block.offset : nullptr;
		case GuestRegion::Rdram: return rdram + block.offset;
		default: return nullptr;
	}
}

bool kw2_stubs::writeGuestBlock(uint8_t* rdram, uint8_t* scratchpad, uint32_t address, const void* data, uint32_t size,
	uint32_t alignment)
{
	// All or nothing: no byte is written unless the whole block fits, whereas writeGuestBytes can
	// fail after a partial write.
	uint8_t* block = guestBlockPtr(rdram, scratchpad, address, size, alignment);
	if (!block)
		return false;
	std::memcpy(block, data, size);
	return true;
}

kw2_stubs::DeviceTransferSpan kw2_stubs::deviceTransferSpan(uint8_t* rdram, uint32_t address, uint64_t wanted)
{
	if (!rdram)
		return {};
	// Any address is folded into RDRAM here, with no device check. The span stops at RDRAM's end,
	// so it can be shorter than `wanted`: 0x01fffff0 with 0x40 wanted yields 0x10 bytes.
	const uint32_t offset = address & 0x1FFFFFFFu & (kGuestRdramSize - 1);
	return {rdram + offset, std::min<uint64_t>(kGuestRdramSize - offset, wanted)};
}

bool kw2_stubs::deviceTransferFitsRdram(uint32_t address, uint64_t size)
{
	// Only the direct segment and its two kernel views qualify; the 0x20000000 window does not.
	const uint32_t segment = address & 0xE0000000u;
	if (segment != 0 && segment != 0x80000000u && segment != 0xA0000000u)
		return false;
	// The 64-bit sum keeps a huge size from wrapping round to a small one.
	return uint64_t(address & 0x1FFFFFFFu) + size <= kGuestRdramSize;
}

bool kw2_stubs::guestRangeMapped(uint8_t* rdram, uint32_t address, uint64_t length)
{
	// A range may end exactly at the top of the address space. A zero length counts as mapped once
	// there is an RDRAM base.
	if (!rdram || uint64_t(address) + length > 0x100000000ull)
		return false;
	for (uint64_t done = 0; done < length;)
	{
		const uint32_t at = static_cast<uint32_t>(address + done);
		uint32_t room = 0;
		if (!guestHostPtr(rdram, at, &room) || room == 0 || !inStartRegion(address, at))
			return false;
		// Skips a whole stretch at a time; the refusal of a zero room above guarantees progress.
		done += room;
	}
	return true;
}

bool kw2_stubs::inStartRegion(uint32_t start, uint32_t address)
{
	// Only scratchpad membership is compared, so two addresses outside it agree even when one is
	// unmapped.
	auto inScratchpad = [](uint32_t a) { return mapGuestAddress(a).region == GuestRegion::Scratchpad; };
	return inScratchpad(start) == inScratchpad(address);
}

uint32_t kw2_stubs::hostPtrToKw2Addr(const uint8_t* rdram, const uint8_t* host)
{
	// Compared as integers, since ordering pointers into unrelated blocks has no defined result in
	// C++.
	const auto base = reinterpret_cast<uintptr_t>(rdram);
	const auto value = reinterpret_cast<uintptr_t>(host);
	if (rdram && value >= base && value < base + kGuestRdramSize)
		return static_cast<uint32_t>(value - base);
	const auto scratchpad = reinterpret_cast<uintptr_t>(kw2ScratchpadBase);
	if (kw2ScratchpadBase && value >= scratchpad && value < scratchpad + kGuestScratchpadSize)
		return kScratchpadStart + static_cast<uint32_t>(value - scratchpad);
	Log::ErrorPrintf("Warning: hostPtrToKw2Addr failed - host pointer %p is outside rdram range [%p, %p)\n",
		static_cast<const void*>(host), static_cast<const void*>(rdram),
		static_cast<const void*>(rdram ? rdram + kGuestRdramSize : nullptr));
	// 0 is also the answer for the RDRAM base itself, so the message is what tells a failure
	// apart.
	return 0;
}

bool kw2_stubs::readGuestBytes(uint8_t* rdram, uint32_t address, void* out, uint32_t length)
{
	auto* dst = static_cast<uint8_t*>(out);
	uint32_t done = 0;
	while (done < length)
	{
		uint32_t room = 0;
		const uint8_t* src = guestHostPtr(rdram, address + done, &room);
		// On failure `out` may already hold the chunks copied so far.
		if (!src || room == 0 || !inStartRegion(address, address + done))
			return false;
		const uint32_t chunk = std::min(room, length - done);
		std::memcpy(dst + done, src, chunk);
		done += chunk;
	}
	return true;
}

bool kw2_stubs::readGuestU32(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t& out)
{
	uint8_t bytes[4];
	// The first byte picks the path: once it has a host pointer, a failure further on does not
	// fall back to the runtime.
	if (guestHostPtr(rdram, address))
	{
		if (!readGuestBytes(rdram, address, bytes, 4))
			return false;
		std::memcpy(&out, bytes, 4);
		return true;
	}
	if (!runtime)
		return false;
	try
	{
		uint32_t value = 0;
		for (uint32_t i = 0; i < 4; i++)
		{
			if (!runtimeHoldsBytes(*runtime, address + i))
				return false;
			// Assembled little-endian: bytes 78 56 34 12 give 0x12345678. `out` is set only after
			// all four have been read.
			value |= static_cast<uint32_t>(runtime->memory.read8(address + i)) << (8 * i);
		}
		out = value;
		return true;
	}
	catch (const std::exception&)
	{
		return false;
	}
}

bool kw2_stubs::writeGuestBytes(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, const void* data, uint32_t length)
{
	// Nothing to write counts as success, even at an unmapped address.
	if (!data || length == 0)
		return true;
	const auto* src = static_cast<const uint8_t*>(data);
	// Bytes past guest address 0xFFFFFFFF are refused; the ones before go.
	const uint64_t fitting = std::min<uint64_t>(length, 0x100000000ull - address);
	uint32_t done = 0;
	bool translated = true;
	while (done < fitting)
	{
		if (!inStartRegion(address, address + done))
			return false;
		uint32_t room = 0;
		uint8_t* dst = guestHostPtr(rdram, address + done, &room);
		if (!dst || room == 0)
		{
			// Leaves the loop for the runtime path instead of failing at once.
			translated = false;
			break;
		}
		const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(room, fitting - done));
		std::memcpy(dst, src + done, chunk);
		done += chunk;
	}
	if (translated)
		return fitting == length;
	if (!runtime)
		return false;
	try
	{
		// Starts again from byte 0, so bytes the loop above already copied are written a second
		// time with the same values.
		for (uint64_t i = 0; i < fitting; i++)
		{
			const auto at = static_cast<uint32_t>(address + i);
			if (!inStartRegion(address, at) || !runtimeHoldsBytes(*runtime, at))
				return false;
			runtime->memory.write8(at, src[i]);
		}
	}
	catch (const std::exception&)
	{
		return false;
	}
	// Four bytes at 0xfffffffe give a `fitting` of 2: those two are attempted, and the result is
	// false even if both succeed.
	return fitting == length;
}

std::string kw2_stubs::readGuestString(uint8_t* rdram, KW2Runtime* runtime, uint32_t address, uint32_t maxLength)
{
	std::string text;
	// Guest address 0 maps to RDRAM, but here it is a null pointer and gives an empty string.
	if (address == 0 || maxLength == 0)
		return text;
	uint32_t room = 0;
	if (const uint8_t* p = guestHostPtr(rdram, address, &room))
	{
		// Never past the region the string began in: RDRAM's mirror is not its continuation.
		const uint32_t limit = std::min(room, maxLength);
		const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, limit));
		// Without a terminator inside the limit the text is cut there, not rejected.
		return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : limit);
	}
	if (!runtime)
		return text;
	// Guest memory the host pointers miss (no RDRAM base or scratchpad here),
	// read through the runtime by the same rule: devices give nothing.
	for (uint64_t a = address; text.size() < maxLength && a <= 0xffffffffull; a++)
	{
		// Stops as soon as a host pointer exists, so one string is never joined from both paths.
		// The 64-bit counter ends the loop at the top address, where a 32-bit one would wrap to 0.
		if (guestHostPtr(rdram, static_cast<uint32_t>(a)) || !runtimeHoldsBytes(*runtime, static_cast<uint32_t>(a))
			|| !inStartRegion(address, static_cast<uint32_t>(a)))
			break;
		uint8_t byte = 0;
		try
		{
			byte = runtime->memory.read8(static_cast<uint32_t>(a));
		}
		catch (const std::exception&)
		{
			break;
		}
		if (byte == 0)
			break;
		text.push_back(static_cast<char>(byte));
	}
	return text;
}

uint32_t kw2_stubs::readGuestWord(uint8_t* rdram, uint32_t address)
{
	// An unreadable address also gives 0; callers that must tell it from a stored 0 need
	// readGuestU32.
	uint32_t value = 0;
	if (!readGuestBytes(rdram, address, &value, 4))
		return 0;
	return value;
}

void kw2_stubs::writeGuestWord(uint8_t* rdram, uint32_t address, uint32_t value)
{
	// A write to an address without a host pointer is dropped silently, and the null runtime rules
	// out the fallback.
	if (guestHostPtr(rdram, address))
		writeGuestBytes(rdram, nullptr, address, &value, 4);
}

uint32_t kw2_stubs::clampGuestSize(uint32_t size, const char* operation)
{
	if (size <= kGuestRdramSize)
		return size;
	uint32_t count = 0;
	{
		// The lock covers the count alone, so logging does not hold up other threads.
		std::lock_guard<std::mutex> lock(clampMutex());
		count = ++clampCounts()[operation ? operation : "memop"];
	}
	// Warnings are limited per operation name: the 17th oversized request is still clamped, but
	// silently.
	if (count <= kClampLines)
		Log::WarningPrintf("[%s] size clamp from 0x%x to 0x2000000\n", operation ? operation : "memop", size);
	return kGuestRdramSize;
}

std::string kw2_stubs::sanitizeLogText(std::string_view text)
{
	std::string out(text);
	for (char& c : out)
	{
		// Unsigned, so bytes from 0x80 up compare above 126 instead of as negatives. Each is
		// replaced singly, so a two-byte UTF-8 character becomes ".." and the length stays the
		// same; tab, line feed and carriage return are kept.
		const auto byte = static_cast<unsigned char>(c);
		if ((byte < 32 && byte != 9 && byte != 10 && byte != 13) || byte > 126)
			c = '.';
	}
	return out;
}
