// The display merge, de-interlacing and the post filters: which passes they
// begin, what they draw, and where they leave their targets.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"

#include <algorithm>

namespace
{
	using d3d12test::DeviceTest;
	using Lines = std::vector<std::string>;

	class PostFilterTest : public DeviceTest
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			OpenFull();
		}
		// The caller owns the surface; held as a local of the test body, it is released before the
		// fixture's TearDown runs.
		std::unique_ptr<GSTexture> RT(int w = 64, int h = 64)
		{
			return std::unique_ptr<GSTexture>(m_dev->CreateSurface(GSTexture::Type::RenderTarget, w, h, 1, GSTexture::Format::Color));
		}
		Lines Run()
		{
			m_dev->ExecuteCommandList(true);
			return D3D12StandIn::TakeExecuted();
		}
		// Whole lines are compared, so "BeginRenderPass rt=CLEAR" does not match a pass that also
		// lists a depth load.
		static size_t Count(const Lines& l, std::string_view what) { return std::count(l.begin(), l.end(), what); }
		static GSTexture12* T(const std::unique_ptr<GSTexture>& t) { return static_cast<GSTexture12*>(t.get()); }
	};

	TEST_F(PostFilterTest, FiltersDiscardTheirTargetAndLeaveItReadable)
	{
		auto src = RT(), dst = RT();
		const float params[4] = {1, 1, 1, 1};
		m_dev->DoFXAA(src.get(), dst.get());
		EXPECT_EQ(m_dev->GetUtilitySamplerIndex(), m_dev->GetLinearSampler().index);
		m_dev->DoShadeBoost(src.get(), dst.get(), params);
		EXPECT_EQ(m_dev->GetUtilitySamplerIndex(), m_dev->GetPointSampler().index);
		// The filter has to close its own pass, since the target can only become a shader resource
		// once it is no longer being rendered to.
		EXPECT_FALSE(m_dev->InRenderPass());
		EXPECT_EQ(T(dst)->GetResourceState(), GSTexture12::ResourceState::PixelShaderResource);
		const Lines l = Run();
		// Each filter overwrites its whole target, so nothing of the old contents needs loading.
		EXPECT_EQ(Count(l, "BeginRenderPass rt=DISCARD"), 2u);
		EXPECT_EQ(Count(l, "DrawInstanced"), 2u);

		// De-interlacing keeps what the target holds and honours a pending clear.
		dst->SetClearColor(0xff00ff00);
		m_dev->DoInterlace(src.get(), {0, 0, 1, 1}, dst.get(), {0, 0, 64, 32}, 2, true, {});
		EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetInterlacePipeline(2));
		// The destination rectangle covers only the top 32 of 64 rows, which is why the target
		// cannot be discarded here.
		EXPECT_EQ(m_dev->GetScissor().bottom, 32);
		EXPECT_EQ(Count(Run(), "BeginRenderPass rt=CLEAR"), 1u);

		m_dev->DoCAS(src.get(), dst.get(), true, {});
		EXPECT_EQ(Count(Run(), "DrawInstanced"), 1u);
	}

	// Source rectangles are normalised and destination rectangles are in pixels; slots 0 and 1 are
	// the circuits and slot 2 is the feedback texture.
	TEST_F(PostFilterTest, MergeDrawsTheCircuitsOverTheBackground)
	{
		auto c1 = RT(), c2 = RT(), dst = RT(), fb = RT(32, 32);
		GSVector4 s[3] = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
		GSVector4 d[3] = {{0, 0, 64, 64}, {0, 0, 64, 64}, {0, 0, 32, 32}};
		GSRegPMODE pmode{};
		pmode.EN1 = 1;
		pmode.EN2 = 1;
		pmode.MMOD = 1;
		const GSRegGeneric extbuf{};
		struct Case
		{
			const char* what;
			GSTexture::State c1_state;
			u32 c1_clear;
			size_t draws;
		};
		// An invalidated source is still drawn unless its clear value is zero.
		const Case cases[] = {
			{"both circuits", GSTexture::State::Valid, 0, 2},
			{"circuit 1 invalidated with a zero clear", GSTexture::State::Invalidated, 0, 1},
			{"circuit 1 invalidated with a colour", GSTexture::State::Invalidated, 0x10203040, 2},
		};
		for (const Case& c : cases)
		{
			c1->SetClearColor(c.c1_clear);
			// Setting the clear colour also leaves a clear pending, so the state has to be set
			// after it or the case's own state would be lost.
			c1->SetState(c.c1_state);
			GSTexture* src[3] = {c1.get(), c2.get(), nullptr};
			m_dev->DoMerge(src, s, dst.get(), d, pmode, extbuf, 0xff000000, true);
			if (c.c1_state == GSTexture::State::Valid)
			{
				// Circuit 1 is drawn last, over circuit 2, so the pipeline chosen by MMOD 1 is
				// still bound when the merge returns.
				EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetMergePipeline(1)) << c.what;
			}
			EXPECT_EQ(T(dst)->GetResourceState(), GSTexture12::ResourceState::PixelShaderResource) << c.what;
			const Lines l = Run();
			EXPECT_EQ(Count(l, "DrawInstanced"), c.draws) << c.what;
			// The background comes from the pass's clear load, so it adds no quad to the count.
			EXPECT_EQ(Count(l, "BeginRenderPass rt=CLEAR"), 1u) << c.what;
		}

		// Writing the merge back places its quad in the feedback texture's own size.
		GSTexture* src[3] = {c1.get(), nullptr, fb.get()};
		// The last case left circuit 1 invalidated. It must be valid again here, because the two
		// draws expected below are its merge into dst and the write back into fb.
		c1->SetState(GSTexture::State::Valid);
		pmode.EN2 = 0;
		m_dev->DoMerge(src, s, dst.get(), d, pmode, extbuf, 0, false);
		EXPECT_EQ(m_dev->GetViewport().Width, 32.0f);
		const Lines l = Run();
		EXPECT_EQ(Count(l, "DrawInstanced"), 2u);
		EXPECT_EQ(Count(l, "BeginRenderPass rt=PRESERVE"), 1u);
	}
} // namespace

namespace
{
	TEST_F(PostFilterTest, MipmapsDrawEachLevelFromTheOneAbove)
	{
		std::unique_ptr<GSTexture> tex(m_dev->CreateSurface(GSTexture::Type::Texture, 64, 64, 3, GSTexture::Format::Color));
		ASSERT_NE(tex, nullptr);
		const GSTexture12::ResourceState before = T(tex)->GetResourceState();
		tex->GenerateMipmap();
		EXPECT_EQ(T(tex)->GetResourceState(), before);
		EXPECT_EQ(m_dev->GetDirtyFlags() & 0x70000u, 0x70000u);
		const Lines l = Run();
		// Three levels mean two draws: level 0 fills the 32x32 level 1, which fills the 16x16
		// level 2. Level 0 is only read, so it is not discarded.
		EXPECT_EQ(Count(l, "DiscardResource"), 2u);
		EXPECT_EQ(Count(l, "DrawInstanced"), 2u);

		// With every render-target view taken by live targets, a submission frees
		// none: the levels are left as they are instead of waiting for ever.
		std::vector<D3D12DescriptorHandle> taken;
		// The loop ends when the heap has no view left, and the handles are kept so that they can
		// be returned.
		for (D3D12DescriptorHandle h; m_dev->GetRTVHeapManager().Allocate(&h);)
			taken.push_back(h);
		tex->GenerateMipmap();
		EXPECT_EQ(Count(Run(), "DrawInstanced"), 0u);
		for (D3D12DescriptorHandle& h : taken)
			m_dev->GetRTVHeapManager().Free(&h);
		// With the views returned, the same call draws both levels again, so the skipped attempt
		// left nothing behind that blocks a later one.
		tex->GenerateMipmap();
		EXPECT_EQ(Count(Run(), "DrawInstanced"), 2u);
	}
} // namespace
