/*
 * Builds, at compile time, the lookup tables that turn a pixel's x and y into its place in
 * swizzled memory. InBlock gives the place inside a block, InPage adds the block's number within
 * the page, and the Make functions tabulate the results by row, by column and by block. Within a
 * row of pages, a pixel's place is one row offset plus one column entry. Layout values index both
 * geometry and blockTables, so the three must keep the same order.
 */
#pragma once
// Swizzle layouts of the GS local memory as compile-time tables: block
// numbers inside a page, pixel places inside a block, row offsets and column
// tables. Data only, so every vector-ISA copy may include it.

#include <array>
#include <cstdint>

namespace GSSwizzle
{
	enum Layout : int
	{
		Layout32 = 0,
		Layout16 = 1,
		Layout16S = 2,
		Layout8 = 3,
		Layout4 = 4,
		LayoutCount = 5,
	};

	struct Geometry
	{
		int pageShiftX, pageShiftY, blockShiftX, blockShiftY;
		int columnSelectMask;
	};

	// These are shifts, not sizes: {6, 5, 3, 3} is a 64 by 32 page of 8 by 8 blocks. Each layout
	// comes to 32 blocks a page, which PixelsPerPage relies on.
	inline constexpr Geometry geometry[LayoutCount] = {
		{6, 5, 3, 3, 0},
		{6, 6, 4, 3, 0},
		{6, 6, 4, 3, 0},
		{7, 6, 4, 4, 7},
		{7, 7, 5, 4, 7},
	};

	using BlockTable = uint8_t[8][8];

	// A page of this layout has four rows of blocks, so the last four repeat the first and an
	// index masked with 7 stays valid.
	inline constexpr uint8_t blockTable32[8][8] = {
		{0, 1, 4, 5, 16, 17, 20, 21},
		{2, 3, 6, 7, 18, 19, 22, 23},
		{8, 9, 12, 13, 24, 25, 28, 29},
		{10, 11, 14, 15, 26, 27, 30, 31},
		{0, 1, 4, 5, 16, 17, 20, 21},
		{2, 3, 6, 7, 18, 19, 22, 23},
		{8, 9, 12, 13, 24, 25, 28, 29},
		{10, 11, 14, 15, 26, 27, 30, 31},
	};
	inline constexpr uint8_t blockTable16[8][8] = {
		{0, 2, 8, 10, 0, 2, 8, 10},
		{1, 3, 9, 11, 1, 3, 9, 11},
		{4, 6, 12, 14, 4, 6, 12, 14},
		{5, 7, 13, 15, 5, 7, 13, 15},
		{16, 18, 24, 26, 16, 18, 24, 26},
		{17, 19, 25, 27, 17, 19, 25, 27},
		{20, 22, 28, 30, 20, 22, 28, 30},
		{21, 23, 29, 31, 21, 23, 29, 31},
	};
	inline constexpr uint8_t blockTable16S[8][8] = {
		{0, 2, 16, 18, 0, 2, 16, 18},
		{1, 3, 17, 19, 1, 3, 17, 19},
		{8, 10, 24, 26, 8, 10, 24, 26},
		{9, 11, 25, 27, 9, 11, 25, 27},
		{4, 6, 20, 22, 4, 6, 20, 22},
		{5, 7, 21, 23, 5, 7, 21, 23},
		{12, 14, 28, 30, 12, 14, 28, 30},
		{13, 15, 29, 31, 13, 15, 29, 31},
	};

	// The 8-bit layout shares the 8 by 4 arrangement of blocks with the 32-bit one, and the 4-bit
	// layout shares the 4 by 8 arrangement with the 16-bit one.
	inline constexpr const BlockTable* blockTables[LayoutCount] = {
		&blockTable32, &blockTable16, &blockTable16S, &blockTable32, &blockTable16};

	// Index of pixel (x, y) inside its block, in pixels of the format.
	consteval int InBlock(int layout, int x, int y)
	{
		auto b = [](int v, int n) { return (v >> n) & 1; };
		switch (layout)
		{
			case Layout32:
				return b(x, 0) | b(y, 0) << 1 | b(x, 1) << 2 | b(x, 2) << 3 | b(y, 1) << 4 | b(y, 2) << 5;
			case Layout16:
			case Layout16S:
				return b(x, 3) | b(x, 0) << 1 | b(y, 0) << 2 | b(x, 1) << 3 | b(x, 2) << 4 | b(y, 1) << 5 | b(y, 2) << 6;
			// Bit 2 of x is mixed with bits 1 and 2 of y, so steps along a row differ from row to
			// row; one column table cannot serve them all.
			case Layout8:
				return b(y, 1) | b(x, 3) << 1 | b(x, 0) << 2 | b(y, 0) << 3 | b(x, 1) << 4 |
					(b(x, 2) ^ b(y, 1) ^ b(y, 2)) << 5 | b(y, 2) << 6 | b(y, 3) << 7;
			default:
				return b(y, 1) | b(x, 3) << 1 | b(x, 4) << 2 | b(x, 0) << 3 | b(y, 0) << 4 | b(x, 1) << 5 |
					(b(x, 2) ^ b(y, 1) ^ b(y, 2)) << 6 | b(y, 2) << 7 | b(y, 3) << 8;
		}
	}

	consteval int PixelsPerBlock(int layout) { return 1 << (geometry[layout].blockShiftX + geometry[layout].blockShiftY); }
	consteval int PixelsPerPage(int layout) { return 32 * PixelsPerBlock(layout); }

	// Place of pixel (x, y) inside its page.
	consteval int InPage(int layout, int x, int y)
	{
		const Geometry& g = geometry[layout];
		const int bx = (x >> g.blockShiftX) & 7, by = (y >> g.blockShiftY) & 7;
		const int mx = (1 << g.blockShiftX) - 1, my = (1 << g.blockShiftY) - 1;
		// In Layout32, (9, 10) falls in row 1, column 1 of the table, which is block 3: 3 * 64
		// plus 17 gives 209.
		return (*blockTables[layout])[by][bx] * PixelsPerBlock(layout) + InBlock(layout, x & mx, y & my);
	}

	template <int L>
	consteval auto MakeRowOffsets()
	{
		std::array<int32_t, (1 << geometry[L].pageShiftY)> t{};
		for (int y = 0; y < int(t.size()); y++)
			t[y] = InPage(L, 0, y);
		return t;
	}

	template <int L, int C>
	consteval auto MakeColumnTable()
	{
		std::array<int32_t, 4096> t{};
		const Geometry& g = geometry[L];
		for (int x = 0; x < 4096; x++)
		{
			const int xm = x & 2047;
			// Entries are differences from column 0 and may be negative: at x = 4, columnTable8a
			// holds 32 but columnTable8b holds -32. In Layout32, x = 64 is one page on, at 2048.
			t[x] = (xm >> g.pageShiftX) * PixelsPerPage(L) + InPage(L, xm & ((1 << g.pageShiftX) - 1), C) - InPage(L, 0, C);
		}
		return t;
	}

	// In-block place of every pixel of a block, [y][x].
	template <int L>
	consteval auto MakeBlockOffsets()
	{
		constexpr int w = 1 << geometry[L].blockShiftX, h = 1 << geometry[L].blockShiftY;
		std::array<std::array<uint16_t, w>, h> t{};
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++)
				t[y][x] = static_cast<uint16_t>(InBlock(L, x, y));
		return t;
	}

	inline constexpr auto rowOffsets32 = MakeRowOffsets<Layout32>();
	inline constexpr auto rowOffsets16 = MakeRowOffsets<Layout16>();
	inline constexpr auto rowOffsets16S = MakeRowOffsets<Layout16S>();
	inline constexpr auto rowOffsets8 = MakeRowOffsets<Layout8>();
	inline constexpr auto rowOffsets4 = MakeRowOffsets<Layout4>();

	inline constexpr auto columnTable32 = MakeColumnTable<Layout32, 0>();
	inline constexpr auto columnTable16 = MakeColumnTable<Layout16, 0>();
	inline constexpr auto columnTable16S = MakeColumnTable<Layout16S, 0>();
	// The a tables fit rows where bits 1 and 2 of y are equal, the b tables rows where they
	// differ.
	inline constexpr auto columnTable8a = MakeColumnTable<Layout8, 0>();
	inline constexpr auto columnTable8b = MakeColumnTable<Layout8, 2>();
	inline constexpr auto columnTable4a = MakeColumnTable<Layout4, 0>();
	inline constexpr auto columnTable4b = MakeColumnTable<Layout4, 2>();

	inline constexpr auto blockOffsets32 = MakeBlockOffsets<Layout32>();
	inline constexpr auto blockOffsets16 = MakeBlockOffsets<Layout16>();
	inline constexpr auto blockOffsets8 = MakeBlockOffsets<Layout8>();
	inline constexpr auto blockOffsets4 = MakeBlockOffsets<Layout4>();
} // namespace GSSwizzle
