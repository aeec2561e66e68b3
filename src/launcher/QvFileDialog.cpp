#include "src/launcher/QvFileDialog.h"
#include "common/Threading.h"

#include <SDL.h>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
	// Runs a program with fixed arguments (no shell) and returns its first output line.
	bool runChooser(const char* const* argv, std::string& chosen)
	{
		// Close-on-exec: a program another thread starts meanwhile must not
		// hold the write end, or the read below waits for it to end too.
		int fds[2];
		if (::pipe2(fds, O_CLOEXEC) != 0)
			return false;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
		posix_spawn_file_actions_addclose(&actions, fds[0]);
		pid_t pid = 0;
		const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
		posix_spawn_file_actions_destroy(&actions);
		::close(fds[1]);
		if (rc != 0)
		{
			::close(fds[0]);
			return false;
		}
		char buf[4096];
		ssize_t n;
		while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
			chosen.append(buf, static_cast<size_t>(n));
		::close(fds[0]);
		int status = 0;
		::waitpid(pid, &status, 0);
		while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r'))
			chosen.pop_back();
		return WIFEXITED(status) && WEXITSTATUS(status) != 127;
	}
} // namespace

void qvShowOpenFileDialog(QvFileDialogCallback callback, void* userdata)
{
	std::thread([callback, userdata] {
		Threading::RunThreadStartHook();
		static const char* const zenity[] = {"zenity", "--file-selection", "--title=Game disc image",
			"--file-filter=KW2 disc image | *.iso *.ISO", "--file-filter=All files | *", nullptr};
		static const char* const kdialog[] = {"kdialog", "--getopenfilename", ".", "*.iso *.ISO|KW2 disc image", nullptr};
		std::string chosen;
		bool ran = runChooser(zenity, chosen);
		if (!ran)
			ran = runChooser(kdialog, chosen);
		if (!ran)
		{
			SDL_Log("[launcher] no file chooser (zenity or kdialog) found; type the path instead");
			callback(userdata, nullptr, -1);
			return;
		}
		const char* list[2] = {chosen.empty() ? nullptr : chosen.c_str(), nullptr};
		callback(userdata, list, -1);
	}).detach();
}
