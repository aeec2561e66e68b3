// The renderer options from the settings file, then the environment.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"

#include "src/QvSettings.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cmath>

// The game patches' ultrawide view aspect (0 = off).
float qvWideAspect();

namespace
{
	// Turns the stored settings into a QvgsConfig, with environment switches laid over many of
	// them. qvBuildRendererSettings fills the record from top to bottom and later steps read
	// earlier results, so the renderer has to be settled before the vertex expansion default is
	// taken from it. The SMAA threshold and the frame-rate overlay are not in the record: building
	// it passes them straight to the GS side. The by-default flags mark values nobody chose, which
	// qvgsBuildGSConfig may drop on a CPU device.
	struct AspectMapping
	{
		int32_t setting;
		int32_t aspect;
	};
	// The ultrawide shapes are drawn by the wide-aspect logic on top of 16:9.
	constexpr AspectMapping s_aspects[] = {
		{QvAspect16x9, 1}, {QvAspect4x3, 0}, {QvAspectStretch, 2}, {QvAspectAuto, 1}, {QvAspect21x9, 1}, {QvAspect32x9, 1},
	};

	// Only the environment's number is clamped. The current value comes back as it is, so a stored
	// upscale of 12 passes here and is cut to 8 in qvgsBuildGSConfig. lo must not exceed hi.
	int64_t clampedInteger(const char* name, int64_t current, int64_t lo, int64_t hi)
	{
		if (!envsw::present(name))
			return current;
		return std::clamp<int64_t>(envsw::integer(name, 0), lo, hi);
	}

	bool onOff(const char* name, bool current)
	{
		return envsw::present(name) ? envsw::integer(name, 0) != 0 : current;
	}
} // namespace

bool qvVsyncSetting(const QvSettings& s)
{
	return onOff("QV_VSYNC", s.vsync);
}

bool qvFpsOverlaySetting(const QvSettings& s)
{
	return onOff("QV_SHOW_FPS", s.showFps);
}

QvgsConfig qvBuildRendererSettings(const QvSettings& s, int height, int width)
{
	QvgsConfig c;
	// A stored value outside 0 to 2 leaves the record's default of 0.
	if (s.renderer >= 0 && s.renderer <= 2)
		c.renderer = s.renderer;
	if (envsw::present("QV_RENDERER"))
		c.renderer = envsw::isWord("QV_RENDERER", "d3d12", true) ? 1 : envsw::isWord("QV_RENDERER", "vulkan", true) ? 2 : 0;

	if (s.upscale > 0)
		c.upscale = s.upscale;
	else
	{
		// One multiple for every 448 lines, rounded up: 1080 / 448 is 2.41 and gives 3, while
		// anything below 448 gives 1.
		c.upscale = std::clamp(static_cast<int>(std::ceil(std::max(height, 448) / 448.0)), 1, 8);
		// Exactly 0 also weighs the width when an ultrawide view is on: 3440 by 1440 gives 4 from
		// the height and 5 from 3440 / 768, so 5 is used. A negative setting goes by the height
		// alone.
		if (s.upscale == 0 && qvWideAspect() > 0 && width > 0)
			c.upscale = std::max(c.upscale, std::min(static_cast<int>(std::ceil(width / 768.0)), 6));
	}
	c.upscale = static_cast<int32_t>(clampedInteger("QV_UPSCALE", c.upscale, 1, 8));

	c.textureFiltering = s.bilinear ? 2 : 0;
	c.anisotropy = s.anisotropy;
	c.fxaa = s.fxaa;
	c.smaa = s.smaa;
	qvgsSetSmaaThreshold(s.smaaThreshold);
	if (envsw::present("QV_SMAA_THRESHOLD"))
		qvgsSetSmaaThreshold(static_cast<float>(envsw::real("QV_SMAA_THRESHOLD", 0.0)));
	c.textureReplacement = s.textureReplacement;
	c.sharpBilinear = s.sharpScaling;
	c.casSharpness = s.sharpen;
	qvgsSetFpsOverlay(qvFpsOverlaySetting(s));

	c.fxaa = onOff("QV_FXAA", c.fxaa);
	c.interlace = 1;
	c.interlace = static_cast<int32_t>(clampedInteger("QV_INTERLACE", c.interlace, 0, 9));
	c.smaa = onOff("QV_SMAA", c.smaa);
	c.textureDump = onOff("QV_TEX_DUMP", c.textureDump);
	c.textureReplacement = onOff("QV_TEX_REPLACE", c.textureReplacement);
	c.sharpBilinear = onOff("QV_SHARP_SCALING", c.sharpBilinear);
	c.casSharpness = static_cast<int32_t>(clampedInteger("QV_SHARPEN", c.casSharpness, 0, 100));
	c.upscaleByDefault = s.upscale <= 0 && !envsw::present("QV_UPSCALE");
	c.smaaByDefault = !s.smaaChosen && !envsw::present("QV_SMAA");
	c.sharpenByDefault = !s.sharpenChosen && !envsw::present("QV_SHARPEN");
	c.sharpBilinearByDefault = !s.sharpScalingChosen && !envsw::present("QV_SHARP_SCALING");

	// A setting without a row leaves the aspect at 0, which is 4:3.
	for (const AspectMapping& m : s_aspects)
		if (m.setting == s.aspect)
			c.aspect = m.aspect;

	c.vsync = qvVsyncSetting(s);
	c.gsQueueDepth = static_cast<int32_t>(clampedInteger("QV_GS_QUEUE", c.gsQueueDepth, 1, 8));

	c.crop[0] = 4;
	c.crop[1] = 3;
	c.crop[2] = 4;
	c.crop[3] = 4;
	// A crop that parses only partly changes only its leading values.
	const std::vector<long> crop = envsw::integerList("QV_CROP", 4);
	for (size_t i = 0; i < crop.size(); i++)
		c.crop[i] = static_cast<int32_t>(crop[i]);

	c.vertexShaderExpand = onOff("QV_VS_EXPAND", c.renderer != 0);
	c.adapterName = qvFirstHardwareAdapterName();
	return c;
}

const std::string& qvFirstHardwareAdapterName()
{
	// No adapter list here: the Direct3D stand-in is a software adapter, and
	// software adapters never count.
	static const std::string none;
	return none;
}
