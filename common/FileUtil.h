#pragma once
// File-system operations of the graphics code. Failures are reported by the
// result (false, null, an empty optional or text) and, where an ErrorInfo is
// taken, by the record.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ErrorInfo;
class ProgressCallback;

namespace FileUtil
{
	// Attribute bits of FindEntry and FileStat.
	enum : uint32_t
	{
		ATTRIBUTE_DIRECTORY = 1,
		ATTRIBUTE_READ_ONLY = 2,
		ATTRIBUTE_COMPRESSED = 4,
	};

	struct FindEntry
	{
		int64_t CreationTime = 0; // Unix seconds
		int64_t ModificationTime = 0;
		std::string FileName;
		int64_t Size = 0;
		uint32_t Attributes = 0;
	};
	using FindResultsArray = std::vector<FindEntry>;

	struct FileStat
	{
		int64_t CreationTime = 0;
		int64_t ModificationTime = 0;
		int64_t Size = 0;
		uint32_t Attributes = 0;
	};

	namespace FindOption
	{
		enum : uint32_t
		{
			Recursive = 1,
			RelativePaths = 2,
			IncludeHidden = 4, // names that begin with "."
			Folders = 8,
			Files = 16,
			KeepResults = 32,
			SortByName = 64,
		};
	}

	struct FileDeleter
	{
		void operator()(std::FILE* f) const
		{
			if (f)
				std::fclose(f);
		}
	};
	using ManagedCFilePtr = std::unique_ptr<std::FILE, FileDeleter>;

	std::string GetProgramPath();
	std::string GetWorkingDirectory();

	bool FileExists(std::string_view path);
	bool DirectoryExists(std::string_view path);
	bool StatFile(std::string_view path, FileStat* stat);

	bool CreateDirectoryPath(std::string_view path, bool recursive, ErrorInfo* error);
	bool EnsureDirectoryExists(std::string_view path, bool recursive, ErrorInfo* error);
	bool DeleteFilePath(std::string_view path, ErrorInfo* error);

	std::FILE* OpenFile(std::string_view path, std::string_view mode, ErrorInfo* error);
	ManagedCFilePtr OpenManagedFile(std::string_view path, std::string_view mode, ErrorInfo* error);
	int FSeek64(std::FILE* stream, int64_t offset, int origin);
	int64_t FTell64(std::FILE* stream);
	// -1 when the size cannot be measured; the position is kept.
	int64_t GetOpenFileSize(std::FILE* stream);

	// The whole file, from its start whatever the stream's position.
	std::optional<std::vector<uint8_t>> ReadAllBytes(std::FILE* stream);
	std::optional<std::string> ReadAllText(std::FILE* stream);
	// printf-style text into a file being written (dumps, traces); false when it fails.
	bool WriteFormatted(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
	std::optional<std::vector<uint8_t>> ReadBinaryFile(std::string_view path);
	std::optional<std::string> ReadTextFile(std::string_view path);
	bool WriteBinaryFile(std::string_view path, const void* data, size_t length);
	// A file put in place whole: written in a temp beside the target, then
	// synced, renamed over the target and the folder synced, so a write that
	// fails midway or a crash leaves the old file (or none), never a cut-short
	// one. On failure the temp is removed, the target stays as it was, and
	// errno tells why.
	//
	// Opens the temp for writing, emptied; no link is followed.
	std::FILE* OpenReplacement(const std::string& temp);
	// Flushes, syncs and closes the stream written into temp, then puts temp
	// in target's place. A null stream fails (and removes temp).
	bool CommitReplacement(std::FILE* stream, const std::string& temp, const std::string& target);
	// The same for a temp some other writer has already written and closed.
	bool CommitReplacement(const std::string& temp, const std::string& target);
	// Target written through its name plus the suffix: write fills the stream
	// and says whether it succeeded.
	bool ReplaceFile(const std::string& target, std::string_view tempSuffix, const std::function<bool(std::FILE*)>& write);
	// The bytes as the whole file, written at most chunk bytes at a time.
	bool ReplaceFileContents(const std::string& target, std::string_view tempSuffix, const void* data, size_t length,
		size_t chunk);

	// Lists a directory. False when the directory text is empty or nothing was
	// added. The progress sink may be null; a stop request skips a directory.
	bool FindFiles(std::string_view directory, std::string_view pattern, uint32_t options, FindResultsArray* results,
		ProgressCallback* progress = nullptr);
} // namespace FileUtil
