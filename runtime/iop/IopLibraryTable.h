/*
 * Three host-side tables each hold a reference to the guest memory, which must outlive them, and
 * are entered through an import method that takes a function index and the guest registers. The
 * library table keeps snapshots keyed by address, the interrupt manager keeps handlers apart from
 * enable flags, and the device table keeps a list in order of registration.
 */
#pragma once
// Kernel libraries answered on the host besides threads: the export tables
// modules register (loadcore), interrupt handlers (intrman) and device
// drivers (ioman).

#include "runtime/iop/IopCpu.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw2x::iop::detail
{
	class IopMemory;
	class IopGuestExecutor;

	struct IrxImportRef
	{
		std::string library;
		uint16_t index = 0;
		uint16_t version = 0;
	};

	// Filled once at registration; later guest writes to the table do not reach it, and
	// setLibraryMode changes guest RAM only.
	struct IopLibraryRecord
	{
		uint32_t tableAddress = 0;
		uint16_t version = 0;
		std::string name;
		std::vector<uint32_t> exports;
	};

	class IopLibraryTable
	{
	public:
		explicit IopLibraryTable(IopMemory& memory) : m_memory(memory) {}

		bool registerLibrary(uint32_t tableAddress);
		bool releaseLibrary(uint32_t tableAddress);
		void releaseLibrariesInRange(uint32_t address, uint32_t length);
		void clear();
		// The pointer stays valid until that record is released; registering the same address
		// again overwrites what it points to.
		const IopLibraryRecord* findLibrary(const std::string& name, uint32_t requestedVersion) const;
		uint32_t exportAddress(const std::string& name, uint32_t index, uint32_t requestedVersion) const;
		int32_t setLibraryMode(uint32_t tableAddress, uint32_t mode);

		bool loadcoreImport(uint16_t index, IopCpuState& state);

		struct StubEntry
		{
			uint32_t secondWord = 0;
			IrxImportRef ref;
		};
		std::unordered_map<uint32_t, StubEntry>& stubCache() { return m_stubCache; }
		const std::map<uint32_t, IopLibraryRecord>& libraries() const { return m_libraries; }

	private:
		IopMemory& m_memory;
		std::map<uint32_t, IopLibraryRecord> m_libraries;
		std::unordered_map<uint32_t, StubEntry> m_stubCache;
	};

	class IopInterruptManager
	{
	public:
		explicit IopInterruptManager(IopMemory& memory) : m_memory(memory) {}

		bool intrmanImport(uint16_t index, IopCpuState& state, IopGuestExecutor& executor);
		bool dispatchInterrupt(int32_t line, IopGuestExecutor& executor);
		bool isEnabled(int32_t line) const;
		void reset();

	private:
		struct Handler
		{
			uint32_t address = 0, argument = 0, gp = 0;
		};
		IopMemory& m_memory;
		std::map<int32_t, Handler> m_handlers;
		// Separate from the handlers, so a line can be enabled before it has one; dispatch needs
		// both.
		std::map<int32_t, bool> m_enabled;
	};

	struct IopDeviceRecord
	{
		uint32_t deviceAddress = 0;
		uint32_t gp = 0;
		std::string name;
	};

	class IopDeviceTable
	{
	public:
		explicit IopDeviceTable(IopMemory& memory) : m_memory(memory) {}

		bool iomanImport(uint16_t index, IopCpuState& state, IopGuestExecutor& executor);
		// Drops the records without running any deinit routine.
		void reset() { m_devices.clear(); }
		const std::vector<IopDeviceRecord>& devices() const { return m_devices; }

	private:
		IopMemory& m_memory;
		std::vector<IopDeviceRecord> m_devices;
	};
} // namespace kw2x::iop::detail
