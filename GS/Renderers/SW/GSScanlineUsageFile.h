#pragma once
// The C draw scanline usage file: per span key, whether the span routine is
// the reference routine ("Y") or generated code ("N"). Every key met for the
// first time is added as "N", so one run lists every key to edit.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class GSScanlineUsageFile
{
public:
	explicit GSScanlineUsageFile(std::string path);

	// True when the key is marked Y or y; a new key is stored as false and the
	// file rewritten with it.
	bool Lookup(uint64_t key);

private:
	void Load();
	void Rewrite();

	std::string m_path;
	std::mutex m_mutex; // guards m_answers and the file
	std::map<uint64_t, bool> m_answers;
};

// The process's file, named by USE_C_DRAW_SCANLINE (read on the first call);
// null when the variable is not set.
GSScanlineUsageFile* GetScanlineUsageFile();

// Entries of the reference span in every vector-ISA copy, counted while the
// usage file is in use: what shows that a key marked Y really was routed.
extern std::atomic<bool> g_gsCountReferenceSpans;
extern std::atomic<uint64_t> g_gsReferenceSpanEntries;
