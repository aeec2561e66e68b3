#pragma once
// The command line and the log file.

#include <cstdint>
#include <filesystem>

struct QvCommandLine
{
	std::filesystem::path elfPath;
	bool elfGiven = false;
	std::filesystem::path isoPath;
	int32_t sampleInterval = 0;
	bool selfTest = false;
	bool noLauncher = false;
	bool launcher = false;
};

QvCommandLine qvParseCommandLine(int argc, char** argv);
// Redirects standard output and standard error into "brontal.log" beside the
// executable unless whoever started the program already redirected them.
bool qvOpenLogFile();
// The same, with the log's folder given.
bool qvOpenLogFileIn(const std::filesystem::path& folder);
