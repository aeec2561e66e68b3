
/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and formats, compares, replaces and
 * matches text. The conversions pass through DecodeUtf8 or EncodeUtf8 and put U+FFFD in place of
 * input they cannot read, so neither direction reports a failure. Nothing here keeps state between
 * calls, and case is folded for ASCII letters only.
 */
#include "common/TextUtil.h"

#include <cstdio>

namespace
{
	constexpr char32_t kReplacement = 0xFFFD;

	// Decodes one code point; an invalid or truncated sequence gives U+FFFD and
	// consumes its longest valid prefix (at least one byte).
	char32_t DecodeUtf8(std::string_view text, size_t& pos)
	{
		const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
		const unsigned char b0 = byte(pos);
		if (b0 < 0x80)
		{
			pos++;
			return b0;
		}
		int need;
		char32_t cp;
		// Bounds for the second byte only. The lead bytes E0, ED, F0 and F4 narrow them to shut
		// out overlong forms, surrogates and values above U+10FFFF.
		unsigned char lo = 0x80, hi = 0xBF;
		// C0 and C1 could only start overlong forms of ASCII, so they fall through to the last
		// branch with stray continuation bytes.
		if (b0 >= 0xC2 && b0 <= 0xDF)
		{
			need = 1;
			cp = b0 & 0x1F;
		}
		else if (b0 >= 0xE0 && b0 <= 0xEF)
		{
			need = 2;
			cp = b0 & 0x0F;
			if (b0 == 0xE0)
				lo = 0xA0;
			else if (b0 == 0xED)
				hi = 0x9F; // no surrogates
		}
		else if (b0 >= 0xF0 && b0 <= 0xF4)
		{
			need = 3;
			cp = b0 & 0x07;
			if (b0 == 0xF0)
				lo = 0x90;
			else if (b0 == 0xF4)
				hi = 0x8F;
		}
		else
		{
			pos++;
			return kReplacement;
		}
		pos++;
		for (int i = 0; i < need; i++)
		{
			if (pos >= text.size())
				return kReplacement;
			// A byte that does not fit stays unread and starts the next code point: E2 82 41 gives
			// U+FFFD and then 'A'.
			const unsigned char b = byte(pos);
			if (b < lo || b > hi)
				return kReplacement;
			lo = 0x80;
			hi = 0xBF;
			cp = (cp << 6) | (b & 0x3F);
			pos++;
		}
		return cp;
	}

	void EncodeUtf8(std::string& out, char32_t cp)
	{
		if (cp < 0x80)
			out.push_back(static_cast<char>(cp));
		else if (cp < 0x800)
		{
			out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
			out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		}
		else if (cp < 0x10000)
		{
			out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
			out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		}
		else
		{
			out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
			out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
			out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		}
	}

	using TextUtil::ToLowerAscii;

	inline bool CharsEqual(char a, char b, bool caseInsensitive)
	{
		return caseInsensitive ? ToLowerAscii(a) == ToLowerAscii(b) : a == b;
	}
} // namespace

std::string TextUtil::LowerHex(uint64_t value)
{
	char buf[24];
	std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(value));
	return buf;
}

std::string TextUtil::ToLowerAscii(std::string_view text)
{
	std::string out(text);
	for (char& c : out)
		c = ToLowerAscii(c);
	return out;
}

std::string TextUtil::ToUpperAscii(std::string_view text)
{
	std::string out(text);
	for (char& c : out)
		c = ToUpperAscii(c);
	return out;
}

bool TextUtil::EqualNoCase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
	{
		if (ToLowerAscii(a[i]) != ToLowerAscii(b[i]))
			return false;
	}
	return true;
}

std::string TextUtil::FormatToStringV(const char* format, va_list ap)
{
	// vsnprintf uses up the list it is given, so the measuring and the writing pass each get a
	// copy and ap stays usable for the caller.
	va_list measure;
	va_copy(measure, ap);
	const int len = std::vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	// A negative length is a formatting error; it gives an empty string, as empty output does.
	if (len <= 0)
		return std::string();
	std::string out(static_cast<size_t>(len), '\0');
	va_list ap2;
	va_copy(ap2, ap);
	std::vsnprintf(out.data(), out.size() + 1, format, ap2);
	va_end(ap2);
	return out;
}

std::string TextUtil::FormatToString(const char* format, ...)
{
	va_list ap;
	va_start(ap, format);
	std::string out = FormatToStringV(format, ap);
	va_end(ap);
	return out;
}

bool TextUtil::Utf8ToWideInto(std::u16string& target, std::string_view text)
{
	target.clear();
	// Enough for any input: no code point takes more UTF-16 units than it has bytes.
	target.reserve(text.size());
	for (size_t pos = 0; pos < text.size();)
	{
		const char32_t cp = DecodeUtf8(text, pos);
		if (cp >= 0x10000)
		{
			// U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its low ten,
			// 0x200, give DE00.
			target.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
			target.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
		}
		else
			target.push_back(static_cast<char16_t>(cp));
	}
	return true;
}

bool TextUtil::WideToUtf8Into(std::string& target, std::u16string_view text)
{
	target.clear();
	target.reserve(text.size());
	for (size_t i = 0; i < text.size(); i++)
	{
		const char16_t u = text[i];
		// Only a high surrogate directly followed by a low one is a pair; a lone one becomes
		// U+FFFD.
		if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
		{
			EncodeUtf8(target, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
			i++;
		}
		else if (u >= 0xD800 && u <= 0xDFFF)
			EncodeUtf8(target, kReplacement);
		else
			EncodeUtf8(target, u);
	}
	return true;
}

std::u16string TextUtil::Utf8ToWide(std::string_view text)
{
	std::u16string out;
	Utf8ToWideInto(out, text);
	return out;
}

std::string TextUtil::WideToUtf8(std::u16string_view text)
{
	std::string out;
	WideToUtf8Into(out, text);
	return out;
}

void TextUtil::ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
	if (text.empty() || from.empty())
		return;
	size_t pos = 0;
	while (pos < text.size() && text.size() - pos >= from.size())
	{
		const size_t found = text.find(from, pos);
		if (found == std::string::npos)
			break;
		text.replace(found, from.size(), to);
		pos = found + to.size();
	}
}

bool TextUtil::WildcardMatch(std::string_view name, std::string_view pattern, bool caseInsensitive)
{
	size_t n = 0, p = 0;
	// Up to the first star the match is fixed.
	while (n < name.size() && (p >= pattern.size() || pattern[p] != '*'))
	{
		if (p >= pattern.size() || (pattern[p] != '?' && !CharsEqual(pattern[p], name[n], caseInsensitive)))
			return false;
		n++;
		p++;
	}

	// starP is the pattern position after the last star, starN the place in the name to retry from
	// when that star takes one more character. For "abcbd" and "a*bd" the first 'b' matches but
	// 'c' is not 'd', so the match restarts at 'c', then at the second 'b', and succeeds.
	size_t starP = std::string_view::npos, starN = 0;
	while (n < name.size())
	{
		if (p < pattern.size() && pattern[p] == '*')
		{
			p++;
			if (p >= pattern.size())
				return true;
			starP = p;
			starN = n + 1;
		}
		else if (p < pattern.size() && (pattern[p] == '?' || CharsEqual(pattern[p], name[n], caseInsensitive)))
		{
			p++;
			n++;
		}
		else
		{
			if (starP == std::string_view::npos)
				return false;
			p = starP;
			n = starN;
			starN++;
		}
	}
	// The name is used up; only stars, which can match nothing, may remain.
	while (p < pattern.size() && pattern[p] == '*')
		p++;
	return p >= pattern.size();
}
