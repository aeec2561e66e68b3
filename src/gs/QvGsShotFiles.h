#pragma once
// The files of timed screenshots and burst dumps. Each is written under a
// temporary name beside its own and renamed once whole, so a full disk or a
// size limit leaves no cut file behind; the first failure is logged, later
// ones are not.

#include <cstdint>
#include <cstdio>
#include <string>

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

void qvResetShotFailureReportForTesting();
