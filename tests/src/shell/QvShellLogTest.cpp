// The shell's diagnostic lines go through the log like the rest of the
// program's: they reach the log's other channels, and still show once, with
// the same text, on the stream they always went to.

#include "src/QvCommandLine.h"
#include "src/QvMessageBox.h"

#include "tests/support/LogSink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
	struct Case
	{
		const char* name;
		std::function<void()> run;
		const char* line;
	};

	TEST(QvShellLog, DiagnosticLinesReachTheLogAndStandardErrorOnce)
	{
		const Case cases[] = {
			{"unknown argument",
				[] {
					std::vector<std::string> args = {"brontal", "--no-such-switch"};
					std::vector<char*> argv;
					for (std::string& a : args)
						argv.push_back(a.data());
					qvParseCommandLine(static_cast<int>(argv.size()), argv.data());
				},
				"[qv] ignoring unknown argument: --no-such-switch\n"},
			// No display under the tests' video driver: the box is only its line.
			{"message box", [] { qvShowErrorBox("Brontal", "the disc cannot be read", nullptr); },
				"[qv] message box: the disc cannot be read\n"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			testsupport::LogSink log;
			testing::internal::CaptureStderr();
			c.run();
			const std::string shown = testing::internal::GetCapturedStderr();
			EXPECT_EQ(log.warnings(), c.line);
			EXPECT_EQ(shown, c.line);
		}
	}
} // namespace
