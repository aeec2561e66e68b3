/*
 * Turns guest CD paths and sector numbers into reads of host files. A path is normalised, looked
 * up in a table of files already found and otherwise searched for on the host; a first hit
 * receives its own range of sector numbers. Reads then go by number alone: the loose file owning
 * the sector comes first, the disc image second. A loose file's sectors can therefore be read only
 * after its path has been looked up. The tables, the folder index and the image size live in
 * globals until resetCdDiscForTesting clears them.
 */
#include "runtime/devices/CdDisc.h"
#include "common/TextUtil.h"

#include "runtime/KW2Runtime.h"
#include "common/Log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

// 0 after a success, -1 after a failure; hvkCdGetError hands it to the guest unchanged.
int32_t cdLastError = 0;
uint32_t cdReadLbn = 0;
// hvkCdSearchFile sets this to one past the last sector of the file it found.
uint32_t cdEndLbn = kCdNoEnd;

namespace
{
	// Keyed by the lower-cased normalised path. Elements of an unordered_map keep their address
	// when it grows, which is why g_byLbn may point at them; two paths reaching the same host file
	// get separate entries and ranges.
	std::unordered_map<std::string, LooseCdFile> g_looseFiles;
	// Owners in LBN order, for the sector lookup.
	std::vector<const LooseCdFile*> g_byLbn;
	uint32_t g_nextLooseLbn = kCdFirstLooseLbn;

	struct LooseIndex
	{
		bool built = false;
		fs::path root;
		// Lower-cased bare file name to path; of several files with one name, the first one
		// scanned stays.
		std::unordered_map<std::string, fs::path> byName;
		std::unordered_map<std::string, fs::path> byPath;
	};
	LooseIndex g_index;

	// The image's size, kept while the configured path stays the same. A failed query leaves valid
	// false, so the next call asks again.
	struct ImageMemo
	{
		bool valid = false;
		fs::path path;
		uint64_t size = 0;
	};
	ImageMemo g_image;

	// The prefix must be given in lower case, since only s is lowered.
	bool startsWithNoCase(const std::string& s, const char* prefix)
	{
		const size_t n = std::char_traits<char>::length(prefix);
		return s.size() >= n && TextUtil::ToLowerAscii(s.substr(0, n)) == prefix;
	}

	// A normalised guest path stays inside the root only when it is relative
	// and has no ".." component.
	bool staysInside(const std::string& normalised)
	{
		if (normalised.empty() || normalised.front() == '/')
			return false;
		const fs::path p(normalised);
		if (p.has_root_path())
			return false;
		for (const fs::path& part : p)
			if (part == "..")
				return false;
		return true;
	}

	// The host file must resolve, links followed, below the root.
	bool resolvesInside(const fs::path& root, const fs::path& file)
	{
		std::error_code ec;
		const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
		if (ec)
			return false;
		const fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
		if (ec)
			return false;
		// Comparing component by component keeps a root of /cd from matching /cd2/file, as a text
		// prefix would.
		auto ri = r.begin();
		auto fi = f.begin();
		for (; ri != r.end(); ++ri, ++fi)
		{
			if (ri->empty())
				continue;
			if (fi == f.end() || *ri != *fi)
				return false;
		}
		return true;
	}

	bool isRegularFile(const fs::path& p)
	{
		std::error_code ec;
		return fs::is_regular_file(p, ec);
	}

	// Follows relative one component at a time, taking the exact spelling if it exists and
	// otherwise the first directory entry equal but for case. It never goes back to try a second
	// match. out is written only on success.
	bool findLooseCdFileNoCase(const fs::path& root, const fs::path& relative, fs::path& out)
	{
		fs::path cur = root;
		for (const fs::path& c : relative)
		{
			if (c.empty() || c == "/" || c == relative.root_name())
				continue;
			std::error_code ec;
			fs::path cand = cur / c;
			if (fs::exists(cand, ec) && !ec)
			{
				cur = cand;
				continue;
			}
			const std::string want = TextUtil::ToLowerAscii(c.string());
			fs::directory_iterator it(cur, ec);
			if (ec)
				return false;
			bool found = false;
			for (; it != fs::directory_iterator(); it.increment(ec))
			{
				if (ec)
					return false;
				if (TextUtil::ToLowerAscii(it->path().filename().string()) == want)
				{
					cur = it->path();
					found = true;
					break;
				}
			}
			if (ec || !found)
				return false;
		}
		if (!isRegularFile(cur))
			return false;
		out = cur;
		return true;
	}

	fs::path relativeToCdRoot(const fs::path& path, const fs::path& base)
	{
		return path.lexically_relative(base);
	}

	// Scans the tree once per root. built is set before the scan, so a missing root or a scan cut
	// short leaves an empty or partial index that stays in use, and files added later are not
	// seen.
	void buildLooseCdIndex(const fs::path& root)
	{
		if (g_index.built && g_index.root == root)
			return;
		g_index.byName.clear();
		g_index.byPath.clear();
		g_index.root = root;
		g_index.built = true;
		std::error_code ec;
		if (!fs::exists(root, ec))
			return;
		// Both sides are made canonical before the relative path is taken, because
		// lexically_relative compares text only and knows nothing of links.
		const fs::path rootForm = fs::weakly_canonical(root, ec);
		const bool haveRootForm = !ec;
		fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
		if (ec)
			return;
		// A failing step ends the scan: the files seen so far stay indexed.
		for (; it != fs::recursive_directory_iterator(); it.increment(ec))
		{
			if (ec)
				return;
			std::error_code sec;
			if (!it->is_regular_file(sec) || sec)
				continue;
			g_index.byName.emplace(TextUtil::ToLowerAscii(it->path().filename().string()), it->path());
			std::error_code cec;
			const fs::path form = fs::weakly_canonical(it->path(), cec);
			if (!haveRootForm || cec)
				continue;
			const fs::path rel = relativeToCdRoot(form, rootForm);
			// cdLoosePathKeyFromRelative throws for such a path, which would end the whole scan.
			if (rel.empty() || normalizeCdPath(rel.generic_string()).empty())
				continue;
			g_index.byPath.emplace(cdLoosePathKeyFromRelative(rel), it->path());
		}
	}

	bool readFileBytes(const fs::path& path, uint64_t offset, uint8_t* destination, uint64_t byteCount)
	{
		if (!destination)
		{
			cdLastError = -1;
			return false;
		}
		if (byteCount == 0)
		{
			cdLastError = 0;
			return true;
		}
		// Open and position first: a file that cannot be read leaves the
		// destination untouched.
		std::ifstream in(path, std::ios::binary);
		if (!in)
		{
			cdLastError = -1;
			return false;
		}
		in.seekg(static_cast<std::streamoff>(offset));
		if (!in)
		{
			cdLastError = -1;
			return false;
		}
		// Whatever the file cannot supply stays zero, and a short read still succeeds: reading two
		// sectors of a 3000-byte file gives 3000 bytes and 1096 zeros.
		std::fill(destination, destination + byteCount, uint8_t{0});
		in.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(byteCount));
		cdLastError = 0;
		return true;
	}
} // namespace

// Cuts only a semicolon followed by nothing but digits: "A.BIN;1" becomes "A.BIN", while "A.BIN;"
// and "A;x" stay as they are.
std::string stripCdVersionSuffix(const std::string& name)
{
	const size_t semi = name.find(';');
	if (semi == std::string::npos || semi + 1 >= name.size())
		return name;
	for (size_t i = semi + 1; i < name.size(); ++i)
		if (!std::isdigit(static_cast<unsigned char>(name[i])))
			return name;
	return name.substr(0, semi);
}

// Makes a relative path with forward slashes and keeps its case: "cdrom0:\DATA\A.BIN;1" becomes
// "DATA/A.BIN". The version goes last, so that trailing spaces cannot hide it.
std::string normalizeCdPath(const std::string& path)
{
	std::string s = path;
	std::replace(s.begin(), s.end(), '\\', '/');
	if (startsWithNoCase(s, "cdrom0:"))
		s.erase(0, 7);
	else if (startsWithNoCase(s, "cdrom:"))
		s.erase(0, 6);
	size_t lead = 0;
	while (lead < s.size() && s[lead] == '/')
		++lead;
	s.erase(0, lead);
	size_t b = 0;
	while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b])))
		++b;
	size_t e = s.size();
	while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
		--e;
	s = s.substr(b, e - b);
	return stripCdVersionSuffix(s);
}

// Also drops leading zeros from each run of digits, so "FILE007.BIN;1" and "file7.bin" share the
// key "file7.bin".
std::string looseNameKey(const std::string& name)
{
	std::string s = name;
	std::replace(s.begin(), s.end(), '\\', '/');
	s = TextUtil::ToLowerAscii(stripCdVersionSuffix(s));
	std::string out;
	for (size_t i = 0; i < s.size();)
	{
		if (!std::isdigit(static_cast<unsigned char>(s[i])))
		{
			out += s[i++];
			continue;
		}
		size_t j = i;
		while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
			++j;
		size_t k = i;
		// Stops before the last digit, so "000" becomes "0" and not nothing.
		while (k + 1 < j && s[k] == '0')
			++k;
		out.append(s, k, j - k);
		i = j;
	}
	return out;
}

// Folders are only lower-cased; the zero rule applies to the file name alone: "Data01/F01.bin"
// gives "data01/f1.bin".
std::string cdLoosePathKeyFromRelative(const fs::path& relative)
{
	const std::string s = normalizeCdPath(relative.generic_string());
	if (s.empty())
		throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
	const size_t slash = s.find_last_of('/');
	std::string dir = slash == std::string::npos ? std::string() : s.substr(0, slash);
	while (!dir.empty() && dir.back() == '/')
		dir.pop_back();
	const std::string name = looseNameKey(slash == std::string::npos ? s : s.substr(slash + 1));
	return dir.empty() ? name : TextUtil::ToLowerAscii(dir) + "/" + name;
}

fs::path cdLooseRoot()
{
	const RuntimePaths& p = runtimePaths();
	if (!p.cdRoot.empty())
		return p.cdRoot;
	std::error_code ec;
	const fs::path cwd = fs::current_path(ec);
	return ec ? fs::path(".") : cwd.lexically_normal();
}

// Appending an absolute path would replace the root, so lookupLooseCdFile runs staysInside first.
fs::path cdHostPathFor(const std::string& guestPath)
{
	const std::string n = normalizeCdPath(guestPath);
	fs::path p = cdLooseRoot();
	if (!n.empty())
		p /= n;
	return p.lexically_normal();
}

// Tries ever looser matches: the table, the exact host path, a walk ignoring case, the bare name
// anywhere below the root, and last the key without leading zeros.
bool lookupLooseCdFile(const std::string& guestPath, LooseCdFile& out)
{
	const std::string normalised = normalizeCdPath(guestPath);
	const std::string key = TextUtil::ToLowerAscii(normalised);
	if (key.empty())
	{
		cdLastError = -1;
		return false;
	}
	if (auto it = g_looseFiles.find(key); it != g_looseFiles.end())
	{
		out = it->second;
		cdLastError = 0;
		return true;
	}
	// Set ahead, so that each failing return below reports the error.
	cdLastError = -1;
	if (!staysInside(normalised))
		return false;
	const fs::path root = cdLooseRoot();
	fs::path h;
	try
	{
		const fs::path direct = cdHostPathFor(guestPath);
		if (isRegularFile(direct))
			h = direct;
		else if (!findLooseCdFileNoCase(root, fs::path(normalised), h))
		{
			buildLooseCdIndex(root);
			const size_t slash = normalised.find_last_of('/');
			const std::string name = TextUtil::ToLowerAscii(slash == std::string::npos ? normalised : normalised.substr(slash + 1));
			if (auto n = g_index.byName.find(name); n != g_index.byName.end())
				h = n->second;
			else if (auto k = g_index.byPath.find(cdLoosePathKeyFromRelative(fs::path(normalised)));
					 k != g_index.byPath.end())
				h = k->second;
			else
				return false;
		}
	}
	catch (const std::exception&)
	{
		// A folder that loops or vanishes mid-walk: not found.
		return false;
	}
	// A path without ".." can still leave the root through a link, so the file found is checked
	// too.
	if (!resolvesInside(root, h))
		return false;
	std::error_code ec;
	const uint64_t size = fs::file_size(h, ec);
	if (ec)
		return false;
	LooseCdFile f;
	f.hostPath = h;
	f.size = size >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
	f.firstLbn = g_nextLooseLbn;
	// Rounds up, from the full 64-bit size: 2049 bytes take two sectors, and an empty file takes
	// one so that it still owns a number.
	f.sectorCount = static_cast<uint32_t>(std::max<uint64_t>(1, (size + kCdSectorBytes - 1) / kCdSectorBytes));
	// One unused number separates neighbours: a two-sector file at 0x100000 puts the next at
	// 0x100003.
	g_nextLooseLbn = f.firstLbn + f.sectorCount + 1;
	auto [it, inserted] = g_looseFiles.emplace(key, f);
	g_byLbn.push_back(&it->second);
	out = f;
	cdLastError = 0;
	return true;
}

const LooseCdFile* looseCdFileForLbn(uint32_t lbn)
{
	for (const LooseCdFile* f : g_byLbn)
		if (lbn >= f->firstLbn && uint64_t(lbn) < uint64_t(f->firstLbn) + f->sectorCount)
			return f;
	return nullptr;
}

bool discImageSectorCount(uint64_t& out)
{
	const fs::path& image = runtimePaths().cdImage;
	if (image.empty())
		return false;
	if (!g_image.valid || g_image.path != image)
	{
		std::error_code ec;
		const uint64_t size = fs::file_size(image, ec);
		g_image.path = image;
		g_image.valid = !ec;
		g_image.size = ec ? 0 : size;
	}
	if (!g_image.valid)
		return false;
	// A partial sector at the image's end is not counted.
	out = g_image.size / kCdSectorBytes;
	return true;
}

bool isCdLbnReadable(uint32_t lbn)
{
	if (looseCdFileForLbn(lbn))
		return true;
	uint64_t n = 0;
	return discImageSectorCount(n) && lbn < n;
}

// A zero count asks about lbn alone. The file owning the first sector must hold the whole range;
// nothing carries on into the image. The 64-bit end cannot wrap.
bool isCdRangeReadable(uint32_t lbn, uint32_t count)
{
	if (count == 0)
		return isCdLbnReadable(lbn);
	const uint64_t end = uint64_t(lbn) + count;
	if (const LooseCdFile* f = looseCdFileForLbn(lbn))
		return end <= uint64_t(f->firstLbn) + f->sectorCount;
	uint64_t n = 0;
	return discImageSectorCount(n) && end <= n;
}

// byteCount sets how much is read; sectorCount serves only the image's range check and the
// warning.
bool readCdSectors(uint32_t lbn, uint32_t sectorCount, uint8_t* destination, uint64_t byteCount)
{
	if (const LooseCdFile* f = looseCdFileForLbn(lbn))
		return readFileBytes(f->hostPath, uint64_t(lbn - f->firstLbn) * kCdSectorBytes, destination, byteCount);
	const fs::path& image = runtimePaths().cdImage;
	if (image.empty())
	{
		Log::WarningPrintf("hvkCdRead unresolved LBN 0x%x sectors=%u (no mapped file and no configured CD image)\n",
			lbn, sectorCount);
		cdLastError = -1;
		return false;
	}
	uint64_t n = 0;
	if ((discImageSectorCount(n) && !(lbn < n && uint64_t(lbn) + sectorCount <= n)) || !destination)
	{
		cdLastError = -1;
		return false;
	}
	return readFileBytes(image, uint64_t(lbn) * kCdSectorBytes, destination, byteCount);
}

// g_byLbn points into g_looseFiles, so the two must be emptied together.
void resetCdDiscForTesting()
{
	g_looseFiles.clear();
	g_byLbn.clear();
	g_nextLooseLbn = kCdFirstLooseLbn;
	g_index = LooseIndex{};
	g_image = ImageMemo{};
	cdLastError = 0;
	cdReadLbn = 0;
	cdEndLbn = kCdNoEnd;
}
