// The CPU back end's GS memory addressing: against a scalar model built here
// from the block tables and column formulas, the stated addresses,
// bijections, and the GS local memory's own pixel functions.

#include "GS/Memory/GSLocalMemory.h"
#include "runtime/gs/GSCpuMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

namespace
{
	constexpr uint8_t kB32[32] = {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23, 8, 9, 12, 13, 24, 25, 28, 29, 10,
		11, 14, 15, 26, 27, 30, 31};
	constexpr uint8_t kB16[32] = {0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15, 16, 18, 24, 26, 17, 19, 25, 27,
		20, 22, 28, 30, 21, 23, 29, 31};

	// Word, halfword, byte and nibble positions inside one block.
	uint32_t modelCol32(uint32_t x, uint32_t y) { return (y >> 1) * 16 + (y & 1) * 2 + (x >> 1) * 4 + (x & 1); }
	uint32_t modelCol16(uint32_t x, uint32_t y)
	{
		return (y >> 1) * 32 + (y & 1) * 4 + ((x >> 1) & 3) * 8 + (x & 1) * 2 + (x >> 3);
	}
	uint32_t modelCol8or4(uint32_t x, uint32_t y, bool four)
	{
		const uint32_t c = y >> 2, r = y & 3, sw = (r >> 1) ^ (c & 1), xs = x ^ (sw << 2);
		return four ? c * 128 + ((xs & 7) >> 1) * 32 + (xs & 1) * 8 + (xs >> 3) * 2 + (r & 1) * 16 + (r >> 1)
					: c * 64 + ((xs & 7) >> 1) * 16 + (xs & 1) * 4 + (xs >> 3) * 2 + (r & 1) * 8 + (r >> 1);
	}

	const std::vector<uint32_t> kAllPsms = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32,
		0x3A};

	uint32_t addr(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, bool* high = nullptr)
	{
		uint32_t a = 0;
		bool h = false;
		EXPECT_TRUE(gsmem::pixelAddress(psm, bp, bw, x, y, a, h));
		if (high)
			*high = h;
		return a;
	}
} // namespace

TEST(GSCpuMemory, AddressesEqualTheScalarModel)
{
	// One page of each colour layout at every base inside a page: the block
	// table's number plus the base, then the place inside the block.
	for (uint32_t b = 0; b < 32; b++)
	{
		for (uint32_t y = 0; y < 32; y++)
			for (uint32_t x = 0; x < 64; x++)
				ASSERT_EQ(addr(0x00, b, 1, x, y), ((kB32[(y / 8) * 8 + x / 8] + b) * 64 + modelCol32(x % 8, y % 8)) * 4);
		for (uint32_t y = 0; y < 64; y++)
			for (uint32_t x = 0; x < 64; x++)
				ASSERT_EQ(addr(0x02, b, 1, x, y), ((kB16[(y / 8) * 4 + x / 16] + b) * 128 + modelCol16(x % 16, y % 8)) * 2);
		for (uint32_t y = 0; y < 64; y++)
			for (uint32_t x = 0; x < 128; x++)
				ASSERT_EQ(addr(0x13, b, 2, x, y), (kB32[(y / 16) * 8 + x / 16] + b) * 256 + modelCol8or4(x % 16, y % 16, false));
		for (uint32_t y = 0; y < 128; y++)
			for (uint32_t x = 0; x < 128; x++)
			{
				const uint32_t nibble = (kB16[(y / 16) * 4 + x / 32] + b) * 512 + modelCol8or4(x % 32, y % 16, true);
				bool high = false;
				ASSERT_EQ(addr(0x14, b, 2, x, y, &high), nibble / 2);
				ASSERT_EQ(high, (nibble & 1) != 0);
			}
	}
	// The depth layouts are the colour layouts with other block orders.
	EXPECT_EQ(addr(0x30, 0, 1, 0, 0), 24u * 256);
	EXPECT_EQ(addr(0x32, 0, 1, 0, 0), 24u * 256);
	EXPECT_EQ(addr(0x0A, 0, 1, 16, 0), 2u * 256);
	EXPECT_EQ(addr(0x3A, 0, 1, 32, 0), 8u * 256);
}

TEST(GSCpuMemory, StatedAddresses)
{
	struct Case
	{
		uint32_t psm, bp, bw, x, y, byte;
		bool high;
	};
	const Case cases[] = {
		{0x00, 0, 10, 0, 0, 0, false}, {0x00, 0, 10, 1, 0, 4, false}, {0x00, 0, 10, 2, 0, 16, false},
		{0x00, 0, 10, 0, 1, 8, false}, {0x00, 0, 10, 8, 0, 256, false}, {0x00, 0, 10, 64, 0, 8192, false},
		{0x00, 0, 10, 0, 32, 81920, false}, {0x02, 0, 10, 1, 0, 4, false}, {0x02, 0, 10, 8, 0, 2, false},
		{0x13, 0, 10, 1, 0, 4, false}, {0x13, 0, 10, 0, 2, 33, false}, {0x13, 0, 10, 4, 2, 1, false},
		{0x13, 0, 10, 0, 64, 5 * 8192, false}, {0x14, 0, 10, 1, 0, 4, false},
		// bp 33: block 1 of page 1 plus the table's block number.
		{0x00, 33, 10, 0, 0, 8192 + 256, false}, {0x00, 33, 10, 8, 0, 8192 + 2 * 256, false},
	};
	for (const Case& c : cases)
	{
		bool high = true;
		EXPECT_EQ(addr(c.psm, c.bp, c.bw, c.x, c.y, &high), c.byte) << c.psm << " " << c.x << "," << c.y;
		EXPECT_EQ(high, c.high);
	}
}

TEST(GSCpuMemory, AddressesWrapAtFourMiB)
{
	// The last page with a base inside it reaches past the end: the byte
	// address wraps instead of running 8 KiB beyond memory.
	for (uint32_t psm : kAllPsms)
		for (uint32_t bp : {16383u, 16383u - 31u, 511u * 32 + 17})
			for (uint32_t y : {0u, 31u, 127u})
				for (uint32_t x : {0u, 63u, 127u})
					EXPECT_LT(addr(psm, bp, 1, x, y), gsmem::kMemorySize);
	// Block 31 of the last page, then the block after it: the first word of memory.
	EXPECT_EQ(addr(0x00, 16383, 1, 0, 0), 511u * 8192 + 31 * 256);
	EXPECT_EQ(addr(0x00, 16383, 1, 8, 0), 0u);
	EXPECT_EQ(addr(0x00, 16383, 1, 9, 0), 4u);
	EXPECT_EQ(addr(0x00, 0, 1, 0, 32 * 512), 0u);
}

TEST(GSCpuMemory, EachFormatIsABijectionOnAPage)
{
	struct Page
	{
		uint32_t psm, w, h, unitsPerPixelShift; // units: 1 nibble, 2 byte, 4 half, 8 word
	};
	const Page pages[] = {{0x00, 64, 32, 8}, {0x30, 64, 32, 8}, {0x02, 64, 64, 4}, {0x0A, 64, 64, 4},
		{0x32, 64, 64, 4}, {0x3A, 64, 64, 4}, {0x13, 128, 64, 2}, {0x14, 128, 128, 1}};
	for (const Page& p : pages)
		for (uint32_t bp : {0u, 33u})
		{
			std::vector<uint8_t> seen(gsmem::kMemorySize * 2, 0);
			for (uint32_t y = 0; y < p.h; y++)
				for (uint32_t x = 0; x < p.w; x++)
				{
					bool high = false;
					const uint32_t a = addr(p.psm, bp, 2, x, y, &high);
					const uint32_t nib = a * 2 + (high ? 1 : 0);
					ASSERT_EQ(seen[nib], 0) << p.psm << " bp " << bp << " at " << x << "," << y;
					seen[nib] = 1;
				}
		}
}

TEST(GSCpuMemory, ReadsAndWritesEqualTheLocalMemory)
{
	// Random bases (depth ones off page bases too), widths and places, x
	// beyond 2048 included: every format reads what the local memory's
	// reader reads, and the same writes leave the two memories equal.
	GSLocalMemory landed;
	std::vector<uint8_t> ours(gsmem::kMemorySize);
	std::mt19937 rng(1234);
	for (uint32_t i = 0; i < gsmem::kMemorySize; i++)
		landed.memory[i] = ours[i] = static_cast<uint8_t>(rng());
	for (uint32_t psm : kAllPsms)
	{
		const GSPixelReadFn read = gsPixelReadFunction(psm);
		const GSPixelWriteFn write = gsPixelWriteFunction(psm);
		const auto theirRead = GSLocalMemory::PsmTable[psm].readPixel;
		const auto theirWrite = GSLocalMemory::PsmTable[psm].writePixel;
		for (int i = 0; i < 4000; i++)
		{
			const uint32_t bp = rng() % 16384, bw = 1 + rng() % 32, x = rng() % 4096, y = rng() % 2048;
			ASSERT_EQ(read(ours.data(), bp, bw, x, y), (landed.*theirRead)(static_cast<int>(x), static_cast<int>(y), bp, bw))
				<< "psm " << psm << " bp " << bp << " bw " << bw << " at " << x << "," << y;
			const uint32_t v = rng() & GSLocalMemory::PsmTable[psm].channelMask;
			const uint32_t value = psm == 0x24 || psm == 0x2C ? v >> (psm == 0x24 ? 24 : 28) & 15
				: psm == 0x1B ? v >> 24 : v;
			write(ours.data(), bp, bw, x, y, value);
			(landed.*theirWrite)(static_cast<int>(x), static_cast<int>(y), value, bp, bw);
		}
		ASSERT_EQ(std::memcmp(ours.data(), landed.memory, gsmem::kMemorySize), 0) << "psm " << psm;
	}
}

TEST(GSCpuMemory, PartialWritesKeepTheRestOfTheWord)
{
	std::vector<uint8_t> mem(gsmem::kMemorySize, 0);
	gsPixelWriteFunction(0x00)(mem.data(), 0, 1, 3, 2, 0x11223344);
	gsPixelWriteFunction(0x2C)(mem.data(), 0, 1, 3, 2, 0x1F);
	EXPECT_EQ(gsPixelReadFunction(0x00)(mem.data(), 0, 1, 3, 2), 0xF1223344u);
	gsPixelWriteFunction(0x24)(mem.data(), 0, 1, 3, 2, 0xA);
	gsPixelWriteFunction(0x01)(mem.data(), 0, 1, 3, 2, 0xFFABCDEF);
	EXPECT_EQ(gsPixelReadFunction(0x00)(mem.data(), 0, 1, 3, 2), 0xFAABCDEFu);
	EXPECT_EQ(gsPixelReadFunction(0x1B)(mem.data(), 0, 1, 3, 2), 0xFAu);
	EXPECT_EQ(gsPixelReadFunction(0x09)(mem.data(), 0, 1, 3, 2), 0u); // no such format
}

TEST(GSCpuMemory, PageCacheCopiesOnceAndKeepsStaleData)
{
	std::vector<uint8_t> mem(gsmem::kMemorySize, 0);
	GSPageCache cache;
	gsPixelWriteFunction(0x00)(mem.data(), 0, 1, 0, 0, 7);
	EXPECT_EQ(readPixelByPsmCached(&cache, mem.data(), 0x00, 0, 1, 0, 0), 7u);
	EXPECT_EQ(cache.base, 0);
	gsPixelWriteFunction(0x00)(mem.data(), 0, 1, 1, 0, 9);
	EXPECT_EQ(readPixelByPsmCached(&cache, mem.data(), 0x00, 0, 1, 1, 0), 0u); // same page: the cached copy
	EXPECT_EQ(readPixelByPsmCached(&cache, mem.data(), 0x00, 32, 1, 0, 0), 0u);
	EXPECT_EQ(cache.base, 8192);
	EXPECT_EQ(readPixelByPsmCached(&cache, mem.data(), 0x00, 0, 1, 1, 0), 9u);
	EXPECT_EQ(readPixelByPsmCached(nullptr, mem.data(), 0x2C, 0, 1, 0, 0), 0u);
}

TEST(GSCpuMemory, PageSpanHoldsEveryPixel)
{
	// The span is a bound the sprite fills rely on to keep frame and depth
	// apart: every pixel of the rectangle must lie in it, whatever the base
	// (on a page or inside one), the buffer width and the format.
	const uint32_t formats[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x30, 0x31, 0x32, 0x3A};
	std::mt19937 rng(11);
	int spans = 0;
	for (int i = 0; i < 600; i++)
	{
		const uint32_t psm = formats[i % std::size(formats)];
		const uint32_t bp = (rng() % 3 == 0) ? (rng() % 200) * 32 : rng() % 6400;
		const uint32_t bw = 1 + rng() % 12;
		const uint32_t x0 = rng() % 900, y0 = rng() % 500;
		const uint32_t x1 = std::min<uint32_t>(2047u, x0 + rng() % 700);
		const uint32_t y1 = y0 + static_cast<uint32_t>(rng() % 300);
		uint32_t first, last;
		if (!gsmem::pageSpan(psm, bp, bw, x0, y0, x1, y1, first, last))
			continue;
		spans++;
		for (uint32_t y = y0; y <= y1; y += 1 + rng() % 3)
			for (uint32_t x = x0; x <= x1; x += 1 + rng() % 5)
			{
				uint32_t a;
				bool high;
				ASSERT_TRUE(gsmem::pixelAddress(psm, bp, bw, x, y, a, high));
				const uint32_t page = a / gsmem::kPageSize;
				ASSERT_TRUE(page >= first && page <= last) << "psm " << psm << " bp " << bp << " bw " << bw << " at "
														   << x << "," << y << " page " << page << " span " << first
														   << "-" << last;
			}
		// From a base on a page the span ends at the last pixel's page.
		uint32_t a;
		bool high;
		gsmem::pixelAddress(psm, bp, bw, x1, y1, a, high);
		if (bp % 32 == 0)
		{
			EXPECT_EQ(last, a / gsmem::kPageSize) << "psm " << psm << " bp " << bp << " bw " << bw;
		}
	}
	EXPECT_GT(spans, 300);
}
