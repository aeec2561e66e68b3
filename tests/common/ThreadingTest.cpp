#include "common/Assertions.h"
#include "common/EnvironmentSwitches.h"
#include "common/FileUtil.h"
#include "common/Threading.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
	std::vector<std::string> g_reports;

	AssertionChoice Record(const char* text)
	{
		g_reports.emplace_back(text);
		return AssertionChoice::Ignore;
	}

	class ThreadingTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			g_reports.clear();
			m_previous = SetAssertionPrompt(Record);
		}
		void TearDown() override { SetAssertionPrompt(m_previous); }

		AssertionPromptFunction m_previous = nullptr;
	};

	bool Reported(const char* message)
	{
		for (const std::string& r : g_reports)
		{
			if (r.find(message) != std::string::npos)
				return true;
		}
		return false;
	}

	// Waits (without timing anything) until the condition holds.
	template <typename F>
	bool WaitUntil(F&& f)
	{
		for (int i = 0; i < 20000; i++)
		{
			if (f())
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}
} // namespace

TEST_F(ThreadingTest, ThreadRunsAndJoins)
{
	std::atomic<int> ran{0};
	Threading::Thread t;
	t.SetStackSize(256 * 1024);
	ASSERT_TRUE(t.Start([&] { ran = 1; }));
	EXPECT_TRUE(t.IsStarted());
	t.Join();
	EXPECT_FALSE(t.IsStarted());
	EXPECT_EQ(ran.load(), 1);
	EXPECT_TRUE(g_reports.empty());

	// A joined thread can be started again.
	ASSERT_TRUE(t.Start([&] { ran = 2; }));
	t.Join();
	EXPECT_EQ(ran.load(), 2);
}

TEST_F(ThreadingTest, MisuseIsReported)
{
	Threading::Thread t;
	t.Join();
	EXPECT_TRUE(Reported("Can't join without a thread"));
	EXPECT_TRUE(Reported("(common/Windows/WinThreads:"));

	Threading::OsSemaphore release;
	ASSERT_TRUE(t.Start([&] { release.Wait(); }));
	int second = 0;
	EXPECT_FALSE(t.Start([&] { second = 1; }));
	EXPECT_TRUE(Reported("Can't start an already-started thread"));
	release.Post();
	t.Join();
	EXPECT_EQ(second, 0);

	g_reports.clear();
	t.Join();
	EXPECT_TRUE(Reported("Can't join without a thread"));

	g_reports.clear();
	{
		Threading::Thread attached;
		ASSERT_TRUE(attached.Start([] {}));
	}
	EXPECT_TRUE(Reported("Thread should be detached or joined at destruction"));
}

TEST(OsSemaphore, WokenFromAnotherThread)
{
	Threading::OsSemaphore sem;
	std::atomic<bool> woke{false};
	std::thread waiter([&] {
		sem.Wait();
		sem.Wait();
		woke = true;
	});
	sem.Post();
	sem.Post();
	waiter.join();
	EXPECT_TRUE(woke.load());
}

TEST(SpinWorkSignal, PendingNotificationsAreTakenAtOnce)
{
	Threading::SpinWorkSignal s;
	EXPECT_EQ(s.State(), 0);
	s.NotifyOfWork();
	s.NotifyOfWork();
	EXPECT_EQ(s.State(), 4);
	s.WaitForWork();
	EXPECT_EQ(s.State(), 0);
}

TEST(SpinWorkSignal, SleepingWorkerIsWoken)
{
	Threading::SpinWorkSignal s;
	std::atomic<bool> returned{false};
	std::thread worker([&] {
		s.WaitForWork();
		returned = true;
	});
	ASSERT_TRUE(WaitUntil([&] { return s.State() == -1; })) << "the worker goes to sleep after its spin";
	// An idle worker: the producer does not wait and does not touch the state.
	s.WaitForEmpty();
	EXPECT_EQ(s.State(), -1);
	EXPECT_FALSE(returned.load());

	s.NotifyOfWork();
	worker.join();
	EXPECT_TRUE(returned.load());
	EXPECT_EQ(s.State(), 0);
}

TEST(SpinWorkSignal, ProducerWaitsUntilTheWorkerIsIdle)
{
	Threading::SpinWorkSignal s;
	std::atomic<int> produced{0};
	std::atomic<int> consumed{0};
	std::atomic<bool> quit{false};
	std::thread worker([&] {
		for (;;)
		{
			s.WaitForWork();
			if (quit.load())
				return;
			// Slow enough now and then that the producer has to sleep on the empty semaphore.
			if (produced.load() % 7 == 0)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			consumed = produced.load();
		}
	});
	for (int i = 1; i <= 300; i++)
	{
		produced = i;
		s.NotifyOfWork();
		if (i % 10 == 0)
		{
			s.WaitForEmpty();
			ASSERT_EQ(consumed.load(), i);
			ASSERT_LT(s.State(), 0);
		}
	}
	quit = true;
	s.NotifyOfWork();
	worker.join();
}

TEST(SpinPause, CalibratedUnit)
{
	const uint32_t ns = Threading::SpinPause();
	EXPECT_GT(Threading::GetPauseCost(), 0u);
	EXPECT_GE(ns, 500u);
	EXPECT_LT(ns, 500u + Threading::GetPauseCost());
}

TEST(SpinBudget, FromTheEnvironment)
{
	// The budget is read at start-up, so each setting runs in a child of this program.
	if (envsw::present("BRONTAL_SPIN_BUDGET_CHILD"))
	{
		std::printf("budget=%d\n", Threading::GetSpinBudget());
		return;
	}
	struct Row
	{
		const char* value; // nullptr: unset
		int budget;
	};
	const Row rows[] = {{nullptr, 50000}, {"0", 0}, {"7", 7000}, {"-5", 0}, {"abc", 0}, {"99999999", 2147483647},
		{"9223372036854775807", 2147483647}, {"99999999999999999999", 2147483647}, {"-9223372036854775808", 0},
		{"2147484", 2147483647}, {"2147483", 2147483000}};
	const std::string exe = FileUtil::GetProgramPath();
	for (const Row& r : rows)
	{
		std::string cmd = "env -u WAIT_SPIN_MICROSECONDS BRONTAL_SPIN_BUDGET_CHILD=1 ";
		if (r.value)
			cmd += std::string("WAIT_SPIN_MICROSECONDS=") + r.value + " ";
		cmd += "'" + exe + "' --gtest_filter=SpinBudget.FromTheEnvironment";
		std::FILE* p = popen(cmd.c_str(), "r");
		ASSERT_NE(p, nullptr);
		std::string out;
		char buf[256];
		while (std::fgets(buf, sizeof(buf), p))
			out += buf;
		pclose(p);
		EXPECT_NE(out.find("budget=" + std::to_string(r.budget) + "\n"), std::string::npos)
			<< (r.value ? r.value : "(unset)") << ": " << out;
	}
}

TEST(ThreadNaming, NameAndAffinity)
{
	std::thread t([] {
		Threading::SetNameOfCurrentThread("GS-SW-3");
		char name[32] = {};
		pthread_getname_np(pthread_self(), name, sizeof(name));
		EXPECT_STREQ(name, "GS-SW-3");
		Threading::SetNameOfCurrentThread("a-name-that-is-much-too-long");
		pthread_getname_np(pthread_self(), name, sizeof(name));
		EXPECT_STREQ(name, "a-name-that-is-");

		cpu_set_t allowed;
		ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
		int first = -1;
		for (int i = 0; i < 64 && first < 0; i++)
		{
			if (CPU_ISSET(i, &allowed))
				first = i;
		}
		ASSERT_GE(first, 0);
		Threading::SetCurrentThreadAffinity(uint64_t{1} << first);
		cpu_set_t now;
		ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
		EXPECT_EQ(CPU_COUNT(&now), 1);
		EXPECT_TRUE(CPU_ISSET(first, &now));
		Threading::SetCurrentThreadAffinity(0);
		ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
		EXPECT_EQ(CPU_COUNT(&now), CPU_COUNT(&allowed));
	});
	t.join();

	Threading::ThreadHandle h = Threading::GetCurrentThreadHandle();
	EXPECT_TRUE(static_cast<bool>(h));
	EXPECT_TRUE(pthread_equal(h.GetNativeHandle(), pthread_self()));
	Threading::ThreadHandle moved(std::move(h));
	EXPECT_FALSE(static_cast<bool>(h));
	EXPECT_TRUE(static_cast<bool>(moved));
}

// Started under taskset, a thread that lets go of its mask stays on the
// processors the program was given, not every one the machine has.
TEST(ThreadNaming, LettingGoOfAMaskKeepsToTheProcessorsTheProgramStartedOn)
{
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	int first = 0;
	while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed))
		first++;
	ASSERT_LT(first, CPU_SETSIZE);
	testsupport::RunResult r;
	// The child inherits the mask of the thread that starts it.
	std::thread([&] {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(first, &one);
		ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
		r = testsupport::runSelf("", "ThreadNaming.DISABLED_StartedOnOneProcessorChild");
	}).join();
	EXPECT_TRUE(testsupport::passedOneTest(r)) << r.output;
}

TEST(ThreadNaming, DISABLED_StartedOnOneProcessorChild)
{
	cpu_set_t start, now;
	ASSERT_EQ(sched_getaffinity(0, sizeof(start), &start), 0);
	ASSERT_EQ(CPU_COUNT(&start), 1);
	std::thread([&] {
		Threading::SetCurrentThreadAffinity(0);
		ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
	}).join();
	EXPECT_TRUE(CPU_EQUAL(&now, &start)) << CPU_COUNT(&now) << " processors";
}
