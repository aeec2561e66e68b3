// The EE side's records of the IOP modules it loaded through the SIF.

#include "runtime/sif/QvLoadedModules.h"
#include "common/TextUtil.h"

#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/sif/EeAddress.h"
#include "common/HashCombine.h"
#include "common/Log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace kw2x::sif
{
	namespace
	{
		// byId owns the records, byKey gives the id that currently holds a normalised name, and
		// order keeps the registration sequence, which the hash maps do not. The functions below
		// take the mutex before touching any of it and hand out copies, so no reference outlives
		// the lock.
		struct QvLoadedModules
		{
			std::mutex mutex;
			std::unordered_map<int32_t, QvModuleRecord> byId;
			std::unordered_map<std::string, int32_t> byKey;
			std::vector<int32_t> order;
			int32_t nextSifModuleId = 1;
			int events = 0;
		};

		QvLoadedModules& records()
		{
			static QvLoadedModules r;
			return r;
		}

		// Names that differ only in ASCII case or in what the path normaliser evens out share one
		// key.
		std::string moduleKey(const std::string& name)
		{
			std::string key = name;
			kw2x::iop::normalizeGuestRelativePath(key);
			return TextUtil::ToLowerAscii(key);
		}
	} // namespace

	// Records one load and returns the id, or -1 for an empty name, an id below 1 or a name that
	// normalises to nothing. Registering the same name and id twice leaves refCount at 2; the same
	// id under another name starts again at 1.
	int32_t registerSifModuleName(const std::string& name, int32_t id)
	{
		if (name.empty() || id <= 0)
			return -1;
		const std::string key = moduleKey(name);
		if (key.empty())
			return -1;
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		if (auto it = r.byId.find(id); it != r.byId.end())
		{
			if (it->second.key == key)
			{
				it->second.loaded = true;
				++it->second.refCount;
				return id;
			}
			// The id is changing its name. Its old key is dropped only while it still points here,
			// because another id may have taken that name over.
			if (auto k = r.byKey.find(it->second.key); k != r.byKey.end() && k->second == id)
				r.byKey.erase(k);
		}
		// A name belongs to one id at a time. The previous holder stays findable by id but counts
		// as unloaded.
		if (auto k = r.byKey.find(key); k != r.byKey.end() && k->second != id)
			if (auto other = r.byId.find(k->second); other != r.byId.end())
			{
				other->second.refCount = 0;
				other->second.loaded = false;
			}
		r.byKey[key] = id;
		// This test must come before the assignment below, which creates the entry. An id
		// registered again keeps its place in order and is not listed twice.
		if (!r.byId.count(id))
			r.order.push_back(id);
		r.byId[id] = {id, name, key, 1, true};
		if (id >= r.nextSifModuleId)
			r.nextSifModuleId = id + 1;
		return id;
	}

	void logSifModuleEvent(const std::string& event, int32_t id, const std::string& path, int32_t refCount)
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		// Only the first 24 events are logged. clearSifModules leaves this count alone, so
		// clearing the records does not bring the messages back.
		if (r.events >= 24)
			return;
		++r.events;
		const std::string line =
			"[SIF module] " + event + " id=" + std::to_string(id) + " ref=" + std::to_string(refCount) + " path=\"" + path + "\"\n";
		Log::WriteLines(LOGLEVEL_INFO, line);
		qvLogRuntimeMessage(line);
	}

	bool findSifModule(int32_t id, QvModuleRecord& out)
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		out = it->second;
		return true;
	}

	bool releaseSifModule(int32_t id, QvModuleRecord& after)
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		QvModuleRecord& m = it->second;
		// The count stops at 0, and a record that reaches 0 stays in the tables with loaded false
		// until forgetSifModule or clearSifModules removes it.
		if (m.refCount > 0)
			--m.refCount;
		m.loaded = m.refCount > 0;
		after = m;
		return true;
	}

	std::vector<std::string> loadedSifModuleNames(size_t limit)
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<std::string> names;
		for (int32_t id : r.order)
		{
			const auto it = r.byId.find(id);
			if (it != r.byId.end() && it->second.loaded && names.size() < limit)
				names.push_back(it->second.name);
		}
		return names;
	}

	std::vector<QvModuleRecord> sifModuleRecords()
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<QvModuleRecord> out;
		for (int32_t id : r.order)
			if (const auto it = r.byId.find(id); it != r.byId.end())
				out.push_back(it->second);
		return out;
	}

	bool forgetSifModule(int32_t id)
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		const auto it = r.byId.find(id);
		if (it == r.byId.end())
			return false;
		// The key is read through it, so the name entry has to go before the record is erased. A
		// name now held by another id is left in place.
		if (const auto k = r.byKey.find(it->second.key); k != r.byKey.end() && k->second == id)
			r.byKey.erase(k);
		r.byId.erase(it);
		r.order.erase(std::remove(r.order.begin(), r.order.end(), id), r.order.end());
		return true;
	}

	void clearSifModules()
	{
		QvLoadedModules& r = records();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.byId.clear();
		r.byKey.clear();
		r.order.clear();
		r.nextSifModuleId = 1;
	}

	// Names a module by its content: buffers whose first 2048 bytes match get the same name. A
	// null rdram or address skips the hashing and gives sixteen zeros after the prefix.
	std::string makeIopBufferModuleName(uint8_t* rdram, uint32_t address)
	{
		uint64_t h = 0;
		if (rdram && address)
		{
			h = 0x14650FB0739D0383ull;
			for (uint32_t i = 0; i < 2048; ++i)
			{
				// Translating each byte separately lets a buffer that runs into unmapped addresses
				// still be hashed, with the unmapped bytes taken as 0.
				const uint8_t* p = eeHostPtr(rdram, address + i);
				const uint8_t b = p ? *p : 0;
				h = HashCombine::Fnv1a(&b, 1, h);
			}
		}
		char name[40];
		std::snprintf(name, sizeof name, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(h));
		return name;
	}

} // namespace kw2x::sif
