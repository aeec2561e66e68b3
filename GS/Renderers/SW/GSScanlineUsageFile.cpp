/*
 * Answers, for each scanline key, whether the reference routine is to be used, from a text file
 * held in m_answers. GetScanlineUsageFile creates the one object on its first call and turns on
 * span counting if a path is set. Lookup takes the mutex, loads the file while the map is empty,
 * and stores an unknown key before rewriting the whole file. Load and Rewrite take no lock
 * themselves and depend on Lookup holding it.
 */
#include "GS/Renderers/SW/GSScanlineUsageFile.h"

#include "GS/Renderers/SW/GSScanlineKey.h"
#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "common/FileUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

GSScanlineUsageFile::GSScanlineUsageFile(std::string path)
	: m_path(std::move(path))
{
}

void GSScanlineUsageFile::Load()
{
	std::ifstream in(m_path);
	if (!in)
		return;
	std::string line;
	while (std::getline(in, line))
	{
		unsigned long long key;
		char answer;
		// Text after the answer is ignored, so the description Rewrite adds is harmless.
		if (std::sscanf(line.c_str(), "%llx %c", &key, &answer) == 2)
		{
			// Another letter is reported but still stored as false; for a repeated key the last
			// line wins.
			const bool yes = answer == 'Y' || answer == 'y';
			if (!yes && answer != 'N' && answer != 'n')
				Log::WarningFmt("Failed to parse {}: Not y/n", line);
			m_answers[key] = yes;
		}
		else
			Log::WarningFmt("Failed to process line {}", line);
	}
}

void GSScanlineUsageFile::Rewrite()
{
	// Written beside the file and put in place synced, so a failed write keeps the old one.
	const bool ok = FileUtil::ReplaceFile(m_path, ".tmp", [this](std::FILE* f) {
		bool written = true;
		for (const auto& [key, yes] : m_answers)
			written &= FileUtil::WriteFormatted(f, "%016llX %c %s\n", static_cast<unsigned long long>(key), yes ? 'Y' : 'N', DescribeScanlineKey(key).c_str());
		return written;
	});
	if (!ok)
		Log::WarningFmt("Failed to write C draw scanline usage config: {}", std::strerror(errno));
}

bool GSScanlineUsageFile::Lookup(uint64_t key)
{
	std::lock_guard lock(m_mutex);
	// An empty map loads again, so a missing file is retried until a key is stored.
	if (m_answers.empty())
		Load();
	if (auto it = m_answers.find(key); it != m_answers.end())
		return it->second;
	m_answers[key] = false;
	Rewrite();
	return false;
}

std::atomic<bool> g_gsCountReferenceSpans{false};
std::atomic<uint64_t> g_gsReferenceSpanEntries{0};

GSScanlineUsageFile* GetScanlineUsageFile()
{
	static const std::unique_ptr<GSScanlineUsageFile> file = []() -> std::unique_ptr<GSScanlineUsageFile> {
		const auto path = envsw::value("USE_C_DRAW_SCANLINE");
		if (!path)
			return nullptr;
		g_gsCountReferenceSpans.store(true, std::memory_order_relaxed);
		return std::make_unique<GSScanlineUsageFile>(*path);
	}();
	return file.get();
}
