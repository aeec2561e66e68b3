// Opening and closing the whole device on the stand-in: the feature record
// and probes, the cached draw state Create leaves, presenting without a
// surface, device loss, and the failures Create reports.

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/LogSink.h"

namespace
{
	using d3d12test::DeviceTest;

	// Adds nothing to the fixture; it gives these tests a suite name apart from the tests that use
	// DeviceTest directly.
	class CreateTest : public DeviceTest
	{
	};

	TEST_F(CreateTest, OpensWithoutASurfaceAndLeavesTheNullTextureBound)
	{
		OpenFull();
		// A fatal failure inside OpenFull only returns from that function. Without this check the
		// test would go on with a device that may not have opened.
		ASSERT_FALSE(HasFatalFailure());
		EXPECT_EQ(m_dev->GetRenderAPI(), GSRenderAPI::D3D12);
		EXPECT_FALSE(m_dev->HasSurface());
		EXPECT_NE(m_dev->GetName(), "Unknown");
		// Finding the prefix at position 0 is a starts-with test, which leaves the adapter's own
		// id digits out of the comparison.
		EXPECT_EQ(m_dev->GetDriverInfo().rfind("D3D_FEATURE_LEVEL_11_0\nVID: 0x", 0), 0u) << m_dev->GetDriverInfo();

		const GSDevice::FeatureSupport& f = m_dev->Features();
		// The position in this list is the number a failure prints, counted from 0: feature 2 is
		// primitive_id.
		const std::pair<bool, bool> bits[] = {{f.broken_point_sampler, false}, {f.vs_expand, true}, {f.primitive_id, true},
			{f.multidraw_fb_copy, false}, {f.provoking_vertex_last, false}, {f.point_expand, false}, {f.line_expand, false},
			{f.prefer_new_textures, true}, {f.dxt_textures, true}, {f.bptc_textures, true}, {f.framebuffer_fetch, false},
			{f.stencil_buffer, true}, {f.cas_sharpening, true}, {f.test_and_sample_depth, true}, {f.depth_feedback, false},
			{f.rov, true}};
		for (size_t i = 0; i < std::size(bits); i++)
			EXPECT_EQ(bits[i].first, bits[i].second) << "feature " << i;
		EXPECT_EQ(m_dev->GetMaxTextureSize(), 16384);

		GSTexture12* null = m_dev->GetNullTexture();
		ASSERT_NE(null, nullptr);
		EXPECT_EQ(null->GetResourceState(), GSTexture12::ResourceState::PixelShaderResource);
		for (u32 i = 0; i < 5; i++)
			EXPECT_EQ(m_dev->GetBoundTexture(i), null->GetSRVDescriptor());
		for (u32 i = 0; i < 2; i++)
			EXPECT_EQ(m_dev->GetBoundStorage(i), null->GetUAVDescriptor());
		EXPECT_EQ(m_dev->GetStencilRef(), 1);
		// Everything is marked dirty, so nothing is taken as already set when the first draw
		// comes.
		EXPECT_EQ(m_dev->GetDirtyFlags(), GSDevice12::DIRTY_FLAG_ALL);

		// Without a surface a present submits the recorded work and skips the frame.
		const u32 fence = m_dev->GetCurrentFenceValue();
		EXPECT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);
		// One step of the fence value means exactly one submission.
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), fence + 1);
		// The null texture belongs to the device, so the pointer above must not be used from here
		// on. The count of live objects is read only after the device has let go of everything.
		m_dev->Destroy();
		m_dev.reset();
		EXPECT_EQ(D3D12StandIn::LiveObjects(), 0u);
	}

	TEST_F(CreateTest, ProbesFollowTheDriver)
	{
		struct Case
		{
			const char* what;
			D3D12StandIn::Config config;
			u32 shader_model;
			// dxt is the expected value for both dxt_textures and bptc_textures, since the two
			// follow the same block-format setting.
			bool dxt, rov;
		};
		const Case cases[] = {
			{"everything", {}, 0x65, true, true},
			{"model 6.2", {.shader_model = 0x62}, 0x62, true, true},
			{"every model query refused", {.shader_model = 0}, 0x51, true, true},
			{"no block formats", {.bc_formats = false}, 0x65, false, true},
			{"no ordered views", {.rasterizer_ordered_views = false}, 0x65, true, false},
			{"enhanced barriers, discrete", {.unified_memory = false, .enhanced_barriers = true}, 0x65, true, true},
		};
		for (const Case& c : cases)
		{
			Open(c.config);
			ASSERT_FALSE(HasFatalFailure()) << c.what;
			EXPECT_EQ(m_dev->GetShaderModel(), c.shader_model) << c.what;
			EXPECT_EQ(m_dev->Features().dxt_textures, c.dxt) << c.what;
			EXPECT_EQ(m_dev->Features().bptc_textures, c.dxt) << c.what;
			EXPECT_EQ(m_dev->Features().rov, c.rov) << c.what;
			EXPECT_EQ(m_dev->UseEnhancedBarriers(), c.config.enhanced_barriers) << c.what;
			EXPECT_EQ(m_dev->IsUnifiedMemory(), c.config.unified_memory) << c.what;
			// The device is closed inside the loop so that the next case opens a new one with its
			// own config.
			m_dev->Destroy();
			m_dev.reset();
			// Taking the errors also empties the list, so an error is charged to the case that
			// caused it.
			EXPECT_EQ(D3D12StandIn::TakeErrors(), std::vector<std::string>{}) << c.what;
		}
	}

	TEST_F(CreateTest, ASwitchedOffExpansionLeavesVertexExpansionOut)
	{
		// The option only has to be on while the device opens, where the feature is settled. It
		// goes back before the check, so a failed check cannot leave it set for later tests.
		GSConfig.DisableVertexShaderExpand = true;
		Open();
		GSConfig.DisableVertexShaderExpand = false;
		EXPECT_FALSE(m_dev->Features().vs_expand);
	}

	TEST_F(CreateTest, AFailedSubmissionLosesTheDevice)
	{
		Open();
		// Makes the next queue signal fail. ExecuteCommandList signals its fence after submitting,
		// so the failure lands there.
		D3D12StandIn::FailNext(D3D12StandIn::Fail::Signal);
		m_dev->ExecuteCommandList(false);
		EXPECT_TRUE(m_dev->IsDeviceLost());
		EXPECT_EQ(m_dev->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
		EXPECT_EQ(m_dev->BeginPresent(true), GSDevice::PresentResult::DeviceLost);
	}

	TEST_F(CreateTest, AMissingTFXSourceIsReported)
	{
		const std::string empty = (std::filesystem::temp_directory_path() / ("brontal_d3d12none_" + std::to_string(getpid()))).string();
		std::filesystem::create_directories(empty);
		EmuHost::SetResourcesFolder(empty);
		// Drops errors reported earlier, so the text searched below comes from this Create.
		EmuHost::TakeReportedErrors();
		{
			testsupport::LogSink log;
			GSDevice12 dev;
			EXPECT_FALSE(dev.Create(GSVSyncMode::FIFO, false));
			// Create stopped partway, and Destroy must still release what it had made by then; the
			// zero live objects at the end check that.
			dev.Destroy();
		}
		EXPECT_NE(EmuHost::TakeReportedErrors().find("Failed to read shaders/dx11/tfx.fx."), std::string::npos);
		// The folder is a global setting, and later tests need the real shader sources again.
		EmuHost::SetResourcesFolder("resources");
		std::filesystem::remove_all(empty);
		EXPECT_EQ(D3D12StandIn::LiveObjects(), 0u);
	}
} // namespace
