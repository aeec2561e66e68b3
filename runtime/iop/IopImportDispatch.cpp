/*
 * Turns a guest call that lands on an IRX import stub into host-side library work.
 * resolveImportStub recognises the stub at pc and finds the library name, version and function
 * index in the import table around it. dispatchImport then routes that reference by name to a host
 * handler working on the same CPU state. What the handlers decline can still go to an export that
 * a loaded module provides, and the stub cache in the library table spares repeated searches.
 */
#include "runtime/iop/IopEmulatorImpl.h"
#include "runtime/iop/IopHost.h"
#include "common/Log.h"
#include "common/TextUtil.h"

#include <array>
#include <cstdio>

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		constexpr uint32_t kImportMagic = 0x41E00000;
		constexpr uint32_t kStubJr = 0x03E00008;

		enum class Lib
		{
			Sysmem, Cdvdman, Loadcore, Thbase, Thsemap, Thevent, Sifcmd, Intrman, Secrman, Modload, Ioman, Sifman, Vblank,
			Timrman, Dmacman, Stdio, Sysclib, Heaplib,
		};

		struct LibraryRoute
		{
			const char* name;
			Lib lib;
			bool declineStops; // a declined index returns silently instead of trying exports
		};

		// Two names, thbase and threadman, lead to the same handler. The name comparison ignores
		// case.
		constexpr std::array<LibraryRoute, 19> kRoutes = {{
			{"sysmem", Lib::Sysmem, false},
			{"cdvdman", Lib::Cdvdman, false},
			{"loadcore", Lib::Loadcore, false},
			{"thbase", Lib::Thbase, true},
			{"threadman", Lib::Thbase, true},
			{"thsemap", Lib::Thsemap, true},
			{"thevent", Lib::Thevent, true},
			{"sifcmd", Lib::Sifcmd, true},
			{"intrman", Lib::Intrman, false},
			{"secrman", Lib::Secrman, false},
			{"modload", Lib::Modload, false},
			{"ioman", Lib::Ioman, false},
			{"sifman", Lib::Sifman, true},
			{"vblank", Lib::Vblank, false},
			{"timrman", Lib::Timrman, false},
			{"dmacman", Lib::Dmacman, false},
			{"stdio", Lib::Stdio, false},
			{"sysclib", Lib::Sysclib, true},
			{"heaplib", Lib::Heaplib, false},
		}};
	} // namespace

	// A stub is two words: jr ra, then addiu zero, zero, index. The second does nothing on the CPU
	// and only carries the index, so 0x24000018 asks for function 24.
	std::optional<IrxImportRef> IopEmulator::Impl::resolveImportStub(uint32_t pc)
	{
		if (memory.read32(pc) != kStubJr)
			return std::nullopt;
		const uint32_t second = memory.read32(pc + 4);
		if ((second >> 16) != 0x2400)
			return std::nullopt;
		auto& cache = libraries.stubCache();
		// Dropping the top three bits lets the mirrors of one address share an entry: 0x80012340
		// and 0x00012340 use the same key.
		const uint32_t key = pc & 0x1fffffff;
		if (auto it = cache.find(key); it != cache.end())
		{
			// A different second word means other code now lies at this address, so the entry is
			// dropped and the table searched again.
			if (it->second.secondWord == second)
				return it->second.ref;
			cache.erase(it);
		}
		const uint32_t low = pc > 0x10000 ? pc - 0x10000 : 0;
		// s is a guess at the first stub of a table, whose 20-byte header lies just before it:
		// magic at s - 20, version at s - 12, name at s - 8. The search goes back at most 64 KiB
		// and keeps s - 20 from wrapping below zero.
		for (uint32_t s = pc & ~3u; s >= low + 20 && s >= 20; s -= 4)
		{
			if (memory.read32(s - 20) != kImportMagic)
				continue;
			bool found = false;
			// A magic word alone proves little. Walking the 8-byte stubs must land exactly on pc
			// before the all-zero pair that ends the table, or the search goes on further back.
			for (uint32_t st = s; ((st & 0x1fffffff) + 7) < kIopRamSize && st <= pc; st += 8)
			{
				if (memory.read32(st) == 0 && memory.read32(st + 4) == 0)
					break;
				if (st == pc)
				{
					found = true;
					break;
				}
			}
			if (!found)
				continue;
			IrxImportRef ref;
			ref.library = memory.readString(s - 8, 8);
			ref.index = static_cast<uint16_t>(second & 0xFFFF);
			ref.version = memory.read16(s - 12);
			cache[key] = {second, ref};
			return ref;
		}
		return std::nullopt;
	}

	// Returns 0 when a host handler did the work, 1 when the state now points at a guest export,
	// and 2 when neither took the call.
	int IopEmulator::Impl::dispatchImport(const IrxImportRef& ref, IopCpuState& s)
	{
		const uint16_t index = ref.index;
		uint32_t* r = s.gpr;
		const bool outside = threads.currentThread() == nullptr;

		const LibraryRoute* route = nullptr;
		for (const auto& rt : kRoutes)
			if (TextUtil::EqualNoCase(ref.library, rt.name))
			{
				route = &rt;
				break;
			}

		if (route)
		{
			bool handled = false;
			switch (route->lib)
			{
			case Lib::Sysmem: handled = sys.sysmemImport(index, s); break;
			case Lib::Cdvdman:
				handled = cdvd.cdvdmanImport(index, s);
				// The callback is queued rather than called inside the import: a command issued at
				// cycle 1000 has its callback due at 1128.
				if (handled)
					if (const PendingCdCallback cb = cdvd.takePendingCallback(); cb.pending)
						queueCallback(cycle + 128, {cb.function, cb.gp, cb.code});
				break;
			case Lib::Loadcore: handled = libraries.loadcoreImport(index, s); break;
			case Lib::Thbase:
				if (outside && (index == 24 || index == 33) && iopSyncTraceEnabled())
					Log::WarningPrintf("[iop-sync] %s outside a thread, ra=0x%x\n", index == 24 ? "SleepThread" : "DelayThread",
						r[ra]);
				handled = threads.thbaseImport(index, s, cycle);
				break;
			case Lib::Thsemap:
				if (outside && (index == 8 || index == 9))
				{
					const int32_t id = static_cast<int32_t>(r[a0]);
					if (iopSyncTraceEnabled() && threads.semaphoreCount(id) == 0)
						Log::WarningPrintf("[iop-sync] %s(%d) outside a thread, count=0, ra=0x%x cycle=%llu%s\n",
							index == 8 ? "WaitSema" : "PollSema", id, r[ra], static_cast<unsigned long long>(cycle),
							threads.describeState().c_str());
					// This wait comes before the normal handler, which still runs for the same
					// call. PollSema, index 9, is only traced.
					if (index == 8)
						waitSemaOutsideThread(id);
				}
				handled = threads.thsemapImport(index, s);
				break;
			case Lib::Thevent:
				if (outside && index == 10)
					waitEventFlagOutsideThread(static_cast<int32_t>(r[a0]), r[a1], r[a2]);
				handled = threads.theventImport(index, s);
				break;
			case Lib::Sifcmd: handled = sif.sifcmdImport(index, s); break;
			case Lib::Intrman: handled = interrupts.intrmanImport(index, s, *this); break;
			case Lib::Secrman:
				handled = index == 4 || index == 5;
				if (handled)
					r[v0] = 0;
				break;
			case Lib::Modload:
				handled = index == 13;
				if (handled)
					r[v0] = 0;
				break;
			case Lib::Ioman: handled = devices.iomanImport(index, s, *this); break;
			case Lib::Sifman: handled = sif.sifmanImport(index, s); break;
			case Lib::Vblank: handled = sys.vblankImport(index, s, cycle); break;
			case Lib::Timrman: handled = rootCounters.timrmanImport(index, s, cycle); break;
			case Lib::Dmacman:
				r[v0] = 0;
				handled = true;
				break;
			case Lib::Stdio: handled = sys.stdioImport(index, s); break;
			case Lib::Sysclib: handled = sys.sysclibImport(index, s); break;
			case Lib::Heaplib: handled = sys.heaplibImport(index, s); break;
			}
			if (handled)
				return 0;
			if (route->declineStops)
				return 2;
		}

		// Same major version, highest minor.
		if (const uint32_t target = libraries.exportAddress(ref.library, index, ref.version | 0x00FF0000u))
		{
			// Execution continues in the exporting module. ra is left alone, so that function
			// returns to the importer, and pending branch state is cleared so that it cannot
			// redirect the new pc.
			s.pc = target;
			s.nextIsDelaySlot = false;
			s.branchTarget = 0;
			return 1;
		}
		char line[160];
		std::snprintf(line, sizeof line, "[IOP] unhandled import %s:%u version=0x%x pc=0x%x", ref.library.c_str(), index,
			ref.version, s.pc);
		host.log(2, line);
		r[v0] = 0;
		return 2;
	}
} // namespace kw2x::iop::detail
