#pragma once
// What a piece of code makes the process hold at most: it runs in a forked
// child, and the child's peak resident size is compared with that of a child
// that runs nothing. Untouched reservations do not count; memory written to
// does, which is what exhausts a machine.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace testsupport
{
	// Kibibytes beyond an idle child's peak, or -1 when the child could not be
	// made or did not end normally.
	inline long childExtraPeakKiB(const std::function<void()>& work)
	{
		auto peak = [](const std::function<void()>* w) -> long {
			const pid_t pid = ::fork();
			if (pid < 0)
				return -1;
			if (pid == 0)
			{
				if (w)
					(*w)();
				::_exit(0);
			}
			int status = 0;
			struct rusage ru = {};
			if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
				return -1;
			return ru.ru_maxrss;
		};
		const long idle = peak(nullptr);
		const long busy = peak(&work);
		return idle < 0 || busy < 0 ? -1 : busy - idle;
	}
} // namespace testsupport
