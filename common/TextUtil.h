#pragma once
// Text helpers: printf-style formatting, UTF-8 / UTF-16 conversion, replacing
// and wildcard matching. Texts are UTF-8 unless said otherwise.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace TextUtil
{
	std::string FormatToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
	std::string FormatToStringV(const char* format, va_list ap);

	// Invalid sequences become U+FFFD, as the host's UTF-8 code page does.
	std::u16string Utf8ToWide(std::string_view text);
	std::string WideToUtf8(std::u16string_view text);
	bool Utf8ToWideInto(std::u16string& target, std::string_view text);
	bool WideToUtf8Into(std::string& target, std::u16string_view text);

	// Replaces every occurrence, left to right; inserted text is not searched again.
	void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

	// Lower-case hexadecimal digits without a prefix or leading zeros.
	std::string LowerHex(uint64_t value);

	// ASCII only: names on disc, in folders and in guest memory do not follow
	// the host's locale.
	constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
	std::string ToLowerAscii(std::string_view text);
	constexpr char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
	std::string ToUpperAscii(std::string_view text);

	// ASCII letters compare without case; every other byte as it is.
	bool EqualNoCase(std::string_view a, std::string_view b);

	// "*" matches any run (also none), "?" one character; the whole name must match.
	bool WildcardMatch(std::string_view name, std::string_view pattern, bool caseInsensitive);
} // namespace TextUtil
