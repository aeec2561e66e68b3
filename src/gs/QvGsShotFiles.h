#pragma once
// The files of timed screenshots and burst dumps. Each is written under a
// temporary name beside its own and put in place, synced, once whole, so a
// full disk, a size limit or a crash leaves no cut file behind; the first
// failure is logged, later ones are not.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// RGBA rows of width x 4 bytes.
bool qvWriteShotPng(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);
bool qvWriteShotText(const std::string& path, const std::string& text);

// A file written piece by piece (the burst's CSV): it appears under its name
// only when finish succeeds.
class QvShotStream
{
public:
	QvShotStream() = default;
	~QvShotStream();
	QvShotStream(const QvShotStream&) = delete;
	QvShotStream& operator=(const QvShotStream&) = delete;

	bool open(const std::string& path);
	bool isOpen() const { return m_file != nullptr; }
	void write(const std::string& text);
	// Closes and renames; false (and nothing left behind) after any failure.
	bool finish();
	// Removes what was written.
	void abandon();

private:
	std::string m_path;
	FILE* m_file = nullptr;
	bool m_failed = false;
};

// Pictures are encoded on a thread of their own, so that the thread that
// presents frames, which the game waits for, never waits for zlib.
struct QvShotPicture
{
	std::string path;
	std::vector<uint8_t> rgba; // width x height x 4
	uint32_t width = 0;
	uint32_t height = 0;
};

// A timed shot is taken only when the writer has nothing left to do: one
// asked for while the last is still being written is skipped.
bool qvShotWriterIdle();
// A burst's frames are queued while less than 256 MiB waits.
bool qvShotWriterHasRoom();
// False, and nothing queued, when the writer has no room.
bool qvQueueShotPictures(std::vector<QvShotPicture> pictures, bool timedShot);
// Until every queued picture is written.
void qvWaitShotWriter();
// Ends the writer promptly: what waits is dropped, the picture being
// written is abandoned and its part file removed. A later queue starts it
// again.
void qvStopShotWriter();

struct QvShotWriterCounts
{
	uint64_t written = 0;
	uint64_t skipped = 0;
};
QvShotWriterCounts qvShotWriterCounts();
// While held the writer starts no picture.
void qvHoldShotWriterForTesting(bool hold);

void qvResetShotFailureReportForTesting();
