// The executable code area.

#include "GS/Util/GSCodeReserve.h"

#include <gtest/gtest.h>

TEST(GSCodeReserve, HandsOutAnExecutableAreaNearTheProgram)
{
	GSCodeReserve::Reset();
	uint8_t* base = GSCodeReserve::GetBase();
	ASSERT_NE(base, nullptr);
	EXPECT_EQ(GSCodeReserve::GetEnd() - base, 64 << 20);
	EXPECT_EQ(EmuHost::ReserveCodeRegion(0x100), nullptr);
	// A ret instruction placed there runs.
	uint8_t* p = GSCodeReserve::GetCurrentPointer();
	// 0xC3 is the x86 near return, so the call below comes straight back if the page is
	// executable.
	p[0] = 0xC3;
	GSCodeReserve::Commit(16);
	EXPECT_EQ(GSCodeReserve::GetUsedSize(), 16u);
	reinterpret_cast<void (*)()>(p)();
	// Reset takes the used size from 16 back to 0 but keeps the area at its address.
	GSCodeReserve::Reset();
	EXPECT_EQ(GSCodeReserve::GetUsedSize(), 0u);
	EXPECT_EQ(GSCodeReserve::GetBase(), base);
}
