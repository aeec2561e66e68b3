/*
 * Takes fields from a text one after another through the shared position m_at, which moves past a
 * field only when its read succeeds. Callers can therefore chain reads with && and stop at the
 * first mismatch.
 */
#include "src/diag/QvListReader.h"

#include <cctype>
#include <cstdlib>

namespace qvdiag
{
	namespace
	{
		// Where a conversion may start: after spaces, and not at a sign or
		// prefix alone (strto* would read those as 0 without moving).
		bool startsNumber(const char* p, bool hexDigits)
		{
			if (*p == '+' || *p == '-')
				++p;
			// For "0x1f" the leading 0 already passes as a digit, and strtoul then takes the
			// prefix itself.
			if (hexDigits)
				return std::isxdigit(static_cast<unsigned char>(*p)) != 0;
			return std::isdigit(static_cast<unsigned char>(*p)) != 0;
		}
	} // namespace

	bool QvListReader::real(double& value)
	{
		const char* begin = m_text.c_str() + m_at;
		char* end = nullptr;
		const double v = std::strtod(begin, &end);
		// An unmoved end pointer means that no number was there, the end of the text included.
		if (end == begin)
			return false;
		value = v;
		m_at += static_cast<size_t>(end - begin);
		return true;
	}

	bool QvListReader::real(float& value)
	{
		const char* begin = m_text.c_str() + m_at;
		char* end = nullptr;
		const float v = std::strtof(begin, &end);
		if (end == begin)
			return false;
		value = v;
		m_at += static_cast<size_t>(end - begin);
		return true;
	}

	bool QvListReader::hex(uint32_t& value)
	{
		const char* begin = m_text.c_str() + m_at;
		const char* p = begin;
		while (std::isspace(static_cast<unsigned char>(*p)))
			++p;
		if (!startsNumber(p, true))
			return false;
		char* end = nullptr;
		const unsigned long v = std::strtoul(p, &end, 16);
		value = static_cast<uint32_t>(v);
		// Counted from begin, not p, so the skipped spaces are consumed too: " 1f:8" moves the
		// position by 3.
		m_at += static_cast<size_t>(end - begin);
		return true;
	}

	bool QvListReader::decimal(int& value)
	{
		const char* begin = m_text.c_str() + m_at;
		const char* p = begin;
		while (std::isspace(static_cast<unsigned char>(*p)))
			++p;
		if (!startsNumber(p, false))
			return false;
		char* end = nullptr;
		const long v = std::strtol(p, &end, 10);
		value = static_cast<int>(v);
		m_at += static_cast<size_t>(end - begin);
		return true;
	}

	bool QvListReader::separator(char c)
	{
		// Spaces are not skipped here, so "12 :" fails at the separator.
		if (m_at >= m_text.size() || m_text[m_at] != c)
			return false;
		++m_at;
		return true;
	}
} // namespace qvdiag
