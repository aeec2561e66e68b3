#pragma once
// The one place that reads the process environment. Each function is one
// reading rule; callers never call getenv and parse by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envsw
{
	// The raw value, or nothing when the variable is unset.
	std::optional<std::string> value(const char* name);

	// Rule 1: on unless the value begins with "0" (unset and empty are on).
	bool onUnlessZero(const char* name);

	// Rule 2: on only when set, not empty and not beginning with "0".
	bool offUnlessSet(const char* name);

	// Rule 3: on when the variable exists at all, even empty.
	bool present(const char* name);

	// Rule 4: unset or empty keeps the default; a first character of
	// 0, f, F, n or N is false, anything else true.
	bool wordBool(const char* name, bool defaultValue);

	// Rule 5: 1, Y or y is on, any other value off; unset keeps the default.
	bool yes(const char* name, bool defaultValue);

	// Rule 6: numbers as atoi/strtol/strtoul/atof read them (a leading number,
	// else 0). Unset gives the default. base 0 accepts a 0x or 0 prefix.
	int64_t integer(const char* name, int64_t defaultValue, int base = 10);
	uint64_t unsignedInteger(const char* name, uint64_t defaultValue, int base = 10);
	double real(const char* name, double defaultValue);

	// Rule 7: the value equals a fixed word, exactly or in any case.
	bool isWord(const char* name, std::string_view word, bool anyCase = false);

	// Rule 8: a size, two integers joined by "x" ("1280x720"); each may have
	// leading spaces and a sign, text after the second is ignored. Nothing
	// when unset, when either number is missing or when either does not fit
	// an int.
	std::optional<std::pair<int, int>> size(const char* name);

	// Rule 9: up to `most` integers joined by commas ("4,3,4,4"), read as
	// sscanf's "%d,%d,..." reads them: as many leading values as parse.
	std::vector<long> integerList(const char* name, size_t most);

	// On when the variable is set and its first character is c (the shell's
	// "begins with 1" switches such as KW2X_HEADLESS and QV_PUMP_PROBE).
	bool firstCharIs(const char* name, char c);

	// Writes a variable into the process environment (overwriting).
	void set(const char* name, const char* value);
	void unset(const char* name);
} // namespace envsw
