/*
 * Feeds argument lists to the command-line parser and checks the resulting options together with
 * the warnings printed to stderr.
 */
#include "src/QvCommandLine.h"

#include <gtest/gtest.h>

namespace
{
	QvCommandLine parse(std::vector<std::string> args, std::string* err = nullptr)
	{
		// The program name takes slot 0, as in a real argv. The pointers are gathered after this
		// insertion, which could move the strings.
		args.insert(args.begin(), "brontal");
		std::vector<char*> argv;
		for (auto& a : args)
			argv.push_back(a.data());
		testing::internal::CaptureStderr();
		QvCommandLine cl = qvParseCommandLine(static_cast<int>(argv.size()), argv.data());
		const std::string e = testing::internal::GetCapturedStderr();
		if (err)
			*err = e;
		return cl;
	}
} // namespace

TEST(QvCommandLine, OptionsAndTheirValues)
{
	std::string err;
	// A repeated option keeps its last value, and the two opposite launcher flags are both
	// recorded.
	QvCommandLine cl = parse({"--elf", "a.elf", "--iso", "g.iso", "--elf", "b.elf", "--sample", "5", "--selftest",
								 "--launcher", "--no-launcher"},
		&err);
	EXPECT_TRUE(cl.elfGiven);
	EXPECT_EQ(cl.elfPath, "b.elf");
	EXPECT_EQ(cl.isoPath, "g.iso");
	EXPECT_EQ(cl.sampleInterval, 5);
	EXPECT_TRUE(cl.selfTest && cl.launcher && cl.noLauncher);
	EXPECT_EQ(err, "");

	cl = parse({"--sample", "abc"});
	EXPECT_EQ(cl.sampleInterval, 0);

	// Names are case-sensitive, and a last option that lacks its value is reported as unknown.
	cl = parse({"--ELF", "x", "--sample"}, &err);
	EXPECT_FALSE(cl.elfGiven);
	EXPECT_EQ(err,
		"[qv] ignoring unknown argument: --ELF\n[qv] ignoring unknown argument: x\n"
		"[qv] ignoring unknown argument: --sample\n");
	EXPECT_EQ(parse({}).isoPath, "");
	EXPECT_FALSE(parse({}).help);
	EXPECT_TRUE(parse({"--help"}).help);
}
