// Block decoders: the listed corner cases, and DXT files decoded by the
// ffmpeg tool alike.

#include "GS/Renderers/HW/TextureCache/GSTextureBlockDecoders.h"
#include "GS/Renderers/HW/TextureCache/GSTextureReplacementLoaders.h"

#include "tests/support/TestSupport.h"
#include "tests/support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{
	constexpr u8 kOpaque[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};

	// Decodes one 4x4 block into 16 packed texels, with texel t at column t % 4 and row t / 4. The
	// pitch of 16 bytes is four texels of four bytes. Formats other than BC1 to BC3 go to the BC7
	// decoder, whose result flag is dropped here.
	std::array<u32, 16> Decode(GSTexture::Format f, const u8* block)
	{
		std::array<u32, 16> t{};
		u8* out = reinterpret_cast<u8*>(t.data());
		switch (f)
		{
			case GSTexture::Format::BC1: DecompressBC1Block(0, 0, 16, block, out, kOpaque); break;
			case GSTexture::Format::BC2: DecompressBC2Block(0, 0, 16, block, out); break;
			case GSTexture::Format::BC3: DecompressBC3Block(0, 0, 16, block, out); break;
			default: DecompressBC7Block(block, t.data()); break;
		}
		return t;
	}

	u32 Alpha(u32 texel) { return texel >> 24; }
} // namespace

TEST(TextureBlockDecoders, AlphaCorners)
{
	// Colour 0 == colour 1 selects three colours; index 3 is transparent black.
	const u8 bc1[8] = {0x00, 0xF8, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};
	for (u32 t : Decode(GSTexture::Format::BC1, bc1))
		EXPECT_EQ(t, 0u);
	// Four-colour blocks take the table's alpha.
	const u8 bc1_four[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
	// 0xF800 is greater than 0x001F, which selects four colours. 0xE4 holds the indices 0, 1, 2
	// and 3 from its low bits up, so the first row shows the whole palette in order.
	const auto four = Decode(GSTexture::Format::BC1, bc1_four);
	EXPECT_EQ(four[0], 0xFF0000FFu); // red
	EXPECT_EQ(four[1], 0xFFFF0000u); // blue
	EXPECT_EQ(Alpha(four[3]), 255u);

	// BC2 stores four bits of alpha per texel, low nibble first, and widens them by 17: the
	// nibbles 0, 15 and 8 give 0, 255 and 136.
	u8 bc2[16] = {0xF0, 0x08};
	const auto a2 = Decode(GSTexture::Format::BC2, bc2);
	EXPECT_EQ(Alpha(a2[0]), 0u);
	EXPECT_EQ(Alpha(a2[1]), 255u);
	EXPECT_EQ(Alpha(a2[2]), 136u);

	struct BC3Case
	{
		u8 a0, a1;
		u32 index, alpha;
	};
	// When a0 is not above a1, indices 6 and 7 are fixed at 0 and 255 and the rest step in fifths:
	// index 2 is 255 / 5 = 51. When a0 is above a1 the steps are sevenths, rounded down: index 2
	// is 6 * 255 / 7 = 218 and index 7 is 255 / 7 = 36.
	constexpr BC3Case bc3_cases[] = {{0, 255, 6, 0}, {0, 255, 7, 255}, {0, 255, 2, 51}, {255, 0, 2, 218}, {255, 0, 7, 36}};
	for (const BC3Case& c : bc3_cases)
	{
		u8 bc3[16] = {c.a0, c.a1, static_cast<u8>(c.index)}; // texel 0 takes the index
		EXPECT_EQ(Alpha(Decode(GSTexture::Format::BC3, bc3)[0]), c.alpha) << int(c.a0) << " " << c.index;
	}

	u8 bc7[16] = {};
	u32 out[16];
	// An all-zero block has no mode bit, so decoding must fail. The filler shows that the zeros
	// checked below were written by the decoder.
	std::memset(out, 0xAB, sizeof(out));
	EXPECT_FALSE(DecompressBC7Block(bc7, out));
	for (u32 t : out)
		EXPECT_EQ(t, 0u);
}

TEST(TextureBlockDecoders, BC7ModesWithAlpha)
{
	// Mode 6: endpoints 0 and 127 in every channel with p-bits 0 and 1, index 15 at texel 1.
	// Built bit by bit, lowest first.
	struct Writer
	{
		u8 bytes[16] = {};
		u32 pos = 0;
		// Appends the low n bits of v, lowest first. Bits are only ever ORed in, so the buffer has
		// to start at zero, and a block must add up to exactly 128 bits.
		void Put(u32 v, u32 n)
		{
			for (u32 i = 0; i < n; i++, pos++)
				bytes[pos >> 3] |= ((v >> i) & 1) << (pos & 7);
		}
	};
	Writer w;
	// BC7 writes mode n as n zero bits followed by a one, so mode 6 takes 7 bits.
	w.Put(1u << 6, 7); // mode 6
	for (int c = 0; c < 4; c++)
	{
		w.Put(0, 7);
		w.Put(127, 7);
	}
	// The p-bit becomes the lowest bit of its endpoint: 0 with p-bit 0 stays 0, and 127 with p-bit
	// 1 becomes 255.
	w.Put(0, 1);
	w.Put(1, 1);
	// The top index bit of the first texel is implied to be 0 and is not stored. That makes the
	// total 7 + 56 + 2 + 3 + 15 * 4 = 128 bits.
	w.Put(0, 3); // anchor texel, 3 bits
	w.Put(15, 4);
	for (int t = 2; t < 16; t++)
		w.Put(8, 4);
	u32 out[16];
	ASSERT_TRUE(DecompressBC7Block(w.bytes, out));
	EXPECT_EQ(out[0], 0u);
	EXPECT_EQ(out[1], 0xFFFFFFFFu);
	// Index 8 has weight 34 of 64, so each channel is (34 * 255 + 32) >> 6 = 135.
	const u32 mid = ((64 - 34) * 0 + 34 * 255 + 32) >> 6;
	EXPECT_EQ(out[2], mid * 0x01010101u);

	// Mode 4 with rotation 1 (alpha and red swap) and the 3-bit indices for alpha.
	Writer m4;
	m4.Put(1u << 4, 5);
	m4.Put(1, 2); // rotation
	// With 0 here, colour reads the 2-bit indices and alpha the 3-bit ones.
	m4.Put(0, 1); // index selection
	for (int c = 0; c < 3; c++)
	{
		m4.Put(0, 5);
		m4.Put(31, 5);
	}
	m4.Put(0, 6);
	m4.Put(63, 6);
	// Texel 0 again stores one bit less. Its index 0 picks the low endpoint, and index 3 picks the
	// high one for the other texels.
	for (int t = 0; t < 16; t++)
		m4.Put(t == 0 ? 0 : 3, t == 0 ? 1 : 2); // colour indices
	for (int t = 0; t < 16; t++)
		m4.Put(0, t == 0 ? 2 : 3); // alpha indices
	ASSERT_TRUE(DecompressBC7Block(m4.bytes, out));
	// Texel 1: colour 255 everywhere, alpha 0; after the swap red holds 0 and alpha 255.
	EXPECT_EQ(out[1], 0xFFFFFF00u);
	EXPECT_EQ(out[0], 0u);
}

TEST(TextureBlockDecoders, AlphaRangeCountsPunchThrough)
{
	ReplacementTexture r;
	r.width = 8;
	r.height = 4;
	r.format = GSTexture::Format::BC1;
	// Two 8-byte blocks make up the single row of blocks.
	r.pitch = 16;
	const u8 three_colour[8] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}; // texel 0 index 3
	const u8 four_colour[8] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
	r.data.assign(three_colour, three_colour + 8);
	r.data.insert(r.data.end(), four_colour, four_colour + 8);
	GSTextureReplacements::ComputeAlphaRange(&r);
	EXPECT_EQ(r.alpha_min, 0);
	EXPECT_EQ(r.alpha_max, 255);

	// The same record is measured again without its transparent texel. The minimum has to rise to
	// 255, so a range left over from the last call must not be merged in.
	r.data.assign(four_colour, four_colour + 8);
	r.data.insert(r.data.end(), four_colour, four_colour + 8);
	GSTextureReplacements::ComputeAlphaRange(&r);
	EXPECT_EQ(r.alpha_min, 255);
}

namespace
{
	// Wraps the blocks in a minimal DDS file with a single level. The header is the 4-byte magic
	// plus 124 bytes, and the offsets below count from the start of the file.
	std::vector<u8> DDSFile(u32 fourcc, u32 w, u32 h, const std::vector<u8>& blocks)
	{
		std::vector<u8> f(128, 0);
		auto put = [&f](size_t at, u32 v) { std::memcpy(f.data() + at, &v, 4); };
		put(0, 0x20534444);
		put(4, 124);
		put(8, 0x1007);
		put(12, h);
		put(16, w);
		put(76, 32);
		put(80, 0x4);
		put(84, fourcc);
		put(108, 0x1000);
		f.insert(f.end(), blocks.begin(), blocks.end());
		return f;
	}
} // namespace

TEST(TextureBlockDecoders, FFmpegDecodesDXTAlike)
{
	if (!testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("the ffmpeg tool is not installed");
	testsupport::TempDir dir;
	struct Case
	{
		const char* fourcc;
		GSTexture::Format format;
		u32 block_bytes;
	};
	constexpr Case cases[] = {
		{"DXT1", GSTexture::Format::BC1, 8},
		{"DXT3", GSTexture::Format::BC2, 16},
		{"DXT5", GSTexture::Format::BC3, 16},
	};
	// A fixed seed gives the same blocks on each run, so a mismatch can be reproduced.
	std::mt19937 rng(77);
	constexpr u32 W = 32, H = 16;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.fourcc);
		std::vector<u8> blocks((W / 4) * (H / 4) * c.block_bytes);
		for (u8& b : blocks)
			b = static_cast<u8>(rng());
		// Both BC1 modes appear: half the blocks get colour 0 <= colour 1.
		for (size_t i = 0; c.format == GSTexture::Format::BC1 && i < blocks.size(); i += 16)
			std::swap(blocks[i], blocks[i + 2]), std::swap(blocks[i + 1], blocks[i + 3]);
		u32 code;
		std::memcpy(&code, c.fourcc, 4);
		const auto file = dir / "t.dds";
		const std::vector<u8> bytes = DDSFile(code, W, H, blocks);
		testsupport::writeFile(file, std::string(bytes.begin(), bytes.end()));
		const auto raw = dir / "t.raw";
		// The -y switch matters because the next format writes to the same t.raw.
		ASSERT_TRUE(testsupport::run("ffmpeg -v error -y -i " + testsupport::shellQuote(file.string()) + " -f rawvideo -pix_fmt rgba " +
										 testsupport::shellQuote(raw.string()),
			dir / "ff.log"))
			<< testsupport::readFile(dir / "ff.log");
		const std::vector<u8> theirs = testsupport::readBytes(raw);
		ASSERT_EQ(theirs.size(), W * H * 4);

		for (u32 by = 0; by < H / 4; by++)
		{
			for (u32 bx = 0; bx < W / 4; bx++)
			{
				const auto ours = Decode(c.format, blocks.data() + (by * (W / 4) + bx) * c.block_bytes);
				for (u32 t = 0; t < 16; t++)
				{
					// Maps a texel of a block to its place in the full image. For block 1,1 and
					// texel 6 that is row 5 and column 6, so byte (5 * 32 + 6) * 4 = 664.
					const u8* p = theirs.data() + ((by * 4 + t / 4) * W + bx * 4 + t % 4) * 4;
					const u32 o = ours[t];
					ASSERT_EQ(Alpha(o), p[3]) << bx << "," << by << " texel " << t;
					if (p[3] == 0)
						continue; // transparent texels may differ in colour
					// Alpha has to match exactly, but colour may be one step off, which leaves
					// room for different rounding of the interpolated colours.
					for (int ch = 0; ch < 3; ch++)
						ASSERT_LE(std::abs(int((o >> (ch * 8)) & 0xFF) - int(p[ch])), 1) << bx << "," << by << " texel " << t;
				}
			}
		}
	}
}
