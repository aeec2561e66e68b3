#pragma once
// A device opened on the stand-in for each test, with assertions counted
// instead of prompted and the stand-in's findings checked at the end.

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"
#include "tests/support/ToolSkip.h"
#include "platform/d3d12/D3D12StandIn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

namespace d3d12test
{
	inline std::vector<std::string>& Assertions()
	{
		static std::vector<std::string> a;
		return a;
	}

	class DeviceTest : public ::testing::Test
	{
	protected:
		void Open(const D3D12StandIn::Config& config = {})
		{
			D3D12StandIn::Reset();
			D3D12StandIn::SetConfig(config);
			m_dev = std::make_unique<GSDevice12>();
			// The opening steps without the window, the shaders and the pipelines.
			u32 vendor = 0;
			ASSERT_TRUE(m_dev->CreateDevice(&vendor));
			ASSERT_TRUE(m_dev->CheckFeatures(vendor));
			ASSERT_TRUE(m_dev->CreateDescriptorHeaps());
			ASSERT_TRUE(m_dev->CreateCommandLists() && m_dev->CreateTimestampQuery() && m_dev->CreatePipelineStatisticsQuery());
			ASSERT_TRUE(m_dev->CreateBuffers());
			D3D12StandIn::TakeExecuted();
		}
		// Runs every frame set once, so nothing from creation is pending or held by a list.
		void Settle()
		{
			for (u32 i = 0; i < GSDevice12::NUM_COMMAND_LISTS; i++)
				ASSERT_TRUE(m_dev->ExecuteCommandList(true));
			D3D12StandIn::TakeExecuted();
		}
		// The whole of Create, with the shader folder of the tree and one
		// cache folder for the process, so only the first device compiles.
		void OpenFull(const D3D12StandIn::Config& config = {}, GSVSyncMode vsync = GSVSyncMode::FIFO)
		{
			if (std::system("glslangValidator --version >/dev/null 2>&1") != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
			static const struct CacheDir
			{
				std::string path = (std::filesystem::temp_directory_path() / ("brontal_d3d12dev_" + std::to_string(getpid()))).string();
				CacheDir() { std::filesystem::create_directories(path); }
				~CacheDir() { std::filesystem::remove_all(path); }
			} cache;
			EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
			EmuHost::SetCacheFolder(cache.path);
			m_full = true;
			D3D12StandIn::Reset();
			D3D12StandIn::SetConfig(config);
			m_dev = std::make_unique<GSDevice12>();
			ASSERT_TRUE(m_dev->Create(vsync, false));
			D3D12StandIn::TakeExecuted();
		}
		void SetUp() override { Assertions().clear(); }
		void TearDown() override
		{
			D3D12StandIn::HoldFences(false);
			if (m_dev)
				m_dev->Destroy();
			m_dev.reset();
			EXPECT_EQ(D3D12StandIn::TakeErrors(), std::vector<std::string>{});
			D3D12StandIn::Reset();
			if (m_full)
			{
				EmuHost::SetResourcesFolder("resources");
				EmuHost::SetCacheFolder("cache");
			}
		}

		ScopedAssertionPrompt m_prompt{[](const char* text) {
			Assertions().emplace_back(text);
			return AssertionChoice::Ignore;
		}};
		std::unique_ptr<GSDevice12> m_dev;
		bool m_full = false;
	};
} // namespace d3d12test
