/*
 * Wraps guest functions with diagnostics chosen through environment variables. qvInstallDebugHooks
 * places each wrapper with installHook, and the wrapper later calls the function kept in its
 * HookSlot. Arguments and the return address are read before that call, results after it, because
 * the guest function may overwrite the registers. The settings and counters are shared by all
 * calls until qvdiag::resetHooks puts them back.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"
#include "common/Log.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/R5900Context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
	using namespace qvdiag;

	constexpr int kHookLogSlots = 8;
	HookSlot g_logSlots[kHookLogSlots];
	std::atomic<uint32_t> g_logged{0};
	// A negative value means that the limit has not been read from the environment yet.
	std::atomic<int64_t> g_logLimit{-1};

	HookSlot g_nullRetSlot;
	int g_nullRetReports = 0;

	HookSlot g_cpSlot;
	double g_cpForce = -2.0; // not read yet
	int g_cpForced = 0;
	int g_cpLists = 0;

	HookSlot g_killSyncSlot;
	bool g_killSyncRead = false;
	double g_killSyncPeriod = 2.0;
	double g_killSyncNext = 0.0;

	uint32_t lo(const R5900Context* ctx, int reg) { return ctx->r[reg].u32[0]; }

	// A wrapper receives no argument telling which hook it serves, so each slot gets its own
	// instantiation with the index built in.
	template <int Slot>
	void hookLogWrapper(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const HookSlot& slot = g_logSlots[Slot];
		int64_t limit = g_logLimit.load(std::memory_order_relaxed);
		if (limit < 0)
		{
			limit = envsw::present("QV_HOOKLOG_MAX") ? envsw::integer("QV_HOOKLOG_MAX", 300) : 300;
			g_logLimit.store(limit, std::memory_order_relaxed);
		}
		const uint32_t n = g_logged.load(std::memory_order_relaxed);
		const uint32_t ra = lo(ctx, GPR_RA);
		const bool logged = static_cast<int64_t>(n) < limit;
		if (logged)
		{
			// Counted before the wrapped function runs, so logged calls nested inside it already
			// see the higher number.
			g_logged.fetch_add(1, std::memory_order_relaxed);
			Log::WarningPrintf("[hook] t=%.2f %06x(a0=%x a1=%x a2=%x a3=%x) ra=%x\n", qvSecondsSinceStart(),
				slot.address, lo(ctx, GPR_A0), lo(ctx, GPR_A1), lo(ctx, GPR_A2), lo(ctx, GPR_A3), ra);
		}
		slot.saved(rdram, ctx, runtime);
		// The result is printed only if the function really went back to its caller; with any
		// other pc, V0 need not be a return value yet.
		if (logged && ctx->pc == ra)
			Log::WarningPrintf("[hook] t=%.2f %06x ret v0=%x\n", qvSecondsSinceStart(), slot.address, lo(ctx, GPR_V0));
	}

	// Needs exactly one entry per slot, since the installer indexes both arrays with the same k.
	constexpr RecompiledFunction kLogWrappers[kHookLogSlots] = {hookLogWrapper<0>, hookLogWrapper<1>, hookLogWrapper<2>,
		hookLogWrapper<3>, hookLogWrapper<4>, hookLogWrapper<5>, hookLogWrapper<6>, hookLogWrapper<7>};

	void nullRetHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t a0 = lo(ctx, GPR_A0), a1 = lo(ctx, GPR_A1), a2 = lo(ctx, GPR_A2), a3 = lo(ctx, GPR_A3);
		const uint32_t ra = lo(ctx, GPR_RA);
		g_nullRetSlot.saved(rdram, ctx, runtime);
		if (ctx->pc == ra && lo(ctx, GPR_V0) == 0 && g_nullRetReports < 100)
		{
			++g_nullRetReports;
			Log::WarningPrintf("[nullret] t=%.2f a0=%x a1=%x a2=%x a3=%x ra=%x\n", qvSecondsSinceStart(), a0, a1, a2,
				a3, ra);
		}
	}

	void cpDebugHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t kind = lo(ctx, GPR_A1), out = lo(ctx, GPR_A2), ra = lo(ctx, GPR_RA);
		g_cpSlot.saved(rdram, ctx, runtime);
		if (ctx->pc != ra || kind != word(12) || out == 0)
			return;
		const double t = qvSecondsSinceStart();
		// -2 stands for not read yet and -1 for off; the test against -1.5 tells them apart.
		if (g_cpForce < -1.5)
			g_cpForce = envsw::present("QV_CPFORCE") ? envsw::real("QV_CPFORCE", -1.0) : -1.0;
		// Fires at most three times, with growing thresholds: for QV_CPFORCE=30 these are 30 s,
		// past 50 s and past 70 s. The list must not be empty, as its first entry is dereferenced
		// next.
		if (g_cpForce >= 0 && t >= g_cpForce && read32(rdram, out) != 0 && g_cpForced < 3 &&
			t - g_cpForce > 20.0 * g_cpForced)
		{
			++g_cpForced;
			// The word at out + 8 is the guest address of the array, whose first word is the
			// address of the object.
			const uint32_t first = read32(rdram, read32(rdram, out + 8));
			writeBytes(rdram, first + 0xb0, 1, 1);
			Log::WarningPrintf("[cpforce] t=%.2f object %x flag set\n", t, first);
		}
		if (g_cpLists < 40)
		{
			++g_cpLists;
			const uint32_t count = read32(rdram, out);
			const uint32_t arr = read32(rdram, out + 8);
			std::string line;
			char buf[160];
			std::snprintf(buf, sizeof buf, "[cplist] t=%.2f out=%x count=%u arr=%x", t, out, count, arr);
			line = buf;
			// The printed count is the full one, but no more than 16 entries are described.
			for (uint32_t i = 0; i < count && i < 16; ++i)
			{
				const uint32_t e = read32(rdram, arr + 4 * i);
				std::snprintf(buf, sizeof buf, " [%x vt=%x b0=%02x pos=%.1f,%.1f,%.1f]", e, read32(rdram, e),
					read8(rdram, e + 0xb0), static_cast<double>(readFloat(rdram, e + 0x50)),
					static_cast<double>(readFloat(rdram, e + 0x54)), static_cast<double>(readFloat(rdram, e + 0x58)));
				line += buf;
			}
			Log::WarningPrintf("%s\n", line.c_str());
		}
	}

	void killAllSyncHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// This is the address the hook was installed at, so the extra work is done only on entry
		// at the function's start.
		if (ctx->pc == word(27))
		{
			qvListWatchTick(rdram);
			if (envsw::present("QV_KILLALL_SYNC"))
			{
				const double t = qvSecondsSinceStart();
				if (!g_killSyncRead)
				{
					g_killSyncRead = true;
					const auto v = envsw::value("QV_KILLALL");
					// "5,2" means first at 5 s and then every 2 s; without a comma the period
					// stays at 2 s.
					g_killSyncNext = v ? std::strtod(v->c_str(), nullptr) : 1e9;
					const size_t comma = v ? v->find(',') : std::string::npos;
					if (comma != std::string::npos)
						g_killSyncPeriod = std::strtod(v->c_str() + comma + 1, nullptr);
				}
				if (t >= g_killSyncNext)
				{
					// Counted from now rather than from the missed due time, so a long pause is
					// not followed by a burst.
					g_killSyncNext = t + g_killSyncPeriod;
					qvKillAll(rdram);
				}
			}
		}
		g_killSyncSlot.saved(rdram, ctx, runtime);
	}
} // namespace

// Stands in for a guest function: it returns to the caller at once with all 128 bits of V0 zero
// and never runs the original.
void qvReturnZeroHook(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	ctx->pc = ctx->r[GPR_RA].u32[0];
	ctx->r[GPR_V0] = GuestReg128{};
}

void qvInstallDebugHooks(KW2Runtime* runtime)
{
	if (const auto v = envsw::value("QV_NULLRET"))
	{
		const uint32_t address = static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 16));
		if (!installHook(runtime, g_nullRetSlot, address, nullRetHook))
			Log::ErrorPrintf("[qv] nullret hook failed\n");
	}
	if (!installVecHook(runtime))
		Log::ErrorPrintf("[qv] vechook failed\n");
	if ((envsw::present("QV_KILLALL_SYNC") && envsw::present("QV_KILLALL")) || envsw::present("QV_LISTWATCH"))
	{
		if (!installHook(runtime, g_killSyncSlot, word(27), killAllSyncHook))
			Log::ErrorPrintf("[qv] killall-sync hook failed\n");
	}
	if (envsw::firstCharIs("QV_CPDEBUG", '1'))
	{
		if (!installHook(runtime, g_cpSlot, word(68), cpDebugHook))
			Log::ErrorPrintf("[qv] cpdebug hook failed\n");
	}
	if (const auto v = envsw::value("QV_HOOKLOG"); v && !v->empty())
	{
		int k = 0;
		size_t begin = 0;
		// Takes comma-separated hexadecimal addresses, at most eight; further ones are ignored. An
		// address that fails to install still uses up its slot.
		while (k < kHookLogSlots && begin <= v->size())
		{
			const size_t end = v->find(',', begin);
			const std::string item = v->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
			const uint32_t address = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 16));
			if (!installHook(runtime, g_logSlots[k], address, kLogWrappers[k]))
				Log::ErrorPrintf("[qv] hooklog failed @0x%x\n", address);
			++k;
			if (end == std::string::npos)
				break;
			begin = end + 1;
		}
	}
}

namespace qvdiag
{
	// Resets this state only and removes no wrapper from a runtime. The saved functions are
	// forgotten, so hooks have to be installed again before their wrappers are used.
	void resetHooks()
	{
		for (HookSlot& s : g_logSlots)
			s = HookSlot{};
		g_logged.store(0);
		g_logLimit.store(-1);
		g_nullRetSlot = HookSlot{};
		g_nullRetReports = 0;
		g_cpSlot = HookSlot{};
		g_cpForce = -2.0;
		g_cpForced = 0;
		g_cpLists = 0;
		g_killSyncSlot = HookSlot{};
		g_killSyncRead = false;
		g_killSyncPeriod = 2.0;
		g_killSyncNext = 0.0;
	}
} // namespace qvdiag
