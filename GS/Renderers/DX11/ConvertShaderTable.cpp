// The conversion shader table and its selector lookup.

#include "GS/Renderers/DX11/ConvertShaderTable.h"

#include <array>

namespace
{
	using ConvertShaderTable::Entry;
	using SC = ShaderConvert;

	// Builds, at compile time, the list of conversion shader variants and the map from a selector
	// back to its place in that list. MakeTable fixes the order, and MakeLookup derives a key
	// table from it for the codes other than COPY and RTA_CORRECTION, whose sixteen masks IndexOf
	// finds by arithmetic. Macros turns an entry into the defines its shader is compiled with. The
	// index ties these together, and the device keeps its shaders in an array of the same order.
	constexpr std::array<Entry, ConvertShaderTable::Count> MakeTable()
	{
		std::array<Entry, ConvertShaderTable::Count> t{};
		size_t i = 0;
		auto add = [&](SC code, uint8_t mask, bool depth, bool biln) { t[i++] = Entry{code, mask, depth, biln}; };
		auto four = [&](SC code) {
			add(code, 15, false, false);
			add(code, 15, true, false);
			add(code, 15, false, true);
			add(code, 15, true, true);
		};
		add(SC::DEPTH_COPY, 15, false, false);
		add(SC::DEPTH_COPY, 15, true, false);
		for (SC c : {SC::RGB5A1_TO_16_BITS, SC::DATM_1, SC::DATM_0, SC::DATM_1_RTA_CORRECTION, SC::DATM_0_RTA_CORRECTION, SC::COLCLIP_INIT,
				 SC::COLCLIP_RESOLVE, SC::RTA_DECORRECTION, SC::TRANSPARENCY_FILTER, SC::DEPTH32_TO_16_BITS, SC::DEPTH32_TO_32_BITS,
				 SC::DEPTH32_TO_RGBA8})
			add(c, 15, false, false);
		add(SC::DEPTH32_TO_RGB8, 7, false, false);
		add(SC::DEPTH16_TO_RGB5A1, 15, false, false);
		four(SC::RGBA8_TO_DEPTH32);
		four(SC::RGBA8_TO_DEPTH24);
		four(SC::RGBA8_TO_DEPTH16);
		four(SC::RGB5A1_TO_DEPTH16);
		add(SC::DEPTH32_TO_DEPTH24, 15, false, false);
		add(SC::DEPTH32_TO_DEPTH24, 15, true, false);
		for (SC c : {SC::PRIMID_TO_RGBA8, SC::DOWNSAMPLE_COPY, SC::RGBA_TO_8I, SC::RGB5A1_TO_8I, SC::CLUT_4, SC::CLUT_8, SC::YUV})
			add(c, 15, false, false);
		for (uint8_t m = 0; m < 16; m++)
			add(SC::COPY, m, false, false);
		for (uint8_t m = 0; m < 16; m++)
			add(SC::RTA_CORRECTION, m, false, false);
		return t;
	}
	constexpr std::array<Entry, ConvertShaderTable::Count> s_table = MakeTable();
	// Guards the constants 41 and 57 in IndexOf: 41 entries come first, then the COPY masks at
	// 41..56 and the RTA_CORRECTION masks at 57..72.
	static_assert(s_table[40].code == SC::YUV && s_table[41].code == SC::COPY && s_table[72].code == SC::RTA_CORRECTION);

	// (code x 4 + depth bit + 2 x bilinear bit) to the table index.
	constexpr std::array<uint8_t, static_cast<size_t>(SC::Count) * 4> MakeLookup()
	{
		std::array<uint8_t, static_cast<size_t>(SC::Count) * 4> l{};
		for (uint8_t& v : l)
			v = ConvertShaderTable::Invalid;
		for (size_t i = 0; i < s_table.size(); i++)
		{
			const Entry& e = s_table[i];
			// These have one entry per mask, and the key does not hold the mask: all sixteen would
			// land in the same slot.
			if (e.code == SC::COPY || e.code == SC::RTA_CORRECTION)
				continue;
			l[static_cast<size_t>(e.code) * 4 + (e.depth_output ? 1 : 0) + (e.biln ? 2 : 0)] = static_cast<uint8_t>(i);
		}
		return l;
	}
	constexpr auto s_lookup = MakeLookup();

	constexpr bool In(SC c, std::initializer_list<SC> list)
	{
		for (SC s : list)
			if (s == c)
				return true;
		return false;
	}
} // namespace

// An index past the end, Invalid included, yields entry 0, so callers have to test for Invalid
// before they come here.
const ConvertShaderTable::Entry& ConvertShaderTable::Get(uint32_t index)
{
	return s_table[index < Count ? index : 0];
}

uint8_t ConvertShaderTable::IndexOf(ShaderConvertSelector sel)
{
	const SC code = sel.Shader();
	// Mask 5 gives 46. The depth and bilinear bits play no part for these two codes.
	if (code == SC::COPY)
		return static_cast<uint8_t>(41 + sel.Mask());
	if (code == SC::RTA_CORRECTION)
		return static_cast<uint8_t>(57 + sel.Mask());
	// RGBA8_TO_DEPTH32 with both bits set has 3 in the low key bits and finds entry 19. A
	// combination the table does not list, such as DATM_1 with the depth bit, stays Invalid.
	const size_t key = static_cast<size_t>(code) * 4 + (sel.WritesDepth() ? 1 : 0) + (sel.Variant() ? 2 : 0);
	return key < s_lookup.size() ? s_lookup[key] : Invalid;
}

ShaderMacroList ConvertShaderTable::Macros(uint32_t index)
{
	const Entry& e = Get(index);
	const SC c = e.code;
	ShaderMacroList m;
	m.AddMacro("PIXEL_SHADER", 1);
	m.AddMacro("PRIMID_MAX", 16777215);
	m.AddMacro("PRIMID_MIN", -1);
	m.AddMacro("HAS_BILN", e.biln ? 1 : 0);
	// This range test and those below depend on the order of the ShaderConvert enumerators; a code
	// inserted inside a range would take on its macros.
	m.AddMacro("HAS_STENCIL_OUTPUT", (c >= SC::DATM_1 && c <= SC::DATM_0_RTA_CORRECTION) ? 1 : 0);
	m.AddMacro("HAS_INTEGER_OUTPUT", In(c, {SC::RGB5A1_TO_16_BITS, SC::DEPTH32_TO_16_BITS, SC::DEPTH32_TO_32_BITS}) ? 1 : 0);
	m.AddMacro("HAS_DEPTH_OUTPUT", e.depth_output ? 1 : 0);
	m.AddMacro("HAS_FLOAT32_INPUT", (c == SC::DEPTH_COPY || (c >= SC::DEPTH32_TO_16_BITS && c <= SC::DEPTH16_TO_RGB5A1) ||
										c == SC::DEPTH32_TO_DEPTH24 || c == SC::PRIMID_TO_RGBA8) ?
										1 :
										0);
	m.AddMacro("HAS_FLOAT32_OUTPUT", (c == SC::DEPTH_COPY || (c >= SC::RGBA8_TO_DEPTH32 && c <= SC::DEPTH32_TO_DEPTH24)) ? 1 : 0);
	// Wraps the same name that CreateConvertObjects passes as the entry point.
	m.AddMacro(std::string("__") + ShaderConvertEntryName(c) + "__", 1);
	return m;
}
