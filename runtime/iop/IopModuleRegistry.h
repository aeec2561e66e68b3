/*
 * Start and stop work by id and service queries by key, which is why the registry holds a map for
 * each and a third from key to HLE id.
 */
#pragma once
// Loaded IOP modules by module key, real IRX images and HLE stand-ins alike,
// with the load counts that decide which built-in services are active.

#include "runtime/iop/IopEmulator.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kw2x::iop::detail
{
	struct IopModuleEntry
	{
		std::string key;
		// For an HLE entry, the number of loads sharing its id; a physical entry stays at 1.
		uint32_t refCount = 0;
		bool physical = false;
	};

	class IopModuleRegistry
	{
	public:
		static constexpr int32_t kFirstHleId = 0x40000000;

		IopModuleRegistry() { registerKnownModules(); }

		void registerKnownModules();
		bool isServiceActive(std::span<const std::string_view> names) const;
		bool anyModuleLoaded(std::span<const std::string_view> names) const;
		// Calls must be paired with releaseModuleName, or the key stays loaded with no instance
		// behind it.
		void retainModuleName(const std::string& key);
		void releaseModuleName(const std::string& key);
		IopModuleLoadResult loadHleModule(std::string_view path);
		void notePhysicalModule(int32_t id, std::string_view path);
		void forgetPhysicalModule(int32_t id);
		bool stopHleModule(int32_t id, int32_t* result);
		void clearLoaded();
		void setProviderModules(std::span<const std::string_view> names);

		int32_t loadCount(const std::string& key) const;
		const std::unordered_map<int32_t, IopModuleEntry>& instances() const { return m_instances; }

	private:
		std::unordered_set<std::string> m_knownModules;
		std::unordered_set<std::string> m_providerModules;
		std::unordered_map<int32_t, IopModuleEntry> m_instances;
		std::unordered_map<std::string, int32_t> m_hleIdByKey;
		// Loads per key over both kinds of instance; a missing key means zero.
		std::unordered_map<std::string, int32_t> m_loadCounts;
		int32_t m_nextHleId = kFirstHleId;
	};
} // namespace kw2x::iop::detail
