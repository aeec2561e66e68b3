// The renderer settings from the settings file and the environment.

#include "src/gs/QvGsBridge.h"
#include "src/gs/QvgsSmaa.h"

#include "src/QvSettings.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

// Checks what qvBuildRendererSettings makes of a QvSettings record, a window's height and width,
// and the QV_ environment switches. A test fills the record, sets switches through EnvGuard,
// builds a QvgsConfig and compares its fields; the last one loads the record from a file with
// qvLoadSettings. Two values live outside the config: the wide aspect set here, which automatic
// upscaling depends on and which must be set before the build, and the SMAA threshold, which the
// build itself writes.
void qvSetWideAspectFromWindow(int aspectSetting, int width, int height);

namespace
{
	class EnvGuard
	{
	public:
		EnvGuard(const char* name, const char* value)
			: m_name(name)
		{
			// A null value leaves the variable as it is, so a table row can say "no switch". The
			// destructor unsets the name in both cases and restores no earlier value.
			if (value)
				envsw::set(name, value);
		}
		~EnvGuard() { envsw::unset(m_name); }

	private:
		const char* m_name;
	};
} // namespace

TEST(QvRendererSettings, AutomaticUpscale)
{
	struct Case
	{
		int32_t upscale;
		int height, width;
		bool wide;
		int32_t want;
	};
	// Height comes before width here and in qvBuildRendererSettings, but after it in
	// qvSetWideAspectFromWindow. At height 1080, setting 0 gives 3, or 5 when a 3440-wide window
	// counts as wide; -1 gives 3 in that same wide window. A fixed 12 passes through, as the limit
	// is applied later by the mapping to GSOptions.
	const Case cases[] = {
		{0, 1080, 1920, false, 3},
		{0, 400, 640, false, 1},
		{0, 4000, 9000, false, 8},
		{0, 1080, 3440, true, 5},
		{0, 448, 8000, true, 6},
		{12, 1080, 1920, false, 12},
		{-1, 1080, 3440, true, 3},
	};
	for (const Case& c : cases)
	{
		qvSetWideAspectFromWindow(c.wide ? QvAspectAuto : QvAspect16x9, c.width, c.height);
		QvSettings s;
		s.upscale = c.upscale;
		EXPECT_EQ(qvBuildRendererSettings(s, c.height, c.width).upscale, c.want) << c.upscale << " " << c.height;
	}
	// The last row left the wide aspect on, and it would otherwise carry over into later builds in
	// this process.
	qvSetWideAspectFromWindow(QvAspect16x9, 1920, 1080);
	EnvGuard env("QV_UPSCALE", "20");
	EXPECT_EQ(qvBuildRendererSettings(QvSettings(), 1080, 1920).upscale, 8);
}

TEST(QvRendererSettings, RendererChoice)
{
	struct Case
	{
		int32_t setting;
		const char* env;
		int32_t want;
		bool vsExpand;
	};
	// A switch beats the setting in either letter case. An unknown word such as "metal" gives 0
	// and does not fall back to the Vulkan setting.
	const Case cases[] = {
		{QvRendererVulkan, nullptr, 2, true},
		{7, nullptr, 0, false},
		{QvRendererD3D11, "D3D12", 1, true},
		{QvRendererD3D11, "vulkan", 2, true},
		{QvRendererVulkan, "d3d11", 0, false},
		{QvRendererVulkan, "metal", 0, false},
	};
	for (const Case& c : cases)
	{
		EnvGuard env("QV_RENDERER", c.env);
		QvSettings s;
		s.renderer = c.setting;
		const QvgsConfig q = qvBuildRendererSettings(s, 720, 1280);
		EXPECT_EQ(q.renderer, c.want) << (c.env ? c.env : "-");
		EXPECT_EQ(q.vertexShaderExpand, c.vsExpand) << (c.env ? c.env : "-");
	}
}

TEST(QvRendererSettings, QueueDepthInterlaceCropAspect)
{
	const QvgsConfig plain = qvBuildRendererSettings(QvSettings(), 720, 1280);
	EXPECT_EQ(plain.gsQueueDepth, 1);
	EXPECT_EQ(plain.interlace, 1);
	EXPECT_EQ(plain.crop[0], 4);
	EXPECT_EQ(plain.crop[1], 3);
	EXPECT_EQ(plain.crop[2], 4);
	EXPECT_EQ(plain.crop[3], 4);
	EXPECT_TRUE(plain.adapterName.empty());

	for (auto [value, depth] : {std::pair{"0", 1}, {"20", 8}, {"3", 3}, {"x", 1}})
	{
		EnvGuard env("QV_GS_QUEUE", value);
		EXPECT_EQ(qvBuildRendererSettings(QvSettings(), 720, 1280).gsQueueDepth, depth) << value;
	}
	{
		// A short list replaces the leading entries and the rest keep their defaults, so 4,3,4,4
		// becomes 1,2,4,4.
		EnvGuard env("QV_CROP", "1,2");
		const QvgsConfig q = qvBuildRendererSettings(QvSettings(), 720, 1280);
		EXPECT_EQ(q.crop[0], 1);
		EXPECT_EQ(q.crop[1], 2);
		EXPECT_EQ(q.crop[2], 4);
	}
	const struct
	{
		int32_t setting, aspect;
	} aspects[] = {{QvAspect4x3, 0}, {QvAspectStretch, 2}, {QvAspect16x9, 1}, {QvAspectAuto, 1}, {QvAspect21x9, 1},
		{QvAspect32x9, 1}, {9, 0}};
	for (const auto& a : aspects)
	{
		QvSettings s;
		s.aspect = a.setting;
		EXPECT_EQ(qvBuildRendererSettings(s, 720, 1280).aspect, a.aspect) << a.setting;
	}
}

TEST(QvRendererSettings, SwitchesOverrideTheFile)
{
	QvSettings s;
	s.vsync = true;
	s.fxaa = false;
	s.smaa = true;
	s.sharpen = 30;
	EnvGuard vsync("QV_VSYNC", "0");
	EnvGuard fxaa("QV_FXAA", "1");
	EnvGuard smaa("QV_SMAA", "0");
	EnvGuard sharpen("QV_SHARPEN", "250");
	EnvGuard interlace("QV_INTERLACE", "-2");
	const QvgsConfig q = qvBuildRendererSettings(s, 720, 1280);
	EXPECT_FALSE(q.vsync);
	EXPECT_TRUE(q.fxaa);
	EXPECT_FALSE(q.smaa);
	EXPECT_EQ(q.casSharpness, 100);
	EXPECT_EQ(q.interlace, 0);
}

TEST(QvRendererSettings, SmaaThresholdIsClamped)
{
	const struct
	{
		float in, out;
	} cases[] = {{0.01f, 0.02f}, {0.7f, 0.5f}, {0.2f, 0.2f}};
	for (const auto& c : cases)
	{
		qvgsSetSmaaThreshold(c.in);
		EXPECT_FLOAT_EQ(qvgsSmaaThreshold(), c.out);
	}
	QvSettings s;
	s.smaaThreshold = 0.3f;
	EnvGuard env("QV_SMAA_THRESHOLD", "0.05");
	// Called for its side effect: the build stores the threshold for the SMAA pass, and the
	// switch's 0.05 wins over the record's 0.3.
	qvBuildRendererSettings(s, 720, 1280);
	EXPECT_FLOAT_EQ(qvgsSmaaThreshold(), 0.05f);
}

// Upscale, SMAA and sharpening are the program's picks unless the settings
// file names them or a switch sets them: only those picks give way on a CPU device.
TEST(QvRendererSettings, ThePicksOfTheProgramAreToldFromTheUsers)
{
	struct Case
	{
		const char* file;
		const char* upscaleSwitch;
		const char* smaaSwitch;
		bool upscaleByDefault, smaaByDefault, sharpenByDefault, sharpBilinearByDefault;
	};
	// Naming a key is not always a choice: Upscale=0 still asks for the automatic value, so it
	// stays the program's pick, and SmaaThreshold alone does not mark SMAA as chosen.
	const Case cases[] = {
		{"", nullptr, nullptr, true, true, true, true},
		{"[Graphics]\nUpscale=0\nSMAA=1\n", nullptr, nullptr, true, false, true, true},
		{"[Graphics]\nUpscale=2\nSharpen=30\nSmaaThreshold=0.2\nSharpScaling=1\n", nullptr, nullptr, false, true, false, false},
		// Sharpen 0 in a file older than SmaaThreshold is the old default.
		{"[Graphics]\nSharpen=0\n", nullptr, nullptr, true, true, true, true},
		{"", "3", "1", false, false, true, true},
	};
	const std::filesystem::path ini =
		std::filesystem::temp_directory_path() / ("qv_picks_" + std::to_string(::getpid()) + ".ini");
	for (const Case& c : cases)
	{
		// The temporary stream truncates the last row's text and closes at the end of this
		// statement, so the file is complete before qvLoadSettings reads it.
		std::ofstream(ini) << c.file;
		EnvGuard upscale("QV_UPSCALE", c.upscaleSwitch);
		EnvGuard smaa("QV_SMAA", c.smaaSwitch);
		const QvgsConfig q = qvBuildRendererSettings(qvLoadSettings(ini), 1080, 1920);
		EXPECT_EQ(q.upscaleByDefault, c.upscaleByDefault) << c.file;
		EXPECT_EQ(q.smaaByDefault, c.smaaByDefault) << c.file;
		EXPECT_EQ(q.sharpenByDefault, c.sharpenByDefault) << c.file;
		EXPECT_EQ(q.sharpBilinearByDefault, c.sharpBilinearByDefault) << c.file;
	}
	std::filesystem::remove(ini);
}
