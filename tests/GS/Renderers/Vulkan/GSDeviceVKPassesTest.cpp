// The Vulkan device's fixed passes on lavapipe: conversions, palette updates,
// merge and de-interlacing read back against scalar models; repeated creation.

#include "VulkanDeviceTestSupport.h"

#include "GS/Memory/GSLocalMemory.h"

#include <cmath>

using Format = GSTexture::Format;
using Type = GSTexture::Type;

namespace
{
	using VKPasses = vktest::VulkanDeviceTest;

	u8 Channel(u32 c, int i)
	{
		return static_cast<u8>(c >> (i * 8));
	}

	std::unique_ptr<GSTexture> Upload(GSDevice* dev, int w, int h, const std::vector<u32>& px)
	{
		std::unique_ptr<GSTexture> t(dev->CreateSurface(Type::Texture, w, h, 1, Format::Color));
		if (t)
			t->Update(t->GetRect(), px.data(), w * 4);
		return t;
	}

	std::vector<u32> Pixels(int n, u32 seed)
	{
		std::vector<u32> v(n);
		u32 x = seed;
		for (u32& p : v)
		{
			x = x * 1664525u + 1013904223u;
			p = x;
		}
		return v;
	}

	// Ten rounds of the whole device: the layer reports any object left behind.
	TEST_F(VKPasses, TenCreateDestroyCyclesLeaveNothing)
	{
		for (int i = 0; i < 10 && !HasFailure(); i++)
		{
			Close();
			ASSERT_TRUE(Open()) << EmuHost::TakeReportedErrors();
			GSTexture* rt = dev->CreateRenderTarget(16, 16, Format::Color);
			dev->ClearRenderTarget(rt, 0x11223344u);
			EXPECT_EQ(ReadRGBA(rt)[0], 0x11223344u);
			dev->Recycle(rt);
		}
	}

	TEST_F(VKPasses, ColourToSixteenBitConversionsMatchTheirFormats)
	{
		const std::vector<u32> src = Pixels(64, 5);
		std::unique_ptr<GSTexture> tex = Upload(dev, 8, 8, src);
		GSTexture* out16 = dev->CreateRenderTarget(8, 8, Format::UInt16);
		dev->StretchRect(tex.get(), GSVector4{0, 0, 1, 1}, out16, GSVector4{0, 0, 8, 8}, ShaderConvertSelector(ShaderConvert::RGB5A1_TO_16_BITS, 15),
			false);
		const std::vector<u8> bytes = Read(out16, out16->GetRect());
		for (int i = 0; i < 64; i++)
		{
			const u32 c = src[i];
			const u16 want = static_cast<u16>(((Channel(c, 0) & 0xF8) >> 3) | ((Channel(c, 1) & 0xF8) << 2) | ((Channel(c, 2) & 0xF8) << 7) |
											  ((Channel(c, 3) & 0x80) << 8));
			u16 got;
			std::memcpy(&got, &bytes[i * 2], 2);
			ASSERT_EQ(got, want) << i;
		}

		// Colour to 16-bit depth and the depth's low 16 bits back out.
		GSTexture* depth = dev->CreateDepthStencil(8, 8);
		dev->StretchRect(tex.get(), GSVector4{0, 0, 1, 1}, depth, GSVector4{0, 0, 8, 8},
			ShaderConvertSelector(ShaderConvert::RGBA8_TO_DEPTH16, 15, true), false);
		dev->StretchRect(depth, GSVector4{0, 0, 1, 1}, out16, GSVector4{0, 0, 8, 8}, ShaderConvertSelector(ShaderConvert::DEPTH32_TO_16_BITS, 15),
			false);
		const std::vector<u8> d16 = Read(out16, out16->GetRect());
		for (int i = 0; i < 64; i++)
		{
			u16 got;
			std::memcpy(&got, &d16[i * 2], 2);
			ASSERT_EQ(got, static_cast<u16>(src[i] & 0xFFFF)) << i;
		}
		dev->Recycle(out16);
		dev->Recycle(depth);
	}

	// Palettes sit in the GS's arrangement: 4-bit ones in 8 x 2, 8-bit ones in
	// 16 x 16 built of 8 x 2 blocks.
	TEST_F(VKPasses, PaletteUpdatesReadTheGSArrangement)
	{
		const std::vector<u32> src = Pixels(16 * 16, 9);
		GSTexture* clut_src = dev->CreateRenderTarget(16, 16, Format::Color);
		ASSERT_TRUE(clut_src->Update(clut_src->GetRect(), src.data(), 16 * 4));
		GSTexture* clut = dev->CreateRenderTarget(256, 1, Format::Color);
		dev->UpdateCLUTTexture(clut_src, 1.0f, 0, 0, clut, 0, 256, false);
		std::vector<u32> got = ReadRGBA(clut);
		for (u32 i = 0; i < 256; i++)
		{
			const u32 x = (i & 7) | ((i & 0x10) >> 1), y = ((i >> 3) & 1) | ((i >> 4) & 0xE);
			ASSERT_EQ(got[i], src[y * 16 + x]) << i;
		}

		GSTexture* clut4 = dev->CreateRenderTarget(16, 1, Format::Color);
		dev->UpdateCLUTTexture(clut_src, 1.0f, 8, 2, clut4, 0, 16, false);
		got = ReadRGBA(clut4);
		for (u32 i = 0; i < 16; i++)
			ASSERT_EQ(got[i], src[(2 + ((i >> 3) & 1)) * 16 + 8 + (i & 7)]) << i;
		dev->Recycle(clut_src);
		dev->Recycle(clut);
		dev->Recycle(clut4);
	}

	// 8-bit indices made from a 32- or 16-bit target are what the GS reads as PSMT8 over the same memory.
	TEST_F(VKPasses, IndexedConversionReadsTheTargetAsTheGSDoes)
	{
		// Two 32-bit pages a row and two rows; as 8-bit, two pages a row over twice the width.
		constexpr int SW = 128, SH = 64, DW = 256, DH = 128;
		const std::vector<u32> src = Pixels(SW * SH, 13);
		std::unique_ptr<GSTexture> tex = Upload(dev, SW, SH, src);
		auto mem = std::make_unique<GSLocalMemory>();
		const auto write = GSLocalMemory::PsmTable[PSMCT32].writePixel;
		const auto read = GSLocalMemory::PsmTable[PSMT8].readPixel;
		for (int y = 0; y < SH; y++)
			for (int x = 0; x < SW; x++)
				((*mem).*write)(x, y, src[y * SW + x], 0, SW / 64);
		// The indices drawn from the target against PSMT8 reads of the memory.
		auto expectIndices = [&](GSTexture* target, u32 sbw, u32 psm) {
			GSTexture* dst = dev->CreateRenderTarget(DW, DH, Format::Color);
			dev->ConvertToIndexedTexture(target, 1.0f, 0, 0, sbw, psm, dst, DW / 64, PSMT8);
			const std::vector<u32> got = ReadRGBA(dst);
			dev->Recycle(dst);
			for (int y = 0; y < DH; y++)
				for (int x = 0; x < DW; x++)
					ASSERT_EQ(Channel(got[y * DW + x], 0), ((*mem).*read)(x, y, 0, DW / 64)) << psm << ": " << x << "," << y;
		};
		ASSERT_NO_FATAL_FAILURE(expectIndices(tex.get(), SW, PSMCT32));

		// A 16-bit target: two 64 x 64 pages a row and two rows, each texel stored as RGB5A1.
		constexpr int HW = 128, HH = 128;
		const std::vector<u32> src16 = Pixels(HW * HH, 17);
		std::unique_ptr<GSTexture> tex16 = Upload(dev, HW, HH, src16);
		const auto write16 = GSLocalMemory::PsmTable[PSMCT16].writePixel;
		for (int y = 0; y < HH; y++)
		{
			for (int x = 0; x < HW; x++)
			{
				const u32 c = src16[y * HW + x];
				const u32 v = (Channel(c, 0) >> 3) | ((Channel(c, 1) >> 3) << 5) | ((Channel(c, 2) >> 3) << 10) | ((Channel(c, 3) >> 7) << 15);
				((*mem).*write16)(x, y, v, 0, HW / 64);
			}
		}
		expectIndices(tex16.get(), HW, PSMCT16);
	}

	TEST_F(VKPasses, DownsampleAveragesEachBlock)
	{
		std::vector<u32> src(8 * 8);
		for (int y = 0; y < 8; y++)
			for (int x = 0; x < 8; x++)
				src[y * 8 + x] = ((x & 1) ? 0xFF : 0x00) | (((y & 1) ? 0x80 : 0x00) << 8) | 0xFF000000u;
		std::unique_ptr<GSTexture> tex = Upload(dev, 8, 8, src);
		GSTexture* dst = dev->CreateRenderTarget(4, 4, Format::Color);
		dev->FilteredDownsampleTexture(tex.get(), dst, 2, GSVector4{0, 0, 0, 0}, GSVector4{0, 0, 4, 4});
		for (u32 p : ReadRGBA(dst))
		{
			EXPECT_NEAR(Channel(p, 0), 0x80, 1);
			EXPECT_NEAR(Channel(p, 1), 0x40, 1);
			EXPECT_EQ(Channel(p, 3), 0xFF);
		}
		dev->Recycle(dst);
	}

	struct MergeCase
	{
		const char* name;
		u32 mmod;
		u32 alp;
		u32 src1;          // circuit 1's colour
		bool invalidate1;  // circuit 1 invalidated (clear value not 0)
		u32 bg;
	};

	u32 MergeModel(const MergeCase& m)
	{
		// The background clear carries ALP as its alpha.
		if (m.invalidate1)
			return m.bg | (m.alp << 24);
		const float a = m.mmod ? m.alp / 255.0f : std::min(Channel(m.src1, 3) * (255.0f / 128.0f), 255.0f) / 255.0f;
		u32 out = 0;
		for (int i = 0; i < 3; i++)
			out |= static_cast<u32>(std::lround(Channel(m.src1, i) * a + Channel(m.bg, i) * (1.0f - a))) << (i * 8);
		// Alpha: the source's alpha over the background's with ONE, ZERO.
		const float sa = m.mmod ? m.alp / 255.0f : std::min(Channel(m.src1, 3) * (255.0f / 128.0f), 255.0f) / 255.0f;
		return out | (static_cast<u32>(std::lround(sa * 255.0f)) << 24);
	}

	// Circuit 1 blended over the background; an invalidated circuit 1 is never drawn.
	TEST_F(VKPasses, MergeBlendsCircuitOneOverTheBackground)
	{
		const MergeCase cases[] = {
			{"own alpha, full", 0, 0, 0x80C04020u, false, 0x00102030u},
			{"own alpha, half", 0, 0, 0x40C04020u, false, 0x00102030u},
			{"fixed alpha", 1, 0x40, 0xFFC04020u, false, 0x00102030u},
			{"invalidated circuit 1", 0, 0, 0x80C04020u, true, 0x00506070u},
		};
		for (const MergeCase& m : cases)
		{
			SCOPED_TRACE(m.name);
			GSTexture* src1 = dev->CreateRenderTarget(16, 16, Format::Color);
			const std::vector<u32> px(256, m.src1);
			ASSERT_TRUE(src1->Update(src1->GetRect(), px.data(), 64));
			if (m.invalidate1)
			{
				src1->SetClearColor(0x12345678u);
				dev->InvalidateRenderTarget(src1);
			}
			GSTexture* dst = dev->CreateRenderTarget(16, 16, Format::Color);
			GSTexture* src[3] = {src1, nullptr, nullptr};
			GSVector4 srect[2] = {{0, 0, 1, 1}, {0, 0, 1, 1}};
			GSVector4 drect[3] = {{0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 16, 16}};
			GSRegPMODE pmode = {};
			pmode.EN1 = 1;
			pmode.MMOD = m.mmod;
			pmode.ALP = m.alp;
			GSRegGeneric extbuf = {};
			dev->DoMerge(src, srect, dst, drect, pmode, extbuf, m.bg | (m.alp << 24), false);
			const u32 want = MergeModel(m);
			for (u32 p : ReadRGBA(dst))
				for (int i = 0; i < 4; i++)
					ASSERT_NEAR(Channel(p, i), Channel(want, i), 1) << std::hex << p << " want " << want;
			dev->Recycle(src1);
			dev->Recycle(dst);
		}
	}

	// The feedback write converts the merged picture by EMODC and EMODA.
	TEST_F(VKPasses, FeedbackWriteConvertsToYCbCr)
	{
		// The merge with ALP 0xFF gives the circuit's colour with alpha one.
		const u32 colour = 0x80C04020u;
		const double r = 0x20 / 255.0, g = 0x40 / 255.0, b = 0xC0 / 255.0, a = 1.0;
		const double y = 0.299 * r + 0.587 * g + 0.114 * b;
		const double cb = 0.564 * (b - y) + 0.5, cr = 0.713 * (r - y) + 0.5;
		struct YuvCase
		{
			u32 emoda, emodc;
			double want[4];
		};
		const YuvCase cases[] = {
			{0, 0, {r, g, b, a}},
			{1, 1, {y, y, y, y}},
			{2, 2, {cr, y, cb, y / 2}},
			{3, 3, {a, a, a, 0}},
		};
		GSTexture* src1 = dev->CreateRenderTarget(16, 16, Format::Color);
		const std::vector<u32> px(256, colour);
		ASSERT_TRUE(src1->Update(src1->GetRect(), px.data(), 64));
		for (const YuvCase& yc : cases)
		{
			SCOPED_TRACE(testing::Message() << yc.emoda << " " << yc.emodc);
			GSTexture* dst = dev->CreateRenderTarget(16, 16, Format::Color);
			GSTexture* fb = dev->CreateRenderTarget(16, 16, Format::Color);
			GSTexture* src[3] = {src1, nullptr, fb};
			GSVector4 srect[2] = {{0, 0, 1, 1}, {0, 0, 1, 1}};
			GSVector4 drect[3] = {{0, 0, 16, 16}, {0, 0, 16, 16}, {0, 0, 16, 16}};
			GSRegPMODE pmode = {};
			pmode.EN1 = 1;
			pmode.MMOD = 1;
			pmode.ALP = 0xFF;
			GSRegGeneric extbuf = {};
			// FBIN 0 (circuit 1), EMODA, EMODC.
			extbuf.DATA = (u64(yc.emoda) << 23) | (u64(yc.emodc) << 25);
			dev->DoMerge(src, srect, dst, drect, pmode, extbuf, 0xFF000000u, false);
			const u32 merged = ReadRGBA(dst)[0];
			ASSERT_EQ(merged & 0x00FFFFFFu, colour & 0x00FFFFFFu) << std::hex << merged;
			const u32 got = ReadRGBA(fb)[5 * 16 + 5];
			for (int i = 0; i < 4; i++)
				EXPECT_NEAR(Channel(got, i), yc.want[i] * 255.0, 1.0) << std::hex << got << " channel " << i;
			dev->Recycle(dst);
			dev->Recycle(fb);
		}
		dev->Recycle(src1);
	}

	// Post filters leave a flat picture as it is, and overwrite a pending clear.
	TEST_F(VKPasses, PostFiltersKeepAFlatPicture)
	{
		const std::vector<u32> px(32 * 32, 0xFF406080u);
		std::unique_ptr<GSTexture> src = Upload(dev, 32, 32, px);
		GSTexture* dst = dev->CreateRenderTarget(32, 32, Format::Color);
		auto check = [&](const char* what) {
			for (u32 p : ReadRGBA(dst))
				for (int i = 0; i < 3; i++)
					ASSERT_NEAR(Channel(p, i), Channel(0xFF406080u, i), 1) << what << std::hex << " " << p;
		};
		dev->ClearRenderTarget(dst, 0xFFFFFFFFu);
		dev->DoFXAA(src.get(), dst);
		check("fxaa");
		dev->ClearRenderTarget(dst, 0xFFFFFFFFu);
		const float neutral[4] = {1.0f, 1.0f, 1.0f, 0.0f};
		dev->DoShadeBoost(src.get(), dst, neutral);
		check("shade boost");
		if (dev->Features().cas_sharpening)
		{
			const std::array<u32, 10> constants = GSDevice::GetCASConstants(GSRect{0, 0, 32, 32}, 32, 32, 50);
			EXPECT_TRUE(dev->DoCAS(src.get(), dst, true, constants));
			check("cas");
			EXPECT_EQ(dev->GetCurrentRenderPass(), VK_NULL_HANDLE);
		}
		dev->Recycle(dst);
	}

	// Weave writes only the lines of its field; the others keep what was there.
	TEST_F(VKPasses, WeaveWritesOnlyItsField)
	{
		const std::vector<u32> px(16 * 16, 0xFF00FF00u);
		std::unique_ptr<GSTexture> src = Upload(dev, 16, 16, px);
		GSTexture* dst = dev->CreateRenderTarget(16, 16, Format::Color);
		for (int field = 0; field < 2; field++)
		{
			dev->ClearRenderTarget(dst, 0xFF0000FFu);
			dev->DoInterlace(src.get(), GSVector4{0, 0, 1, 1}, dst, GSVector4{0, 0, 16, 16}, 0, false, GSVector4{float(field), 1.0f / 16, 16, 0.08f});
			const std::vector<u32> got = ReadRGBA(dst);
			for (int y = 0; y < 16; y++)
				ASSERT_EQ(got[y * 16 + 3], (y & 1) == field ? 0xFF00FF00u : 0xFF0000FFu) << "field " << field << " line " << y;
		}
		dev->Recycle(dst);
	}
} // namespace
