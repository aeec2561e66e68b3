// Replacement loaders on crafted DDS and PNG files, and the dump writer.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"

#include "GS/Renderers/HW/TextureCache/GSTextureReplacementLoaders.h"

#include "common/Image.h"

#include "tests/support/PngHeader.h"
#include "tests/support/TestSupport.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{
	// Writes crafted DDS and PNG files to a temporary folder, loads them through the replacement
	// loaders and checks the format, pitch, levels and pixels, or the refusal and its message. A
	// DDSSpec holds the header fields and data that MakeDDS lays out as bytes, so a test changes a
	// few defaults and loads the result, while PNG files come from libpng. Which compressed
	// formats load depends on the device's feature flags, and which sizes on a texture limit
	// shared between tests, so both are set before loading and a changed limit ends at 16384.
	struct DDSSpec
	{
		// Tests add 0x20000 to make the level count apply and 0x80008 to go with a pitch.
		u32 flags = 0x1007;
		u32 width = 4, height = 4;
		u32 pitch = 0;
		u32 levels = 0;
		u32 pf_size = 32;
		u32 pf_flags = 0x41;
		// Points at four characters it does not own. Null leaves zeros in the header, and dx10
		// overwrites whatever is set here.
		const char* fourcc = nullptr;
		u32 bits = 32, r = 0x000000ff, g = 0x0000ff00, b = 0x00ff0000, a = 0xff000000;
		bool dx10 = false;
		// These reach the file only when dx10 is set.
		u32 dxgi = 0, dimension = 3, array_size = 1;
		std::vector<u8> data;
	};

	// Lays out the 4-byte magic, the 124-byte header, an optional 20-byte DX10 extension and then
	// the data. Nothing is checked against anything else, so a spec can claim sizes that its data
	// does not hold.
	std::vector<u8> MakeDDS(const DDSSpec& s)
	{
		std::vector<u8> f(128, 0);
		// f is captured by reference and data() is read on each call, so put still works after the
		// resize below moves the buffer. It checks no bounds: at + 4 must lie within f.
		auto put = [&f](size_t at, u32 v) { std::memcpy(f.data() + at, &v, 4); };
		put(0, 0x20534444);
		put(4, 124);
		put(8, s.flags);
		put(12, s.height);
		put(16, s.width);
		put(20, s.pitch);
		put(28, s.levels);
		put(76, s.pf_size);
		put(80, s.pf_flags);
		if (s.fourcc)
			std::memcpy(f.data() + 84, s.fourcc, 4);
		put(88, s.bits);
		put(92, s.r);
		put(96, s.g);
		put(100, s.b);
		put(104, s.a);
		if (s.dx10)
		{
			std::memcpy(f.data() + 84, "DX10", 4);
			// 128 + 20 = 148. The new bytes are zero, so the words at 136 and 144, which are not
			// written, stay 0.
			f.resize(148, 0);
			put(128, s.dxgi);
			put(132, s.dimension);
			put(140, s.array_size);
		}
		f.insert(f.end(), s.data.begin(), s.data.end());
		return f;
	}

	class ReplacementLoaders : public fakegs::DeviceTest
	{
	protected:
		// googletest builds a new fixture for each test, so file names need to be distinct only
		// within one test.
		testsupport::TempDir dir;

		std::string Write(const std::string& name, const std::vector<u8>& bytes)
		{
			const auto p = dir / name;
			testsupport::writeFile(p, std::string(bytes.begin(), bytes.end()));
			return p.string();
		}

		// A PNG of any colour type and depth, written by libpng itself.
		std::string WritePNG(const std::string& name, u32 w, u32 h, int colour_type, int depth, const std::vector<u8>& rows,
			const std::vector<png_color>& palette = {})
		{
			const auto p = (dir / name).string();
			FILE* fp = std::fopen(p.c_str(), "wb");
			png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
			png_infop info = png_create_info_struct(png);
			png_init_io(png, fp);
			png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
			// The palette has to be set before png_write_info, which writes it out. libpng rejects
			// a palette image that has none.
			if (!palette.empty())
				png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
			png_write_info(png, info);
			// Rows are packed without padding, so the size of rows must be h times what the colour
			// type and depth need. libpng reads that many bytes from each row pointer: 2 RGB
			// texels at depth 8 take 6, at depth 16 they take 12.
			const size_t row_bytes = rows.size() / h;
			for (u32 y = 0; y < h; y++)
				png_write_row(png, rows.data() + y * row_bytes);
			png_write_end(png, nullptr);
			png_destroy_write_struct(&png, &info);
			std::fclose(fp);
			return p;
		}
	};
} // namespace

TEST_F(ReplacementLoaders, LoadersMatchWholeExtensions)
{
	using GSTextureReplacements::FindLoaderForFile;
	EXPECT_EQ(FindLoaderForFile("a/b.png"), LoadPNGReplacement);
	EXPECT_EQ(FindLoaderForFile("a/b.Png"), LoadPNGReplacement);
	EXPECT_EQ(FindLoaderForFile("a/b.DDS"), LoadDDSReplacement);
	// The whole text after the last dot of the file name has to match. In "a.png/b" the dot
	// belongs to the folder, so the file has no extension.
	for (const char* none : {"a/b", "a/b.p", "a/b.pn", "a/b.d", "a/b.pngx", "a.png/b", "a/b."})
		EXPECT_EQ(FindLoaderForFile(none), nullptr) << none;
}

TEST_F(ReplacementLoaders, DDSLevelsFollowTheHeader)
{
	// 256 x 64 RGBA with a level count of 0: the full chain of 9 levels.
	DDSSpec full;
	full.width = 256;
	full.height = 64;
	full.flags |= 0x20000;
	// The long side needs 9 levels, from 256 down to 1. The short side reaches 1 at level 6, and
	// from level 7 the shift gives 0, which max lifts back to 1.
	for (u32 l = 0; l < 9; l++)
		full.data.resize(full.data.size() + size_t(std::max(256u >> l, 1u)) * std::max(64u >> l, 1u) * 4, 0x11);
	ReplacementTexture r;
	ASSERT_TRUE(LoadDDSReplacement(Write("full.dds", MakeDDS(full)), &r, false));
	// The base level is kept in the texture itself and not in mips, so 9 levels give 8 entries.
	EXPECT_EQ(r.mips.size(), 8u);
	EXPECT_EQ(r.mips.back().width, 1u);
	EXPECT_EQ(r.mips.back().height, 1u);

	ReplacementTexture base;
	// The last argument asks for the base level only, so the same file yields no mips.
	ASSERT_TRUE(LoadDDSReplacement(Write("full.dds", MakeDDS(full)), &base, true));
	EXPECT_TRUE(base.mips.empty());

	DDSSpec one = full;
	// Without this flag the level count is not used: the file holds one level, and the bytes after
	// it are no error.
	one.flags &= ~0x20000u;
	ReplacementTexture r1;
	ASSERT_TRUE(LoadDDSReplacement(Write("one.dds", MakeDDS(one)), &r1, false));
	EXPECT_TRUE(r1.mips.empty());

	// A cut chain keeps the levels that are there.
	DDSSpec cut = full;
	// The base takes 65536 bytes and level 1 takes 16384. Level 2 would need 64 x 16 x 4 = 4096
	// but finds 100, so the chain ends with one mip.
	cut.data.resize(256 * 64 * 4 + 128 * 32 * 4 + 100);
	ReplacementTexture rc;
	ASSERT_TRUE(LoadDDSReplacement(Write("cut.dds", MakeDDS(cut)), &rc, false));
	EXPECT_EQ(rc.mips.size(), 1u);
}

TEST_F(ReplacementLoaders, CompressedDDSNeedsTheDeviceFormat)
{
	DDSSpec bc1;
	bc1.pf_flags = 0x4;
	bc1.fourcc = "DXT1";
	bc1.flags |= 0x20000;
	bc1.levels = 3;
	// A BC1 block covers 4 x 4 texels in 8 bytes. The 2 x 2 and 1 x 1 levels still take a whole
	// block, which makes three blocks for three levels.
	bc1.data.assign(8 * 3, 0x5A);
	const std::string bc1_path = Write("bc1.dds", MakeDDS(bc1));
	ReplacementTexture r;
	EXPECT_FALSE(LoadDDSReplacement(bc1_path, &r, false)); // no BC sampling on this device

	dev->MutableFeatures().dxt_textures = true;
	ASSERT_TRUE(LoadDDSReplacement(bc1_path, &r, false));
	EXPECT_EQ(r.format, GSTexture::Format::BC1);
	// For block formats the pitch counts bytes in a row of blocks. One block across gives 8, and
	// the 2 x 2 level below has the same pitch.
	EXPECT_EQ(r.pitch, 8u);
	ASSERT_EQ(r.mips.size(), 2u);
	EXPECT_EQ(r.mips[0].width, 2u);
	EXPECT_EQ(r.mips[0].pitch, 8u);
	EXPECT_EQ(r.mips[1].data.size(), 8u);

	DDSSpec bc3;
	bc3.pf_flags = 0x4;
	bc3.fourcc = "DXT5";
	bc3.width = 102;
	bc3.height = 64;
	// 102 texels round up to 26 blocks across, with 16 rows of blocks at 16 bytes each. The data
	// is complete, so the width alone causes the refusal.
	bc3.data.assign(26 * 16 * 16, 0);
	ReplacementTexture r3;
	EXPECT_FALSE(LoadDDSReplacement(Write("bc3.dds", MakeDDS(bc3)), &r3, false));
	EXPECT_TRUE(fakegs::Logged("the width/height of the first mip level must be a multiple of 4"));

	DDSSpec bc7;
	bc7.pf_flags = 0x4;
	bc7.dx10 = true;
	bc7.dxgi = 98;
	bc7.data.assign(16, 0x40);
	const std::string bc7_path = Write("bc7.dds", MakeDDS(bc7));
	// dxt_textures is already on, but BC7 depends on a feature flag of its own.
	EXPECT_FALSE(LoadDDSReplacement(bc7_path, &r, false));
	dev->MutableFeatures().bptc_textures = true;
	ASSERT_TRUE(LoadDDSReplacement(bc7_path, &r, false));
	EXPECT_EQ(r.format, GSTexture::Format::BC7);
	// The bytes that just loaded as a single image are refused once the header declares an array
	// of 6.
	bc7.array_size = 6;
	EXPECT_FALSE(LoadDDSReplacement(Write("bc7a.dds", MakeDDS(bc7)), &r, false));
}

TEST_F(ReplacementLoaders, UncompressedDDSLayoutsBecomeRGBA)
{
	struct Case
	{
		const char* what;
		u32 pf_flags, bits, r, g, b, a;
		std::vector<u8> pixel; // as stored
		u32 want;
	};
	// Bytes 1, 2, 3, 4 read as the little-endian word 0x04030201, with red lowest. A red mask of
	// 0xff0000 means the first and third bytes trade places, giving 0x04010203. Layouts without an
	// alpha mask get 0x80, the GS value for full alpha.
	const Case cases[] = {
		{"RGBA", 0x41, 32, 0xff, 0xff00, 0xff0000, 0xff000000, {1, 2, 3, 4}, 0x04030201},
		{"BGRA", 0x41, 32, 0xff0000, 0xff00, 0xff, 0xff000000, {1, 2, 3, 4}, 0x04010203},
		{"RGBX", 0x40, 32, 0xff, 0xff00, 0xff0000, 0, {1, 2, 3, 4}, 0x80030201},
		{"BGRX", 0x40, 32, 0xff0000, 0xff00, 0xff, 0, {1, 2, 3, 4}, 0x80010203},
		{"BGR", 0x40, 24, 0xff0000, 0xff00, 0xff, 0, {1, 2, 3}, 0x80010203},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		DDSSpec s;
		// A width of 3 gives 24-bit rows of 9 bytes, which is no multiple of 4. The rows follow
		// each other unpadded, so a loader that aligned them would misread the second row.
		s.width = 3;
		s.height = 2;
		s.pf_flags = c.pf_flags;
		s.bits = c.bits;
		s.r = c.r;
		s.g = c.g;
		s.b = c.b;
		s.a = c.a;
		for (int i = 0; i < 6; i++)
			s.data.insert(s.data.end(), c.pixel.begin(), c.pixel.end());
		ReplacementTexture r;
		ASSERT_TRUE(LoadDDSReplacement(Write("u.dds", MakeDDS(s)), &r, false));
		// The result has four bytes a texel whatever was stored: 3 x 4 = 12, also for the 24-bit
		// case.
		EXPECT_EQ(r.pitch, 12u);
		ASSERT_EQ(r.data.size(), 24u);
		for (int i = 0; i < 6; i++)
		{
			u32 px;
			std::memcpy(&px, r.data.data() + i * 4, 4);
			EXPECT_EQ(px, c.want) << i;
		}
	}
}

TEST_F(ReplacementLoaders, HostileDDSIsRefused)
{
	// With BC1 support on, the DXT1 case has to fail because of its pitch and not for want of the
	// device format.
	dev->MutableFeatures().dxt_textures = true;
	struct Case
	{
		const char* what;
		DDSSpec spec;
	};
	DDSSpec small_pitch; // a pitch below the row's bytes
	small_pitch.width = 64;
	small_pitch.flags |= 0x80008;
	// A row of 64 texels needs 256 bytes and the header says 4. All 1024 bytes of the picture are
	// present, so only the pitch is wrong.
	small_pitch.pitch = 4;
	small_pitch.data.assign(64 * 4 * 4, 0);
	DDSSpec small_bc_pitch;
	small_bc_pitch.pf_flags = 0x4;
	small_bc_pitch.fourcc = "DXT1";
	small_bc_pitch.width = 64;
	small_bc_pitch.flags |= 0x80008;
	// 16 blocks of 8 bytes need 128 bytes a row, not 8.
	small_bc_pitch.pitch = 8;
	small_bc_pitch.data.assign(16 * 8, 0);
	DDSSpec huge; // 32767 x 32767 claimed by a file of a few bytes
	huge.width = huge.height = 32767;
	huge.flags |= 0x80008;
	// Multiplied by the height in 32 bits, this pitch wraps round, and a check on the wrapped
	// product would compare the wrong size with the file's.
	huge.pitch = 0xFFFFFFF0;
	huge.data.assign(16, 0);
	DDSSpec just_past_header;
	just_past_header.width = just_past_header.height = 16384;
	// The header claims 16384 x 16384 x 4 bytes, which is 1 GiB, and one byte follows it.
	just_past_header.data.assign(1, 0);
	DDSSpec bad_dx10;
	bad_dx10.pf_flags = 0x4;
	bad_dx10.dx10 = true;
	bad_dx10.dxgi = 71;
	bad_dx10.dimension = 2;
	bad_dx10.data.assign(8, 0);
	DDSSpec volume;
	volume.flags |= 0x800000;
	volume.data.assign(64, 0);
	DDSSpec zero;
	zero.width = 0;
	DDSSpec odd_masks;
	// The other masks keep their defaults, so the set matches none of the layouts that load in the
	// test above.
	odd_masks.r = 0xf800;
	odd_masks.data.assign(64, 0);
	const Case cases[] = {
		{"small pitch", small_pitch}, {"small BC pitch", small_bc_pitch}, {"huge", huge}, {"just past the header", just_past_header},
		{"bad DX10", bad_dx10}, {"volume", volume}, {"zero width", zero}, {"unknown masks", odd_masks},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ReplacementTexture r;
		EXPECT_FALSE(LoadDDSReplacement(Write("h.dds", MakeDDS(c.spec)), &r, false));
		// A refused file must not leave a buffer of the claimed size behind. The largest claim is
		// close to 4 GiB, the bound here is 1 MiB.
		EXPECT_LT(r.data.size(), 1u << 20);
	}
	std::vector<u8> not_dds = {'D', 'D', 'S'};
	ReplacementTexture r;
	EXPECT_FALSE(LoadDDSReplacement(Write("short.dds", not_dds), &r, false));
	EXPECT_FALSE(LoadDDSReplacement((dir / "missing.dds").string(), &r, false));
}

TEST_F(ReplacementLoaders, MutatedDDSNeverReadsOutside)
{
	dev->MutableFeatures().dxt_textures = true;
	dev->MutableFeatures().bptc_textures = true;
	DDSSpec bc1;
	bc1.pf_flags = 0x4;
	bc1.fourcc = "DXT1";
	bc1.width = bc1.height = 16;
	bc1.flags |= 0x20000;
	// A 16 x 16 chain has five levels of 16, 4, 1, 1 and 1 blocks, since the smallest levels still
	// take a whole one.
	bc1.data.assign(16 * 8 + 4 * 8 + 8 + 8 + 8, 0x33);
	DDSSpec bgr;
	bgr.width = 5;
	bgr.height = 3;
	bgr.pf_flags = 0x40;
	bgr.bits = 24;
	bgr.r = 0xff0000;
	bgr.b = 0xff;
	bgr.a = 0;
	bgr.flags |= 0x20000;
	// The levels of 5 x 3, 2 x 1 and 1 x 1 texels need 45, 6 and 3 bytes, so these 66 hold the
	// chain with some to spare.
	bgr.data.assign(15 * 3 + 6 * 3 + 3, 0x44);
	std::mt19937 rng(99);
	for (const DDSSpec* spec : {&bc1, &bgr})
	{
		const std::vector<u8> good = MakeDDS(*spec);
		for (int round = 0; round < 200; round++)
		{
			std::vector<u8> bad = good;
			// n is drawn once in the initialiser. Calling rng in the condition would draw a new
			// bound at every turn. The index stays below 128, so only header bytes change.
			for (int i = 0, n = 1 + int(rng() % 6); i < n; i++)
				bad[rng() % 128] = static_cast<u8>(rng());
			// About one file in three is also cut short, possibly down to nothing.
			if (rng() % 3 == 0)
				bad.resize(rng() % bad.size());
			ReplacementTexture r;
			// A changed header may still be a valid one, so loading and refusing are both
			// accepted. Only what a successful load returns is checked.
			if (LoadDDSReplacement(Write("m.dds", bad), &r, false))
			{
				EXPECT_LE(r.data.size(), bad.size() * 2); // BGR grows to four bytes a pixel
				GSTextureReplacements::ComputeAlphaRange(&r);
			}
		}
	}
}

TEST_F(ReplacementLoaders, PNGFormsBecomeRGBAWithGSAlpha)
{
	struct Case
	{
		const char* what;
		int colour_type, depth;
		std::vector<u8> rows; // 2 x 1
		std::vector<png_color> palette;
		u32 want0, want1;
	};
	// Stored alpha passes through unchanged, and images without alpha get 0x80. In the palette
	// case index 1 picks 40, 50, 60, which is 0x28, 0x32, 0x3C and so 0x803C3228. 16-bit samples
	// are stored high byte first and keep that byte: 1, 0xFF becomes 1 and is not rounded up to 2.
	const Case cases[] = {
		{"RGB", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, 0x80030201, 0x80060504},
		{"RGBA", PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 0xFF, 4, 5, 6, 7}, {}, 0xFF030201, 0x07060504},
		{"grey", PNG_COLOR_TYPE_GRAY, 8, {9, 200}, {}, 0x80090909, 0x80C8C8C8},
		{"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 1, 200, 2}, {}, 0x01090909, 0x02C8C8C8},
		{"palette", PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {40, 50, 60}}, 0x803C3228, 0x801E140A},
		{"16-bit RGB", PNG_COLOR_TYPE_RGB, 16, {1, 0xFF, 2, 0xFF, 3, 0xFF, 4, 0, 5, 0, 6, 0}, {}, 0x80030201, 0x80060504},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ReplacementTexture r;
		ASSERT_TRUE(LoadPNGReplacement(WritePNG("r.png", 2, 1, c.colour_type, c.depth, c.rows, c.palette), &r, false));
		EXPECT_EQ(r.width, 2u);
		EXPECT_EQ(r.pitch, 8u);
		EXPECT_EQ(r.format, GSTexture::Format::Color);
		u32 px[2];
		std::memcpy(px, r.data.data(), 8);
		EXPECT_EQ(px[0], c.want0);
		EXPECT_EQ(px[1], c.want1);
	}

	const std::vector<u8> cut = testsupport::readBytes(WritePNG("c.png", 2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}));
	ReplacementTexture r;
	EXPECT_FALSE(LoadPNGReplacement(Write("cut.png", std::vector<u8>(cut.begin(), cut.begin() + cut.size() / 2)), &r, false));
	EXPECT_FALSE(LoadPNGReplacement((dir / "missing.png").string(), &r, false));
}

TEST_F(ReplacementLoaders, DumpWriterTakesWidthBytesOfEachRow)
{
	// Pitch 12 for 2 pixels: the third word of each row is not written.
	const u32 src[6] = {0x11223344, 0x55667788, 0xDEADBEEF, 0x01020304, 0x05060708, 0xDEADBEEF};
	const std::string path = (dir / "dump.png").string();
	ASSERT_TRUE(SavePNGImage(path, 2, 2, reinterpret_cast<const u8*>(src), 12));
	const std::vector<u8> bytes = testsupport::readBytes(path);
	RGBAImage img;
	ASSERT_TRUE(LoadPNGFromBuffer(&img, bytes.data(), bytes.size()));
	EXPECT_EQ(img.GetPixels(), (std::vector<u32>{0x11223344, 0x55667788, 0x01020304, 0x05060708}));
	// The writer does not create missing folders; it returns false.
	EXPECT_FALSE(SavePNGImage((dir / "no/such/folder/x.png").string(), 2, 2, reinterpret_cast<const u8*>(src), 12));
}

namespace
{
	// A real 1 x 1 PNG whose header is rewritten to claim another size: some 70 bytes.
	std::vector<u8> PNGHeaderOnly(u32 w, u32 h)
	{
		const u8 px[4] = {1, 2, 3, 4};
		std::vector<u8> png;
		png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
		png_infop info = png_create_info_struct(p);
		// A lambda without captures converts to the plain function pointer libpng expects. The
		// vector reaches it through the io pointer and must outlive the last write.
		png_set_write_fn(
			p, &png, [](png_structp s, png_bytep d, png_size_t n) {
				auto* out = static_cast<std::vector<u8>*>(png_get_io_ptr(s));
				out->insert(out->end(), d, d + n);
			},
			nullptr);
		png_set_IHDR(p, info, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
		png_write_info(p, info);
		png_write_row(p, px);
		png_write_end(p, nullptr);
		png_destroy_write_struct(&p, &info);
		// Only the claimed size changes. The image data still holds one texel, so a reader that
		// believed the header would allocate w x h texels for it.
		return testsupport::pngClaimingSize(std::move(png), w, h);
	}
} // namespace

// A level count beyond the full chain stops at 1 x 1: no shift reaches 32 and no level is smaller than a texel.
TEST_F(ReplacementLoaders, DDSLevelCountsStopAtTheFullChain)
{
	dev->MutableFeatures().dxt_textures = true;
	struct Case
	{
		const char* what;
		bool bc1;
		u32 levels;
		size_t mips;
	};
	// A 4 x 4 picture has levels of 4, 2 and 1, so mips never exceeds 2. The counts of 33 and 40
	// matter because shifting a 32-bit value by 32 or more is undefined.
	const Case cases[] = {
		{"4x4 RGBA declaring 40 levels", false, 40, 2},
		{"4x4 RGBA declaring 3 levels", false, 3, 2},
		{"4x4 RGBA declaring 2 levels", false, 2, 1},
		{"4x4 BC1 declaring 12 levels", true, 12, 2},
		{"4x4 BC1 declaring 33 levels", true, 33, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		DDSSpec s;
		s.flags |= 0x20000;
		s.levels = c.levels;
		if (c.bc1)
		{
			s.pf_flags = 0x4;
			s.fourcc = "DXT1";
		}
		// Enough bytes for every declared level, so that only the count can stop the chain.
		s.data.assign(size_t(c.levels) * (c.bc1 ? 8 : 64), 0x5A);
		ReplacementTexture r;
		ASSERT_TRUE(LoadDDSReplacement(Write("levels.dds", MakeDDS(s)), &r, false));
		ASSERT_EQ(r.mips.size(), c.mips);
		for (size_t i = 0; i < r.mips.size(); i++)
		{
			// mips[0] is level 1, hence the shift by i + 1: 4 >> 1 = 2, then 4 >> 2 = 1.
			EXPECT_EQ(r.mips[i].width, 4u >> (i + 1));
			EXPECT_EQ(r.mips[i].height, 4u >> (i + 1));
		}
	}
}

// Files larger than the device's textures, or whose header claims more than the file holds, are refused
// with a message before their pixels are allocated.
TEST_F(ReplacementLoaders, OversizeAndHeaderOnlyFilesAreRefused)
{
	GSTextureReplacements::SetDeviceTextureLimit(16384);
	const u32 wide = 20000;
	// All 8 rows are supplied, so the file is complete and the refusal can only come from its
	// width.
	std::vector<u8> rows(size_t(wide) * 4 * 8, 0x7F);
	const std::string wide_png = WritePNG("wide.png", wide, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8, rows);
	ReplacementTexture r;
	EXPECT_FALSE(LoadPNGReplacement(wide_png, &r, false));
	EXPECT_TRUE(fakegs::Logged("is 20000x8, larger than the device's 16384x16384"));
	EXPECT_TRUE(r.data.empty());

	DDSSpec dds;
	dds.width = wide;
	dds.data.assign(size_t(wide) * 4 * 4, 0);
	EXPECT_FALSE(LoadDDSReplacement(Write("wide.dds", MakeDDS(dds)), &r, false));
	EXPECT_TRUE(fakegs::Logged("is 20000x4, larger than the device's 16384x16384"));

	// Within the limit of this device but not of a smaller one.
	GSTextureReplacements::SetDeviceTextureLimit(4096);
	const std::string mid_png = WritePNG("mid.png", 8192, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, std::vector<u8>(8192 * 4, 1));
	EXPECT_FALSE(LoadPNGReplacement(mid_png, &r, false));
	// The limit is shared state that outlasts the test. Raising it again lets the same file load
	// and leaves later tests the value they expect.
	GSTextureReplacements::SetDeviceTextureLimit(16384);
	EXPECT_TRUE(LoadPNGReplacement(mid_png, &r, false));
	EXPECT_EQ(r.width, 8192u);

	// The two sides fail for different reasons. 16384 is within the limit, so that file is refused
	// as cut short; 32767 is over it. Each of the two messages checked after the loop comes from
	// one of them.
	for (const u32 side : {16384u, 32767u})
	{
		SCOPED_TRACE(side);
		const std::vector<u8> header = PNGHeaderOnly(side, side);
		ASSERT_LT(header.size(), 100u);
		ReplacementTexture h;
		EXPECT_FALSE(LoadPNGReplacement(Write("header.png", header), &h, false));
		EXPECT_TRUE(h.data.empty());
	}
	EXPECT_TRUE(fakegs::Logged("is cut short"));
	EXPECT_TRUE(fakegs::Logged("is 32767x32767, larger than the device's"));
}

// A device that takes larger textures does not lift the readers' own cap on a side.
TEST_F(ReplacementLoaders, PNGSidesStopAtTheReadersCapWhateverTheDevice)
{
	GSTextureReplacements::SetDeviceTextureLimit(32768);
	ReplacementTexture r;
	const std::string at_cap = WritePNG("cap.png", 16384, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, std::vector<u8>(16384 * 4, 3));
	EXPECT_TRUE(LoadPNGReplacement(at_cap, &r, false));
	EXPECT_EQ(r.width, 16384u);
	// One texel more than the file above, which loads: the cap of 16384 is itself allowed.
	const std::string past_cap = WritePNG("past.png", 16385, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, std::vector<u8>(16385 * 4, 3));
	EXPECT_FALSE(LoadPNGReplacement(past_cap, &r, false));
	EXPECT_TRUE(r.data.empty());
	// The message names the smaller bound, the readers' 16384, and not the 32768 set for the
	// device.
	EXPECT_TRUE(fakegs::Logged("is 16385x1, larger than the device's 16384x16384"));
	GSTextureReplacements::SetDeviceTextureLimit(16384);
}
