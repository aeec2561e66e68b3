/*
 * Turns the program's arguments into a QvCommandLine and moves standard output and standard error
 * into a log file. With a terminal on standard error, that stream becomes a pipe instead, and a
 * detached thread copies what arrives to both the log and the terminal. The descriptors, the
 * running flag and its condition variable live in one shared QvLogTee, filled in before the thread
 * starts. qvFlushLogFile, registered to run at exit, cuts standard error off the pipe and waits
 * for the thread to copy the rest.
 */
#include "src/QvCommandLine.h"

#include "common/Log.h"

#include "src/QvSettings.h"
#include "common/Threading.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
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
		// An option with a value matches only when another argument follows, so a trailing "--iso"
		// ends in the unknown-argument warning. The value is taken as it stands: "--iso --help"
		// sets isoPath to "--help".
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
			// atoi gives 0 for text that does not start with a number, which is also the field's
			// default.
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
		else if (std::strcmp(arg, "--help") == 0)
		{
			cl.help = true;
		}
		else
		{
			Log::WarningPrintf("[qv] ignoring unknown argument: %s\n", arg);
		}
	}
	return cl;
}

const char* qvCommandLineHelp()
{
	return "Usage: brontal [options]\n"
		   "  --iso PATH      play this game disc image (this run only; the settings keep theirs)\n"
		   "  --elf PATH      run this boot executable instead of the disc's\n"
		   "  --launcher      show the settings window before the game\n"
		   "  --no-launcher   start the game without the settings window\n"
		   "  --sample N      sample the game's stacks every N seconds into work/stacks.txt\n"
		   "  --selftest      check the installation and exit\n"
		   "  --help          show this text and exit\n"
		   "Settings are kept in brontal.ini beside the program. Started from a terminal, the\n"
		   "program writes its log to brontal.log there and shows errors on the terminal too.\n";
}

namespace
{
	// From a terminal, standard error goes through a pipe whose reader copies
	// every line into the log and onto the terminal, so errors stay visible.
	struct QvLogTee
	{
		std::mutex mutex;
		std::condition_variable ended;
		bool running = false;
		int logFd = -1;
		int terminalFd = -1;
	};

	QvLogTee& logTee()
	{
		static QvLogTee* tee = new QvLogTee; // used until the very end of the process
		return *tee;
	}

	// write may accept only part of the bytes, so the loop moves on by what was taken. An error
	// other than EINTR drops the rest silently.
	void writeAll(int fd, const char* bytes, size_t size)
	{
		while (size > 0)
		{
			const ssize_t n = ::write(fd, bytes, size);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return;
			bytes += n;
			size -= static_cast<size_t>(n);
		}
	}

	void teeThreadMain(int readFd)
	{
		Threading::RunThreadStartHook();
		QvLogTee& tee = logTee();
		char buffer[4096];
		for (;;)
		{
			const ssize_t n = ::read(readFd, buffer, sizeof(buffer));
			if (n < 0 && errno == EINTR)
				continue;
			// read returns 0 once no write end of the pipe is open, which qvFlushLogFile brings
			// about by pointing standard error elsewhere.
			if (n <= 0)
				break;
			writeAll(tee.logFd, buffer, static_cast<size_t>(n));
			writeAll(tee.terminalFd, buffer, static_cast<size_t>(n));
		}
		::close(readFd);
		// Cleared under the mutex, so the waiter in qvFlushLogFile can't miss the notification
		// between its test and its sleep.
		std::lock_guard lock(tee.mutex);
		tee.running = false;
		tee.ended.notify_all();
	}

	bool startLogTee(int logFd, int terminalFd)
	{
		int fds[2];
		if (::pipe2(fds, O_CLOEXEC) != 0)
			return false;
		QvLogTee& tee = logTee();
		tee.logFd = logFd;
		tee.terminalFd = terminalFd;
		// Set before the thread exists: a reader that ended at once would otherwise have its false
		// overwritten.
		tee.running = true;
		try
		{
			std::thread(teeThreadMain, fds[0]).detach();
		}
		catch (const std::exception&)
		{
			tee.running = false;
			::close(fds[0]);
			::close(fds[1]);
			return false;
		}
		::dup2(fds[1], STDERR_FILENO);
		::close(fds[1]);
		// With fds[1] closed, standard error is this process's one write end, so replacing it ends
		// the reader's input.
		return true;
	}
} // namespace

void qvFlushLogFile()
{
	std::fflush(stdout);
	std::fflush(stderr);
	QvLogTee& tee = logTee();
	std::unique_lock lock(tee.mutex);
	if (!tee.running)
		return;
	// Standard error now writes straight into the log; the reader ends once it
	// has copied what the pipe still holds. A child process that inherited the
	// pipe keeps it open, hence the bound on the wait.
	::dup2(tee.logFd, STDERR_FILENO);
	// Waiting releases the mutex, which the reader needs in order to clear running.
	tee.ended.wait_for(lock, std::chrono::seconds(1), [&] { return !tee.running; });
}

bool qvOpenLogFileIn(const std::filesystem::path& folder)
{
	// A file, pipe or socket on standard output means the caller redirected it.
	struct stat st{};
	// A terminal and /dev/null are character devices, so with either of them the log is still
	// opened.
	if (::fstat(STDOUT_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
		return false;

	const std::filesystem::path log = folder / "brontal.log";
	const std::filesystem::path prev = folder / "brontal.prev.log";
	std::error_code ec;
	// The rename replaces an older previous log. On a first run it fails because there is no log
	// yet, and the exists test then skips the copy.
	std::filesystem::rename(log, prev, ec);
	if (ec && std::filesystem::exists(log))
	{
		std::filesystem::copy_file(log, prev, std::filesystem::copy_options::overwrite_existing, ec);
	}

	// Descriptors duplicated from this one share its file offset, so standard output and standard
	// error continue after each other instead of overwriting.
	const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	std::fflush(stdout);
	std::fflush(stderr);
	// Keeps a handle on the terminal before standard error is replaced; -1 means there is no
	// terminal to copy to.
	const int terminal = ::isatty(STDERR_FILENO) ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
	::dup2(fd, STDOUT_FILENO);
	// On the fallback path both streams hold their own duplicates, so fd can be closed. With the
	// tee running, fd stays open as its logFd.
	if (terminal < 0 || !startLogTee(fd, terminal))
	{
		::dup2(fd, STDERR_FILENO);
		::close(fd);
		if (terminal >= 0)
			::close(terminal);
	}
	else
	{
		std::error_code ec;
		const std::string where = "[qv] log file: " + std::filesystem::absolute(log, ec).string() + "\n";
		writeAll(terminal, where.data(), where.size());
		std::atexit(qvFlushLogFile);
	}
	std::setvbuf(stdout, nullptr, _IONBF, 0);
	std::setvbuf(stderr, nullptr, _IONBF, 0);
	std::ios::sync_with_stdio(true);
	return true;
}

bool qvOpenLogFile()
{
	return qvOpenLogFileIn(qvExecutableFolder());
}
