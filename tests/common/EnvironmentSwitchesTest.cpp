/*
 * Pins how the envsw readers turn the text of an environment variable into switches, numbers,
 * words, lists and sizes. The tests share a single variable: a row sets or unsets it, then the
 * readers are compared with the expected results. The environment belongs to the whole process, so
 * a test unsets the variable at its end.
 */
#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

namespace
{
	constexpr const char* kVar = "BRONTAL_TEST_SWITCH";

	struct Row
	{
		const char* value; // nullptr: unset
		bool onUnlessZero;
		bool offUnlessSet;
		bool present;
		bool wordDefaultTrue;
		bool yesDefaultFalse;
	};

	// Null and the empty string are different inputs here: null removes the variable, while ""
	// leaves it present with no text.
	void setOrUnset(const char* v)
	{
		if (v)
			envsw::set(kVar, v);
		else
			envsw::unset(kVar);
	}
} // namespace

TEST(EnvironmentSwitches, ReadingRules)
{
	// A leading 0 is enough to switch off, as "0off" shows, while "no" still counts as on for
	// onUnlessZero and offUnlessSet. The two word readers differ on "2": wordBool gives true, yes
	// gives false.
	const Row rows[] = {
		{nullptr, true, false, false, true, false},
		{"", true, false, true, true, false},
		{"0", false, false, true, false, false},
		{"0off", false, false, true, false, false},
		{"1", true, true, true, true, true},
		{"2", true, true, true, true, false},
		{"no", true, true, true, false, false},
		{"False", true, true, true, false, false},
		{"yes", true, true, true, true, true},
		{"Y", true, true, true, true, true},
	};
	for (const Row& r : rows)
	{
		setOrUnset(r.value);
		SCOPED_TRACE(r.value ? r.value : "(unset)");
		EXPECT_EQ(envsw::onUnlessZero(kVar), r.onUnlessZero);
		EXPECT_EQ(envsw::offUnlessSet(kVar), r.offUnlessSet);
		EXPECT_EQ(envsw::present(kVar), r.present);
		EXPECT_EQ(envsw::wordBool(kVar, true), r.wordDefaultTrue);
		EXPECT_EQ(envsw::yes(kVar, false), r.yesDefaultFalse);
	}
	envsw::unset(kVar);
}

TEST(EnvironmentSwitches, NumbersAndWords)
{
	envsw::unset(kVar);
	EXPECT_EQ(envsw::integer(kVar, 7), 7);
	envsw::set(kVar, "12abc");
	EXPECT_EQ(envsw::integer(kVar, 7), 12);
	envsw::set(kVar, "abc");
	EXPECT_EQ(envsw::integer(kVar, 7), 0);
	// With a last argument of 0 the 0x prefix selects hexadecimal; bare digits such as 1F8000 need
	// 16 there.
	envsw::set(kVar, "0x1000");
	EXPECT_EQ(envsw::unsignedInteger(kVar, 0, 0), 0x1000u);
	envsw::set(kVar, "1F8000");
	EXPECT_EQ(envsw::unsignedInteger(kVar, 0, 16), 0x1F8000u);
	envsw::set(kVar, "2.5x");
	EXPECT_DOUBLE_EQ(envsw::real(kVar, 0), 2.5);
	envsw::set(kVar, "verify");
	EXPECT_TRUE(envsw::isWord(kVar, "verify"));
	envsw::set(kVar, "Verify");
	EXPECT_FALSE(envsw::isWord(kVar, "verify"));
	EXPECT_TRUE(envsw::isWord(kVar, "verify", true));
	envsw::unset(kVar);
	EXPECT_FALSE(envsw::isWord(kVar, "verify"));
}

TEST(EnvironmentSwitches, IntegerLists)
{
	struct ListRow
	{
		const char* value;
		std::vector<long> list;
	};
	// The limit of 4 drops the 5 in the fourth row. Reading ends at the first character that
	// doesn't fit but keeps the number before it, so "7,8x,9" gives 7 and 8.
	const ListRow rows[] = {
		{nullptr, {}},
		{"", {}},
		{"4,3,4,4", {4, 3, 4, 4}},
		{" 1, -2,+3,4,5", {1, -2, 3, 4}},
		{"7,8x,9", {7, 8}},
		{"7 ,8", {7}},
		{"7,,8", {7}},
		{"a,1", {}},
	};
	for (const ListRow& r : rows)
	{
		setOrUnset(r.value);
		EXPECT_EQ(envsw::integerList(kVar, 4), r.list) << (r.value ? r.value : "(unset)");
	}
	envsw::unset(kVar);
}

TEST(EnvironmentSwitches, Sizes)
{
	struct SizeRow
	{
		const char* value;
		std::optional<std::pair<int, int>> size;
	};
	// Blanks may stand before either number but not before the x, and text after the second number
	// is ignored. 4294968576 is 2^32 + 1280, so cut to 32 bits it would pass as a width of 1280.
	const SizeRow rows[] = {
		{nullptr, std::nullopt},
		{"", std::nullopt},
		{"1280x720", std::pair(1280, 720)},
		{" 640x 480 rest", std::pair(640, 480)},
		{"-1x+2", std::pair(-1, 2)},
		{"1280 x720", std::nullopt},
		{"1280x", std::nullopt},
		{"x720", std::nullopt},
		{"1280*720", std::nullopt},
		// Beyond an int: no size rather than a wrapped one.
		{"0x99999999999", std::nullopt},
		{"99999999999x720", std::nullopt},
		{"4294968576x720", std::nullopt},
		{"-2147483649x1", std::nullopt},
		{"2147483647x-2147483648", std::pair(2147483647, -2147483647 - 1)},
	};
	for (const SizeRow& r : rows)
	{
		setOrUnset(r.value);
		EXPECT_EQ(envsw::size(kVar), r.size) << (r.value ? r.value : "(unset)");
	}
	envsw::unset(kVar);
}
