// Every GLSL text of the Vulkan device compiles with glslangValidator, stage by
// stage and entry by entry with the switches the device defines, and the
// SPIR-V passes spirv-val.

#include "common/FileUtil.h"
#include "tests/support/GlslangValidator.h"

#include "tests/support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
	// Runs a table of shader files, stages and macro sets through two external tools. Header turns
	// a row into a preamble, the test puts the shader file's text behind it and has
	// glslangValidator compile the whole to SPIR-V, and SpirvValid hands that binary to spirv-val
	// through a temporary file. An unreadable file or a failed compile ends the test at that row,
	// while a validation failure is recorded and the later rows still run.
	struct ShaderCase
	{
		// Relative to BRONTAL_SOURCE_DIR, which the test puts in front with a slash.
		const char* file;
		// Header compares this with "vert" and treats any other value as a fragment shader; the
		// same string is the compiler's -S argument.
		const char* stage; // "vert" or "frag"
		// The renaming is done by macro: "#define ps_copy main" turns ps_copy into the entry
		// point, so one file with many entries is compiled once per row. With null the text has to
		// supply main itself.
		const char* entry; // defined as main, or null
		// Whole #define lines, the last one ending in a newline too, because the file's text
		// follows directly. May be empty but not null, since Header appends it to a std::string.
		const char* defines;
	};

	// The four Convert sets define the same four macros and differ in which output switch is 1;
	// this one leaves them all at 0.
	constexpr const char* ConvertColour = "#define HAS_BILN 0\n#define HAS_STENCIL_OUTPUT 0\n#define HAS_INTEGER_OUTPUT 0\n#define HAS_DEPTH_OUTPUT 0\n";
	constexpr const char* ConvertDepth = "#define HAS_BILN 0\n#define HAS_STENCIL_OUTPUT 0\n#define HAS_INTEGER_OUTPUT 0\n#define HAS_DEPTH_OUTPUT 1\n";
	constexpr const char* ConvertInteger = "#define HAS_BILN 0\n#define HAS_STENCIL_OUTPUT 0\n#define HAS_INTEGER_OUTPUT 1\n#define HAS_DEPTH_OUTPUT 0\n";
	constexpr const char* ConvertStencil = "#define HAS_BILN 0\n#define HAS_STENCIL_OUTPUT 1\n#define HAS_INTEGER_OUTPUT 0\n#define HAS_DEPTH_OUTPUT 0\n";

	// VS_EXPAND is 3 here, 4 in TfxLineAA1 and 5 in TfxTriangleAA1, so each of the three vertex
	// sets reaches a different expansion.
	constexpr const char* TfxExpand =
		"#define VS_TME 1\n#define VS_FST 1\n#define VS_IIP 0\n#define VS_POINT_SIZE 0\n#define VS_EXPAND 3\n#define VS_PROVOKING_VERTEX_LAST 1\n";
	// The switches that read the target, blend in the shader and sample a palette, at once.
	constexpr const char* TfxEverything =
		"#define PS_FST 0\n#define PS_WMS 0\n#define PS_WMT 0\n#define PS_AEM_FMT 1\n#define PS_PAL_FMT 1\n#define PS_AEM 1\n"
		"#define PS_TFX 0\n#define PS_TCC 1\n#define PS_ATST 2\n#define PS_AFAIL 0\n#define PS_FOG 1\n#define PS_FBA 1\n"
		"#define PS_COLCLIP 1\n#define PS_DATE 5\n#define PS_IIP 1\n#define PS_COLCLIP_HW 0\n#define PS_NO_COLOR 0\n#define PS_NO_COLOR1 0\n"
		"#define PS_RTA_CORRECTION 1\n#define PS_TEX_IS_FB 0\n#define PS_FBMASK 1\n#define PS_DITHER 1\n#define PS_SCANMSK 2\n"
		"#define PS_BLEND_A 0\n#define PS_BLEND_B 1\n#define PS_BLEND_C 2\n#define PS_BLEND_D 1\n";

	// PS_AFAIL is 5 here, against 0 in TfxEverything and 1 in TfxDepthAndMix.
	constexpr const char* TfxAlphaFail = "#define PS_TFX 4\n#define PS_ATST 1\n#define PS_AFAIL 5\n#define PS_FST 0\n#define PS_WMS 0\n"
										 "#define PS_WMT 0\n#define PS_AEM_FMT 0\n#define PS_PAL_FMT 0\n#define PS_DATE 0\n";

	// Depth and level-of-detail switches with the blend finished in hardware.
	constexpr const char* TfxDepthAndMix =
		"#define PS_TFX 1\n#define PS_TCC 1\n#define PS_FST 0\n#define PS_ATST 2\n#define PS_AFAIL 1\n#define PS_ZCLAMP 1\n#define PS_ZFLOOR 1\n"
		"#define PS_LTF 1\n#define PS_WMS 3\n#define PS_WMT 2\n#define PS_ZTST 3\n"
		"#define PS_MANUAL_LOD 1\n#define PS_TCOFFSETHACK 1\n#define PS_DEPTH_FMT 2\n#define PS_CHANNEL_FETCH 3\n#define PS_PAL_FMT 1\n"
		"#define PS_PABE 1\n#define PS_ROUND_INV 1\n#define PS_FIXED_ONE_A 1\n#define PS_DST_FMT 2\n#define PS_BLEND_MIX 1\n#define PS_BLEND_HW 1\n"
		"#define PS_BLEND_A 0\n#define PS_BLEND_B 2\n#define PS_BLEND_C 0\n#define PS_BLEND_D 2\n";
	// Names just four switches; the rest stay undefined by the preamble, as in the rows with an
	// empty set.
	constexpr const char* TfxHardwareBlend = "#define PS_TFX 4\n#define PS_BLEND_HW 2\n#define PS_BLEND_C 2\n#define PS_DST_FMT 1\n";
	constexpr const char* TfxLineAA1 = "#define VS_TME 1\n#define VS_FST 0\n#define VS_IIP 1\n#define VS_POINT_SIZE 0\n#define VS_EXPAND 4\n";
	constexpr const char* TfxTriangleAA1 = "#define VS_TME 0\n#define VS_FST 0\n#define VS_IIP 1\n#define VS_POINT_SIZE 0\n#define VS_EXPAND 5\n";
	// Shuffles, channel and per-title fetches, the halved blends, anisotropy and coverage.
	constexpr const char* TfxShuffle = "#define PS_TFX 1\n#define PS_TCC 1\n#define PS_SHUFFLE 1\n#define PS_PROCESS_BA 1\n#define PS_WRITE_RG 1\n"
									   "#define PS_FBMASK 1\n#define PS_DEPTH_FMT 3\n#define PS_ANISOTROPIC_FILTERING 1\n#define PS_MANUAL_LOD 1\n";
	// This is the one set with PS_BLEND_HW 5, PS_AA1 3 and PS_CHANNEL_FETCH 5. Dropping or merging
	// a set can lose values that no other row compiles.
	constexpr const char* TfxShuffleAcross = "#define PS_TFX 1\n#define PS_TCC 1\n#define PS_SHUFFLE 1\n#define PS_SHUFFLE_ACROSS 1\n"
											 "#define PS_PROCESS_BA 3\n#define PS_PROCESS_RG 3\n#define PS_CHANNEL_FETCH 5\n#define PS_PAL_FMT 1\n"
											 "#define PS_BLEND_HW 5\n#define PS_COLCLIP_HW 1\n#define PS_AA1 3\n#define PS_ZTST 2\n";
	constexpr const char* TfxChannelGXBY = "#define PS_TFX 0\n#define PS_TCC 1\n#define PS_CHANNEL_FETCH 6\n#define PS_DEPTH_FMT 1\n#define PS_PAL_FMT 1\n"
										   "#define PS_BLEND_MIX 2\n#define PS_BLEND_HW 2\n#define PS_BLEND_A 0\n#define PS_BLEND_B 2\n#define PS_BLEND_C 0\n"
										   "#define PS_BLEND_D 0\n#define PS_AA1 1\n#define PS_SHUFFLE 1\n#define PS_READ16_SRC 1\n";
	constexpr const char* TfxPerTitle = "#define PS_TFX 1\n#define PS_TCC 1\n#define PS_DEPTH_PALETTE_LOW 1\n#define PS_DEPTH_FMT 2\n#define PS_PAL_FMT 1\n"
										"#define PS_BLEND_HW 6\n#define PS_SHUFFLE 1\n#define PS_SHUFFLE_SAME 1\n";
	constexpr const char* TfxPerTitleB = "#define PS_TFX 1\n#define PS_TCC 1\n#define PS_DEPTH_PALETTE_HIGH 1\n#define PS_PAL_FMT 1\n"
										 "#define PS_BLEND_HW 4\n#define PS_BLEND_MIX 0\n#define PS_AA1 2\n";

	// Each row is one compile and one validation. Nothing is gathered from the shader directory,
	// so a new entry point or switch value is tried once it has a row here.
	constexpr ShaderCase s_cases[] = {
		{"shaders/vulkan/convert.glsl", "vert", nullptr, ""},
		{"shaders/vulkan/convert.glsl", "frag", "ps_copy", ConvertColour},
		{"shaders/vulkan/convert.glsl", "frag", "ps_depth_copy", ConvertDepth},
		{"shaders/vulkan/convert.glsl", "frag", "ps_convert_rgba8_depth24", ConvertDepth},
		{"shaders/vulkan/convert.glsl", "frag", "ps_convert_rgb5a1_16bits", ConvertInteger},
		{"shaders/vulkan/convert.glsl", "frag", "ps_datm1", ConvertStencil},
		{"shaders/vulkan/convert.glsl", "frag", "ps_convert_clut_8", ConvertColour},
		{"shaders/vulkan/convert.glsl", "frag", "ps_downsample_copy", ConvertColour},
		{"shaders/vulkan/convert.glsl", "frag", "ps_yuv", ConvertColour},
		{"shaders/vulkan/convert.glsl", "frag", "ps_primid_image_init_3", ""},
		{"shaders/vulkan/present.glsl", "vert", nullptr, ""},
		{"shaders/vulkan/present.glsl", "frag", "ps_copy", ""},
		{"shaders/vulkan/present.glsl", "frag", "ps_automagical_supersampling", ""},
		{"shaders/vulkan/merge.glsl", "frag", "ps_main0", ""},
		{"shaders/vulkan/merge.glsl", "frag", "ps_main1", ""},
		{"shaders/vulkan/interlace.glsl", "frag", "ps_main4", ""},
		{"shaders/vulkan/shadeboost.glsl", "frag", nullptr, ""},
		{"shaders/vulkan/imgui.glsl", "vert", "vs_main", ""},
		{"shaders/vulkan/imgui.glsl", "frag", "ps_main", ""},
		{"shaders/common/fxaa.fx", "frag", "ps_main", "#define FXAA_GLSL_VK 1\n"},
		{"shaders/vulkan/tfx.glsl", "vert", nullptr, ""},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, ""},
		{"shaders/vulkan/tfx.glsl", "vert", nullptr, TfxExpand},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxEverything},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxAlphaFail},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxDepthAndMix},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxHardwareBlend},
		{"shaders/vulkan/tfx.glsl", "vert", nullptr, TfxLineAA1},
		{"shaders/vulkan/tfx.glsl", "vert", nullptr, TfxTriangleAA1},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxShuffle},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxShuffleAcross},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxChannelGXBY},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxPerTitle},
		{"shaders/vulkan/tfx.glsl", "frag", nullptr, TfxPerTitleB},
	};

	// Builds the text that goes in front of the shader file: version and extension, stage macro,
	// entry renaming, then the row's switches. All of it must precede the file's text, whose
	// preprocessor conditions depend on it.
	std::string Header(const ShaderCase& c)
	{
		// GLSL wants #version ahead of every other directive and #extension ahead of ordinary
		// code, so these lines lead.
		std::string h = "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n#define DISABLE_TEXTURE_BARRIER 1\n";
		// The std::string makes this a comparison of characters; two plain const char pointers
		// would be compared by address.
		h += std::string(c.stage) == "vert" ? "#define VERTEX_SHADER 1\n" : "#define FRAGMENT_SHADER 1\n";
		if (c.entry)
			h += std::string("#define ") + c.entry + " main\n";
		return h + c.defines;
	}

	// True only if spirv-val ran and exited with 0. What the tool prints is appended to output,
	// which is not cleared first.
	bool SpirvValid(const std::vector<uint8_t>& spirv, std::string& output)
	{
		// The process id keeps test processes running side by side from overwriting each other's
		// file; within one process the rows reuse the name in turn.
		const std::string path = (std::filesystem::temp_directory_path() / ("brontal_spv_" + std::to_string(getpid()) + ".spv")).string();
		// The unnamed stream is destroyed at the end of this statement, which flushes and closes
		// the file before spirv-val opens it.
		std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(spirv.data()), static_cast<std::streamsize>(spirv.size()));
		// popen captures standard output alone, so 2>&1 is needed to get the error text into the
		// failure message.
		FILE* p = popen(("spirv-val --target-env vulkan1.1 '" + path + "' 2>&1").c_str(), "r");
		char buf[512];
		// Reads to the end before pclose, so the tool can finish writing. A line longer than 511
		// characters arrives in pieces and is joined again by the appending.
		while (p && std::fgets(buf, sizeof(buf), p))
			output += buf;
		// A failed popen counts as -1, and a tool killed by a signal gives a nonzero status, so
		// both read as invalid.
		const int status = p ? pclose(p) : -1;
		std::filesystem::remove(path);
		return status == 0;
	}

	TEST(VulkanShaderFiles, EveryEntryCompilesAndValidates)
	{
		// std::system runs a shell, which command -v needs; the && makes the result nonzero if
		// either tool is missing.
		if (std::system("command -v glslangValidator >/dev/null && command -v spirv-val >/dev/null") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator and spirv-val (glslang-tools, spirv-tools)");
		for (const ShaderCase& c : s_cases)
		{
			// Lives until the end of the loop body, so a failure below names the row it belongs
			// to.
			SCOPED_TRACE(testing::Message() << c.file << " " << c.stage << " " << (c.entry ? c.entry : "main"));
			const std::optional<std::string> text = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/" + c.file);
			// Has to stop the test here, because *text is dereferenced below.
			ASSERT_TRUE(text.has_value());
			std::vector<uint8_t> spirv;
			std::string errors;
			int status = 0;
			// The target environment is the one SpirvValid passes to spirv-val, so both tools
			// judge by the same Vulkan version.
			ASSERT_TRUE(GlslangValidator::Compile(Header(c) + *text, c.stage, {"-V", "--target-env", "vulkan1.1", "-S", c.stage}, spirv, errors, status))
				<< errors;
			std::string val;
			EXPECT_TRUE(SpirvValid(spirv, val)) << val;
		}
	}
} // namespace
