// Guest stdio handlers, their handle table and the translation of guest
// paths into the runtime's host folders.

#include "runtime/sdk/GuestStdio.h"

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/iop/GuestPath.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/devices/McCard.h"
#include "runtime/devices/SaveStaging.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "common/Log.h"
#include "common/LogRepeats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

using namespace kw2_stubs;
namespace fs = std::filesystem;

namespace
{
// One open guest file. The table entry owns the stream: whoever takes the entry out must close it
// through closeGuestStdioFile, or a staged save never reaches its file.
struct GuestStdioFile
{
	std::FILE* stream = nullptr;
	// For a staged file, the path that the staging copy replaces.
	std::string hostPath;
	// Set when the stream writes a staging copy that replaces the file at close.
	fs::path stagingPath;
};

// Closes a guest file: a staged one takes its file's place, whole, or (a
// save left unfinished at shutdown) leaves the old file.
bool closeGuestStdioFile(const GuestStdioFile& file, OpenSaveEnd end = OpenSaveEnd::Commit)
{
	if (!file.stagingPath.empty())
		return endStagedFile(file.stream, file.stagingPath, file.hostPath, end);
	// fclose writes out what is still buffered, so a failure here can mean lost data and is passed
	// on.
	return std::fclose(file.stream) == 0;
}

// The handles of the guest's stdio calls. The mutex covers both the map and nextHandle; it is held
// for lookups and changes, not while a stream is read, written or closed.
struct GuestStdioTable
{
	std::mutex mutex;
	// Starts at 1 because 0 is fopen's failure result.
	uint32_t nextHandle = 1;
	std::unordered_map<uint32_t, GuestStdioFile> files;
};

GuestStdioTable& stdioTable()
{
	static GuestStdioTable table;
	return table;
}

constexpr uint32_t kGuestPathMax = 1024;
constexpr uint32_t kGuestModeMax = 16;

void logBoth(const std::string& text)
{
	// Written as they come (the handle's line follows the path's), not as log lines.
	std::fputs(text.c_str(), stdout);
	qvLogRuntimeMessage(text);
}

uint32_t word(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

// A guest may loop on a failing call: its repeats go out once a second.
Log::RepeatedLines& errorLines()
{
	static Log::RepeatedLines lines;
	return lines;
}

// One error line (without its newline), or its count when it repeats.
template <typename... Args>
void stdioError(const char* format, Args... args)
{
	const int length = std::snprintf(nullptr, 0, format, args...);
	std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
	// The extra byte is the terminator, which lands on the string's own.
	std::snprintf(line.data(), line.size() + 1, format, args...);
	const Log::RepeatedLines::Take take = errorLines().Next(line);
	// The note on the error before goes out first, so that its count follows the line it belongs
	// to.
	if (take.heldBefore)
		Log::ErrorPrintf("(the error before came%s)\n", Log::RepeatNote(take.heldBefore).c_str());
	if (take.write)
		Log::ErrorPrintf("%s%s\n", line.c_str(), Log::RepeatNote(take.held).c_str());
}

void badTransfer(const char* name, uint32_t buffer, bool pointerValid, uint32_t handle, bool fileValid, uint32_t size,
	uint32_t count)
{
	stdioError("%s error: Invalid arguments. Ptr: 0x%x (host ptr valid: %d), Handle: 0x%x (file valid: %d), Size: %u, Count: %u",
		name, buffer, pointerValid ? 1 : 0, handle, fileValid ? 1 : 0, size, count);
}

// fread and fwrite move whole elements, and only as many as fit between the
// buffer and the end of its guest region.
template <typename Transfer>
void transfer(const char* name, bool write, uint8_t* rdram, R5900Context* ctx, Transfer move)
{
	const uint32_t buffer = word(ctx, GPR_A0);
	const uint32_t size = word(ctx, GPR_A1);
	const uint32_t count = word(ctx, GPR_A2);
	const uint32_t handle = word(ctx, GPR_A3);
	uint32_t room = 0;
	uint8_t* pointer = guestHostPtr(rdram, buffer, &room);
	std::FILE* file = lookupGuestFile(handle);
	// A zero size or count is turned away together with bad pointers and handles, which also keeps
	// the divisions below from dividing by zero.
	if (!pointer || !file || size == 0 || count == 0)
	{
		badTransfer(name, buffer, pointer != nullptr, handle, file != nullptr, size, count);
		ctx->setResult(0);
		return;
	}
	// Writes to a card file stop at whole elements within the card's capacity.
	const uint64_t capacityRoom = write ? stagedWriteRoom(file) : kNoCapacity;
	// The smallest of three element counts. With 100 bytes left in the region, size 16 and count
	// 10, the room allows 100 / 16 = 6, so 6 elements move and the guest sees a short count. The
	// result never exceeds `count`, so the cast back to 32 bits loses nothing.
	const auto fitting = static_cast<uint32_t>(std::min<uint64_t>({count, room / size, capacityRoom / size}));
	ctx->setResult(static_cast<int32_t>(fitting ? move(pointer, size, fitting, file) : 0));
}
} // namespace

std::FILE* kw2_stubs::lookupGuestFile(uint32_t handle)
{
	// 0 is never a key in the table, as fopen steps over it.
	if (handle == 0)
		return nullptr;
	auto& table = stdioTable();
	std::lock_guard<std::mutex> lock(table.mutex);
	auto it = table.files.find(handle);
	return it == table.files.end() ? nullptr : it->second.stream;
}

void kw2_stubs::resetGuestStdioReportsForTesting() { errorLines().Reset(); }

// Any value will do, 0 or a handle in use included: fopen looks on from there for a free one.
void kw2_stubs::setNextGuestFileHandle(uint32_t handle)
{
	auto& table = stdioTable();
	std::lock_guard<std::mutex> lock(table.mutex);
	table.nextHandle = handle;
}

size_t kw2_stubs::closeAllGuestFiles(OpenSaveEnd end)
{
	std::unordered_map<uint32_t, GuestStdioFile> open;
	{
		auto& table = stdioTable();
		std::lock_guard<std::mutex> lock(table.mutex);
		// The map is emptied under the lock and the files are closed after its release. From here
		// on the old handles are unknown to other guest calls, and slow closes do not hold those
		// calls up.
		open.swap(table.files);
	}
	for (const auto& [handle, file] : open)
	{
		// A failed close is logged, except for a staged file that is ended in another way than by
		// a commit.
		if (!closeGuestStdioFile(file, end) && (file.stagingPath.empty() || end == OpenSaveEnd::Commit))
			Log::ErrorPrintf("kw2_stub: guest file handle 0x%x could not be written out: %s\n", handle,
				std::strerror(errno));
	}
	// Counts the files that were open, those whose close failed included.
	return open.size();
}

GuestDeviceRoots kw2_stubs::currentGuestDeviceRoots()
{
	const RuntimePaths& paths = runtimePaths();
	return {paths.hostRoot, paths.cdRoot, paths.memoryCardRoot};
}

// r, w or a comes first, then +, b and t in any order, each at most once, which makes four
// characters at the most. rb+ and r+b pass; rw, r++ and an empty mode do not.
bool kw2_stubs::isPlainFileMode(std::string_view mode)
{
	if (mode.empty() || mode.size() > 4 || !std::strchr("rwa", mode[0]))
		return false;
	for (size_t i = 1; i < mode.size(); i++)
	{
		// The second test looks for the same letter further on, which is how r++ fails.
		if (!std::strchr("+bt", mode[i]) || mode.find(mode[i], i + 1) != std::string_view::npos)
			return false;
	}
	return true;
}

bool kw2_stubs::translateGuestStdioPath(std::string_view guestPath, const GuestDeviceRoots& roots, fs::path& out,
	bool* onDisc)
{
	// The one checked translation every opener of guest files uses.
	if (onDisc)
		*onDisc = false;
	if (!kw2x::iop::translateGuestPathToHost(guestPath, {roots.hostFolder, roots.discFolder, roots.memoryCardFolder}, out))
		return false;
	// Set only once the path has translated, so a refused path reports false.
	if (onDisc)
		*onDisc = kw2x::iop::parseGuestPath(guestPath).deviceClass == kw2x::iop::GuestDeviceClass::Cdrom;
	return true;
}

void kw2_stubs::fopen(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t pathAddress = word(ctx, GPR_A0);
	const uint32_t modeAddress = word(ctx, GPR_A1);
	// Checked apart from the read, since an empty string from readGuestString would not tell a bad
	// address from an empty name.
	const bool pathValid = guestHostPtr(rdram, pathAddress) != nullptr;
	const bool modeValid = guestHostPtr(rdram, modeAddress) != nullptr;
	if (!pathValid || !modeValid)
	{
		stdioError("fopen error: Invalid address provided for path or mode. Path: 0x%x (host ptr valid: %d), Mode: 0x%x (host ptr valid: %d)",
			pathAddress, pathValid ? 1 : 0, modeAddress, modeValid ? 1 : 0);
		ctx->setResult(0);
		return;
	}
	const std::string path = readGuestString(rdram, runtime, pathAddress, kGuestPathMax);
	const std::string mode = readGuestString(rdram, runtime, modeAddress, kGuestModeMax);
	logBoth("kw2_stub fopen: path='" + path + "', mode='" + mode + "'\n");

	fs::path hostPath, stagingPath;
	// Each refusal below leaves `file` null and its reason in `error`, and a single exit reports
	// them.
	std::FILE* file = nullptr;
	std::string error;
	bool onDisc = false;
	// The order matters: the mode is known to be well formed and not empty before mode[0] is
	// looked at, and no stale copy is removed and no file opened here until the checks have
	// passed.
	if (!translateGuestStdioPath(path, currentGuestDeviceRoots(), hostPath, &onDisc))
		error = "the path does not name a file in the host folders";
	else if (!isPlainFileMode(mode))
		error = "unsupported mode";
	else if (const auto parsed = kw2x::iop::parseGuestPath(path);
			 parsed.deviceClass == kw2x::iop::GuestDeviceClass::MemoryCard && !mcPathFitsTheCard(parsed.path))
		error = "the name does not fit a memory card's directory";
	else if (onDisc && (mode[0] != 'r' || mode.find('+') != std::string::npos))
		error = "the disc is read-only";
	else
	{
		// The card's and the host folder's files are saves: written in a
		// staging copy, and what a killed run left beside them goes.
		const bool writes = mode[0] != 'r' || mode.find('+') != std::string::npos;
		// Done for opens that only read as well.
		if (!onDisc)
			removeStaleStagingCopies(hostPath);
		const uint64_t capacity =
			kw2x::iop::parseGuestPath(path).deviceClass == kw2x::iop::GuestDeviceClass::MemoryCard ? kMcCardCapacity
																								  : kNoCapacity;
		// w, a and modes with + go to a staging copy. A direct open leaves stagingPath empty, and
		// that is how closeGuestStdioFile tells the two apart.
		file = writes && !onDisc ? openStagedFile(hostPath, mode.c_str(), stagingPath, capacity)
								 : openRegularFile(hostPath, mode.c_str(), capacity);
		// Copied at once, before another call can change errno.
		if (!file)
			error = std::strerror(errno);
	}
	if (!file)
	{
		stdioError("kw2_stub fopen error: Failed to open '%s' with mode '%s'. Error: %s", path.c_str(), mode.c_str(),
			error.c_str());
		ctx->setResult(0);
		return;
	}

	auto& table = stdioTable();
	std::lock_guard<std::mutex> lock(table.mutex);
	uint32_t handle = table.nextHandle;
	// Looks for a free handle. nextHandle moves past each one tried, from 0xffffffff on to 1, so a
	// handle that was just closed is not given out again at once.
	for (;;)
	{
		table.nextHandle = handle == 0xffffffffu ? 1 : handle + 1;
		if (handle != 0 && table.files.count(handle) == 0)
			break;
		handle = table.nextHandle;
	}
	table.files[handle] = GuestStdioFile{file, hostPath.string(), stagingPath};
	char line[32];
	std::snprintf(line, sizeof(line), "  -> handle=0x%x\n", handle);
	logBoth(line);
	ctx->setResult(static_cast<int32_t>(handle));
}

void kw2_stubs::fclose(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t handle = word(ctx, GPR_A0);
	// Closing handle 0 counts as success and does nothing.
	if (handle == 0)
	{
		ctx->setResult(0);
		return;
	}
	GuestStdioFile file;
	{
		auto& table = stdioTable();
		std::lock_guard<std::mutex> lock(table.mutex);
		auto it = table.files.find(handle);
		if (it != table.files.end())
		{
			// Taken out of the table before the close, so the handle is dead even when the close
			// fails, and a second fclose on it gets -1 instead of closing the stream twice.
			file = std::move(it->second);
			table.files.erase(it);
		}
	}
	if (!file.stream)
	{
		stdioError("kw2_stub fclose error: Invalid file handle 0x%x", handle);
		ctx->setResult(-1);
		return;
	}
	// No end is given, so the default commits: a staged save replaces its file here.
	ctx->setResult(closeGuestStdioFile(file) ? 0 : EOF);
}

void kw2_stubs::fflush(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t handle = word(ctx, GPR_A0);
	if (handle == 0)
	{
		// A null stream makes the host flush all its open output streams, not just the guest's.
		ctx->setResult(std::fflush(nullptr));
		return;
	}
	std::FILE* file = lookupGuestFile(handle);
	if (!file)
	{
		stdioError("fflush error: Invalid file handle 0x%x", handle);
		ctx->setResult(-1);
		return;
	}
	ctx->setResult(std::fflush(file));
}

void kw2_stubs::fread(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	transfer("fread", false, rdram, ctx,
		[](uint8_t* p, uint32_t size, uint32_t count, std::FILE* f) { return std::fread(p, size, count, f); });
}

void kw2_stubs::fwrite(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	transfer("fwrite", true, rdram, ctx, [](uint8_t* p, uint32_t size, uint32_t count, std::FILE* f) {
		// Comes before the bytes go out, and only when at least one element will be written:
		// transfer skips the move when nothing fits.
		noteStagedWrite(f);
		return std::fwrite(p, size, count, f);
	});
}

void kw2_stubs::fseek(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t handle = word(ctx, GPR_A0);
	// Signed, so that the guest can seek backwards: 0xFFFFFFF0 is -16.
	const auto offset = static_cast<int32_t>(word(ctx, GPR_A1));
	const uint32_t whence = word(ctx, GPR_A2);
	std::FILE* file = lookupGuestFile(handle);
	if (!file)
	{
		stdioError("fseek error: Invalid file handle 0x%x", handle);
		ctx->setResult(-1);
		return;
	}
	// Must come before the table below is indexed. The value is unsigned, so a negative whence is
	// refused too.
	if (whence > 2)
	{
		stdioError("fseek error: Invalid whence value: %u", whence);
		ctx->setResult(-1);
		return;
	}
	// The guest's 0, 1 and 2 are mapped by name, as C does not fix the values of the host's
	// constants.
	constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
	ctx->setResult(std::fseek(file, offset, kWhence[whence]) == 0 ? 0 : -1);
}

void kw2_stubs::ftell(uint8_t*, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t handle = word(ctx, GPR_A0);
	std::FILE* file = lookupGuestFile(handle);
	if (!file)
	{
		stdioError("ftell error: Invalid file handle 0x%x", handle);
		ctx->setResult(-1);
		return;
	}
	const long position = std::ftell(file);
	ctx->setResult(position < 0 ? -1 : static_cast<int32_t>(position));
}

// Works on the descriptors of the runtime's fioFiles, not on the handle table used by the calls
// above, so a handle from fopen is not valid here by virtue of that table.
void kw2_syscalls::fioWrite(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const auto fd = static_cast<int32_t>(word(ctx, GPR_A0));
	const uint32_t buffer = word(ctx, GPR_A1);
	const uint32_t count = word(ctx, GPR_A2);
	// The file calls' own checked map, as fioRead uses: the empty segments
	// are no buffer.
	uint32_t room = 0;
	const uint8_t* pointer = kw2x::sif::eeHostPtr(rdram, buffer, &room);
	if (!rdram || !pointer || !runtime)
	{
		ctx->setResult(-1);
		return;
	}
	// Comes after the pointer check, so an empty write from a bad buffer still gives -1.
	if (count == 0)
	{
		ctx->setResult(0);
		return;
	}
	// Goes no further than the end of the buffer's region: count 0x100 with room 0x40 asks for
	// 0x40 bytes, and the guest gets the short count.
	const int32_t written = runtime->fioFiles.write(fd, pointer, std::min(count, room));
	ctx->setResult(written < 0 ? -1 : written);
}
