#include "src/QvCommandLine.h"

#include "src/QvSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QvCommandLine qvParseCommandLine(int argc, char** argv)
{
	QvCommandLine cl;
	for (int i = 1; i < argc; ++i)
	{
		const char* arg = argv[i];
		const bool hasValue = i + 1 < argc;
		if (std::strcmp(arg, "--elf") == 0 && hasValue)
		{
			cl.elfPath = argv[++i];
			cl.elfGiven = true;
		}
		else if (std::strcmp(arg, "--iso") == 0 && hasValue)
		{
			cl.isoPath = argv[++i];
		}
		else if (std::strcmp(arg, "--sample") == 0 && hasValue)
		{
			cl.sampleInterval = std::atoi(argv[++i]);
		}
		else if (std::strcmp(arg, "--selftest") == 0)
		{
			cl.selfTest = true;
		}
		else if (std::strcmp(arg, "--launcher") == 0)
		{
			cl.launcher = true;
		}
		else if (std::strcmp(arg, "--no-launcher") == 0)
		{
			cl.noLauncher = true;
		}
		else
		{
			std::fprintf(stderr, "[qv] ignoring unknown argument: %s\n", arg);
		}
	}
	return cl;
}

bool qvOpenLogFileIn(const std::filesystem::path& folder)
{
	// A file, pipe or socket on standard output means the caller redirected it.
	struct stat st{};
	if (::fstat(STDOUT_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
		return false;

	const std::filesystem::path log = folder / "brontal.log";
	const std::filesystem::path prev = folder / "brontal.prev.log";
	std::error_code ec;
	std::filesystem::rename(log, prev, ec);
	if (ec && std::filesystem::exists(log))
	{
		std::filesystem::copy_file(log, prev, std::filesystem::copy_options::overwrite_existing, ec);
	}

	const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	std::fflush(stdout);
	std::fflush(stderr);
	::dup2(fd, STDOUT_FILENO);
	::dup2(fd, STDERR_FILENO);
	::close(fd);
	std::setvbuf(stdout, nullptr, _IONBF, 0);
	std::setvbuf(stderr, nullptr, _IONBF, 0);
	std::ios::sync_with_stdio(true);
	return true;
}

bool qvOpenLogFile()
{
	return qvOpenLogFileIn(qvExecutableFolder());
}
