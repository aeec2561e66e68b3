#pragma once
// PNG writer for GS memory readbacks, screenshots and debug dumps.

#include "GS/State/GSRegisterImages.h"

#include <string>

namespace GSPng
{
	enum Format
	{
		RGBA_PNG = 0,
		RGB_PNG = 1,
		RGB_A_PNG = 2,
		ALPHA_PNG = 3,
		R8I_PNG = 4,
		R16I_PNG = 5,
		R32I_PNG = 6,
		FORMAT_COUNT
	};

	// path's last four characters are replaced by the format's suffix.
	bool Save(Format fmt, const std::string& path, const u8* image, int w, int h, int pitch, int level, bool bgr = false);
	bool WriteRows(const std::string& name, Format fmt, const u8* image, u8* rowBuffer, int w, int h, int pitch, int level,
		bool bgr, bool first);
} // namespace GSPng
