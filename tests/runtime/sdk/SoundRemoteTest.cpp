#include "SdkTestSupport.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/CoreServices.h"

#include <gtest/gtest.h>

class SoundRemote : public SdkTest
{
protected:
	void SetUp() override
	{
		SdkTest::SetUp();
		resetSdRemoteState();
	}

	int64_t sd(uint32_t command, uint32_t core, uint32_t mode, uint32_t address, uint32_t size, uint32_t offset)
	{
		args({0, command, core, mode, address, size, offset, 0});
		call(&kw2_stubs::hvkSdRemote);
		return v0();
	}
};

TEST_F(SoundRemote, LoopingBlockTransferAdvancesPerQuery)
{
	EXPECT_EQ(sd(0x80e0, 0, 0x10, 0x100000, 0x4000, 0), 0);
	std::vector<int64_t> seen;
	for (int i = 1; i <= 16; i++)
		seen.push_back(sd(0x8100, 0, 0, 0, 0, 0));
	EXPECT_EQ(seen[0], 0x100400);
	EXPECT_EQ(seen[6], 0x101c00);
	EXPECT_EQ(seen[7], 0x1102000) << "the second half is flagged";
	EXPECT_EQ(seen[14], 0x1103c00);
	EXPECT_EQ(seen[15], 0x100000) << "and the position wraps";
	// The other core is idle.
	EXPECT_EQ(sd(0x8100, 1, 0, 0, 0, 0), 0);
	// Mode 2 stops the transfer and answers its last status.
	EXPECT_EQ(sd(0x80e0, 0, 2, 0, 0, 0), 0x100000);
	EXPECT_EQ(sd(0x8100, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(sd(0x80e0, 1, 2, 0, 0, 0), 0);
	EXPECT_EQ(sd(0x80e0, 0, 0, 0, 0x4000, 0), -1);
	// A start offset inside the block sets the position; without the loop
	// bit the half flag never shows.
	EXPECT_EQ(sd(0x80e0, 0, 0, 0x200000, 0x800, 0x200500), 0);
	EXPECT_EQ(sd(0x8100, 0, 0, 0, 0, 0), 0x200100);
}

TEST_F(SoundRemote, VoiceTransfersAndStackFallbacks)
{
	EXPECT_EQ(sd(0x80f0, 1, 0, 0, 0, 0), 1) << "voice transfers start out done";
	EXPECT_EQ(sd(0x80d0, 0, 8, 0x1000, 0x100, 0x200), 0);
	EXPECT_EQ(sd(0x80d0, 0, 0, 0x1000, 0x100, 0x200), 0x200);
	EXPECT_EQ(sd(0x80f0, 0, 0, 0, 0, 0), 1);
	// t0, t1 and t2 of 0 fall back to the stack words at sp + 16, 20, 24.
	const uint32_t sp = ctx.gprWord(GPR_SP);
	putWord(sp + 16, 0x300000);
	putWord(sp + 20, 0x4000);
	putWord(sp + 24, 0x300800);
	EXPECT_EQ(sd(0x80d0, 0, 0, 0, 0, 0), 0x300800);
	EXPECT_EQ(sd(0x80e0, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(sd(0x8100, 0, 0, 0, 0, 0), 0x300c00);
	EXPECT_EQ(sd(0x1234, 0, 0, 0, 0, 0), 0);
}

TEST_F(SoundRemote, InitWithoutAServerStaysLocal)
{
	// The IOP here serves no sound server, and with the switch off no bind
	// is tried at all: either way the local path answers.
	envsw::set("KW2X_SDR_REMOTE", "0");
	sd(0x80e0, 0, 0x10, 0x100000, 0x4000, 0);
	call(&kw2_stubs::hvkSdRemoteInit);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(sd(0x8100, 0, 0, 0, 0, 0), 0) << "init resets the transfers";
	EXPECT_EQ(sd(0x80e0, 0, 0x10, 0x100000, 0x4000, 0), 0);
	EXPECT_EQ(sd(0x8100, 0, 0, 0, 0, 0), 0x100400);
	envsw::unset("KW2X_SDR_REMOTE");
}
