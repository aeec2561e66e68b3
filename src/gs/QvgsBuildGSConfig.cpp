// From the port's settings record to the renderer's options, with the
// QVGS_GS_OPTS switches on top.

#include "src/gs/QvgsBuildGSConfig.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace
{
	// Translates a QvgsConfig into the GSOptions the renderer takes. qvgsBuildGSConfig works on a
	// copy of the record: it first drops the unchosen extras for a CPU device, then maps
	// enumerations through the tables and clamps numbers to their ranges, and last applies the
	// QVGS_GS_OPTS list. That order lets the list override what the record said. The tables are
	// searched row by row, and a value without a row keeps the fallback assigned just before the
	// search.
	struct RendererMapping
	{
		int32_t setting;
		GSRendererType type;
	};
	constexpr RendererMapping s_renderers[] = {
		{0, GSRendererType::DX11},
		{1, GSRendererType::DX12},
		{2, GSRendererType::VK},
		{3, GSRendererType::SW},
	};

	struct AspectMapping
	{
		int32_t setting;
		u8 aspect;
	};
	constexpr AspectMapping s_aspects[] = {{0, 2}, {1, 3}, {2, 0}};

	// A row ties a name accepted in QVGS_GS_OPTS to the bool it sets through a member pointer, so
	// a further bool option needs only a row in the table.
	struct OptionKey
	{
		std::string_view name;
		bool GSOptions::*member;
	};
	constexpr OptionKey s_optionKeys[] = {
		{"DisableVertexShaderExpand", &GSOptions::DisableVertexShaderExpand},
		{"DisableFramebufferFetch", &GSOptions::DisableFramebufferFetch},
		{"UserHacks_DisablePartialInvalidation", &GSOptions::UserHacks_DisablePartialInvalidation},
		{"UserHacks_DisableSafeFeatures", &GSOptions::UserHacks_DisableSafeFeatures},
		{"UserHacks_DisableRenderFixes", &GSOptions::UserHacks_DisableRenderFixes},
		{"UserHacks_DisableDepthSupport", &GSOptions::UserHacks_DisableDepthSupport},
		{"UserHacks_NativePaletteDraw", &GSOptions::UserHacks_NativePaletteDraw},
		{"UserHacks_EstimateTextureRegion", &GSOptions::UserHacks_EstimateTextureRegion},
		{"UserHacks_AlignSpriteX", &GSOptions::UserHacks_AlignSpriteX},
		{"UserHacks_MergePPSprite", &GSOptions::UserHacks_MergePPSprite},
		{"UserHacks_DrawBuffering", &GSOptions::UserHacks_DrawBuffering},
		{"UserHacks_CPUFBConversion", &GSOptions::UserHacks_CPUFBConversion},
		{"PCRTCAntiBlur", &GSOptions::PCRTCAntiBlur},
		{"DisableInterlaceOffset", &GSOptions::DisableInterlaceOffset},
		{"SkipDuplicateFrames", &GSOptions::SkipDuplicateFrames},
		{"UserHacks_ReadTCOnClose", &GSOptions::UserHacks_ReadTCOnClose},
	};

	// Reads a list such as PCRTCAntiBlur=0,SkipDuplicateFrames=1. Names must match exactly, spaces
	// included; unknown names and pieces without an equals sign are passed over, and a repeated
	// name keeps its last value.
	void applyOptionSwitches(GSOptions& o, std::string_view text)
	{
		while (!text.empty())
		{
			const size_t comma = text.find(',');
			const std::string_view piece = text.substr(0, comma);
			text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
			const size_t eq = piece.find('=');
			if (eq == std::string_view::npos)
				continue;
			const std::string_view key = piece.substr(0, eq);
			// atoi needs a terminated string, which a view into the list is not. Text that is no
			// number reads as 0 and turns the option off.
			const std::string number(piece.substr(eq + 1));
			const bool on = std::atoi(number.c_str()) != 0;
			for (const OptionKey& k : s_optionKeys)
				if (k.name == key)
					o.*k.member = on;
		}
	}
} // namespace

GSOptions qvgsBuildGSConfig(const QvgsConfig& config, bool smaaPass, bool cpuDevice)
{
	QvgsConfig c = config;
	// Each value gives way only if its flag says nobody chose it, so an upscale of 3 set by the
	// user stays 3 even on a CPU device.
	if (cpuDevice)
	{
		if (c.upscaleByDefault)
			c.upscale = 1;
		if (c.smaaByDefault)
			c.smaa = false;
		if (c.sharpenByDefault)
			c.casSharpness = 0;
		if (c.sharpBilinearByDefault)
			c.sharpBilinear = false;
	}
	GSOptions o;
	o.Renderer = GSRendererType::DX11;
	for (const RendererMapping& m : s_renderers)
		if (m.setting == c.renderer)
			o.Renderer = m.type;

	// The record may carry a stored upscale that was never bounded, so the limit is enforced here.
	o.UpscaleMultiplier = static_cast<float>(std::clamp(c.upscale, 1, 8));
	o.TextureFiltering = static_cast<GSTextureFiltering>(std::clamp(c.textureFiltering, 0, 3));
	o.MaxAnisotropy = static_cast<u8>(std::clamp(c.anisotropy, 0, 16));
	// SMAA is drawn in the FXAA pass of the device a Direct3D 11 choice
	// opens, so it needs that pass; without it FXAA would only blur.
	o.FXAA = c.fxaa || (c.smaa && c.renderer == 0 && smaaPass);
	o.LoadTextureReplacements = c.textureReplacement;
	o.DumpTextures = o.DumpTextureMips = o.DumpNonPaletteTextures = o.DumpIndexedTextures = c.textureDump;
	o.DumpReplaceableTextures = c.textureDump;
	o.DeviceOptionBit = c.deviceOption;

	o.AspectRatio = 2;
	for (const AspectMapping& m : s_aspects)
		if (m.setting == c.aspect)
			o.AspectRatio = m.aspect;

	o.VSyncEnable = c.vsync;
	// sharpBilinear counts only while linearPresent is on; without that the filter is 0 whatever
	// it says.
	o.PresentFilter = !c.linearPresent ? 0 : c.sharpBilinear ? 2 : 1;
	// Zero or less turns sharpening off, and the mode follows from the same test.
	o.CasEnable = c.casSharpness > 0;
	o.CASMode = o.CasEnable ? 1 : 0;
	o.CasSharpness = static_cast<u8>(std::clamp(c.casSharpness, 0, 100));
	o.HalfPixelOffsetMode = static_cast<u8>(std::clamp(c.upscaleOffsetMode, 0, 5));
	o.DownsampleMode = static_cast<u8>(std::clamp(c.downsampleMode, 0, 4));
	o.DisableVertexShaderExpand = !c.vertexShaderExpand;
	o.PCRTCAntiBlur = c.pcrtcAntiBlur;
	o.InterlaceMode = static_cast<u8>(std::clamp(c.interlace, 0, 9));
	for (int i = 0; i < 4; i++)
		o.Crop[i] = std::max(c.crop[i], 0);
	o.Adapter = c.useBasicRenderDriver ? "Microsoft Basic Render Driver" : c.adapterName;
	o.DisableShaderCache = c.disableShaderCache;
	o.UseDebugDevice = c.debugShaders;

	// Stays after the assignments above, because the list can name options they also set, such as
	// DisableVertexShaderExpand and PCRTCAntiBlur.
	if (auto opts = envsw::value("QVGS_GS_OPTS"))
		applyOptionSwitches(o, *opts);

	o.ClearedOptions[0] = 0;
	o.ClearedOptions[1] = 0;
	return o;
}
