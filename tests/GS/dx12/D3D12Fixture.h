#pragma once
// A device opened on the stand-in for each test, with assertions counted
// instead of prompted and the stand-in's findings checked at the end.

#include "GS/Renderers/DX12/GSDevice12.h"
#include "common/Assertions.h"
#include "platform/d3d12/D3D12StandIn.h"

#include <gtest/gtest.h>

#include <memory>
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
			ASSERT_TRUE(m_dev->CreateDevice());
			D3D12StandIn::TakeExecuted();
		}
		// Runs every frame set once, so nothing from creation is pending or held by a list.
		void Settle()
		{
			for (u32 i = 0; i < GSDevice12::NUM_COMMAND_LISTS; i++)
				ASSERT_TRUE(m_dev->ExecuteCommandList(true));
			D3D12StandIn::TakeExecuted();
		}
		void SetUp() override { Assertions().clear(); }
		void TearDown() override
		{
			D3D12StandIn::HoldFences(false);
			m_dev.reset();
			EXPECT_EQ(D3D12StandIn::TakeErrors(), std::vector<std::string>{});
			D3D12StandIn::Reset();
		}

		ScopedAssertionPrompt m_prompt{[](const char* text) {
			Assertions().emplace_back(text);
			return AssertionChoice::Ignore;
		}};
		std::unique_ptr<GSDevice12> m_dev;
	};
} // namespace d3d12test
