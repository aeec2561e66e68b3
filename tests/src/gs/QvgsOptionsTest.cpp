// The renderer options the GS thread builds: the mapping from the port's
// record, the QVGS_GS_OPTS keys, the dump window and the restart test.

#include "src/gs/QvgsBuildGSConfig.h"

#include "GS/Renderers/Common/GS.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

namespace
{
	// Checks qvgsBuildGSConfig, which maps the port's QvgsConfig to the GSOptions the renderers
	// read, and then the helpers of GSOptions itself. The mapping tests fill a config, pass
	// whether the device has the SMAA pass and, in the last test, whether it is a CPU device, and
	// compare the resulting fields. Keys in QVGS_GS_OPTS are applied over the mapped values, so
	// EnvGuard has to set the variable before the build and unset it before the next row.
	struct EnvGuard
	{
		const char* name;
		explicit EnvGuard(const char* n, const char* value)
			: name(n)
		{
			envsw::set(n, value);
		}
		~EnvGuard() { envsw::unset(name); }
	};
} // namespace

TEST(QvgsBuildGSConfig, MapsRendererUpscaleAspectAndFilters)
{
	struct Case
	{
		int32_t renderer;
		bool smaa, fxaa, smaaPass;
		int32_t upscale, aspect;
		GSRendererType type;
		bool fxaaOut;
		float multiplier;
		u8 aspectOut;
	};
	// The SMAA pass is requested through the FXAA field, so smaa with fxaa off still gives FXAA on
	// for renderer 0 when the pass exists. Renderer 1 gets none even with the pass. Upscale is
	// held to 1 to 8: 12 gives 8 and -4 gives 1. Aspects 0, 1 and 2 become 2, 3 and 0, and the
	// unknown 7 and -1 are treated like 0.
	const Case cases[] = {
		{0, true, false, true, 0, 0, GSRendererType::DX11, true, 1.0f, 2},
		// Renderer 0 on a device without the pass (Vulkan here): no FXAA in its place.
		{0, true, false, false, 0, 0, GSRendererType::DX11, false, 1.0f, 2},
		{1, true, false, true, 12, 1, GSRendererType::DX12, false, 8.0f, 3},
		{2, false, true, false, 3, 2, GSRendererType::VK, true, 3.0f, 0},
		{3, false, false, false, 1, 7, GSRendererType::SW, false, 1.0f, 2},
		// An unknown renderer runs Direct3D 11, but only setting 0 asks for its SMAA pass.
		{9, true, false, true, -4, -1, GSRendererType::DX11, false, 1.0f, 2},
	};
	for (const Case& c : cases)
	{
		QvgsConfig q;
		q.renderer = c.renderer;
		q.smaa = c.smaa;
		q.fxaa = c.fxaa;
		q.upscale = c.upscale;
		q.aspect = c.aspect;
		const GSOptions o = qvgsBuildGSConfig(q, c.smaaPass);
		EXPECT_EQ(o.Renderer, c.type) << c.renderer;
		EXPECT_EQ(o.FXAA, c.fxaaOut) << c.renderer << (c.smaaPass ? " with" : " without") << " the SMAA pass";
		EXPECT_EQ(o.UpscaleMultiplier, c.multiplier) << c.upscale;
		EXPECT_EQ(o.AspectRatio, c.aspectOut) << c.aspect;
	}
}

TEST(QvgsBuildGSConfig, ClampsAndDerivesTheRest)
{
	// Most values here lie outside their range, to show where each one ends up: anisotropy 40
	// becomes 16, interlace 12 becomes 9, offset mode -3 becomes 0 and downsample mode 9 becomes
	// 4. A negative crop becomes 0 while its neighbour 6 is kept.
	QvgsConfig q;
	q.anisotropy = 40;
	q.textureFiltering = 7;
	q.casSharpness = 130;
	q.interlace = 12;
	q.upscaleOffsetMode = -3;
	q.downsampleMode = 9;
	q.crop[1] = -5;
	q.crop[2] = 6;
	q.linearPresent = true;
	q.sharpBilinear = true;
	q.vertexShaderExpand = false;
	q.textureDump = true;
	// The basic driver flag takes precedence over a named adapter, so both are set.
	q.useBasicRenderDriver = true;
	q.adapterName = "ignored";
	const GSOptions o = qvgsBuildGSConfig(q, false);
	EXPECT_EQ(o.MaxAnisotropy, 16);
	EXPECT_EQ(o.TextureFiltering, GSTextureFiltering::Forced_But_Not_Sprite);
	EXPECT_TRUE(o.CasEnable);
	EXPECT_EQ(o.CasSharpness, 100);
	EXPECT_EQ(o.InterlaceMode, 9);
	EXPECT_EQ(o.HalfPixelOffsetMode, 0);
	EXPECT_EQ(o.DownsampleMode, 4);
	EXPECT_EQ(o.Crop[1], 0);
	EXPECT_EQ(o.Crop[2], 6);
	EXPECT_EQ(o.PresentFilter, 2);
	EXPECT_TRUE(o.DisableVertexShaderExpand);
	// One textureDump flag of the port turns on four separate dump options.
	for (bool b : {o.DumpTextures, o.DumpTextureMips, o.DumpNonPaletteTextures, o.DumpIndexedTextures})
		EXPECT_TRUE(b);
	EXPECT_EQ(o.Adapter, "Microsoft Basic Render Driver");
	// Unlike a default-constructed record.
	EXPECT_EQ(o.ClearedOptions[0], 0);
	EXPECT_EQ(o.ClearedOptions[1], 0);
	const GSOptions d;
	EXPECT_EQ(d.ClearedOptions[0], 1);
	EXPECT_EQ(d.ClearedOptions[1], 3);
	// The port's defaults reach the fields the renderers read; native scaling
	// has no setting of the port and keeps the record's default.
	const GSOptions p = qvgsBuildGSConfig(QvgsConfig{}, false);
	EXPECT_EQ(p.HalfPixelOffsetMode, 4);
	EXPECT_EQ(p.DownsampleMode, 2);
	EXPECT_EQ(p.NativeScalingMode, 0);

	// sharpBilinear is still true from above, so the 0 shows that it has no effect without
	// linearPresent; with both on the filter was 2.
	q.linearPresent = false;
	EXPECT_EQ(qvgsBuildGSConfig(q, false).PresentFilter, 0);
}

TEST(QvgsBuildGSConfig, OptionKeysWinOverTheMapping)
{
	struct Case
	{
		const char* value;
		bool skipDuplicates, alignSprite, vsExpandOff;
	};
	// Keys are matched exactly: in the second row the wrong letter case and the space after the
	// comma make both entries miss, so the mapped values stay. An entry without "=" and empty
	// entries are skipped, a repeated key takes its last value, and "7x" counts as on.
	const Case cases[] = {
		{"SkipDuplicateFrames=0,UserHacks_AlignSpriteX=1", false, true, false},
		{"skipduplicateframes=0, UserHacks_AlignSpriteX=1", true, false, false},
		{"SkipDuplicateFrames,UserHacks_AlignSpriteX=1,,", true, true, false},
		{"DisableVertexShaderExpand=1,DisableVertexShaderExpand=0", true, false, false},
		{"DisableVertexShaderExpand=7x", true, false, true},
	};
	for (const Case& c : cases)
	{
		EnvGuard env("QVGS_GS_OPTS", c.value);
		const GSOptions o = qvgsBuildGSConfig(QvgsConfig(), false);
		EXPECT_EQ(o.SkipDuplicateFrames, c.skipDuplicates) << c.value;
		EXPECT_EQ(o.UserHacks_AlignSpriteX, c.alignSprite) << c.value;
		EXPECT_EQ(o.DisableVertexShaderExpand, c.vsExpandOff) << c.value;
	}
}

TEST(GSOptions, DumpWindowAndIntervals)
{
	GSOptions o;
	EXPECT_FALSE(o.ShouldDump(0, 0));
	o.DumpEnable = true;
	EXPECT_TRUE(o.ShouldDump(0, 0));
	// The default window is 5000 draws from draw 0, so 4999 is the last one inside; the second
	// argument is the frame, which has no upper limit at this point. A count of -1 removes the
	// draw limit.
	EXPECT_TRUE(o.ShouldDump(4999, 123456));
	EXPECT_FALSE(o.ShouldDump(5000, 0));
	o.DumpDrawCount = -1;
	EXPECT_TRUE(o.ShouldDump(5000, 0));
	// Settings add up from here on. Intervals count from the start, not from zero: with start 10
	// and interval 3, draw 13 is 3 past the start and dumps, while 14 is 4 past it and does not.
	o.DumpDrawStart = 10;
	o.DumpDrawInterval = 3;
	EXPECT_FALSE(o.ShouldDump(9, 0));
	EXPECT_TRUE(o.ShouldDump(13, 0));
	EXPECT_FALSE(o.ShouldDump(14, 0));
	// Draw and frame must both pass. Start 2 with count 4 covers frames 2 to 5, and interval 2
	// leaves 2 and 4, so 5 fails on the interval and 6 on the count. Draw 10 passes its own test
	// throughout.
	o.DumpFrameStart = 2;
	o.DumpFrameCount = 4;
	o.DumpFrameInterval = 2;
	EXPECT_FALSE(o.ShouldDump(10, 1));
	EXPECT_TRUE(o.ShouldDump(10, 4));
	EXPECT_FALSE(o.ShouldDump(10, 5));
	EXPECT_FALSE(o.ShouldDump(10, 6));
}

TEST(GSOptions, RestartPairs)
{
	struct Case
	{
		const char* what;
		void (*change)(GSOptions&);
		bool equal;
	};
	// Each row changes one field of an otherwise default record. A row marked true is a change
	// that needs no restart; a new field that does need one belongs in RestartOptionsEqual and
	// here as false.
	const Case cases[] = {
		{"upscale", [](GSOptions& o) { o.UpscaleMultiplier = 4.0f; }, true},
		{"filtering", [](GSOptions& o) { o.TextureFiltering = GSTextureFiltering::Nearest; }, true},
		{"adapter", [](GSOptions& o) { o.Adapter = "other"; }, false},
		{"renderer", [](GSOptions& o) { o.Renderer = GSRendererType::VK; }, false},
		{"debug device", [](GSOptions& o) { o.UseDebugDevice = true; }, false},
		{"restart option", [](GSOptions& o) { o.RestartOption = true; }, false},
		{"device selector", [](GSOptions& o) { o.DeviceSelector = 0; }, false},
		{"device option", [](GSOptions& o) { o.DeviceOptionBit = true; }, false},
		{"swap chain", [](GSOptions& o) { o.SwapChainOption = 1; }, false},
	};
	for (const Case& c : cases)
	{
		GSOptions a, b;
		c.change(b);
		EXPECT_EQ(a.RestartOptionsEqual(b), c.equal) << c.what;
	}
}

TEST(GSOptions, NamesAndOptionalBools)
{
	EXPECT_STREQ(RendererTypeName(static_cast<GSRendererType>(0)), "");
	EXPECT_STREQ(RendererTypeName(GSRendererType::VK), "Vulkan");
	// -1 means "not set" and gives no value, which differs from a stored false; a nonzero number
	// such as 5 gives true.
	EXPECT_FALSE(MakeOptionalBool(-1).has_value());
	EXPECT_EQ(MakeOptionalBool(0), std::optional<bool>(false));
	EXPECT_EQ(MakeOptionalBool(5), std::optional<bool>(true));
}

// A CPU device draws the values the program picked at their cheapest; what
// the user chose stays, and a GPU device keeps everything.
TEST(QvgsBuildGSConfig, CpuDeviceDropsOnlyTheProgramsOwnPicks)
{
	struct Case
	{
		bool cpu, byDefault;
		float multiplier;
		bool fxaa, cas;
		u8 linearPresent;
	};
	// Values drop only when the device is a CPU and they were the program's picks: upscale 3
	// becomes 1, the SMAA request and sharpening go off, and the present filter falls from sharp
	// bilinear, 2, to 1. The last column holds the expected PresentFilter, not a flag.
	const Case cases[] = {
		{false, false, 3.0f, true, true, 2},
		{false, true, 3.0f, true, true, 2},
		{true, false, 3.0f, true, true, 2},
		{true, true, 1.0f, false, false, 1},
	};
	for (const Case& c : cases)
	{
		QvgsConfig q;
		q.renderer = 0;
		q.upscale = 3;
		q.smaa = true;
		q.casSharpness = 30;
		q.sharpBilinear = true;
		q.upscaleByDefault = q.smaaByDefault = q.sharpenByDefault = q.sharpBilinearByDefault = c.byDefault;
		const GSOptions o = qvgsBuildGSConfig(q, true, c.cpu);
		EXPECT_EQ(o.UpscaleMultiplier, c.multiplier) << c.cpu << c.byDefault;
		EXPECT_EQ(o.FXAA, c.fxaa) << c.cpu << c.byDefault;
		EXPECT_EQ(o.CasEnable, c.cas) << c.cpu << c.byDefault;
		EXPECT_EQ(o.PresentFilter, c.linearPresent) << c.cpu << c.byDefault;
	}
}
