/*
 * Finds guest objects by the value of their first word and logs null entries in the arrays they
 * point to, by polling, by a function hook and by a page watch that catches the writes themselves.
 * The page watch makes an array's pages read-only; a write then faults, the fault handler logs it,
 * opens the pages and single-steps, and the trap handler closes them again. That fault handler
 * also prints the crash report when the crash trace is on, and otherwise passes signals to the
 * handlers it replaced.
 */
#include "src/diag/QvDiagnostics.h"
#include "src/diag/QvDiagGuest.h"
#include "src/diag/QvListReader.h"
#include "src/diag/QvSignalText.h"
#include "src/diag/QvThreadStacks.h"
#include "common/Log.h"

#include "runtime/HostThreadHook.h"

#include "common/EnvironmentSwitches.h"
#include "common/Threading.h"
#include "runtime/R5900Context.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <vector>

namespace
{
	using namespace qvdiag;

	// Describes an object to look for: the value of its first word, where its element count lies,
	// and where its pointer to an array of 32-bit entries lies. The word after the count is read
	// as the capacity.
	struct Triple
	{
		uint32_t vtable = 0;
		uint32_t countOffset = 0x38;
		uint32_t dataOffset = 0x40;
	};

	Triple parseTriple(const char* name)
	{
		// "5a1000,1c" sets the first two fields and leaves dataOffset at 0x40; an unset variable
		// leaves vtable 0.
		Triple t;
		if (const auto v = envsw::value(name))
		{
			// As many of the three as are there, in order.
			QvListReader r(*v);
			uint32_t field = 0;
			if (r.hex(field))
			{
				t.vtable = field;
				if (r.separator(',') && r.hex(field))
				{
					t.countOffset = field;
					if (r.separator(',') && r.hex(field))
						t.dataOffset = field;
				}
			}
		}
		return t;
	}

	std::vector<uint32_t> findObjects(const uint8_t* ram, uint32_t vtable)
	{
		std::vector<uint32_t> out;
		for (uint32_t a = 0x100000; a + 256 < kRamSize; a += 4)
			if (read32(ram, a) == vtable)
				out.push_back(a);
		return out;
	}

	// Element arrays are read only as far as guest RAM goes.
	uint32_t elementsInside(uint32_t data, uint32_t count)
	{
		// For data at 0x1fffff0 there is room for 4 entries, so a count of 10 gives 4.
		const uint64_t room = (kRamSize - (data & kRamMask)) / 4;
		return static_cast<uint32_t>(std::min<uint64_t>(count, room));
	}

	// ---- page watch: shared with the signal handlers, so plain atomics.
	std::atomic<uint8_t*> g_pwBase{nullptr};
	std::atomic<uintptr_t> g_pwStart{0}, g_pwEnd{0};     // watched host range
	// Whole pages, hence wider than the watched range: writes beside the array fault too and are
	// let through without a report.
	std::atomic<uintptr_t> g_pwPage{0}, g_pwPageLen{0}; // protected pages
	std::atomic<int> g_pwReports{0};
	// Carries the faulting address from the fault to the single-step trap, which arrives on the
	// same thread; 0 means that no step is under way.
	thread_local uintptr_t t_pendingFault = 0;
	constexpr int kPageWatchReports = 300;

	std::atomic<bool> g_crashTrace{false};
	struct sigaction g_previous[NSIG];
	std::atomic<bool> g_handlersInstalled{false};
	std::mutex g_installMutex;

	void protectArmed(int prot)
	{
		const uintptr_t page = g_pwPage.load();
		const uintptr_t len = g_pwPageLen.load();
		if (len)
			::mprotect(reinterpret_cast<void*>(page), len, prot);
	}

	bool inProtected(uintptr_t a)
	{
		const uintptr_t page = g_pwPage.load();
		return a >= page && a < page + g_pwPageLen.load();
	}

	// Returns true when the fault was the watch's own and the write may be run again; false leaves
	// it to the crash report or the earlier handler.
	bool pageWatchFault(siginfo_t* info, ucontext_t* uc)
	{
		const uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
		// Bit 1 of the x86 page-fault error code marks a write.
		const bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
		if (!write || !inProtected(a))
			return false;
		const uintptr_t start = g_pwStart.load();
		if (a >= start && a < g_pwEnd.load() && g_pwReports.load() < kPageWatchReports)
		{
			g_pwReports.fetch_add(1);
			SignalText()
				.text("[pagewatch] t=")
				.fixed2(qvSecondsSinceStart())
				.text(" write guest=")
				.hex(static_cast<uint32_t>(a - reinterpret_cast<uintptr_t>(g_pwBase.load())))
				.text(" slot=")
				.dec(static_cast<int64_t>((a - start) / 4))
				.text("\n")
				.write(2);
			void* frames[24];
			const int n = ::backtrace(frames, 24);
			for (int i = 1; i < n; ++i)
			{
				SignalText().text("    ").write(2);
				::backtrace_symbols_fd(frames + i, 1, 2);
			}
		}
		// Let the write happen, then step one instruction and protect again.
		protectArmed(PROT_READ | PROT_WRITE);
		// The trap flag makes the CPU raise SIGTRAP after the next instruction, the retried write,
		// which brings control to trapHandler.
		uc->uc_mcontext.gregs[REG_EFL] |= 0x100;
		t_pendingFault = a;
		return true;
	}

	void trapHandler(int sig, siginfo_t* info, void* context)
	{
		auto* uc = static_cast<ucontext_t*>(context);
		if (t_pendingFault)
		{
			const uintptr_t a = t_pendingFault;
			t_pendingFault = 0;
			// Left set, the flag would trap after each further instruction.
			uc->uc_mcontext.gregs[REG_EFL] &= ~0x100;
			if (a >= g_pwStart.load() && a < g_pwEnd.load() && g_pwReports.load() < kPageWatchReports)
			{
				uint32_t v;
				// Rounded down to the word, so a byte written at an address ending in 6 shows the
				// word at 4.
				std::memcpy(&v, reinterpret_cast<const void*>(a & ~uintptr_t(3)), 4);
				SignalText().text("    -> value now ").hex(v).text("\n").write(2);
			}
			protectArmed(PROT_READ);
			return;
		}
		const struct sigaction& prev = g_previous[sig];
		if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction)
			prev.sa_sigaction(sig, info, context);
		else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler)
			prev.sa_handler(sig);
		else
		{
			::signal(sig, SIG_DFL);
			::raise(sig);
		}
	}

	const char* signalName(int sig)
	{
		switch (sig)
		{
			case SIGSEGV: return "SIGSEGV";
			case SIGBUS: return "SIGBUS";
			case SIGILL: return "SIGILL";
			case SIGFPE: return "SIGFPE";
			case SIGABRT: return "SIGABRT";
			default: return "signal";
		}
	}

	void crashReport(int sig, siginfo_t* info, ucontext_t* uc)
	{
		SignalText t;
		t.text("[qv] CRASH: ").text(signalName(sig)).text(" (").dec(sig).text(") at 0x");
		t.hex(uc ? static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0);
		// For these two signals si_addr is the data address accessed; for the others it would not
		// be.
		if ((sig == SIGSEGV || sig == SIGBUS) && info)
			t.text((uc && (uc->uc_mcontext.gregs[REG_ERR] & 2)) ? " (write 0x" : " (read 0x")
				.hex(reinterpret_cast<uintptr_t>(info->si_addr))
				.text(")");
		t.text("\n").write(2);
		void* frames[48];
		const int n = ::backtrace(frames, 48);
		for (int i = 0; i < n; ++i)
		{
			SignalText line;
			line.text("[qv]   #").dec(i / 10).dec(i % 10).text(" ");
			// Names as the source spells them; the process is ending, so the
			// demangler's allocation is a risk worth taking.
			Dl_info info{};
			// dladdr finds a name only for symbols in the dynamic table; other frames fall through
			// to the plain form below.
			if (::dladdr(frames[i], &info) && info.dli_sname)
			{
				int status = 0;
				char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
				line.text(info.dli_fname ? info.dli_fname : "?").text("(").text(status == 0 && name ? name : info.dli_sname);
				std::free(name);
				line.text("+0x").hex(reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr));
				line.text(")[0x").hex(reinterpret_cast<uintptr_t>(frames[i])).text("]\n").write(2);
				continue;
			}
			line.write(2);
			::backtrace_symbols_fd(frames + i, 1, 2);
		}
	}

	void faultHandler(int sig, siginfo_t* info, void* context)
	{
		auto* uc = static_cast<ucontext_t*>(context);
		// The page watch goes first because its faults are expected and must resume, even with the
		// crash trace on.
		if (sig == SIGSEGV && pageWatchFault(info, uc))
			return;
		if (g_crashTrace.load())
		{
			crashReport(sig, info, uc);
			// Die by the same signal, as without the filter.
			::signal(sig, SIG_DFL);
			// After a real fault, returning runs the bad instruction again and the default action
			// ends the process. A signal that was sent (si_code of 0 or less) would not recur, so
			// it is raised again; being blocked here, it is delivered when the handler returns.
			if (sig == SIGABRT || info->si_code <= 0)
				::raise(sig);
			return;
		}
		const struct sigaction& prev = g_previous[sig];
		if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction)
		{
			prev.sa_sigaction(sig, info, context);
			return;
		}
		if (prev.sa_handler == SIG_IGN)
			return;
		if (prev.sa_handler != SIG_DFL && prev.sa_handler)
		{
			prev.sa_handler(sig);
			return;
		}
		::signal(sig, SIG_DFL);
		if (sig == SIGABRT || info->si_code <= 0)
			::raise(sig);
	}

	void installHandlers()
	{
		std::lock_guard lock(g_installMutex);
		// A second pass would record faultHandler as its own predecessor, and passing a signal on
		// would then call itself without end.
		if (g_handlersInstalled.load())
			return;
		// Prime backtrace: its first call loads the unwinder, which is no
		// work for a signal handler.
		void* prime[2];
		::backtrace(prime, 2);
		struct sigaction sa{};
		sa.sa_sigaction = faultHandler;
		sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
		sigemptyset(&sa.sa_mask);
		for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
			::sigaction(sig, &sa, &g_previous[sig]);
		sa.sa_sigaction = trapHandler;
		::sigaction(SIGTRAP, &sa, &g_previous[SIGTRAP]);
		g_handlersInstalled.store(true);
	}

	// ---- list watch.
	struct ListWatch
	{
		bool read = false;
		bool on = false;
		bool parsed = false;
		Triple t;
		uint32_t pass = 0;
		double nextScan = 100.0;
		std::vector<uint32_t> objects;
		std::map<uint32_t, int> reports;
		bool pageWatch = false;
		double armTime = 130.0;
	};
	ListWatch g_list;

	// Watches the array of the object with the largest count, over its full capacity so that
	// appended entries are caught too. It is called on each tick once armTime has passed, so the
	// watch follows an array that moves; an unchanged range returns early.
	void armPageWatch(ListWatch& w, uint8_t* ram, double t)
	{
		uint32_t best = 0;
		uint32_t m = 0;
		for (uint32_t obj : w.objects)
		{
			if (read32(ram, obj) != w.t.vtable)
				continue;
			const uint32_t count = read32(ram, obj + w.t.countOffset);
			if (count >= 1 && count <= 9999 && count > m)
			{
				m = count;
				best = obj;
			}
		}
		if (!best)
			return;
		const uint32_t data = read32(ram, best + w.t.dataOffset);
		const uint32_t cap = read32(ram, best + w.t.countOffset + 4);
		if (!plausibleData(data) || cap < m || cap >= 10000)
			return;
		// The handlers must be in place before the pages are protected, or the first write would
		// end the process.
		installHandlers();
		g_pwBase.store(ram);
		// The protected pages stay inside guest RAM.
		const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(data) + uint64_t(cap) * 4, kRamSize));
		const uintptr_t start = reinterpret_cast<uintptr_t>(ram) + data;
		const uintptr_t stop = reinterpret_cast<uintptr_t>(ram) + end;
		if (start == g_pwStart.load() && stop == g_pwEnd.load())
			return;
		// The old pages are opened while their range is still recorded. Once it is overwritten,
		// inProtected would no longer know them, and a write there would count as a crash.
		protectArmed(PROT_READ | PROT_WRITE);
		g_pwStart.store(start);
		g_pwEnd.store(stop);
		// A range 0x1ff0 to 0x2010 rounds out to 0x1000 to 0x3000, two pages. Both values are
		// stored before protecting, so that the first fault finds them.
		const uintptr_t page = start & ~uintptr_t(4095);
		const uintptr_t pageEnd = std::min<uintptr_t>((stop + 4095) & ~uintptr_t(4095),
			(reinterpret_cast<uintptr_t>(ram) + kRamSize + 4095) & ~uintptr_t(4095));
		g_pwPage.store(page);
		g_pwPageLen.store(pageEnd - page);
		protectArmed(PROT_READ);
		Log::WarningPrintf("[pagewatch] t=%.2f armed guest %x..%x\n", t, data, data + cap * 4);
	}
} // namespace

// The first active tick only parses the settings, and nothing is checked before 100 s. From then
// on RAM is searched about every 3 s, while the objects found are checked for null entries on each
// tick.
void qvListWatchTick(uint8_t* rdram)
{
	ListWatch& w = g_list;
	if (!w.read)
	{
		w.read = true;
		w.on = envsw::present("QV_LISTWATCH");
	}
	if (!w.on || !rdram)
		return;
	if (!w.parsed)
	{
		w.parsed = true;
		w.t = parseTriple("QV_LISTWATCH");
		w.pageWatch = envsw::present("QV_PAGEWATCH");
		w.armTime = envsw::present("QV_PAGEWATCH_T") ? envsw::real("QV_PAGEWATCH_T", 130.0) : 130.0;
		w.pass = 1;
		return;
	}
	w.pass += 1;
	const double t = qvSecondsSinceStart();
	if (t < 100.0)
		return;
	if (t >= w.nextScan)
	{
		w.nextScan = t + 3.0;
		w.objects = findObjects(rdram, w.t.vtable);
	}
	if (w.pageWatch && t >= w.armTime)
		armPageWatch(w, rdram, t);
	for (uint32_t obj : w.objects)
	{
		// The memory may have been reused since the last search.
		if (read32(rdram, obj) != w.t.vtable)
			continue;
		const uint32_t count = read32(rdram, obj + w.t.countOffset);
		const uint32_t data = read32(rdram, obj + w.t.dataOffset);
		if (count < 1 || count > 10000 || !plausibleData(data))
			continue;
		const uint32_t n = elementsInside(data, count);
		int nulls = 0;
		for (uint32_t j = 0; j < n; ++j)
			nulls += read32(rdram, data + 4 * j) == 0;
		// The count rises only when nulls were found, so an object is reported the first three
		// times.
		if (nulls == 0 || ++w.reports[obj] > 3)
			continue;
		Log::WarningPrintf("[listwatch] t=%.2f pass=%u obj=%x count=%u cap=%u data=%x nulls=%d chunkhdr[-8]=%x [-4]=%x [-0]=%x\n", t,
			w.pass, obj, count, read32(rdram, obj + w.t.countOffset + 4), data, nulls, read32(rdram, data - 8),
			read32(rdram, data - 4), read32(rdram, data));
		std::string line = "  obj:";
		char buf[64];
		for (uint32_t k = 0; k < 20; ++k)
		{
			std::snprintf(buf, sizeof buf, " %x", read32(rdram, obj + 4 * k));
			line += buf;
		}
		Log::WarningPrintf("%s\n", line.c_str());
		for (uint32_t j = 0; j < n; ++j)
		{
			const uint32_t e = read32(rdram, data + 4 * j);
			Log::WarningPrintf("  [%u]=%x vt=%x\n", j, e, e ? read32(rdram, e) : 0);
		}
	}
}

// ---- vector watch.
namespace
{
	struct VecWatch
	{
		bool parsed = false;
		Triple t;
		double next = 0.0;
		std::map<uint32_t, uint64_t> signatures;
	};
	VecWatch g_vec;

	struct VecHook
	{
		uint32_t ownerOffset = 0;
		uint32_t ownerVtable = 0;
		int reports = 0;
	};
	VecHook g_vecHook;
} // namespace

// Polls at most four times a second and logs an object when its signature differs from the last
// one logged. A vtable of 0, as when the setting is missing, turns it off.
void qvVecWatchTick(uint8_t* rdram, double t)
{
	VecWatch& w = g_vec;
	if (!w.parsed)
	{
		w.parsed = true;
		w.t = parseTriple("QV_VECWATCH");
	}
	if (w.t.vtable == 0 || !rdram || t < w.next)
		return;
	w.next = t + 0.25;
	for (uint32_t obj : findObjects(rdram, w.t.vtable))
	{
		const uint32_t count = read32(rdram, obj + w.t.countOffset);
		const uint32_t data = read32(rdram, obj + w.t.dataOffset);
		int32_t nulls = 0;
		int first = -1;
		// A count or pointer out of range skips the entries, but the object is still logged, with
		// nulls=0 and first=-1.
		if (count < 100000 && plausibleData(data))
		{
			const uint32_t n = elementsInside(data, count);
			for (uint32_t j = 0; j < n; ++j)
				if (read32(rdram, data + 4 * j) == 0)
				{
					if (first < 0)
						first = static_cast<int>(j);
					++nulls;
				}
		}
		const uint32_t w1 = read32(rdram, obj + 0x1d0);
		const uint32_t w2 = read32(rdram, obj + 0x1dc);
		// Packs the values 16 bits apart: nulls 1, count 3, w1 0 and w2 2 give 0x1001000300000002.
		// Larger values overlap by XOR. The data pointer is not part of it, so a moved array alone
		// logs nothing.
		uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(nulls)) ^ 0x1000;
		s = (s << 16) ^ count;
		s = (s << 16) ^ w1;
		s = (s << 16) ^ w2;
		auto it = w.signatures.find(obj);
		if (it != w.signatures.end() && it->second == s)
			continue;
		Log::WarningPrintf("[vecwatch] t=%.2f obj=%x count=%u data=%x nulls=%d first=%d  +1d0=%x +1dc=%x\n", t, obj,
			count, data, nulls, first, w1, w2);
		w.signatures[obj] = s;
	}
}

namespace qvdiag
{
	HookSlot g_vecHookSlot;

	bool installVecHook(KW2Runtime* runtime)
	{
		const auto v = envsw::value("QV_VECHOOK");
		if (!v)
			return true;
		uint32_t fn = 0, off = 0, vt = 0;
		QvListReader r(*v);
		// A setting without all three hex fields installs nothing and still returns true.
		if (!(r.hex(fn) && r.separator(',') && r.hex(off) && r.separator(',') && r.hex(vt)))
			return true;
		g_vecHook.ownerOffset = off;
		g_vecHook.ownerVtable = vt;
		return installHook(runtime, g_vecHookSlot, fn, qvVecHook);
	}
} // namespace qvdiag

void qvVecHook(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	VecHook& h = g_vecHook;
	const uint32_t v = ctx->r[GPR_A0].u32[0];
	const uint32_t owner = v - h.ownerOffset;
	const uint32_t ra = ctx->r[GPR_RA].u32[0];
	// The first test keeps the subtraction from wrapping: a vector at 0x300040 with offset 0x40
	// has its owner at 0x300000. After 400 reports calls pass straight to the saved function.
	if (h.ownerOffset < v && h.reports < 400 && read32(rdram, owner) == h.ownerVtable)
	{
		std::string line;
		char buf[160];
		std::snprintf(buf, sizeof buf, "[vechook] t=%.2f vec=%x owner=%x a1=%x a2=%x ra=%x count=%u idx=%d stack:",
			qvSecondsSinceStart(), v, owner, ctx->r[GPR_A1].u32[0], ctx->r[GPR_A2].u32[0], ra, read32(rdram, v),
			static_cast<int>(read32(rdram, owner + 0x1dc)));
		line = buf;
		const uint32_t sp = ctx->r[GPR_SP].u32[0];
		int found = 0;
		for (uint32_t off = 0; off < 512 && found < 8; off += 4)
		{
			const uint32_t w = read32(rdram, sp + off);
			// Picks stack words that could be code addresses, aligned and from 0x140000 up to
			// word(14). They are candidates, not a true call chain, since stale values match too.
			if (w > 0x13FFFF && w < word(14) && (w & 3) == 0)
			{
				std::snprintf(buf, sizeof buf, " +%x=%x", off, w);
				line += buf;
				++found;
			}
		}
		Log::WarningPrintf("%s\n", line.c_str());
		h.reports += 1;
		g_vecHookSlot.saved(rdram, ctx, runtime);
		// The values after the call are logged only if the saved function came back to its
		// caller's return address.
		if (ctx->pc == ra)
			Log::WarningPrintf("[vechook]   -> count=%u idx=%d\n", read32(rdram, v),
				static_cast<int>(read32(rdram, owner + 0x1dc)));
		return;
	}
	g_vecHookSlot.saved(rdram, ctx, runtime);
}

void qvInstallCrashTrace()
{
	if (!envsw::offUnlessSet("QV_CRASH_TRACE"))
		return;
	// Set first, because qvInstallThreadSignalStack does nothing while it is false.
	g_crashTrace.store(true);
	installHandlers();
	// A stack overflow leaves the handler no room of its own, on this thread
	// and on each the runtime starts.
	qvdiag::installSignalStack();
	kw2SetHostThreadHook(qvInstallThreadSignalStack);
	Threading::SetThreadStartHook(qvInstallThreadSignalStack);
}

void qvInstallThreadSignalStack()
{
	if (g_crashTrace.load())
		qvdiag::installSignalStack();
}

namespace qvdiag
{
	void resetWatches()
	{
		// Must precede clearing the page range, which protectArmed needs to open the pages. The
		// signal handlers stay installed.
		protectArmed(PROT_READ | PROT_WRITE);
		g_pwStart.store(0);
		g_pwEnd.store(0);
		g_pwPage.store(0);
		g_pwPageLen.store(0);
		g_pwReports.store(0);
		g_list = ListWatch{};
		g_vec = VecWatch{};
		g_vecHook = VecHook{};
		g_vecHookSlot = HookSlot{};
	}
} // namespace qvdiag
