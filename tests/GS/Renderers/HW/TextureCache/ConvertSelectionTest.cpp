// The device's conversion stretches pick their shader by the pixels' bit
// depths, as the texture cache's own choice does.

#include "TexCacheFixture.h"

using namespace texcache;

// Each row makes a source and a destination in the given formats and sends them through the four
// conversion stretch calls with the same bit depths. The selectors the device recorded must then
// agree on shader, channel mask and depth output, so no entry point may choose differently from
// the others.
TEST_F(CacheTest, ConvertStretchesFollowTheBitDepths)
{
	using F = GSTexture::Format;
	struct Case
	{
		F src, dst;
		int sbits, dbits;
		ShaderConvert shader;
		u8 mask;
	};
	// Formats alone don't settle the choice: colour to depth gives four shaders, one for each pair
	// of depths. Mask 7 leaves alpha unwritten where 32-bit depth goes to 24-bit colour.
	const Case cases[] = {
		{F::Color, F::DepthStencil, 32, 32, ShaderConvert::RGBA8_TO_DEPTH32, 15},
		{F::Color, F::DepthStencil, 32, 24, ShaderConvert::RGBA8_TO_DEPTH24, 15},
		{F::Color, F::DepthStencil, 32, 16, ShaderConvert::RGBA8_TO_DEPTH16, 15},
		{F::Color, F::DepthStencil, 16, 16, ShaderConvert::RGB5A1_TO_DEPTH16, 15},
		{F::DepthStencil, F::Color, 32, 24, ShaderConvert::DEPTH32_TO_RGB8, 7},
		{F::DepthStencil, F::Color, 16, 16, ShaderConvert::DEPTH16_TO_RGB5A1, 15},
		{F::DepthStencil, F::DepthStencil, 32, 24, ShaderConvert::DEPTH32_TO_DEPTH24, 15},
		{F::DepthStencil, F::DepthStencil, 16, 16, ShaderConvert::DEPTH_COPY, 15}, // no 16-bit depth copy: by the formats
		{F::Color, F::Color, 16, 16, ShaderConvert::COPY, 15},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << ShaderConvertName(c.shader) << " " << c.sbits << " to " << c.dbits);
		GSTexture* s = NewTexture(16, 16, c.src);
		GSTexture* d = NewTexture(16, 16, c.dst);
		const GSVector4 r{0, 0, 16, 16};
		// Emptied for each row, so the count of 4 below covers this row's calls alone.
		dev->stretchSelectors.clear();
		g_gs_device->StretchRectConvert(s, d, r, true, c.sbits, c.dbits);
		g_gs_device->StretchRectConvertToSize(s, d, false, c.sbits, c.dbits);
		g_gs_device->StretchRectConvertRects(s, GSVector4{0, 0, 1, 1}, d, r, false, c.sbits, c.dbits);
		g_gs_device->StretchRectConvertFlags(s, GSVector4{0, 0, 1, 1}, d, r, true, true, true, true, c.sbits, c.dbits);
		// Without this check an empty record would pass, as the loop below would have nothing to
		// compare.
		ASSERT_EQ(dev->stretchSelectors.size(), 4u);
		for (const ShaderConvertSelector sel : dev->stretchSelectors)
		{
			EXPECT_EQ(sel.Shader(), c.shader);
			EXPECT_EQ(sel.Mask(), c.mask);
			EXPECT_EQ(sel.WritesDepth(), c.dst == F::DepthStencil);
		}
		delete s;
		delete d;
	}
}
