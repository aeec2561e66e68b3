#pragma once
// Reads the developer tools' list items ("12.5:1f2c40:8", "3c,38,40"), field
// by field as the C library's scanf conversions read them: leading spaces
// skipped, numbers as strtod/strtol/strtoul take them, separators matched
// exactly. A failed read leaves the value and the position as they were.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvdiag
{
	class QvListReader
	{
	public:
		explicit QvListReader(std::string_view text) : m_text(text) {}

		bool real(double& value);
		bool real(float& value);
		// Base 16, with or without 0x.
		bool hex(uint32_t& value);
		bool decimal(int& value);
		// The next character is c.
		bool separator(char c);

	private:
		std::string m_text; // null-terminated for the conversions
		size_t m_at = 0;
	};
} // namespace qvdiag
