#pragma once
// The machine behind IopEmulator; shared by its source files only.

#include "runtime/iop/IopCdvdDrive.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopLibraryTable.h"
#include "runtime/iop/IopMemory.h"
#include "runtime/iop/IopRootCounters.h"
#include "runtime/iop/IopSifServices.h"
#include "runtime/iop/IopSysLibraries.h"
#include "runtime/iop/IopThreadManager.h"

#include <map>
#include <optional>
#include <vector>

namespace kw2x::iop::detail
{
	struct IopCallbackRecord
	{
		uint32_t function = 0, gp = 0, argument = 0;
	};

	struct IrxPlacement
	{
		// 0 placed, 1 not a LE32 MIPS ELF, 2 arena exhausted, 3 malformed or out
		// of range, 4 refused: far beyond what a module needs (refusal says why)
		int status = 0;
		uint32_t base = 0, size = 0, entry = 0, gp = 0;
		uint32_t moduleArenaCursor = 0;
		bool relocationsSupported = true;
		const char* refusal = "";
	};

	constexpr uint32_t kModuleArenaStart = 0x10000;
	constexpr uint32_t kModuleArenaEnd = 0x120000;

	// Places an ELF image into IOP memory and relocates it. The image's section
	// table receives the addresses given to sections placed by the loader.
	IrxPlacement placeIrxImage(std::vector<uint8_t>& image, IopMemory& memory, uint32_t arenaCursor);

	// One pass over the relocation sections; false when any entry was
	// unsupported or out of range.
	bool relocateIrxImage(const std::vector<uint8_t>& image, uint32_t delta, uint32_t base, bool irx, bool relocatable,
		IopMemory& memory);

	class IopEmulator::Impl final : public IopGuestExecutor
	{
	public:
		explicit Impl(IopHost& host);

		uint32_t call(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override
		{
			return callWithBudget(function, a0, a1, a2, a3, gp, kDefaultCallBudget);
		}
		uint32_t callWithBudget(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
			uint32_t budget) override;

		uint32_t runUntilReturn(IopCpuState& state, uint32_t budget);
		void reset();

		// clock and events
		void advance(uint64_t cycles);
		void pollDeviceEvents();
		void queueSpu2Interrupts(uint32_t bits);
		void deliverDueInterrupts();
		void runDueCallbacks();
		uint64_t stepScheduler(uint64_t limit);
		bool waitEventFlagOutsideThread(int32_t flag, uint32_t bits, uint32_t mode);
		bool waitSemaOutsideThread(int32_t sema);
		void printSyncTrace();
		void requestInterrupt(int32_t line, uint64_t due) { pendingInterrupts[line] = due; }
		void queueCallback(uint64_t due, const IopCallbackRecord& cb) { callbacks.emplace(due, cb); }

		// imports
		std::optional<IrxImportRef> resolveImportStub(uint32_t pc);
		int dispatchImport(const IrxImportRef& ref, IopCpuState& state);

		// modules
		std::optional<std::vector<uint8_t>> readIrxImageFromHost(const std::string& path);
		std::optional<std::vector<uint8_t>> readIrxImageFromEe(uint32_t eeAddress);
		IopModuleLoadResult loadIrxImage(const std::string& path, std::vector<uint8_t> image, const uint8_t* args,
			uint32_t argLength);
		bool stopModule(int32_t id, int32_t* result);

		bool isValidAddress(uint32_t address, uint64_t length) const;

		IopHost& host;
		IopMemory memory;
		IopThreadManager threads;
		IopSysLibraries sys;
		IopSifServices sif;
		IopInterruptManager interrupts;
		IopRootCounters rootCounters;
		IopDeviceTable devices;
		IopLibraryTable libraries;
		IopCdvdDrive cdvd;

		std::map<int32_t, IopModuleRecord> modules;
		std::map<int32_t, uint64_t> pendingInterrupts;
		std::multimap<uint64_t, IopCallbackRecord> callbacks;
		int32_t nextModuleId = 1;
		uint32_t moduleArenaCursor = kModuleArenaStart;

		uint64_t cycle = 0;
		uint64_t cycleEpoch = 0;
		uint64_t instructionCount = 0;
		uint32_t eeCycleRemainder = 0;
		IopCpuState* currentState = nullptr;
		uint64_t idleUntil = 0;
		uint64_t nextSyncTraceCycle = 0;
		bool inAdvance = false;
		bool inInterruptDelivery = false;
		bool inCallbackDelivery = false;
		int32_t callDepth = 0;
	};
} // namespace kw2x::iop::detail
