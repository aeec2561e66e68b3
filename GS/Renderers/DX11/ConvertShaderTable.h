#pragma once
// The conversion pixel shaders of the Direct3D 11 device: one per variant a
// StretchRect selector can ask for, with the macros each is compiled with.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/DX11/ShaderMacroList.h"

#include <cstdint>

namespace ConvertShaderTable
{
	struct Entry
	{
		ShaderConvert code;
		uint8_t mask;      // colour write mask
		bool depth_output; // selector bit 16
		bool biln;         // selector bit 17
	};

	constexpr uint32_t Count = 73;
	constexpr uint8_t Invalid = 255;

	const Entry& Get(uint32_t index);
	// The shader of a selector, or Invalid.
	uint8_t IndexOf(ShaderConvertSelector sel);
	// The macros of one shader, in the order the compiler takes them.
	ShaderMacroList Macros(uint32_t index);
} // namespace ConvertShaderTable
