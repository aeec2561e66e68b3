// The swap chain on a host window: buffer counts per vsync mode, the first
// presented buffer, presenting a frame, resizes, vsync changes and device loss.

#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/WindowInfoFor.h"

#include <imgui.h>

#include <algorithm>

namespace
{
	using d3d12test::DeviceTest;

	class SwapChainTest : public DeviceTest
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			EmuHost::SetRenderWindowInfo(testsupport::windowInfoFor(&m_window, 640, 480));
			DXGIStandIn::TakeSwapChains();
			DXGIStandIn::TakePresents();
		}
		void TearDown() override
		{
			DeviceTest::TearDown();
			EmuHost::SetRenderWindowInfo(WindowInfo{});
		}
		// Only the address is used, as the window handed to windowInfoFor.
		int m_window = 0;
	};

	TEST_F(SwapChainTest, BufferCountFollowsTheVSyncMode)
	{
		struct Case
		{
			GSVSyncMode mode;
			UINT buffers;
		};
		for (const Case c : {Case{GSVSyncMode::Disabled, 2}, Case{GSVSyncMode::FIFO, 2}, Case{GSVSyncMode::Mailbox, 3}})
		{
			OpenFull({}, c.mode);
			// A fatal assertion inside a helper only returns from that helper, so the test has to
			// check for it before it uses m_dev.
			ASSERT_FALSE(HasFatalFailure());
			EXPECT_TRUE(m_dev->HasSurface());
			EXPECT_EQ(m_dev->GetSwapChainBufferCount(), c.buffers);
			// Creation cleared and presented buffer 0.
			EXPECT_EQ(m_dev->GetCurrentSwapChainBuffer(), 1u);
			const std::vector<DXGIStandIn::Present> presents = DXGIStandIn::TakePresents();
			ASSERT_EQ(presents.size(), 1u);
			// The present made during creation uses interval 0 in all three modes, FIFO included.
			EXPECT_EQ(presents[0].sync_interval, 0u);
			EXPECT_EQ(DXGIStandIn::TakeSwapChains().at(0).BufferCount, c.buffers);
			// The device goes before the next case opens another one, and the live count shows
			// that its swap chain objects went with it.
			m_dev->Destroy();
			m_dev.reset();
			EXPECT_EQ(D3D12StandIn::LiveObjects(), 0u);
		}
	}

	TEST_F(SwapChainTest, AFramePresentsWithTheModesIntervalAndTearing)
	{
		OpenFull({}, GSVSyncMode::FIFO);
		DXGIStandIn::TakePresents();
		// Taking the record also empties it, so the later check for an empty list proves that no
		// second swap chain was made.
		EXPECT_EQ(DXGIStandIn::TakeSwapChains().size(), 1u);
		struct Case
		{
			GSVSyncMode mode;
			UINT interval, flags;
		};
		// DXGI accepts the tearing flag only together with sync interval 0, so just the Disabled
		// case expects it.
		for (const Case c : {Case{GSVSyncMode::FIFO, 1, 0}, Case{GSVSyncMode::Disabled, 0, DXGI_PRESENT_ALLOW_TEARING}})
		{
			m_dev->SetVSyncMode(c.mode, false);
			const u32 buffer = m_dev->GetCurrentSwapChainBuffer();
			ASSERT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::OK);
			m_dev->EndPresent();
			// Both modes use two buffers, so the index alternates: 1 to 0 for the FIFO frame, then
			// 0 to 1 for the Disabled one.
			EXPECT_EQ(m_dev->GetCurrentSwapChainBuffer(), (buffer + 1) % 2);
			const std::vector<DXGIStandIn::Present> p = DXGIStandIn::TakePresents();
			ASSERT_EQ(p.size(), 1u);
			EXPECT_EQ(p[0].sync_interval, c.interval);
			EXPECT_EQ(p[0].flags, c.flags);
		}
		// Switching between the two-buffer modes kept the swap chain.
		m_dev->SetVSyncMode(GSVSyncMode::FIFO, false);
		EXPECT_TRUE(DXGIStandIn::TakeSwapChains().empty());
		// Mailbox needs three buffers instead of two, which forces a new swap chain.
		m_dev->SetVSyncMode(GSVSyncMode::Mailbox, false);
		EXPECT_EQ(DXGIStandIn::TakeSwapChains().at(0).BufferCount, 3u);

		// A skipped frame with a surface submits nothing.
		const u32 fence = m_dev->GetCurrentFenceValue();
		EXPECT_EQ(m_dev->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), fence);
	}

	TEST_F(SwapChainTest, ResizesRebuildTheBuffersOnlyForANewSize)
	{
		OpenFull();
		// The size is unchanged, so only the scale is stored.
		m_dev->ResizeWindow(640, 480, 2.0f);
		EXPECT_EQ(m_dev->GetWindowInfo().surface_scale, 2.0f);
		EXPECT_EQ(m_dev->GetSwapChainBufferCount(), 2u);
		m_dev->ResizeWindow(800, 600, 1.0f);
		EXPECT_EQ(m_dev->GetWindowWidth(), 800);
		EXPECT_EQ(m_dev->GetWindowHeight(), 600);
		ASSERT_EQ(m_dev->GetSwapChainBufferCount(), 2u);
		// Presenting after the resize shows that the rebuilt buffers can be drawn to.
		EXPECT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::OK);
		m_dev->EndPresent();

		// Without a window the surface goes; a resize then stores nothing.
		EmuHost::SetRenderWindowInfo(WindowInfo{});
		EXPECT_TRUE(m_dev->UpdateWindow());
		EXPECT_FALSE(m_dev->HasSurface());
		m_dev->ResizeWindow(320, 200, 3.0f);
		EXPECT_NE(m_dev->GetWindowInfo().surface_scale, 3.0f);
	}

	// A display-shader stretch draws into the open present pass with that shader's pipeline.
	TEST_F(SwapChainTest, DisplayStretchDrawsIntoThePresentPass)
	{
		OpenFull();
		std::unique_ptr<GSTexture> src(m_dev->CreateSurface(GSTexture::Type::Texture, 64, 64, 1, GSTexture::Format::Color));
		ASSERT_TRUE(src);
		ASSERT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::OK);
		// Emptied once the present pass is open, so a BeginRenderPass found ahead of the draw
		// would mean that the stretch had started another pass.
		D3D12StandIn::TakeExecuted();
		// The null destination selects the present target. The source rectangle is in 0 to 1
		// texture coordinates, the destination in pixels, and the final true picks the linear
		// sampler checked below.
		m_dev->DoStretchRect(src.get(), {0, 0, 1, 1}, nullptr, {0, 0, 640, 480},
			ShaderConvertSelector(static_cast<ShaderConvert>(DisplayShader::SCANLINE), 15), true);
		EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetPresentPipeline(static_cast<u32>(DisplayShader::SCANLINE)));
		EXPECT_EQ(m_dev->GetUtilitySamplerIndex(), m_dev->GetLinearSampler().index);
		// A shader byte past the display shaders draws nothing.
		m_dev->DoStretchRect(src.get(), {0, 0, 1, 1}, nullptr, {0, 0, 640, 480},
			ShaderConvertSelector(static_cast<ShaderConvert>(DisplayShader::Count), 15), false);
		m_dev->EndPresent();
		const std::vector<std::string> l = D3D12StandIn::TakeExecuted();
		const auto draw = std::find(l.begin(), l.end(), "DrawInstanced");
		ASSERT_NE(draw, l.end());
		// Two stretches were requested, so a count of one shows that the out-of-range shader was
		// dropped.
		EXPECT_EQ(std::count(l.begin(), l.end(), "DrawInstanced"), 1);
		EXPECT_EQ(std::count_if(l.begin(), draw, [](const std::string& s) { return s.rfind("BeginRenderPass", 0) == 0; }), 0)
			<< "the present pass stays the one it draws into";
		// Ownership passes to the device here; release() keeps the unique_ptr from deleting the
		// texture as well.
		m_dev->Recycle(src.release());
	}

	TEST_F(SwapChainTest, TheOverlayDrawsIntoTheBackBuffer)
	{
		OpenFull();
		ImGui::CreateContext();
		ImGuiIO& io = ImGui::GetIO();
		io.DisplaySize = ImVec2(640, 480);
		// A null name stops ImGui from reading or writing a settings file.
		io.IniFilename = nullptr;
		unsigned char* pixels;
		int w, h;
		// Called for its side effect of building the font atlas, which has to exist before
		// NewFrame; the returned pixels and size go unused.
		io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
		ImGui::NewFrame();
		ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(100, 50), 0xff00ff00);
		ImGui::GetForegroundDrawList()->AddText(ImVec2(20, 20), 0xffffffff, "overlay");
		D3D12StandIn::TakeExecuted();
		ASSERT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::OK);
		m_dev->EndPresent();
		const std::vector<std::string> l = D3D12StandIn::TakeExecuted();
		EXPECT_GE(std::count(l.begin(), l.end(), "DrawIndexedInstanced"), 1);
		// One present comes from creating the swap chain and one from this frame.
		EXPECT_EQ(DXGIStandIn::TakePresents().size(), 2u);
		// The device drops its overlay textures while the ImGui context still exists.
		m_dev->DestroyImGuiTextures();
		ImGui::DestroyContext();
	}

	TEST_F(SwapChainTest, AFailedPresentSubmissionLosesTheDevice)
	{
		OpenFull();
		ASSERT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::OK);
		// Armed between the two calls so that closing the list in EndPresent fails. EndPresent
		// returns no result, so the loss is seen at the next BeginPresent.
		D3D12StandIn::FailNext(D3D12StandIn::Fail::Close);
		m_dev->EndPresent();
		EXPECT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
		// The failed close left the list open: the stand-in accepts it again only after a reset.
		D3D12StandIn::TakeErrors();
	}
} // namespace
