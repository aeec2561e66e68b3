#pragma once
// Generate-on-miss maps from a pipeline key to a routine, with per-key usage
// records and their statistics table.

#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "common/Log.h"
#include "common/TextUtil.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <class KEY, class VALUE>
class GSFunctionMap
{
public:
	struct KeyRecord
	{
		uint64_t lastFrame = ~0ull;
		uint64_t frames = 0;
		uint64_t prims = 0;
		uint64_t ticks = 0;
		uint64_t actualPixels = 0;
		uint64_t totalPixels = 0;
		VALUE function = nullptr;
		// The code area's reset count when function was made.
		uint64_t generation = 0;
	};

	virtual VALUE GenerateFunction(KEY key) = 0;
	virtual ~GSFunctionMap() = default;

	// The key's routine, generated on first use and again after the code
	// area was reset or when an earlier generation gave none.
	VALUE Find(KEY key)
	{
		current = nullptr;
		auto it = m_records.find(key);
		if (it == m_records.end())
			it = m_records.emplace(key, std::make_unique<KeyRecord>()).first;
		else if (it->second->function && it->second->generation == GSScanlineCodeArea::Generation())
		{
			current = it->second.get();
			return current->function;
		}
		KeyRecord& rec = *it->second;
		rec.generation = GSScanlineCodeArea::Generation();
		rec.function = GenerateFunction(key);
		current = &rec;
		return rec.function;
	}

	// Ticks are nanoseconds of the monotonic clock.
	// To out, or with null to the log.
	void PrintStats(FILE* out = nullptr) const
	{
		uint64_t total = 0;
		for (const auto& [key, rec] : m_records)
			total += rec->ticks;
		const double F = 1e9;
		std::string text;
		text += TextUtil::FormatToString("GS stats\n");
		text += TextUtil::FormatToString("       key       | frames | prims |       runtime       |          pixels\n");
		text += TextUtil::FormatToString("                 |        |  #/f  |   pct   ms/f  ns/px |    #/f   #/prim overdraw\n");
		std::vector<std::pair<KEY, const KeyRecord*>> rows;
		for (const auto& [key, rec] : m_records)
			rows.emplace_back(key, rec.get());
		std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second->ticks > b.second->ticks; });
		for (const auto& [key, r] : rows)
		{
			if (!r->frames || !r->actualPixels)
				continue;
			const uint64_t prims = r->prims ? r->prims : 1;
			text += TextUtil::FormatToString("%016llx | %6llu | %5llu | %5.2f%% %5.1f %6.1f | %8llu %6llu %5.2f%%\n",
				static_cast<unsigned long long>(key), static_cast<unsigned long long>(r->frames),
				static_cast<unsigned long long>(r->prims / r->frames),
				total ? double(r->ticks * 100) / double(total) : 0.0,
				double(r->ticks / r->frames) * 1000 / F,
				double(r->ticks) * 1e9 / F / double(r->actualPixels),
				static_cast<unsigned long long>(r->actualPixels / r->frames),
				static_cast<unsigned long long>(r->actualPixels / prims),
				r->totalPixels ? double((r->totalPixels - r->actualPixels) * 100) / double(r->totalPixels) : 0.0);
		}
		if (out)
			std::fputs(text.c_str(), out);
		else
			Log::WriteLines(LOGLEVEL_INFO, text);
	}

	KeyRecord* current = nullptr;

protected:
	std::unordered_map<KEY, std::unique_ptr<KeyRecord>> m_records;
};

// The generator CG is constructed with (key, code, maxSize), emits with
// Generate() and reports its size with getSize().
template <class CG, class KEY, class VALUE>
class GSCodeGeneratorFunctionMap : public GSFunctionMap<KEY, VALUE>
{
public:
	explicit GSCodeGeneratorFunctionMap(std::string name)
		: m_name(std::move(name))
	{
	}

	const std::string& name() const { return m_name; }

	// Null when the area has no full reservation left or the encoder failed;
	// the caller then resets the code cache and asks again.
	VALUE GenerateFunction(KEY key) override
	{
		if (auto it = m_code.find(key); it != m_code.end() && m_codeGeneration == GSScanlineCodeArea::Generation())
			return reinterpret_cast<VALUE>(it->second);
		if (m_codeGeneration != GSScanlineCodeArea::Generation())
		{
			m_code.clear();
			m_codeGeneration = GSScanlineCodeArea::Generation();
		}
		if (GSScanlineCodeArea::Remaining() < GSScanlineCodeArea::kReservation)
			return nullptr;
		uint8_t* code = GSScanlineCodeArea::Current();
		Xbyak::ClearError();
		size_t size;
		{
			CG cg(key, code, GSScanlineCodeArea::kReservation);
			cg.Generate();
			size = cg.getSize();
		}
		if (Xbyak::GetError() != 0)
		{
			Xbyak::ClearError();
			return nullptr;
		}
		GSScanlineCodeArea::Commit(size);
		m_code.emplace(key, code);
		return reinterpret_cast<VALUE>(code);
	}

	void ClearCode() { m_code.clear(); }

private:
	std::string m_name;
	std::unordered_map<KEY, void*> m_code;
	uint64_t m_codeGeneration = GSScanlineCodeArea::Generation();
};
