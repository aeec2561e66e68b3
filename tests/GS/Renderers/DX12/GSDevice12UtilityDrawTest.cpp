// Utility draws on the whole device: what each records, the render-pass
// accesses they begin with, the cached state that keeps identical draws to
// the draw call alone, batching of multi-rectangle stretches, and copies.
// The stand-in's tracker checks every target and shader resource's state.

#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"

#include <algorithm>

namespace
{
	using d3d12test::DeviceTest;
	using Lines = std::vector<std::string>;

	// Each test runs twice, the parameter choosing enhanced or legacy barriers before the device
	// opens. Tests call m_dev, read its cached bindings while they are still in place, and only
	// then call Run, because commands show up in the log only after a submission and a submission
	// makes the next draw bind everything again.
	class UtilityDrawTest : public DeviceTest, public ::testing::WithParamInterface<bool>
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			OpenFull({.enhanced_barriers = GetParam()});
		}
		// The default size matches kFull, so a stretch to kFull covers a default surface
		// completely; tests of partial coverage pass a smaller rectangle or another size.
		std::unique_ptr<GSTexture> Make(GSTexture::Type type, int w = 64, int h = 64, GSTexture::Format f = GSTexture::Format::Color)
		{
			return std::unique_ptr<GSTexture>(m_dev->CreateSurface(type, w, h, 1, f));
		}
		// Submits and returns what the stand-in executed.
		Lines Run()
		{
			m_dev->ExecuteCommandList(true);
			return D3D12StandIn::TakeExecuted();
		}
		// Count compares whole entries, so "DrawInstanced" does not count "DrawIndexedInstanced".
		// Has compares a prefix, which suits entries that carry arguments, and lets "Copy" stand
		// for both CopyResource and CopyTextureRegion.
		static size_t Count(const Lines& l, std::string_view what) { return std::count(l.begin(), l.end(), what); }
		static bool Has(const Lines& l, std::string_view prefix)
		{
			return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
		}
		static constexpr GSVector4 kFull{0.0f, 0.0f, 64.0f, 64.0f};
		static constexpr GSVector4 kUnit{0.0f, 0.0f, 1.0f, 1.0f};
	};

	// A stretch whose quad no longer fits the vertex ring submits the list
	// first; its texture and sampler get tables in the new frame set.
	TEST_P(UtilityDrawTest, AStretchThatFillsTheVertexRingDrawsAfterTheSubmission)
	{
		auto src = Make(GSTexture::Type::Texture);
		auto dst = Make(GSTexture::Type::RenderTarget);
		m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		Run();
		D3D12StreamBuffer& ring = m_dev->GetVertexStreamBuffer();
		// Leave less than one quad's 128 bytes at the end of the ring.
		const u32 fill = ring.GetSize() - ring.GetCurrentOffset() - 64;
		// An alignment of 1 adds no padding. With size S and offset O, the fill is S - O - 64, so
		// the commit leaves the offset at S - 64 and the next quad, needing 128 bytes, cannot fit.
		ASSERT_TRUE(ring.ReserveMemory(fill, 1));
		ring.CommitMemory(fill);
		const u32 frame = m_dev->GetCurrentFrame();
		m_dev->StretchRect(src.get(), kUnit, dst.get(), {0, 0, 32, 32}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		// The submission happens inside StretchRect, so the bindings cached before it no longer
		// hold for the list that receives the draw.
		EXPECT_NE(m_dev->GetCurrentFrame(), frame) << "the quad's upload submitted the list";
		m_dev->EndRenderPass();
		const Lines l = Run();
		// One draw in the log shows that the submission in the middle of the stretch neither lost
		// nor repeated it. The two tables are the texture's and the sampler's.
		EXPECT_EQ(Count(l, "DrawInstanced"), 1u);
		EXPECT_EQ(Count(l, "SetGraphicsRootDescriptorTable"), 2u);
	}

	TEST_P(UtilityDrawTest, StretchBeginsWithDiscardOnlyWhenEveryChannelIsWritten)
	{
		auto src = Make(GSTexture::Type::Texture);
		struct Case
		{
			u8 mask;
			const char* begin;
		};
		// Mask 15 on a full rectangle overwrites every channel, so the pending clear can be
		// discarded. Mask 7 leaves the fourth channel unwritten, and that channel must still
		// receive the clear colour.
		for (const Case c : {Case{15, "BeginRenderPass rt=DISCARD"}, Case{7, "BeginRenderPass rt=CLEAR"}})
		{
			// A new target each round, because the draw uses up the pending clear and leaves the
			// target Valid.
			auto dst = Make(GSTexture::Type::RenderTarget);
			dst->SetClearColor(0xff0000ff);
			m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, ShaderConvertSelector(ShaderConvert::COPY, c.mask), false);
			EXPECT_EQ(dst->GetState(), GSTexture::State::Valid);
			// The copy pipelines are indexed by write mask from 41: mask 15 gives 56 and mask 7
			// gives 48.
			EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetConvertPipeline(41 + c.mask));
			const Lines l = Run();
			EXPECT_TRUE(Has(l, c.begin)) << c.begin;
			EXPECT_EQ(Count(l, "DrawInstanced"), 1u);
		}
		// A partial rectangle keeps the contents whatever the mask.
		auto dst = Make(GSTexture::Type::RenderTarget);
		m_dev->StretchRect(src.get(), kUnit, dst.get(), {0, 0, 32, 64}, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		// The scissor follows the destination rectangle, here the left half of a target 64 wide,
		// so the right half has to survive the pass.
		EXPECT_EQ(m_dev->GetScissor().right, 32);
		EXPECT_TRUE(Has(Run(), "BeginRenderPass rt=PRESERVE"));
	}

	TEST_P(UtilityDrawTest, AnIdenticalSecondStretchRecordsOnlyTheDraw)
	{
		auto src = Make(GSTexture::Type::Texture);
		auto dst = Make(GSTexture::Type::RenderTarget);
		const ShaderConvertSelector sel(ShaderConvert::COPY, 15);
		m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, sel, true);
		// A flag left set here would make the next draw bind that state again. This is read before
		// Run, since the submission invalidates the bindings.
		EXPECT_EQ(m_dev->GetDirtyFlags() & 0x3fe600u, 0u);
		EXPECT_EQ(m_dev->GetUtilityTextureIndex(), static_cast<GSTexture12*>(src.get())->GetSRVDescriptor().index);
		// The last argument of StretchRect asks for linear filtering, and a plain copy honours it;
		// the depth conversions below do not.
		EXPECT_EQ(m_dev->GetUtilitySamplerIndex(), m_dev->GetLinearSampler().index);
		const Lines first = Run();
		EXPECT_TRUE(Has(first, "SetGraphicsRootSignature"));

		m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, sel, true);
		// Taken without submitting: an empty log shows that the stretch just recorded did not
		// submit the list, so both stretches end up in the same one.
		const Lines l1 = D3D12StandIn::TakeExecuted();
		m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, sel, true);
		m_dev->EndRenderPass();
		const Lines l = Run();
		// After the submission everything is bound again once; the repeat adds the draw alone.
		const auto draws = std::find(l.begin(), l.end(), "DrawInstanced");
		ASSERT_NE(draws, l.end());
		// Any state bound again for the repeat would appear between the two draws. The pass is
		// ended by hand above, which makes EndRenderPass the entry after the second draw.
		EXPECT_EQ(*(draws + 1), "DrawInstanced");
		EXPECT_EQ(*(draws + 2), "EndRenderPass");
		EXPECT_TRUE(l1.empty());
	}

	TEST_P(UtilityDrawTest, DepthConversionsSamplePointAndPickTheirVariant)
	{
		auto src = Make(GSTexture::Type::Texture);
		auto ds = Make(GSTexture::Type::DepthStencil, 64, 64, GSTexture::Format::DepthStencil);
		struct Case
		{
			bool biln;
			u32 pipeline;
		};
		for (const Case c : {Case{false, 20}, Case{true, 22}})
		{
			// Linear filtering is requested, yet the point sampler is expected both times. The
			// biln flag changes the pipeline instead: 21 without it, 23 with it.
			m_dev->StretchRect(src.get(), kUnit, ds.get(), kFull, ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH24, 15, true, c.biln), true);
			EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetConvertPipeline(c.pipeline + 1));
			EXPECT_EQ(m_dev->GetUtilitySamplerIndex(), m_dev->GetPointSampler().index);
		}
		// Both draws were recorded without a Run between them, and the first one, covering the
		// whole depth target, needs none of its old contents.
		EXPECT_TRUE(Has(Run(), "BeginRenderPass depth=DISCARD"));
	}

	TEST_P(UtilityDrawTest, MultiStretchBatchesRunsOfOneSource)
	{
		auto a = Make(GSTexture::Type::Texture);
		auto b = Make(GSTexture::Type::Texture);
		auto dst = Make(GSTexture::Type::RenderTarget);
		// Jobs differ only in position and source, so nothing but a change of texture can split a
		// batch.
		const auto job = [](GSTexture* t, float x) { return MultiStretchRect{kUnit, {x, 0, x + 8, 8}, t, 0, 15}; };
		const MultiStretchRect jobs[] = {job(a.get(), 0), job(a.get(), 8), job(b.get(), 16), job(a.get(), 24)};
		m_dev->DrawMultiStretchRects(jobs, 4, dst.get(), ShaderConvert::COPY);
		// The sources run a, a, b, a, which makes three batches: the two leading jobs, b, and the
		// last a. The last job is not merged with the first two, because the order of the
		// rectangles is kept.
		EXPECT_EQ(Count(Run(), "DrawIndexedInstanced"), 3u);

		const MultiStretchRect three[] = {job(a.get(), 0), job(a.get(), 8), job(a.get(), 16)};
		m_dev->DrawMultiStretchRects(three, 3, dst.get(), ShaderConvert::COPY);
		// Read before Run; the three rectangles share a single draw of 17 indices.
		EXPECT_EQ(m_dev->GetIndexCount(), 17u);
		EXPECT_EQ(Count(Run(), "DrawIndexedInstanced"), 1u);
	}

	TEST_P(UtilityDrawTest, PaletteAndIndexedConversionsPickTheirShader)
	{
		auto src = Make(GSTexture::Type::RenderTarget);
		struct Clut
		{
			u32 size;
			ShaderConvert shader;
		};
		for (const Clut c : {Clut{16, ShaderConvert::CLUT_4}, Clut{256, ShaderConvert::CLUT_8}})
		{
			// The target is 256 x 1 in both rounds, so the scissor shows how much is written: 16
			// texels for CLUT_4 and 256 for CLUT_8, one row each.
			auto clut = Make(GSTexture::Type::RenderTarget, 256, 1);
			m_dev->UpdateCLUTTexture(src.get(), 1.0f, 0, 0, clut.get(), 0, c.size, false);
			EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetConvertPipeline(ConvertShaderTable::IndexOf(ShaderConvertSelector(c.shader, 15))));
			EXPECT_EQ(m_dev->GetScissor().right, static_cast<LONG>(c.size));
			EXPECT_EQ(m_dev->GetScissor().bottom, 1);
		}
		struct Indexed
		{
			u32 spsm;
			ShaderConvert shader;
		};
		// Formats 0 and 1 share the RGBA shader, 2 and 10 the RGB5A1 one.
		for (const Indexed c : {Indexed{0, ShaderConvert::RGBA_TO_8I}, Indexed{1, ShaderConvert::RGBA_TO_8I},
				 Indexed{2, ShaderConvert::RGB5A1_TO_8I}, Indexed{10, ShaderConvert::RGB5A1_TO_8I}})
		{
			auto dst = Make(GSTexture::Type::RenderTarget, 64, 64, GSTexture::Format::UNorm8);
			m_dev->ConvertToIndexedTexture(src.get(), 1.0f, 0, 0, 1, c.spsm, dst.get(), 1, 0x13);
			EXPECT_EQ(m_dev->GetBoundPipeline(), m_dev->GetConvertPipeline(ConvertShaderTable::IndexOf(ShaderConvertSelector(c.shader, 15))))
				<< c.spsm;
		}
		auto small = Make(GSTexture::Type::RenderTarget, 32, 32);
		m_dev->FilteredDownsampleTexture(src.get(), small.get(), 2, {}, {0, 0, 32, 32});
		// Nothing was submitted earlier in this test, so the log holds every draw: two palettes,
		// four indexed conversions and one downsample. The targets made inside the loops were
		// destroyed before this submission, and their draws still count.
		EXPECT_EQ(Count(Run(), "DrawInstanced"), 7u);
	}

	TEST_P(UtilityDrawTest, CopiesPickCopyResourceRegionClearOrNothing)
	{
		auto src = Make(GSTexture::Type::RenderTarget);
		struct Case
		{
			const char* what;
			GSRect r;
			u32 x, y;
			int dst_width;
			const char* recorded; // nullptr: nothing at all
		};
		// CopyResource needs textures of equal size and replaces the whole destination, so an
		// offset or a wider destination calls for a region copy. The last rectangle has a width of
		// 4 - 8 = -4 and must be treated as empty.
		const Case cases[] = {
			{"whole at the origin", {0, 0, 64, 64}, 0, 0, 64, "CopyResource"},
			{"whole into a wider texture", {0, 0, 64, 64}, 1, 0, 128, "CopyTextureRegion"},
			{"part", {0, 0, 8, 8}, 4, 4, 64, "CopyTextureRegion"},
			{"empty", {0, 0, 0, 0}, 0, 0, 64, nullptr},
			{"right below left", {8, 0, 4, 8}, 0, 0, 64, nullptr},
		};
		for (const Case& c : cases)
		{
			auto dst = Make(GSTexture::Type::RenderTarget, c.dst_width);
			m_dev->CopyRect(src.get(), dst.get(), c.r, c.x, c.y);
			const Lines l = Run();
			if (c.recorded)
				EXPECT_EQ(Count(l, c.recorded), 1u) << c.what;
			else
				EXPECT_FALSE(Has(l, "Copy")) << c.what;
		}

		// A source with a pending clear hands it on whole, and clears instead of copying a part.
		src->SetClearColor(0x80402010);
		auto whole = Make(GSTexture::Type::RenderTarget);
		m_dev->CopyRect(src.get(), whole.get(), {0, 0, 64, 64}, 0, 0);
		// Only the state and the colour are handed over; the prefix "Clear" below confirms that no
		// clear command was recorded either.
		EXPECT_EQ(whole->GetState(), GSTexture::State::ClearPending);
		EXPECT_EQ(whole->GetClearColor(), 0x80402010u);
		const Lines none = Run();
		EXPECT_FALSE(Has(none, "Copy") || Has(none, "Clear"));
		auto part = Make(GSTexture::Type::RenderTarget);
		m_dev->CopyRect(src.get(), part.get(), {0, 0, 8, 8}, 0, 0);
		const Lines l = Run();
		// Only 64 of the destination's 4096 pixels are covered, so the clear cannot be handed over
		// as state and is recorded for that rectangle.
		EXPECT_EQ(Count(l, "ClearRenderTargetView"), 1u);
		EXPECT_FALSE(Has(l, "Copy"));
		// Neither copy consumes the source's pending clear.
		EXPECT_EQ(src->GetState(), GSTexture::State::ClearPending);
	}

	TEST_P(UtilityDrawTest, DestroyingABoundTargetEndsItsPass)
	{
		auto src = Make(GSTexture::Type::Texture);
		auto dst = Make(GSTexture::Type::RenderTarget);
		m_dev->StretchRect(src.get(), kUnit, dst.get(), kFull, ShaderConvertSelector(ShaderConvert::COPY, 15), false);
		EXPECT_TRUE(m_dev->InRenderPass());
		// The device still has this target bound with its pass open. Destruction must end the pass
		// and drop the binding, or later draws would refer to a texture that is gone.
		dst.reset();
		EXPECT_FALSE(m_dev->InRenderPass());
		src.reset();
		// The cached index is reset too, since a later texture could receive the same descriptor
		// slot and be mistaken for the one already bound.
		EXPECT_EQ(m_dev->GetUtilityTextureIndex(), D3D12DescriptorHandle::kInvalidIndex);
		// Submits the draw after both of its textures were destroyed, which works only if their
		// resources outlive the list.
		Run();
	}

	INSTANTIATE_TEST_SUITE_P(BarrierModels, UtilityDrawTest, ::testing::Values(false, true),
		[](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Enhanced" : "Legacy"; });
} // namespace
