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
	bool help = false;
};

QvCommandLine qvParseCommandLine(int argc, char** argv);
// The text "--help" prints: the options and where the settings and the log are.
const char* qvCommandLineHelp();
// Redirects standard output and standard error into "brontal.log" beside the
// executable unless whoever started the program already redirected them.
bool qvOpenLogFile();
// The same, with the log's folder given. Started from a terminal, standard
// error also reaches the terminal, which is told where the log is.
bool qvOpenLogFileIn(const std::filesystem::path& folder);
// Flushes both streams and hands what the terminal copy still holds to the
// terminal; called before the process ends.
void qvFlushLogFile();
