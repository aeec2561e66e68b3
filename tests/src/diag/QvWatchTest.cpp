/*
 * Checks the crash reporter and the guest memory watch from outside, by running a helper program
 * as a child process and searching its printed text. A child is needed because most modes end in a
 * fatal signal that would take the test program down too. The mode word picks what the child does,
 * the environment string switches the reporter, and the exit status that the shell appends shows
 * how the child ended.
 */
#include "QvDiagTestSupport.h"

#include "support/TestSupport.h"

#include <csignal>
#include <sstream>

using namespace diagtest;

namespace
{
	testsupport::RunResult runChild(const std::string& mode, const std::string& env = "")
	{
		// The variables stand before the command and so apply to the child alone. Its stderr is
		// merged into the output, and the echo still runs after a crash. A shell gives a child
		// killed by a signal the status 128 plus the signal number: 139 for SIGSEGV (11), 134 for
		// SIGABRT (6).
		return testsupport::run(env + " " + testsupport::shellQuote(BRONTAL_DIAG_CHILD) + " " + mode +
								" 2>&1; echo \"status=$?\"");
	}

	TEST(CrashFilter, ACrashingChildPrintsItsFramesAndDiesByItsSignal)
	{
		// handle_segv=0 keeps AddressSanitizer from installing its own SIGSEGV handler, which
		// would otherwise compete with the one under test.
		const auto r = runChild("crash", "ASAN_OPTIONS=handle_segv=0 QV_CRASH_TRACE=1");
		EXPECT_NE(r.output.find("[qv] CRASH: SIGSEGV (11) at 0x"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("(write 0x8)"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("qvChildCrashHere"), std::string::npos) << r.output;
		EXPECT_EQ(countOf(r.output, "[qv]   #"), 48) << "the recursion is deeper than the frame limit";
		EXPECT_NE(r.output.find("status=" + std::to_string(128 + SIGSEGV)), std::string::npos) << r.output;
	}

	// Frames of C++ functions carry their names as the source spells them.
	TEST(CrashFilter, CrashFramesAreDemangled)
	{
		const auto r = runChild("crash-cpp", "ASAN_OPTIONS=handle_segv=0 QV_CRASH_TRACE=1");
		EXPECT_NE(r.output.find("[qv] CRASH: SIGSEGV (11) at 0x"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("(qvchild::crashInside(int)+0x"), std::string::npos) << r.output;
		// The mangled form of a name in namespace qvchild starts like this, 7 being the length of
		// the namespace's name. Finding it would mean that a frame was printed raw.
		EXPECT_EQ(r.output.find("_ZN7qvchild"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("status=" + std::to_string(128 + SIGSEGV)), std::string::npos) << r.output;
	}

	// The handler runs on an alternate stack: an overflowed stack has no
	// room left for it. The runtime's own threads (the game thread, the IOP
	// thread, the VIF1 worker), the software renderer's workers and SDL's
	// audio thread get theirs as they start.
	TEST(CrashFilter, AStackOverflowIsReportedOnTheMainThreadAndAnother)
	{
		// Each mode needs a child of its own, since the overflow ends the process.
		for (const char* mode : {"overflow", "overflow-thread", "overflow-game", "overflow-iop", "overflow-vif1", "overflow-sw",
				 "overflow-audio"})
		{
			const auto r = runChild(mode, "ASAN_OPTIONS=handle_segv=0 QV_CRASH_TRACE=1");
			EXPECT_NE(r.output.find("[qv] CRASH: SIGSEGV (11) at 0x"), std::string::npos) << mode << "\n" << r.output;
			EXPECT_NE(r.output.find("qvChildRecurse"), std::string::npos) << mode << "\n" << r.output;
			EXPECT_EQ(countOf(r.output, "[qv]   #"), 48) << mode;
			EXPECT_NE(r.output.find("status=" + std::to_string(128 + SIGSEGV)), std::string::npos) << mode;
		}
	}

	TEST(CrashFilter, AbortIsReportedAndZeroInstallsNothing)
	{
		const auto aborted = runChild("abort", "QV_CRASH_TRACE=1");
		EXPECT_NE(aborted.output.find("[qv] CRASH: SIGABRT (6)"), std::string::npos) << aborted.output;
		EXPECT_NE(aborted.output.find("status=" + std::to_string(128 + SIGABRT)), std::string::npos);
		// The child must die by the same signal as before, with status 134; the missing report is
		// the sole difference.
		const auto off = runChild("abort", "QV_CRASH_TRACE=0");
		EXPECT_EQ(off.output.find("[qv] CRASH"), std::string::npos) << off.output;
		EXPECT_NE(off.output.find("status=" + std::to_string(128 + SIGABRT)), std::string::npos);
	}

	TEST(PageWatch, WritesIntoTheRangeAreReportedUpToTheLimit)
	{
		const auto r = runChild("pagewatch");
		// Addresses are hexadecimal. The range matches the list in the next check: 4 entries of 4
		// bytes from 300010 end at 300020.
		EXPECT_NE(r.output.find("[pagewatch] t=200.00 armed guest 300010..300020\n"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("[listwatch] t=200.00 pass=2 obj=280000 count=3 cap=4 data=300010 nulls=1"),
			std::string::npos)
			<< r.output;
		// The slot is the 4-byte entry that was hit: (0x300014 - 0x300010) / 4 = 1.
		EXPECT_NE(r.output.find("[pagewatch] t=200.00 write guest=300014 slot=1\n"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("    -> value now beef\n"), std::string::npos) << r.output;
		EXPECT_EQ(r.output.find("guest=300040"), std::string::npos) << "a write beside the range is silent";
		// Counts the report lines themselves, so it pins the limit at exactly 300.
		EXPECT_EQ(countOf(r.output, "write guest="), 300);
		// The child reaches its last line and exits normally, so a watched write is reported
		// without stopping the program.
		EXPECT_NE(r.output.find("done 135 7\nstatus=0"), std::string::npos) << r.output.substr(r.output.size() - 200);
	}
} // namespace
