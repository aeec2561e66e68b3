/*
 * Narrows two indices over spaces, tabs and carriage returns; newlines stay, and all-blank input
 * gives an empty string.
 */
#include "src/QvText.h"

#include "common/TextUtil.h"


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

