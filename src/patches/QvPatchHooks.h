#pragma once
// The one pattern every hook of the port follows, and the patches' ways of
// reaching guest memory: the runtime's address rule, reads that would leave
// a region give 0, writes there are skipped.

#include "runtime/R5900Context.h"
#include "runtime/RecompiledFunction.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "src/QvGameIdentity.h"

#include <cstdint>
#include <cstring>
#include <string>

struct QvSettings;

// Guest addresses map by the runtime's one rule (kw2_stubs::guestHostPtr):
// a value that would leave its region, or an address that maps nowhere,
// reads as 0 and is not written.
inline const uint8_t* qvGuestBytes(const uint8_t* ram, uint32_t address, uint32_t size)
{
	uint32_t room = 0;
	const uint8_t* p = kw2_stubs::guestReadPtr(ram, address, &room);
	return p && room >= size ? p : nullptr;
}
inline uint32_t qvGuestRead32(const uint8_t* ram, uint32_t address)
{
	uint32_t v = 0;
	if (const uint8_t* p = qvGuestBytes(ram, address, 4))
		std::memcpy(&v, p, 4);
	return v;
}
inline float qvGuestReadFloat(const uint8_t* ram, uint32_t address)
{
	const uint32_t bits = qvGuestRead32(ram, address);
	float f;
	std::memcpy(&f, &bits, 4);
	return f;
}
inline void qvGuestWrite32(uint8_t* ram, uint32_t address, uint32_t value)
{
	if (const uint8_t* p = qvGuestBytes(ram, address, 4))
		std::memcpy(const_cast<uint8_t*>(p), &value, 4);
}
inline void qvGuestWriteFloat(uint8_t* ram, uint32_t address, float value)
{
	uint32_t bits;
	std::memcpy(&bits, &value, 4);
	qvGuestWrite32(ram, address, bits);
}
inline uint8_t qvGuestRead8(const uint8_t* ram, uint32_t address)
{
	const uint8_t* p = qvGuestBytes(ram, address, 1);
	return p ? *p : 0;
}
inline void qvGuestWrite8(uint8_t* ram, uint32_t address, uint8_t value)
{
	if (const uint8_t* p = qvGuestBytes(ram, address, 1))
		*const_cast<uint8_t*>(p) = value;
}
inline bool qvIsGuestPointer(uint32_t p) { return p >= 0x100000 && p <= 0x1FFFFFF; }

// A guest text of at most maxLength characters, read no further than the
// end of its region.
std::string qvGuestText(const uint8_t* ram, uint32_t address, uint32_t maxLength);

// The release's address table word the hooks use.
uint32_t qvWord(int index);

// Saves what held the slot and puts the hook there; false (and a null saved
// function) when the slot is empty or the table refuses.
bool qvInstallHook(KW2Runtime* runtime, uint32_t word, RecompiledFunction hook, RecompiledFunction& saved);

inline uint32_t qvLow(const R5900Context* ctx, int reg) { return ctx->r[reg].u32[0]; }
inline void qvSetLow(R5900Context* ctx, int reg, uint32_t v) { ctx->r[reg].u64[0] = static_cast<int64_t>(static_cast<int32_t>(v)); }
// Skip: the game continues after the call site.
inline void qvReturnToCaller(R5900Context* ctx) { ctx->pc = ctx->r[GPR_RA].u32[0]; }

void qvInstallGameHooks(KW2Runtime* runtime);
void qvPatchFrameTick(uint8_t* rdram, const QvSettings& settings);
uint32_t qvCheckGameObject(uint8_t* rdram);

// The switch rules the patches use, one per kind.
namespace qvswitch
{
	// Set and not empty: on when its decimal value is not 0; else the setting.
	bool overrideSetting(const char* name, bool setting);
	// A float setting replaced by the variable's decimal value when set and not empty.
	float overrideValue(const char* name, float setting);
} // namespace qvswitch

// Tests replace the movie decoder's answer.
void qvSetIpuEnabledForTesting(int enabled);

// The per-vsync ticks (timing, then patches) on the guest kernel's vsync
// hook, while no GS bridge takes that hook for itself.
void qvInstallFrameTicks(uint8_t* rdram);
void qvFrameTimingTick(uint8_t* rdram);
