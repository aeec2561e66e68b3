/*
 * Tests CPUID feature bits before the C library is running and ends the process with status 1 when
 * a required one is absent. qvEntryCpuCheck collects the absent names, lets an environment
 * variable force the failure, and otherwise returns so that start-up goes on. On failure it builds
 * two texts in stack buffers, sends one to the log beside the executable and the other to standard
 * error, and leaves through a raw system call. The small text and output helpers are written out
 * here because no library routine can be called yet.
 */
#include "src/QvCpuCheck.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/syscall.h>

// Everything here may run before the C library is set up: no calls into it,
// no heap, no statics that need construction, no exceptions, no sanitizers.
#define QV_PRESTART __attribute__((no_sanitize("address", "undefined"), no_stack_protector))

namespace
{
	// A feature's name and its bit number in the ECX (inEcx) or EDX that CPUID leaf 1 returns.
	struct QvCpuFeature
	{
		const wchar_t* name;
		bool inEcx;
		uint32_t bit;
	};

	constexpr QvCpuFeature kRequired[] = {
		{L"SSE4.1", true, 19},
		{L"SSSE3", true, 9},
		{L"SSE3", true, 0},
		{L"SSE2", false, 26},
		{L"CMPXCHG16B", true, 13},
	};

	QV_PRESTART long rawSyscall3(long number, long a, long b, long c)
	{
		long ret;
		// On x86-64 the kernel takes the number in rax and the arguments in rdi, rsi and rdx, and
		// overwrites rcx and r11. A failure comes back as a negative errno value. "memory" is
		// listed because the kernel reads and fills buffers the compiler can't see being used.
		asm volatile("syscall" : "=a"(ret) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
		return ret;
	}

	QV_PRESTART size_t wideLength(const wchar_t* s)
	{
		size_t n = 0;
		while (s[n])
			++n;
		return n;
	}

	QV_PRESTART void writeAll(int fd, const char* bytes, size_t length)
	{
		while (length > 0)
		{
			const long n = rawSyscall3(SYS_write, fd, reinterpret_cast<long>(bytes), static_cast<long>(length));
			if (n <= 0)
				return;
			bytes += n;
			length -= static_cast<size_t>(n);
		}
	}

	// UTF-8 of a wide line; the texts here are ASCII, anything else becomes '?'.
	QV_PRESTART size_t toUtf8(const wchar_t* line, char* out, size_t capacity)
	{
		size_t n = 0;
		// n + 1 < capacity keeps one byte for the terminator, which the returned length leaves
		// out; a longer line is cut.
		for (size_t i = 0; line[i] && n + 1 < capacity; ++i)
			out[n++] = line[i] < 0x80 ? static_cast<char>(line[i]) : '?';
		out[n] = '\0';
		return n;
	}
} // namespace

QV_PRESTART void qvWideAppend(wchar_t* buffer, size_t capacity, const wchar_t* text)
{
	if (capacity == 0)
		return;
	// Appending starts at the terminator, so the buffer must already hold a terminated string.
	// Text that does not fit is cut.
	size_t n = wideLength(buffer);
	for (size_t i = 0; text[i] && n + 1 < capacity; ++i)
		buffer[n++] = text[i];
	buffer[n < capacity ? n : capacity - 1] = L'\0';
}

QV_PRESTART bool qvProbeCpuFeaturesFrom(uint32_t maxLeaf, uint32_t ecx, uint32_t edx, wchar_t* buffer, size_t capacity)
{
	// A highest leaf of 0 means leaf 1 does not exist; the zeroed registers then report every
	// feature as absent.
	if (maxLeaf < 1)
		ecx = edx = 0;
	if (capacity > 0)
		buffer[0] = L'\0';
	bool first = true;
	// With ecx 0x2201 (bits 13, 9 and 0) and edx 0x04000000 (bit 26), just bit 19 of ecx is clear,
	// so the buffer gets "SSE4.1" and the result is false.
	for (const QvCpuFeature& f : kRequired)
	{
		const uint32_t reg = f.inEcx ? ecx : edx;
		if (reg & (1u << f.bit))
			continue;
		if (!first)
			qvWideAppend(buffer, capacity, L", ");
		qvWideAppend(buffer, capacity, f.name);
		first = false;
	}
	// Still true when no name was added, so the answer holds even if the buffer was too small for
	// the names.
	return first;
}

QV_PRESTART bool qvProbeCpuFeatures(wchar_t* buffer, size_t capacity)
{
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
	__cpuid(0, eax, ebx, ecx, edx);
	const uint32_t maxLeaf = eax;
	ecx = edx = 0;
	if (maxLeaf >= 1)
		__cpuid(1, eax, ebx, ecx, edx);
	return qvProbeCpuFeaturesFrom(maxLeaf, ecx, edx, buffer, capacity);
}

QV_PRESTART bool qvCpuCheckForced(char** envp)
{
	if (!envp)
		return false;
	static constexpr char kName[] = "QV_CPUCHECK_FAIL=";
	for (char** e = envp; *e; ++e)
	{
		const char* s = *e;
		size_t i = 0;
		while (kName[i] && s[i] == kName[i])
			++i;
		// The name matched up to and including '=', so s[i] starts the value: "1" forces the
		// failure, while "0", "10" and an empty value don't. The first entry with this name
		// decides.
		if (kName[i] == '\0')
			return s[i] == '1' && s[i + 1] == '\0';
	}
	return false;
}

QV_PRESTART void qvWriteCpuCheckLog(const wchar_t* line)
{
	// The link may fill up to 259 bytes; the 16 extra leave room for the log's name, 12 bytes with
	// its terminator, after the longest folder.
	char path[260 + 16];
	const long n = rawSyscall3(SYS_readlink, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(path), 260);
	// readlink adds no terminator and cuts silently, so a result that fills all 260 bytes may be
	// incomplete and is refused.
	if (n <= 0 || n >= 260)
		return;
	long cut = 0;
	// cut ends just after the last slash: for "/opt/x/game" it is 7, and the log's name overwrites
	// "game".
	for (long i = 0; i < n; ++i)
	{
		if (path[i] == '/')
			cut = i + 1;
	}
	static constexpr char kLog[] = "brontal.log";
	for (size_t i = 0; i < sizeof(kLog); ++i)
		path[static_cast<size_t>(cut) + i] = kLog[i];

	const long fd = rawSyscall3(SYS_open, reinterpret_cast<long>(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char utf8[2048];
	const size_t length = toUtf8(line, utf8, sizeof(utf8));
	if (length > 0)
	{
		writeAll(static_cast<int>(fd), utf8, length);
		writeAll(static_cast<int>(fd), "\r\n", 2);
	}
	rawSyscall3(SYS_close, fd, 0, 0);
}

extern "C" QV_PRESTART void qvEntryCpuCheck(int, char**, char** envp)
{
	wchar_t missing[128];
	const bool capable = qvProbeCpuFeatures(missing, 128);
	const bool forced = qvCpuCheckForced(envp);
	// Forced with nothing absent, the list would be empty, so a note takes its place. Names that
	// are really absent are kept.
	if (forced && missing[0] == L'\0')
	{
		missing[0] = L'\0';
		qvWideAppend(missing, 128, L"none (QV_CPUCHECK_FAIL=1)");
	}
	if (!forced && capable)
		return;

	wchar_t message[1024];
	message[0] = L'\0';
	qvWideAppend(message, 1024, L"Brontal can't run on this CPU.\n\n");
	qvWideAppend(message, 1024,
		L"This build needs a processor with SSE4.1: Intel Core 2 (45 nm, Penryn) or newer, or AMD FX (Bulldozer) or "
		L"newer.");
	qvWideAppend(message, 1024, L"\n\nMissing: ");
	qvWideAppend(message, 1024, missing);
	qvWideAppend(message, 1024, L"\n\nSee the project's issue page about this check (issue #8).");

	wchar_t line[1024];
	line[0] = L'\0';
	qvWideAppend(line, 1024, L"[cpu] This CPU is missing instructions the game needs: ");
	qvWideAppend(line, 1024, missing);
	qvWideAppend(line, 1024, L". It needs ");
	qvWideAppend(line, 1024, L"SSE4.1 (Intel Core 2 Penryn / AMD FX or newer)");
	qvWideAppend(line, 1024, L". See issue #8.");
	qvWriteCpuCheckLog(line);

	// No window system can be reached before the C library starts, so the
	// message goes to standard error.
	char text[2048];
	const size_t length = toUtf8(message, text, sizeof(text));
	writeAll(2, text, length);
	writeAll(2, "\n", 1);
	// Ends the process here; returning would let start-up continue.
	rawSyscall3(SYS_exit_group, 1, 0, 0);
}
