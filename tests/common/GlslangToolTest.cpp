// The in-process shader compiler: GLSL and HLSL to SPIR-V with no process
// started, checked by the SPIR-V validator, from several threads at once.

#include "common/GlslangTool.h"

#include "common/EnvironmentSwitches.h"

#include "tests/support/TestSupport.h"
#include "tests/support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace
{
	// COLOUR is defined nowhere in the source, so it compiles only when the macro is passed in;
	// the error test relies on that.
	constexpr const char* Fragment = "#version 450\nlayout(location=0) out vec4 c;\nvoid main(){c=vec4(COLOUR);}\n";
	constexpr const char* Pixel = "float4 ps_main(float4 p : SV_Position) : SV_Target0 { return p * SCALE; }\n";

	// Copies four bytes instead of casting the pointer, since a byte vector promises no alignment
	// for wider types. The index counts words, so word 1 starts at byte 4; the caller checks the
	// size.
	uint32_t Word(const std::vector<uint8_t>& spirv, size_t i)
	{
		uint32_t w = 0;
		std::memcpy(&w, spirv.data() + i * 4, 4);
		return w;
	}

	bool Validates(const std::vector<uint8_t>& spirv, const testsupport::TempDir& dir)
	{
		const auto file = dir / "module.spv";
		testsupport::writeFile(file, std::string(spirv.begin(), spirv.end()));
		return testsupport::run("spirv-val --target-env vulkan1.1 " + testsupport::shellQuote(file.string()), dir / "val.log");
	}
} // namespace

// With PATH empty no tool could be found: the compiler is linked in.
TEST(GlslangToolTest, CompilesGLSLAndHLSLWithAnEmptyPath)
{
	// Kept as an optional so that a PATH that was never set is unset again instead of being left
	// empty.
	const std::optional<std::string> saved = envsw::value("PATH");
	envsw::set("PATH", "");
	GlslangTool::Options glsl;
	glsl.stage = GlslangTool::Stage::Fragment;
	glsl.macros = {{"COLOUR", "1.0"}};
	const GlslangTool::Result g = GlslangTool::Compile(Fragment, glsl);

	GlslangTool::Options hlsl;
	hlsl.language = GlslangTool::Language::HLSL;
	hlsl.stage = GlslangTool::Stage::Fragment;
	hlsl.entry_point = "ps_main";
	hlsl.auto_map = true;
	hlsl.macros = {{"SCALE", "0.5"}};
	const GlslangTool::Result h = GlslangTool::Compile(Pixel, hlsl);
	// PATH is put back before the first assertion: an early return can't leave it empty for later
	// tests, and the search for spirv-val below needs it.
	if (saved)
		envsw::set("PATH", saved->c_str());
	else
		envsw::unset("PATH");

	testsupport::TempDir dir;
	for (const GlslangTool::Result* r : {&g, &h})
	{
		ASSERT_TRUE(r->Succeeded()) << r->message;
		// A SPIR-V module opens with a header of five 32-bit words, 20 bytes, and consists of
		// whole words throughout.
		ASSERT_GE(r->spirv.size(), 20u);
		ASSERT_EQ(r->spirv.size() % 4, 0u);
		// The SPIR-V magic number, read in the machine's own byte order.
		EXPECT_EQ(Word(r->spirv, 0), 0x07230203u);
		if (!testsupport::haveTool("spirv-val"))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("spirv-val (spirv-tools)");
		EXPECT_TRUE(Validates(r->spirv, dir)) << testsupport::readFile(dir / "val.log");
	}
}

TEST(GlslangToolTest, ErrorsCarryTheStatusAndTheMessage)
{
	struct Case
	{
		const char* what;
		GlslangTool::Language language;
		const char* source;
		const char* entry;
	};
	// The second row fails because no macros are set in this test, the third because the source
	// defines ps_main and not "missing".
	const Case cases[] = {
		{"GLSL syntax", GlslangTool::Language::GLSL, "#version 450\nvoid main(){ not glsl }\n", "main"},
		{"undefined macro", GlslangTool::Language::GLSL, Fragment, "main"},
		{"HLSL without its entry point", GlslangTool::Language::HLSL, Pixel, "missing"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		GlslangTool::Options o;
		o.language = c.language;
		o.stage = GlslangTool::Stage::Fragment;
		o.entry_point = c.entry;
		const GlslangTool::Result r = GlslangTool::Compile(c.source, o);
		EXPECT_FALSE(r.Succeeded());
		EXPECT_STREQ(GlslangTool::StatusName(r.status), "compilation_error");
		EXPECT_FALSE(r.message.empty());
		// A failed compile must not hand over a partial module.
		EXPECT_TRUE(r.spirv.empty());
	}
	// A number outside the known statuses still gets a printable name.
	EXPECT_STREQ(GlslangTool::StatusName(99), "unknown_error");
}

// One compiler for the process: compiles on several threads give the same modules as one after another.
TEST(GlslangToolTest, ConcurrentCompilesAgree)
{
	GlslangTool::Options o;
	o.stage = GlslangTool::Stage::Fragment;
	o.macros = {{"COLOUR", "0.25"}};
	const GlslangTool::Result alone = GlslangTool::Compile(Fragment, o);
	ASSERT_TRUE(alone.Succeeded()) << alone.message;
	// Sized before any thread starts and never grown, so the references held by the threads stay
	// valid. A thread writes its own element and only reads the shared options.
	std::vector<GlslangTool::Result> results(8);
	std::vector<std::thread> threads;
	for (GlslangTool::Result& r : results)
		threads.emplace_back([&r, &o] { r = GlslangTool::Compile(Fragment, o); });
	// All threads are joined before the results are read, so the comparison needs no lock.
	for (std::thread& t : threads)
		t.join();
	for (const GlslangTool::Result& r : results)
		EXPECT_EQ(r.spirv, alone.spirv);
}
