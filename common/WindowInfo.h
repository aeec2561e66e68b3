#pragma once
// The render window as the host describes it to a graphics device.

#include <cstdint>
#include <optional>

struct WindowInfo
{
	enum class Type : uint32_t
	{
		Surfaceless = 0,
		// The port's own render window. Here its handle is the SDL_Window*.
		Win32 = 1,
	};

	Type type = Type::Surfaceless;
	void* display_connection = nullptr;
	void* window_handle = nullptr;
	void* reserved = nullptr;
	uint32_t surface_width = 0;
	uint32_t surface_height = 0;
	float surface_scale = 1.0f;
	float surface_refresh_rate = 0.0f;
};

// The refresh rate in hertz of the display that shows the window, when the
// system reports one.
std::optional<float> GetMonitorRefreshRate(const WindowInfo& wi);
