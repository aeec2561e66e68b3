// HLSL compiling: profiles, bad-shader files, statistics, and every shader
// text of the tree through glslang's HLSL front end.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX11/D3D.h"
#include "common/EnvironmentSwitches.h"

#include "support/ToolSkip.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fakegs;
using D3D::ShaderModel;
using D3D::ShaderType;

namespace
{
	// Checks the HLSL compiler wrapper in D3D and then the shader texts of the source tree. The
	// Compile tests call D3D::CompileShader in this process, with a temporary cache folder that
	// collects the bad-shader files and, where timing matters, a clock the test moves by hand. The
	// ShaderTexts tests instead start the glslangValidator tool once per entry point and judge it
	// by its exit code, so they are skipped where it is not installed. ReadText returns an empty
	// string for a file that cannot be opened, which makes the content checks fail.
	std::string ReadText(const std::filesystem::path& p)
	{
		std::ifstream f(p, std::ios::binary);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}

	TEST(ShaderCompile, Profiles)
	{
		// The high digit is the major version and the low one the minor, but not every number has
		// its own profile: 0x60 and 0x64 fall back to 5_1, and 0x66 is held at 6_5.
		const struct
		{
			ShaderType type;
			u32 model;
			const char* profile;
		} cases[] = {
			{ShaderType::Vertex, 0x40, "vs_4_0"},
			{ShaderType::Pixel, 0x41, "ps_4_1"},
			{ShaderType::Compute, 0x50, "cs_5_0"},
			{ShaderType::Pixel, 0x60, "ps_5_1"},
			{ShaderType::Vertex, 0x64, "vs_5_1"},
			{ShaderType::Pixel, 0x65, "ps_6_5"},
			{ShaderType::Compute, 0x66, "cs_6_5"},
		};
		for (const auto& c : cases)
			EXPECT_EQ(D3D::GetProfile(c.type, static_cast<ShaderModel>(c.model)), c.profile);
		// Names are stricter at the top than profiles: 0x62 still falls back to sm51, but 0x66 is
		// "unk" although it has a profile. A failure prints the number in decimal, so 0x51 shows
		// as 81.
		const struct
		{
			u32 model;
			const char* name;
		} names[] = {{0x40, "sm40"}, {0x41, "sm41"}, {0x50, "sm50"}, {0x51, "sm51"}, {0x62, "sm51"}, {0x65, "sm65"}, {0x52, "unk"}, {0x66, "unk"}};
		for (const auto& n : names)
			EXPECT_EQ(D3D::GetShaderModelName(static_cast<ShaderModel>(n.model)), n.name) << n.model;
	}

	TEST(ShaderMacros, ArrayEndsWithAnEmptyPair)
	{
		ShaderMacroList list;
		list.AddMacro("A", "1");
		list.AddMacro("PS_FST", 3);
		const ShaderMacro* m = list.GetMacroArray();
		EXPECT_STREQ(m[0].Name, "A");
		EXPECT_STREQ(m[1].Definition, "3");
		// The end of the array is marked by a null Name, since no count is passed along with it.
		EXPECT_EQ(m[2].Name, nullptr);
		list.AddMacro("B", "x");
		// The new macro has to take the place of the old end mark at index 2. The array is fetched
		// again because adding may move the storage, which would leave m dangling.
		EXPECT_STREQ(list.GetMacroArray()[2].Name, "B");
	}

	// Time in nanoseconds as reported by Clock. It moves only when a test changes it, so a compile
	// itself takes no time on this clock.
	u64 s_now = 0;
	u64 Clock() { return s_now; }

	// Gives each test an empty cache folder and a bad-shader counter that starts over, so file
	// numbers begin at 1 whatever ran before. TearDown also takes the test clock out, as it would
	// otherwise stay in place for later tests.
	class Compile : public DeviceTest
	{
	protected:
		std::filesystem::path dir;
		void SetUp() override
		{
			DeviceTest::SetUp();
			dir = std::filesystem::temp_directory_path() / ("gscompile_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
			EmuHost::SetCacheFolder(dir.string());
			D3D::ResetBadShaderCounter();
		}
		void TearDown() override
		{
			D3D::SetCompileClock(nullptr);
			EmuHost::SetCacheFolder("cache");
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}
	};

	// SCALE is not defined in the text, so this compiles only when the macro list supplies it.
	// Tests use that to get either a success or a failure from one source.
	constexpr const char* s_good = "float4 main(float4 p : SV_Position) : SV_Target0 { return p * SCALE; }\n";
	constexpr const char* s_bad = "float4 main() : SV_Target0 { return undefined_name; }\n";

	TEST_F(Compile, GoodShaderGivesSpirv)
	{
		ShaderMacroList m;
		m.AddMacro("SCALE", "2.0");
		std::unique_ptr<D3D::Blob> blob = D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, true, s_good, m.GetMacroArray(), "main");
		ASSERT_NE(blob, nullptr);
		// Has to hold before four bytes are copied out of the blob.
		ASSERT_GE(blob->size(), 4u);
		u32 magic;
		std::memcpy(&magic, blob->data(), 4);
		EXPECT_EQ(magic, 0x07230203u);
		// A compile that succeeds must not leave a bad-shader file behind.
		EXPECT_TRUE(std::filesystem::is_empty(dir));
	}

	// The HLSL front end is linked in: with PATH empty, and with a glslangValidator first on PATH that would
	// leave a mark, a compile succeeds and starts nothing.
	TEST_F(Compile, StartsNoProcessAndNeedsNoPath)
	{
		// Lies inside dir, so TearDown removes it as well.
		const std::filesystem::path tools = dir / "tools";
		std::filesystem::create_directories(tools);
		{
			std::ofstream f(tools / "glslangValidator");
			// Running this script would show twice: it creates the file "started", and its exit
			// code 1 reports a failed compile.
			f << "#!/bin/sh\ntouch '" << (tools / "started").string() << "'\nexit 1\n";
		}
		// Without the execute permission a PATH search would pass over the script, and the test
		// would prove nothing.
		std::filesystem::permissions(tools / "glslangValidator", std::filesystem::perms::owner_all);
		// The optional keeps an unset PATH apart from an empty one, so that the right state can be
		// put back below.
		const std::optional<std::string> saved = envsw::value("PATH");
		ShaderMacroList m;
		m.AddMacro("SCALE", "2.0");
		bool compiled[2] = {};
		int i = 0;
		// First an empty PATH, where no tool can be found by name, then one that holds nothing but
		// the script.
		for (const std::string& path : {std::string(), tools.string()})
		{
			envsw::set("PATH", path.c_str());
			// Results are only stored here and checked after PATH is restored, so the checks run
			// in the normal environment.
			compiled[i++] = D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, false, s_good, m.GetMacroArray(), "main") != nullptr;
		}
		if (saved)
			envsw::set("PATH", saved->c_str());
		else
			envsw::unset("PATH");
		EXPECT_TRUE(compiled[0]);
		EXPECT_TRUE(compiled[1]);
		EXPECT_FALSE(std::filesystem::exists(tools / "started"));
	}

	TEST_F(Compile, FailuresWriteNumberedBadShaderFiles)
	{
		ShaderMacroList m;
		m.AddMacro("A", "1");
		m.AddMacro("B", "x");
		EXPECT_EQ(D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, false, s_bad, m.GetMacroArray(), "main"), nullptr);
		// A second failure with another model and no macros: it has to get its own number, 2,
		// instead of overwriting the first file.
		EXPECT_EQ(D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM65, false, s_bad, nullptr, "main"), nullptr);
		EXPECT_TRUE(Logged("D3D: Failed to compile 'ps_5_0':"));
		const std::string first = ReadText(dir / "brontal_bad_shader_1.txt");
		// rfind with start position 0 can match only at the very beginning, so this is a "starts
		// with" test.
		EXPECT_EQ(first.rfind(s_bad, 0), 0u) << "the source comes first, unchanged";
		EXPECT_NE(first.find("\n\nCompile as ps_5_0 failed: "), std::string::npos);
		const std::string tail = "#define A 1\n#define B x\n";
		// Compares the last 24 characters: the macros are written as #define lines in the order
		// they were added, with nothing after them.
		EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
		const std::string second = ReadText(dir / "brontal_bad_shader_2.txt");
		EXPECT_NE(second.find("Compile as ps_6_5 failed: "), std::string::npos);
	}

	TEST_F(Compile, StatisticsRestartAfterAPause)
	{
		// Has to be set before the first compile, so that all three are measured on the same
		// clock.
		D3D::SetCompileClock(Clock);
		s_now = 10'000'000'000ull;
		D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, false, s_good, nullptr, "main"); // SCALE undefined: fails, still counted
		// One second later still belongs to the same run, so the count reaches 2. The two-second
		// gap further down starts a new run, and the third compile counts as 1.
		s_now += 1'000'000'000ull;
		D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, false, s_good, nullptr, "main");
		EXPECT_EQ(D3D::GetCompileStats().count, 2u);
		s_now += 2'000'000'000ull;
		D3D::CompileShader(ShaderType::Pixel, ShaderModel::SM50, false, s_good, nullptr, "main");
		EXPECT_EQ(D3D::GetCompileStats().count, 1u);
	}

	// Every entry point of the shader texts, with the macro sets the devices
	// compile them with, through the glslang tool's HLSL front end.
	TEST(ShaderTexts, EveryEntryPointPassesTheHlslFrontEnd)
	{
		// "command -v" exits with 0 only if the shell finds the tool.
		if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
		const std::string root = std::string(BRONTAL_SOURCE_DIR) + "/shaders/";
		// One run of the tool. The stage is passed on as it stands; entry and defines are
		// std::string because some are put together at run time or reach the command line as
		// ready-made options.
		struct Entry
		{
			const char* file;
			const char* stage;
			std::string entry;
			std::string defines;
		};
		std::vector<Entry> entries;
		// Looping up to Count takes in a newly added conversion shader without a change here. The
		// display shaders below work the same way.
		for (int i = 0; i < static_cast<int>(ShaderConvert::Count); i++)
			entries.push_back({"dx11/convert.fx", "frag", ShaderConvertEntryName(static_cast<ShaderConvert>(i)), ""});
		entries.push_back({"dx11/convert.fx", "vert", "vs_main", ""});
		for (int i = 0; i < static_cast<int>(DisplayShader::Count); i++)
			entries.push_back({"dx11/present.fx", "frag", DisplayShaderEntryName(static_cast<DisplayShader>(i)), ""});
		entries.push_back({"dx11/present.fx", "vert", "vs_main", ""});
		// Gives ps_main0 to ps_main4, one run each.
		for (int i = 0; i < 5; i++)
			entries.push_back({"dx11/interlace.fx", "frag", "ps_main" + std::to_string(i), ""});
		entries.push_back({"dx11/merge.fx", "frag", "ps_main0", ""});
		entries.push_back({"dx11/merge.fx", "frag", "ps_main1", ""});
		entries.push_back({"dx11/shadeboost.fx", "frag", "ps_main", ""});
		// These four entry points are built with macros of their own, so they are listed apart
		// from the loop over ShaderConvert.
		for (int i = 0; i < 4; i++)
			entries.push_back({"dx11/convert.fx", "frag", "ps_primid_image_init_" + std::to_string(i),
				"-DPIXEL_SHADER=1 -DPRIMID_MAX=16777215 -DPRIMID_MIN=-1"});
		entries.push_back({"dx11/imgui.fx", "vert", "vs_main", ""});
		entries.push_back({"dx11/imgui.fx", "frag", "ps_main", ""});
		entries.push_back({"dx11/cas.hlsl", "frag", "ps_main", ""});
		// The same entry point again with another macro set, as each set can switch in code the
		// other never compiles.
		entries.push_back({"dx11/cas.hlsl", "frag", "ps_main", "-DCAS_SHARPEN_ONLY=1"});
		entries.push_back({"common/fxaa.fx", "frag", "main", "-DFXAA_HLSL=1"});
		entries.push_back({"dx11/tfx.fx", "vert", "vs_main", "-DVERTEX_SHADER=1 -DVS_TME=1 -DVS_FST=1 -DVS_IIP=0 -DVS_EXPAND=0"});
		entries.push_back({"dx11/tfx.fx", "vert", "vs_main_expand", "-DVERTEX_SHADER=1 -DVS_TME=0 -DVS_FST=0 -DVS_IIP=1 -DVS_EXPAND=1"});
		entries.push_back({"dx11/tfx.fx", "frag", "ps_main", "-DPS_TFX=4 -DPS_TCC=0 -DPS_ATST=1 -DPS_AFAIL=0 -DPS_FOG=1 -DPS_IIP=1 "
															  "-DPS_FST=1 -DPS_NO_COLOR=0 -DPS_COLCLIP=1"});
		entries.push_back({"dx11/tfx.fx", "frag", "ps_main", "-DPS_TFX=1 -DPS_TCC=1 -DPS_ATST=0 -DPS_AFAIL=0 -DPS_FOG=0 -DPS_IIP=0 "
															  "-DPS_FST=0 -DPS_NO_COLOR=0 -DPS_COLCLIP=0 -DPS_RTA_SRC_CORRECTION=1"});
		entries.push_back({"common/fxaa.fx", "frag", "ps_main", "-DFXAA_HLSL_5=1"});
		entries.push_back({"dx11/cas.hlsl", "comp", "cs_main", "-DCAS_SHARPEN_ONLY=0"});
		entries.push_back({"dx11/cas.hlsl", "comp", "cs_main", "-DCAS_SHARPEN_ONLY=1"});
		for (const Entry& e : entries)
		{
			// The lone -D selects HLSL input, while -D with a name attached defines a macro. The
			// stage is given with -S because .fx does not tell it, and the auto-map options number
			// bindings and locations the texts leave open. The space after "common" separates the
			// include path from the defines.
			const std::string cmd = "glslangValidator -V -D --auto-map-bindings --auto-map-locations -o /dev/null -S " + std::string(e.stage) +
									" -e " + e.entry + " -I" + root + "common " + e.defines + " '" + root + e.file + "' >/dev/null 2>&1";
			// EXPECT lets the remaining entries run after a failure. The tool's output is thrown
			// away, so the message names what is needed to repeat the command by hand.
			EXPECT_EQ(std::system(cmd.c_str()), 0) << e.file << " " << e.entry << " " << e.defines;
		}
	}

	TEST(ShaderTexts, SharpeningHeadersAlsoServeGlsl)
	{
		if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
		// The .comp ending matters: the command below has no -S, so the tool takes the stage from
		// the file name.
		const auto path = std::filesystem::temp_directory_path() / ("cas_" + std::to_string(::getpid()) + ".comp");
		{
			std::ofstream f(path);
			// The order inside the text counts. A_GLSL is set before ffx_a.h is read, and CasLoad
			// needs the types AF3 and ASU2 from that header, yet has to be declared before
			// ffx_cas.h uses it. The extension line is what permits #include in GLSL.
			f << "#version 450\n#define A_GLSL 1\n#extension GL_GOOGLE_include_directive : require\n#include \"ffx_a.h\"\n"
				 "layout(set = 0, binding = 0) uniform sampler2D src;\n"
				 "layout(set = 0, binding = 1, rgba8) uniform writeonly image2D dst;\n"
				 "layout(push_constant) uniform P { uvec4 const0; uvec4 const1; } pc;\n"
				 "AF3 CasLoad(ASU2 p) { return texelFetch(src, p, 0).rgb; }\n#include \"ffx_cas.h\"\n"
				 "layout(local_size_x = 8, local_size_y = 8) in;\n"
				 "void main() { AF3 c; CasFilter(c.r, c.g, c.b, gl_GlobalInvocationID.xy, pc.const0, pc.const1, true);\n"
				 "imageStore(dst, ivec2(gl_GlobalInvocationID.xy), vec4(c, 1.0)); }\n";
		}
		const std::string cmd = "glslangValidator -V -o /dev/null -I" + std::string(BRONTAL_SOURCE_DIR) + "/shaders/common '" + path.string() +
								"' >/dev/null 2>&1";
		// Not an ASSERT, because that would return at once and leave the temporary file behind.
		EXPECT_EQ(std::system(cmd.c_str()), 0);
		std::filesystem::remove(path);
	}
} // namespace
