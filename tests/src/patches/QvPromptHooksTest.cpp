#include "QvPromptTestSupport.h"

#include "src/QvShellCalls.h"


using namespace qvprompttest;

namespace
{
	double g_now = 0;
	double now() { return g_now; }

	struct PromptHooks : PromptFixture
	{
		// Sets the variables just for the time of the installation, so they cannot leak into a
		// later test. The clock is set again after install(), so that the draws run on g_now
		// whatever install() does to it. Tests then move time by assigning g_now.
		void installWith(std::initializer_list<std::pair<const char*, const char*>> vars)
		{
			for (const auto& [name, value] : vars)
				envsw::set(name, value);
			qvSetPromptClockForTesting(now);
			g_now = 0;
			install();
			for (const auto& [name, value] : vars)
				envsw::unset(name);
			qvSetPromptClockForTesting(now);
		}
		// Uses at(), so asking for a texture that no draw has registered throws and fails the test
		// instead of creating an empty state.
		const QvPromptTextureState& state(uint32_t T = kTexture) { return qvPromptTextureStates().at(T); }
	};
} // namespace

TEST_F(PromptHooks, InstallsOnTheTextDrawFunctionOrSaysFailed)
{
	// The null argument is not the cause of the failure: the next test passes it too and succeeds
	// once functions are registered at the expected addresses.
	qvInstallPromptHooks(nullptr);
	EXPECT_NE(output().find("[qv] prompt hooks: FAILED"), std::string::npos);
	install();
	EXPECT_NE(output().find("[qv] prompt hooks: installed"), std::string::npos);
	EXPECT_EQ(lookupRecompiledFunction(nullptr, kTextDraw), qvPromptGlyphHook);
	draw("x");
	EXPECT_EQ(g_forwarded, 1);
	ctx.pc = kTextDraw + 4; // reached through another address: only forwards
	ctx.r[GPR_A2].u64[0] = kFont;
	qvPromptGlyphHook(ram, &ctx, nullptr);
	EXPECT_EQ(g_forwarded, 2);
}

TEST_F(PromptHooks, ForwardsToTheUltrawideHookOnTheSameFunction)
{
	// Each number selects one function slot of 0x100 bytes; 57 is 0x39 and gives 0x203900.
	const int wideWords[] = {57, 58, 59, 60, 61, 62, 27, 28};
	for (int w : wideWords)
		ASSERT_TRUE(replaceRecompiledFunction(nullptr, 0x200000u + 0x100u * static_cast<uint32_t>(w), forwarded));
	// The ultrawide hook goes in first, so the prompt hook ends up on top and has to pass calls on
	// to it. A count of exactly 1 afterwards shows that the chain neither loses nor repeats the
	// call.
	qvInstallWideHooks(nullptr);
	qvInstallPromptHooks(nullptr);
	EXPECT_NE(output().find("[qv] prompt hooks: installed"), std::string::npos);
	EXPECT_EQ(lookupRecompiledFunction(nullptr, kTextDraw), qvPromptGlyphHook);
	draw("x");
	EXPECT_EQ(g_forwarded, 1) << "through the ultrawide hook to the game";
	for (int w : wideWords)
		replaceRecompiledFunction(nullptr, 0x200000u + 0x100u * static_cast<uint32_t>(w), nullptr);
}

TEST_F(PromptHooks, AControllerAtlasBecomesAKeyAtlasAndComesBackByteEqual)
{
	// The empty and the unreadable entry are skipped without harming those after them, and the
	// mode is read in any case. Time 0 therefore gives keys, 12 the controller and 25 keys again.
	installWith({{"QV_PROMPT_SCHEDULE", "0:kbm,,junk,10:pad,20:KBM"}});
	draw("Press A");
	std::string out = output();
	EXPECT_NE(out.find("the game's button atlas matches"), std::string::npos);
	EXPECT_NE(out.find("[qv] button prompts: keyboard and mouse"), std::string::npos);
	ASSERT_EQ(qvPromptAtlases().size(), 1u);
	const QvPromptAtlas& keys = qvPromptAtlases()[0];
	// A checksum of 0 would mean that no key was drawn and the entry is a plain copy of the game's
	// atlas.
	EXPECT_NE(keys.dataCrc, 0u);
	EXPECT_TRUE(atlasIs(keys.data, keys.palette));
	EXPECT_EQ(state().shown, 1);
	EXPECT_EQ(state().atlasIndex, 0);
	EXPECT_EQ(get32(kTexture + 44), 3u);
	EXPECT_EQ(get32(kRes + 12), 2u);
	EXPECT_EQ(g_forwarded, 1);

	draw("Press A");
	EXPECT_EQ(qvPromptAtlases().size(), 1u) << "a settled texture is not composed again";
	EXPECT_EQ(output(), "");

	g_now = 12;
	draw("Press A");
	EXPECT_TRUE(atlasIs(gameData, gamePalette)) << "the controller brings the game's atlas back byte for byte";
	EXPECT_EQ(state().shown, 0);
	EXPECT_NE(output().find("[qv] button prompts: controller"), std::string::npos);

	g_now = 25;
	draw("Press A");
	EXPECT_TRUE(atlasIs(keys.data, keys.palette));
	EXPECT_EQ(qvPromptAtlases().size(), 1u) << "the layout's atlas is reused";

	// The game reloads its atlas from disc: recognised again, keys written again.
	std::memcpy(ram + kData, gameData.data(), gameData.size());
	std::memcpy(ram + kRes + 16, gamePalette.data(), gamePalette.size());
	draw("Press A");
	EXPECT_TRUE(atlasIs(keys.data, keys.palette));
	EXPECT_EQ(state().shown, 1);
}

TEST_F(PromptHooks, ModeAndScheduleSwitches)
{
	struct Case
	{
		const char* mode;
		const char* schedule;
		double at;
		bool keyboard;
	};
	const Case cases[] = {
		{"pad", nullptr, 0, false},
		{"KBM", nullptr, 0, true},
		{"kbm", "0:pad", 0, false}, // the schedule wins over the mode
		{nullptr, "5:pad", 4.9, true},
		{nullptr, "5:pad", 5.0, false},
		{nullptr, "0:pad,12.5:kbm", 12.0, false},
		{nullptr, "0:pad,12.5:kbm", 13.0, true},
		{nullptr, "3:pad,2:kbm", 4.0, true}, // entries apply in the order given
	};
	for (const Case& c : cases)
	{
		qvResetPromptsForTesting();
		std::vector<std::pair<const char*, const char*>> vars;
		if (c.mode)
			envsw::set("QV_PROMPT_MODE", c.mode);
		if (c.schedule)
			envsw::set("QV_PROMPT_SCHEDULE", c.schedule);
		// The variables are removed directly after this call, so the expected results hold only if
		// they are read here and kept.
		qvInstallPromptHooks(nullptr);
		envsw::unset("QV_PROMPT_MODE");
		envsw::unset("QV_PROMPT_SCHEDULE");
		qvSetPromptClockForTesting(now);
		g_now = c.at;
		EXPECT_EQ(qvPromptsUseKeyboard(), c.keyboard) << (c.mode ? c.mode : "-") << " " << (c.schedule ? c.schedule : "-");
	}
}

TEST_F(PromptHooks, ThePromptSwitchFollowsTheSettingAndALeadingZero)
{
	struct Case
	{
		bool setting;
		const char* variable;
		bool on;
	};
	// The prompts are on when the setting is on and the variable does not begin with 0. So "0ff"
	// switches them off, "off" does not, and "1" cannot override a setting that is off.
	const Case cases[] = {
		{true, nullptr, true}, {true, "0", false}, {true, "0ff", false}, {true, "off", true},
		{true, "", true}, {true, "1", true}, {false, nullptr, false}, {false, "1", false},
	};
	// The settings are shared by the whole process, so the value is put back after the last case.
	const bool saved = qvSettings().buttonPromptsAuto;
	for (const Case& c : cases)
	{
		qvResetPromptsForTesting();
		qvSettings().buttonPromptsAuto = c.setting;
		if (c.variable)
			envsw::set("QV_PROMPTS", c.variable);
		install();
		envsw::unset("QV_PROMPTS");
		draw("x");
		// A working hook registers the drawn texture, which makes an empty map the sign of a hook
		// that only forwards.
		EXPECT_EQ(!qvPromptTextureStates().empty(), c.on) << c.setting << " " << (c.variable ? c.variable : "unset");
	}
	qvSettings().buttonPromptsAuto = saved;
}

TEST_F(PromptHooks, SwitchedOffThePromptsOnlyForward)
{
	installWith({{"QV_PROMPTS", "0"}, {"QV_PROMPT_MODE", "kbm"}});
	EXPECT_NE(output().find("installed"), std::string::npos);
	// The text holds words that keyboard mode would replace, so finding it unchanged shows that
	// the switch also covers words. Its characters start 16 bytes into the string object.
	draw("Aim with the Right Analog Stick and fire");
	EXPECT_TRUE(atlasIs(gameData, gamePalette));
	EXPECT_EQ(text(kString + 16), "Aim with the Right Analog Stick and fire");
	EXPECT_EQ(g_forwarded, 1);
	EXPECT_TRUE(qvPromptTextureStates().empty());
}

TEST_F(PromptHooks, WordsShiftThePenByTheStyleScale)
{
	installWith({{"QV_PROMPT_MODE", "kbm"}, {"QV_PROMPT_LOG", ""}});
	const std::string game = "Aim with the Right Analog Stick and fire";
	draw(game, 100.0f);
	EXPECT_EQ(text(kString + 16), "Aim with the mouse and fire");
	// The new text is narrower, so the pen moves right by the lost width times the style's scale
	// of 2. A loss of 30 units would move it from 100 to 160.
	const float shift = qvMeasurePromptText(ram, kFont, game) - qvMeasurePromptText(ram, kFont, "Aim with the mouse and fire");
	EXPECT_FLOAT_EQ(ctx.f[12], 100.0f + 2.0f * shift);
	const std::string out = output();
	EXPECT_NE(out.find("[qv-prompt] words: \"" + game + "\" -> \"Aim with the mouse and fire\" (pen +"), std::string::npos)
		<< out;
	EXPECT_NE(out.find("[qv-prompt] applied atlas 0 to texture 00410000"), std::string::npos);
	EXPECT_NE(out.find("[qv-prompt] button 0 (Cross) -> Space (keyboard_space_icon), 22x22 in cell 2,4 22x24"),
		std::string::npos);
	// Character 0x20 is glyph 0 and 0x21 would be glyph 1. Both draws use the same font, and the
	// second must add no further line.
	draw("\x20");
	draw("\x21");
	const std::string glyphs = output();
	EXPECT_NE(glyphs.find("[qv-prompt] single glyph 0 font 00400000 texture 00410000 button=1"), std::string::npos)
		<< glyphs;
	EXPECT_EQ(glyphs.find("single glyph 1"), std::string::npos) << "one line per font";
}

TEST_F(PromptHooks, TexturesSharingTheirTexelsAreAppliedAgain)
{
	// A second texture record over the same texels and palette.
	constexpr uint32_t kFont2 = 0x440000, kTexture2 = 0x441000;
	plantFont(kFont2, kTexture2, 8);
	plantTexture(kTexture2, kList, kData, kRes);
	installWith({{"QV_PROMPT_SCHEDULE", "0:pad,10:kbm"}});
	draw("x", 0, kFont);
	draw("x", 0, kFont2);
	EXPECT_EQ(state(kTexture).shown, 0);
	EXPECT_EQ(state(kTexture2).shown, 0);
	g_now = 11;
	// This draw overwrites texels that both records point at. The other record drops to -1, which
	// makes its own next draw match and apply again, and that in turn resets the first. Each
	// record needs its turn because the flags at offset 44 belong to the record and not to the
	// shared texels.
	draw("x", 0, kFont);
	EXPECT_EQ(state(kTexture).shown, 1);
	EXPECT_EQ(state(kTexture2).shown, -1) << "its texels were written through the other record";
	draw("x", 0, kFont2);
	EXPECT_EQ(state(kTexture2).shown, 1);
	EXPECT_EQ(state(kTexture).shown, -1);
	EXPECT_EQ(qvPromptAtlases().size(), 1u);
	EXPECT_TRUE(atlasIs(qvPromptAtlases()[0].data, qvPromptAtlases()[0].palette));
}

TEST_F(PromptHooks, AFontWithPageShift13HasNoCells)
{
	// Replaces the fixture's font before anything is drawn, so the direct read and the hook both
	// see the changed shift.
	plantFont(kFont, kTexture, 13);
	std::array<QvPromptCell, kQvPromptGlyphs> cells{};
	std::array<bool, kQvPromptGlyphs> present{};
	qvReadPromptCells(ram, kFont, cells, present);
	for (bool p : present)
		EXPECT_FALSE(p);
	installWith({{"QV_PROMPT_MODE", "kbm"}});
	draw("x");
	// The result is still stored as an entry, with checksum 0 because there was no cell to draw
	// in.
	ASSERT_EQ(qvPromptAtlases().size(), 1u);
	EXPECT_EQ(qvPromptAtlases()[0].dataCrc, 0u);
	EXPECT_TRUE(atlasIs(gameData, gamePalette)) << "the key atlas of no cells is the game's atlas";
}

TEST_F(PromptHooks, RandomPointersInFontsAndTextsAreSurvived)
{
	// The random generator below has a fixed seed, so a crash can be repeated. Damage adds up over
	// the rounds because nothing is planted again.
	installWith({{"QV_PROMPT_MODE", "kbm"}, {"QV_PROMPT_LOG", ""}});
	std::mt19937 rng(17);
	auto pick = [&] {
		// Mixes null, a low address, the first address of the 0x100000 range, places in the last
		// bytes below 0x2000000, random addresses within that range and values far beyond it.
		// Pointers near the end matter because their first byte is readable while a whole
		// structure would run over.
		const uint32_t kinds[] = {0, 0x50, 0x1FFFFFF, 0x1FFFFFC, 0x2000000 - 40, 0xFFFFFFFF, 0x100000,
			uint32_t(0x100000 + (rng() & 0x1EFFFFF)), uint32_t(0x80000000u | rng())};
		return kinds[rng() % 9];
	};
	const uint32_t fields[] = {20, 24, 36, 48, 68};
	for (int i = 0; i < 3000; ++i)
	{
		const uint32_t font = (i % 3 == 0) ? kFont : pick();
		// The bound keeps the test's own writes inside ram: the highest field ends at 0x1FFFF00 +
		// 68 + 4, well below 0x2000000.
		if (qvIsGuestPointer(font) && font <= 0x1FFFF00)
			for (uint32_t f : fields)
				if (rng() % 3 == 0)
					put32(font + f, pick());
		for (uint32_t a : {kTexture + 16, kTexture + 40, kList, kRes + 16, kPages, kInfo + 4, kTextRef})
			if (rng() % 5 == 0)
				put32(a, pick());
		ctx.r[GPR_A0].u64[0] = pick();
		ctx.r[GPR_A1].u64[0] = rng() % 2 ? kTextRef : pick();
		ctx.r[GPR_A2].u64[0] = font;
		ctx.r[GPR_RA].u64[0] = 0x150000;
		ctx.pc = kTextDraw;
		qvPromptGlyphHook(ram, &ctx, nullptr);
	}
	// However broken the pointers are, each round must still reach the game's function exactly
	// once.
	EXPECT_EQ(g_forwarded, 3000);
}
