/*
 * Checks how the program's settings are written to an ini text file and read back. Each test has
 * its own temporary folder, puts a file there or lets a save make one, and compares the record or
 * the bytes that come out. The first tests fix the text, the parsing rules and the order of
 * precedence between file and environment; the later ones make values or the save itself go wrong.
 * A save also has to read the file it replaces, because the key bindings are kept there and not in
 * the settings record. Environment switches are shared by the whole process, so the tests that set
 * them must clear them again.
 */
#include "src/QvSettings.h"
#include "src/input/QvBindings.h"
#include "src/support/QvTestSupport.h"

#include "common/EnvironmentSwitches.h"
#include "common/FailureSeams.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
	// Every line gets its ending, the last one too, and an empty string becomes a blank line:
	// {"a", ""} gives "a\r\n\r\n".
	std::string crlf(const std::vector<std::string>& lines)
	{
		std::string out;
		for (const auto& l : lines)
			out += l + "\r\n";
		return out;
	}

	// Clears the switch when the test's scope ends, also when a failed ASSERT returns early. It
	// neither sets the switch nor brings back an earlier value, and it keeps only the pointer, so
	// the name must outlive it, as a literal does.
	struct EnvGuard
	{
		explicit EnvGuard(const char* name) : m_name(name) {}
		~EnvGuard() { envsw::unset(m_name); }
		const char* m_name;
	};
} // namespace

TEST(QvSettings, DefaultFileIsByteForByteTheGoldenText)
{
	qvtest::TempDir dir;
	const auto ini = dir / "brontal.ini";
	ASSERT_TRUE(qvSaveSettings(ini, QvSettings{}));

	std::vector<std::string> lines = {
		"; Brontal PC settings. Edited by the launcher; safe to edit by hand.", "",
		"[Display]", "WindowMode=borderless", "Width=0", "Height=0", "VSync=0", "FpsLimit=0", "ShowFps=0",
		"ThreadedGraphics=Auto", "",
		"[Graphics]", "Renderer=d3d11", "Upscale=0", "Aspect=16:9", "Anisotropy=16", "FXAA=0", "SMAA=1",
		"SmaaThreshold=0.2", "TextureReplacement=1", "Bilinear=1", "SharpScaling=1", "Sharpen=30", "NoiseFilter=0",
		"MotionBlur=0", "Glow=0", "LensBlur=0", "RenderDistance=1", "LodScale=1", "FieldOfView=0",
		"WeaponFieldOfView=0", "",
		"[Input]", "MouseSensitivity=1", "InvertY=0", "RawMouse=1", "AimMode=Hold", "SprintMode=Hold",
		"ButtonPrompts=Auto", "StickDeadzone=0.15", "StickRange=1.33", "",
		"[Audio]", "MasterVolume=100", "",
		"[Game]", "SkipIntro=0", "SkipLogos=0", "",
		"[Paths]", "ISO=", "",
		"[Launcher]", "Show=1", "",
		"[Bindings]",
	};
	// The comments and rows come from the program's own tables, so this part checks their place
	// and order, not their content. Only the count of 40 below notices a row added or lost.
	for (const char* c : kQvBindingsComments)
		lines.push_back(c);
	lines.push_back("Version=4");
	for (const auto& [k, t] : qvDefaultBindingPairs())
		lines.push_back(k + "=" + t);
	EXPECT_EQ(qvtest::readFile(ini), crlf(lines));
	EXPECT_EQ(qvDefaultBindingPairs().size(), 40u);
}

TEST(QvSettings, FileValuesAreParsedClampedAndLegacyRulesApply)
{
	struct Case
	{
		std::string body;
		std::function<void(const QvSettings&)> check;
	};
	// Limits and fallbacks differ by key: Upscale 12 is cut to 8, while a view angle has 0 as a
	// value of its own below its range, so -10 gives 0 but 45 is raised to 60. Of repeated keys
	// the last counts: MasterVolume 10, then 20, gives 20, as the line with 30 is a comment. A
	// value may hold "=", since the first one on the line ends the key.
	const std::vector<Case> cases = {
		{"[Graphics]\nUpscale=12\nSharpScaling=1\n", [](const QvSettings& s) { EXPECT_EQ(s.upscale, 8); }},
		{"[Graphics]\nUpscale=-1\n", [](const QvSettings& s) { EXPECT_EQ(s.upscale, 0); }},
		{"[Display]\nWidth=-5\nHeight=abc\n", [](const QvSettings& s) { EXPECT_EQ(s.width, 0); EXPECT_EQ(s.height, 0); }},
		{"[Input]\nStickRange=3\n", [](const QvSettings& s) { EXPECT_FLOAT_EQ(s.stickRange, 1.5f); }},
		{"[Graphics]\nFieldOfView=-10\nWeaponFieldOfView=45\n",
			[](const QvSettings& s) { EXPECT_EQ(s.fieldOfView, 0.0f); EXPECT_EQ(s.weaponFieldOfView, 50.0f); }},
		{"[Graphics]\nFieldOfView=45\n", [](const QvSettings& s) { EXPECT_EQ(s.fieldOfView, 60.0f); }},
		// Old files: FXAA without SharpScaling is dropped; Sharpen 0 without SmaaThreshold becomes 30.
		{"[Graphics]\nFXAA=1\n", [](const QvSettings& s) { EXPECT_FALSE(s.fxaa); }},
		{"[Graphics]\nSharpen=0\n", [](const QvSettings& s) { EXPECT_EQ(s.sharpen, 30); }},
		{"[Graphics]\nFXAA=1\nSharpen=0\nSharpScaling=1\nSmaaThreshold=0.2\n",
			[](const QvSettings& s) { EXPECT_TRUE(s.fxaa); EXPECT_EQ(s.sharpen, 0); }},
		{"[Display]\nThreadedGraphics=auto\n", [](const QvSettings& s) { EXPECT_EQ(s.threadedGraphics, -1); }},
		{"[Display]\nThreadedGraphics=maybe\n", [](const QvSettings& s) { EXPECT_EQ(s.threadedGraphics, 0); }},
		{"[Input]\nAimMode=toggle\nSprintMode=TOGGLE\n",
			[](const QvSettings& s) { EXPECT_FALSE(s.aimHold); EXPECT_TRUE(s.sprintToggle); }},
		{"[Input]\nAimMode=Press\n", [](const QvSettings& s) { EXPECT_TRUE(s.aimHold); }},
		{"[Input]\nButtonPrompts=0\n", [](const QvSettings& s) { EXPECT_FALSE(s.buttonPromptsAuto); }},
		{"[Input]\nButtonPrompts=controller\n", [](const QvSettings& s) { EXPECT_FALSE(s.buttonPromptsAuto); }},
		{"[Input]\nButtonPrompts=off\n", [](const QvSettings& s) { EXPECT_TRUE(s.buttonPromptsAuto); }},
		// Names of sections and keys are exact; values are any case.
		{"[display]\nWindowMode=windowed\n", [](const QvSettings& s) { EXPECT_EQ(s.windowMode, 1); }},
		{"[ Display ]\nWindowMode=windowed\n", [](const QvSettings& s) { EXPECT_EQ(s.windowMode, 1); }},
		{"WindowMode=windowed\n[Display]\n", [](const QvSettings& s) { EXPECT_EQ(s.windowMode, 1); }},
		{"[Display]\nWindowMode=Windowed\nVSync=TRUE\nShowFps=On\n[Graphics]\nRenderer=VULKAN\n",
			[](const QvSettings& s) {
				// 0 proves that the mixed-case word was recognised, because an unknown word such
				// as "huge" gives 1.
				EXPECT_EQ(s.windowMode, 0);
				EXPECT_TRUE(s.vsync);
				EXPECT_TRUE(s.showFps);
				EXPECT_EQ(s.renderer, 2);
			}},
		{"[Display]\nWindowMode=huge\nVSync=perhaps\n",
			[](const QvSettings& s) { EXPECT_EQ(s.windowMode, 1); EXPECT_FALSE(s.vsync); }},
		{"[Paths]\nISO = /games/a=b.iso \n", [](const QvSettings& s) { EXPECT_EQ(s.isoPath, "/games/a=b.iso"); }},
		{"[Audio]\r\nMasterVolume=10\r\nMasterVolume=20\r\n; MasterVolume=30\r\n",
			[](const QvSettings& s) { EXPECT_EQ(s.masterVolume, 20); }},
	};
	qvtest::TempDir dir;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.body);
		qvtest::writeFile(dir / "brontal.ini", c.body);
		c.check(qvLoadSettings(dir / "brontal.ini"));
	}
}

TEST(QvSettings, MissingFileGivesDefaultsAndEnvironmentOverridesApply)
{
	qvtest::TempDir dir;
	const QvSettings d = qvLoadSettings(dir / "missing.ini");
	EXPECT_EQ(d.windowMode, 1);
	EXPECT_EQ(d.fpsLimit, 0);
	EXPECT_TRUE(d.showLauncher);

	// The guards stand before the first set, so no override can leak into a later test, whichever
	// way this one ends.
	EnvGuard g1("QV_FOV"), g2("QV_ASPECT"), g3("QV_WEAPON_FOV");
	qvtest::writeFile(dir / "brontal.ini", "[Graphics]\nAspect=4:3\nFieldOfView=100\n");
	envsw::set("QV_FOV", "200");
	envsw::set("QV_ASPECT", "21:9");
	envsw::set("QV_WEAPON_FOV", "-3");
	QvSettings s = qvLoadSettings(dir / "brontal.ini");
	// The file says 100 and 4:3, so 200 and 4 can only come from the environment.
	EXPECT_EQ(s.fieldOfView, 200.0f);
	EXPECT_EQ(s.aspect, 4);
	EXPECT_EQ(s.weaponFieldOfView, 0.0f);
	envsw::set("QV_ASPECT", "wide");
	EXPECT_EQ(qvLoadSettings(dir / "brontal.ini").aspect, 1);
}

TEST(QvSettings, SaveAndReloadGivesBackEveryField)
{
	QvSettings s;
	// A field left at its default would hide a key that is written but not read back, hence values
	// such as Sharpen 0 against 30 and MasterVolume 7 against 100.
	s.windowMode = 0;
	s.width = 2560;
	s.height = 1080;
	s.vsync = true;
	s.showFps = true;
	s.fpsLimit = 144;
	s.threadedGraphics = 1;
	s.renderer = 2;
	s.upscale = 3;
	s.aspect = 5;
	s.anisotropy = 8;
	s.fxaa = true;
	s.smaa = false;
	s.smaaThreshold = 0.123456f;
	s.textureReplacement = false;
	s.bilinear = false;
	// The rules for old files must not fire here: FXAA stays on and Sharpen stays 0 because the
	// SharpScaling and SmaaThreshold keys are in the file, even though SharpScaling is off.
	s.sharpScaling = false;
	s.sharpen = 0;
	s.noiseFilter = s.motionBlur = s.glow = s.lensBlur = true;
	s.renderDistance = 2.5f;
	s.lodScale = 0.25f;
	s.fieldOfView = 101.5f;
	s.weaponFieldOfView = 85.0f;
	s.mouseSensitivity = 2.5f;
	s.invertY = true;
	s.rawMouse = false;
	s.aimHold = false;
	s.sprintToggle = true;
	s.buttonPromptsAuto = false;
	s.stickDeadzone = 0.5f;
	s.stickRange = 1.01f;
	s.masterVolume = 7;
	s.skipIntro = s.skipLogos = true;
	// Spaces, brackets and "=" all mean something elsewhere in the file, but must pass through a
	// value unchanged.
	s.isoPath = "/home/u/Brontal (USA) [v1.00] = mine.iso";
	s.showLauncher = false;

	qvtest::TempDir dir;
	ASSERT_TRUE(qvSaveSettings(dir / "brontal.ini", s));
	const QvSettings r = qvLoadSettings(dir / "brontal.ini");
	// Writing the reloaded record gives the same file, so every field came back.
	ASSERT_TRUE(qvSaveSettings(dir / "again.ini", r));
	EXPECT_EQ(qvtest::readFile(dir / "again.ini"), qvtest::readFile(dir / "brontal.ini"));
	EXPECT_EQ(r.isoPath, s.isoPath);
	// An exact comparison: the text must carry enough digits to give the same float again.
	EXPECT_EQ(r.smaaThreshold, 0.123456f);
	EXPECT_EQ(r.mouseSensitivity, 2.5f);
	EXPECT_EQ(r.showLauncher, s.showLauncher);
}

TEST(QvSettings, SaveKeepsTheUsersBindingsAndFailsOnAnUnwritablePath)
{
	qvtest::TempDir dir;
	const auto ini = dir / "brontal.ini";
	qvtest::writeFile(ini, "[Bindings]\nVersion=4\nK=Cross\nWheelUp=Circle\n");
	ASSERT_TRUE(qvSaveSettings(ini, QvSettings{}));
	const std::string text = qvtest::readFile(ini);
	// The user's two rows stay in their order and stand in for the default set; they are not
	// merged with it.
	EXPECT_NE(text.find("Version=4\r\nK=Cross\r\nWheelUp=Circle\r\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("Mouse1=R1"), std::string::npos);

	EXPECT_FALSE(qvSaveSettings(dir / "no-such-folder" / "brontal.ini", QvSettings{}));
}

// A range check alone does not stop a NaN, since every ordered comparison with it is false. The
// word 1e999 looks like a plain number but overflows a float to infinity.
TEST(QvSettings, ValuesThatAreNotFiniteNumbersGiveTheKeysDefault)
{
	struct Key
	{
		const char* section;
		const char* key;
		float QvSettings::*field;
	};
	const Key keys[] = {
		{"Graphics", "SmaaThreshold", &QvSettings::smaaThreshold},
		{"Graphics", "RenderDistance", &QvSettings::renderDistance},
		{"Graphics", "LodScale", &QvSettings::lodScale},
		{"Graphics", "FieldOfView", &QvSettings::fieldOfView},
		{"Graphics", "WeaponFieldOfView", &QvSettings::weaponFieldOfView},
		{"Input", "MouseSensitivity", &QvSettings::mouseSensitivity},
		{"Input", "StickDeadzone", &QvSettings::stickDeadzone},
		{"Input", "StickRange", &QvSettings::stickRange},
	};
	const QvSettings defaults;
	qvtest::TempDir dir;
	for (const char* word : {"nan", "NAN", "-nan", "inf", "-inf", "1e999", "nan(0x1)"})
	{
		for (const Key& k : keys)
		{
			SCOPED_TRACE(std::string(k.section) + "." + k.key + "=" + word);
			qvtest::writeFile(dir / "brontal.ini", std::string("[") + k.section + "]\n" + k.key + "=" + word + "\n");
			// A NaN is unequal even to itself, so this also fails if one gets through.
			EXPECT_EQ(qvLoadSettings(dir / "brontal.ini").*k.field, defaults.*k.field);
		}
	}

	// A record that holds one anyway is written with the default.
	QvSettings odd;
	for (const Key& k : keys)
		odd.*k.field = std::numeric_limits<float>::quiet_NaN();
	// One field holds infinity instead, so that the writer meets both kinds.
	odd.stickRange = std::numeric_limits<float>::infinity();
	ASSERT_TRUE(qvSaveSettings(dir / "odd.ini", odd));
	ASSERT_TRUE(qvSaveSettings(dir / "defaults.ini", defaults));
	EXPECT_EQ(qvtest::readFile(dir / "odd.ini"), qvtest::readFile(dir / "defaults.ini"));

	EnvGuard g1("QV_FOV"), g2("QV_WEAPON_FOV");
	envsw::set("QV_FOV", "nan");
	envsw::set("QV_WEAPON_FOV", "inf");
	const QvSettings s = qvLoadSettings(dir / "missing.ini");
	EXPECT_EQ(s.fieldOfView, 0.0f);
	EXPECT_EQ(s.weaponFieldOfView, 0.0f);
}

TEST(QvSettings, ASaveThatFailsMidwayLeavesTheOldFileWhole)
{
	qvtest::TempDir dir;
	const auto ini = dir / "brontal.ini";
	QvSettings mine;
	mine.isoPath = "/games/mine.iso";
	mine.fpsLimit = 144;
	ASSERT_TRUE(qvSaveSettings(ini, mine));
	// The bindings are the last section, so a line added at the end becomes a user's row there.
	qvtest::writeFile(ini, qvtest::readFile(ini) + "K=Cross\r\n");
	const std::string before = qvtest::readFile(ini);

	// A full disk, in a child: no file may grow past a few bytes.
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0)
	{
		// The limit is set in the child alone, leaving the test's own writes free. Going past it
		// raises SIGXFSZ, which would kill the process; with the signal ignored, the write fails
		// with an error that the save can report.
		std::signal(SIGXFSZ, SIG_IGN);
		const rlimit limit{64, 64};
		setrlimit(RLIMIT_FSIZE, &limit);
		// Leaves without the exit handlers and stdio buffers inherited from the parent. The code
		// is turned round: 0 means that the save reported its failure.
		_exit(qvSaveSettings(ini, QvSettings{}) ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save reports failure";
	EXPECT_EQ(qvtest::readFile(ini), before);
	// One entry is the settings file itself, so a second would be a leftover partial copy.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
		<< "nothing is left beside it";

	// A settings file reached through a link stays a link.
	const auto real = dir / "real.ini";
	std::filesystem::rename(ini, real);
	std::filesystem::create_symlink(real, ini);
	// Renaming a new file onto the link's own path would replace the link, so the save has to
	// reach the target. FpsLimit going from 144 to 0 in the target shows that it did.
	ASSERT_TRUE(qvSaveSettings(ini, QvSettings{}));
	EXPECT_TRUE(std::filesystem::is_symlink(ini));
	EXPECT_NE(qvtest::readFile(real).find("K=Cross\r\n"), std::string::npos);
	EXPECT_NE(qvtest::readFile(real).find("FpsLimit=0\r\n"), std::string::npos);
}

TEST(QvSettings, EveryFailingWriteOrAllocationLeavesTheOldFileOrTheNewOneWhole)
{
	qvtest::TempDir dir;
	const auto ini = dir / "brontal.ini";
	QvSettings mine;
	mine.fpsLimit = 144;
	ASSERT_TRUE(qvSaveSettings(ini, mine));
	const std::string before = qvtest::readFile(ini);
	QvSettings fresh;
	fresh.fpsLimit = 30;
	// The new file's text: the same save, run whole on a copy.
	const auto copy = dir / "copy.ini";
	qvtest::writeFile(copy, before);
	ASSERT_TRUE(qvSaveSettings(copy, fresh));
	const std::string after = qvtest::readFile(copy);
	// The copy must go, because the loop below expects a single entry in the folder.
	std::filesystem::remove(copy);
	ASSERT_NE(before, after);

	for (const FailureSeams::Kind kind : {FailureSeams::Kind::FileWrite, FailureSeams::Kind::Allocation})
	{
		uint32_t n = 1;
		// Fails the first point, then the second, and so on until a save gets through. If a save
		// passes 5 points, n from 1 to 5 must each fail and n = 6 ends the loop.
		for (;; ++n)
		{
			SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", point " << n);
			qvtest::writeFile(ini, before);
			bool saved = false;
			uint32_t passed = 0;
			{
				// The inner block ends the seam before the checks, which read files and allocate
				// memory themselves.
				const FailureSeams::Scoped seam(kind, n);
				saved = qvSaveSettings(ini, fresh);
				passed = FailureSeams::passed(kind);
			}
			EXPECT_EQ(qvtest::readFile(ini), saved ? after : before);
			EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
				<< "nothing is left beside it";
			// Fewer points than n means that the chosen failure was never reached, so this save
			// ran undisturbed.
			if (passed < n)
			{
				EXPECT_TRUE(saved) << "a save that passes every point succeeds";
				break;
			}
			EXPECT_FALSE(saved);
		}
		// Without this, a save that passes no points would end the loop at n = 1 and prove
		// nothing.
		EXPECT_GT(n, 1u) << "the save passes at least one point of each kind";
	}
}
