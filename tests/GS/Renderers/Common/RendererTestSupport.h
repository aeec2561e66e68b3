#pragma once
// Shared set-up of the renderer tests: a fake device made current, the
// options reset, the log captured, assertions answered with Ignore.

#include "FakeDevice.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace fakegs
{
	inline std::mutex& LogMutex()
	{
		static std::mutex m;
		return m;
	}
	inline std::vector<std::string>& LogLines()
	{
		static std::vector<std::string> lines;
		return lines;
	}
	inline std::vector<std::string>& Assertions()
	{
		static std::vector<std::string> a;
		return a;
	}
	inline bool Logged(const std::string& needle)
	{
		std::lock_guard lock(LogMutex());
		for (const std::string& l : LogLines())
			if (l.find(needle) != std::string::npos)
				return true;
		return false;
	}

	inline bool Asserted(const std::string& needle)
	{
		for (const std::string& a : Assertions())
			if (a.find(needle) != std::string::npos)
				return true;
		return false;
	}

	// Default options, an empty log captured from here on, and assertions
	// answered with Ignore and kept.
	inline void ResetOptionsAndCapture()
	{
		GSConfig = GSOptions();
		{
			std::lock_guard lock(LogMutex());
			LogLines().clear();
		}
		Assertions().clear();
		Log::SetHostCallback(LOGLEVEL_DEV, [](LogLevel, ConsoleColour, std::string_view line) {
			std::lock_guard lock(LogMutex());
			LogLines().emplace_back(line);
		});
		SetAssertionPrompt([](const char* text) {
			Assertions().emplace_back(text);
			return AssertionChoice::Ignore;
		});
	}

	class DeviceTest : public ::testing::Test
	{
	protected:
		FakeDevice* dev = nullptr;

		void SetUp() override
		{
			ResetOptionsAndCapture();
			g_gs_device = std::make_unique<FakeDevice>();
			dev = static_cast<FakeDevice*>(g_gs_device.get());
			dev->SetWindowSize(640, 480);
		}

		void TearDown() override
		{
			g_gs_renderer.reset();
			if (g_gs_device)
				g_gs_device->Destroy();
			g_gs_device.reset();
			SetAssertionPrompt(nullptr);
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
			GSConfig = GSOptions();
		}
	};
} // namespace fakegs
