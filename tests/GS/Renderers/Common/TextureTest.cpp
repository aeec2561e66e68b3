// Texture format arithmetic and saving.

#include "RendererTestSupport.h"

#include <png.h>

#include <algorithm>
#include <filesystem>

using namespace fakegs;
using Format = GSTexture::Format;

namespace
{
	// One expected row per format. pitch and size belong to a width x height upload, but
	// rowLengthFromPitch answers for a fixed pitch of 40 bytes, so it depends on the format alone:
	// RGBA16F gives 40 / 8 = 5 texels, BC1 40 / 8 = 5 blocks = 20 texels.
	struct PitchCase
	{
		Format format;
		u32 width, height;
		u32 pitch, size, rowLengthFromPitch;
	};

	TEST(TextureArithmetic, PitchSizeAndRowLength)
	{
		// BC1 10x10: 3 blocks of 8 bytes per row, 3 block rows. BC3 pitch 40
		// holds 3 blocks (rounded up), 12 texels.
		const PitchCase cases[] = {
			{Format::BC1, 10, 10, 24, 72, 20},
			{Format::BC3, 10, 10, 48, 144, 12},
			{Format::Color, 10, 3, 40, 120, 10},
			{Format::UNorm8, 7, 2, 7, 14, 40},
			{Format::RGBA16F, 3, 3, 24, 72, 5},
			{Format::DepthStencil, 4, 4, 16, 64, 10},
		};
		for (const PitchCase& c : cases)
		{
			FakeTexture t(GSTexture::Type::Texture, static_cast<int>(c.width), static_cast<int>(c.height), 1, c.format);
			EXPECT_EQ(t.CalcUploadPitch(c.width), c.pitch) << static_cast<int>(c.format);
			// The expected pitch is passed in, not the computed one, so a wrong pitch cannot also
			// fail the size check. BC1 at height 10 has 3 block rows: 3 * 24 = 72.
			EXPECT_EQ(t.CalcUploadSize(c.height, c.pitch), c.size) << static_cast<int>(c.format);
			EXPECT_EQ(t.CalcUploadRowLengthFromPitch(40), c.rowLengthFromPitch) << static_cast<int>(c.format);
		}
	}

	struct RowCopyCase
	{
		Format format;
		u32 height, srcPitch, dstPitch;
		u32 rows; // block rows copied
	};

	TEST(TextureArithmetic, CopyRowsForUpload)
	{
		// Each row takes the smaller pitch's bytes; block formats copy block rows.
		const RowCopyCase cases[] = {
			{Format::Color, 3, 16, 16, 3},
			{Format::Color, 3, 12, 16, 3},
			{Format::Color, 3, 16, 12, 3},
			{Format::BC1, 10, 24, 32, 3},
			{Format::BC1, 8, 24, 24, 2},
		};
		for (const RowCopyCase& c : cases)
		{
			FakeTexture t(GSTexture::Type::Texture, 4, static_cast<int>(c.height), 1, c.format);
			// Both buffers hold a row for every texel row, although block formats copy fewer. For
			// BC1 at height 10 that leaves seven destination rows which must keep their fill.
			std::vector<u8> src(size_t(c.srcPitch) * c.height);
			// Values count up from 1, and the part that is copied reaches 72 at most, so no copied
			// byte can be mistaken for the 0xEE fill.
			for (size_t i = 0; i < src.size(); i++)
				src[i] = static_cast<u8>(i + 1);
			std::vector<u8> dst(size_t(c.dstPitch) * c.height + 8, 0xEE);
			t.CopyRowsForUpload(dst.data(), src.data(), c.srcPitch, c.dstPitch, c.height);
			const u32 copied = std::min(c.srcPitch, c.dstPitch);
			for (u32 y = 0; y < c.height; y++)
				for (u32 x = 0; x < c.dstPitch; x++)
				{
					// Source and destination advance by their own pitch. With pitches 12/16 the
					// bytes 12 to 15 of each destination row stay 0xEE; with 16/12 the last 4
					// source bytes of each row are dropped.
					const u8 want = (y < c.rows && x < copied) ? src[size_t(y) * c.srcPitch + x] : 0xEE;
					ASSERT_EQ(dst[size_t(y) * c.dstPitch + x], want)
						<< "format " << static_cast<int>(c.format) << " pitches " << c.srcPitch << "/" << c.dstPitch << " at " << x << "," << y;
				}
		}
	}

	TEST(TextureArithmetic, TransferPitchAndSize)
	{
		FakeDownload color(100, 10, Format::Color);
		// The row of 100 * 4 = 400 bytes is rounded up to the alignment of 256, which gives 512;
		// ten such rows make the 5120 bytes below.
		EXPECT_EQ(color.GetTransferPitch(100, 256), 512u);
		EXPECT_EQ(GSTexture::GetTransferSizeForFormat(100, 10, Format::Color, 256), 5120u);
		// Three BC1 blocks take 24 bytes, padded to 256, and 10 texel rows are 3 block rows.
		EXPECT_EQ(GSTexture::GetTransferSizeForFormat(10, 10, Format::BC1, 256), 256u * 3);
		// Depth with stencil takes 8 bytes a texel in a transfer buffer.
		EXPECT_EQ(GSTexture::GetTransferSizeForFormat(64, 2, Format::DepthStencil, 4), 64u * 8 * 2);
		FakeDownload depth(64, 2, Format::DepthStencil);
		EXPECT_EQ(depth.GetTransferPitch(64, 4), 512u);

		// Block formats count whole blocks from the rectangle's corners.
		FakeDownload bc(16, 16, Format::BC1);
		u32 offset, rowBytes, rows;
		// The left and top edges at 4 are block column 1 and block row 1, hence one map pitch plus
		// one 8-byte block. The rectangle is 8 wide and 6 high, so it covers 2 blocks by 2 block
		// rows, the second row only in part.
		bc.GetTransferSize(GSRect{4, 4, 12, 10}, &offset, &rowBytes, &rows);
		EXPECT_EQ(offset, 1 * bc.GetMapPitch() + 8 * 1);
		EXPECT_EQ(rowBytes, 8u * 2);
		EXPECT_EQ(rows, 2u);
	}

	TEST(TextureArithmetic, MipmapsOnlyWhenUseful)
	{
		FakeTexture one(GSTexture::Type::Texture, 8, 8, 1, Format::Color);
		// With a single level nothing is generated and the request is left standing.
		one.GenerateMipmapsIfRequested();
		EXPECT_TRUE(one.GetNeedsMipmap());
		EXPECT_EQ(one.mipmapGenerations, 0);

		// Three levels are not enough for a block-compressed format: no generation takes place.
		FakeTexture bc(GSTexture::Type::Texture, 8, 8, 3, Format::BC7);
		bc.GenerateMipmapsIfRequested();
		EXPECT_EQ(bc.mipmapGenerations, 0);

		FakeTexture many(GSTexture::Type::Texture, 8, 8, 3, Format::Color);
		many.GenerateMipmapsIfRequested();
		// The first call clears the request, so this repeat must not generate again.
		many.GenerateMipmapsIfRequested();
		EXPECT_EQ(many.mipmapGenerations, 1);
		EXPECT_FALSE(many.GetNeedsMipmap());
	}

	TEST(TextureArithmetic, InvalidFormatAssertsAndCountsOneByte)
	{
		// Answering Ignore lets execution continue past the assertion, so the returned fallback
		// can be checked. The prompt is set globally and has to be taken back afterwards, or later
		// tests would inherit it.
		SetAssertionPrompt([](const char*) { return AssertionChoice::Ignore; });
		EXPECT_EQ(GSTexture::GetCompressedBytesPerBlock(static_cast<Format>(15)), 1u);
		SetAssertionPrompt(nullptr);
	}

	// Gives each test an empty directory to save into and a PNG reader to check the result.
	class TextureSave : public DeviceTest
	{
	protected:
		std::filesystem::path dir;
		void SetUp() override
		{
			DeviceTest::SetUp();
			// The process id keeps test processes that run at the same time out of each other's
			// directory.
			dir = std::filesystem::temp_directory_path() / ("gstexsave_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
		}
		void TearDown() override
		{
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}

		// Decodes a file to tightly packed 8-bit RGB. An empty result means failure; if the file
		// cannot even be opened, w and h keep the caller's values.
		static std::vector<u8> ReadPng(const std::string& path, u32& w, u32& h)
		{
			png_image img{};
			img.version = PNG_IMAGE_VERSION;
			std::vector<u8> out;
			if (!png_image_begin_read_from_file(&img, path.c_str()))
				return out;
			// The format must be set between the two read calls: PNG_IMAGE_SIZE depends on it, and
			// libpng converts to it, which drops any alpha channel.
			img.format = PNG_FORMAT_RGB;
			out.resize(PNG_IMAGE_SIZE(img));
			if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr))
				out.clear();
			w = img.width;
			h = img.height;
			return out;
		}
	};

	TEST_F(TextureSave, ColourTextureWritesItsPixels)
	{
		FakeTexture t(GSTexture::Type::Texture, 3, 2, 1, Format::Color);
		// Red sits in the lowest byte, then green, blue and alpha. Red varies with x and green
		// with y, so swapped axes or channels would show.
		for (int y = 0; y < 2; y++)
			for (int x = 0; x < 3; x++)
				*t.Pixel(x, y) = 0xFF000000u | static_cast<u32>(x * 80) | (static_cast<u32>(y * 100) << 8) | (0x30u << 16);
		const std::string path = (dir / "tex.png").string();
		ASSERT_TRUE(t.Save(path));
		u32 w = 0, h = 0;
		const std::vector<u8> rgb = ReadPng(path, w, h);
		// 3 * 2 pixels of 3 bytes. Pixel (1, 1) is number 1 * 3 + 1 = 4, so its bytes start at 12.
		ASSERT_EQ(rgb.size(), 18u);
		EXPECT_EQ(w, 3u);
		EXPECT_EQ(h, 2u);
		EXPECT_EQ(rgb[3 * 4 + 0], 80);  // (1, 1) red
		EXPECT_EQ(rgb[3 * 4 + 1], 100); // (1, 1) green
		EXPECT_EQ(rgb[3 * 4 + 2], 0x30);
	}

	TEST_F(TextureSave, DepthIsConvertedThroughAPooledColourTarget)
	{
		FakeTexture depth(GSTexture::Type::DepthStencil, 4, 4, 1, Format::DepthStencil);
		const std::string path = (dir / "depth.png").string();
		ASSERT_TRUE(depth.Save(path));
		EXPECT_TRUE(std::filesystem::exists(path));
		EXPECT_EQ(dev->GetPoolSize(true), 1) << "the temporary colour target goes back to the pool";
		// back() on an empty vector is undefined, so the test must stop here if no stretch was
		// recorded.
		ASSERT_FALSE(dev->stretchSelectors.empty());
		EXPECT_EQ(dev->stretchSelectors.back().Shader(), ShaderConvert::DEPTH32_TO_RGBA8);
	}

	TEST_F(TextureSave, FailuresLogAndWriteNothing)
	{
		FakeTexture half(GSTexture::Type::Texture, 4, 4, 1, Format::RGBA16F);
		EXPECT_FALSE(half.Save((dir / "half.png").string()));
		EXPECT_TRUE(Logged("Format 3 not saved to image"));

		FakeTexture colour(GSTexture::Type::Texture, 4, 4, 1, Format::Color);
		// The flag is still set during the depth case below, so only the log text shows that the
		// depth save stopped earlier, at its allocation.
		dev->failDownloadMap = true;
		EXPECT_FALSE(colour.Save((dir / "c.png").string()));
		EXPECT_TRUE(Logged("(GSTexture) DownloadTexture() failed."));

		FakeTexture depth(GSTexture::Type::DepthStencil, 4, 4, 1, Format::DepthStencil);
		dev->failNextSurfaces = 2;
		EXPECT_FALSE(depth.Save((dir / "d.png").string()));
		EXPECT_TRUE(Logged("Failed to allocate 4x4 texture for depth conversion"));
		// One check covers all three failed saves, since SetUp made the directory for this test
		// and nothing else writes there.
		EXPECT_TRUE(std::filesystem::is_empty(dir));
	}
} // namespace
