// The back-buffer capture on the GS thread with the Direct3D 11 device opened
// by name over its stand-in, in a window: a present through the hook hands
// the back buffer's bytes over and still reaches the swap chain, a stopped
// capture grabs nothing, a rebuilt swap chain is hooked again, and a
// present-mode burst fills from the presents.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/src/gs/QvgsDevice11Support.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/DX11/GSDevice11.h"

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/dxgi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace
{
	constexpr UINT kW = 640, kH = 448;

	struct Grabbed
	{
		int calls = 0;
		int32_t width = 0, height = 0;
		std::vector<uint8_t> pixels;
	};
	Grabbed s_grabbed;

	void onPresent(const uint8_t* pixels, int32_t width, int32_t height)
	{
		s_grabbed.calls++;
		s_grabbed.width = width;
		s_grabbed.height = height;
		s_grabbed.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
	}

	IDXGISwapChain1* swapChain()
	{
		return g_gs_device && g_gs_device->GetRenderAPI() == GSRenderAPI::D3D11
				   ? static_cast<GSDevice11*>(g_gs_device.get())->GetSwapChain()
				   : nullptr;
	}

	// A pattern in the back buffer's own bytes, then a present through the
	// swap chain's interface, as the device makes it.
	void presentPattern(uint8_t seed)
	{
		IDXGISwapChain1* chain = swapChain();
		ASSERT_NE(chain, nullptr);
		ID3D11Texture2D* buffer = nullptr;
		ASSERT_EQ(chain->GetBuffer(0, &buffer), S_OK);
		UINT pitch = 0;
		uint8_t* bytes = D3D11StandIn::Bytes(buffer, 0, &pitch);
		ASSERT_NE(bytes, nullptr);
		for (UINT y = 0; y < kH; y++)
			for (UINT x = 0; x < kW * 4; x++)
				bytes[y * pitch + x] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
		buffer->Release();
		EXPECT_EQ(chain->Present(0, 0), S_OK);
	}

	class PresentCapture : public ::testing::Test
	{
	protected:
		static inline int s_window = 0;
		static inline GSPrivRegSet s_regs = {};

		static void SetUpTestSuite()
		{
			qvgstest::openOnDevice11(&s_window, &s_regs, kW, kH);
		}
		static void TearDownTestSuite()
		{
			qvgstest::closeOnDevice11();
		}
		void SetUp() override
		{
			s_grabbed = {};
			qvgsRunOnGsThread([] { DXGIStandIn::TakePresents(); });
		}
		void TearDown() override
		{
			qvgsRunOnGsThread([] { qvSetPresentCapture(nullptr); });
		}
	};
} // namespace

TEST_F(PresentCapture, APresentHandsOverTheBackBufferAndStillPresents)
{
	qvgsRunOnGsThread([] {
		ASSERT_NE(swapChain(), nullptr);
		ASSERT_TRUE(qvSetPresentCapture(onPresent));
		// A second install finds the hook in place.
		ASSERT_TRUE(qvSetPresentCapture(onPresent));
		presentPattern(5);
		EXPECT_EQ(DXGIStandIn::TakePresents().size(), 1u);
		ASSERT_EQ(s_grabbed.calls, 1);
		EXPECT_EQ(s_grabbed.width, static_cast<int32_t>(kW));
		EXPECT_EQ(s_grabbed.height, static_cast<int32_t>(kH));
		bool same = true;
		for (UINT y = 0; y < kH && same; y++)
			for (UINT x = 0; x < kW * 4 && same; x++)
				same = s_grabbed.pixels[(y * kW * 4) + x] == static_cast<uint8_t>(x * 7 + y * 3 + 5);
		EXPECT_TRUE(same) << "the grabbed rows are not the back buffer's";

		// Stopped: the hook stays, grabs nothing, and the present goes on.
		EXPECT_TRUE(qvSetPresentCapture(nullptr));
		presentPattern(9);
		EXPECT_EQ(s_grabbed.calls, 1);
		EXPECT_EQ(DXGIStandIn::TakePresents().size(), 1u);
	});
}

TEST_F(PresentCapture, ARebuiltSwapChainIsHookedAgain)
{
	qvgsRunOnGsThread([] {
		ASSERT_TRUE(qvSetPresentCapture(onPresent));
		const IDXGISwapChain1* before = swapChain();
		// Mailbox presents need a swap chain made for them.
		g_gs_device->SetVSyncMode(GSVSyncMode::Mailbox, false);
		ASSERT_NE(swapChain(), nullptr);
		ASSERT_TRUE(qvSetPresentCapture(onPresent));
		presentPattern(1);
		EXPECT_EQ(s_grabbed.calls, 1) << (swapChain() == before ? "the same swap chain" : "a new swap chain");
		g_gs_device->SetVSyncMode(GSVSyncMode::FIFO, false);
		ASSERT_TRUE(qvSetPresentCapture(onPresent));
		presentPattern(2);
		EXPECT_EQ(s_grabbed.calls, 2);
	});
}

TEST_F(PresentCapture, APresentModeBurstFillsFromThePresents)
{
	qvgsBurstArm(5, -1, 0);
	EXPECT_EQ(qvgsBurstPending(), 5);
	for (int i = 0; i < 5; i++)
		qvgsVsync(static_cast<uint32_t>(i & 1), true, false);
	qvgsRunOnGsThread([] {});
	std::vector<QvgsBurstFrame> frames;
	ASSERT_TRUE(qvgsBurstTake(frames));
	ASSERT_EQ(frames.size(), 5u);
	for (const QvgsBurstFrame& f : frames)
	{
		EXPECT_EQ(f.width, kW);
		EXPECT_EQ(f.height, kH);
		EXPECT_EQ(f.pixels.size(), size_t(kW) * kH * 4);
	}
	// Taken: the presents that follow are not grabbed.
	qvgsVsync(0, true, false);
	qvgsRunOnGsThread([] {});
	EXPECT_EQ(qvgsBurstPending(), 0);
	ASSERT_TRUE(qvgsBurstTake(frames));
	EXPECT_TRUE(frames.empty());
}
