#include "src/diag/QvThreadStacks.h"
#include "src/diag/QvProfilerReport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <semaphore.h>
#include <set>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace qvdiag
{
	namespace
	{
		// One request at a time: the sampling thread fills in the target and
		// a sequence number; the target's handler claims the slot by moving
		// the state from "requested n" to "busy n" and posts the semaphore.
		struct Slot
		{
			std::atomic<pid_t> target{0};
			std::atomic<uint64_t> state{0};
			int limit = 0;
			ThreadStack stack;
		};
		Slot g_slot;
		sem_t g_done;
		std::mutex g_requestMutex;
		std::atomic<uint64_t> g_sequence{0};
		int g_signal = 0;
		uint64_t g_exeTextStart = 0;
		uint64_t g_exeTextEnd = 0;

		// Threads that block the sampling signal never answer: after one
		// timeout they are left out until they unblock it or exit. A thread
		// that was only slow to be scheduled is asked again. Under
		// g_requestMutex.
		std::set<pid_t> g_silent;
		std::atomic<uint64_t> g_signalsSent{0};
		std::atomic<uint64_t> g_timeouts{0};
		std::atomic<uint64_t> g_silenced{0};

		// The kernel's view of the thread's blocked signals.
		bool blocksSignal(pid_t tid, int sig)
		{
			char path[64];
			std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
			FILE* f = std::fopen(path, "r");
			if (!f)
				return false;
			char line[256];
			unsigned long long mask = 0;
			bool found = false;
			while (!found && std::fgets(line, sizeof line, f))
				found = std::sscanf(line, "SigBlk: %llx", &mask) == 1;
			std::fclose(f);
			return found && ((mask >> (sig - 1)) & 1);
		}

		// The kernel's own account: a thread it has asleep is waiting, in
		// whatever call or unnamed library function it sleeps, and one it
		// has just woken is still sitting after its wait call.
		bool asleep(pid_t tid)
		{
			char path[64];
			std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
			const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				return false;
			char buf[512];
			const ssize_t n = ::read(fd, buf, sizeof buf - 1);
			::close(fd);
			if (n <= 0)
				return false;
			buf[n] = 0;
			const char* end = std::strrchr(buf, ')');
			return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
		}

		// Alternate signal stacks: the crash filter must run on a thread
		// whose stack overflowed, and the sampling handler on one that is
		// nearly full. A guard page below each.
		constexpr size_t kSignalStackSize = 64 * 1024;
		constexpr size_t kGuardSize = 4096;

		void* mapSignalStack()
		{
			void* p = ::mmap(nullptr, kSignalStackSize + kGuardSize, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (p == MAP_FAILED)
				return nullptr;
			::mprotect(p, kGuardSize, PROT_NONE);
			return p;
		}

		bool hasSignalStack()
		{
			stack_t cur{};
			return ::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE);
		}

		bool useSignalStack(void* base)
		{
			stack_t st{};
			st.ss_sp = static_cast<char*>(base) + kGuardSize;
			st.ss_size = kSignalStackSize;
			st.ss_flags = 0;
			return ::sigaltstack(&st, nullptr) == 0;
		}

		// Stacks the sampling handler gave to threads that had none, freed
		// once their thread is gone (a thread cannot free its own on exit).
		struct HandedStack
		{
			std::atomic<pid_t> tid{0};
			std::atomic<void*> base{nullptr};
		};
		constexpr size_t kHandedStacks = 256;
		HandedStack g_handed[kHandedStacks];

		// In the signal handler. The stack the thread returns to is the one in
		// the interrupted context (sigreturn restores it), so that is where a
		// new one goes; mmap is a plain system call.
		void handOutSignalStack(pid_t self, ucontext_t* uc)
		{
			if (!(uc->uc_stack.ss_flags & SS_DISABLE))
				return;
			for (HandedStack& h : g_handed)
			{
				pid_t expected = 0;
				if (!h.tid.compare_exchange_strong(expected, self))
					continue;
				void* base = mapSignalStack();
				if (!base)
				{
					h.tid.store(0);
					return;
				}
				h.base.store(base);
				uc->uc_stack.ss_sp = static_cast<char*>(base) + kGuardSize;
				uc->uc_stack.ss_size = kSignalStackSize;
				uc->uc_stack.ss_flags = 0;
				return;
			}
		}

		void reclaimSignalStacks(const std::vector<pid_t>& alive)
		{
			for (HandedStack& h : g_handed)
			{
				const pid_t tid = h.tid.load();
				void* base = h.base.load();
				if (tid == 0 || !base || std::binary_search(alive.begin(), alive.end(), tid))
					continue;
				h.base.store(nullptr);
				::munmap(base, kSignalStackSize + kGuardSize);
				h.tid.store(0);
			}
		}

		// A stack the thread installed for itself: given back when it exits.
		struct OwnSignalStack
		{
			void* base = nullptr;
			~OwnSignalStack()
			{
				if (!base)
					return;
				stack_t off{};
				off.ss_flags = SS_DISABLE;
				::sigaltstack(&off, nullptr);
				::munmap(base, kSignalStackSize + kGuardSize);
			}
		};
		thread_local OwnSignalStack t_ownStack;

		constexpr uint64_t kBusy = 1ull << 63;
		// Frames further than this above the interrupted stack pointer are
		// not on the thread's stack.
		constexpr uint64_t kStackSpan = 64ull << 20;

		// Reads guest-independent host memory without faulting: an unmapped
		// address fails the call instead of raising SIGSEGV.
		bool safeRead(uint64_t address, void* out, size_t size)
		{
			iovec local{out, size};
			iovec remote{reinterpret_cast<void*>(address), size};
			return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
		}

		bool inExecutable(uint64_t pc) { return pc >= g_exeTextStart && pc < g_exeTextEnd; }

		// The process's executable mappings (the program, its libraries and
		// code made at run time), read outside the handler (at arming and each
		// time the threads are listed, under g_requestMutex) for it to check.
		struct CodeRange
		{
			uint64_t start, end;
		};
		constexpr int kMaxCodeRanges = 512;
		CodeRange g_code[kMaxCodeRanges];
		int g_codeCount = 0;

		void refreshCodeRanges()
		{
			int n = 0;
			if (FILE* f = std::fopen("/proc/self/maps", "r"))
			{
				char line[512];
				while (n < kMaxCodeRanges && std::fgets(line, sizeof line, f))
				{
					unsigned long long start = 0, end = 0;
					char perms[8] = {};
					if (std::sscanf(line, "%llx-%llx %7s", &start, &end, perms) == 3 && perms[2] == 'x')
						g_code[n++] = {start, end};
				}
				std::fclose(f);
			}
			g_codeCount = n;
		}

		bool inCode(uint64_t pc)
		{
			for (int i = 0; i < g_codeCount; ++i)
				if (pc >= g_code[i].start && pc < g_code[i].end)
					return true;
			return false;
		}

		// A return address follows a call: E8 rel32, or FF /2 with 0 to 5
		// bytes of operand after the ModRM byte.
		bool followsCall(uint64_t address)
		{
			uint8_t b[8];
			if (!safeRead(address - 8, b, 8))
				return false;
			if (b[3] == 0xE8)
				return true;
			for (int k = 2; k <= 7; ++k)
				if (b[8 - k] == 0xFF && ((b[9 - k] >> 3) & 7) == 2)
					return true;
			return false;
		}

		void handler(int, siginfo_t*, void* context)
		{
			const int savedErrno = errno;
			const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
			uint64_t state = g_slot.state.load(std::memory_order_acquire);
			if (g_slot.target.load(std::memory_order_acquire) != self || state == 0 || (state & kBusy) ||
				!g_slot.state.compare_exchange_strong(state, state | kBusy))
			{
				errno = savedErrno;
				return;
			}
			const auto* uc = static_cast<const ucontext_t*>(context);
			const uint64_t rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
			const uint64_t rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
			uint64_t fp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
			ThreadStack& out = g_slot.stack;
			out.depth = 0;
			out.syscallNumber = -1;
			const int limit = g_slot.limit < kMaxStackFrames ? g_slot.limit : kMaxStackFrames;
			if (limit > 0)
				out.frames[out.depth++] = rip;
			// A system call restarted after the signal leaves the pc on the
			// syscall instruction with its number back in rax.
			uint8_t code[2] = {};
			if (safeRead(rip, code, 2) && code[0] == 0x0f && code[1] == 0x05)
				out.syscallNumber = static_cast<long>(uc->uc_mcontext.gregs[REG_RAX]);
			// Just after one: a call the signal ended with EINTR, or a timed
			// wait that ran out as the signal came, was waiting.
			else if (safeRead(rip - 2, code, 2) && code[0] == 0x0f && code[1] == 0x05)
			{
				const long result = static_cast<long>(uc->uc_mcontext.gregs[REG_RAX]);
				if (result == -EINTR || result == -ETIMEDOUT)
					out.syscallNumber = kInterruptedCall;
			}
			// Library code keeps no frame pointer, so the walk below starts at the
			// frame of the program function that called into it, which it would
			// skip: find that call's return address on the stack. Stale return
			// addresses lie lower, so the highest one below the frame wins.
			if (!inExecutable(rip) && out.depth < limit)
			{
				const bool frameOk = fp > rsp && fp - rsp <= 4096;
				const uint64_t end = frameOk ? fp : rsp + 512;
				uint64_t found = 0;
				for (uint64_t a = rsp; a < end; a += 8)
				{
					uint64_t w = 0;
					if (!safeRead(a, &w, 8))
						break;
					if (inExecutable(w) && followsCall(w))
					{
						found = w;
						if (!frameOk)
							break;
					}
				}
				if (found)
					out.frames[out.depth++] = found;
			}
			while (out.depth < limit)
			{
				if (fp < rsp || fp - rsp > kStackSpan || (fp & 7))
					break;
				uint64_t pair[2];
				// A word that is no return address (no code there, or no call
				// before it) ends the chain: what follows would be made up.
				if (!safeRead(fp, pair, sizeof pair) || pair[1] == 0 || !followsCall(pair[1]) ||
					!inCode(pair[1]))
					break;
				out.frames[out.depth++] = pair[1];
				if (pair[0] <= fp)
					break;
				fp = pair[0];
			}
			handOutSignalStack(self, static_cast<ucontext_t*>(context));
			::sem_post(&g_done);
			errno = savedErrno;
		}

		int findExecutableText(dl_phdr_info* info, size_t, void*)
		{
			// The first object is the program itself.
			for (int i = 0; i < info->dlpi_phnum; ++i)
			{
				const ElfW(Phdr)& ph = info->dlpi_phdr[i];
				if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
				{
					g_exeTextStart = info->dlpi_addr + ph.p_vaddr;
					g_exeTextEnd = g_exeTextStart + ph.p_memsz;
				}
			}
			return 1;
		}

		std::string demangle(const char* name)
		{
			int status = 0;
			char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
			std::string out = status == 0 && d ? d : name;
			std::free(d);
			return out;
		}

		bool lookup(uint64_t address, std::string& name, uint64_t& displacement)
		{
			Dl_info info{};
			if (!::dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_sname)
				return false;
			name = demangle(info.dli_sname);
			displacement = address - reinterpret_cast<uint64_t>(info.dli_saddr);
			return true;
		}
	} // namespace

	bool armThreadStacks()
	{
		static const bool armed = [] {
			::sem_init(&g_done, 0, 0);
			::dl_iterate_phdr(findExecutableText, nullptr);
			refreshCodeRanges();
			g_signal = SIGRTMIN + 4;
			struct sigaction sa{};
			sa.sa_sigaction = handler;
			sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
			sigemptyset(&sa.sa_mask);
			return ::sigaction(g_signal, &sa, nullptr) == 0;
		}();
		return armed;
	}

	pid_t currentThreadId()
	{
		return static_cast<pid_t>(::syscall(SYS_gettid));
	}

	std::vector<pid_t> listThreads()
	{
		std::vector<pid_t> out;
		DIR* d = ::opendir("/proc/self/task");
		if (!d)
			return out;
		while (dirent* e = ::readdir(d))
		{
			char* end = nullptr;
			const long id = std::strtol(e->d_name, &end, 10);
			if (end != e->d_name && *end == 0 && id > 0)
				out.push_back(static_cast<pid_t>(id));
		}
		::closedir(d);
		std::sort(out.begin(), out.end());
		if (!armThreadStacks())
			return out;
		// Threads found blocking the signal are left out from the start (a
		// driver's pool of them would otherwise cost a timeout each), and
		// those that unblocked it or are gone are asked again.
		std::lock_guard lock(g_requestMutex);
		refreshCodeRanges();
		std::set<pid_t> silent;
		for (pid_t tid : out)
			if (blocksSignal(tid, g_signal))
			{
				silent.insert(tid);
				if (!g_silent.count(tid))
					g_silenced.fetch_add(1);
			}
		g_silent = std::move(silent);
		reclaimSignalStacks(out);
		return out;
	}

	bool installSignalStack()
	{
		if (hasSignalStack())
			return true;
		void* base = mapSignalStack();
		if (!base)
			return false;
		if (!useSignalStack(base))
		{
			::munmap(base, kSignalStackSize + kGuardSize);
			return false;
		}
		t_ownStack.base = base;
		return true;
	}

	CaptureCounts captureCounts()
	{
		return {g_signalsSent.load(), g_timeouts.load(), g_silenced.load()};
	}

	bool captureThreadStack(pid_t tid, int limit, ThreadStack& out)
	{
		if (!armThreadStacks())
			return false;
		std::lock_guard lock(g_requestMutex);
		if (g_silent.count(tid))
			return false;
		while (::sem_trywait(&g_done) == 0)
		{
		}
		const uint64_t request = (g_sequence.fetch_add(1) + 1) & ~kBusy;
		g_slot.limit = limit;
		g_slot.state.store(request, std::memory_order_release);
		g_slot.target.store(tid, std::memory_order_release);
		bool answered = false;
		auto waitAnswer = [&](long ms) {
			timespec deadline{};
			::clock_gettime(CLOCK_REALTIME, &deadline);
			deadline.tv_nsec += ms * 1000 * 1000;
			if (deadline.tv_nsec >= 1000000000)
			{
				deadline.tv_sec += 1;
				deadline.tv_nsec -= 1000000000;
			}
			while (!answered)
			{
				if (::sem_timedwait(&g_done, &deadline) != 0)
				{
					if (errno == EINTR)
						continue;
					break;
				}
				answered = g_slot.state.load(std::memory_order_acquire) == (request | kBusy);
			}
		};
		bool sent = false;
		const bool sleeping = asleep(tid);
		if (::syscall(SYS_tgkill, ::getpid(), tid, g_signal) == 0)
		{
			sent = true;
			g_signalsSent.fetch_add(1);
			waitAnswer(100);
		}
		// A late handler finds another target and leaves the slot alone.
		g_slot.target.store(0, std::memory_order_release);
		uint64_t expected = request;
		if (!answered && !g_slot.state.compare_exchange_strong(expected, 0))
			waitAnswer(100); // it claimed the slot just now: let it finish
		g_slot.state.store(0, std::memory_order_release);
		if (answered)
		{
			out = g_slot.stack;
			if (sleeping && !isWaitingCall(out.syscallNumber))
				out.syscallNumber = kAsleep;
		}
		else if (sent)
		{
			g_timeouts.fetch_add(1);
			if (blocksSignal(tid, g_signal) && g_silent.insert(tid).second)
				g_silenced.fetch_add(1);
		}
		return answered;
	}

	std::string symbolWithOffset(uint64_t address)
	{
		std::string name;
		uint64_t displacement = 0;
		char buf[320];
		if (lookup(address, name, displacement))
			std::snprintf(buf, sizeof buf, "%s+0x%llx", name.c_str(), static_cast<unsigned long long>(displacement));
		else
			std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
		return buf;
	}

	std::string symbolName(uint64_t address)
	{
		std::string name;
		uint64_t displacement = 0;
		if (lookup(address, name, displacement))
			return name;
		char buf[32];
		std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
		return buf;
	}
} // namespace qvdiag
