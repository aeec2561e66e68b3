/*
 * Checks the table of names for each region and the process-wide choice of one region. The fixture
 * clears that choice and installs two made-up address records before each test, because an
 * accepted choice holds until it is reset. Until a choice succeeds, qvAddrs() gives null.
 */
#include "src/QvGameIdentity.h"

#include <gtest/gtest.h>

namespace
{
	// Words 0 to 68 get base + 4 * i and the rest are zero: with base 0x200000, word 68 is
	// 0x200110.
	QvAddrs filled(uint32_t base)
	{
		QvAddrs a;
		for (size_t i = 0; i < a.words.size(); ++i)
			a.words[i] = i < 69 ? base + static_cast<uint32_t>(i) * 4 : 0;
		return a;
	}

	class QvGameIdentityTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			qvResetRegionChoiceForTesting();
			qvSetAddrRecordsForTesting(filled(0x200000), filled(0x300000));
		}
		void TearDown() override
		{
			qvResetRegionChoiceForTesting();
			qvSetAddrRecordsForTesting(QvAddrs{}, QvAddrs{});
		}
	};
} // namespace

TEST(QvGameIdentity, IdentityTable)
{
	EXPECT_STREQ(qvGameTitle(0), "Brontal (USA)");
	EXPECT_STREQ(qvDiscSerial(1), "TQRE-31640");
	EXPECT_STREQ(qvBootElfName(1), "TQRE_316.40");
	EXPECT_STREQ(qvDiscWorkDirName(1), "disc_pal");
	EXPECT_STREQ(qvBootElfName(7), "TQRA_205.17") << "every value but 1 is US";
	EXPECT_STREQ(qvDiscWorkDirName(0), "disc");
}

TEST_F(QvGameIdentityTest, TheChoiceIsMadeOnce)
{
	std::string error;
	testing::internal::CaptureStdout();
	EXPECT_TRUE(qvChooseGameRegion(0, &error));
	// Asking again for the chosen region succeeds but prints nothing, so the captured text holds
	// the line once.
	EXPECT_TRUE(qvChooseGameRegion(0, &error));
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out, "[qv] game: Brontal (USA) - TQRA-20517 (TQRA_205.17)\n");
	ASSERT_NE(qvAddrs(), nullptr);
	EXPECT_EQ(qvAddrs()->words[0], 0x200000u);

	EXPECT_FALSE(qvChooseGameRegion(1, &error));
	EXPECT_EQ(error, "the game region is already chosen; it cannot change while running");
	EXPECT_EQ(qvChosenRegion(), QvRegionUs);
	EXPECT_FALSE(qvIsPal());
}

TEST_F(QvGameIdentityTest, AnIncompleteAddressTableIsRefused)
{
	QvAddrs us = filled(0x200000);
	us.words[69] = us.words[70] = us.words[71] = 0;
	QvAddrs pal = filled(0x300000);
	pal.words[68] = 0;
	// The first record serves region 0, so the one with a zero in word 68 is tried first. The
	// refusal leaves nothing chosen, and the same request succeeds after the swap.
	qvSetAddrRecordsForTesting(pal, us);
	std::string error;
	EXPECT_FALSE(qvChooseGameRegion(0, &error));
	EXPECT_EQ(error, "internal error: the guest address table for TQRA-20517 is incomplete");
	EXPECT_EQ(qvAddrs(), nullptr);
	qvSetAddrRecordsForTesting(us, pal);
	EXPECT_TRUE(qvChooseGameRegion(0, &error)) << "zeros in words 69 to 71 are allowed";
}

TEST_F(QvGameIdentityTest, ThePalChoiceNeedsThePalCode)
{
	// This build carries no European translated code, so the fill says so and
	// the choice is refused rather than running US code at PAL addresses.
	std::string error;
	// Both address records are complete here, so the refusal can't come from the address check.
	EXPECT_FALSE(qvChooseGameRegion(1, &error));
	EXPECT_NE(error.find("not available in this build"), std::string::npos) << error;
	EXPECT_FALSE(qvIsPal());
	EXPECT_EQ(kQvFunctionTableSlots, 1003520u);
	EXPECT_EQ((kQvPalCodeEnd - kQvFunctionTableBase) / 4, 1003509u);
}
