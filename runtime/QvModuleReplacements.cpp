/*
 * Implements guest library calls on the host: each handler takes its arguments from the guest's
 * argument registers, leaves a result in V0 and moves pc to the return address. Search and unload
 * work on the SIF's module records, while load and stop are passed on to SDK handlers found by
 * name. The USB-input initialiser instead fills in a guest record whose address must have been set
 * beforehand.
 */
#include "runtime/QvModuleReplacements.h"
#include "common/TextUtil.h"
#include "runtime/sdk/GuestMemoryAccess.h"

#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/R5900Context.h"
#include "runtime/sdk/HandlerRegistry.h"
#include "runtime/sif/QvLoadedModules.h"
#include "common/Log.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
	std::atomic<uint32_t> g_lgkbmState{0};

	void returnToCaller(R5900Context* ctx) { ctx->pc = ctx->r[GPR_RA].u32[0]; }
	void setResult(R5900Context* ctx, int64_t v)
	{
		// The 64-bit store keeps negative codes such as -202 sign-extended, and the upper half is
		// cleared so that no stale bits remain in the register.
		ctx->r[GPR_V0].s64[0] = v;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	// Runs a bound SDK handler, then returns to the caller whatever it did to pc.
	void callHandler(const char* name, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Read before the call, because the handler receives the whole context and may change RA
		// as well as pc.
		const uint32_t ra = ctx->r[GPR_RA].u32[0];
		if (const ResolvedHandler h = resolveHandlerByName(name))
			(*h)(rdram, ctx, runtime);
		else
			setResult(ctx, -1);
		ctx->pc = ra;
	}

	// Skipped where the address does not map or the value would leave its region.
	void writeBytes(uint8_t* ram, uint32_t address, const void* v, uint32_t size)
	{
		uint32_t room = 0;
		if (uint8_t* p = kw2_stubs::guestHostPtr(ram, address, &room); p && room >= size)
			std::memcpy(p, v, size);
	}
	void write32(uint8_t* ram, uint32_t address, uint32_t v) { writeBytes(ram, address, &v, 4); }
	void write16(uint8_t* ram, uint32_t address, uint16_t v) { writeBytes(ram, address, &v, 2); }
} // namespace

// Keeps case, directories and device prefix: "cdrom0:\DIR\A.IRX;1" becomes "cdrom0:/DIR/A.IRX".
// Callers that compare names lower the case themselves.
std::string qvNormalizeModuleName(const std::string& path)
{
	std::string s = path;
	for (char& c : s)
		if (c == '\\')
			c = '/';
	const size_t semi = s.find(';');
	// Only a semicolon followed by nothing but digits is cut as a version suffix; a trailing lone
	// semicolon or ";1a" stays in the name.
	if (semi != std::string::npos && semi + 1 < s.size())
	{
		bool digits = true;
		for (size_t i = semi + 1; i < s.size(); ++i)
			digits = digits && std::isdigit(static_cast<unsigned char>(s[i]));
		if (digits)
			s.erase(semi);
	}
	size_t lead = 0;
	while (lead < s.size() && (s[lead] == '/' || s[lead] == '\\'))
		++lead;
	return s.substr(lead);
}

// Reduces "cdrom0:\DIR\A.IRX;1" to "a". The directories must go before the dot is searched for, or
// "../A.IRX" would be cut to an empty string.
std::string qvModuleBaseName(const std::string& path)
{
	std::string s = path;
	const size_t sep = s.find_last_of("\\/:");
	if (sep != std::string::npos)
		s.erase(0, sep + 1);
	if (const size_t semi = s.find(';'); semi != std::string::npos)
		s.erase(semi);
	// Cuts at the first dot, so "a.b.irx" yields "a".
	if (const size_t dot = s.find('.'); dot != std::string::npos)
		s.erase(dot);
	return TextUtil::ToLowerAscii(s);
}

int32_t qvFindLoadedModule(const std::string& name)
{
	const std::string key = TextUtil::ToLowerAscii(qvNormalizeModuleName(name));
	const std::string base = qvModuleBaseName(name);
	// Two full passes over one copy of the records: an exact match late in the list still beats an
	// earlier record that shares only the base name.
	const std::vector<kw2x::sif::QvModuleRecord> records = kw2x::sif::sifModuleRecords();
	// A name registers under one loaded id at a time: the exact name first.
	for (const auto& m : records)
		if (m.loaded && TextUtil::ToLowerAscii(qvNormalizeModuleName(m.name)) == key)
			return m.id;
	for (const auto& m : records)
		if (m.loaded && qvModuleBaseName(m.name) == base)
			return m.id;
	return kQvNoSuchModule;
}

void qvSetLgkbmStateAddress(uint32_t address) { g_lgkbmState.store(address); }

void qvHleSifSearchModuleByName(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	returnToCaller(ctx);
	const std::string name = kw2_stubs::readGuestString(rdram, nullptr, ctx->r[GPR_A0].u32[0], 260);
	// An empty name skips the lookup, where its empty base name could match a record whose base
	// name is also empty.
	const int32_t id = name.empty() ? kQvNoSuchModule : qvFindLoadedModule(name);
	qvLogRuntimeLine("[qv] hvkSifSearchModuleByName(\"" + name + "\") = " + std::to_string(id) + "\n");
	setResult(ctx, id);
}

void qvHleSifUnloadModule(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	returnToCaller(ctx);
	// The IOP side is not told.
	setResult(ctx, kw2x::sif::forgetSifModule(ctx->r[GPR_A0].s32[0]) ? 0 : kQvNoSuchModule);
}

void qvHleSifLoadModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	callHandler("SifLoadModule", rdram, ctx, runtime);
}

void qvHleSifStopModule(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	callHandler("SifStopModule", rdram, ctx, runtime);
}

void qvHleLgkbmInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	returnToCaller(ctx);
	// Capped at 4, the number of entries each loop below initialises. The loops fill all four
	// whatever counts were asked for.
	const int32_t keyboards = std::min(ctx->r[GPR_A0].s32[0], 4);
	const int32_t mice = std::min(ctx->r[GPR_A1].s32[0], 4);
	const uint32_t rec = g_lgkbmState.load();
	if (rdram)
	{
		write32(rdram, rec + 0x40, static_cast<uint32_t>(keyboards));
		write32(rdram, rec + 0x44, static_cast<uint32_t>(mice));
		for (uint32_t i = 0; i < 4; ++i)
		{
			// Entries are 272 bytes apart: for i = 2 the marker goes to offset 0x2AC and the zero
			// word to 0x2C4. Four entries end at 0x8C + 1088 = 0x4CC, exactly where the 104-byte
			// entries of the next loop begin.
			write16(rdram, rec + 0x8C + i * 272, 0xFFFF);
			write32(rdram, rec + 0x8C + i * 272 + 0x18, 0);
		}
		for (uint32_t i = 0; i < 4; ++i)
			write16(rdram, rec + 0x4CC + i * 104, 0xFFFF);
		write32(rdram, rec + 0x34, 1);
	}
	qvLogRuntimeLine("[qv] lgkbm init HLE: maxKbd=" + std::to_string(keyboards) + " maxMouse=" + std::to_string(mice) +
			" (no USB devices)\n");
	ctx->r[GPR_V0] = GuestReg128{};
}
