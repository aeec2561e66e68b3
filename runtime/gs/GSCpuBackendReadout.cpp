// Display readout: the two read circuits merged into one picture, taken from
// the calling thread's private copy of GS memory so drawing is held up only
// for the copy.
#include "runtime/gs/GSCpuBackend.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <smmintrin.h>

namespace
{
	constexpr uint32_t kW = GSDisplayFrame::kMaxWidth;
	constexpr uint32_t kH = GSDisplayFrame::kMaxHeight;
	constexpr uint32_t kPitch = GSDisplayFrame::kPitch;
	// Every picture has this full size whatever the circuit shows, so row y starts at y * kPitch
	// in all of them and pictures of different widths can be merged row against row.
	constexpr size_t kPictureBytes = static_cast<size_t>(kPitch) * kH;

	// Returns n bits of v from bit lo upwards. n must stay below 64, because the mask shifts a
	// 64-bit one by n.
	uint32_t field(uint64_t v, int lo, int n) { return static_cast<uint32_t>((v >> lo) & ((1ull << n) - 1)); }

	// The raw fields of one display buffer register. fbp counts units of 32 blocks, which is why
	// readCircuit multiplies it by 32 before handing it to readRect.
	struct Circuit
	{
		uint32_t fbp, fbw, psm, dbx, dby;
	};
	Circuit circuitOf(uint64_t dispfb)
	{
		return Circuit{field(dispfb, 0, 9), field(dispfb, 9, 6), field(dispfb, 15, 5), field(dispfb, 32, 11),
			field(dispfb, 43, 11)};
	}

	// Gives the picture size in pixels. The register width counts magnified steps, so a field of
	// 2559 with magh 3 gives 2560 / 4 = 640. The height is not divided by any magnification.
	void circuitSize(uint64_t display, uint32_t& w, uint32_t& h)
	{
		const uint32_t magh = field(display, 23, 4);
		w = (field(display, 32, 12) + 1) / (magh + 1);
		h = field(display, 44, 11) + 1;
		// If either side is under 64, both are replaced, so a sensible width does not survive a
		// bad height.
		if (w < 64 || h < 64)
		{
			w = 640;
			h = 448;
		}
		// readRect and the merge loops write without bounds checks and rely on this clamp to stay
		// inside the picture.
		w = std::min(w, kW);
		h = std::min(h, kH);
	}

	bool circuitEnabled(uint64_t pmode, int bit, uint64_t dispfb, uint64_t display)
	{
		// The enable bit alone is not enough: a circuit whose buffer width, horizontal
		// magnification and size fields are all zero counts as off. The 23 bits from 32 cover the
		// width and height fields together.
		return ((pmode >> bit) & 1) && (field(dispfb, 9, 6) != 0 || field(display, 23, 4) != 0 || field(display, 32, 23) != 0);
	}

	// Each pair of output rows shows the current field's line twice.
	void interlace(std::vector<uint8_t>& pic, uint32_t width, uint32_t height, uint32_t fieldBit)
	{
		if (pic.empty() || width == 0 || height <= 1)
			return;
		const std::vector<uint8_t> src = pic;
		for (uint32_t i = 0; i < height; i++)
		{
			// With fieldBit 1, rows 0 and 1 both take row 1, and rows 2 and 3 take row 3. In a
			// picture of 5 rows, row 4 would ask for row 5, so the clamp gives it row 4.
			const uint32_t s = std::min(fieldBit | (i & ~1u), height - 1);
			std::copy_n(src.begin() + static_cast<size_t>(s) * kPitch, static_cast<size_t>(width) * 4,
				pic.begin() + static_cast<size_t>(i) * kPitch);
		}
	}

	void opaque(std::vector<uint8_t>& pic, uint32_t width, uint32_t height)
	{
		for (uint32_t y = 0; y < height; y++)
			for (uint32_t x = 0; x < width; x++)
				pic[static_cast<size_t>(y) * kPitch + x * 4 + 3] = 255;
	}

	// The merge of a lone circuit 1: a = A / 128 (at most 1) or ALP / 255,
	// then circuit * a + background * (1 - a), rounded to the nearest step.
	// By A the sum is exact in 1/128ths; by ALP one table a channel.
	void overBackground(std::vector<uint8_t>& pic, uint32_t width, uint32_t height, uint32_t bgcolor, bool mmod,
		uint32_t alp, bool fast)
	{
		const uint32_t bg[3] = {bgcolor & 255, (bgcolor >> 8) & 255, (bgcolor >> 16) & 255};
		// The slow path works in floats one pixel at a time. The fast path below must give the
		// same bytes.
		if (!fast)
		{
			for (uint32_t y = 0; y < height; y++)
			{
				uint8_t* p = pic.data() + static_cast<size_t>(y) * kPitch;
				for (uint32_t x = 0; x < width; x++, p += 4)
				{
					const float a = mmod ? static_cast<float>(alp) / 255.0f : std::min(static_cast<float>(p[3]) / 128.0f, 1.0f);
					for (int c = 0; c < 3; c++)
						p[c] = static_cast<uint8_t>(std::clamp(
							std::lround(static_cast<float>(p[c]) * a + static_cast<float>(bg[c]) * (1.0f - a)), 0L, 255L));
				}
			}
			return;
		}
		// With ALP the weight is the same for the whole picture, so an output byte depends only on
		// its channel and its old value. The entries use the slow path's own float expression,
		// which keeps the two paths equal.
		uint8_t byAlp[3][256];
		if (mmod)
		{
			const float a = static_cast<float>(alp) / 255.0f;
			for (int c = 0; c < 3; c++)
				for (uint32_t v = 0; v < 256; v++)
					byAlp[c][v] = static_cast<uint8_t>(std::clamp(
						std::lround(static_cast<float>(v) * a + static_cast<float>(bg[c]) * (1.0f - a)), 0L, 255L));
		}
		// Four pixels at a time by alpha: 16-bit lanes hold p * a + bg * (128 - a) + 64.
		const __m128i bgLanes = _mm_setr_epi16(static_cast<short>(bg[0]), static_cast<short>(bg[1]),
			static_cast<short>(bg[2]), 0, static_cast<short>(bg[0]), static_cast<short>(bg[1]), static_cast<short>(bg[2]), 0);
		// Selects lanes 3 and 7, the alpha of each pixel, so the blend hands alpha through
		// unchanged.
		const __m128i alphaLanes = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
		auto blend = [&](__m128i px) {
			// The shuffles copy each pixel's alpha into its four lanes, and the minimum caps it at
			// 128, which is full weight.
			const __m128i a = _mm_min_epi16(_mm_shufflehi_epi16(_mm_shufflelo_epi16(px, 0xFF), 0xFF), _mm_set1_epi16(128));
			// The two weights add up to 128, so the largest sum is 255 * 128 + 64 = 32704, which
			// still fits a signed 16-bit lane. Larger weights or a finer scale would overflow
			// here.
			const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(px, a),
				_mm_mullo_epi16(bgLanes, _mm_sub_epi16(_mm_set1_epi16(128), a))), _mm_set1_epi16(64));
			return _mm_blendv_epi8(_mm_srli_epi16(sum, 7), px, alphaLanes);
		};
		for (uint32_t y = 0; y < height; y++)
		{
			uint8_t* p = pic.data() + static_cast<size_t>(y) * kPitch;
			uint32_t x = 0;
			// Only blending by pixel alpha is done four at a time. x and p carry on into the loop
			// below, which finishes the last 0 to 3 pixels, or does the whole row when mmod is
			// set.
			if (!mmod)
				for (; x + 4 <= width; x += 4, p += 16)
				{
					const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
					const __m128i lo = blend(_mm_cvtepu8_epi16(v)), hi = blend(_mm_unpackhi_epi8(v, _mm_setzero_si128()));
					_mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
				}
			for (; x < width; x++, p += 4)
			{
				if (mmod)
				{
					for (int c = 0; c < 3; c++)
						p[c] = byAlp[c][p[c]];
					continue;
				}
				const uint32_t a = std::min<uint32_t>(p[3], 128);
				// At full weight the formula returns the pixel itself, so it can be skipped.
				if (a == 128)
					continue;
				// With p 201, bg 100 and a 64 the sum is 12864 + 6400 + 64 = 19328, and shifting
				// by 7 gives 151, the same as rounding 150.5 in the slow path.
				for (int c = 0; c < 3; c++)
					p[c] = static_cast<uint8_t>((p[c] * a + bg[c] * (128 - a) + 64) >> 7);
			}
		}
	}

	// One backend and one memory copy per calling thread, so readouts on different threads do not
	// share a buffer. They outlive the call, which lets later readouts reuse the allocation.
	thread_local std::unique_ptr<GSCpuBackend> t_backend;
	thread_local std::vector<uint8_t> t_memory;
} // namespace

// Decodes w by h pixels from (x0, y0) into the top left of a full-size RGBA picture and leaves the
// rest zero. bp is in blocks, not in fbp units. An unsupported format empties the picture and
// returns false.
bool GSCpuBackend::readRect(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
	bool keepAlpha, std::vector<uint8_t>& picture) const
{
	const bool is32 = psm == 0x00 || psm == 0x01;
	const bool is16 = psm == 0x02 || psm == 0x0A;
	// This test also keeps psm within the few values used to index m_readTable below.
	if (!is32 && !is16)
	{
		picture.clear();
		return false;
	}
	picture.assign(kPictureBytes, 0);
	const GSPixelReadFn read = m_readTable[psm];
	std::vector<uint32_t> line(w);
	for (uint32_t row = 0; row < h; row++)
	{
		uint8_t* out = picture.data() + static_cast<size_t>(row) * kPitch;
		if (m_fastPaths)
			gsmem::readRow(m_memory, psm, bp, bw, x0, y0 + row, w, line.data());
		else
			for (uint32_t col = 0; col < w; col++)
				line[col] = read(m_memory, bp, bw, x0 + col, y0 + row);
		for (uint32_t col = 0; col < w; col++, out += 4)
		{
			const uint32_t c = line[col];
			if (is32)
			{
				out[0] = static_cast<uint8_t>(c);
				out[1] = static_cast<uint8_t>(c >> 8);
				out[2] = static_cast<uint8_t>(c >> 16);
				// The 24-bit format has no alpha of its own, so it reads as opaque even when alpha
				// is kept.
				out[3] = keepAlpha && psm != 0x01 ? static_cast<uint8_t>(c >> 24) : 255;
			}
			else
			{
				// Five bits widen to eight by repeating the top bits at the bottom, so 31 becomes
				// 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
				const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
				out[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
				out[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
				out[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
				// The single alpha bit becomes 128 or 0, which the merges take as full weight or
				// none.
				out[3] = keepAlpha ? ((c & 0x8000) ? 0x80 : 0) : 255;
			}
		}
	}
	return true;
}

// Tries the override first, then the buffer the register names, and then, if that is black and at
// address 0, the two drawing frames. sourceBase and redirected report which one was used;
// sourceBase is left unwritten on failure.
bool GSCpuBackend::readCircuit(const GSDisplayReadoutRequest& request, uint64_t dispfb, uint32_t w, uint32_t h,
	bool keepAlpha, bool overrideAllowed, std::vector<uint8_t>& picture, uint32_t& sourceBase,
	uint8_t& redirected) const
{
	const Circuit d = circuitOf(dispfb);
	uint32_t srcBase = d.fbp;
	uint32_t srcBw = d.fbw;
	uint32_t srcPsm = d.psm;
	redirected = 0;
	const GSDisplayOverride& o = request.override;
	if (overrideAllowed && o.active && d.fbp == o.fbp && (o.tbw != 0 || d.fbp != o.tbp0))
	{
		// A width of 0 is read as 10, that is 640 pixels. If the override's format cannot be read,
		// redirected stays 0 and the display buffer is used after all.
		if (readRect(o.tbp0, o.tbw ? o.tbw : 10, o.psm, 0, 0, w, h, keepAlpha, picture))
		{
			srcBase = o.tbp0;
			srcBw = o.tbw;
			srcPsm = o.psm;
			redirected = 1;
		}
	}
	if (!redirected)
	{
		if (!m_memory)
		{
			picture.clear();
			return false;
		}
		if (!readRect(d.fbp * 32, d.fbw ? d.fbw : 10, d.psm, d.dbx, d.dby, w, h, keepAlpha, picture))
			return false;
	}
	// A black buffer at address 0: the game may be drawing somewhere the
	// display registers do not name yet.
	if (!redirected && d.fbp == 0)
	{
		bool black = true;
		for (uint32_t row = 0; row < h && black; row++)
		{
			const uint8_t* p = picture.data() + static_cast<size_t>(row) * kPitch;
			for (uint32_t col = 0; col < w; col++, p += 4)
				if (p[0] | p[1] | p[2])
				{
					black = false;
					break;
				}
		}
		if (black)
		{
			std::vector<uint8_t> tried;
			for (const GSDisplayFrameRegs* f : {&request.frame1, &request.frame2})
			{
				// This frame is the buffer just found black, so reading it again would change
				// nothing.
				if (f->fbp == srcBase && f->fbw == srcBw && f->psm == srcPsm)
					continue;
				if (!readRect(f->fbp * 32, f->fbw ? f->fbw : 10, f->psm, 0, 0, w, h, keepAlpha, tried))
					continue;
				// A frame replaces the picture only if it has some colour; alpha is not looked at.
				// frame1 wins over frame2, and if both are black the original black picture is
				// still returned as a success.
				bool any = false;
				for (uint32_t row = 0; row < h && !any; row++)
				{
					const uint8_t* p = tried.data() + static_cast<size_t>(row) * kPitch;
					for (uint32_t col = 0; col < w; col++, p += 4)
						if (p[0] | p[1] | p[2])
						{
							any = true;
							break;
						}
				}
				if (any)
				{
					picture.swap(tried);
					srcBase = f->fbp;
					break;
				}
			}
		}
	}
	sourceBase = srcBase;
	return true;
}

// Copies memory under the lock, then reads and merges without it. An empty frame comes back when
// there is no memory, no enabled circuit or no readable picture.
GSDisplayFrame GSCpuBackend::readoutDisplay(const GSDisplayReadoutRequest& request)
{
	{
		std::lock_guard<std::mutex> g(m_lock);
		if (m_memory && m_size)
			t_memory.assign(m_memory, m_memory + m_size);
		else
			t_memory.clear();
	}
	GSDisplayFrame frame;
	if (t_memory.empty())
		return frame;
	if (!t_backend)
		t_backend = std::make_unique<GSCpuBackend>();
	// Bound again on every call, because the assign above may have moved the buffer or changed its
	// size.
	t_backend->bindVram(t_memory.data(), static_cast<uint32_t>(t_memory.size()));
	t_backend->m_fastPaths = m_fastPaths;
	const GSCpuBackend& copy = *t_backend;

	const uint64_t pmode = request.pmode;
	const bool en1 = circuitEnabled(pmode, 0, request.dispfb1, request.display1);
	const bool en2 = circuitEnabled(pmode, 1, request.dispfb2, request.display2);
	// Line doubling applies only when bit 0 of smode2 is set and bit 1 is clear: 1 turns it on, 3
	// does not.
	const bool fieldMode = (request.smode2 & 1) && !(request.smode2 & 2);
	const uint32_t fieldBit = static_cast<uint32_t>(request.fieldCounter & 1);
	if (!en1 && !en2)
		return frame;

	if (en1 && en2)
	{
		uint32_t w1, h1, w2, h2;
		circuitSize(request.display1, w1, h1);
		circuitSize(request.display2, w2, h2);
		std::vector<uint8_t> a, b;
		uint32_t base1 = 0, base2 = 0;
		uint8_t red1 = 0, red2 = 0;
		// The override is not allowed while both circuits are merged. If either read fails,
		// control drops to the single-circuit path below, which then uses circuit 1.
		if (copy.readCircuit(request, request.dispfb1, w1, h1, true, false, a, base1, red1)
			&& copy.readCircuit(request, request.dispfb2, w2, h2, true, false, b, base2, red2))
		{
			// The output covers the larger of each side; where neither circuit reaches, the
			// background fill shows.
			const uint32_t W = std::max(w1, w2);
			const uint32_t H = std::max(h1, h2);
			const uint32_t alp = field(pmode, 8, 8);
			std::vector<uint8_t> out(kPictureBytes, 0);
			for (uint32_t y = 0; y < H; y++)
				for (uint32_t x = 0; x < W; x++)
				{
					uint8_t* p = out.data() + static_cast<size_t>(y) * kPitch + x * 4;
					p[0] = static_cast<uint8_t>(request.bgcolor);
					p[1] = static_cast<uint8_t>(request.bgcolor >> 8);
					p[2] = static_cast<uint8_t>(request.bgcolor >> 16);
					p[3] = static_cast<uint8_t>(alp);
				}
			// Bit 7 of pmode leaves circuit 2 out, so circuit 1 is blended over the plain
			// background.
			if (!((pmode >> 7) & 1))
				for (uint32_t y = 0; y < h2; y++)
					std::copy_n(b.begin() + static_cast<size_t>(y) * kPitch, static_cast<size_t>(w2) * 4,
						out.begin() + static_cast<size_t>(y) * kPitch);
			const bool mmod = (pmode >> 5) & 1;
			for (uint32_t y = 0; y < h1; y++)
				for (uint32_t x = 0; x < w1; x++)
				{
					const uint8_t* s = a.data() + static_cast<size_t>(y) * kPitch + x * 4;
					uint8_t* p = out.data() + static_cast<size_t>(y) * kPitch + x * 4;
					// The weight runs from 0 to 255. Pixel alpha is doubled and capped, so 64
					// gives 128 and anything from 128 up gives 255.
					const int32_t k = mmod ? static_cast<int32_t>(alp) : s[3] >= 128 ? 255 : s[3] * 2;
					// The division cuts toward zero: from 100 towards 200 with k 128 is 100 +
					// 12800 / 255 = 150. k 0 keeps the lower pixel and k 255 gives exactly the
					// upper one.
					for (int c = 0; c < 3; c++)
						p[c] = static_cast<uint8_t>(std::clamp(p[c] + k * (s[c] - p[c]) / 255, 0, 255));
				}
			opaque(out, W, H);
			if (fieldMode)
				interlace(out, W, H, fieldBit);
			frame.pixels = std::move(out);
			frame.width = W;
			frame.height = H;
			frame.displayFbp = circuitOf(request.dispfb1).fbp;
			frame.sourceBase = base1;
			frame.redirected = 0;
			return frame;
		}
	}

	const bool one = en1;
	const uint64_t dispfb = one ? request.dispfb1 : request.dispfb2;
	uint32_t w, h;
	circuitSize(one ? request.display1 : request.display2, w, h);
	std::vector<uint8_t> pic;
	uint32_t base = 0;
	uint8_t redirected = 0;
	// Circuit 1 is blended over the background colour by its alpha (or ALP);
	// circuit 2 alone is copied whole.
	if (!copy.readCircuit(request, dispfb, w, h, one, true, pic, base, redirected))
		return frame;
	// Must run before opaque, which overwrites the alpha this blend weighs by.
	if (one)
		overBackground(pic, w, h, request.bgcolor, ((pmode >> 5) & 1) != 0, field(pmode, 8, 8), m_fastPaths);
	if (fieldMode)
		interlace(pic, w, h, fieldBit);
	opaque(pic, w, h);
	frame.pixels = std::move(pic);
	frame.width = w;
	frame.height = h;
	// The address the register names; sourceBase beside it can differ after an override or the
	// black-buffer fallback.
	frame.displayFbp = circuitOf(dispfb).fbp;
	frame.sourceBase = base;
	frame.redirected = redirected;
	return frame;
}
