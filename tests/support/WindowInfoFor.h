#pragma once
// The window information the device tests hand the host: a Win32 window of
// the given size, whose handle the device passes on.

#include "common/WindowInfo.h"

#include <cstdint>

namespace testsupport
{
	inline WindowInfo windowInfoFor(void* handle, uint32_t width, uint32_t height)
	{
		WindowInfo wi;
		wi.type = WindowInfo::Type::Win32;
		wi.window_handle = handle;
		wi.surface_width = width;
		wi.surface_height = height;
		return wi;
	}
} // namespace testsupport
