/*
 * Checks how key bindings travel from an ini file to usable rows and on-screen labels. The reading
 * tests write text to a temporary file and compare the resulting name pairs, including what
 * happens to files of older versions. The conversion test feeds pairs in directly and looks at the
 * rows and at the list of rejected keys.
 */
#include "src/input/QvBindings.h"
#include "src/support/QvTestSupport.h"

#include <SDL.h>
#include <gtest/gtest.h>

namespace
{
	// The directory lives only for this call, so each text is read from a fresh file.
	QvBindingPairs readFrom(const std::string& text)
	{
		qvtest::TempDir dir;
		qvtest::writeFile(dir / "brontal.ini", text);
		return qvReadBindings(dir / "brontal.ini");
	}

	// Keeps order and duplicates, so comparisons with it are sensitive to both.
	QvBindingPairs P(std::initializer_list<std::pair<const char*, const char*>> list)
	{
		QvBindingPairs out;
		for (auto& [k, t] : list)
			out.emplace_back(k, t);
		return out;
	}
} // namespace

TEST(QvBindings, SectionsWithoutBindingLinesGiveTheDefaults)
{
	qvtest::TempDir dir;
	EXPECT_EQ(qvReadBindings(dir / "missing.ini"), qvDefaultBindingPairs());
	EXPECT_EQ(readFrom("[Bindings]\nVersion=4\n"), qvDefaultBindingPairs());
	// Lines above the section or in another section do not count.
	EXPECT_EQ(readFrom("Q=Cross\n[Display]\nQ=Cross\n[Bindings]\n; Q=Cross\n"), qvDefaultBindingPairs());
}

TEST(QvBindings, OlderVersionsAreMigrated)
{
	// The expected result for a version 1 file: its own lines first, with their spelling kept
	// ("wheeldown" stays lower case), then eight menu pairs. The two wheel entries are changed
	// from Circle below, while Q keeps it.
	QvBindingPairs v1 = P({{"WheelUp", "Circle"}, {"wheeldown", "circle"}, {"Q", "Circle"}});
	for (auto [k, t] : P({{"Up", "MenuUp"}, {"Down", "MenuDown"}, {"Left", "MenuLeft"}, {"Right", "MenuRight"},
			 {"W", "MenuUp"}, {"S", "MenuDown"}, {"A", "MenuLeft"}, {"D", "MenuRight"}}))
		v1.emplace_back(k, t);
	v1[0].second = "NextWeapon";
	v1[1].second = "PrevWeapon";

	struct Case
	{
		const char* text;
		QvBindingPairs expected;
	};
	// No version counts as 1. Version 2 turns W=Up into MenuUp but leaves w=Down alone; version 3
	// changes only the wheel's Circle; 4 and 9 are taken as written, apart from trimmed blanks and
	// the carriage return.
	const std::vector<Case> cases = {
		{"[Bindings]\nWheelUp=Circle\nwheeldown=circle\nQ=Circle\n", v1},
		{"[BINDINGS]\nVersion=1\nWheelUp=Circle\nwheeldown=circle\nQ=Circle\n", v1},
		{"[Bindings]\nVersion=2\nW=Up\nw=Down\nWheelUp=Circle\n",
			P({{"W", "MenuUp"}, {"w", "Down"}, {"WheelUp", "NextWeapon"}})},
		{"[Bindings]\nVersion=3\nW=Up\nWheelDown=Circle\n", P({{"W", "Up"}, {"WheelDown", "PrevWeapon"}})},
		{"[Bindings]\nVersion= 4\nWheelUp=Circle\n", P({{"WheelUp", "Circle"}})},
		{"[Bindings]\nVersion=9\n  Space \t=  Cross \r\n", P({{"Space", "Cross"}})},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		EXPECT_EQ(readFrom(c.text), c.expected);
	}
}

TEST(QvBindings, PairsBecomeRowsAndBadPairsAreSkipped)
{
	std::vector<std::string> rejected;
	// Two of the six fail: Mouse6 as a key, and Q because of its target Jump. The rejected list
	// names the key in both cases.
	const auto rows = qvBindingsFromPairs(
		P({{"mouse2", "r1"}, {"Mouse6", "R1"}, {"Q", "Jump"}, {"WheelDown", "PrevWeapon"}, {"Left Ctrl", "L2"},
			{"Mouse1", "MoveForward"}}),
		&rejected);
	ASSERT_EQ(rows.size(), 4u);
	EXPECT_EQ(rows[0].kind, 1);
	EXPECT_EQ(rows[0].code, 3); // Mouse2 is the right button
	EXPECT_EQ(rows[0].padMask, 0x0800);
	EXPECT_EQ(rows[1].kind, 3);
	EXPECT_EQ(rows[1].action, 14);
	EXPECT_EQ(rows[2].kind, 0);
	EXPECT_EQ(rows[2].code, SDL_SCANCODE_LCTRL);
	EXPECT_EQ(rows[2].padMask, 0x0100);
	EXPECT_EQ(rows[3].code, 1);
	EXPECT_EQ(rows[3].action, 1);
	// A row that carries an action has no pad button.
	EXPECT_EQ(rows[3].padMask, 0);
	EXPECT_EQ(rejected, (std::vector<std::string>{"Mouse6", "Q"}));

	// Every default converts.
	rejected.clear();
	EXPECT_EQ(qvBindingsFromPairs(qvDefaultBindingPairs(), &rejected).size(), 40u);
	EXPECT_TRUE(rejected.empty());
}

TEST(QvBindings, LabelsComeFromTheTableOrTheTargetItself)
{
	const auto labels = [] {
		qvtest::TempDir dir;
		qvtest::writeFile(dir / "brontal.ini", "[Bindings]\nVersion=4\nW=moveforward\nK=Select\nJ=Jump\n");
		return qvBindingLabels(dir / "brontal.ini");
	}();
	// Targets match without regard to case, and one that the table does not know, such as Jump, is
	// shown as written.
	EXPECT_EQ(labels, P({{"W", "Move forward"}, {"K", "Objectives"}, {"J", "Jump"}}));
}
