#pragma once
// Small text helpers shared by the shell's parsers.

#include <string>
#include <string_view>

// Trims spaces, tabs and carriage returns at both ends.
std::string qvTrim(std::string_view text);
bool qvEqualsNoCase(std::string_view a, std::string_view b);
std::string qvToUpper(std::string_view text);
