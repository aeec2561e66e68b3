/*
 * Drives the CD streaming calls against a fake drive whose only clock is the vblank events a test
 * sends. A stream is started at an LBN, vblanks(n) lets the rate put sectors into the buffer, and
 * the read, status and pause calls then show what can be taken. The fixture holds a loose-file
 * tree and resets the disc and stream state, which live outside it. LBN 1000 belongs to no loose
 * file, so such a stream has no end, while a loose file ends after its last sector.
 */
#include "runtime/devices/CdDisc.h"
#include "runtime/devices/CdStream.h"
#include "runtime/kernel/KernelFixture.h"
#include "runtime/sdk/SdkHandlers.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace kerneltest;

namespace
{
	struct CdStream : KernelTest
	{
		testsupport::TempDir dir;
		R5900Context ctx{};

		void SetUp() override
		{
			KernelTest::SetUp();
			RuntimePaths p = runtimePaths();
			p.cdRoot = dir.path();
			p.cdImage.clear();
			rt.applyPaths(p);
			// The disc and stream records outlive a test, so they are reset after the new paths
			// are in place; otherwise sectors or LBNs of the test before would remain.
			resetCdDiscForTesting();
			resetCdStreamState();
			testing::internal::CaptureStderr();
		}
		void TearDown() override
		{
			testing::internal::GetCapturedStderr();
			RuntimePaths p = runtimePaths();
			p.cdRoot.clear();
			rt.applyPaths(p);
			resetCdDiscForTesting();
			// The base teardown comes last because the lines above still use rt.
			KernelTest::TearDown();
		}

		int64_t call(RecompiledFunction f, std::initializer_list<uint32_t> args)
		{
			ctx.reset();
			uint32_t reg = GPR_A0;
			for (uint32_t a : args)
				setReg(&ctx, reg++, a);
			f(ram, &ctx, &rt);
			return ctx.r[GPR_V0].s64[0];
		}
		void vblanks(int n)
		{
			EeEvent e;
			e.kind = EeEventKind::VblankStart;
			for (int i = 0; i < n; ++i)
				s->handleEvent(e);
		}
		// A loose file of `sectors` sectors; returns its first LBN.
		uint32_t looseFile(uint32_t sectors)
		{
			testsupport::writeFile(dir / "s.bin", std::string(sectors * 2048, 's'));
			LooseCdFile f;
			// EXPECT and not ASSERT, since the fatal form returns without a value and this method
			// has to return one.
			EXPECT_TRUE(lookupLooseCdFile("s.bin", f));
			return f.firstLbn;
		}
		void start(uint32_t lbn, uint8_t spindle = 0)
		{
			// The second byte of the mode record at 0x3000 selects the rate, so it has to be
			// written before the start call.
			ram[0x3001] = spindle;
			call(kw2_stubs::hvkCdStStart, {lbn, 0x3000});
		}
	};

	TEST_F(CdStream, ProductionByVblanksBanksAndTheBuffersSize)
	{
		start(1000); // on the image: no end
		vblanks(1);
		// 2700 * 1001 = 45 * 60000 + 2700, so both numbers fit 2700 sectors a second at 60000/1001
		// vblanks a second. The status call then answers 32, the whole banks of 16 within 45.
		EXPECT_EQ(cdStreamBufferedSectors(&rt), 45u);
		EXPECT_EQ(cdStreamState().rateRemainder, 2700u);
		EXPECT_EQ(call(kw2_stubs::hvkCdStStat, {}), 32);
		start(1000);
		vblanks(2);
		// Two vblanks would give 90 sectors, but the buffer holds 64.
		EXPECT_EQ(cdStreamBufferedSectors(&rt), 64u);
		EXPECT_EQ(cdStreamState().rateRemainder, 0u) << "production was cut by the buffer";
	}

	TEST_F(CdStream, AShortLooseFileIsDeliveredWholeThenEnds)
	{
		const uint32_t lbn = looseFile(10);
		start(lbn);
		EXPECT_EQ(cdEndLbn, lbn + 10);
		vblanks(1);
		EXPECT_EQ(call(kw2_stubs::hvkCdStRead, {32, 0x100000, 0, 0x2000}), 10) << "no cut to banks at the end";
		EXPECT_EQ(ram[0x100000], 's');
		EXPECT_EQ(call(kw2_stubs::hvkCdStRead, {32, 0x100000, 0, 0x2000}), 0);
	}

	TEST_F(CdStream, RatesPausesAndReadsWhileStopped)
	{
		EXPECT_EQ(call(kw2_stubs::hvkCdStRead, {8, 0x100000, 0, 0x2000}), 0);
		start(1000, 3);
		EXPECT_EQ(cdStreamState().rate, 1350u);
		for (uint8_t spindle : {0, 1, 4})
		{
			start(1000, spindle);
			EXPECT_EQ(cdStreamState().rate, 2700u);
		}
		start(1000, 2);
		EXPECT_EQ(cdStreamState().rate, 675u);
		call(kw2_stubs::hvkCdStPause, {});
		vblanks(5);
		call(kw2_stubs::hvkCdStResume, {});
		EXPECT_EQ(cdStreamBufferedSectors(&rt), 0u) << "paused time produces nothing";
		// 4 sectors over 8 banks would leave banks of zero sectors; 128 over 4 gives 32 each.
		EXPECT_EQ(call(kw2_stubs::hvkCdStInit, {4, 8, 0x4000}), 0) << "fewer sectors than banks";
		EXPECT_EQ(call(kw2_stubs::hvkCdStInit, {128, 4, 0x4000}), 1);
		EXPECT_EQ(cdStreamState().bankSectors, 32u);
	}

	// A read that reaches the end of guest RAM stops there with an error; the
	// rest never starts over at address 0.
	TEST_F(CdStream, AReadThatReachesTheEndOfGuestRamStopsThere)
	{
		testsupport::writeFile(dir / "abc.bin", std::string(2048, 'a') + std::string(2048, 'b') + std::string(2048, 'c'));
		LooseCdFile f;
		ASSERT_TRUE(lookupLooseCdFile("abc.bin", f));
		for (const uint32_t buffer : {0x01fff000u, 0x81fff000u, 0xa1fff000u})
			for (const uint32_t mode : {0u, 1u})
			{
				SCOPED_TRACE(testing::Message() << std::hex << buffer << " mode " << mode);
				std::memset(ram, 0xcd, 0x1000);
				std::memset(ram + 0x1fff000, 0xcd, 0x1000);
				start(f.firstLbn);
				vblanks(1);
				// From 0x1fff000 to the end of the 32 MB there are 4096 bytes, so two of the three
				// sectors fit; all three addresses name that same place.
				EXPECT_EQ(call(kw2_stubs::hvkCdStRead, {3, buffer, mode, 0x2000}), 2);
				uint32_t error = 0;
				std::memcpy(&error, ram + 0x2000, 4);
				EXPECT_EQ(static_cast<int32_t>(error), -1);
				EXPECT_EQ(cdLastError, -1);
				EXPECT_EQ(cdReadLbn, f.firstLbn + 2) << "the position follows what was delivered";
				EXPECT_EQ(ram[0x1fff000], 'a');
				EXPECT_EQ(ram[0x1ffffff], 'b');
				EXPECT_EQ(std::count(ram, ram + 0x1000, 0xcd), 0x1000) << "nothing at address 0";
			}
	}

	TEST_F(CdStream, ABlockingReadWaitsForTheVblankAndResumes)
	{
		bootBound();
		const int32_t reader = thread(10);
		makeCurrent(reader);
		start(1000);
		std::vector<uint8_t> image(2000 * 2048, 'i');
		testsupport::writeFile(dir / "disc.iso", std::string(image.begin(), image.end()));
		RuntimePaths p = runtimePaths();
		p.cdImage = dir / "disc.iso";
		rt.applyPaths(p);
		ASSERT_TRUE(transfers([&] { call(kw2_stubs::hvkCdStRead, {100, 0x100000, 1, 0x2000}); }))
			<< "16 sectors are due in a third of a vblank; a wait is at least one";
		EeThread* t = s->findThread(reader);
		ASSERT_EQ(t->waitState.kind, EeWaitKind::Vblank);
		// Copied out first, so the test still holds it whatever the vblank does to the thread's
		// wait record.
		EeContinuation resume = t->waitState.continuation;
		vblanks(1);
		R5900Context resumed{};
		resumed.r[GPR_V0].u64[0] = 1;
		// The continuation reads 32 of 45 (whole banks), then waits again.
		makeCurrent(reader);
		EXPECT_TRUE(transfers([&] { resume(resumed); }));
		EXPECT_EQ(cdReadLbn, 1032u);
		EXPECT_EQ(ram[0x100000], 'i');
		// A released wait ends the call with its value.
		R5900Context released{};
		// A negative wait result is passed on unchanged in V0, where the 1 above let the read go
		// on.
		released.r[GPR_V0].s64[0] = -418;
		resume(released);
		EXPECT_EQ(released.r[GPR_V0].s64[0], -418);
	}
} // namespace
