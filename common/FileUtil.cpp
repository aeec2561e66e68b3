/*
 * Wraps POSIX file calls and C streams for lookup, reading, directory listing and whole-file
 * replacement. Paths taken as string views are converted with PathUtil before they reach the
 * system, while the replacement functions use the temp and target names exactly as given. A
 * replacement runs from OpenReplacement through the caller's writes to CommitReplacement, and
 * PutInPlace then renames the temp or removes it. Failures on that route travel in errno, so it is
 * saved before cleanup calls that could change it. FindFiles fills one context that every level of
 * its recursion shares.
 */
#include "common/FileUtil.h"

#include "common/ErrorInfo.h"
#include "common/FailureSeams.h"
#include "common/PathUtil.h"
#include "common/ProgressCallback.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace
{
	// Fills times, size and attributes; follows symbolic links, and falls back
	// to the link itself when its target is missing.
	bool StatAt(int dirfd, const char* path, FileUtil::FileStat* out, bool* isDirectory)
	{
		struct statx sx;
		const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
		// The second call is reached when following the link failed, so a dangling link is
		// described by its own data and counts as a file.
		if (statx(dirfd, path, 0, mask, &sx) != 0 && statx(dirfd, path, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0)
			return false;
		const bool dir = S_ISDIR(sx.stx_mode);
		out->ModificationTime = sx.stx_mtime.tv_sec;
		out->CreationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
		out->Size = dir ? 0 : static_cast<int64_t>(sx.stx_size);
		out->Attributes = 0;
		if (dir)
			out->Attributes |= FileUtil::ATTRIBUTE_DIRECTORY;
		if ((sx.stx_mode & 0222) == 0)
			out->Attributes |= FileUtil::ATTRIBUTE_READ_ONLY;
		if (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_COMPRESSED)
			out->Attributes |= FileUtil::ATTRIBUTE_COMPRESSED;
		if (isDirectory)
			*isDirectory = dir;
		return true;
	}

	bool NativeStat(std::string_view path, struct stat* st)
	{
		if (path.empty())
			return false;
		const std::string native = PathUtil::ToNativeCanonical(path);
		return !native.empty() && stat(native.c_str(), st) == 0;
	}

	// The first part is taken even when empty, which would yield a leading separator, so callers
	// pass a non-empty one. Empty later parts are skipped: "a", "", "b", "" gives a, one
	// separator, b.
	std::string JoinParts(std::string_view a, std::string_view b, std::string_view c, std::string_view d)
	{
		std::string out(a);
		for (const std::string_view part : {b, c, d})
		{
			if (part.empty())
				continue;
			out.push_back(PathUtil::Separator);
			out.append(part);
		}
		return out;
	}

	// One search's state, passed by reference through every level. directory and pattern are
	// views, so the caller's text must outlive the search; visited holds the resolved folders
	// already entered.
	struct FindContext
	{
		std::string_view directory;
		std::string_view pattern;
		uint32_t options;
		FileUtil::FindResultsArray* results;
		ProgressCallback* progress;
		std::vector<std::string> visited;
		bool hasWildcards;
		bool matchAll;
	};

	// parent and sub together name the folder below ctx.directory: for a/b/c they are "a/b" and
	// "c", and both are empty at the top. Returns the number of entries added here and below.
	uint32_t FindFilesRecursive(FindContext& ctx, std::string_view parent, std::string_view sub)
	{
		using namespace FileUtil;
		if (ctx.progress && ctx.progress->StopRequested())
			return 0;

		const std::string search = PathUtil::ToNativeCanonical(JoinParts(ctx.directory, parent, sub, {}));
		DIR* dir = search.empty() ? nullptr : opendir(search.c_str());
		if (!dir)
			return 0;

		uint32_t added = 0;
		while (const dirent* de = readdir(dir))
		{
			const std::string_view name(de->d_name);
			if (name == "." || name == "..")
				continue;
			if (name[0] == '.' && !(ctx.options & FindOption::IncludeHidden))
				continue;

			FileStat st;
			bool isDirectory = false;
			if (!StatAt(dirfd(dir), de->d_name, &st, &isDirectory))
				continue;

			if (isDirectory)
			{
				if (ctx.options & FindOption::Recursive)
				{
					// Links to folders are followed, so a link to an ancestor would recurse
					// without end. A resolved path is entered once per search; a folder reachable
					// by two names has its contents listed under the first one met.
					const std::string real = PathUtil::ResolveRealPath(JoinParts(ctx.directory, parent, sub, name));
					const bool seen = !real.empty() && std::find(ctx.visited.begin(), ctx.visited.end(), real) != ctx.visited.end();
					if (!seen)
					{
						if (!real.empty())
							ctx.visited.push_back(real);
						const std::string newParent = parent.empty() ? std::string(sub) : JoinParts(parent, sub, {}, {});
						// The descent comes before the pattern test, so the pattern limits what is
						// listed, not which folders are searched, and a folder's contents precede
						// its own entry.
						added += FindFilesRecursive(ctx, newParent, name);
					}
				}
				if (!(ctx.options & FindOption::Folders))
					continue;
			}
			else if (!(ctx.options & FindOption::Files))
				continue;

			if (ctx.hasWildcards)
			{
				if (!ctx.matchAll && !TextUtil::WildcardMatch(name, ctx.pattern, true))
					continue;
			}
			else if (name != ctx.pattern)
				continue;

			FindEntry entry;
			entry.CreationTime = st.CreationTime;
			entry.ModificationTime = st.ModificationTime;
			entry.Size = st.Size;
			entry.Attributes = st.Attributes & (ATTRIBUTE_DIRECTORY | ATTRIBUTE_READ_ONLY);
			if (!(ctx.options & FindOption::RelativePaths))
				entry.FileName = JoinParts(ctx.directory, parent, sub, name);
			else if (sub.empty())
				entry.FileName = std::string(name);
			else
				entry.FileName = parent.empty() ? JoinParts(sub, name, {}, {}) : JoinParts(parent, sub, name, {});
			ctx.results->push_back(std::move(entry));
			added++;
		}
		closedir(dir);
		return added;
	}
} // namespace

std::string FileUtil::GetProgramPath()
{
	std::string buf(260, '\0');
	for (;;)
	{
		// readlink neither adds a NUL nor reports truncation. A result that fills the buffer may
		// be cut short, so the size doubles (260, 520, 1040) until there is room to spare.
		const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
		if (n < 0)
			return std::string();
		if (static_cast<size_t>(n) < buf.size())
		{
			buf.resize(static_cast<size_t>(n));
			return buf;
		}
		buf.resize(buf.size() * 2);
	}
}

std::string FileUtil::GetWorkingDirectory()
{
	std::string buf(260, '\0');
	for (;;)
	{
		if (getcwd(buf.data(), buf.size()))
		{
			buf.resize(std::char_traits<char>::length(buf.data()));
			return buf;
		}
		if (errno != ERANGE)
			return std::string();
		buf.resize(buf.size() * 2);
	}
}

bool FileUtil::FileExists(std::string_view path)
{
	struct stat st;
	return NativeStat(path, &st) && !S_ISDIR(st.st_mode);
}

bool FileUtil::DirectoryExists(std::string_view path)
{
	struct stat st;
	return NativeStat(path, &st) && S_ISDIR(st.st_mode);
}

bool FileUtil::StatFile(std::string_view path, FileStat* stat)
{
	if (path.empty())
		return false;
	const std::string native = PathUtil::ToNativeCanonical(path);
	return !native.empty() && StatAt(AT_FDCWD, native.c_str(), stat, nullptr);
}

bool FileUtil::CreateDirectoryPath(std::string_view path, bool recursive, ErrorInfo* error)
{
	const std::string native = PathUtil::ToNativeCanonical(path);
	if (native.empty())
	{
		ErrorInfo::SetString(error, "Path is empty.");
		return false;
	}
	if (mkdir(native.c_str(), 0777) == 0)
		return true;
	// Kept because DirectoryExists below may overwrite errno. EEXIST is also returned when a plain
	// file has the name, hence the directory check.
	int err = errno;
	if (err == EEXIST && DirectoryExists(native))
		return true;
	if (!recursive || err != ENOENT)
	{
		ErrorInfo::SetErrno(error, "mkdir() failed: ", err);
		return false;
	}

	// Create every missing parent, from the root down.
	std::string partial;
	size_t start = 0;
	if (PathUtil::IsAbsolute(native))
	{
		partial.push_back(PathUtil::Separator);
		start = 1;
	}
	// For /a/b/c the separators trigger mkdir on /a and /a/b, and the call after the loop makes
	// the last folder. EEXIST is accepted for parents already there or just made by another
	// process.
	for (size_t i = start; i < native.size(); i++)
	{
		if (native[i] == PathUtil::Separator)
		{
			if (mkdir(partial.c_str(), 0777) != 0 && (err = errno) != EEXIST)
			{
				ErrorInfo::SetErrno(error, "mkdir() failed: ", err);
				return false;
			}
		}
		partial.push_back(native[i]);
	}
	if (native.back() != PathUtil::Separator && mkdir(native.c_str(), 0777) != 0 && (err = errno) != EEXIST)
	{
		ErrorInfo::SetErrno(error, "mkdir() failed: ", err);
		return false;
	}
	return true;
}

bool FileUtil::EnsureDirectoryExists(std::string_view path, bool recursive, ErrorInfo* error)
{
	if (DirectoryExists(path))
		return true;
	return CreateDirectoryPath(path, recursive, error);
}

bool FileUtil::DeleteFilePath(std::string_view path, ErrorInfo* error)
{
	if (path.empty())
	{
		ErrorInfo::SetString(error, "Path is empty.");
		return false;
	}
	const std::string native = PathUtil::ToNativeCanonical(path);
	struct stat st;
	// lstat looks at the link itself, so a link is removed even when it dangles or points to a
	// folder, and its target stays.
	if (native.empty() || lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
	{
		ErrorInfo::SetString(error, "File does not exist.");
		return false;
	}
	if (unlink(native.c_str()) != 0)
	{
		ErrorInfo::SetErrno(error, "unlink() failed: ", errno);
		return false;
	}
	return true;
}

std::FILE* FileUtil::OpenFile(std::string_view path, std::string_view mode, ErrorInfo* error)
{
	const std::string native = PathUtil::ToNativeCanonical(path);
	const std::string m(mode);
	// An embedded NUL would open another file than the one named.
	if ((native.empty() && !path.empty()) || m.empty() || m.find('\0') != std::string::npos)
	{
		ErrorInfo::SetErrno(error, EINVAL);
		return nullptr;
	}
	std::FILE* f = std::fopen(native.c_str(), m.c_str());
	if (!f)
		ErrorInfo::SetErrno(error, errno);
	return f;
}

FileUtil::ManagedCFilePtr FileUtil::OpenManagedFile(std::string_view path, std::string_view mode, ErrorInfo* error)
{
	return ManagedCFilePtr(OpenFile(path, mode, error));
}

int FileUtil::FSeek64(std::FILE* stream, int64_t offset, int origin)
{
	return fseeko(stream, static_cast<off_t>(offset), origin);
}

int64_t FileUtil::FTell64(std::FILE* stream)
{
	return static_cast<int64_t>(ftello(stream));
}

int64_t FileUtil::GetOpenFileSize(std::FILE* stream)
{
	const int64_t pos = FTell64(stream);
	if (pos < 0 || FSeek64(stream, 0, SEEK_END) != 0)
		return -1;
	const int64_t size = FTell64(stream);
	if (FSeek64(stream, pos, SEEK_SET) != 0 || size < 0)
		return -1;
	return size;
}

// Needs a seekable stream, since the size is measured first. Fewer bytes than measured is a
// failure, so a file that shrinks meanwhile yields no partial data.
std::optional<std::vector<uint8_t>> FileUtil::ReadAllBytes(std::FILE* stream)
{
	const int64_t size = GetOpenFileSize(stream);
	if (size < 0 || FSeek64(stream, 0, SEEK_SET) != 0)
		return std::nullopt;
	std::vector<uint8_t> data(static_cast<size_t>(size));
	if (size > 0 && std::fread(data.data(), 1, data.size(), stream) != data.size())
		return std::nullopt;
	return data;
}

std::optional<std::string> FileUtil::ReadAllText(std::FILE* stream)
{
	const int64_t size = GetOpenFileSize(stream);
	if (size < 0 || FSeek64(stream, 0, SEEK_SET) != 0)
		return std::nullopt;
	std::string text(static_cast<size_t>(size), '\0');
	if (size > 0 && std::fread(text.data(), 1, text.size(), stream) != text.size())
		return std::nullopt;
	return text;
}

std::optional<std::vector<uint8_t>> FileUtil::ReadBinaryFile(std::string_view path)
{
	ManagedCFilePtr f = OpenManagedFile(path, "rb", nullptr);
	if (!f)
		return std::nullopt;
	return ReadAllBytes(f.get());
}

std::optional<std::string> FileUtil::ReadTextFile(std::string_view path)
{
	ManagedCFilePtr f = OpenManagedFile(path, "rb", nullptr);
	if (!f)
		return std::nullopt;
	return ReadAllText(f.get());
}

// Opening empties the target at once, so unlike ReplaceFile a failure here does not bring the old
// contents back. A length of 0 leaves an empty file without reading data.
bool FileUtil::WriteBinaryFile(std::string_view path, const void* data, size_t length)
{
	ManagedCFilePtr f = OpenManagedFile(path, "wb", nullptr);
	if (!f)
		return false;
	if (length > 0 && std::fwrite(data, 1, length, f.get()) != length)
		return false;
	// Buffered data that cannot be written shows up only here.
	return std::fclose(f.release()) == 0;
}

namespace
{
	// The rename is the moment the new file takes the old one's place; a
	// folder not synced after it may come back from a crash without it.
	void SyncFolderOf(const std::string& target)
	{
		// A bare file name has no parent part, hence "." below. Errors are ignored because the
		// rename has already succeeded.
		const std::string folder = std::filesystem::path(target).parent_path().string();
		const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0)
		{
			::fsync(fd);
			::close(fd);
		}
	}

	// The last step of every replacement; temp is closed, synced or not.
	// error is why an earlier step failed.
	bool PutInPlace(bool ok, int error, const std::string& temp, const std::string& target)
	{
		if (ok && FailureSeams::shouldFail(FailureSeams::Kind::FileWrite))
		{
			ok = false;
			error = EIO;
		}
		if (ok && ::rename(temp.c_str(), target.c_str()) != 0)
		{
			ok = false;
			error = errno;
		}
		if (ok)
		{
			SyncFolderOf(target);
			return true;
		}
		::unlink(temp.c_str());
		// unlink may have changed errno, so the first failure's code is put back last for the
		// caller to read.
		errno = error ? error : EIO;
		return false;
	}

	// A failed step's errno, EIO where the step set none (a test's failure point).
	int StepError()
	{
		return errno ? errno : EIO;
	}
} // namespace

std::FILE* FileUtil::OpenReplacement(const std::string& temp)
{
	if (FailureSeams::shouldFail(FailureSeams::Kind::FileWrite))
	{
		errno = EIO;
		return nullptr;
	}
	// O_TRUNC discards a temp left by an interrupted run, and O_NOFOLLOW makes the open fail if
	// the name is a symbolic link. The umask narrows 0666, and the target takes on this mode after
	// the rename.
	const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
	if (fd < 0)
		return nullptr;
	std::FILE* stream = ::fdopen(fd, "wb");
	if (!stream)
	{
		const int error = errno;
		::close(fd);
		::unlink(temp.c_str());
		errno = error;
	}
	return stream;
}

bool FileUtil::CommitReplacement(std::FILE* stream, const std::string& temp, const std::string& target)
{
	using FailureSeams::Kind;
	// errno still holds the failed open's code, provided the caller made no other call in between.
	if (!stream)
		return PutInPlace(false, errno, temp, target);
	errno = 0;
	int error = 0;
	// fflush must come before fsync, which sees only what has left the stream's buffer. ferror
	// catches an earlier failed write the caller did not notice.
	if (FailureSeams::shouldFail(Kind::FileWrite) || std::fflush(stream) != 0 || std::ferror(stream))
		error = StepError();
	else if (FailureSeams::shouldFail(Kind::FileWrite) || ::fsync(::fileno(stream)) != 0)
		error = StepError();
	// The failure is only noted here and applied after the real fclose, so a simulated one does
	// not leak the descriptor. An earlier error takes precedence.
	const bool closeFails = !error && FailureSeams::shouldFail(Kind::FileWrite);
	if (std::fclose(stream) != 0 && !error)
		error = StepError();
	if (closeFails && !error)
		error = EIO;
	return PutInPlace(error == 0, error, temp, target);
}

bool FileUtil::CommitReplacement(const std::string& temp, const std::string& target)
{
	// A read-only descriptor syncs the file's data as well as a writing one.
	errno = 0;
	const int fd = FailureSeams::shouldFail(FailureSeams::Kind::FileWrite)
		? -1
		: ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	const bool ok = fd >= 0 && ::fsync(fd) == 0;
	// Read before close, which could change errno. A simulated failure leaves errno at 0 and so
	// becomes EIO.
	const int error = ok ? 0 : StepError();
	if (fd >= 0)
		::close(fd);
	return PutInPlace(ok, error, temp, target);
}

bool FileUtil::ReplaceFile(const std::string& target, std::string_view tempSuffix, const std::function<bool(std::FILE*)>& write)
{
	// The suffix must be non-empty and hold no separator: the temp then lies in the target's
	// folder, and rename, which cannot cross file systems, can replace the target in one step.
	const std::string temp = target + std::string(tempSuffix);
	std::FILE* stream = OpenReplacement(temp);
	if (!stream)
		return false;
	if (!write(stream))
	{
		const int error = errno;
		std::fclose(stream);
		return PutInPlace(false, error, temp, target);
	}
	return CommitReplacement(stream, temp, target);
}

bool FileUtil::ReplaceFileContents(const std::string& target, std::string_view tempSuffix, const void* data, size_t length,
	size_t chunk)
{
	return ReplaceFile(target, tempSuffix, [&](std::FILE* stream) {
		const auto* bytes = static_cast<const uint8_t*>(data);
		for (size_t done = 0; done < length;)
		{
			// With length 10 and chunk 4 the writes are 4, 4 and 2 bytes, each with its own
			// failure point. chunk must be above 0, or done never advances.
			const size_t n = std::min(length - done, chunk);
			if (FailureSeams::shouldFail(FailureSeams::Kind::FileWrite) || std::fwrite(bytes + done, 1, n, stream) != n)
				return false;
			done += n;
		}
		return true;
	});
}

bool FileUtil::FindFiles(std::string_view directory, std::string_view pattern, uint32_t options, FindResultsArray* results,
	ProgressCallback* progress)
{
	if (directory.empty())
		return false;
	if (!(options & FindOption::KeepResults))
		results->clear();

	FindContext ctx{directory, pattern, options, results, progress, {}, false, false};
	ctx.hasWildcards = pattern.find_first_of("*?") != std::string_view::npos;
	ctx.matchAll = pattern == "*";
	if (options & FindOption::Recursive)
	{
		// The start folder is recorded too, so a link back to it is not entered again.
		std::string real = PathUtil::ResolveRealPath(directory);
		if (!real.empty())
			ctx.visited.push_back(std::move(real));
	}
	// Judges what this call added, not the size of results, which may hold kept entries.
	if (FindFilesRecursive(ctx, {}, {}) == 0)
		return false;

	if (options & FindOption::SortByName)
	{
		// Folders come first, then names without regard to case. Kept entries are sorted in with
		// the new ones, and names that differ only in case land in no fixed order.
		std::sort(results->begin(), results->end(), [](const FindEntry& a, const FindEntry& b) {
			const bool aDir = (a.Attributes & ATTRIBUTE_DIRECTORY) != 0;
			const bool bDir = (b.Attributes & ATTRIBUTE_DIRECTORY) != 0;
			if (aDir != bDir)
				return aDir;
			return strcasecmp(a.FileName.c_str(), b.FileName.c_str()) < 0;
		});
	}
	return true;
}

// True means the stream accepted the text; a buffered write can still fail at the later flush or
// close.
bool FileUtil::WriteFormatted(std::FILE* stream, const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	const int written = std::vfprintf(stream, format, ap);
	va_end(ap);
	return written >= 0;
}
