/*
 * Runs an IopCore on a fake host and checks module loading, RPC calls and the optional IOP thread.
 * Loading a module by path makes its services reachable by sid, and stopping it or resetting the
 * core takes them away. A synchronous call goes straight to the active service, while a queued
 * call needs the running thread and reports through its completion. The thread tests publish EE
 * cycle totals through startThread and then poll, because progress happens on another thread.
 */
#include "runtime/IopCore.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/iop/FakeHost.h"
#include "runtime/iop/IopServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kw2x::iop;

namespace
{
	// The host is declared before the core that refers to it, so it is built first and destroyed
	// last.
	struct Core
	{
		iop_test::FakeHost host;
		IopCore core{host};
	};

	// Polls every millisecond for up to ten seconds. The condition is tested before the deadline,
	// so a condition that already holds returns true at once, and a timeout shows up as false
	// instead of a hang.
	bool waitFor(const std::function<bool()>& done)
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!done())
		{
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}
} // namespace

TEST(IopCore, HleModulesAndTheServicesTheyActivate)
{
	Core c;
	EXPECT_EQ(c.core.serviceForSid(0x80000400), nullptr);
	const auto sio = c.core.loadModule("rom0:SIO2MAN", nullptr, 0);
	EXPECT_EQ(sio.id, 0x40000000);
	EXPECT_EQ(sio.startResult, 0);
	EXPECT_EQ(c.core.loadModule("rom0:PADMAN", nullptr, 0).id, 0x40000001);
	EXPECT_TRUE(c.core.moduleMessages().empty());

	const std::string path = "cdrom0:\\IOP\\MCSERV.IRX;1";
	const auto mc = c.core.loadModule(path, nullptr, 0);
	EXPECT_EQ(mc.id, 0x40000002);
	EXPECT_TRUE(c.host.logged(1, "[IOP:HLE] fallback module='" + path +
			"' physical IRX unavailable; using registered HLE provider"));
	ASSERT_NE(c.core.serviceForSid(0x80000400), nullptr);
	EXPECT_EQ(c.core.serviceForSid(0x80000480)->name(), "MCSERV");
	// Counting the core's own messages: the machine reports each failed open itself.
	auto announced = [&] {
		return std::count_if(c.host.logs.begin(), c.host.logs.end(), [](const auto& l) {
			return l.second.rfind("[IOP:HLE]", 0) == 0 || l.second.rfind("[IOP:load-failed]", 0) == 0;
		});
	};
	// Loading the same path again returns the same id and announces nothing, but it still counts:
	// two loads need two stops. The first stop leaves the service reachable, the second removes
	// it, and a third finds nothing to stop.
	const auto logs = announced();
	EXPECT_EQ(c.core.loadModule(path, nullptr, 0).id, mc.id);
	EXPECT_EQ(announced(), logs);
	EXPECT_TRUE(c.core.stopModule(mc.id));
	EXPECT_NE(c.core.serviceForSid(0x80000400), nullptr);
	// Starts at 7 so that the 0 checked below must have been written by stopModule.
	int32_t result = 7;
	EXPECT_TRUE(c.core.stopModule(mc.id, &result));
	EXPECT_EQ(result, 0);
	EXPECT_EQ(c.core.serviceForSid(0x80000400), nullptr);
	EXPECT_FALSE(c.core.stopModule(mc.id));

	EXPECT_EQ(c.core.loadModule("host0:nothing.irx", nullptr, 0).id, -1);
	EXPECT_TRUE(c.host.logged(2, "[IOP:load-failed] module='host0:nothing.irx' no HLE provider accepted the module"));
	const size_t before = c.host.logs.size();
	EXPECT_EQ(c.core.loadModule("mc1:x.irx", nullptr, 0).id, -1);
	EXPECT_EQ(c.host.logs.size(), before); // not even a physical attempt

	// After 32 messages loads still happen, silently.
	for (int i = 0; c.core.moduleMessages().size() < 32; ++i)
		c.core.loadModule("host0:missing" + std::to_string(i) + ".irx", nullptr, 0);
	const auto full = announced();
	EXPECT_GT(c.core.loadModule("cdrom0:LIBSD.IRX", nullptr, 0).id, 0);
	EXPECT_EQ(announced(), full);
	EXPECT_NE(c.core.serviceForSid(0x80000701), nullptr);

	c.core.reset();
	EXPECT_EQ(c.core.serviceForSid(0x80000701), nullptr);
	EXPECT_TRUE(c.core.moduleMessages().empty());
	// The id sequence starts over after a reset, so the first module gets 0x40000000 again.
	EXPECT_EQ(c.core.loadModule("rom0:SIO2MAN", nullptr, 0).id, 0x40000000);
	EXPECT_TRUE(c.core.serviceMapError().empty());
}

TEST(IopCore, SynchronousCallsFallBackToTheActiveService)
{
	Core c;
	RpcRequest q;
	q.sid = 0x80001300;
	q.function = 0x80001363;
	q.receiveAddress = 0x2000;
	q.receiveSize = 16;
	EXPECT_FALSE(c.core.callRpc(q).handled); // dbcman not loaded
	EXPECT_FALSE(c.core.hasRpcServer(q.sid));
	c.core.loadModule("dbcman", nullptr, 0);
	EXPECT_TRUE(c.core.hasRpcServer(q.sid));
	const RpcResult r = c.core.callRpc(q);
	EXPECT_TRUE(r.handled);
	EXPECT_EQ(r.replyAddress, 0x2000u);
	// The reply fills the 16-byte receive buffer at 0x2000, and this is its fourth word, at 0x2000
	// + 12.
	EXPECT_EQ(c.host.ee32(0x200c), 0x310u);

	RpcRequest none;
	none.sid = 0x1234;
	none.receiveAddress = 0x2000;
	const RpcResult n = c.core.callRpc(none);
	EXPECT_FALSE(n.handled);
	// An unhandled call reports reply address 0 even though the request named a receive buffer.
	EXPECT_EQ(n.replyAddress, 0u);
	EXPECT_EQ(c.core.dispatchToModuleServices({}), 0);
}

TEST(IopCore, UnthreadedCoreIgnoresStartThreadAndRefusesQueuedCalls)
{
	Core c;
	c.core.startThread(123456);
	EXPECT_EQ(c.core.targetEeCycles(), 0u);
	EXPECT_FALSE(c.core.threadRunning());
	EXPECT_FALSE(c.core.canOffloadRpc(1));
	bool called = false;
	QueuedRpc q;
	q.completion = [&](RpcResult) { called = true; };
	// A refused call never runs its completion, so the caller learns of the refusal only from the
	// return value.
	EXPECT_FALSE(c.core.enqueueRpc(std::move(q)));
	EXPECT_FALSE(called);
	c.core.advance(1000);
	// Without a thread, advance does the work before it returns: 1000 EE cycles at eight to one
	// make 125 IOP cycles.
	EXPECT_EQ(c.core.iopCycle(), 125u);
	EXPECT_EQ(c.core.advancedCycles(), 1000u);
}

// The IOP thread follows the published EE cycle total in steps of at most
// 32,768 EE cycles and only once it lags by 16,384.
TEST(IopCore, ThreadFollowsTheEeInSteps)
{
	Core c;
	c.core.setThreaded(true);
	// One cycle short of the lag that starts a step. The sleep below gives the thread time to move
	// wrongly before the counters are read.
	c.core.startThread(16383);
	ASSERT_TRUE(c.core.threadRunning());
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(c.core.doneEeCycles(), 0u);
	EXPECT_EQ(c.core.iopCycle(), 0u);
	c.core.startThread(16384);
	ASSERT_TRUE(waitFor([&] { return c.core.doneEeCycles() == 16384; }));
	EXPECT_EQ(c.core.iopCycle(), 16384u / 8);
	// The argument is the new total, not an increment. Three steps of 32,768 cover 98,304 of the
	// 100,000 new cycles, and the remaining 1,696 must be run too, although they are fewer than
	// the starting lag.
	c.core.startThread(16384 + 100000);
	ASSERT_TRUE(waitFor([&] { return c.core.doneEeCycles() == 116384; }));
	EXPECT_EQ(c.core.iopCycle(), 116384u / 8);
	EXPECT_GT(c.core.eeCalls(), 0u); // the facade calls above took the lock
	c.core.setThreaded(false);
	EXPECT_FALSE(c.core.threadRunning());
	EXPECT_FALSE(c.core.threaded());
}

TEST(IopCore, QueuedCallsCompleteOnTheThreadOrAtReset)
{
	auto c = std::make_unique<Core>();
	c->core.setThreaded(true);
	c->core.startThread(0);
	ASSERT_TRUE(c->core.threadRunning());
	// Atomic because completions may run on the IOP thread while the test thread reads the count.
	std::atomic<int> completed{0};
	for (int i = 0; i < 3; ++i)
	{
		QueuedRpc q;
		q.request.sid = 0x999;
		q.completion = [&](RpcResult r) {
			EXPECT_FALSE(r.handled);
			completed.fetch_add(1);
		};
		ASSERT_TRUE(c->core.enqueueRpc(std::move(q)));
	}
	c->core.reset(); // completes every queued call first
	EXPECT_TRUE(waitFor([&] { return completed.load() == 3; }));
	EXPECT_EQ(c->core.queuedRpcCount(), 0);
	// The counter is declared after the core and would be destroyed before it. Destroying the core
	// here ends its thread's use of the counter while the counter still exists.
	c.reset();
}

TEST(IopCore, SwitchesFollowTheCoreRule)
{
	struct Case
	{
		const char* value;
		bool async;
	};
	// Only the false-like words turn queuing off, in either letter case: "No" and "false" do,
	// while "off" and an empty value leave it on. The core is threaded in each case, so a refusal
	// comes from the switch alone.
	for (const Case& t : {Case{"off", true}, Case{"No", false}, Case{"false", false}, Case{"", true}, Case{"1", true}})
	{
		envsw::set("KW2X_IOP_RPC_ASYNC", t.value);
		Core c;
		c.core.setThreaded(true);
		c.core.startThread(0);
		QueuedRpc q;
		EXPECT_EQ(c.core.enqueueRpc(std::move(q)), t.async) << t.value;
	}
	envsw::unset("KW2X_IOP_RPC_ASYNC");
}
