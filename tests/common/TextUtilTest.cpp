#include "common/SmallString.h"
#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TextUtil, WildcardMatch)
{
	struct Row
	{
		const char* name;
		const char* pattern;
		bool caseInsensitive;
		bool match;
	};
	const Row rows[] = {
		{"", "*", false, true},
		{"", "?", false, false},
		{"", "", false, true},
		{"a", "", false, false},
		{"ABC.png", "*.PNG", true, true},
		{"ABC.png", "*.PNG", false, false},
		{"aXbXc", "a*c", false, true},
		{"abd", "a*c", false, false},
		{"abc", "a?c", false, true},
		{"ac", "a?c", false, false},
		{"abcabcabd", "*abd", false, true},
		{"mississippi", "m*iss*ppi", false, true},
		{"mississippi", "m*iss*ppx", false, false},
		{"texture_01.dds", "texture_??.*", false, true},
		{"abc", "abc**", false, true},
		{"abc", "ab", false, false},
		{"ab", "abc", false, false},
	};
	for (const Row& r : rows)
		EXPECT_EQ(TextUtil::WildcardMatch(r.name, r.pattern, r.caseInsensitive), r.match) << r.name << " vs " << r.pattern;
}

TEST(TextUtil, EqualNoCaseFoldsAsciiLettersOnly)
{
	struct Row
	{
		const char* a;
		const char* b;
		bool equal;
	};
	const Row rows[] = {
		{"", "", true},
		{"png", "PNG", true},
		{"Dds", "dDS", true},
		{"png", "pngx", false},
		{"pn", "png", false},
		{"a_b", "A_B", true},
		// '@' and '`' sit next to 'A' and 'a'; '[' follows 'Z': none of them is a letter.
		{"@", "`", false},
		{"[", "{", false},
		// Bytes past ASCII keep their case: a UTF-8 folder name matches only itself.
		{"\xC3\x89", "\xC3\xA9", false},
		{"\xC3\x89", "\xC3\x89", true},
	};
	for (const Row& r : rows)
	{
		EXPECT_EQ(TextUtil::EqualNoCase(r.a, r.b), r.equal) << r.a << " vs " << r.b;
		EXPECT_EQ(TextUtil::EqualNoCase(r.b, r.a), r.equal) << r.b << " vs " << r.a;
		// WildcardMatch without wildcards folds case the same way.
		EXPECT_EQ(TextUtil::WildcardMatch(r.a, r.b, true), r.equal) << r.a << " vs " << r.b;
	}
}

TEST(TextUtil, ReplaceAll)
{
	struct Row
	{
		const char* text;
		const char* from;
		const char* to;
		const char* result;
	};
	const Row rows[] = {
		{"xx", "x", "xx", "xxxx"},
		{"a.b.c", ".", "::", "a::b::c"},
		{"aaa", "aa", "b", "ba"},
		{"abc", "", "z", "abc"},
		{"", "a", "b", ""},
		{"hello", "hello", "", ""},
		{"ab", "abc", "z", "ab"},
	};
	for (const Row& r : rows)
	{
		std::string s = r.text;
		TextUtil::ReplaceAll(s, r.from, r.to);
		EXPECT_EQ(s, r.result) << r.text << " / " << r.from << " -> " << r.to;
	}
}

TEST(TextUtil, FormatToString)
{
	EXPECT_EQ(TextUtil::FormatToString("%s", ""), "");
	EXPECT_EQ(TextUtil::FormatToString("%d-%s", 42, "x"), "42-x");
	const std::string big(3000, 'b');
	EXPECT_EQ(TextUtil::FormatToString("<%s>", big.c_str()), "<" + big + ">");
}

TEST(TextUtil, Utf8AndUtf16RoundTrip)
{
	// ASCII, two-, three- and four-byte sequences (the last as a surrogate pair).
	const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
	const std::u16string wide = TextUtil::Utf8ToWide(text);
	EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
	EXPECT_EQ(TextUtil::WideToUtf8(wide), text);
	EXPECT_TRUE(TextUtil::Utf8ToWide("").empty());
	EXPECT_TRUE(TextUtil::WideToUtf8(u"").empty());

	std::u16string target = u"old contents";
	EXPECT_TRUE(TextUtil::Utf8ToWideInto(target, "new"));
	EXPECT_EQ(target, u"new");
	std::string narrow = "old contents";
	EXPECT_TRUE(TextUtil::WideToUtf8Into(narrow, u"n"));
	EXPECT_EQ(narrow, "n");
}

TEST(TextUtil, InvalidSequencesBecomeReplacementCharacters)
{
	struct Row
	{
		std::string utf8;
		std::u16string wide;
	};
	const Row rows[] = {
		{"a\xFF" "b", {u'a', 0xFFFD, u'b'}},
		{"\xC3", {0xFFFD}},                      // truncated
		{"\xE2\x82", {0xFFFD}},                  // truncated three-byte form
		{"\xC0\xAF", {0xFFFD, 0xFFFD}},          // overlong
		{"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}}, // encoded surrogate
		{"\x80x", {0xFFFD, u'x'}},               // lone continuation byte
	};
	for (const Row& r : rows)
		EXPECT_EQ(TextUtil::Utf8ToWide(r.utf8), r.wide);
	// A lone surrogate on the wide side.
	EXPECT_EQ(TextUtil::WideToUtf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");
}

namespace
{
	// A user-supplied inline buffer, as callers set one up.
	struct UserBufferString : SmallStringBase
	{
		char storage[5];
		UserBufferString()
			: SmallStringBase(storage, sizeof(storage))
		{
		}
	};
} // namespace

TEST(SmallString, GrowsFromTheInlineBufferToTheHeap)
{
	UserBufferString s;
	s.append(std::string_view("abcd"));
	EXPECT_FALSE(s.on_heap());
	EXPECT_EQ(s.data(), s.storage);

	s.append('e');
	EXPECT_TRUE(s.on_heap());
	EXPECT_NE(s.data(), s.storage);
	EXPECT_GE(s.buffer_size(), 2u * sizeof(s.storage));
	EXPECT_EQ(s.view(), "abcde");
	EXPECT_EQ(std::memcmp(s.storage, "abcd", 5), 0) << "the inline array is left as it was";

	// Growing again on the heap keeps the text.
	const std::string big(100, 'z');
	s.append(big);
	EXPECT_EQ(s.view(), "abcde" + big);
	EXPECT_EQ(s.c_str()[s.length()], '\0');
}

TEST(SmallString, EmptyAndDefaultStrings)
{
	SmallStringBase none;
	EXPECT_EQ(none.view().data(), nullptr);
	EXPECT_EQ(none.view().size(), 0u);
	none.append('x');
	EXPECT_TRUE(none.on_heap());
	EXPECT_EQ(none.view(), "x");

	SmallStackString<8> empty;
	EXPECT_EQ(empty.view().data(), nullptr);
	empty.append(std::string_view());
	EXPECT_FALSE(empty.on_heap());
	EXPECT_STREQ(empty.c_str(), "");
}

TEST(SmallString, FormatAppends)
{
	TinyString s;
	s.append_format("{}-{:04X}", "id", 0xBEEFu);
	s.append_format("/{}", 7);
	EXPECT_EQ(s.view(), "id-BEEF/7");
	s.format("{}", std::string(200, 'k'));
	EXPECT_EQ(s.length(), 200u);
	EXPECT_TRUE(s.on_heap());
}
