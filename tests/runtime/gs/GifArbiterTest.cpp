// GIF path ordering, the hook-then-sink delivery and the SIGNAL/FINISH/LABEL
// scan, plus the threaded cases: hooks swapped while packets flow and a
// display readout while another thread draws.

#include "common/EnvironmentSwitches.h"
#include "runtime/GSFrontEnd.h"
#include "runtime/GifArbiter.h"
#include "runtime/kernel/EeKernelServices.h"
#include "support/DisabledGifTags.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
	// A packet whose first byte names it; flg and the first word's tag bits set.
	std::vector<uint8_t> packet(uint8_t id, uint32_t flg = 0)
	{
		std::vector<uint8_t> p(16, 0);
		const uint64_t tag = uint64_t(id) << 0 | (uint64_t(flg) << 58);
		std::memcpy(p.data(), &tag, 8);
		return p;
	}

	std::vector<uint8_t> g_hookOrder;
	void recordHook(uint8_t, const uint8_t* b, uint32_t) { g_hookOrder.push_back(b[0]); }

	struct HooksGuard
	{
		~HooksGuard() { setGSHostHooks(GSHostHooks{}); }
	};

	std::vector<uint8_t> words(std::initializer_list<uint64_t> w)
	{
		std::vector<uint8_t> out(w.size() * 8);
		std::memcpy(out.data(), std::data(w), out.size());
		return out;
	}
	constexpr uint64_t tagWord(uint64_t nloop, uint32_t flg, uint32_t nreg)
	{
		return nloop | (uint64_t(flg) << 58) | (uint64_t(nreg & 15) << 60);
	}
} // namespace

TEST(GifArbiter, FlushOrder)
{
	struct Sub
	{
		uint8_t path;
		uint32_t flg;
		bool hl;
	};
	struct Case
	{
		const char* name;
		std::vector<Sub> subs;
		std::vector<uint8_t> order; // submission indices, 1-based
	};
	const Case cases[] = {
		{"imageBeforeHlAfterPath1", {{3, 2, false}, {2, 0, true}, {1, 0, false}}, {3, 1, 2}},
		{"plainDirectBeforeImage", {{3, 2, false}, {2, 0, false}}, {2, 1}},
		{"path3KeepsOrder", {{3, 0, false}, {3, 2, false}, {3, 0, false}}, {1, 2, 3}},
		{"path2KeepsOrder", {{3, 2, false}, {2, 0, true}, {2, 0, false}}, {1, 2, 3}},
		// The open case: an IMAGE packet queued behind a plain PATH3 one waits
		// with it, so the DIRECTHL packet goes first.
		{"openCaseImageBehindPlain", {{3, 0, false}, {3, 2, false}, {2, 0, true}}, {3, 1, 2}},
		{"openCaseImageFirst", {{3, 2, false}, {2, 0, true}, {3, 0, false}}, {1, 2, 3}},
		// A disabled first tag works as IMAGE.
		{"disabledBeforeHlAfterPath1", {{3, 3, false}, {2, 0, true}, {1, 0, false}}, {3, 1, 2}},
	};
	HooksGuard guard;
	GSHostHooks hooks;
	hooks.packetCallback = recordHook;
	setGSHostHooks(hooks);
	for (const Case& c : cases)
	{
		GifArbiter arbiter;
		std::vector<uint8_t> sunk;
		arbiter.setSink([&](const uint8_t* b, uint32_t) { sunk.push_back(b[0]); });
		g_hookOrder.clear();
		// Every case starts with a PATH3 packet, which queues all later ones.
		for (size_t i = 0; i < c.subs.size(); i++)
		{
			const std::vector<uint8_t> p = packet(static_cast<uint8_t>(i + 1), c.subs[i].flg);
			arbiter.submit(c.subs[i].path, p.data(), 16, c.subs[i].hl);
		}
		EXPECT_TRUE(g_hookOrder.empty()) << c.name;
		arbiter.flush();
		EXPECT_EQ(sunk, c.order) << c.name;
		EXPECT_EQ(g_hookOrder, sunk) << c.name;
		EXPECT_EQ(arbiter.queuedCount(), 0u);
	}
}

TEST(GifArbiter, DirectDeliveryShortPacketsAndNoSink)
{
	HooksGuard guard;
	GSHostHooks hooks;
	hooks.packetCallback = recordHook;
	setGSHostHooks(hooks);
	g_hookOrder.clear();
	GifArbiter arbiter;
	const std::vector<uint8_t> p = packet(5);
	arbiter.submit(1, p.data(), 16, false); // no sink: dropped
	EXPECT_EQ(arbiter.queuedCount(), 0u);
	int sunk = 0;
	arbiter.setSink([&](const uint8_t*, uint32_t) { sunk++; });
	arbiter.submit(1, p.data(), 15, false);
	EXPECT_TRUE(g_hookOrder.empty());
	arbiter.submit(2, p.data(), 16, false);
	EXPECT_EQ(g_hookOrder.size(), 1u);
	EXPECT_EQ(sunk, 1);
	arbiter.submit(3, p.data(), 16, false);
	EXPECT_EQ(arbiter.queuedCount(), 1u);
}

TEST(GifArbiter, SkipSoftwareDrawPassesOnlySignalPackets)
{
	HooksGuard guard;
	GSHostHooks hooks;
	hooks.packetCallback = recordHook;
	hooks.skipCpuBackendDraw = 1;
	hooks.active = 1;
	setGSHostHooks(hooks);
	GifArbiter arbiter;
	std::vector<uint32_t> sunk;
	arbiter.setSink([&](const uint8_t*, uint32_t n) { sunk.push_back(n); });
	// FINISH among drawing writes: the whole packet reaches the front end.
	const auto finish = words({tagWord(3, 0, 1), 0xE, 6, 0x00, 0, 0x61, 0x123, 0x05});
	// SIGNAL through REGLIST is not an A+D write.
	const auto reglist = words({tagWord(2, 1, 1), 0x60, 1, 2});
	// A disabled tag's quadword is image data; the FINISH behind it is found.
	const auto behindDisabled = words({tagWord(1, 3, 1), 0, 0x1234, 0x5678, tagWord(1, 0, 1), 0xE, 0, 0x61});
	// A PACKED tag without A+D whose data runs past the end.
	const auto truncated = words({tagWord(9, 0, 1), 0x5, 0, 0, tagWord(1, 0, 1), 0xE, 0, 0x61});
	const auto drawing = words({tagWord(1, 0, 1), 0xE, 0, 0x05});
	for (const auto& p : {finish, reglist, behindDisabled, truncated, drawing})
		arbiter.deliver(1, p.data(), static_cast<uint32_t>(p.size()));
	EXPECT_EQ(sunk, (std::vector<uint32_t>{static_cast<uint32_t>(finish.size()),
		static_cast<uint32_t>(behindDisabled.size())}));
	EXPECT_TRUE(GifArbiter::scanForSignal(behindDisabled.data(), static_cast<uint32_t>(behindDisabled.size()), false));
	EXPECT_FALSE(GifArbiter::scanForSignal(truncated.data(), static_cast<uint32_t>(truncated.size()), false));
	// What a disabled tag's quadwords read as is not looked at.
	for (const giftest::DisabledTagCase& c : giftest::disabledTagCases())
		for (bool exhaustive : {false, true})
			EXPECT_EQ(GifArbiter::scanForSignal(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), exhaustive), c.signal)
				<< c.name << (exhaustive ? ", exhaustive" : "");

	// Without a packet callback everything reaches the front end.
	setGSHostHooks(GSHostHooks{});
	sunk.clear();
	arbiter.deliver(1, drawing.data(), static_cast<uint32_t>(drawing.size()));
	EXPECT_EQ(sunk.size(), 1u);
}

namespace
{
	int directOffChild()
	{
		envsw::set("KW2X_GIF_DIRECT", "0");
		GifArbiter arbiter;
		int sunk = 0;
		arbiter.setSink([&](const uint8_t*, uint32_t) { sunk++; });
		const std::vector<uint8_t> p = packet(1);
		arbiter.submit(1, p.data(), 16, false);
		const bool queued = sunk == 0 && arbiter.queuedCount() == 1;
		arbiter.flush();
		return queued && sunk == 1 ? 3 : 4;
	}

	int scanCheckChild()
	{
		envsw::set("KW2X_GIF_SCAN_CHECK", "1");
		GSHostHooks hooks;
		hooks.packetCallback = [](uint8_t, const uint8_t*, uint32_t) {};
		hooks.skipCpuBackendDraw = 1;
		setGSHostHooks(hooks);
		GifArbiter arbiter;
		arbiter.setSink([](const uint8_t*, uint32_t) {});
		std::mt19937 rng(2024);
		const testsupport::LogSink logSink;
		for (int i = 0; i < 100000; i++)
		{
			std::vector<uint64_t> w;
			const int tags = 1 + rng() % 4;
			for (int t = 0; t < tags; t++)
			{
				const uint32_t flg = rng() % 4, nreg = rng() % 3, nloop = rng() % 4;
				w.push_back(tagWord(nloop, flg, nreg));
				w.push_back(rng() % 2 ? 0xE : rng());
				const int data = rng() % 8;
				for (int d = 0; d < data; d++)
				{
					w.push_back(rng() % 3 == 0 ? 0 : rng());
					w.push_back(0x5E + rng() % 6);
				}
			}
			arbiter.deliver(1, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size() * 8));
		}
		const std::string err = logSink.warnings();
		return err.find("SCAN MISMATCH") == std::string::npos ? 3 : 4;
	}
} // namespace

// Switches are read once per process: each case runs in a child.
TEST(GifArbiter, DirectOffQueuesEveryPath)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(std::exit(directOffChild()), ::testing::ExitedWithCode(3), "");
}

TEST(GifArbiter, ScanCheckFindsNoMismatchOnRandomChains)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(std::exit(scanCheckChild()), ::testing::ExitedWithCode(3), "");
}

TEST(GifArbiter, HooksSwappedWhileAnotherThreadSubmits)
{
	HooksGuard guard;
	static std::atomic<int> seenA{0}, seenB{0};
	GSHostHooks a, b;
	a.packetCallback = [](uint8_t, const uint8_t*, uint32_t) { seenA++; };
	b.packetCallback = [](uint8_t, const uint8_t*, uint32_t) { seenB++; };
	b.skipCpuBackendDraw = 1;
	std::atomic<bool> stop{false};
	std::atomic<int> sunk{0};
	std::thread submitter([&] {
		GifArbiter arbiter;
		arbiter.setSink([&](const uint8_t*, uint32_t) { sunk++; });
		const std::vector<uint8_t> p = packet(1);
		while (!stop)
		{
			arbiter.submit(3, p.data(), 16, false);
			arbiter.flush();
		}
	});
	// A loaded machine may start the submitter late or run it seldom: swap
	// until each set of hooks has seen packets, however long that takes.
	for (int i = 0; i < 2000 || seenA == 0 || seenB == 0; i++)
	{
		setGSHostHooks(i % 2 ? a : b);
		if (i >= 2000)
			std::this_thread::yield();
	}
	stop = true;
	submitter.join();
	EXPECT_GT(seenA, 0);
	EXPECT_GT(seenB, 0);
}

TEST(GifArbiter, ReadoutWhileAnotherThreadDraws)
{
	GSFrontEnd fe;
	std::vector<uint8_t> mem(0x400000, 0);
	std::vector<uint64_t> priv(20, 0);
	priv[0] = 1;
	priv[7] = 10 << 9;
	priv[8] = (639ull << 32) | (447ull << 44);
	fe.bindMemory(mem.data(), 0x400000, priv.data());
	std::atomic<bool> stop{false};
	std::thread drawer([&] {
		const auto p = words({tagWord(6, 0, 1), 0xE, 1 << 17, 0x47, 1ull << 32, 0x4E, 6, 0x00, 0xFF0000FF, 0x01, 0, 0x05,
			(100 << 4) | (uint64_t(100 << 4) << 16), 0x05});
		while (!stop)
		{
			fe.processGifPacket(p.data(), static_cast<uint32_t>(p.size()));
			std::this_thread::yield();
		}
	});
	std::vector<uint8_t> rgba;
	uint32_t w = 0, h = 0;
	for (int i = 0; i < 5; i++)
	{
		fe.refreshDisplayFrame();
		ASSERT_TRUE(fe.copyDisplayFrame(rgba, w, h));
	}
	stop = true;
	drawer.join();
	EXPECT_EQ(w, 640u);
	EXPECT_EQ(h, 448u);
	EXPECT_EQ(rgba[(50 * 640 + 50) * 4], 0xFF);
}

TEST(GSHostHooks, KernelSeesActiveAndVsync)
{
	HooksGuard guard;
	GifArbiter arbiter; // installs the kernel's view of the hooks
	EeKernelServices& services = eeKernelServices();
	ASSERT_TRUE(services.gsHostHooksActive && services.gsHostVsync);
	EXPECT_FALSE(services.gsHostHooksActive());
	static uint64_t s_count = 0;
	static uint32_t s_odd = 9;
	GSHostHooks hooks;
	hooks.vsyncCallback = [](uint64_t count, uint32_t odd) {
		s_count = count;
		s_odd = odd;
	};
	hooks.active = 1;
	setGSHostHooks(hooks);
	EXPECT_TRUE(services.gsHostHooksActive());
	services.gsHostVsync(7, 1);
	EXPECT_EQ(s_count, 7u);
	EXPECT_EQ(s_odd, 1u);
	EXPECT_EQ(gsHostHooks()->active, 1);
}
