// The vector-ISA choice: detection, case-blind names, and overrides that can
// only lower what the processor offers.

#include "src/gs/QvgsVectorIsa.h"

#include "GS/Renderers/SW/GSProcessorFeatures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
	// One flag sets both BMI bits, and the core always counts as known, so the rows differ only in
	// level, FMA, BMI, vendor and the Haswell mark.
	QvgsCpuFacts cpu(int level, bool fma, bool bmi, bool intel, bool haswell)
	{
		QvgsCpuFacts f;
		f.level = level;
		f.fma3 = fma;
		f.bmi1 = f.bmi2 = bmi;
		f.intel = intel;
		f.haswell = haswell;
		f.knowsCores = true;
		return f;
	}
	// A null pointer becomes an empty optional, an override that is not set; this differs from one
	// set to an empty string.
	std::optional<std::string> s(const char* v)
	{
		return v ? std::optional<std::string>(v) : std::nullopt;
	}
} // namespace

TEST(QvgsVectorIsa, ChoiceTable)
{
	struct Case
	{
		const char* what;
		QvgsCpuFacts facts;
		// The texts of the overrides, null where unset; the fields after them are the expected
		// choice.
		const char *isa, *fma, *bmi2, *gather;
		int level;
		bool hasFma, hasBmi2, slowGather;
	};
	const QvgsCpuFacts skylake = cpu(2, true, true, true, false);
	const QvgsCpuFacts haswell = cpu(2, true, true, true, true);
	const QvgsCpuFacts zen = cpu(2, true, true, false, false);
	const QvgsCpuFacts sandy = cpu(1, false, false, true, false);
	// An override above the detected level changes nothing: sandy has level 1, so "AVX2" still
	// gives 1. Lowering skylake to "Sse4" gives 0 but keeps FMA and BMI2, which have overrides of
	// their own.
	const Case cases[] = {
		{"detected avx2", skylake, nullptr, nullptr, nullptr, nullptr, 2, true, true, false},
		{"Haswell gathers slowly", haswell, nullptr, nullptr, nullptr, nullptr, 2, true, true, true},
		{"other vendors gather slowly", zen, nullptr, nullptr, nullptr, nullptr, 2, true, true, true},
		{"AVX2 in any case", sandy, "AVX2", nullptr, nullptr, nullptr, 1, false, false, false},
		{"lowered to sse4", skylake, "Sse4", nullptr, nullptr, nullptr, 0, true, true, false},
		{"avx512f means avx2", skylake, "avx512f", nullptr, nullptr, nullptr, 2, true, true, false},
		{"unknown name keeps detection", skylake, "neon", nullptr, nullptr, nullptr, 2, true, true, false},
		{"FMA yes", skylake, nullptr, "yes", nullptr, nullptr, 2, true, true, false},
		{"FMA no", skylake, nullptr, "no", "0", nullptr, 2, false, false, false},
		{"FMA yes without FMA", sandy, nullptr, "Y", "1", nullptr, 1, false, false, false},
		{"gather override", skylake, nullptr, nullptr, nullptr, "1", 2, true, true, true},
		{"gather off on AVX2", zen, nullptr, nullptr, nullptr, "n", 2, true, true, false},
	};
	for (const Case& c : cases)
	{
		QvgsIsaOverrides o{s(c.isa), s(c.fma), s(c.bmi2), s(c.gather)};
		const QvgsIsaChoice r = qvgsChooseVectorIsa(c.facts, o);
		EXPECT_EQ(r.vectorIsa, c.level) << c.what;
		EXPECT_EQ(r.hasFMA, c.hasFma) << c.what;
		EXPECT_EQ(r.hasBMI2, c.hasBmi2) << c.what;
		EXPECT_EQ(r.hasSlowGather, c.slowGather) << c.what;
	}
}

// Run in a child: the choice made before main and the line printed when the
// GS is about to run, once however often it is asked for.
TEST(QvgsVectorIsa, DISABLED_ChoiceMadeAtStartUpPrintedOnce)
{
	// The parent measures from this line to the ISA line, counting on a one-digit level and
	// nothing printed between them.
	std::printf("[child] level %d\n", GetGSProcessorFeatures().vectorIsa);
	qvgsPrintVectorIsa();
	qvgsPrintVectorIsa();
}

TEST(QvgsVectorIsa, OverridesAtStartUpInAFreshProcess)
{
	const struct
	{
		const char* env;
		// The bogus name leaves detection in force, so the level depends on the machine and only
		// the line's ending can be compared.
		const char* lines;
	} cases[] = {
		{"OVERRIDE_VECTOR_ISA=SSE4", "[child] level 0\n[qvgs] vector ISA: sse4 (OVERRIDE_VECTOR_ISA)\n"},
		{"OVERRIDE_VECTOR_ISA=bogus", " (OVERRIDE_VECTOR_ISA)\n"},
	};
	for (const auto& c : cases)
	{
		// The path uses this process's own pid because /proc/self/exe would name env, the program
		// that opens it. Standard error is dropped, so the ISA line has to come on standard output
		// to be found.
		const std::string cmd = std::string("env ") + c.env + " /proc/" + std::to_string(::getpid()) +
								"/exe --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_ChoiceMadeAtStartUpPrintedOnce "
								"2>/dev/null";
		FILE* p = ::popen(cmd.c_str(), "r");
		ASSERT_NE(p, nullptr);
		std::string out;
		char buffer[256];
		while (std::fgets(buffer, sizeof(buffer), p))
			out += buffer;
		::pclose(p);
		// Nothing of it before the test runs: a run that ends early prints none.
		EXPECT_EQ(out.find("[qvgs] vector ISA"), out.find("[child] level") + std::strlen("[child] level 0\n")) << out;
		const size_t at = out.find(c.lines);
		EXPECT_NE(at, std::string::npos) << out;
		// The search is case-sensitive, so the OVERRIDE_VECTOR_ISA in the same line does not count
		// as a second hit.
		EXPECT_EQ(out.find("vector ISA", out.find("vector ISA") + 1), std::string::npos) << "printed twice: " << out;
	}
}
