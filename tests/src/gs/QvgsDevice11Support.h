#pragma once
// The GS thread opened on the Direct3D 11 device over its stand-in, with the
// null renderer, for a test suite's stand-in window.

#include "src/gs/Qvgs.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "tests/support/WindowInfoFor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qvgstest
{
	// config brings the suite's own switches; the device and paths are set here.
	inline void openOnDevice11(int* window, GSPrivRegSet* regs, u32 w, u32 h, QvgsConfig config = {})
	{
		GSSetDeviceFactory([](GSRenderAPI) -> std::unique_ptr<GSDevice> { return std::make_unique<GSDevice11>(); });
		GSSetRendererFactory([](GSRendererType) -> std::unique_ptr<GSRenderer> { return std::make_unique<GSRendererNull>(); });
		EmuHost::SetRenderWindowInfo(testsupport::windowInfoFor(window, w, h));
		config.renderer = 0;
		config.resourcesDir = BRONTAL_SOURCE_DIR;
		config.cacheDir = std::string(BRONTAL_BINARY_DIR) + "/tests/gsdevice11_shader_cache";
		std::filesystem::create_directories(config.cacheDir);
		std::string error;
		ASSERT_TRUE(qvgsOpen(window, config, regs, &error)) << error;
	}

	inline void closeOnDevice11()
	{
		qvgsClose();
		EmuHost::SetRenderWindowInfo(WindowInfo{});
		GSSetRendererFactory(nullptr);
		GSSetDeviceFactory(nullptr);
	}
} // namespace qvgstest
