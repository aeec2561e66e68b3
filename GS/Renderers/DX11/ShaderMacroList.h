#pragma once
// Preprocessor definitions handed to the HLSL compiler.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ShaderMacro
{
	const char* Name;
	const char* Definition;
};

class ShaderMacroList
{
public:
	void AddMacro(std::string_view name, std::string_view value);
	void AddMacro(std::string_view name, int value);
	// The pairs ended by a pair with no name; rebuilt on each call and valid
	// until the list changes.
	const ShaderMacro* GetMacroArray();
	const std::vector<std::pair<std::string, std::string>>& GetMacros() const { return m_macros; }
	bool empty() const { return m_macros.empty(); }

private:
	std::vector<std::pair<std::string, std::string>> m_macros;
	std::vector<ShaderMacro> m_array;
};
