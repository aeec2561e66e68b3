// The post-processing front ends: target sizes, pass order and constants.

#include "RendererTestSupport.h"

#include <bit>

using namespace fakegs;
using Format = GSTexture::Format;

namespace
{
	class PostProcess : public DeviceTest
	{
	protected:
		// Makes the merge target of a size current.
		void MergeOf(int w, int h)
		{
			// With three null inputs the merge just clears its target, which is enough for tests
			// that look at sizes and pass order. A failed ASSERT in this helper ends the helper,
			// not the calling test.
			GSTexture* none[3] = {};
			GSVector4 s[3] = {}, d[3] = {};
			GSRegPMODE pmode{};
			GSRegGeneric extbuf{};
			dev->Merge(none, s, d, {w, h}, pmode, extbuf, 0);
			ASSERT_NE(dev->GetCurrent(), nullptr);
		}
	};

	TEST_F(PostProcess, ResizeToIntegerMultiple)
	{
		// Source size, window size, expected size. The larger window-to-source ratio is rounded
		// up: 640x448 in 1920x1080 has 3 and 2.41, so both sides are tripled, and 100x300 in
		// 250x100 has 2.5, so 3 again. The 2560x1440 source exceeds the window both ways and comes
		// out at exactly the window's size.
		const struct
		{
			int w, h, ww, wh, ow, oh;
		} cases[] = {{640, 448, 1920, 1080, 1920, 1344}, {2560, 1440, 1920, 1080, 1920, 1080}, {640, 480, 640, 480, 640, 480},
			{100, 300, 250, 100, 300, 900}};
		for (const auto& c : cases)
		{
			MergeOf(c.w, c.h);
			dev->ResizeToIntegerMultiple(c.ww, c.wh);
			EXPECT_EQ(dev->GetCurrent()->GetWidth(), c.ow) << c.w << "x" << c.h;
			EXPECT_EQ(dev->GetCurrent()->GetHeight(), c.oh) << c.w << "x" << c.h;
			// Mask 15 sets all four channel bits, so the resize is a plain copy of every channel.
			EXPECT_EQ(dev->stretchSelectors.back(), ShaderConvertSelector(ShaderConvert::COPY, 15));
		}
	}

	// After FXAA the integer multiple takes the merge target, so the merge
	// and the multiple swap its size each frame: the size given up goes
	// back to the pool and comes out of it the next frame, not made again.
	TEST_F(PostProcess, FramesOfTheIntegerMultipleMakeNoNewTargets)
	{
		int made = 0;
		for (int frame = 0; frame < 6; frame++)
		{
			// The first two frames may create targets; the count taken here must hold for the
			// remaining four.
			if (frame == 2)
				made = dev->surfacesCreated;
			MergeOf(640, 448);
			dev->FXAA();
			dev->ResizeToIntegerMultiple(640, 480);
			// 480 / 448 is a little over 1 and rounds up to 2, so 448 lines become 896 and the
			// size differs from the merge target's.
			ASSERT_EQ(dev->GetCurrent()->GetHeight(), 896);
			dev->AgePool();
		}
		EXPECT_EQ(dev->surfacesCreated, made);
	}

	TEST_F(PostProcess, AdaptiveInterlaceWalksTheBufferIndex)
	{
		MergeOf(64, 32);
		std::vector<int> indices;
		// Alternating fields move the index one step per call, and the fourth call wraps it from 3
		// to 0.
		for (int field : {1, 0, 1, 0})
		{
			dev->Interlace({64, 32}, field, GSDevice::Adaptive, 0.0f);
			indices.push_back(dev->GetInterlaceBufferIndex());
		}
		EXPECT_EQ(indices, (std::vector<int>{1, 2, 3, 0}));
		EXPECT_EQ(dev->GetInterlaceTarget(2)->GetHeight(), 64) << "double height history";
		EXPECT_EQ(dev->GetCurrent(), dev->GetInterlaceTarget(0));

		// A fresh device starts at index 0, and a run of field 0 alone must leave it there.
		FakeDevice other;
		other.SetWindowSize(64, 32);
		for (int i = 0; i < 3; i++)
		{
			GSTexture* none[3] = {};
			GSVector4 s[3] = {}, d[3] = {};
			other.Merge(none, s, d, {64, 32}, GSRegPMODE{}, GSRegGeneric{}, 0);
			other.Interlace({64, 32}, 0, GSDevice::Adaptive, 0.0f);
			EXPECT_EQ(other.GetInterlaceBufferIndex(), 0);
		}
		// This device is a local and not g_gs_device, so the fixture's TearDown does not destroy
		// it.
		other.Destroy();
	}

	TEST_F(PostProcess, InterlaceModesPickTheirPasses)
	{
		const struct
		{
			int mode;
			std::vector<std::string> passes;
			int current; // interlace target index, -1 the merge target
		} cases[] = {
			{GSDevice::Weave, {"DoInterlace0"}, 0},
			{GSDevice::Bob, {"DoInterlace1"}, 0},
			{GSDevice::Blend, {"DoInterlace0", "DoInterlace2"}, 1},
			{GSDevice::Adaptive, {"DoInterlace3", "DoInterlace4"}, 0},
			{7, {}, -1},
		};
		for (const auto& c : cases)
		{
			MergeOf(32, 16);
			GSTexture* merge = dev->GetCurrent();
			// Drops the DoMerge entry of the set-up, so that the comparison sees the interlace
			// passes alone.
			dev->calls.clear();
			dev->Interlace({32, 16}, 1, c.mode, 1.0f);
			EXPECT_EQ(dev->calls, c.passes) << c.mode;
			// The last case runs no pass, so the merge target saved before the call must still be
			// current.
			EXPECT_EQ(dev->GetCurrent(), c.current < 0 ? merge : dev->GetInterlaceTarget(c.current)) << c.mode;
		}
	}

	TEST_F(PostProcess, FxaaAfterShadeBoostWritesTheMergeTarget)
	{
		MergeOf(32, 32);
		GSTexture* merge = dev->GetCurrent();
		dev->ShadeBoost();
		// ShadeBoost cannot write the texture it reads, so its output is in a second target. FXAA
		// then reads that one and writes back to the merge target, which the two slots checked
		// below confirm.
		GSTexture* spare = dev->GetCurrent();
		EXPECT_NE(spare, merge);
		dev->FXAA();
		EXPECT_EQ(dev->GetCurrent(), dev->Slot("merge"));
		EXPECT_EQ(dev->Slot("blend"), spare) << "FXAA read the spare target it did not write";
		EXPECT_EQ(dev->calls, (std::vector<std::string>{"DoMerge", "DoShadeBoost", "DoFXAA"}));
	}

	TEST_F(PostProcess, FailedTargetKeepsTheChainGoing)
	{
		MergeOf(32, 32);
		GSTexture* merge = dev->GetCurrent();
		// Set after MergeOf, so the merge target itself is still created and the refusals hit the
		// target that ShadeBoost asks for.
		dev->failNextSurfaces = 2;
		dev->ShadeBoost();
		EXPECT_EQ(dev->GetCurrent(), merge);
		EXPECT_TRUE(Logged("32x32 texture allocation failed in ResizeTexture()"));
	}

	TEST_F(PostProcess, CasPeakFollowsSharpness)
	{
		// The expected peak is -1 / (8 - 3 * sharpness / 100): -1/8 at 0, -1/6.5 at 50 and -1/5 at
		// 100. The 150 row shows that values over 100 count as 100.
		const struct
		{
			int sharpness;
			float peak;
		} cases[] = {{0, -0.125f}, {100, -0.2f}, {50, -1.0f / 6.5f}, {150, -0.2f}};
		for (const auto& c : cases)
		{
			// The source is 640x448 at offset (8, 4) and the output 1280x896. The scale in k[0] is
			// therefore 640 / 1280 = 0.5, the centre offset in k[2] is 0.5 * 0.5 - 0.5 = -0.25,
			// and k[8] and k[9] carry the offset.
			const std::array<u32, 10> k = GSDevice::GetCASConstants(GSRect{8, 4, 648, 452}, 1280, 896, c.sharpness);
			EXPECT_FLOAT_EQ(std::bit_cast<float>(k[4]), c.peak) << c.sharpness;
			EXPECT_EQ(k[7], 0u);
			EXPECT_EQ(k[8], 8u);
			EXPECT_EQ(k[9], 4u);
			EXPECT_FLOAT_EQ(std::bit_cast<float>(k[0]), 0.5f);
			EXPECT_FLOAT_EQ(std::bit_cast<float>(k[2]), -0.25f);
		}
		// Half-float packing truncates: -0.125 is exactly 0xB000.
		EXPECT_EQ(GSDevice::GetCASConstants(GSRect{0, 0, 4, 4}, 4, 4, 0)[5], 0xB000u);

		MergeOf(64, 64);
		GSTexture* tex = dev->GetCurrent();
		GSRect src{0, 0, 64, 64};
		GSVector4 uv{0, 0, 1, 1};
		// tex and src are changed by the call: tex becomes the sharpened target, its size rounded
		// up from 127.5 x 100.2 to 128 x 101, and src becomes that whole texture.
		dev->CAS(tex, src, uv, GSVector4{0, 0, 127.5f, 100.2f}, false);
		EXPECT_EQ(tex->GetWidth(), 128);
		EXPECT_EQ(tex->GetHeight(), 101);
		EXPECT_EQ(src, (GSRect{0, 0, 128, 101}));
	}

	TEST_F(PostProcess, ClampRectToTexture)
	{
		const GSRect full{0, 0, 640, 448};
		// In order: edges widened outwards to multiples of four, a rectangle covering about 97
		// percent of the texture replaced by all of it, an empty one returned unchanged, and one
		// hanging over the edge cut at 640x448.
		const struct
		{
			GSRect wanted, result;
		} cases[] = {
			{{1, 2, 9, 10}, {0, 0, 12, 12}},
			{{0, 0, 630, 440}, full},
			{{5, 5, 5, 9}, {5, 5, 5, 9}},
			{{600, 400, 700, 500}, {600, 400, 640, 448}},
		};
		for (const auto& c : cases)
			EXPECT_EQ(GSDevice::ClampRectToTexture(full, c.wanted), c.result);
	}

	TEST_F(PostProcess, StretchRectSelectorsByFormat)
	{
		FakeTexture colour(GSTexture::Type::RenderTarget, 8, 8, 1, Format::Color);
		FakeTexture depth(GSTexture::Type::DepthStencil, 8, 8, 1, Format::DepthStencil);
		FakeTexture f32(GSTexture::Type::RenderTarget, 8, 8, 1, Format::Float32);
		FakeTexture prim(GSTexture::Type::RenderTarget, 8, 8, 1, Format::PrimID);
		// Depth writing follows the destination. Float32 and DepthStencil targets share the
		// RGBA8_TO_DEPTH32 shader, but the Float32 one is written as colour.
		const struct
		{
			GSTexture* src;
			GSTexture* dst;
			ShaderConvert shader;
			bool depthWrite;
		} cases[] = {
			{&colour, &colour, ShaderConvert::COPY, false},
			{&colour, &depth, ShaderConvert::RGBA8_TO_DEPTH32, true},
			{&colour, &f32, ShaderConvert::RGBA8_TO_DEPTH32, false},
			{&depth, &colour, ShaderConvert::DEPTH32_TO_RGBA8, false},
			{&f32, &depth, ShaderConvert::DEPTH_COPY, true},
			{&prim, &colour, ShaderConvert::PRIMID_TO_RGBA8, false},
		};
		for (const auto& c : cases)
		{
			dev->StretchRectConvertToSize(c.src, c.dst, true);
			EXPECT_EQ(dev->stretchSelectors.back().Shader(), c.shader);
			EXPECT_EQ(dev->stretchSelectors.back().WritesDepth(), c.depthWrite);
		}
		dev->StretchRectConvertFlags(&colour, {0, 0, 1, 1}, &colour, {0, 0, 8, 8}, true, false, true, false);
		// The four flags become mask bits 0 to 3, so the first and third give 1 + 4 = 5.
		EXPECT_EQ(dev->stretchSelectors.back().Mask(), 5);

		// Jobs of one source come together, then by sampling.
		MultiStretchRect jobs[4] = {};
		// The sources alternate, so the jobs must really be reordered to pair up. The checks
		// accept either source first and compare sampling within the first pair.
		jobs[0].src = &depth, jobs[1].src = &colour, jobs[2].src = &depth, jobs[3].src = &colour;
		jobs[0].linear = 1, jobs[1].linear = 1;
		GSDevice::SortMultiStretchRects(jobs, 4);
		EXPECT_EQ(jobs[0].src, jobs[1].src);
		EXPECT_EQ(jobs[2].src, jobs[3].src);
		EXPECT_LE(jobs[0].linear, jobs[1].linear);
	}
} // namespace
