#include "src/launcher/QvFileDialog.h"
#include "common/Threading.h"

#include <SDL.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
	std::mutex s_choosersLock;
	std::condition_variable s_choosersDone;
	std::vector<pid_t> s_chooserPids; // under s_choosersLock
	int s_chooserThreads = 0; // under s_choosersLock
	bool s_ending = false; // under s_choosersLock

	struct Spawned
	{
		bool started = false;
		int exitStatus = -1; // -1: ended by a signal
		std::string output;
	};

	// Runs a program with fixed arguments (no shell) and reads its standard
	// output, or its standard error, to the end; the other goes nowhere (a
	// chooser's toolkit warnings are no reading for the log). A chooser is
	// listed while it runs, so that its launcher can end it.
	Spawned spawnAndRead(const char* const* argv, bool readErrors, bool chooser)
	{
		Spawned result;
		// Close-on-exec: a program another thread starts meanwhile must not
		// hold the write end, or the read below waits for it to end too.
		int fds[2];
		if (::pipe2(fds, O_CLOEXEC) != 0)
			return result;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, fds[1], readErrors ? STDERR_FILENO : STDOUT_FILENO);
		posix_spawn_file_actions_addopen(&actions, readErrors ? STDOUT_FILENO : STDERR_FILENO, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addclose(&actions, fds[0]);
		pid_t pid = 0;
		int rc = 0;
		bool ending = false;
		{
			std::unique_lock lock(s_choosersLock, std::defer_lock);
			if (chooser)
				lock.lock();
			ending = chooser && s_ending;
			if (!ending)
				rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
			if (chooser && !ending && rc == 0)
				s_chooserPids.push_back(pid);
		}
		posix_spawn_file_actions_destroy(&actions);
		::close(fds[1]);
		if (ending || rc != 0)
		{
			::close(fds[0]);
			// One asked for as its launcher closes is as good as cancelled.
			result.started = ending;
			result.exitStatus = 1;
			return result;
		}
		char buf[4096];
		ssize_t n;
		while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
			result.output.append(buf, static_cast<size_t>(n));
		::close(fds[0]);
		int status = 0;
		::waitpid(pid, &status, 0);
		if (chooser)
		{
			std::lock_guard lock(s_choosersLock);
			s_chooserPids.erase(std::remove(s_chooserPids.begin(), s_chooserPids.end(), pid), s_chooserPids.end());
		}
		while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
			result.output.pop_back();
		// posix_spawnp reports a program it cannot run as exit status 127.
		result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		result.started = result.exitStatus != 127;
		return result;
	}

	// The first chooser that runs; false when none does.
	bool runChooser(std::string& chosen)
	{
		static const char* const zenity[] = {"zenity", "--file-selection", "--title=Game disc image",
			"--file-filter=KW2 disc image | *.iso *.ISO", "--file-filter=All files | *", nullptr};
		static const char* const kdialog[] = {"kdialog", "--getopenfilename", ".", "*.iso *.ISO|KW2 disc image", nullptr};
		for (const char* const* argv : {zenity, kdialog})
		{
			Spawned run = spawnAndRead(argv, false, true);
			if (run.started)
			{
				chosen = run.exitStatus == 0 ? run.output : std::string();
				return true;
			}
		}
		return false;
	}

	std::string lastLine(const std::string& text)
	{
		const size_t at = text.find_last_of('\n');
		return at == std::string::npos ? text : text.substr(at + 1);
	}
} // namespace

void qvShowOpenFileDialog(QvFileDialogCallback callback, void* userdata)
{
	{
		std::lock_guard lock(s_choosersLock);
		s_chooserThreads++;
	}
	std::thread([callback, userdata] {
		Threading::RunThreadStartHook();
		std::string chosen;
		if (!runChooser(chosen))
		{
			SDL_Log("[launcher] no file chooser (zenity or kdialog) found; type the path instead");
			callback(userdata, nullptr, -1);
		}
		else
		{
			const char* list[2] = {chosen.empty() ? nullptr : chosen.c_str(), nullptr};
			callback(userdata, list, -1);
		}
		std::lock_guard lock(s_choosersLock);
		s_chooserThreads--;
		s_choosersDone.notify_all();
	}).detach();
}

void qvEndFileDialogs()
{
	std::unique_lock lock(s_choosersLock);
	s_ending = true;
	// Nothing of a chooser's is worth keeping, so nothing waits on its
	// goodwill to end.
	for (const pid_t pid : s_chooserPids)
		::kill(pid, SIGKILL);
	s_choosersDone.wait(lock, [] { return s_chooserThreads == 0; });
	s_ending = false;
}

void qvOpenWithDesktop(const std::string& path, QvOpenFileCallback callback, void* userdata)
{
	std::thread([path, callback, userdata] {
		Threading::RunThreadStartHook();
		const char* const argv[] = {"xdg-open", path.c_str(), nullptr};
		const Spawned run = spawnAndRead(argv, true, false);
		if (!run.started)
			callback(userdata, "no program to open files was found (xdg-open, which the xdg-utils package installs)");
		else if (run.exitStatus != 0)
		{
			const std::string why = lastLine(run.output);
			const std::string failure =
				why.empty() ? "xdg-open ended with status " + std::to_string(run.exitStatus) : "xdg-open says \"" + why + "\"";
			callback(userdata, failure.c_str());
		}
		else
			callback(userdata, nullptr);
	}).detach();
}
