/*
 * Tests the processor check at two levels. The probe, the bounded append and the environment test
 * are called directly with made-up values, while copies of the built program are run to see the
 * refusal, its exit code and its log. Each copy sits in a temporary folder, so the log it writes
 * can be examined there.
 */
#include "src/QvCpuCheck.h"
#include "src/support/QvTestSupport.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace
{
	// CPUID leaf 1 feature bits: SSE4.1, SSSE3, SSE3 and CMPXCHG16B in ECX, then SSE2 in EDX.
	constexpr uint32_t kAllEcx = (1u << 19) | (1u << 9) | (1u << 0) | (1u << 13);
	constexpr uint32_t kAllEdx = 1u << 26;

	std::wstring probe(uint32_t maxLeaf, uint32_t ecx, uint32_t edx, size_t capacity = 128)
	{
		// The # filler makes a result visible that was left unwritten or lacks its terminator.
		std::vector<wchar_t> buf(capacity, L'#');
		const bool ok = qvProbeCpuFeaturesFrom(maxLeaf, ecx, edx, buf.data(), capacity);
		const std::wstring text(buf.data());
		// Success and an empty list must go together, whatever the registers say.
		EXPECT_EQ(ok, text.empty());
		return text;
	}

	// A copy of the program in a private folder, so its log lands there.
	struct ProgramCopy
	{
		qvtest::TempDir dir;
		// Declared after dir, whose path it uses; the constructor body copies the program once
		// both exist.
		std::filesystem::path exe = dir / "brontal";
		ProgramCopy() { std::filesystem::copy_file(BRONTAL_EXE, exe); }
		qvtest::RunResult run(const std::string& env, const std::string& args) const
		{
			return qvtest::run("cd " + qvtest::shellQuote(dir.path().string()) + " && env " + env + " " +
							   qvtest::shellQuote(exe.string()) + " " + args + " 2>&1");
		}
	};
} // namespace

TEST(QvCpuCheck, MissingFeaturesAreListedInTableOrder)
{
	EXPECT_EQ(probe(1, kAllEcx, kAllEdx), L"");
	EXPECT_EQ(probe(1, kAllEcx & ~(1u << 19), kAllEdx), L"SSE4.1");
	EXPECT_EQ(probe(1, kAllEcx & ~((1u << 19) | (1u << 9)), kAllEdx), L"SSE4.1, SSSE3");
	EXPECT_EQ(probe(1, kAllEcx, 0), L"SSE2");
	EXPECT_EQ(probe(0, kAllEcx, kAllEdx), L"SSE4.1, SSSE3, SSE3, SSE2, CMPXCHG16B") << "no leaf 1";
	// Ten places hold nine characters and the terminator, which cuts the list inside its second
	// name.
	EXPECT_EQ(probe(0, 0, 0, 10), L"SSE4.1, S") << "bounded by the capacity";
	wchar_t real[128];
	EXPECT_TRUE(qvProbeCpuFeatures(real, 128)) << "this machine runs the program";
}

TEST(QvCpuCheck, WideAppendNeverOverruns)
{
	wchar_t buf[6] = L"ab";
	// Of the six letters three fit: two places are taken and the last is kept for the terminator.
	qvWideAppend(buf, 6, L"cdefgh");
	EXPECT_STREQ(buf, L"abcde");
	qvWideAppend(buf, 6, L"x");
	EXPECT_STREQ(buf, L"abcde") << "a full buffer takes nothing more";
}

TEST(QvCpuCheck, OnlyTheExactValueOneForcesTheFailure)
{
	struct Case
	{
		std::vector<std::string> env;
		bool forced;
	};
	const std::vector<Case> cases = {
		{{"QV_CPUCHECK_FAIL=1"}, true},
		{{"A=1", "QV_CPUCHECK_FAIL=1"}, true},
		{{"QV_CPUCHECK_FAIL=11"}, false},
		{{"QV_CPUCHECK_FAIL=1 "}, false},
		{{"QV_CPUCHECK_FAIL=yes"}, false},
		{{"QV_CPUCHECK_FAILX=1"}, false},
		{{}, false},
	};
	for (const Case& c : cases)
	{
		// envp needs writable char pointers, so the strings are copied, and copy must outlive the
		// call.
		std::vector<std::string> copy = c.env;
		std::vector<char*> envp;
		for (auto& s : copy)
			envp.push_back(s.data());
		envp.push_back(nullptr);
		EXPECT_EQ(qvCpuCheckForced(envp.data()), c.forced) << (c.env.empty() ? "" : c.env.back());
	}
	EXPECT_FALSE(qvCpuCheckForced(nullptr));
}

TEST(QvCpuCheck, TheProgramRefusesBeforeAnythingElseAndWritesOneLogLine)
{
	ProgramCopy program;
	// The old content has to be gone afterwards, which shows that the log is replaced and not
	// appended to.
	qvtest::writeFile(program.dir / "brontal.log", "an earlier log\nwith two lines\n");
	const auto r = program.run("QV_CPUCHECK_FAIL=1", "--selftest");
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.output.find("Missing: none (QV_CPUCHECK_FAIL=1)"), std::string::npos) << r.output;
	EXPECT_EQ(r.output.find("[selftest]"), std::string::npos) << "main never ran";
	EXPECT_EQ(qvtest::readFile(program.dir / "brontal.log"),
		"[cpu] This CPU is missing instructions the game needs: none (QV_CPUCHECK_FAIL=1). It needs SSE4.1 (Intel "
		"Core 2 Penryn / AMD FX or newer). See issue #8.\r\n");

	// The quotes around the second value are for the shell, which would otherwise drop the
	// trailing space. Reaching the missing-ELF message proves that the check let the program
	// start.
	for (const char* value : {"11", "'1 '", "yes"})
	{
		const auto ok = program.run(std::string("KW2X_HEADLESS=1 QV_CPUCHECK_FAIL=") + value, "--elf missing.elf");
		EXPECT_NE(ok.output.find("[qv] ELF not found: "), std::string::npos) << value << ": " << ok.output;
	}
}

TEST(QvCpuCheck, NoLogWhenTheProgramsPathFillsTheBuffer)
{
	qvtest::TempDir dir;
	std::filesystem::path deep = dir.path();
	// Each round adds 41 characters, so the full path gets long while every folder name stays
	// short enough for the file system.
	while (deep.string().size() < 270)
		deep /= std::string(40, 'd');
	std::filesystem::create_directories(deep);
	std::filesystem::copy_file(BRONTAL_EXE, deep / "brontal");
	const auto r = qvtest::run("env QV_CPUCHECK_FAIL=1 " + qvtest::shellQuote((deep / "brontal").string()) + " 2>&1");
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_NE(r.output.find("Brontal can't run on this CPU."), std::string::npos) << "the message still shows";
	EXPECT_FALSE(std::filesystem::exists(deep / "brontal.log"));
}
