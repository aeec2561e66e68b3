/*
 * Checks how prompt texts are measured and rewritten in place in guest memory. The rewrite returns
 * the width the text lost, which the tests compare with a separate calculation of the planted
 * font's advances. It also remembers what it wrote, so several tests call it repeatedly on the
 * same buffer to see the record kept, undone or dropped.
 */
#include "QvPromptTestSupport.h"

using namespace qvprompttest;

namespace
{
	// The planted font's width of a text: code c advances (c - 32) % 7 + 4.
	float width(const std::string& s)
	{
		float w = 0;
		// For "Abz" this gives 33 % 7 + 4 = 9, then 7 and 10, so 26 in total. The unsigned type
		// keeps characters above 127 positive.
		for (unsigned char c : s)
			if (c >= 32)
				w += static_cast<float>((c - 32) % 7 + 4);
		return w;
	}

	struct PromptWords : PromptFixture
	{
		float rewrite(const std::string& s, bool keyboard)
		{
			put32(kTextRef, kString);
			putText(kString + 16, s);
			return again(keyboard);
		}
		// Leaves the buffer as the last call left it, so the rewrite meets its own output instead
		// of a fresh text.
		float again(bool keyboard) { return qvRewritePromptWords(ram, kTextRef, kFont, keyboard); }
	};
} // namespace

TEST_F(PromptWords, MeasuresAdvancesAndSkipsControlCharacters)
{
	EXPECT_EQ(qvMeasurePromptText(ram, kFont, ""), 0.0f);
	// The hex escape ends at 01 because z is not a hex digit, so the text holds two control
	// characters between b and z.
	EXPECT_EQ(qvMeasurePromptText(ram, kFont, "Ab\n\x01z"), width("Abz"));
	EXPECT_EQ(qvMeasurePromptText(ram, kFont, "\xC8"), static_cast<float>(168 % 7 + 4)) << "code 200 is glyph 168";
	put32(kFont + 24, 13);
	EXPECT_EQ(qvMeasurePromptText(ram, kFont, "Abz"), 0.0f) << "a shift above 12";
	// The valid shift goes back first, so that the bad page address alone causes the next 0.
	put32(kFont + 24, 8);
	put32(kPages, 0x50);
	EXPECT_EQ(qvMeasurePromptText(ram, kFont, "Abz"), 0.0f) << "a page outside guest memory";
}

TEST_F(PromptWords, RightStickBecomesMouseFirstAndKeepsItsShift)
{
	const std::string game = "Move with the Left Analog Stick and aim with the Right Analog Stick.";
	const std::string expected = "Move with the Left Analog Stick and aim with the mouse.";
	const float shift = rewrite(game, true);
	EXPECT_EQ(text(kString + 16), expected);
	// Just one pair of words changes, although the movement keys are bound too. "Right Analog
	// Stick" is 110 wide and "mouse" 35, so the shift is 75.
	EXPECT_FLOAT_EQ(shift, width(game) - width(expected));
	EXPECT_GT(shift, 0.0f);
	EXPECT_EQ(again(true), shift) << "the recorded text keeps its shift";
	EXPECT_EQ(text(kString + 16), expected);

	EXPECT_EQ(again(false), 0.0f);
	EXPECT_EQ(text(kString + 16), game) << "the controller brings the game's text back";
	EXPECT_EQ(again(false), 0.0f);
	EXPECT_EQ(text(kString + 16), game);
}

TEST_F(PromptWords, LeftStickBecomesTheMovementKeysWhenTheyAreShort)
{
	const std::string game = "Use the Left Analog Stick to walk around the yard";
	const float shift = rewrite(game, true);
	EXPECT_EQ(text(kString + 16), "Use the W A S D keys to walk around the yard");
	EXPECT_FLOAT_EQ(shift, width(game) - width("Use the W A S D keys to walk around the yard"));

	// The reset drops what was remembered under the first bindings. The picture folder is set
	// again after it, as in SetUp.
	qvResetPromptsForTesting();
	qvSetPromptPicturePathForTesting((dir.path() / "prompts").string() + "/");
	bindings("Return=MoveForward\nA=StrafeLeft\nS=MoveBack\nD=StrafeRight\n");
	EXPECT_EQ(qvMovementKeysText(), "");
	EXPECT_EQ(rewrite(game, true), 0.0f);
	EXPECT_EQ(text(kString + 16), game) << "a six-letter key leaves the words";
}

TEST_F(PromptWords, ShortTextsTextsWithoutCapitalAAndGrownTextsAreLeft)
{
	// The second text is well over 29 characters, so its lower-case spelling is what keeps it from
	// being changed.
	const std::string cases[] = {
		"Right Analog Stick to aim ok.", // 29 characters
		"right analog stick is what you aim with here",
		std::string(181, '.') + " Right Analog Stick", // 200 characters
	};
	EXPECT_EQ(cases[0].size(), 29u);
	for (const std::string& s : cases)
	{
		EXPECT_EQ(rewrite(s, true), 0.0f) << s;
		EXPECT_EQ(text(kString + 16), s);
	}
	// A replacement longer than the words never goes into the game's buffer.
	bindings("Kp 1=MoveForward\nKp 2=StrafeLeft\nKp 3=MoveBack\nKp 4=StrafeRight\n");
	qvResetPromptsForTesting();
	qvSetPromptPicturePathForTesting((dir.path() / "prompts").string() + "/");
	const std::string longer = "Steer with the Left Analog Stick ok";
	EXPECT_EQ(rewrite(longer, true), 0.0f);
	EXPECT_EQ(text(kString + 16), longer);
	EXPECT_EQ(rewrite(longer, false), 0.0f);
}

TEST_F(PromptWords, AChangedTextIsForgottenThenTakenAfresh)
{
	rewrite("Aim with the Right Analog Stick, then fire", true);
	// Stands for the game reusing the same buffer for another text, which no longer equals the
	// recorded one.
	putText(kString + 16, "Another text entirely, with Right Analog Stick");
	EXPECT_EQ(again(true), 0.0f) << "forgotten on this call";
	EXPECT_EQ(text(kString + 16), "Another text entirely, with Right Analog Stick");
	EXPECT_GT(again(true), 0.0f);
	EXPECT_EQ(text(kString + 16), "Another text entirely, with mouse");
}

TEST_F(PromptWords, TextsAtTheEndOfGuestMemoryAreReadNoFurther)
{
	const std::string s = "Aim with the Right Analog Stick now";
	// Ends with its 0 byte at the image's last byte: taken.
	const uint32_t fits = 0x2000000 - static_cast<uint32_t>(s.size()) - 1;
	// The link is 16 less than the text's address because the characters start 16 bytes into the
	// object. With 35 characters the text starts at 0x1FFFFDC and its 0 byte lands on 0x1FFFFFF.
	put32(kTextRef, fits - 16);
	putText(fits, s);
	EXPECT_GT(again(true), 0.0f);
	EXPECT_EQ(text(fits), "Aim with the mouse now");
	// Runs into the end without a 0 byte: left alone.
	const uint32_t runs = 0x2000000 - static_cast<uint32_t>(s.size());
	// Copied without a terminator, since putText would write the 0 byte one past the end of the
	// block.
	std::memcpy(ram + runs, s.data(), s.size());
	put32(kTextRef, runs - 16);
	EXPECT_EQ(again(true), 0.0f);
	// Compared by length: text() would search for a 0 byte beyond the block.
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(ram + runs), s.size()), s);
	// Invalid links.
	EXPECT_EQ(qvRewritePromptWords(ram, 0x50, kFont, true), 0.0f);
	put32(kTextRef, 0x50);
	EXPECT_EQ(again(true), 0.0f);
}
