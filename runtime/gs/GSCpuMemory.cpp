/*
 * Turns a pixel format, base, width and position into a byte address in GS memory, and reads,
 * writes, fills and uploads pixels there. Code is instantiated per format and its function
 * pointers sit in tables indexed by the six-bit format number, so a caller can look one up once
 * and then call it per pixel. Row reads, fills and uploads work out the row part of an address
 * once and must land on the same bytes as the single-pixel functions. The upload level is the one
 * setting kept here; memory and page caches belong to the caller, and no lock is taken on them.
 */
#include "runtime/gs/GSCpuMemory.h"

#include "common/VectorIsa.h"
#include "runtime/gs/GSCpuPixelRow.h"
#include "runtime/gs/GSCpuUpload.h"

#include <array>
#include <cstring>

#include <smmintrin.h>

namespace gsmem
{
	namespace
	{
		// The format is a template argument, so its layout and access are fixed at compile time.
		// high goes from the address step to the extract step, where it picks the half of a byte
		// for 4-bit pixels.
		template <uint32_t P>
		uint32_t readFn(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y)
		{
			constexpr Format f = kFormats[P];
			bool high;
			const uint32_t a = addressOf<f.layout>(bp, bw, x, y, high);
			return extract<f.access>(memory + a, high);
		}

		template <uint32_t P>
		void writeFn(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value)
		{
			constexpr Format f = kFormats[P];
			bool high;
			const uint32_t a = addressOf<f.layout>(bp, bw, x, y, high);
			deposit<f.access>(memory + a, high, value);
		}

		template <uint32_t P>
		uint32_t readCachedFn(GSPageCache* cache, const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y)
		{
			return readCached<P>(cache, memory, bp, bw, x, y);
		}

		uint32_t readCachedNothing(GSPageCache*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

		constexpr std::array<GSCachedReadFn, 64> makeCachedReads()
		{
			std::array<GSCachedReadFn, 64> t{};
			// Every entry is filled before the real formats are set, so a lookup never yields null
			// and callers need no test. An unknown format reads as 0 and leaves the cache alone.
			for (GSCachedReadFn& e : t)
				e = &readCachedNothing;
			t[PSMCT32] = &readCachedFn<PSMCT32>;
			t[PSMCT24] = &readCachedFn<PSMCT24>;
			t[PSMCT16] = &readCachedFn<PSMCT16>;
			t[PSMCT16S] = &readCachedFn<PSMCT16S>;
			t[PSMT8] = &readCachedFn<PSMT8>;
			t[PSMT4] = &readCachedFn<PSMT4>;
			t[PSMT8H] = &readCachedFn<PSMT8H>;
			t[PSMT4HL] = &readCachedFn<PSMT4HL>;
			t[PSMT4HH] = &readCachedFn<PSMT4HH>;
			t[PSMZ32] = &readCachedFn<PSMZ32>;
			t[PSMZ24] = &readCachedFn<PSMZ24>;
			t[PSMZ16] = &readCachedFn<PSMZ16>;
			t[PSMZ16S] = &readCachedFn<PSMZ16S>;
			return t;
		}
		constexpr std::array<GSCachedReadFn, 64> kCachedReads = makeCachedReads();

		// Row holds the part of the address that depends on y, so each pixel adds only its x part.
		// It must return what readFn gives for the same pixels.
		template <uint32_t P>
		void readRowFn(const uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t count,
			uint32_t* out)
		{
			constexpr Format f = kFormats[P];
			const Row<f.layout> at(bp, bw, y);
			for (uint32_t i = 0; i < count; i++)
			{
				bool high;
				const uint32_t a = byteOf<f.layout>(at.index(x + i), high);
				out[i] = extract<f.access>(memory + a, high);
			}
		}

		uint32_t readNothing(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
		void writeNothing(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

		// Reader and writer are stored side by side, so a format gets both or neither.
		struct FnPair
		{
			GSPixelReadFn read;
			GSPixelWriteFn write;
		};

		template <uint32_t P>
		constexpr FnPair pairOf()
		{
			return FnPair{&readFn<P>, &writeFn<P>};
		}

		constexpr std::array<FnPair, 64> makeFunctions()
		{
			std::array<FnPair, 64> t{};
			// As with the cached readers, unknown formats get working functions: the read gives 0
			// and the write does nothing.
			for (FnPair& e : t)
				e = FnPair{&readNothing, &writeNothing};
			t[PSMCT32] = pairOf<PSMCT32>();
			t[PSMCT24] = pairOf<PSMCT24>();
			t[PSMCT16] = pairOf<PSMCT16>();
			t[PSMCT16S] = pairOf<PSMCT16S>();
			t[PSMT8] = pairOf<PSMT8>();
			t[PSMT4] = pairOf<PSMT4>();
			t[PSMT8H] = pairOf<PSMT8H>();
			t[PSMT4HL] = pairOf<PSMT4HL>();
			t[PSMT4HH] = pairOf<PSMT4HH>();
			t[PSMZ32] = pairOf<PSMZ32>();
			t[PSMZ24] = pairOf<PSMZ24>();
			t[PSMZ16] = pairOf<PSMZ16>();
			t[PSMZ16S] = pairOf<PSMZ16S>();
			return t;
		}
		constexpr std::array<FnPair, 64> kFunctions = makeFunctions();

		// Picks the address template for a layout known only at run time. For Layout::None it
		// returns false and leaves a and high as they were.
		bool addressByLayout(Layout l, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& a, bool& high)
		{
			switch (l)
			{
			case Layout::T32: a = addressOf<Layout::T32>(bp, bw, x, y, high); return true;
			case Layout::TZ32: a = addressOf<Layout::TZ32>(bp, bw, x, y, high); return true;
			case Layout::T16: a = addressOf<Layout::T16>(bp, bw, x, y, high); return true;
			case Layout::T16S: a = addressOf<Layout::T16S>(bp, bw, x, y, high); return true;
			case Layout::TZ16: a = addressOf<Layout::TZ16>(bp, bw, x, y, high); return true;
			case Layout::TZ16S: a = addressOf<Layout::TZ16S>(bp, bw, x, y, high); return true;
			case Layout::T8: a = addressOf<Layout::T8>(bp, bw, x, y, high); return true;
			case Layout::T4: a = addressOf<Layout::T4>(bp, bw, x, y, high); return true;
			case Layout::None: break;
			}
			return false;
		}

		// The run-time counterpart of extract, used where the format is not a template argument.
		// An access of None gives 0.
		uint32_t extractByAccess(Access acc, const uint8_t* p, bool high)
		{
			switch (acc)
			{
			case Access::Word: return extract<Access::Word>(p, high);
			case Access::Word24: return extract<Access::Word24>(p, high);
			case Access::Half: return extract<Access::Half>(p, high);
			case Access::Byte: return extract<Access::Byte>(p, high);
			case Access::Nibble: return extract<Access::Nibble>(p, high);
			case Access::Byte3: return extract<Access::Byte3>(p, high);
			case Access::Byte3Low: return extract<Access::Byte3Low>(p, high);
			case Access::Byte3High: return extract<Access::Byte3High>(p, high);
			case Access::None: break;
			}
			return 0;
		}

		// Unaligned load and store, so the memory pointer needs no 16-byte alignment.
		inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
		inline void store128(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

		// Detected once: the probe is slow (and traps under a hypervisor).
		int topLevel()
		{
			static const int level = DetectVectorIsaLevel();
			return level;
		}
		// Starts at the best level the processor offers. setUploadKernelLevel can lower it and
		// raise it again, but not past that level.
		int s_uploadLevel = topLevel();

		// Splits an upload into bands one column high, works out each band's row addressing here
		// and leaves the pixel moves to the kernel for the current level.
		template <Layout L>
		void uploadColumnsOf(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t width,
			uint32_t rows, const uint8_t* src, uint32_t stride)
		{
			constexpr bool is32 = L == Layout::T32 || L == Layout::TZ32;
			// Rows in a band: 2 for the 32-bit layouts and 4 for the others, the same heights
			// uploadColumnShape reports.
			constexpr uint32_t ch = is32 ? 2 : 4;
			const UploadKernels& k = uploadKernels(s_uploadLevel);
			const UploadBandsFn bands = is32 ? k.bands32 : L == Layout::T8 ? k.bands8 : k.bands4;
			// Bands a batch at a time: each band's first row worked out here.
			constexpr uint32_t kBatch = 64;
			ColumnRow batch[kBatch];
			for (uint32_t r = 0; r < rows;)
			{
				uint32_t n = 0;
				const uint32_t first = r;
				// r moves on a whole band at a time, so rows must be a multiple of ch. 448 rows of
				// PSMT8 make 112 bands, sent as 64 and then 48.
				for (; n < kBatch && r < rows; n++, r += ch)
				{
					// Rows wrap at 65536, so an upload running past the last row goes on from row
					// 0.
					const uint32_t yy = (y + r) & 0xFFFF;
					const Row<L> at(bp, bw, yy);
					// The last field marks an odd group of four rows: rows 4 to 7 set it and rows
					// 8 to 11 do not.
					batch[n] = ColumnRow{at.columns, at.base, Row<L>::kMask, Row<L>::kFlip, ((yy / 4) & 1) != 0};
				}
				// The source pointer moves to the batch's first row; in the 448-row case the
				// second batch starts at source row 256.
				bands(memory, batch, n, x, width, src + static_cast<size_t>(first) * stride, stride);
			}
		}

		// Pixel by pixel, one row lookup a line.
		template <uint32_t P>
		void fillPixels(uint8_t* memory, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
			uint32_t y1, uint32_t value)
		{
			constexpr Format f = kFormats[P];
			for (uint32_t y = y0; y <= y1 && y >= y0; y++)
			{
				const Row<f.layout> at(bp, bw, y);
				for (uint32_t x = x0; x <= x1 && x >= x0; x++)
				{
					bool high;
					const uint32_t a = byteOf<f.layout>(at.index(x), high);
					deposit<f.access>(memory + a, high, value);
				}
			}
		}

		using FillFn = void (*)(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
		constexpr std::array<FillFn, 64> makeFills()
		{
			// Unlike the read and write tables, unknown formats stay null here, and fillRect tests
			// for that.
			std::array<FillFn, 64> t{};
			t[PSMCT32] = &fillPixels<PSMCT32>;
			t[PSMCT24] = &fillPixels<PSMCT24>;
			t[PSMCT16] = &fillPixels<PSMCT16>;
			t[PSMCT16S] = &fillPixels<PSMCT16S>;
			t[PSMT8] = &fillPixels<PSMT8>;
			t[PSMT4] = &fillPixels<PSMT4>;
			t[PSMT8H] = &fillPixels<PSMT8H>;
			t[PSMT4HL] = &fillPixels<PSMT4HL>;
			t[PSMT4HH] = &fillPixels<PSMT4HH>;
			t[PSMZ32] = &fillPixels<PSMZ32>;
			t[PSMZ24] = &fillPixels<PSMZ24>;
			t[PSMZ16] = &fillPixels<PSMZ16>;
			t[PSMZ16S] = &fillPixels<PSMZ16S>;
			return t;
		}
		constexpr std::array<FillFn, 64> kFills = makeFills();
	} // namespace

	// Takes the low six bits of psm, whereas isSupportedPsm rejects 64 and above, so the two
	// differ for numbers out of range.
	uint32_t pixelBits(uint32_t psm) { return kFormats[psm & 63].bits; }

	bool isSupportedPsm(uint32_t psm) { return psm < 64 && kFormats[psm].layout != Layout::None; }

	// On false, address is left untouched and nibbleHigh is false.
	bool pixelAddress(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t& address,
		bool& nibbleHigh)
	{
		nibbleHigh = false;
		if (!isSupportedPsm(psm))
			return false;
		return addressByLayout(kFormats[psm].layout, bp, bw, x, y, address, nibbleHigh);
	}

	// Each of these shapes holds 64 bytes: 8 x 2 at 32 bits, 16 x 4 at 8 bits, 32 x 4 at 4 bits.
	// The formats listed must match those uploadColumns handles, since it silently ignores any
	// other.
	bool uploadColumnShape(uint32_t psm, uint32_t& width, uint32_t& height)
	{
		switch (psm)
		{
		case PSMCT32:
		case PSMZ32: width = 8; height = 2; return true;
		case PSMT8: width = 16; height = 4; return true;
		case PSMT4: width = 32; height = 4; return true;
		default: return false;
		}
	}

	void uploadColumns(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t width, uint32_t rows, const uint8_t* src, uint32_t stride)
	{
		switch (psm)
		{
		case PSMCT32: uploadColumnsOf<Layout::T32>(memory, bp, bw, x, y, width, rows, src, stride); break;
		case PSMZ32: uploadColumnsOf<Layout::TZ32>(memory, bp, bw, x, y, width, rows, src, stride); break;
		case PSMT8: uploadColumnsOf<Layout::T8>(memory, bp, bw, x, y, width, rows, src, stride); break;
		case PSMT4: uploadColumnsOf<Layout::T4>(memory, bp, bw, x, y, width, rows, src, stride); break;
		default: break;
		}
	}

	const UploadKernels& uploadKernels(int level)
	{
		// A level above the processor's own is cut down to it, so no kernel is returned that the
		// processor cannot run. Zero and negative levels get the SSE4 kernels.
		level = level < topLevel() ? level : topLevel();
		if (level >= 2)
			return isa_avx2::kUploadKernels;
		if (level == 1)
			return isa_avx::kUploadKernels;
		return isa_sse4::kUploadKernels;
	}

	int uploadKernelLevel() { return s_uploadLevel; }

	void setUploadKernelLevel(int level)
	{
		// Clamped to 0 through top: where top is 1, asking for 5 stores 1 and asking for -3 stores
		// 0.
		const int top = topLevel();
		s_uploadLevel = level < 0 ? 0 : level > top ? top : level;
	}

	// Splits the rectangle into whole 256-byte blocks, stored 16 bytes at a time, and the edge
	// strips around them, which go through fillPixels.
	void fillRect(uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1,
		uint32_t y1, uint32_t value)
	{
		psm &= 63;
		const FillFn pixels = kFills[psm];
		// An unknown format or an inverted rectangle writes nothing.
		if (!pixels || x1 < x0 || y1 < y0)
			return;
		// Every pixel gets the same value, so whole blocks are stored as runs of
		// bytes; the order of the stores cannot matter, even where pixels alias.
		// Formats that are part of a word keep the rest of it: each word becomes
		// (old & keep) | pattern, as its pixel writer leaves it.
		const Format f = kFormats[psm];
		// pattern is the value repeated across a 32-bit word: the 16-bit value 0x1234 becomes
		// 0x12341234 and the nibble 0xA becomes 0xAAAAAAAA. keep marks the bits of the old word
		// that must survive, and its zero bits are exactly those the pattern may set.
		uint32_t pattern, w, h, keep = 0;
		switch (f.access)
		{
		case Access::Word: pattern = value; break;
		case Access::Word24: pattern = value & 0xFFFFFF; keep = 0xFF000000u; break;
		case Access::Half: pattern = (value & 0xFFFF) * 0x10001u; break;
		case Access::Byte: pattern = (value & 0xFF) * 0x01010101u; break;
		case Access::Nibble: pattern = (value & 15) * 0x11111111u; break;
		case Access::Byte3: pattern = (value & 0xFF) << 24; keep = 0x00FFFFFFu; break;
		case Access::Byte3Low: pattern = (value & 15) << 24; keep = ~0x0F000000u; break;
		case Access::Byte3High: pattern = (value & 15) << 28; keep = ~0xF0000000u; break;
		default: pixels(memory, bp, bw, x0, y0, x1, y1, value); return;
		}
		// The size of one block in pixels, which is 256 bytes in each case: 8 x 8 at 32 bits, 16 x
		// 16 at 8, 32 x 16 at 4 and 16 x 8 at 16.
		switch (f.layout)
		{
		case Layout::T32:
		case Layout::TZ32: w = 8; h = 8; break;
		case Layout::T8: w = 16; h = 16; break;
		case Layout::T4: w = 32; h = 16; break;
		default: w = 16; h = 8; break;
		}
		// The start rounds up to a block edge and the end rounds down. With w 8, x0 5 and x1 30,
		// bx0 is 8 and bx1 is 24, so blocks cover 8 to 23 and strips take 5 to 7 and 24 to 30. The
		// sums are 64-bit so that adding to a coordinate near the 32-bit limit cannot wrap.
		const uint64_t bx0 = (static_cast<uint64_t>(x0) + w - 1) / w * w, bx1 = (static_cast<uint64_t>(x1) + 1) / w * w;
		const uint64_t by0 = (static_cast<uint64_t>(y0) + h - 1) / h * h, by1 = (static_cast<uint64_t>(y1) + 1) / h * h;
		// With no whole block inside, or with coordinates above 0xFFFF, the fill goes pixel by
		// pixel.
		if (bx0 >= bx1 || by0 >= by1 || x1 > 0xFFFF || y1 > 0xFFFF)
		{
			pixels(memory, bp, bw, x0, y0, x1, y1, value);
			return;
		}
		// The strips above and below take the full width; those left and right take only the block
		// rows, so the four do not overlap. Each test also keeps the minus one from going below
		// zero.
		if (by0 > y0)
			pixels(memory, bp, bw, x0, y0, x1, static_cast<uint32_t>(by0 - 1), value);
		if (by1 <= y1)
			pixels(memory, bp, bw, x0, static_cast<uint32_t>(by1), x1, y1, value);
		if (bx0 > x0)
			pixels(memory, bp, bw, x0, static_cast<uint32_t>(by0), static_cast<uint32_t>(bx0 - 1),
				static_cast<uint32_t>(by1 - 1), value);
		if (bx1 <= x1)
			pixels(memory, bp, bw, static_cast<uint32_t>(bx1), static_cast<uint32_t>(by0), x1,
				static_cast<uint32_t>(by1 - 1), value);
		const __m128i v = _mm_set1_epi32(static_cast<int>(pattern));
		const __m128i kept = _mm_set1_epi32(static_cast<int>(keep));
		// The store is passed in, so both kinds of fill share one walk over the blocks.
		auto blocks = [&](auto store) {
			for (uint64_t by = by0; by < by1; by += h)
				for (uint64_t bx = bx0; bx < bx1; bx += w)
				{
					uint32_t a = 0;
					bool high = false;
					addressByLayout(f.layout, bp, bw, static_cast<uint32_t>(bx), static_cast<uint32_t>(by), a, high);
					// The corner pixel only has to tell which block it lies in. Clearing the low
					// eight bits gives the block's first byte, and the order of pixels inside does
					// not matter when all get the same value.
					uint8_t* block = memory + (a & ~255u);
					for (uint32_t i = 0; i < 256; i += 16)
						store(block + i);
				}
		};
		// With nothing to keep, the old contents need not be loaded.
		if (keep == 0)
			blocks([&](uint8_t* p) { store128(p, v); });
		else
			blocks([&](uint8_t* p) { store128(p, _mm_or_si128(_mm_and_si128(load128(p), kept), v)); });
	}

	// Four colour formats have their own row loop; the rest call the table's reader per pixel, so
	// an unknown format fills out with zeros.
	void readRow(const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y,
		uint32_t count, uint32_t* out)
	{
		switch (psm & 63)
		{
		case PSMCT32: readRowFn<PSMCT32>(memory, bp, bw, x, y, count, out); break;
		case PSMCT24: readRowFn<PSMCT24>(memory, bp, bw, x, y, count, out); break;
		case PSMCT16: readRowFn<PSMCT16>(memory, bp, bw, x, y, count, out); break;
		case PSMCT16S: readRowFn<PSMCT16S>(memory, bp, bw, x, y, count, out); break;
		default:
		{
			const GSPixelReadFn read = kFunctions[psm & 63].read;
			for (uint32_t i = 0; i < count; i++)
				out[i] = read(memory, bp, bw, x + i, y);
			break;
		}
		}
	}

	bool pageSpan(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
		uint32_t& first, uint32_t& last)
	{
		if (!isSupportedPsm(psm) || x1 < x0 || y1 < y0 || x1 > 2047 || y1 > 0xFFFF)
			return false;
		const Layout l = kFormats[psm].layout;
		const bool wide = l == Layout::T8 || l == Layout::T4;
		// Page size in pixels: 64 x 32 at 32 bits, 64 x 64 at 16, 128 x 64 at 8 and 128 x 128 at
		// 4.
		const uint32_t pw = wide ? 128 : 64;
		const uint32_t ph = l == Layout::T32 || l == Layout::TZ32 ? 32 : l == Layout::T4 ? 128 : 64;
		// bw counts 64-pixel units, so a row of 128-pixel pages holds half as many: bw 10 gives 5.
		const uint64_t perRow = wide ? (bw & 0xFFFF) / 2 : bw & 0xFFFF;
		// x0 is left out, so the span starts at the first page of the row even when the rectangle
		// begins further right.
		const uint64_t start = (bp & 0xFFFF) / 32 + (y0 / ph) * perRow;
		// A base inside a page spills its last blocks into the next page.
		const uint64_t spill = (bp & 31) ? 1 : 0;
		// For PSMCT32 at bp 0 with bw 10, a 640 x 448 rectangle ends at 13 * 10 + 9 = 139, so the
		// span is pages 0 to 139.
		const uint64_t end = (bp & 0xFFFF) / 32 + (y1 / ph) * perRow + x1 / pw + spill;
		// 512 pages of 8192 bytes are the whole 4 MiB. A span that wrapped could not be given as
		// first to last.
		if (end >= 512)
			return false;
		first = static_cast<uint32_t>(start);
		last = static_cast<uint32_t>(end);
		return true;
	}
} // namespace gsmem

// The mask keeps any psm inside the 64-entry table, so the result is never null.
GSPixelReadFn gsPixelReadFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].read; }

GSPixelWriteFn gsPixelWriteFunction(uint32_t psm) { return gsmem::kFunctions[psm & 63].write; }

GSCachedReadFn gsCachedReadFunction(uint32_t psm) { return gsmem::kCachedReads[psm & 63]; }

uint32_t readPixelByPsmCached(GSPageCache* cache, const uint8_t* memory, uint32_t psm, uint32_t bp, uint32_t bw,
	uint32_t x, uint32_t y)
{
	using namespace gsmem;
	psm &= 0x3F;
	if (!isSupportedPsm(psm))
		return 0;
	const Format& f = kFormats[psm];
	uint32_t a = 0;
	bool high = false;
	addressByLayout(f.layout, bp, bw, x, y, a, high);
	if (!cache)
		return extractByAccess(f.access, memory + a, high);
	// Rounds the address down to its page: 0x5010 gives base 0x4000 and offset 0x1010. A fresh
	// cache holds -1, which no page base can equal, so its first read always loads.
	const int64_t base = a & ~(kPageSize - 1);
	// Only a change of page reloads the copy. Writes to memory do not reach it, so whoever writes
	// to a cached page must set base back to -1 before reading it through the cache again.
	if (cache->base != base)
	{
		std::memcpy(cache->data, memory + base, kPageSize);
		cache->base = base;
	}
	return extractByAccess(f.access, cache->data + (a & (kPageSize - 1)), high);
}
