/*
 * Maps each card port to a host folder and keeps the open files, current directories and pending
 * result in one table. A guest path is first made absolute by resolveMcPath, then turned into a
 * host path by cardHostPath, which answers an empty path for anything that leads out of the
 * folder. Opened streams get a handle in the table and leave it through the close functions, where
 * staged copies are put in place or dropped. Requests from the IOP run the same card handlers as
 * the game and pick up their result from a thread-local value.
 */
#include "runtime/devices/McCard.h"
#include "common/TextUtil.h"

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	McHandleTable g_table;

	// Both kinds of slash separate, and empty parts vanish: "//A/b/" gives "A" and "b", and "/"
	// gives nothing.
	std::vector<std::string> components(const std::string& path)
	{
		std::vector<std::string> out;
		std::string cur;
		for (char c : path)
		{
			if (c == '/' || c == '\\')
			{
				if (!cur.empty())
					out.push_back(cur);
				cur.clear();
			}
			else
				cur += c;
		}
		if (!cur.empty())
			out.push_back(cur);
		return out;
	}
} // namespace

McHandleTable& mcHandleTable() { return g_table; }

fs::path mcPortFolder(int port)
{
	fs::path root = runtimePaths().memoryCardRoot;
	if (root.empty())
	{
		std::error_code ec;
		const fs::path cwd = fs::current_path(ec);
		root = ec ? fs::path("mc0") : cwd / "mc0";
	}
	root = root.lexically_normal();
	if (port < 1)
		return root;
	// Other ports sit beside the first card: "x/mc0" gives "x/mc1" and "x/saves" gives
	// "x/saves_slot1". A root ending in a slash has no last name, so the folder goes inside it.
	const std::string last = root.filename().string();
	fs::path out;
	if (TextUtil::ToLowerAscii(last) == "mc0")
		out = root.parent_path() / "mc1";
	else if (!last.empty())
		out = root.parent_path() / (last + "_slot" + std::to_string(port));
	else
		out = root / "mc1";
	return out.lexically_normal();
}

std::string resolveMcPath(int port, const std::string& path)
{
	std::string p = path;
	std::replace(p.begin(), p.end(), '\\', '/');
	const std::string head = TextUtil::ToLowerAscii(p.substr(0, 4));
	// The device prefix is only removed; the port argument alone decides the card.
	if (head == "mc0:" || head == "mc1:")
		p.erase(0, 4);
	std::vector<std::string> parts;
	// A path without a leading slash starts from the port's current directory: in "/A", "../B/./c"
	// becomes "/B/c". Going up from the root stays at the root.
	if (p.empty() || p[0] != '/')
		if (port == 0 || port == 1)
			parts = components(g_table.ports[port].currentDir);
	for (const std::string& c : components(p))
	{
		if (c == ".")
			continue;
		if (c == "..")
		{
			if (!parts.empty())
				parts.pop_back();
			continue;
		}
		parts.push_back(c);
	}
	std::string out;
	for (const std::string& c : parts)
		out += "/" + c;
	return out.empty() ? "/" : out;
}

bool mcPathFitsTheCard(const std::string& cardPath)
{
	// A directory entry holds a name of at most 31 bytes and its NUL; control
	// characters are no part of a name the card lists.
	for (const std::string& c : components(cardPath))
	{
		if (c.size() > kMcNameMax)
			return false;
		// The cast matters: where char is signed, bytes from 0x80 up would be negative and be
		// refused as control characters.
		for (const char ch : c)
			if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
				return false;
	}
	return true;
}

fs::path cardHostPath(int port, const std::string& cardPath)
{
	fs::path p = mcPortFolder(port);
	if (cardPath == "/")
		return p;
	// Each component is a plain name, and no link on the way may lead out of
	// the folder or nowhere: an empty path, which names nothing, otherwise.
	const fs::path folder = p;
	for (const std::string& c : components(cardPath))
		p /= fs::path(c).filename();
	p = p.lexically_normal();
	if (!kw2x::iop::staysBeneathRoot(folder, p))
		return {};
	return p;
}

void ensureCardFolder(int port)
{
	const fs::path folder = mcPortFolder(port);
	std::error_code ec;
	// Must be asked before the folder is made. A folder that already held other files gets no
	// marker, so it does not count as owned.
	const bool existed = fs::exists(folder, ec);
	fs::create_directories(folder, ec);
	if (ec)
		return;
	const bool empty = !existed || fs::is_empty(folder, ec);
	if (!ec && empty)
		if (FILE* f = std::fopen((folder / kMcFolderMarker).c_str(), "wb"))
			std::fclose(f);
}

void openCardFolder(int port)
{
	ensureCardFolder(port);
	removeStaleStagingCopiesBelow(mcPortFolder(port));
}

bool isOwnedCardFolder(int port)
{
	std::error_code ec;
	const fs::path folder = mcPortFolder(port);
	if (!fs::exists(folder, ec))
		return true;
	return fs::exists(folder / kMcFolderMarker, ec) || fs::is_empty(folder, ec);
}

int32_t allocateCardHandle(FILE* stream, int port, const fs::path& hostPath, const fs::path& shadowPath)
{
	// A null stream answers -5, a full table or no free number -7. The stream becomes the table's
	// only on success.
	if (!stream)
		return -5;
	if (static_cast<int32_t>(g_table.files.size()) >= kMcMaxOpenFiles)
		return -7;
	for (int i = 0; i < 65536; ++i)
	{
		// Numbers count upwards and skip those in use, so a handle just closed is not given out
		// again at once.
		int32_t h = std::max(g_table.nextHandle, 1);
		g_table.nextHandle = h + 1;
		if (!g_table.files.count(h))
		{
			g_table.files.emplace(h, McOpenFile{stream, port, hostPath, shadowPath});
			return h;
		}
	}
	return -7;
}

bool closeCardFile(const McOpenFile& file, OpenSaveEnd end)
{
	// No copy means the stream is on the file itself, and closing it is enough.
	if (file.shadowPath.empty())
		return std::fclose(file.file) == 0;
	return endStagedFile(file.file, file.shadowPath, file.hostPath, end);
}

void closePortHandles(int port)
{
	// Takes no lock, unlike closeAllCardHandles. Erasing hands back the next entry, so the walk
	// stays valid.
	for (auto it = g_table.files.begin(); it != g_table.files.end();)
	{
		if (it->second.port == port)
		{
			closeCardFile(it->second);
			it = g_table.files.erase(it);
		}
		else
			++it;
	}
}

void closeAllCardHandles(OpenSaveEnd end)
{
	std::lock_guard lock(g_table.mutex);
	// At exit too: a file's last bytes reach it whole or not at all.
	for (auto& [h, f] : g_table.files)
		closeCardFile(f, end);
	g_table.files.clear();
}

McStateSnapshot mcStateSnapshot()
{
	McStateSnapshot s;
	std::lock_guard lock(g_table.mutex);
	s.nextHandle = g_table.nextHandle;
	s.pendingCommand = g_table.pendingCommand;
	s.pendingResult = g_table.pendingResult;
	s.fileSelectCursor = g_table.fileSelectCursor.load();
	for (int p = 0; p < 2; ++p)
		s.ports[p] = {p, g_table.ports[p].currentDir, g_table.ports[p].formatted, mcPortFolder(p)};
	for (const auto& [h, f] : g_table.files)
		s.openFiles.push_back({h, f.port, f.hostPath});
	// The table has no fixed order, so sorting makes snapshots comparable.
	std::sort(s.openFiles.begin(), s.openFiles.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
	return s;
}

namespace
{
	// The result of the last card command this thread ran: the IOP's request
	// answers with its own command's result, whatever the game thread does.
	thread_local int32_t t_lastResult = 0;
} // namespace

void mcNoteThreadResult(int32_t result) { t_lastResult = result; }

R5900Context mcIopRequestContext(const uint32_t words[5])
{
	// The words land as a 32-bit load would put them: sign-extended.
	R5900Context ctx;
	ctx.reset();
	const uint32_t regs[5] = {GPR_A0, GPR_A1, GPR_A2, GPR_A3, GPR_T0};
	for (int i = 0; i < 5; ++i)
		ctx.setGprWord(regs[i], static_cast<int32_t>(words[i]));
	return ctx;
}

int32_t mcRunIopRequest(uint8_t* rdram, int operation, const uint32_t words[5])
{
	static constexpr RecompiledFunction handlers[15] = {kw2_stubs::hvkMcInit, kw2_stubs::hvkMcGetInfo,
		kw2_stubs::hvkMcOpen, kw2_stubs::hvkMcClose, kw2_stubs::hvkMcSeek, kw2_stubs::hvkMcRead, kw2_stubs::hvkMcWrite,
		kw2_stubs::hvkMcFlush, kw2_stubs::hvkMcChdir, kw2_stubs::hvkMcGetDir, kw2_stubs::hvkMcSetFileInfo,
		kw2_stubs::hvkMcDelete, kw2_stubs::hvkMcFormat, kw2_stubs::hvkMcUnformat, kw2_stubs::hvkMcMkdir};
	if (operation < 0 || operation >= 15)
		return -1;
	R5900Context ctx = mcIopRequestContext(words);
	// Handlers report through mcNoteThreadResult, because V0 may only say that the command was
	// accepted. Clearing first keeps an earlier request's result from being answered here.
	t_lastResult = 0;
	handlers[operation](rdram, &ctx, nullptr);
	return t_lastResult;
}

void resetMcStateForTesting()
{
	// Must come before the lock below: it takes the same mutex, which cannot be locked twice by
	// one thread.
	closeAllCardHandles();
	std::lock_guard lock(g_table.mutex);
	g_table.nextHandle = 1;
	g_table.ports[0] = g_table.ports[1] = McPortState{};
	g_table.pendingCommand = g_table.pendingResult = 0;
	g_table.pending = false;
	g_table.fileSelectCursor = 0;
	g_table.syncLines.Reset();
}
