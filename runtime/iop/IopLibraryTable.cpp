/*
 * Answers the numbered calls that emulated modules make into three kernel libraries. Each import
 * method picks its case by function index, takes arguments from the guest registers, leaves its
 * result in v0 and returns false for an index it does not handle. Export tables are read out of
 * guest RAM into host records, which lookups by name and version then search. Interrupt handlers
 * and device routines remain guest code run through the executor, so they may call back into these
 * tables while a method is still at work.
 */
#include "runtime/iop/IopLibraryTable.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopMemory.h"
#include "common/TextUtil.h"

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		constexpr uint32_t kExportMagic = 0x41C00000;
		constexpr size_t kMaxExports = 1024;
	} // namespace

	// The table header is 20 bytes: magic at 0, version at 8, mode at 10, an 8-byte name at 12,
	// then the export addresses. Masking the address gives one key per table whichever segment the
	// guest used, and registering the same address again replaces its record.
	bool IopLibraryTable::registerLibrary(uint32_t tableAddress)
	{
		const uint32_t p = tableAddress & 0x1FFFFFFF;
		if (uint64_t{p} + 20 > kIopRamSize || m_memory.read32(p) != kExportMagic)
			return false;
		IopLibraryRecord rec;
		rec.tableAddress = p;
		rec.version = m_memory.read16(p + 8);
		rec.name = m_memory.readString(p + 12, 8);
		for (uint32_t at = p + 20; at + 4 <= kIopRamSize; at += 4)
		{
			const uint32_t w = m_memory.read32(at);
			// A zero word ends the list, and so does a word outside RAM, including an address with
			// segment bits such as 0x80001234.
			if (!w || w >= kIopRamSize)
				break;
			// Reached only with a further valid word in hand: exactly 1024 exports register, a
			// 1025th rejects the table and leaves any earlier record as it was.
			if (rec.exports.size() == kMaxExports)
				return false;
			rec.exports.push_back(w);
		}
		m_libraries[p] = std::move(rec);
		return true;
	}

	bool IopLibraryTable::releaseLibrary(uint32_t tableAddress)
	{
		m_stubCache.clear();
		return m_libraries.erase(tableAddress & 0x1FFFFFFF) != 0;
	}

	// Keys are physical and address is compared unmasked, so pass a physical one. The range is
	// half open: 0x1000 with length 0x100 covers a table at 0x10FC but not one at 0x1100.
	void IopLibraryTable::releaseLibrariesInRange(uint32_t address, uint32_t length)
	{
		m_stubCache.clear();
		for (auto it = m_libraries.begin(); it != m_libraries.end();)
		{
			if (it->first >= address && uint64_t{it->first} < uint64_t{address} + length)
				it = m_libraries.erase(it);
			else
				++it;
		}
	}

	void IopLibraryTable::clear()
	{
		m_stubCache.clear();
		m_libraries.clear();
	}

	// Bits 16 to 23 of request, when not all zero, demand an equal major version: 0x00FF0102
	// accepts only 0x01xx, while 0x0102 accepts every version. The highest match wins, and on a
	// tie the lowest table address.
	const IopLibraryRecord* IopLibraryTable::findLibrary(const std::string& name, uint32_t request) const
	{
		const bool majorOnly = (request & 0x00FF0000) != 0;
		const uint32_t major = (request & 0xFFFF) >> 8;
		const IopLibraryRecord* best = nullptr;
		for (const auto& [addr, rec] : m_libraries)
		{
			if (!TextUtil::EqualNoCase(rec.name, name))
				continue;
			if (majorOnly && static_cast<uint32_t>(rec.version >> 8) != major)
				continue;
			if (!best || rec.version > best->version)
				best = &rec;
		}
		return best;
	}

	// Zero can only mean failure, since registerLibrary never stores a zero export.
	uint32_t IopLibraryTable::exportAddress(const std::string& name, uint32_t index, uint32_t request) const
	{
		const IopLibraryRecord* rec = findLibrary(name, request);
		if (!rec || index >= rec->exports.size())
			return 0;
		return rec->exports[index];
	}

	// Changes only bits 1 and 2 of the mode halfword in guest RAM: old 5 with mode 2 gives 3.
	int32_t IopLibraryTable::setLibraryMode(uint32_t tableAddress, uint32_t mode)
	{
		if (!tableAddress)
			return -214;
		const uint32_t p = tableAddress & 0x1FFFFFFF;
		if (uint64_t{p} + 12 > kIopRamSize || (!m_libraries.count(p) && m_memory.read32(p) != kExportMagic))
			return -213;
		const uint16_t old = m_memory.read16(p + 10);
		m_memory.write16(p + 10, static_cast<uint16_t>((old & ~6u) | (mode & 6u)));
		return 0;
	}

	bool IopLibraryTable::loadcoreImport(uint16_t index, IopCpuState& s)
	{
		uint32_t* r = s.gpr;
		auto ret = [&](int32_t v) { r[v0] = static_cast<uint32_t>(v); };
		switch (index)
		{
		case 6:
		case 10: ret(registerLibrary(r[a0]) ? 0 : -1); return true;
		case 7: ret(releaseLibrary(r[a0]) ? 0 : -1); return true;
		case 11:
		{
			const uint32_t p = r[a0] & 0x1FFFFFFF;
			if (!r[a0] || p > 0x1FFFEC)
				return ret(0), true;
			// The request carries the full version: only the same major qualifies.
			const uint32_t version = m_memory.read16(r[a0] + 8);
			const std::string name = m_memory.readString(r[a0] + 12, 8);
			const IopLibraryRecord* rec = findLibrary(name, version | 0x00FF0000);
			// The guest gets the address of the export array, just past the header, without
			// segment bits.
			ret(rec ? static_cast<int32_t>(rec->tableAddress + 20) : 0);
			return true;
		}
		case 27: ret(setLibraryMode(r[a0], r[a1])); return true;
		case 3: case 4: case 5: case 8: case 9: case 12: case 13: case 14: case 15: case 16: case 17: case 20: case 21:
			ret(0);
			return true;
		default: return false;
		}
	}

	// ---- intrman ----

	bool IopInterruptManager::intrmanImport(uint16_t index, IopCpuState& s, IopGuestExecutor& executor)
	{
		uint32_t* r = s.gpr;
		const int32_t line = static_cast<int32_t>(r[a0]);
		auto setMaskBit = [&](bool on) {
			if (line < 0 || line >= 32)
				return;
			const uint32_t mask = m_memory.readRegister(kIopIMask);
			m_memory.writeRegister(kIopIMask, on ? mask | (1u << line) : mask & ~(1u << line));
		};
		switch (index)
		{
		// gp is that of the registering caller, so the handler later runs with the same global
		// pointer.
		case 4: m_handlers[line] = {r[a2], r[a3], r[gp]}; break;
		case 5: m_handlers.erase(line); break;
		case 6:
			m_enabled[line] = true;
			setMaskBit(true);
			break;
		case 7:
			if (r[a1])
				m_memory.write32(r[a1], r[a0]);
			setMaskBit(false);
			m_enabled[line] = false;
			break;
		case 8: m_memory.writeRegister(kIopICtrl, 0); break;
		case 9: m_memory.writeRegister(kIopICtrl, 1); break;
		// Returns at once because the guest function's result must survive in v0, which the shared
		// exit sets to 0.
		case 14:
			r[v0] = r[a0] ? executor.callWithBudget(r[a0], r[a1], r[a2], r[a3], 0, r[gp], 100'000) : 0;
			return true;
		case 17:
			// The old state must be saved before the clear; index 18 accepts it back to restore
			// it.
			if (r[a0])
				m_memory.write32(r[a0], m_memory.iCtrl());
			m_memory.writeRegister(kIopICtrl, 0);
			break;
		case 18: m_memory.writeRegister(kIopICtrl, r[a0] ? 1 : 0); break;
		case 3: case 15: case 16: case 23: case 24: case 25: case 28: case 30: break;
		default: return false;
		}
		r[v0] = 0;
		return true;
	}

	bool IopInterruptManager::isEnabled(int32_t line) const
	{
		auto it = m_enabled.find(line);
		return it != m_enabled.end() && it->second;
	}

	bool IopInterruptManager::dispatchInterrupt(int32_t line, IopGuestExecutor& executor)
	{
		auto it = m_handlers.find(line);
		if (!isEnabled(line) || it == m_handlers.end() || !it->second.address)
			return false;
		// Copied because the handler may release or replace its own entry while it runs.
		const Handler h = it->second;
		executor.callWithBudget(h.address, h.argument, 0, 0, 0, h.gp, 100'000);
		return true;
	}

	void IopInterruptManager::reset()
	{
		m_handlers.clear();
		m_enabled.clear();
	}

	// ---- ioman ----

	bool IopDeviceTable::iomanImport(uint16_t index, IopCpuState& s, IopGuestExecutor& executor)
	{
		uint32_t* r = s.gpr;
		auto ret = [&](int32_t v) { r[v0] = static_cast<uint32_t>(v); };
		if (index == 20)
		{
			const uint32_t dev = r[a0];
			if (!dev || m_devices.size() >= 16)
				return ret(-1), true;
			const uint32_t namePtr = m_memory.read32(dev), ops = m_memory.read32(dev + 16);
			if (!namePtr || !ops)
				return ret(-1), true;
			std::string name = m_memory.readString(namePtr, 64);
			if (name.empty())
				return ret(-1), true;
			m_devices.push_back({dev, r[gp], name});
			if (const uint32_t init = m_memory.read32(ops))
			{
				const int32_t res = static_cast<int32_t>(executor.call(init, dev, 0, 0, 0, r[gp]));
				if (res < 0)
				{
					// Searched anew, since init may have added or removed devices and the entry
					// need not be last.
					for (auto it = m_devices.begin(); it != m_devices.end(); ++it)
						if (it->deviceAddress == dev && it->name == name)
						{
							m_devices.erase(it);
							break;
						}
					return ret(-1), true;
				}
			}
			return ret(0), true;
		}
		if (index == 21)
		{
			const std::string name = m_memory.readString(r[a0], 64);
			for (auto it = m_devices.begin(); it != m_devices.end(); ++it)
			{
				if (it->name != name)
					continue;
				// A copy is needed: deinit may change the vector and invalidate the iterator,
				// hence the second search below.
				const IopDeviceRecord rec = *it;
				const uint32_t ops = m_memory.read32(rec.deviceAddress + 16);
				if (ops)
					if (const uint32_t deinit = m_memory.read32(ops + 4))
						executor.call(deinit, rec.deviceAddress, 0, 0, 0, rec.gp);
				for (auto jt = m_devices.begin(); jt != m_devices.end(); ++jt)
					if (jt->deviceAddress == rec.deviceAddress && jt->name == rec.name)
					{
						m_devices.erase(jt);
						break;
					}
				return ret(0), true;
			}
			return ret(-1), true;
		}
		return false;
	}
} // namespace kw2x::iop::detail
