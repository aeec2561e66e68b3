/*
 * Keeps macro names and values as owned strings and builds from them, on request, the
 * null-terminated array of borrowed pointers that the shader compiler reads.
 */
#include "GS/Renderers/DX11/ShaderMacroList.h"

void ShaderMacroList::AddMacro(std::string_view name, std::string_view value)
{
	m_macros.emplace_back(std::string(name), std::string(value));
}

void ShaderMacroList::AddMacro(std::string_view name, int value)
{
	AddMacro(name, std::to_string(value));
}

const ShaderMacro* ShaderMacroList::GetMacroArray()
{
	m_array.clear();
	for (const auto& [name, value] : m_macros)
		m_array.push_back({name.c_str(), value.c_str()});
	m_array.push_back({nullptr, nullptr});
	return m_array.data();
}
