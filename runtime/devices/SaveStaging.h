#pragma once
// Files the guest writes on its writable devices (the memory cards and
// host0:) are written in a staging copy beside them, which takes the file's
// place whole when it is closed: a program killed while it saves leaves the
// old file or the new one, never a part. The copies carry kSaveStagingMark in
// their names, are never listed to the guest, and those a killed program left
// behind are removed the next time their folder is opened.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

constexpr const char* kSaveStagingMark = ".brontal-save";

constexpr uint64_t kNoCapacity = ~uint64_t(0);

// Opens `target` with the fopen `mode` (which must write) through a fresh
// staging copy with a name no other copy has. The copy starts as the file's
// bytes unless the mode empties it ("w"); "r" modes need the file to exist.
// A file that is not a regular one, or larger than `capacity` (the most its
// device holds), is refused. Null, with errno set, when the file cannot be
// opened so.
std::FILE* openStagedFile(const std::filesystem::path& target, const char* mode, std::filesystem::path& staging,
	uint64_t capacity = kNoCapacity);

// Opens `path` for reading with the fopen `mode`, only when it is a regular
// file no larger than `capacity`: a FIFO or a device is refused without
// waiting for a writer. Null, with errno set, otherwise.
std::FILE* openRegularFile(const std::filesystem::path& path, const char* mode, uint64_t capacity = kNoCapacity);

// The bytes a write at the staged stream's position may still put in before
// its file passes the capacity it was opened with.
uint64_t stagedWriteRoom(std::FILE* stream);

// Flushes, syncs and closes the stream, then puts the copy in the place of
// `target` (of the file behind it, when it is a link). False when a step
// fails: the target then stays as it was and the copy is removed.
bool commitStagedFile(std::FILE* stream, const std::filesystem::path& staging, const std::filesystem::path& target);

// Closes the stream and removes its copy: the target stays as it was.
void discardStagedFile(std::FILE* stream, const std::filesystem::path& staging);

// The game's writes on a staged stream: a copy written and not closed holds
// a save the game has not finished.
void noteStagedWrite(std::FILE* stream);
// Marks of the open staged streams the game has written to, and how many of
// the files so marked are still open.
std::vector<uint64_t> writtenStagedFiles();
size_t stagedFilesStillOpen(const std::vector<uint64_t>& files);

// How a shutdown ends the copies the game still has open: after the game's
// own end they hold what it wrote; after a stop from outside the old file
// stays, flushed or not.
enum class OpenSaveEnd
{
	Commit,
	KeepUnfinished,
};
// Closes a staged stream at shutdown by that rule; false when what it held
// was not kept (the old file stays).
bool endStagedFile(std::FILE* stream, const std::filesystem::path& staging, const std::filesystem::path& target,
	OpenSaveEnd end);

bool isSaveStagingName(std::string_view fileName);

// Removes the staging copies of `target` that no open file writes.
void removeStaleStagingCopies(const std::filesystem::path& target);
// Removes every staging copy below `folder` that no open file writes; links
// are not followed.
void removeStaleStagingCopiesBelow(const std::filesystem::path& folder);
