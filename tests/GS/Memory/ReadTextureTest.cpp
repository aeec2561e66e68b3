// Texture readers against texel-by-texel reads, at every vector-ISA level,
// with and without gathers, and without touching the pitch gap.

#include "MemTestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
	// Compares the readers readTexture, readTextureIndexed and readTextureBlock with single-texel
	// reads over random memory and a random palette. ReaderLevels lists the supported ISA levels
	// plus two gather variants of avx2, and a test passes each to Use before it calls a reader
	// through PsmTable. PSGPU24 has tests of its own, because its reader unpacks 3-byte texels
	// from 16-bit storage. The last test fixes the palette and alpha results with written-out
	// values. The gather switches and the table are static, so TearDown puts them back.
	struct Level
	{
		std::string name;
		void (*populate)();
		bool slowGather;
		bool gatherP8;
	};

	std::vector<Level> ReaderLevels()
	{
		// Only avx2 gets extra entries: one with gatherP8 on, one with slowGather on. The plain
		// entries have both off.
		std::vector<Level> v;
		for (const memtest::IsaLevel& l : memtest::SupportedLevels())
		{
			v.push_back({l.name, l.populate, false, false});
			if (std::string(l.name) == "avx2")
			{
				v.push_back({"avx2 with every gather", l.populate, false, true});
				v.push_back({"avx2 without gathers", l.populate, true, false});
			}
		}
		return v;
	}

	bool IsPalette(uint32_t psm)
	{
		// The formats for which an indexed read gives one byte per texel, 4-bit formats included:
		// their indices are not packed in pairs.
		return psm == PSMT8 || psm == PSMT4 || psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH;
	}

	class ReadTexture : public ::testing::Test
	{
	protected:
		GSLocalMemory mem;
		// Saved when the fixture is built, which is before a test can call Use.
		const bool defaultSlowGather = GSLocalMemory::slowGather;
		const bool defaultGatherP8 = GSLocalMemory::gatherP8;
		void SetUp() override
		{
			std::mt19937 rng(5);
			for (uint32_t i = 0; i < GSLocalMemory::Size / 4; i++)
				mem.vm32()[i] = rng();
			for (int i = 0; i < 256; i++)
				mem.clutBuffer32[i] = rng();
		}
		void TearDown() override
		{
			GSLocalMemory::slowGather = defaultSlowGather;
			GSLocalMemory::gatherP8 = defaultGatherP8;
			memtest::SupportedLevels()[0].populate();
		}
		void Use(const Level& l)
		{
			// Both switches are set before populate(), so that a choice made there already sees
			// them.
			GSLocalMemory::slowGather = l.slowGather;
			GSLocalMemory::gatherP8 = l.gatherP8;
			l.populate();
		}
	};

	// Fills destination buffers so that a write into the gap between rows shows.
	constexpr uint8_t kSentinel = 0xCD;
} // namespace

TEST_F(ReadTexture, ReadersEqualTexelReadsAtEveryLevel)
{
	std::mt19937 rng(31);
	std::vector<uint8_t> dst;
	for (const Level& level : ReaderLevels())
	{
		SCOPED_TRACE(level.name);
		Use(level);
		for (uint32_t psm : memtest::kFormats)
		{
			// Its rectangle counts 16-bit units rather than texels, so a texel-by-texel comparison
			// does not fit; the PS24 tests cover it.
			if (psm == PSGPU24)
				continue;
			const GSPsmInfo& s = GSLocalMemory::PsmTable[psm];
			for (int trial = 0; trial < 6; trial++)
			{
				// The first trial starts at the last block, so larger rectangles run past the end
				// of memory and must wrap.
				const uint32_t bp = trial == 0 ? 16383 : rng() % 16384;
				const uint32_t bw = 1 + rng() % 8;
				const GSOffset off(bp, bw, psm);
				const int bx = s.blockSize.x, by = s.blockSize.y;
				// Corners lie on block boundaries, and the size is 1 to 20 blocks by 1 to 6. With
				// 8 by 8 blocks, left is at most 184 and right at most 344.
				const int left = static_cast<int>(rng() % 24) * bx, top = static_cast<int>(rng() % 12) * by;
				const GSRect r{left, top, left + bx * (1 + static_cast<int>(rng() % 20)), top + by * (1 + static_cast<int>(rng() % 6))};
				// Odd trials set the middle argument, the switch that makes an all-zero colour
				// transparent.
				const memtest::Texa texa(memtest::TexaBits(rng(), trial & 1, rng()));
				// bp fills bits 0 to 13, bw starts at bit 14 and psm at bit 20; with bw at most 8
				// the fields do not overlap.
				memtest::Tex0 tex0(uint64_t(bp) | uint64_t(bw) << 14 | uint64_t(psm) << 20);
				SCOPED_TRACE(::testing::Message() << "psm " << psm << " bp " << bp << " bw " << bw << " rect " << r.left << "," << r.top
													<< "," << r.right << "," << r.bottom);

				for (const bool indexed : {false, true})
				{
					// An indexed read of a format without a palette still gives 32-bit texels.
					const int texelBytes = indexed && IsPalette(psm) ? 1 : 4;
					// Leaves 8, 12 or 16 bytes after each row for the gap check below.
					const int pitch = r.width() * texelBytes + 8 + static_cast<int>(rng() % 3) * 4;
					// The 64 spare bytes make room for the one-byte shift of d.
					dst.assign(static_cast<size_t>(pitch) * r.height() + 64, kSentinel);
					uint8_t* d = dst.data() + 1; // readers need no alignment
					(indexed ? s.readTextureIndexed : s.readTexture)(mem, off, r, d, pitch, *texa);
					for (int y = r.top; y < r.bottom; y++)
					{
						const uint8_t* row = d + static_cast<ptrdiff_t>(y - r.top) * pitch;
						for (int x = r.left; x < r.right; x++)
						{
							uint32_t got = 0;
							std::memcpy(&got, row + (x - r.left) * texelBytes, texelBytes);
							// Indexed reads are held against the raw stored index, the others
							// against the colour after palette and alpha expansion.
							const uint32_t expect = texelBytes == 1 ? (mem.*s.readPixel)(x, y, bp, bw) : (mem.*s.readTexel)(x, y, *tex0, *texa);
							ASSERT_EQ(got, expect) << (indexed ? "indexed " : "") << "texel " << x << "," << y;
						}
						for (int g = r.width() * texelBytes; g < pitch; g++)
							ASSERT_EQ(row[g], kSentinel) << "pitch gap of row " << y;
					}
				}

				// A block reader gives what the texture reader gives for that block,
				// and takes its block number modulo 16384.
				const GSRect one{left, top, left + bx, top + by};
				std::vector<uint8_t> a(static_cast<size_t>(bx) * by * 4), b(a.size());
				s.readTexture(mem, off, one, a.data(), bx * 4, *texa);
				// The block is looked up from the rectangle's corner, so both readers decode the
				// same storage.
				const uint32_t block = static_cast<uint32_t>(off.GetBlockPointer(left, top, bp, bw));
				s.readTextureBlock(mem, block + 16384, b.data(), bx * 4, *texa);
				ASSERT_EQ(a, b);
			}
		}
	}
}

TEST_F(ReadTexture, PS24WidensTheStored24BitPictureWithinTheRow)
{
	// The rectangle counts 16-bit texels of the 16-bit layout; each row holds
	// 2 * width bytes of packed 3-byte texels.
	const uint32_t bp = 64, bw = 2;
	const GSOffset off(bp, bw, PSGPU24);
	const GSRect r{16, 8, 64, 24};
	const int width = r.width(), pitch = width * 4 + 12;
	std::vector<uint8_t> first;
	for (const Level& level : ReaderLevels())
	{
		SCOPED_TRACE(level.name);
		Use(level);
		std::vector<uint8_t> dst(static_cast<size_t>(pitch) * r.height(), kSentinel);
		GSLocalMemory::PsmTable[PSGPU24].readTexture(mem, off, r, dst.data(), pitch, *memtest::Texa());
		// Addresses the same storage as plain 16-bit pixels, which gives the packed bytes without
		// the reader under test.
		const GSOffset raw(bp, bw, PSMCT16);
		for (int y = r.top; y < r.bottom; y++)
		{
			std::vector<uint8_t> packed;
			for (int x = r.left; x < r.right; x++)
			{
				// 0x200000 is the number of 16-bit units in the 4 MiB; the index may exceed it.
				const uint16_t v = mem.vm16()[raw.PixelIndex(x, y) % 0x200000];
				packed.push_back(static_cast<uint8_t>(v));
				packed.push_back(static_cast<uint8_t>(v >> 8));
			}
			const uint8_t* row = dst.data() + static_cast<size_t>(y - r.top) * pitch;
			// 48 units hold 96 bytes, thus 32 texels. Comparing all four output bytes also demands
			// a zero top byte.
			for (int k = 0; k < 2 * width / 3; k++)
			{
				uint32_t got;
				std::memcpy(&got, row + 4 * k, 4);
				ASSERT_EQ(got, uint32_t(packed[3 * k] | packed[3 * k + 1] << 8 | packed[3 * k + 2] << 16)) << "row " << y << " texel " << k;
			}
			// The texels end at byte 128 and the gap starts at 192. The bytes between have no
			// fixed expectation; they are compared across levels below.
			for (int g = 4 * width; g < pitch; g++)
				ASSERT_EQ(row[g], kSentinel);
		}
		// The first level's output becomes the reference for the others.
		if (first.empty())
			first = dst;
		EXPECT_EQ(dst, first);
	}
}

TEST_F(ReadTexture, PS24UploadReadsBackAsThePackedPicture)
{
	// 48 units of 16 bits a row carry 32 packed texels of 3 bytes; the upload
	// and the reader agree on where they lie.
	const uint32_t bp = 64, bw = 2, w = 48, h = 16;
	std::mt19937 rng(8);
	std::vector<uint8_t> src(w * h * 2);
	for (auto& b : src)
		b = static_cast<uint8_t>(rng());
	for (const Level& level : ReaderLevels())
	{
		SCOPED_TRACE(level.name);
		Use(level);
		const memtest::Transfer t = memtest::Transfer::Upload(bp, bw, PSGPU24, 0, 0, w, h);
		int tx = 0, ty = 0;
		mem.ResetTransferCarry();
		GSLocalMemory::PsmTable[PSGPU24].uploadImage(mem, tx, ty, src.data(), static_cast<int>(src.size()), t.B(), t.P(), t.R());
		EXPECT_EQ(ty, static_cast<int>(h));
		std::vector<uint8_t> dst(w * 4 * h);
		GSLocalMemory::PsmTable[PSGPU24].readTexture(mem, GSOffset(bp, bw, PSGPU24), GSRect{0, 0, int(w), int(h)}, dst.data(),
			static_cast<int>(w) * 4, *memtest::Texa());
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t k = 0; k < 2 * w / 3; k++)
			{
				// A row takes 96 bytes of the stream, so texel k of row y starts at 96 * y + 3 *
				// k.
				const uint8_t* p = &src[y * w * 2 + 3 * k];
				uint32_t got;
				std::memcpy(&got, &dst[(y * w + k) * 4], 4);
				ASSERT_EQ(got, uint32_t(p[0] | p[1] << 8 | p[2] << 16)) << "row " << y << " texel " << k;
			}
	}
}

TEST_F(ReadTexture, PaletteAndAlphaRules)
{
	struct Case
	{
		// stored is written raw, so for palette formats it is an index into the entries set below.
		uint32_t psm;
		uint32_t stored; // word, half or index as written by writePixel
		uint64_t texa;
		uint32_t expect;
	};
	// Replaces the random entries that the palette cases look up.
	mem.clutBuffer32[10] = 0x12345678;
	mem.clutBuffer32[0x5A] = 0xCAFEF00D;
	mem.clutBuffer32[15] = 0xA1B2C3D4;
	// Alpha is 0x40 where the 16-bit alpha bit is clear and 0x90 where it is set. With aem, a
	// colour of zero with a clear bit becomes 0 altogether; 0x8000 has the bit set and keeps 0x90.
	// In 0x7FFF each 5-bit channel is 31, widened by 31 << 3 to 0xF8.
	const uint64_t aem = memtest::TexaBits(0x40, true, 0x90), noAem = memtest::TexaBits(0x40, false, 0x90);
	const Case cases[] = {
		{PSMCT16, 0x8000, aem, 0x90000000}, {PSMCT16, 0x8000, noAem, 0x90000000}, {PSMCT16, 0x0000, noAem, 0x40000000},
		{PSMCT16, 0x0000, aem, 0}, {PSMCT16, 0x7FFF, aem, 0x40F8F8F8}, {PSMCT24, 0x000000, aem, 0},
		{PSMCT24, 0x000000, noAem, 0x40000000}, {PSMCT32, 0x11223344, aem, 0x11223344}, {PSMT8, 0x5A, aem, 0xCAFEF00D},
		{PSMT4, 10, aem, 0x12345678}, {PSMT8H, 0x5A, noAem, 0xCAFEF00D}, {PSMT4HH, 15, noAem, 0xA1B2C3D4}, {PSMZ16, 0x0000, aem, 0},
	};
	for (const Level& level : ReaderLevels())
	{
		Use(level);
		for (const Case& c : cases)
		{
			const GSPsmInfo& s = GSLocalMemory::PsmTable[c.psm];
			const GSOffset off(0, 2, c.psm);
			// The whole block gets one value, so every texel of the output must match. Base 0 and
			// width 2 must agree with off.
			for (int y = 0; y < s.blockSize.y; y++)
				for (int x = 0; x < s.blockSize.x; x++)
					(mem.*s.writePixel)(x, y, c.stored, 0, 2);
			std::vector<uint32_t> out(static_cast<size_t>(s.blockSize.x) * s.blockSize.y);
			const memtest::Texa texa(c.texa);
			s.readTexture(mem, off, GSRect{0, 0, s.blockSize.x, s.blockSize.y}, reinterpret_cast<uint8_t*>(out.data()), s.blockSize.x * 4, *texa);
			for (uint32_t v : out)
				ASSERT_EQ(v, c.expect) << level.name << " psm " << c.psm << " stored " << c.stored;
		}
	}
}
