#pragma once
// Small text helpers shared by the shell's parsers.

#include <string>
#include <string_view>

// Trims spaces, tabs and carriage returns at both ends.
std::string qvTrim(std::string_view text);
