/*
 * Checks how calls to unimplemented stubs are reported, both by the throwing reporter and by the
 * wrapper that swallows its exception. The tests set up the guest context, make the calls under a
 * log sink, and compare the captured warnings, the exception and the value left in v0. Reports are
 * counted by stub name, so each test uses names of its own and does not depend on calls made by
 * another.
 */
#include "runtime/sdk/UnimplementedStub.h"

#include "SdkTestSupport.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

class UnimplementedStub : public SdkTest
{
protected:
	// One reporter call: its stderr text, and whether it threw with the text.
	std::string report(const char* name, bool expectThrow)
	{
		// The sink has to exist before the call, because its text is read back only after the
		// catch.
		const testsupport::LogSink logSink;
		bool threw = false;
		try
		{
			kw2_stubs::reportUnimplementedStub(name, ram, &ctx, rt.get());
		}
		catch (const std::runtime_error& e)
		{
			threw = true;
			EXPECT_EQ(std::string(e.what()), std::string("Unimplemented KW2 stub called: ") + (name ? name : "unknown"));
		}
		EXPECT_EQ(threw, expectThrow);
		return logSink.warnings();
	}
};

TEST_F(UnimplementedStub, EightLoudCallsThenOneNoticeThenQuiet)
{
	ctx.pc = 0x1a2b3c;
	args({0x11, 0x22, 0x33, 0x44});
	ctx.r[GPR_A0].u64[0] = 0xdeadbeef00000011ull; // only the low word is printed
	ctx.r[GPR_V0].u64[0] = 0x5150;
	for (int i = 1; i <= 8; i++)
	{
		const std::string err = report("testStubA", true);
		EXPECT_EQ(err,
			"Warning: Unimplemented KW2 stub called. name=testStubA PC=0x1a2b3c, RA=0x150000, Stub# guess (from $v0)=0x5150\n"
			"  Args: $a0=0x11, $a1=0x22, $a2=0x33, $a3=0x44\n");
		EXPECT_EQ(v0(), 0x5150) << "v0 keeps its value while the reporter throws";
	}
	// Another name is counted apart.
	report("testStubB", true);
	// The ninth call for this name returns normally with one notice and sets all 64 low bits of
	// v0.
	EXPECT_EQ(report("testStubA", false), "Warning: Further calls to KW2 stub 'testStubA' are suppressed after 8 warnings\n");
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], ~0ull);
	EXPECT_EQ(v0High(), 0u);
	// v0 is cleared so that the -1 below can only come from the tenth call.
	ctx.r[GPR_V0].u64[0] = 0;
	EXPECT_EQ(report("testStubA", false), "");
	EXPECT_EQ(v0(), -1);
}

TEST_F(UnimplementedStub, NullNameIsUnknown)
{
	const std::string err = report(nullptr, true);
	EXPECT_NE(err.find("name=unknown PC="), std::string::npos);
}

TEST_F(UnimplementedStub, ReportOnlyHandlerKeepsTheGuestGoing)
{
	// The exception never leaves the handler: every call answers -1, the
	// first eight with the report and the exception's text.
	for (int i = 1; i <= 10; i++)
	{
		// Any value but -1 will do here: the check below then proves that this call wrote v0.
		ctx.r[GPR_V0].u64[0] = 5;
		const testsupport::LogSink logSink2;
		EXPECT_NO_THROW(kw2_stubs::runReportOnlyStub("testStubC", ram, &ctx, rt.get()));
		const std::string err = logSink2.warnings();
		EXPECT_EQ(v0(), -1) << i;
		const bool loud = i <= 8;
		EXPECT_EQ(err.find("[kw2_stubs] Unimplemented KW2 stub called: testStubC\n") != std::string::npos, loud) << err;
		if (i == 9)
		{
			EXPECT_NE(err.find("suppressed after 8 warnings"), std::string::npos);
		}
		if (i == 10)
		{
			EXPECT_EQ(err, "");
		}
	}
}
