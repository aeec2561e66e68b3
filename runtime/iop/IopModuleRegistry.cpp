/*
 * Instances are kept by id, while a separate count per module key adds up the loads from HLE and
 * physical instances. Service queries look only at the counts, so code that adds or drops an
 * instance here moves the count of its key too. HLE loads pass a check against the known and
 * provider names and share one id per key; physical modules enter under the id the caller gives.
 */
#include "runtime/iop/IopModuleRegistry.h"

#include "runtime/iop/GuestPath.h"

#include <array>
#include <vector>

namespace kw2x::iop::detail
{
	namespace
	{
		constexpr std::array<std::string_view, 39> kKnownModules = {
			"sysmem", "loadcore", "intrman", "sifman", "sifcmd", "sifinit", "ioman", "iomanx", "modload", "stdio",
			"sysclib", "thbase", "thevent", "thsemap", "thmsgbx", "timrman", "vblank", "secrman", "sio2man", "xsio2man",
			"sio2d", "padman", "xpadman", "mcman", "xmcman", "mcserv", "libsd", "cdvdman", "cdvdfsv", "dev9",
			"usbd", "usbhdfsd", "udnl", "fileio", "poweroff", "netman", "kw2ip", "dbcman", "dbcm",
		};
	} // namespace

	void IopModuleRegistry::registerKnownModules()
	{
		// The provider names go too, so setProviderModules has to be called again after this.
		m_knownModules.clear();
		m_providerModules.clear();
		m_instances.clear();
		m_hleIdByKey.clear();
		m_loadCounts.clear();
		m_nextHleId = kFirstHleId;
		for (std::string_view name : kKnownModules)
			m_knownModules.emplace(name);
	}

	int32_t IopModuleRegistry::loadCount(const std::string& key) const
	{
		const auto it = m_loadCounts.find(key);
		return it == m_loadCounts.end() ? 0 : it->second;
	}

	bool IopModuleRegistry::isServiceActive(std::span<const std::string_view> names) const
	{
		// An empty list means the service depends on no module and is active, whereas
		// anyModuleLoaded answers false for the same list.
		return names.empty() || anyModuleLoaded(names);
	}

	bool IopModuleRegistry::anyModuleLoaded(std::span<const std::string_view> names) const
	{
		for (std::string_view name : names)
			if (loadCount(moduleKeyFromGuestPath(name)) != 0)
				return true;
		return false;
	}

	void IopModuleRegistry::retainModuleName(const std::string& key) { ++m_loadCounts[key]; }

	void IopModuleRegistry::releaseModuleName(const std::string& key)
	{
		const auto it = m_loadCounts.find(key);
		if (it == m_loadCounts.end())
			return;
		// The last release erases the entry, so a stored count stays above zero: 2 becomes 1, then
		// the key is gone.
		if (it->second > 1)
			--it->second;
		else
			m_loadCounts.erase(it);
	}

	IopModuleLoadResult IopModuleRegistry::loadHleModule(std::string_view path)
	{
		IopModuleLoadResult failed{1, -1, -1};
		const std::string key = moduleKeyFromGuestPath(path);
		if (key.empty() || (!m_knownModules.count(key) && !m_providerModules.count(key)))
			return failed;
		// A repeated load answers with the id already given out and raises both counts, so it
		// takes as many stops to remove the module.
		if (const auto it = m_hleIdByKey.find(key); it != m_hleIdByKey.end())
		{
			++m_instances[it->second].refCount;
			retainModuleName(key);
			return {1, it->second, 0};
		}
		if (m_nextHleId < 1)
			return failed;
		const int32_t id = m_nextHleId++;
		m_instances[id] = {key, 1, false};
		m_hleIdByKey[key] = id;
		retainModuleName(key);
		return {1, id, 0};
	}

	void IopModuleRegistry::notePhysicalModule(int32_t id, std::string_view path)
	{
		const std::string key = moduleKeyFromGuestPath(path);
		if (id <= 0 || key.empty())
			return;
		// The id is not entered in m_hleIdByKey, so an HLE load of the same key still gets its own
		// instance. With one of each the count is 2, and the key stays loaded until both are gone.
		m_instances[id] = {key, 1, true};
		retainModuleName(key);
	}

	void IopModuleRegistry::forgetPhysicalModule(int32_t id)
	{
		const auto it = m_instances.find(id);
		if (it == m_instances.end() || !it->second.physical)
			return;
		releaseModuleName(it->second.key);
		m_instances.erase(it);
	}

	bool IopModuleRegistry::stopHleModule(int32_t id, int32_t* result)
	{
		const auto it = m_instances.find(id);
		if (it == m_instances.end() || it->second.physical)
			return false;
		const std::string key = it->second.key;
		releaseModuleName(key);
		if (it->second.refCount < 2)
		{
			// Both maps must drop the module together; a stale id here would make the next
			// loadHleModule bump an empty entry.
			m_hleIdByKey.erase(key);
			m_instances.erase(it);
		}
		else
			--it->second.refCount;
		if (result)
			*result = 0;
		return true;
	}

	void IopModuleRegistry::clearLoaded()
	{
		// The known and provider names survive, but ids start over, so an id from before this call
		// may later name another module.
		m_instances.clear();
		m_hleIdByKey.clear();
		m_loadCounts.clear();
		m_nextHleId = kFirstHleId;
	}

	void IopModuleRegistry::setProviderModules(std::span<const std::string_view> names)
	{
		m_providerModules.clear();
		for (std::string_view name : names)
			if (std::string key = moduleKeyFromGuestPath(name); !key.empty())
				m_providerModules.insert(std::move(key));
	}
} // namespace kw2x::iop::detail
