/*
 * Gives a writer a private copy of a file and swaps it in only at commit. openStagedFile resolves
 * links, creates a uniquely named copy beside the real file, fills it when the mode keeps old
 * contents, and registers it in one mutex-guarded table. The write room, the list of unfinished
 * saves and the sweeps, which skip registered paths, all work from that table. A stream has to end
 * through commitStagedFile or discardStagedFile, directly or by endStagedFile; a bare fclose would
 * leave its entries behind.
 */
#include "runtime/devices/SaveStaging.h"

#include "common/FileUtil.h"
#include "common/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
	// The copies open files write: a sweep never takes them.
	struct WriteState
	{
		uint64_t mark = 0;
		bool written = false;
		uint64_t capacity = kNoCapacity;
		bool append = false;
	};
	// paths holds a copy from its creation until its commit or discard is over, streams only while
	// its stream is open. The one mutex guards both and is not held across file I/O.
	struct LiveCopies
	{
		std::mutex mutex;
		std::set<std::string> paths;
		std::map<std::FILE*, WriteState> streams;
	};

	LiveCopies& liveCopies()
	{
		static LiveCopies live;
		return live;
	}

	void setLive(const fs::path& staging, bool live)
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		if (live)
			l.paths.insert(staging.string());
		else
			l.paths.erase(staging.string());
	}

	void forgetStream(std::FILE* stream)
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		l.streams.erase(stream);
	}

	bool isLive(const fs::path& staging)
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		return l.paths.count(staging.string()) != 0;
	}

	// The file a write replaces: the one behind a link, or the name itself.
	fs::path realTarget(const fs::path& target)
	{
		std::error_code ec;
		if (fs::is_symlink(fs::symlink_status(target, ec)))
		{
			const fs::path resolved = fs::canonical(target, ec);
			if (!ec)
				return resolved;
		}
		return target;
	}

	// A new copy's name: the process and a count make it one no other copy,
	// open or left behind, has; O_EXCL makes sure.
	int createUniqueCopy(const fs::path& target, fs::path& staging)
	{
		static std::atomic<uint64_t> s_count{0};
		const std::string stem = target.string() + kSaveStagingMark + "-" + std::to_string(::getpid()) + "-";
		for (int attempt = 0; attempt < 64; ++attempt)
		{
			// In process 1234 the first copy's name ends in -1234-1. Only a name already taken is
			// worth another try; any other error goes back at once with errno as open left it.
			staging = stem + std::to_string(s_count.fetch_add(1) + 1);
			const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
			if (fd >= 0 || errno != EEXIST)
				return fd;
		}
		return -1;
	}

	void removeIfStale(const fs::path& p)
	{
		if (isLive(p))
			return;
		std::error_code ec;
		fs::remove(p, ec);
	}
} // namespace

bool isSaveStagingName(std::string_view fileName) { return fileName.find(kSaveStagingMark) != std::string_view::npos; }

std::FILE* openRegularFile(const fs::path& path, const char* mode, uint64_t capacity)
{
	// O_NONBLOCK makes opening a FIFO return at once. It is cleared again after the type check, so
	// that reads from the stream behave as usual.
	const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	struct stat st = {};
	int error = 0;
	if (::fstat(fd, &st) != 0)
		error = errno;
	else if (!S_ISREG(st.st_mode))
		error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
	else if (static_cast<uint64_t>(st.st_size) > capacity)
		error = EFBIG;
	else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
		error = errno;
	std::FILE* stream = error ? nullptr : ::fdopen(fd, mode);
	if (!stream)
	{
		error = error ? error : errno;
		::close(fd);
		errno = error;
	}
	return stream;
}

std::FILE* openStagedFile(const fs::path& target, const char* mode, fs::path& staging, uint64_t capacity)
{
	staging.clear();
	const fs::path real = realTarget(target);
	std::error_code ec;
	const fs::file_status status = fs::status(real, ec);
	const bool exists = !ec && fs::exists(status);
	if (exists && !fs::is_regular_file(status))
	{
		errno = fs::is_directory(status) ? EISDIR : EINVAL;
		return nullptr;
	}
	// Never copied when it is more than its device holds (a sparse file can
	// claim any size).
	if (exists && mode[0] != 'w' && fs::file_size(real, ec) > capacity && !ec)
	{
		// On failure file_size returns the largest value, so without the !ec test an unreadable
		// size would be reported as too big.
		errno = EFBIG;
		return nullptr;
	}
	if (mode[0] == 'r' && !exists)
	{
		errno = ENOENT;
		return nullptr;
	}
	fs::path copy;
	const int fd = createUniqueCopy(real, copy);
	if (fd < 0)
		return nullptr;
	::close(fd);
	// Registered before the bytes are copied, since a sweep in another thread could otherwise
	// delete the half-filled copy.
	setLive(copy, true);
	bool ok = true;
	if (exists && mode[0] != 'w')
		ok = fs::copy_file(real, copy, fs::copy_options::overwrite_existing, ec) && !ec;
	std::FILE* stream = ok ? std::fopen(copy.c_str(), mode) : nullptr;
	if (!stream)
	{
		// Taken before the cleanup, because fs::remove reuses ec and may change errno.
		const int error = ok ? errno : (ec ? ec.value() : EIO);
		fs::remove(copy, ec);
		setLive(copy, false);
		errno = error;
		return nullptr;
	}
	staging = copy;
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		// A mark is not used twice, while a closed stream's address can come back for another
		// file. The lock above guards this counter too.
		static uint64_t s_marks = 0;
		l.streams[stream] = WriteState{++s_marks, false, capacity, mode[0] == 'a'};
	}
	return stream;
}

void noteStagedWrite(std::FILE* stream)
{
	LiveCopies& l = liveCopies();
	std::lock_guard lock(l.mutex);
	if (const auto it = l.streams.find(stream); it != l.streams.end())
		it->second.written = true;
}

uint64_t stagedWriteRoom(std::FILE* stream)
{
	// An unregistered stream keeps the default state and so has no limit. The state is copied out
	// so that the flush and fstat below run without the lock.
	WriteState state;
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		if (const auto it = l.streams.find(stream); it != l.streams.end())
			state = it->second;
	}
	if (state.capacity == kNoCapacity)
		return kNoCapacity;
	// An append writes at the end whatever the position says.
	uint64_t at = 0;
	if (const long pos = std::ftell(stream); pos > 0)
		at = static_cast<uint64_t>(pos);
	struct stat st = {};
	// Flushing first brings buffered bytes into st_size. With a capacity of 8192 and 8000 bytes in
	// the file the room is 192, even if the position still reads 0; from 8192 on it is 0.
	if (state.append && std::fflush(stream) == 0 && ::fstat(::fileno(stream), &st) == 0)
		at = std::max<uint64_t>(at, static_cast<uint64_t>(st.st_size));
	return at < state.capacity ? state.capacity - at : 0;
}

std::vector<uint64_t> writtenStagedFiles()
{
	LiveCopies& l = liveCopies();
	std::lock_guard lock(l.mutex);
	std::vector<uint64_t> marks;
	for (const auto& [s, state] : l.streams)
		if (state.written)
			marks.push_back(state.mark);
	return marks;
}

size_t stagedFilesStillOpen(const std::vector<uint64_t>& files)
{
	LiveCopies& l = liveCopies();
	std::lock_guard lock(l.mutex);
	size_t n = 0;
	for (const auto& [s, state] : l.streams)
		n += std::find(files.begin(), files.end(), state.mark) != files.end();
	return n;
}

bool endStagedFile(std::FILE* stream, const fs::path& staging, const fs::path& target, OpenSaveEnd end)
{
	// Read before the stream is ended, since both ways of ending it erase its entry.
	WriteState state;
	{
		LiveCopies& l = liveCopies();
		std::lock_guard lock(l.mutex);
		if (const auto it = l.streams.find(stream); it != l.streams.end())
			state = it->second;
	}
	// A flush is no end: the game may flush after each piece of a save it
	// has not finished, and only its close says the save is whole.
	if (end == OpenSaveEnd::Commit)
		return commitStagedFile(stream, staging, target);
	discardStagedFile(stream, staging);
	// A copy never written holds nothing the old file lacks.
	if (state.written)
		Log::WarningPrintf("[save] %s was still being written when the game stopped: its earlier contents are kept\n",
			target.string().c_str());
	return false;
}

bool commitStagedFile(std::FILE* stream, const fs::path& staging, const fs::path& target)
{
	// Forgotten while still open: once closed, its address may belong to a stream another thread
	// has just opened, and that entry would be erased instead.
	forgetStream(stream);
	const bool ok = FileUtil::CommitReplacement(stream, staging.string(), realTarget(target).string());
	// Last, so that no sweep can take the copy before it has replaced the target.
	setLive(staging, false);
	return ok;
}

void discardStagedFile(std::FILE* stream, const fs::path& staging)
{
	forgetStream(stream);
	if (stream)
		std::fclose(stream);
	std::error_code ec;
	fs::remove(staging, ec);
	setLive(staging, false);
}

void removeStaleStagingCopies(const fs::path& target)
{
	// For a target named a.bin this matches names that begin with a.bin and the mark, so the
	// copies of other files in the folder are left alone.
	const std::string prefix = target.filename().string() + kSaveStagingMark;
	std::error_code ec;
	fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
	for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
		if (it->path().filename().string().rfind(prefix, 0) == 0)
			removeIfStale(it->path());
}

void removeStaleStagingCopiesBelow(const fs::path& folder)
{
	std::error_code ec;
	fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
	for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
		if (isSaveStagingName(it->path().filename().string()))
		{
			// A separate code, so that a failed type query does not stop the walk, whose loop ends
			// on ec.
			std::error_code sec;
			if (!it->is_directory(sec))
				removeIfStale(it->path());
		}
}
