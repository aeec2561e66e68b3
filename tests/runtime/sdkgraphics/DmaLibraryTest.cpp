/*
 * Checks the DMA library handlers mainly by the channel and controller registers they leave
 * behind, read back through the runtime's memory. The tests follow a transfer from naming a
 * channel, through programming and starting it, to polling for its end, and also cover the
 * environment record and the stall address. The library's state is cleared before each test, so a
 * stored environment does not carry over.
 */
#include "runtime/sdk/SdkTestSupport.h"
#include "runtime/sdkgraphics/DmaLibrary.h"

namespace
{
	constexpr uint32_t kGif = 0x1000A000, kSif0 = 0x1000C000, kDCtrl = 0x1000E000, kDStadr = 0x1000E060;

	class DmaLibrary : public SdkTest
	{
	protected:
		void SetUp() override
		{
			SdkTest::SetUp();
			kw2_stubs::resetDmaLibraryState();
		}
		uint32_t reg(uint32_t address) { return rt->memory.readIoRegister(address); }
		// Builds the 20-byte guest record: four selector bytes, then four words from offset 4.
		std::vector<uint8_t> env(uint8_t src, uint8_t drain, uint8_t mfifo, uint8_t rcyc)
		{
			std::vector<uint8_t> e(20, 0);
			e[0] = src;
			e[1] = drain;
			e[2] = mfifo;
			e[3] = rcyc;
			const uint32_t words[4] = {0x11, 0x22, 0x33, 0x44};
			std::memcpy(e.data() + 4, words, 16);
			return e;
		}
	};
} // namespace

TEST_F(DmaLibrary, GetChanResolvesEveryDesignation)
{
	// A designation may be a channel number, a register address, or a pointer to a record with the
	// channel address at offset 0 or 4. The word at 0x3000 names no channel, so that lookup must
	// give 0.
	putWord(0x1000, kGif);
	putWord(0x2004, kGif);
	putWord(0x3000, 0x1234);
	struct Case
	{
		uint32_t in, out;
	};
	const Case cases[] = {{2, kGif}, {kGif, kGif}, {kGif + 0x10, kGif}, {0x1000, kGif}, {0x2000, kGif}, {10, 0}, {0x3000, 0}};
	for (const Case& c : cases)
	{
		args({c.in});
		call(kw2_stubs::hvkDmaGetChan);
		EXPECT_EQ(static_cast<uint32_t>(v0()), c.out) << std::hex << c.in;
	}
}

TEST_F(DmaLibrary, SendProgramsTheChannel)
{
	struct Case
	{
		RecompiledFunction f;
		uint32_t a1, a2;
		uint32_t qwc, madr, tadr, chcr;
	};
	// A count above 0xFFFF is taken as bytes and divided by 16: 0x10000 gives 0x1000, and 0x100000
	// gives 0x10000, capped at 0xFFFF. 0x8000 is used as it is.
	const Case cases[] = {
		{kw2_stubs::hvkDmaSendN, 0x1000, 0x10000, 0x1000, 0x1000, 0x1000, 0x181},
		{kw2_stubs::hvkDmaSendN, 0x1000, 0x100000, 0xFFFF, 0x1000, 0x1000, 0x181},
		{kw2_stubs::hvkDmaSendN, 0x1000, 0x8000, 0x8000, 0x1000, 0x1000, 0x181},
		{kw2_stubs::hvkDmaSend, 0xF0000100, 0, 0, 0, 0x70000100, 0x185},
		{kw2_stubs::hvkDmaSend, 0x70000100, 0, 0, 0, 0x70000100, 0x185}, // the scratchpad, not 0x10000100
		{kw2_stubs::hvkDmaSend, 0x20012340, 0, 0, 0, 0x12340, 0x185},
		{kw2_stubs::hvkDmaSend, 0x80012340, 0, 0, 0, 0x12340, 0x185},
	};
	for (const Case& c : cases)
	{
		args({kSif0, c.a1, c.a2});
		call(c.f);
		EXPECT_EQ(v0(), 0);
		EXPECT_EQ(reg(kSif0 + 0x20), c.qwc);
		EXPECT_EQ(reg(kSif0 + 0x10), c.madr);
		EXPECT_EQ(reg(kSif0 + 0x30), c.tadr);
		EXPECT_EQ(reg(kSif0) | 0x100, c.chcr); // the SIF side may end the transfer at once
	}
	args({99, 0});
	call(kw2_stubs::hvkDmaSend);
	EXPECT_EQ(v0(), -1);
	// This time the channel is valid but there is no runtime, which also gives -1.
	ctx.setGprWord(GPR_A0, 2);
	kw2_stubs::hvkDmaSend(ram, &ctx, nullptr);
	EXPECT_EQ(v0(), -1);
}

TEST_F(DmaLibrary, SyncReportsBusyOnceAfterASend)
{
	ASSERT_TRUE(rt->syncCoreSubsystems());
	// One GIF quadword: an empty PACKED tag with EOP.
	putWord(0x4000, 0x8000);
	args({2, 0x4000, 1});
	testing::internal::CaptureStdout();
	call(kw2_stubs::hvkDmaSendN);
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(reg(kGif) & 0x100, 0u);
	args({2, 1});
	call(kw2_stubs::hvkDmaSync);
	// The transfer has already ended, as the clear 0x100 bit shows, yet the first poll answers
	// busy and only the next one idle.
	EXPECT_EQ(v0(), 1);
	call(kw2_stubs::hvkDmaSync);
	EXPECT_EQ(v0(), 0);
	args({2, 0});
	call(kw2_stubs::hvkDmaSync);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(out, "[hvkDmaSend] ch=0x1000a000 madr=0x4000 qwc=0x1 tadr=0x4000 chcr=0x181\n");
}

TEST_F(DmaLibrary, PutEnvValidatesAndApplies)
{
	auto putEnv = [&](const std::vector<uint8_t>& e) {
		putBytes(0x5000, e.data(), e.size());
		args({0x5000});
		call(kw2_stubs::hvkDmaPutEnv);
		return v0();
	};
	EXPECT_EQ(putEnv(env(5, 1, 2, 6)), 0);
	// Channel numbers become field codes: source 5 is 1 at bit 4, drain 1 is 1 at bit 6, and 2 is
	// 3 at bit 2. Cycle code 6 is stored as 6 - 1 = 5 at bit 8 with bit 1 set. Bit 0 is masked out
	// of the comparison.
	EXPECT_EQ(reg(kDCtrl) & ~1u, 1u << 4 | 1u << 6 | 3u << 2 | 5u << 8 | 2u);
	EXPECT_EQ(reg(0x1000E020), 0x11u);
	EXPECT_EQ(reg(0x1000E040), 0x44u);
	EXPECT_EQ(putEnv(env(5, 1, 2, 1)), 0);
	EXPECT_EQ((reg(kDCtrl) >> 8) & 7, 0u);
	const uint32_t ctrl = reg(kDCtrl);
	struct Bad
	{
		std::vector<uint8_t> e;
		int64_t result;
	};
	// Each record has one byte out of range, and the result tells which. None of them may change
	// the register or the stored environment.
	const Bad bad[] = {{env(10, 0, 0, 0), -1}, {env(0, 10, 0, 0), -2}, {env(0, 0, 10, 0), -3}, {env(0, 0, 0, 7), -4}};
	for (const Bad& b : bad)
		EXPECT_EQ(putEnv(b.e), b.result);
	EXPECT_EQ(reg(kDCtrl), ctrl);
	args({0x6000});
	call(kw2_stubs::hvkDmaGetEnv);
	EXPECT_EQ(v0(), 0x6000);
	EXPECT_EQ(std::vector<uint8_t>(ram + 0x6000, ram + 0x6014), env(5, 1, 2, 1));
	call(kw2_stubs::hvkDmaReset);
	EXPECT_EQ(reg(kDCtrl), 1u);
	args({0x6000});
	call(kw2_stubs::hvkDmaGetEnv);
	EXPECT_EQ(std::vector<uint8_t>(ram + 0x6000, ram + 0x6014), std::vector<uint8_t>(20, 0));
}

TEST_F(DmaLibrary, PutStallAddr)
{
	args({0x1230});
	call(kw2_stubs::hvkDmaPutStallAddr);
	EXPECT_EQ(v0(), 0);
	// 0xFFFFFFFF is a query: it returns the current address and leaves the register alone.
	args({0xFFFFFFFF});
	call(kw2_stubs::hvkDmaPutStallAddr);
	EXPECT_EQ(v0(), 0x1230);
	EXPECT_EQ(reg(kDStadr), 0x1230u);
}
