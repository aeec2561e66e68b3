#include "src/QvSettings.h"
#include "src/input/QvBindings.h"
#include "src/support/QvTestSupport.h"

#include <SDL.h>
#include <gtest/gtest.h>

// The settings and the key bindings come from one reading of the file, so a
// line means the same thing to both.
TEST(QvSettingsFile, SettingsAndBindingsSeeTheSameLines)
{
	struct Case
	{
		const char* text;
		QvSettingsMap map;
		QvBindingPairs bindings;
	};
	const Case cases[] = {
		// "#" is the keyboard's hash key to the bindings, not a comment.
		{"[Display]\nWidth=800\n#Width=5\n[Bindings]\nVersion=4\n#x=y\n # = Cross\n; Q=Cross\n",
			{{"Display.Width", "800"}, {"Display.#Width", "5"}, {"Bindings.Version", "4"}, {"Bindings.#x", "y"},
				{"Bindings.#", "Cross"}},
			{{"#x", "y"}, {"#", "Cross"}}},
		// A line that opens no section closes the one before it.
		{"[bindings]\nVersion=4\nQ=Cross\n[Oops\nE=Circle\n[\nR=L1\n",
			{{"bindings.Version", "4"}, {"bindings.Q", "Cross"}},
			{{"Q", "Cross"}}},
		// Lines above the first section stand in the unnamed one.
		{"Q=Cross\n[ Bindings ]\nE=Circle\n",
			{{".Q", "Cross"}, {" Bindings .E", "Circle"}},
			qvDefaultBindingPairs()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		qvtest::TempDir dir;
		qvtest::writeFile(dir / "brontal.ini", c.text);
		const auto entries = qvReadSettingsFile(dir / "brontal.ini");
		ASSERT_TRUE(entries.has_value());
		EXPECT_EQ(qvSettingsMapOf(*entries), c.map);
		EXPECT_EQ(qvReadBindings(dir / "brontal.ini"), c.bindings);
	}
	qvtest::TempDir dir;
	EXPECT_FALSE(qvReadSettingsFile(dir / "missing.ini").has_value());
}

TEST(QvSettingsFile, AHashLineInTheBindingsBindsTheHashKeyAndSurvivesASave)
{
	qvtest::TempDir dir;
	const auto path = dir / "brontal.ini";
	qvtest::writeFile(path, "[Display]\nWidth=640\n[Bindings]\nVersion=4\n#=Cross\n");
	const std::vector<QvBinding> rows = qvParseBindings(path);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].kind, 0);
	EXPECT_EQ(rows[0].code, SDL_GetScancodeFromName("#"));
	EXPECT_NE(rows[0].code, 0);
	EXPECT_EQ(rows[0].padMask, 0x4000);

	QvSettings s = qvLoadSettings(path);
	EXPECT_EQ(s.width, 640);
	ASSERT_TRUE(qvSaveSettings(path, s));
	EXPECT_EQ(qvReadBindings(path), (QvBindingPairs{{"#", "Cross"}}));
	EXPECT_EQ(qvLoadSettings(path).width, 640);
}
