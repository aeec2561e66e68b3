// Textures on the stand-in: uploads and readbacks round trip in both barrier
// models with the state tracker clean, clears, barrier shapes, the stream
// buffer's half-size rule and deferred destruction.

#include "GS/Renderers/DX12/GSTexture12.h"

#include "GS/Util/GSPerfMon.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"

#include <chrono>
#include <random>
#include <thread>

namespace
{
	using d3d12test::DeviceTest;
	using Type = GSTexture::Type;
	using Format = GSTexture::Format;

	// Tests declared with TEST_P take the barrier model from GetParam; those declared with TEST_F
	// have no parameter, must not call GetParam, and pass false for the legacy model. That is why
	// each test opens its own device through OpenModel before calling Make, which needs m_dev.
	class TextureTest : public DeviceTest, public ::testing::WithParamInterface<bool>
	{
	protected:
		void OpenModel(bool enhanced)
		{
			D3D12StandIn::Config c;
			c.enhanced_barriers = enhanced;
			Open(c);
			// Finishes outstanding work first, so that counts such as LiveObjects start from a
			// steady baseline.
			Settle();
		}
		std::unique_ptr<GSTexture12> Make(Type type, Format format, int w, int h, int levels = 1)
		{
			// The row supplies the resource and view formats. The unordered access format is
			// passed only when the type has the Storage bit: RenderTarget | Storage gets f.uav,
			// plain RenderTarget gets DXGI_FORMAT_UNKNOWN.
			const GSTexture12::FormatRow f = GSTexture12::GetFormatRow(format, m_dev->CastsFullyTypedFormats());
			return GSTexture12::Create(type, format, w, h, levels, f.resource, f.srv, f.rtv, f.dsv,
				(static_cast<u8>(type) & static_cast<u8>(Type::Storage)) ? f.uav : DXGI_FORMAT_UNKNOWN);
		}
		// The texture's rectangle read back through a download texture.
		std::vector<u8> Read(GSTexture12& t, const GSRect& r, u32 bpp = 4)
		{
			auto dl = GSDownloadTexture12::Create(static_cast<u32>(t.GetWidth()), static_cast<u32>(t.GetHeight()), t.GetFormat());
			EXPECT_TRUE(dl);
			// The rectangle lands at the origin of the download texture wherever it came from, so
			// the mapped pointer starts at its first pixel. Flush has to come before Map, because
			// until then the copy may not have run.
			dl->CopyFromTexture(GSRect{0, 0, r.width(), r.height()}, &t, r, 0, true);
			dl->Flush();
			EXPECT_TRUE(dl->Map(GSRect{0, 0, r.width(), r.height()}));
			std::vector<u8> out;
			// Rows are gathered one by one to drop the padding. D3D12 aligns texture rows in
			// buffers to 256 bytes, so 70 RGBA8 pixels, 280 bytes, occupy 512 in the buffer; the
			// result is tightly packed.
			for (int y = 0; y < r.height(); y++)
				out.insert(out.end(), dl->GetMapPointer() + size_t(y) * dl->GetMapPitch(),
					dl->GetMapPointer() + size_t(y) * dl->GetMapPitch() + size_t(r.width()) * bpp);
			dl->Unmap();
			return out;
		}
		static size_t Count(const std::vector<std::string>& v, const char* name) { return std::count(v.begin(), v.end(), name); }
	};

	TEST_P(TextureTest, UploadsRoundTripThroughReadback)
	{
		OpenModel(GetParam());
		// A width of 70 makes rows of 280 bytes, not a multiple of 256, so a mix-up between the
		// source pitch and the buffer pitch would show.
		auto t = Make(Type::Texture, Format::Color, 70, 33);
		ASSERT_TRUE(t);
		// A fixed seed keeps the data the same on every run.
		std::mt19937 rng(3);
		std::vector<u8> px(70 * 4 * 33);
		for (u8& b : px)
			b = static_cast<u8>(rng());
		ASSERT_TRUE(t->Update(GSRect{0, 0, 70, 33}, px.data(), 70 * 4));
		// A partial upload through Map at (5, 7), 9 x 4.
		GSTexture::GSMap m;
		// Right and bottom are exclusive: 14 - 5 = 9 pixels, or 36 bytes, by 11 - 7 = 4 rows.
		const GSRect area{5, 7, 14, 11};
		ASSERT_TRUE(t->Map(m, &area));
		std::vector<u8> patch(9 * 4 * 4);
		for (u8& b : patch)
			b = static_cast<u8>(rng());
		// m.bits points at the area's corner, not the texture's, and rows are m.pitch apart, which
		// may exceed 36.
		for (int y = 0; y < 4; y++)
			std::memcpy(m.bits + y * m.pitch, patch.data() + y * 36, 36);
		t->Unmap();
		// Applies the same patch to px, which stays the expected image: 280 bytes per row,
		// starting 20 bytes in.
		for (int y = 0; y < 4; y++)
			std::memcpy(px.data() + (7 + y) * 280 + 5 * 4, patch.data() + y * 36, 36);

		EXPECT_EQ(Read(*t, GSRect{0, 0, 70, 33}), px);
		// Ten pixels by seven rows from (3, 2), so 40 bytes per row starting at byte 12 of the
		// source row. Its last two rows overlap the mapped patch, so both uploads are covered.
		const std::vector<u8> sub = Read(*t, GSRect{3, 2, 13, 9});
		for (int y = 0; y < 7; y++)
			EXPECT_EQ(0, std::memcmp(sub.data() + y * 40, px.data() + (2 + y) * 280 + 12, 40)) << y;
		// Destroyed and settled before the errors are taken, so complaints raised during
		// destruction count as well.
		t.reset();
		Settle();
		EXPECT_EQ(D3D12StandIn::TakeErrors(), std::vector<std::string>{});
	}

	TEST_P(TextureTest, ClearsUseTheStoredValuePerFormat)
	{
		OpenModel(GetParam());
		auto c = Make(Type::RenderTarget, Format::Color, 8, 8);
		auto f = Make(Type::RenderTarget, Format::Float32, 8, 8);
		ASSERT_TRUE(c && f);
		c->SetClearColor(0x80FF4000);
		c->SetState(GSTexture::State::ClearPending);
		// 0.625 is exact in binary, so the comparison at the end can be exact. For Float32 the
		// clear colour field carries the bits of the float rather than packed channels.
		const float depthish = 0.625f;
		u32 bits;
		std::memcpy(&bits, &depthish, 4);
		f->SetClearColor(bits);
		f->SetState(GSTexture::State::ClearPending);
		c->CommitClear();
		f->CommitClear();
		EXPECT_EQ(c->GetState(), GSTexture::State::Valid);
		const std::vector<u8> cb = Read(*c, GSRect{0, 0, 8, 8});
		// The lowest byte of the packed colour is red: 0x80FF4000 reads back as 00, 40, FF, 80.
		EXPECT_EQ((std::vector<u8>{cb[0], cb[1], cb[2], cb[3]}), (std::vector<u8>{0x00, 0x40, 0xFF, 0x80}));
		const std::vector<u8> fb = Read(*f, GSRect{0, 0, 8, 8});
		float red;
		std::memcpy(&red, fb.data(), 4);
		EXPECT_EQ(red, depthish);
	}

	TEST_P(TextureTest, RenderTargetUploadsCommitOrDropTheClear)
	{
		OpenModel(GetParam());
		auto t = Make(Type::RenderTarget, Format::Color, 16, 16);
		ASSERT_TRUE(t);
		t->SetClearColor(0xFF0000FF);
		std::vector<u8> px(16 * 16 * 4, 0x11);
		// Whole: no clear recorded, the pending clear is dropped.
		t->SetState(GSTexture::State::ClearPending);
		// The upload replaces every pixel, so a clear before it would be wasted work.
		ASSERT_TRUE(t->Update(GSRect{0, 0, 16, 16}, px.data(), 64));
		EXPECT_EQ(t->GetState(), GSTexture::State::Valid);
		// Submitting and taking the log here keeps this upload's commands out of the next count.
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		EXPECT_EQ(Count(D3D12StandIn::TakeExecuted(), "ClearRenderTargetView"), 0u);
		// Partial: the stored clear first, whatever the state.
		ASSERT_TRUE(t->Update(GSRect{0, 0, 4, 4}, px.data(), 64));
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		EXPECT_EQ(Count(D3D12StandIn::TakeExecuted(), "ClearRenderTargetView"), 1u);
		const std::vector<u8> out = Read(*t, GSRect{0, 0, 8, 1});
		EXPECT_EQ(out[0], 0x11);
		// Byte 16 is the fifth pixel, just right of the 4 x 4 upload. It holds the red of the
		// clear colour, whereas the first pixel holds uploaded data.
		EXPECT_EQ(out[4 * 4], 0xFF);
	}

	TEST_P(TextureTest, DepthReadStateTakesOneOrTwoBarriers)
	{
		OpenModel(GetParam());
		auto d = Make(Type::DepthStencil, Format::DepthStencil, 8, 8);
		ASSERT_TRUE(d);
		// The two models record their barriers under different names, and Count needs the exact
		// one.
		const char* name = GetParam() ? "Barrier" : "ResourceBarrier";
		d->TransitionToState(GSTexture12::ResourceState::DepthReadStencilWrite);
		d->TransitionToState(GSTexture12::ResourceState::DepthWriteStencil);
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		// One barrier for each of the two transitions: between these states only depth access
		// changes, while stencil stays writable.
		EXPECT_EQ(Count(D3D12StandIn::TakeExecuted(), name), 2u);
		d->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
		d->TransitionToState(GSTexture12::ResourceState::DepthReadStencilWrite);
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		// Coming from the shader state, depth and stencil go to different states and need a
		// barrier each, so this pair takes three.
		EXPECT_EQ(Count(D3D12StandIn::TakeExecuted(), name), 3u);
	}

	INSTANTIATE_TEST_SUITE_P(BarrierModels, TextureTest, ::testing::Values(false, true),
		[](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Enhanced" : "Legacy"; });

	TEST_F(TextureTest, CreationFlagsFollowTypeAndLevels)
	{
		OpenModel(false);
		// Three textures separate the conditions: several levels in a renderable format get the
		// flag; BC1 does not, since D3D12 cannot render to block-compressed formats; a single
		// level does not need it.
		auto mip = Make(Type::Texture, Format::Color, 32, 32, 3);
		auto bc = Make(Type::Texture, Format::BC1, 32, 32, 3);
		auto one = Make(Type::Texture, Format::Color, 32, 32, 1);
		ASSERT_TRUE(mip && bc && one);
		EXPECT_TRUE(mip->GetResource()->GetDesc().Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
		EXPECT_FALSE(bc->GetResource()->GetDesc().Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
		EXPECT_FALSE(one->GetResource()->GetDesc().Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);

		std::vector<u8> px(32 * 32 * 4);
		// Starts from a known value: writing level 1 must leave the flag alone, while writing
		// level 0 must set it, because the lower levels no longer match.
		mip->SetNeedsMipmap(false);
		ASSERT_TRUE(mip->Update(GSRect{0, 0, 16, 16}, px.data(), 64, 1));
		EXPECT_FALSE(mip->GetNeedsMipmap());
		ASSERT_TRUE(mip->Update(GSRect{0, 0, 32, 32}, px.data(), 128, 0));
		EXPECT_TRUE(mip->GetNeedsMipmap());
		// Three levels are numbered 0 to 2, so level 3 is refused.
		EXPECT_FALSE(mip->Update(GSRect{0, 0, 4, 4}, px.data(), 16, 3));

		// A feedback target on the legacy model aliases a second resource for sampling.
		auto fb = Make(Type::RenderTarget | Type::Feedback, Format::Color, 16, 16);
		ASSERT_TRUE(fb);
		EXPECT_TRUE(fb->GetFeedbackResource());
		EXPECT_TRUE(fb->GetFeedbackSRVDescriptor());
	}

	TEST_F(TextureTest, HalfTheStreamBufferGoesToUpdateButNotToMap)
	{
		OpenModel(false);
		// 4096 x 2048 RGBA8 at a 16 KiB pitch is exactly 32 MiB, half the texture stream buffer.
		auto t = Make(Type::Texture, Format::Color, 4096, 2048);
		ASSERT_TRUE(t);
		std::vector<u8> px(size_t(4096) * 4 * 2048, 0x5a);
		const u32 offset_before = m_dev->GetTextureStreamBuffer().GetCurrentOffset();
		ASSERT_TRUE(t->Update(GSRect{0, 0, 4096, 2048}, px.data(), 4096 * 4));
		// The offset moves by exactly 4096 x 4 x 2048 = 33554432 bytes, as rows of 16384 need no
		// padding. Update therefore still accepts an upload of exactly half the buffer.
		EXPECT_EQ(m_dev->GetTextureStreamBuffer().GetCurrentOffset(), offset_before + 32u * 1024 * 1024);
		GSTexture::GSMap m;
		// Without a rectangle Map covers the same 32 MiB, and it refuses at exactly half. Callers
		// must be ready for false.
		EXPECT_FALSE(t->Map(m));
		// Larger than half goes through a one-off staging buffer, leaving the ring alone.
		auto big = Make(Type::Texture, Format::Color, 4096, 2049);
		ASSERT_TRUE(big);
		// One more row brings the upload to 32 MiB plus 16 KiB; resize fills the new row with the
		// same byte.
		px.resize(size_t(4096) * 4 * 2049, 0x5a);
		const u32 before = m_dev->GetTextureStreamBuffer().GetCurrentOffset();
		ASSERT_TRUE(big->Update(GSRect{0, 0, 4096, 2049}, px.data(), 4096 * 4));
		EXPECT_EQ(m_dev->GetTextureStreamBuffer().GetCurrentOffset(), before);
		// A pixel close to the far corner shows that the staging copy reached the end of the
		// texture.
		EXPECT_EQ(Read(*big, GSRect{4000, 2040, 4001, 2041})[0], 0x5a);
	}

	TEST_F(TextureTest, FlushSubmitsOnlyForTheListBeingRecorded)
	{
		OpenModel(false);
		auto t = Make(Type::RenderTarget, Format::Color, 8, 8);
		auto dl = GSDownloadTexture12::Create(8, 8, Format::Color);
		ASSERT_TRUE(t && dl);
		// The value the list now being recorded will signal. One submission raises the current
		// value by one, and the completed value reaching this one shows that Flush also waited.
		const u32 fence = m_dev->GetCurrentFenceValue();
		dl->CopyFromTexture(GSRect{0, 0, 8, 8}, t.get(), GSRect{0, 0, 8, 8}, 0, true);
		dl->Flush();
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), fence + 1);
		EXPECT_GE(m_dev->GetCompletedFenceValue(), fence);
		// With no copy outstanding, a second Flush submits nothing.
		dl->Flush();
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), fence + 1);

		// A copy in a list already submitted is only waited for.
		dl->CopyFromTexture(GSRect{0, 0, 8, 8}, t.get(), GSRect{0, 0, 8, 8}, 0, true);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		const u32 after = m_dev->GetCurrentFenceValue();
		dl->Flush();
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), after);
		// The copy's list was submitted under the value before the current one, so that is the
		// value Flush had to wait for.
		EXPECT_GE(m_dev->GetCompletedFenceValue(), after - 1u);
	}

	// Both ways Flush waits for a readback, for the list being recorded and for
	// one already submitted, spin on the CPU exactly when the settings say so.
	TEST_F(TextureTest, FlushSpinsForReadbacksOnlyWhenTheSettingAsks)
	{
		OpenModel(false);
		auto t = Make(Type::RenderTarget, Format::Color, 8, 8);
		auto dl = GSDownloadTexture12::Create(8, 8, Format::Color);
		ASSERT_TRUE(t && dl);
		// GSConfig is shared with other tests, so the setting is put back at the end.
		const bool saved = GSConfig.HWSpinCPUForReadbacks;
		for (const bool spin : {false, true})
		{
			for (const bool submitted : {false, true})
			{
				SCOPED_TRACE(testing::Message() << "spin " << spin << ", submitted " << submitted);
				GSConfig.HWSpinCPUForReadbacks = spin;
				// With the fences held, the copy cannot complete early, so Flush is certain to
				// find something to wait for.
				D3D12StandIn::HoldFences(true);
				dl->CopyFromTexture(GSRect{0, 0, 8, 8}, t.get(), GSRect{0, 0, 8, 8}, 0, true);
				if (submitted)
				{
					ASSERT_TRUE(m_dev->ExecuteCommandList(false));
				}
				// Discards waits recorded so far, leaving only those made by Flush.
				D3D12StandIn::TakeEventWaits();
				// The GPU finishes a little later, while Flush waits.
				std::thread gpu([] {
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
					D3D12StandIn::ReleaseFences();
				});
				dl->Flush();
				// Joined before the hold is lifted, so a late release cannot reach into the next
				// round.
				gpu.join();
				D3D12StandIn::HoldFences(false);
				EXPECT_FALSE(m_dev->IsDeviceLost());
				// Spinning polls the fence and never waits on an event; otherwise there is exactly
				// one event wait, whether or not Flush had to submit.
				EXPECT_EQ(D3D12StandIn::TakeEventWaits(), spin ? 0u : 1u);
			}
		}
		GSConfig.HWSpinCPUForReadbacks = saved;
	}

	TEST_F(TextureTest, DestroyedTextureLivesUntilItsFrameCompletes)
	{
		OpenModel(false);
		const size_t baseline = D3D12StandIn::LiveObjects();
		auto t = Make(Type::RenderTarget, Format::Color, 8, 8);
		ASSERT_TRUE(t);
		// Noted before the reset, so the test can tell whether the slot is handed out again.
		const u32 rtv = t->GetWriteDescriptor().index;
		t.reset();
		EXPECT_GT(D3D12StandIn::LiveObjects(), baseline);
		// The view slot is not handed out again before the fence.
		D3D12DescriptorHandle h;
		ASSERT_TRUE(m_dev->GetRTVHeapManager().Allocate(&h));
		EXPECT_NE(h.index, rtv);
		m_dev->GetRTVHeapManager().Free(&h);
		Settle();
		EXPECT_EQ(D3D12StandIn::LiveObjects(), baseline);
		ASSERT_TRUE(m_dev->GetRTVHeapManager().Allocate(&h));
		// Once the frame has completed, the slot is free and the next allocation receives it.
		EXPECT_EQ(h.index, rtv);
	}

	TEST_F(TextureTest, TwoUnorderedAccessUsesTakeAUavBarrier)
	{
		OpenModel(false);
		auto t = Make(Type::RenderTarget | Type::Storage, Format::Color, 8, 8);
		ASSERT_TRUE(t);
		D3D12StandIn::TakeExecuted();
		t->TransitionToState(GSTexture12::ResourceState::PSUnorderedAccess);
		// Both states are the same, so no state changes, but a barrier is still needed to order
		// the two unordered accesses.
		t->TransitionSubresourceToState(m_dev->GetCommandList(), -1, GSTexture12::ResourceState::PSUnorderedAccess,
			GSTexture12::ResourceState::PSUnorderedAccess);
		// Read after the first two barriers, so the increase of one belongs to the render target
		// transition alone.
		const double barriers = g_perfmon.counters[GSPerfMon::Barriers];
		t->TransitionToState(GSTexture12::ResourceState::RenderTarget);
		EXPECT_EQ(g_perfmon.counters[GSPerfMon::Barriers], barriers + 1);
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		// Into unordered access, between the two uses, and on to render target.
		EXPECT_EQ(Count(D3D12StandIn::TakeExecuted(), "ResourceBarrier"), 3u);
	}
} // namespace
