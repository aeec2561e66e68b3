#include "src/QvText.h"
#include "common/TextUtil.h"

#include <cctype>

std::string qvTrim(std::string_view text)
{
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	size_t b = 0;
	size_t e = text.size();
	while (b < e && blank(text[b]))
		++b;
	while (e > b && blank(text[e - 1]))
		--e;
	return std::string(text.substr(b, e - b));
}

bool qvEqualsNoCase(std::string_view a, std::string_view b)
{
	return TextUtil::EqualNoCase(a, b);
}

std::string qvToUpper(std::string_view text)
{
	std::string out(text);
	for (char& c : out)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return out;
}
