// The EE side of SIF against the IOP side for real: an IRX module built by
// the cross compiler serves an RPC, on the IOP thread or synchronously.

#include "runtime/IopCore.h"
#include "runtime/KW2IopHostAdapter.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvModuleReplacements.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/QvLoadedModules.h"
#include "runtime/sif/SifRpc.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace
{
	const std::string kFixtures = std::string(BRONTAL_SOURCE_DIR) + "/tests/runtime/iop/fixtures/";
	const std::string kCc = "mipsel-linux-gnu-gcc -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 ";
	constexpr uint32_t kSid = 0x12345; // the fixture module's server
	constexpr uint32_t kClient = 0x1e00000, kSend = 0x1e10000, kRecv = 0x1e20000, kStack = 0x1e30000; // above the guest heap

	// The fixture module: doubles word 0 through its own export and adds the
	// function number, and stores the send size in word 1.
	bool buildRpcModule(const TempDir& dir, std::string& log)
	{
		const std::string flags = "-O2 -ffreestanding -fno-builtin -fno-toplevel-reorder -c ";
		std::filesystem::create_directories(dir / "host/irx");
		const bool ok = run(kCc + flags + "-o " + (dir / "a.o").string() + " " + kFixtures + "rpcmodule.c", dir / "cc.log") &&
			run(kCc + "-c -o " + (dir / "b.o").string() + " " + kFixtures + "rpcstubs.S", dir / "cc.log") &&
			run("mipsel-linux-gnu-ld -r -o " + (dir / "m.o").string() + " " + (dir / "a.o").string() + " " +
					(dir / "b.o").string() + " && mipsel-linux-gnu-objcopy -R .MIPS.abiflags -R .reginfo " +
					(dir / "m.o").string() + " " + (dir / "host/irx/RPCMOD.IRX").string(),
				dir / "cc.log");
		log = readFile(dir / "cc.log");
		return ok;
	}

	struct SifFixture : ::testing::Test
	{
		void SetUp() override
		{
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			ctx.reset();
			ctx.setGprWord(GPR_SP, kStack);
			RuntimePaths paths;
			paths.hostRoot = dir.path() / "host";
			paths.cdRoot = dir.path() / "disc";
			paths.elfDirectory = dir.path();
			rt->applyPaths(paths);
		}

		void call(RecompiledFunction f) { f(ram, &ctx, rt.get()); }
		void args(std::initializer_list<uint32_t> values)
		{
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
		}
		void put(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }
		uint32_t word(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		int64_t v0() const { return ctx.r[GPR_V0].s64[0]; }

		int32_t loadModule(const std::string& path)
		{
			std::memcpy(ram + 0x1e40000, path.c_str(), path.size() + 1);
			args({0x1e40000, 0, 0});
			call(&kw2_syscalls::SifLoadModule);
			return static_cast<int32_t>(v0());
		}
		void callRpc(uint32_t fn, uint32_t mode, uint32_t sendSize, uint32_t recvSize, uint32_t end = 0, uint32_t endParam = 0)
		{
			args({kClient, fn, mode, kSend, sendSize, kRecv, recvSize, end});
			put(kStack, endParam);
			call(&kw2_syscalls::SifCallRpc);
		}
		int64_t checkStat()
		{
			args({kClient});
			call(&kw2_syscalls::SifCheckStatRpc);
			return v0();
		}

		// RPC set up and a client bound to a sid nobody serves.
		void bindUnservedClient()
		{
			call(&kw2_syscalls::SifInitRpc);
			args({kClient, 0x7777, 0});
			call(&kw2_syscalls::SifBindRpc);
			ASSERT_EQ(v0(), 0);
		}

		TempDir dir;
		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
		R5900Context ctx;
	};

	// RPC set up with the fixture module built by the cross compiler and loaded.
	struct SifModuleFixture : SifFixture
	{
		void SetUp() override
		{
			SifFixture::SetUp();
			if (HasFatalFailure())
				return;
			if (!haveTool("mipsel-linux-gnu-gcc"))
				TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
			std::string log;
			ASSERT_TRUE(buildRpcModule(dir, log)) << log;
			call(&kw2_syscalls::SifInitRpc);
			ASSERT_EQ(loadModule("host0:irx/RPCMOD.IRX"), 1);
		}

		// The IOP thread running, and the module's server able to take offered calls.
		void startIopThread()
		{
			ASSERT_TRUE(rt->iopCore->threaded());
			rt->iopCore->startThread(0);
			ASSERT_TRUE(rt->iopCore->threadRunning());
			ASSERT_TRUE(rt->iopCore->canOffloadRpc(kSid));
		}
	};
} // namespace

TEST_F(SifModuleFixture, BindAndCallAnIrxServerWithAndWithoutWait)
{
	args({kClient, kSid, 0});
	call(&kw2_syscalls::SifBindRpc);
	EXPECT_EQ(v0(), 0);
	const uint32_t server = word(kClient + 36);
	ASSERT_NE(server, 0u);
	EXPECT_EQ(word(server), kSid);
	const uint32_t requestId = word(kClient + 4);
	call(&kw2_syscalls::SifBindRpc);
	EXPECT_EQ(word(kClient + 36), server); // the same block again
	EXPECT_NE(word(kClient + 4), requestId);

	// Many binds of other clients never hand this block to anyone else.
	for (uint32_t i = 0; i < 600; ++i)
	{
		args({0x1e50000 + 64 * i, kSid, 0});
		call(&kw2_syscalls::SifBindRpc);
		rt->iopHostAdapter->allocEeScratch(0);
	}
	EXPECT_EQ(word(server), kSid) << std::hex << server;

	// Waiting call: answered by the module on the calling thread.
	put(kSend, 21);
	put(kSend + 4, 0);
	callRpc(3, 0, 8, 16);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(word(kRecv), 45u);
	EXPECT_EQ(word(kRecv + 4), 8u);
	EXPECT_EQ(checkStat(), 0);

	// Nowait call with the IOP thread running: back at once, answered later
	// and completed on the EE thread at the drain.
	ASSERT_NO_FATAL_FAILURE(startIopThread());
	put(kSend, 100);
	put(kRecv, 0);
	callRpc(5, 1, 8, 16);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(checkStat(), 1);
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (rt->iopHostAdapter->pendingEeWork() == 0 && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(rt->iopHostAdapter->pendingEeWork(), 1u);
	EXPECT_EQ(checkStat(), 1);
	drainIopHostAdapter();
	EXPECT_EQ(checkStat(), 0);
	EXPECT_EQ(word(kRecv), 205u);
}

TEST_F(SifFixture, UnservedCallFailsAndSignalsNothing)
{
	ASSERT_NO_FATAL_FAILURE(bindUnservedClient());
	EXPECT_EQ(word(kClient + 36), 0u);

	const int32_t sema = rt->scheduler()->createSema(0, 10, 0, 0);
	put(kClient + 8, static_cast<uint32_t>(sema));
	put(kSend, 0x11111111);
	put(kRecv, 0x22222222);
	const testsupport::LogSink logSink;
	callRpc(9, 0, 4, 4);
	const std::string err = logSink.warnings();
	EXPECT_EQ(v0(), -1);
	EXPECT_EQ(word(kRecv), 0x22222222u); // not echoed back as an answer
	EXPECT_EQ(rt->scheduler()->findSema(sema)->count, 0);
	EXPECT_NE(err.find("[IOP/RPC trace:unhandled] sid=0x7777 rpc=0x9"), std::string::npos) << err;
	EXPECT_NE(err.find("sendBytes=[11 11 11 11]"), std::string::npos) << err;
	EXPECT_EQ(checkStat(), 0);
}

// A nowait call that runs synchronously signals the client's semaphore once.
TEST_F(SifModuleFixture, SynchronousNowaitCallSignalsOnce)
{
	args({kClient, kSid, 0});
	call(&kw2_syscalls::SifBindRpc);
	const int32_t sema = rt->scheduler()->createSema(0, 10, 0, 0);
	put(kClient + 8, static_cast<uint32_t>(sema));
	put(kSend, 1);
	callRpc(0, 1, 8, 8); // no IOP thread: the call runs here
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(word(kRecv), 2u);
	EXPECT_EQ(rt->scheduler()->findSema(sema)->count, 1);
	callRpc(0, 0, 8, 8);
	EXPECT_EQ(rt->scheduler()->findSema(sema)->count, 2);

	// Arguments on the stack when t0..t3 hold nothing usable.
	args({kClient, 2, 0, kSend, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff});
	put(kStack + 16, 8);
	put(kStack + 20, kRecv + 0x100);
	put(kStack + 24, 8);
	put(kStack + 28, 0);
	put(kStack + 32, 0);
	put(kSend, 10);
	call(&kw2_syscalls::SifCallRpc);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(word(kRecv + 0x100), 22u);
	EXPECT_EQ(word(kRecv + 0x104), 8u);
}

// The game's own module search and unload, replaced by host functions, see
// the modules the SIF loaded: an IRX found by its base name, then unloaded.
TEST_F(SifFixture, TheGamesModuleSearchFindsALoadedIrxByItsBaseName)
{
	std::string log;
	if (!haveTool("mipsel-linux-gnu-gcc") || !buildRpcModule(dir, log))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing: " + log);
	kw2x::sif::clearSifModules();
	testing::internal::CaptureStdout();
	const int32_t id = loadModule("host0:irx/RPCMOD.IRX");
	ASSERT_GE(id, 1);
	auto search = [&](const char* name) {
		std::memcpy(ram + 0x1e50000, name, std::strlen(name) + 1);
		args({0x1e50000});
		ctx.setGprWord(GPR_RA, 0x150000);
		call(&qvHleSifSearchModuleByName);
		EXPECT_EQ(ctx.pc, 0x150000u);
		return static_cast<int32_t>(v0());
	};
	EXPECT_EQ(search("rpcmod"), id);
	EXPECT_EQ(search("cdrom0:\\IRX\\RPCMOD.IRX;1"), id) << "any folder, device and version";
	args({static_cast<uint32_t>(id)});
	call(&qvHleSifUnloadModule);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(search("rpcmod"), -202);
	args({static_cast<uint32_t>(id)});
	call(&qvHleSifUnloadModule);
	EXPECT_EQ(v0(), -202);
	testing::internal::GetCapturedStdout();
}

// A call whose send size no guest buffer can have, in the registers and on
// the stack alike, is refused before it touches the client, the server or
// the IOP.
TEST_F(SifFixture, ASendSizeLargerThanGuestMemoryIsRefusedBeforeAnythingMoves)
{
	ASSERT_NO_FATAL_FAILURE(bindUnservedClient());
	for (const uint32_t size : {0x02000001u, 0x10000000u, 0xF0000000u})
		for (const uint32_t mode : {0u, 1u})
		{
			SCOPED_TRACE(testing::Message() << std::hex << size << " mode " << mode);
			for (uint32_t at = 12; at <= 32; at += 4)
				put(kClient + at, 0xC0FFEE00 + at);
			put(kStack + 16, size);
			put(kStack + 20, kRecv);
			put(kStack + 24, 8);
			put(kStack + 28, 0);
			put(kRecv, 0x22222222);
			const testsupport::LogSink logSink;
			args({kClient, 9, mode, kSend, size, kRecv, 8, 0});
			call(&kw2_syscalls::SifCallRpc);
			EXPECT_EQ(v0(), -1);
			EXPECT_NE(logSink.warnings().find("[SifCallRpc] refused: send size"), std::string::npos);
			for (uint32_t at = 12; at <= 32; at += 4)
				EXPECT_EQ(word(kClient + at), 0xC0FFEE00 + at) << "client word " << at;
			EXPECT_EQ(word(kRecv), 0x22222222u);
		}
	// The largest size a buffer can have still goes on (and finds no server).
	const testsupport::LogSink logSink;
	args({kClient, 9, 0, 0, 0x2000000, kRecv, 8, 0});
	call(&kw2_syscalls::SifCallRpc);
	logSink.warnings();
	EXPECT_EQ(word(kClient + 16), 9u) << "the call reached the client";
}

namespace
{
	// The process's peak resident size in KiB since the last reset.
	uint64_t peakResidentKib()
	{
		std::ifstream in("/proc/self/status");
		for (std::string line; std::getline(in, line);)
			if (line.rfind("VmHWM:", 0) == 0)
				return std::stoull(line.substr(6));
		return 0;
	}
	void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
} // namespace

// An offered call copies its send bytes only when they lie in guest memory:
// a range that does not is refused before a byte is allocated for it.
TEST_F(SifModuleFixture, AnOfferedCallAllocatesNothingForASendRangeOutsideGuestMemory)
{
	ASSERT_NO_FATAL_FAILURE(startIopThread());
	const struct
	{
		uint32_t address, size;
	} cases[] = {{0x40000000, 0x2000000}, {kSend, 0x2000000}, {0x01000000, 0x01800000}, {0xC0000000, 0x1000000}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size);
		kw2x::iop::RpcRequest request;
		request.sid = kSid;
		request.function = 3;
		request.sendAddress = c.address;
		request.sendSize = c.size;
		resetPeakResident();
		const uint64_t before = peakResidentKib();
		ASSERT_GT(before, 0u);
		EXPECT_FALSE(kw2IopRpcSubmit(request, [](const kw2x::iop::RpcResult&) {}));
		// The whole range would be 30 MiB more; what the IOP side takes is 2 MiB, with
	// room for the race detector's shadow of it.
	EXPECT_LT(peakResidentKib() - before, 16u * 1024) << "KiB more at the peak";
	}
}

// An offered call copies no more of its send range than the IOP side can
// take (a server's buffer lies in the IOP's 2 MiB), however much the guest
// names; the server still sees the size the guest gave.
TEST_F(SifModuleFixture, AnOfferedCallCopiesWhatTheIopSideCanTake)
{
	ASSERT_NO_FATAL_FAILURE(startIopThread());
	constexpr uint32_t kFrom = 0x100000, kSize = 30u << 20;
	std::memset(ram + kFrom, 0, kSize); // resident before the peak is taken
	put(kFrom, 21);
	put(kRecv, 0);
	put(kRecv + 4, 0);
	kw2x::iop::RpcRequest request;
	request.sid = kSid;
	request.function = 3;
	request.sendAddress = kFrom;
	request.sendSize = kSize;
	request.receiveAddress = kRecv;
	request.receiveSize = 8;
	resetPeakResident();
	const uint64_t before = peakResidentKib();
	ASSERT_GT(before, 0u);
	bool done = false;
	ASSERT_TRUE(kw2IopRpcSubmit(request, [&](const kw2x::iop::RpcResult& r) { done = r.handled; }));
	// The whole range would be 30 MiB more; what the IOP side takes is 2 MiB, with
	// room for the race detector's shadow of it.
	EXPECT_LT(peakResidentKib() - before, 16u * 1024) << "KiB more at the peak";
	while (rt->iopHostAdapter->pendingEeWork() == 0)
		std::this_thread::yield();
	drainIopHostAdapter();
	EXPECT_TRUE(done);
	EXPECT_EQ(word(kRecv), 45u);
	EXPECT_EQ(word(kRecv + 4), kSize);
}
