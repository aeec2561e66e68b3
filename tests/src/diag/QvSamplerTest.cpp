#include "QvDiagTestSupport.h"

#include "src/diag/QvProfilerReport.h"
#include "src/diag/QvThreadStacks.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/epoll.h>
#include <unistd.h>
#include <pthread.h>
#include <filesystem>
#include <sstream>
#include <thread>
#include <time.h>

using namespace diagtest;

// The threads the sampler and the profiler look at; their names are
// looked up through the dynamic symbol table.
// The flag is read by the builtin so that even an unoptimised build keeps
// the loop inside this one function.
extern "C" __attribute__((noinline)) void qvtestBusyLoop(bool* stop)
{
	while (!__atomic_load_n(stop, __ATOMIC_RELAXED))
		asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void qvtestNapSite()
{
	// The profiler's signals end a sleep early; sleep the rest, so the
	// sleep does not end in step with the sampling.
	timespec t{0, 2 * 1000 * 1000};
	while (::nanosleep(&t, &t) == -1 && errno == EINTR)
	{
	}
	asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void qvtestDeep(int depth, bool* stop)
{
	if (depth > 0)
		qvtestDeep(depth - 1, stop);
	else
		qvtestBusyLoop(stop);
	asm volatile("" ::: "memory");
}

// A caller with a frame of its own around the busy loop, which may keep none.
extern "C" __attribute__((noinline)) void qvtestBusyInAFrame(bool* stop)
{
	qvtestBusyLoop(stop);
	asm volatile("" ::: "memory");
}

// Calls wait(stop) with a made-up frame record under its own whose return
// address is `fake`, as a word a library left in rbp would look to the walk.
extern "C" void qvtestFakeFrame(void (*wait)(bool*), bool* stop, uint64_t fake);
asm(R"(
	.text
	.globl qvtestFakeFrame
	.type qvtestFakeFrame, @function
qvtestFakeFrame:
	push %rbp
	mov %rsp, %rbp
	sub $16, %rsp
	mov %rbp, 0(%rsp)
	mov %rdx, 8(%rsp)
	mov %rsp, %rbp
	mov %rdi, %rax
	mov %rsi, %rdi
	call *%rax
	add $16, %rsp
	pop %rbp
	ret
	.size qvtestFakeFrame, .-qvtestFakeFrame
)");

// Data that looks like the bytes after a call: only where it lies tells it
// from a return address.
alignas(16) uint8_t g_looksLikeCall[16] = {0, 0, 0, 0xE8, 1, 2, 3, 4, 0, 0, 0, 0xE8, 1, 2, 3, 4};

namespace
{
	// Signals reach a thread under ThreadSanitizer only at its next
	// intercepted call, which a busy loop never makes: the sampling tests
	// run in the other builds.
#if !defined(__SANITIZE_THREAD__)

	struct Threads
	{
		bool stop = false;
		std::atomic<pid_t> busyId{0}, napperId{0}, deepId{0};
		std::vector<std::thread> threads;
		Threads()
		{
			threads.emplace_back([this] {
				busyId = qvdiag::currentThreadId();
				qvtestBusyLoop(&stop);
			});
			threads.emplace_back([this] {
				napperId = qvdiag::currentThreadId();
				while (!__atomic_load_n(&stop, __ATOMIC_RELAXED))
				{
					// Half the time busy, half asleep: well above the report's
					// threshold even when the machine is loaded.
					const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
					while (std::chrono::steady_clock::now() < until)
					{
					}
					qvtestNapSite();
				}
			});
			threads.emplace_back([this] {
				deepId = qvdiag::currentThreadId();
				qvtestDeep(40, &stop);
			});
			while (!busyId || !napperId || !deepId)
				std::this_thread::yield();
		}
		~Threads()
		{
			__atomic_store_n(&stop, true, __ATOMIC_RELAXED);
			for (auto& t : threads)
				t.join();
		}
	};

	TEST(ThreadStacks, AnotherThreadsFramesNameItsFunctionsAsNmDoes)
	{
		Threads t;
		qvdiag::ThreadStack s;
		ASSERT_TRUE(qvdiag::captureThreadStack(t.deepId, 8, s));
		EXPECT_EQ(s.depth, 8) << "a deeper stack gives exactly the limit";
		EXPECT_EQ(qvdiag::symbolName(s.frames[0]), "qvtestBusyLoop");
		EXPECT_EQ(qvdiag::symbolName(s.frames[1]), "qvtestDeep");
		const auto nm = testsupport::run("nm -D --defined-only /proc/" + std::to_string(::getpid()) + "/exe 2>&1");
		EXPECT_NE(nm.output.find(" T qvtestBusyLoop\n"), std::string::npos);
		EXPECT_EQ(qvdiag::symbolWithOffset(0x10).substr(0, 4), "0x10");
	}

	// A word that is no return address ends the frame walk there, rather than
	// becoming a frame and leading it on through whatever it points at.
	TEST(ThreadStacks, WordsThatAreNoReturnAddressEndTheWalk)
	{
		struct Row
		{
			const char* what;
			uint64_t fake;
		};
		const Row rows[] = {
			{"unmapped", 0xf4240},
			{"not canonical", 0xffffff80ffffff80ull},
			{"data after what looks like a call", reinterpret_cast<uint64_t>(g_looksLikeCall + 8)},
		};
		for (const Row& r : rows)
		{
			SCOPED_TRACE(r.what);
			bool stop = false;
			std::atomic<pid_t> id{0};
			std::thread t([&] {
				id = qvdiag::currentThreadId();
				qvtestFakeFrame(qvtestBusyInAFrame, &stop, r.fake);
			});
			while (!id)
				std::this_thread::yield();
			qvdiag::listThreads();
			qvdiag::ThreadStack s;
			const bool captured = qvdiag::captureThreadStack(id, 16, s);
			__atomic_store_n(&stop, true, __ATOMIC_RELAXED);
			t.join();
			ASSERT_TRUE(captured);
			ASSERT_GE(s.depth, 2);
			EXPECT_EQ(qvdiag::symbolName(s.frames[0]), "qvtestBusyLoop");
			// The busy loop may keep a frame of its own or not; the walk ends
			// at the frame that holds the made-up record.
			int fakeHolder = -1;
			for (int i = 0; i < s.depth && fakeHolder < 0; i++)
				if (qvdiag::symbolName(s.frames[i]) == "qvtestFakeFrame")
					fakeHolder = i;
			ASSERT_GE(fakeHolder, 1);
			EXPECT_EQ(s.depth, fakeHolder + 1) << qvdiag::symbolWithOffset(s.frames[s.depth - 1]);
		}
	}

	TEST(StackSampler, FileCarriesNominalTimesAndTheFrameLimit)
	{
		testsupport::TempDir dir;
		const std::string path = (dir / "stacks.txt").string();
		Threads t;
		qvStartStackSampler(0, 5, path); // starts nothing
		qvStartStackSampler(1, 5, path);
		std::string text;
		for (int i = 0; i < 100 && text.find("=== sample 2 (t=2s)") == std::string::npos; ++i)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			text = testsupport::readFile(path);
		}
		ASSERT_NE(text.find("=== sample 1 (t=1s)\n"), std::string::npos) << text;
		const std::string deep = "  thread " + std::to_string(t.deepId.load()) + ":\n";
		const size_t at = text.find(deep);
		ASSERT_NE(at, std::string::npos) << text;
		std::istringstream in(text.substr(at + deep.size()));
		std::string line;
		int frames = 0;
		while (std::getline(in, line) && line.rfind("    #", 0) == 0)
			++frames;
		EXPECT_EQ(frames, 5);
		EXPECT_NE(text.find("    #00 qvtestBusyLoop+0x"), std::string::npos);
	}

	TEST(Profiler, TheBusyFunctionLeadsAndTheNappersWaitSiteShows)
	{
		testsupport::TempDir dir;
		const std::string path = (dir / "profile.txt").string();
		Threads t;
		StderrCapture err;
		qvStartProfiler(0.0, 1.0, path);
		for (int i = 0; i < 300 && err.finish().empty(); ++i)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			if (std::filesystem::exists(path) && testsupport::readFile(path).find("wait sites") != std::string::npos)
				break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		const std::string text = testsupport::readFile(path);
		const std::string busy = "=== thread " + std::to_string(t.busyId.load()) + ": busy ";
		const size_t at = text.find(busy);
		ASSERT_NE(at, std::string::npos) << text;
		// The busy function leads the self list, whatever the machine's load.
		const size_t self = text.find("  -- self\n", at);
		ASSERT_NE(self, std::string::npos);
		const size_t firstEnd = text.find('\n', self + 10);
		EXPECT_NE(text.substr(self + 10, firstEnd - self - 10).find("qvtestBusyLoop"), std::string::npos)
			<< text.substr(at, 400);
		const size_t napper = text.find("=== thread " + std::to_string(t.napperId.load()) + ": busy ");
		ASSERT_NE(napper, std::string::npos) << text;
		const size_t sites = text.find("  -- wait sites (share of all samples)\n", napper);
		ASSERT_NE(sites, std::string::npos);
		EXPECT_NE(text.find("  qvtestNapSite", sites), std::string::npos) << text.substr(sites, 600);
	}

	// A thread that blocks every signal, as many driver threads do.
	struct DeafThreads
	{
		std::mutex m;
		std::condition_variable cv;
		bool stop = false;
		std::vector<pid_t> ids;
		std::vector<std::thread> threads;
		explicit DeafThreads(int n)
		{
			for (int i = 0; i < n; ++i)
				threads.emplace_back([this] {
					sigset_t all;
					sigfillset(&all);
					pthread_sigmask(SIG_BLOCK, &all, nullptr);
					std::unique_lock lock(m);
					ids.push_back(qvdiag::currentThreadId());
					cv.notify_all();
					cv.wait(lock, [this] { return stop; });
				});
			std::unique_lock lock(m);
			cv.wait(lock, [&] { return ids.size() == static_cast<size_t>(n); });
		}
		~DeafThreads()
		{
			{
				std::lock_guard lock(m);
				stop = true;
			}
			cv.notify_all();
			for (auto& t : threads)
				t.join();
		}
	};

	TEST(ThreadStacks, AThreadThatBlocksTheSignalIsSignalledOnce)
	{
		DeafThreads deaf(1);
		Threads t;
		const qvdiag::CaptureCounts before = qvdiag::captureCounts();
		qvdiag::ThreadStack s;
		for (int i = 0; i < 4; ++i)
			EXPECT_FALSE(qvdiag::captureThreadStack(deaf.ids[0], 8, s)) << i;
		const qvdiag::CaptureCounts after = qvdiag::captureCounts();
		EXPECT_EQ(after.signalsSent - before.signalsSent, 1u);
		EXPECT_EQ(after.timeouts - before.timeouts, 1u);
		EXPECT_EQ(after.silenced - before.silenced, 1u);
		// Others still answer, each time.
		EXPECT_TRUE(qvdiag::captureThreadStack(t.busyId, 8, s));
		EXPECT_TRUE(qvdiag::captureThreadStack(t.busyId, 8, s));
		EXPECT_EQ(qvdiag::captureCounts().signalsSent - after.signalsSent, 2u);
		EXPECT_EQ(qvdiag::captureCounts().timeouts, after.timeouts);
	}

	// A sampled thread gets an alternate signal stack from the handler.
	TEST(ThreadStacks, ASampledThreadRunsTheHandlerOnItsOwnSignalStack)
	{
		std::atomic<int> phase{0};
		std::atomic<bool> had{true}, has{false};
		std::atomic<pid_t> id{0};
		std::thread th([&] {
			auto altstack = [] {
				stack_t st{};
				return ::sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE);
			};
			// A sanitizer may have given the thread one of its own.
			stack_t off{};
			off.ss_flags = SS_DISABLE;
			::sigaltstack(&off, nullptr);
			had = altstack();
			id = qvdiag::currentThreadId();
			while (phase.load() == 0)
				std::this_thread::yield();
			has = altstack();
			phase = 2;
		});
		while (!id)
			std::this_thread::yield();
		qvdiag::ThreadStack s;
		EXPECT_TRUE(qvdiag::captureThreadStack(id, 4, s));
		phase = 1;
		while (phase.load() != 2)
			std::this_thread::yield();
		th.join();
		EXPECT_FALSE(had.load()) << "a new thread starts without one";
		EXPECT_TRUE(has.load());
		qvdiag::listThreads(); // frees the stack of the thread that is gone
	}

	// Timed waits the sampling signal interrupts are still waits: resumed
	// through restart_syscall, or ended with EINTR; a busy loop is not.
	bool asleepInKernel(pid_t tid)
	{
		const std::string stat = testsupport::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
		const size_t end = stat.rfind(')');
		return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
	}

	// A loaded machine may run the handler later than a capture waits for it:
	// the thread takes the signal, so the next capture is answered.
	qvdiag::ThreadStack captureAnswered(pid_t tid)
	{
		qvdiag::ThreadStack s;
		for (int i = 0; i < 100 && !qvdiag::captureThreadStack(tid, 4, s); ++i)
		{
		}
		return s;
	}

	TEST(ThreadStacks, InterruptedWaitsAndSleepsInAnyCallCountAsWaiting)
	{
		// Waits far longer than the test, so none ends on its own between the
		// check that the thread is asleep and the sample: only signals end them.
		constexpr int kLongMs = 600 * 1000;
		std::atomic<bool> stop{false};
		std::atomic<pid_t> sleeper{0}, poller{0}, futexer{0}, reader{0};
		std::atomic<int> running{4};
		std::mutex m;
		std::condition_variable cv;
		std::vector<std::thread> threads;
		threads.emplace_back([&] {
			sleeper = qvdiag::currentThreadId();
			while (!stop)
			{
				timespec t{kLongMs / 1000, 0};
				::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
			}
			--running;
		});
		threads.emplace_back([&] {
			// epoll_wait ends with EINTR on any signal.
			const int ep = ::epoll_create1(0);
			poller = qvdiag::currentThreadId();
			epoll_event e;
			while (!stop)
				::epoll_wait(ep, &e, 1, kLongMs);
			::close(ep);
			--running;
		});
		threads.emplace_back([&] {
			futexer = qvdiag::currentThreadId();
			std::unique_lock lock(m);
			while (!stop)
				cv.wait_for(lock, std::chrono::milliseconds(kLongMs));
			--running;
		});
		// Blocked in a read, a call that is no wait by its number: the
		// kernel has it asleep all the same.
		int pipeEnds[2];
		ASSERT_EQ(::pipe(pipeEnds), 0);
		threads.emplace_back([&] {
			reader = qvdiag::currentThreadId();
			char c;
			while (::read(pipeEnds[0], &c, 1) != 0)
			{
			}
			--running;
		});
		Threads t;
		while (!sleeper || !poller || !futexer || !reader)
			std::this_thread::yield();
		for (const pid_t tid : {sleeper.load(), poller.load(), futexer.load(), reader.load()})
			for (int i = 0; i < 6; ++i)
			{
				// Back asleep after the last sample's handler, not only started.
				while (!asleepInKernel(tid))
					std::this_thread::yield();
				const qvdiag::ThreadStack s = captureAnswered(tid);
				EXPECT_TRUE(qvdiag::isWaitingCall(s.syscallNumber)) << tid << " sample " << i << " call " << s.syscallNumber;
			}
		for (int i = 0; i < 6; ++i)
		{
			const qvdiag::ThreadStack s = captureAnswered(t.busyId);
			EXPECT_FALSE(qvdiag::isWaitingCall(s.syscallNumber)) << s.syscallNumber;
		}
		{
			std::lock_guard lock(m);
			stop = true;
		}
		cv.notify_all();
		::close(pipeEnds[1]);
		// A signal ends the sleep and the poll; one may land just before the
		// thread goes back to sleep, so signal until all four have ended.
		while (running.load() > 0)
			for (const pid_t tid : {sleeper.load(), poller.load()})
			{
				qvdiag::ThreadStack s;
				qvdiag::captureThreadStack(tid, 4, s);
				std::this_thread::yield();
			}
		for (auto& th : threads)
			th.join();
		::close(pipeEnds[0]);
	}

	// Four threads that block the signal are left out once found, not waited
	// for each pass; the busy thread is still profiled.
	TEST(Profiler, ThreadsThatBlockTheSignalAreLeftOut)
	{
		testsupport::TempDir dir;
		const std::string path = (dir / "profile.txt").string();
		DeafThreads deaf(4);
		Threads t;
		const qvdiag::CaptureCounts before = qvdiag::captureCounts();
		qvStartProfiler(0.0, 1.0, path);
		for (int i = 0; i < 600 && !(std::filesystem::exists(path) &&
										 testsupport::readFile(path).find("wait sites") != std::string::npos);
			 ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		const qvdiag::CaptureCounts after = qvdiag::captureCounts();
		EXPECT_EQ(after.silenced - before.silenced, 4u) << "each of the four once, however many passes";
		const std::string text = testsupport::readFile(path);
		EXPECT_NE(text.find("=== thread " + std::to_string(t.busyId.load()) + ": busy "), std::string::npos) << text;
		for (const pid_t id : deaf.ids)
			EXPECT_EQ(text.find("=== thread " + std::to_string(id) + ":"), std::string::npos);
	}

	// A thread that unblocks the signal is sampled again.
	TEST(ThreadStacks, AThreadThatUnblocksTheSignalIsSampledAgain)
	{
		std::atomic<int> phase{0};
		std::atomic<pid_t> id{0};
		std::thread th([&] {
			sigset_t all;
			sigfillset(&all);
			pthread_sigmask(SIG_BLOCK, &all, nullptr);
			id = qvdiag::currentThreadId();
			while (phase.load() == 0)
				std::this_thread::yield();
			pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
			phase = 2;
			while (phase.load() != 3)
				std::this_thread::yield();
		});
		while (!id)
			std::this_thread::yield();
		qvdiag::ThreadStack s;
		EXPECT_FALSE(qvdiag::captureThreadStack(id, 4, s));
		EXPECT_FALSE(qvdiag::captureThreadStack(id, 4, s)) << "left out";
		phase = 1;
		while (phase.load() != 2)
			std::this_thread::yield();
		qvdiag::listThreads();
		EXPECT_TRUE(qvdiag::captureThreadStack(id, 4, s));
		phase = 3;
		th.join();
	}

#endif

	// The report from samples made by hand: names come from a table.
	TEST(ProfileReport, ThresholdsChainsAndOrder)
	{
		testsupport::TempDir dir;
		const std::string path = (dir / "p.txt").string();
		std::vector<qvdiag::ProfileSample> samples;
		auto add = [&](uint32_t tid, std::vector<uint64_t> frames, bool wait = false, int times = 1) {
			qvdiag::ProfileSample s;
			s.tid = tid;
			s.depth = static_cast<int32_t>(frames.size());
			s.inWaitCall = wait;
			for (size_t i = 0; i < frames.size(); ++i)
				s.frames[i] = frames[i];
			for (int i = 0; i < times; ++i)
				samples.push_back(s);
		};
		// Thread 1: 9 busy of 100 is left out; thread 2: 10 of 100 is shown.
		add(1, {1}, false, 9);
		add(1, {9, 4}, true, 91);
		add(2, {1}, false, 4); // depth 1: the empty caller chain
		add(2, {3, 3, 3}, false, 3); // recursion counts once in inclusive
		add(2, {2}, false, 3);
		add(2, {9, 8, 8}, true, 90); // every frame filtered: the empty wait site
		const std::map<uint64_t, std::string> names = {
			{1, "beta"}, {2, "alpha"}, {3, "rec"}, {4, "caller"}, {8, "pthread_cond_wait"}, {9, "futex"}};
		ASSERT_TRUE(qvdiag::writeProfileReport(path, 1.0, samples, [&](uint64_t a) { return names.at(a); }));
		const std::string text = testsupport::readFile(path);
		EXPECT_EQ(text.find("=== thread 1:"), std::string::npos) << text;
		EXPECT_NE(text.find("=== thread 2: busy 10.0% (10 of 100 samples)\n"), std::string::npos) << text;
		EXPECT_NE(text.find("  -- self\n   40.0%  beta\n   30.0%  rec\n   30.0%  alpha\n"), std::string::npos) << text;
		EXPECT_NE(text.find("  beta\n       40.0%  <- \n"), std::string::npos) << text;
		EXPECT_NE(text.find("  rec\n       30.0%  <- rec <- rec\n"), std::string::npos) << text;
		EXPECT_NE(text.find("  -- inclusive\n   40.0%  beta\n   30.0%  rec\n"), std::string::npos) << text;
		EXPECT_NE(text.find("  -- wait sites (share of all samples)\n   90.0%  \n"), std::string::npos) << text;
		// A missing folder is named in one line with the system's reason.
		const std::string missing = (dir / "no" / "p.txt").string();
		StderrCapture err;
		EXPECT_FALSE(qvdiag::writeProfileReport(missing, 1.0, samples, [&](uint64_t a) { return names.at(a); }));
		EXPECT_EQ(err.finish(), "[qv] profile not written: " + missing + ": " + std::strerror(ENOENT) + "\n");
	}

	TEST(ProfileReport, SettingDefaultsAndBounds)
	{
		struct Case
		{
			const char* text;
			double start, duration;
		} cases[] = {{"", 0, 20}, {"5", 5, 20}, {"3,7.5", 3, 7.5}, {"nan,inf", 0, 20}, {"1,1e12", 1, 600}, {"-4,-1", 0, 0}};
		for (const Case& c : cases)
		{
			double s, d;
			qvParseProfileSetting(c.text, &s, &d);
			EXPECT_EQ(s, c.start) << c.text;
			EXPECT_EQ(d, c.duration) << c.text;
		}
	}
} // namespace
