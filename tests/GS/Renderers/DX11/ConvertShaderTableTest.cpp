// The conversion shader table behind StretchRect on Direct3D 11.

#include "GS/Renderers/DX11/ConvertShaderTable.h"

#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
	using SC = ShaderConvert;

	TEST(ConvertShaderTable, SelectorLookup)
	{
		// The selector arguments are code, write mask, depth output and bilinear. Only COPY and
		// RTA_CORRECTION have an entry for each mask: COPY starts at 41, so mask 15 gives 56, and
		// RTA_CORRECTION starts at 57, so mask 5 gives 62. The raw key 0xF00 finds the same entry
		// as COPY with mask 15.
		const struct
		{
			ShaderConvertSelector sel;
			unsigned index;
		} cases[] = {
			{ShaderConvertSelector(SC::DEPTH_COPY, 15), 0},
			{ShaderConvertSelector(SC::DEPTH_COPY, 15, true), 1},
			{ShaderConvertSelector(SC::RGB5A1_TO_16_BITS, 15), 2},
			{ShaderConvertSelector(SC::RTA_DECORRECTION, 15), 9},
			{ShaderConvertSelector(SC::DEPTH32_TO_RGB8, 7), 14},
			{ShaderConvertSelector(SC::RGBA8_TO_DEPTH32, 15), 16},
			{ShaderConvertSelector(SC::RGBA8_TO_DEPTH32, 15, false, true), 18},
			{ShaderConvertSelector(SC::RGBA8_TO_DEPTH16, 15, true, true), 27},
			{ShaderConvertSelector(SC::RGB5A1_TO_DEPTH16, 15, true, false), 29},
			{ShaderConvertSelector(SC::DEPTH32_TO_DEPTH24, 15, true), 33},
			{ShaderConvertSelector(SC::YUV, 15), 40},
			{ShaderConvertSelector(SC::COPY, 0), 41},
			{ShaderConvertSelector(SC::COPY, 15), 56},
			{ShaderConvertSelector(0xF00u), 56},
			{ShaderConvertSelector(SC::RTA_CORRECTION, 5), 62},
			// Combinations no shader exists for.
			{ShaderConvertSelector(SC::DATM_1, 15, true), ConvertShaderTable::Invalid},
			{ShaderConvertSelector(SC::DEPTH_COPY, 15, false, true), ConvertShaderTable::Invalid},
			{ShaderConvertSelector(SC::Invalid, 15), ConvertShaderTable::Invalid},
		};
		for (const auto& c : cases)
			EXPECT_EQ(ConvertShaderTable::IndexOf(c.sel), c.index) << std::hex << c.sel.key;

		// Every entry is found again from its own selector.
		for (unsigned i = 0; i < ConvertShaderTable::Count; i++)
		{
			const ConvertShaderTable::Entry& e = ConvertShaderTable::Get(i);
			// Other codes have no entry per mask, so a full mask stands in for theirs; a lookup
			// with 7 or 15 ends at the same place, as DEPTH32_TO_RGB8 shows.
			const u8 mask = (e.code == SC::COPY || e.code == SC::RTA_CORRECTION) ? e.mask : 15;
			EXPECT_EQ(ConvertShaderTable::IndexOf(ShaderConvertSelector(e.code, mask, e.depth_output, e.biln)), i);
		}
	}

	// Macros are checked by position, so adding or reordering one in the table shifts these
	// indices. The tenth is named after the conversion itself.
	TEST(ConvertShaderTable, MacroSets)
	{
		ShaderMacroList m = ConvertShaderTable::Macros(27); // RGBA8_TO_DEPTH16, depth output, bilinear
		const auto& v = m.GetMacros();
		ASSERT_EQ(v.size(), 10u);
		EXPECT_EQ(v[0], (std::pair<std::string, std::string>{"PIXEL_SHADER", "1"}));
		EXPECT_EQ(v[2], (std::pair<std::string, std::string>{"PRIMID_MIN", "-1"}));
		EXPECT_EQ(v[3].second, "1"); // HAS_BILN
		EXPECT_EQ(v[6].second, "1"); // HAS_DEPTH_OUTPUT
		EXPECT_EQ(v[7].second, "0"); // HAS_FLOAT32_INPUT
		EXPECT_EQ(v[8].second, "1"); // HAS_FLOAT32_OUTPUT
		EXPECT_EQ(v[9].first, "__ps_convert_rgba8_depth16__");
		// The list is kept in a named local so that the reference to its macros cannot outlive it.
		const ShaderMacroList datmList = ConvertShaderTable::Macros(3);
		const auto& datm = datmList.GetMacros();
		EXPECT_EQ(datm[4], (std::pair<std::string, std::string>{"HAS_STENCIL_OUTPUT", "1"}));
		const ShaderMacroList d24List = ConvertShaderTable::Macros(12); // DEPTH32_TO_32_BITS
		const auto& d24 = d24List.GetMacros();
		EXPECT_EQ(d24[5].second, "1"); // HAS_INTEGER_OUTPUT
		EXPECT_EQ(d24[7].second, "1"); // HAS_FLOAT32_INPUT
	}

	TEST(ConvertShaderTable, EveryMacroSetPassesTheHlslFrontEnd)
	{
		// The probe asks the shell for the tool; a non-zero status means it was not found and the
		// test is skipped, not failed.
		if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
		const std::string file = std::string(BRONTAL_SOURCE_DIR) + "/shaders/dx11/convert.fx";
		for (unsigned i = 0; i < ConvertShaderTable::Count; i++)
		{
			// A bare -D tells glslang that the input is HLSL, while -Dname=value further on
			// defines a macro. The auto-map options assign bindings and locations the source
			// leaves out, and the output is discarded because only the exit status counts.
			std::string cmd = "glslangValidator -V -D --auto-map-bindings --auto-map-locations -o /dev/null -S frag -e ";
			cmd += ShaderConvertEntryName(ConvertShaderTable::Get(i).code);
			const ShaderMacroList macros = ConvertShaderTable::Macros(i);
			for (const auto& [name, value] : macros.GetMacros())
				cmd += " -D" + name + "=" + value;
			cmd += " '" + file + "' >/dev/null 2>&1";
			// The full command is printed on failure, so it can be run by hand without the
			// redirection to see the compiler's messages.
			EXPECT_EQ(std::system(cmd.c_str()), 0) << "shader " << i << ": " << cmd;
		}
	}
} // namespace
