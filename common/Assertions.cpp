#include "common/Assertions.h"

#include "common/SDLFunctions.h"

#include <SDL_messagebox.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
	std::mutex s_assertMutex;
	std::atomic<AssertionPromptFunction> s_prompt{nullptr};

	// Thread freezing: every other thread of the process gets the freeze signal
	// and waits in its handler until the freeze word drops back to 0.
	std::atomic<int> s_freezeWord{0};
	std::atomic<int> s_frozenThreads{0};
	std::once_flag s_handlerInstalled;

	static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

	int FreezeSignal()
	{
		return SIGRTMIN + 3;
	}

	int* FreezeWordAddress()
	{
		return reinterpret_cast<int*>(&s_freezeWord);
	}

	void FreezeHandler(int)
	{
		const int savedErrno = errno;
		s_frozenThreads.fetch_add(1);
		while (s_freezeWord.load() != 0)
			syscall(SYS_futex, FreezeWordAddress(), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
		s_frozenThreads.fetch_sub(1);
		errno = savedErrno;
	}

	void InstallFreezeHandler()
	{
		struct sigaction sa = {};
		sa.sa_handler = FreezeHandler;
		sa.sa_flags = SA_RESTART;
		sigemptyset(&sa.sa_mask);
		sigaction(FreezeSignal(), &sa, nullptr);
	}

	void SleepMicroseconds(long us)
	{
		timespec ts = {0, us * 1000};
		nanosleep(&ts, nullptr);
	}

	// Waits until the counter reaches the target, for at most a second: a
	// thread that blocks the signal never answers.
	void WaitForFrozenCount(int target, bool atLeast)
	{
		for (int i = 0; i < 10000; i++)
		{
			const int n = s_frozenThreads.load();
			if (atLeast ? n >= target : n <= target)
				return;
			SleepMicroseconds(100);
		}
	}

	// Signals every other thread of the process; returns how many were reached.
	// Reads the task list with getdents64 into a stack buffer so nothing here
	// allocates.
	int FreezeOtherThreads()
	{
		std::call_once(s_handlerInstalled, InstallFreezeHandler);
		s_freezeWord.store(1);
		const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0)
		{
			s_freezeWord.store(0);
			return -1;
		}
		const pid_t pid = getpid();
		const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
		int signalled = 0;
		alignas(8) char buf[4096];
		for (;;)
		{
			const long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
			if (n <= 0)
				break;
			for (long off = 0; off < n;)
			{
				struct Dirent64
				{
					uint64_t ino;
					int64_t off;
					unsigned short reclen;
					unsigned char type;
					char name[1];
				};
				const Dirent64* d = reinterpret_cast<const Dirent64*>(buf + off);
				off += d->reclen;
				if (d->name[0] < '0' || d->name[0] > '9')
					continue;
				const pid_t tid = static_cast<pid_t>(std::strtol(d->name, nullptr, 10));
				if (tid == self)
					continue;
				if (syscall(SYS_tgkill, pid, tid, FreezeSignal()) == 0)
					signalled++;
			}
		}
		close(dir);
		WaitForFrozenCount(signalled, true);
		return signalled;
	}

	void ResumeOtherThreads()
	{
		s_freezeWord.store(0);
		syscall(SYS_futex, FreezeWordAddress(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
		WaitForFrozenCount(0, false);
	}

	// Whether a tracer (a debugger) is attached: the TracerPid line of
	// /proc/self/status, read into a stack buffer so nothing here allocates.
	bool DebuggerAttached()
	{
		const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return false;
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (n <= 0)
			return false;
		buf[n] = '\0';
		const char* line = std::strstr(buf, "TracerPid:");
		if (!line)
			return false;
		return std::strtol(line + std::strlen("TracerPid:"), nullptr, 10) != 0;
	}

	// One line on the error stream, from a stack buffer.
	void SayWhy(const char* format, const char* detail)
	{
		char line[512];
		const int n = std::snprintf(line, sizeof(line), format, detail);
		if (n > 0 && write(STDERR_FILENO, line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1)) < 0)
		{
			// Nothing else to report to.
		}
	}

	AssertionChoice ShowBox(const SDLFunctions* sdl, bool display, const char* text)
	{
		if (!sdl)
		{
			SayWhy("the assertion box cannot be shown (%s); ending as on Abort\n",
				display ? "SDL could not be loaded" : "no display: DISPLAY and WAYLAND_DISPLAY are unset or SDL's video driver is dummy or offscreen");
			return AssertionChoice::Abort;
		}
		static const SDL_MessageBoxButtonData buttons[] = {
			{0, static_cast<int>(AssertionChoice::Abort), "Abort"},
			{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, static_cast<int>(AssertionChoice::Retry), "Retry"},
			{SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, static_cast<int>(AssertionChoice::Ignore), "Ignore"},
		};
		SDL_MessageBoxData data = {};
		data.flags = SDL_MESSAGEBOX_ERROR;
		data.title = "Error";
		data.message = text;
		data.numbuttons = 3;
		data.buttons = buttons;
		int id = -1;
		if (sdl->ShowMessageBox(&data, &id) != 0)
		{
			// Said where the assertion was, before the process ends as on Abort.
			const char* why = sdl->GetError ? sdl->GetError() : nullptr;
			SayWhy("the assertion box could not be shown (%s); ending as on Abort\n", why && *why ? why : "SDL gave no reason");
			return AssertionChoice::Abort;
		}
		switch (id)
		{
			case static_cast<int>(AssertionChoice::Retry):
				return AssertionChoice::Retry;
			case static_cast<int>(AssertionChoice::Ignore):
				return AssertionChoice::Ignore;
			case static_cast<int>(AssertionChoice::Abort):
				return AssertionChoice::Abort;
			default:
				// The box's program ended without a button (zenity that cannot open the display).
				SayWhy("the assertion box gave no answer (%s); ending as on Abort\n",
					"the program showing it could not open the display or was closed");
				return AssertionChoice::Abort;
		}
	}
} // namespace

AssertionPromptFunction SetAssertionPrompt(AssertionPromptFunction prompt)
{
	return s_prompt.exchange(prompt);
}

void ReportAssertionFailure(const char* file, int line, const char* function, const char* message)
{
	std::lock_guard lock(s_assertMutex);

	const AssertionPromptFunction prompt = s_prompt.load();
	// Loaded before the other threads stop: one of them may hold the loader's lock.
	const bool display = !prompt && SDLFunctions::HasDisplay();
	const SDLFunctions* sdl = display ? SDLFunctions::Get(true) : nullptr;

	const int frozen = FreezeOtherThreads();

	char buf[512];
	std::snprintf(buf, sizeof(buf), "%s:%d: assertion failed in function %s: %s\n", file, line, function, message);
	if (fcntl(STDERR_FILENO, F_GETFD) != -1)
	{
		const size_t len = std::strlen(buf);
		if (write(STDERR_FILENO, buf, len) < 0)
		{
			// Nothing else to report to.
		}
	}

	std::snprintf(buf, sizeof(buf),
		"Assertion failed in function %s (%s:%d):\n\n%s\n\nPress Abort to exit, Retry to break to debugger, or Ignore to "
		"attempt to continue.",
		function, file, line, message);

	const AssertionChoice choice = prompt ? prompt(buf) : ShowBox(sdl, display, buf);
	// Without a debugger the breakpoint would end the process: Retry then goes on as Ignore.
	if (choice == AssertionChoice::Retry)
	{
		if (DebuggerAttached())
			__asm__ volatile("int3");
	}
	else if (choice != AssertionChoice::Ignore)
		_exit(static_cast<int>(0xBAADC0DEu));

	if (frozen >= 0)
		ResumeOtherThreads();
}
