// Card folder listings into the guest's table of 64-byte entries.

#include "runtime/FileSystemCalls.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "common/TextUtil.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/McCard.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

// Defined with the card state; it hands this thread's result to an IOP request.
void mcNoteThreadResult(int32_t result);

namespace
{
	struct Entry
	{
		std::string name;
		bool folder;
		uint32_t size;
		std::time_t time;
	};

	// One entry of the guest's directory table.
	struct McDirEntry
	{
		FioTime created;
		FioTime modified;
		uint32_t size = 0; // 0 for folders
		uint16_t attributes = 0;
		uint8_t zero[10] = {};
		char name[32] = {}; // NUL-padded, the last byte always 0
	};
	// Records are copied to the guest byte for byte. The size, attributes, zero bytes and name
	// take 4 + 2 + 10 + 32 = 48, leaving 16 for the two times.
	static_assert(sizeof(McDirEntry) == 64);
} // namespace

// '?' one byte, '*' any run; one backtrack point at the last '*'.
bool matchCardPattern(const std::string& pattern, const std::string& name)
{
	size_t p = 0, n = 0, star = std::string::npos, mark = 0;
	while (n < name.size())
	{
		if (p < pattern.size() && (pattern[p] == name[n] || pattern[p] == '?'))
		{
			++p;
			++n;
		}
		else if (p < pattern.size() && pattern[p] == '*')
		{
			// The star first stands for nothing; mark remembers where in the name its run began.
			star = p++;
			mark = n;
		}
		else if (star != std::string::npos)
		{
			// On a mismatch the last star takes one more character and matching restarts behind
			// it. For "A*C" against "ABCC" it takes "B", then "BC", and the final "C" ends the
			// match.
			p = star + 1;
			n = ++mark;
		}
		else
			return false;
	}
	// Stars left over match nothing, so "SAVE*" also fits "SAVE".
	while (p < pattern.size() && pattern[p] == '*')
		++p;
	return p == pattern.size();
}

namespace kw2_stubs
{
	void hvkMcGetDir(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t port = ctx->r[GPR_A0].u32[0], slot = ctx->r[GPR_A1].u32[0];
		const int32_t maximum = ctx->r[GPR_T0].s32[0];
		const uint32_t table = ctx->r[GPR_T1].u32[0];
		const std::string name = readGuestString(rdram, nullptr, ctx->r[GPR_A2].u32[0], 1024);
		McHandleTable& t = mcHandleTable();
		int32_t result = -4;
		{
			std::lock_guard lock(t.mutex);
			// A bad port or slot keeps -4; an unformatted card answers -2 before its folder is
			// touched.
			if (port <= 1 && slot == 0)
				result = t.ports[port].formatted ? 0 : -2;
			if (result == 0)
			{
				ensureCardFolder(static_cast<int>(port));
				// An empty name lists the port's current directory.
				const std::string cardPath = resolveMcPath(static_cast<int>(port), name.empty() ? "." : name);
				const bool isPattern = cardPath.find_first_of("*?") != std::string::npos;
				const std::string rel = cardPath.substr(1);
				const size_t slash = rel.find_last_of('/');
				const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
				const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
				std::string folder, pattern;
				std::error_code ec;
				// "/A/SAVE*" searches A for the pattern, "/A" lists all of A when it is a folder,
				// and "/A/x.bin" looks in A for that one name.
				if (isPattern)
				{
					folder = parent;
					pattern = last;
				}
				else if (fs::is_directory(cardHostPath(static_cast<int>(port), cardPath), ec))
				{
					folder = rel;
					pattern = "*";
				}
				else
				{
					folder = parent;
					pattern = last;
				}
				if (pattern.empty())
					pattern = "*";
				const fs::path host = cardHostPath(static_cast<int>(port), "/" + folder);
				// Also catches a path leading out of the card, for which cardHostPath answers an
				// empty path.
				if (!fs::is_directory(host, ec))
					result = -4;
				else
				{
					const std::time_t now = std::time(nullptr);
					std::vector<Entry> entries;
					// The dot entries come first and must fit the pattern too, so "SAVE*" leaves
					// them out. They count towards the maximum.
					for (const char* dot : {".", ".."})
						if (matchCardPattern(pattern, dot))
							entries.push_back({dot, true, 0, now});
					std::vector<fs::directory_entry> listed;
					for (fs::directory_iterator it(host, fs::directory_options::skip_permission_denied, ec), end;
						 !ec && it != end; it.increment(ec))
						listed.push_back(*it);
					// The host gives entries in no set order; sorting without regard to case keeps
					// listings steady.
					std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
						return TextUtil::ToLowerAscii(a.path().filename().string()) < TextUtil::ToLowerAscii(b.path().filename().string());
					});
					for (const fs::directory_entry& e : listed)
					{
						const std::string n = e.path().filename().string();
						if (n == kMcFolderMarker || n.find(kMcShadowMark) != std::string::npos || !matchCardPattern(pattern, n))
							continue;
						// Only what opens is listed: a name the card holds, on a
						// folder or a regular file no larger than the card.
						if (!mcPathFitsTheCard("/" + n))
							continue;
						std::error_code sec;
						// The status follows links, so a link to nothing fails the size query
						// below and is left out.
						const fs::file_status kind = fs::status(e.path(), sec);
						const bool dir = !sec && fs::is_directory(kind);
						uint32_t size = 0;
						if (!dir)
						{
							const uint64_t s = fs::file_size(e.path(), sec);
							if (sec || !fs::is_regular_file(kind) || s > kMcCardCapacity)
								continue;
							// Nothing is lost in the cast, since the size was just held to the
							// card's capacity.
							size = static_cast<uint32_t>(s);
						}
						std::error_code tec;
						const auto mtime = fs::last_write_time(e.path(), tec);
						const std::time_t when = tec ? now
													 : std::chrono::system_clock::to_time_t(
														   std::chrono::file_clock::to_sys(mtime));
						entries.push_back({n, dir, size, when});
					}
					// A negative maximum counts as 0. The result is the number of entries after
					// this cut, and a zero table address gets only that number.
					const size_t count = std::min<size_t>(entries.size(), static_cast<size_t>(std::max(maximum, 0)));
					result = static_cast<int32_t>(count);
					if (count > 0 && table != 0)
					{
						uint32_t room = 0;
						uint8_t* out = guestHostPtr(rdram, table, &room);
						// A table that does not fit the region it starts in is refused.
						if (!out || uint64_t(count) * sizeof(McDirEntry) > room)
							result = -5;
						else
							for (size_t i = 0; i < count; ++i)
							{
								McDirEntry rec;
								rec.created = rec.modified = FioTime::fromSeconds(entries[i].time);
								rec.size = entries[i].size;
								rec.attributes = entries[i].folder ? 0x80A3 : 0x8093;
								// At most 31 bytes are copied into a zeroed field, so the name
								// always ends in NUL.
								std::memcpy(rec.name, entries[i].name.data(), std::min(entries[i].name.size(), sizeof rec.name - 1));
								std::memcpy(out + sizeof rec * i, &rec, sizeof rec);
							}
					}
				}
			}
			// Set under the same lock as the listing, so command, result and pending flag change
			// together.
			t.pendingCommand = 13;
			t.pendingResult = result;
			t.pending = true;
			mcNoteThreadResult(result);
		}
		const std::string line = "[MC] GetDir port=" + std::to_string(port) + " '" + name +
								 "' maxent=" + std::to_string(maximum) + " -> result=" + std::to_string(result);
		Log::WriteLines(LOGLEVEL_INFO, line);
		qvLogRuntimeMessage(line);
		// V0 is 0 even when the listing failed; the real outcome is in pendingResult and the
		// thread's noted result.
		ctx->r[GPR_V0].s64[0] = 0;
		ctx->r[GPR_V0].u64[1] = 0;
	}
} // namespace kw2_stubs
