/*
 * Turns environment variables into typed values, each function with its own parsing rule. Nothing
 * is cached: each read calls getenv again, so a change made through set or unset shows at the next
 * call. The readers differ mainly in how they treat unset, empty and malformed text, so swapping
 * one for another can change what a user's setting means.
 */
#include "common/EnvironmentSwitches.h"
#include "common/TextUtil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace envsw
{
	std::optional<std::string> value(const char* name)
	{
		const char* v = std::getenv(name);
		if (!v)
			return std::nullopt;
		// Copied, because a later setenv may invalidate the pointer from getenv.
		return std::string(v);
	}

	bool onUnlessZero(const char* name)
	{
		const char* v = std::getenv(name);
		// Only the first character counts: "0.5" is off, while "false" and an empty value are on.
		return !(v && v[0] == '0');
	}

	bool offUnlessSet(const char* name)
	{
		const char* v = std::getenv(name);
		return v && v[0] != '\0' && v[0] != '0';
	}

	bool present(const char* name)
	{
		return std::getenv(name) != nullptr;
	}

	bool wordBool(const char* name, bool defaultValue)
	{
		const char* v = std::getenv(name);
		if (!v || v[0] == '\0')
			return defaultValue;
		switch (v[0])
		{
			case '0':
			case 'f':
			case 'F':
			case 'n':
			case 'N':
				return false;
			default:
				return true;
		}
	}

	bool yes(const char* name, bool defaultValue)
	{
		const char* v = std::getenv(name);
		if (!v)
			return defaultValue;
		// An empty value is off even when the default is true.
		return v[0] == '1' || v[0] == 'Y' || v[0] == 'y';
	}

	int64_t integer(const char* name, int64_t defaultValue, int base)
	{
		const char* v = std::getenv(name);
		if (!v)
			return defaultValue;
		// Text without a leading number gives 0, not the default; out-of-range values clamp to the
		// int64_t limits.
		return std::strtoll(v, nullptr, base);
	}

	uint64_t unsignedInteger(const char* name, uint64_t defaultValue, int base)
	{
		const char* v = std::getenv(name);
		if (!v)
			return defaultValue;
		// strtoull accepts a minus sign and wraps: "-1" gives the largest value.
		return std::strtoull(v, nullptr, base);
	}

	double real(const char* name, double defaultValue)
	{
		const char* v = std::getenv(name);
		if (!v)
			return defaultValue;
		return std::atof(v);
	}

	bool isWord(const char* name, std::string_view word, bool anyCase)
	{
		const char* v = std::getenv(name);
		if (!v)
			return false;
		std::string_view s(v);
		if (s.size() != word.size())
			return false;
		if (!anyCase)
			return s == word;
		return TextUtil::EqualNoCase(s, word);
	}

	std::optional<std::pair<int, int>> size(const char* name)
	{
		const char* v = std::getenv(name);
		if (!v)
			return std::nullopt;
		auto fits = [](long n) { return errno != ERANGE && n >= INT_MIN && n <= INT_MAX; };
		char* end = nullptr;
		// strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
		// number.
		errno = 0;
		const long w = std::strtol(v, &end, 10);
		// For "1280x720" end stops at the x. A capital X or a space before it yields nothing.
		if (end == v || *end != 'x' || !fits(w))
			return std::nullopt;
		const char* second = end + 1;
		errno = 0;
		const long h = std::strtol(second, &end, 10);
		if (end == second || !fits(h))
			return std::nullopt;
		return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
	}

	std::vector<long> integerList(const char* name, size_t most)
	{
		std::vector<long> out;
		const char* p = std::getenv(name);
		while (p && out.size() < most)
		{
			char* end = nullptr;
			const long v = std::strtol(p, &end, 10);
			if (end == p)
				break;
			out.push_back(v);
			// Anything but a comma ends the list: "4,3x,5" gives 4 and 3, as does "4,3,,5", where
			// the next parse finds no digits.
			p = *end == ',' ? end + 1 : nullptr;
		}
		return out;
	}

	bool firstCharIs(const char* name, char c)
	{
		const char* v = std::getenv(name);
		return v && v[0] == c;
	}

	void set(const char* name, const char* value)
	{
		::setenv(name, value, 1);
	}

	void unset(const char* name)
	{
		::unsetenv(name);
	}
} // namespace envsw
