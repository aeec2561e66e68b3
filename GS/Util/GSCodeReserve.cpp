// Executable memory of the software renderer's JIT.

#include "GS/Util/GSCodeReserve.h"

#include <sys/mman.h>

#include <cstdint>

namespace
{
	// Hands out executable memory linearly from one mapping that is created on first use and kept
	// for later calls. Reset sets the base, end and current pointers. After it, a generator writes
	// at the current pointer and then commits the number of bytes written.
	constexpr size_t RegionStart = 0xF100000;
	constexpr size_t RegionEnd = 0x13100000;
	constexpr size_t RegionSize = RegionEnd - RegionStart;

	uint8_t* s_region = nullptr;
	uint8_t* s_base = nullptr;
	uint8_t* s_end = nullptr;
	uint8_t* s_current = nullptr;

	void* TryMap(uintptr_t hint)
	{
		// MAP_FIXED_NOREPLACE makes a hinted request fail when the range is occupied, instead of
		// replacing mappings already there.
		void* p = mmap(reinterpret_cast<void*>(hint), RegionSize, PROT_READ | PROT_WRITE | PROT_EXEC,
			MAP_PRIVATE | MAP_ANONYMOUS | (hint ? MAP_FIXED_NOREPLACE : 0), -1, 0);
		return p == MAP_FAILED ? nullptr : p;
	}

	// Near the program's code, so generated code reaches it with 32-bit
	// displacements: 256 MiB steps up to 1.5 GiB below and above, then anywhere.
	uint8_t* ReserveNearModule()
	{
		const uintptr_t module = reinterpret_cast<uintptr_t>(&ReserveNearModule) & ~uintptr_t(0xFFFF);
		constexpr uintptr_t step = 256ull << 20;
		for (uintptr_t d = step; d <= 6 * step; d += step)
		{
			// The address is unsigned, so the lower candidate is tried only when the subtraction
			// cannot wrap.
			if (module > d)
				if (void* p = TryMap(module - d))
					return static_cast<uint8_t*>(p);
			if (void* p = TryMap(module + d))
				return static_cast<uint8_t*>(p);
		}
		return static_cast<uint8_t*>(TryMap(0));
	}
} // namespace

void* EmuHost::ReserveCodeRegion(size_t offset)
{
	// RegionEnd itself is accepted because Reset needs the one-past-the-end pointer.
	if (offset < RegionStart || offset > RegionEnd)
		return nullptr;
	// A failed reservation leaves the pointer null, so the next call tries again.
	if (!s_region)
		s_region = ReserveNearModule();
	return s_region ? s_region + (offset - RegionStart) : nullptr;
}

void GSCodeReserve::Reset()
{
	// A repeated Reset gets the same mapping and rewinds it, so new routines overwrite earlier
	// ones.
	s_base = static_cast<uint8_t*>(EmuHost::ReserveCodeRegion(RegionStart));
	s_end = static_cast<uint8_t*>(EmuHost::ReserveCodeRegion(RegionEnd));
	s_current = s_base;
}

uint8_t* GSCodeReserve::GetCurrentPointer() { return s_current; }
void GSCodeReserve::Commit(size_t bytes) { s_current += bytes; }
size_t GSCodeReserve::GetUsedSize() { return static_cast<size_t>(s_current - s_base); }
uint8_t* GSCodeReserve::GetBase() { return s_base; }
uint8_t* GSCodeReserve::GetEnd() { return s_end; }
